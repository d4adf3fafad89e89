#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/WorkerThread.h"
#include "services/RoutingRule.h"
#include "services/SeriesSendList.h"
#include "services/UserNotifier.h"
#include "session/DICOMReceiverInfo.h"

class TAccessLog;
class TBaseDataList;
class TBaseDataset;
class TBufferedEventLog;
class TDBInterface;
class TDicomClient;
class TRepDataItem;
class TStorageCommitEventReportCache;
class TStorageControler;
class TAutoRoutingJob;

/// Outcome of one series a routing job looked at, kept as one letter in
/// ROUTINGSTATUS.LASTSERIESSTATUS.
enum TRoutingJobStatus {
  rjsSuccess = 0,
  rjsRetry = 1,  ///< never written: a job stopped while retrying writes no row
  rjsFailed = 2,
  rjsNoMatch = 3,
  rjsDuplicate = 4,
};

/// "s", "r", "f", "n" or "d".
const char* RoutingJobStatusLetter(TRoutingJobStatus status);

/// Instance (SOP Instance UID) and its SOP Class UID, in the order sent.
using TSentInstanceList = std::vector<std::pair<std::string, std::string>>;

/// What routing jobs take from their surroundings, replaceable by tests:
/// the clocks, the waits, the page size of instance reads, the sender of a
/// series and the process-wide caches.
struct TAutoRoutingEnvironment {
  /// UTC and local time now as day counts; empty: the system clock.
  TDayClock UtcNow;
  TDayClock LocalNow;
  /// The pause between two tries of a series whose receiver did not answer.
  std::chrono::milliseconds RetryPause{10000};
  /// A route retries for its RETRYMINUTES of this length (ten of them for
  /// "report after 10 minutes") plus RetryGrace.
  std::chrono::milliseconds RetryMinute{60000};
  std::chrono::milliseconds RetryGrace{30000};
  /// How old a series row must be before a pass takes it: younger series
  /// may still be receiving instances.
  std::chrono::milliseconds SettleTime{10000};
  /// The pause of a pass that found nothing to do.
  std::chrono::milliseconds IdlePause{5000};
  /// How often the control reads the route table.
  std::chrono::milliseconds ControlPoll{60000};
  /// The wait of a send pass that found no new instance of a growing series.
  std::chrono::milliseconds InstanceWait{1000};
  /// How long a growing series must have been quiet before its send ends.
  double QuietSeconds = 30.0;
  /// The poll step of the storage-commitment wait.
  std::chrono::milliseconds CommitPoll{100};
  /// Instance rows read per query while sending a series.
  int InstancePageSize = 10000;
  /// Sends a series instead of TAutoRoutingJob::SendSeries (tests).
  std::function<TSendStatus(TAutoRoutingJob& job, const std::string& seriesUid,
                            const std::string& serverPatId, int& count)>
      Sender;
  /// nullptr: the process-wide ones.
  TAccessLog* AccessLog = nullptr;
  TStorageCommitEventReportCache* CommitCache = nullptr;
  TBufferedEventLog* Log = nullptr;
};

/// One active route: polls the series table for series that arrived since
/// its last send, tests each against the route's rule, sends the matching
/// ones to the route's receiver and records every series it looked at as a
/// ROUTINGSTATUS row, which is also where a new job of the route resumes.
///
/// Made and started by TAutoRoutingControl; SetDB, ApplySettings,
/// SetAETitle and SetStorage come before Resume. Everything else runs on
/// the job's own thread (tests call the operations directly on an
/// unstarted job). A stop request is seen between candidates, before each
/// try, within a second of every wait and between two instances of a send:
/// a send cut by it writes no status row, so the next start sends the
/// series again.
class TAutoRoutingJob : public TWorkerThread {
 public:
  /// The job's thread runs the embedded database's queries on its stack.
  static constexpr std::size_t kStackSize = 2 * 1024 * 1024;
  static constexpr double kOneHour = 1.0 / 24.0;

  explicit TAutoRoutingJob(TAutoRoutingEnvironment environment = {});
  ~TAutoRoutingJob() override;

  void SetDB(TDBInterface* db) { db_ = db; }
  void SetAETitle(const std::string& value) { aeTitle_ = value; }
  void SetStorage(TStorageControler* storage) { storage_ = storage; }
  /// Copies the ROUTING row, reads the newest status row of the route, the
  /// receiver and the rule. Raises "Settings already applied." the second
  /// time; database failures raise.
  void ApplySettings(const TBaseDataset& route);

  const std::string& RouteID() const { return routeId_; }
  const std::string& Name() const { return name_; }
  const std::string& ReceiverID() const { return receiverId_; }
  /// The route row's LASTUPDATE the job was set up with.
  double AppliedChange() const { return appliedChange_; }
  double LastSend() const { return lastSend_; }
  void SetLastSend(double value) { lastSend_ = value; }
  double WindowLength() const { return windowLength_; }
  const TDICOMReceiverInfo& Receiver() const { return receiver_; }
  TSeriesSendList& SendList() { return sendList_; }
  const TRoutingRule& Rule() const { return rule_; }
  bool NeedsPatientRow() const { return needsPatient_; }
  bool NeedsInstanceRow() const { return needsInstance_; }
  bool NeedsInstanceFile() const { return needsFile_; }

  // --- Passes --------------------------------------------------------------

  /// One pass of the thread body: the candidates, their rule tests, sends
  /// and status rows. Answers whether any candidate was handled; a pass
  /// that handled none says in `caughtUp` whether its window reached the
  /// present (then the body pauses).
  bool RunPass(bool& caughtUp);
  /// The candidate series rows of one pass, newest first, without those the
  /// route handled lately. `caughtUp` tells whether the window ended at the
  /// present.
  std::unique_ptr<TBaseDataList> GetNextSeries(bool& caughtUp);
  /// The LASTUPDATE of the oldest series row, looked for in 31-day windows
  /// from 1899-12-30; 0 (that day) when there is none.
  double FindOldestSeriesDate();
  bool HasPacsFullReadRight(const std::string& userId);
  /// Inserts the status row and moves the last-send time to the series'
  /// date.
  void UpdateRoutingStatus(TRoutingJobStatus outcome, const std::string& seriesUid, double seriesDate,
                           int instanceCount);
  /// The Error line of a route that retries without end.
  void ReportRetryFailure(const std::string& what, TSendStatus status);

  // --- Rule matching ---------------------------------------------------------

  void AnalyseRule();
  bool SeriesAppliesToRule(const TBaseDataset& series, const TBaseDataset& study);
  bool CompareFieldsApply(const TBaseDataset& series, const TBaseDataset& study);
  /// The item of the tag's column in the first of the rows that has the
  /// column (study, series, then patient and instance when loaded); nullptr
  /// when none has it.
  const TRepDataItem* FindValueItem(const std::string& tag, const TBaseDataset& series,
                                    const TBaseDataset& study, const TBaseDataset* patient,
                                    const TBaseDataset* instance) const;

  // --- Sending ---------------------------------------------------------------

  TSendStatus SendSeries(const std::string& seriesUid, const std::string& serverPatId, int& count);
  void SendEnhanced(const std::string& seriesUid, const std::string& serverPatId);
  /// Address, titles and user identity of the receiver; false for an
  /// unsupported identity type.
  bool PrepareClient(TDicomClient& client);
  bool StorageCommit(const TSentInstanceList& sent);
  std::string GetPatientName(const std::string& seriesUid);
  std::string GetSeriesFileValue(const std::string& seriesUid, std::uint32_t tag);

 protected:
  void Execute() override;

 private:
  TBufferedEventLog* Log() const;
  double UtcNow() const;
  double LocalNow() const;
  /// Waits `time` in steps of at most a second; false when told to stop.
  bool Pause(std::chrono::milliseconds time);
  void HandleCandidate(const TBaseDataset& series, int position, int count);
  TSendStatus Send(const std::string& seriesUid, const std::string& serverPatId, int& count);
  std::unique_ptr<TBaseDataset> LoadPatientRow(const TBaseDataset& study);
  std::unique_ptr<TBaseDataset> LoadInstanceRow(const TBaseDataset& series);
  /// One pass over the instance rows of SendSeries.
  void SendPass(const std::string& seriesUid, const std::string& serverPatId, TSentInstanceList& sent,
                TSendStatus& status, bool& hadRows, double& newest, std::string& seriesTime,
                bool& connectLost);
  void ReadReceiver();
  TAccessLog& AccessLog() const;
  TStorageCommitEventReportCache& CommitCache() const;

  TAutoRoutingEnvironment env_;
  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  std::string aeTitle_;

  std::string routeId_;
  std::string name_;
  std::string status_;
  std::string receiverId_;
  int retryMinutes_ = 0;
  std::string enhanced_;
  std::string ruleText_;
  bool fromBegin_ = false;
  bool storeCommit_ = false;
  double routeChange_ = 0.0;
  double appliedChange_ = 0.0;

  TDICOMReceiverInfo receiver_;
  TRoutingRule rule_;
  /// False when the rule text did not decode entirely: the rest of it
  /// would match more than the administrator asked for, so nothing matches.
  bool ruleValid_ = true;
  bool needsPatient_ = false;
  bool needsInstance_ = false;
  bool needsFile_ = false;
  double lastSend_ = 0.0;
  double windowLength_ = kOneHour;
  TSeriesSendList sendList_;
};

/// Keeps one TAutoRoutingJob running for every active ROUTING row: reads
/// the route table once a poll and whenever the notifier reports a change
/// of a route or of a receiver, replacing the jobs whose rows changed.
///
/// Start order: SetDB, SetAETitle, SetStorage, attach to the notifier,
/// Resume. Stop: detach, Terminate and WaitFor, then destroy (which ends
/// every job). HandleDataChange runs on the thread that changed the
/// database and returns once the affected job has ended.
class TAutoRoutingControl : public TWorkerThread, public TDBEventObserver {
 public:
  static constexpr std::size_t kStackSize = 2 * 1024 * 1024;

  explicit TAutoRoutingControl(TAutoRoutingEnvironment environment = {});
  /// Ends the control's thread, then tells every job to end and waits.
  ~TAutoRoutingControl() override;

  void SetDB(TDBInterface* db) { db_ = db; }
  void SetAETitle(const std::string& value) { aeTitle_ = value; }
  void SetStorage(TStorageControler* storage) { storage_ = storage; }

  void ObservedChanged(const void* sender, TObservedOperation operation, const void* data) override;
  /// A row change of `table` (0 insert, 1 update, 2 delete).
  void HandleDataChange(const std::string& table, const std::string& id, int kind);
  /// Stops the jobs whose route changed or went, starts one for every
  /// active route without a job.
  void SyncRoutes();
  /// The newest LASTUPDATE of the route table, or the stored one.
  double GetNewestRouteUpdate();

  std::size_t JobCount() const;
  /// The route IDs of the running jobs, in list order.
  std::vector<std::string> RouteIDs() const;
  /// The job of the route (tests); stays valid only while the job runs.
  TAutoRoutingJob* FindJob(const std::string& routeId) const;

 protected:
  void Execute() override;

 private:
  TBufferedEventLog* Log() const;
  /// Stops and frees the job at `index`; under lock_.
  void RemoveJob(std::size_t index);

  TAutoRoutingEnvironment env_;
  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  std::string aeTitle_;
  double newestRouteChange_ = 0.0;
  // Guards jobs_. Held while a job is stopped and waited for; the jobs
  // never take it.
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<TAutoRoutingJob>> jobs_;
};

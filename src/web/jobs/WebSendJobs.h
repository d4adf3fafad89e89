#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dicom/data/DicomDataset.h"
#include "host/MaintenanceThread.h"
#include "platform/Clock.h"
#include "session/DICOMReceiverInfo.h"

class TDBInterface;
class TDicomClient;
class TStorageControler;

/// Addresses `client` to the node of `node`'s row: host, port, TLS, the
/// calling and called AE titles and the user identity the node asks for.
/// True when a passcode was held back (identity type 2 without TLS); the
/// caller logs that.
bool AddressClientToNode(TDicomClient& client, const TDICOMReceiverInfo& node,
                         const std::string& callingAETitle);

/// The base of the web jobs (send, burn, print, e-mail, download): the
/// database object and storage controller it works with (not owned; the
/// server stops every job before it frees them) and the ordered SOP
/// instance UIDs it works on.
///
/// Starting order: create (std::make_shared) with the name, set the
/// database and storage controller, the job's own fields and its items,
/// register it with the job registry, start it.
class TCommonSendThread : public TMaintenanceThread {
 public:
  explicit TCommonSendThread(std::string name);
  ~TCommonSendThread() override;

  void SetDatabase(TDBInterface* database) { database_ = database; }
  void SetStorageController(TStorageControler* storage) { storage_ = storage; }
  /// Replaces the local-time clock (before the start) and restarts
  /// StartTime by it; tests pass the job's waits without waiting.
  void SetClock(TDayClock clock);

  /// Appends the UID (a UID added twice is processed twice), moves
  /// StartTime to now and returns the new index.
  int AddItem(const std::string& sopInstanceUID);
  std::vector<std::string> Items() const;

 protected:
  double Now() const;
  TDBInterface* Database() const { return database_; }
  TStorageControler* Storage() const { return storage_; }

 private:
  TDayClock clock_;
  TDBInterface* database_ = nullptr;
  TStorageControler* storage_ = nullptr;
  mutable std::mutex itemsLock_;
  std::vector<std::string> items_;
};

/// The query identifier for the instances of one series: Series Instance
/// UID (holding the series), SOP Class UID, SOP Instance UID and Instance
/// Number, the last three empty.
class TInstanceDataset : public TDicomDataset {
 public:
  explicit TInstanceDataset(const std::string& seriesUID = {});
};

/// The levels at which a DICOM job is given data.
enum TSendListItemType { slitPatID, slitStudyUID, slitSeriesUID, slitInstnceUID };

/// "PatID", "StudyUID", "SeriesUID", "InstanceUID".
std::string_view SendListItemTypeName(TSendListItemType type);
/// The level of a name, false for any other text.
bool SendListItemTypeFromName(std::string_view name, TSendListItemType& type);

/// Most instances one level look-up resolves.
inline constexpr int kMaxLevelInstances = 10000;

/// The SOP instance UIDs stored under a patient (server patient ID), study,
/// series or instance, ordered by Instance Number, that the access
/// conditions admit (all with `fullRead`), at most kMaxLevelInstances.
/// Every UID is a bound parameter.
std::vector<std::string> FindLevelInstanceUIDs(TDBInterface& database, TSendListItemType level,
                                               const std::string& uid,
                                               const std::vector<std::string>& accessRules, bool fullRead);

/// The subset of `uids` that the PACS query at instance level returns under
/// the access rules (all existing ones with `fullRead`; none without a rule
/// and without `fullRead`). The UIDs go to the database in bound lists of
/// at most kVisibleUIDsPerQuery.
inline constexpr std::size_t kVisibleUIDsPerQuery = 1000;
std::unordered_set<std::string> VisibleInstanceUIDs(TDBInterface& database,
                                                    const std::vector<std::string>& uids,
                                                    const std::vector<std::string>& accessRules,
                                                    bool fullRead);

/// A DICOM job with a receiving node: its USERS row ID, the node's data
/// as loaded, and this server's calling AE title.
class TCommonSendDicomThread : public TCommonSendThread {
 public:
  explicit TCommonSendDicomThread(std::string name);
  ~TCommonSendDicomThread() override;

  void SetReceiverID(const std::string& id);
  std::string ReceiverID() const;
  void SetCallingAETitle(const std::string& value) { callingAETitle_ = value; }
  const TDICOMReceiverInfo& ReceiverInfo() const { return receiverInfo_; }

  /// Reads the node's USERS row and its preferred transfer syntax (user
  /// setting "extuser.prefsendtransfersyntax" through the session cache).
  /// False for an empty ID or one without a row.
  bool LoadReceiver();
  /// The file-store URL, series UID and server patient ID of an instance;
  /// false (and empty texts) without a row.
  bool GetInstanceLocation(const std::string& sopInstanceUID, std::string& url, std::string& seriesUID,
                           std::string& serverPatID) const;

 protected:
  std::string callingAETitle_;
  TDICOMReceiverInfo receiverInfo_;

 private:
  // Guards receiverID_, which page threads set while the job waits.
  mutable std::mutex receiverLock_;
  std::string receiverID_;
};

/// A DICOM job given patients, studies, series and instances (the send
/// list), resolved under the requesting user's PACS access rules, with a
/// waiting phase in which pages add entries, and cancelling.
class TBasicSendDicomThread : public TCommonSendDicomThread {
 public:
  /// A waiting job with no new entry for this long ends (10 minutes).
  static constexpr double kWaitLimitDays = 1.0 / 144.0;

  explicit TBasicSendDicomThread(std::string name);
  ~TBasicSendDicomThread() override;

  /// Appends "<type name>=<uid>" unless it is there already: its index, or
  /// -1 for a repeated entry. A new entry moves StartTime to now.
  int AddSendItem(TSendListItemType type, const std::string& uid);
  int IndexOfSendItem(TSendListItemType type, const std::string& uid) const;
  int SendItemCount() const;
  std::string GetSendItem(int index) const;

  void SetPacsAccessRules(const std::vector<std::string>& rules) { rules_ = rules; }
  void SetFullReadRight(bool value) { fullRead_ = value; }
  void SetUserID(const std::string& value) { userID_ = value; }
  void SetWaitForData(bool value);
  bool WaitForData() const { return waitForData_.load(); }
  /// Asks the job to stop: ends the wait, stops the sending after the
  /// instance in flight, shortens the hold.
  void Cancel();
  bool Canceled() const { return canceled_.load(); }

  /// The level look-up under the job's rules and full-read right.
  std::vector<std::string> FindInstanceUIDs(TSendListItemType type, const std::string& uid) const;
  /// Appends the instances of every send-list entry to the items, in order;
  /// an instance reached through two entries is there twice.
  void ResolveSendList();

 protected:
  /// Cancelled, or told to end by the server's stop.
  bool StopRequested() const { return canceled_.load() || Terminated(); }
  /// One second, or less when a cancel comes.
  void PauseOneSecond();

  std::vector<std::string> rules_;
  bool fullRead_ = false;
  std::string userID_;

 private:
  mutable std::mutex sendListLock_;
  std::vector<std::string> sendList_;
  // The entries of sendList_, so that long lists stay cheap to extend.
  std::unordered_set<std::string> sendSet_;
  std::atomic<bool> waitForData_{true};
  std::atomic<bool> canceled_{false};
  std::mutex pauseLock_;
  std::condition_variable pauseWake_;
};

/// Sends the instances to the receiving node with C-STORE over one
/// association, reporting each step in the job's message.
class TSendDicomThread : public TBasicSendDicomThread {
 public:
  explicit TSendDicomThread(std::string name);
  ~TSendDicomThread() override;

 protected:
  void Execute() override;
  void SendInstances();
};

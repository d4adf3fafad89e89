#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/DataChangeReceiver.h"
#include "services/EventHandler.h"
#include "services/EventReceivers.h"

class TBufferedEventLog;
class TDBInterface;
class TStorageControler;

/// The change announced to the notifier's observers; lives only during the
/// announcement.
struct TEventRecord {
  std::string TableName;
  std::string RowID;
  /// 0 insert, 1 update, 2 delete.
  int ChangeKind = 0;
};

/// Operation codes of an announcement; observers ignore codes they do not
/// know.
enum TObservedOperation { ooCustom = 0 };

/// A component told of every row change (auto routing, worklist broker).
class TDBEventObserver {
 public:
  virtual ~TDBEventObserver() = default;
  /// Called on the writer's thread, outside the notifier's locks.
  virtual void ObservedChanged(const void* sender, TObservedOperation operation, const void* data) = 0;
};

/// The list of observers. Announcements run on a copy of the list, so
/// observers may attach and detach while others announce; Detach returns
/// only when no announcement to the observer is still running.
class TDBEventObserved {
 public:
  void Attach(TDBEventObserver* observer);
  void Detach(TDBEventObserver* observer);
  void Announce(const void* sender, TObservedOperation operation, const void* data);

 private:
  // Guards observers_ and inFlight_.
  std::mutex lock_;
  std::condition_variable idle_;
  std::vector<TDBEventObserver*> observers_;
  int inFlight_ = 0;
};

/// Turns row changes into outgoing notifications. The database object
/// reports every write (DataChanged, DataDeleted, on the writer's thread);
/// the notifier announces it to its observers, keeps its receiver list
/// current, and merges the row into a waiting job of each handler type
/// that listens or makes a new job for the type's subscribed receivers. A
/// dispatcher thread (4 MiB stack) fires due jobs; each fired job delivers
/// on worker threads and is freed after its last worker reported.
///
/// Locks: the waiting list, then the working list (always in this order);
/// the receiver list is never called under either, and no database or
/// network I/O happens under them: due jobs are taken out under the lock
/// and fired after it is released.
class TUserNotifier : public TDataChangeReceiver {
 public:
  /// `handlers` null: the process-wide registry, or none when it does not
  /// exist. `clock` empty: local time (the jobs' quiet periods, the
  /// receivers' activity times). `steady` measures how long a receiver
  /// that could not be reached stays blocked; it must outlive the notifier.
  explicit TUserNotifier(const TEventHandlersManager* handlers = nullptr, TDayClock clock = {},
                         const TClock& steady = SteadyClock());
  /// Stops what still runs and waits for running deliveries; never raises.
  ~TUserNotifier() override;
  TUserNotifier(const TUserNotifier&) = delete;
  TUserNotifier& operator=(const TUserNotifier&) = delete;

  void SetDB(TDBInterface* db);
  void SetAETitle(const std::string& value);
  void SetHL7ApplicationName(const std::string& value);
  void SetHL7FacilityName(const std::string& value);
  void SetStorage(TStorageControler* storage);
  void SetLog(TBufferedEventLog* log);
  /// How long an instance availability job waits after its series' last
  /// instance (10 seconds); set before Start.
  void SetQuietTime(std::chrono::milliseconds value) { quietTime_ = value; }

  /// Starts the dispatcher. Raises ENotifyException "User notifier thread is
  /// already running!" when it runs.
  bool Start();
  /// Ends the dispatcher's loop and waits for a pass in progress, so no
  /// pass reads the database after it; true in every case.
  bool Stop();
  bool Running() const { return running_; }
  /// Ends the dispatcher and waits for running deliveries, before the
  /// owner frees the notifier. Raises "Thread must be stopped before!"
  /// while running.
  void Destroy();

  void DataChanged(TDataChangeKind kind, const TRepDataset& row) override;
  void DataDeleted(std::string_view table, const std::string& id) override;

  int GetEventReceiverCount() const { return receivers_.Count(); }
  TDBEventObserved& Observed() { return observed_; }
  TEventReceivers& Receivers() { return receivers_; }

  /// Jobs waiting to be fired and fired jobs still delivering.
  std::size_t WaitingCount() const;
  std::size_t WorkingCount() const;

 private:
  struct TWaitingJob {
    std::shared_ptr<TCustomEventHandler> Job;
    std::string Key;  // type name and merge key; empty: never merges
    int Merging = 0;  // rows being added right now; not fired meanwhile
  };
  using TWaitingList = std::list<TWaitingJob>;
  class TDispatcher;

  void Execute();
  bool Pass();
  void ReportCounts();
  void Signal();
  double Now() const;
  TBufferedEventLog& Log() const;
  void Announce(const std::string& table, const std::string& id, int kind);
  static bool IsReceiverTable(std::string_view table);
  const TEventHandlersManager& Handlers() const;

  // Takes a waiting job of the key out of reach of the dispatcher; nullptr
  // when none waits.
  std::shared_ptr<TCustomEventHandler> BeginMerge(const std::string& key);
  void EndMerge(const std::string& key);
  // Queues a filled job; when a job of the same key appeared meanwhile, the
  // row goes into that one instead and the new job is dropped.
  void Queue(std::shared_ptr<TCustomEventHandler> job, const std::string& key, const TBaseDataset* row);
  void PrepareJob(TCustomEventHandler& job);
  void JobFinished(TCustomEventHandler& job);
  void ThreadFailed(TCustomEventHandler& job, TEventHandlerWorkerThread& worker);
  void RemoveWorking(const TCustomEventHandler* job);
  // Warns of a change not sent to each of the `blocked` receivers.
  void LogBlocked(const std::string& typeName, const std::string& transaction, const std::string& table,
                  const std::string& rowID, TDataChangeKind kind, const std::vector<std::string>& blocked);

  const TEventHandlersManager* handlers_;
  TDayClock clock_;
  std::chrono::milliseconds quietTime_{10000};
  std::atomic<bool> running_{false};
  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  TBufferedEventLog* log_ = nullptr;
  std::string aeTitle_;
  std::string hl7Application_;
  std::string hl7Facility_;
  TDBEventObserved observed_;
  TEventReceivers receivers_;

  // Guards inPass_: whether the dispatcher is inside a pass. A pass begins
  // only while running, so Stop can wait for the last one.
  std::mutex passLock_;
  std::condition_variable passDone_;
  bool inPass_ = false;

  // The wake-up event: auto-reset, guarded by eventLock_.
  std::mutex eventLock_;
  std::condition_variable_any event_;
  bool signalled_ = false;

  // Guards waiting_ and index_.
  mutable std::mutex waitingLock_;
  TWaitingList waiting_;
  std::unordered_map<std::string, TWaitingList::iterator> index_;

  // Guards working_ and workingDone_. Taken after waitingLock_ when both.
  mutable std::mutex workingLock_;
  std::condition_variable workingDone_;
  std::unordered_map<const TCustomEventHandler*, std::shared_ptr<TCustomEventHandler>> working_;

  double lastReport_ = 0.0;
  std::unique_ptr<TDispatcher> dispatcher_;
};

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"
#include "services/EventReceivers.h"

class TBaseDataset;
class TBufferedEventLog;
class TDBInterface;
class TStorageControler;

/// Errors of the user notifier and its handler registry.
VR_DECLARE_EXCEPTION(ENotifyException, Exception);
/// Raised by the HL7 notification handlers.
VR_DECLARE_EXCEPTION(ENotifyHL7Exception, ENotifyException);

/// Sets of change kinds: bit 0 insert, bit 1 update, bit 2 delete.
inline constexpr int kChangeInsert = 1;
inline constexpr int kChangeUpdate = 2;
inline constexpr int kChangeDelete = 4;

/// Receiver protocols of a handler type.
enum TEventReceiverType { ertDicom = 0, ertHL7 = 1 };

/// Outcome of one delivery; the numbers are part of the interface.
enum TWorkerStatus { wsCreated = 0, wsRunning = 1, wsDelivered = 2, wsFailed = 3, wsNoConnection = 4 };

class TCustomEventHandler;

/// One delivery of a fired job to one receiver, on a detached thread of its
/// own (1 MiB stack: a DICOM client with TLS needs more than a small one).
/// The thread owns the object and a reference to its job, so the job and
/// the receiver it reads outlive it; it reports to the job once, at its
/// end, and touches nothing of the job afterwards.
class TEventHandlerWorkerThread {
 public:
  static constexpr std::size_t kStackSize = 1024 * 1024;

  TEventHandlerWorkerThread() = default;
  virtual ~TEventHandlerWorkerThread() = default;
  TEventHandlerWorkerThread(const TEventHandlerWorkerThread&) = delete;
  TEventHandlerWorkerThread& operator=(const TEventHandlerWorkerThread&) = delete;

  /// The class name that log lines show.
  virtual std::string_view ClassName() const { return "TEventHandlerWorkerThread"; }
  void SetReceiver(const TReceiver* receiver) { receiver_ = receiver; }
  const TReceiver& Receiver() const { return *receiver_; }
  int Status() const { return status_; }
  const std::string& Message() const { return message_; }

  /// Runs `worker` on its own detached thread, which reports to `job` when
  /// it ends. Raises EOSError when the system refuses the thread (the
  /// worker is then freed without running).
  static void Start(std::unique_ptr<TEventHandlerWorkerThread> worker,
                    std::shared_ptr<TCustomEventHandler> job);
  /// The body of the thread, exposed for tests that deliver in place:
  /// DoWork, its exception turned into status 3, then the report.
  void Execute();

 protected:
  /// The delivery: sets the status to 2, 3 or 4 and, for 3 and 4, the
  /// message. Empty in the base.
  virtual void DoWork() {}
  void SetStatus(int status, std::string message = {}) {
    status_ = status;
    message_ = std::move(message);
  }

 private:
  static void* Entry(void* arg);

  const TReceiver* receiver_ = nullptr;
  int status_ = wsCreated;
  std::string message_;
  std::shared_ptr<TCustomEventHandler> job_;
};

/// A job of one kind of notification: made by the user notifier for a
/// changed row, filled with receivers and rows while it waits, fired once
/// when due, and delivered to each receiver on a worker thread. The class
/// also describes its type (name, tables, change kinds, transactions).
///
/// Jobs are shared: the notifier's lists and each running worker hold a
/// reference, so a job is freed once, after its last worker ended.
/// AddData runs under the job's data lock; Fire only after the job left
/// the waiting list. Subclasses set their type values in the constructor.
class TCustomEventHandler : public std::enable_shared_from_this<TCustomEventHandler> {
 public:
  using TFinished = std::function<void(TCustomEventHandler& job)>;
  using TFailed = std::function<void(TCustomEventHandler& job, TEventHandlerWorkerThread& worker)>;

  TCustomEventHandler();
  virtual ~TCustomEventHandler();
  TCustomEventHandler(const TCustomEventHandler&) = delete;
  TCustomEventHandler& operator=(const TCustomEventHandler&) = delete;

  const std::string& GetName() const { return name_; }
  int GetChangeKinds() const { return changeKinds_; }
  std::vector<std::string> GetTransactionIDs() const { return transactionIDs_; }
  std::vector<std::string> GetTransactionNames() const { return transactionNames_; }
  int GetReceiverType() const { return receiverType_; }
  std::vector<std::string> GetTriggerTables() const { return triggerTables_; }
  std::vector<std::string> GetWatchedTables() const { return watchedTables_; }

  /// A new job of the same class (the virtual constructor).
  virtual std::shared_ptr<TCustomEventHandler> Create() const = 0;
  /// Starts the delivery of a due job; empty in the base.
  virtual void Fire() {}
  /// Whether this waiting job takes the row instead of a new job.
  virtual bool HasData(const TBaseDataset& row) const;
  /// The key under which a row would merge into a waiting job of this type
  /// (HasData holds exactly for the jobs holding that key); empty: rows of
  /// this type never merge. Lets the notifier find a pending job without
  /// walking the waiting list.
  virtual std::string MergeKey(const TBaseDataset& row) const;
  /// The transaction a new job for this inserted or updated row serves;
  /// empty: no job. May read the database.
  virtual std::string GetTransactionID(const TBaseDataset& row);
  /// The same for a deletion.
  virtual std::string GetDeleteTransactionID();
  /// Takes the receivers (the list is emptied).
  virtual void AddReceivers(TReceiverList& receivers);
  /// Adds a changed row; empty in the base. May read the database.
  virtual void AddData(const TBaseDataset& row);

  /// AddData under the job's data lock, for rows merged from several
  /// threads at once.
  void AddDataLocked(const TBaseDataset& row);

  void SetKind(int kind) { kind_ = kind; }
  int Kind() const { return kind_; }
  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorage(TStorageControler* storage) { storage_ = storage; }
  void SetInfo(const std::string& aeTitle, const std::string& hl7Application, const std::string& hl7Facility);
  void SetLog(TBufferedEventLog* log) { log_ = log; }
  /// The clock of due times; set before the first AddData.
  void SetClock(TDayClock clock);
  /// How long a job that gathers rows waits after its last row before it
  /// is due (instance availability; other types are due at once or keep
  /// their own delay); set before the first AddData.
  void SetQuietTime(std::chrono::milliseconds value) { quietTime_ = value; }
  void OnFinished(TFinished callback) { onFinished_ = std::move(callback); }
  void OnError(TFailed callback) { onError_ = std::move(callback); }

  /// Local date-time at which the job is to be fired.
  double DueTime() const { return dueTime_; }
  const TReceiverList& Receivers() const { return receivers_; }
  /// Workers that Fire started, in all.
  int StartedWorkers() const;
  /// Waits until every started worker has reported.
  void WaitForWorkers() const;
  /// Called by each worker at its end, on its thread.
  void ThreadFinished(TEventHandlerWorkerThread& worker);

 protected:
  /// Starts one worker per entry, registering all before starting any, and
  /// gives each the job's ThreadFinished. Used by Fire.
  void StartWorkers(std::vector<std::unique_ptr<TEventHandlerWorkerThread>> workers);
  double Now() const;
  TBufferedEventLog& Log() const;

  std::string name_;
  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  TReceiverList receivers_;
  int kind_ = 0;
  std::vector<std::string> triggerTables_;
  std::vector<std::string> watchedTables_;
  int changeKinds_ = 0;
  std::vector<std::string> transactionIDs_;
  std::vector<std::string> transactionNames_;
  int receiverType_ = ertDicom;
  std::string aeTitle_;
  std::string hl7Application_;
  std::string hl7Facility_;
  double dueTime_ = 0.0;
  std::chrono::milliseconds quietTime_{10000};

 private:
  TDayClock clock_;
  TBufferedEventLog* log_ = nullptr;
  TFinished onFinished_;
  TFailed onError_;
  std::mutex dataLock_;  // serialises AddData of concurrent merges
  // Guards running_ and started_.
  mutable std::mutex threadLock_;
  mutable std::condition_variable threadsDone_;
  int running_ = 0;
  int started_ = 0;
};

/// One registered handler type: its description and a prototype that
/// makes its jobs.
struct TEHData {
  std::string Name;
  std::vector<std::string> TransactionIDs;
  std::vector<std::string> TransactionNames;
  std::vector<std::string> TriggerTables;
  std::vector<std::string> WatchedTables;
  int ChangeKinds = 0;
  int ReceiverType = ertDicom;
  std::shared_ptr<const TCustomEventHandler> Prototype;

  /// Table names compared without regard to case.
  bool Watches(std::string_view table) const;
  bool Triggers(std::string_view table) const;
};

/// The registry of handler types, in registration order. Filled once
/// before any thread starts and only read afterwards, so it has no lock.
class TEventHandlersManager {
 public:
  /// Registers the type of `prototype`. Raises ENotifyException "Handler
  /// already exists!" when one of its transactions is registered already.
  void RegisterHandler(std::shared_ptr<const TCustomEventHandler> prototype);
  template <class THandler>
  void RegisterHandler() {
    RegisterHandler(std::make_shared<THandler>());
  }
  int GetHandlerCount() const { return static_cast<int>(entries_.size()); }
  const TEHData& GetHandler(int index) const { return entries_.at(static_cast<std::size_t>(index)); }
  std::vector<std::string> GetHandlerTransactionIDs(int index) const {
    return GetHandler(index).TransactionIDs;
  }
  std::vector<std::string> GetHandlerTransactionNames(int index) const {
    return GetHandler(index).TransactionNames;
  }
  int GetHandlerReceiverType(int index) const { return GetHandler(index).ReceiverType; }
  /// Every registered transaction ID.
  const std::vector<std::string>& TransactionIDs() const { return transactionIDs_; }

 private:
  std::vector<TEHData> entries_;
  std::vector<std::string> transactionIDs_;
};

/// Registers every handler type of the server, in order: the four DICOM
/// forwarders, then the HL7 senders.
void RegisterEventHandlers(TEventHandlersManager& manager);

/// The process-wide registry. Raises ENotifyException before creation.
TEventHandlersManager& EventHandlersManager();
/// Creates the registry (start-up, before any thread) and frees it.
void CreateEventHandlersManager();
void DestroyEventHandlersManager();

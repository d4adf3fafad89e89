/*
 * Queues outgoing notifications for row changes and fires them from one dispatcher thread. A write
 * reported by the database tells the observers, updates the receiver list, and then either joins a
 * waiting job or fills and queues a new one. The dispatcher moves due jobs from the waiting list
 * to the working list and fires them; a job leaves the working list once it has finished or turned
 * out to have no workers. Writers, dispatcher and delivery threads share these two lists under
 * their locks. The setters take no lock, so they belong before Start, and an explicit Destroy
 * needs a Stop first.
 */
#include "services/UserNotifier.h"

#include <strings.h>

#include <chrono>
#include <cstring>

#include "db/DBInterface.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/WorkerThread.h"

namespace {

// Clock values are day counts, and a day has 1440 minutes, so this is one minute in the clock's
// unit.
constexpr double kOneMinute = 1.0 / 1440.0;
constexpr int kBlockSeconds = 60;
// Stands in for a missing registry, so handlers_ can be dereferenced without a null check.
const TEventHandlersManager kNoHandlers;

const char* ChangeName(TDataChangeKind kind) {
  switch (kind) {
    case dckInsert:
      return "insert";
    case dckUpdate:
      return "update";
    case dckDelete:
      return "delete";
  }
  return "change";
}

}  // namespace

// --- Observers --------------------------------------------------------------

void TDBEventObserved::Attach(TDBEventObserver* observer) {
  std::scoped_lock lock(lock_);
  observers_.push_back(observer);
}

void TDBEventObserved::Detach(TDBEventObserver* observer) {
  std::unique_lock lock(lock_);
  // Removes every entry of this observer, even when it was attached more than once. The wait below
  // is for all running announcements, so Detach must not be called from inside ObservedChanged:
  // that announcement would be waiting for itself.
  std::erase(observers_, observer);
  // An announcement may still be calling it from its copy.
  idle_.wait(lock, [this] { return inFlight_ == 0; });
}

void TDBEventObserved::Announce(const void* sender, TObservedOperation operation, const void* data) {
  std::vector<TDBEventObserver*> observers;
  {
    std::scoped_lock lock(lock_);
    if (observers_.empty()) return;
    observers = observers_;
    // Counted under the same lock that made the copy. A Detach therefore either removes the
    // observer before the copy or sees the count and waits.
    ++inFlight_;
  }
  // The count goes down in a destructor, so it also does when an observer throws; otherwise a
  // later Detach would wait forever.
  struct TDone {
    TDBEventObserved& owner;
    ~TDone() {
      std::scoped_lock lock(owner.lock_);
      if (--owner.inFlight_ == 0) owner.idle_.notify_all();
    }
  } done{*this};
  for (TDBEventObserver* observer : observers) observer->ObservedChanged(sender, operation, data);
}

// --- Notifier ---------------------------------------------------------------

class TUserNotifier::TDispatcher : public TWorkerThread {
 public:
  explicit TDispatcher(TUserNotifier& owner)
      : TWorkerThread("UserNotifier", 4 * 1024 * 1024), owner_(owner) {}
  // The thread is ended here, while this object is still a complete TDispatcher, because the
  // running Execute uses owner_.
  ~TDispatcher() override {
    Terminate();
    WaitFor();
  }
  using TWorkerThread::Sleep;

 protected:
  void Execute() override { owner_.Execute(); }

 private:
  TUserNotifier& owner_;
};

TUserNotifier::TUserNotifier(const TEventHandlersManager* handlers, TDayClock clock, const TClock& steady)
    : handlers_(handlers), clock_(clock), receivers_(clock, steady) {
  // After this block handlers_ is not null: it is the caller's registry, the process-wide one or
  // the empty one. An exception of another type than ENotifyException leaves the constructor.
  if (!handlers_) {
    try {
      handlers_ = &EventHandlersManager();
    } catch (const ENotifyException&) {
      // A process without handler types (a tool, a test): changes reach
      // the observers and the receiver list only.
      handlers_ = &kNoHandlers;
    }
  }
}

TUserNotifier::~TUserNotifier() {
  try {
    // Clears the flag without waiting for a pass, unlike Stop. That is enough here, because
    // Destroy joins the dispatcher thread and so outlasts a pass in progress.
    running_ = false;
    Destroy();
  } catch (...) {
    // Destroy raises only while running, which the line above rules out.
  }
}

// Jobs get the pointer in PrepareJob when they are made, so a job already waiting is not given a
// later one.
void TUserNotifier::SetDB(TDBInterface* db) {
  db_ = db;
  receivers_.SetDB(db);
}
void TUserNotifier::SetAETitle(const std::string& value) { aeTitle_ = value; }
void TUserNotifier::SetHL7ApplicationName(const std::string& value) { hl7Application_ = value; }
void TUserNotifier::SetHL7FacilityName(const std::string& value) { hl7Facility_ = value; }
void TUserNotifier::SetStorage(TStorageControler* storage) { storage_ = storage; }
void TUserNotifier::SetLog(TBufferedEventLog* log) {
  log_ = log;
  receivers_.SetLog(log);
}

const TEventHandlersManager& TUserNotifier::Handlers() const { return *handlers_; }

double TUserNotifier::Now() const { return clock_ ? clock_() : platform::NowLocalDayCount(); }

TBufferedEventLog& TUserNotifier::Log() const { return log_ ? *log_ : GlobalLog(); }

bool TUserNotifier::Start() {
  if (running_) throw ENotifyException("User notifier thread is already running!");
  // A dispatcher of an earlier run has left its loop; it is replaced.
  dispatcher_.reset();
  dispatcher_ = std::make_unique<TDispatcher>(*this);
  // Set before the thread is resumed, because Execute leaves its loop when it wakes and finds the
  // flag false.
  running_ = true;
  dispatcher_->Resume();
  // Makes the first pass start at once instead of after the one-second wait, which matters for
  // jobs queued before Start.
  Signal();
  return running_;
}

// Ends passes only. Jobs not yet due stay in the waiting list, deliveries already started go on,
// and writers can still queue jobs, which a later Start picks up.
bool TUserNotifier::Stop() {
  if (running_) {
    {
      // Execute tests running_ and sets inPass_ under this same lock. So either it sees false and
      // begins no pass, or inPass_ is already true and the wait below covers that pass.
      std::scoped_lock lock(passLock_);
      running_ = false;
    }
    Signal();
    // The components the passes use (the database above all) go after the
    // stop: wait for a pass still under way.
    std::unique_lock lock(passLock_);
    passDone_.wait(lock, [this] { return !inPass_; });
  }
  return true;
}

// The order matters: with the dispatcher gone no further job can enter the working list, so the
// wait for it to empty is final. Jobs still in the waiting list are dropped without being fired.
void TUserNotifier::Destroy() {
  if (running_) throw Exception("Thread must be stopped before!");
  if (dispatcher_) {
    dispatcher_->Terminate();
    Signal();
    dispatcher_->WaitFor();
    dispatcher_.reset();
  }
  // Deliveries still running report to this object: wait for them all.
  {
    std::unique_lock lock(workingLock_);
    workingDone_.wait(lock, [this] { return working_.empty(); });
  }
  std::scoped_lock lock(waitingLock_);
  // The index holds iterators into waiting_, so it is emptied first and none is left pointing at a
  // freed entry.
  index_.clear();
  waiting_.clear();
}

// The flag stays set until the dispatcher consumes it, so a signal given during a pass is not
// lost: the next wait returns at once.
void TUserNotifier::Signal() {
  std::scoped_lock lock(eventLock_);
  signalled_ = true;
  event_.notify_all();
}

std::size_t TUserNotifier::WaitingCount() const {
  std::scoped_lock lock(waitingLock_);
  return waiting_.size();
}

std::size_t TUserNotifier::WorkingCount() const {
  std::scoped_lock lock(workingLock_);
  return working_.size();
}

void TUserNotifier::Execute() {
  lastReport_ = Now();
  const std::stop_token stop = dispatcher_->StopToken();
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(eventLock_);
      // Returns on a signal, on a stop request or after a second. The timeout also leads to a
      // pass, so the receiver list is checked for a due reload even when nothing is written.
      event_.wait_for(lock, stop, std::chrono::milliseconds(1000), [this] { return signalled_; });
      signalled_ = false;
    }
    if (!running_) break;
    bool waiting = true;
    // While jobs wait, the list is polled about every 50 ms instead of sleeping until the earliest
    // due time. A job with the default quiet time of 10 seconds is thus looked at up to about 200
    // times before it is fired.
    while (waiting) {
      if (stop.stop_requested()) return;
      {
        // Test and flag form one step under passLock_; Stop relies on that to know whether a pass
        // is still to be waited for.
        std::scoped_lock lock(passLock_);
        if (!running_) return;
        inPass_ = true;
      }
      waiting = Pass();
      {
        std::scoped_lock lock(passLock_);
        inPass_ = false;
        passDone_.notify_all();
      }
      if (waiting) dispatcher_->Sleep(std::chrono::milliseconds(50));
      if (Now() - lastReport_ > kOneMinute) ReportCounts();
    }
  }
}

// Returns true while jobs are left waiting, which keeps Execute polling.
bool TUserNotifier::Pass() {
  std::vector<std::shared_ptr<TCustomEventHandler>> due;
  try {
    // Done before waitingLock_ is taken, as a reload may read the database. If it raises, the scan
    // is skipped for this pass and the waiting jobs stay where they are.
    if (receivers_.ReloadDue()) receivers_.Reload();
    {
      std::scoped_lock waitingLock(waitingLock_);
      const double now = Now();
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        // A job taking a row right now is not due: it is fired after.
        if (it->Merging > 0 || now < it->Job->DueTime()) {
          ++it;
          continue;
        }
        // Once the key is gone, the next row with it starts a new job instead of joining one that
        // is about to be fired.
        if (!it->Key.empty()) index_.erase(it->Key);
        due.push_back(std::move(it->Job));
        it = waiting_.erase(it);
      }
      if (!due.empty()) {
        // Entered before Fire, because a worker may report the end of the job before Fire returns.
        // As waitingLock_ is still held, a job does not drop out of both lists between the two
        // steps.
        std::scoped_lock workingLock(workingLock_);
        for (const auto& job : due) working_.emplace(job.get(), job);
      }
    }
  } catch (const std::exception& e) {
    Log().Error(std::string("[UserNotifier] Exception in dispatcher pass. Message: ") + e.what());
  }
  // Fired outside the locks: Fire may read the archive and start threads.
  for (const auto& job : due) {
    // Each job has its own try block, so one that fails to fire does not hold back the others.
    try {
      job->Fire();
    } catch (const std::exception& e) {
      Log().Error(std::string("[UserNotifier] Exception in dispatcher pass. Message: ") + e.what());
    }
    // A job that started no worker never hears from one: it goes now.
    if (job->StartedWorkers() == 0) RemoveWorking(job.get());
  }
  // Looked up again after firing, so jobs queued by writers in the meantime count too.
  std::scoped_lock lock(waitingLock_);
  return !waiting_.empty();
}

// The two locks are taken one after the other, so the counts may belong to slightly different
// moments. Logging is done with neither held.
void TUserNotifier::ReportCounts() {
  std::size_t waiting = 0;
  std::size_t working = 0;
  {
    std::scoped_lock lock(waitingLock_);
    waiting = waiting_.size();
  }
  {
    std::scoped_lock lock(workingLock_);
    working = working_.size();
  }
  Log().Debug("[UserNotifier] WaitingList count: " + std::to_string(waiting) + ".");
  Log().Debug("[UserNotifier] WorkingList count: " + std::to_string(working) + ".");
  lastReport_ = Now();
}

void TUserNotifier::Announce(const std::string& table, const std::string& id, int kind) {
  TEventRecord record{table, id, kind};
  observed_.Announce(this, ooCustom, &record);
}

bool TUserNotifier::IsReceiverTable(std::string_view table) {
  for (const char* name : {"users", "usernotify", "routing"}) {
    // The length is compared first, because a string_view need not end in a null and strncasecmp
    // alone would accept a prefix. "Users" matches "users"; "user" has 4 characters against 5 and
    // does not.
    if (table.size() == std::strlen(name) && strncasecmp(table.data(), name, table.size()) == 0) return true;
  }
  return false;
}

// A non-null result must be followed by one EndMerge with the same key. Until then the raised
// count keeps Pass from taking the job, so the row can be added without holding waitingLock_. It
// is a count and not a flag because several writers may be adding to the same job.
std::shared_ptr<TCustomEventHandler> TUserNotifier::BeginMerge(const std::string& key) {
  std::scoped_lock lock(waitingLock_);
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  TWaitingList::iterator entry = found->second;
  ++entry->Merging;
  // A merged job moves to the end of the list.
  waiting_.splice(waiting_.end(), waiting_, entry);
  return entry->Job;
}

void TUserNotifier::EndMerge(const std::string& key) {
  {
    std::scoped_lock lock(waitingLock_);
    const auto found = index_.find(key);
    if (found != index_.end()) --found->second->Merging;
  }
  // The job may have become due while the count held it back, so the dispatcher is woken to look
  // again.
  Signal();
}

// Must run before a transaction ID is asked for: the MPPS handler looks up the station in the
// database to choose it.
void TUserNotifier::PrepareJob(TCustomEventHandler& job) {
  job.SetDB(db_);
  job.SetLog(log_);
  job.SetClock(clock_);
  job.SetQuietTime(quietTime_);
}

// An empty key is queued unconditionally. For a key already in use the job is not queued and its
// row joins the waiting one. Example: two writers both find no job for a series and each fill one;
// the first is queued, the second gives its row to the first and is dropped.
void TUserNotifier::Queue(std::shared_ptr<TCustomEventHandler> job, const std::string& key,
                          const TBaseDataset* row) {
  {
    std::scoped_lock lock(waitingLock_);
    if (key.empty() || !index_.contains(key)) {
      waiting_.push_back({std::move(job), key, 0});
      if (!key.empty()) index_.emplace(key, std::prev(waiting_.end()));
      // Null marks the job as queued; if it is still set below, the key was taken.
      job = nullptr;
    }
  }
  if (job && row) {
    // Another writer queued a job for the same key meanwhile: the row
    // joins that one, so the series is announced once.
    if (std::shared_ptr<TCustomEventHandler> pending = BeginMerge(key)) {
      try {
        pending->AddDataLocked(*row);
      } catch (...) {
        EndMerge(key);
        throw;
      }
      EndMerge(key);
      return;
    }
    // The other job was fired between the two locks, so the key is free again and queuing is tried
    // anew.
    Queue(std::move(job), key, row);
    return;
  }
  Signal();
}

void TUserNotifier::DataChanged(TDataChangeKind kind, const TRepDataset& row) {
  try {
    const std::string& table = row.TableName();
    // The first column is taken as the row's ID; a null there gives an empty ID.
    const std::string rowID =
        row.GetCount() > 0 && row.GetItem(0).IsSet() ? row.GetItem(0).GetAsString() : "";
    if (row.GetCount() == 0) throw ENotifyException("The " + table + " row has no columns.");
    Announce(table, rowID, kind);
    // Comes before the handler loop, so a changed user or subscription already counts when
    // receivers are chosen for this very row.
    if (IsReceiverTable(table)) receivers_.Update(kind, row);

    const TEventHandlersManager& handlers = Handlers();
    // Turns the kind into its bit in ChangeKinds: an update is 1, which gives 1 << 1 = 2.
    const int kindBit = 1 << static_cast<int>(kind);
    for (int i = 0; i < handlers.GetHandlerCount(); ++i) {
      const TEHData& type = handlers.GetHandler(i);
      if ((type.ChangeKinds & kindBit) == 0 || !type.Watches(table)) continue;
      const std::string mergeKey = type.Prototype->MergeKey(row);
      // The type name keeps equal merge keys of different handler types apart, since they all
      // share one index.
      const std::string key = mergeKey.empty() ? std::string() : type.Name + '\n' + mergeKey;
      if (!key.empty()) {
        if (std::shared_ptr<TCustomEventHandler> pending = BeginMerge(key)) {
          try {
            pending->AddDataLocked(row);
          } catch (...) {
            EndMerge(key);
            throw;
          }
          EndMerge(key);
          continue;
        }
      }
      // Tested only after the merge attempt: a table that is watched but does not trigger can add
      // to a waiting job, yet does not start one.
      if (!type.Triggers(table)) continue;
      std::shared_ptr<TCustomEventHandler> job = type.Prototype->Create();
      PrepareJob(*job);
      // Set before GetTransactionID, which may depend on it: the MPPS handler returns different
      // codes for insert and update.
      job->SetKind(kind);
      const std::string transaction = job->GetTransactionID(row);
      if (transaction.empty()) continue;
      TReceiverList receivers;
      std::vector<std::string> blocked;
      receivers_.GetReceivers(transaction, receivers, &blocked);
      LogBlocked(type.Name, transaction, table, rowID, kind, blocked);
      if (receivers.empty()) continue;
      Log().Debug("[UserNotifier] [" + type.Name + "] creating new event handler object.");
      job->SetStorage(storage_);
      // Must precede AddData, because the instance availability handler writes the AE title into
      // the items it builds there.
      job->SetInfo(aeTitle_, hl7Application_, hl7Facility_);
      job->AddReceivers(receivers);
      job->AddData(row);
      // Both callbacks are set before Queue, since the dispatcher may fire the job as soon as it
      // is listed. They hold a plain pointer to the notifier, which is why Destroy waits for the
      // working list to empty.
      job->OnFinished([this](TCustomEventHandler& finished) { JobFinished(finished); });
      job->OnError([this](TCustomEventHandler& failed, TEventHandlerWorkerThread& worker) {
        ThreadFailed(failed, worker);
      });
      Queue(std::move(job), key, &row);
    }
  } catch (const std::exception& e) {
    // The error ends here, so the writer's own call does not fail over a notification. Handler
    // types later in the loop do not get this row.
    Log().Error(std::string("[UserNotifier] Exception while processing data. Message: ") + e.what());
  }
}

// Only the table and ID are known here, so there is no merge key and each deletion makes its own
// job for every handler type that has receivers for it.
void TUserNotifier::DataDeleted(std::string_view tableName, const std::string& id) {
  try {
    const std::string table(tableName);
    Announce(table, id, dckDelete);
    if (IsReceiverTable(table)) receivers_.Remove(table, id);
    const TEventHandlersManager& handlers = Handlers();
    for (int i = 0; i < handlers.GetHandlerCount(); ++i) {
      const TEHData& type = handlers.GetHandler(i);
      if ((type.ChangeKinds & kChangeDelete) == 0 || !type.Watches(table)) continue;
      std::shared_ptr<TCustomEventHandler> job = type.Prototype->Create();
      PrepareJob(*job);
      const std::string transaction = job->GetDeleteTransactionID();
      if (transaction.empty()) continue;
      TReceiverList receivers;
      std::vector<std::string> blocked;
      receivers_.GetReceivers(transaction, receivers, &blocked);
      LogBlocked(type.Name, transaction, table, id, dckDelete, blocked);
      if (receivers.empty()) continue;
      // Read only once a receiver is known. Without a database or a found row, the job is queued
      // with no row data added.
      std::unique_ptr<TRepDataset> row = db_ ? db_->GetDatasetByID(table, id) : nullptr;
      job->SetKind(dckDelete);
      job->SetInfo(aeTitle_, hl7Application_, hl7Facility_);
      job->AddReceivers(receivers);
      if (row) job->AddData(*row);
      job->OnFinished([this](TCustomEventHandler& finished) { JobFinished(finished); });
      job->OnError([this](TCustomEventHandler& failed, TEventHandlerWorkerThread& worker) {
        ThreadFailed(failed, worker);
      });
      Queue(std::move(job), {}, nullptr);
    }
  } catch (const std::exception& e) {
    Log().Error(std::string("[UserNotifier] Exception while processing data. Message: ") + e.what());
  }
}

void TUserNotifier::LogBlocked(const std::string& typeName, const std::string& transaction,
                               const std::string& table, const std::string& rowID, TDataChangeKind kind,
                               const std::vector<std::string>& blocked) {
  // A receiver blocked after a failed connection misses the message for
  // good: nothing is retried, so the drop must leave a trace.
  for (const std::string& receiver : blocked) {
    Log().Warning("[UserNotifier] [" + typeName + "] Not sent to a blocked receiver: " + transaction + ", " +
                  ChangeName(kind) + " of " + table + " " + rowID + ". Receiver: " + receiver);
  }
}

void TUserNotifier::RemoveWorking(const TCustomEventHandler* job) {
  // Signalled under the lock: Destroy may free the notifier as soon as it
  // sees the list empty.
  std::scoped_lock lock(workingLock_);
  working_.erase(job);
  workingDone_.notify_all();
}

void TUserNotifier::JobFinished(TCustomEventHandler& job) { RemoveWorking(&job); }

void TUserNotifier::ThreadFailed(TCustomEventHandler& /*job*/, TEventHandlerWorkerThread& worker) {
  Log().Error("[UserNotifier] [" + std::string(worker.ClassName()) + "] " + worker.Message());
  // Only a failed connection blocks the receiver, so that later changes do not keep trying to
  // reach it. Other failures are just logged, and the job leaves the working list through
  // JobFinished, not here.
  if (worker.Status() == wsNoConnection) receivers_.BlockUser(worker.Receiver().ID, kBlockSeconds);
}

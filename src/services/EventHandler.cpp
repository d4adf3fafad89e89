/*
 * Delivers fired notification jobs to their receivers on detached threads and keeps the registry
 * of handler types. A job collects receivers and rows, then hands a batch of workers to
 * StartWorkers, which counts them and starts one thread for each. Each worker runs its delivery,
 * turns an exception into a failed status and reports through ThreadFinished, where the last one
 * of the batch triggers the finished callback. Shared pointers keep the job alive while workers
 * read its receivers, and threadLock_ guards the counters. The registry must be created before it
 * is used or filled.
 */
#include "services/EventHandler.h"

#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Thread.h"

// --- Worker threads ---------------------------------------------------------

void TEventHandlerWorkerThread::Start(std::unique_ptr<TEventHandlerWorkerThread> worker,
                                      std::shared_ptr<TCustomEventHandler> job) {
  // Set before pthread_create, because the new thread reads job_ without a lock.
  worker->job_ = std::move(job);
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kStackSize);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, &TEventHandlerWorkerThread::Entry, worker.get());
    pthread_attr_destroy(&attr);
  }
  // The pthread calls return their error code instead of setting errno, so the text comes from rc.
  // On this throw the unique_ptr still owns the worker and frees it.
  if (rc != 0) throw EOSError(std::string("Unable to create a notification thread. ") + std::strerror(rc));
  (void)worker.release();  // the thread owns it now
}

void* TEventHandlerWorkerThread::Entry(void* arg) {
  std::unique_ptr<TEventHandlerWorkerThread> self(static_cast<TEventHandlerWorkerThread*>(arg));
  platform::SetCurrentThreadName("Notify worker");
  self->Execute();
  return nullptr;
}

// A delivery must set wsDelivered itself: a DoWork that returns without setting a status leaves
// wsRunning, which ThreadFinished treats as an error.
void TEventHandlerWorkerThread::Execute() {
  if (status_ == wsCreated) status_ = wsRunning;
  try {
    DoWork();
  } catch (const std::exception& e) {
    status_ = wsFailed;
    message_ = "Exception while sending data to receiver " + receiver_->LoginName + " / " +
               receiver_->IPAddress + ".Message: " + e.what();
  } catch (...) {
    status_ = wsFailed;
    message_ = "Exception while sending data to receiver " + receiver_->LoginName + " / " +
               receiver_->IPAddress + ".Message: unknown error";
  }
  // The job reference goes with the report: after it the thread touches
  // nothing of the job.
  std::shared_ptr<TCustomEventHandler> job = std::move(job_);
  // The local reference keeps the job alive until ThreadFinished has returned, even if the
  // notifier has dropped its own by then.
  if (job) job->ThreadFinished(*this);
}

// --- Jobs -------------------------------------------------------------------

TCustomEventHandler::TCustomEventHandler() { dueTime_ = platform::NowLocalDayCount(); }

TCustomEventHandler::~TCustomEventHandler() = default;

// The defaults agree with each other: no row matches a waiting job and the merge key is empty. A
// subclass that merges rows has to override both.
bool TCustomEventHandler::HasData(const TBaseDataset& /*row*/) const { return false; }
std::string TCustomEventHandler::MergeKey(const TBaseDataset& /*row*/) const { return {}; }
std::string TCustomEventHandler::GetTransactionID(const TBaseDataset& /*row*/) { return {}; }
std::string TCustomEventHandler::GetDeleteTransactionID() { return {}; }
void TCustomEventHandler::AddData(const TBaseDataset& /*row*/) {}

void TCustomEventHandler::AddDataLocked(const TBaseDataset& row) {
  std::scoped_lock lock(dataLock_);
  AddData(row);
}

void TCustomEventHandler::AddReceivers(TReceiverList& receivers) {
  Log().Debug("[UserNotifier] [" + name_ + "] added " + std::to_string(receivers.size()) + " Receivers.");
  for (auto& receiver : receivers) receivers_.push_back(std::move(receiver));
  receivers.clear();
}

void TCustomEventHandler::SetInfo(const std::string& aeTitle, const std::string& hl7Application,
                                  const std::string& hl7Facility) {
  aeTitle_ = aeTitle;
  hl7Application_ = hl7Application;
  hl7Facility_ = hl7Facility;
}

// The constructor took the due time from the system clock, so it is taken again here. A due time
// set earlier is overwritten.
void TCustomEventHandler::SetClock(TDayClock clock) {
  clock_ = std::move(clock);
  dueTime_ = Now();
}

double TCustomEventHandler::Now() const { return clock_ ? clock_() : platform::NowLocalDayCount(); }

TBufferedEventLog& TCustomEventHandler::Log() const { return log_ ? *log_ : GlobalLog(); }

int TCustomEventHandler::StartedWorkers() const {
  std::scoped_lock lock(threadLock_);
  return started_;
}

// Returns at once when nothing is running. Calling it from the error callback would wait forever,
// since that worker is still counted.
void TCustomEventHandler::WaitForWorkers() const {
  std::unique_lock lock(threadLock_);
  threadsDone_.wait(lock, [this] { return running_ == 0; });
}

void TCustomEventHandler::StartWorkers(std::vector<std::unique_ptr<TEventHandlerWorkerThread>> workers) {
  // Counted before any starts, so the first worker to end cannot see an
  // empty job while others are still to come.
  std::unique_lock lock(threadLock_);
  running_ += static_cast<int>(workers.size());
  started_ += static_cast<int>(workers.size());
  // Needs a job already owned by a shared_ptr. The lock stays held through the loop, so a worker
  // that ends early waits in ThreadFinished until the counters are final.
  std::shared_ptr<TCustomEventHandler> self = shared_from_this();
  std::size_t startedNow = 0;
  try {
    for (auto& worker : workers) {
      TEventHandlerWorkerThread::Start(std::move(worker), self);
      ++startedNow;
    }
  } catch (...) {
    // With three workers and the second refused, startedNow is 1 and missing is 2, so both
    // counters keep just the one that runs.
    const int missing = static_cast<int>(workers.size() - startedNow);
    running_ -= missing;
    started_ -= missing;
    throw;
  }
}

void TCustomEventHandler::ThreadFinished(TEventHandlerWorkerThread& worker) {
  if (worker.Status() != wsDelivered && onError_) onError_(*this, worker);
  int remaining = 0;
  {
    std::scoped_lock lock(threadLock_);
    Log().Debug("[UserNotifier] [" + std::string(worker.ClassName()) +
                "] thread finished. Receiver: " + worker.Receiver().GetDescription());
    // Copied under the lock, so only the worker that brings the count to zero sees 0. The callback
    // then runs unlocked and may call StartedWorkers.
    remaining = --running_;
  }
  if (remaining == 0 && onFinished_) onFinished_(*this);
  std::scoped_lock lock(threadLock_);
  threadsDone_.notify_all();
}

// --- Registry ---------------------------------------------------------------

namespace {

// The lengths are compared first because strncasecmp alone would accept a prefix, such as "image"
// for "images", and a string_view need not end in a null.
bool Contains(const std::vector<std::string>& tables, std::string_view table) {
  return std::any_of(tables.begin(), tables.end(), [table](const std::string& name) {
    return name.size() == table.size() && strncasecmp(name.data(), table.data(), name.size()) == 0;
  });
}

}  // namespace

bool TEHData::Watches(std::string_view table) const { return Contains(WatchedTables, table); }
bool TEHData::Triggers(std::string_view table) const { return Contains(TriggerTables, table); }

// All IDs are checked before the first is added, so a refused type leaves the registry unchanged.
void TEventHandlersManager::RegisterHandler(std::shared_ptr<const TCustomEventHandler> prototype) {
  for (const std::string& id : prototype->GetTransactionIDs()) {
    if (std::find(transactionIDs_.begin(), transactionIDs_.end(), id) != transactionIDs_.end()) {
      throw ENotifyException("Handler already exists!");
    }
  }
  for (const std::string& id : prototype->GetTransactionIDs()) transactionIDs_.push_back(id);
  TEHData entry;
  entry.Name = prototype->GetName();
  entry.TransactionIDs = prototype->GetTransactionIDs();
  entry.TransactionNames = prototype->GetTransactionNames();
  entry.TriggerTables = prototype->GetTriggerTables();
  entry.WatchedTables = prototype->GetWatchedTables();
  entry.ChangeKinds = prototype->GetChangeKinds();
  entry.ReceiverType = prototype->GetReceiverType();
  // Moved last, since the lines above still read the prototype.
  entry.Prototype = std::move(prototype);
  entries_.push_back(std::move(entry));
}

namespace {

std::unique_ptr<TEventHandlersManager> gManager;

}  // namespace

TEventHandlersManager& EventHandlersManager() {
  if (!gManager) throw ENotifyException("The event handler registry does not exist.");
  return *gManager;
}

// A second call keeps the existing registry and its handlers.
void CreateEventHandlersManager() {
  if (!gManager) gManager = std::make_unique<TEventHandlersManager>();
}

// References obtained from EventHandlersManager are invalid after this.
void DestroyEventHandlersManager() { gManager.reset(); }

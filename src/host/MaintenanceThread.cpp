/*
 * Runs named background jobs on detached threads and keeps a registry through which others poll
 * their progress, message and end. A job is registered first and then started; its thread executes
 * the work, may hold the final status for a while, calls back into the registry to be removed and
 * only then counts as finished. Two locks in the job separate the polled values from the
 * life-cycle state, and the registry has a lock of its own, taken before a job's locks.
 * Termination is cooperative: it sets a flag and wakes the waits. One process-wide registry is
 * created, terminated and destroyed by the functions at the end.
 */
#include "host/MaintenanceThread.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Thread.h"

TMaintenanceThread::TMaintenanceThread(std::string name)
    : name_(std::move(name)), startTime_(platform::NowLocalDayCount()) {}

TMaintenanceThread::~TMaintenanceThread() = default;

std::int32_t TMaintenanceThread::Progress() const {
  std::scoped_lock lock(valuesLock_);
  return progress_;
}

std::string TMaintenanceThread::Message() const {
  std::scoped_lock lock(valuesLock_);
  return message_;
}

void TMaintenanceThread::SetProgress(std::int32_t value) {
  std::scoped_lock lock(valuesLock_);
  progress_ = value;
}

void TMaintenanceThread::SetMessage(std::string value) {
  std::scoped_lock lock(valuesLock_);
  message_ = std::move(value);
}

TMaintenanceThread::TStatus TMaintenanceThread::Status() const {
  std::scoped_lock lock(valuesLock_);
  return TStatus{progress_, message_};
}

// Both values change in one hold, so Status never pairs the new progress with the old message.
void TMaintenanceThread::SetStatus(std::int32_t progress, std::string message) {
  std::scoped_lock lock(valuesLock_);
  progress_ = progress;
  message_ = std::move(message);
}

void TMaintenanceThread::SetOnFinished(TMaintenanceFinished callback) {
  std::scoped_lock lock(stateLock_);
  onFinished_ = std::move(callback);
}

// Only the clock's address is kept, so the clock must outlive the job's last hold.
void TMaintenanceThread::SetStatusRetention(const TClock& clock, std::chrono::milliseconds retention) {
  std::scoped_lock lock(stateLock_);
  clock_ = &clock;
  retention_ = retention;
}

void TMaintenanceThread::Terminate() {
  std::scoped_lock lock(stateLock_);
  terminated_ = true;
  wake_.notify_all();
}

// A job runs once: started_ stays set after the end, so later calls return at once. It is set
// before the thread exists so that two callers cannot both create one. The job must already be
// owned by a shared_ptr.
void TMaintenanceThread::Start() {
  {
    std::scoped_lock lock(stateLock_);
    if (started_) return;
    started_ = true;
  }
  // The thread owns a reference for as long as it runs.
  auto* self = new std::shared_ptr<TMaintenanceThread>(shared_from_this());
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kStackSize);
    // Nobody joins the thread; WaitFor relies on finished_ instead.
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, &TMaintenanceThread::Entry, self);
    pthread_attr_destroy(&attr);
  }
  // Entry did not run, so the reference meant for it is freed here, and clearing started_ lets the
  // caller try again. The pthread functions return their error code, hence rc rather than errno.
  if (rc != 0) {
    delete self;
    {
      std::scoped_lock lock(stateLock_);
      started_ = false;
    }
    throw EOSError("Unable to create the thread of job " + name_ + ". " + std::strerror(rc));
  }
}

// Takes over the reference allocated by Start. It keeps the job alive through Run even after the
// registry has dropped its own.
void* TMaintenanceThread::Entry(void* arg) {
  std::unique_ptr<std::shared_ptr<TMaintenanceThread>> self(
      static_cast<std::shared_ptr<TMaintenanceThread>*>(arg));
  platform::SetCurrentThreadName((*self)->name_);
  (*self)->Run();
  return nullptr;
}

void TMaintenanceThread::LogException(const char* what) const {
  try {
    GlobalLog().Error("[Maintenance] The job " + name_ + " ended by an exception. Message: " + what);
  } catch (...) {
  }
}

void TMaintenanceThread::Run() {
  try {
    Execute();
  } catch (const std::exception& e) {
    LogException(e.what());
  } catch (...) {
    try {
      GlobalLog().Error("[Maintenance] The job " + name_ + " ended by an exception. Message: unknown error");
    } catch (...) {
    }
  }
  // Also covers an Execute that threw or never called EndWork.
  workEnded_ = true;
  TMaintenanceFinished callback;
  {
    std::scoped_lock lock(stateLock_);
    // The callback is copied and run without stateLock_. Remove takes the registry's lock, while
    // Add holds that lock and then takes stateLock_; calling it under stateLock_ could deadlock.
    callback = onFinished_;
  }
  if (callback) {
    try {
      callback(*this);
    } catch (...) {
    }
  }
  std::scoped_lock lock(stateLock_);
  // Set last, so whoever returns from WaitFor knows that the callback is over too.
  finished_ = true;
  wake_.notify_all();
}

bool TMaintenanceThread::Started() const {
  std::scoped_lock lock(stateLock_);
  return started_;
}

bool TMaintenanceThread::Finished() const {
  std::scoped_lock lock(stateLock_);
  return finished_;
}

void TMaintenanceThread::WaitFor() const {
  std::unique_lock lock(stateLock_);
  wake_.wait(lock, [this] { return finished_ || !started_; });
}

// Up to 1000 ms the pause ignores Terminate, and nanosleep writes the rest back into `pause`, so a
// signal does not shorten it. Longer pauses run in whole seconds that Terminate can cut short:
// 2500 gives two waits of one second.
void TMaintenanceThread::InterruptibleSleep(std::int32_t milliseconds) {
  if (milliseconds <= 1000) {
    if (milliseconds > 0) {
      struct timespec pause {
        milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L
      };
      while (nanosleep(&pause, &pause) != 0) {
      }
    }
    return;
  }
  std::unique_lock lock(stateLock_);
  for (std::int32_t i = 0; i < milliseconds / 1000; ++i) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // The pause is a whole second unless Terminate cuts it short.
    while (!terminated_ && wake_.wait_until(lock, until) != std::cv_status::timeout) {
    }
    if (terminated_) return;
  }
}

void TMaintenanceThread::EndWork() {
  // A terminated job keeps the progress it reached.
  if (!terminated_) SetProgress(100);
  // Follows the progress update because GetStatus reads in the opposite order: the end mark first,
  // then the status.
  workEnded_ = true;
}

// Staying inside Execute keeps the job registered, so pollers can still read its final status
// until the retention runs out. `stop` may be empty; it is called with stateLock_ held and must
// not call job methods that take that lock.
void TMaintenanceThread::HoldFinalStatus(const std::function<bool()>& stop) {
  EndWork();
  std::unique_lock lock(stateLock_);
  const TClock& clock = *clock_;
  const TClock::TTimePoint until = clock.Now() + retention_;
  // The clock is read again after every slice: whoever moves a clock of a
  // test cannot wake this wait, and Terminate wakes it at once.
  constexpr std::chrono::milliseconds kSlice{250};
  while (!terminated_ && !(stop && stop())) {
    const TClock::TTimePoint now = clock.Now();
    if (now >= until) return;
    // The cast truncates, so 0.4 ms left would become a wait of 0 and spin; the added millisecond
    // prevents that. With 10 s left, the slice limits the wait to 250 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
    wake_.wait_for(lock, std::min<std::chrono::milliseconds>(left, kSlice));
  }
}

// Ends the hold early once GetStatus has delivered the outcome to a caller that asked for `ended`,
// at the latest when the current slice is over.
void TMaintenanceThread::HoldOutcome(const std::function<bool()>& stop) {
  HoldFinalStatus([this, &stop] { return outcomeShown_.load() || (stop && stop()); });
}

// The exception's own text goes to the log, while pollers see only `message`. It is set before
// HoldOutcome marks the work ended, so an ended job already shows it.
void TMaintenanceThread::HoldError(const std::exception& error, std::string message) {
  LogException(error.what());
  SetMessage(std::move(message));
  HoldOutcome();
}

TMaintenanceThreadManager::TMaintenanceThreadManager(const TClock& clock, std::chrono::milliseconds retention)
    : clock_(clock), retention_(retention) {}

TMaintenanceThreadManager::~TMaintenanceThreadManager() {
  std::vector<std::shared_ptr<TMaintenanceThread>> running;
  {
    std::scoped_lock lock(lock_);
    running = jobs_;
  }
  // Waits on a copy without lock_, because each ending job needs that lock in Remove. Jobs are not
  // told to terminate here.
  for (const auto& job : running) job->WaitFor();
  // A job registered but never started would never leave.
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] {
    return std::all_of(jobs_.begin(), jobs_.end(), [](const auto& job) { return !job->Started(); });
  });
}

// Call before Start; a job that finished earlier would miss the callback and stay registered.
// Names are not checked, so duplicates are possible.
void TMaintenanceThreadManager::Add(const std::shared_ptr<TMaintenanceThread>& job) {
  if (!job) return;
  std::scoped_lock lock(lock_);
  job->SetOnFinished([this](TMaintenanceThread& finished) { Remove(finished); });
  job->SetStatusRetention(clock_, retention_);
  jobs_.push_back(job);
}

// The name test and the insertion share one hold, so two callers cannot both register the same
// name. A job still holding its final status keeps its name taken.
bool TMaintenanceThreadManager::AddIfAbsent(const std::shared_ptr<TMaintenanceThread>& job) {
  if (!job) return false;
  std::scoped_lock lock(lock_);
  for (const auto& registered : jobs_) {
    if (registered->Name() == job->Name()) return false;
  }
  job->SetOnFinished([this](TMaintenanceThread& finished) { Remove(finished); });
  job->SetStatusRetention(clock_, retention_);
  jobs_.push_back(job);
  return true;
}

void TMaintenanceThreadManager::Remove(const TMaintenanceThread& job) {
  // Signalled under the lock: the destructor may free the registry as soon
  // as it sees the list empty.
  std::scoped_lock lock(lock_);
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    // Compared by address, since Add permits several jobs of one name.
    if (it->get() == &job) {
      jobs_.erase(it);
      break;
    }
  }
  changed_.notify_all();
}

std::shared_ptr<TMaintenanceThread> TMaintenanceThreadManager::FindByName(const std::string& name) const {
  std::scoped_lock lock(lock_);
  for (const auto& job : jobs_) {
    if (job->Name() == name) return job;
  }
  return nullptr;
}

// For an unknown name the result is false, `message` is empty, and `progress` and `ended` stay
// untouched.
bool TMaintenanceThreadManager::GetStatus(const std::string& name, std::int32_t& progress,
                                          std::string& message, bool* ended) const {
  message.clear();
  std::scoped_lock lock(lock_);
  for (const auto& job : jobs_) {
    if (job->Name() == name) {
      // Read before the status: a job's final status is set before its
      // work is marked ended, so an ended job never pairs with an older one.
      if (ended != nullptr) *ended = job->WorkEnded();
      TMaintenanceThread::TStatus status = job->Status();
      // Only a caller that asks whether the work ended shows a final status.
      if (ended != nullptr && *ended) job->MarkOutcomeShown();
      progress = status.Progress;
      message = std::move(status.Message);
      return true;
    }
  }
  return false;
}

std::size_t TMaintenanceThreadManager::Count() const {
  std::scoped_lock lock(lock_);
  return jobs_.size();
}

void TMaintenanceThreadManager::TerminateAndWait() {
  std::vector<std::shared_ptr<TMaintenanceThread>> running;
  {
    std::scoped_lock lock(lock_);
    running = jobs_;
  }
  // All jobs are told to stop before the first wait, so their shutdown times overlap instead of
  // adding up.
  for (const auto& job : running) job->Terminate();
  for (const auto& job : running) job->WaitFor();
}

namespace {

// Guards the pointer only. A reference from MaintenanceThreadManager() is used after the lock is
// released, so it must not be used once the registry is destroyed.
std::mutex gManagerLock;
std::unique_ptr<TMaintenanceThreadManager> gManager;

}  // namespace

TMaintenanceThreadManager& MaintenanceThreadManager() {
  std::scoped_lock lock(gManagerLock);
  if (!gManager) throw EOSError("The maintenance job registry does not exist.");
  return *gManager;
}

void CreateMaintenanceThreadManager() {
  std::scoped_lock lock(gManagerLock);
  if (!gManager) gManager = std::make_unique<TMaintenanceThreadManager>();
}

void TerminateMaintenanceJobs() {
  TMaintenanceThreadManager* manager = nullptr;
  {
    std::scoped_lock lock(gManagerLock);
    manager = gManager.get();
  }
  // Called without gManagerLock, so that jobs can still reach the registry while they wind down.
  if (manager != nullptr) manager->TerminateAndWait();
}

void DestroyMaintenanceThreadManager() {
  std::unique_ptr<TMaintenanceThreadManager> manager;
  {
    std::scoped_lock lock(gManagerLock);
    manager = std::move(gManager);
  }
  // The destructor may wait for running jobs. As the pointer is already empty and the lock free, a
  // job asking for the registry now gets EOSError instead of blocking.
  manager.reset();
}

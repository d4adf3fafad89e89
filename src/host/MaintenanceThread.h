#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Exception.h"

class TMaintenanceThread;

/// How long a finished job keeps its final progress and message for the
/// pages that ask after the end, unless its registry says otherwise.
inline constexpr std::chrono::milliseconds kJobStatusRetention = std::chrono::seconds(60);

/// Called on the job's own thread as the last step of its work.
using TMaintenanceFinished = std::function<void(TMaintenanceThread& job)>;

/// A named background job started from a page, with a progress figure and
/// an HTML message that pages show while it runs. Every job class overrides
/// Execute and nothing else.
///
/// A job is always a std::shared_ptr (make it with std::make_shared): its
/// own detached thread (4 MiB stack) holds one reference while it runs and
/// the registry another, so a page may keep using a job it found after the
/// job has left the registry. The finish callback runs on every way out of
/// Execute, also when Execute raises (the exception is logged).
class TMaintenanceThread : public std::enable_shared_from_this<TMaintenanceThread> {
 public:
  static constexpr std::size_t kStackSize = 4 * 1024 * 1024;

  explicit TMaintenanceThread(std::string name);
  virtual ~TMaintenanceThread();
  TMaintenanceThread(const TMaintenanceThread&) = delete;
  TMaintenanceThread& operator=(const TMaintenanceThread&) = delete;

  /// The registry key, compared byte for byte.
  const std::string& Name() const { return name_; }
  /// Days since 1899-12-30, local time, of the creation (jobs that take
  /// work while they run move it to the last addition).
  double StartTime() const { return startTime_.load(); }

  /// Progress and message sit under the job's own lock, so a page never
  /// reads a torn message.
  std::int32_t Progress() const;
  std::string Message() const;
  void SetProgress(std::int32_t value);
  void SetMessage(std::string value);

  /// Progress and message as one pair.
  struct TStatus {
    std::int32_t Progress = 0;
    std::string Message;
  };
  /// Both read under one lock: a page never pairs the progress of one step
  /// with the message of another.
  TStatus Status() const;
  /// Both written under one lock, for a step that changes both.
  void SetStatus(std::int32_t progress, std::string message);

  void SetOnFinished(TMaintenanceFinished callback);

  /// Starts the job's thread (once). Raises EOSError when the system
  /// refuses the thread; the job then never runs and never finishes.
  void Start();
  /// Asks the job to end: pauses return early, work loops test Terminated.
  void Terminate();
  bool Terminated() const { return terminated_; }
  bool Started() const;
  /// True once Execute and the finish callback have run.
  bool Finished() const;
  /// True once the job's work has ended: while it holds its final status
  /// for the pages, and after. Pages show such a job as finished.
  bool WorkEnded() const { return workEnded_.load(); }
  /// Waits until Finished; answers at once for a job never started.
  void WaitFor() const;
  /// How long HoldFinalStatus keeps the job, measured by `clock` (which
  /// must outlive the job's thread). The registry sets its own when it
  /// registers the job; before that, kJobStatusRetention by SteadyClock().
  void SetStatusRetention(const TClock& clock, std::chrono::milliseconds retention);
  /// Called by a page that has shown the final status of an ended job: a
  /// job that holds an error for the pages (HoldOutcome) may then leave.
  void MarkOutcomeShown() { outcomeShown_ = true; }

 protected:
  virtual void Execute() = 0;
  void SetStartTime(double value) { startTime_.store(value); }
  /// Up to 1000 ms: one plain pause. Longer: (ms div 1000) pauses of one
  /// second each, ending early after Terminate.
  void InterruptibleSleep(std::int32_t milliseconds);
  /// The last step of a job whose outcome pages show: keeps the job, and so
  /// its final progress and message in the registry, for the status
  /// retention. Ends early after Terminate and once `stop` answers true
  /// (asked at least every quarter second, under the job's state lock, so
  /// it must only read atomics).
  void HoldFinalStatus(const std::function<bool()>& stop = {});
  /// HoldFinalStatus for an outcome that must not be missed (an error):
  /// also ends once a page has shown it (MarkOutcomeShown). Leaving at
  /// once would tell a page that comes after the end only that the job is
  /// gone.
  void HoldOutcome(const std::function<bool()>& stop = {});
  /// For work that raised: logs the error as an exception that leaves
  /// Execute is logged, sets `message` (the page's text of it) and holds it
  /// (HoldOutcome).
  void HoldError(const std::exception& error, std::string message);
  /// Marks the work as ended (WorkEnded) and, unless terminated, its
  /// progress as 100, for a job that keeps its final status by a pause of
  /// its own.
  void EndWork();

 private:
  static void* Entry(void* arg);
  void Run();
  // The error line of a job ended by an exception; never raises.
  void LogException(const char* what) const;

  const std::string name_;
  std::atomic<double> startTime_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> workEnded_{false};
  std::atomic<bool> outcomeShown_{false};

  // Guards progress_ and message_.
  mutable std::mutex valuesLock_;
  std::int32_t progress_ = 0;
  std::string message_;

  // Guards onFinished_, clock_, retention_, started_ and finished_; wake_ is signalled by
  // Terminate (for the pauses) and at the end (for WaitFor).
  mutable std::mutex stateLock_;
  mutable std::condition_variable wake_;
  TMaintenanceFinished onFinished_;
  const TClock* clock_ = &SteadyClock();
  std::chrono::milliseconds retention_ = kJobStatusRetention;
  bool started_ = false;
  bool finished_ = false;
};

/// The process-wide registry of running jobs, in registration order. Pages
/// of any connection thread find a job by name to show its state. A job
/// that shows its outcome stays registered with its final status for the
/// registry's retention after its work ended (HoldFinalStatus), measured by
/// the registry's clock.
class TMaintenanceThreadManager {
 public:
  /// `clock` must outlive the registry and every job registered with it.
  explicit TMaintenanceThreadManager(const TClock& clock = SteadyClock(),
                                     std::chrono::milliseconds retention = kJobStatusRetention);
  /// Waits for every registered job to end and leave, without holding the
  /// registry lock that the ending jobs need for their removal; jobs never
  /// started are dropped.
  ~TMaintenanceThreadManager();
  TMaintenanceThreadManager(const TMaintenanceThreadManager&) = delete;
  TMaintenanceThreadManager& operator=(const TMaintenanceThreadManager&) = delete;

  /// Registers the job (its finish callback becomes Remove, its status
  /// retention the registry's); does not start it and does not look for
  /// another job of the same name.
  void Add(const std::shared_ptr<TMaintenanceThread>& job);
  /// Registers the job only when no job of its name is registered; both
  /// the look and the registration happen under the lock, so two pages
  /// starting the same tool at once start it once. True when added.
  bool AddIfAbsent(const std::shared_ptr<TMaintenanceThread>& job);
  /// Removes the job's entry; nothing happens when it is not registered.
  void Remove(const TMaintenanceThread& job);
  /// The first registered job of that name, or nullptr.
  std::shared_ptr<TMaintenanceThread> FindByName(const std::string& name) const;
  /// The first registered job's progress and message, read as one pair
  /// (Status); false (message emptied, progress untouched) when none has
  /// that name. `ended`, when given, tells whether that job's work has
  /// ended (WorkEnded); the status read with it is then the final one, and
  /// counts as shown (MarkOutcomeShown).
  bool GetStatus(const std::string& name, std::int32_t& progress, std::string& message,
                 bool* ended = nullptr) const;
  std::size_t Count() const;
  /// Tells every registered job to end (Terminate) and waits until each
  /// has finished, without holding the lock; jobs never started are left
  /// alone. The server's stop runs it before it frees what jobs use.
  void TerminateAndWait();

 private:
  // Guards jobs_; changed_ is signalled on every removal.
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<TMaintenanceThread>> jobs_;
  const TClock& clock_;
  const std::chrono::milliseconds retention_;
};

/// The one registry. Raises EOSError before CreateMaintenanceThreadManager.
TMaintenanceThreadManager& MaintenanceThreadManager();
/// Creates (start-up, once) and frees (shut-down, after waiting for the
/// registered jobs) the registry.
void CreateMaintenanceThreadManager();
void DestroyMaintenanceThreadManager();
/// TerminateAndWait on the registry when it exists; nothing otherwise.
void TerminateMaintenanceJobs();

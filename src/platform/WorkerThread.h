#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>

/// A thread with a stack size of its own, created suspended: the object
/// exists before the thread does, Resume starts it, Terminate asks it to
/// end and WaitFor waits until it has.
///
/// The body is Execute of a subclass. It sees the request to end through
/// Terminated() or through Sleep, which a Terminate wakes at once, so an
/// idle loop never busy-waits and never delays a stop.
///
/// Subclasses call Terminate() and WaitFor() in their own destructor: the
/// base destructor runs after the subclass's members are gone.
class TWorkerThread {
 public:
  /// `name` is given to the thread (cut to 15 bytes); `stackSize` in bytes.
  TWorkerThread(std::string name, size_t stackSize);
  /// Ends the thread as Terminate and WaitFor do when it still runs.
  virtual ~TWorkerThread();
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  /// Creates the thread, which runs Execute. Raises EOSError when the
  /// system refuses the thread; a second call does nothing.
  void Resume();
  /// Asks the thread to end; wakes a Sleep in progress. Any thread may call
  /// it, any number of times.
  void Terminate();
  /// Waits until the thread has ended. Does nothing when it was never
  /// started or has been waited for already. Not from the thread itself.
  void WaitFor();

  bool Terminated() const { return stop_.stop_requested(); }
  /// Requested by Terminate: for waits inside the body that must end with
  /// the thread (std::condition_variable_any takes it).
  std::stop_token StopToken() const { return stop_.get_token(); }
  size_t StackSize() const { return stackSize_; }

 protected:
  virtual void Execute() = 0;
  /// Waits for `time`, or less when Terminate is called; answers false when
  /// the thread has been asked to end.
  bool Sleep(std::chrono::milliseconds time);

 private:
  static void* Entry(void* self);

  std::string name_;
  size_t stackSize_;
  std::stop_source stop_;
  // Guards started_, joined_ and the thread handle: Resume and WaitFor may
  // come from different threads.
  std::mutex mutex_;
  bool started_ = false;
  bool joined_ = false;
  pthread_t thread_{};
  // Only for Sleep; the stop token does the waking.
  std::mutex sleepMutex_;
  std::condition_variable_any sleepCv_;
};

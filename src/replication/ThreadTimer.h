#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/WorkerThread.h"

class TThreadTimerDriver;

/// The tick handler of a thread timer; `sender` is the driver thread that
/// calls it.
using TTimerEvent = std::function<void(TThreadTimerDriver& sender)>;

/// The thread behind a TThreadTimer (4 MiB stack). It sleeps in steps of at
/// most 200 ms and calls the handler once Interval has passed since the end
/// of the last call, so the period is the interval plus the handler's time
/// and a handler never runs twice at once.
///
/// The handler runs while the driver's lock is held: a property change
/// from another thread waits until a running handler has returned. A
/// handler must therefore not change its own timer's properties.
class TThreadTimerDriver : public TWorkerThread {
 public:
  static constexpr std::size_t kStackSize = 4 * 1024 * 1024;
  /// Longest single sleep: the loop notices changes within this time.
  static constexpr std::chrono::milliseconds kMaxSleep{200};

  /// Starts the thread at once (disabled, interval 50 ms).
  TThreadTimerDriver();
  ~TThreadTimerDriver() override;

  void SetInterval(std::int32_t milliseconds);
  void SetEnabled(bool enabled);
  void SetOnTimer(TTimerEvent handler);
  std::int32_t Interval() const;
  bool Enabled() const;

 protected:
  void Execute() override;

 private:
  // Guards interval_, enabled_ and onTimer_, and is held while the handler
  // runs. Taken after the owning TThreadTimer's lock.
  mutable std::mutex lock_;
  std::int32_t interval_ = 50;
  bool enabled_ = false;
  TTimerEvent onTimer_;
};

/// A periodic callback on a thread of its own, for work in a process
/// without a message loop (request deadlines, maintenance checks). Created
/// disabled with a 50 ms interval. Destroying it waits for a running
/// handler and ends the thread within 200 ms otherwise.
class TThreadTimer {
 public:
  TThreadTimer();
  ~TThreadTimer();
  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  /// Switching off waits for a tick in progress.
  void SetEnabled(bool enabled);
  void SetInterval(std::int32_t milliseconds);
  void SetOnTimer(TTimerEvent handler);
  bool Enabled() const;
  std::int32_t Interval() const;

 private:
  // Guards the settings below and the driver's lifetime; taken before the
  // driver's lock, never after it.
  mutable std::mutex lock_;
  std::unique_ptr<TThreadTimerDriver> driver_;
  bool enabled_ = false;
  std::int32_t interval_ = 50;
};

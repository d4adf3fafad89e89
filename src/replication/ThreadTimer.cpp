#include "replication/ThreadTimer.h"

#include <algorithm>

TThreadTimerDriver::TThreadTimerDriver() : TWorkerThread("ThreadTimer", kStackSize) { Resume(); }

TThreadTimerDriver::~TThreadTimerDriver() {
  Terminate();
  WaitFor();
}

void TThreadTimerDriver::SetInterval(std::int32_t milliseconds) {
  std::scoped_lock lock(lock_);
  interval_ = milliseconds;
}

void TThreadTimerDriver::SetEnabled(bool enabled) {
  std::scoped_lock lock(lock_);
  enabled_ = enabled;
}

void TThreadTimerDriver::SetOnTimer(TTimerEvent handler) {
  std::scoped_lock lock(lock_);
  onTimer_ = std::move(handler);
}

std::int32_t TThreadTimerDriver::Interval() const {
  std::scoped_lock lock(lock_);
  return interval_;
}

bool TThreadTimerDriver::Enabled() const {
  std::scoped_lock lock(lock_);
  return enabled_;
}

void TThreadTimerDriver::Execute() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last = Clock::now();
  while (!Terminated()) {
    std::unique_lock lock(lock_);
    std::chrono::milliseconds elapsed{0};
    // A disabled timer keeps its last tick, so switching it on after a long
    // pause ticks at once.
    if (enabled_ && onTimer_)
      elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last);
    const std::chrono::milliseconds interval{interval_};
    if (elapsed < interval) {
      lock.unlock();
      Sleep(std::min<std::chrono::milliseconds>(interval - elapsed, kMaxSleep));
      continue;
    }
    try {
      onTimer_(*this);
    } catch (...) {
      // A failing tick must not end the timer; the handler logs its own.
    }
    // The next interval counts from the end of the handler.
    last = Clock::now();
  }
}

TThreadTimer::TThreadTimer() {
  std::scoped_lock lock(lock_);
  driver_ = std::make_unique<TThreadTimerDriver>();
}

TThreadTimer::~TThreadTimer() {
  std::scoped_lock lock(lock_);
  driver_.reset();  // terminates and waits for the thread
}

void TThreadTimer::SetEnabled(bool enabled) {
  std::scoped_lock lock(lock_);
  if (enabled == enabled_) return;
  enabled_ = enabled;
  driver_->SetEnabled(enabled);
}

void TThreadTimer::SetInterval(std::int32_t milliseconds) {
  std::scoped_lock lock(lock_);
  if (milliseconds == interval_) return;
  interval_ = milliseconds;
  driver_->SetInterval(milliseconds);
}

void TThreadTimer::SetOnTimer(TTimerEvent handler) {
  std::scoped_lock lock(lock_);
  driver_->SetOnTimer(std::move(handler));
}

bool TThreadTimer::Enabled() const {
  std::scoped_lock lock(lock_);
  return enabled_;
}

std::int32_t TThreadTimer::Interval() const {
  std::scoped_lock lock(lock_);
  return interval_;
}

#pragma once

#include <atomic>
#include <chrono>

#include "platform/Clock.h"

namespace testsupport {

/// A steady clock that stands still until the test moves it; safe to read
/// and move from any thread. It starts an hour after the steady clock's
/// epoch, so "long ago" (a time point before it) exists.
class TManualClock : public TClock {
 public:
  TTimePoint Now() const override { return TTimePoint(std::chrono::nanoseconds(now_.load())); }
  void Advance(std::chrono::nanoseconds by) { now_ += by.count(); }

 private:
  std::atomic<std::chrono::nanoseconds::rep> now_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

}  // namespace testsupport

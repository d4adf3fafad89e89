#pragma once

#include <chrono>

/// A monotonic time source for durations that must not follow changes of
/// the wall clock (how long a finished job keeps its status, how long a
/// receiver stays blocked). Components take one by reference, defaulting to
/// SteadyClock(); tests hand in one they move. Now is safe from any thread.
class TClock {
 public:
  using TTimePoint = std::chrono::steady_clock::time_point;

  virtual ~TClock() = default;
  virtual TTimePoint Now() const = 0;
};

/// The process's steady clock; lives as long as the process.
const TClock& SteadyClock();

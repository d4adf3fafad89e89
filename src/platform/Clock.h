#pragma once

#include <chrono>
#include <functional>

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

/// A wall-clock time source as a day number: days since 1899-12-30 with the
/// time of day as the fraction, as rows and settings keep dates. Whether it
/// reads UTC or local time is the component's to say; an empty one stands
/// for the system clock. Components take one by value; tests hand in a
/// function that returns the time they set and move.
using TDayClock = std::function<double()>;

/// A wall-clock time point source (log lines, mail windows); by value, empty for the system clock.
using TWallClock = std::function<std::chrono::system_clock::time_point()>;

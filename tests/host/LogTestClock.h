#pragma once

#include <atomic>
#include <chrono>
#include <ctime>

#include "host/Log.h"

namespace logtest {

/// A local calendar time as a time point.
inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute,
                                                       int second, int millisecond = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millisecond);
}

/// A clock that stands still until the test moves it; safe to read from
/// any thread.
class TFakeClock {
 public:
  explicit TFakeClock(std::chrono::system_clock::time_point start) { Set(start); }

  void Set(std::chrono::system_clock::time_point time) { ticks_ = time.time_since_epoch().count(); }
  void Advance(std::chrono::system_clock::duration by) { ticks_ += by.count(); }
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks_.load()));
  }
  TWallClock Function() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::chrono::system_clock::rep> ticks_{0};
};

}  // namespace logtest

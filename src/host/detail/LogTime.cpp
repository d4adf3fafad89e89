/*
 * Breaks a clock reading into local calendar fields and prints such fields as zero-padded log
 * texts.
 */
#include "host/detail/LogTime.h"

#include <cstdio>
#include <ctime>

namespace host::detail {

TLocalTime ToLocalTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Floor, not truncate, so times before the epoch keep a positive remainder.
  auto secs = floor<seconds>(time);
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  TLocalTime out;
  // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  // Stays within 0..999: 250 ms before the epoch floors to second -1 and leaves 750.
  out.millisecond = static_cast<int>(duration_cast<milliseconds>(time - secs).count());
  return out;
}

std::string FormatLongTime(const TLocalTime& time) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d", time.hour, time.minute, time.second);
  return buf;
}

std::string FormatFileTimeStamp(const TLocalTime& time) {
  char buf[48];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", time.year, time.month, time.day,
                time.hour, time.minute, time.second, time.millisecond);
  return buf;
}

}  // namespace host::detail

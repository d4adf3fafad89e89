#pragma once

#include <chrono>
#include <string>

namespace host::detail {

/// A point in time broken down into local calendar fields.
struct TLocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;

  /// The calendar date alone, comparable between two times.
  long DateKey() const { return (static_cast<long>(year) * 100 + month) * 100 + day; }
};

TLocalTime ToLocalTime(std::chrono::system_clock::time_point time);

/// "HH:MM:SS", the time of day of the ring and mail lines.
std::string FormatLongTime(const TLocalTime& time);
/// "yyyy-mm-dd hh:nn:ss.zzz", the time stamp of the file lines.
std::string FormatFileTimeStamp(const TLocalTime& time);

}  // namespace host::detail

/*
 * Converts between day counts, whole days with ticks, calendar dates and text. SplitDayCount and
 * MakeDayCount are the two directions between the double and its integer parts, and CivilToDays
 * and DaysToCivil those between day numbers and dates. The week, month and year helpers work on
 * whole day numbers through these, and the text functions split first and then format the
 * integers. The clock functions reach the same epoch from Unix microseconds. No function keeps
 * state between calls.
 */
#include "platform/SqlDateTime.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace platform {
namespace {
// A billion days is about 2.7 million years, so the year that DaysToCivil computes from a cut
// value still fits an int.
constexpr double kMaxDayCount = 1e9;
}

void SplitDayCount(double value, std::int64_t& days, std::int64_t& ticks) {
  // Values from outside (peers' row images) may be anything; keep the
  // integer conversions below defined. Such days lie far outside every
  // calendar the database accepts.
  if (std::isnan(value)) {
    days = 0;
    ticks = 0;
    return;
  }
  if (std::fabs(value) > kMaxDayCount) {
    days = static_cast<std::int64_t>(value > 0 ? kMaxDayCount : -kMaxDayCount);
    ticks = 0;
    return;
  }
  // Truncation goes towards zero, so the fraction counts forwards on both sides of day 0: -1.25
  // gives day -1 and 0.25 of a day, which is 216000000 ticks.
  double whole = std::trunc(value);
  double frac = std::fabs(value - whole);
  days = static_cast<std::int64_t>(whole);
  ticks = std::llround(frac * static_cast<double>(kTicksPerDay));
  if (ticks >= kTicksPerDay) {
    // Rounding reached the next midnight (away from day 0 on both sides).
    ticks -= kTicksPerDay;
    days += value < 0 ? -1 : 1;
  }
}

double MakeDayCount(std::int64_t days, std::int64_t ticks) {
  // The fraction moves away from zero for negative days: day -1 with 216000000 ticks gives -1.25,
  // which SplitDayCount takes apart again.
  double frac = static_cast<double>(ticks) / static_cast<double>(kTicksPerDay);
  return days < 0 ? static_cast<double>(days) - frac : static_cast<double>(days) + frac;
}

// Civil-date arithmetic after Howard Hinnant's days_from_civil, shifted to
// the 1899-12-30 epoch (25569 days before 1970-01-01).
namespace {
constexpr std::int64_t kUnixEpochDays = 25569;
}

std::int64_t CivilToDays(int year, int month, int day) {
  // Years are counted from March, which puts the leap day at the end. 1970-01-01 becomes y 1969,
  // era 4, yoe 369, mp 10, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0, so the result is
  // 25569.
  std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  // Division truncates towards zero, so negative years are shifted first to round down: y -1 gives
  // era -1 and yoe 399.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = (month + 9) % 12;
  // The formula yields the days before a month counted from March: 0, 31, 61 for mp 0, 1, 2.
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + kUnixEpochDays;
}

void DaysToCivil(std::int64_t days, int& year, int& month, int& day) {
  std::int64_t z = days - kUnixEpochDays + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. On the last day of an era, doe
  // 146096, the final term makes it 145999 / 365 = 399; without it the result would be 400, a year
  // outside the era.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table unchecked.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

int IsoDayOfWeek(std::int64_t days) {
  // Day 0, 1899-12-30, was a Saturday (6).
  std::int64_t rest = (days + 5) % 7;
  // The remainder is negative before day -5: day -6 gives -1, raised to 6, hence Sunday (7).
  if (rest < 0) rest += 7;
  return static_cast<int>(rest) + 1;
}

std::int64_t MondayOfWeek(std::int64_t days) { return days - IsoDayOfWeek(days) + 1; }

int IsoWeekNumber(std::int64_t days) {
  // The week belongs to the year of its Thursday.
  const std::int64_t thursday = MondayOfWeek(days) + 3;
  int year = 0;
  int month = 0;
  int day = 0;
  DaysToCivil(thursday, year, month, day);
  // For 2020-12-28 the Thursday is 31 December, 365 days after 1 January; 365 / 7 is 52, plus one
  // is week 53.
  return static_cast<int>((thursday - CivilToDays(year, 1, 1)) / 7) + 1;
}

std::int64_t AddMonths(std::int64_t days, int months) {
  int year = 0;
  int month = 0;
  int day = 0;
  DaysToCivil(days, year, month, day);
  // Counting months in one running number lets any offset cross year ends.
  std::int64_t index = static_cast<std::int64_t>(year) * 12 + (month - 1) + months;
  // Rounds down for negative indexes: -1 gives year -1 and, below, month 12.
  std::int64_t targetYear = index >= 0 ? index / 12 : (index - 11) / 12;
  int targetMonth = static_cast<int>(index - targetYear * 12) + 1;
  int lastDay = DaysInMonth(static_cast<int>(targetYear), targetMonth);
  return CivilToDays(static_cast<int>(targetYear), targetMonth, day < lastDay ? day : lastDay);
}

std::int64_t AddYears(std::int64_t days, int years) { return AddMonths(days, years * 12); }

namespace {

double DayCountFromUnixMicros(std::int64_t micros) {
  constexpr std::int64_t kMicrosPerDay = 86400000000LL;
  std::int64_t days = micros / kMicrosPerDay;
  std::int64_t rest = micros % kMicrosPerDay;
  // Moments before 1970 leave a negative remainder; borrowing a day makes it count from midnight:
  // -1 becomes day -1 with 86399999999 microseconds.
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  return MakeDayCount(days + kUnixEpochDays, 0) +
         static_cast<double>(rest) / static_cast<double>(kMicrosPerDay);
}

}  // namespace

double NowUtcDayCount() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  return DayCountFromUnixMicros(micros);
}

double UtcToLocalDayCount(double utc) {
  // Converting NaN or an infinity to time_t would be undefined.
  if (!std::isfinite(utc)) return utc;
  // Day 25569 is 1970-01-01.
  const auto secs = static_cast<std::time_t>(std::floor((utc - 25569.0) * 86400.0));
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return utc;
  // tm_gmtoff is in seconds east of UTC, so 7200 adds a twelfth of a day.
  return utc + static_cast<double>(local.tm_gmtoff) / 86400.0;
}

double NowLocalDayCount() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm local{};
  localtime_r(&secs, &local);
  // The offset is added to the microseconds, not to `secs`, which keeps the part below a second.
  return DayCountFromUnixMicros(micros + static_cast<std::int64_t>(local.tm_gmtoff) * 1000000);
}

std::string DayCountTimestampText(double value) {
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  SplitDayCount(value, days, ticks);
  int year = 0;
  int month = 0;
  int day = 0;
  DaysToCivil(days, year, month, day);
  const std::int64_t seconds = ticks / 10000;
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day,
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  return text;
}

std::string DayCountTimestampTextToTick(double value) {
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  SplitDayCount(value, days, ticks);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%04d", static_cast<int>(ticks % 10000));
  // The ticks below the second are taken off first, so both parts come from the same rounded tick:
  // 12345 ticks print as 00:00:01 and .2345.
  return DayCountTimestampText(MakeDayCount(days, ticks - ticks % 10000)) + fraction;
}

}  // namespace platform

#pragma once

#include <cstdint>
#include <string>

/// Date-time values of the SQL layer and of table rows: a double counting
/// days since 1899-12-30 00:00 with the time of day as the fraction. Before
/// that day the fraction still counts forwards from midnight, so
/// 1899-12-29 06:00 is -1.25. The database keeps 1/10000 s, which these
/// helpers convert exactly.
namespace platform {

/// Ticks of 1/10000 second in one day.
constexpr std::int64_t kTicksPerDay = 864000000;

/// Splits a day count into whole days (since 1899-12-30) and ticks of the
/// day (0 .. kTicksPerDay-1), rounding to the nearest tick. NaN gives day 0
/// and counts beyond a billion days are cut to it.
void SplitDayCount(double value, std::int64_t& days, std::int64_t& ticks);
/// The day count of whole days since 1899-12-30 and ticks of that day.
double MakeDayCount(std::int64_t days, std::int64_t ticks);

/// Days since 1899-12-30 of a proleptic Gregorian date.
std::int64_t CivilToDays(int year, int month, int day);
/// The proleptic Gregorian date of a day number since 1899-12-30.
void DaysToCivil(std::int64_t days, int& year, int& month, int& day);

/// True for a leap year of the proleptic Gregorian calendar.
bool IsLeapYear(int year);
/// Days of a month (1-12) of the proleptic Gregorian calendar.
int DaysInMonth(int year, int month);

// Weeks begin on Monday, as ISO 8601 counts them.

/// Day of the week of a day number: Monday 1 ... Sunday 7.
int IsoDayOfWeek(std::int64_t days);
/// The Monday on or before a day number.
std::int64_t MondayOfWeek(std::int64_t days);
/// ISO 8601 week number (1-53) of a day number: the week that holds the
/// year's first Thursday is week 1, so 28 December 2020 lies in week 53.
int IsoWeekNumber(std::int64_t days);
/// The day `months` months later (earlier when negative), the day of the
/// month cut to the target month's last day: 31 January plus one month is
/// the last day of February.
std::int64_t AddMonths(std::int64_t days, int months);
/// The same for years: 29 February plus one year is 28 February.
std::int64_t AddYears(std::int64_t days, int years);

/// "YYYY-MM-DD hh:nn:ss" of a day count (seconds cut, not rounded), the
/// form SQL compares timestamps with.
std::string DayCountTimestampText(double value);
/// "YYYY-MM-DD hh:nn:ss.ffff" of a day count, to the tick the database
/// stores: for bounds that must not take in rows of the second before.
std::string DayCountTimestampTextToTick(double value);

/// Local time now as a day count (microsecond resolution).
double NowLocalDayCount();
/// UTC now as a day count.
double NowUtcDayCount();
/// A UTC day count in the machine's local time, with the offset in force
/// at that moment (daylight saving of that date, not of today).
double UtcToLocalDayCount(double utc);

}  // namespace platform

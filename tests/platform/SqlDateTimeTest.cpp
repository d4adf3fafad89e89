// The calendar arithmetic over day numbers: weekdays, ISO weeks and month
// and year steps, free of the process locale and time zone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/SqlDateTime.h"

namespace {

using platform::CivilToDays;

// Returns a std::string so that EXPECT_EQ against a const char* compares the text, not pointers. A
// four-digit year gives ten characters plus the terminator, which fits the buffer.
std::string Civil(std::int64_t days) {
  int y = 0;
  int m = 0;
  int d = 0;
  platform::DaysToCivil(days, y, m, d);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
  return text;
}

TEST(CalendarArithmeticTest, DaysInMonthAcrossLeapRules) {
  struct Case {
    int year, month, days;
  };
  // 1900 divides by 100 but not by 400, so its February has 28 days; 2000 divides by 400 and keeps
  // 29.
  const Case cases[] = {{2024, 2, 29}, {2023, 2, 28}, {1900, 2, 28}, {2000, 2, 29},
                        {2024, 1, 31}, {2024, 4, 30}, {2024, 12, 31}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month));
    EXPECT_EQ(platform::DaysInMonth(c.year, c.month), c.days);
  }
}

TEST(CalendarArithmeticTest, WeekdaysAndMondaysIncludingBeforeTheEpoch) {
  struct Case {
    const char* name;
    std::int64_t day;
    int weekday;
    const char* monday;
  };
  // Day 0 is 30 December 1899, five days after Monday the 25th. Day -6 is Sunday the 24th and must
  // give 7, although the C++ remainder of a negative number is never positive.
  const Case cases[] = {
      {"epoch Saturday", 0, 6, "1899-12-25"},
      {"Sunday before it", -6, 7, "1899-12-18"},
      {"Monday", CivilToDays(2024, 3, 4), 1, "2024-03-04"},
      {"Sunday", CivilToDays(2024, 3, 10), 7, "2024-03-04"},
      {"Friday 1 January 2021", CivilToDays(2021, 1, 1), 5, "2020-12-28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::IsoDayOfWeek(c.day), c.weekday);
    EXPECT_EQ(Civil(platform::MondayOfWeek(c.day)), c.monday);
  }
}

TEST(CalendarArithmeticTest, IsoWeekNumbersAtTheTurnOfTheYear) {
  struct Case {
    int y, m, d, week;
  };
  // An ISO week belongs to the year that holds its Thursday. Sunday 3 January 2021 has its
  // Thursday on 31 December 2020, hence week 53; Monday 30 December 2019 has it on 2 January 2020,
  // hence week 1.
  const Case cases[] = {
      {2020, 12, 28, 53}, {2021, 1, 3, 53},   {2021, 1, 4, 1},    {2019, 12, 30, 1},
      {2024, 1, 1, 1},    {2024, 12, 29, 52}, {2026, 12, 31, 53}, {2027, 1, 1, 53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
    EXPECT_EQ(platform::IsoWeekNumber(CivilToDays(c.y, c.m, c.d)), c.week);
  }
}

TEST(CalendarArithmeticTest, MonthAndYearStepsKeepTheDayCutToTheMonthsEnd) {
  struct Case {
    const char* from;
    std::int64_t day;
    int months;
    const char* to;
  };
  // For 31 May 2024, 27 months back is two years and three months, so February 2022, where day 31
  // is cut to 28.
  const Case cases[] = {
      {"31 January 2023 + 1", CivilToDays(2023, 1, 31), 1, "2023-02-28"},
      {"31 January 2024 + 1", CivilToDays(2024, 1, 31), 1, "2024-02-29"},
      {"31 March - 1", CivilToDays(2024, 3, 31), -1, "2024-02-29"},
      {"15 December + 1", CivilToDays(2024, 12, 15), 1, "2025-01-15"},
      {"15 January - 1", CivilToDays(2024, 1, 15), -1, "2023-12-15"},
      {"29 February + 12", CivilToDays(2024, 2, 29), 12, "2025-02-28"},
      {"31 May - 27", CivilToDays(2024, 5, 31), -27, "2022-02-28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(Civil(platform::AddMonths(c.day, c.months)), c.to);
  }
  EXPECT_EQ(Civil(platform::AddYears(CivilToDays(2024, 2, 29), 1)), "2025-02-28");
  // 2020 is a leap year, so the 29th survives here, unlike in the step to 2025.
  EXPECT_EQ(Civil(platform::AddYears(CivilToDays(2024, 2, 29), -4)), "2020-02-29");
}

TEST(CalendarArithmeticTest, TheTimeZoneChangesNothing) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv; afterwards old is only
  // tested for null.
  const std::string saved = old ? old : "";
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  // EXPECT rather than ASSERT lets a failure run on to the code that restores TZ for later tests.
  EXPECT_EQ(platform::IsoWeekNumber(CivilToDays(2020, 12, 28)), 53);
  EXPECT_EQ(platform::IsoDayOfWeek(CivilToDays(2024, 3, 4)), 1);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace

/*
 * Checks how a shortcut rule is split into name and value entries and how the date expressions in
 * its values are worked out. SetRuleText does the splitting and keeps an expression as text;
 * GetValue evaluates it when asked, using the rule's clock and format settings. Most tests build
 * their rule with MakeRule, which fixes the clock so that the expected dates hold on any day. The
 * last test leaves the clock at its default and compares with the real date.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/SqlDateTime.h"
#include "web/framework/ValueConversion.h"
#include "web/pacs/QueryShortcutRule.h"

namespace {

// 5 March 2026, 10:30 local time.
double FixedNow() { return static_cast<double>(platform::CivilToDays(2026, 3, 5)) + 0.4375; }

// With no format given, dates are written month/day/year with slashes, which is what the tables
// below expect.
TQueryShortcutRule MakeRule(const std::string& text, const TFormatSettings& format = {}) {
  TQueryShortcutRule rule;
  rule.SetFormatSettings(format);
  rule.SetClock(FixedNow);
  EXPECT_TRUE(rule.SetRuleText(text));
  return rule;
}

struct TParseCase {
  std::string name;
  std::string rule;
  std::vector<std::string> entries;
};

TEST(QueryShortcutRule, ParsesEntriesInRuleOrder) {
  // An entry is split at its first "=" only, and one without "=" gets an empty value. An empty
  // part before a comma still counts as the entry "=", whereas nothing after the last comma adds
  // none.
  const TParseCase cases[] = {
      {"one entry", "00080021=%(DATE)", {"00080021=%(DATE)"}},
      {"two entries", "00080021=%(DATE),00080060=CT", {"00080021=%(DATE)", "00080060=CT"}},
      {"empty part between commas", "00080060=CT,,00100010=A", {"00080060=CT", "=", "00100010=A"}},
      {"entry without =", "00100010", {"00100010="}},
      {"leading comma", ",00080060=MR", {"=", "00080060=MR"}},
      {"trailing comma adds nothing", "00080060=MR,", {"00080060=MR"}},
      {"blanks stay", " 00080060 = CT ", {" 00080060 = CT "}},
      {"value keeps later =", "00081030=a=b", {"00081030=a=b"}},
      {"empty rule", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TQueryShortcutRule rule = MakeRule(c.rule);
    EXPECT_EQ(rule.Entries, c.entries);
    ASSERT_EQ(rule.GetCount(), static_cast<int>(c.entries.size()));
  }
  TQueryShortcutRule rule = MakeRule("00080060=CT");
  rule.SetRuleText("00100010=X");
  ASSERT_EQ(rule.GetCount(), 2) << "a second rule text appends";
  EXPECT_EQ(rule.GetName(1), "00100010");
  EXPECT_EQ(rule.GetValue(1), "X");
  EXPECT_THROW(rule.GetValue(2), Exception);
  EXPECT_THROW(rule.GetName(-1), Exception);
}

struct TValueCase {
  std::string name;
  std::string value;
  std::string expected;
};

TEST(QueryShortcutRule, DateExpressionsWithFixedClock) {
  // DATE and 251 blanks make exactly 255 characters, so the cut drops "+1000" and the result is
  // today.
  const std::string tooLong = "DATE" + std::string(251, ' ') + "+1000";  // "+1000" lies past the cut
  // DATE is the whole day without the clock's 10:30, so DATE+0.25 is 06:00 and not 16:30. A result
  // below one day is written as a time alone: 0.5 gives 12:00:00. DATE-7 crosses into a February
  // of 28 days and gives the 26th.
  const TValueCase cases[] = {
      {"today", "%(DATE)", "03/05/2026"},
      {"yesterday", "%(DATE-1)", "03/04/2026"},
      {"open range from two days ago", "%(DATE-2)-", "03/03/2026-"},
      {"closed range", "%(DATE-7)-03/05/2026", "02/26/2026-03/05/2026"},
      {"text around the expression", "x%(DATE+1)y", "x03/06/2026y"},
      {"nested parentheses", "%((DATE-(1+1))*1)", "03/03/2026"},
      {"E is zero", "%(DATE+E)", "03/05/2026"},
      {"fraction alone is a time", "%(0.5)", "12:00:00"},
      {"date with fraction is date and time", "%(DATE+0.25)", "03/05/2026 06:00:00"},
      {"only the first % is handled", "%(DATE)-%(DATE-1)", "03/05/2026-%(DATE-1)"},
      {"% without ( stays", "50%", "50%"},
      {"% before a letter stays", "%DATE", "%DATE"},
      {"unclosed %( stays", "%(DATE-1", "%(DATE-1"},
      {"unclosed nested %( stays", "%((DATE-1)", "%((DATE-1)"},
      {"no expression", "CT", "CT"},
      {"empty value", "", ""},
      {"expression cut to 255 characters", "%(" + tooLong + ")", "03/05/2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TQueryShortcutRule rule = MakeRule("00080021=" + c.value);
    EXPECT_EQ(rule.GetValue(0), c.expected);
  }
}

TEST(QueryShortcutRule, WritesInTheSessionsFormatAndReadsBack) {
  TFormatSettings german;
  german.ShortDateFormat = "dd.mm.yyyy";
  german.DateSeparator = '.';
  TQueryShortcutRule rule = MakeRule("00080021=%(DATE-1)", german);
  const std::string text = rule.GetValue(0);
  EXPECT_EQ(text, "04.03.2026");
  EXPECT_EQ(StrToDateBySettings(text, german), static_cast<double>(platform::CivilToDays(2026, 3, 4)));
}

TEST(QueryShortcutRule, RejectedExpressionsRaise) {
  // These rules are accepted as text, since MakeRule expects SetRuleText to succeed; the exception
  // comes only from GetValue. The third field is not used here.
  const TValueCase cases[] = {
      {"syntax error", "%(DATE+)", ""},
      {"unknown variable", "%(TODAY)", ""},
      {"division by zero gives no date", "%(1/0)", ""},
      {"far beyond the calendar", "%(DATE*1e9)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TQueryShortcutRule rule = MakeRule("00080021=" + c.value);
    EXPECT_THROW(rule.GetValue(0), Exception);
  }
}

TEST(QueryShortcutRule, DefaultClockIsToday) {
  TQueryShortcutRule rule;
  rule.SetRuleText("00080021=%(DATE)");
  // The day is read before and after the call because midnight may pass in between; either date is
  // then right.
  const double before = platform::NowLocalDayCount();
  const std::string text = rule.GetValue(0);
  const double after = platform::NowLocalDayCount();
  const TFormatSettings format;
  EXPECT_TRUE(text == DateToStrBySettings(before, format) || text == DateToStrBySettings(after, format))
      << text;
}

}  // namespace

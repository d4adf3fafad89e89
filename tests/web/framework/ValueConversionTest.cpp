// Conversions between form texts and dates, times, numbers and ranges, by
// the session's format record.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>

#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "platform/SqlDateTime.h"
#include "web/framework/ValueConversion.h"

namespace {

// The "/" in ShortDateFormat stands for DateSeparator, so this record writes 05.03.2024. The point
// is also the thousand separator, which matters for the number ranges below.
TFormatSettings German() {
  TFormatSettings f;
  f.DateSeparator = '.';
  f.DecimalSeparator = ',';
  f.ThousandSeparator = '.';
  f.ShortDateFormat = "dd/mm/yyyy";
  return f;
}

// The dash separates the parts of a date here, so it cannot also separate the two ends of a date
// range; those cases use a slash.
TFormatSettings Iso() {
  TFormatSettings f;
  f.DateSeparator = '-';
  f.ShortDateFormat = "yyyy/mm/dd";
  return f;
}

TFormatSettings Us() { return TFormatSettings(); }  // mm/dd/yyyy, "/", "."

// Dates are whole day counts and times are fractions of a day, so the sum of Date and Time is a
// date with its time.
double Date(int y, int m, int d) { return static_cast<double>(platform::CivilToDays(y, m, d)); }
// Half past one in the afternoon is 48,600 seconds, divided by 86,400 gives 0.5625.
double Time(int h, int n, int s = 0, int ms = 0) {
  return ((h * 60.0 + n) * 60.0 + s + ms / 1000.0) / 86400.0;
}

// Today's local year and month.
std::pair<int, int> ThisYearAndMonth() {
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  platform::SplitDayCount(platform::NowLocalDayCount(), days, ticks);
  int y = 0;
  int m = 0;
  int d = 0;
  platform::DaysToCivil(days, y, m, d);
  return {y, m};
}

// Read from the local clock, because a date text without year or month is completed from the
// current date.
int ThisYear() { return ThisYearAndMonth().first; }
int ThisMonth() { return ThisYearAndMonth().second; }

// The order of the numbers follows ShortDateFormat: "3/5/2024" in the US record and "05.03.2024"
// in the German one are both 5 March. Parts missing at the end come from today. The two-digit year
// 24 means 2024 as long as the clock's year lies between 1975 and 2074; the four digits "0024"
// mean the year 24 itself.
TEST(ValueConversionTest, ReadsDatesByTheRecordsOrder) {
  struct Case {
    const char* name;
    TFormatSettings format;
    const char* text;
    double expected;  // NAN: raises
  } cases[] = {
      {"full date", German(), "05.03.2024", Date(2024, 3, 5)},
      {"day and month: current year", German(), "5.3.", Date(ThisYear(), 3, 5)},
      {"day only: current month", German(), "5", Date(ThisYear(), ThisMonth(), 5)},
      {"two-digit year in the window", German(), "5.3.24", Date(2024, 3, 5)},
      {"four digits keep year 24", German(), "5.3.0024", Date(24, 3, 5)},
      {"blanks are skipped", German(), "5. 3. 2024", Date(2024, 3, 5)},
      {"wrong separator", German(), "5/3/2024", NAN},
      {"fourth number", German(), "1.2.3.4", NAN},
      {"empty number", German(), "1..2024", NAN},
      {"letter", German(), "1.x.2024", NAN},
      {"31 February is refused", German(), "31.02.2024", NAN},
      {"month 13 is refused", German(), "01.13.2024", NAN},
      {"29 February of a leap year", German(), "29.02.2024", Date(2024, 2, 29)},
      {"US order", Us(), "3/5/2024", Date(2024, 3, 5)},
      {"US day and month", Us(), "3/5", Date(ThisYear(), 3, 5)},
      {"ISO order", Iso(), "2024-03-05", Date(2024, 3, 5)},
      {"digits beyond four are dropped", German(), "5.3.202499", Date(2024, 3, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // NAN is unequal to itself, so the marker for a refused text can only be found with isnan.
    if (std::isnan(c.expected)) {
      EXPECT_THROW(StrToDateBySettings(c.text, c.format), EValueConversionError);
    } else {
      EXPECT_DOUBLE_EQ(StrToDateBySettings(c.text, c.format), c.expected);
    }
  }
  // The text would fit day and month, but a record whose format names no year is refused as a
  // whole.
  TFormatSettings noYear = German();
  noYear.ShortDateFormat = "dd.mm";
  EXPECT_THROW(StrToDateBySettings("1.1", noYear), EValueConversionError);
}

TEST(ValueConversionTest, TwoDigitYearsFallIntoTheFiftyYearWindow) {
  const int year = ThisYear();
  // The window is the hundred years that begin 50 years before the current one. In 2030 it starts
  // at 1980: 24 first becomes 1924, lies before the window and moves to 2024, while 99 becomes
  // 1999 and stays.
  const int window = year - 50;
  auto expectedYear = [&](int yy) {
    int y = yy + window / 100 * 100;
    return y < window ? y + 100 : y;
  };
  // Zero makes the text "1.1.0", so a year of a single digit has to follow the window as well.
  for (int yy : {0, 24, 49, 75, 99}) {
    SCOPED_TRACE(yy);
    const std::string text = "1.1." + std::to_string(yy);
    EXPECT_DOUBLE_EQ(StrToDateBySettings(text, German()), Date(expectedYear(yy), 1, 1));
  }
}

// A part is read as a plain number, so "12:3" is three minutes past twelve. With a marker, 12 am
// is hour 0, 12 pm stays 12 and 13 is refused. A fourth number counts milliseconds, and an empty
// text is midnight, not an error.
TEST(ValueConversionTest, ReadsTimesWithMarkers) {
  struct Case {
    const char* text;
    double expected;  // NAN: raises
  } cases[] = {
      {"1:30 pm", Time(13, 30)},
      {"12:15 am", Time(0, 15)},
      {"12:15 pm", Time(12, 15)},
      {"9", Time(9, 0)},
      {"12:3", Time(12, 3)},
      {"10:20:30", Time(10, 20, 30)},
      {"10:20:30:400", Time(10, 20, 30, 400)},
      {"1x", NAN},
      {"25:00", NAN},
      {"10:61", NAN},
      {"13 pm", NAN},
      {"", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (std::isnan(c.expected)) {
      EXPECT_THROW(StrToTimeBySettings(c.text, Us()), EValueConversionError);
    } else {
      // The tolerance of 1e-9 days is about 0.09 ms, fine enough to notice a wrong millisecond.
      EXPECT_NEAR(StrToTimeBySettings(c.text, Us()), c.expected, 1e-9);
    }
  }
}

// A time alone gives a fraction below 1 with no day added, and a date alone a whole number. One
// bad part refuses the whole text, even after a valid date.
TEST(ValueConversionTest, ReadsDateTimesByTheirShape) {
  EXPECT_NEAR(StrToDateTimeBySettings("05.03.2024 10:30", German()), Date(2024, 3, 5) + Time(10, 30), 1e-9);
  EXPECT_NEAR(StrToDateTimeBySettings("10:30", German()), Time(10, 30), 1e-9);
  EXPECT_NEAR(StrToDateTimeBySettings("9:05", German()), Time(9, 5), 1e-9);
  EXPECT_DOUBLE_EQ(StrToDateTimeBySettings("05.03.2024", German()), Date(2024, 3, 5));
  EXPECT_THROW(StrToDateTimeBySettings("05.03.2024 10:x", German()), EValueConversionError);
}

TEST(ValueConversionTest, FormatsByTokens) {
  // The milliseconds are 45, which tells "z" (45) from "zzz" (045). Both "yy" and "yyyy" print
  // four digits of the year. "mm" means minutes after "hh:" or a quoted text, but the month after
  // a blank. A run of too many letters prints nothing, while unknown characters are copied.
  const double value = Date(2024, 3, 5) + Time(14, 7, 9, 45);  // a Tuesday
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"d/m/yy", "5.3.2024"},
      {"dd/mm/yyyy", "05.03.2024"},
      {"ddd dddd", "Tue Tuesday"},
      {"mmm mmmm", "Mar March"},
      {"hh:mm:ss", "14:07:09"},
      {"h:n:s.z", "14:7:9.45"},
      {"zzz", "045"},
      {"hh mm", "14 03"},  // a blank between: month again
      {"hh\"h\"mm", "14h07"},
      {"\"quoted\" 'too'", "quoted too"},
      {"h AMPM", "2 PM"},
      {"hh am/pm", "02 pm"},
      {"h a/p", "2 p"},
      {"ddddd", "05.03.2024"},
      {"t", "14:07"},
      {"tt", "14:07:09"},
      {"c", "05.03.2024 14:07:09"},
      {"ddddddd", ""},
      {"mmmmm", ""},
      {"x-", "x-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FormatDateTimeBySettings(c.format, value, German()), c.expected);
  }
  // The time is left out at midnight, so a date without a time shows as a date alone.
  EXPECT_EQ(DateTimeToStrBySettings(Date(2024, 3, 5), German()), "05.03.2024");
  EXPECT_EQ(DateToStrBySettings(value, Us()), "03/05/2024");
  EXPECT_EQ(TimeToStrBySettings(value, Us()), "14:07:09");
  // Hour 0 shows as 12 on the twelve-hour clock.
  EXPECT_EQ(FormatDateTimeBySettings("h AMPM", Date(2024, 3, 5), Us()), "12 AM");
  // An "a" that begins none of the markers am/pm, a/p or AMPM raises instead of being copied.
  EXPECT_THROW(FormatDateTimeBySettings("hh ab", value, Us()), EValueConversionError);
}

TEST(ValueConversionTest, FormattedTextStopsAtTheLastPieceThatFits) {
  std::string format;
  for (int i = 0; i < 60; ++i) format += "yyyy ";  // 300 characters
  const std::string text = FormatDateTimeBySettings(format, Date(2024, 1, 1), Us());
  EXPECT_LE(text.size(), 255u);
  // 51 pieces "2024" and " " fill 255 characters; the next "2024" is dropped.
  EXPECT_EQ(text.size(), 255u);
  // These are characters 250 to 254, the 51st piece complete with its blank, so no year is cut in
  // the middle.
  EXPECT_EQ(text.substr(250), "2024 ");
}

// Kind is 0 for a single value, 1 for "from", 2 for "until" and 3 for "between". An age is turned
// into days with a month of 30 and a year of 365, and the unit at the end holds for both ends: "20
// - 30Y" gives 7300 to 10950. Units must be upper case.
TEST(ValueConversionTest, ReadsDateAndAgeRanges) {
  struct Case {
    const char* name;
    TFormatSettings format;
    const char* text;
    bool ok;
    int kind;
    double lower;
    double upper;
  } cases[] = {
      {"between with dots", German(), "01.01.2024-31.01.2024", true, 3, Date(2024, 1, 1), Date(2024, 1, 31)},
      {"from", German(), "01.01.2024-", true, 1, Date(2024, 1, 1), 0},
      {"until keeps its value in lower", German(), "-31.01.2024", true, 2, Date(2024, 1, 31), 0},
      {"ISO dates range with a slash", Iso(), "2024-01-01/2024-01-31", true, 3, Date(2024, 1, 1),
       Date(2024, 1, 31)},
      {"ISO trailing dash is no range", Iso(), "2024-01-01-", true, 0, Date(2024, 1, 1), 0},
      {"days", German(), "7D", true, 0, 7, 0},
      {"weeks range", German(), "1-2W", true, 3, 7, 14},
      {"months", German(), "3M", true, 0, 90, 0},
      {"years", German(), "1Y", true, 0, 365, 0},
      {"age range in years", German(), "20 - 30Y", true, 3, 7300, 10950},
      {"lower-case unit fails", German(), "7d", false, 0, 0, 0},
      {"empty", German(), "", false, 0, 0, 0},
      {"separator only", German(), "-", false, 0, 0, 0},
      {"impossible date", German(), "31.02.2024", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TParsedRange r = ParseDateRangeText(c.text, c.format);
    EXPECT_EQ(r.Ok, c.ok);
    // A refused text has only its Ok flag checked; its other fields are not part of what is
    // tested.
    if (!c.ok) continue;
    EXPECT_EQ(r.Kind, c.kind);
    EXPECT_DOUBLE_EQ(r.Lower, c.lower);
    // Upper is compared only when both ends are given. An "until" range of dates keeps its single
    // value in Lower.
    if (c.kind == 3) {
      EXPECT_DOUBLE_EQ(r.Upper, c.upper);
    }
  }
}

// The dash always separates here, so "-20" means "up to 20" and not a negative number. An open end
// gets 2147483647 or its negative. A single value also has the open Upper, so callers must look at
// Kind to tell "15" from "10-". Blanks are dropped, which makes "1 5" fifteen, and a number beyond
// 32 bits is refused.
TEST(ValueConversionTest, ReadsNumberRanges) {
  struct Case {
    const char* text;
    bool ok;
    int kind;
    std::int32_t lower;
    std::int32_t upper;
  } cases[] = {
      {"10-20", true, 3, 10, 20},
      {"-20", true, 2, -2147483647, 20},
      {"10-", true, 1, 10, 2147483647},
      {"15", true, 0, 15, 2147483647},
      {"1 5", true, 0, 15, 2147483647},
      {"x", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"99999999999", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TParsedIntegerRange r = ParseIntegerRangeText(c.text, Us());
    EXPECT_EQ(r.Ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.Kind, c.kind);
    EXPECT_EQ(r.Lower, c.lower);
    EXPECT_EQ(r.Upper, c.upper);
  }
  TParsedRange f = ParseFloatRangeText("1,5-2,25", German());
  EXPECT_TRUE(f.Ok);
  EXPECT_EQ(f.Kind, 3);
  EXPECT_DOUBLE_EQ(f.Lower, 1.5);
  EXPECT_DOUBLE_EQ(f.Upper, 2.25);
  // The point is the thousand separator of this record, yet it is refused within a number, and so
  // is an exponent in the next line.
  EXPECT_FALSE(ParseFloatRangeText("1.5", German()).Ok);
  EXPECT_FALSE(ParseFloatRangeText("1e5", Us()).Ok);
  // Unlike date ranges, an "until" range of numbers keeps its value in Upper and fills Lower with
  // the open end.
  f = ParseFloatRangeText("-2.5", Us());
  EXPECT_TRUE(f.Ok);
  EXPECT_EQ(f.Kind, 2);
  EXPECT_DOUBLE_EQ(f.Lower, -2147483647.0);
  EXPECT_DOUBLE_EQ(f.Upper, 2.5);
}

TEST(ValueConversionTest, EscapesHtml) {
  EXPECT_EQ(EscapeHtml("a<b & 'c' \"d\">"), "a&lt;b &amp; &apos;c&apos; &quot;d&quot;&gt;");
  // An entity already in the text is escaped again, so a text must pass through here just once.
  EXPECT_EQ(EscapeHtml("&amp;"), "&amp;amp;");
}

TEST(ValueConversionTest, FormTextsFillQueryElements) {
  std::string error;
  TStringDataElement name(0x00100010, VR_PN);
  // One character over the limit: the message is set and the element stays empty, with no
  // shortened value stored.
  SetDataElementFromString(name, std::string(65, 'a'), error, Us(), "");
  EXPECT_EQ(error,
            "Input (" + std::string(64, 'a') + "\u2026) is too long. Maximum length of this field is 64");
  EXPECT_EQ(name.GetValueCount(), 0);
  // Cleared so that the empty text expected next cannot be confused with the earlier message.
  error.clear();
  SetDataElementFromString(name, std::string(64, 'a'), error, Us(), "");
  EXPECT_EQ(error, "");
  EXPECT_EQ(name.GetValueCount(), 1);

  struct Case {
    const char* text;
    std::vector<std::int64_t> values;  // empty: refused
  } integers[] = {
      {"10-20", {10, 20}}, {"-20", {-2147483647, 20}}, {"10-", {10, 2147483647}}, {"15", {15}}, {"x<b>", {}}};
  for (const Case& c : integers) {
    SCOPED_TRACE(c.text);
    TIntegerDataElement element(0x00200013, VR_IS);
    error.clear();
    SetDataElementFromString(element, c.text, error, Us(), "");
    // Must stop the test on a mismatch, as the loop below reads as many values as are expected.
    ASSERT_EQ(element.GetValueCount(), static_cast<int>(c.values.size()));
    for (std::size_t i = 0; i < c.values.size(); ++i)
      EXPECT_EQ(element.GetInteger(static_cast<int>(i)), c.values[i]);
    EXPECT_EQ(error.empty(), !c.values.empty());
  }
  // The user's text reaches the message escaped.
  TIntegerDataElement number(0x00200013, VR_IS);
  // The error still holds the message of the last refused integer; a new failure replaces it and
  // does not append.
  SetDataElementFromString(number, "<b>", error, Us(), "");
  EXPECT_EQ(error, "Unable to convert &lt;b&gt;.");

  TDateTimeDataElement times(0x00080030, VR_TM);
  error.clear();
  SetDataElementFromString(times, "12:30-13:00", error, Us(), "");
  EXPECT_EQ(error, "");
  ASSERT_EQ(times.GetValueCount(), 2);
  // The two times are plain values; only RangeType tells that they are the ends of a range.
  EXPECT_EQ(times.RangeType(), TDateTimeDataElement::kBetween);
  EXPECT_NEAR(times.GetDateTime(1), Time(13, 0), 1e-9);
  TDateTimeDataElement late(0x00080030, VR_TM);
  // An hour past the end of the day is refused and does not roll over into the next one.
  SetDataElementFromString(late, "36:00", error, Us(), "");
  EXPECT_EQ(late.GetValueCount(), 0);
  EXPECT_EQ(error, "Unable to convert 36:00.");

  TDateTimeDataElement dates(0x00080020, VR_DA);
  error.clear();
  SetDataElementFromString(dates, "01.01.2024-", error, German(), "");
  // An open date range is marked by its type and has its start at index 0.
  EXPECT_EQ(dates.RangeType(), TDateTimeDataElement::kFrom);
  EXPECT_DOUBLE_EQ(dates.GetDateTime(0), Date(2024, 1, 1));
}

TEST(ValueConversionTest, ElementsShowAsDisplayTexts) {
  TDateTimeDataElement age(0x00101010, VR_AS);
  // The expected texts use the largest unit that divides the days evenly: 730 is 2 times 365, 60
  // is 2 times 30 and 14 is 2 times 7, while 10 fits only days. Zero is divisible by all of them
  // and so shows in years.
  for (double days : {730.0, 60.0, 14.0, 10.0, 0.0}) age.AddDateTime(days);
  const char* expected[] = {"2 Years", "2 Months", "2 Weeks", "10 Days", "0 Years"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(DataElementToDisplayText(&age, "", Us(), "", i), expected[i]);
  // An index past the last value and a missing element both give an empty text, so a caller need
  // not test for them.
  EXPECT_EQ(DataElementToDisplayText(&age, "", Us(), "", 5), "");
  EXPECT_EQ(DataElementToDisplayText(nullptr, "", Us(), "", 0), "");

  TDateTimeDataElement date(0x00080020, VR_DA);
  date.AddDateTime(Date(2024, 3, 5));
  EXPECT_EQ(DataElementToDisplayText(&date, "", German(), "", 0), "05.03.2024");
  TFloatDataElement ds(0x00181050, VR_DS);
  // The value is rounded for display and written with the record's decimal comma.
  ds.AddFloat(1.23456789);
  EXPECT_EQ(DataElementToDisplayText(&ds, "", German(), "", 0), "1,23457");
  TStringDataElement text(0x00081030, VR_LO);
  text.AddString("a<b>&'c'");
  // The display text is already escaped, so the page must not escape it again.
  EXPECT_EQ(DataElementToDisplayText(&text, "", Us(), "", 0), "a&lt;b&gt;&amp;&apos;c&apos;");
}

// A long input is echoed by its first 64 characters and "…": a search of
// thousands of characters does not make the page as wide.
TEST(ValueConversionTest, MessagesEchoAtMostSixtyFourCharactersOfTheInput) {
  const std::string ellipsis = "\u2026";
  auto repeat = [](const std::string& piece, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += piece;
    return text;
  };
  // Takes the echo as it should appear, already cut and escaped.
  auto tooLong = [](const std::string& echo) {
    return "Input (" + echo + ") is too long. Maximum length of this field is 64";
  };
  using TConvert = std::function<std::string(const std::string&)>;
  // The four converters share one signature, so a single table can run query elements and row
  // fields alike. Each call makes a new element and a new error text, so no case sees the result
  // of another.
  const TConvert queryName = [](const std::string& text) {
    TStringDataElement element(0x00100010, VR_PN);
    std::string error;
    SetDataElementFromString(element, text, error, Us(), "");
    return error;
  };
  const TConvert queryNumber = [](const std::string& text) {
    TIntegerDataElement element(0x00200013, VR_IS);
    std::string error;
    SetDataElementFromString(element, text, error, Us(), "");
    return error;
  };
  // The message for a number in a row ends with a line break tag, unlike the one for a query
  // element.
  const TConvert rowNumber = [](const std::string& text) {
    TRepDataInteger item("count", 0);
    std::string error;
    SetFieldFromString(item, text, error, Us(), "");
    return error;
  };
  const TConvert rowText = [](const std::string& text) {
    TRepDataString item("name", 64);
    std::string error;
    SetFieldFromString(item, text, error, Us(), "");
    return error;
  };
  struct TCase {
    const char* name;
    const TConvert& convert;
    std::string input;
    std::string error;
  };
  // The limit counts bytes but the echo counts characters. Sixty-four two-byte letters are 128
  // bytes: too long, yet echoed whole and without the ellipsis. Sixty-three letters and a
  // three-byte character make 64 characters in 66 bytes, and the cut falls behind that character,
  // not inside it. Cutting comes before escaping, so 64 angle brackets become 64 whole entities.
  const TCase cases[] = {
      {"a 5,000-character search", queryName, std::string(5000, 'a'),
       tooLong(std::string(64, 'a') + ellipsis)},
      {"characters, not bytes, are counted", queryName, repeat("\xC3\xA4", 70),
       tooLong(repeat("\xC3\xA4", 64) + ellipsis)},
      {"64 characters over the byte limit are echoed whole", queryName, repeat("\xC3\xA4", 64),
       tooLong(repeat("\xC3\xA4", 64))},
      {"a character across the 64th byte stays whole", queryName,
       std::string(63, 'a') + "\xE2\x82\xAC" + "xyz",
       tooLong(std::string(63, 'a') + "\xE2\x82\xAC" + ellipsis)},
      {"a byte that starts no character counts as one", queryName, std::string(70, '\xFF'),
       tooLong(std::string(64, '\xFF') + ellipsis)},
      {"the cut comes before the escaping", queryName, std::string(70, '<'),
       tooLong(repeat("&lt;", 64) + ellipsis)},
      {"a query number", queryNumber, std::string(100, 'x'),
       "Unable to convert " + std::string(64, 'x') + ellipsis + "."},
      {"a row number", rowNumber, std::string(65, 'y'),
       "Unable to convert " + std::string(64, 'y') + ellipsis + ".<br/>"},
      {"a row text", rowText, std::string(65, 'z'), tooLong(std::string(64, 'z') + ellipsis)},
      {"40 characters in 80 bytes are echoed whole", queryNumber, repeat("\xC3\xA4", 40),
       "Unable to convert " + repeat("\xC3\xA4", 40) + "."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.convert(c.input), c.error);
  }
}

}  // namespace

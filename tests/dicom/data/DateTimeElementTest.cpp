// Date and time elements: decoding of the DICOM and ACR-NEMA forms, the
// written forms, ages, ranges in and out of query mode, UTC offsets and
// display texts.
#include <gtest/gtest.h>
#include <locale.h>

#include <clocale>
#include <cmath>

#include "DatasetTestSupport.h"
#include "dicom/data/DicomDataset.h"
#include "support/RequireTool.h"

using namespace dstest;

namespace {

// Decodes a bare value: the stream holds the text alone, and the header is made here with the
// text's length. The tag stays the same for each VR, so the VR passed in is what selects the
// decoding.
std::unique_ptr<TDateTimeDataElement> ReadDate(TValueRep vr, const std::string& text,
                                               bool queryMode = false) {
  TMemoryStream stream(text);
  TDataElementHeader header(0x00080020, vr);
  header.Length = static_cast<std::uint32_t>(text.size());
  return std::make_unique<TDateTimeDataElement>(stream, TExplicitVRLittleEndian, header, queryMode);
}

// Cuts off the implicit VR header, four bytes of tag and four of length. What remains is the value
// with any padding blank, which is why expected texts of odd length end in a blank.
std::string Written(TDataElement& element) { return Write(element, TImplicitVRLittleEndian).substr(8); }

// Days are counted from 1899-12-30 as day 0.
constexpr double kDay20240131 = 45322;
constexpr double kMicro = 1.0 / 86400000000.0;

TEST(DateTimeElement, DecodesAndWritesEachVR) {
  struct TCase {
    const char* name;
    TValueRep vr;
    std::string text;
    double value;
    std::string written;
  };
  // An age is held as days, with 365 to a year and 30 to a month: 045Y is 45 * 365 = 16425. The
  // unit read is not kept, so 030D comes back as 001M. A fraction is written with six digits,
  // which makes 13 characters and a blank for a time.
  const TCase cases[] = {
      {"DA", VR_DA, "20240131", kDay20240131, "20240131"},
      {"DA ACR-NEMA", VR_DA, "2024.01.31", kDay20240131, "20240131"},
      {"DA old epoch", VR_DA, "18991230", 0, "18991230"},
      {"DA before the epoch", VR_DA, "16000301", -109511, "16000301"},
      {"TM hour and minute", VR_TM, "1230", 0.5 + 30.0 / 1440, "123000"},
      {"TM colons", VR_TM, "12:30:15", (12 * 3600 + 30 * 60 + 15) / 86400.0, "123015"},
      {"TM fraction", VR_TM, "123015.5", (12 * 3600 + 30 * 60 + 15.5) / 86400.0, "123015.500000 "},
      {"TM last microsecond", VR_TM, "235959.999999", (86399 + 0.999999) / 86400.0, "235959.999999 "},
      {"DT date only", VR_DT, "20240131", kDay20240131, "20240131000000"},
      {"DT full", VR_DT, "20240131123015.123456", kDay20240131 + (45015 + 0.123456) / 86400.0,
       "20240131123015.123456 "},
      {"AS years", VR_AS, "045Y", 16425, "045Y"},
      {"AS months", VR_AS, "006M", 180, "006M"},
      {"AS weeks", VR_AS, "003W", 21, "003W"},
      {"AS days as months", VR_AS, "030D", 30, "001M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto element = ReadDate(c.vr, c.text);
    ASSERT_EQ(element->Status(), TDataElement::kValid) << element->Message();
    ASSERT_EQ(element->GetValueCount(), 1);
    // Near day 45322 neighbouring doubles lie about 0.63 microseconds apart, so equality would ask
    // too much. Half a microsecond still singles out the right one.
    EXPECT_NEAR(element->GetDateTime(0), c.value, kMicro / 2);
    EXPECT_EQ(Written(*element), c.written);
  }
}

TEST(DateTimeElement, ReportsTextsThatDoNotDecode) {
  struct TCase {
    const char* name;
    TValueRep vr;
    std::string text;
    std::string message;
  };
  // The messages quote the piece that failed. Outside query mode the day is all that follows the
  // first six characters, so the range yields "01-20240131"; "202401" leaves nothing for the day.
  const TCase cases[] = {
      {"impossible date", VR_DA, "20240230",
       "Error while decoding date. Message: 2024-2-30 is not a valid date specification"},
      {"range outside query mode", VR_DA, "20240101-20240131",
       "Error while decoding date. Message: \"01-20240131\" is an invalid integer"},
      {"impossible time", VR_TM, "250000",
       "Error while decoding time. Message: 25:0:0.0 is not a valid time specification"},
      {"age without number", VR_AS, "Y", "Error while decoding age. Message: \"\" is an invalid integer"},
      {"date-time without day", VR_DT, "202401",
       "Error while decoding time and date. Message: \"\" is an invalid integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto element = ReadDate(c.vr, c.text);
    EXPECT_EQ(element->Status(), TDataElement::kErrorKept);
    EXPECT_EQ(element->Message(), c.message);
    EXPECT_EQ(element->GetValueCount(), 0);
    EXPECT_EQ(element->RawValue(), c.text);
    // A text that did not decode is written back as it was read, apart from the blank that makes
    // its length even: "Y" becomes "Y ".
    std::string padded = c.text.size() % 2 ? c.text + " " : c.text;
    EXPECT_EQ(Written(*element), padded);
  }
}

TEST(DateTimeElement, RangesFollowQueryMode) {
  auto between = ReadDate(VR_DA, "20240101-20240131", true);
  EXPECT_EQ(between->RangeType(), TDateTimeDataElement::kBetween);
  ASSERT_EQ(between->GetValueCount(), 2);
  EXPECT_EQ(Written(*between), "20240101-20240131 ");

  // Ranges open at one end are recognised in either mode. Only the form with two dates depends on
  // query mode.
  for (bool query : {false, true}) {
    SCOPED_TRACE(query);
    auto until = ReadDate(VR_DA, "-20240131", query);
    EXPECT_EQ(until->RangeType(), TDateTimeDataElement::kUntil);
    EXPECT_EQ(Written(*until), "-20240131 ");
    auto from = ReadDate(VR_DA, "20240101-", query);
    EXPECT_EQ(from->RangeType(), TDateTimeDataElement::kFrom);
    EXPECT_EQ(Written(*from), "20240101- ");
  }

  // Read outside query mode, then switched: the text is parsed again, and
  // the status of the first parse stays.
  auto switched = ReadDate(VR_DA, "20240101-20240131");
  EXPECT_EQ(switched->Status(), TDataElement::kErrorKept);
  switched->SetQueryMode(true);
  EXPECT_EQ(switched->GetValueCount(), 2);
  EXPECT_EQ(switched->RangeType(), TDateTimeDataElement::kBetween);
  EXPECT_EQ(switched->Status(), TDataElement::kErrorKept);
  EXPECT_EQ(Written(*switched), "20240101-20240131 ");
}

TEST(DateTimeElement, MarksValuesThatCannotBeWrittenAsGiven) {
  TDateTimeDataElement date(0x00080020, VR_DA);
  // One value cannot fill a range of two, so the date is written alone. The status is looked at
  // after the write, and the order of these lines should stay that way.
  date.AddDateTime(45292);  // 2024-01-01
  date.SetRangeType(TDateTimeDataElement::kBetween);
  EXPECT_EQ(Written(date), "20240101");
  EXPECT_EQ(date.Status(), TDataElement::kNotWritable);
  EXPECT_EQ(date.Message(), "There have to be two values present when range type is 'between'");

  TDateTimeDataElement age(0x00101010, VR_AS);
  // 365000 days are 1000 years, one digit more than the three that an age string has.
  age.AddDateTime(365000);
  EXPECT_EQ(Written(age), "000Y");
  EXPECT_EQ(age.Status(), TDataElement::kNotWritable);
  EXPECT_EQ(age.Message(), "Age string was too long.");
}

TEST(DateTimeElement, KeepsTheUtcOffsetOfEachValue) {
  // The three values cover a full time with fraction, a date alone and a time without fraction,
  // each with an offset of its own. The doubled backslash is a single one in the text and
  // separates the values.
  auto element = ReadDate(VR_DT, "20240131123015.123456+0100\\20240131+0530\\20240131120000-0500");
  ASSERT_EQ(element->Status(), TDataElement::kValid) << element->Message();
  ASSERT_EQ(element->GetValueCount(), 3);
  EXPECT_NEAR(element->GetDateTime(0), kDay20240131 + (45015 + 0.123456) / 86400.0, kMicro / 2);
  EXPECT_EQ(element->GetDateTime(1), kDay20240131);  // the offset is no time of day
  EXPECT_EQ(element->GetOffset(1), "+0530");
  // The date alone gains the time 000000, and its offset follows that. The three values and two
  // separators make 66 characters, an even length, so no blank is added.
  EXPECT_EQ(Written(*element), "20240131123015.123456+0100\\20240131000000+0530\\20240131120000-0500");
  // A value set anew loses its offset; a copy keeps them.
  auto copy = element->Clone();
  // The copy was made before this change. Only the first value loses its offset, while the other
  // two keep theirs.
  element->SetDateTime(0, kDay20240131);
  EXPECT_EQ(Written(*element), "20240131000000\\20240131000000+0530\\20240131120000-0500");
  EXPECT_EQ(Written(*copy).substr(0, 26), "20240131123015.123456+0100");
  // The target has a different tag, which does not disturb the comparison because Written removes
  // the header.
  TDateTimeDataElement merged(0x0008002A, VR_DT);
  merged.Assign(*copy, 1);
  EXPECT_EQ(Written(merged), Written(*copy));
}

TEST(DateTimeElement, DisplayTextFollowsTheTimeLocale) {
  auto date = ReadDate(VR_DA, "20240131");
  auto time = ReadDate(VR_TM, "123015");
  auto dateTime = ReadDate(VR_DT, "20240131123015");
  auto midnight = ReadDate(VR_DT, "20240131");
  locale_t german = newlocale(LC_TIME_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
  if (german == static_cast<locale_t>(0)) VR_TOOL_MISSING("de_DE.UTF-8 is not installed");
  // uselocale changes the locale of the calling thread alone, and the mask above limits the German
  // one to dates and times. The elements were decoded before the switch, so only the display text
  // is under test.
  locale_t previous = uselocale(german);
  EXPECT_EQ(date->GetString(0), "31.01.2024");
  EXPECT_EQ(time->GetString(0), "12:30:15");
  EXPECT_EQ(dateTime->GetString(0), "31.01.2024 12:30:15");
  // A date-time at exactly midnight is shown without a time of day.
  EXPECT_EQ(midnight->GetString(0), "31.01.2024");
  // The former locale has to be back in place before the German one is freed, because a locale
  // still in use must not be freed.
  uselocale(previous);
  freelocale(german);
  EXPECT_THROW(date->GetString(1), EDicomDatasetException);
}

TEST(DateTimeElement, CivilDatesHaveNoClockRange) {
  for (int year : {1, 1600, 1899, 1970, 2038, 2100, 9999}) {
    SCOPED_TRACE(year);
    // The last day of February is the one that shows a wrong leap year rule by slipping into
    // March. 1600 has 29 days as a multiple of 400, while 2100 has 28 as a multiple of 100 only.
    const double day = TDateTimeDataElement::EncodeCivilDate(
        year, 2, year % 4 == 0 && (year % 100 != 0 || year % 400 == 0) ? 29 : 28);
    int y, m, d;
    TDateTimeDataElement::DecodeCivilDate(day, y, m, d);
    EXPECT_EQ(y, year);
    EXPECT_EQ(m, 2);
  }
  // Day 2958465 is the last one with a four-digit year; the table in the next test goes one day
  // further.
  EXPECT_EQ(TDateTimeDataElement::EncodeDate(2958465), "99991231");
}

// Dates and times are written with zero-padded digits, a year past four
// digits with all of its own, and a time with microseconds with its
// fraction.
TEST(DateTimeElement, DatesAndTimesAreWrittenWithTheirDigits) {
  struct Case {
    double value;
    const char* date;
    const char* time;
  };
  // The table adds seconds as fractions of this day: 7 * 3600 + 5 * 60 + 9 = 25509 seconds give
  // 070509, with a leading zero in each field.
  const double day = TDateTimeDataElement::EncodeCivilDate(2024, 1, 31);
  const Case cases[] = {
      {TDateTimeDataElement::EncodeCivilDate(1, 1, 1), "00010101", "000000"},
      {day + (7 * 3600 + 5 * 60 + 9) / 86400.0, "20240131", "070509"},
      {day + 86399 / 86400.0, "20240131", "235959"},
      {day + 3600.5 / 86400, "20240131", "010000.500000"},
      {2958465, "99991231", "000000"},
      {2958466, "100000101", "000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(TDateTimeDataElement::EncodeDate(c.value), c.date);
    // These functions give the bare text. The blank that makes a length even is added when an
    // element is written, so "010000.500000" has none here.
    EXPECT_EQ(TDateTimeDataElement::EncodeTime(c.value), c.time);
  }
}

}  // namespace

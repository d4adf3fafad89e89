// The routing-rule and worklist-rule texts: both classes share the keys,
// the field entries with their percentage and the activity time, so most
// cases run against both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dicom/dictionary/DicomDic.h"
#include "platform/FormatSettings.h"
#include "services/RoutingRule.h"
#include "services/WorklistRule.h"

namespace {

// Times are fractions of a day, the unit that StartTime and IsInActivityRange work in: At(8, 15)
// is 495 / 1440 = 0.34375.
double At(int hour, int minute) { return (hour * 60 + minute) / 1440.0; }

class RuleText : public ::testing::Test {
 protected:
  // Whether an entry becomes a field condition or a comparison depends on the VR of its tag, so
  // the dictionary has to exist before the first rule is decoded. Once for the whole suite is
  // enough.
  static void SetUpTestSuite() { CreateDataDictionary(); }
};

struct DecodeCase {
  const char* name;
  std::string text;
  bool ok;
  // Compared as a whole text, and empty wherever ok is true.
  std::string error;
  // Expected contents after decoding (routing rule).
  std::string aeTitle;
  std::vector<std::string> weekdays;
  std::vector<std::string> dicomFields;
  std::vector<std::string> compareFields;
};

// Every case checks the contents as well as the result, because a bad element makes DecodeRule
// answer false without stopping it: the elements before and after the bad one are still taken
// over.
TEST_F(RuleText, RoutingRuleDecodesEachElementByItsKey) {
  const DecodeCase cases[] = {
      {"empty text", "", true, "", "", {}, {}, {}},
      {"trailing comma is no element", "$AETiltle=CT1,", true, "", "CT1", {}, {}, {}},
      {"empty element at the start", ",$AETiltle=CT1", false, "Failed to decode rule.", "CT1", {}, {}, {}},
      {"empty element between commas",
       "$AETiltle=CT1,,00080060=CT",
       false,
       "Failed to decode rule.",
       "CT1",
       {},
       {"00080060=CT"},
       {}},
      {"empty AE title is no error", "$AETiltle=", true, "", "", {}, {}, {}},
      {"weekdays digit by digit", "$Weekdays=17", true, "", "", {"1", "7"}, {}, {}},
      {"empty weekdays is an error", "$Weekdays=", false, "Failed to decode rule.", "", {}, {}, {}},
      {"unknown key, later elements still decoded",
       "$Bogus=1,00100010=Smith",
       false,
       "Failed to decode rule.",
       "",
       {},
       {"00100010=Smith"},
       {}},
      {"text VRs are field conditions, others comparisons",
       "00080060=MR,00181050=2/>=,0020000D=1.2.3",
       true,
       "",
       "",
       {},
       {"00080060=MR", "0020000D=1.2.3"},
       {"00181050=2/>="}},
      {"value may hold further = signs", "00100020=a=b", true, "", "", {}, {"00100020=a=b"}, {}},
      {"a key that is no tag counts as UN", "zzzzzzzz=1", true, "", "", {}, {}, {"zzzzzzzz=1"}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rule for each case, since decoding adds to the lists a rule already holds and entries
    // of one case would show up in the next.
    TRoutingRule rule;
    // Filled beforehand so that the successful cases prove that DecodeRule clears the text and
    // does not merely leave it alone.
    std::string error = "stale";
    EXPECT_EQ(rule.DecodeRule(c.text, error, nullptr, "en"), c.ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(rule.AETitle(), c.aeTitle);
    EXPECT_EQ(rule.Weekdays(), c.weekdays);
    EXPECT_EQ(rule.DicomFields(), c.dicomFields);
    EXPECT_EQ(rule.CompareFields(), c.compareFields);
  }
}

TEST_F(RuleText, WholeDayNeedsAReadableActivityTime) {
  struct Case {
    const char* name;
    std::string text;
    // flag is what EncodeRule writes back, wholeDay what GetRouteWholeDay answers. They differ
    // when $WholeDay=TRUE stands without a readable time: the flag survives encoding, yet the rule
    // does not count as whole-day.
    bool flag;
    bool wholeDay;
  };
  const Case cases[] = {
      {"lower-case true sets the flag", "$WholeDay=true,$ActiveTime=08:00-17:00", true, true},
      {"any other value clears it", "$WholeDay=yes,$ActiveTime=08:00-17:00", false, false},
      {"no activity time", "$WholeDay=TRUE", true, false},
      {"unreadable activity time", "$WholeDay=TRUE,$ActiveTime=8-17", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRoutingRule rule;
    // The result is not checked here, as the case with 8-17 fails to decode and still has to keep
    // its flag.
    rule.DecodeRule(c.text);
    EXPECT_EQ(rule.GetRouteWholeDay(), c.wholeDay);
    // The flag is looked up in the encoded text because the getter also depends on the activity
    // time. A lower-case true comes back as TRUE.
    EXPECT_EQ(rule.EncodeRule().find("$WholeDay=TRUE") != std::string::npos, c.flag);
  }
}

TEST_F(RuleText, FieldPercentagesAreADotAndExactlyTwoCharacters) {
  struct Case {
    const char* name;
    std::string entryValue;
    std::string value;
    // -1 means that the entry has no percentage, while 0 also stands for two characters that are
    // no number. In Smith.80 the third character from the end is a dot, which gives Smith and 80;
    // in 1.2.840.10008 it is a 0, so the value stays whole.
    int percent;
  };
  const Case cases[] = {
      {"two digits", "Smith.80", "Smith", 80},
      {"leading blank", "Smith. 5", "Smith", 5},
      {"a letter, a dot and two letters", "a.bc", "a", 0},
      {"UID with several points is used whole", "1.2.840.10008", "1.2.840.10008", -1},
      {"three digits are part of the value", "Smith.100", "Smith.100", -1},
      {"too short for a percentage", ".50", ".50", -1},
      {"no percentage", "CHEST", "CHEST", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRoutingRule routing;
    TWorklistRule worklist;
    // Asserted, because the getters below read entry 0, which exists only after a successful
    // decode.
    ASSERT_TRUE(routing.DecodeRule("00100010=" + c.entryValue));
    ASSERT_TRUE(worklist.DecodeRuleText("00100010=" + c.entryValue));
    EXPECT_EQ(routing.GetDicomFieldTag(0), "00100010");
    EXPECT_EQ(routing.GetDicomFieldValue(0), c.value);
    EXPECT_EQ(routing.GetDicomFieldPercent(0), c.percent);
    EXPECT_EQ(worklist.GetDicomFieldValue(0), c.value);
    EXPECT_EQ(worklist.GetDicomFieldPercent(0), c.percent);
  }
  TRoutingRule rule;
  // AddDicomField answers the index of the new entry. The same tag and value may be added again
  // and get an entry of their own.
  EXPECT_EQ(rule.AddDicomField("00100010", "Smith", 5), 0);
  EXPECT_EQ(rule.AddDicomField("00100010", "Smith", 100), 1);
  EXPECT_EQ(rule.AddDicomField("00080060", "CT", -1), 2);
  // A percentage of 5 is padded with a blank to fill its two characters. 100 takes three, so the
  // getters read that entry as the value Smith.100 without a percentage, and -1 writes no suffix
  // at all.
  EXPECT_EQ(rule.EncodeRule(), "00100010=Smith. 5,00100010=Smith.100,00080060=CT");
  EXPECT_EQ(rule.GetDicomFieldPercent(1), -1);
  EXPECT_EQ(rule.GetDicomFieldValue(1), "Smith.100");
  EXPECT_EQ(rule.GetDicomFieldPercent(7), -1) << "an index out of range reads as nothing";
}

TEST_F(RuleText, CompareEntriesSplitAtTheirFirstSlash) {
  TRoutingRule rule;
  EXPECT_EQ(rule.AddCompareField("00181050", "2.5", ">="), 0);
  // Decoding appends: the entry added above keeps index 0 and the five decoded ones follow in text
  // order, which makes six.
  ASSERT_TRUE(rule.DecodeRule("00200013=1/2/=,00280010=50/,00280011=/<=,00200012=1/,00200011=12"));
  const struct {
    std::string value;
    // Only the first slash separates, so 1/2/= gives the value 1 and the operator 2/=. An entry
    // without a slash, such as 12, yields neither a value nor an operator.
    std::string op;
  } expected[] = {{"2.5", ">="}, {"1", "2/="}, {"50", ""}, {"", "<="}, {"", ""}, {"", ""}};
  ASSERT_EQ(rule.GetCompareFieldCount(), 6);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rule.GetCompareFieldValue(i), expected[i].value);
    EXPECT_EQ(rule.GetCompareFieldOperator(i), expected[i].op);
  }
  EXPECT_EQ(rule.GetCompareFieldTag(0), "00181050");
}

// Encoding, decoding and encoding again must give the same text, which covers all elements without
// comparing them one by one.
TEST_F(RuleText, EncodedTextsDecodeBackElementByElement) {
  TRoutingRule routing;
  routing.SetAETitle("CT1");
  std::string error;
  ASSERT_TRUE(routing.SetActiveTime("22:00-06:00", error));
  routing.SetRouteWholeDay(true);
  routing.Weekdays() = {"2", "3", "4"};
  routing.AddDicomField("00080060", "CT", -1);
  routing.AddDicomField("00100010", "Meier", 85);
  routing.AddCompareField("00181050", "2.5", "<=");
  const std::string text = routing.EncodeRule();
  // The order of the elements is fixed and does not follow the order of the setter calls: title,
  // time, whole day, weekdays, field conditions, comparisons. The weekday entries are joined into
  // one run of digits.
  EXPECT_EQ(
      text,
      "$AETiltle=CT1,$ActiveTime=22:00-06:00,$WholeDay=TRUE,$Weekdays=234,00080060=CT,00100010=Meier.85,"
      "00181050=2.5/<=");
  TRoutingRule routingBack;
  ASSERT_TRUE(routingBack.DecodeRule(text));
  EXPECT_EQ(routingBack.EncodeRule(), text);
  EXPECT_TRUE(routingBack.GetRouteWholeDay());

  TWorklistRule worklist;
  worklist.SetAETitle("MR2");
  // The time is kept as it was typed, so the slash returns in the encoded text instead of a
  // hyphen.
  ASSERT_TRUE(worklist.SetActiveTime("07:30/19:00", error));
  worklist.Weekdays() = {"1", "7"};
  worklist.AddDicomField("00321060", "Knee", 70);
  const std::string worklistText = worklist.EncodeRule();
  EXPECT_EQ(worklistText, "$AETiltle=MR2,$ActiveTime=07:30/19:00,$Weekdays=17,00321060=Knee.70");
  TWorklistRule worklistBack;
  ASSERT_TRUE(worklistBack.DecodeRuleText(worklistText));
  EXPECT_EQ(worklistBack.EncodeRule(), worklistText);
  // The worklist rule knows no whole-day key, and any eight characters
  // make a field entry.
  TWorklistRule other;
  EXPECT_FALSE(other.DecodeRuleText("$WholeDay=TRUE"));
  EXPECT_TRUE(other.DecodeRuleText("abcdefgh=x"));
  EXPECT_EQ(other.GetDicomFieldTag(0), "abcdefgh");
}

// Both bounds lie outside the range, and a start later than the end spans midnight: 22:00-06:00
// holds 23:00 and 05:00, but neither 22:00 nor 06:00. With 08:00/17:00:30 the time 17:00 is
// inside, as the end comes 30 seconds later. A text that could not be read restricts nothing,
// hence 03:00 counts as inside in those cases.
TEST_F(RuleText, ActivityTimesAreRangesWithExclusiveBounds) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string error;
    std::vector<std::pair<double, bool>> times;
  };
  const Case cases[] = {
      {"over midnight",
       "22:00-06:00",
       true,
       "",
       {{At(23, 0), true}, {At(5, 0), true}, {At(12, 0), false}, {At(22, 0), false}, {At(6, 0), false}}},
      {"within a day by slash",
       "08:00/17:00:30",
       true,
       "",
       {{At(12, 0), true}, {At(8, 0), false}, {At(17, 0), true}, {At(18, 0), false}}},
      {"joined by a blank", "08:00 17:00", true, "", {{At(9, 0), true}}},
      {"a single time", "08:00", false, "Activity time has to be a time range!", {{At(3, 0), true}}},
      {"an open range", "08:00-", false, "Activity time has to be a time range!", {{At(3, 0), true}}},
      {"not a time", "8-17", false, "Failed to convert time", {{At(3, 0), true}}},
      {"hour out of range", "08:00-25:00", false, "Failed to convert time", {{At(3, 0), true}}},
      {"AM and PM markers", "9:00 AM-5:30 PM", true, "", {{At(17, 0), true}, {At(17, 45), false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRoutingRule routing;
    TWorklistRule worklist;
    std::string error;
    EXPECT_EQ(routing.SetActiveTime(c.text, error), c.ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(routing.ActiveTime(), c.text) << "the text is kept also when it could not be read";
    EXPECT_EQ(routing.HasActiveTime(), c.ok);
    // The worklist rule gets the same time through its rule text. The message about the time has
    // to come through unchanged, not replaced by the general one for a failed rule.
    EXPECT_EQ(worklist.DecodeRule("$ActiveTime=" + c.text, error, nullptr, "en"), c.ok);
    EXPECT_EQ(error, c.error);
    for (const auto& [time, inside] : c.times) {
      // Multiplied by 24, a failure prints the hour of the day instead of a fraction.
      EXPECT_EQ(routing.IsInActivityRange(time), inside) << time * 24;
      EXPECT_EQ(worklist.IsInActivityRange(time), inside) << time * 24;
    }
  }
  // A session format with its own separator.
  TFormatSettings dotted;
  // The settings passed to SetActiveTime decide the separator, so 08.15 reads as a quarter past
  // eight.
  dotted.TimeSeparator = '.';
  TRoutingRule rule;
  std::string error;
  EXPECT_TRUE(rule.SetActiveTime("08.15-09.45", error, &dotted, "en")) << error;
  // The tolerance is in days and amounts to less than a tenth of a millisecond.
  EXPECT_NEAR(rule.StartTime(), At(8, 15), 1e-9);
  EXPECT_NEAR(rule.EndTime(), At(9, 45), 1e-9);
}

TEST_F(RuleText, DecodingIsLinearAndNeverRaises) {
  std::string hostile;
  // About 580,000 characters of empty elements, stray equals signs, repeated weekdays and a tag
  // one digit short. An exception leaving the decoder would fail the test by itself.
  for (int i = 0; i < 30000; ++i) hostile += i % 3 == 0 ? ",,==" : "$Weekdays=1234567,0010001=.";
  TRoutingRule routing;
  TWorklistRule worklist;
  std::string error;
  EXPECT_FALSE(routing.DecodeRule(hostile, error, nullptr, "en"));
  EXPECT_FALSE(worklist.DecodeRule(hostile, error, nullptr, "en"));
  // The length is given because the text starts with a zero byte. Without it the string would be
  // empty, and an empty text decodes successfully.
  EXPECT_FALSE(routing.DecodeRule(std::string("\0\xff=,", 4), error, nullptr, "en"));
}

}  // namespace

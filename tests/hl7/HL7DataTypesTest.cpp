// The HL7 message model: segments from the dictionary, field parsing and
// encoding, escaping, element look-ups, the message type and the TS and DT
// conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "HL7TestMessages.h"
#include "hl7/HL7DataTypes.h"
#include "platform/SqlDateTime.h"

namespace {

using hl7test::Shape;

// Exercises the message model from single elements up to whole messages, then the two date
// conversions. The tests build elements, segments and messages by hand or from text, and compare
// either the encoded text, the structure as Shape prints it, or the address of the element found.
// The five constants are the delimiters passed to each ParseValue call; GetValue takes none and is
// expected to give the same text as EncodeValue with these five. Most tests are tables whose
// SCOPED_TRACE names the failing row. Tests that create segments need the dictionaries, so they
// run on the fixture that loads them.
constexpr char F = '|', C = '^', S = '&', R = '~', E = '\\';

// Loads the dictionaries once, before the first test of the suite, because SetSegmentID takes its
// field definitions from them. The HL7DateTime tests use plain TEST, as they convert only text and
// numbers.
class HL7DataTypesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CreateHL7Dictionaries(); }
};

std::vector<std::int32_t> ItemsOf(const THL7Segment& segment) {
  std::vector<std::int32_t> items;
  for (int i = 0; i < segment.ElementCount(); ++i) items.push_back(segment.GetElement(i).ItemNumber());
  return items;
}

TEST_F(HL7DataTypesTest, SetSegmentIDCreatesTheFieldsOfTheDefinition) {
  THL7Segment pid;
  EXPECT_TRUE(pid.SetSegmentID("PID"));
  ASSERT_EQ(pid.ElementCount(), 39);
  // The item numbers of PID run in four blocks of 27, 3, 8 and 1, which gives the 39 elements. The
  // order matters too, since the whole list is compared.
  std::vector<std::int32_t> expected;
  for (int i = 104; i <= 130; ++i) expected.push_back(i);
  for (int i = 739; i <= 741; ++i) expected.push_back(i);
  for (int i = 1535; i <= 1542; ++i) expected.push_back(i);
  expected.push_back(1840);
  EXPECT_EQ(ItemsOf(pid), expected);
  for (int i = 0; i < pid.ElementCount(); ++i) EXPECT_EQ(pid.GetElement(i).RepetitionCount(), 0);
  // GetField counts from 1 and GetElement from 0, so field 3 is the third item, 104 + 2 = 106.
  // This is also why 39 is already past the end for GetElement while 0 is out of range for
  // GetField.
  EXPECT_EQ(pid.GetField(3).ItemNumber(), 106);
  // Compares addresses: FindElement must return the segment's own element, not an equal one. An
  // item the segment lacks gives null instead of an exception.
  EXPECT_EQ(pid.FindElement(106), &pid.GetField(3));
  EXPECT_EQ(pid.FindElement(1), nullptr);
  EXPECT_THROW(pid.GetElement(39), std::out_of_range);
  EXPECT_THROW(pid.GetField(0), std::out_of_range);

  // A second call appends a second set.
  EXPECT_TRUE(pid.SetSegmentID("PID"));
  EXPECT_EQ(pid.ElementCount(), 78);

  struct TCase {
    const char* name;
    const char* id;
    const char* stored;
  };
  // The definition is looked up with the id exactly as passed, but the id is stored in upper case.
  // "pid" therefore fails and creates no fields, although SegmentID then reads "PID".
  for (const TCase& c : {TCase{"LowerCase", "pid", "PID"}, TCase{"MixedCase", "Msh", "MSH"},
                         TCase{"UnknownZSegment", "ZZZ", "ZZZ"}, TCase{"Empty", "", ""}}) {
    SCOPED_TRACE(c.name);
    THL7Segment segment;
    EXPECT_FALSE(segment.SetSegmentID(c.id));
    EXPECT_EQ(segment.SegmentID(), c.stored);
    EXPECT_EQ(segment.ElementCount(), 0);
  }
}

TEST_F(HL7DataTypesTest, MshDelimiterFieldsAreRaw) {
  THL7Segment msh;
  ASSERT_TRUE(msh.SetSegmentID("MSH"));
  ASSERT_EQ(msh.ElementCount(), 21);
  // Both fields already hold their values after SetSegmentID, without any parsing.
  EXPECT_EQ(msh.GetField(1).GetValue(), "|");
  EXPECT_EQ(msh.GetField(2).GetValue(), "^~\\&");
  // Whatever delimiters are passed: never escaped.
  EXPECT_EQ(msh.GetField(1).EncodeValue('#', '!', '@', '$', '%'), "|");
  EXPECT_EQ(msh.GetField(2).EncodeValue('|', '^', '&', '~', '\\'), "^~\\&");

  // Item 2 makes the element raw, so each delimiter in the text is kept as an ordinary character:
  // one repetition with one component, where item 106 would have split it.
  TCommonHL7FieldElement raw(2);
  raw.ParseValue("^~\\&", F, C, S, R, E);
  ASSERT_EQ(raw.RepetitionCount(), 1);
  EXPECT_EQ(Shape(raw), "[^~\\&]");
  TCommonHL7FieldElement none(1);
  EXPECT_EQ(none.EncodeValue(F, C, S, R, E), "");
  EXPECT_TRUE(none.IsEmptyValue());
}

// Each row gives the text, the structure expected from parsing it and the text encoded again. In a
// shape, brackets hold a component, commas part its subcomponents and ~ parts repetitions:
// "A~B^C&D" becomes "[A]~[B][C,D]".
TEST_F(HL7DataTypesTest, ParseAndEncodeFields) {
  struct TCase {
    const char* name;
    const char* text;
    const char* shape;
    const char* encoded;
  };
  // Parsing does not always round-trip. One empty part at the very end is dropped, so "A^^" keeps
  // a single empty component and encodes as "A^", while empty parts in the middle survive. A pair
  // of quotes means null only when it is the whole repetition. Escape sequences without a
  // delimiter meaning remain text, so encoding escapes their backslashes: "A\F" comes out as
  // "A\E\F".
  const TCase cases[] = {
      {"RepetitionsComponentsSubComponents", "A~B^C&D", "[A]~[B][C,D]", "A~B^C&D"},
      {"NullValue", "\"\"", "NULL", "\"\""},
      {"NullThenValue", "\"\"~X", "NULL~[X]", "\"\"~X"},
      {"NullInsideAComponentIsText", "\"\"^X", "[\"\"][X]", "\"\"^X"},
      {"EscapedComponentSeparatorStaysInItsValue", "A\\S\\B", "[A^B]", "A\\S\\B"},
      {"EmptyMiddleComponent", "DOE^^JOHN", "[DOE][][JOHN]", "DOE^^JOHN"},
      {"EmptyMiddleSubComponent", "A&&B", "[A,,B]", "A&&B"},
      {"OneTrailingComponentSeparatorIsDropped", "A^", "[A]", "A"},
      {"TwoTrailingComponentSeparatorsKeepOneEmpty", "A^^", "[A][]", "A^"},
      {"TrailingRepetitionSeparatorIsDropped", "A~", "[A]", "A"},
      {"EmptyMiddleRepetition", "A~~B", "[A]~~[B]", "A~~B"},
      {"LoneComponentSeparator", "^", "[]", ""},
      {"LoneRepetitionSeparator", "~", "", ""},
      {"EmptyText", "", "", ""},
      {"EscapeCutShortAtTheEnd", "A\\F", "[A\\F]", "A\\E\\F"},
      {"OtherEscapeSequencesStay", "\\H\\bold\\N\\", "[\\H\\bold\\N\\]", "\\E\\H\\E\\bold\\E\\N\\E\\"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TCommonHL7FieldElement element(106);
    element.ParseValue(c.text, F, C, S, R, E);
    EXPECT_EQ(Shape(element), c.shape);
    EXPECT_EQ(element.EncodeValue(F, C, S, R, E), c.encoded);
    EXPECT_EQ(element.GetValue(), c.encoded);
    EXPECT_EQ(element.IsEmptyValue(), element.GetValue().empty());
  }

  // An embedded NUL is a byte like any other.
  TCommonHL7FieldElement nul(106);
  // The length 5 is given explicitly because a view made from the bare literal would end at the
  // NUL, after one character.
  nul.ParseValue(std::string_view("A\0B^C", 5), F, C, S, R, E);
  EXPECT_EQ(nul.GetValue(), std::string("A\0B^C", 5));

  // ParseValue appends; Clear replaces.
  TCommonHL7FieldElement element(106);
  element.AddValue("first");
  element.ParseValue("second~third", F, C, S, R, E);
  EXPECT_EQ(element.GetValue(), "first~second~third");
  element.Clear();
  element.ParseValue("only", F, C, S, R, E);
  EXPECT_EQ(element.GetValue(), "only");
  // Repetitions and components out of range, negative indexes included, give null, whereas a
  // subcomponent out of range throws. Callers have to handle the two differently.
  EXPECT_EQ(element.GetRepetition(1), nullptr);
  EXPECT_EQ(element.GetRepetition(-1), nullptr);
  EXPECT_EQ(element.GetRepetition(0)->GetComponent(1), nullptr);
  EXPECT_THROW(element.GetRepetition(0)->GetComponent(0)->GetSubComponent(1), std::out_of_range);
}

TEST_F(HL7DataTypesTest, ModelBuiltValuesEncodeByCount) {
  // Components present in the model give their separators, trailing ones too.
  TCommonHL7FieldElement name(108);
  name.AddValue("DOE");
  THL7Field* repetition = name.GetRepetition(0);
  // An empty component added by hand counts, so DOE, empty, JOHN, empty encodes with three
  // separators. Parsing "DOE^^JOHN^" would have dropped the last one. GetText skips the empty
  // parts and puts one space between the others.
  repetition->AddComponent(std::make_unique<THL7Component>());
  repetition->AddComponentValue("JOHN");
  repetition->AddComponent(std::make_unique<THL7Component>());
  EXPECT_EQ(name.GetValue(), "DOE^^JOHN^");
  EXPECT_EQ(repetition->GetText(), "DOE JOHN");

  // AddValue stores the text as passed; encoding escapes it.
  TCommonHL7FieldElement escaped(108);
  escaped.AddValue("A|B^C&D~E\\");
  EXPECT_EQ(escaped.GetValue(), "A\\F\\B\\S\\C\\T\\D\\R\\E\\E\\");

  THL7Component component;
  component.AddSubComponent("DOE");
  component.AddSubComponent("");
  component.AddSubComponent("JOHN");
  EXPECT_EQ(component.GetText(), "DOE JOHN");
}

TEST_F(HL7DataTypesTest, EscapeAndUnescape) {
  struct TCase {
    const char* name;
    const char* plain;
    const char* escaped;
    char f, c, s, r, e;
  };
  // Each row is checked in both directions. The letter in a sequence follows the role of the
  // delimiter, not its character: with '!' as field separator and '$' as escape, "a!b" becomes
  // "a$F$b". A backslash is plain text once another escape character is in force.
  const TCase cases[] = {
      {"AllFiveDelimiters", "A|B^C&D~E\\", "A\\F\\B\\S\\C\\T\\D\\R\\E\\E\\", F, C, S, R, E},
      {"NoDelimiters", "plain text", "plain text", F, C, S, R, E},
      {"EscapedEscapeThenF", "\\F\\", "\\E\\F\\E\\", F, C, S, R, E},
      {"OtherEscapeCharacter", "A|B^C#D", "A#F#B#S#C#E#D", F, C, S, R, '#'},
      {"BackslashIsTextUnderOtherEscape", "A\\B", "A\\B", F, C, S, R, '#'},
      {"OtherDelimiters", "a!b@c", "a$F$b$S$c", '!', '@', '*', '%', '$'},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeHL7Text(c.plain, c.f, c.c, c.s, c.r, c.e), c.escaped);
    EXPECT_EQ(UnescapeHL7Text(c.escaped, c.f, c.c, c.s, c.r, c.e), c.plain);
  }

  struct TUnescapeCase {
    const char* name;
    const char* text;
    const char* plain;
  };
  // These rows run in one direction only. In the first, "\E\" becomes a backslash and scanning
  // goes on behind it, at "F\". Reading the result again would take the new "\F\" for a field
  // separator and give "|".
  const TUnescapeCase unescapes[] = {
      {"ResumesAfterAReplacedSequence", "\\E\\F\\", "\\F\\"},
      {"HighlightingStays", "\\H\\x\\N\\", "\\H\\x\\N\\"},
      {"HexadecimalDataStays", "\\X0D\\", "\\X0D\\"},
      {"CutShortAtTheEnd", "\\F", "\\F"},
      {"LoneEscape", "\\", "\\"},
      {"TwoEscapes", "\\\\", "\\\\"},
      {"DefaultSequencesAreTextUnderOtherEscape", "\\F\\", "\\F\\"},
  };
  for (const TUnescapeCase& c : unescapes) {
    SCOPED_TRACE(c.name);
    // The escape character follows from the name of the case: '#' if it contains "OtherEscape", a
    // backslash otherwise. Renaming a row can thus change what it tests.
    char e = std::string_view(c.name).find("OtherEscape") == std::string_view::npos ? E : '#';
    EXPECT_EQ(UnescapeHL7Text(c.text, F, C, S, R, e), c.plain);
  }
}

// Builds a segment from pairs of field number, counted from 1, and encoded text. The id has to be
// in the dictionary, because an unknown one leaves the segment without fields to parse into.
std::unique_ptr<THL7Segment> Segment(const char* id,
                                     std::initializer_list<std::pair<int, const char*>> fields) {
  auto segment = std::make_unique<THL7Segment>();
  segment->SetSegmentID(id);
  for (const auto& [number, text] : fields) segment->GetField(number).ParseValue(text, F, C, S, R, E);
  return segment;
}

TEST_F(HL7DataTypesTest, FindElementWithAndWithoutTheNonEmptyFlag) {
  THL7Message message;
  message.AddSegment(Segment("MSH", {{9, "ORM^O01"}}));
  message.AddSegment(Segment("ORC", {{1, "NW"}}));      // ORC-2 (216) empty
  message.AddSegment(Segment("OBR", {{2, "P-OBR"}}));   // OBR-2 (216)
  message.AddSegment(Segment("NTE", {}));               // no 216
  message.AddSegment(Segment("OBX", {{5, "\"\""}}));    // OBX-5 (573) null
  message.AddSegment(Segment("OBX", {{5, "second"}}));  // OBX-5 again
  auto pid = Segment("PID", {});
  pid->GetField(5).ParseValue("^", F, C, S, R, E);  // one empty component: encodes empty
  message.AddSegment(std::move(pid));
  message.AddSegment(Segment("PID", {{5, "DOE"}}));

  const THL7Segment& orc = message.GetSegment(1);
  const THL7Segment& obr = message.GetSegment(2);
  struct TCase {
    const char* name;
    std::int32_t item;
    bool nonEmpty;
    const TCommonHL7FieldElement* expected;
  };
  // Expected results are addresses inside the message, so the segment order above is part of the
  // test. Item 216 is in ORC and OBR: the plain search stops at the empty ORC-2, the non-empty one
  // goes on to OBR-2. A null counts as a value, so the OBX at index 4 wins over "second" at 5.
  // Item 120 exists in both PID segments but is empty in each, hence null.
  const TCase cases[] = {
      {"FirstInMessageOrder", 216, false, &orc.GetField(2)},
      {"EmptyPassedOver", 216, true, &obr.GetField(2)},
      {"NullCountsAsNotEmpty", 573, true, &message.GetSegment(4).GetField(5)},
      {"EmptyComponentIsEmpty", 108, true, &message.GetSegment(7).GetField(5)},
      {"NoSegmentQualifies", 120, true, nullptr},
      {"NoElementAtAll", 99999, false, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message.FindElement(c.item, c.nonEmpty), c.expected);
  }
  EXPECT_EQ(message.FindSegment("OBR"), &obr);
  EXPECT_EQ(message.FindSegment("obr"), nullptr);
  EXPECT_THROW(message.GetSegment(8), std::out_of_range);
  // The references orc and obr and the pointers in the table lead into the message's segments, so
  // all checks that use them come before Clear.
  message.Clear();
  EXPECT_EQ(message.SegmentCount(), 0);
  EXPECT_EQ(message.FindElement(216, false), nullptr);
}

TEST_F(HL7DataTypesTest, MessageTypeAndTriggerEvent) {
  struct TCase {
    const char* name;
    const char* msh9;  // nullptr: no MSH at all
    const char* type;
    const char* event;
  };
  // Type and event are the first two components of the first repetition of MSH-9, put in upper
  // case; a third component is ignored. An empty first repetition is not skipped in favour of the
  // second. Null, an empty field and a message without MSH all give empty strings, and
  // subcomponents are joined with a space.
  const TCase cases[] = {
      {"Both", "adt^a01^ADT_A01", "ADT", "A01"},
      {"TypeOnly", "ORU", "ORU", ""},
      {"EmptyType", "^O01", "", "O01"},
      {"EmptyField", "", "", ""},
      {"NullField", "\"\"", "", ""},
      {"SecondRepetitionNotRead", "~ADT^A08", "", ""},
      {"SubComponentsJoined", "OR&U^R&01", "OR U", "R 01"},
      {"NoMsh", nullptr, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    THL7Message message;
    if (c.msh9 != nullptr) message.AddSegment(Segment("MSH", {{9, c.msh9}}));
    message.AddSegment(Segment("PID", {{3, "X"}}));
    EXPECT_EQ(message.GetMessageType(), c.type);
    EXPECT_EQ(message.GetTriggerEvent(), c.event);
  }
}

// Builds the expected value as a day count plus the time as a fraction of a day. Before day 0 the
// conversions count the fraction forward from the whole day: -1.25 is day -1, 29 December 1899, at
// 06:00. Adding the fraction here would give -0.75 for that moment, so the BeforeTheEpoch rows
// state -1.25 directly.
double At(int y, int mo, int d, int h, int mi, double s) {
  return static_cast<double>(platform::CivilToDays(y, mo, d)) + (h * 3600 + mi * 60 + s) / 86400.0;
}

TEST(HL7DateTime, DateTimeToTS) {
  struct TCase {
    const char* name;
    double value;
    const char* ts;
    const char* dt;
  };
  // The time is rounded to four decimals of a second before it is split up, so 59.99997 seconds on
  // 31 December carries through to the next year. The DT column shows that the plain date follows
  // the same rounding.
  const TCase cases[] = {
      {"Milliseconds", At(2024, 3, 15, 14, 7, 9.123), "20240315140709.1230", "20240315"},
      {"RoundsUpIntoTheSeconds", At(2024, 3, 15, 14, 7, 9.99996), "20240315140710.0000", "20240315"},
      {"CarriesIntoTheNextYear", At(2024, 12, 31, 23, 59, 59.99997), "20250101000000.0000", "20250101"},
      {"RoundsDown", At(2024, 3, 15, 14, 7, 9.00004), "20240315140709.0000", "20240315"},
      {"Midnight", At(2000, 2, 29, 0, 0, 0), "20000229000000.0000", "20000229"},
      {"BeforeTheEpoch", -1.25, "18991229060000.0000", "18991229"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DateTimeToHL7TS(c.value), c.ts);
    EXPECT_EQ(DateToHL7DT(c.value), c.dt);
  }
}

TEST(HL7DateTime, TSToDateTime) {
  // One microsecond as a fraction of a day. Doubles near day 45,000 lie about 0.63 microseconds
  // apart, so a sum computed another way may differ in its last bit and needs this tolerance.
  constexpr double kMicro = 1.0 / 86400e6;
  struct TCase {
    const char* name;
    const char* text;
    bool withFraction;
    double expected;
  };
  // Parts left out take their lowest value, so "2024" is midnight on 1 January. An offset is
  // dropped, not applied: 14:07 stays 14:07 with +0100.
  const TCase cases[] = {
      {"YearOnly", "2024", false, At(2024, 1, 1, 0, 0, 0)},
      {"DownToTheMinute", "202403151407", false, At(2024, 3, 15, 14, 7, 0)},
      {"FractionWithFlag", "20240315140709.12", true, At(2024, 3, 15, 14, 7, 9.12)},
      {"FractionWithoutFlag", "20240315140709.12", false, At(2024, 3, 15, 14, 7, 9)},
      {"PlusOffsetIgnored", "202403151407+0100", false, At(2024, 3, 15, 14, 7, 0)},
      {"MinusOffsetIgnored", "20240315140709.5-0500", true, At(2024, 3, 15, 14, 7, 9.5)},
      {"FractionCutAtSixDigits", "20240315140709.1234567", true, At(2024, 3, 15, 14, 7, 9.123456)},
      {"EmptyFraction", "20240315140709.", true, At(2024, 3, 15, 14, 7, 9)},
      {"LeapDay", "20000229", false, At(2000, 2, 29, 0, 0, 0)},
      {"BeforeTheEpoch", "18991229060000", false, -1.25},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(HL7TSToDateTime(c.text, c.withFraction), c.expected, kMicro);
  }
  EXPECT_EQ(HL7TSToDateTime("202403151407+0100", false), HL7TSToDateTime("202403151407", false));
  // Without the flag the result holds whole seconds.
  double whole = HL7TSToDateTime("20240315140709.12", false);
  EXPECT_EQ(DateTimeToHL7TS(whole), "20240315140709.0000");
  EXPECT_EQ(DateTimeToHL7TS(HL7TSToDateTime("20240315140709.12", true)), "20240315140709.1200");
}

TEST(HL7DateTime, TSToDateTimeErrors) {
  struct TCase {
    const char* name;
    const char* text;
    bool withFraction;
    const char* message;
  };
  // The messages show how the text is taken apart. An offset is removed first, so "+0100" fails
  // just like empty text. A fraction is padded to six digits before it is converted, which turns
  // "1x" into "1x0000". A part that is cut short shows as 0, as the day in "2024031" does, and is
  // refused.
  const TCase cases[] = {
      {"Empty", "", false, "\"\" is an invalid integer"},
      {"NonNumericYear", "20x4", false, "\"20x4\" is an invalid integer"},
      {"NonNumericHour", "20240315ab", false, "\"ab\" is an invalid integer"},
      {"NonNumericFraction", "20240315140709.1x", true, "\"1x0000\" is an invalid integer"},
      {"SingleDayDigit", "2024031", false, "2024-3-0 is not a valid date specification"},
      {"ShortYear", "202", false, "0-1-1 is not a valid date specification"},
      {"MonthThirteen", "202413", false, "2024-13-1 is not a valid date specification"},
      {"NoFebruary30", "20240230", false, "2024-2-30 is not a valid date specification"},
      {"NotALeapYear", "19000229", false, "1900-2-29 is not a valid date specification"},
      {"Hour24", "2024031524", false, "24:0:0.0 is not a valid time specification"},
      {"Second60", "20240315235960", false, "23:59:60.0 is not a valid time specification"},
      {"SecondCutShort", "2024031523595", false, "23:59:0.0 is not a valid time specification"},
      {"OnlyAnOffset", "+0100", false, "\"\" is an invalid integer"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_THROW could not compare the message text. ADD_FAILURE is reached only if the call
    // returns normally.
    try {
      HL7TSToDateTime(c.text, c.withFraction);
      ADD_FAILURE() << "no error";
    } catch (const EHL7ConvertError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST_F(HL7DataTypesTest, ParsedMessageReadsBack) {
  const std::string text =
      "MSH|^~\\&|SEND|FAC|RECV|FAC|20240315140709||ORM^O01|MSG1|P|2.5\r"
      "PID|||P1^^^HOSP~P2||DOE^^JOHN||19700101|M\r"
      "ORC|NW|PLACER1\r"
      "OBR|1|PLACER1||CT^Chest\r"
      "ZXY|custom|fields\r";
  auto message = hl7test::ReadEr7(text);
  ASSERT_EQ(message->SegmentCount(), 5);
  EXPECT_EQ(message->GetMessageType(), "ORM");
  EXPECT_EQ(message->GetTriggerEvent(), "O01");
  EXPECT_EQ(message->FindElement(106, true)->GetRepetition(1)->GetText(), "P2");
  EXPECT_EQ(message->FindElement(108, true)->GetRepetition(0)->GetText(), "DOE JOHN");
  const THL7Segment* z = message->FindSegment("ZXY");
  ASSERT_NE(z, nullptr);
  // ZXY has no definition, so its elements come from the text alone: two fields, two elements.
  EXPECT_EQ(z->ElementCount(), 2);
  EXPECT_EQ(z->GetElement(1).GetValue(), "fields");
  // Trailing empty fields of known segments come out as separators.
  std::string written = hl7test::Er7Text(*message);
  EXPECT_EQ(written.substr(0, text.find('\r')), text.substr(0, text.find('\r')));
  // ORC is defined with 30 fields and the text fills two, so 28 further separators follow. The MSH
  // comparison above is cut to the length of the input line for the same reason.
  EXPECT_NE(written.find("\rORC|NW|PLACER1" + std::string(28, '|') + "\r"), std::string::npos);
  // The written text already has all its trailing separators, so reading and writing it once more
  // must change nothing.
  EXPECT_EQ(hl7test::Er7Text(*hl7test::ReadEr7(written)), written);
}

}  // namespace

// ER7 text to the message model and back: the reader's grammar, statuses
// and error texts, the writer's delimiters, escapes and failures, the MSH-18
// conversions, a 20 MB field, and arbitrary bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HL7TestMessages.h"
#include "hl7/HL7Reader.h"
#include "hl7/HL7Writer.h"

namespace {

using hl7test::Shape;

class HL7ReaderWriterTest : public ::testing::Test {
 protected:
  // Segments take their fields from the dictionaries, so these must exist before the first message
  // is read or built.
  static void SetUpTestSuite() { CreateHL7Dictionaries(); }
};

// "PID-3": field 3 of the first PID segment; "MSH-3": field 3 of MSH.
std::string FieldShape(const THL7Message& message, const std::string& path) {
  // The ID is the first three characters and the number starts behind the dash: "PID-40" gives PID
  // and 40.
  const std::string id = path.substr(0, 3);
  const int number = std::stoi(path.substr(4));
  const THL7Segment* segment = message.FindSegment(id);
  if (segment == nullptr) return "<no " + id + ">";
  // A field number past the end gets a text of its own, so a missing field is not mistaken for an
  // empty one, whose shape is "".
  if (number > segment->ElementCount()) return "<no field>";
  return Shape(segment->GetField(number));
}

struct TReadCase {
  const char* name;
  std::string text;
  // 0 for success and 2 for failure, the two values the reader returns in these tests.
  int status;
  const char* errorText;
  // Counted after failures as well, since a failed read leaves in the message what it had added
  // until then.
  int segments;
  // In a shape each component has its brackets, commas part subcomponents and ~ parts repetitions:
  // a&&b^c is [a,,b][c]. A field that is just two quotes is NULL, while the same quotes beside
  // another component stay text.
  std::vector<std::pair<const char*, const char*>> fields;  // path, shape
};

std::string Repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

TEST_F(HL7ReaderWriterTest, ReadsSegmentsFieldsAndFailures) {
  // The table keeps pointers into this string, so it has to be declared before the table and live
  // as long.
  const std::string kUnknown = "Error while loading field elements for segment.";
  const TReadCase cases[] = {
      {"TwoSegmentsWithCRLF",
       "MSH|^~\\&|A|B\r\nPID|1||X\r\n",
       0,
       "",
       2,
       {{"MSH-3", "[A]"}, {"MSH-4", "[B]"}, {"PID-1", "[1]"}, {"PID-2", ""}, {"PID-3", "[X]"}}},
      {"LowerCaseFirstSegment", "msh|^~\\&|A\rPID|1\r", 0, "", 2, {{"MSH-3", "[A]"}, {"PID-1", "[1]"}}},
      {"LastSegmentWithoutCR", "MSH|^~\\&|A\rPID|1", 0, "", 2, {{"PID-1", "[1]"}}},
      {"LFAloneEndsNoSegment", "MSH|^~\\&|A\nPID|1\r", 0, "", 1, {{"MSH-3", "[A\nPID]"}, {"MSH-4", "[1]"}}},
      {"OwnFieldSeparator", "MSH*^~\\&*A*B|C\rPID*1**X\r", 0, "", 2, {{"MSH-4", "[B|C]"}, {"PID-3", "[X]"}}},
      {"RepetitionsAndComponents",
       "MSH|^~\\&|A\rPID|a~|~a|a^^b|a&&b^c|\r",
       0,
       "",
       2,
       {{"PID-1", "[a]"}, {"PID-2", "~[a]"}, {"PID-3", "[a][][b]"}, {"PID-4", "[a,,b][c]"}, {"PID-5", ""}}},
      {"NullValues",
       "MSH|^~\\&|A\rPID|\"\"|\"\"^x|a~\"\"\r",
       0,
       "",
       2,
       {{"PID-1", "NULL"}, {"PID-2", "[\"\"][x]"}, {"PID-3", "[a]~NULL"}}},
      {"Escapes",
       "MSH|^~\\&|A\rPID|a\\F\\b|\\E\\F\\|\\X0D\\|\\S\\\\T\\\\R\\\r",
       0,
       "",
       2,
       {{"PID-1", "[a|b]"}, {"PID-2", "[\\F\\]"}, {"PID-3", "[\\X0D\\]"}, {"PID-4", "[^&~]"}}},
      {"OwnEscapeCharacter",
       "MSH|^~#&|A\rPID|#E#|\\E\\|a#F#b\r",
       0,
       "",
       2,
       {{"MSH-2", "[^~\\&]~[^~#&]"}, {"PID-1", "[#]"}, {"PID-2", "[\\E\\]"}, {"PID-3", "[a|b]"}}},
      {"ExtraFieldsOfMSH",
       "MSH|^~\\&" + Repeat("|f", 19) + "|x22|x23|x24|x25\r",
       0,
       "",
       1,
       {{"MSH-21", "[f]"}, {"MSH-22", "[x22]"}, {"MSH-25", "[x25]"}}},
      {"ExtraFieldsOfPID", "MSH|^~\\&|A\rPID" + Repeat("|", 39) + "|x40\r", 0, "", 2, {{"PID-40", "[x40]"}}},
      {"KnownZSegment", "MSH|^~\\&|A\rZDS|1\r", 0, "", 2, {{"ZDS-1", "[1]"}}},
      {"Empty", "", 2, "MSH segement not found.", 0, {}},
      {"ShortFirstSegment", "MSH\rPID|1\r", 2, "MSH segement not found.", 0, {}},
      {"FirstSegmentNotMSH", "PID|^~\\&|A\r", 2, "Unexpected segment header.", 0, {}},
      {"ThreeEncodingCharacters", "MSH|^~\\|A\r", 2, "Field \"Encoding Characters\" not found.", 1, {}},
      {"NoEncodingCharacters", "MSH|\r", 2, "Field \"Encoding Characters\" not found.", 1, {}},
      {"BlankLine", "MSH|^~\\&|A\r\rPID|1\r", 2, "Segment too short.", 1, {}},
      {"TwoBlankLines", "MSH|^~\\&|A\r\n\r\n", 2, "Segment too short.", 1, {}},
      {"LowerCaseLaterSegment", "MSH|^~\\&|A\rpid|1\r", 2, kUnknown.c_str(), 2, {}},
      {"UnknownZSegment", "MSH|^~\\&|A\rZXX|1\rPID|1\r", 2, kUnknown.c_str(), 2, {}},
  };
  // In the failing cases the count shows where reading stopped. A segment with an unknown ID is
  // already in the message when it fails, giving 2, while a blank line adds nothing, giving 1.
  for (const TReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    THL7Message message;
    THL7Reader reader;
    EXPECT_EQ(reader.Read(c.text, message), c.status);
    EXPECT_EQ(reader.Status(), c.status);
    EXPECT_EQ(reader.ErrorText(), c.errorText);
    EXPECT_EQ(message.SegmentCount(), c.segments);
    for (const auto& [path, shape] : c.fields) EXPECT_EQ(FieldShape(message, path), shape) << path;
  }
}

TEST_F(HL7ReaderWriterTest, ReadingAppendsAndTakesEachMessagesDelimiters) {
  THL7Message message;
  THL7Reader reader;
  // The characters after the field separator are component, repetition, escape and subcomponent,
  // in that order.
  ASSERT_EQ(reader.Read("MSH*!~#@*A\r", message), 0);
  EXPECT_EQ(reader.Delimiters().FieldSep, '*');
  EXPECT_EQ(reader.Delimiters().ComponentSep, '!');
  EXPECT_EQ(reader.Delimiters().RepetitionSep, '~');
  EXPECT_EQ(reader.Delimiters().EscapeChar, '#');
  EXPECT_EQ(reader.Delimiters().SubComponentSep, '@');
  ASSERT_EQ(reader.Read("MSH|^~\\&|B\r", message), 0);
  EXPECT_EQ(reader.Delimiters().FieldSep, '|');
  // The second read added its MSH to the same message instead of replacing the first, while the
  // delimiters are those of the latest text.
  EXPECT_EQ(message.SegmentCount(), 2);
}

struct TWriteCase {
  const char* name;
  std::string read;                                      // text read into the message first
  std::vector<std::pair<const char*, std::string>> set;  // field path, value stored as is
  std::string written;
};

std::string Bars(int count) { return std::string(static_cast<std::size_t>(count), '|'); }

TEST_F(HL7ReaderWriterTest, WritesEveryFieldWithTheMessagesDelimiters) {
  // MSH has 21 fields and PID 39: every one is written, trailing empty ones
  // included.
  const std::string msh = "MSH|^~\\&|A|B";
  // A and B are MSH-3 and MSH-4, so 17 separators stand for the fields 5 to 21. The PID counts
  // follow the same way: after three fields 36 remain of 39.
  const std::string mshRest = Bars(17);
  // In the case with its own delimiters, #F# is read as that message's field separator, an
  // asterisk, and written plainly because it is no delimiter among the defaults. The backslash was
  // plain data there and now becomes \E\. An empty repetition between two others is kept.
  const TWriteCase cases[] = {
      {"ReadAndWrittenBack",
       "MSH|^~\\&|A|B\r\nPID|1||X\r\n",
       {},
       msh + mshRest + "\rPID|1||X" + Bars(36) + "\r"},
      {"EscapedValue",
       "MSH|^~\\&|A|B\rPID\r",
       {{"PID-5", "a|b^c&d~e\\f"}},
       msh + mshRest + "\rPID" + Bars(4) + "|a\\F\\b\\S\\c\\T\\d\\R\\e\\E\\f" + Bars(34) + "\r"},
      {"NullAndRepetitions",
       "MSH|^~\\&|A|B\rPID|\"\"|a~~b|\"\"^x\r",
       {},
       msh + mshRest + "\rPID|\"\"|a~~b|\"\"^x" + Bars(36) + "\r"},
      {"ReadWithOwnDelimitersIsWrittenWithDefaults",
       "MSH*^~#&*A*B\rPID*#E#\\x*a#F#b\r",
       {},
       msh + mshRest + "\rPID|#\\E\\x|a*b" + Bars(37) + "\r"},
      {"ExtraFields",
       "MSH|^~\\&|A|B\rPID" + Bars(39) + "|x40\r",
       {},
       msh + mshRest + "\rPID" + Bars(40) + "x40\r"},
  };
  for (const TWriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    THL7Message message;
    THL7Reader reader;
    ASSERT_EQ(reader.Read(c.read, message), 0) << reader.ErrorText();
    for (const auto& [path, value] : c.set) {
      THL7Segment* segment = message.FindSegment(std::string(path).substr(0, 3));
      TCommonHL7FieldElement& element = segment->GetField(std::stoi(std::string(path).substr(4)));
      // AddValue does not parse, so the delimiters in the value remain text and it is the writer
      // that must escape them.
      element.Clear();
      element.AddValue(value);
    }
    THL7Writer writer;
    std::string out;
    EXPECT_EQ(writer.Write(message, out), 0);
    EXPECT_EQ(writer.ErrorText(), "");
    EXPECT_EQ(out, c.written);
    // What was written reads back to the same text.
    THL7Message again;
    // The same reader serves again, though it may still hold other delimiters from the first text;
    // each read takes them anew from MSH.
    ASSERT_EQ(reader.Read(out, again), 0);
    std::string twice;
    ASSERT_EQ(writer.Write(again, twice), 0);
    EXPECT_EQ(twice, out);
  }
}

TEST_F(HL7ReaderWriterTest, WritesWithTheDelimitersOfAModelMessage) {
  THL7Message message;
  auto msh = std::make_unique<THL7Segment>();
  ASSERT_TRUE(msh->SetSegmentID("MSH"));
  // The writer takes its delimiters from MSH-1 and MSH-2. Both are cleared first so that they hold
  // one value each.
  msh->GetField(1).Clear();
  msh->GetField(1).AddValue("*");
  msh->GetField(2).Clear();
  msh->GetField(2).AddValue("!~#@");
  msh->GetField(3).AddValue("A#B*C!D");
  message.AddSegment(std::move(msh));
  THL7Writer writer;
  // Write appends to the string it is given; the prefix shows that earlier content survives.
  std::string out = "kept:";
  ASSERT_EQ(writer.Write(message, out), 0);
  // The escape letters stay the same but stand between # characters: # becomes #E#, * becomes #F#
  // and ! becomes #S#. After MSH-3, 18 empty fields remain of 21.
  EXPECT_EQ(out, "kept:MSH*!~#@*A#E#B#F#C#S#D" + std::string(18, '*') + "\r");
  EXPECT_EQ(writer.Delimiters().EscapeChar, '#');

  // The reader takes it back with the same delimiters.
  THL7Message again;
  THL7Reader reader;
  // Five characters are cut off, the length of "kept:", because the text must begin with MSH.
  ASSERT_EQ(reader.Read(out.substr(5), again), 0);
  EXPECT_EQ(FieldShape(again, "MSH-3"), "[A#B*C!D]");
}

TEST_F(HL7ReaderWriterTest, WritingFailsWithTheSegmentsBeforeInTheOutput) {
  {
    THL7Message message;
    auto pid = std::make_unique<THL7Segment>();
    ASSERT_TRUE(pid->SetSegmentID("PID"));
    message.AddSegment(std::move(pid));
    THL7Writer writer;
    std::string out;
    EXPECT_EQ(writer.Write(message, out), 2);
    EXPECT_EQ(writer.ErrorText(), "First segment not \"MSH\".");
    // The order of segments is checked before anything is written.
    EXPECT_EQ(out, "");
  }
  {
    THL7Message message;
    THL7Reader reader;
    ASSERT_EQ(reader.Read("MSH|^~\\&|A\r", message), 0);
    message.AddSegment(std::make_unique<THL7Segment>());  // no ID, no fields
    auto pid = std::make_unique<THL7Segment>();
    ASSERT_TRUE(pid->SetSegmentID("PID"));
    message.AddSegment(std::move(pid));
    THL7Writer writer;
    std::string out;
    EXPECT_EQ(writer.Write(message, out), 2);
    EXPECT_EQ(writer.ErrorText(), "Segment is empty.");
    // The header is complete with its 18 empty fields, and the valid PID behind the empty segment
    // is missing. A caller has to look at the status, since the output alone looks like a message.
    EXPECT_EQ(out, "MSH|^~\\&|A" + Bars(18) + "\r");
  }
}

struct TCharsetCase {
  const char* msh18;
  const char* sample;    // UTF-8, written as PID-5
  // A std::string because the UTF-16 and UTF-32 bytes contain zeros, at which a plain C string
  // would end.
  std::string expected;  // the bytes of "|", the sample, "|" in the target set
};

TEST_F(HL7ReaderWriterTest, ConvertsIntoTheCharacterSetOfMSH18) {
  using namespace std::string_literals;
  // The bars around each sample show whether the delimiters are converted too: in UTF-16 and
  // UTF-32 they take two and four bytes, low byte first. Sets without a converter fall back to
  // Latin-1, where é is E9 and the euro sign, which Latin-1 lacks, becomes "?".
  const TCharsetCase cases[] = {
      {"8859/1", "é", "|\xE9|"},
      {"8859/15", "€", "|\xA4|"},
      {"8859/2", "Ł", "|\xA3|"},
      {"8859/3", "Ħ", "|\xA1|"},
      {"8859/4", "ĸ", "|\xA2|"},
      {"8859/5", "Ж", "|\xB6|"},
      {"8859/6", "ش", "|\xD4|"},
      {"8859/7", "Ω", "|\xD9|"},
      {"8859/8", "א", "|\xE0|"},
      {"8859/9", "ğ", "|\xF0|"},
      {"ASCII", "é", "|\xE9|"},
      {"BIG-5", "中", "|\xA4\xA4|"},
      {"CNS 11643-1992", "é€", "|\xE9?|"},
      {"GB 18030-2000", "中", "|\xD6\xD0|"},
      {"ISO IR14", "¥", "|\\E\\|"},  // 5C, the escape character, escaped
      {"ISO IR159", "丂", "|\x1B$(D0!\x1B(B|"},
      {"ISO IR6", "Aé", "|A?|"},
      {"ISO IR87", "日", "|\x1B$BF\\F\\\x1B(B|"},  // its second byte is "|", escaped
      {"JAS2020", "é", "|\xE9|"},
      {"JIS X 0202", "日", "|\x1B$BF\\F\\\x1B(B|"},  // its second byte is "|", escaped
      {"KS X 1001", "한", "|\xC7\xD1|"},
      {"UNICODE", "€", "|\0\xAC\x20|\0"s},
      {"UNICODE UTF-16", "€", "|\0\xAC\x20|\0"s},
      {"UNICODE UTF-32", "€", "|\0\0\0\xAC\x20\0\0|\0\0\0"s},
      {"UNICODE UTF-8", "€", "|\xE2\x82\xAC|"},
      {"NO-SUCH-SET", "é€", "|\xE9?|"},  // not in the table, unknown to iconv
  };
  std::set<std::string> covered;
  for (const TCharsetCase& c : cases) {
    SCOPED_TRACE(c.msh18);
    covered.insert(c.msh18);
    THL7Message message;
    THL7Reader reader;
    ASSERT_EQ(reader.Read("MSH|^~\\&|A\rPID\r", message), 0);
    message.FindSegment("PID")->GetField(5).AddValue(c.sample);
    THL7Writer writer;
    std::string out;
    ASSERT_EQ(writer.Write(message, out, c.msh18), 0);
    // Write enters the character set in the message itself, not only in the output.
    EXPECT_EQ(FieldShape(message, "MSH-18"), std::string("[") + c.msh18 + "]");
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
  }
  // Goes through the real table, so a row added there fails here until it gets a case above.
  for (const THL7CharsetName& row : HL7CharsetNames) {
    SCOPED_TRACE(std::string(row.HL7Name));
    EXPECT_TRUE(covered.count(std::string(row.HL7Name))) << "no case";
    // Every row with a converter name converts under it, never as Latin-1
    // for want of a name iconv opens.
    if (!row.ConverterName.empty()) {
      EXPECT_EQ(HL7CharsetConverterName(row.HL7Name), row.ConverterName);
    }
  }
  // There is no converter of its own for this name, so Latin-1 is used, in line with the E9
  // expected for it above.
  EXPECT_EQ(HL7CharsetConverterName("JAS2020"), "ISO-8859-1");
  EXPECT_EQ(HL7CharsetConverterName("UTF-8"), "UTF-8");  // not in the table: used as it stands
}

TEST_F(HL7ReaderWriterTest, ReadsBackWhatItWroteInEachCharacterSet) {
  // Texts are encoded before escaping and decoded after unescaping: a
  // JIS or Big5 byte equal to a delimiter never splits a field.
  const char* const sets[] = {"8859/1", "8859/5", "ISO IR87", "BIG-5", "KS X 1001", "UNICODE UTF-8"};
  // Runs parallel to sets, so the two must keep the same length and order. The texts are UTF-8
  // bytes. The first is split before "e" because a hexadecimal escape takes in every hex digit
  // that follows, and \x9Fe would be one number.
  const char* const names[] = {
      "Gr\xC3\xB6\xC3\x9F"
      "e^K\xC3\xA4the",
      "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD",
      "\xE6\x97\xA5^\xE5\xB1\xB1\xE7\x94\xB0",
      "\xE5\x8A\x9F^\xE4\xB8\xAD",
      "\xED\x95\x9C",
      "\xE2\x82\xAC|~"};
  for (std::size_t i = 0; i < std::size(sets); ++i) {
    SCOPED_TRACE(sets[i]);
    THL7Message message;
    THL7Reader reader;
    ASSERT_EQ(reader.Read("MSH|^~\\&|A\rPID\r", message), 0);
    // Parsed rather than added, so that ^ really parts the components.
    message.FindSegment("PID")->GetField(5).ParseValue(names[i], '|', '^', '&', '~', '\\');
    // Taken from the parsed field and not from names, so both sides of the later comparison have
    // gone through the model.
    const std::string sent = message.FindSegment("PID")->GetField(5).GetValue();
    THL7Writer writer;
    std::string out;
    ASSERT_EQ(writer.Write(message, out, sets[i]), 0);
    THL7Message back;
    // The reader splits the raw bytes and leaves the texts in the sender's set. In Big5 the second
    // byte of 功 is 5C, the escape character; it arrives escaped, and decoding before unescaping
    // would meet a broken character.
    ASSERT_EQ(THL7Reader().Read(out, back), 0) << out;
    const std::string iconvName = HL7CharsetReadName(sets[i]);
    ASSERT_FALSE(iconvName.empty());
    EXPECT_TRUE(DecodeHL7Texts(back, iconvName));
    EXPECT_EQ(back.FindSegment("PID")->GetField(5).GetValue(), sent) << out;
    EXPECT_EQ(back.FindSegment("MSH")->GetField(18).GetValue(), sets[i]);
  }
  // Bytes the declared set cannot read are reported.
  THL7Message latin;
  // FC cannot begin a character in UTF-8, so decoding this Latin-1 name must report failure.
  ASSERT_EQ(THL7Reader().Read("MSH|^~\\&|A\rPID|1||||M\xFCller\r", latin), 0);
  EXPECT_FALSE(DecodeHL7Texts(latin, "UTF-8"));
}

TEST_F(HL7ReaderWriterTest, CharacterSetNames) {
  // An empty result means that there is no set to read with. Writing is more lenient: JAS2020 goes
  // out as Latin-1 but has no name for reading.
  const std::pair<const char*, const char*> reading[] = {
      {"8859/1", "ISO-8859-1"}, {"ISO IR87", "ISO-2022-JP-2"}, {"UNICODE UTF-8", "UTF-8"},
      {"UTF-8", "UTF-8"},  // not in the table, but iconv reads it
      {"JAS2020", ""},          {"CNS 11643-1992", ""},        {"NO-SUCH-SET", ""},
  };
  for (const auto& [hl7, iconv] : reading) EXPECT_EQ(HL7CharsetReadName(hl7), iconv) << hl7;
  // A partner's forced set, as an HL7 partner's page or a DICOM node's
  // stores it, names MSH-18; a set without an HL7 name goes out as UTF-8.
  const std::pair<const char*, const char*> declaring[] = {
      {"ISO-8859-1", "8859/1"},   {"ISO-8859-15", "8859/15"},    {"ISO-IR-100", "8859/1"},
      {"ISO_IR 144", "8859/5"},   {"ISO-2022-JP-2", "ISO IR87"}, {"EUC-KR", "KS X 1001"},
      {"UTF-8", "UNICODE UTF-8"}, {"", "UNICODE UTF-8"},         {"SJIS", "UNICODE UTF-8"},
  };
  for (const auto& [iconv, hl7] : declaring) EXPECT_EQ(HL7CharsetForIconvName(iconv), hl7) << iconv;
}

TEST_F(HL7ReaderWriterTest, ATwentyMegabyteFieldReadsAndWritesBack) {
  // Base64 of a PDF in OBX-5: splitting or copying from the front would be
  // quadratic and never end here.
  std::string payload(20 << 20, 'A');
  for (std::size_t i = 0; i < payload.size(); i += 77) payload[i] = '/';
  // The second OBX makes the reader go on behind the large field.
  const std::string text = "MSH|^~\\&|A\rOBX|1|ED|PDF||^AP^^Base64^" + payload + "\rOBX|2|TX|||done\r";
  THL7Message message;
  THL7Reader reader;
  ASSERT_EQ(reader.Read(text, message), 0);
  const THL7Segment& obx = message.GetSegment(1);
  // Fields are numbered from 1, but repetitions, components and subcomponents from 0. The first
  // component is empty, so the data in fifth place has index 4.
  EXPECT_EQ(obx.GetField(5).GetRepetition(0)->GetComponent(4)->GetSubComponent(0).size(), payload.size());
  THL7Writer writer;
  std::string out;
  ASSERT_EQ(writer.Write(message, out), 0);
  EXPECT_NE(out.find("|^AP^^Base64^" + payload + "|"), std::string::npos);
  // The output is longer because the empty trailing fields are written out.
  EXPECT_GT(out.size(), text.size());
}

TEST_F(HL7ReaderWriterTest, ArbitraryBytesGiveAStatusAndOneOfTheTexts) {
  // The closed list of texts Read may leave behind; the empty one belongs to success.
  const std::set<std::string> texts = {"",
                                       "MSH segement not found.",
                                       "Unexpected segment header.",
                                       "Error while loading field elements for segment.",
                                       "Field \"Encoding Characters\" not found.",
                                       "Segment too short."};
  // A valid message with an escape, a repetition, a null value and a known Z segment, so that
  // small edits strike many branches of the reader.
  const std::string seed =
      "MSH|^~\\&|A|B|C|D|20240101||ORM^O01|1|P|2.5\r\nPID|1||X^^^H~Y|\"\"|A\\F\\B\r"
      "ORC|NW|1\rOBR|1|2||P^Proc\rZDS|1.2.3\r";
  // The alphabet favours bytes with a meaning in the grammar. The zero is added as a character
  // because a literal would end at it; 0B and 1C are the framing bytes of MLLP.
  const std::string alphabet = std::string("|^~\\&\r\n\"MSHPIDZ#") + '\0' + "\x0b\x1c\xff";
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(46);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(random() % 8);
    // Between one and eight edits. The loop ends once the text is empty, since the remainder by
    // its size would then be a division by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      switch (random() % 4) {
        case 0:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          // One to six bytes; erase stops at the end of the text by itself.
          text.erase(at, 1 + random() % 6);
          break;
        case 2:
          text.insert(at, 1, static_cast<char>(random() % 256));
          break;
        default:
          // Cuts the text at that place, and at place 0 leaves it empty.
          text.resize(at);
          break;
      }
    }
    THL7Message message;
    THL7Reader reader;
    const int status = reader.Read(text, message);
    ASSERT_TRUE(status == 0 || status == 2) << text;
    ASSERT_TRUE(texts.count(reader.ErrorText())) << reader.ErrorText();
    // Status and text must agree: success has no text and failure has one.
    ASSERT_EQ(status == 0, reader.ErrorText().empty());
    if (status == 0) {
      THL7Writer writer;
      std::string out;
      // Whatever the reader accepts must also be writable, however odd its content.
      ASSERT_EQ(writer.Write(message, out), 0) << text;
    }
  }
}

}  // namespace

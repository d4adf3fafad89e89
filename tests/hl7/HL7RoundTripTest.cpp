// Messages built with the model, written as ER7 text (segments ended by CR)
// to files in the build folder and read by an independent HL7 parser
// (Debian's python3-hl7), and by the model again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HL7TestMessages.h"
#include "hl7/HL7DataTypes.h"
#include "support/Shell.h"
#include "support/TempDir.h"

namespace {

struct TFieldText {
  int field;            // PID field number
  const char* text;     // parsed with ParseValue; nullptr: `value` by AddValue
  const char* value;    // stored as is
  const char* encoded;  // what EncodeValue gives
  // What the field encodes to once read back from the text: an empty last
  // component is dropped by the parser at each pass. nullptr: `encoded`.
  const char* reread = nullptr;
};

struct TRoundTripCase {
  const char* name;
  const char* encoding;  // MSH-2
  const char* patientID;
  std::vector<TFieldText> fields;
  const char* peerPID5;  // PID-5 as the peer unescapes it, nullptr: not asked
};

class HL7RoundTripTest : public ::testing::TestWithParam<TRoundTripCase> {
 protected:
  static void SetUpTestSuite() { CreateHL7Dictionaries(); }
};

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// The peer reads the file as bytes-preserving text: a plain open() would
// turn the CR segment ends into LF, which python3-hl7 does not split on.
std::string Peer(const std::string& file, const std::string& expression) {
  std::string script =
      "import hl7,sys; m=hl7.parse(open(sys.argv[1], newline='').read()); print(" + expression + ")";
  auto run = testsupport::Shell("/usr/bin/python3 -c " + Quote(script) + " " + Quote(file));
  EXPECT_EQ(run.status, 0) << run.output;
  std::string out = run.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_P(HL7RoundTripTest, PeerAndModelReadWhatTheModelWrote) {
  const TRoundTripCase& c = GetParam();
  const std::string encoding = c.encoding;
  const char f = '|', comp = encoding[0], rep = encoding[1], esc = encoding[2], sub = encoding[3];

  THL7Message message;
  auto msh = std::make_unique<THL7Segment>();
  ASSERT_TRUE(msh->SetSegmentID("MSH"));
  msh->GetField(2).Clear();
  msh->GetField(2).AddValue(encoding);
  const std::pair<int, const char*> header[] = {{3, "SENDER"},  {4, "FACILITY"}, {7, "20240315140709"},
                                                {9, "ADT^A01"}, {10, "MSG0001"}, {11, "P"},
                                                {12, "2.5"}};
  for (const auto& [number, text] : header) msh->GetField(number).ParseValue(text, f, comp, sub, rep, esc);
  message.AddSegment(std::move(msh));

  auto pid = std::make_unique<THL7Segment>();
  ASSERT_TRUE(pid->SetSegmentID("PID"));
  for (const TFieldText& field : c.fields) {
    TCommonHL7FieldElement& element = pid->GetField(field.field);
    if (field.text != nullptr) {
      element.ParseValue(field.text, f, comp, sub, rep, esc);
    } else {
      element.AddValue(field.value);
    }
    EXPECT_EQ(element.EncodeValue(f, comp, sub, rep, esc), field.encoded) << "PID-" << field.field;
  }
  message.AddSegment(std::move(pid));
  auto pv1 = std::make_unique<THL7Segment>();
  ASSERT_TRUE(pv1->SetSegmentID("PV1"));
  pv1->GetField(2).ParseValue("I", f, comp, sub, rep, esc);
  message.AddSegment(std::move(pv1));

  const std::string text = hl7test::Er7Text(message);
  const std::string file = std::string(VR_HL7_OUTPUT_DIR) + "/roundtrip_" + c.name + ".er7";
  testsupport::WriteFile(file, text);
  ASSERT_EQ(testsupport::ReadFile(file), text);
  for (const TFieldText& field : c.fields) {
    EXPECT_NE(text.find(std::string("|") + field.encoded + "|"), std::string::npos) << "PID-" << field.field;
  }

  EXPECT_EQ(Peer(file, "m['PID.F3.R1.C1']"), c.patientID);
  EXPECT_EQ(Peer(file, "len(m)"), "3");
  if (c.peerPID5 != nullptr) {
    EXPECT_EQ(Peer(file, "m.unescape(str(m['PID.F5']))"), c.peerPID5);
  }

  // The model reads its own text back to the same values.
  auto back = hl7test::ReadEr7(text);
  bool stable = true;
  for (const TFieldText& field : c.fields) {
    const char* reread = field.reread != nullptr ? field.reread : field.encoded;
    stable = stable && field.reread == nullptr;
    EXPECT_EQ(back->FindSegment("PID")->GetField(field.field).EncodeValue(f, comp, sub, rep, esc), reread)
        << "PID-" << field.field;
  }
  if (stable) {
    EXPECT_EQ(hl7test::Er7Text(*back), text);
  }
  const TCommonHL7FieldElement* id = back->FindElement(106, true);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->GetRepetition(0)->GetComponent(0)->GetSubComponent(0), c.patientID);
  EXPECT_EQ(back->GetMessageType(), "ADT");
  EXPECT_EQ(back->GetTriggerEvent(), "A01");
  for (const TFieldText& field : c.fields) {
    if (field.value == nullptr) continue;
    const THL7Field* value = back->FindSegment("PID")->GetField(field.field).GetRepetition(0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetComponent(0)->GetSubComponent(0), field.value);
  }
}

const TRoundTripCase kCases[] = {
    {"Repetitions",
     "^~\\&",
     "P100",
     {{3, "P100^^^HOSP^MR~P200^^^OTHER^PI", nullptr, "P100^^^HOSP^MR~P200^^^OTHER^PI"},
      {13, "555-1234~555-9876", nullptr, "555-1234~555-9876"}},
     nullptr},
    {"NullValues",
     "^~\\&",
     "P101",
     {{3, "P101", nullptr, "P101"},
      {5, "\"\"~DOE^JOHN", nullptr, "\"\"~DOE^JOHN"},
      {8, "\"\"", nullptr, "\"\""}},
     nullptr},
    {"EmptyMiddleComponent",
     "^~\\&",
     "P102",
     {{3, "P102^^^HOSP", nullptr, "P102^^^HOSP"},
      {5, "DOE^^JOHN", nullptr, "DOE^^JOHN"},
      {11, "MAIN ST&12^^BERLIN^^10115", nullptr, "MAIN ST&12^^BERLIN^^10115"}},
     nullptr},
    {"TrailingSeparators",
     "^~\\&",
     "P103",
     {{3, "P103^^^", nullptr, "P103^^", "P103^"},
      {5, "DOE^JOHN^^", nullptr, "DOE^JOHN^", "DOE^JOHN"},
      {13, "555~", nullptr, "555"}},
     nullptr},
    {"Escapes",
     "^~\\&",
     "P104",
     {{3, "P104", nullptr, "P104"}, {5, nullptr, "A|B^C&D~E\\", "A\\F\\B\\S\\C\\T\\D\\R\\E\\E\\"}},
     nullptr},
    {"OtherEscapeCharacter",
     "^~#&",
     "P105",
     {{3, "P105^^^H#T#1", nullptr, "P105^^^H#T#1"}, {5, nullptr, "A|B^C&D", "A#F#B#S#C#T#D"}},
     "A|B^C&D"},
};

void PrintTo(const TRoundTripCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, HL7RoundTripTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// HL7 messages mapped into datasets: (message, target, mode) -> values, for
// the generic mappers and the special mappers of patients, visits, orders
// and procedure steps.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "HL7MapperTestSupport.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "hl7/HL7DICOMMapper.h"
#include "hl7/HL7DICOMSpecialMappers.h"

namespace {

using hl7test::DatasetWith;
using hl7test::MessageOf;
using hl7test::ValuesAt;

using TPathValues = std::vector<std::pair<std::string, std::string>>;

// One row of the table behind MapsTheMessageIntoTheTarget. `result` and `before` come last with
// defaults, so a row may stop after `expected`, but a row that fills `before` must also write out
// `result`. The tags in `before` have to exist in the target, because the test uses the element it
// finds directly.
struct TMapCase {
  // Becomes part of the test's name, so it must be unique within its list and hold only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> segments;  // an MSH is put in front
  // A JSON mapping text; nullptr: the default mapping.
  const char* mapping;
  // Top-level attributes of the target; empty: the worklist template.
  std::vector<std::uint32_t> tags;
  // The rows show three modes: 0 adds to the values already there (OLD and A give OLD\A), 1
  // empties the attribute before mapping, and 2 puts the new value in place of the old one.
  int mode;
  TPathValues expected;
  bool result = true;
  TPathValues before = {};  // text values added to the target first
};

// GoogleTest finds this function by argument-dependent lookup when it prints a parameter; without
// it a failure would show the struct's raw bytes instead of the case name.
void PrintTo(const TMapCase& c, std::ostream* os) { *os << c.name; }

class HL7ToDICOMMapTest : public ::testing::TestWithParam<TMapCase> {
 protected:
  // Runs once for each instantiated suite, so once for Generic and again for Special. The
  // registries must exist before a mapper is used, and creating them has to tolerate being
  // repeated in one process.
  static void SetUpTestSuite() { hl7test::CreateMapperRegistries(); }
};

TEST_P(HL7ToDICOMMapTest, MapsTheMessageIntoTheTarget) {
  const TMapCase& c = GetParam();
  std::unique_ptr<TDicomDataset> dataset;
  // Rows without tags need the nested scheduled procedure step, which the worklist template brings
  // along with its item.
  if (c.tags.empty()) {
    dataset = std::make_unique<TModalityWorklistBrokerDataset>();
  } else {
    // The target gets just the listed attributes. Mapping does not add absent ones, so this list
    // also decides which entries of the default mapping can leave a value.
    dataset = DatasetWith(c.tags);
  }
  // Seeds old values before the map, so that appending, replacing and clearing can be told apart.
  // The key is a single hexadecimal tag read in base 16, not a path.
  for (const auto& [tagText, value] : c.before) {
    TDataElement* element = dataset->FindElement(std::stoul(tagText, nullptr, 16));
    // A DA element is seeded with a decoded date, whereas the other seeded attributes take their
    // text as it stands.
    if (element->GetValueRep() == VR_DA) {
      element->AddDateTime(TDateTimeDataElement::DecodeDate(value));
    } else {
      element->AddString(value);
    }
  }
  // A new mapper for each case keeps a JSON mapping loaded by one row from reaching the next.
  THL7ToDICOMMapper mapper;
  if (c.mapping != nullptr) mapper.LoadFromJSON(c.mapping);
  const auto message = MessageOf(c.segments);
  // The return value does not simply say whether a value arrived.
  // DirectShortRepetitionAddsNothing, DateOnlyGivesNoTime and PriorityUnknownCode expect true with
  // an empty attribute, while SexUnknownGivesNothing expects false.
  EXPECT_EQ(mapper.Map(*message, *dataset, c.mode), c.result);
  // EXPECT rather than ASSERT lets one run report every path that differs, each labelled with its
  // path.
  for (const auto& [path, values] : c.expected) EXPECT_EQ(ValuesAt(*dataset, path), values) << path;
}

// One generic entry of version 1 (by item number) or 2 (by segment and field).
std::string V1(const char* mapper, const char* tag, const char* params) {
  // `params` is pasted in without quotes, so it must itself be valid JSON. For example, direct,
  // (0010,1040) and [114,2] give
  // {"mapping":[{"mapper":"direct","data":{"tag":"(0010,1040)","params":[114,2]}}]}.
  return std::string(R"({"mapping":[{"mapper":")") + mapper + R"(","data":{"tag":")" + tag +
         R"(","params":)" + params + "}}]}";
}

// The first parameter is the dictionary's item number and the second the component, counted from
// 1. Item 114 is PID-11, so Main St^Apt 5^Springfield yields Apt 5, and a repetition with only one
// component yields nothing.
const std::string kDirectAddress2 = V1("direct", "(0010,1040)", "[114,2]");
// Component 0 takes the whole repetition and joins its components with blanks: Main St Apt 5
// Springfield.
const std::string kDirectAddress0 = V1("direct", "(0010,1040)", "[114,0]");
// Item 106 is PID-3, a repeating field; A~B~C becomes the three values A\B\C.
const std::string kDirectOtherIDs = V1("direct", "(0010,1000)", "[106,1]");
// Item 241 is OBR-7. This entry and the next read the same timestamp, and the target's value
// representation decides which part is kept: 20240131153000 gives 20240131 in a DA element.
const std::string kDateDA = V1("datetime", "(0008,0020)", "[241,1]");
// The TM counterpart gives 153000. A source with a date alone leaves the element empty rather than
// writing midnight.
const std::string kDateTM = V1("datetime", "(0008,0030)", "[241,1]");
// Item 108 is PID-5. The order of the parts changes on the way: Smith^John^Paul^Jr^Dr^PhD becomes
// Smith^John^Paul^Dr^Jr PhD, with the prefix ahead of the suffix and the degree added to the
// suffix after a blank.
const std::string kName = V1("name", "(0010,0010)", "[108]");
// Item 138 is PV1-8, whose first component is an identifier; 77^Doe^Jane therefore gives Doe^Jane.
const std::string kNameWithID = V1("namewithid", "(0008,0090)", "[138]");
// Both entries write the same tag, from PID-3 and then from PID-2 (item 105). Values follow the
// order of the entries, hence P3\P2 although PID-2 stands first in the message.
const char* const kTwoForOneTag =
    R"j({"mapping":[{"mapper":"direct","data":{"tag":"(0010,1000)","params":[106,1]}},{"mapper":"direct","data":{"tag":"(0010,1000)","params":[105,1]}}]})j";
// Tags joined by an underscore lead into a sequence item. Item 257 is OBR-24, which the cases
// reach by putting 23 separators after OBR-1.
const std::string kStationPath = V1("direct", "(0040,0100)_(0040,0001)", "[257,0]");
// Aims at an attribute the template's step item lacks, to show that a nested target is not created
// either and that nothing else in the item changes.
const std::string kMissingInItem = V1("direct", "(0040,0100)_(0010,0010)", "[257,0]");

// The rows keep pointers into the mapping strings above. Those strings must stay defined before
// this table in the same file, because objects with static storage are initialised in that order,
// and they must live as long as the tests run.
const std::vector<TMapCase> kGenericCases = {
    {"DirectComponentTwo",
     {"PID|1||1||Doe||||||Main St^Apt 5^Springfield"},
     kDirectAddress2.c_str(),
     {0x00101040},
     0,
     {{"00101040", "Apt 5"}}},
    {"DirectWholeRepetition",
     {"PID|1||1||Doe||||||Main St^Apt 5^Springfield"},
     kDirectAddress0.c_str(),
     {0x00101040},
     0,
     {{"00101040", "Main St Apt 5 Springfield"}}},
    {"DirectShortRepetitionAddsNothing",
     {"PID|1||1||Doe||||||Main St"},
     kDirectAddress2.c_str(),
     {0x00101040},
     0,
     {{"00101040", ""}}},
    {"DirectThreeRepetitions",
     {"PID|1||A~B~C"},
     kDirectOtherIDs.c_str(),
     {0x00101000},
     0,
     {{"00101000", "A\\B\\C"}}},
    // Replaced, not appended: an update must not add its value again.
    {"DirectReplacesInMode2",
     {"PID|1||A~B"},
     kDirectOtherIDs.c_str(),
     {0x00101000},
     2,
     {{"00101000", "A\\B"}},
     true,
     {{"00101000", "OLD"}}},
    {"DirectAppendsInMode0",
     {"PID|1||A"},
     kDirectOtherIDs.c_str(),
     {0x00101000},
     0,
     {{"00101000", "OLD\\A"}},
     true,
     {{"00101000", "OLD"}}},
    {"ClearFirstWithoutSourceEmptiesAndFails",
     {"PID|1"},
     kDirectOtherIDs.c_str(),
     {0x00101000},
     1,
     {{"00101000", ""}},
     false,
     {{"00101000", "OLD"}}},
    {"AttributeMissingFromTargetIsNotAdded",
     {"PID|1||A"},
     kDirectOtherIDs.c_str(),
     {0x00100010},
     0,
     {{"00101000", "<none>"}},
     false},
    {"TwoMappersForOneTagBothRun", {"PID|1|P2|P3"}, kTwoForOneTag, {0x00101000}, 0, {{"00101000", "P3\\P2"}}},
    {"DateTimeIntoDA",
     {"OBR|1||||||20240131153000"},
     kDateDA.c_str(),
     {0x00080020},
     0,
     {{"00080020", "20240131"}}},
    {"DateTimeIntoTM",
     {"OBR|1||||||20240131153000"},
     kDateTM.c_str(),
     {0x00080030},
     0,
     {{"00080030", "153000"}}},
    {"DateOnlyGivesNoTime", {"OBR|1||||||20240131"}, kDateTM.c_str(), {0x00080030}, 0, {{"00080030", ""}}},
    {"DateTimeThreeRepetitions",
     {"OBR|1||||||20240131~20240201~20240202"},
     kDateDA.c_str(),
     {0x00080020},
     0,
     {{"00080020", "20240131\\20240201\\20240202"}}},
    {"DateTimeReplacesInMode2",
     {"OBR|1||||||20240131"},
     kDateDA.c_str(),
     {0x00080020},
     2,
     {{"00080020", "20240131"}},
     true,
     {{"00080020", "20200101"}}},
    {"NameWithDegree",
     {"PID|1||1||Smith^John^Paul^Jr^Dr^PhD"},
     kName.c_str(),
     {0x00100010},
     0,
     {{"00100010", "Smith^John^Paul^Dr^Jr PhD"}}},
    {"NameWithoutTrailingSeparators",
     {"PID|1||1||Smith^John"},
     kName.c_str(),
     {0x00100010},
     0,
     {{"00100010", "Smith^John"}}},
    {"NameThreeRepetitions",
     {"PID|1||1||A^B~C^D~E"},
     kName.c_str(),
     {0x00100010},
     0,
     {{"00100010", "A^B\\C^D\\E"}}},
    {"NameWithIDSkipsTheID",
     {"PV1|1|O||||||77^Doe^Jane"},
     kNameWithID.c_str(),
     {0x00080090},
     0,
     {{"00080090", "Doe^Jane"}}},
    {"NameReplacesInMode2",
     {"PID|1||1||Doe^Jane"},
     kName.c_str(),
     {0x00100010},
     2,
     {{"00100010", "Doe^Jane"}},
     true,
     {{"00100010", "Old^Name"}}},
    {"PathIntoFirstItem",
     {"OBR|1" + std::string(23, '|') + "CT1"},
     kStationPath.c_str(),
     {},
     0,
     {{"00400100_00400001", "CT1"}}},
    {"PathToAttributeMissingFromItemMapsNothing",
     {"OBR|1" + std::string(23, '|') + "CT1"},
     kMissingInItem.c_str(),
     {},
     0,
     {{"00400100_00100010", "<none>"}, {"00400100_00400001", ""}},
     false},
};

// The generator names each test after its case instead of its index, so a single case can be
// selected by a filter that survives reordering of the table.
INSTANTIATE_TEST_SUITE_P(Generic, HL7ToDICOMMapTest, ::testing::ValuesIn(kGenericCases),
                         [](const auto& info) { return info.param.name; });

// OBR-4 carries two codes: components 1 to 3 are the requested procedure's code, meaning and
// scheme, and 4 to 6 the same for the protocol. The text ends at OBR-4, so appending 16 separators
// reaches OBR-20 and four more reach OBR-24.
const std::string kOBR4Full = "OBR|1|||CT-HEAD^CT Head^LOCAL^P123^Head protocol^LOCALPROT";
// OBR with field 27 (quantity/timing) given.
std::string OBRWithTiming(const std::string& timing) { return "OBR|1" + std::string(26, '|') + timing; }

// Most rows use the default mapping and vary only the message. Other patient IDs show how sources
// combine: for PID-2 P2 and PID-3 A~B~C, A is the patient ID, B and C become items 1 and 2, and P2
// becomes item 3. Timing is read from OBR-27 before ORC-7, with the start in component 4, the end
// in component 5 and the priority in component 6 or 7. A field holding two quotation marks is an
// HL7 null and clears the stored value, whereas an empty field does not supply one.
const std::vector<TMapCase> kSpecialCases = {
    {"PatientIDWithIssuerAndQualifiers",
     {"PID|1||12345^^^HOSP&1.2.3&ISO"},
     nullptr,
     {},
     0,
     {{"00100020", "12345"},
      {"00100021", "HOSP"},
      {"00100024_00400032", "1.2.3"},
      {"00100024_00400033", "ISO"}}},
    {"PatientIDReplacedInMode2",
     {"PID|1||B"},
     nullptr,
     {0x00100020},
     2,
     {{"00100020", "B"}},
     true,
     {{"00100020", "A"}}},
    {"PatientIDAppendedInMode0",
     {"PID|1||B"},
     nullptr,
     {0x00100020},
     0,
     {{"00100020", "A\\B"}},
     true,
     {{"00100020", "A"}}},
    {"PatientIDFromPID2WhenPID3Empty", {"PID|1|P2"}, nullptr, {0x00100020}, 0, {{"00100020", "P2"}}},
    // Clearing maps no value: nothing in the message counts as mapped.
    {"NullPatientIDClearsIssuerAndQualifiers",
     {"PID|1||\"\""},
     nullptr,
     {},
     2,
     {{"00100021", ""}, {"00100024#", "0"}},
     false,
     {{"00100021", "OLDHOSP"}}},
    {"OtherIDsFromFurtherRepetitionsThenPID2",
     {"PID|1|P2^^^H2|A^^^HA~B^^^HB~C^^^HC&9.9&ISO"},
     nullptr,
     {0x00101000, 0x00101002},
     0,
     {{"00101000", "B\\C"},
      {"00101002#", "3"},
      {"00101002[1]_00100020", "B"},
      {"00101002[1]_00100021", "HB"},
      {"00101002[2]_00100020", "C"},
      {"00101002[2]_00100024_00400032", "9.9"},
      {"00101002[3]_00100020", "P2"},
      {"00101002[3]_00100021", "H2"}}},
    {"OtherIDSequenceFromPID2Alone",
     {"PID|1|P2^^^H2|A^^^HA"},
     nullptr,
     {0x00101002},
     0,
     {{"00101002#", "1"}, {"00101002[1]_00100020", "P2"}, {"00101002[1]_00100021", "H2"}}},
    // One identifier and no PID-2: no other identifier, so nothing mapped.
    {"OtherIDSequenceWithoutOtherIDMapsNothing",
     {"PID|1||A^^^HA"},
     nullptr,
     {0x00101002},
     0,
     {{"00101002#", "0"}},
     false},
    {"OtherIDSequenceWithoutPIDMapsNothing",
     {"PV1|1|I"},
     nullptr,
     {0x00101002},
     2,
     {{"00101002#", "0"}},
     false},
    {"SexFemale", {"PID|1||1||Doe|||female"}, nullptr, {0x00100040}, 0, {{"00100040", "F"}}},
    {"SexUnknownGivesNothing", {"PID|1||1||Doe|||u"}, nullptr, {0x00100040}, 0, {{"00100040", ""}}, false},
    {"SexAmbiguousIsOther", {"PID|1||1||Doe|||A"}, nullptr, {0x00100040}, 0, {{"00100040", "O"}}},
    {"WeightWhole", {"OBX|1|NM|^body weight||72|kg"}, nullptr, {0x00101030}, 0, {{"00101030", "72"}}},
    // Decimal weights are read like heights rather than dropped.
    {"WeightWithDecimals",
     {"OBX|1|NM|^BODY WEIGHT||72.5|KG"},
     nullptr,
     {0x00101030},
     0,
     {{"00101030", "72.5"}}},
    {"WeightNotANumberMapsNothing",
     {"OBX|1|NM|^BODY WEIGHT||heavy|KG"},
     nullptr,
     {0x00101030},
     0,
     {{"00101030", ""}},
     false},
    {"WeightFromTheFirstReadableObservation",
     {"OBX|1|NM|^BODY WEIGHT||x|KG", "OBX|2|NM|^BODY WEIGHT||80|KG"},
     nullptr,
     {0x00101030},
     0,
     {{"00101030", "80"}}},
    {"Height", {"OBX|1|NM|^BODY HEIGHT||1.78|M"}, nullptr, {0x00101020}, 0, {{"00101020", "1.78"}}},
    {"HeightInOtherUnitIgnored",
     {"OBX|1|NM|^BODY HEIGHT||178|CM"},
     nullptr,
     {0x00101020},
     0,
     {{"00101020", ""}},
     false},
    {"Pregnant", {"PV1|1|O" + std::string(13, '|') + "B6"}, nullptr, {0x001021C0}, 0, {{"001021C0", "3"}}},
    {"OtherAmbulatoryStatus",
     {"PV1|1|O" + std::string(13, '|') + "A1"},
     nullptr,
     {0x001021C0},
     0,
     {{"001021C0", ""}},
     false},
    {"BirthNameByNameType",
     {"PID|1||1||Doe^Jane^^^^^L~Smith^Jane^^^^^B~Miller^Jane^^^^^M"},
     nullptr,
     {0x00101005},
     0,
     {{"00101005", "Smith^Jane\\Miller^Jane"}}},
    {"MothersBirthName", {"PID|1||1||Doe|Old^Mary"}, nullptr, {0x00101060}, 0, {{"00101060", "Old^Mary"}}},
    {"AdmissionFromVisitNumber",
     {"PID|1||1" + std::string(15, '|') + "ACCT^^^X", "PV1|1|O" + std::string(17, '|') + "V1^^^H&1.2&ISO"},
     nullptr,
     {0x00380010, 0x00380014},
     0,
     {{"00380010", "V1"},
      {"00380014_00400031", "H"},
      {"00380014_00400032", "1.2"},
      {"00380014_00400033", "ISO"}}},
    {"AdmissionFromAccountWithoutVisit",
     {"PID|1||1" + std::string(15, '|') + "ACCT"},
     nullptr,
     {0x00380010},
     0,
     {{"00380010", "ACCT"}}},
    {"EnteredBy",
     {"ORC|NW" + std::string(9, '|') + "7^Doe^John^Q^Jr^Dr^MD"},
     nullptr,
     {0x00402008},
     0,
     {{"00402008", "Doe^John^Q^Dr^Jr MD"}}},
    {"ReasonCodes",
     {"OBR|1" + std::string(30, '|') + "R1^Reason one^L~R2^Reason two^L"},
     nullptr,
     {0x0040100A},
     0,
     {{"0040100A#", "2"}, {"0040100A[1]_00080100", "R1"}, {"0040100A[2]_00080104", "Reason two"}}},
    {"RequestedProcedureAndProtocol",
     {kOBR4Full},
     nullptr,
     {},
     0,
     {{"00321064_00080100", "CT-HEAD"},
      {"00321064_00080104", "CT Head"},
      {"00321064_00080102", "LOCAL"},
      {"00400100_00400008_00080100", "P123"},
      {"00400100_00400008_00080104", "Head protocol"},
      {"00400100_00400008_00080102", "LOCALPROT"},
      {"00400100_00400007", "Head protocol"}}},
    {"ThreeComponentsGiveNoProtocol",
     {"OBR|1|||CT-HEAD^CT Head^LOCAL"},
     nullptr,
     {},
     0,
     {{"00400100_00400008#", "1"}, {"00400100_00400008_00080100", ""}, {"00400100_00400007", ""}}},
    {"StartFromORCWhenOBRHasNone",
     {"ORC|NW||||||^^^20240131153000", kOBR4Full},
     nullptr,
     {},
     0,
     {{"00400100_00400002", "20240131"}, {"00400100_00400003", "153000"}}},
    {"StartFromOBRBeforeORC",
     {"ORC|NW||||||^^^20240131153000", OBRWithTiming("^^^20240205080000^20240205090000")},
     nullptr,
     {},
     0,
     {{"00400100_00400002", "20240205"},
      {"00400100_00400003", "080000"},
      {"00400100_00400004", "20240205"},
      {"00400100_00400005", "090000"}}},
    {"StepStartReplacedInMode2",
     {"ORC|NW||||||^^^20240131153000"},
     nullptr,
     {},
     2,
     {{"00400100_00400002", "20240131"}}},
    {"PriorityS", {"ORC|NW||||||^^^^^S"}, nullptr, {0x00401003}, 0, {{"00401003", "STAT"}}},
    {"PriorityP", {"ORC|NW||||||^^^^^P"}, nullptr, {0x00401003}, 0, {{"00401003", "HIGH"}}},
    {"PriorityC", {"ORC|NW||||||^^^^^c"}, nullptr, {0x00401003}, 0, {{"00401003", "HIGH"}}},
    {"PriorityInSeventhComponent",
     {"ORC|NW||||||^^^^^^R"},
     nullptr,
     {0x00401003},
     0,
     {{"00401003", "ROUTINE"}}},
    {"PriorityUnknownCode", {"ORC|NW||||||^^^^^X"}, nullptr, {0x00401003}, 0, {{"00401003", ""}}},
    {"PriorityReplacedInMode2",
     {"ORC|NW||||||^^^^^S"},
     nullptr,
     {0x00401003},
     2,
     {{"00401003", "STAT"}},
     true,
     {{"00401003", "ROUTINE"}}},
    {"AccessionFromSCHWhenOBREmpty",
     {"SCH|1|APPT7", "OBR|1"},
     nullptr,
     {0x00080050},
     0,
     {{"00080050", "APPT7"}}},
    {"AccessionReplacedInMode2",
     {"OBR|1" + std::string(17, '|') + "ACC1"},
     nullptr,
     {0x00080050},
     2,
     {{"00080050", "ACC1"}},
     true,
     {{"00080050", "ACC1"}}},
    {"PerformingPhysiciansMakeItems",
     {"OBR|1" + std::string(33, '|') + "1&Doe&John~2&Roe&Rita"},
     R"({"mapping":[{"mapper":"scheduledprocedurestepsequence"}]})",
     {},
     0,
     {{"00400100#", "2"}, {"00400100[1]_00400006", "Doe^John"}, {"00400100[2]_00400006", "Roe^Rita"}}},
};

// The separate prefix makes this a suite of its own, so its case names need not differ from those
// in the generic table.
INSTANTIATE_TEST_SUITE_P(Special, HL7ToDICOMMapTest, ::testing::ValuesIn(kSpecialCases),
                         [](const auto& info) { return info.param.name; });

class HL7ToDICOMMapperTest : public ::testing::Test {
 protected:
  // These tests can be run without the parameterised suites, so they create the registries
  // themselves.
  static void SetUpTestSuite() { hl7test::CreateMapperRegistries(); }
};

TEST_F(HL7ToDICOMMapperTest, ClearFirstEmptiesTheStepBeforeRefillingIt) {
  // One dataset takes both messages, so the second map meets the values stored by the first.
  TModalityWorklistBrokerDataset dataset;
  THL7ToDICOMMapper mapper;
  const auto first = MessageOf({"ORC|NW||||||^^^20240131153000", kOBR4Full + "||||||||||||||||||||CT1"});
  ASSERT_TRUE(mapper.Map(*first, dataset, 0));
  // This message has no OBR-24 although the first one did. The station is therefore the value that
  // shows whether mode 1 really emptied the step.
  const auto second = MessageOf({"ORC|NW||||||^^^20240202100000", "OBR|1|||X^X^L^P9^Other^L2"});
  ASSERT_TRUE(mapper.Map(*second, dataset, 1));
  // The step is refilled as a single item; clearing must neither leave the sequence empty nor put
  // a second item beside the old one.
  EXPECT_EQ(ValuesAt(dataset, "00400100#"), "1");
  EXPECT_EQ(ValuesAt(dataset, "00400100_00400001"), "");
  EXPECT_EQ(ValuesAt(dataset, "00400100_00400002"), "20240202");
  EXPECT_EQ(ValuesAt(dataset, "00400100_00400007"), "Other");
  EXPECT_EQ(ValuesAt(dataset, "00400100_00400008_00080100"), "P9");
}

// An update message replaces the step's values instead of adding a second
// station, step ID, start or end to the stored entry.
TEST_F(HL7ToDICOMMapperTest, UpdateReplacesTheStepValues) {
  TModalityWorklistBrokerDataset dataset;
  THL7ToDICOMMapper mapper;
  // Component 4 is the start, component 5 the end and component 6 the priority, so S is stored
  // first and the later R has to turn STAT into ROUTINE.
  const std::string timing = "^^^20240131153000^20240131160000^S";
  ASSERT_TRUE(mapper.Map(
      *MessageOf({"ORC|NW||||||" + timing, kOBR4Full + std::string(16, '|') + "SPS1||||CT1"}), dataset, 0));
  const std::string later = "^^^20240202080000^20240202083000^R";
  // Every value checked below differs from the first message's. Mode 0 would leave pairs such as
  // CT1\CT2, which the comparisons with single values would reject.
  ASSERT_TRUE(mapper.Map(*MessageOf({"ORC|XO||||||" + later, "OBR|1|||CT-HEAD^CT Head^LOCAL^P9^Other^L2" +
                                                                 std::string(16, '|') + "SPS2||||CT2"}),
                         dataset, 2));
  EXPECT_EQ(ValuesAt(dataset, "00400100_00400001"), "CT2");
  EXPECT_EQ(ValuesAt(dataset, "00400100_00400009"), "SPS2");
  EXPECT_EQ(ValuesAt(dataset, "00400100_00400002"), "20240202");
  EXPECT_EQ(ValuesAt(dataset, "00400100_00400003"), "080000");
  EXPECT_EQ(ValuesAt(dataset, "00400100_00400005"), "083000");
  EXPECT_EQ(ValuesAt(dataset, "00400100_00400007"), "Other");
  EXPECT_EQ(ValuesAt(dataset, "00401003"), "ROUTINE");
}

TEST_F(HL7ToDICOMMapperTest, StepIsAddedWhenTheTargetLacksIt) {
  // The sequence is made on its own here, without the worklist template that supplies a step item
  // in the other tests.
  auto dataset = DatasetWith({0x00400100});
  THL7ToDCMScheduledProcedureStepMapper mapper;
  const auto message = MessageOf({"ORC|NW||||||^^^20240131153000", kOBR4Full});
  // Calls the step mapper directly on the sequence element, so the result does not depend on a
  // mapping table.
  EXPECT_TRUE(mapper.Map(*message, *dataset->FindElement(0x00400100), 0));
  EXPECT_EQ(ValuesAt(*dataset, "00400100_00400002"), "20240131");
  EXPECT_EQ(ValuesAt(*dataset, "00400100_00400007"), "Head protocol");
}

// OBR-24 names the step's modality where the sender follows IHE; any
// other text there is only the station. Worklist rules test the step's
// Modality, so a lost code would make an order match no rule.
TEST_F(HL7ToDICOMMapperTest, ModalityCodeInOBR24IsAlsoTheStepModality) {
  // `obr24` is the text sent; `station` and `modality` are the values expected in the step, where
  // an empty modality means the text was not accepted as a code.
  struct TCase {
    const char* name;
    const char* obr24;
    const char* station;
    const char* modality;
  };
  for (const TCase& c : {TCase{"modality code", "CT", "CT", "CT"}, TCase{"station name", "CT1", "CT1", ""},
                         TCase{"HL7 section not a DICOM code", "RAD", "RAD", ""},
                         TCase{"lower case is no code", "ct", "ct", ""}}) {
    SCOPED_TRACE(c.name);
    // A new dataset for each case keeps a modality set by the first case from hiding a missing or
    // unwanted one later.
    TModalityWorklistBrokerDataset dataset;
    THL7ToDICOMMapper mapper;
    ASSERT_TRUE(mapper.Map(*MessageOf({"OBR|1" + std::string(23, '|') + c.obr24}), dataset, 0));
    EXPECT_EQ(ValuesAt(dataset, "00400100_00400001"), c.station);
    EXPECT_EQ(ValuesAt(dataset, "00400100_00080060"), c.modality);
  }

  // An update replaces the modality instead of adding a second one; one
  // that names a station keeps the modality the order had.
  TModalityWorklistBrokerDataset dataset;
  THL7ToDICOMMapper mapper;
  ASSERT_TRUE(mapper.Map(*MessageOf({"OBR|1" + std::string(23, '|') + "CT"}), dataset, 0));
  ASSERT_TRUE(mapper.Map(*MessageOf({"OBR|1" + std::string(23, '|') + "MR"}), dataset, 2));
  EXPECT_EQ(ValuesAt(dataset, "00400100_00080060"), "MR");
  ASSERT_TRUE(mapper.Map(*MessageOf({"OBR|1" + std::string(23, '|') + "MR2"}), dataset, 2));
  EXPECT_EQ(ValuesAt(dataset, "00400100_00080060"), "MR");
  EXPECT_EQ(ValuesAt(dataset, "00400100_00400001"), "MR2");
}

TEST_F(HL7ToDICOMMapperTest, ErrorsEndTheMap) {
  const auto message = MessageOf({"PID|1||1||Doe", "OBR|1||||||2024AB31"});
  auto dataset = DatasetWith({0x00100010, 0x00100020});
  // The sex mapper is handed the patient's name element instead of (0010,0040); it must raise
  // rather than write a sex code there.
  THL7ToDCMPatSexMapper sex;
  EXPECT_THROW(sex.Map(*message, *dataset->FindElement(0x00100010), 0), EHL7Exception);
  THL7ToDCMNameMapper plain;
  // The qualified call bypasses virtual dispatch and reaches the base class's own Map, which
  // raises instead of quietly reporting that nothing was mapped.
  EXPECT_THROW(static_cast<const THL7ToDCMElementMapper&>(plain).THL7ToDCMElementMapper::Map(
                   *message, *dataset->FindElement(0x00100010), 0),
               EHL7Exception);

  // A date the conversion cannot read ends the whole Map.
  struct TBadDate {
    const char* name;
    const char* text;
  };
  // The first text fails because it has letters among the digits. The second has eight digits but
  // names 31 February, so checking the characters alone would let it through.
  for (const TBadDate& c : {TBadDate{"letters", "2024AB31"}, TBadDate{"impossible", "20240231"}}) {
    SCOPED_TRACE(c.name);
    const auto bad = MessageOf({std::string("OBR|1||||||") + c.text});
    // The target must hold an attribute that the default mapping fills from OBR-7, or the
    // unreadable date would have no destination.
    auto target = DatasetWith({0x00080023});
    THL7ToDICOMMapper mapper;
    EXPECT_THROW(mapper.Map(*bad, *target, 0), EHL7ConvertError);
  }
}

TEST_F(HL7ToDICOMMapperTest, ThousandsOfRepetitionsMakeAsManyItems) {
  std::string reasons;
  // Only repetitions after the first get a leading separator; one in front of R0 would create an
  // empty first repetition. The texts run from R0 to R4999.
  for (int i = 0; i < 5000; ++i) reasons += (i > 0 ? "~R" : "R") + std::to_string(i) + "^Reason^L";
  const auto message = MessageOf({"OBR|1" + std::string(30, '|') + reasons});
  auto dataset = DatasetWith({0x0040100A});
  THL7ToDICOMMapper mapper;
  EXPECT_TRUE(mapper.Map(*message, *dataset, 0));
  EXPECT_EQ(ValuesAt(*dataset, "0040100A#"), "5000");
  // Items count from 1 and the generated codes from 0, so the last item, 5000, holds R4999.
  EXPECT_EQ(ValuesAt(*dataset, "0040100A[5000]_00080100"), "R4999");
}

TEST_F(HL7ToDICOMMapperTest, RegistryHoldsTheNamedKindsInOrder) {
  const auto& classes = MapperClassManager().Classes();
  // ASSERT stops the test here if the size differs, before the fixed positions below are read.
  // Adding a mapper kind means changing this number, and possibly those positions.
  ASSERT_EQ(classes.size(), 23u);
  EXPECT_EQ(classes.front().first, "direct");
  EXPECT_EQ(classes[4].first, "patid");
  EXPECT_EQ(classes.back().first, "accessionnumber");
  // An unknown name and a name in different case both answer a null pointer rather than raising.
  EXPECT_EQ(MapperClassManager().FindMapperClass("otherpatids"), nullptr);
  EXPECT_EQ(MapperClassManager().FindMapperClass("Direct"), nullptr);
  THL7ToDICOMMapper defaults;
  defaults.LoadDefaultMapping();
  // The default mapping has more entries than there are kinds, since one kind can serve several
  // attributes. A change to the default mapping has to be matched here.
  EXPECT_EQ(defaults.Mappers().size(), 50u);
}

}  // namespace

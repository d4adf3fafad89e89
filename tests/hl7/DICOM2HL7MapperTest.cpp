// Datasets mapped into outgoing HL7 templates: (dataset, template) -> field
// texts, and a round trip of patient, visit and order values through both
// mappers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "HL7MapperTestSupport.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/TagUtils.h"
#include "hl7/DICOM2HL7Mapper.h"
#include "hl7/HL7DICOMMapper.h"

namespace {

using hl7test::MessageOf;
using hl7test::NextPathStep;
using hl7test::ValuesAt;

// Sets the values ("\"-separated) of the attribute a path names, adding
// elements and items on the way ("[n]" picks item n, from 1).
void Set(TDicomDataset& dataset, std::string_view path, std::string_view values) {
  // Walks down one sequence level per turn. For "00400100_00400002" the first turn makes sure that
  // 00400100 has its item and steps into it; the second finds 00400002 to be the last part and
  // writes the values there. Paths that share a prefix therefore fill the same item.
  TDicomDataset* current = &dataset;
  while (true) {
    const auto [part, item, after, last] = NextPathStep(path);
    TDataElement* element = FindOrAdd(*current, TagTextToTag(part));
    // A failed ASSERT leaves only this function; the calling test goes on with the failure
    // recorded.
    ASSERT_NE(element, nullptr) << part;
    if (last) {
      // Setting a path a second time replaces its values rather than adding to them.
      element->Clear();
      std::string_view rest = values;
      while (true) {
        // "456\789" gives "456" and then "789". Without a further separator the search yields
        // npos, substr takes all that is left, and the loop ends after that value. An empty text
        // still adds one empty value.
        const std::size_t next = rest.find('\\');
        const std::string value(rest.substr(0, next));
        // Dates, times and numbers are added in their own type, not as text. A number that can't
        // be parsed makes stoi or stod throw, which fails the test.
        switch (element->GetValueRep()) {
          case VR_DA:
            element->AddDateTime(TDateTimeDataElement::DecodeDate(value));
            break;
          case VR_TM:
            element->AddDateTime(TDateTimeDataElement::DecodeTime(value));
            break;
          case VR_US:
            element->AddInteger(std::stoi(value));
            break;
          case VR_DS:
            element->AddFloat(std::stod(value));
            break;
          default:
            element->AddString(value);
        }
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
      }
      return;
    }
    while (element->GetValueCount() < item) element->AddItem(std::make_unique<TDicomDataset>());
    // Paths count items from 1, GetItem from 0. The loop above has appended empty items up to the
    // one wanted, so the index is in range.
    current = &element->GetItem(item - 1);
    path = after;
  }
}

// One field to look up after mapping. With the template {"ORC", "OBR"}, segment 1 is ORC and 2 is
// OBR, so {2, 2, "PO1"} expects OBR-2 to be "PO1".
struct TField {
  int segment;  // index in the message, MSH is 0
  int field;    // field number
  const char* value;
};

// One row of the table: the dataset to build, the empty or partly filled segments to map it into,
// and the fields to compare. Fields that are not listed are not checked.
struct TToHL7Case {
  const char* name;
  std::vector<std::pair<const char*, const char*>> dataset;  // path, values
  std::vector<std::string> segments;                         // the template after MSH
  std::vector<TField> expected;
  // What Map must return. False does not mean an untouched message: a study description alone is
  // written to OBR-4, yet Map reports false.
  bool result = true;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name in failures
// instead of the raw bytes of the struct.
void PrintTo(const TToHL7Case& c, std::ostream* os) { *os << c.name; }

class DICOMToHL7MapTest : public ::testing::TestWithParam<TToHL7Case> {
 protected:
  // Runs once before the first case of the suite, so the registries exist before any mapper is
  // used.
  static void SetUpTestSuite() { hl7test::CreateMapperRegistries(); }
};

TEST_P(DICOMToHL7MapTest, FillsTheTemplate) {
  const TToHL7Case& c = GetParam();
  TDicomDataset dataset;
  for (const auto& [path, values] : c.dataset) Set(dataset, path, values);
  auto message = MessageOf(c.segments);
  // EXPECT, not ASSERT, so a wrong result still lets the fields below be compared and shown.
  EXPECT_EQ(DICOMToHL7Mapper().Map(dataset, *message), c.result);
  for (const TField& f : c.expected) {
    EXPECT_EQ(message->GetSegment(f.segment).GetField(f.field).GetValue(), f.value)
        << message->GetSegment(f.segment).SegmentID() << "-" << f.field;
  }
}

// Several rows pin a conversion rather than a copy. A DICOM name has its prefix before its suffix,
// HL7 the other way round, so "Dr^Jr" leaves as "Jr^Dr", and a second name follows after "~". ID
// 456 is given both in the sequence and in the plain list but appears once in PID-3. Priority HIGH
// becomes "A", a size of 1.78 m becomes 178 in cm, and a missing sex becomes "U". Date and time
// join into one stamp, 20240131 and 153000 giving 20240131153000.0000.
const std::vector<TToHL7Case> kCases = {
    {"PlacerOrderNumberInORCAndOBR", {{"00402016", "PO1"}}, {"ORC", "OBR"}, {{1, 2, "PO1"}, {2, 2, "PO1"}}},
    {"PatientNameRepetitionsAndXCNWithEmptyID",
     {{"00100010", "Doe^John^M^Dr^Jr\\Roe^Jane"}, {"00321032", "Doe^John"}},
     {"PID", "ORC"},
     {{1, 5, "Doe^John^M^Jr^Dr~Roe^Jane^^"}, {2, 12, "^Doe^John^^"}}},
    {"PatientIDWithIssuerAndQualifiers",
     {{"00100020", "123"},
      {"00100021", "HOSP"},
      {"00100024_00400032", "1.2.3"},
      {"00100024_00400033", "ISO"}},
     {"PID"},
     {{1, 2, "123^^^HOSP"}, {1, 3, "123^^^HOSP&1.2.3&ISO^^&^^^&^&"}}},
    {"OtherPatientIDsAppendedOnce",
     {{"00100020", "123"}, {"00101002_00100020", "456"}, {"00101000", "456\\789"}},
     {"PID"},
     {{1, 3, "123^^~456^^~789"}}},
    {"VisitNumberWithIssuer",
     {{"00380010", "A1"}, {"00380014_00400031", "H"}},
     {"PID", "PV1"},
     {{1, 18, "A1^^^H&"}, {2, 19, "A1^^^H&"}}},
    {"SexMissingIsUnknown", {{"00100010", "Doe"}}, {"PID"}, {{1, 8, "U"}}},
    {"BirthDateAlone", {{"00100030", "19700501"}}, {"PID"}, {{1, 7, "19700501"}}},
    {"BirthDateAndTime",
     {{"00100030", "19700501"}, {"00100032", "083000"}},
     {"PID"},
     {{1, 7, "19700501083000.0000"}}},
    // Without a date there is nothing to stamp.
    {"TimeWithoutDateWritesNothing", {{"00080030", "083000"}}, {"OBR"}, {{1, 7, ""}}, false},
    {"ServiceCodeAndProtocol",
     {{"00321064_00080100", "P1"},
      {"00321064_00080104", "Head CT"},
      {"00321064_00080102", "LOCAL"},
      {"00400100_00400008_00080100", "X9"},
      {"00400100_00400008_00080104", "Protocol"},
      {"00400100_00400008_00080102", "LOCAL"}},
     {"OBR"},
     {{1, 4, "P1^Head CT^LOCAL^X9^Protocol^LOCAL"}}},
    {"ProtocolOnly",
     {{"00400100_00400008_00080100", "X9"},
      {"00400100_00400008_00080104", "Protocol"},
      {"00400100_00400008_00080102", "LOCAL"}},
     {"OBR"},
     {{1, 4, "^X9^Protocol^LOCAL"}}},
    {"StudyDescriptionAloneIsNoSuccess", {{"00081030", "Head"}}, {"OBR"}, {{1, 4, "Head"}}, false},
    {"QuantityTimingStartAndPriority",
     {{"00400100_00400002", "20240131"}, {"00400100_00400003", "153000"}, {"00401003", "HIGH"}},
     {"ORC", "OBR"},
     {{1, 7, "^^^20240131153000.0000^^A"}, {2, 27, "^^^20240131153000.0000^^A"}}},
    {"StepModalityBeforeDatasetModality",
     {{"00400100_00080060", "MR"}, {"00080060", "CT"}, {"00400100_00400009", "SPS1"}},
     {"OBR"},
     {{1, 24, "MR"}, {1, 20, "SPS1"}}},
    {"ReasonCodeOrText", {{"00401002", "Headache"}}, {"OBR", "ORC"}, {{1, 31, "^Headache"}}},
    {"PregnantAndEnteringLocation",
     {{"001021C0", "3"}, {"00402009", "Ward 5"}},
     {"PV1", "ORC"},
     {{1, 15, "B6"}, {2, 17, "^Ward 5"}}},
    {"ReferencePointer", {{"0020000D", "1.2.3.4"}}, {"ZDS"}, {{1, 1, "1.2.3.4^^Application^DICOM"}}},
    {"WeightAndSizeObservations",
     {{"00101030", "72.5"}, {"00101020", "1.78"}},
     {"OBX|1|NM|^BODY WEIGHT|||KG", "OBX|2|NM|^BODY HEIGHT|||cm"},
     {{1, 5, "72.5"}, {2, 5, "178"}}},
    {"SexIsAlwaysWritten", {{"00080016", "1.2"}}, {"PID|1", "ORC", "OBR", "ZDS"}, {{1, 8, "U"}, {2, 2, ""}}},
    {"NoMappedAttributeAtAll", {}, {"ORC", "OBR", "ZDS"}, {{1, 2, ""}}, false},
};

// The case name becomes the last part of the test name, as in
// Fields/DICOMToHL7MapTest.FillsTheTemplate/BirthDateAlone. It must therefore be unique in the
// table and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fields, DICOMToHL7MapTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Values leave in an order message and come back into a worklist entry.
TEST(DICOMToHL7RoundTripTest, PatientVisitAndOrderValuesSurviveBothMappers) {
  // This test has no fixture to create the registries, and it may be run on its own through a
  // filter.
  hl7test::CreateMapperRegistries();
  TDicomDataset source;
  // The same table fills the source and checks the target, so an entry added here must be carried
  // by both mappers and return in exactly this form. The step's date and time, for instance, leave
  // joined in one field and must come back as separate values.
  const std::vector<std::pair<const char*, const char*>> values = {
      {"00100010", "Doe^John^Q"},
      {"00100020", "12345"},
      {"00100021", "HOSP"},
      {"00100024_00400032", "1.2.3"},
      {"00100024_00400033", "ISO"},
      {"00100030", "19700501"},
      {"00100040", "F"},
      {"00101040", "Main St"},
      {"00380010", "V100"},
      {"00380300", "WARD1"},
      {"00080090", "Smith^Anna"},
      {"00402016", "PO1"},
      {"00402017", "FO1"},
      {"00321032", "Brown^Bob"},
      {"00080050", "ACC1"},
      {"00401001", "RP1"},
      {"00321064_00080100", "CT-HEAD"},
      {"00321064_00080104", "CT Head"},
      {"00321064_00080102", "LOCAL"},
      {"00400100_00400008_00080100", "P123"},
      {"00400100_00400008_00080104", "Head protocol"},
      {"00400100_00400008_00080102", "LOCALPROT"},
      {"00400100_00400009", "SPS1"},
      {"00400100_00080060", "CT"},
      {"00400100_00400002", "20240131"},
      {"00400100_00400003", "153000"},
      {"00401003", "STAT"},
  };
  for (const auto& [path, value] : values) Set(source, path, value);
  auto message = MessageOf({"PID", "PV1", "ORC", "OBR"});
  // Without a mapped message the way back has nothing to show, so the test stops here.
  ASSERT_TRUE(DICOMToHL7Mapper().Map(source, *message));

  // Starts without any of the source's values: what the checks below find has come through the
  // message.
  TModalityWorklistBrokerDataset target;
  THL7ToDICOMMapper mapper;
  ASSERT_TRUE(mapper.Map(*message, target, 0));
  for (const auto& [path, value] : values) EXPECT_EQ(ValuesAt(target, path), value) << path;
  // The step's modality travels as OBR-24, which also comes back as the
  // station.
  EXPECT_EQ(ValuesAt(target, "00400100_00400001"), "CT");
}

}  // namespace

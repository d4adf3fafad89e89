// HL7 result messages carrying a Base64 PDF report mapped into the
// Encapsulated PDF template: the document, its MIME type and the UIDs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HL7MapperTestSupport.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "hl7/DICOM2HL7PDFReportMapper.h"
#include "platform/Stream.h"

namespace {

using hl7test::MessageOf;
using hl7test::ValuesAt;

class HL7PDFReportMapperTest : public ::testing::Test {
 protected:
  // The mapper works from registries, which are created once, before the first test of the suite.
  static void SetUpTestSuite() { hl7test::CreateMapperRegistries(); }

  static std::string DocumentOf(TDicomDataset& dataset) {
    TDataElement* document = dataset.FindElement(0x00420011);
    if (document == nullptr || document->GetValueCount() == 0) return "<none>";
    return std::string(document->GetStream(0).View());
  }
};

// The ID in PID-3 ends up as Patient ID (0010,0020). This segment alone is enough for Map to
// return true.
const std::string kPID = "PID|1||12345^^^HOSP||Doe^John";

// The header brings components 1 to 4 of OBX-5 and the data is joined on as the fifth.
std::string DocumentOBX(const std::string& valueType, const std::string& header, const std::string& base64) {
  return "OBX|1|" + valueType + "|REPORT^Report||" + header + "^" + base64;
}

std::string UIDOBX(const std::string& name, const std::string& uid) {
  return "OBX|2|HD|^" + name + "||" + uid;
}

struct TDocumentCase {
  const char* name;
  const char* valueType;
  const char* header;  // components 1 to 4 of OBX-5
  // False means that the document is passed over in silence, not that Map fails.
  bool mapped;
};

TEST_F(HL7PDFReportMapperTest, DocumentNamedPdfOctetStreamBase64IsDecoded) {
  const std::string pdf = hl7test::MakePDF(2000);
  const std::string base64 = hl7test::Base64WithLineBreaks(pdf);
  // Only the first, third and fourth components and the value type decide. The second is free: "x"
  // passes as well as "Application". Upper and lower case matter in the value type alone.
  const std::vector<TDocumentCase> cases = {
      {"as sent by partners", "ED", "PDF^Application^OCTET-STREAM^Base64", true},
      {"lower-case names", "ED", "pdf^x^octet-stream^base64", true},
      {"value type is exact", "ed", "PDF^Application^OCTET-STREAM^Base64", false},
      {"other document type", "ED", "RTF^Application^OCTET-STREAM^Base64", false},
      {"other encoding", "ED", "PDF^Application^OCTET-STREAM^Hex", false},
  };
  for (const TDocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    TEncapsulatedPDFDataset dataset;
    THL7ToDICOMPDFReportMapper mapper;
    const auto message = MessageOf({kPID, DocumentOBX(c.valueType, c.header, base64)});
    // True for the rejected documents too, because the patient is mapped. The result therefore
    // does not tell a caller whether a PDF was found.
    EXPECT_TRUE(mapper.Map(*message, dataset, 0));
    EXPECT_EQ(DocumentOf(dataset), c.mapped ? pdf : std::string("<none>"));
    EXPECT_EQ(ValuesAt(dataset, "00420012"), c.mapped ? "application/pdf" : "");
    EXPECT_EQ(ValuesAt(dataset, "00100020"), "12345");
  }
}

TEST_F(HL7PDFReportMapperTest, SecondDocumentIsRefusedAndClearFirstReplacesIt) {
  const std::string first = hl7test::Base64WithLineBreaks("%PDF-1.4 first");
  const std::string second = hl7test::Base64WithLineBreaks("%PDF-1.4 second");
  const std::string header = "PDF^Application^OCTET-STREAM^Base64";
  // The two texts differ only in their last word, so the result shows which document was kept.
  const auto message = MessageOf({kPID, DocumentOBX("ED", header, first), DocumentOBX("ED", header, second)});
  {
    TEncapsulatedPDFDataset dataset;
    THL7ToDICOMPDFReportMapper mapper;
    // With mode 0 a second document is an error, since one object can hold only one. Each run
    // starts with a new dataset so that nothing mapped before the exception is left in it.
    EXPECT_THROW(mapper.Map(*message, dataset, 0), EDicomDatasetException);
  }
  TEncapsulatedPDFDataset dataset;
  THL7ToDICOMPDFReportMapper mapper;
  // Mode 1 clears an attribute before writing it, so each document replaces the one before and the
  // last remains. The MIME type is likewise left with a single value.
  EXPECT_TRUE(mapper.Map(*message, dataset, 1));
  EXPECT_EQ(DocumentOf(dataset), "%PDF-1.4 second");
  EXPECT_EQ(ValuesAt(dataset, "00420012"), "application/pdf");
}

struct TUIDCase {
  const char* name;
  std::vector<std::string> segments;
  // The third argument of Map. For a repeated UID, 0 keeps the first and 1 leaves the last; 2 is
  // tried with two equal values, which give one.
  int mode;
  const char* study;
  const char* series;
  // The SOP Instance UID, filled from the observation named "SR Instance UID".
  const char* instance;
};

TEST_F(HL7PDFReportMapperTest, UIDsComeFromObservationsAndTheReferencePointer) {
  // ZDS fills the study UID only while that is empty, and only when its field has components:
  // "7.7.7^^Application^DICOM" counts, a bare "7.7.7" does not. Names are matched in any case, and
  // an observation with another name leaves the three UIDs empty.
  const std::vector<TUIDCase> cases = {
      {"each UID by its name",
       {kPID, UIDOBX("Study Instance UID", "1.2.3.4"), UIDOBX("SERIES INSTANCE UID", "1.2.3.4.5"),
        UIDOBX("SR Instance UID", "1.2.3.4.5.6")},
       0,
       "1.2.3.4",
       "1.2.3.4.5",
       "1.2.3.4.5.6"},
      {"an unknown name selects nothing", {kPID, UIDOBX("Patient UID", "9.9")}, 0, "", "", ""},
      // A UID attribute keeps one value: a second observation does not add one.
      {"a second study UID keeps the first",
       {kPID, UIDOBX("Study Instance UID", "1.2.3.4"), UIDOBX("Study Instance UID", "5.6.7.8")},
       0,
       "1.2.3.4",
       "",
       ""},
      {"the same study UID twice gives one value",
       {kPID, UIDOBX("Study Instance UID", "1.2.3.4"), UIDOBX("Study Instance UID", "1.2.3.4")},
       2,
       "1.2.3.4",
       "",
       ""},
      {"clear first takes the last",
       {kPID, UIDOBX("Study Instance UID", "1.2"), UIDOBX("Study Instance UID", "3.4")},
       1,
       "3.4",
       "",
       ""},
      {"reference pointer fills an empty study UID",
       {kPID, "ZDS|7.7.7^^Application^DICOM"},
       0,
       "7.7.7",
       "",
       ""},
      {"reference pointer after an observation changes nothing",
       {kPID, UIDOBX("Study Instance UID", "1.2.3.4"), "ZDS|7.7.7^^Application^DICOM"},
       0,
       "1.2.3.4",
       "",
       ""},
      {"reference pointer without components", {kPID, "ZDS|7.7.7"}, 0, "", "", ""},
  };
  for (const TUIDCase& c : cases) {
    SCOPED_TRACE(c.name);
    TEncapsulatedPDFDataset dataset;
    THL7ToDICOMPDFReportMapper mapper;
    // Holds even where no UID is taken, since the PID segment has been mapped.
    EXPECT_TRUE(mapper.Map(*MessageOf(c.segments), dataset, c.mode));
    EXPECT_EQ(ValuesAt(dataset, "0020000D"), c.study);
    EXPECT_EQ(ValuesAt(dataset, "0020000E"), c.series);
    EXPECT_EQ(ValuesAt(dataset, "00080018"), c.instance);
  }
}

TEST_F(HL7PDFReportMapperTest, ReferencePointerWithoutStudyAttributeDoesNothing) {
  // The dataset has Patient ID and nothing else, so the pointer finds no study attribute to fill
  // and must not create one.
  auto dataset = hl7test::DatasetWith({0x00100020});
  THL7ToDICOMPDFReportMapper mapper;
  EXPECT_TRUE(mapper.Map(*MessageOf({kPID, "ZDS|7.7.7^^Application^DICOM"}), *dataset, 0));
  EXPECT_EQ(ValuesAt(*dataset, "0020000D"), "<none>");
}

TEST_F(HL7PDFReportMapperTest, NothingMappedGivesNoDocument) {
  auto dataset = hl7test::DatasetWith({0x00100020, 0x00420011, 0x00420012});
  THL7ToDICOMPDFReportMapper mapper;
  // The OBX would qualify as a document, but the message has no PID. Without a patient Map returns
  // false and the document is not taken either.
  const auto message = MessageOf(
      {DocumentOBX("ED", "PDF^Application^OCTET-STREAM^Base64", hl7test::Base64WithLineBreaks("%PDF"))});
  EXPECT_FALSE(mapper.Map(*message, *dataset, 0));
  EXPECT_EQ(DocumentOf(*dataset), "<none>");
  // The whole template, Other Patient IDs Sequence included, maps nothing
  // from a message without patient either.
  TEncapsulatedPDFDataset full;
  EXPECT_FALSE(mapper.Map(*message, full, 0));
  EXPECT_EQ(DocumentOf(full), "<none>");
}

TEST_F(HL7PDFReportMapperTest, EscapedLineBreaksAreUnescapedBeforeDecoding) {
  const std::string pdf = hl7test::MakePDF(1500);
  struct TCase {
    const char* name;
    std::string lineBreak;
  };
  const std::vector<TCase> cases = {
      {"CR and LF, one sequence each", "\\X0D\\\\X0A\\"},
      {"CR and LF in one sequence", "\\X0D0A\\"},
      {"LF in lower case", "\\x0a\\"},
      {"raw LF", "\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string escaped = hl7test::Base64WithLineBreaks(pdf, c.lineBreak);
    TEncapsulatedPDFDataset dataset;
    THL7ToDICOMPDFReportMapper mapper;
    const auto message = MessageOf({kPID, DocumentOBX("ED", "PDF^Application^OCTET-STREAM^Base64", escaped)});
    EXPECT_TRUE(mapper.Map(*message, dataset, 0));
    // Compares the whole document, so a single extra or lost byte fails the case.
    EXPECT_EQ(DocumentOf(dataset), pdf);
  }
}

}  // namespace

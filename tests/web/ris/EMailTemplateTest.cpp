// The invitation e-mail templates: the files and the template language.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "db/RepDataset.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Exception.h"
#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "support/TempDir.h"
#include "web/ris/EMailTemplate.h"

namespace {

// Registered once for the whole test program: the framework runs SetUp before the first test and
// TearDown after the last, so the tests share one set of registries and must not create or destroy
// them.
class TRegistries : public ::testing::Environment {
 public:
  void SetUp() override { CreateDicomRegistries(); }
  void TearDown() override { DestroyDicomRegistries(); }
};
// The call has to run during static initialisation, ahead of RUN_ALL_TESTS; the variable exists
// only to trigger it. The framework takes ownership of the environment, so nothing here may delete
// it.
[[maybe_unused]] const auto* const kRegistries = ::testing::AddGlobalTestEnvironment(new TRegistries);

// A failed Decode returns exactly this text and nothing else. For "x <%= loginname" even the
// leading "x " is gone.
const std::string kError(TEMailTemplateDecoder::kDecodeErrorText);

/// A patient, user and invitation row, built in memory with the columns
/// the templates use, and a sender session with a person-name format.
class EMailTemplateTest : public ::testing::Test {
 protected:
  // The decoder is handed the addresses of the members, so a test can change a row or the session
  // afterwards and the next Decode sees the new value.
  EMailTemplateTest() : patient_("PATIENTS"), user_("USERS"), invitation_("PATIENTINVITATION") {
    patient_.AddItem("ID", ftString, 40).SetAsString("PAT1");
    patient_.AddItem("DCM100010", ftString, 68).SetAsString("Abc^Def");
    // Starts without a value so that the column exists but is empty; SetSex fills it for each
    // case.
    patient_.AddItem("DCM100040", ftString, 16);
    patient_.AddItem("DCM100030", ftDateTime, 0).SetAsString("1970-03-04");
    // Only conditions read this text. A "dcm" placeholder takes its value from the stored dataset
    // instead, which is why the address is put into both places by the tests that need it.
    patient_.AddItem("DCM101040", ftString, 64).SetAsString("Main <Street> 1");
    patient_.AddItem("dicomdataset", ftBlob, 0);
    user_.AddItem("ID", ftString, 40).SetAsString("USER1");
    user_.AddItem("LOGINNAME", ftString, 64).SetAsString("AbcDef");
    user_.AddItem("REALNAME", ftString, 64).SetAsString("Abc^Def");
    invitation_.AddItem("ID", ftString, 40).SetAsString("INV1");
    invitation_.AddItem("PHYSICIANID", ftString, 40).SetAsString("PHYS1");
    session_.Settings.SetValue("global.personname", "{1}, {2}");
    decoder_.SetPatient(&patient_);
    decoder_.SetUser(&user_);
    decoder_.SetInvitation(&invitation_);
    decoder_.SetSession(&session_);
    decoder_.SetPassword("pw123456");
    decoder_.SetSessionID("SESSION40");
  }

  // An empty argument clears the column rather than storing an empty string, which also removes
  // the value left by the case before.
  void SetSex(const std::string& sex) {
    if (sex.empty())
      patient_.FindItem("dcm100040")->Clear();
    else
      patient_.FindItem("dcm100040")->SetAsString(sex);
  }

  void StoreDataset(TDicomDataset& dataset) {
    TMemoryStream blob;
    dataset.SaveToStream(blob, TExplicitVRLittleEndian);
    // Writing leaves the stream positioned at its end, so it is rewound to the first byte before
    // the column takes the blob.
    blob.SetPosition(0);
    patient_.FindItem("dicomdataset")->SetAsBlob(blob);
  }

  TBaseDataset patient_;
  TBaseDataset user_;
  TBaseDataset invitation_;
  TSessionInfo session_;
  // Declared last and therefore destroyed first, while the rows and the session it points to still
  // exist.
  TEMailTemplateDecoder decoder_;
};

struct TCase {
  const char* name;
  std::string sex;  // the patient's sex column ("" unset)
  std::string text;
  std::string expected;
};

TEST_F(EMailTemplateTest, ExpandsTheTemplateLanguage) {
  const TCase cases[] = {
      {"no markers", "", "Hello\r\nworld", "Hello\r\nworld"},
      {"condition true", "F", "a<%if (DCM100040=F) {%>Ms<%}%>b", "aMsb"},
      {"condition false for M", "M", "a<%if (DCM100040=F) {%>Ms<%}%>b", "ab"},
      {"condition is case-sensitive in the value", "f", "a<%if (DCM100040=F) {%>Ms<%}%>b", "ab"},
      {"condition false for an empty column", "", "a<%if (DCM100040=F) {%>Ms<%}%>b", "ab"},
      {"column name in any case", "F", "<%if (dcm100040=F) {%>x<%}%>", "x"},
      {"true block with empty body", "F", "a<%if (DCM100040=F) {%><%}%>b", "ab"},
      {"block without head end", "F", "a<%if (DCM100040=F) <%}%>b", "ab"},
      {"short condition is false", "F", "a<%if (x) {%>y<%}%>b", "ab"},
      {"condition without = is false", "F", "a<%if (DCM100040) {%>y<%}%>b", "ab"},
      {"unknown column is false", "F", "a<%if (NOPE=F) {%>y<%}%>b", "ab"},
      {"date column compared by its text", "", "<%if (DCM100030=1970-03-04) {%>born<%}%>", "born"},
      {"two identical blocks", "F", "<%if (DCM100040=F) {%>1<%}%>-<%if (DCM100040=F) {%>1<%}%>", "1-1"},
      {"fixed names in any case", "", "<%= UserID %>/<%= LOGINNAME %>/<%= password %>/<%= refphyid %>",
       "USER1/AbcDef/pw123456/PHYS1"},
      {"session identifier", "", "<%= zevodaduvadu %>", "SESSION40"},
      {"real name by the sender's format", "", "<%= realname %>", "Abc, Def"},
      {"plain patient column", "", "<%= ID %>", "PAT1"},
      {"unknown name stands for itself", "", "<%= nothing   %>", "nothing"},
      {"two identical placeholders", "", "<%= loginname %> <%= loginname %>", "AbcDef AbcDef"},
      {"dcm column without stored dataset", "", "[<%= dcm100010 %>]", "[]"},
      {"placeholder inside a dropped block", "M", "<%if (DCM100040=F) {%><%= password %><%}%>.", "."},
      {"block start without end", "", "<%if (DCM100040=F) {%>x <%= loginname %>", kError},
      {"value start without end", "", "x <%= loginname", kError},
      {"value end before value start stays", "", "50%> <%= loginname %>", "50%> AbcDef"},
      {"block end before block start stays", "F", "<%}%> <%if (DCM100040=F) {%>x<%}%>", "<%}%> x"},
  };
  // One decoder serves all cases, so nothing may carry over between calls. The two cases that end
  // in the error text are followed by ones that must decode normally.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetSex(c.sex);
    EXPECT_EQ(decoder_.Decode(c.text), c.expected);
  }
}

// Nested blocks: the first block end closes the outer block; its body
// keeps the inner start, which pairs with the outer end later. A false
// outer block leaves the outer end as text.
TEST_F(EMailTemplateTest, NestedBlocksPairAsWrittenAndEnd) {
  const std::string text = "<%if (DCM100040=F) {%>A<%if (DCM100010=Abc^Def) {%>B<%}%>C<%}%>D";
  SetSex("F");
  // The outer block shrinks to its body, giving "A<%if (DCM100010=Abc^Def) {%>BC<%}%>D". The inner
  // condition also holds, so "BC" becomes its body and the result is "ABCD".
  EXPECT_EQ(decoder_.Decode(text), "ABCD");
  SetSex("M");
  // Everything from the outer start to the first block end is dropped, inner start included. What
  // remains has an end without a start, which is plain text.
  EXPECT_EQ(decoder_.Decode(text), "C<%}%>D");
}

// Values are written once: a patient's text holding its own placeholder,
// or another one, stays as it is and the expansion ends.
TEST_F(EMailTemplateTest, ValuesAreNeverExpandedAgain) {
  patient_.FindItem("id")->SetAsString("<%= ID %> and <%= password %>");
  const auto start = std::chrono::steady_clock::now();
  // The ID column is inserted without escaping, so its markers reach the output intact. A second
  // scan would have put the password there.
  EXPECT_EQ(decoder_.Decode("[<%= ID %>]"), "[<%= ID %> and <%= password %>]");
  TDicomDataset dataset;
  dataset.AddNewElement(tags::PatientAddress)->AddString("<%= dcm101040 %>");
  StoreDataset(dataset);
  // This value comes from the dataset and is escaped, unlike the ID and login name columns.
  EXPECT_EQ(decoder_.Decode("<%= dcm101040 %>"), "&lt;%= dcm101040 %&gt;");
  user_.FindItem("loginname")->SetAsString("<%if (DCM100040=F) {%>x");
  // Scanning the inserted value again would find a block start without an end and return the error
  // text.
  EXPECT_EQ(decoder_.Decode("<%= loginname %>"), "<%if (DCM100040=F) {%>x");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A "dcm" placeholder shows the stored attribute by the sender's formats,
// HTML-escaped, while a condition compares the raw column text.
TEST_F(EMailTemplateTest, DcmPlaceholdersShowTheStoredAttribute) {
  TDicomDataset dataset;
  dataset.AddNewElement(tags::SpecificCharacterSet)->AddString("ISO_IR 192");
  dataset.AddNewElement(tags::PatientName)->AddString("Abc^Def");
  dataset.AddNewElement(tags::PatientAddress)->AddString("Main <Street> 1");
  // Day 25569 is 1970-01-01; 31 days of January, 28 of February and 3 more give 25631.
  dataset.AddNewElement(tags::PatientBirthDate)->AddDateTime(25631.0);  // 1970-03-04
  StoreDataset(dataset);
  session_.FormatSettings.ShortDateFormat = "dd.mm.yyyy";
  session_.FormatSettings.DateSeparator = '.';
  // The dataset has no element for the last placeholder, so nothing follows the final bar.
  EXPECT_EQ(decoder_.Decode("<%= dcm100010 %>|<%= DCM101040 %>|<%= dcm100030 %>|<%= dcm100040 %>"),
            "Abc, Def|Main &lt;Street&gt; 1|04.03.1970|");
  // The column holds exactly this address, yet the block is dropped because the comparison does
  // not get past "Main".
  EXPECT_EQ(decoder_.Decode("<%if (DCM101040=Main <Street> 1) {%>same<%}%>"), "");  // blank ends the word
  EXPECT_EQ(decoder_.Decode("<%if (DCM100010=Abc^Def) {%>raw<%}%>"), "raw");
}

TEST(EMailTemplateFiles, LoadsTheFilesOfTheKinds) {
  testsupport::TTempDir dir;
  const std::string data = dir.Path() + "data";
  std::filesystem::create_directories(data + "/web/pataccess/patinvite");
  // The literal is split after the byte order mark because "B" is a hexadecimal digit and would
  // otherwise be read as part of the \xBF escape.
  testsupport::WriteFile(data + "/web/pataccess/patinvite/patientemail.tmpl",
                         "\xEF\xBB\xBF"
                         "Body <%= x %>");
  testsupport::WriteFile(data + "/web/pataccess/patinvite/patientemailsubject.tmpl", "Subject");
  EXPECT_EQ(EMailTemplatePath(etPatientEmail, data), data + "/web/pataccess/patinvite/patientemail.tmpl");
  // A trailing slash on the data directory must not be doubled; the path above is built without
  // one.
  EXPECT_EQ(EMailTemplatePath(etPhysicianEmailSubject, data + "/"),
            data + "/web/pataccess/patinvite/physicianemailsubject.tmpl");
  EXPECT_EQ(LoadEMailTemplate(etPatientEmail, data),
            "\xEF\xBB\xBF"
            "Body <%= x %>");  // bytes unchanged
  EXPECT_EQ(LoadEMailTemplate(etPatientEmailSubject, data), "Subject");
  // Numbers outside the known kinds give an empty text without an exception, whereas a valid kind
  // whose file is absent, as in the last check, throws.
  EXPECT_EQ(LoadEMailTemplate(4, data), "");
  EXPECT_EQ(LoadEMailTemplate(-1, data), "");
  EXPECT_THROW(LoadEMailTemplate(etPhysicianEmail, data), EFOpenError);
}

}  // namespace

// WADO-URI application/dicom of a stored multi-frame object in this
// process, on a real database and file store: the stored file goes out as
// it lies in the store, read while the connection sends it rather than
// copied into memory first, and with the patient renamed since, with the
// patient's attributes of today in front of the unchanged rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/PatientStore.h"
#include "archive/SaveDicomData.h"
#include "db/AccessLog.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "host/HugeStream.h"
#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "support/DicomValidator.h"
#include "support/RequireTool.h"
#include "support/TempDir.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/framework/Http.h"
#include "web/pacs/WadoHtmlObject.h"

namespace {

constexpr const char* kCT = "1.2.840.10008.5.1.4.1.1.2";
constexpr const char* kInstance = "1.2.826.0.1.3680043.2.1125.131.9.1.1";
constexpr std::uint32_t kPixelBytes = 24 * 128 * 128 * 2;

// A CT of 24 frames of 128 x 128 x 16 bits in explicit VR little endian,
// each frame different.
std::string MultiFrameFile() {
  TFileDicomDataset dataset;
  auto text = [&](std::uint32_t tag, const std::string& value) {
    dataset.AddNewElement(tag)->AddString(value);
  };
  auto number = [&](std::uint32_t tag, int value) { dataset.AddNewElement(tag)->AddInteger(value); };
  text(tags::SpecificCharacterSet, "ISO_IR 100");
  text(0x00080016, kCT);
  text(0x00080018, kInstance);
  text(0x00080060, "CT");
  text(tags::PatientName, "DOE^JOHN");
  text(tags::PatientID, "WADO-131");
  text(tags::StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.131.9");
  text(0x0020000E, "1.2.826.0.1.3680043.2.1125.131.9.1");
  number(0x00280002, 1);
  text(0x00280004, "MONOCHROME2");
  number(0x00280008, 24);
  number(0x00280010, 128);
  number(0x00280011, 128);
  number(0x00280100, 16);
  number(0x00280101, 12);
  number(0x00280102, 11);
  number(0x00280103, 0);
  TMemoryStream file;
  dataset.SaveFileToStreamAs(file, kCT, kInstance, TExplicitVRLittleEndian);
  file.SetPosition(0);
  std::string bytes = file.ReadRest();
  bytes += std::string("\xE0\x7F\x10\x00OW\0\0", 8);
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(kPixelBytes >> (8 * i));
  for (std::uint32_t i = 0; i < kPixelBytes; ++i) bytes += static_cast<char>((i * 5 + i / 32768) & 0xFF);
  return bytes;
}

std::string Text(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr && element->GetValueCount() > 0 ? element->GetString(0) : std::string();
}

class WadoDicom : public ::testing::Test {
 protected:
  WadoDicom() {
    CreateGlobalAccessLog();
    GlobalAccessLog().SetDBInterface(&archive_.DB());
    session_.UserID = "0000000000000000000000000000000000000077";
    session_.SessionID = "00000000000000000000000000000000000000AA";
    session_.IPAddress = "127.0.0.9";
    session_.Rights = {"web_access", "pacs_fullread"};
  }
  ~WadoDicom() override {
    GlobalAccessLog().SetDBInterface(nullptr);
    DestroyGlobalAccessLog();
  }

  // The answer to a WADO-URI request for the object with `extra`
  // parameters; its stream stays the page's.
  std::shared_ptr<TStream> Ask(const std::string& extra, const std::string& instance = kInstance) {
    TRequestParams params;
    params.Add("objectUID=" + instance);
    params.Add("contentType=application/dicom");
    if (!extra.empty()) params.Add(extra);
    TResponseHeader header;
    TWadoHtmlObject page(nullptr);
    page.OwnRequest().DB = &archive_.DB();
    page.OwnRequest().StorageControler = &archive_.Storage();
    page.SetSession(&session_);
    page.OwnRequest().Params = &params;
    page.Answer().Header = &header;
    EXPECT_EQ(page.CallFunctionAndSetResultType(""), 1) << page.Answer().ErrorMessage;
    EXPECT_EQ(page.Answer().ContentType, "application/dicom");
    return page.Answer().Stream;
  }

  servicestest::TStoredArchive archive_;
  TSessionInfo session_;
};

TEST_F(WadoDicom, AStoredFileGoesOutAsStoredBehindThePatientOfToday) {
  const std::string written = MultiFrameFile();
  {
    TSaveDicomData save(archive_.DB(), archive_.Storage());
    TMemoryStream stream(written);
    ASSERT_EQ(save.SaveDicomFileData(stream, "MOD").outcome, TStoreOutcome::kStored);
  }
  std::string stored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(archive_.Primary())) {
    if (entry.is_regular_file() && entry.path().extension() == ".dcm") {
      TFileStream file(entry.path().string(), TFileMode::OpenRead);
      stored = file.ReadRest();
    }
  }
  ASSERT_GT(stored.size(), kPixelBytes);
  const std::string pixels = stored.substr(stored.size() - kPixelBytes);

  struct TCase {
    const char* name;
    const char* rename;  // the patient's new name, or nullptr
    const char* extra;   // a further request parameter
    bool asStored;       // the stored file, read while it is sent
    const char* patientName;
    TTransferSyntax syntax;
  };
  const TCase cases[] = {
      {"as stored", nullptr, "", true, "DOE^JOHN", TExplicitVRLittleEndian},
      {"in the stored syntax asked for", nullptr, "transferSyntax=1.2.840.10008.1.2.1", true, "DOE^JOHN",
       TExplicitVRLittleEndian},
      {"in another syntax", nullptr, "transferSyntax=1.2.840.10008.1.2", false, "DOE^JOHN",
       TImplicitVRLittleEndian},
      {"patient renamed", "ROE^RICHARD", "", false, "ROE^RICHARD", TExplicitVRLittleEndian},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rename != nullptr) {
      const std::string id = archive_.Database().QueryValue("select id from patients");
      std::unique_ptr<TRepDataset> row = archive_.DB().GetDatasetByID("PATIENTS", id);
      TDicomDataset record;
      record.AddNewElement(tags::PatientName)->AddString(c.rename);
      record.AddNewElement(tags::PatientID)->AddString("WADO-131");
      row->FindItem("dcm100010")->SetAsString(c.rename);
      archive::detail::SetDatasetBlob(*row, record);
      ASSERT_TRUE(TPatientStore(archive_.DB()).UpdatePatient(*row));
    }
    std::shared_ptr<TStream> answer = Ask(c.extra);
    ASSERT_TRUE(answer);
    // Not a copy in memory: the file itself, or the new beginning before it.
    const bool inMemory = dynamic_cast<TMemoryStream*>(answer.get()) != nullptr ||
                          dynamic_cast<THugeStream*>(answer.get()) != nullptr;
    if (c.asStored || c.rename != nullptr) {
      EXPECT_FALSE(inMemory);
    }
    answer->SetPosition(0);
    const std::string bytes = answer->ReadRest();
    EXPECT_EQ(answer->GetSize(), static_cast<std::int64_t>(bytes.size()));
    if (c.asStored) {
      EXPECT_TRUE(bytes == stored);
    }
    TMemoryStream copy(bytes);
    TFileDicomDataset sent;
    sent.LoadFileFromStream(copy);
    EXPECT_EQ(sent.TransferSyntax(), c.syntax);
    EXPECT_EQ(Text(sent, tags::PatientName), c.patientName);
    EXPECT_EQ(Text(sent, tags::PatientID), "WADO-131");
    ASSERT_GT(bytes.size(), kPixelBytes);
    EXPECT_TRUE(bytes.substr(bytes.size() - kPixelBytes) == pixels);
  }
}

// An anonymised answer is an object as valid as the stored one that names
// nobody: no text of the stored object that identifies the patient, a
// person or the visit is left in its bytes. One object is stored in
// implicit VR, so the answer in explicit VR must name its 16-bit pixels OW.
TEST_F(WadoDicom, AnAnonymisedObjectIsValidAndNamesNobody) {
  if (!testsupport::HaveDicomValidators())
    VR_TOOL_MISSING("dciodvfy and dcentvfy (dicom3tools) not installed");
  testsupport::TTempDir dir;
  std::string output;
  ASSERT_TRUE(testsupport::WriteValidObjects(
      dir.Path(),
      R"([{"file": "ct.dcm", "kind": "ct", "name": "Müller^Hans", "id": "PAT-0001", "identifying": true,
           "private": true, "syntax": "implicit", "study": "1.2.826.0.1.3680043.2.1125.57.1",
           "series": "1.2.826.0.1.3680043.2.1125.57.1.1", "sop": "1.2.826.0.1.3680043.2.1125.57.1.1.1"},
          {"file": "sc.dcm", "kind": "sc", "name": "Größe^Ändi", "id": "PAT-0002", "identifying": true,
           "private": true, "charset": "ISO_IR 100", "study": "1.2.826.0.1.3680043.2.1125.57.2",
           "series": "1.2.826.0.1.3680043.2.1125.57.2.1", "sop": "1.2.826.0.1.3680043.2.1125.57.2.1.1"}])",
      output))
      << output;
  struct TCase {
    const char* name;
    std::string file;
    std::string instance;
    std::vector<std::string> identifying;  // texts of the stored object, as its bytes
  };
  const std::vector<TCase> cases = {
      {"CT in UTF-8, implicit VR",
       "ct.dcm",
       "1.2.826.0.1.3680043.2.1125.57.1.1.1",
       {"PAT-0001", "T-0001", "M\xC3\xBCller", "Hans", "19700501", "1.2.826.0.1.3680043.2.1125.57.1",
        "VENDORX"}},
      {"secondary capture in ISO 8859-1",
       "sc.dcm",
       "1.2.826.0.1.3680043.2.1125.57.2.1.1",
       {"PAT-0002", "T-0002",
        "Gr\xF6\xDF"
        "e",
        "\xC4ndi",
        "Gr\xC3\xB6\xC3\x9F"
        "e",
        "19700501", "1.2.826.0.1.3680043.2.1125.57.2", "VENDORX"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir.Path() + c.file;
    {
      TSaveDicomData save(archive_.DB(), archive_.Storage());
      TFileStream stream(input, TFileMode::OpenRead);
      ASSERT_EQ(save.SaveDicomFileData(stream, "MOD").outcome, TStoreOutcome::kStored);
    }
    std::shared_ptr<TStream> answer = Ask("anonymize=yes", c.instance);
    ASSERT_TRUE(answer);
    answer->SetPosition(0);
    const std::string bytes = answer->ReadRest();
    const std::string anonymised = dir.Path() + "anonymised-" + c.file;
    {
      TFileStream out(anonymised, TFileMode::Create);
      out.WriteBuffer(std::string_view(bytes));
    }
    EXPECT_EQ(testsupport::Lines(testsupport::NewIODErrors(input, anonymised)), "");
    for (const std::string& text : c.identifying) EXPECT_EQ(bytes.find(text), std::string::npos) << text;
    TMemoryStream copy(bytes);
    TFileDicomDataset sent;
    sent.LoadFileFromStream(copy);
    EXPECT_EQ(Text(sent, tags::PatientName), "Anonymous^Patient");
    EXPECT_EQ(Text(sent, tags::PatientIdentityRemoved), "YES");
  }
}

}  // namespace

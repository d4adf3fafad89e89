// The rewrite of a patient's stored files after a save of the patient
// form, over a real archive: character sets, paging over the file list and
// the rows that describe the new files.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RisFormTestSupport.h"
#include "RisPageTestSupport.h"
#include "db/AccessLog.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "support/db/ScriptedObjects.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/framework/Http.h"
#include "web/ris/DicomContentMappingResource.h"
#include "web/ris/RISPatientHtmlObjects.h"

namespace {

using risformtest::FormPost;

// One object to store. The SOP Instance UID also serves as the base name of its file, so it has to
// differ between the specs of one call.
struct TSpec {
  std::string sop, charset;
};

class RisPatientFilesTest : public rispagetest::TRisPageSuite {
 protected:
  RisPatientFilesTest() {
    session_.UserID = "0000000000000000000000000000000000000077";
    session_.SessionID = "00000000000000000000000000000000000000AA";
    session_.IPAddress = "127.0.0.9";
    // The load is handed only the database and the session, so the session has to name its user by
    // now.
    LoadUserSettings(archive_.DB(), session_);
    session_.Rights = {"web_access", "pacs_fullread", "ris_readfrom", "ris_writeto"};
  }

  /// Stores objects of patient PX (DOE^JOHN) in one series.
  void Store(const std::vector<TSpec>& specs) {
    // The script is put together as plain text without escaping, so a UID or character set must
    // hold no quote or backslash.
    std::string json = "[";
    for (const TSpec& s : specs) {
      // Only the opening bracket is there before the first object, so a comma goes in front of the
      // second and later ones.
      if (json.size() > 1) json += ",";
      json +=
          "{\"file\":\"" + s.sop + ".dcm\",\"sop\":\"" + s.sop +
          "\",\"study\":\"1.9.1\",\"series\":\"1.9.1.1\",\"name\":\"DOE^JOHN\",\"id\":\"PX\",\"charset\":\"" +
          s.charset + "\"}";
    }
    json += "]";
    std::vector<std::string> files;
    // The same objects in the same order, but named without the ".dcm" that the script gives their
    // files.
    for (const TSpec& s : specs) files.push_back(s.sop);
    servicestest::StoreScriptedObjects(archive_, VR_PACS_FIXTURES, json, files);
  }

  /// Saves the edit form of the patient with a new name, with the rewrite
  /// of its files on.
  void SaveName(const std::string& patient, const std::string& family, const std::string& given) {
    // Each call builds its own page object. What passes from the edit to the update is therefore
    // the returned form text and the database, not state left in a page.
    auto run = [&](const std::string& command, const std::vector<std::string>& params,
                   const std::string& method) {
      TRequestParams requestParams;
      for (const std::string& p : params) requestParams.Add(p);
      TRISPatientHtmlObject page(nullptr);
      page.OwnRequest().DB = &archive_.DB();
      page.OwnRequest().StorageControler = &archive_.Storage();
      page.SetSession(&session_);
      page.OwnRequest().Params = &requestParams;
      page.SetTargetObject(&page);
      page.OwnRequest().Method = method;
      page.Command = command;
      page.UpdateDicomFiles = true;
      // The file list is read in pages of ten rows, so a series of twelve files needs a second
      // page.
      page.ListPageRows = 10;
      EXPECT_EQ(page.CallFunctionAndSetResultType(command), 1) << page.Answer().ErrorMessage;
      // The address is handed on only for an answer of kind 2. For other kinds the second value is
      // empty, which the caller takes as a refused save.
      return std::make_pair(page.Answer().Text,
                            page.Answer().Kind == 2 ? page.Answer().RedirectURL : std::string());
    };
    const auto form = run("edit", {"SERVERPATID=" + patient}, "GET");
    std::vector<std::string> post = FormPost(form.first);
    for (std::string& line : post) {
      // A prefix test: only these two name parts are replaced, and the other fields go back
      // exactly as the form gave them.
      if (line.rfind("00100010.fn:1=", 0) == 0) line = "00100010.fn:1=" + family;
      if (line.rfind("00100010.gn:1=", 0) == 0) line = "00100010.gn:1=" + given;
    }
    const auto saved = run("update", post, "POST");
    EXPECT_FALSE(saved.second.empty()) << saved.first;
  }

  /// Each stored file of the series by SOP Instance UID.
  std::map<std::string, std::unique_ptr<TFileDicomDataset>> Files() {
    std::map<std::string, std::unique_ptr<TFileDicomDataset>> files;
    // row[0] is the path in the storage, row[1] the SOP Instance UID and row[2] the recorded size,
    // all compared as text.
    for (const auto& row : archive_.Database().Query("select se.urlpath || i.filename, i.dcm080018, "
                                                     "i.filesize from dicominstan i join dicomseries se on "
                                                     "se.dcm20000e = i.dcm20000e")) {
      std::unique_ptr<TStream> stream = archive_.Storage().OpenFile(row[0]);
      EXPECT_TRUE(stream) << row[0];
      // A file that cannot be opened is reported and left out, so the count of twelve in the test
      // fails too.
      if (!stream) continue;
      EXPECT_EQ(std::to_string(stream->GetSize()), row[2]) << "the row describes the new file";
      auto dataset = std::make_unique<TFileDicomDataset>();
      dataset->LoadFileFromStream(*stream);
      files[row[1]] = std::move(dataset);
    }
    return files;
  }

  servicestest::TStoredArchive archive_;
  // Built from the archive's database, so it has to be declared after archive_. It is then also
  // destroyed before it.
  rispagetest::TPageLogScope log_{archive_.DB()};
  TSessionInfo session_;
};

TEST_F(RisPatientFilesTest, NamesGoIntoEachFilesCharacterSetOrTheFileBecomesUTF8) {
  // Twelve files, more than one page of ten: eleven Latin-1, one UTF-8.
  std::vector<TSpec> specs;
  // Eleven files and the one below make twelve, so two are left for the second page of the list.
  for (int k = 1; k <= 11; ++k) specs.push_back({"1.9.1.1." + std::to_string(k), "ISO_IR 100"});
  specs.push_back({"1.9.1.1.12", "ISO_IR 192"});
  Store(specs);
  const std::string patient = archive_.Database().QueryValue("select id from patients");
  ASSERT_FALSE(patient.empty());

  // The form takes UTF-8, where the u umlaut is the two bytes C3 BC. A Latin-1 file must hold the
  // single byte FC instead.
  SaveName(patient, "M\xC3\xBCller", "Hans");
  auto files = Files();
  ASSERT_EQ(files.size(), 12u);
  for (auto& [sop, file] : files) {
    SCOPED_TRACE(sop);
    // The patient has no ID besides PX, so the rewrite has nothing to put into an Other Patient
    // IDs Sequence.
    EXPECT_EQ(file->FindElement(0x00101002), nullptr);
    if (sop == "1.9.1.1.12") {
      EXPECT_EQ(FirstValue(*file, 0x00080005), "ISO_IR 192");
      EXPECT_EQ(FirstValue(*file, 0x00100010), "M\xC3\xBCller^Hans");
    } else {
      EXPECT_EQ(FirstValue(*file, 0x00080005), "ISO_IR 100");
      EXPECT_EQ(FirstValue(*file, 0x00100010), "M\xFCller^Hans");
    }
    EXPECT_EQ(FirstValue(*file, 0x00100020), "PX");
  }

  // A name Latin-1 cannot hold: every file becomes UTF-8 with it whole.
  const std::string cyrillic = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2";
  SaveName(patient, cyrillic, "Hans");
  // Read again, because the datasets in the map were loaded before the second save.
  files = Files();
  ASSERT_EQ(files.size(), 12u);
  for (auto& [sop, file] : files) {
    SCOPED_TRACE(sop);
    // This now holds for the eleven files that the first save left in Latin-1 as well.
    EXPECT_EQ(FirstValue(*file, 0x00080005), "ISO_IR 192");
    EXPECT_EQ(FirstValue(*file, 0x00100010), cyrillic + "^Hans");
  }
}

}  // namespace

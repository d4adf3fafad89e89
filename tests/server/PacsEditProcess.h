// The PACS edit process fixture: the real server with a web and a DICOM
// instance, the PACS fixtures stored, and the helpers that follow the
// pages' links. Shared by the process tests and the large-series bench.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/ChildProcess.h"
#include "platform/IDGenerator.h"
#include "support/Background.h"
#include "support/NodePeers.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/process/InstanceProcess.h"

namespace pacsedit {

namespace fs = std::filesystem;
using servertest::MessageOf;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

inline constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";

inline std::string FirstValue(TDBInterface& db, const std::string& sql,
                              const std::vector<std::string>& params) {
  auto rows = db.OpenSQL(sql, params, 1);
  return rows && rows->GetCount() > 0 ? rows->GetItem(0).GetItem(0).GetAsString() : std::string();
}

// A PACS administrator who accepted the terms and searches by the patient's
// name (the move page searches by the patient-level search fields).
inline std::string AddWebUser(TDBInterface& db, const std::string& login,
                              const std::vector<std::string>& rights,
                              const std::vector<std::string>& rules = {}) {
  const std::string id = servertest::AddWebUser(db, login, rights, rules);
  EXPECT_TRUE(db.AddUserSetting(id, "pacsaccept", "terms", "true"));
  EXPECT_TRUE(db.AddUserSetting(id, "pacs", "searchfields.1", "00100010"));
  return id;
}

using TAnswer = servertest::TWebAnswer;

inline std::string Unescape(std::string text) {
  for (std::size_t at = text.find("&amp;"); at != std::string::npos; at = text.find("&amp;", at + 1))
    text.replace(at, 5, "&");
  return text;
}

// The href of the first link of the page that contains `command`, with its
// "&amp;" turned back into "&".
inline std::string LinkTo(const std::string& body, const std::string& command) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("href=\"([^\"]*" + command + "[^\"]*)\""))) return {};
  return Unescape(m[1].str());
}

/// The server with a web and a DICOM instance in a folder of its own, the
/// fixtures stored, and the users:
///   admin, admin2  web_access, pacs_fullread, web_pacsadmin
///   roe            web_access, web_pacsadmin and "p.dcm100010 like 'ROE%'"
/// Fixtures: DOE^JOHN (PX) study 1.5.1 with series 1.5.1.1 (ISO_IR 100) and
/// 1.5.1.2, three objects each; ROE^JANE (PY) study 1.5.2 with series
/// 1.5.2.1 of three objects and 1.5.2.2 of one; ZED^ANN (PZ) study 1.5.3
/// with series 1.5.3.1 of one object.
class PacsEditProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    CopyLayouts();
    storage_ = dir_.Path() + "storage/";
    WriteWebConfig();
    // Corner texts of rendered frames are drawn in the configured font, "Arial".
    fs::create_directories(data_ + "fonts");
    fs::copy_file("/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                  data_ + "fonts/Arial.ttf", fs::copy_options::overwrite_existing);
    {
      auto db = NewDatabase();
      AddModality(*db);
      // The modality also queries the archive (findscu).
      auto query = db->NewDataset("relrolesrights");
      query->FindItem("roleid")->SetAsString(kModalityRole);
      query->FindItem("rightid")->SetAsString(
          FirstValue(*db, "select id from rights where name = 'pacs_fullread'", {}));
      EXPECT_TRUE(db->InsertDataset("relrolesrights", *query));
      for (const char* admin : {"admin", "admin2"}) {
        const std::string id = AddWebUser(*db, admin, {"web_access", "pacs_fullread", "web_pacsadmin"});
        // Rendered frames show the patient's name and the series description.
        EXPECT_TRUE(db->AddUserSetting(id, "viewer", "anno.common.pos.tl.0", "00100010"));
        EXPECT_TRUE(db->AddUserSetting(id, "viewer", "anno.common.pos.tl.1", "0008103E"));
      }
      AddWebUser(*db, "roe", {"web_access", "web_pacsadmin"}, {"p.dcm100010 like 'ROE%'"});
      db->SetConnected(false);
    }
    Start();
    std::string spec = "[";
    auto add = [&spec](const std::string& sop, const std::string& study, const std::string& series,
                       const std::string& name, const std::string& id, const std::string& charset) {
      if (spec.size() > 1) spec += ",";
      spec += "{\"file\":\"" + sop + ".dcm\",\"sop\":\"" + sop + "\",\"study\":\"" + study +
              "\",\"series\":\"" + series + "\",\"name\":\"" + name + "\",\"id\":\"" + id +
              "\",\"charset\":\"" + charset + "\",\"studydesc\":\"Head\",\"seriesdesc\":\"Axial\"}";
    };
    for (int k = 1; k <= 3; ++k) {
      add("1.5.1.1." + std::to_string(k), "1.5.1", "1.5.1.1", "DOE^JOHN", "PX", "ISO_IR 100");
      add("1.5.1.2." + std::to_string(k), "1.5.1", "1.5.1.2", "DOE^JOHN", "PX", "ISO_IR 100");
      add("1.5.2.1." + std::to_string(k), "1.5.2", "1.5.2.1", "ROE^JANE", "PY", "");
    }
    add("1.5.2.2.1", "1.5.2", "1.5.2.2", "ROE^JANE", "PY", "");
    add("1.5.3.1.1", "1.5.3", "1.5.3.1", "ZED^ANN", "PZ", "");
    spec += "]";
    WriteFile(dir_.Path() + "spec.json", spec);
    StoreFolder("objects " + dir_.Path() + "spec.json", 11);
    for (const char* user : {"admin", "admin2", "roe"}) ASSERT_EQ(SignIn(user), "303") << user;
  }

  // Writes objects with the fixture script's `mode` into a fresh folder and
  // stores them with one storescu association.
  void StoreFolder(const std::string& mode, std::size_t expected) {
    const std::string folder = dir_.Path() + "in" + std::to_string(++folders_);
    TRun fixtures = Shell("/usr/bin/python3 " + std::string(VR_TEST_SOURCE_DIR) + "/pacs_fixtures.py " +
                          folder + " " + mode);
    ASSERT_EQ(fixtures.status, 0) << fixtures.output;
    TRun store = Shell("storescu -aet MOD -aec ARCHIVE +sd +r 127.0.0.1 " + std::to_string(dicomPort_) + " " +
                       folder + " 2>&1");
    ASSERT_EQ(store.status, 0) << store.output;
    EXPECT_EQ(servertest::StoredFiles(storage_).size(), expected) << "stored";
  }

  // Follows a link of a page (a path beginning with "/").
  TAnswer Follow(const std::string& user, const std::string& link) { return Get(user, link); }

  // Series Instance UIDs that findscu finds for the study (all with "").
  std::vector<std::string> FindSeries(const std::string& study) {
    TRun run = Shell("findscu -v -S -aet MOD -aec ARCHIVE -k QueryRetrieveLevel=SERIES -k StudyInstanceUID=" +
                     study + " -k SeriesInstanceUID 127.0.0.1 " + std::to_string(dicomPort_) + " 2>&1");
    lastFind_ = run.output;
    std::vector<std::string> uids;
    // A UID of odd length shows its padding byte.
    const std::regex line("\\(0020,000e\\) UI \\[([0-9.]+)[^\\]]*\\]");
    for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), line);
         it != std::sregex_iterator(); ++it)
      uids.push_back((*it)[1].str());
    std::sort(uids.begin(), uids.end());
    return uids;
  }

  // Files below storage/DELETE.
  std::size_t Deleted() {
    std::size_t n = 0;
    if (!fs::exists(storage_ + "DELETE")) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(storage_ + "DELETE"))
      if (entry.is_regular_file()) ++n;
    return n;
  }

  // The stored files (local paths) whose dcmdump shows `text`.
  std::vector<std::string> FilesShowing(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(storage_)) {
      const std::string path = entry.path().string();
      if (!entry.is_regular_file() || path.find("/DELETE/") != std::string::npos || path.size() < 4 ||
          path.substr(path.size() - 4) != ".dcm")
        continue;
      if (Shell("dcmdump '" + path + "'").output.find(text) != std::string::npos) found.push_back(path);
    }
    return found;
  }

  std::string Sql(const std::string& statements) { return TInstanceProcess::Sql(statements).output; }

  std::string storage_;
  int folders_ = 0;
  std::string lastFind_;  // findscu's output, for failure messages
};

}  // namespace pacsedit

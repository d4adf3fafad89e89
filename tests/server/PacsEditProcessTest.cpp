// Deleting, moving and editing through the PACS pages of the real server:
// objects written with pydicom and stored with storescu, administrators
// signed in with curl cookie jars following the pages' own links, the
// archive checked with findscu, dcmdump, xxd and (stopped) isql-fb.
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

namespace {

namespace fs = std::filesystem;
using servertest::MessageOf;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";

std::string FirstValue(TDBInterface& db, const std::string& sql, const std::vector<std::string>& params) {
  auto rows = db.OpenSQL(sql, params, 1);
  return rows && rows->GetCount() > 0 ? rows->GetItem(0).GetItem(0).GetAsString() : std::string();
}

// A PACS administrator who accepted the terms and searches by the patient's
// name (the move page searches by the patient-level search fields).
std::string AddWebUser(TDBInterface& db, const std::string& login, const std::vector<std::string>& rights,
                       const std::vector<std::string>& rules = {}) {
  const std::string id = servertest::AddWebUser(db, login, rights, rules);
  EXPECT_TRUE(db.AddUserSetting(id, "pacsaccept", "terms", "true"));
  EXPECT_TRUE(db.AddUserSetting(id, "pacs", "searchfields.1", "00100010"));
  return id;
}

using TAnswer = servertest::TWebAnswer;

std::string Unescape(std::string text) {
  for (std::size_t at = text.find("&amp;"); at != std::string::npos; at = text.find("&amp;", at + 1))
    text.replace(at, 5, "&");
  return text;
}

// The href of the first link of the page that contains `command`, with its
// "&amp;" turned back into "&".
std::string LinkTo(const std::string& body, const std::string& command) {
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
    Start();
    Stop();
    {
      CreateGlobalIDGenerator();
      auto db = dbitest::OpenDatabase(data_ + "rorivavore.vav", nullptr);
      AddModality(*db);
      // The modality also queries the archive (findscu).
      auto query = db->NewDataset("relrolesrights");
      query->FindItem("roleid")->SetAsString(kModalityRole);
      query->FindItem("rightid")->SetAsString(
          FirstValue(*db, "select id from rights where name = 'pacs_fullread'", {}));
      EXPECT_TRUE(db->InsertDataset("relrolesrights", *query));
      for (const char* admin : {"admin", "admin2"})
        AddWebUser(*db, admin, {"web_access", "pacs_fullread", "web_pacsadmin"});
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

TEST_F(PacsEditProcess, DeleteMoveAndEditThroughThePagesLinks) {
  {
    SCOPED_TRACE("delete the last series of a study");
    TAnswer ask = Get("admin", "/pacs/askdelete?seruid=1.5.3.1&backurl=queryshortcut%3D1");
    ASSERT_EQ(ask.code, 200);
    EXPECT_NE(ask.body.find("Should the series <b>1.5.3.1</b> been deleted?"), std::string::npos) << ask.body;
    const std::string yes = LinkTo(ask.body, "realdelete\\?seruid");
    ASSERT_NE(yes.find("token="), std::string::npos) << yes;
    // Without the token, or with another session's, nothing happens.
    const std::string bare = std::regex_replace(yes, std::regex("&token=[0-9A-F]+"), "");
    EXPECT_EQ(Get("admin", bare).code, 403);
    const std::string other =
        LinkTo(Get("admin2", "/pacs/askdelete?seruid=1.5.3.1").body, "realdelete\\?seruid");
    const std::string foreign = bare + other.substr(other.find("&token="));
    EXPECT_EQ(Get("admin", foreign).code, 403);
    EXPECT_EQ(FindSeries("1.5.3"), std::vector<std::string>{"1.5.3.1"}) << lastFind_;
    EXPECT_EQ(Deleted(), 0u);

    TAnswer done = Follow("admin", yes);
    EXPECT_EQ(done.code, 303);
    EXPECT_EQ(done.redirect.rfind(base_ + "/pacs?queryshortcut=1&message=", 0), 0u) << done.redirect;
    EXPECT_EQ(MessageOf(done.redirect), "Series \"1.5.3.1\" successfully deleted.");
    EXPECT_EQ(FindSeries("1.5.3"), std::vector<std::string>{});
    EXPECT_EQ(Deleted(), 1u);
    TAnswer shown = Get("admin", done.redirect.substr(base_.size()));
    EXPECT_NE(shown.body.find("Series &quot;1.5.3.1&quot; successfully deleted."), std::string::npos);
  }
  {
    SCOPED_TRACE("askdelete with study and series asks about the study");
    TAnswer ask = Get("admin", "/pacs/askdelete?studuid=1.5.2&seruid=1.5.2.2");
    EXPECT_NE(ask.body.find("Should the study <b>1.5.2</b> and all included series been deleted?"),
              std::string::npos);
    const std::string yes = LinkTo(ask.body, "realdelete\\?studuid");
    EXPECT_NE(yes.find("studuid=1.5.2&"), std::string::npos) << yes;
    EXPECT_EQ(yes.find("seruid"), std::string::npos) << yes;
  }
  {
    SCOPED_TRACE("access rules");
    const std::string token = LinkTo(Get("roe", "/pacs/askdelete?seruid=1.5.2.2").body, "realdelete");
    const std::string t = token.substr(token.find("&token="));
    for (const std::string& path :
         {"/pacs/realdelete?studuid=1.5.1" + t, "/pacs/realmove?studuid=1.5.1&destserverpatid=x" + t,
          "/pacs/realeditstudy?studuid=1.5.1&00081030=Hidden" + t}) {
      TAnswer r = Get("roe", path);
      EXPECT_EQ(r.code, 303) << path;
      EXPECT_EQ(MessageOf(r.redirect).rfind("Failed to ", 0), 0u) << r.redirect;
    }
    EXPECT_EQ(FindSeries("1.5.1"), (std::vector<std::string>{"1.5.1.1", "1.5.1.2"})) << lastFind_;
    EXPECT_EQ(Deleted(), 1u);
  }
  {
    SCOPED_TRACE("move a series into another patient's study");
    TAnswer search = Get("admin", "/pacs/searchmovedestination?seruid=1.5.1.2&00100010.fn:1=ROE");
    ASSERT_EQ(search.code, 200);
    const std::string assign = LinkTo(search.body, "askmove\\?destserverpatis=[^\"]*deststuduid=1\\.5\\.2");
    ASSERT_FALSE(assign.empty()) << search.body;
    TAnswer ask = Follow("admin", assign);
    EXPECT_NE(ask.body.find("Should the series <b>1.5.1.2</b> been moved?"), std::string::npos) << ask.body;
    TAnswer done = Follow("admin", LinkTo(ask.body, "realmove"));
    EXPECT_EQ(done.code, 303);
    EXPECT_EQ(MessageOf(done.redirect), "Series \"1.5.1.2\" successfully moved.");
    const std::vector<std::string> series = FindSeries("1.5.2");
    EXPECT_EQ(series.size(), 3u);
    EXPECT_EQ(FindSeries("1.5.1"), std::vector<std::string>{"1.5.1.1"});
    // The copies carry the destination patient and study, one new series
    // UID and new SOP instance UIDs.
    const std::vector<std::string> copies = FilesShowing("(0010,0020) LO [PY]");
    ASSERT_EQ(copies.size(), 7u);
    std::string moved;
    for (const std::string& uid : series)
      if (uid != "1.5.2.1" && uid != "1.5.2.2") moved = uid;
    int inMoved = 0;
    for (const std::string& file : copies) {
      const std::string dump = Shell("dcmdump '" + file + "'").output;
      if (dump.find("[" + moved + "]") == std::string::npos) continue;
      ++inMoved;
      EXPECT_NE(dump.find("(0010,0010) PN [ROE^JANE]"), std::string::npos);
      EXPECT_NE(dump.find("(0020,000d) UI [1.5.2]"), std::string::npos);
      EXPECT_EQ(dump.find("[1.5.1.2."), std::string::npos) << "new SOP instance UIDs";
    }
    EXPECT_EQ(inMoved, 3);
    EXPECT_EQ(Deleted(), 4u);
  }
  {
    SCOPED_TRACE("edit a study description");
    TAnswer form = Get("admin", "/pacs/showeditstudy?studuid=1.5.1");
    EXPECT_NE(form.body.find("name=\"00081030\""), std::string::npos) << form.body;
    TAnswer ask = Get("admin",
                      "/pacs/askeditstudy?studuid=1.5.1&oldstudydesc=Head&oldstudydate=02.01.2024"
                      "&oldstudytime=10:15:00&00081030=K%C3%B6pfe");
    const std::string yes = LinkTo(ask.body, "realeditstudy");
    ASSERT_FALSE(yes.empty()) << ask.body;
    TAnswer done = Follow("admin", yes);
    EXPECT_EQ(done.code, 303);
    EXPECT_EQ(MessageOf(done.redirect), "Study \"Head\" from \"02.01.2024 10:15:00\" successfully edited.");
    EXPECT_EQ(Deleted(), 7u) << "the replaced copy of the remaining series' three files";
    const std::vector<std::string> edited = FilesShowing("[1.5.1.1]");
    ASSERT_EQ(edited.size(), 3u);
    for (const std::string& file : edited) {
      EXPECT_NE(Shell("xxd -p '" + file + "' | tr -d '\\n'").output.find("4bf6706665"), std::string::npos)
          << "Latin-1 \"K\xC3\xB6pfe\" in " << file;
      EXPECT_NE(Shell("dcmdump '" + file + "'").output.find("(0008,0018) UI [1.5.1.1."), std::string::npos);
    }
    // A date the format refuses changes nothing.
    TAnswer bad = Follow("admin", yes + "&00080020=31.02.2024");
    EXPECT_EQ(bad.code, 500);
    EXPECT_EQ(Deleted(), 7u);
  }
  if (fs::exists("/usr/bin/chromium")) {
    SCOPED_TRACE("chromium");
    ASSERT_TRUE(testsupport::EnsureNodePeers());
    const TRun run =
        Shell("cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-pacs-move.js " + base_ +
              " admin pw-admin '/pacs/askmove?seruid=1.5.2.2&destserverpatis=x&destpatname=%3Cimg%20src%3Dx"
              "%20onerror%3Dalert(1)%3E'");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("IMAGES 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("DIALOGS 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("<img src=x onerror=alert(1)>"), std::string::npos) << run.output;
  }
  {
    SCOPED_TRACE("rows and access log");
    Stop();
    const std::string out =
        Sql("select 'S=' || count(*) from study where dcm20000d = '1.5.3';\n"
            "select 'R=' || count(*) from dicomseries where dcm20000d = '1.5.3';\n"
            "select 'I=' || count(*) from dicominstan where dcm20000e = '1.5.3.1';\n"
            "select 'D=' || count(*) from accesslist where dcm20000e = '1.5.3.1' and accesstype = 2;\n"
            "select 'P=' || count(*) from dicomseries where dcm20000d = '1.5.2';\n"
            "select 'Q=' || count(*) from dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e "
            "where se.dcm20000d = '1.5.2';\n"
            "select 'E=' || dcm081030 from study where dcm20000d = '1.5.1';\n");
    for (const char* line : {"S=0", "R=0", "I=0", "D=1", "P=3", "Q=7", "E=K\xC3\xB6pfe"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

// A series of 10,050 tiny objects moves whole and is then deleted whole.
// The server files some twenty objects a second on a busy build machine,
// so storing and moving them takes a quarter of an hour: run it by hand
// with --gtest_also_run_disabled_tests. PacsChangeTest crosses the same
// page borders with pages of ten rows.
TEST_F(PacsEditProcess, DISABLED_LargeSeriesMovesAndDeletesWhole) {
  StoreFolder("series 10050 1.5.9.1 1.5.9 BIG^SERIES PB", 11 + 10050);
  // The destination comes from the page's own link.
  const std::string assign =
      LinkTo(Get("admin", "/pacs/searchmovedestination?seruid=1.5.9.1&00100010.fn:1=ROE").body,
             "askmove\\?destserverpatis=[^\"]*deststuduid=1\\.5\\.2");
  ASSERT_FALSE(assign.empty());
  TAnswer done = Follow("admin", LinkTo(Follow("admin", assign).body, "realmove"));
  EXPECT_EQ(done.code, 303);
  EXPECT_EQ(MessageOf(done.redirect), "Series \"1.5.9.1\" successfully moved.");
  EXPECT_EQ(FindSeries("1.5.9"), std::vector<std::string>{});
  EXPECT_EQ(Deleted(), 10050u);
  std::string moved;
  for (const std::string& uid : FindSeries("1.5.2"))
    if (uid != "1.5.2.1" && uid != "1.5.2.2") moved = uid;
  ASSERT_FALSE(moved.empty());
  TAnswer askDelete = Get("admin", "/pacs/askdelete?seruid=" + moved);
  TAnswer deleted = Follow("admin", LinkTo(askDelete.body, "realdelete\\?seruid"));
  EXPECT_EQ(MessageOf(deleted.redirect), "Series \"" + moved + "\" successfully deleted.");
  Stop();
  const std::string out = Sql("select 'I=' || count(*) from dicominstan;\n");
  EXPECT_NE(out.find("I=11"), std::string::npos) << out;
}

}  // namespace

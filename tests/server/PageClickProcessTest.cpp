// The pages' roads followed by clicks only, in a real browser, at a desktop's
// width and at one where the menu folds behind its toggler: the menus and
// their nested menus, the README's road that lets a modality in with the
// extended settings of its form opened and folded, Add User saved without
// a role choice, a new database's RIS patient search, the web settings
// reached from Settings and the default web settings reached from the
// administration's menu and what they set on the RIS patient search (the
// defaults on a clerk's), the built-in viewer, a patient's upload of a
// DICOM file and of another file, and never a script error on the way. The pages are served
// with the files that scripts/setup placed in this checkout's data folder.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/NodePeers.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Shell;
using testsupport::TRun;

constexpr const char* kChromium = "/usr/bin/chromium";

/// One administrator's road: the window width, the login, the modality the
/// README's road adds, the RIS patient search field chosen for oneself and
/// the one added to everyone's (tags, with their captions), and the name
/// of the invited patient and of the context group.
struct TRoad {
  std::string width;
  std::string login;
  std::string aeTitle;
  std::string field;
  std::string fieldCaption;
  std::string name;
  std::string defaultField;
  std::string defaultCaption;
};

/// The server as a first start leaves it (the administrator "admin" made
/// from the password file), with a second administrator "deputy", a
/// "clerk" who reads the RIS and cannot choose search fields, the modality
/// "MOD" that stored the viewer's study, and the checkout's web folder (the
/// large OHIF viewer left out: the roads use the built-in one).
class PageClickProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    const fs::path web = fs::path(VR_TEST_SOURCE_DIR) / "../../data/web";
    for (const char* file :
         {"bootstrap/bootstrap.bundle.min.js", "jquery.js", "prototype.js", "chart/chart.js",
          "pataccess/upload/jquery.fileupload.js", "viewer/WebGL/require.js"})
      ASSERT_TRUE(fs::exists(web / file)) << (web / file) << " is missing: run scripts/setup";
    for (auto entry = fs::recursive_directory_iterator(web); entry != fs::recursive_directory_iterator();
         ++entry) {
      const fs::path relative = entry->path().lexically_relative(web);
      if (relative == "viewer/OHIFViewer") {
        entry.disable_recursion_pending();
        continue;
      }
      // The default layout is a link to another layout's folder.
      const std::string target = data_ + "web/" + relative.string();
      if (entry->is_symlink())
        fs::copy_symlink(entry->path(), target);
      else if (entry->is_directory())
        fs::create_directories(target);
      else if (entry->is_regular_file())
        fs::copy_file(entry->path(), target);
    }
    WriteWebConfig("");
    {
      auto db = NewDatabase();
      AddModality(*db);
      servertest::AddWebUser(*db, "deputy", {"admin_isadmin"});
      servertest::AddWebUser(*db, "clerk", {"web_access", "ris_readfrom"});
      db->SetConnected(false);
    }
    testsupport::WriteFile(dir_.Path() + "admin.pw", "pw-admin\n");
    Start({"VIDERIVOZA_ADMIN_PASSWORD_FILE=" + dir_.Path() + "admin.pw"});
    const TRun store = StoreFixtures(dir_.Path() + "viewer", "viewer");
    ASSERT_EQ(store.status, 0) << store.output;
  }
};

TEST_F(PageClickProcess, RoadsByClicksAtBothWidths) {
  ASSERT_TRUE(fs::exists(kChromium)) << "chromium is missing: run scripts/setup";
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  const std::string files = dir_.Path() + "upload/";
  fs::create_directories(files);
  const std::string other = files + "prior-report.pdf";
  testsupport::WriteFile(other,
                         "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
  // Kept for a person to look at.
  const std::string shots = std::string(VR_TEST_BINARY_DIR) + "/clicks";
  fs::create_directories(shots);

  const std::vector<TRoad> roads = {
      {"1280", "admin", "ECHOSCU", "00100020", "Patient ID", "Wide", "00100040", "Patient's Sex"},
      {"800", "deputy", "STORESCU", "00100010", "Patient's Name", "Narrow", "00101040", "Patient's Address"},
  };
  std::string args = " clerk,pw-clerk";
  for (std::size_t i = 0; i < roads.size(); ++i) {
    const TRoad& road = roads[i];
    // Each patient's own study.
    const std::string n = std::to_string(i + 1);
    const std::string study = "1.2.826.0.1.3680043.2.1125.91." + n;
    const std::string dicom = servertest::WriteCTObject(files, n, study + ".1", study, "UPLOAD" + n);
    args += " '" + road.width + "," + road.login + ",pw-" + road.login + "," + road.aeTitle + "," +
            road.field + "," + road.name + "," + dicom + "," + road.defaultField + "'";
  }
  const TRun run = Shell("cd " + testsupport::NodePeersDir() + " && timeout 600 node browser-clicks.js " +
                         base_ + " " + shots + " " + other + args);
  EXPECT_EQ(run.status, 0) << run.output;

  // The lines not seen, all of them, then what the browser met.
  std::string missing;
  for (const TRoad& road : roads) {
    SCOPED_TRACE(road.width + " px");
    const std::string w = " " + road.width + " ";
    std::vector<std::string> lines = {
        "SIGNED_IN" + w + "/admin",
        "MENU" + w + (road.width == "800" ? "folded" : "open"),
        "README_MENU" + w + "Users > Add Modality reached",
        "README_ROAD" + w + road.aeTitle + " listed",
        "CHART" + w + "drawn",
        "MAP_FORM" + w + "its script ran",
        // The extended settings open by a click on their heading, and their
        // fold control sits at their corner and says what it does.
        "EXT_SETTINGS" + w +
            "opened by its heading, folded and unfolded by its control at the corner titled \"Expand or "
            "collapse the extended settings\"",
        // No user is made an administrator by a save without a look.
        "ADD_USER" + w + "Users > Add User reached",
        "ROLE_SELECT" + w + "starts on \"Choose a role\"",
        "ADD_USER" + w + "Users > List Users reached",
        "NO_SILENT_ADMIN" + w + "refused naming Role, not listed",
        // A new user's patient search has the new database's fields.
        "NEW_SEARCH" + w + "Patient's Name, Patient ID, Patient's Birth Date shown",
        "SEARCH_MENU" + w + "Patients > Search Patients reached",
        "SEARCH_FIELD" + w + road.fieldCaption + " shown",
        // The defaults for everyone, by the administration's menu, on the
        // search of a clerk who cannot choose fields.
        "DEFAULTS_ROAD" + w + "reached by \"Web\"",
        "CLERK_MENU" + w + "Patients > Search Patients reached",
        "CLERK_SEARCH" + w + "Patient's Name, Patient ID, Patient's Birth Date, " + road.defaultCaption +
            " shown",
        "PACS_MENU" + w + "no dropdowns",
        "PACS_TREE" + w +
            "unfolded by its control at the corner titled \"Expand or collapse studies and series\"",
        "VIEWER" + w + "ready at /pacs/viewer",
        "UPLOAD_ACCEPTED" + w + "listed as accepted",
        "UPLOAD_REFUSED" + w + "refused with its error",
        "UPLOAD_WIDGET" + w + "loaded",
        "SCRIPT_ERRORS" + w + "0",
    };
    for (const char* page : {"admin", "tools"}) {
      for (const char* caption : {"Users", "Routing", "Worklist", "Info"})
        lines.push_back("DROPDOWN" + w + page + " " + caption + " opens");
    }
    lines.push_back("DROPDOWN" + w + "ris Patients opens");
    lines.push_back("DROPDOWN" + w + "websettings Web opens");
    for (const char* path :
         {"Users > Manage Patient Access > List Patient Access", "Users > Groups > List Groups",
          "Users > Roles > List Roles", "Users > PACS access > List Rules", "Info > Statistics",
          "Patients > Search Patients", "Web > Global > Common", "Web > Global > Templates > List Templates",
          "Web > PACS > Annotations > List Annotations", "Web > PACS > Viewer", "Web > PACS > Query",
          "Web > RIS > Patients"})
      lines.push_back("NESTED" + w + path + " reached");
    for (const std::string& line : lines) {
      if (run.output.find(line + "\n") == std::string::npos) missing += line + "\n";
    }
    // Settings' second row links the web settings (the caption is the
    // page's to choose).
    const std::string settings = "SETTINGS_ROAD" + w + "reached by \"";
    if (run.output.find(settings) == std::string::npos) missing += settings + "...\n";
    // The node the README's road added may associate at once.
    const TRun echo =
        Shell("echoscu -aet " + road.aeTitle + " -aec ARCHIVE 127.0.0.1 " + std::to_string(dicomPort_));
    EXPECT_EQ(echo.status, 0) << echo.output;
  }
  EXPECT_TRUE(missing.empty()) << "not seen:\n" << missing << "seen:\n" << run.output;
}

}  // namespace

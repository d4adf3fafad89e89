// The pages as a signed-in user meets them in a real browser, at a
// desktop's and a phone's width: the query page, the download job's pages
// and the viewer of the real server, with the configuration's default login
// layout; a long administration form scrolled under the menu bar in every
// layout; and which answers a browser may keep.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/IDGenerator.h"
#include "support/NodePeers.h"
#include "support/Shell.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

using servertest::TWebAnswer;
using testsupport::Shell;
using testsupport::TRun;

constexpr const char* kChromium = "/usr/bin/chromium";
// The study of pacs_fixtures.py's viewer objects.
constexpr const char* kViewerStudy = "1.2.826.0.1.3680043.2.1125.77.8";

/// The layouts the product ships, by folder name.
std::vector<std::string> ShippedLayouts() {
  std::vector<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(VR_TEST_SOURCE_DIR) + "/../../data/web/layouts")) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  return names;
}

/// The server without a login layout in its configuration, the query
/// page's and the viewer's fixtures stored, the user "look" (PACS read,
/// terms accepted, the built-in viewer) and per shipped layout an
/// administrator "look-<layout>" who uses that layout.
class PageLookProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    MakeWebFolder();
    CopyViewer();
    WriteWebConfig("");
    {
      auto db = NewDatabase();
      AddModality(*db);
      const std::string look = servertest::AddWebUser(*db, "look", {"web_access", "pacs_fullread"});
      EXPECT_TRUE(db->AddUserSetting(look, "pacsaccept", "terms", "true"));
      EXPECT_TRUE(db->AddUserSetting(look, "viewer", "viewer", "WebGL"));
      for (const std::string& layout : layouts_) {
        const std::string admin =
            servertest::AddWebUser(*db, "look-" + layout, {"web_access", "admin_isadmin"});
        EXPECT_TRUE(db->AddUserSetting(admin, "global", "layout", "layouts/" + layout + "/"));
      }
      db->SetConnected(false);
    }
    Start();
    for (const char* set : {"page", "viewer"}) {
      const TRun store = StoreFixtures(dir_.Path() + set, set);
      ASSERT_EQ(store.status, 0) << store.output;
    }
    ASSERT_EQ(SignIn("look"), "303");
  }

  const std::vector<std::string> layouts_ = ShippedLayouts();
};

TEST_F(PageLookProcess, PagesLookWholeAtBothWidthsAndNoPatientDataIsKept) {
  {
    SCOPED_TRACE("the login page has the default login layout, the pages the session's");
    const TWebAnswer login = Get("nobody", "/login");
    EXPECT_TRUE(login.Has("file?name=web/layouts/default/format.css")) << login.body;
    EXPECT_EQ(Get("nobody", "/file?name=web/layouts/default/format.css").code, 200);
    const TWebAnswer pacs = Get("look", "/pacs");
    EXPECT_TRUE(pacs.Has("file?name=web/layouts/white/format.css")) << pacs.body;
    EXPECT_FALSE(pacs.Has("layouts/default/"));
  }
  {
    SCOPED_TRACE("what a browser may keep");
    ASSERT_TRUE(RestLogin("look"));
    struct {
      const char* name;
      TWebAnswer answer;
      const char* cacheControl;
    } cases[] = {
        {"the query page", Get("look", "/pacs"), "no-store"},
        {"a REST table", RestGet("look", "json/pacs/db/patients"), "no-store"},
        {"DICOMweb studies", RestGet("look", "json/pacs/rs/studies"), "no-store"},
        {"a style sheet", Get("look", "/file?name=web/layouts/white/format.css"), "public, max-age=300"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.answer.code, 200) << c.answer.body;
      EXPECT_TRUE(c.answer.HasHeader(std::string("Cache-Control: ") + c.cacheControl + "\r\n"))
          << c.answer.headers;
    }
  }
  if (!std::filesystem::exists(kChromium)) {
    if (std::getenv("CI") != nullptr) FAIL() << "chromium is missing";
    GTEST_SKIP() << "chromium is missing";
  }
  SCOPED_TRACE("chromium");
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  // Kept for a person to look at.
  const std::string shots = std::string(VR_TEST_BINARY_DIR) + "/look";
  std::filesystem::create_directories(shots);
  ASSERT_GE(layouts_.size(), 2u);
  std::string admins;
  for (const std::string& layout : layouts_)
    admins += " " + layout + ",look-" + layout + ",pw-look-" + layout;
  const TRun run = Shell("cd " + testsupport::NodePeersDir() + " && timeout 300 node browser-look.js " +
                         base_ + " look pw-look " + shots + " " + kViewerStudy + admins);
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* width : {"1366", "390"}) {
    std::vector<std::string> lines = {
        "FOOTER " + std::string(width) + " side-by-side", "ORDER_BOX " + std::string(width) + " whole",
        "PACS_OVERFLOW " + std::string(width) + " 0", "JOB_OVERFLOW " + std::string(width) + " 0",
        "PROGRESS_BAR " + std::string(width) + " visible", "PROGRESS_OVERFLOW " + std::string(width) + " 0",
        // The first picture of the first series, without a click.
        "VIEWER_SHOWS " + std::string(width) + " picture", "VIEWER_OVERFLOW " + std::string(width) + " 0",
        "BACK_SHOWS " + std::string(width) + " login", "MISSING_FILES " + std::string(width) + " 0"};
    // A form's fields never show through the menu bar that stays on top.
    for (const std::string& layout : layouts_)
      lines.push_back("MENU_OVER_FORM " + std::string(width) + " " + layout + " opaque");
    for (const std::string& line : lines)
      EXPECT_NE(run.output.find(line + "\n"), std::string::npos) << line << "\n" << run.output;
  }
}

}  // namespace

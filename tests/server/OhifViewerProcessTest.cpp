// The OHIF viewer as scripts/setup installs it, served by the real server
// and driven in headless Chromium through the archive's DICOMweb services:
// a 20-image CT, a 10-frame object and an MR stored with storescu, opened
// from the viewer's link and from its study list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "db/DBInterface.h"
#include "support/NodePeers.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Shell;
using testsupport::TRun;

constexpr const char* kCtStudy = "1.2.826.0.1.3680043.2.1125.77.90.1";
constexpr const char* kMrStudy = "1.2.826.0.1.3680043.2.1125.77.90.2";
constexpr const char* kFramesStudy = "1.2.826.0.1.3680043.2.1125.77.90.3";

std::string SourceData() { return std::string(VR_TEST_SOURCE_DIR) + "/../../data/"; }
std::string InstalledBuild() { return SourceData() + "web/viewer/OHIFViewer"; }

// The installed build in the server's data folder: hard links where the
// file systems allow, copies elsewhere.
void PlaceBuild(const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  std::error_code ec;
  fs::copy(InstalledBuild(), to, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
  if (ec) {
    fs::remove_all(to);
    fs::copy(InstalledBuild(), to, fs::copy_options::recursive);
  }
}

/// The server with the OHIF build and configuration in its data folder,
/// the viewer's studies stored, and the user "ohif" (full read, terms
/// accepted, no viewer setting) signed in.
class OhifViewerProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    if (!fs::exists(InstalledBuild() + "/index.html"))
      VR_TOOL_MISSING("the OHIF viewer is not installed (scripts/setup installs it)");
    MakeWebFolder();
    PlaceBuild(data_ + "web/viewer/OHIFViewer");
    fs::create_directories(data_ + "web/ohif");
    fs::copy_file(SourceData() + "web/ohif/app-config.js", data_ + "web/ohif/app-config.js");
    WriteWebConfig();
    {
      auto db = NewDatabase();
      AddModality(*db);
      const std::string id = servertest::AddWebUser(*db, "ohif", {"web_access", "pacs_fullread"});
      EXPECT_TRUE(db->AddUserSetting(id, "pacsaccept", "terms", "true"));
      EXPECT_TRUE(db->AddUserSetting(id, "pacs", "searchfields.1", "00100010"));
      db->SetConnected(false);
    }
    Start();
    const TRun store = StoreFixtures(dir_.Path() + "ohif", "ohif");
    ASSERT_EQ(store.status, 0) << store.output;
    ASSERT_EQ(servertest::ReportedStored({store}).size(), 26u) << store.output;
    ASSERT_EQ(SignIn("ohif"), "303");
  }

  // The response header to a GET of `path` for the user, taking gzip;
  // the body is dropped.
  std::string PackedHeaders(const std::string& path) {
    return Shell("curl -s -g -b " + Jar("ohif") + " -H 'Accept-Encoding: gzip' -D - -o /dev/null '" + base_ +
                 path + "'")
        .output;
  }
};

TEST_F(OhifViewerProcess, TheViewerOpensStoredStudiesInChromium) {
  {
    SCOPED_TRACE("the page and its files");
    const servertest::TWebAnswer page =
        Get("ohif", std::string("/pacs/viewer/viewer?StudyInstanceUIDs=") + kCtStudy);
    EXPECT_EQ(page.code, 200);
    EXPECT_TRUE(page.Has("src=\"/file/web/viewer/OHIFViewer/app.bundle.")) << page.body.substr(0, 2000);
    EXPECT_TRUE(page.Has("src=\"/file/parse/web/ohif/app-config.js\""));
    EXPECT_TRUE(page.Has("window.PUBLIC_URL=\"/file/web/viewer/OHIFViewer/\""));
    EXPECT_FALSE(page.Has("src=\"/app")) << "a file named from the site root";
    const std::size_t at = page.body.find("/file/web/viewer/OHIFViewer/app.bundle.");
    ASSERT_NE(at, std::string::npos);
    const std::string bundle = page.body.substr(at, page.body.find('"', at) - at);
    // The large bundle goes out as its gzip twin, with a type the browser
    // runs and a year's caching under its digest name.
    const std::string script = PackedHeaders(bundle);
    EXPECT_EQ(script.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << script;
    const std::string twin = InstalledBuild() + bundle.substr(bundle.rfind('/')) + ".gz";
    for (const std::string& line :
         {std::string("Content-type: text/javascript"), std::string("Content-Encoding: gzip"),
          std::string("Cache-Control: public, max-age=31536000, immutable"),
          std::string("Vary: Accept-Encoding"), "Content-length: " + std::to_string(fs::file_size(twin))})
      EXPECT_NE(script.find(line + "\r\n"), std::string::npos) << line << "\n" << script;
    const servertest::TWebAnswer config = Get("ohif", "/file/parse/web/ohif/app-config.js");
    EXPECT_TRUE(config.Has("qidoRoot: '" + base_ + "/rest/json/pacs/rs'")) << config.body;
    EXPECT_TRUE(config.Has("routerBasename: '/pacs/viewer'"));
    EXPECT_TRUE(config.HasHeader("Cache-Control: public, max-age=300\r\n")) << config.headers;
  }
  if (!fs::exists("/usr/bin/chromium"))
    VR_TOOL_MISSING("chromium is not installed (scripts/setup installs it)");
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  const std::string shot = std::string(VR_TEST_BINARY_DIR) + "/ohif-failure.png";
  fs::remove(shot);
  const TRun run =
      Shell("cd " + testsupport::NodePeersDir() + " && timeout 480 node browser-ohif.js " + base_ +
            " ohif pw-ohif " + kCtStudy + " 20 " + kFramesStudy + " 10 " + kMrStudy + " " + shot);
  // The time to the first picture with a cold browser cache, for the record.
  std::printf("%s", run.output.c_str());
  EXPECT_EQ(run.status, 0) << run.output << "\nscreenshot: " << shot;
  const std::string opened = std::string("OPENED /pacs/viewer/viewer?StudyInstanceUIDs=") + kCtStudy;
  for (const std::string& line :
       {opened, std::string("CT_LAST_DIFFERS yes"), std::string("CT_COUNTER 20/20"),
        std::string("FRAMES_LAST_DIFFERS yes"), std::string("FRAMES_COUNTER 10/10"),
        std::string("MR_LAST_DIFFERS yes"), std::string("MR_COUNTER 5/5"), std::string("LISTED 3"),
        std::string("FAILED_REQUESTS 0"), std::string("SCRIPT_ERRORS 0"), std::string("FOREIGN_REQUESTS 0")})
    EXPECT_NE(run.output.find(line + "\n"), std::string::npos) << line << "\n" << run.output;
}

}  // namespace

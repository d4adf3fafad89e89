// The viewer pages of the real server: objects written with pydicom and
// stored with storescu, the XML answers read with xmllint, pictures with
// ImageMagick's identify, the viewer client driven by headless Chromium.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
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

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

// The Chromium part at the end of the test runs only where this file and the browser are both
// installed; without either, that part is passed over and the rest still counts.
constexpr const char* kRequireJs = "/usr/share/javascript/requirejs/require.js";
// SetUp writes this text as the OHIF index page, and the documents check compares the answer with
// it byte for byte, final newline included.
constexpr const char* kOhifStandIn = "<!DOCTYPE html><html><body>OHIF stand-in</body></html>\n";

// A web user who accepted the terms, with the viewer setting when given.
std::string AddWebUser(TDBInterface& db, const std::string& login, const std::vector<std::string>& rights,
                       const std::vector<std::string>& rules, const std::string& viewer) {
  // The namespace has to be spelled out, since the plain name here means this very function, which
  // takes one argument more.
  const std::string id = servertest::AddWebUser(db, login, rights, rules);
  EXPECT_TRUE(db.AddUserSetting(id, "pacsaccept", "terms", "true"));
  // An empty `viewer` writes no setting at all instead of an empty one, so the user "ohif" shows
  // what the server does when the setting is absent.
  if (!viewer.empty()) {
    EXPECT_TRUE(db.AddUserSetting(id, "viewer", "viewer", viewer));
  }
  return id;
}

// One HTTP answer as Get() reads it back from curl. The code stays 0 when curl printed no number,
// which equals no real status, so a failed request cannot pass a check for 200 or 404.
struct TAnswer {
  int code = 0;
  std::string type;
  std::string body;
};

/// The server with the query page's and the viewer's fixtures stored and
/// three users signed in:
///   viewer  pacs_fullread, "viewer.viewer" = "WebGL", search field 1
///           Patient's Name
///   ohif    pacs_fullread, no viewer setting
///   doe     the access rule "p.dcm100010 like 'DOE%'", "WebGL"
class PacsViewerProcess : public servertest::TWebInstanceProcess {
 protected:
  // The order matters: web files, configuration and users are in place before Start(), the objects
  // are stored over DICOM once the server listens, and the sign-ins come last. The ASSERTs end
  // SetUp at the first failure, and the test body is then not run.
  void SetUp() override {
    namespace fs = std::filesystem;
    const std::string source = std::string(VR_TEST_SOURCE_DIR) + "/../../data/web/";
    fs::create_directories(data_ + "web/viewer/OHIFViewer");
    fs::copy(source + "layouts", data_ + "web/layouts", fs::copy_options::recursive);
    CopyViewer();
    WriteFile(data_ + "web/viewer/OHIFViewer/index.html", kOhifStandIn);
    for (const auto& [from, to] :
         {std::pair<const char*, const char*>{"/usr/share/javascript/jquery/jquery.js", "web/jquery.js"}})
      if (fs::exists(from)) fs::copy_file(from, data_ + to);
    // An English catalogue, to see that the viewer's texts do not grow it.
    fs::create_directories(data_ + "languages/en");
    WriteFile(data_ + "languages/en/en.po", "msgid \"Reset\"\nmsgstr \"Reset\"\n\n");
    WriteWebConfig(" LoginLayout=\"layouts/white/\"", " Preview=\"true\"");
    {
      // The users are written directly to the database, before the server runs. The connection is
      // closed and goes out of scope with this block, so the test no longer holds it when Start()
      // is called.
      auto db = NewDatabase();
      AddModality(*db);
      const std::string viewer = AddWebUser(*db, "viewer", {"web_access", "pacs_fullread"}, {}, "WebGL");
      EXPECT_TRUE(db->AddUserSetting(viewer, "pacs", "searchfields.1", "00100010"));
      AddWebUser(*db, "ohif", {"web_access", "pacs_fullread"}, {}, "");
      // This user lacks pacs_fullread, so what doe sees of the archive rests on the rule alone;
      // the later checks expect the viewer study to stay hidden.
      AddWebUser(*db, "doe", {"web_access"}, {"p.dcm100010 like 'DOE%'"}, "WebGL");
      db->SetConnected(false);
    }
    Start();
    std::vector<std::string> files;
    for (const char* set : {"page", "viewer"}) {
      TRun fixtures = Shell("/usr/bin/python3 " + std::string(VR_TEST_SOURCE_DIR) + "/pacs_fixtures.py " +
                            dir_.Path() + set + " " + set);
      ASSERT_EQ(fixtures.status, 0) << fixtures.output;
      // Only the viewer set's output is parsed. Its first line is the study UID, and each further
      // line is a series UID, a bar and a description: "1.2.3|Viewer CT" is stored as
      // series_["Viewer CT"] = "1.2.3".
      if (std::string(set) == "viewer") {
        std::istringstream lines(fixtures.output);
        std::getline(lines, study_);
        for (std::string line; std::getline(lines, line);)
          series_[line.substr(line.find('|') + 1)] = line.substr(0, line.find('|'));
      }
      // The directory iterator promises no order, so the names are collected and sorted per set.
      // That fixes the order in which storescu is given the files, with the page set ahead of the
      // viewer set.
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir_.Path() + set))
        names.push_back(entry.path().string());
      // Name order, which the viewer fixtures made unlike Instance Number order.
      std::sort(names.begin(), names.end());
      files.insert(files.end(), names.begin(), names.end());
    }
    // 14 page objects and 7 viewer objects. A fixture script that writes more or fewer stops the
    // test here, before missing objects could show up as wrong counts in the answers.
    ASSERT_EQ(files.size(), 14u + 7u);
    TRun store = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", files);
    ASSERT_EQ(store.status, 0) << store.output;
    // The exit status is not enough by itself: the number of objects reported as stored must equal
    // the number of files sent.
    ASSERT_EQ(servertest::ReportedStored({store}).size(), files.size()) << store.output;
    // A successful sign-in answers with the redirect 303. It has to come before the first Get(),
    // which sends the user's cookie jar.
    for (const char* user : {"viewer", "ohif", "doe"}) ASSERT_EQ(SignIn(user), "303") << user;
  }

  // The answer to a GET of `path` (with its query) for the user; the body
  // also lands in the file "last".
  TAnswer Get(const std::string& user, const std::string& path) {
    // Each call writes to the same file, and XPath() and PictureSize() read that file. They
    // therefore speak of the latest request, whichever user made it, so a check must follow its
    // own Get() directly.
    const std::string file = dir_.Path() + "last";
    // The -w format makes curl print a line such as "200 text/xml" while the body goes to the
    // file. Redirects are not followed, so the code is that of the first answer. The single quotes
    // keep the & of a query away from the shell, so `path` itself must hold no single quote.
    TRun run = Shell("curl -s -b " + Jar(user) + " -o " + file + " -w '%{http_code} %{content_type}' '" +
                     base_ + path + "'");
    TAnswer answer;
    // For "200 text/xml", atoi stops at the blank and gives 200, and the text after the blank
    // becomes the type.
    answer.code = std::atoi(run.output.c_str());
    answer.type = run.output.substr(run.output.find(' ') + 1);
    answer.body = ReadFile(file);
    return answer;
  }

  // xmllint's answer to an XPath over the last answer.
  std::string XPath(const std::string& expression) {
    // The expression stands in double quotes for the shell, so its XPath strings must use single
    // quotes. The trailing newlines are cut afterwards, so that results compare equal to plain
    // text such as "3".
    TRun run = Shell("xmllint --xpath \"" + expression + "\" " + dir_.Path() + "last");
    while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
    return run.output;
  }

  // "WxH" of the last answer by identify.
  std::string PictureSize() { return Shell("identify -format '%wx%h' " + dir_.Path() + "last").output; }

  // Both are filled by SetUp from the fixture script's output, so the test writes out none of the
  // viewer set's UIDs itself.
  std::string study_;
  std::map<std::string, std::string> series_;  // description -> UID
};

// The blocks share one server and one set of stored objects, since SetUp is too long to repeat for
// each. Every block makes its own requests before it reads "last".
TEST_F(PacsViewerProcess, ViewerPagesAndCallsOverStoredObjects) {
  // The map's [] gives an empty UID for a description it does not hold, so a renamed fixture
  // series shows as failed checks further down, not here.
  const std::string ct = series_["Viewer CT"];
  const std::string sr = series_["Viewer SR"];
  const std::string frames = series_["Viewer frames"];
  {
    SCOPED_TRACE("documents");
    TAnswer page = Get("viewer", "/pacs/viewer?studuid=" + study_);
    EXPECT_EQ(page.code, 200);
    EXPECT_NE(page.body.find("<script src=\"/file/web/viewer/WebGL/require.js\"></script>"),
              std::string::npos);
    EXPECT_NE(page.body.find("<script src=\"/file/web/viewer/WebGL/webgl-build.js\"></script>"),
              std::string::npos);
    // The same page segment gives another document here: without a viewer setting the user gets
    // the OHIF index page, while "WebGL" brought the page that loads webgl-build.js.
    TAnswer ohif = Get("ohif", "/pacs/viewer/viewer?StudyInstanceUIDs=" + study_);
    EXPECT_EQ(ohif.code, 200);
    EXPECT_EQ(ohif.body, kOhifStandIn);
    // A further path segment that names no call still answers with the user's viewer document. The
    // built-in viewer's ajax calls are different: for the OHIF user they give 404.
    EXPECT_EQ(Get("ohif", "/pacs/viewer/1.2.840.10008").body, kOhifStandIn);
    EXPECT_NE(Get("viewer", "/pacs/viewer/1.2.840.10008").body.find("webgl-build.js"), std::string::npos);
    EXPECT_EQ(Get("ohif", "/pacs/viewer/ajaxgetseries?studuid=" + study_).code, 404);
    EXPECT_EQ(Get("viewer", "/file/web/viewer/WebGL/webgl-build.js").code, 200);
  }
  {
    SCOPED_TRACE("series list");
    TAnswer list = Get("viewer", "/pacs/viewer/ajaxgetseries?studuid=" + study_);
    EXPECT_EQ(list.type, "text/xml");
    EXPECT_EQ(XPath("count(/series/serie)"), "3");
    const std::string serie = "/series/serie[@id='" + ct + "']";
    EXPECT_EQ(XPath("string(" + serie + "/@framecount)"), "1");
    EXPECT_EQ(XPath("string(" + serie + "/@mediatype)"), "IMAGE");
    EXPECT_EQ(XPath("string(" + serie + "/@count)"), "5");
    // Tag 0020,1209 is DICOM's Number of Series Related Instances, so it must agree with the count
    // attribute above: five CT objects.
    EXPECT_EQ(XPath("string(" + serie + "/tag[@id='00201209']/@value)"), "5");
    // The two entries are the window stored in the objects, type "wl", and the "reset" entry,
    // which is compared with the renderer's own result below.
    EXPECT_EQ(XPath("count(" + serie + "/voilist/voi)"), "2");
    EXPECT_EQ(XPath("string(" + serie + "/voilist/voi[@voitype='wl']/@windowcenter)"), "300");
    EXPECT_EQ(XPath("string(" + serie + "/voilist/voi[@voitype='wl']/@windowwidth)"), "1500");
    // The description puts the width first: width 1500 and center 300 read "(1500, 300)".
    EXPECT_EQ(XPath("string(" + serie + "/voilist/voi[@voitype='wl']/@desc)"), "(1500, 300)");
    // The renderer's default window of the stored objects.
    TRun probe = Shell(std::string(VR_IMAGING_PROBE) + " " + dir_.Path() + "viewer/v1a.dcm --window");
    // The newline is part of the text searched for, so that a center of 30 could not match a
    // printed 300. An empty XPath result finds nothing either, because the probe prints a number
    // there.
    EXPECT_NE(
        probe.output.find("WindowCenter: " +
                          XPath("string(" + serie + "/voilist/voi[@voitype='reset']/@windowcenter)") + "\n"),
        std::string::npos)
        << probe.output;
    EXPECT_NE(
        probe.output.find("WindowWidth: " +
                          XPath("string(" + serie + "/voilist/voi[@voitype='reset']/@windowwidth)") + "\n"),
        std::string::npos)
        << probe.output;
    EXPECT_EQ(XPath("string(/series/serie[@id='" + sr + "']/@mediatype)"), "SR");
    EXPECT_EQ(XPath("count(/series/serie[@id='" + sr + "']/voilist)"), "0");
    // framecount speaks of frames within an object, not of objects in the series: 3 here, but 1
    // for the CT series with its five single images.
    EXPECT_EQ(XPath("string(/series/serie[@id='" + frames + "']/@framecount)"), "3");
    EXPECT_EQ(XPath("string(" + serie + "/tag[@id='00100010']/@desc)"), "Patient's Name");

    // Hidden series leave a readable XML answer with no entries: xmllint could not print "0" for a
    // body that is not XML.
    Get("doe", "/pacs/viewer/ajaxgetseries?studuid=" + study_);
    EXPECT_EQ(XPath("count(/series/serie)"), "0");
    Get("viewer", "/pacs/viewer/ajaxgetseries?studuid=" + study_ + "&seruid=" + ct);
    EXPECT_EQ(XPath("count(/series/serie)"), "3") << "only the first key counts";
    // An instance UID alone is enough to find its series. XPath's string() takes the first
    // matching node, so this checks the first series listed.
    Get("viewer", "/pacs/viewer/ajaxgetseries?instuid=" + frames + ".1");
    EXPECT_EQ(XPath("string(/series/serie/@id)"), frames);
  }
  {
    SCOPED_TRACE("instance list in Instance Number order");
    Get("viewer", "/pacs/viewer/ajaxgetinstances?seruid=" + ct);
    std::string ids;
    for (int i = 1; i <= 5; ++i)
      ids += XPath("string(/instances/instance[" + std::to_string(i) + "]/@id)") + " ";
    // The objects were sent in name order, which differs from Instance Number order, so a list in
    // order of arrival would fail. The loop leaves a blank after each id, the last one included.
    EXPECT_EQ(ids, ct + ".1 " + ct + ".2 " + ct + ".3 " + ct + ".4 " + ct + ".5 ");
    EXPECT_EQ(XPath("string(/instances/instance[1]/@mediatype)"), "mtImage");
  }
  {
    SCOPED_TRACE("previews");
    // The preview may not be ready right after storing, so the request is repeated for up to 30
    // seconds. The successful one leaves the JPEG in "last", where PictureSize() reads it next.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Get("viewer", "/pacs/viewer/ajaxgetserpreview?seruid=" + ct).type == "image/jpeg"; },
        std::chrono::seconds(30), testsupport::kProgramPoll));
    const std::string size = PictureSize();
    // For "128x96", atoi stops at the x and gives 128, and the part after the x gives 96. If
    // identify prints nothing, both become 0 and the check below fails.
    const int width = std::atoi(size.c_str());
    const int height = std::atoi(size.substr(size.find('x') + 1).c_str());
    EXPECT_TRUE(width > 0 && width <= 128 && height > 0 && height <= 128) << size;
    EXPECT_EQ(Get("viewer", "/pacs/viewer/ajaxgetserpreview?seruid=TESTSERIES00001").type, "image/jpeg");
    EXPECT_EQ(Get("viewer", "/pacs/viewer/ajaxgetserpreview?instuid=" + frames + ".1").type, "image/jpeg");
    EXPECT_EQ(Get("doe", "/pacs/viewer/ajaxgetserpreview?instuid=" + frames + ".1").body, "");
    // A structured report has no picture, and the answer is an empty body, just as for a series
    // that the user's rules hide.
    EXPECT_EQ(Get("viewer", "/pacs/viewer/ajaxgetserpreview?seruid=" + sr).body.size(), 0u);
  }
  {
    SCOPED_TRACE("translations and settings");
    // The key is the tag without its leading zeros: 0010,0010 becomes DCM100010. The database
    // columns used in this test, such as dcm20000E for 0020,000E, follow the same pattern.
    TAnswer name = Get("viewer", "/pacs/viewer/ajaxtranslate?translate=DCM100010");
    EXPECT_EQ(name.body, "Patient's Name");
    EXPECT_EQ(name.type, "text/text");
    EXPECT_EQ(Get("viewer", "/pacs/viewer/ajaxtranslate?translate=Unheard%20text%2042").body,
              "Unheard text 42");
    EXPECT_EQ(ReadFile(data_ + "languages/en/en.po").find("Unheard text 42"), std::string::npos);
    Get("viewer", "/pacs/viewer/ajaxgetsettings");
    EXPECT_EQ(XPath("string(/settings/item[@name='viewer.viewer']/@value)"), "WebGL");
    EXPECT_EQ(XPath("string(/settings/item[@name='pacsaccept.terms']/@value)"), "true");
  }
  {
    SCOPED_TRACE("file by URL");
    // The stored preview's URL, read while the server is stopped.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          // The picture is looked for by its name, the series UID with ".jpg", at any depth of the
          // storage folder, so the test does not depend on the folder layout.
          for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path() + "storage"))
            if (entry.path().filename() == ct + ".jpg") return true;
          return false;
        },
        std::chrono::seconds(30)));
    Stop();
    TRun sql = servertest::IsqlOnDatabase(
        dir_.Path(), data_ + "rorivavore.vav",
        "set list on; select urlpath || preview as previewurl from dicomseries where dcm20000E = '" + ct +
            "';");
    // No sign-in follows this restart, so the cookie jars filled in SetUp have to go on working
    // for the requests below.
    Start();
    // With "set list on", isql prints a column's name and value on one line, and the unquoted
    // alias comes back in capitals. PREVIEWURL has 10 letters, so the value is sought from at +
    // 10: blanks are skipped and the text is cut at the line's end.
    const std::size_t at = sql.output.find("PREVIEWURL");
    ASSERT_NE(at, std::string::npos) << sql.output;
    std::string url = sql.output.substr(at + 10);
    url = url.substr(url.find_first_not_of(" \t"));
    url = url.substr(0, url.find_first_of("\r\n"));
    // An empty `safe` makes quote() encode slashes too, so "a/b" becomes "a%2Fb" and the URL
    // travels as one parameter value. Python's end="" keeps a newline out of the request.
    TRun encoded = Shell(
        "/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], "
        "safe=\"\"), end=\"\")' '" +
        url + "'");
    auto fetch = [&](const std::string& user) {
      return Shell("curl -s -b " + Jar(user) + " -o " + dir_.Path() +
                   "last -w '%{http_code} %{content_type}' '" + base_ +
                   "/pacs/viewer/getnewseriespreview?url=" + encoded.output + "'")
          .output;
    };
    EXPECT_EQ(fetch("viewer"), "200 image/jpeg") << url;
    EXPECT_FALSE(PictureSize().empty());
    fetch("doe");
    EXPECT_EQ(ReadFile(dir_.Path() + "last"), "") << "a series the rules hide";
    for (const std::string& refused :
         {std::string("/etc/passwd"), data_ + "rorivavore.vav", data_ + "../server.cfg"}) {
      // These paths name no series preview. The status is 200 all the same, so only the empty body
      // shows that nothing was handed out.
      TAnswer answer = Get("viewer", "/pacs/viewer/getnewseriespreview?url=" + refused);
      EXPECT_EQ(answer.code, 200) << refused;
      EXPECT_EQ(answer.body, "") << refused;
    }
  }
  if (std::filesystem::exists("/usr/bin/chromium") && std::filesystem::exists(kRequireJs)) {
    SCOPED_TRACE("chromium");
    ASSERT_TRUE(testsupport::EnsureNodePeers());
    const std::string shot = dir_.Path() + "viewer.png";
    // After 150 seconds `timeout` ends the script with a nonzero status, so a browser that hangs
    // fails the check below instead of blocking the test run.
    const TRun run =
        Shell("cd " + testsupport::NodePeersDir() + " && timeout 150 node browser-viewer.js " + base_ +
              " viewer pw-viewer '" + study_ + "' '" + ct + "' '" + frames + "' " + shot);
    EXPECT_EQ(run.status, 0) << run.output;
    // The script reports one finding per line, and the added newline keeps "SERIES 3" from
    // matching "SERIES 31". Two thumbnails for three series fit the report series without a
    // preview, and the preset is printed as center, then width.
    for (const std::string& line :
         {std::string("OPENED /pacs/viewer?studuid=") + study_, std::string("SERIES 3"),
          std::string("THUMBS 2"), "FIRST " + ct + ".1", "FOURTH " + ct + ".4",
          std::string("PRESET 300 1500"), std::string("FRAMES 1,2,3"), std::string("SCRIPT_ERRORS 0"),
          std::string("FOREIGN_REQUESTS 0")})
      EXPECT_NE(run.output.find(line + "\n"), std::string::npos) << line << "\n" << run.output;
    EXPECT_TRUE(std::filesystem::exists(shot));
    // Kept for a person to look at.
    const std::string keep = std::string(VR_TEST_BINARY_DIR) + "/viewer-screenshot.png";
    // Without overwrite_existing, copy_file would throw as soon as an earlier run had left its
    // picture there.
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace

// The widget pages in real clients: tidy finds every element closed, and
// headless Chromium posts the form with the parameter names the pages read,
// uploads a file intact, and shows hostile values as plain text; the page
// frame's menus open and stay open by clicks.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include "host/Translator.h"
#include "platform/Digest.h"
#include "platform/Text.h"
#include "support/NodePeers.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WidgetBalance.h"
#include "web/framework/HttpTestClient.h"
#include "web/framework/TestSite.h"
#include "web/framework/WidgetTestPages.h"

namespace {

namespace fs = std::filesystem;

class WidgetBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webtest::RegisterTestPages();
    webtest::RegisterWidgetTestPages();
    server_ = std::make_unique<webtest::TTestSiteServer>();
    server_->SetBindAddress("127.0.0.1");
    server_->SetPort("0");
    ASSERT_TRUE(server_->Start());
    port_ = server_->GetListenPort();
  }
  void TearDown() override { server_->Stop(); }

  std::string Page(const std::string& target) {
    webtest::THttpAnswer a = webtest::Exchange(
        port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK") << target;
    return a.body;
  }

  std::unique_ptr<webtest::TTestSiteServer> server_;
  int port_ = 0;
};

// tidy's complaints about end tags in a page; "" when there are none.
std::string TidyEndTagProblems(const std::string& html) {
  testsupport::TTempDir dir;
  const std::string file = dir.Path() + "/page.html";
  testsupport::WriteFile(file, html);
  const testsupport::TRun run = testsupport::Shell("tidy -e -q " + file);
  std::string problems;
  std::size_t start = 0;
  while (start < run.output.size()) {
    std::size_t end = run.output.find('\n', start);
    if (end == std::string::npos) end = run.output.size();
    const std::string line = run.output.substr(start, end - start);
    if (line.find("missing </") != std::string::npos || line.find("unexpected </") != std::string::npos ||
        line.find("missing end tag") != std::string::npos)
      problems += line + "\n";
    start = end + 1;
  }
  return problems;
}

TEST_F(WidgetBrowserTest, TidyFindsEveryElementClosed) {
  if (!fs::exists("/usr/bin/tidy")) VR_TOOL_MISSING("tidy is not installed (scripts/setup installs it)");
  for (const std::string target : {"/widgets/form", "/widgets/xss"}) {
    SCOPED_TRACE(target);
    const std::string html = Page(target);
    ASSERT_NE(html.find("</html>"), std::string::npos);
    EXPECT_EQ(TidyEndTagProblems(html), "");
    EXPECT_EQ(webtest::UnbalancedTags(html), "");
  }
}

std::string Sha256(const std::string& bytes) {
  return platform::LowerAscii(StrToHexStr(TDigest::Of(TDigestKind::Sha256, bytes).View()));
}

TEST_F(WidgetBrowserTest, ChromiumPostsEveryWidgetAndShowsHostileValuesAsText) {
  if (!fs::exists("/usr/bin/chromium"))
    VR_TOOL_MISSING("chromium is not installed (scripts/setup installs it)");
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  const testsupport::TRun run =
      testsupport::Shell("cd " + testsupport::NodePeersDir() +
                         " && timeout 120 node browser-widgets.js http://127.0.0.1:" + std::to_string(port_));
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string& out = run.output;

  EXPECT_NE(out.find("ECHO_PATH /echo"), std::string::npos) << out;
  // What the browser posted, as the pages will read it. Both property
  // lists post N.tag and N.val, and the parameter list keeps one entry per
  // name, so only the names of those two are certain.
  for (const char* line : {"ECHO one=typed",
                           "ECHO sel=none",
                           "ECHO rights.1=t",
                           "ECHO pw=secret",
                           "ECHO mf.1=CT",
                           "ECHO mf.2=",
                           "ECHO ta=two",
                           "ECHO N.fn:1=Doe",
                           "ECHO N.gn:1=John",
                           "ECHO N.fn:2=Roe",
                           "ECHO N.gn:2=Jane",
                           "ECHO N.mn:1=",
                           "ECHO N.su:2=",
                           "ECHO N.num=045",
                           "ECHO N.ran=Y",
                           "ECHO N.displayfields.00100010=",
                           "ECHO N.displayfields.00100020=hide",
                           "ECHO N.displayfields.00400100_00400001=",
                           "ECHO N.fieldmulti.00100020=2",
                           "ECHO N.tag=",
                           "ECHO N.val=",
                           "ECHO N.per=80",
                           "ECHO N.co==",
                           "ECHO g.cine=t",
                           "ECHO hidden=h&v",
                           "ECHO dl="}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("rights.2"), std::string::npos) << out;
  EXPECT_EQ(out.find("g.sync"), std::string::npos) << out;

  std::string bytes(1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 256);
  EXPECT_NE(out.find("UPLOAD file 1024 " + Sha256(bytes)), std::string::npos) << out;

  EXPECT_NE(out.find("TITLE Test server"), std::string::npos) << out;
  for (const char* key : {"one", "selText", "dl", "dlOption", "ta", "pw", "hidden", "raw", "db"})
    EXPECT_NE(out.find(std::string("LITERAL ") + key + " yes"), std::string::npos) << key << "\n" << out;
  // The frame's own two: the Bootstrap bundle and its menu settings.
  EXPECT_NE(out.find("SCRIPTS 2\n"), std::string::npos) << out;
}

// The frame's menus with the Bootstrap files scripts/setup serves, at a
// desktop's width and folded behind the toggler: a dropdown opens on a
// click (the bundle carries Popper), a nested dropend opens without
// closing the list that holds it and its item is reached, and a click
// outside closes both.
TEST_F(WidgetBrowserTest, FrameMenusOpenAndNestedMenusStayOpenInChromium) {
  if (!fs::exists("/usr/bin/chromium"))
    VR_TOOL_MISSING("chromium is not installed (scripts/setup installs it)");
  const std::string served = std::string(VR_TEST_SOURCE_DIR) + "/../../../data/web/bootstrap";
  ASSERT_TRUE(fs::exists(served + "/bootstrap.bundle.min.js")) << "scripts/setup writes " << served;
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  const testsupport::TRun run = testsupport::Shell(
      "cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-frame-menus.js " +
      "http://127.0.0.1:" + std::to_string(port_) + " " + served);
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string& out = run.output;
  for (const std::string width : {"1280", "800"}) {
    SCOPED_TRACE(width);
    for (const std::string line :
         {"TOP_OPEN %s true", "PARENT_AFTER_NESTED %s true", "NESTED_OPEN %s true", "NESTED_ITEM %s visible",
          "OUTSIDE_TOP %s false", "OUTSIDE_NESTED %s false", "REACHED %s ?csv", "ERRORS %s none"}) {
      std::string expected = line;
      expected.replace(expected.find("%s"), 2, width);
      EXPECT_NE(out.find(expected + "\n"), std::string::npos) << expected << "\n" << out;
    }
  }
  EXPECT_EQ(out.find("CLICK_FAILED"), std::string::npos) << out;
}

}  // namespace

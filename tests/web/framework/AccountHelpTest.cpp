// The account and help pages behind the real web front, with sessions of a
// real database: the Settings entry by rights, the help page and column,
// the help links of both modes, and help addresses and languages that try
// to leave the help folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "host/Translator.h"
#include "platform/SqlDateTime.h"
#include "session/SessionInfo.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WidgetBalance.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "web/framework/AccountHelpHtmlObjects.h"
#include "web/framework/HttpTestClient.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/WebServer.h"

namespace {

namespace fs = std::filesystem;
using webtest::Exchange;
using webtest::THttpAnswer;

// Reads through the shell's cat. The path stands in single quotes, so it may hold spaces but no
// single quote. The exit status is not looked at, so callers have to check the text they get.
std::string ReadFile(const fs::path& path) {
  testsupport::TRun run = testsupport::Shell("cat '" + path.string() + "'");
  return run.output;
}

/// "/pacs/..." of the tests: the page frame with a line of content.
class TTestPacsPage : public TDualMenuHtmlObject {
 public:
  // The name is the first path segment the tests ask for, as in "/pacs/query".
  explicit TTestPacsPage(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) { Name = "pacs"; }
  int CallFunctionAndSetResultType(const std::string& /*command*/) override {
    AddMainMenuItem("pacs", "PACS", Request().BaseURL + "pacs", "", true);
    AddContent("<p>The query page</p>\r\n");
    // The menu item and the content have to be added before this call, which writes the finished
    // page into the answer text.
    RenderPage(Answer().Text);
    Answer().ContentType = "text/html";
    return 1;
  }
};

/// Stands in for the own-account page of the administration pages.
class TTestUserAccountPage : public TDualMenuHtmlObject {
 public:
  explicit TTestUserAccountPage(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) { Name = "user"; }
  int CallFunctionAndSetResultType(const std::string& /*command*/) override {
    // A bare text without the page frame, so that a test can tell by comparing the whole body
    // whether this page answered.
    Answer().Text = "own account page";
    Answer().ContentType = "text/plain";
    return 1;
  }
};

// Gives each test its own folder, database, session cache and running server. The tests talk to
// the server over HTTP only: Login makes a party and returns its session identifier, and Get sends
// that identifier along as the cookie.
class AccountHelpTest : public ::testing::Test {
 protected:
  AccountHelpTest() : cache_([] { return platform::NowUtcDayCount(); }) {
    data_ = fs::path(dir_.Path()) / "data";
    const fs::path languages = data_ / "languages";
    fs::create_directories(languages / "de/help/pacs");
    // The real English help is copied, so the tests run against the pages as they are. The copy
    // creates only the last folder of its target, so "languages" has to exist by now; the line
    // above made it along with the German folders.
    fs::copy(fs::path(VR_TEST_SOURCE_DIR) / "../../../data/languages/en", languages / "en",
             fs::copy_options::recursive);
    // Written after the copy, so that an empty catalogue replaces a copied one and the English
    // texts in the checks do not depend on it.
    testsupport::WriteFile((languages / "en/en.po").string(), "");
    testsupport::WriteFile((languages / "de/de.po").string(), "msgid \"Help\"\nmsgstr \"Hilfe\"\n\n");
    testsupport::WriteFile((languages / "de/help/pacs/query.xml").string(), "<p>Suche im Archiv</p>");
    // Names only "de" and "en". The language test relies on "zz" and "../../x" being absent here.
    testsupport::WriteFile((languages / "list").string(),
                           "<languages><de><en>German</en></de><en><en>English</en></en></languages>");
    // What a language code of "../../x" would reach.
    fs::create_directories(fs::path(dir_.Path()) / "x/help/pacs");
    // From data/languages the code "../../x" climbs over "languages" and "data" to this x folder
    // beside them. The file has to exist, or a check that "OUTSIDE" is absent would prove nothing.
    testsupport::WriteFile((fs::path(dir_.Path()) / "x/help/pacs/query.xml").string(), "<p>OUTSIDE</p>");
    testsupport::WriteFile((fs::path(dir_.Path()) / "x/help/index.xml").string(), "<p>OUTSIDE</p>");

    // The language files above must be on disk before LoadLanguages reads the folder, and the page
    // registry must exist before pages are registered in it.
    CreateTranslator();
    Translator().SetLanguagesDir(languages.string());
    Translator().LoadLanguages();
    CreatePageClassRegistry();
    RegisterFrameworkPages();
    // The test pages are registered under the class names that the JoinFamily calls below refer
    // to.
    PageClassRegistry().Register("TPacsHtmlObject", [](TDynamicHtmlObject* parent) {
      return std::make_unique<TTestPacsPage>(parent);
    });
    PageClassRegistry().Register("TUserAccountHtmlObject", [](TDynamicHtmlObject* parent) {
      return std::make_unique<TTestUserAccountPage>(parent);
    });
    // As their folders join them.
    PageClassRegistry().JoinFamily(kSessionPages, "TPacsHtmlObject", 20);
    // The last argument is the right a session needs for this page to join.
    // SettingsEntryFollowsTheRights checks it from both sides.
    PageClassRegistry().JoinFamily(kAccountPages, "TUserAccountHtmlObject", 10, "web_changeuserdata");

    cache_.SetSessionTimeout(1.0);
    cache_.SetDefaultLayout("layouts/white/");
    server_ = std::make_unique<TWebServer>();
    server_->SetBindAddress("127.0.0.1");
    // Port 0 lets the system pick a free port, so the real number can be asked for only after
    // Start.
    server_->SetPort("0");
    server_->SetLoginLayout("layouts/white/");
    server_->SetDataDir(data_.string());
    server_->SetDB(&db_.DB());
    server_->SetSessionCache(&cache_);
    EXPECT_TRUE(server_->Start());
    port_ = server_->GetListenPort();
  }
  ~AccountHelpTest() override {
    // The server stops first, because its pages use the registry and the translator destroyed
    // below.
    server_->Stop();
    DestroyPageClassRegistry();
    DestroyTranslator();
  }

  // A party with web access, reading rights and `rights`, logged in; its
  // session identifier.
  std::string Login(const std::string& login, const std::vector<std::string>& rights,
                    const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    std::vector<std::string> all = {"web_access", "pacs_fullread"};
    all.insert(all.end(), rights.begin(), rights.end());
    // The party and its settings are stored before the login request, so they are in place
    // whenever the session reads them.
    const std::string id = dbitest::AddParty(db_, login, "pw", all);
    for (const auto& [name, value] : settings)
      EXPECT_TRUE(db_.DB().AddUserSetting(id, "global", name, value));
    // The login name goes into the form body without URL encoding, so tests must use plain letters
    // and digits.
    const std::string body = "loginname=" + login + "&passwd=pw";
    THttpAnswer a = Exchange(port_,
                             "POST /login/verify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    // The cookie name with its equals sign is 13 characters long; the 40 characters after it are
    // the session identifier.
    const std::string cookie = a.headerText.substr(a.headerText.find("zevodaduvadu=") + 13, 40);
    EXPECT_EQ(cookie.size(), 40u) << a.headerText;
    return cookie;
  }
  // The target goes into the request line as it stands, with no escaping. HelpLinksFollowTheMode
  // needs this to send a raw quote and "<".
  THttpAnswer Get(const std::string& target, const std::string& session) {
    return Exchange(port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zevodaduvadu=" +
                               session + "\r\n\r\n");
  }

  testsupport::TTempDir dir_;
  fs::path data_;
  dbitest::TTestDatabase db_;
  TNewSessionCache cache_;
  // Declared after db_ and cache_, whose addresses it holds, so it is destroyed before them.
  std::unique_ptr<TWebServer> server_;
  int port_ = 0;
};

TEST_F(AccountHelpTest, HelpPageShowsTheFileWithItsPlaceholdersFilled) {
  const std::string session = Login("u1", {});
  THttpAnswer a = Get("/help?help=pacs/query", session);
  ASSERT_EQ(a.statusLine, "HTTP/1.1 200 OK") << a.body;
  std::string expected = ReadFile(data_ / "languages/en/help/pacs/query.xml");
  // Without a placeholder in the file, the comparison below would pass without testing any
  // replacement.
  ASSERT_NE(expected.find("{HELPDATAURL}"), std::string::npos);
  std::size_t at;
  // 13 is the length of "{HELPDATAURL}", as 9 is that of "{HELPURL}" below. The replacements
  // contain no placeholder themselves, so both loops end.
  while ((at = expected.find("{HELPDATAURL}")) != std::string::npos)
    expected.replace(at, 13, "/file?name=languages/en/help/data");
  while ((at = expected.find("{HELPURL}")) != std::string::npos) expected.replace(at, 9, "/help?help=");
  EXPECT_NE(a.body.find(expected), std::string::npos) << a.body;
  EXPECT_EQ(webtest::UnbalancedTags(a.body), "");

  // The picture it names is served.
  const std::size_t src = a.body.find("/file?name=languages/en/help/data/");
  ASSERT_NE(src, std::string::npos);
  // The address runs up to the quote that closes its attribute.
  const std::string picture = a.body.substr(src, a.body.find('"', src) - src);
  THttpAnswer image = Get(picture, session);
  EXPECT_EQ(image.statusLine, "HTTP/1.1 200 OK") << picture;
  // A PNG file starts with one non-text byte followed by the letters "PNG", hence the offset of 1.
  EXPECT_EQ(image.body.substr(1, 3), "PNG");

  // The start of the index page is enough to recognise it. It is compared unreplaced, so these 40
  // characters must hold no placeholder. The cases below keep pointers into this string, so it
  // must outlive them.
  const std::string index = ReadFile(data_ / "languages/en/help/index.xml").substr(0, 40);
  struct {
    const char* address;
    const char* shows;
  } cases[] = {
      {"pacs", "<h3>Archive</h3>"},
      {"x/../../y", index.c_str()},
      {"../../../x/help/pacs/query", index.c_str()},
      {"nosuch/page", index.c_str()},
      {"", index.c_str()},
  };
  // "pacs" leads to the index of its own folder. The other addresses, the empty one included, get
  // the main help index with status 200 and not an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    THttpAnswer page = Get(std::string("/help?help=") + c.address, session);
    EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(page.body.find(c.shows), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("OUTSIDE"), std::string::npos);
  }
  // Addresses of any length are cut before the file rule.
  THttpAnswer longer = Get("/help?help=pacs/query" + std::string(5000, 'x'), session);
  EXPECT_EQ(longer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(longer.body.find(index), std::string::npos);
}

TEST_F(AccountHelpTest, HelpFollowsOnlyLoadedLanguages) {
  // "de" is in the list and has its own page. "../../x" exists on disk but is not in the list, and
  // "zz" is neither, so both fall back to the English page.
  struct {
    const char* login;
    const char* language;
    const char* shows;
  } cases[] = {
      {"de1", "de", "Suche im Archiv"},
      {"x1", "../../x", "<h3>Searching the archive</h3>"},
      {"x2", "zz", "<h3>Searching the archive</h3>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    // Each case logs in as a party of its own, as the database lasts for the whole test.
    const std::string session = Login(c.login, {}, {{"language", c.language}});
    THttpAnswer a = Get("/help?help=pacs/query", session);
    EXPECT_NE(a.body.find(c.shows), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("OUTSIDE"), std::string::npos);
  }
}

TEST_F(AccountHelpTest, HelpLinksFollowTheMode) {
  const std::string column = Login("col", {});
  // A party without a "help" setting gets the column mode. While the column is closed, the link is
  // the current address with the help parameter appended, its "&" written as "&amp;" in the
  // attribute.
  THttpAnswer a = Get("/pacs/query?x=1", column);
  EXPECT_NE(a.body.find("<li id=\"help\" class=\"nav-item\"><a class=\"nav-link\" "
                        "href=\"/pacs/query?x=1&amp;help=pacs/query\" title=\"\">Help</a></li>"),
            std::string::npos)
      << a.body;
  EXPECT_EQ(a.body.find("helpcontainer"), std::string::npos);

  // With the column open, the same entry is active and leads to the address without its help
  // parameter, "/pacs/query?x=1&", so a click closes the column.
  THttpAnswer open = Get("/pacs/query?x=1&help=pacs/query", column);
  EXPECT_NE(open.body.find("<li id=\"help\" class=\"nav-item active\"><a class=\"nav-link\" "
                           "href=\"/pacs/query?x=1&amp;\" title=\"\">Help</a></li>"),
            std::string::npos)
      << open.body;
  const std::size_t help = open.body.find("helpcontainer");
  ASSERT_NE(help, std::string::npos);
  // The search starts at the column, so a match in the page before it does not count.
  EXPECT_NE(open.body.find("<h3>Searching the archive</h3>", help), std::string::npos);
  // Links inside the column reopen the help beside the same page.
  EXPECT_NE(open.body.find("href=\"/pacs/query?x=1&amp;help=pacs\"", help), std::string::npos) << open.body;
  EXPECT_EQ(webtest::UnbalancedTags(open.body), "");

  const std::string window = Login("win", {}, {{"help", "window"}});
  // In window mode a help parameter in the address opens no column, and the link goes to the
  // separate help page.
  THttpAnswer w = Get("/pacs/query?x=1&help=pacs/query", window);
  EXPECT_NE(
      w.body.find("<li id=\"help\" class=\"nav-item\"><a class=\"nav-link\" href=\"/help?help=pacs/query\" "
                  "title=\"\">Help</a></li>"),
      std::string::npos)
      << w.body;
  EXPECT_EQ(w.body.find("helpcontainer"), std::string::npos);
  // Raw path segments are escaped in the window link too.
  THttpAnswer raw = Get("/pacs/a\"b<c", window);
  // Unescaped, the quote in the path would end the href attribute early.
  EXPECT_NE(raw.body.find("href=\"/help?help=pacs/a&quot;b&lt;c\""), std::string::npos) << raw.body;
}

TEST_F(AccountHelpTest, SettingsEntryFollowsTheRights) {
  // With both rights the entry leads to the own-account page; the web settings are its target only
  // when that right is missing. A null link stands for no entry at all.
  struct {
    const char* login;
    std::vector<std::string> rights;
    const char* link;
  } cases[] = {
      {"both", {"web_changeuserdata", "web_overridedefaults"}, "/account/user/"},
      {"own", {"web_changeuserdata"}, "/account/user/"},
      {"web", {"web_overridedefaults"}, "/account/websettings/"},
      {"none", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    const std::string session = Login(c.login, c.rights);
    THttpAnswer a = Get("/pacs/query", session);
    ASSERT_EQ(a.statusLine, "HTTP/1.1 200 OK");
    if (c.link) {
      EXPECT_NE(
          a.body.find(std::string("<li id=\"websettings\" class=\"nav-item\"><a class=\"nav-link\" href=\"") +
                      c.link + "\" title=\"Personal Settings\">Settings</a></li>"),
          std::string::npos)
          << a.body;
    } else {
      EXPECT_EQ(a.body.find("websettings"), std::string::npos);
    }
    // The own-account page joins only with its right.
    const bool own = std::find(c.rights.begin(), c.rights.end(), "web_changeuserdata") != c.rights.end();
    // Compares two truth values, so it fails both when the page is missing despite the right and
    // when it answers without it.
    EXPECT_EQ(Get("/account/user/", session).body == "own account page", own);
  }
}

TEST_F(AccountHelpTest, StripHelpParamAndFileRule) {
  // In these cases the result ends in "?" or "&", so a caller can append "help=..." directly.
  // "a?b=1&help=x" loses its last parameter and becomes "a?b=1&", while a bare "a" gains its "?".
  struct {
    const char* url;
    const char* stripped;
  } strips[] = {
      {"a?help=x&b=1", "a?b=1&"}, {"a?b=1&help=x", "a?b=1&"}, {"a", "a?"}, {"a?", "a?"}, {"a?b=1", "a?b=1&"}};
  for (const auto& c : strips) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(THelpHtmlObject::StripHelpParam(c.url), c.stripped);
  }
  // A single segment means a folder and gets "/index.xml", a path below a folder gets ".xml", and
  // an address that already ends in ".xml" stays as it is. The empty address stays empty.
  struct {
    const char* address;
    const char* file;
  } files[] = {
      {"", ""}, {"admin", "admin/index.xml"}, {"pacs/query", "pacs/query.xml"}, {"a/b.xml", "a/b.xml"}};
  for (const auto& c : files) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(THelpHtmlObject::ApplyFileRule(c.address), c.file);
  }
}

TEST_F(AccountHelpTest, TidyFindsTheHelpPagesClosed) {
  if (!fs::exists("/usr/bin/tidy")) VR_TOOL_MISSING("tidy is not installed (scripts/setup installs it)");
  // The right adds the Settings entry to the menu, so its markup is checked as well.
  const std::string session = Login("t1", {"web_changeuserdata"});
  for (const std::string target :
       {"/help?help=pacs/query", "/pacs/query?x=1&help=pacs/query", "/help?help=pacs"}) {
    SCOPED_TRACE(target);
    const std::string file = dir_.Path() + "/page.html";
    testsupport::WriteFile(file, Get(target, session).body);
    // With -e tidy reports its findings without printing the page. Only unclosed elements and
    // stray closing tags fail the test; its other warnings are ignored.
    const testsupport::TRun run = testsupport::Shell("tidy -e -q " + file);
    EXPECT_EQ(run.output.find("missing </"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("unexpected </"), std::string::npos) << run.output;
  }
}

}  // namespace

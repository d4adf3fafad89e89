// The web front over a real database and a loopback socket: login, logout,
// the session cookie, expiry and reload, the root's decisions, static files
// and the database-down answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/Log.h"
#include "host/Translator.h"
#include "platform/SqlDateTime.h"
#include "session/SessionInfo.h"
#include "support/NodePeers.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "web/framework/HttpServer.h"
#include "web/framework/HttpTestClient.h"
#include "web/framework/WebServer.h"
#include "web/framework/detail/StaticFileCache.h"

namespace {

namespace fs = std::filesystem;
using webtest::Exchange;
using webtest::THttpAnswer;

// The session cache counts time in days, as now_ does, so a second is 1/86400 of a day and 60 *
// kSecond is a timeout of one minute.
constexpr double kSecond = 1.0 / 86400.0;

// Every Set-Cookie value of an answer, in order.
std::vector<std::string> SetCookies(const THttpAnswer& a) {
  std::vector<std::string> cookies;
  std::size_t at = 0;
  const std::string tag = "Set-Cookie: ";
  // Each search starts behind the tag found last, which keeps the loop moving and the cookies in
  // their order. A value runs to the end of its line; on a last line without a newline, substr
  // simply takes the rest.
  while ((at = a.headerText.find(tag, at)) != std::string::npos) {
    at += tag.size();
    cookies.push_back(a.headerText.substr(at, a.headerText.find('\n', at) - at));
  }
  return cookies;
}

std::string SessionCookieValue(const THttpAnswer& a) {
  for (const std::string& c : SetCookies(a)) {
    if (c.rfind("zevodaduvadu=", 0) == 0) return c.substr(13, c.find(';') - 13);
  }
  return "<none>";
}

// Looks for the text as part of any line the global log returns, not just the lines of the running
// test. A text expected to be absent must therefore be one that no other test logs.
bool Logged(const std::string& text) {
  std::vector<std::string> lines;
  GlobalLog().GetAllLines(lines);
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Gives each test a data folder, a database, a session cache driven by a clock the test can move,
// and a running server. The order of the fields matters: the cache's clock callback reads now_, so
// now_ is built before cache_, and server_ is declared after the database and the cache it points
// to.
class WebServerTest : public ::testing::Test {
 protected:
  WebServerTest() : now_(platform::NowUtcDayCount()), cache_([this] { return now_.load(); }) {
    const fs::path data = dir_.Path();
    fs::create_directories(data / "web/bootstrap");
    fs::create_directories(data / "web/ohif");
    fs::create_directories(data / "web/layouts/white");
    fs::create_directories(data / "languages/de/help/data");
    fs::create_directories(data / "storage");
    testsupport::WriteFile((data / "web/bootstrap/bootstrap.min.css").string(), "body{}");
    testsupport::WriteFile((data / "web/layouts/white/favicon.ico").string(), "icon");
    testsupport::WriteFile((data / "web/readme.txt").string(), "text");
    testsupport::WriteFile((data / "web/ohif/app-config.js").string(),
                           "a='/*ServerAddress*/';b='/*ServerAddress*/';");
    testsupport::WriteFile((data / "languages/de/help/data/h.html").string(), "<p>Hilfe</p>");
    testsupport::WriteFile((data / "languages/de/de.po").string(), "");
    testsupport::WriteFile((data / "storage/x.dcm").string(), "DICM");
    testsupport::WriteFile((data / "server.cfg").string(), "<CONFIG/>");
    testsupport::WriteFile((data / "rorivavore.vav").string(), "database");
    // Four links for the static file test: link.css and outside lead out of the web folder and
    // must answer 404, while inside.txt and linked stay within it and are served.
    fs::create_symlink(data / "server.cfg", data / "web/link.css");
    fs::create_symlink(data / "web/readme.txt", data / "web/inside.txt");
    fs::create_directory_symlink(data / "web/bootstrap", data / "web/linked");
    fs::create_directory_symlink(data / "storage", data / "web/outside");
    // A FIFO must neither be served nor block the connection on open.
    ::mkfifo((data / "web/pipe.css").c_str(), 0600);

    // The cache needs its timeout and default layout, and the database its user, before Start lets
    // requests in.
    cache_.SetSessionTimeout(60 * kSecond);
    cache_.SetDefaultLayout("layouts/white/");
    // u1 may use the web and read the PACS but is no administrator, so its start page is /pacs,
    // the target many tests below expect after signing in.
    u1_ = dbitest::AddParty(db_, "u1", "pw", {"web_access", "pacs_fullread"});
    Start();
  }
  // The server holds plain pointers to db_ and to a cache, so it has to stop serving before any
  // member is destroyed.
  ~WebServerTest() override { server_->Stop(); }

  // Replaces the running server by a new one over the same database and data folder. Port "0" lets
  // the system pick a free port, which is read back only after a successful start. Without an
  // argument the fixture's own cache is used, so its sessions live on; a cache passed in must
  // outlive the server or be replaced by another Start.
  void Start(TNewSessionCache* cache = nullptr) {
    if (server_) server_->Stop();
    server_ = std::make_unique<TWebServer>();
    server_->SetBindAddress("127.0.0.1");
    server_->SetPort("0");
    server_->SetLoginLayout(loginLayout_);
    server_->SetDataDir(dir_.Path());
    server_->SetDB(&db_.DB());
    server_->SetSessionCache(cache ? cache : &cache_);
    ASSERT_TRUE(server_->Start());
    port_ = server_->GetListenPort();
  }

  // Each header in extra must end with its own CRLF, because the cookie line or the closing blank
  // line follows it directly. An empty session sends no Cookie header at all, which is not the
  // same as sending an empty one.
  THttpAnswer Get(const std::string& target, const std::string& session = "", const std::string& extra = "") {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
    if (!session.empty()) request += "Cookie: zevodaduvadu=" + session + "\r\n";
    return Exchange(port_, request + "\r\n");
  }
  // The body goes out exactly as given, so callers must percent-encode values themselves, as the
  // back address tests do. No cookie is sent.
  THttpAnswer Post(const std::string& target, const std::string& body) {
    return Exchange(port_,
                    "POST " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Logs u1 in; the session identifier.
  std::string Login(const std::string& login = "u1", const std::string& password = "pw") {
    return SessionCookieValue(Post("/login/verify", "loginname=" + login + "&passwd=" + password));
  }
  // Reads the row in the database and not the cache: "T" while the session is open, "F" once it
  // was closed. The identifier is pasted into the statement, so pass only identifiers that Login
  // returned.
  std::string Valid(const std::string& id) {
    return db_.QueryValue("select valid from sessions where id = '" + id + "'");
  }

  testsupport::TTempDir dir_;
  dbitest::TTestDatabase db_;
  // Atomic because the cache may read the clock on the server's threads while a test moves it
  // forward.
  std::atomic<double> now_;
  TNewSessionCache cache_;
  std::string u1_;
  std::unique_ptr<TWebServer> server_;
  int port_ = 0;
  // Read only by Start, so a test that changes it must call Start again before the new layout
  // shows.
  std::string loginLayout_ = "layouts/white/";
};

TEST_F(WebServerTest, LoginSetsTheSessionAndLayoutCookiesAndGoesBack) {
  THttpAnswer a = Post("/login/verify", "loginname=u1&passwd=pw&backurl=/pacs/main");
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.statusLine, "HTTP/1.1 303 See Other");
  EXPECT_EQ(a.Header("Location"), "/pacs/main");
  EXPECT_EQ(a.Header("Cache-Control"), "no-cache");
  const std::vector<std::string> cookies = SetCookies(a);
  ASSERT_EQ(cookies.size(), 2u);
  const std::string id = SessionCookieValue(a);
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The whole text is compared, so the order of the attributes counts too. The session cookie is
  // HttpOnly, which hides it from page scripts; the layout cookie is not.
  EXPECT_EQ(cookies[0], "zevodaduvadu=" + id + "; Path=/; HttpOnly; SameSite=Lax; Version=1;");
  EXPECT_EQ(cookies[1], "layout=layouts/white/; Path=/; Version=1;");
  EXPECT_EQ(Valid(id), "T");

  // A second login reuses the identifier; one row.
  EXPECT_EQ(Login(), id);
  EXPECT_EQ(db_.QueryValue("select count(*) from sessions"), "1");
}

TEST_F(WebServerTest, AWrongPasswordGoesBackToTheFormAndIsLogged) {
  THttpAnswer a = Post("/login/verify", "loginname=u1&passwd=nope&backurl=/pacs/main");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 303 See Other");
  // The refused login keeps the wanted page for the next try. It travels as a parameter inside
  // another address, so its slashes are encoded: /pacs/main becomes %2Fpacs%2Fmain. Without a back
  // address the parameter is left out.
  EXPECT_EQ(a.Header("Location"), "/login?l=f&backurl=%2Fpacs%2Fmain");
  EXPECT_TRUE(SetCookies(a).empty());
  EXPECT_TRUE(Logged("[Web] Connect: No vaild account found for user: \"u1\"; ip address: \"127.0.0.1\"."));
  EXPECT_EQ(Post("/login/verify", "loginname=u1&passwd=nope").Header("Location"), "/login?l=f");
  // Long names are cut in the log line, which names their length.
  Post("/login/verify", "loginname=" + std::string(100, 'x') + "&passwd=nope");
  EXPECT_TRUE(Logged("\"" + std::string(64, 'x') + "... (100 bytes)\";"));
  // The line above allows 64 characters of the name; a run of 65 anywhere in the log would mean
  // that the cut came too late.
  EXPECT_FALSE(Logged(std::string(65, 'x')));
}

TEST_F(WebServerTest, BackUrlsLeavingTheServerGoToTheRoot) {
  struct {
    const char* backurl;
    const char* location;
  } cases[] = {
      {"/pacs/main", "/pacs/main"},
      {"pacs/main?x=1", "/pacs/main?x=1"},
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"https://evil.example", "/"},
      {"/x\r\nSet-Cookie: a=b", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backurl);
    // A path without a leading slash gets one, so pacs/main?x=1 becomes /pacs/main?x=1. Browsers
    // read "//host" as another server and treat a backslash like a slash, so both forms fall back
    // to the root, as do full addresses and text with line breaks, which would start a new header
    // line.
    EXPECT_EQ(TLoginHtmlObject::SafeBackTarget("/", c.backurl), c.location);
  }
  // The same rule through a real request: %2F%2F is decoded to // before the target is judged, so
  // encoding does not change the outcome.
  EXPECT_EQ(Post("/login/verify", "loginname=u1&passwd=pw&backurl=%2F%2Fevil.example%2Fx").Header("Location"),
            "/");
  EXPECT_EQ(
      Post("/login/verify", "loginname=u1&passwd=pw&backurl=https%3A%2F%2Fevil.example").Header("Location"),
      "/");
}

TEST_F(WebServerTest, TheRootKeepsVisitorsWithoutASessionOnTheLoginPage) {
  EXPECT_EQ(Get("/pacs/main").Header("Location"), "/login");
  EXPECT_EQ(Get("/").Header("Location"), "/login");
  // Forty times A has the length and the digits of an identifier, but no session has it, so it
  // counts as no session.
  EXPECT_EQ(Get("/pacs/main", std::string(40, 'A')).Header("Location"), "/login");
  THttpAnswer form = Get("/login?l=f&timeout=t");
  EXPECT_EQ(form.statusLine, "HTTP/1.1 200 OK");
  const std::size_t failed = form.body.find("Login failed.");
  const std::size_t expired = form.body.find("Session expired.");
  ASSERT_NE(failed, std::string::npos);
  ASSERT_NE(expired, std::string::npos);
  // Both flags were given, so both messages appear, the failed login first.
  EXPECT_LT(failed, expired);
  EXPECT_NE(form.body.find("action=\"login/verify\""), std::string::npos);

  // A party without web access is refused and its session closed.
  const std::string u2 = dbitest::AddParty(db_, "u2", "pw", {"pacs_fullread"});
  const std::string id = Login("u2");
  ASSERT_EQ(id.size(), 40u);
  // The first request still finds the session, learns that web access is missing and closes it,
  // hence noweb=t. The next request finds no session any more and gets the plain login address.
  EXPECT_EQ(Get("/pacs/main", id).Header("Location"), "/login?noweb=t");
  EXPECT_EQ(Valid(id), "F");
  EXPECT_EQ(Get("/pacs/main", id).Header("Location"), "/login");
}

TEST_F(WebServerTest, TheStartPageFollowsRightsAndTheDefaultPage) {
  struct Case {
    const char* name;
    std::vector<std::string> rights;
    bool accessRule;
    const char* defaultPage;
    TUserType type;
    const char* expected;
  } cases[] = {
      {"administrator", {"admin_isadmin", "pacs_fullread", "ris_readfrom"}, false, "", utCommonUser, "admin"},
      {"ris wanted but not held", {"admin_isadmin"}, false, "ris", utCommonUser, "admin"},
      {"pacs wanted", {"admin_isadmin", "pacs_fullread"}, false, "pacs", utCommonUser, "pacs"},
      {"pacs by an access rule", {}, true, "", utCommonUser, "pacs"},
      {"ris wanted and held", {"admin_isadmin", "ris_readfrom"}, false, "ris", utCommonUser, "ris"},
      {"ris only", {"ris_readfrom"}, false, "", utCommonUser, "ris"},
      {"portal patient", {"web_access"}, false, "", utPatient, "patientaccess"},
      {"nothing", {"web_access"}, false, "admin", utCommonUser, "login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSessionInfo s;
    for (const std::string& r : c.rights) s.AddRight(r);
    if (c.accessRule) s.PacsAccessRules.push_back("rule");
    // An empty default page leaves the setting out altogether, so those rows show the choice made
    // from the rights alone.
    if (*c.defaultPage) s.Settings.SetValue("global.defaultpage", c.defaultPage);
    s.UserType = c.type;
    // A wanted page counts only if the rights allow it. With "ris" wanted but only admin_isadmin
    // held, the answer falls back to admin; with "admin" wanted and no fitting right it is login.
    // An access rule opens pacs even without the pacs_fullread right.
    EXPECT_EQ(TMainHtmlObject::StartPage(s), c.expected);
  }
  const std::string id = Login();
  EXPECT_EQ(Get("/", id).Header("Location"), "/pacs");
  EXPECT_EQ(Get("/favicon.ico", id).Header("Location"), "/file?name=web/layouts/white/favicon.ico");
}

// Signed in, the pages take the session's layout (the party's own setting,
// else the server's default that the login cookie names), whatever the
// login layout; without a session the login layout. Pages are kept by no
// cache, so that Back after signing out asks the server again; static
// files may be kept for five minutes.
TEST_F(WebServerTest, PagesOfASessionUseItsLayoutAndNoPageIsStored) {
  // The login layout differs from the server's default, so the three sources of a layout give
  // three different texts and cannot be mistaken for one another.
  loginLayout_ = "layouts/default/";
  Start();
  const std::string u3 = dbitest::AddParty(db_, "u3", "pw", {"web_access", "pacs_fullread"});
  // The setting must be stored before the table below is built, because its rows already sign the
  // parties in.
  ASSERT_TRUE(db_.DB().AddUserSetting(u3, "global", "layout", "layouts/dark/"));
  struct {
    const char* name;
    std::string session;
    const char* layout;
  } cases[] = {
      {"no session", "", "layouts/default/"},
      {"the server's default layout", Login("u1"), "layouts/white/"},
      {"the party's own layout", Login("u3"), "layouts/dark/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const THttpAnswer page = Get("/login", c.session);
    EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(page.body.find(std::string("file?name=web/") + c.layout + "format.css"), std::string::npos)
        << page.body;
    EXPECT_EQ(page.Header("Cache-Control"), "no-store");
    // The checks that follow expect a session's layout and the absence of the login layout, which
    // is the very one a visitor without a session gets.
    if (c.session.empty()) continue;
    EXPECT_EQ(page.body.find("layouts/default/"), std::string::npos) << page.body;
    EXPECT_EQ(Get("/favicon.ico", c.session).Header("Location"),
              std::string("/file?name=web/") + c.layout + "favicon.ico");
  }
  EXPECT_EQ(Get("/file/web/layouts/white/favicon.ico").Header("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(Get("/").Header("Cache-Control"), "no-cache");
}

// The front's command tables over HTTP: an unknown command of the root or
// the login page is a 404 naming it; their commands take a link's GET and
// a form's POST.
TEST_F(WebServerTest, UnknownCommandsOfTheFrontAnswerNotFound) {
  // Visitors without a session are sent to the login page by the root, so a signed-in one is
  // needed to get as far as its command table.
  const std::string id = Login();
  struct {
    const char* name;
    std::string target;
  } cases[] = {
      {"the root", "/nope"},
      {"the login page", "/login/nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpAnswer a = Get(c.target, id);
    EXPECT_EQ(a.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_NE(a.body.find("Function not found: nope"), std::string::npos) << a.body;
  }
  // Post sends no cookie, so this also shows that signing out without a session ends in a redirect
  // and not in an error.
  EXPECT_EQ(Post("/login/logout", "").statusLine, "HTTP/1.1 303 See Other");
}

// A HEAD of a page that only shows answers the GET's status and headers
// without a body; PUT and DELETE run no page command, here the sign-out.
TEST_F(WebServerTest, PagesAnswerHeadAsGetAndRefusePutAndDelete) {
  const std::string id = Login();
  const THttpAnswer get = Get("/login", id);
  const THttpAnswer head =
      Exchange(port_, "HEAD /login HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zevodaduvadu=" + id + "\r\n\r\n");
  EXPECT_EQ(head.statusLine, get.statusLine);
  EXPECT_EQ(head.Header("Content-type"), get.Header("Content-type"));
  // The length is that of the body a GET would bring, although the HEAD answer itself carries
  // none.
  EXPECT_EQ(head.Header("Content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");
  for (const std::string method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    const THttpAnswer a = Exchange(port_, method +
                                              " /login/logout HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: "
                                              "zevodaduvadu=" +
                                              id + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(a.statusLine, "HTTP/1.1 405 Method Not Allowed");
    // The status alone would not prove that the sign-out did not run. No cookie was changed and
    // the row is still open, which also lets the second method of the loop start from the same
    // state.
    EXPECT_TRUE(SetCookies(a).empty());
    EXPECT_EQ(Valid(id), "T");
  }
}

TEST_F(WebServerTest, AnIdentifierAsParameterSetsTheCookie) {
  const std::string id = Login();
  THttpAnswer a = Get("/?zevodaduvadu=" + id);
  EXPECT_EQ(a.Header("Location"), "/pacs");
  // Only the session cookie is set here; the layout cookie comes with the login form alone.
  EXPECT_EQ(SetCookies(a),
            std::vector<std::string>{"zevodaduvadu=" + id + "; Path=/; HttpOnly; SameSite=Lax; Version=1;"});
  // When the identifier already arrives as a cookie, there is nothing to set again.
  EXPECT_TRUE(SetCookies(Get("/", id)).empty());
}

TEST_F(WebServerTest, LogoutEmptiesTheCookieAndClosesTheRow) {
  const std::string id = Login();
  THttpAnswer a = Get("/login/logout", id);
  EXPECT_EQ(a.Header("Location"), "/login");
  // The cookie is sent with an empty value rather than left out, because the browser would
  // otherwise keep the old one.
  EXPECT_EQ(SetCookies(a),
            std::vector<std::string>{"zevodaduvadu=; Path=/; HttpOnly; SameSite=Lax; Version=1;"});
  EXPECT_EQ(Valid(id), "F");
  EXPECT_EQ(Get("/", id).Header("Location"), "/login");
  // Signing out is a command of the login page and not of the root, so /logout is unknown. A fresh
  // login is needed for this, as the session above is closed and would only lead to the login
  // page.
  EXPECT_EQ(Get("/logout", Login()).statusLine, "HTTP/1.1 404 Not Found");
}

TEST_F(WebServerTest, SessionsSurviveARestart) {
  const std::string id = Login();
  // A new cache starts empty and learns of the session only through LoadActiveSessions, so the
  // request below succeeds just because the row in the database was enough to restore it.
  TNewSessionCache restarted([this] { return now_.load(); });
  restarted.SetSessionTimeout(60 * kSecond);
  restarted.LoadActiveSessions(db_.DB());
  Start(&restarted);
  EXPECT_EQ(Get("/", id).Header("Location"), "/pacs");
  // Puts the server back on the fixture's cache. The local one is destroyed at the end of this
  // body, before the fixture's destructor stops the server, which would otherwise still point to
  // it.
  Start();
}

TEST_F(WebServerTest, AnIdleSessionServesOneMoreRequest) {
  cache_.SetSessionTimeout(5 * kSecond);
  const std::string id = Login();
  // Moves the clock instead of waiting: 6 seconds idle against a timeout of 5. The first request
  // after that is still answered, and the session is closed by then, so the second one goes to the
  // login page.
  now_ = now_ + 6 * kSecond;
  EXPECT_EQ(Get("/", id).Header("Location"), "/pacs");
  EXPECT_EQ(Get("/", id).Header("Location"), "/login");
  EXPECT_EQ(Valid(id), "F");
}

TEST_F(WebServerTest, ADisabledPartyLosesItsSessionAfterTheNextRequest) {
  const std::string id = Login();
  dbitest::SetPartyStatus(db_, u1_, 0);
  // The database is changed first, then the cache is told to reload the party. As with the
  // timeout, the session serves one more request before it closes.
  cache_.ReloadUserSession(u1_);
  EXPECT_EQ(Get("/", id).Header("Location"), "/pacs");
  EXPECT_EQ(Get("/", id).Header("Location"), "/login");
  EXPECT_EQ(Valid(id), "F");
  EXPECT_EQ(Login(), "<none>");
}

TEST_F(WebServerTest, StaticFilesComeOnlyFromTheServedFolders) {
  THttpAnswer css = Get("/file/web/bootstrap/bootstrap.min.css");
  EXPECT_EQ(css.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(css.Header("Content-type"), "text/css");
  EXPECT_EQ(css.Header("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(css.body, "body{}");
  // The table uses both spellings of a request, the path after /file/ and the name parameter.
  // Doubled slashes and "." are tolerated, while "..", a backslash (%5C), a zero byte (%00) and a
  // trailing slash are refused. Under languages the help data is served but the catalogue de.po is
  // not.
  struct {
    const char* target;
    const char* type;
    bool found;
  } cases[] = {
      {"/file?name=web/bootstrap/bootstrap.min.css", "text/css", true},
      {"/file/web/layouts/white/favicon.ico", "image/x-icon", true},
      {"/file?name=web/readme.txt", "", true},
      {"/file/languages/de/help/data/h.html", "text/html", true},
      {"/file?name=rorivavore.vav", "", false},
      {"/file?name=storage/x.dcm", "", false},
      {"/file?name=server.cfg", "", false},
      {"/file?name=../server.cfg", "", false},
      {"/file?name=web/../../x", "", false},
      {"/file?name=web/../server.cfg", "", false},
      {"/file?name=/etc/passwd", "", false},
      {"/file?name=web%5Creadme.txt", "", false},
      {"/file?name=web/readme.txt%00.css", "", false},
      {"/file?name=web/missing.css", "", false},
      {"/file?name=web/link.css", "", false},
      {"/file?name=web/inside.txt", "", true},
      {"/file?name=web/linked/bootstrap.min.css", "text/css", true},
      {"/file?name=web/outside/x.dcm", "", false},
      {"/file?name=web//bootstrap/./bootstrap.min.css", "text/css", true},
      {"/file?name=./web/readme.txt", "", true},
      {"/file?name=web/readme.txt/", "", false},
      {"/file?name=web/pipe.css", "", false},
      {"/file?name=web/layouts", "", false},
      {"/file?name=languages/de/de.po", "", false},
      {"/file?name=", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    THttpAnswer a = Get(c.target);
    // Every refusal looks the same: a missing file, a folder, the FIFO and a file outside the
    // served folders all answer 404. The type is compared only for files that are found.
    EXPECT_EQ(a.statusLine, c.found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found");
    if (c.found) {
      EXPECT_EQ(a.Header("Content-type"), c.type);
    }
  }
}

TEST_F(WebServerTest, AServedFileKeptInMemoryFollowsItsFileOnDisk) {
  const fs::path web = fs::path(dir_.Path()) / "web";
  testsupport::WriteFile((web / "one.css").string(), "one");
  testsupport::WriteFile((web / "two.css").string(), "two");
  // Both are kept once their last change has settled.
  const std::size_t before = web::detail::ServedFileCache().GetCount();
  // A file changed a moment ago is not kept yet, so the requests are repeated until both entries
  // have joined the cache.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Get("/file/web/one.css").body == "one" && Get("/file/web/two.css").body == "two" &&
           web::detail::ServedFileCache().GetCount() >= before + 2;
  }));
  // A rewrite of the same size, and a link out of the served folders put
  // in a file's place, show within a second or two.
  testsupport::WriteFile((web / "one.css").string(), "ONE");
  fs::remove(web / "two.css");
  fs::create_symlink(fs::path(dir_.Path()) / "server.cfg", web / "two.css");
  // A kept file is packed like any other answer when the client asks.
  const std::string request = "GET /file/web/one.css HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n";
  THttpAnswer packed = Exchange(port_, request);
  EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.Header("Content-type"), "text/css");
  // The file on disk already says ONE, yet the kept copy still answers for a short while. These
  // checks must therefore follow the rewrite at once; further down the test waits until the new
  // text shows.
  EXPECT_EQ(webtest::Gunzip(packed.body), "one");
  EXPECT_EQ(Exchange(port_, request).Header("Content-length"), std::to_string(packed.body.size()));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Get("/file/web/one.css").body == "ONE"; }));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Get("/file/web/two.css").statusLine == "HTTP/1.1 404 Not Found"; }));
}

TEST(StaticFileTypeTest, TheExtensionNamesTheTypeInAnyCase) {
  // Only the part after the last dot of the last path element counts: x.tar.json is JSON, x.js.gz
  // has no type, and the dot in web.css/readme belongs to a folder, with either kind of slash. The
  // name with the bytes C3 89 is written as two literals because the C of CSS would otherwise be
  // read as a further hexadecimal digit.
  struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"web/a.css", "text/css"},
      {"web/A.CSS", "text/css"},
      {"x.JPeG", "image/jpeg"},
      {"x.mjs", "text/javascript"},
      {"x.svg", "image/svg+xml"},
      {"x.tar.json", "application/json"},
      {"web/viewer/a1b2.wasm", "application/wasm"},
      {"x.WOFF2", "font/woff2"},
      {"x.woff", "font/woff"},
      {"x.ttf", "font/ttf"},
      {"x.js.gz", ""},
      {"web/readme.txt", ""},
      {"web/css", ""},
      {"web.css/readme", ""},
      {"web.css\\readme", ""},
      {"x.", ""},
      {"", ""},
      {"x.cssx", ""},
      {"x.\xC3\x89"
       "CSS",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TStaticFilesHtmlObject::MimeType(c.name), c.type);
  }
}

// Sets a file's modification time `seconds` from now.
void Touch(const fs::path& file, int seconds) {
  // The time comes from the clock of file_time_type itself, as the system clock may count from
  // another start. Negative seconds put the file into the past.
  fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

TEST_F(WebServerTest, AGzipTwinGoesOutEncodedOnlyToWhoTakesItAndWhileCurrent) {
  const fs::path web = fs::path(dir_.Path()) / "web";
  const std::string plain = "function f(){return 1;}";
  testsupport::WriteFile((web / "app.js").string(), plain);
  // The twin holds other words, so that the test sees which file went out.
  const std::string twinText = "function f(){return 2;}";
  testsupport::WriteFile((web / "app.js.gz").string(), GzipBytes(twinText));
  // The twin is made 30 seconds younger than its script, which makes it current. With the times
  // swapped it would count as out of date, which is the case tested further down.
  Touch(web / "app.js", -60);
  Touch(web / "app.js.gz", -30);
  const std::string takes = "GET /file/web/app.js HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip, br\r\n\r\n";
  THttpAnswer a = Exchange(port_, takes);
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(a.Header("Content-type"), "text/javascript");
  EXPECT_EQ(a.Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(webtest::Gunzip(a.body), twinText) << "the twin, not the file packed again";
  // A client without gzip gets the file itself, unpacked.
  a = Exchange(port_, "GET /file/web/app.js HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(a.body, plain);
  EXPECT_EQ(a.Header("Content-Encoding"), "");
  // Vary is sent with the unpacked answer as well, so that a cache between client and server does
  // not hand this body to a client that asked for gzip, or the reverse.
  EXPECT_EQ(a.Header("Vary"), "Accept-Encoding");
  // A HEAD names the twin's length.
  a = Exchange(port_, "HEAD /file/web/app.js HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(a.Header("Content-length"), std::to_string(fs::file_size(web / "app.js.gz")));
  // The next answer on the connection's thread carries no stale encoding.
  a = Exchange(port_, "GET /file/web/readme.txt HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(a.Header("Content-Encoding"), "");
  EXPECT_EQ(a.body, "text");
  // A file changed after its twin was made: the twin is out of date, and
  // the file goes out packed by the connection.
  testsupport::WriteFile((web / "app.js").string(), plain + "//");
  // Writing the script gives it the present time, which is later than the twin's, 30 seconds ago.
  // An older answer may be kept for a moment, so the test waits until the new text arrives.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    a = Exchange(port_, takes);
    return webtest::Gunzip(a.body) == plain + "//";
  })) << webtest::Gunzip(a.body);
  EXPECT_EQ(a.Header("Content-Encoding"), "gzip");
  // A twin asked for by its own name is no script, and the parsed road
  // never sends a twin in place of the file it fills in.
  EXPECT_EQ(Exchange(port_, "GET /file/web/app.js.gz HTTP/1.1\r\nHost: t\r\n\r\n").Header("Content-type"),
            "");
  // The twin's text differs from the script's, so sending it by mistake would show in the body,
  // and its missing placeholders would leave the address out.
  testsupport::WriteFile((web / "ohif/app-config.js.gz").string(), GzipBytes("a='twin';"));
  a = Exchange(port_,
               "GET /file/parse/web/ohif/app-config.js HTTP/1.1\r\nHost: example.org\r\nAccept-Encoding: "
               "gzip\r\n\r\n");
  EXPECT_EQ(webtest::Gunzip(a.body), "a='http://example.org';b='http://example.org';");
  // A twin outside the served folders is not followed by a link.
  fs::remove(web / "app.js.gz");
  testsupport::WriteFile(dir_.Path() + "secret.gz", GzipBytes("secret"));
  fs::create_symlink(fs::path(dir_.Path()) / "secret.gz", web / "app.js.gz");
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return webtest::Gunzip(Exchange(port_, takes).body) == plain + "//"; }));
}

TEST_F(WebServerTest, DigestNamedFilesAreCachedForAYearOthersForFiveMinutes) {
  const fs::path web = fs::path(dir_.Path()) / "web";
  testsupport::WriteFile((web / "app.bundle.0f6159c501addfe9.js").string(), "x");
  testsupport::WriteFile((web / "5130ccb17e3f3f5b.wasm").string(), "\0asm");
  // The name holds a part of 16 hexadecimal digits, so its content is taken never to change under
  // that name. The 31536000 seconds are 365 days of 86400 seconds each.
  EXPECT_EQ(Get("/file/web/app.bundle.0f6159c501addfe9.js").Header("Cache-Control"),
            "public, max-age=31536000, immutable");
  const THttpAnswer wasm = Get("/file/web/5130ccb17e3f3f5b.wasm");
  EXPECT_EQ(wasm.Header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(wasm.Header("Content-type"), "application/wasm");
  EXPECT_EQ(Get("/file/web/readme.txt").Header("Cache-Control"), "public, max-age=300");
  struct {
    const char* name;
    bool digest;
  } cases[] = {
      {"app.bundle.0f6159c501addfe9.js", true},
      {"web/viewer/OHIFViewer/5130ccb17e3f3f5b.wasm", true},
      {"a.0123456789abcdef0123456789abcdef.css", true},
      {"app.bundle.css", false},
      {"0f6159c501addfe.js", false},             // 15 digits
      {"app.0f6159c501addfe9x.js", false},       // not all digits
      {"0f6159c501addfe9", false},               // the extension is no digest
      {"web/0f6159c501addfe9.d/app.js", false},  // a folder's name counts not
      {"", false},
  };
  // One part between the dots must consist of hexadecimal digits alone: 16 and 32 of them pass, 15
  // do not, and a single other letter spoils it. Only the file's own name is looked at, without
  // its folders and without its last part.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TStaticFilesHtmlObject::IsDigestName(c.name), c.digest);
  }
}

TEST_F(WebServerTest, ALargeFileIsSentWholeFromItsFile) {
  // Larger than any answer held in memory or packed per request.
  std::string big(6u << 20, '\0');
  // The bytes repeat every 256 positions, and each block of 4096 is shifted by one: block 0 starts
  // with 0, block 1 with 1. Neighbouring blocks therefore differ, and a block lost, doubled or
  // swapped with the next one changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  testsupport::WriteFile(dir_.Path() + "web/big.wasm", big);
  for (const char* encoding : {"", "Accept-Encoding: gzip\r\n"}) {
    SCOPED_TRACE(encoding);
    const THttpAnswer a =
        Exchange(port_, std::string("GET /file/web/big.wasm HTTP/1.1\r\nHost: t\r\n") + encoding + "\r\n");
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(a.Header("Content-length"), std::to_string(big.size()));
    EXPECT_EQ(a.Header("Content-Encoding"), "");
    // Compared with == inside EXPECT_TRUE, so that a failure prints the size received and not two
    // texts of 6 MiB.
    EXPECT_TRUE(a.body == big) << a.body.size();
  }
}

TEST_F(WebServerTest, TheClientConfigurationGetsTheServerAddress) {
  THttpAnswer a =
      Exchange(port_, "GET /file/parse/web/ohif/app-config.js HTTP/1.1\r\nHost: example.org:8080\r\n\r\n");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.body, "a='http://example.org:8080';b='http://example.org:8080';");
  EXPECT_EQ(a.Header("Content-type"), "text/javascript");
  // The same file asked for through the name parameter goes out unchanged, with its placeholders
  // still in it.
  a = Get("/file/parse?name=web/ohif/app-config.js");
  EXPECT_EQ(a.body, "a='/*ServerAddress*/';b='/*ServerAddress*/';");
  // Only files of that name are filled in.
  testsupport::WriteFile(dir_.Path() + "web/ohif/app-config.js.bak", "c='/*ServerAddress*/';");
  testsupport::WriteFile(dir_.Path() + "web/ohif/my-app-config.js", "d='/*ServerAddress*/';");
  EXPECT_EQ(Get("/file/parse/web/ohif/app-config.js.bak").body, "c='/*ServerAddress*/';");
  EXPECT_EQ(Get("/file/parse/web/ohif/my-app-config.js").body, "d='/*ServerAddress*/';");
  // The host is written into a script between quotes, so a value that is no plain host name is
  // refused with 400 and never reaches the text. The list holds quotes, blanks, slashes, a port
  // that is empty or not a number, and an unclosed bracket.
  for (const std::string host :
       {"a\"b", "a b", "x.org:80a", "[::1", "a/b", "x.org:", "a<b>", "a,b", "a';x='"}) {
    SCOPED_TRACE(host);
    a = Exchange(port_, "GET /file/parse/web/ohif/app-config.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(a.statusLine, "HTTP/1.1 400 Bad Request");
  }
  // A second Host line is refused before any page sees either.
  a = Exchange(
      port_,
      "GET /file/parse/web/ohif/app-config.js HTTP/1.1\r\nHost: example.org\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(a.statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(a.body.find("evil.example';"), std::string::npos);
  // The counterpart of the list above: names, an IPv4 address with a port and a bracketed IPv6
  // address must all pass the check.
  for (const std::string host : {"localhost", "10.1.2.3:8042", "[::1]:8080", "example.org"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(TStaticFilesHtmlObject::IsPlainHost(host));
  }
  // Once the script is kept in memory it is filled in the same way.
  std::string key = dir_.Path();
  if (key.back() != '/') key += '/';
  // The cache key is the data folder with a closing slash, a zero byte and the path below the
  // folder. The zero byte is added as a string of length 1, because a literal starting with it
  // would be taken as empty. The key must match the server's own, or the wait below never ends
  // well.
  key += std::string(1, '\0') + "web/ohif/app-config.js";
  const std::string request =
      "GET /file/parse/web/ohif/app-config.js HTTP/1.1\r\nHost: example.org:8080\r\n\r\n";
  // Fresh returns null until the script has been kept, so the request is repeated until an entry
  // is there. Only then does the next request show that a kept copy is filled in for its host too.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    Exchange(port_, request);
    return web::detail::ServedFileCache().Fresh(key, std::chrono::steady_clock::now()) != nullptr;
  }));
  a = Exchange(port_, request);
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.body, "a='http://example.org:8080';b='http://example.org:8080';");
}

TEST_F(WebServerTest, WithoutTheDatabaseEveryPathAnswers503) {
  // The login needs the database, so it comes before the connection is taken away. The valid
  // session then shows that even a signed-in user gets the 503, for static files as well.
  const std::string id = Login();
  db_.DB().SetConnected(false);
  for (const std::string target : {"/", "/login", "/file/web/bootstrap/bootstrap.min.css", "/pacs/main"}) {
    SCOPED_TRACE(target);
    THttpAnswer a = Get(target, id);
    EXPECT_EQ(a.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(a.body.find("<h2>Database Error</h2>"), std::string::npos);
  }
  db_.DB().SetConnected(true);
}

// The connection can drop after the request's own check and before the
// root runs its command: every command then answers the framed error page.
TEST_F(WebServerTest, RootCommandsAnswerTheErrorPageWhenTheDatabaseDropsBeforeThem) {
  db_.DB().SetConnected(false);
  for (const std::string command : {"", "favicon.ico", "nosuchpage"}) {
    SCOPED_TRACE(command);
    // The root object is called directly, because a request over HTTP would be stopped by the
    // server's own database check before any command ran.
    TMainHtmlObject root;
    root.OwnRequest().DB = &db_.DB();
    // The result is 1 for a command that was answered, here with the error page, and 2 for an
    // unknown one, as the last check shows. Without the database even nosuchpage gives 1, so the
    // connection is looked at before the name.
    EXPECT_EQ(root.CallFunctionAndSetResultType(command), 1) << root.Answer().ErrorMessage;
    EXPECT_EQ(root.Answer().Status, htServiceUnavailable);
    EXPECT_EQ(root.Answer().ContentType, "text/html");
    // Without a session the root would normally redirect to the login page, but that page could
    // not work either, so the answer must carry no redirect.
    EXPECT_TRUE(root.Answer().RedirectURL.empty()) << root.Answer().RedirectURL;
    EXPECT_NE(
        root.Answer().Text.find("Unable to connect to database. The server cannot process the request."),
        std::string::npos);
  }
  db_.DB().SetConnected(true);
  TMainHtmlObject root;
  root.OwnRequest().DB = &db_.DB();
  EXPECT_EQ(root.CallFunctionAndSetResultType("nosuchpage"), 2);
  EXPECT_EQ(root.Answer().ErrorMessage, "Function not found: nosuchpage");
}

TEST_F(WebServerTest, LanguageChoiceFollowsWeightsAndCatalogues) {
  // Without a translator every choice is English.
  EXPECT_EQ(TWebServer::SelectLanguage("de-DE,de;q=0.9"), "en");

  const fs::path languages = fs::path(dir_.Path()) / "languages";
  fs::create_directories(languages / "en");
  testsupport::WriteFile((languages / "de/de.po").string(),
                         "msgid \"Login failed.\"\nmsgstr \"Anmeldung fehlgeschlagen.\"\n\n");
  testsupport::WriteFile((languages / "en/en.po").string(), "");
  testsupport::WriteFile((languages / "list").string(),
                         "<languages><de><en>German</en></de><en><en>English</en></en></languages>");
  CreateTranslator();
  Translator().SetLanguagesDir(languages.string());
  Translator().LoadLanguages();
  struct {
    const char* header;
    const char* expected;
  } cases[] = {
      {"de-DE,de;q=0.9,en;q=0.8", "de"},
      {"fr", "en"},
      {"fr-CH, de;q=0.5", "en"},  // " de" keeps its blank and matches nothing
      {"en;q=0.2,de;q=0.7", "de"},
      {"de-AT", "de"},
      {"", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The highest weight with a catalogue wins: in "en;q=0.2,de;q=0.7" that is German. A region
    // falls back to its language, so de-AT gives de, and English remains when nothing matches.
    EXPECT_EQ(TWebServer::SelectLanguage(c.header), c.expected);
  }
  std::string many;
  // Forty entries of weight 0.5 push "de" to place 41. It has no weight of its own, which counts
  // as 1, so it would win if it were read.
  for (int i = 0; i < 40; ++i) many += "xx-" + std::to_string(i) + ";q=0.5,";
  EXPECT_EQ(TWebServer::SelectLanguage(many + "de"), "en");  // only 32 entries count
  EXPECT_NE(Get("/login?l=f", "", "Accept-Language: de\r\n").body.find("Anmeldung fehlgeschlagen."),
            std::string::npos);
  // The translator is shared by the process, and the first check of this test relies on there
  // being none, so it must not be left behind for later tests.
  DestroyTranslator();
}

// A real browser: the form renders, signing in reaches the start page
// (which redirects on to a page no test tree has, so the path is enough),
// page scripts cannot read the session cookie, and logout shows the form.
TEST_F(WebServerTest, ChromiumSignsInAndOut) {
  if (!fs::exists("/usr/bin/chromium"))
    VR_TOOL_MISSING("chromium is not installed (scripts/setup installs it)");
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  // The script runs under a limit of 120 seconds, so a hanging browser ends as a failed status
  // instead of blocking the test. Each check prints the whole output on failure.
  const testsupport::TRun run = testsupport::Shell(
      "cd " + testsupport::NodePeersDir() +
      " && timeout 120 node browser-login.js http://127.0.0.1:" + std::to_string(port_) + " u1 pw");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("FORM yes"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("AFTER_LOGIN /pacs"), std::string::npos) << run.output;
  // The two cookie checks belong together: the script sees no session, yet the browser holds one.
  // The first alone would also pass if no cookie had been set at all.
  EXPECT_NE(run.output.find("SCRIPT_SEES_SESSION no"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("BROWSER_HAS_SESSION yes"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("AFTER_LOGOUT /login"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("FORM_AGAIN yes"), std::string::npos) << run.output;
}

}  // namespace

namespace {

/// Points $TMPDIR at a private folder while it lives, so that what the
/// server spools can be counted.
class TPrivateTempFolder {
 public:
  TPrivateTempFolder() {
    const char* old = std::getenv("TMPDIR");
    // The value is copied because the pointer from getenv may become invalid with the setenv
    // below. hadOld_ remembers whether the variable existed, since an empty value and a missing
    // one have to be restored differently.
    if (old != nullptr) old_ = old;
    hadOld_ = old != nullptr;
    ::setenv("TMPDIR", dir_.Path().c_str(), 1);
  }
  // The variable is set back before dir_ is destroyed, so it does not point to a folder that is
  // gone.
  ~TPrivateTempFolder() {
    if (hadOld_) {
      ::setenv("TMPDIR", old_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  /// Bytes of the regular files in it.
  std::uintmax_t Bytes() const {
    std::uintmax_t total = 0;
    // With an error code, a folder that cannot be opened gives an empty walk and a sum of 0
    // instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.Path(), ec)) {
      if (entry.is_regular_file(ec)) total += entry.file_size(ec);
    }
    return total;
  }

 private:
  testsupport::TTempDir dir_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace

// A body is read only for a request that may send one: without a session,
// a request announcing 100 MiB is answered as such requests are before its
// body arrives, and nothing of it lands in the temporary folder; with one,
// a body past the memory limit is read whole as before.
TEST_F(WebServerTest, BodiesWaitForTheDoor) {
  TPrivateTempFolder temp;
  const std::string id = Login();
  ASSERT_EQ(id.size(), 40u);
  // 100 MiB are 104857600 bytes, which is 6400000 in hexadecimal. The chunked case below announces
  // the same size in that form as the head of its first chunk.
  const std::string declared = std::to_string(100 * 1024 * 1024);
  const std::string sent(8 * 1024 * 1024, 'a');  // past the 5 MiB a body keeps in memory
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string statusLine;
    std::string location;
  };
  // Each head announces its body but does not contain it. The three requests for pages go to the
  // login page, while the sign-in form, which is open to visitors without a session, is refused
  // for its size with 413.
  const Case cases[] = {
      {"a page of a session",
       "POST /patientaccess/patientupload/upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + declared +
           "\r\n\r\n",
       "HTTP/1.1 303 See Other", "/login"},
      {"a page of a session, chunked",
       "POST /pacs/main HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n6400000\r\n",
       "HTTP/1.1 303 See Other", "/login"},
      {"an unknown session",
       "PUT /rest/json/pacs/rs/studies HTTP/1.1\r\nHost: h\r\nCookie: zevodaduvadu=" + std::string(40, 'A') +
           "\r\nContent-Length: " + declared + "\r\n\r\n",
       "HTTP/1.1 303 See Other", "/login"},
      {"the sign-in form",
       "POST /login/verify HTTP/1.1\r\nHost: h\r\n" + form + "Content-Length: " + declared + "\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webtest::THttpTestClient client(port_);
    ASSERT_TRUE(client.Send(c.head));
    // The body follows as a client sends it; the server may close on it.
    std::thread body([&] { (void)client.Send(sent); });
    // The answer is read while the other thread is still sending. Sending everything first could
    // block once the socket's buffers are full, as the server does not take the body.
    THttpAnswer a = client.Read(5000);
    // Joined before the first ASSERT, which would leave the function: destroying a thread that was
    // not joined ends the whole program. The thread also uses client and sent by reference.
    body.join();
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.statusLine, c.statusLine);
    EXPECT_EQ(a.Header("Location"), c.location);
    // The body was not read, so its bytes would be taken for the next request if the connection
    // stayed open.
    EXPECT_EQ(a.Header("Connection"), "close");
    EXPECT_EQ(temp.Bytes(), 0u);
  }

  // A small sign-in form still signs in, and a signed-in body is read whole
  // (spooled past the memory limit) before the page answers.
  EXPECT_EQ(Login().size(), 40u);
  THttpAnswer a =
      Exchange(port_, "POST /pacs/main HTTP/1.1\r\nHost: h\r\nCookie: zevodaduvadu=" + id +
                          "\r\nContent-Length: " + std::to_string(sent.size()) + "\r\n\r\n" + sent);
  ASSERT_TRUE(a.complete);
  // What the page itself answers does not matter here. It is enough that the request was not sent
  // to the login page, unlike the same path without a session above.
  EXPECT_NE(a.statusLine, "HTTP/1.1 303 See Other");
  EXPECT_EQ(a.Header("Location"), "");
}

// Clients without a session that send a small body a byte a second hold
// threads no longer than slow heads do: with every thread taken by them,
// the sign-in page still answers promptly, again and again.
TEST_F(WebServerTest, SlowBodiesWithoutASessionDoNotKeepOthersOut) {
  constexpr int kThreads = 8;
  constexpr int kSlowClients = 40;
  // Five slow clients for each of the 8 threads, so a thread that is freed can be taken by the
  // next slow one at once.
  server_->SetMaxThreads(kThreads);
  const std::string head =
      "POST /login/verify HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 1000\r\n\r\n";
  webtest::TSlowClients slow(port_, kSlowClients, head + "loginname=slow", head.size());
  // Each client announces 1000 bytes of which only the first few are there at the start. The
  // probes begin only when all 40 are connected and all 8 threads are busy, so they meet a full
  // server and not one still filling up.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return slow.Connected() >= kSlowClients && server_->ThreadPool().GetBusyCount() == kThreads; },
      std::chrono::seconds(20)));
  // Asked three times, because a single quick answer could come from a thread that happened to be
  // free. The two seconds cover connecting and waiting for a thread as well as the answer.
  for (int probe = 0; probe < 3; ++probe) {
    SCOPED_TRACE(probe);
    const auto start = std::chrono::steady_clock::now();
    THttpAnswer a = Get("/login");
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

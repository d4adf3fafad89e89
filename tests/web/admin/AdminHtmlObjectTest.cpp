// The administration root in process on a real database: its rights and
// children, the welcome, status and log pages, the backup document's
// download and restore, the client update upload and the restart.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "host/Config.h"
#include "host/HugeStream.h"
#include "host/Log.h"
#include "platform/Paths.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/detail/QuotedPrintable.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/Http.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/DicomContentMappingResource.h"

namespace {

using webadmin::detail::AppendQuotedPrintable;
using webadmin::detail::DecodeQuotedPrintable;
using webadmin::detail::EQuotedPrintableError;

// Hands back `what` itself when the text holds it, so that EXPECT_EQ(Contains(html, x), x) passes.
// Otherwise the result names the missing piece and quotes the whole page, which puts both into the
// failure output where a bare find() would show only a position.
std::string Contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos ? what : "<missing " + what + "> in " + text;
}

// The encoder appends to its target, so this starts it on an empty string to get one value's
// encoding alone.
std::string QP(std::string_view bytes) {
  std::string out;
  AppendQuotedPrintable(out, bytes);
  return out;
}

// The message of a redirect to the welcome page, decoded.
std::string RedirectMessage(const std::string& url) {
  // The rest of the URL is cut at the first raw "&" before it is decoded, not after. An "&" inside
  // the message travels as %26 and must survive: "/admin?message=a%26b&r=t" gives "a&b", while
  // decoding first would leave just "a". A URL with another start comes back as a readable
  // complaint, so the caller's comparison fails with the URL in view.
  const std::string head = "/admin?message=";
  if (url.rfind(head, 0) != 0) return "<not a welcome redirect: " + url + ">";
  std::string rest = url.substr(head.size());
  const std::size_t amp = rest.find('&');
  if (amp != std::string::npos) rest.resize(amp);
  return PercentDecode(rest);
}

/// An administration page over a real database, with an administrator's
/// session and a configuration store of its own.
class AdminPageTest : public ::testing::Test {
 protected:
  // The status page counts the cached coded-value lists.
  static void SetUpTestSuite() { CreateDicomContentMappingResource(); }
  // Pairs with the creation above. The mapping resource is shared by the tests of the suite and
  // lives until the last of them has run.
  static void TearDownTestSuite() { DestroyDicomContentMappingResource(); }

  // The count goes to the test database. With 1, restores are allowed; the derived fixture passes
  // 2, which makes replication count as having peers. The settings file is written before
  // TSettings is built on it, and its values ("FIRST", "/first/data/", "/first/db.fdb") are what
  // later tests compare with.
  explicit AdminPageTest(std::int32_t secureCommitCount = 1) : db_(secureCommitCount) {
    testsupport::WriteFile(dir_.Path() + "server.cfg",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CONFIG DataDir=\"/first/data/\">\n"
                           "  <Dicom AETitle=\"FIRST\"/>\n  <DB Database=\"/first/db.fdb\"/>\n</CONFIG>\n");
    config_ = std::make_unique<TSettings>(dir_.Path() + "server.cfg");
    session_.UserID = "0000000000000000000000000000000000000077";
    session_.Rights = {"web_access", "admin_isadmin"};
    session_.SessionID = "S-admin-page";
    NewPage();
  }

  // Replaces the page with a fresh one, so that no answer, child or hook of an earlier request is
  // left. Session, parameters and settings are handed over as pointers to the fixture's members,
  // so a change made to them after this call still reaches the page. Hooks such as DiskSpace and
  // Clock belong to the page and must be set again after each call.
  void NewPage() {
    page_ = std::make_unique<TAdminHtmlObject>(nullptr);
    page_->OwnRequest().DB = &db_.DB();
    page_->SetSession(&session_);
    page_->OwnRequest().Params = &params_;
    page_->SetTargetObject(page_.get());
    page_->OwnRequest().DataDir = dir_.Path();
    page_->ConfigStore = config_.get();
    page_->OwnRequest().OnReload = [this](THtmlObject*, int mode) { reloads_.push_back(mode); };
  }

  // Replaces all parameters with one uploaded file and the token. Clear() also drops a token added
  // earlier, so the token goes in afterwards. The stream is rewound after writing so that the page
  // reads the content from its first byte.
  void Upload(const std::string& fileName, const std::string& content) {
    params_.Clear();
    auto item = std::make_unique<TDataFormParamItem>();
    item->Name = "updatefile";
    item->FileName = fileName;
    item->Data = std::make_unique<THugeStream>();
    item->Data->WriteBuffer(std::string_view(content));
    item->Data->SetPosition(0);
    params_.AddItem(std::move(item));
    // The upload forms carry the session's token.
    params_.Add("token=" + SessionConfirmToken(session_.SessionID));
  }

  // The export leaves the stream positioned after what it wrote, so it is rewound before the rest
  // is read as one string.
  std::string Backup(bool full) {
    THugeStream stream;
    page_->ExportTablesToXml(full, stream);
    stream.SetPosition(0);
    return stream.ReadRest();
  }

  // Restores `document` as an upload; answers the redirect's message.
  std::string Restore(const std::string& document, const std::string& fileName = "x.bak") {
    // The page is renewed after the upload so that the redirect examined below comes from this
    // restore and not from an earlier one in the same test. Answer kind 2 is the redirect; failed
    // restores report through it as well, so the message alone tells success from failure.
    Upload(fileName, document);
    NewPage();
    page_->RestoreBackup();
    EXPECT_EQ(page_->Answer().Kind, 2);
    return RedirectMessage(page_->Answer().RedirectURL);
  }

  // Every row of the standard tables, for "nothing changed".
  std::vector<std::vector<std::string>> Snapshot() {
    // Sorting by id makes two snapshots comparable whatever order the database stores the rows in,
    // which a delete and re-insert may change. The table name goes in front of each row so that
    // equal rows of two tables stay distinct. All columns are read, so a role that comes back with
    // a new lastupdate stamp counts as changed.
    std::vector<std::vector<std::string>> rows;
    for (const std::string& table : TAdminHtmlObject::StandardBackupTables()) {
      for (auto& row : db_.Query("select * from " + table + " order by id")) {
        row.insert(row.begin(), table);
        rows.push_back(std::move(row));
      }
    }
    return rows;
  }

  // An empty description is not set at all, so the column is stored as NULL and not as an empty
  // text; the restore test depends on that difference. After the insert, item 0 of the returned
  // dataset holds the new row's id.
  std::unique_ptr<TRepDataset> Role(const std::string& name, const std::string& description) {
    auto row = db_.DB().NewDataset("roles");
    row->FindItem("name")->SetAsString(name);
    if (!description.empty()) row->FindItem("description")->SetAsString(description);
    EXPECT_TRUE(db_.DB().InsertDataset("roles", *row));
    return row;
  }

  // Declared first and therefore destroyed last: the settings file lies in this folder and the
  // page uses it as its data folder.
  testsupport::TTempDir dir_;
  dbitest::TTestDatabase db_;
  std::unique_ptr<TSettings> config_;
  TSessionInfo session_;
  TRequestParams params_;
  std::unique_ptr<TAdminHtmlObject> page_;
  // The mode of each reload the page asked for, in order. An empty list proves that no restart was
  // requested, and {0} that there was exactly one, with mode 0.
  std::vector<int> reloads_;
};

class AdminPageWithPeersTest : public AdminPageTest {
 protected:
  AdminPageWithPeersTest() : AdminPageTest(2) {}
};

// ---------------------------------------------------------------------------
// Rights and dispatch

TEST_F(AdminPageTest, WithoutTheAdminRightEverySegmentIsUnknown) {
  // The registry is global, so each test that dispatches requests creates it and destroys it at
  // its end. Otherwise the classes one test joins would appear as children in the next.
  CreatePageClassRegistry();
  session_.Rights = {"web_access"};
  for (const char* path : {"/settings", "/info", "/restart", ""}) {
    SCOPED_TRACE(path);
    NewPage();
    page_->OwnRequest().Method = "GET";
    page_->Path = path;
    EXPECT_EQ(page_->HandleRequest(nullptr), 2);
    EXPECT_TRUE(page_->Children.empty());
    // The message names the segment without its leading slash: "/info" gives "info". The empty
    // path has no slash to skip, and substr(1) on an empty string would throw, hence the choice of
    // 0.
    EXPECT_EQ(page_->Answer().ErrorMessage,
              "Function not found: " + std::string(path).substr(path[0] ? 1 : 0));
  }
  EXPECT_TRUE(reloads_.empty());
  DestroyPageClassRegistry();
}

TEST_F(AdminPageTest, ChildrenJoinByClassNameInTheirOrder) {
  CreatePageClassRegistry();
  // Joined out of order; the root adds them in their places.
  struct TJoin {
    std::string name;
    std::string segment;
    int place;
  };
  for (const TJoin& join :
       {TJoin{"TToolsHtmlObject", "tools", 90}, TJoin{"TSettingsAdminHtmlObject", "settings", 10}}) {
    // The factory is stored in the registry and runs later, inside HandleRequest, when `join` no
    // longer exists. It therefore captures its own copy of the segment.
    const std::string seg = join.segment;
    PageClassRegistry().Register(join.name, [seg](TDynamicHtmlObject* parent) {
      auto page = std::make_unique<TDualMenuHtmlObject>(parent);
      page->Name = seg;
      return page;
    });
    // "tools" joins first with place 90 and "settings" second with place 10, yet the expected
    // children are settings, then tools: the place decides, not the order of the calls.
    PageClassRegistry().JoinFamily(kAdminPages, join.name, join.place);
  }
  // Joined, but not registered: left out.
  PageClassRegistry().JoinFamily(kAdminPages, "TRoutingAdminHtmlObject", 60);
  page_->OwnRequest().Method = "GET";
  // No child has this segment, so the request ends as unknown with result 2. The children have
  // been built by then, which is what the test wants to look at.
  page_->Path = "/users";
  EXPECT_EQ(page_->HandleRequest(nullptr), 2);
  std::vector<std::string> names;
  for (const auto& child : page_->Children) names.push_back(child->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"settings", "tools"}));
  EXPECT_EQ(page_->Answer().ErrorMessage, "Function not found: users");
  DestroyPageClassRegistry();
}

TEST_F(AdminPageTest, MenuEntriesFollowTheCommand) {
  CreatePageClassRegistry();
  // Each text includes the "active" class. Not finding one therefore means that the entry is not
  // highlighted, not that it is missing from the menu. "/main" is answered too, but highlights
  // none of the three.
  const std::string home = "<a class=\"nav-link active\" href=\"/admin\" title=\"\">Home</a>";
  const std::string systemInfo = "<a class=\"dropdown-item active\" href=\"/admin/info\"";
  const std::string logging = "<a class=\"dropdown-item active\" href=\"/admin/infolog\"";
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> active;
    std::vector<std::string> inactive;
  } cases[] = {
      {"bare admin", "", {home}, {systemInfo, logging}},
      {"main", "/main", {}, {home, systemInfo, logging}},
      {"status", "/info", {systemInfo}, {home, logging}},
      {"log", "/infolog", {logging}, {home, systemInfo}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPage();
    page_->OwnRequest().Method = "GET";
    page_->Path = c.path;
    // Reports both figures as unreadable, which leaves the disk entries out and keeps the status
    // page independent of the volumes of the machine that runs the test.
    page_->DiskSpace = [](const std::string&, std::int64_t& freeBytes, std::int64_t& totalBytes) {
      freeBytes = totalBytes = -1;
    };
    // Result 1 means the request was answered, in contrast to the 2 of an unknown segment. The
    // test stops here on failure because the checks below need the page's text.
    ASSERT_EQ(page_->HandleRequest(nullptr), 1) << page_->Answer().ErrorMessage;
    const std::string& html = page_->Answer().Text;
    EXPECT_NE(html.find("<li id=\"admin\" class=\"nav-item active\">"), std::string::npos) << html;
    for (const std::string& text : c.active) EXPECT_EQ(Contains(html, text), text);
    for (const std::string& text : c.inactive) EXPECT_EQ(html.find(text), std::string::npos) << text;
  }
  DestroyPageClassRegistry();
}

// ---------------------------------------------------------------------------
// Welcome page

TEST_F(AdminPageTest, WelcomeShowsSystemUptimeAndTheMessageAsText) {
  // Times are counted in days. The clock stands 30/24 = 1.25 days after the start, which the page
  // splits into "1 days" and a rest of 0.25, a quarter of a day or six hours. All these values are
  // exact in binary, so no rounding can shift the displayed time.
  SetServerStartTime(45000.0);
  page_->Clock = [] { return 45000.0 + 30.0 / 24.0; };
  struct Case {
    const char* name;
    std::string message;
    std::string alert;  ///< empty: no alert
  } cases[] = {
      {"script as text", "<script>x</script>",
       "<div class=\"alert alert-info\">&lt;script&gt;x&lt;/script&gt;</div>"},
      {"empty message", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    params_.Clear();
    if (!c.message.empty()) params_.Add("message=" + c.message);
    NewPage();
    page_->Clock = [] { return 45000.0 + 30.0 / 24.0; };
    page_->ShowWelcome();
    const std::string& html = page_->Answer().Text;
    EXPECT_EQ(Contains(html, "Welcome"), "Welcome");
    EXPECT_EQ(Contains(html, "OS / CPU: <b>Linux, x86_64</b>."), "OS / CPU: <b>Linux, x86_64</b>.");
    // The time part is formatted with the session's own settings, as the page does it, so the
    // expectation does not depend on a fixed time format.
    const std::string uptime =
        "Uptime is <b>1 days, " + TimeToStrBySettings(0.25, session_.FormatSettings) + "</b>.";
    EXPECT_EQ(Contains(html, uptime), uptime);
    if (c.alert.empty())
      EXPECT_EQ(html.find("alert alert-info"), std::string::npos);
    else
      EXPECT_EQ(Contains(html, c.alert), c.alert);
    EXPECT_EQ(html.find("<script>x"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Status page

TEST_F(AdminPageTest, DiskEntriesShowFreeShareAsBarLevelAndWidth) {
  dbitest::AddStoragePathRow(db_.DB(), "0001", "/store/a/", "prim", "Main <store>");
  // The bar shows the used share, 100 minus the free percentage, while the level follows the
  // rounded free percentage: normal from 11, prewarning from 6 to 10, warning up to 5. Rounding
  // sends a half to the even number: 105 of 1000 is 10.5 %, becomes 10 and gives prewarning at 90
  // %, where rounding up would give 11 and normal. 125 of 1000 is 12.5 %, becomes 12 and gives a
  // width of 88 %.
  struct Case {
    const char* name;
    std::int64_t free;
    std::int64_t total;
    std::string bar;  ///< empty: the entry is left out
  } cases[] = {
      {"half free", 50, 100, "progress-bar progress-normal\" style=\"width: 50%\""},
      {"11 % free", 11, 100, "progress-bar progress-normal\" style=\"width: 89%\""},
      {"10 % free", 10, 100, "progress-bar progress-prewarning\" style=\"width: 90%\""},
      {"7 % free", 7, 100, "progress-bar progress-prewarning\" style=\"width: 93%\""},
      {"6 % free", 6, 100, "progress-bar progress-prewarning\" style=\"width: 94%\""},
      {"5 % free", 5, 100, "progress-bar progress-warning\" style=\"width: 95%\""},
      {"full", 0, 100, "progress-bar progress-warning\" style=\"width: 100%\""},
      {"a half rounds to the even 10", 105, 1000, "progress-bar progress-prewarning\" style=\"width: 90%\""},
      {"a half rounds to the even 12", 125, 1000, "progress-bar progress-normal\" style=\"width: 88%\""},
      {"unreadable volume", -1, -1, ""},
      {"volume of size 0", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPage();
    page_->DiskSpace = [&](const std::string& path, std::int64_t& freeBytes, std::int64_t& totalBytes) {
      // The database folder has no volume here: only the store's entry.
      freeBytes = path == "/store/a/" ? c.free : -1;
      totalBytes = path == "/store/a/" ? c.total : -1;
    };
    const std::string html = page_->GetDiskUsageHtml();
    // A volume that cannot be read, or has size 0 and so no percentage, must leave no entry at
    // all, not one with an empty or full bar.
    if (c.bar.empty()) {
      EXPECT_EQ(html.find("contentitem"), std::string::npos) << html;
      continue;
    }
    EXPECT_EQ(Contains(html, c.bar), c.bar);
    EXPECT_EQ(Contains(html, "File storage: <b>Main &lt;store&gt;</b>"),
              "File storage: <b>Main &lt;store&gt;</b>");
  }

  // Figures in GB with the session's thousands separator; the database
  // folder comes last.
  NewPage();
  // A GB is 10^9 bytes here: 1,234,000,000,000 bytes show as 1.234 GB with "." as thousands
  // separator, not as a decimal fraction. The share is 1234 of 10000, or 12.34 %, shown as 12 %.
  // "/first" is the folder of the configured database file "/first/db.fdb" and gets a different
  // free figure so that the two entries cannot be mixed up.
  page_->DiskSpace = [](const std::string& path, std::int64_t& freeBytes, std::int64_t& totalBytes) {
    freeBytes = path == "/first" ? 700'000'000'000 : 1'234'000'000'000;
    totalBytes = 10'000'000'000'000;
  };
  session_.FormatSettings.ThousandSeparator = '.';
  const std::string html = page_->GetDiskUsageHtml();
  const std::string store =
      "Free space: <b>1.234 GB</b>, Total space: <b>10.000 GB</b>, Relative free: <b>12%</b>";
  EXPECT_EQ(Contains(html, store), store);
  EXPECT_EQ(Contains(html, "DB storage: <b>/first</b>"), "DB storage: <b>/first</b>");
  EXPECT_LT(html.find(store), html.find("DB storage"));
}

TEST_F(AdminPageTest, ImageCacheUseIsCappedAndAZeroBudgetShowsNoUse) {
  // Cache figures use the binary megabyte of 2^20 bytes, unlike the disk figures with their
  // decimal GB.
  constexpr std::int64_t kMB = 1048576;
  // The expected widths fit a bar whose full length stands for 130 % of the budget: 100 / 1.3
  // gives 77, 109 / 1.3 gives 84, 110 / 1.3 gives 85 and 50 / 1.3 gives 38. At 150 % the result
  // would be 115, so it is capped at 100. The level turns to warning at 110 % of the budget. A
  // budget of 0 has no share to compute and shows an empty bar, though the used figure is still
  // printed.
  struct Case {
    const char* name;
    std::int64_t max;
    std::int64_t used;
    std::string figures;
    std::string bar;
  } cases[] = {
      {"over budget", 600 * kMB, 900 * kMB, "<b>600</b> MB, used: <b>900</b> MB",
       "progress-warning\" style=\"width: 100%\""},
      {"exactly the budget", 600 * kMB, 600 * kMB, "<b>600</b> MB, used: <b>600</b> MB",
       "progress-prewarning\" style=\"width: 77%\""},
      {"109 %", 600 * kMB, 654 * kMB, "used: <b>654</b>", "progress-prewarning\" style=\"width: 84%\""},
      {"110 %", 600 * kMB, 660 * kMB, "used: <b>660</b>", "progress-warning\" style=\"width: 85%\""},
      {"half", 600 * kMB, 300 * kMB, "used: <b>300</b>", "progress-normal\" style=\"width: 38%\""},
      {"no budget", 0, 5 * kMB, "<b>0</b> MB, used: <b>5</b> MB", "progress-normal\" style=\"width: 0%\""},
      {"part of a MB is cut", 600 * kMB, kMB - 1, "used: <b>0</b>", "style=\"width: 0%\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = page_->GetImageCacheHtml(c.max, c.used);
    EXPECT_EQ(Contains(html, c.figures), c.figures);
    EXPECT_EQ(Contains(html, c.bar), c.bar);
  }
}

TEST_F(AdminPageTest, InternalStatusShowsThePoolSessionsAndReceivers) {
  page_->OwnRequest().OnEventReceiverCount = [] { return 7; };
  const std::string html = page_->GetInternalStatusHtml();
  // The pool's figures are read from the live database and not written down, since the connections
  // in use depend on the fixture. For the cached sessions and the image cache only the label is
  // checked, as their values depend on what else ran in this process.
  const std::string pool = "<b>Database Connections: " + std::to_string(db_.DB().GetConnectionsInUse()) +
                           "</b> of <b>" + std::to_string(db_.DB().GetMaxConnections()) + "</b> are in use.";
  EXPECT_EQ(Contains(html, pool), pool);
  EXPECT_EQ(Contains(html, "Number of user event pairs: <b>7</b>."), "Number of user event pairs: <b>7</b>.");
  EXPECT_EQ(Contains(html, "Number of session in cache: <b>"), "Number of session in cache: <b>");
  EXPECT_EQ(Contains(html, "DICOM Image Cache Size"), "DICOM Image Cache Size");
  const std::string groups = "Number of cached DICOM context groups: <b>" +
                             std::to_string(DicomContentMappingResource().GetCount()) + "</b>.";
  EXPECT_EQ(Contains(html, groups), groups);
  EXPECT_LT(html.find("user event pairs"), html.find(groups));
  EXPECT_LT(html.find(groups), html.find("DICOM Image Cache Size"));

  // Without a notifier the count is 0.
  NewPage();
  EXPECT_EQ(Contains(page_->GetInternalStatusHtml(), "Number of user event pairs: <b>0</b>."),
            "Number of user event pairs: <b>0</b>.");
}

// ---------------------------------------------------------------------------
// Log pages

TEST_F(AdminPageTest, LogLinesAreEscapedAndClassedByTheirType) {
  TSendingEventLog& log = GlobalLog();
  // The log is shared by the whole process, so its debug setting is remembered here and put back
  // once the four lines are written. The debug line has to be logged while the setting is on; the
  // pages decide later whether to show it.
  const bool debug = log.LogsDebug();
  log.SetLogDebug(true);
  log.Warning("[Test] warned <b>x</b>");
  log.Error("[Test] failed");
  log.Info("[Test] told");
  log.Debug("[Test] traced only");
  log.SetLogDebug(debug);
  // A debug entry gets a paragraph without a class, "<p >", while the other three types each have
  // their own. The log may hold lines from other tests, so the checks look for texts marked
  // "[Test]" and never count lines.
  struct Case {
    const char* name;
    bool withDebug;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"without Debug",
       false,
       {"<p class=\"bg-warning\">", "[Warning] [Test] warned &lt;b&gt;x&lt;/b&gt;\r\n</p>",
        "<p class=\"bg-danger\">", "<p class=\"bg-info\">"},
       {"traced only", "<b>x</b>"}},
      {"with Debug", true, {"<p >", "[Debug] [Test] traced only\r\n</p>"}, {"<b>x</b>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewPage();
    if (c.withDebug)
      page_->ShowDebugLog();
    else
      page_->ShowLog();
    const std::string& html = page_->Answer().Text;
    for (const std::string& text : c.present) EXPECT_EQ(Contains(html, text), text);
    for (const std::string& text : c.absent) EXPECT_EQ(html.find(text), std::string::npos) << text;
    // Newest first.
    EXPECT_LT(html.find("[Test] told"), html.find("[Test] failed"));
  }
}

// ---------------------------------------------------------------------------
// Quoted-printable values

TEST(AdminQuotedPrintableTest, EveryByteRoundTripsAndTheTextIsPlainAscii) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string encoded = QP(all);
  // Line breaks count as unprintable too and must come out encoded, so an encoded value stays on
  // one line however long it is.
  for (char c : encoded) {
    EXPECT_GE(static_cast<unsigned char>(c), 32);
    EXPECT_LT(static_cast<unsigned char>(c), 127);
  }
  EXPECT_EQ(DecodeQuotedPrintable(encoded), all);
  // "=" is the escape sign and must itself be encoded, or "a=3D" as stored text could not be told
  // from an encoded "a=". The encoder writes capital hex digits, but the decoder accepts small
  // ones as well.
  EXPECT_EQ(QP("a=b"), "a=3Db");
  EXPECT_EQ(QP("\xC3\xBC\r\n"), "=C3=BC=0D=0A");
  EXPECT_EQ(DecodeQuotedPrintable("=c3=bc"), "\xC3\xBC");
  // An "=" needs two hex digits right after it. These inputs end too early, have a wrong first or
  // second digit, or put a space in between; each must throw, not pass through as plain text.
  for (const char* bad : {"=", "abc=", "=4", "=G1", "=4G", "x= 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(DecodeQuotedPrintable(bad), EQuotedPrintableError);
  }
}

// ---------------------------------------------------------------------------
// Backup and restore

TEST_F(AdminPageTest, TheBackupHoldsTheConfigurationAndEveryStandardTableInOrder) {
  // The name needs both layers of encoding. The quotes, "<", "&" and ">" are escaped for XML and
  // the parser restores them; the "=" is left as "=3D" until the quoted-printable decoder runs.
  // That is why the raw attribute checked below still ends in "=3D".
  auto role = Role("Role \"<&>\" =", "caf\xC3\xA9");
  const std::string document = Backup(false);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(document.c_str())) << document.substr(0, 400);
  pugi::xml_node root = doc.document_element();
  EXPECT_STREQ(root.name(), "CONFIG");
  EXPECT_STREQ(root.child("Dicom").attribute("AETitle").value(), "FIRST");
  // The tables are appended after the configuration's own children, so the document is the
  // settings file with one more element at its end.
  EXPECT_EQ(root.last_child(), root.child("DBTables"));
  std::vector<std::string> tables;
  for (pugi::xml_node table : root.child("DBTables").children()) tables.push_back(table.name());
  EXPECT_EQ(tables, TAdminHtmlObject::StandardBackupTables());

  // Each attribute decodes to the stored text; NULL is empty.
  const std::string id = role->GetItem(0).GetAsString();
  // The row is found by the raw attribute value. This works because the id contains nothing that
  // quoted-printable would change.
  pugi::xml_node row =
      root.child("DBTables").child("ROLES").find_child_by_attribute("Dataset", "id", id.c_str());
  ASSERT_TRUE(row);
  EXPECT_EQ(DecodeQuotedPrintable(row.attribute("name").value()), "Role \"<&>\" =");
  EXPECT_STREQ(row.attribute("name").value(), "Role \"<&>\" =3D");
  EXPECT_EQ(DecodeQuotedPrintable(row.attribute("description").value()), "caf\xC3\xA9");
  // Row stamps keep their part of a second.
  EXPECT_EQ(DecodeQuotedPrintable(row.attribute("lastupdate").value()),
            db_.QueryValue("select cast(lastupdate as varchar(30)) from roles where id = '" + id + "'"));
  int rows = 0;
  for (pugi::xml_node r : root.child("DBTables").child("USERS").children()) rows += r ? 1 : 0;
  EXPECT_EQ(std::to_string(rows), db_.QueryValue("select count(*) from users"));

  // The full backup lists every user table but the "SYS_" ones.
  const std::string full = Backup(true);
  pugi::xml_document fullDoc;
  ASSERT_TRUE(fullDoc.load_string(full.c_str()));
  std::vector<std::string> fullTables;
  for (pugi::xml_node table : fullDoc.document_element().child("DBTables").children())
    fullTables.push_back(table.name());
  // The expected list comes from the database's own catalogue: a relation with no view definition
  // and a system flag of 0 is a user table. Names are padded there, hence the trim. "SYS_" is
  // looked for anywhere in the name, not only at its start.
  std::vector<std::string> expected;
  for (const auto& r :
       db_.Query("select trim(rdb$relation_name) from rdb$relations where rdb$view_blr is null and "
                 "coalesce(rdb$system_flag, 0) = 0 order by rdb$relation_name")) {
    if (r[0].find("SYS_") == std::string::npos) expected.push_back(r[0]);
  }
  EXPECT_EQ(fullTables, expected);
}

TEST_F(AdminPageTest, ARestoredBackupGivesBackTheRowsAndTheSettingsButKeepsDatabaseAndDataFolder) {
  // Holds the escape sign, a two-byte character and the control byte 1. XML 1.0 cannot carry that
  // control byte even as a character reference, so it survives only through the quoted-printable
  // layer.
  auto kept = Role("Kept", "=\xC3\xA9\x01");
  auto empty = Role("Empty description", "");
  // A blob with every byte value.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  auto data = db_.DB().NewDataset("userdata");
  data->FindItem("module")->SetAsString("test");
  data->FindItem("name")->SetAsString("bytes");
  data->FindItem("data")->SetAsString(all);
  ASSERT_TRUE(db_.DB().InsertDataset("userdata", *data));
  std::string document = Backup(false);
  // The uploaded configuration differs from this server's.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"AETitle=\"FIRST\"", "AETitle=\"RESTORED\""},
           {"DataDir=\"/first/data/\"", "DataDir=\"/other/data/\""},
           {"Database=\"/first/db.fdb\"", "Database=\"/other/db.fdb\""}}) {
    const std::size_t at = document.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    document.replace(at, from.size(), to);
  }
  // The snapshot is taken before one role is deleted and another added. To match it again, the
  // restore has to bring the first back and remove the second, not merely insert what is missing.
  const auto before = Snapshot();
  ASSERT_TRUE(db_.DB().DeleteDataset("roles", kept->GetItem(0).GetAsString()));
  Role("Added later", "");
  // Counted after the delete above, which may leave a record of its own. The restore empties and
  // refills tables, and must not record those removals as deletions for replication.
  const std::string tombstones = db_.QueryValue("select count(*) from sys_rep_delete");

  // The capital extension is accepted just like "x.bak".
  EXPECT_EQ(Restore(document, "x.BAK"), "The configuration has been updated.");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(db_.QueryValue("select count(*) from sys_rep_delete"), tombstones);
  // NULL and an empty text look the same in the document, as an empty attribute. The coalesce
  // shows that the restore turns it back into NULL.
  EXPECT_EQ(
      db_.QueryValue("select coalesce(description, '<null>') from roles where name = 'Empty description'"),
      "<null>");
  EXPECT_EQ(config_->GetDicomAETitle(), "RESTORED");
  EXPECT_EQ(config_->GetDataDir(), "/first/data/");
  EXPECT_EQ(config_->GetDBDatabase(), "/first/db.fdb");
  EXPECT_EQ(reloads_, std::vector<int>{0});
  std::unique_ptr<TRepDataset> restored = db_.DB().GetDatasetByID("userdata", data->GetItem(0).GetAsString());
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->FindItem("data")->GetAsString(), all);
}

TEST_F(AdminPageTest, AFailingRestoreChangesNoRowAndSaysWhy) {
  Role("First", "one");
  auto user = db_.DB().NewDataset("users");
  user->FindItem("loginname")->SetAsString("someone");
  user->FindItem("status")->SetAsInteger(1);
  ASSERT_TRUE(db_.DB().InsertDataset("users", *user));
  // The backup is taken before "Second" is added. A restore that got as far as replacing the roles
  // would lose that row, so an unchanged snapshot shows that the work already done was rolled
  // back.
  const std::string good = Backup(false);
  Role("Second", "two");
  const auto before = Snapshot();
  // The failing value sits in a table after others that would be restored.
  // The document with the value of the first `attribute` after `after`
  // replaced.
  const auto replaceFirst = [&](const std::string& after, const std::string& attribute,
                                const std::string& to) {
    std::string document = good;
    // The leading space keeps the search from matching the tail of a longer attribute name. `at`
    // points to that space, so the value starts after the space, the name, "=" and the quote: for
    // "status" that is at + 6 + 3. The value ends at the next quote, since quotes inside values
    // are escaped.
    const std::size_t at = document.find(" " + attribute + "=\"", document.find(after));
    EXPECT_NE(at, std::string::npos) << attribute;
    if (at == std::string::npos) return document;
    const std::size_t value = at + attribute.size() + 3;
    document.replace(value, document.find('"', value) - value, to);
    return document;
  };
  struct Case {
    const char* name;
    std::string document;
    std::string fileName;
    std::string message;  ///< the start of the redirect's message
  } cases[] = {
      {"bad quoted-printable", replaceFirst("name=\"First\"", "description", "o=Z1"), "x.bak",
       "Unable to read configuration file. Message: Invalid value of ROLES.description"},
      {"text in an integer column", replaceFirst("<USERS>", "status", "abc"), "x.bak",
       "Unable to read configuration file. Message: Invalid value of USERS.status"},
      {"not XML", "this is no backup & <b", "x.bak", "Unable to read configuration file. Message: "},
      {"wrong extension", good, "x.zip", "Configuration file seams to be not a backup."},
      {"empty file", "", "x.bak", "Configuration file was empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reloads_.clear();
    const std::string message = Restore(c.document, c.fileName);
    // Only the start is compared, because the reader's own error text may follow it.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(reloads_.empty());
    EXPECT_EQ(config_->GetDicomAETitle(), "FIRST");
  }
  // A document type's entities are not expanded.
  EXPECT_EQ(Restore("<!DOCTYPE CONFIG [<!ENTITY e \"EXPANDED\">]><CONFIG><Dicom AETitle=\"&e;\"/></CONFIG>"),
            "The configuration has been updated.");
  EXPECT_EQ(config_->GetDicomAETitle(), "&e;");
  // A message with a line break or "&" stays one URL parameter.
  Restore("<a>\r\n&amp; #", "y.bak");
  // A raw line break would break the redirect's header line, and a raw "#" would make the rest of
  // the message a fragment that is not sent back to the server.
  EXPECT_EQ(page_->Answer().RedirectURL.find_first_of("\r\n#"), std::string::npos)
      << page_->Answer().RedirectURL;
}

TEST_F(AdminPageTest, TablesTheDatabaseLacksOrThatHaveNoRowsAreLeftAsTheyAre) {
  Role("Stays", "");
  const auto before = Snapshot();
  // Covers three shapes: a row for an unknown table, a known table with an empty element, and one
  // with a self-closing element. An empty element means "nothing to restore" and not "delete all
  // rows", so the role added above must remain.
  const std::string message = Restore(
      "<CONFIG><DBTables><NOSUCHTABLE><Dataset id=\"X\"/></NOSUCHTABLE><ROLES></ROLES><USERS/></DBTables>"
      "<Network Bind=\"1.2.3.4\"/></CONFIG>");
  EXPECT_EQ(message, "The configuration has been updated.");
  EXPECT_EQ(Snapshot(), before);
  // The "Network" child is no setting of this program.
  EXPECT_EQ(config_->GetFileName(), dir_.Path() + "server.cfg");
  // Saving writes out what the settings object took over from the upload. Looking at the file then
  // shows whether the unknown child was dropped and not just ignored by the getters.
  config_->Save();
  EXPECT_EQ(testsupport::ReadFile(dir_.Path() + "server.cfg").find("Network"), std::string::npos);
}

TEST_F(AdminPageWithPeersTest, ARestoreIsRefusedWhileReplicationHasPeers) {
  const std::string document = Backup(false);
  const auto before = Snapshot();
  EXPECT_EQ(Restore(document), "Restore is only possible while replication has no peers.");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(reloads_.empty());
}

// ---------------------------------------------------------------------------
// Client update and restart

TEST_F(AdminPageTest, ClientUpdatesLandInTheUpdateFolderByTheirBareName) {
  std::filesystem::create_directories(dir_.Path() + "updates/deb/old/");
  // The part after the last separator of either kind becomes the file name, with its case kept, so
  // "X.DEB" and "x.deb" are two files on Linux. The extension test ignores case. "a/.deb" shrinks
  // to ".deb", which has nothing before the extension and is refused.
  struct Case {
    const char* name;
    std::string fileName;
    std::string content;
    std::string message;
    std::string stored;  ///< empty: nothing written
  } cases[] = {
      {"plain", "x.deb", "package", "Update is pending. Please wait up to 90 seconds.", "x.deb"},
      {"capitals", "X.DEB", "package", "Update is pending. Please wait up to 90 seconds.", "X.DEB"},
      {"backslash folders", "..\\..\\y.deb", "y", "Update is pending. Please wait up to 90 seconds.",
       "y.deb"},
      {"slash folders", "a/../z.deb", "z", "Update is pending. Please wait up to 90 seconds.", "z.deb"},
      {"zip", "x.zip", "package", "Update file seams to be not a deb archiv.", ""},
      {"empty", "e.deb", "", "Update file was empty.", ""},
      {"hidden name", "a/.deb", "package", "Update file name is not usable.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload(c.fileName, c.content);
    NewPage();
    page_->UploadClientUpdate();
    EXPECT_EQ(RedirectMessage(page_->Answer().RedirectURL), c.message);
    if (!c.stored.empty()) {
      EXPECT_EQ(testsupport::ReadFile(dir_.Path() + "updates/deb/old/" + c.stored), c.content);
    }
  }
  EXPECT_FALSE(platform::FileExists(dir_.Path() + "y.deb"));
  EXPECT_FALSE(platform::FileExists(dir_.Path() + "updates/deb/old/.deb"));
}

TEST_F(AdminPageTest, RestartAsksForTheReloadAndSaysSo) {
  // The token has to be among the parameters before the call, just as the upload helper adds it
  // for the forms. The page was built earlier but reads the same parameter object.
  params_.Add("token=" + SessionConfirmToken(session_.SessionID));
  page_->Restart();
  EXPECT_EQ(reloads_, std::vector<int>{0});
  EXPECT_EQ(page_->Answer().Kind, 2);
  EXPECT_EQ(RedirectMessage(page_->Answer().RedirectURL), "The program is restarting now.");
  // The last four characters are compared, so the marker must follow the message as a parameter of
  // its own. RedirectMessage cuts it off at the "&", which is why it needs this separate check.
  EXPECT_EQ(page_->Answer().RedirectURL.substr(page_->Answer().RedirectURL.size() - 4), "&r=t");
}

}  // namespace

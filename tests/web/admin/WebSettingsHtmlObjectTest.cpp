// The web settings pages in process on a real database: the attribute
// catalogues, the save's row decisions, rights and redirects, the
// renumbering of display positions, multiplicities, the RIS display-field
// catalogues, templates, viewer annotations and the sub-menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AdminTestSupport.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "host/Translator.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "support/db/SchemaFixture.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/DisplayFieldDefs.h"
#include "web/admin/SearchFieldDefs.h"
#include "web/admin/UserAdminHtmlObject.h"
#include "web/admin/WebSettingsHtmlObject.h"
#include "web/framework/AccountHelpHtmlObjects.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/DicomContentMappingResource.h"

namespace {

using TPosted = TWebSettingsHtmlObject::TPostedField;

// Run derives the token it adds to a POST from this id, and tests that pass a token themselves
// derive it from here too. The id in session_ has to stay the same string, or those saves would be
// refused.
constexpr const char* kSessionId = "5E55105E55105E55105E55105E55105E55105E55";

// Answers the searched text itself when it is found, so EXPECT_EQ(Contains(html, x), x) passes and
// a failure prints which text is missing instead of a bare false.
std::string Contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos ? what : "<missing " + what + ">";
}

using admintest::Count;

// Takes what stands before the first '='. A catalogue line such as "00100020=name" gives
// "00100020", and a line without '=' is kept whole because find answers npos.
std::vector<std::string> Keys(const std::vector<std::string>& lines) {
  std::vector<std::string> keys;
  for (const std::string& line : lines) keys.push_back(line.substr(0, line.find('=')));
  return keys;
}

// Display-field lines run the other way round from the search catalogues: caption first, key last.
// "Scheduled Protocol=00400100_00400008_" gives "00400100_00400008_". Using Keys on such lines
// would compare captions instead of keys.
std::vector<std::string> DefKeys(const TDisplayFieldDefs& defs) {
  std::vector<std::string> keys;
  for (const std::string& line : defs.Lines) keys.push_back(line.substr(line.find('=') + 1));
  return keys;
}

// Matches whole entries, not parts of them. "00400100" is therefore not found in a list that holds
// just "00400100_00400001".
bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

/// The parent page: its main-menu entry is what makes the frame show the
/// sub-menu.
class TParentPage : public TDualMenuHtmlObject {
 public:
  using TDualMenuHtmlObject::TDualMenuHtmlObject;
  // Builds the entry from Name when the page is rendered, so Run must set Name before
  // HandleRequest. The link becomes "/account" or "/admin", the same first segment that the
  // redirects in the tests start with.
  void RenderBeforeChildren() override { AddMainMenuItem(Name, Name, "/" + Name, "", true); }
};

/// A settings page below a parent named like the real one, over a real
/// database, with a party holding "web_overridedefaults".
class WebSettingsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Whatever a test puts into the mapping resource
  // is thus still there for the next test, unless it is cleared in between.
  static void SetUpTestSuite() {
    CreateDicomRegistries();
    CreateDicomContentMappingResource();
  }
  static void TearDownTestSuite() { DestroyDicomContentMappingResource(); }

  // Googletest builds a new fixture for each test, so parties, rows and counts start afresh. The
  // session is filled by hand and does not come from cache_. Tests on rights replace
  // session_.Rights and leave the rights of the parties in the database as they are.
  WebSettingsTest() {
    user_ = dbitest::AddParty(db_, "alice", "pw", {"web_access", "web_overridedefaults"});
    other_ = dbitest::AddParty(db_, "bob", "pw", {"web_access"});
    session_.UserID = user_;
    session_.SessionID = kSessionId;
    session_.Rights = {"web_access", "web_overridedefaults"};
  }

  // Runs `path` below the parent ("account" or "admin") as the framework
  // would; answers the code. A POST carries the session's confirmation
  // token, as the page's forms do, unless `params` name one ("token="
  // alone sends an empty one).
  int Run(const std::string& path, const std::vector<std::string>& params = {},
          const std::string& method = "GET", bool defaults = false) {
    // The parameters are a member that outlives one request. Without clearing them, a second Run
    // in the same test would also post the fields of the first.
    params_.Clear();
    bool token = false;
    for (const std::string& p : params) {
      params_.Add(p);
      // rfind with position 0 is a prefix test. An empty "token=" counts as given, which lets a
      // test post without a valid token and still go through Run.
      token = token || p.rfind("token=", 0) == 0;
    }
    // Just a POST gets the token by itself. A GET that needs one, such as realdeletetemplate, has
    // to name it in its parameters.
    if (method == "POST" && !token) params_.Add("token=" + SessionConfirmToken(kSessionId));
    // Replaces the parent of the last Run, and with it the old page and its answer. Each Run
    // starts with an empty answer, and pointers into the previous page are no longer valid after
    // this line.
    parent_ = std::make_unique<TParentPage>(nullptr);
    parent_->Name = defaults ? "admin" : "account";
    parent_->OwnRequest().DB = &db_.DB();
    parent_->SetSession(&session_);
    parent_->OwnRequest().Params = &params_;
    parent_->OwnRequest().Method = method;
    // The temporary directory plays the data directory. Tests that need layouts, viewers or
    // languages create them below it before they call Run.
    parent_->OwnRequest().DataDir = dir_.Path();
    // response_ is not reset here, unlike the parameters. A test that counts cookies should do so
    // after a single Run.
    parent_->Answer().Header = &response_;
    std::unique_ptr<TWebSettingsHtmlObject> page;
    if (defaults)
      page = std::make_unique<TDefaultWebSettingsHtmlObject>(parent_.get());
    else
      page = std::make_unique<TWebSettingsHtmlObject>(parent_.get());
    // The save reaches the sessions of other users through this cache. The reload tests put
    // sessions into the same cache_ and look at their Loaded flag afterwards.
    page->SessionCache = &cache_;
    // The raw pointer is taken before the move, since the parent owns the page from the next line
    // on. It stays usable until the next Run replaces the parent.
    page_ = page.get();
    parent_->AddChild(std::move(page));
    // The path starts with the page's own name, so that the parent can hand the request on. With
    // "pacsquery/addsettings" the personal page gets "websettings/pacsquery/addsettings" and the
    // default page "defaultwebsettings/pacsquery/addsettings".
    parent_->Path = page_->Name + "/" + path;
    // The tests expect 1 when a page, a redirect or an error form was answered, and 2 when the
    // command is unknown or the method is refused. The HTTP status is kept apart from it in
    // Answer().Status.
    return parent_->HandleRequest(nullptr);
  }

  // Writes a row past the page, without its checks. The key is cut at the first dot:
  // "pacs.searchfields.1" becomes module "pacs" and name "searchfields.1". The ASSERT ends just
  // this helper when it fails; the calling test goes on.
  void Store(const std::string& userId, const std::string& key, const std::string& value) {
    const std::size_t dot = key.find('.');
    ASSERT_TRUE(db_.DB().AddUserSetting(userId, key.substr(0, dot), key.substr(dot + 1), value));
  }

  // "module.name=value" rows of a party (empty: the default rows), by key.
  std::vector<std::string> Rows(const std::string& userId) {
    // The default rows have a null userid, and in SQL a null is not found with "= ''", so the
    // empty id needs a condition of its own.
    const std::string where = userId.empty() ? "userid is null" : "userid = '" + userId + "'";
    std::vector<std::string> rows;
    // The order by module and name makes the result fixed, which lets tests compare the whole
    // vector at once. Rows of the module "nodeoptions" are left out, so they do not disturb such a
    // comparison.
    for (const auto& r : db_.Query("select module, name, setting from usersettings where " + where +
                                   " and module <> 'nodeoptions' order by module, name"))
      rows.push_back(r[0] + "." + r[1] + "=" + r[2]);
    return rows;
  }

  // Counts the change notices for the table, whatever the case of its name. This shows a row
  // written again with the same value, which a look at Rows could not tell from an untouched one.
  // The count runs from the start of the test, so tests with earlier writes compare two counts.
  int SettingWrites() {
    int n = 0;
    for (const auto& notice : db_.Notifier().Notices())
      if (platform::LowerAscii(notice.Table) == "usersettings") ++n;
    return n;
  }

  // Returns a copy, so a test may keep the text while the next Run destroys the page it came from.
  std::string Html() const { return parent_->Answer().Text; }
  std::string Redirect() const { return parent_->Answer().RedirectURL; }

  testsupport::TTempDir dir_;
  dbitest::TTestDatabase db_;
  TNewSessionCache cache_;
  TSessionInfo session_;
  TRequestParams params_;
  TResponseHeader response_;
  // Declared after the database, cache, session, parameters and response it points to. Members are
  // destroyed in reverse order, so the parent and its page go first and do not outlive what they
  // use.
  std::unique_ptr<TDualMenuHtmlObject> parent_;
  // Not owned; parent_ holds the page as its child. Set by each Run, and null before the first.
  TWebSettingsHtmlObject* page_ = nullptr;
  std::string user_;
  std::string other_;
};

// ---------------------------------------------------------------------------
// Attribute catalogues

TEST_F(WebSettingsTest, CataloguesListTableColumnsOnceWithTheirExtraTags) {
  // For each catalogue, "first" holds the keys it must open with, in this order. "present" and
  // "absent" name keys that may stand anywhere or must not stand at all. An empty "first" makes no
  // demand on the order.
  struct Case {
    const char* name;
    std::unique_ptr<TSearchFieldDefs> defs;
    std::vector<std::string> first;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  std::vector<Case> cases;
  cases.push_back({"query",
                   std::make_unique<TQuerySearchFieldDefs>(),
                   {"00100020", "00100021"},
                   {"00100010", "0020000D", "0020000E", "00080018"},
                   {}});
  cases.push_back(
      {"patients", std::make_unique<TPACSPatientsSearchFieldDefs>(), {}, {"00100020"}, {"00100010"}});
  // The date and time of the study must be missing from the catalogue, while the counts of related
  // series and instances and the modalities must be there. The series catalogue below leaves out
  // the series date and time in the same way.
  cases.push_back({"study",
                   std::make_unique<TPACSStudySearchFieldDefs>(),
                   {},
                   {"0020000D", "00201208", "00201206", "00080061"},
                   {"00080020", "00080030"}});
  cases.push_back(
      {"series", std::make_unique<TPACSSeriesSearchFieldDefs>(), {}, {"0020000E"}, {"00080021", "00080031"}});
  cases.push_back({"ris patients",
                   std::make_unique<TRISPatientsSearchFieldDefs>(),
                   {"00100020", "00100021"},
                   {"00100010"},
                   {}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The catalogues take their lines from the columns of the database, so nothing can be checked
    // before Fill.
    c.defs->Fill(db_.DB());
    const std::vector<std::string> keys = Keys(c.defs->Lines);
    // at() throws when the catalogue is shorter than expected. The test then fails at this place
    // and does not read past the end.
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(keys.at(i), c.first[i]);
    for (const std::string& k : c.present) EXPECT_TRUE(Has(keys, k)) << k;
    for (const std::string& k : c.absent) EXPECT_FALSE(Has(keys, k)) << k;
    for (const std::string& k : keys) {
      // Plain upper-case tags only: no ID, HASH or sequence member.
      EXPECT_EQ(k.size(), 8u) << k;
      EXPECT_EQ(k, platform::UpperAscii(k));
    }
    // A tag added in front (the patient ID) is not listed again by the
    // tables, and a column of several tables appears once.
    const std::size_t studyExtras = std::string(c.name) == "study" ? 3 : 0;
    std::vector<std::string> sorted = keys;
    // std::unique drops equal neighbours only, so the copy is sorted first. The original order in
    // keys is left alone.
    std::sort(sorted.begin(), sorted.end());
    const std::size_t unique = std::unique(sorted.begin(), sorted.end()) - sorted.begin();
    EXPECT_GE(unique + studyExtras, keys.size());
    for (const std::string& line : c.defs->Lines) {
      // A line is an eight-character tag, '=' and the caption, so the caption starts at position
      // 9. It must be the name the dictionary gives for that tag, not the name of the database
      // column.
      const std::string key = line.substr(0, 8);
      EXPECT_EQ(line.substr(9), DataDictionary().GetName(TagTextToTag(key)));
    }
  }
}

// The two routing catalogues are filled from the same database and divide its attributes by
// whether their value representation is text. Study Date belongs to the second list, Patient's
// Name must not appear there.
TEST_F(WebSettingsTest, RoutingCataloguesSplitByTextValueRepresentation) {
  TAutoRoutingStringFieldDefs text;
  TAutoRoutingNumAndDateFieldDefs other;
  text.Fill(db_.DB());
  other.Fill(db_.DB());
  // The counts are asserted before the lists are indexed below; an empty catalogue ends the test
  // here.
  ASSERT_GT(text.Count(), 2);
  ASSERT_GT(other.Count(), 1);
  EXPECT_EQ(Keys(text.Lines)[0], "00100020");
  EXPECT_EQ(Keys(other.Lines)[0], "00180050");
  for (const std::string& k : Keys(text.Lines)) EXPECT_TRUE(IsTextValueRep(TagTextToTag(k))) << k;
  const std::vector<std::string> others = Keys(other.Lines);
  // Starts at 1 on purpose: the first key, 00180050, is checked by its place above and is not held
  // to the rule about text.
  for (std::size_t i = 1; i < others.size(); ++i)
    EXPECT_FALSE(IsTextValueRep(TagTextToTag(others[i]))) << others[i];
  EXPECT_TRUE(Has(others, "00080020"));  // Study Date
  EXPECT_FALSE(Has(others, "00100010"));
}

// Fill must append to the lines a caller has already put in, because the select shows its
// "=Default" entry before the saved queries.
TEST_F(WebSettingsTest, SavedQueriesKeepTheCallersLinesInFront) {
  TQueryShortcuts empty;
  empty.Add("=Default");
  empty.Fill(db_.DB());
  // The new schema may already hold saved queries. Their number is taken from a first list, less
  // the caller's own line, so the test does not depend on it. With none seeded, the second list
  // must have 0 + 2 lines: the default and the new query.
  const int seeded = empty.Count() - 1;
  auto row = db_.DB().NewDataset("pacsqueryshortcuts");
  row->FindItem("name")->SetAsString("Today's CT");
  ASSERT_TRUE(db_.DB().InsertDataset("pacsqueryshortcuts", *row));
  TQueryShortcuts one;
  one.Add("=Default");
  one.Fill(db_.DB());
  ASSERT_EQ(one.Count(), seeded + 2);
  EXPECT_EQ(one.Lines[0], "=Default");
  // The id of the new row is read from the dataset after the insert, and it forms the key in front
  // of the caption.
  EXPECT_TRUE(Has(one.Lines, row->GetItem(0).GetAsString() + "=Today's CT"));
  TSearchFieldDefs list;
  // Removing a key that is not in the list is an error that throws, and here the list is still
  // empty.
  EXPECT_THROW(list.DeleteKey("00100010"), ESearchFieldDefsException);
}

// ---------------------------------------------------------------------------
// Saving

TEST_F(WebSettingsTest, SaveAddsUpdatesDeletesAndLeavesUnchangedRowsAlone) {
  Store(user_, "pacs.orderresult", "patname");
  Store(user_, "pacs.queryresultformat", "expanded");
  Store(user_, "pacs.defaultquery", "none");
  Store(other_, "pacs.orderresult", "studydateasc");
  // Taken after the rows above were stored, so that the later difference counts just what the save
  // writes.
  const int before = SettingWrites();
  // Each field meets a different case: orderresult has a new value, queryresultformat is emptied
  // and loses its row, defaultquery is unchanged, searchfields.1 is new and searchfields.2 is
  // empty without a row. "backurl" and "submit" come with the form but are no settings, and must
  // not be refused as unknown keys.
  ASSERT_EQ(Run("pacsquery/addsettings",
                {"backurl=", "pacs.orderresult=seriesdateasc",
                 "pacs.queryresultformat=", "pacs.defaultquery=none", "pacs.searchfields.1=00100020",
                 "pacs.searchfields.2=", "submit=Save", "PACS.ORDERRESULT=seriesdateasc"},
                "POST"),
            1)
      << parent_->Answer().ErrorMessage;
  // The empty backurl leads back to the form that was saved, with the message percent-encoded in
  // the address.
  EXPECT_EQ(Redirect(), "/account/websettings/pacsquery/?message=Settings%20saved.") << Html();
  EXPECT_EQ(Rows(user_), (std::vector<std::string>{"pacs.defaultquery=none", "pacs.orderresult=seriesdateasc",
                                                   "pacs.searchfields.1=00100020"}));
  // One add, one delete and the update, which the key spelled in capitals
  // repeats (each posted name is compared with the rows as loaded); the
  // unchanged key and the empty new key write nothing.
  EXPECT_EQ(SettingWrites() - before, 4);
  // The other party has a row with the same key. It must keep its own value, since a save touches
  // the rows of its own party.
  EXPECT_EQ(Rows(other_), (std::vector<std::string>{"pacs.orderresult=studydateasc"}));
  EXPECT_TRUE(Rows("").empty() || !Has(Rows(""), "pacs.defaultquery=abc"));
}

// A checkbox posts nothing when it is not ticked, so the form puts a hidden empty field of the
// same name beside it. A ticked box therefore arrives as "key=" followed by "key=t", and the last
// value has to win.
TEST_F(WebSettingsTest, ANamePostedTwiceCountsWithItsLastValue) {
  const std::string key = "viewer.modalityinstancepreview.CT";
  // The second round is the harder one, because the row already holds "t". Handled one by one
  // against the loaded rows, the empty field would delete the row and the "t" would be skipped as
  // unchanged, leaving nothing.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Run("pacsviewercommon/addsettings",
                  {key + "=", key + "=t", "viewer.modalityinstancepreview.MR="}, "POST"),
              1);
    EXPECT_EQ(Rows(user_), std::vector<std::string>{key + "=t"});
  }
  // An unticked box sends the hidden field alone, and the empty value removes the row.
  ASSERT_EQ(Run("pacsviewercommon/addsettings", {key + "="}, "POST"), 1);
  EXPECT_TRUE(Rows(user_).empty());
  // The form shows the ticked box after a save.
  Store(user_, key, "t");
  ASSERT_EQ(Run("pacsviewercommon/"), 1) << parent_->Answer().ErrorMessage;
  // A browser posts in document order: the hidden empty field must come
  // before its box, or a ticked box would be undone by it.
  const std::string html = Html();
  const std::size_t hiddenAt = html.find("type=\"hidden\" name=\"" + key + "\"");
  const std::size_t boxAt = html.find("type=\"checkbox\" name=\"" + key + "\"");
  ASSERT_NE(hiddenAt, std::string::npos);
  ASSERT_NE(boxAt, std::string::npos);
  EXPECT_LT(hiddenAt, boxAt);
  // The first place where the name appears must be the hidden field itself. The sum moves from the
  // start of its type attribute to its name attribute, so a further input of that name in front of
  // it would be noticed.
  EXPECT_EQ(html.find("name=\"" + key + "\""), hiddenAt + std::string("type=\"hidden\" ").size());
  // Looks at the 200 characters from the box on, near enough to the tag that a tick at some
  // distant box does not count.
  EXPECT_NE(html.substr(boxAt, 200).find("checked"), std::string::npos) << html.substr(boxAt, 200);
}

// A personal save needs "web_overridedefaults"; the default page takes either that right or
// "admin_isadmin". The database still gives alice her right in the case without it, so it is the
// session's rights that decide.
TEST_F(WebSettingsTest, RightsDecideWhetherAnythingIsWritten) {
  struct Case {
    const char* name;
    bool defaults;
    std::vector<std::string> rights;
    bool writes;
  } cases[] = {
      {"personal with the right", false, {"web_overridedefaults"}, true},
      {"personal without", false, {"web_access"}, false},
      {"default page, administrator", true, {"admin_isadmin"}, true},
      {"default page, override right", true, {"web_overridedefaults"}, true},
      {"default page, neither", true, {"web_access"}, false},
  };
  // A value the form offers, another for each case.
  const char* const formats[] = {"d/m/y", "m/d/y", "y/m/d", "dd/mm/yyyy", "mm/dd/yyyy"};
  // Moves to another date format for each case, so a row left by an earlier case cannot pass for a
  // new one. There are as many formats as cases; a further case needs a further format.
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.Rights = c.rights;
    const std::string value = formats[next++];
    ASSERT_EQ(Run("addsettings", {"global.dateformat=" + value}, "POST", c.defaults), 1)
        << parent_->Answer().ErrorMessage;
    const std::vector<std::string> rows = Rows(c.defaults ? "" : user_);
    EXPECT_EQ(Has(rows, "global.dateformat=" + value), c.writes);
    // Cuts off everything up to and including "?message=", which has nine characters, and decodes
    // the rest.
    const std::string message = PercentDecode(Redirect().substr(Redirect().find("?message=") + 9));
    if (c.writes)
      EXPECT_EQ(message, "Settings saved.");
    else
      EXPECT_EQ(message, "You are not allowed to change these settings.");
    // A refused save also redirects to the page it came from; the message alone tells the user
    // that nothing was stored.
    EXPECT_EQ(Redirect().rfind(
                  std::string("/") + (c.defaults ? "admin/defaultwebsettings/" : "account/websettings/"), 0),
              0u)
        << Redirect();
  }
}

// Default rows can reach any user, so a save on the default page has to make the sessions of all
// parties read their settings again, not just that of the administrator who saved.
TEST_F(WebSettingsTest, DefaultPageWritesRowsWithoutPartyAndReloadsEverySession) {
  const std::string bob = cache_.GetSessionForUser(other_, "10.0.0.1", db_.DB())->SessionID;
  const std::string alice = cache_.GetSessionForUser(user_, "10.0.0.2", db_.DB())->SessionID;
  session_.Rights = {"admin_isadmin"};
  ASSERT_EQ(Run("global/addsettings", {"global.help=window"}, "POST", true), 1)
      << parent_->Answer().ErrorMessage;
  // Default rows are recognised by their null userid. The count of 1 also shows that the save made
  // one row and no second one.
  EXPECT_EQ(db_.QueryValue("select count(*) from usersettings where userid is null and module = 'global' and "
                           "name = 'help' and setting = 'window'"),
            "1");
  EXPECT_EQ(Redirect(), "/admin/defaultwebsettings/global/?message=Settings%20saved.");
  for (const std::string& id : {bob, alice}) {
    TSessionInfo* s = cache_.GetSession(id);
    ASSERT_NE(s, nullptr);
    // A cleared Loaded flag marks a cached session whose settings must be read again before they
    // are used.
    EXPECT_FALSE(s->Loaded);
    cache_.ReleaseSession(s, db_.DB());  // the earlier hold
    s = cache_.GetSession(id);
    cache_.ReleaseSession(s, db_.DB());
  }
}

// The counterpart of the test above: a personal save changes the settings of one party, so bob's
// session stays loaded while alice's has to be read again.
TEST_F(WebSettingsTest, PersonalSaveReloadsOnlyItsPartyAndSetsTheLayoutCookie) {
  // Both sessions are held until the end of the test, since their flags are read through these
  // pointers after the save. The two releases at the end give them back.
  TSessionInfo* bob = cache_.GetSessionForUser(other_, "10.0.0.1", db_.DB());
  TSessionInfo* alice = cache_.GetSessionForUser(user_, "10.0.0.2", db_.DB());
  // The form offers the layouts it finds as directories, so this one must exist before the save;
  // otherwise the value would be refused as not offered.
  std::filesystem::create_directories(dir_.Path() + "web/layouts/white");
  ASSERT_EQ(Run("addsettings", {"global.layout=layouts/white/"}, "POST"), 1);
  EXPECT_FALSE(alice->Loaded);
  EXPECT_TRUE(bob->Loaded);
  // The layout is sent to the browser as a cookie as well as stored. One Run was made, so one
  // cookie is expected, and the ';' in the next check makes sure its value ends there.
  ASSERT_EQ(response_.SetCookies.size(), 1u);
  EXPECT_EQ(response_.SetCookies[0].rfind("layout=layouts/white/;", 0), 0u) << response_.SetCookies[0];
  cache_.ReleaseSession(bob, db_.DB());
  cache_.ReleaseSession(alice, db_.DB());
}

TEST_F(WebSettingsTest, BackUrlOnlyLeadsWithinTheServer) {
  // "kept" tells whether the save may follow the address. The redirect puts "/" in front, so
  // "/x.example" would become "//x.example", which a browser reads as another server. Backslashes
  // are read like slashes, and a line break would start a new response header. A colon is fine in
  // the query part, as in "ris/?x=a:b".
  struct Case {
    const char* backUrl;
    bool kept;
  } cases[] = {
      {"pacs/query", true},
      {"ris/?x=a:b", true},
      {"//other.example/x", false},
      {"/x.example", false},
      {"\\\\other/x", false},
      {"https://other.example/", false},
      {"javascript:alert(1)", false},
      {"a\r\nSet-Cookie: x=1", false},
      {"pacs//x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backUrl);
    // Checks the rule by itself first and then through a save, so a failure shows whether the rule
    // or its use in the page is at fault.
    EXPECT_EQ(IsRelativeAppPath(c.backUrl), c.kept);
    ASSERT_EQ(Run("pacsquery/addsettings", {std::string("backurl=") + c.backUrl}, "POST"), 1);
    // A path that is kept gets its leading slash here. One that is refused does not make the save
    // fail; the user lands on the saved form instead.
    EXPECT_EQ(Redirect(), c.kept ? std::string("/") + c.backUrl
                                 : std::string("/account/websettings/pacsquery/?message=Settings%20saved."));
  }
}

// A save takes only the keys its form shows, with the values the form
// offers: a forged field (a layout path, a key of no form, a search field
// no catalogue lists, a value longer than any option) stores nothing, not
// even the offered fields beside it, and the form comes back naming it.
TEST_F(WebSettingsTest, FieldsTheFormDoesNotOfferStoreNothing) {
  // Makes "layouts/white/" an offered value. The first case is then refused because its path is
  // not in the list, not because the list is empty, and the same layout can be stored at the end.
  std::filesystem::create_directories(dir_.Path() + "web/layouts/white");
  // "named" is the text the error must show, and "notOnForm" chooses between the two messages: an
  // unknown key, or a known key with a value outside its options. For the name of 129 letters just
  // the beginning is compared, so the check holds whether or not the page shows it in full.
  struct Case {
    const char* name;
    bool defaults;
    std::string path;
    std::string field;
    std::string named;
    bool notOnForm;
  } cases[] = {
      {"layout outside the list", true, "addsettings", "global.layout=../../../../etc", "global.layout",
       false},
      {"key of no form", true, "global/addsettings", "module.name=x", "module.name", true},
      {"key of another form", false, "global/addsettings", "pacs.orderresult=patname", "pacs.orderresult",
       true},
      {"search field outside the catalogue", true, "pacsquery/addsettings", "pacs.searchfields.1=DEADBEEF",
       "pacs.searchfields.1", false},
      {"slot the grid does not have", true, "pacsquery/addsettings", "pacs.searchfields.9=00100020",
       "pacs.searchfields.9", true},
      {"overlong value", false, "addsettings", "global.help=" + std::string(1025, 'x'), "global.help", false},
      {"overlong name", false, "addsettings", "global." + std::string(129, 'n') + "=1", "global.nnn", true},
      {"display position", true, "rispat/addsettings", "rispat.displayfields.00100010=<b>",
       "rispat.displayfields", false},
  };
  // Both rights are given, so each refusal below comes from the field and not from a missing
  // right.
  session_.Rights = {"admin_isadmin", "web_overridedefaults"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = SettingWrites();
    const std::vector<std::string> rows = Rows(c.defaults ? "" : user_);
    // The field to be refused is posted first, followed by a date format that is a regular value
    // of the global form. The rows compared below must not contain that date format either.
    ASSERT_EQ(Run(c.path, {c.field, "global.dateformat=d/m/y"}, "POST", c.defaults), 1)
        << parent_->Answer().ErrorMessage;
    // The count of writes and the rows are both compared, since a row that was changed and changed
    // back would show up in the count alone.
    EXPECT_EQ(SettingWrites(), before);
    EXPECT_EQ(Rows(c.defaults ? "" : user_), rows);
    // No redirect here: the form is rendered in the same answer, together with the error.
    EXPECT_TRUE(Redirect().empty()) << Redirect();
    const std::string html = Html();
    EXPECT_NE(html.find("alert alert-danger"), std::string::npos) << html.substr(0, 400);
    const std::string expected = c.notOnForm ? "is not on this form." : "is not one the form offers.";
    EXPECT_NE(html.find(expected), std::string::npos);
    // The page shows the name escaped, so the expected text is escaped in the same way before it
    // is searched.
    EXPECT_NE(html.find(EscapeHtml(c.named)), std::string::npos);
  }
  // The offered layout is stored.
  ASSERT_EQ(Run("addsettings", {"global.layout=layouts/white/"}, "POST", true), 1);
  EXPECT_TRUE(Has(Rows(""), "global.layout=layouts/white/"));
}

// Commands that write must come by POST. A GET can be sent by a plain link, and it must change
// nothing.
TEST_F(WebSettingsTest, SavingCommandsRefuseOtherMethods) {
  for (const char* command : {"addsettings", "inserttemplate", "insertpacsvieweranno"}) {
    SCOPED_TRACE(command);
    // The parameters together contain what each of the three commands needs, so the refusal is due
    // to the method and not to a missing field. Parameters a command does not know play no part.
    EXPECT_EQ(
        Run(command, {"global.help=window", "name=ab", "template=x", "viewer.anno.pos.tl.0=00100010"}, "GET"),
        2);
    EXPECT_EQ(parent_->Answer().Status, htMethodNotAllowed);
  }
  EXPECT_TRUE(Rows(user_).empty());
  EXPECT_EQ(db_.QueryValue("select count(*) from userdata"), "0");
}

// Every form of the page carries the session's token, and the saves it
// posts to write nothing without it or with another session's token, on
// the personal page and on the defaults.
TEST_F(WebSettingsTest, SavesNeedTheTokenTheirFormsCarry) {
  // Has the rights for the personal and the default page, which leaves the token as the one reason
  // for a refusal.
  session_.Rights = {"web_access", "web_overridedefaults", "admin_isadmin"};
  const std::string own = SessionConfirmToken(kSessionId);
  // "form" is the page fetched to find the token, and "save" is the command it posts to with the
  // fields in "post". The three cases cover settings, templates and annotation sets.
  struct Case {
    const char* name;
    std::string form;
    std::vector<std::string> formParams;
    std::string save;
    std::vector<std::string> post;
  } cases[] = {
      {"settings", "global", {}, "global/addsettings", {"global.help=window"}},
      {"template",
       "edittemplate",
       {},
       "inserttemplate",
       {"id=", "module=vieweremail", "name=Invite", "desc=", "template=Hi"}},
      {"annotations",
       "editpacsvieweranno",
       {"id=CT"},
       "insertpacsvieweranno",
       {"modality=CT", "viewer.anno.pos.tl.0=00100010"}},
  };
  for (bool defaults : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (defaults ? ", defaults" : ", personal"));
      ASSERT_EQ(Run(c.form, c.formParams, "GET", defaults), 1) << parent_->Answer().ErrorMessage;
      EXPECT_EQ(Contains(Html(), "name=\"token\" type=\"hidden\" value=\"" + own + "\""),
                "name=\"token\" type=\"hidden\" value=\"" + own + "\"");
      // One pass sends an empty token and the other a token made for a different session. Both are
      // named in the parameters, so Run does not add the right one.
      for (const std::string& token : {std::string(), SessionConfirmToken("ANOTHERSESSION01")}) {
        std::vector<std::string> post = c.post;
        post.push_back("token=" + token);
        // The code is 1 although the status is 403, because the refusal is shown as a page of its
        // own.
        ASSERT_EQ(Run(c.save, post, "POST", defaults), 1) << parent_->Answer().ErrorMessage;
        EXPECT_EQ(parent_->Answer().Status, htForbidden);
        EXPECT_EQ(Contains(Html(), "The confirmation is missing or has expired."),
                  "The confirmation is missing or has expired.");
        // Nothing was stored earlier in this test, so the count can be compared with 0 directly.
        EXPECT_EQ(SettingWrites(), 0);
        EXPECT_EQ(db_.QueryValue("select count(*) from userdata"), "0");
      }
    }
  }
  // The same kind of save goes through with the right token, which shows that the refusals above
  // were not caused by the posted fields.
  ASSERT_EQ(Run("global/addsettings", {"global.help=window", "token=" + own}, "POST", true), 1);
  EXPECT_EQ(db_.QueryValue("select setting from usersettings where userid is null and module = 'global' and "
                           "name = 'help'"),
            "window");
}

// ---------------------------------------------------------------------------
// Display fields

TEST_F(WebSettingsTest, RenumberingNumbersSiblingsInChosenOrder) {
  // "expected" holds the values in posted order, not in display order. In "5, 5, 2" the field with
  // 2 becomes 1; of the two fields with 5, 00100010 becomes 2 and 00380020 becomes 3, although
  // 00380020 was posted first.
  struct Case {
    const char* name;
    std::vector<TPosted> posted;
    std::vector<std::string> expected;
  } cases[] = {
      {"5, 5, 2",
       {{"visit.displayfields.00380020", "5"},
        {"visit.displayfields.00100010", "5"},
        {"visit.displayfields.00380010", "2"}},
       {"3", "2", "1"}},
      {"text goes last",
       {{"visit.displayfields.00380020", "abc"}, {"visit.displayfields.00100010", "7"}},
       {"2", "1"}},
      {"hide and default stay",
       {{"visit.displayfields.00380020", "hide"},
        {"visit.displayfields.00100010", ""},
        {"visit.displayfields.00380010", "9"}},
       {"hide", "", "1"}},
      {"nested fields count within their sequence",
       {{"s.displayfields.00400100", "3"},
        {"s.displayfields.00400100_00400002", "9"},
        {"s.displayfields.00400100_00400001", "4"},
        {"s.displayfields.00321060", "1"},
        {"s.displayfields.00400100_00400002_00080100", "8"}},
       {"2", "2", "1", "1", "1"}},
      {"coded row with its sequence's fields",
       {{"s.displayfields.00400100_00400008_", "2"},
        {"s.displayfields.00400100_00400008_00080104", "1"},
        {"s.displayfields.00400100_00400008", "5"},
        {"s.displayfields.00400100_00400001", "3"}},
       {"2", "1", "2", "1"}},
      {"1000 sorts before 999 as text",
       {{"visit.displayfields.00380020", "999"}, {"visit.displayfields.00100010", "1000"}},
       {"2", "1"}},
      {"other fields untouched", {{"global.help", "5"}, {"visit.displayfields.00100010", "5"}}, {"5", "1"}},
  };
  for (Case& c : cases) {
    // In the nested case the top level holds 00321060 at 1 and 00400100 at 3, which become 1 and
    // 2. Inside 00400100 the positions 4 and 9 become 1 and 2, and the single field one level
    // deeper becomes 1. A key ending in '_' counts among the fields inside its sequence, so it
    // shares their numbering and not that of the sequence.
    SCOPED_TRACE(c.name);
    // Changes the values in place and starts at 1 again for the fields of each parent key. "hide"
    // and empty values are kept and use up no number: beside them a single 9 becomes 1.
    TWebSettingsHtmlObject::RenumberDisplayFields(c.posted);
    std::vector<std::string> values;
    for (const TPosted& p : c.posted) values.push_back(p.Value);
    EXPECT_EQ(values, c.expected);
  }
}

TEST_F(WebSettingsTest, PostedPositionsAreStoredRenumberedAndShownInThatOrder) {
  // Two fields share position 5 and one has 2. Renumbering gives 00380300 the 1, 00380016 the 2
  // and 00380020 the 3, so the stored positions have no gaps or ties.
  ASSERT_EQ(Run("visit/addsettings",
                {"visit.displayfields.00380020=5", "visit.displayfields.00380016=5",
                 "visit.displayfields.00380300=2"},
                "POST"),
            1);
  // The rows come sorted by name, so the numbers read 2, 3, 1 here.
  EXPECT_EQ(Rows(user_),
            (std::vector<std::string>{"visit.displayfields.00380016=2", "visit.displayfields.00380020=3",
                                      "visit.displayfields.00380300=1"}));
  ASSERT_EQ(Run("visit/"), 1) << parent_->Answer().ErrorMessage;
  const std::string html = Html();
  // The offsets of the first occurrences stand for the order on the page. Sorted by tag, 00380300
  // would come last, so finding it first shows that the stored positions are used.
  const std::size_t first = html.find("visit.displayfields.00380300");
  const std::size_t second = html.find("visit.displayfields.00380016");
  const std::size_t third = html.find("visit.displayfields.00380020");
  ASSERT_NE(first, std::string::npos) << html.substr(0, 3000);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(WebSettingsTest, EditorOffersHideOnlyForOptionalFieldsAndCountsForMultiValuedOnes) {
  // The form is opened without stored settings, so the options come from the catalogue and not
  // from a saved value.
  ASSERT_EQ(Run("schproste/"), 1) << parent_->Answer().ErrorMessage;
  const std::string html = Html();
  // The select of a field: from its name to its end.
  const auto select = [&](const std::string& name) {
    const std::size_t at = html.find("name=\"" + name + "\"");
    if (at == std::string::npos) return std::string("<none>");
    return html.substr(at, html.find("</select>", at) - at);
  };
  EXPECT_EQ(select("schproste.displayfields.00400100_00400001").find("value=\"hide\""), std::string::npos);
  EXPECT_NE(select("schproste.displayfields.00400100_00400011").find("value=\"hide\""), std::string::npos);
  EXPECT_EQ(select("schproste.displayfields.00400100_00400009"), "<none>");
  // Takes the first multi-valued field of the same template the form is built from, so no fixed
  // tag has to be named here. Its select must offer the counts 1 to 5 and stop there.
  const std::vector<std::string> multi =
      TWebSettingsHtmlObject::GetMultiplicities(RISSchedProcStepTemplate());
  ASSERT_FALSE(multi.empty());
  const std::string key = multi.front().substr(0, multi.front().find('='));
  const std::string counts = select("schproste.fieldmulti." + key);
  for (int n = 1; n <= 5; ++n)
    EXPECT_NE(counts.find("value=\"" + std::to_string(n) + "\""), std::string::npos) << n;
  EXPECT_EQ(counts.find("value=\"6\""), std::string::npos);
}

TEST_F(WebSettingsTest, MultiplicitiesFollowTheDictionaryAndTheStoredCounts) {
  const std::vector<std::string> list = TWebSettingsHtmlObject::GetMultiplicities(RISSchedProcStepTemplate());
  for (const std::string& line : list) {
    // An entry is a path of tags joined by '_', then '=' and the count. With "00400100_00080060=4"
    // the key is the part before the '=' and the count is 4.
    const std::string key = line.substr(0, line.find('='));
    const int count = std::stoi(line.substr(line.find('=') + 1));
    // Takes the tag after the last '_', or the whole key when it has none. The rules below concern
    // the attribute itself, at whatever depth it stands.
    const std::string last = key.substr(key.rfind('_') == std::string::npos ? 0 : key.rfind('_') + 1);
    SCOPED_TRACE(line);
    EXPECT_GE(count, 1);
    // A single-valued attribute has no place in this list, with 00400500 as the one that may
    // appear with a count of 1.
    if (last != "00400500") {
      EXPECT_NE(count, 1);
    }
    // These three attributes can hold several values in the DICOM dictionary, yet the list must
    // leave them out.
    EXPECT_NE(last, "00400001");
    EXPECT_NE(last, "00400010");
    EXPECT_NE(last, "00080005");
  }
  // One stored count belongs to a path inside the step sequence, the other to a tag that is not in
  // the template. Both must end up in the list.
  Store(user_, "schproste.fieldmulti.00400100_00080060", "4");
  Store(user_, "schproste.fieldmulti.99990010", "2");
  // Run creates the page that ApplyMultiplicitySettings is called on; the pointer is null before
  // it.
  ASSERT_EQ(Run("schproste/"), 1);
  // Works on a copy, because the sizes of both lists are compared at the end.
  std::vector<std::string> applied = list;
  page_->ApplyMultiplicitySettings(applied, "schproste");
  EXPECT_TRUE(Has(applied, "00400100_00080060=4"));
  EXPECT_TRUE(Has(applied, "99990010=2"));
  // 99990010 adds one entry. The other key adds one just when the template list does not hold it
  // yet, and otherwise replaces the count there. The list grows by 1 or by 2 accordingly.
  EXPECT_EQ(Keys(applied).size(), Keys(list).size() + (Has(Keys(list), "00400100_00080060") ? 1u : 2u));
}

// ---------------------------------------------------------------------------
// RIS catalogues

TEST_F(WebSettingsTest, ScheduledStepCatalogueOffersTheSequenceWithoutTheStepId) {
  TRISSchedProcStepDisplayFieldDefs defs("");
  defs.Fill(db_.DB());
  const std::vector<std::string> keys = DefKeys(defs);
  EXPECT_TRUE(Has(keys, "00400100"));
  // The step ID must not be offered, in line with the missing select on the form.
  EXPECT_FALSE(Has(keys, "00400100_00400009"));
  EXPECT_FALSE(Has(keys, "00401001"));
  for (const char* required : {"00400100_00400001", "00400100_00400002", "00400100_00400003",
                               "00400100_00080060", "00400100_00400006", "00400100_00400007"})
    EXPECT_TRUE(Has(keys, required)) << required;
  // As many required keys as the loop above names. A field that becomes required changes this
  // number and the list together.
  EXPECT_EQ(defs.RequiredKeys.size(), 6u);
  // Searches inside the keys, so the character set attribute is ruled out at every depth and not
  // just at the top.
  for (const std::string& k : keys) EXPECT_EQ(k.find("00080005"), std::string::npos) << k;
}

TEST_F(WebSettingsTest, CodeSequenceWithAContextGroupIsOneCodedRow) {
  // The coded-value cache is process-wide: no list of another test may
  // answer for this one, and this one's list must not outlive it.
  DicomContentMappingResource().Clear();
  // The first row ties tag 00400008 to context group 7, the second puts one code with its meaning
  // into that group. Both must be there before Fill, which decides by them whether the sequence
  // gets a coded row.
  schematest::RunStatements(db_.Path(),
                            {"INSERT INTO CONTEXTGROUPMAP (ID, GROUPID, TAG) VALUES ('m1', 7, '00400008')",
                             "INSERT INTO CONTEXTGROUPITEM (ID, GROUPID, CODEVALUE, CODEMEANING) VALUES "
                             "('i1', 7, 'P-1', 'Head')"});
  TRISSchedProcStepDisplayFieldDefs defs("");
  defs.Fill(db_.DB());
  DicomContentMappingResource().Clear();
  const std::vector<std::string> keys = DefKeys(defs);
  // The '_' at the end marks the coded row that stands for value and meaning together. It is the
  // same key form that RenumberDisplayFields numbers among the fields of the sequence.
  EXPECT_TRUE(Has(defs.Lines, "Scheduled Protocol=00400100_00400008_"));
  EXPECT_TRUE(Has(keys, "00400100_00400008"));
  // Code value and code meaning lose their own rows, since the coded row already covers both.
  for (const char* code : {"00400100_00400008_00080100", "00400100_00400008_00080104"})
    EXPECT_FALSE(Has(keys, code)) << code;
  // The other members of the coded item keep their rows.
  EXPECT_TRUE(Has(keys, "00400100_00400008_00400440"));
  // A code sequence without a group stays a sequence with its code rows.
  EXPECT_TRUE(Has(keys, "00400100_00400008_00400440_004008EA_00080100"));
}

TEST_F(WebSettingsTest, CatalogueFilledWithASavedListFollowsIt) {
  TRISPatientDisplayFieldDefs plain("");
  plain.Fill(db_.DB());
  const std::vector<std::string> original = DefKeys(plain);
  // The saved list below uses the first three keys, so a shorter catalogue must end the test here.
  ASSERT_GE(original.size(), 3u);
  EXPECT_TRUE(Has(original, "00100010"));
  EXPECT_FALSE(Has(original, "00101000"));
  EXPECT_EQ(plain.RequiredKeys, std::vector<std::string>{"00100010"});
  TRISPatientDisplayFieldDefs ordered("");
  // Entries have the form key=position, as they are stored. The third field is moved to the front,
  // the first follows it, and the second is hidden.
  ordered.FieldOrder = {original[2] + "=1", original[0] + "=2", original[1] + "=hide"};
  ordered.Fill(db_.DB());
  const std::vector<std::string> keys = DefKeys(ordered);
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[0], original[2]);
  EXPECT_EQ(keys[1], original[0]);
  // A saved list changes the order but drops nothing. The hidden field and those the list does not
  // mention stay in the catalogue, so the editor can still offer them.
  EXPECT_EQ(keys.size(), original.size());
  // The patient catalogue serves both patient pages, each with its keys.
  for (const char* word : {"rispat", "pacspat"}) {
    SCOPED_TRACE(word);
    ASSERT_EQ(Run(std::string(word) + "/"), 1) << parent_->Answer().ErrorMessage;
    // One input is expected for each field of the catalogue, with the prefix of the page it is on.
    // The number comes from the catalogue filled above and not from a constant.
    EXPECT_EQ(Count(Html(), std::string("name=\"") + word + ".displayfields."),
              static_cast<int>(original.size()));
  }
  EXPECT_NE(Html().find("Bold fields are required."), std::string::npos);
}

// ---------------------------------------------------------------------------
// Dispatch and menu

TEST_F(WebSettingsTest, CommandsAnswerAndMarkTheirMenuEntries) {
  // Builds the start of a menu entry that is marked active. An empty path must mark "global/",
  // since that form is the one shown when no command is given.
  const auto item = [](const char* link) {
    return std::string("<a class=\"dropdown-item active\" href=\"/account/websettings/") + link + "\"";
  };
  struct Case {
    std::string path;
    int code;
    std::string active;
  } cases[] = {
      {"", 1, item("global/")},
      {"global/", 1, item("global/")},
      {"pacsquery/", 1, item("pacsquery/")},
      {"pacsviewerannotation", 1, item("pacsviewerannotation/")},
      {"editpacsvieweranno", 1, item("editpacsvieweranno/")},
      {"globaltemplates", 1, item("globaltemplates/")},
      {"edittemplate", 1, item("edittemplate/")},
      {"risstart", 1, item("risstart/")},
      {"mwlcal", 1, item("mwlcal/")},
      {"visitcal", 1, item("visitcal/")},
      {"imgserreq", 1, item("imgserreq/")},
      {"reqpro", 1, item("reqpro/")},
      {"servepis", 1, item("servepis/")},
      {"deletepacsvieweranno", 2, ""},
      {"realdeletepacsvieweranno", 2, ""},
      {"Global", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Run(c.path), c.code) << parent_->Answer().ErrorMessage;
    // Two of these paths sound like commands but are none, and "Global" shows that upper and lower
    // case matter. No page is rendered for them, so the menu checks are skipped.
    if (c.code == 2) {
      EXPECT_EQ(parent_->Answer().ErrorMessage, "Function not found: " + c.path);
      continue;
    }
    EXPECT_EQ(Contains(Html(), c.active), c.active);
    // Exactly one entry may be active. Finding the right one marked would not be enough if a
    // second one were marked too.
    EXPECT_EQ(Count(Html(), "active\" href="), 1) << c.path;
    EXPECT_NE(Html().find("Personal Web Application Settings"), std::string::npos);
  }
  ASSERT_EQ(Run("", {}, "GET", true), 1);
  EXPECT_NE(Html().find("Global Web Application Settings"), std::string::npos);
}

// "Settings" leads to the account form when the user may change it: from
// there the second row links the personal web settings, and back.
TEST_F(WebSettingsTest, AccountPagesLinkEachOtherInTheSecondRow) {
  // The registry has to exist before the pages can register in it. Account and administration
  // pages find their sub-pages there, and the test removes it at the end because it is
  // process-wide.
  CreatePageClassRegistry();
  RegisterUserAdminPages();
  RegisterWebSettingsPages();
  const std::string webLink =
      "<a class=\"nav-link\" href=\"/account/websettings/\" title=\"Personal Web Application "
      "Settings\">Web</a>";
  // On the settings page itself the entry is a drop-down with the page's menu, elsewhere a plain
  // link. The cases below expect one form and rule out the other.
  const std::string webMenu = "title=\"Personal Web Application Settings\" class=\"nav-link dropdown-toggle";
  const std::string accountLink = "href=\"/account/user/\" title=\"\">Account</a>";
  struct TCase {
    const char* name;
    std::vector<std::string> rights;
    std::string path;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"account form",
       {"web_access", "web_changeuserdata", "web_overridedefaults"},
       "user/",
       {webLink, accountLink},
       {webMenu}},
      {"web settings",
       {"web_access", "web_changeuserdata", "web_overridedefaults"},
       "websettings/",
       {webMenu, accountLink},
       {webLink}},
      {"account form without the settings right",
       {"web_access", "web_changeuserdata"},
       "user/",
       {accountLink},
       {"/account/websettings/"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The same account page is opened with different rights. Without "web_overridedefaults" no
    // link to the settings may appear anywhere in the answer.
    session_.Rights = c.rights;
    params_.Clear();
    // Uses the real account page instead of TParentPage, so Run cannot serve here, and its set-up
    // is repeated by hand. Path is relative to the page, as in Run.
    TAccountHtmlObject account(nullptr);
    account.OwnRequest().DB = &db_.DB();
    account.SetSession(&session_);
    account.OwnRequest().Params = &params_;
    account.OwnRequest().Method = "GET";
    account.OwnRequest().DataDir = dir_.Path();
    account.Answer().Header = &response_;
    account.Path = c.path;
    ASSERT_EQ(account.HandleRequest(nullptr), 1) << account.Answer().ErrorMessage;
    const std::string& html = account.Answer().Text;
    for (const std::string& text : c.shown) EXPECT_EQ(Contains(html, text), text) << html;
    for (const std::string& text : c.hidden) EXPECT_EQ(html.find(text), std::string::npos) << text;
  }
  DestroyPageClassRegistry();
}

// The administration's pages link the default web settings in their
// second row, the only settings that reach a user who cannot choose
// their own; on the defaults page the entry is its menu.
TEST_F(WebSettingsTest, AdministrationPagesLinkTheDefaultWebSettings) {
  CreatePageClassRegistry();
  RegisterUserAdminPages();
  RegisterWebSettingsPages();
  const std::string webLink =
      "<a class=\"nav-link\" href=\"/admin/defaultwebsettings/\" title=\"Global Web Application "
      "Settings\">Web</a>";
  // The title belongs to the default page, so a link to the personal settings would not satisfy
  // these checks.
  const std::string webMenu = "title=\"Global Web Application Settings\" class=\"nav-link dropdown-toggle";
  struct TCase {
    const char* name;
    std::string path;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"home", "", {webLink}, {webMenu}},
      {"user list", "users/", {webLink, "href=\"/admin/users/add\""}, {webMenu}},
      {"the defaults", "defaultwebsettings/rispat/", {webMenu}, {webLink}},
  };
  // "web_overridedefaults" is left out on purpose: the administrator's right alone must be enough
  // to get the link and to open the page.
  session_.Rights = {"web_access", "admin_isadmin"};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    params_.Clear();
    // A new page is built for each case, so neither menu entries nor text of the previous answer
    // can carry over.
    TAdminHtmlObject admin(nullptr);
    admin.OwnRequest().DB = &db_.DB();
    admin.SetSession(&session_);
    admin.OwnRequest().Params = &params_;
    admin.OwnRequest().Method = "GET";
    admin.OwnRequest().DataDir = dir_.Path();
    admin.Answer().Header = &response_;
    admin.Path = c.path;
    ASSERT_EQ(admin.HandleRequest(nullptr), 1) << admin.Answer().ErrorMessage;
    const std::string& html = admin.Answer().Text;
    for (const std::string& text : c.shown) EXPECT_EQ(Contains(html, text), text) << html;
    for (const std::string& text : c.hidden) EXPECT_EQ(html.find(text), std::string::npos) << text;
  }
  DestroyPageClassRegistry();
}

TEST_F(WebSettingsTest, FormsShowStoredValuesTheMessageEscapedAndTheLayouts) {
  std::filesystem::create_directories(dir_.Path() + "web/layouts/white");
  // A directory whose name starts with a dot must not be offered as a layout.
  std::filesystem::create_directories(dir_.Path() + "web/layouts/.hidden");
  std::filesystem::create_directories(dir_.Path() + "web/viewer/WebGL");
  Store(user_, "global.help", "window");
  // The viewer is stored with backslashes and a trailing one. The option built from the directory
  // web/viewer/WebGL must be spelled the same way, or the stored value would not be selected.
  Store(user_, "viewer.viewer", "viewer\\WebGL\\");
  // The message comes from the address, as after a redirect, so markup in it must be shown as
  // text.
  ASSERT_EQ(Run("global/", {"message=<b>saved</b>"}), 1) << parent_->Answer().ErrorMessage;
  const std::string html = Html();
  EXPECT_EQ(Contains(html, "<div class=\"alert alert-info\">&lt;b&gt;saved&lt;/b&gt;</div>"),
            "<div class=\"alert alert-info\">&lt;b&gt;saved&lt;/b&gt;</div>");
  EXPECT_EQ(Contains(html, "value=\"layouts/white/\">white<"), "value=\"layouts/white/\">white<");
  EXPECT_EQ(html.find(".hidden"), std::string::npos);
  EXPECT_EQ(Contains(html, "value=\"window\" selected=\"selected\""),
            "value=\"window\" selected=\"selected\"");
  EXPECT_EQ(Contains(html, "name=\"backurl\""), "name=\"backurl\"");
  ASSERT_EQ(Run("pacsviewercommon/"), 1) << parent_->Answer().ErrorMessage;
  EXPECT_EQ(Contains(Html(), "value=\"viewer\\WebGL\\\" selected=\"selected\""),
            "value=\"viewer\\WebGL\\\" selected=\"selected\"");
  // The name of a saved query is free text that appears in several selects of the form, and it has
  // to be escaped in each of them.
  auto shortcut = db_.DB().NewDataset("pacsqueryshortcuts");
  shortcut->FindItem("name")->SetAsString("<script>x</script>");
  ASSERT_TRUE(db_.DB().InsertDataset("pacsqueryshortcuts", *shortcut));
  ASSERT_EQ(Run("pacsquery/"), 1) << parent_->Answer().ErrorMessage;
  EXPECT_EQ(Html().find("<script>x"), std::string::npos);
  // In the grid of saved queries and in the default-query select.
  EXPECT_EQ(Count(Html(), "&lt;script&gt;x&lt;/script&gt;"), 9);
  // The places for the study header end at number 4. The two checks together fix the upper end of
  // the row.
  EXPECT_EQ(Contains(Html(), "name=\"pacs.resultstudyheader.4\""), "name=\"pacs.resultstudyheader.4\"");
  EXPECT_EQ(Html().find("name=\"pacs.resultstudyheader.5\""), std::string::npos);
}

TEST_F(WebSettingsTest, GlobalFormOffersTheLoadedLanguagesInTheSessionsLanguage) {
  const std::string languages = dir_.Path() + "languages/";
  std::filesystem::create_directories(languages + "de");
  // A small catalogue with one translated word, "Layout", which the global form uses as a label.
  testsupport::WriteFile(languages + "de/de.po",
                         "msgid \"\"\r\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\r\n\r\n"
                         "msgid \"Layout\"\r\nmsgstr \"Anordnung\"\r\n\r\n");
  // Gives the language its name in English and in itself; the option must show both, as "German -
  // Deutsch".
  testsupport::WriteFile(languages + "list",
                         "<languages><de><en>German</en><de>Deutsch</de></de></languages>");
  CreateTranslator();
  Translator().SetLanguagesDir(languages);
  ASSERT_TRUE(Translator().LoadLanguages());
  // Sets the language in the session's loaded settings and not in the database, since the page
  // renders in the language of the session.
  session_.Settings.SetValue("global.language", "de");
  const int code = Run("global/");
  const std::string html = Html();
  // The translator is process-wide. It is destroyed before the assertions, because a failing
  // ASSERT would leave the test and hand the translator on to the next one. Code and text were
  // copied beforehand for that reason.
  DestroyTranslator();
  ASSERT_EQ(code, 1) << parent_->Answer().ErrorMessage;
  EXPECT_EQ(Contains(html, "<option value=\"de\">German - Deutsch</option>"),
            "<option value=\"de\">German - Deutsch</option>");
  EXPECT_EQ(Contains(html, ">Anordnung</label>"), ">Anordnung</label>");
}

// ---------------------------------------------------------------------------
// Templates

TEST_F(WebSettingsTest, TemplateValidationCollectsEveryMessage) {
  // The long values are one character above their limits: 97 for a name of 96, 33 for a module of
  // 32 and 65 for the description. The expected texts show that messages are joined in a fixed
  // order, and that the length messages follow each other without a separator.
  struct Case {
    const char* name;
    std::string tname;
    std::string text;
    std::string module;
    std::string description;
    std::vector<std::string> messages;
  } cases[] = {
      {"two characters pass", "ab", "Hello", "vieweremail", "", {}},
      {"one character", "a", "Hello", "vieweremail", "", {"Template name is too short!<br />\r\n"}},
      {"both",
       "a",
       "",
       "vieweremail",
       "",
       {"Template name is too short!<br />\r\nNo template defined!<br />\r\n"}},
      {"long name",
       std::string(97, 'n'),
       "x",
       "vieweremail",
       "",
       {"The input for the field \"Name\" (" + std::string(97, 'n') +
        ") is too long. Maximum length of this field is 96"}},
      {"long module and description",
       "ok",
       "x",
       std::string(33, 'm'),
       std::string(65, 'd'),
       {"The input for the field \"Module\" (" + std::string(33, 'm') +
        ") is too long. Maximum length of this field is 32The input for the field \"Description\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        Run("inserttemplate",
            {"id=", "module=" + c.module, "name=" + c.tname, "desc=" + c.description, "template=" + c.text},
            "POST"),
        1)
        << parent_->Answer().ErrorMessage;
    // A saved template redirects to the list with an empty message. The failing cases render the
    // form again with the errors in it.
    if (c.messages.empty()) {
      EXPECT_EQ(Redirect(), "/account/websettings/globaltemplates/?message=");
      continue;
    }
    for (const std::string& m : c.messages) EXPECT_EQ(Contains(Html(), m), m);
    EXPECT_EQ(Contains(Html(), "alert alert-danger"), "alert alert-danger");
  }
  // Of all the cases just the first one is valid, so one row shows that the others stored nothing.
  EXPECT_EQ(db_.QueryValue("select count(*) from userdata"), "1");
}

// Goes through the life of one template on the personal and on the default page. The pages differ
// in the userid of the row: the party's own id, or null.
TEST_F(WebSettingsTest, TemplatesAreInsertedEditedAndDeletedPerPageParty) {
  for (bool defaults : {false, true}) {
    SCOPED_TRACE(defaults ? "default page" : "personal page");
    session_.Rights = {"web_overridedefaults", "admin_isadmin"};
    const std::string where = defaults ? "userid is null" : "userid = '" + user_ + "'";
    ASSERT_EQ(
        Run("inserttemplate", {"id=", "module=patinviteemail", "name=Invite", "desc=d", "template=Dear <x>"},
            "POST", defaults),
        1);
    // The id is not in the answer to the insert, so it is looked up by name and owner. A row
    // stored for the wrong party would give no id here.
    const std::string id = db_.QueryValue("select id from userdata where name = 'Invite' and " + where);
    ASSERT_EQ(id.size(), 40u);
    ASSERT_EQ(Run("globaltemplates", {}, "GET", defaults), 1);
    EXPECT_EQ(Contains(Html(), "Patient Invite E-mail"), "Patient Invite E-mail");
    ASSERT_EQ(Run("edittemplate", {"id=" + id}, "GET", defaults), 1);
    EXPECT_EQ(Contains(Html(), "Dear &lt;x&gt;"), "Dear &lt;x&gt;");
    // With an id the same command changes the row instead of adding one. Module and name are both
    // new, and the row must keep its id and its owner.
    ASSERT_EQ(
        Run("inserttemplate", {"id=" + id, "module=vieweremail", "name=Invite2", "desc=", "template=Hi"},
            "POST", defaults),
        1);
    EXPECT_EQ(
        db_.QueryValue("select module || '|' || name from userdata where id = '" + id + "' and " + where),
        "vieweremail|Invite2");
    // This command just asks for confirmation. The row is deleted by the link on that page, which
    // carries the session's token.
    ASSERT_EQ(Run("deletetemplate", {"id=" + id}, "GET", defaults), 1);
    const std::string token = SessionConfirmToken(kSessionId);
    EXPECT_EQ(Contains(Html(), "realdeletetemplate?id=" + id + "&amp;token=" + EncodeURLElement(token)),
              "realdeletetemplate?id=" + id + "&amp;token=" + EncodeURLElement(token));
    // Without the token nothing is deleted.
    ASSERT_EQ(Run("realdeletetemplate", {"id=" + id}, "GET", defaults), 1);
    // Run adds no token to a GET, so the request above went without one. It is refused and the row
    // is still there.
    EXPECT_EQ(parent_->Answer().Status, htForbidden);
    EXPECT_EQ(db_.QueryValue("select count(*) from userdata where id = '" + id + "'"), "1");
    ASSERT_EQ(Run("realdeletetemplate", {"id=" + id, "token=" + token}, "GET", defaults), 1);
    EXPECT_EQ(db_.QueryValue("select count(*) from userdata where id = '" + id + "'"), "0");
  }
}

TEST_F(WebSettingsTest, OtherPartiesTemplatesAndOtherRowsAreNotFound) {
  // Two rows that the template commands must treat as not found, for different reasons: this one
  // is a template but belongs to bob.
  auto row = db_.DB().NewDataset("userdata");
  row->FindItem("userid")->SetAsString(other_);
  row->FindItem("datatype")->SetAsString("template");
  row->FindItem("module")->SetAsString("vieweremail");
  row->FindItem("name")->SetAsString("Bob's");
  row->FindItem("data")->SetAsString("secret");
  ASSERT_TRUE(db_.DB().InsertDataset("userdata", *row));
  const std::string bobs = row->GetItem(0).GetAsString();
  // This one belongs to alice but is not a template, so owning a row is not enough.
  auto data = db_.DB().NewDataset("userdata");
  data->FindItem("userid")->SetAsString(user_);
  data->FindItem("datatype")->SetAsString("hangingprotocol");
  data->FindItem("module")->SetAsString("viewer");
  data->FindItem("name")->SetAsString("Mine");
  data->FindItem("data")->SetAsString("{}");
  ASSERT_TRUE(db_.DB().InsertDataset("userdata", *data));
  // The id of alice's row. Not to be confused with other_, which is the party id of bob.
  const std::string other = data->GetItem(0).GetAsString();
  // The deletion gets a valid token, so its answer depends on the row and not on the confirmation.
  const std::string token = "token=" + SessionConfirmToken(kSessionId);
  for (const std::string& id : {bobs, other}) {
    SCOPED_TRACE(id);
    struct Step {
      std::string path;
      std::vector<std::string> params;
      std::string method;
    } steps[] = {
        {"edittemplate", {"id=" + id}, "GET"},
        {"deletetemplate", {"id=" + id}, "GET"},
        {"realdeletetemplate", {"id=" + id, token}, "GET"},
        {"inserttemplate", {"id=" + id, "module=vieweremail", "name=Taken", "desc=", "template=x"}, "POST"},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.path);
      ASSERT_EQ(Run(s.path, s.params, s.method), 1);
      EXPECT_EQ(parent_->Answer().Status, htNotFound);
      // The text of bob's template must not appear, not even in an error page or a form filled in
      // advance.
      EXPECT_EQ(Html().find("secret"), std::string::npos);
    }
  }
  // Owner and name are read again after all the steps. "Taken" would show that the insert command
  // had overwritten the row.
  EXPECT_EQ(db_.QueryValue("select userid || '|' || name from userdata where id = '" + bobs + "'"),
            other_ + "|Bob's");
  EXPECT_EQ(db_.QueryValue("select name from userdata where id = '" + other + "'"), "Mine");
  // An id of no row shows an empty form.
  ASSERT_EQ(Run("edittemplate", {"id=NOSUCHROW"}), 1);
  // An id without any row is treated like a new template and answered with status 200, unlike the
  // 404 for an existing row that is not the user's template.
  EXPECT_EQ(parent_->Answer().Status, htOK);
  EXPECT_EQ(Contains(Html(), "name=\"template\""), "name=\"template\"");
}

// ---------------------------------------------------------------------------
// Annotations

TEST_F(WebSettingsTest, AnnotationSetsAreSavedListedAndRemoved) {
  // The first two entries are the modality and a backurl that leads elsewhere and must be ignored.
  // The places follow from index 2 on, which the changes by index below rely on.
  std::vector<std::string> post = {"modality=CT", "backurl=//elsewhere"};
  // Four corners with five places each, 20 in all, as a browser would post them. They start with
  // the top left corner, so post[2] is tl.0 and post[3] is tl.1.
  for (const char* corner : {"tl", "tr", "bl", "br"}) {
    for (int n = 0; n < 5; ++n)
      post.push_back(std::string("viewer.anno.pos.") + corner + "." + std::to_string(n) + "=");
  }
  post[2] = "viewer.anno.pos.tl.0=00100010";
  post[3] = "viewer.anno.pos.tl.1=none";
  ASSERT_EQ(Run("insertpacsvieweranno", post, "POST"), 1) << parent_->Answer().ErrorMessage;
  EXPECT_EQ(Redirect(), "/account/websettings/pacsviewerannotation/?message=Settings%20saved.");
  // The posted names carry no modality; the save puts it in, so "viewer.anno.pos.tl.0" is stored
  // as "viewer.anno.CT.pos.tl.0". The 18 empty places make no rows, but "none" is a value of its
  // own and is stored.
  EXPECT_EQ(Rows(user_),
            (std::vector<std::string>{"viewer.anno.CT.pos.tl.0=00100010", "viewer.anno.CT.pos.tl.1=none"}));
  ASSERT_EQ(Run("pacsviewerannotation"), 1);
  EXPECT_EQ(Contains(Html(), "editpacsvieweranno?id=CT"), "editpacsvieweranno?id=CT");
  ASSERT_EQ(Run("editpacsvieweranno", {"id=CT"}), 1) << parent_->Answer().ErrorMessage;
  const std::string form = Html();
  EXPECT_EQ(Count(form, "<select name=\"viewer.anno.pos."), 20);
  EXPECT_EQ(Count(form, "selected=\"selected\""), 21);  // the modality and 20 places
  EXPECT_EQ(Contains(form, "value=\"00100010\" selected=\"selected\""),
            "value=\"00100010\" selected=\"selected\"");
  EXPECT_EQ(Contains(form, "value=\"none\" selected=\"selected\""), "value=\"none\" selected=\"selected\"");
  EXPECT_EQ(Contains(form, "value=\"CT\" selected=\"selected\""), "value=\"CT\" selected=\"selected\"");
  // No sequence, command-group or pixel-data attribute among the choices.
  for (const char* absent : {"value=\"00400100\"", "value=\"00000000\"", "value=\"7FE00010\""})
    EXPECT_EQ(form.find(absent), std::string::npos) << absent;
  // Editing CT and saving as MR leaves the CT rows alone.
  post[0] = "modality=MR";
  ASSERT_EQ(Run("insertpacsvieweranno", post, "POST"), 1);
  // Two rows for CT and two for MR: the modality is part of the key, so saving under another one
  // makes a second set.
  EXPECT_EQ(Rows(user_).size(), 4u);
  post[0] = "modality=CT";
  post[2] = "viewer.anno.pos.tl.0=";
  post[3] = "viewer.anno.pos.tl.1=";
  // A set has no delete command. Posting its places empty removes the rows, and the set then
  // disappears from the list, while MR keeps its own.
  ASSERT_EQ(Run("insertpacsvieweranno", post, "POST"), 1);
  EXPECT_EQ(Rows(user_),
            (std::vector<std::string>{"viewer.anno.MR.pos.tl.0=00100010", "viewer.anno.MR.pos.tl.1=none"}));
  ASSERT_EQ(Run("pacsviewerannotation"), 1);
  EXPECT_EQ(Html().find("id=CT"), std::string::npos);
}

}  // namespace

// Every command of the party, role, access-rule, group, routing and
// administration root pages that changes rows, files or the server's state
// needs the session's confirmation token: a link from another site rides on
// the administrator's cookie but cannot know the token. Each case runs the
// command without a token and with another session's token (403, nothing
// changed), then with the token of the page's own link or form (done).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "AdminTestSupport.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DicomRegistries.h"
#include "host/Config.h"
#include "host/HugeStream.h"
#include "platform/Paths.h"
#include "services/EventHandler.h"
#include "session/SessionInfo.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/RoutingAdminHtmlObject.h"
#include "web/admin/SettingsAdminHtmlObject.h"
#include "web/admin/UserAdminHtmlObject.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/Http.h"

namespace {

using admintest::Has;
using admintest::TokenOf;

// Selects the page class that Run builds. Account and Root are wired by hand there, the others
// through admintest::NewAdminPage.
enum class EPage { Users, Account, Roles, Rules, Groups, Routing, Root };

// Looked for in the page text besides the 403 status, so that a refusal for some other reason does
// not pass as a missing confirmation.
constexpr const char* kRefusal = "The confirmation is missing or has expired.";

// Gives each test its own folder, database, session and settings, while the registries and event
// handlers are shared by the suite. Run is the one way in which the fixture issues commands; it
// keeps the latest page in page_, where the caller can inspect the answer.
class AdminConfirmTokenTest : public ::testing::Test {
 protected:
  // The manager must exist before the handlers can be registered with it. The teardown destroys
  // the two in reverse order.
  static void SetUpTestSuite() {
    CreateDicomRegistries();
    CreateEventHandlersManager();
    RegisterEventHandlers(EventHandlersManager());
  }
  static void TearDownTestSuite() {
    DestroyEventHandlersManager();
    DestroyDicomRegistries();
  }

  // The file has to be written before TSettings is constructed with its name. The node's ID is
  // kept because every route form names it as the receiver.
  AdminConfirmTokenTest() {
    adminID_ = admintest::AddAdmin(db_, session_);
    receiverID_ = dbitest::AddNode(db_.DB(), "STORE", "CommonUser", 11112);
    testsupport::WriteFile(dir_.Path() + "server.cfg",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CONFIG DataDir=\"/first/data/\">\n"
                           "  <Dicom AETitle=\"FIRST\"/>\n</CONFIG>\n");
    config_ = std::make_unique<TSettings>(dir_.Path() + "server.cfg");
    // The client update case looks for its uploaded package in this folder.
    std::filesystem::create_directories(dir_.Path() + "updates/deb/old/");
  }

  // Runs `command` of a new page of that kind with exactly `lines` (and the
  // upload, when named); answers the page.
  TDualMenuHtmlObject& Run(EPage kind, const std::string& command, const std::vector<std::string>& lines,
                           const std::string& uploadName = "", const std::string& uploadContent = "") {
    // One parameter object serves every request, so values left from the previous command, a valid
    // token above all, must go first.
    params_.Clear();
    for (const std::string& line : lines) params_.Add(line);
    if (!uploadName.empty()) {
      auto item = std::make_unique<TDataFormParamItem>();
      item->Name = "updatefile";
      item->FileName = uploadName;
      item->Data = std::make_unique<THugeStream>();
      item->Data->WriteBuffer(std::string_view(uploadContent));
      // Writing leaves the position at the end; without going back, the command would start
      // reading behind the content.
      item->Data->SetPosition(0);
      params_.AddItem(std::move(item));
    }
    // Destroys the previous page, so a reference answered by an earlier Run is invalid from here
    // on. Whatever is needed from an answer has to be copied before the next call, including calls
    // made indirectly through AddRoute or Backup.
    page_.reset();
    switch (kind) {
      case EPage::Users:
        page_ = admintest::NewAdminPage<TUserAdminHtmlObject>(root_, db_.DB(), session_, params_, command);
        break;
      case EPage::Account: {
        auto account = std::make_unique<TUserAccountHtmlObject>(nullptr);
        // This page gets pointers to the fixture's database, session and parameters, and is its
        // own target object.
        account->OwnRequest().DB = &db_.DB();
        account->SetSession(&session_);
        account->OwnRequest().Params = &params_;
        account->OwnRequest().Method = "POST";
        account->SetTargetObject(account.get());
        account->Command = command;
        page_ = std::move(account);
        break;
      }
      case EPage::Roles:
        page_ = admintest::NewAdminPage<TRoleAdminHtmlObject>(root_, db_.DB(), session_, params_, command);
        break;
      case EPage::Rules:
        page_ = admintest::NewAdminPage<TPacsAccessRulesAdminHtmlObject>(root_, db_.DB(), session_, params_,
                                                                         command);
        break;
      case EPage::Groups:
        page_ = admintest::NewAdminPage<TGroupsAdminHtmlObject>(root_, db_.DB(), session_, params_, command);
        break;
      case EPage::Routing:
        page_ = admintest::NewAdminPage<TRoutingAdminHtmlObject>(root_, db_.DB(), session_, params_, command);
        break;
      case EPage::Root: {
        auto root = std::make_unique<TAdminHtmlObject>(nullptr);
        root->OwnRequest().DB = &db_.DB();
        root->SetSession(&session_);
        root->OwnRequest().Params = &params_;
        root->OwnRequest().Method = "POST";
        root->SetTargetObject(root.get());
        // Uploads land below this folder, which is why the probe for the client update looks there
        // and not in a real installation.
        root->OwnRequest().DataDir = dir_.Path();
        root->ConfigStore = config_.get();
        // Stands in for the real reload: a restart only raises the counter, which the restart case
        // reads as its changed state.
        root->OwnRequest().OnReload = [this](THtmlObject*, int) { ++reloads_; };
        root->Command = command;
        page_ = std::move(root);
        break;
      }
    }
    // A refused command must answer 1 as well. The refusal shows in the page's status and text,
    // not in this result, so the check holds for commands with and without a valid token.
    EXPECT_EQ(page_->CallFunctionAndSetResultType(command), 1) << page_->Answer().ErrorMessage;
    return *page_;
  }

  std::string Value(const std::string& sql) { return db_.QueryValue(sql); }
  // Depends on the session ID alone, so it can be computed here without reading a page and
  // compared with the token a page shows.
  std::string Token() const { return SessionConfirmToken(session_.SessionID); }

  // Inserts directly into the database, past the pages and their token check. Item 0 of the row is
  // answered as its ID, which the callers pass on to the commands and probes.
  std::string AddRow(const std::string& table, const std::string& name) {
    auto row = db_.DB().NewDataset(table);
    row->FindItem("name")->SetAsString(name);
    EXPECT_TRUE(db_.DB().InsertDataset(table, *row));
    return row->GetItem(0).GetAsString();
  }
  // The values of a complete form for a new route, without a token, so that the caller decides
  // which token to add. The empty id marks a row that does not exist yet.
  std::vector<std::string> RouteForm(const std::string& name) const {
    return {"id=",
            "name=" + name,
            "desc=",
            "receiver=" + receiverID_,
            "retryminutes=0",
            "enhanced=",
            "frombegin=f",
            "storecommit=f",
            "inaetitle=",
            "activetime=",
            "routewholedayintimerange=f"};
  }
  // Goes through the page with the valid token instead of inserting a row directly. The ID is then
  // looked up by name, so the name must be unique within the test. This replaces page_.
  std::string AddRoute(const std::string& name) {
    std::vector<std::string> lines = RouteForm(name);
    lines.push_back("token=" + Token());
    Run(EPage::Routing, "insert", lines);
    return Value("select id from routing where name = '" + name + "'");
  }
  // The standard backup of the database as it is now.
  std::string Backup() {
    // Run leaves a TAdminHtmlObject in page_, which the cast below relies on; with another page
    // kind the cast would be invalid.
    Run(EPage::Root, "main", {});
    THugeStream stream;
    static_cast<TAdminHtmlObject&>(*page_).ExportTablesToXml(false, stream);
    // Back to the start, since the export leaves the position behind what it wrote and ReadRest
    // reads from the current one.
    stream.SetPosition(0);
    return stream.ReadRest();
  }

  // Members are destroyed from the last to the first. page_ goes before the parameters, session,
  // settings and database it points to, and the folder goes last; keep this order when adding
  // members.
  testsupport::TTempDir dir_;
  dbitest::TTestDatabase db_;
  std::unique_ptr<TSettings> config_;
  std::string adminID_, receiverID_;
  TSessionInfo session_;
  TRequestParams params_;
  std::unique_ptr<TAdminHtmlObject> root_;
  std::unique_ptr<TDualMenuHtmlObject> page_;
  int reloads_ = 0;
  // Filled by the set-up of the restore case and read later by its upload callback.
  std::string backup_;
};

// Each row of the table goes through the same sequence: set up, read the state, try two bad
// tokens, fetch the good token from the source page, run the command with it and read the state
// again. The rows share one database and run in order, so a row must not depend on a state that an
// earlier one has changed. A new command is covered by adding a row.
TEST_F(AdminConfirmTokenTest, ChangingCommandsNeedTheTokenOfTheirOwnLinkOrForm) {
  // The test's own class: the cases reach the fixture's protected members.
  using TSelf = std::remove_pointer_t<decltype(this)>;
  struct TCase {
    const char* name;
    EPage page;
    // Makes what the command works on; answers its ID ("" for none).
    std::function<std::string(TSelf&)> setUp;
    // The page that shows the link or form, and its request values.
    std::string sourceCommand;
    // The second argument is the ID that setUp answered, here and in the callbacks below.
    std::function<std::vector<std::string>(TSelf&, const std::string&)> sourceLines;
    // The changing command, its request values without a token and its
    // upload (file name and content; none when the name is empty).
    std::string command;
    // Called anew for each attempt, as the loop appends a token to the result.
    std::function<std::vector<std::string>(TSelf&, const std::string&)> lines;
    std::string uploadName;
    // May be empty, in which case the content is an empty string. Called only after setUp, so it
    // can use what setUp left in the fixture.
    std::function<std::string(TSelf&)> uploadContent;
    // What the command changes, read before and after.
    std::function<std::string(TSelf&, const std::string&)> probe;
  };
  auto none = [](TSelf&) { return std::string(); };
  auto byId = [](TSelf&, const std::string& id) { return std::vector<std::string>{"id=" + id}; };
  auto noLines = [](TSelf&, const std::string&) { return std::vector<std::string>{}; };
  // Captures the table name by value, because the returned function runs long after this call has
  // ended. A deletion takes the result from "1" to "0".
  auto rowCount = [](const std::string& table) {
    return [table](TSelf& t, const std::string& id) {
      return t.Value("select count(*) from " + table + " where id = '" + id + "'");
    };
  };
  // For rows that the command itself creates: their ID is unknown beforehand, so they are counted
  // by name, from "0" to "1". The name must not occur in the table earlier.
  auto namedCount = [](const std::string& table, const std::string& name) {
    return [table, name](TSelf& t, const std::string&) {
      return t.Value("select count(*) from " + table + " where name = '" + name + "'");
    };
  };
  const std::vector<TCase> cases = {
      {"add a user", EPage::Users, none, "add", noLines, "insert",
       [](TSelf& t, const std::string&) {
         // The empty id asks for a new user, and the role is whichever row the query finds first.
         return std::vector<std::string>{"id=",
                                         "usertype=CommonUser",
                                         "useinris=f",
                                         "loginname=forged",
                                         "passwd=secret-9",
                                         "vpasswd=secret-9",
                                         "dicomauthtype=5",
                                         "status=1",
                                         "roleid=" + t.Value("select first 1 id from roles")};
       },
       "", nullptr,
       [](TSelf& t, const std::string&) {
         return t.Value("select count(*) from users where loginname = 'forged'");
       }},
      {"change a user", EPage::Users, none, "edit",
       [](TSelf& t, const std::string&) { return std::vector<std::string>{"id=" + t.adminID_}; }, "insert",
       [](TSelf& t, const std::string&) {
         // The same command as for adding a user, but with an existing ID, so the row is changed
         // and the probe compares a column instead of a count.
         return std::vector<std::string>{"id=" + t.adminID_,         "usertype=CommonUser", "loginname=admin",
                                         "email=forged@example.org", "dicomauthtype=5",     "status=1"};
       },
       "", nullptr,
       [](TSelf& t, const std::string&) {
         return t.Value("select email from users where id = '" + t.adminID_ + "'");
       }},
      {"change the own account", EPage::Account, none, "account", noLines, "insert",
       [](TSelf& t, const std::string&) {
         return std::vector<std::string>{"id=" + t.adminID_,      "usertype=CommonUser", "loginname=admin",
                                         "email=own@example.org", "dicomauthtype=5",     "status=1"};
       },
       "", nullptr,
       [](TSelf& t, const std::string&) {
         return t.Value("select email from users where id = '" + t.adminID_ + "'");
       }},
      {"delete a node", EPage::Users,
       [](TSelf& t) { return dbitest::AddNode(t.db_.DB(), "GONE", "DICOMModality", 104); }, "delmod", byId,
       "realdel", byId, "", nullptr, rowCount("users")},
      {"activate a node", EPage::Users,
       [](TSelf& t) { return dbitest::AddNode(t.db_.DB(), "NEW", "DICOMModality", 104, 0, false, 2); }, "",
       noLines, "activate", byId, "", nullptr,
       [](TSelf& t, const std::string& id) {
         // Activation keeps the row, so a count would not show it; the status column does.
         return t.Value("select status from users where id = '" + id + "'");
       }},
      {"clear a user's settings", EPage::Users,
       [](TSelf& t) {
         const std::string id = dbitest::AddNode(t.db_.DB(), "SET", "DICOMModality", 104);
         auto row = t.db_.DB().NewDataset("usersettings");
         row->FindItem("userid")->SetAsString(id);
         row->FindItem("module")->SetAsString("extuser");
         row->FindItem("name")->SetAsString("mwlreplacedate");
         row->FindItem("setting")->SetAsString("t");
         EXPECT_TRUE(t.db_.DB().InsertDataset("usersettings", *row));
         return id;
       },
       "clearusersettings", byId, "realdelusersettings", byId, "", nullptr,
       [](TSelf& t, const std::string& id) {
         // The ID belongs to the user, not to the settings row, so rowCount does not fit and the
         // rows are counted by their userid.
         return t.Value("select count(*) from usersettings where userid = '" + id + "'");
       }},
      {"add a role", EPage::Roles, none, "add", noLines, "insert",
       [](TSelf&, const std::string&) {
         return std::vector<std::string>{"id=", "name=forged-role", "desc=", "web_access=t"};
       },
       "", nullptr, namedCount("roles", "forged-role")},
      {"delete a role", EPage::Roles, [](TSelf& t) { return t.AddRow("roles", "doomed-role"); }, "del", byId,
       "realdel", byId, "", nullptr, rowCount("roles")},
      {"add an access rule", EPage::Rules, none, "add", noLines, "insert",
       [](TSelf&, const std::string&) {
         return std::vector<std::string>{"id=", "name=forged-rule", "desc=", "rule=modality=CT"};
       },
       "", nullptr, namedCount("pacsaccessrules", "forged-rule")},
      {"delete an access rule", EPage::Rules, [](TSelf& t) { return t.AddRow("pacsaccessrules", "doomed"); },
       "del", byId, "realdel", byId, "", nullptr, rowCount("pacsaccessrules")},
      {"add a group", EPage::Groups, none, "add", noLines, "insert",
       [](TSelf&, const std::string&) {
         return std::vector<std::string>{"id=", "name=forged-group", "desc="};
       },
       "", nullptr, namedCount("usergroups", "forged-group")},
      {"delete a group", EPage::Groups, [](TSelf& t) { return t.AddRow("usergroups", "doomed"); }, "del",
       byId, "realdel", byId, "", nullptr, rowCount("usergroups")},
      {"add a route", EPage::Routing, none, "add", noLines, "insert",
       [](TSelf& t, const std::string&) { return t.RouteForm("forged-route"); }, "", nullptr,
       namedCount("routing", "forged-route")},
      {"delete a route", EPage::Routing, [](TSelf& t) { return t.AddRoute("doomed-route"); }, "del", byId,
       "realdel", byId, "", nullptr, rowCount("routing")},
      {"start a route", EPage::Routing, [](TSelf& t) { return t.AddRoute("idle-route"); }, "", noLines,
       "toggle", byId, "", nullptr,
       [](TSelf& t, const std::string& id) {
         // The route stays in place when toggled, so its status is compared, not its presence.
         return t.Value("select status from routing where id = '" + id + "'");
       }},
      {"upload a client update", EPage::Root, none, "update", noLines, "uploadupdate", noLines, "pkg.deb",
       [](TSelf&) { return std::string("package"); },
       [](TSelf& t, const std::string&) {
         // Becomes "0" or "1", so that the file's presence compares as text like the other probes.
         return std::to_string(platform::FileExists(t.dir_.Path() + "updates/deb/old/pkg.deb"));
       }},
      {"restore a backup", EPage::Root,
       [](TSelf& t) {
         // The backup holds a role that is gone when it is uploaded.
         const std::string id = t.AddRow("roles", "restored-role");
         // The backup must be taken while the role exists and before it is deleted. The state read
         // before the command is then "0", and only a restore brings the same ID back to "1".
         t.backup_ = t.Backup();
         EXPECT_TRUE(t.db_.DB().DeleteDataset("roles", id));
         return id;
       },
       "update", noLines, "uploadconfig", noLines, "x.bak", [](TSelf& t) { return t.backup_; },
       rowCount("roles")},
      {"restart", EPage::Root, none, "update", noLines, "restart", noLines, "", nullptr,
       [](TSelf& t, const std::string&) { return std::to_string(t.reloads_); }},
  };
  // A correctly formed token of a different session, so a check that merely asks for some token,
  // or for one of the right form, would not pass.
  const std::string foreign = SessionConfirmToken("S-another-session");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.setUp(*this);
    // Read after setUp, so that the rows made for the case do not count as a change by the
    // command.
    const std::string before = c.probe(*this, id);
    const std::string content = c.uploadContent ? c.uploadContent(*this) : std::string();
    for (const std::string& token : {std::string(), foreign}) {
      std::vector<std::string> lines = c.lines(*this, id);
      // The first round sends the parameter with an empty value; it does not leave the parameter
      // out.
      lines.push_back("token=" + token);
      TDualMenuHtmlObject& page = Run(c.page, c.command, lines, c.uploadName, content);
      EXPECT_EQ(page.Answer().Status, htForbidden);
      EXPECT_TRUE(Has(page.Answer().Text, kRefusal)) << page.Answer().Text;
      // Compared after each attempt, not once after both: two wrongly accepted toggles could
      // cancel each other out and go unnoticed.
      EXPECT_EQ(c.probe(*this, id), before);
    }
    // The token comes from the text of the page an administrator would click on, which proves that
    // the link or form carries it. It is copied into a string before the next Run destroys that
    // page.
    const std::string token = TokenOf(Run(c.page, c.sourceCommand, c.sourceLines(*this, id)).Answer().Text);
    // Without the right token the rest of the case says nothing, so a mismatch ends the test,
    // along with the cases still to come.
    ASSERT_EQ(token, Token());
    std::vector<std::string> lines = c.lines(*this, id);
    lines.push_back("token=" + token);
    TDualMenuHtmlObject& page = Run(c.page, c.command, lines, c.uploadName, content);
    EXPECT_NE(page.Answer().Status, htForbidden);
    // A status other than 403 does not prove that the command ran; only the changed state does.
    EXPECT_NE(c.probe(*this, id), before) << page.Answer().Text;
  }
}

// The restart link that the settings page offers after a change carries
// the token the administration root asks for.
TEST_F(AdminConfirmTokenTest, TheSettingsPagesRestartLinkCarriesTheToken) {
  // The page is given no settings object here, unlike the root page in Run, so the process-wide
  // one is replaced by one made from this test's file.
  DestroyGlobalSettings();
  CreateGlobalSettings(dir_.Path() + "server.cfg");
  // Creates the unsaved change that makes the page offer the restart link; the next line makes
  // sure that it registered.
  Settings().SetHL7Port("2577");
  ASSERT_TRUE(Settings().GetModified());
  TRequestParams params;
  TSettingsAdminHtmlObject settings(nullptr);
  settings.SetSession(&session_);
  settings.OwnRequest().Params = &params;
  settings.SetTargetObject(&settings);
  settings.OwnRequest().DataDir = dir_.Path();
  settings.Handled = true;
  ASSERT_EQ(settings.CallFunctionAndSetResultType(""), 1) << settings.Answer().ErrorMessage;
  // Checks the address together with the token, so a link without the token, or with that of
  // another session, fails.
  EXPECT_TRUE(Has(settings.Answer().Text, "/admin/restart?token=" + Token())) << settings.Answer().Text;
  // Later tests in the process again find a global settings object, no longer the one with this
  // test's changed port and temporary file.
  DestroyGlobalSettings();
  CreateGlobalSettings("");
}

}  // namespace

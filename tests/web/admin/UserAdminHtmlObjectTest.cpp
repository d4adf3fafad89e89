// The party administration pages in process on a real database: lists,
// the party form per kind and right, the save with its checks, the details
// page, the C-ECHO ping against real peers, the delete and activate
// commands and the own-account page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AdminTestSupport.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DicomRegistries.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "services/EventHandler.h"
#include "session/SessionInfo.h"
#include "support/Background.h"
#include "support/NodePeers.h"
#include "support/PeerCertificate.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/UserAdminHtmlObject.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"

namespace {

using admintest::Count;
using admintest::ErrorBox;
using admintest::Has;
using admintest::SelectOf;

// The <input> tag of a field, or "".
std::string InputOf(const std::string& html, const std::string& name) {
  // The name attribute is found first, then the search goes back to the nearest "<input" and
  // forward to the closing ">". The name must therefore belong to an input: for a select, the
  // backward search would stop at some earlier input tag.
  const std::size_t at = html.find("name=\"" + name + "\"");
  if (at == std::string::npos) return {};
  const std::size_t start = html.rfind("<input", at);
  if (start == std::string::npos) return {};
  // The end is searched from the name, not from the tag's start, and the +1 keeps the ">" in the
  // result.
  return html.substr(start, html.find('>', at) + 1 - start);
}

// The value attribute of a tag; "" without one.
std::string ValueOf(const std::string& tag) {
  // The leading space makes this match a whole attribute name, so one that merely ends in "value"
  // is not taken.
  const std::size_t at = tag.find(" value=\"");
  if (at == std::string::npos) return {};
  // The 8 is the length of the searched text: a space, the five letters of value, the equals sign
  // and the quote. For value="104" the start lands on the 1 and the result is 104; for value="" it
  // lands on the closing quote and the result is empty.
  const std::size_t start = at + 8;
  return tag.substr(start, tag.find('"', start) - start);
}

/// The party pages over a real database with the seeded handler types,
/// an administrator "admin" and its session.
class UserAdminTest : public ::testing::Test {
 protected:
  // Runs once per test suite, not per test. The handlers are registered into the manager, so the
  // manager has to exist first, and the teardown takes things down in reverse order. The ping
  // suite inherits both functions and runs them again, so the teardown must leave a state from
  // which everything can be created anew.
  static void SetUpTestSuite() {
    CreateDicomRegistries();
    CreateEventHandlersManager();
    RegisterEventHandlers(EventHandlersManager());
  }
  static void TearDownTestSuite() {
    DestroyEventHandlersManager();
    DestroyDicomRegistries();
  }

  // googletest builds a new fixture object for every test, so each test gets its own administrator
  // row and session. The members are already constructed when this body runs, so the database and
  // the session can be used here.
  UserAdminTest() { adminID_ = admintest::AddAdmin(db_, session_); }

  // The request's values with the session's token, as the pages' own
  // links and forms send them.
  void Post(const std::vector<std::string>& lines) {
    // Both runners share this one parameter object, and a test often runs several commands.
    // Without the clearing, an id or a field of an earlier command would still be there for the
    // next one.
    params_.Clear();
    admintest::AddWithToken(params_, lines, session_);
  }

  // Runs a command of a new administration page; answers its result code.
  int Run(const std::string& command, const std::vector<std::string>& lines = {}) {
    Post(lines);
    // The page of the previous command is replaced here. References into its answer do not outlive
    // the next Run, so a test copies what it wants to compare later.
    page_ = admintest::NewAdminPage<TUserAdminHtmlObject>(root_, db_.DB(), session_, params_, command);
    // The tests below rely on three results: 1 when the command was carried out, even if it
    // refused a save and shows the form again; 2 for an unknown command or a missing right; 3 when
    // the command ended in an exception, such as an id without a row.
    return page_->CallFunctionAndSetResultType(command);
  }

  // Runs a command of a new own-account page; answers its result code.
  int RunAccount(const std::string& command, const std::vector<std::string>& lines = {}) {
    Post(lines);
    // This page is wired by hand because it has no parent: it gets the database, session,
    // parameters and method itself and is its own target object. All of them are pointers to
    // fixture members and must be set before the command is called. The result is kept apart from
    // page_, so both kinds of page can be looked at in one test.
    account_ = std::make_unique<TUserAccountHtmlObject>(nullptr);
    account_->OwnRequest().DB = &db_.DB();
    account_->SetSession(&session_);
    account_->OwnRequest().Params = &params_;
    account_->OwnRequest().Method = "POST";
    account_->SetTargetObject(account_.get());
    return account_->CallFunctionAndSetResultType(command);
  }

  std::string Html(const std::string& command, const std::vector<std::string>& lines = {}) {
    const int rc = Run(command, lines);
    // This is an EXPECT because an ASSERT cannot be used in a function that returns a value. After
    // a wrong result code the test goes on with whatever text the page has, and the error message
    // is printed with the failure.
    EXPECT_EQ(rc, 1) << page_->Answer().ErrorMessage;
    // The text is returned by value, so it stays valid when the next command replaces the page.
    return page_->Answer().Text;
  }

  std::string Value(const std::string& sql) { return db_.QueryValue(sql); }
  std::string PartyID(const std::string& login) {
    return Value("select id from users where loginname = '" + login + "'");
  }
  // Rows of the party tables, for "nothing was written".
  std::string RowCounts() {
    // The three counts are joined with slashes, for example "3/0/2", so one string comparison
    // covers all tables. It notices added and removed rows, not a changed value in an existing
    // row.
    return Value("select count(*) from users") + "/" + Value("select count(*) from usernotify") + "/" +
           Value("select count(*) from usersettings");
  }

  // A DICOM node whose AE title and login differ in letter case from the
  // other fixtures; optional fields empty.
  std::string AddNode(const std::string& ae, int port, int authType = 0, bool tls = false, int status = 1) {
    // Fixes the party type to DICOMModality; a test that needs another type, such as a printer,
    // calls the dbitest function directly. Status 1 is an active node, and status 2 is one still
    // waiting under the requests of new users.
    return dbitest::AddNode(db_.DB(), ae, "DICOMModality", port, authType, tls, status);
  }

  // The order of these members matters. They are destroyed from the bottom up, so the pages go
  // first and the parameters, session and database they point to go after them.
  dbitest::TTestDatabase db_;
  std::string adminID_;
  TSessionInfo session_;
  TRequestParams params_;
  std::unique_ptr<TAdminHtmlObject> root_;
  std::unique_ptr<TUserAdminHtmlObject> page_;
  std::unique_ptr<TUserAccountHtmlObject> account_;
};

// ---------------------------------------------------------------------------
// Lists and dispatch

TEST_F(UserAdminTest, ListsPutPendingRequestsFirstAndEscapeStoredValues) {
  // One party is made for each place a party can appear: a modality, a printer, a pending node, an
  // HL7 application and a patient. The checks below then look for each in its own list and for its
  // absence elsewhere.
  AddNode("CT1", 104);
  dbitest::AddNode(db_.DB(), "PRN", "DicomPrinter", 105);
  // Status 2 makes this node pending. The AE title is markup on purpose, so that an unescaped
  // output would show up as a real tag.
  const std::string pending = AddNode("<b>x</b>", 106, 0, false, 2);
  TUserDetails hl7;
  hl7.LoginName = "his";
  hl7.UserType = "HL7Application";
  hl7.HL7SendApplication = "HISAPP";
  hl7.IPAddress = "10.0.0.9";
  ASSERT_TRUE(db_.DB().AddUser(hl7, {}, {}));
  TUserDetails patient;
  patient.LoginName = "patient1";
  patient.UserType = "Patient";
  patient.Status = 0;
  ASSERT_TRUE(db_.DB().AddUser(patient, {}, {}));

  const std::string html = Html("");
  const std::size_t requests = html.find("Requests of New User");
  ASSERT_NE(requests, std::string::npos);
  // The heading is looked for with its opening tag first and, if that is not there, by its closing
  // part. Either way its position must lie behind that of the requests.
  EXPECT_LT(requests,
            html.find("<h2>Users") == std::string::npos ? html.find("Users</") : html.find("<h2>Users"));
  EXPECT_TRUE(Has(html, "<h2>DICOM Modalities</h2>"));
  EXPECT_TRUE(Has(html, "HL7 Applications"));
  EXPECT_TRUE(Has(html, "HISAPP"));
  EXPECT_TRUE(Has(html, "/admin/users/activate?id=" + pending));
  // The network-given AE title (also the node's login name here) is text,
  // never markup, and stands only in the requests table.
  EXPECT_FALSE(Has(html, "<b>x</b>"));
  // The two hits are the AE title and the equal login name in the same row of the requests table.
  // A third would mean that the pending node is also listed among the modalities.
  EXPECT_EQ(Count(html, "&lt;b&gt;x&lt;/b&gt;"), 2);
  // Searching from the end gives the last hit. If that one stands above the modalities heading,
  // the other does too.
  EXPECT_LT(html.rfind("&lt;b&gt;x&lt;/b&gt;"), html.find("DICOM Modalities"));
  // The printer is a web party, the patient in no main list.
  EXPECT_LT(html.find("PRN"), html.find("DICOM Modalities"));
  EXPECT_FALSE(Has(html, "patient1"));

  // Patients have a list command of their own, and the check works in both directions: the patient
  // is there and the modality is not.
  const std::string patients = Html("managepat");
  EXPECT_TRUE(Has(patients, "patient1"));
  EXPECT_FALSE(Has(patients, "CT1"));

  // A save's confirmation shows as text above the lists.
  EXPECT_TRUE(Has(Html("", {"message=Settings saved.<script>"}),
                  "<div class=\"alert alert-info\">Settings saved.&lt;script&gt;</div>"));

  // Commands are compared exactly.
  EXPECT_EQ(Run("Edit"), 2);
}

TEST_F(UserAdminTest, AnIdWithoutRowIsAnErrorResultForEveryReadingCommand) {
  const std::string before = RowCounts();
  // These commands start from a stored party. The confirmation pages are included, so a stale link
  // already fails there and not only at the deletion itself.
  for (const char* command :
       {"edit", "details", "del", "delmod", "delhl7", "clearusersettings", "activate", "ping"}) {
    // Names the command in each failure message, since all rounds of the loop fail at the same
    // source lines.
    SCOPED_TRACE(command);
    EXPECT_EQ(Run(command, {"id=0000000000000000000000000000000000000BAD"}), 3);
    EXPECT_TRUE(Has(page_->Answer().ErrorMessage, "Exception in TUserAdminHtmlObject.GetFile. Message: "))
        << page_->Answer().ErrorMessage;
  }
  EXPECT_EQ(RowCounts(), before);
}

TEST_F(UserAdminTest, CommandsNeedTheAdministratorsRight) {
  // The administrator's right is taken away after the fixture has set up the session. The answer
  // is the same 2 as for an unknown command, and no part of a page may have been written.
  session_.Rights = {"web_access"};
  EXPECT_EQ(Run("addmod"), 2);
  EXPECT_TRUE(page_->Answer().Text.empty());
}

// ---------------------------------------------------------------------------
// The form: layouts per kind and right

TEST_F(UserAdminTest, FormLayoutsFollowTheKindAndTheRight) {
  // Each case opens one form and checks fragments of its HTML. A short fragment covers a whole
  // group: "transactions." missing from the modality form means that no transaction checkbox is
  // there at all, while the HL7 form has the one for RAD-3 and lacks the one for RAD-49.
  struct Case {
    const char* name;
    const char* command;
    bool admin;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"web user, administrator",
       "add",
       true,
       {"<h2>Add User</h2>", "name=\"realname.fn:1\"", "<select name=\"usertype\"",
        "<select name=\"useinris\"", "<select name=\"roleid\"", "transactions.RAD-49",
        "<select name=\"prefsendtransfersyntax\"", "id=\"extsettings\"", "file?name=web/jquery.js",
        "function cr()", "vrChecked(\"transactions.\")"},
       {"transactions.RAD-3", "mwlsendempty.", "<select name=\"modality\""}},
      {"modality",
       "addmod",
       true,
       {"<h2>Add Modality</h2>", "<strong>AE Title</strong>", "value=\"104\"", "mwlsendempty.00100030",
        "<select name=\"modality\"", "<select name=\"usecallingaetinmwl\"",
        "name=\"usertype\" type=\"hidden\""},
       {"transactions.", "<option value=\"5\"", "name=\"realname.fn:1\""}},
      {"HL7 application",
       "addhl7",
       true,
       {"<h2>Add HL7 Application</h2>", "<strong>Sending application</strong>", "transactions.RAD-3",
        "<option value=\"ISO-8859-15\"", "getElementById(\"transactions.RAD-3\")"},
       {"transactions.RAD-49", "mwlsendempty.", "<select name=\"prefsendtransfersyntax\""}},
      {"patient", "addpat", true, {"type=\"submit\""}, {"name=\"loginname\"", "<h2>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs on a page object of its own, so nothing a form has set up can carry over into
    // the next layout.
    const std::string html = Html(c.command);
    for (const std::string& text : c.present) EXPECT_TRUE(Has(html, text)) << text;
    for (const std::string& text : c.absent) EXPECT_FALSE(Has(html, text)) << text;
  }
  // "addmod" starts without a modality, and its port field holds the DICOM
  // default port; the other kinds start with an empty port.
  const std::string modality = Html("addmod");
  // Only the modality select is cut out and checked. Other selects of the same form do have a
  // selected entry, which would hide the result in a search over the whole page.
  EXPECT_FALSE(Has(SelectOf(modality, "modality"), "selected="));
  EXPECT_EQ(ValueOf(InputOf(modality, "ipport")), "104") << InputOf(modality, "ipport");
  for (const char* command : {"add", "addhl7"}) {
    const std::string field = InputOf(Html(command), "ipport");
    EXPECT_EQ(ValueOf(field), "") << command << ": " << field;
  }
}

TEST_F(UserAdminTest, AddModalityPreselectsTheLastModalityRoleAndNoAuthenticationType) {
  // The word stands at the start of one name and, in another letter case, at the end of another,
  // with an unrelated role between them. "CT modality" is inserted last but sorts before "Modality
  // Basic", so the expected role is not the last one by alphabet.
  for (const char* name : {"Modality Basic", "Readers", "CT modality"}) {
    auto role = db_.DB().NewDataset("roles");
    role->FindItem("name")->SetAsString(name);
    ASSERT_TRUE(db_.DB().InsertDataset("roles", *role));
  }
  const std::string html = Html("addmod");
  const std::string roles = SelectOf(html, "roleid");
  // With exactly one selected entry, the search for the role's name from that position on tells
  // which entry it is.
  EXPECT_EQ(Count(roles, "selected="), 1) << roles;
  const std::size_t selected = roles.find("selected");
  EXPECT_NE(roles.find("CT modality", selected), std::string::npos) << roles;
  EXPECT_FALSE(Has(SelectOf(html, "dicomauthtype"), "selected"));
}

// A person's role is chosen, never preset: the Add User form starts on an
// empty entry (a select with none selected shows its first role, the
// administrators'), a save without a choice comes back naming the role and
// makes no user; a given role stays selected.
TEST_F(UserAdminTest, AddUserStartsWithoutARoleAndASaveWithoutOneMakesNoUser) {
  const std::string html = Html("add");
  const std::string roles = SelectOf(html, "roleid");
  // The first position of the empty entry is compared with the first position of any option. Equal
  // positions mean that the empty entry is the very first one, not merely present somewhere in the
  // list.
  EXPECT_EQ(roles.find("<option value=\"\" selected=\"selected\">Choose a role</option>"),
            roles.find("<option"))
      << roles;
  EXPECT_EQ(Count(roles, "selected="), 1) << roles;

  const std::string before = RowCounts();
  // Everything but the role is filled in correctly, including a password of more than six
  // characters entered twice. The missing role is then the only reason left for a refusal. The
  // role must stay the last line, because the second half of the test replaces it there.
  const std::vector<std::string> post = {"id=",
                                         "usertype=CommonUser",
                                         "useinris=f",
                                         "loginname=newbie",
                                         "passwd=secret-7",
                                         "vpasswd=secret-7",
                                         "dicomauthtype=5",
                                         "status=1",
                                         "roleid="};
  ASSERT_EQ(Run("insert", post), 1);
  // A refused save still has result code 1; the kind of the answer tells the difference. Kind 0 is
  // a page, here the form with its error box, and kind 2 is the redirect after a successful save.
  EXPECT_EQ(page_->Answer().Kind, 0);
  EXPECT_EQ(ErrorBox(page_->Answer().Text), "Role is missing! Choose the user's role.<br />\r\n");
  EXPECT_TRUE(Has(SelectOf(page_->Answer().Text, "roleid"), "selected=\"selected\">Choose a role</option>"));
  EXPECT_EQ(RowCounts(), before);

  // This role is already in a new test database; no test creates it. Its id is looked up by name
  // rather than written down.
  const std::string readers = Value("select id from roles where name = 'Modality'");
  std::vector<std::string> chosen = post;
  chosen.back() = "roleid=" + readers;
  ASSERT_EQ(Run("insert", chosen), 1);
  ASSERT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  EXPECT_EQ(Value("select roleid from users where loginname = 'newbie'"), readers);
  // The stored role is the only selected entry when the party is edited, so the empty choice of
  // the Add User form must not be selected as well.
  const std::string edit = SelectOf(Html("edit", {"id=" + PartyID("newbie")}), "roleid");
  EXPECT_TRUE(Has(edit, "<option value=\"" + readers + "\" selected=\"selected\">")) << edit;
  EXPECT_EQ(Count(edit, "selected="), 1) << edit;
}

// ---------------------------------------------------------------------------
// Save: insert, extended settings, passwords

TEST_F(UserAdminTest, InsertedModalityKeepsItsSendEmptyTagsAndExtendedSettingsThroughEditAndSave) {
  // The id has to stay the first line, because the second save below replaces it by position. The
  // last two lines name a tag and a transaction that the page does not know. The login name and
  // both passwords are empty, which is accepted for a modality with authentication type 0.
  const std::vector<std::string> post = {"id=",
                                         "usertype=DICOMModality",
                                         "useinris=f",
                                         "aetitle=CT9",
                                         "ipaddress=10.1.2.3",
                                         "ipport=104",
                                         "usetls=f",
                                         "dicomauthtype=0",
                                         "modality=CT",
                                         "realname=Station 9",
                                         "status=1",
                                         "loginname=",
                                         "passwd=",
                                         "vpasswd=",
                                         "charsethandling=ISO_IR 100",
                                         "prefsendtransfersyntax=CompatibilityMode",
                                         "overriderispat=t",
                                         "issuerofpatid=ISS",
                                         "usecallingaetinmwl=t",
                                         "mwlreplacedate=f",
                                         "mwladdstudyuid=t",
                                         "mwlsendempty.00100030=t",
                                         "mwlsendempty.DEADBEEF=t",
                                         "transactions.NOPE-1=t"};
  ASSERT_EQ(Run("insert", post), 1);
  EXPECT_EQ(page_->Answer().Kind, 2);
  // This insert redirects to the plain list. The edit of a web user further down redirects to the
  // same list with a message to show.
  EXPECT_EQ(page_->Answer().RedirectURL, "/admin/users/");
  ASSERT_EQ(Value("select count(*) from users where aetitle = 'CT9'"), "1");
  const std::string node = Value("select id from users where aetitle = 'CT9'");
  // The stored name differs from the name in the request: the field mwlsendempty.00100030 becomes
  // the setting mwlemptysent.00100030. Whoever changes one of the two spellings has to keep the
  // translation in both the save and the form.
  EXPECT_EQ(Value("select setting from usersettings where userid = '" + node +
                  "' and module = 'extuser' and name = 'mwlemptysent.00100030'"),
            "t");
  // Unknown tags and transactions are ignored.
  EXPECT_EQ(
      Value("select count(*) from usersettings where userid = '" + node + "' and name like 'mwlempty%'"),
      "1");
  // The only transaction in the request is unknown, so no subscription may have been written for
  // the node.
  EXPECT_EQ(Value("select count(*) from usernotify where userid = '" + node + "'"), "0");
  // The rows are sorted by name so that two snapshots can be compared as a whole, whatever order
  // the save wrote them in. A setting lost, changed or stored twice makes them differ.
  auto settings = [&] {
    return db_.Query("select name, setting from usersettings where userid = '" + node +
                     "' and module = 'extuser' order by name");
  };
  const auto stored = settings();

  const std::string form = Html("edit", {"id=" + node});
  EXPECT_TRUE(Has(form, "<h2>Edit Modality</h2>"));
  EXPECT_TRUE(Has(form, "value=\"CT9\""));
  EXPECT_TRUE(Has(form, "value=\"10.1.2.3\""));
  EXPECT_TRUE(Has(form, "value=\"104\""));
  EXPECT_TRUE(Has(form, "value=\"ISS\""));
  // The fragment repeats the page's output exactly, including the two spaces before "checked". The
  // next check looks at a tag that was not sent and must therefore be unchecked.
  EXPECT_TRUE(Has(form, "name=\"mwlsendempty.00100030\" id=\"mwlsendempty.00100030\" value=\"t\"  checked"));
  EXPECT_FALSE(Has(form, "name=\"mwlsendempty.00100040\" id=\"mwlsendempty.00100040\" value=\"t\"  checked"));
  EXPECT_TRUE(Has(SelectOf(form, "charsethandling"), "value=\"ISO_IR 100\" selected"));
  EXPECT_TRUE(Has(SelectOf(form, "prefsendtransfersyntax"), "value=\"CompatibilityMode\" selected"));
  EXPECT_TRUE(Has(SelectOf(form, "overriderispat"), "value=\"t\" selected"));
  // A setting saved as "f" has to come back as a chosen "f". A form that only restored the "t"
  // values would lose this one at the next save.
  EXPECT_TRUE(Has(SelectOf(form, "mwlreplacedate"), "value=\"f\" selected"));
  EXPECT_TRUE(Has(SelectOf(form, "modality"), "value=\"CT\" selected"));

  // Saving the same values again writes the same settings.
  std::vector<std::string> again = post;
  // The same insert command also saves changes: an empty id makes a new party, and a filled one
  // updates the row with that id.
  again[0] = "id=" + node;
  ASSERT_EQ(Run("insert", again), 1);
  EXPECT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  EXPECT_EQ(settings(), stored);
}

// The form has no input for storage commitment on the same association,
// yet the save reads it from the request: the form carries the value along,
// so a new modality keeps its preset and an edit keeps what is stored.
TEST_F(UserAdminTest, StorageCommitmentOnTheSameAssociationSurvivesTheForm) {
  // Answers the first character of the hidden field's value, "t" or "f", and "none" if the form
  // does not have the field. Comparing with "t" thus also checks that the field is there.
  auto carried = [](const std::string& form) {
    const std::string head = "<input name=\"sendstoragecommitonsame\" type=\"hidden\" value=\"";
    const std::size_t at = form.find(head);
    return at == std::string::npos ? std::string("none") : form.substr(at + head.size(), 1);
  };
  // The preset depends on the kind of party: a new modality starts with "t" and a new user with
  // "f".
  EXPECT_EQ(carried(Html("addmod", {})), "t");
  EXPECT_EQ(carried(Html("add", {})), "f");

  const std::vector<std::string> post = {"id=",         "usertype=DICOMModality",   "useinris=f",
                                         "aetitle=CT8", "ipaddress=10.1.2.8",       "ipport=104",
                                         "usetls=f",    "dicomauthtype=0",          "modality=CT",
                                         "status=1",    "sendstoragecommitonsame=t"};
  ASSERT_EQ(Run("insert", post), 1);
  ASSERT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  const std::string node = Value("select id from users where aetitle = 'CT8'");
  const std::string stored =
      "select count(*) from usersettings where userid = '" + node +
      "' and module = 'extuser' and name = 'sendstoragecommitonsame' and setting = 't'";
  EXPECT_EQ(Value(stored), "1");
  // The value now comes from the stored setting, since this is an edit. If the form left it out,
  // the next save would read nothing for it and lose the stored choice.
  EXPECT_EQ(carried(Html("edit", {"id=" + node})), "t");
}

TEST_F(UserAdminTest, SavedWebUserLogsInAndAnUntouchedPasswordKeepsDigestAndSalt) {
  // The edit further down changes lines of this list by position: 0 is the id, 4 and 5 are the
  // passwords, and the last is the role. A new line has to be added in a way that keeps these
  // places.
  const std::vector<std::string> post = {"id=",
                                         "usertype=CommonUser",
                                         "useinris=f",
                                         "loginname=jdoe",
                                         "passwd=secret-9",
                                         "vpasswd=secret-9",
                                         "realname.fn:1=Doe",
                                         "realname.gn:1=John",
                                         "dicomauthtype=5",
                                         "status=1",
                                         "email=j@example.org",
                                         "roleid=" + Value("select id from roles where name = 'Modality'")};
  ASSERT_EQ(Run("insert", post), 1);
  ASSERT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  const std::string id = PartyID("jdoe");
  std::string loginId;
  // The login is checked through the database interface with the typed password, and it must
  // answer with the id of the new row.
  EXPECT_TRUE(db_.DB().CheckLogin("jdoe", "secret-9", loginId, datNone));
  EXPECT_EQ(loginId, id);
  // The two name fields of the form are joined in DICOM order, family name first: "Doe" and "John"
  // become "Doe^John".
  EXPECT_EQ(Value("select realname from users where id = '" + id + "'"), "Doe^John");
  const std::string salt = Value("select salt from users where id = '" + id + "'");
  const std::string digest = Value("select passwd from users where id = '" + id + "'");
  // The digest is calculated a second time with a separate tool. It is the SHA-1 of the salt
  // directly followed by the password, without a separator. The output is cut to 40 characters
  // because a SHA-1 digest has 40 hexadecimal digits and the tool prints a file name after them.
  testsupport::TRun sha =
      testsupport::Shell("printf '%s%s' '" + salt + "' 'secret-9' | sha1sum | cut -c1-40");
  ASSERT_EQ(sha.status, 0) << sha.output;
  std::string expected = sha.output.substr(0, 40);
  // The tool prints lower-case digits and the database holds upper-case ones. The lambda takes an
  // unsigned char because toupper is undefined for negative values.
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(digest, expected);
  EXPECT_EQ(salt.size(), 16u);

  // The party's live session takes a new role at its next request.
  auto role = db_.DB().NewDataset("roles");
  role->FindItem("name")->SetAsString("Physicians");
  ASSERT_TRUE(db_.DB().InsertDataset("roles", *role));
  const std::string roleId = Value("select id from roles where name = 'Physicians'");
  TSessionInfo* live = GlobalSessionCache().GetSessionForUser(id, "127.0.0.1", db_.DB());
  ASSERT_NE(live, nullptr);
  // The id is copied while the session is still held, because the pointer must not be used after
  // the release. Each session fetched from the cache is released again in the same way.
  const std::string sessionId = live->SessionID;
  EXPECT_EQ(live->AETitle, "");
  GlobalSessionCache().ReleaseSession(live, db_.DB());

  std::vector<std::string> edit = post;
  edit[0] = "id=" + id;
  // Empty password fields mean "unchanged". The checks below expect the same salt as well as the
  // same digest, so the save must not hash the empty text or draw a new salt.
  edit[4] = "passwd=";
  edit[5] = "vpasswd=";
  // The role is replaced before the AE title is appended. The other way round, back() would be the
  // AE title, and the old role would still be in the request.
  edit.back() = "roleid=" + roleId;
  edit.push_back("aetitle=JDOE");
  ASSERT_EQ(Run("insert", edit), 1);
  ASSERT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  EXPECT_EQ(page_->Answer().RedirectURL, "/admin/users/?message=Settings%20saved.");
  EXPECT_EQ(Value("select salt from users where id = '" + id + "'"), salt);
  EXPECT_EQ(Value("select passwd from users where id = '" + id + "'"), digest);
  EXPECT_EQ(Value("select roleid from users where id = '" + id + "'"), roleId);

  // The session is fetched and released once, then fetched again and checked. The new AE title on
  // the second fetch shows that the cached session was brought up to date with the saved party
  // without a new login.
  TSessionInfo* next = GlobalSessionCache().GetSession(sessionId);
  ASSERT_NE(next, nullptr);
  GlobalSessionCache().ReleaseSession(next, db_.DB());
  next = GlobalSessionCache().GetSession(sessionId);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->AETitle, "JDOE");
  GlobalSessionCache().ReleaseSession(next, db_.DB());
}

// ---------------------------------------------------------------------------
// Save: checks

TEST_F(UserAdminTest, EachRefusedSaveListsItsMessagesInStepOrderAndWritesNothing) {
  // Two stored nodes are needed: one is the foreign id for the non-administrator, and its AE title
  // is also the one the second node tries to take.
  const std::string other = AddNode("OTHER", 104);
  const std::string mine = AddNode("MINE", 105);
  auto layout = db_.DB().NewDataset("users");
  // The limits are read from the table's own columns, so the expected texts follow a change of the
  // schema. The two long values below only have to stay longer than these columns.
  const std::string loginSize = std::to_string(layout->FindItem("loginname")->Size());
  const std::string emailSize = std::to_string(layout->FindItem("email")->Size());
  const std::string longLogin(300, 'l');
  const std::string longEmail(400, 'e');
  const std::string br = "<br />\r\n";
  // An administrator chooses a role for every person in the cases but the
  // one about it.
  const std::string role = "roleid=" + Value("select id from roles where name = 'Modality'");
  // The expected text is the whole error box. In the last case the messages come in the order
  // login name, passwords, sending application, address. There "x" and "y" are reported as unequal
  // only, although both are also too short. The messages for over-long values follow each other
  // without a line break, unlike the others. A case that tests the role itself turns withRole off,
  // so that no valid role is added after its empty one.
  struct Case {
    const char* name;
    bool admin;
    std::vector<std::string> post;
    std::string expected;
    bool withRole = true;
  } cases[] = {
      {"another party's id from a non-administrator",
       false,
       {"id=" + other, "usertype=DICOMModality", "aetitle=OTHER", "ipaddress=127.0.0.1", "dicomauthtype=0",
        "status=1"},
       "Wrong user id!" + br},
      {"an empty id from a non-administrator",
       false,
       {"id=", "usertype=CommonUser", "loginname=someone", "dicomauthtype=5", "status=1"},
       "Wrong user id!" + br},
      {"renaming admin",
       true,
       {"id=" + adminID_, "usertype=CommonUser", "loginname=root", "dicomauthtype=5", "status=1"},
       "Unable to change name of admin!" + br},
      {"disabling admin",
       true,
       {"id=" + adminID_, "usertype=CommonUser", "loginname=admin", "dicomauthtype=5", "status=0"},
       "User admin must be always active!" + br},
      {"a new Admin",
       true,
       {"id=", "usertype=CommonUser", "loginname=Admin", "dicomauthtype=5", "status=1"},
       "The login name Admin is reserved!" + br},
      {"login abc with type 2",
       true,
       {"id=", "usertype=CommonUser", "loginname=abc", "passwd=secret-1", "vpasswd=secret-1",
        "dicomauthtype=2", "status=1"},
       "Login name is too short!" + br},
      {"a five-character password twice",
       true,
       {"id=", "usertype=CommonUser", "loginname=person", "passwd=abcde", "vpasswd=abcde", "dicomauthtype=5",
        "status=1"},
       "Password is too short! Must be at least six characters long." + br},
      {"unequal passwords",
       true,
       {"id=", "usertype=CommonUser", "loginname=person", "passwd=abcdef1", "vpasswd=abcdef2",
        "dicomauthtype=5", "status=1"},
       "Passwords are not equal!" + br},
      {"use in RIS with a modality and no AE title",
       true,
       {"id=", "usertype=DICOMModality", "useinris=t", "realname=Station", "ipaddress=10.0.0.1",
        "dicomauthtype=0", "status=1"},
       "\"Use in RIS\" and Modality are both set!" + br + "AE Title is missing!" + br},
      {"a printer without port",
       true,
       {"id=", "usertype=DicomPrinter", "loginname=printer", "aetitle=PRN", "ipaddress=10.0.0.2",
        "dicomauthtype=5", "status=1"},
       "IP Port is missing!" + br},
      {"a user subscribed with no address",
       true,
       {"id=", "usertype=CommonUser", "loginname=viewer", "ipport=104", "dicomauthtype=5", "status=1",
        "transactions.RAD-49=t"},
       "An IP Address is required!" + br},
      {"another party's AE title",
       true,
       {"id=" + mine, "usertype=DICOMModality", "loginname=MINE", "aetitle=OTHER", "ipaddress=127.0.0.1",
        "ipport=105", "dicomauthtype=0", "status=1"},
       "A user with AE Title \"OTHER\" already exists!" + br},
      {"an id without a row",
       true,
       {"id=0000000000000000000000000000000000000BAD", "usertype=CommonUser", "loginname=ghost",
        "dicomauthtype=5", "status=1"},
       "Unable to find user dataset." + br},
      {"two over-long values",
       true,
       {"id=", "usertype=CommonUser", "loginname=" + longLogin, "email=" + longEmail, "dicomauthtype=5",
        "status=1"},
       "The input for the field \"Login name\" (" + longLogin +
           ") is too long. Maximum length of this field is " + loginSize +
           "The input for the field \"Email\" (" + longEmail +
           ") is too long. Maximum length of this field is " + emailSize},
      {"a user without a role",
       true,
       {"id=", "usertype=Physician", "loginname=doctor", "passwd=secret-1", "vpasswd=secret-1",
        "dicomauthtype=5", "status=1", "roleid="},
       "Role is missing! Choose the user's role." + br,
       false},
      {"several at once in step order",
       true,
       {"id=", "usertype=HL7Application", "loginname=ab", "passwd=x", "vpasswd=y", "dicomauthtype=2",
        "status=1"},
       "Login name is too short!" + br + "Passwords are not equal!" + br + "Sending application is missing!" +
           br + "An IP Address is required!" + br},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rights are set again for every case, so the order of the cases does not matter. The
    // second set allows changing one's own data but lacks the administrator's right.
    session_.Rights = c.admin ? std::vector<std::string>{"web_access", "admin_isadmin"}
                              : std::vector<std::string>{"web_access", "web_changeuserdata"};
    // Counted anew for each case, after the rights are set and just before the save, so a failure
    // points at the case that wrote something.
    const std::string before = RowCounts();
    std::vector<std::string> post = c.post;
    if (c.withRole) post.push_back(role);
    // A non-administrator saves through the own-account page only.
    THtmlObject* page = nullptr;
    if (c.admin) {
      ASSERT_EQ(Run("insert", post), 1) << page_->Answer().ErrorMessage;
      page = page_.get();
    } else {
      ASSERT_EQ(RunAccount("insert", post), 1) << account_->Answer().ErrorMessage;
      page = account_.get();
    }
    EXPECT_EQ(page->Answer().Kind, 0);
    // The comparison is exact, so a message too many fails as well as a missing one or a wrong
    // order.
    EXPECT_EQ(ErrorBox(page->Answer().Text), c.expected);
    // The form comes back without the secrets typed into it.
    EXPECT_FALSE(Has(page->Answer().Text, "secret-1"));
    EXPECT_FALSE(Has(page->Answer().Text, "abcdef1"));
    EXPECT_EQ(RowCounts(), before);
  }
}

// A value chosen from a list is taken only as the form offers it: each
// forged one comes back as the form naming its field, and nothing is
// written.
TEST_F(UserAdminTest, ListValuesTheFormDoesNotOfferAreRefused) {
  const std::string br = "<br />\r\n";
  // This post is valid as it stands. Each case changes or adds a single field, so the refusal can
  // only come from that field.
  const std::vector<std::string> base = {"id=",
                                         "usertype=CommonUser",
                                         "loginname=chooser",
                                         "passwd=secret-1",
                                         "vpasswd=secret-1",
                                         "dicomauthtype=5",
                                         "status=1",
                                         "roleid=" + Value("select id from roles where name = 'Modality'")};
  struct Case {
    const char* name;
    std::string field;
    std::string caption;
  } cases[] = {
      {"a role that does not exist", "roleid=" + std::string(40, 'F'), "Role"},
      {"a role spelled as SQL", "roleid=' OR 1=1 --", "Role"},
      {"a kind of no table", "usertype=Superuser", "User Type"},
      {"an authentication type of no list", "dicomauthtype=7", "Authentication type"},
      {"a status of no list", "status=9", "Status"},
      {"a modality of no list", "modality=<b>XX</b>", "Modality"},
      {"a character set of no list", "charsethandling=EBCDIC", "Character set handling"},
      {"a transfer syntax of no list", "prefsendtransfersyntax=1.2.3.4", "Prefered Send Transfer Syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> post = base;
    // The field name is the part before the first equals sign; "roleid=' OR 1=1 --" has two of
    // them and still gives "roleid".
    const std::string name = c.field.substr(0, c.field.find('='));
    // A line that starts with the field name and its equals sign is replaced. The equals sign
    // belongs to the comparison so that a field with a longer name of the same beginning is left
    // alone.
    for (std::string& line : post)
      if (line.rfind(name + "=", 0) == 0) line = c.field;
    // Appends the field if the base post does not have it. For example, "status=9" has already
    // taken the place of "status=1" and is found here, while the modality is not in the base post
    // and is added at the end.
    if (std::find(post.begin(), post.end(), c.field) == post.end()) post.push_back(c.field);
    const std::string before = RowCounts();
    ASSERT_EQ(Run("insert", post), 1) << page_->Answer().ErrorMessage;
    EXPECT_EQ(page_->Answer().Kind, 0);
    // The message names the caption of the field and not the value sent, so the markup in the
    // modality case does not appear in the error box.
    EXPECT_EQ(ErrorBox(page_->Answer().Text),
              "The value of the field \"" + c.caption + "\" is not one the form offers." + br);
    EXPECT_EQ(RowCounts(), before);
  }
  // The same post with the values the form offers saves the party.
  std::vector<std::string> offered = base;
  // The same two fields that were refused above are now sent with offered values. This shows that
  // the refusal was about the values and not about the fields being present for a web user.
  offered.push_back("modality=CT");
  offered.push_back("prefsendtransfersyntax=ThriftyConnect");
  ASSERT_EQ(Run("insert", offered), 1) << page_->Answer().ErrorMessage;
  EXPECT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  EXPECT_FALSE(PartyID("chooser").empty());
}

TEST_F(UserAdminTest, SavingTheMainAdministratorKeepsItsRole) {
  auto role = db_.DB().NewDataset("roles");
  role->FindItem("name")->SetAsString("Readers");
  ASSERT_TRUE(db_.DB().InsertDataset("roles", *role));
  // The new role exists and is offered by the form, so the save cannot fail on the list check and
  // the request for the change really reaches the rule under test.
  const std::string readers = Value("select id from roles where name = 'Readers'");
  const std::string before = Value("select roleid from users where id = '" + adminID_ + "'");
  // Another administrator, of a role of its own, saves the row.
  session_.UserID = dbitest::AddParty(db_, "chief", "chief-pw", {"admin_isadmin"});
  session_.LoginName = "chief";
  ASSERT_EQ(Run("insert", {"id=" + adminID_, "usertype=CommonUser", "loginname=admin", "roleid=" + readers,
                           "dicomauthtype=5", "status=1"}),
            1);
  // The save succeeds and the requested role is passed over without an error. Only the comparison
  // with the role read before shows that it was kept.
  ASSERT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  EXPECT_EQ(Value("select roleid from users where id = '" + adminID_ + "'"), before);
}

// ---------------------------------------------------------------------------
// Details

TEST_F(UserAdminTest, DetailsShowFourBoxesTenDaysAndTheNewestHundredAuditRecords) {
  const std::string node = AddNode("CT1", 104);
  // This modality has an AE title and an address but no port. It is used at the end of the test,
  // where the ping link must be missing.
  TUserDetails partial;
  partial.LoginName = "half";
  partial.UserType = "DICOMModality";
  partial.AETitle = "HALF";
  partial.IPAddress = "10.0.0.1";
  ASSERT_TRUE(db_.DB().AddUser(partial, {"RAD-49"}, {}));
  const std::string half = PartyID("half");
  ASSERT_TRUE(db_.DB().AddUserSetting(node, "web", "global.layout", "<i>dark</i>"));
  // Five records more than the page shows. Numbers 0 to 4 are the oldest and have to drop out, and
  // 5 to 104 remain, which makes 100.
  for (int i = 0; i < 105; ++i) {
    auto row = db_.DB().NewDataset("accesslist");
    ASSERT_TRUE(row);
    row->FindItem("userid")->SetAsString(node);
    // Dates are counted in days, so 1/1440 is one minute. Record 104 lies 104 minutes after record
    // 0, and each record has a time of its own, which makes the order definite.
    row->FindItem("accessdate")->SetAsDateTime(45000.0 + i / 1440.0);
    row->FindItem("module")->SetAsString("m" + std::to_string(i));
    row->FindItem("submodule")->SetAsString("s");
    row->FindItem("accesstype")->SetAsInteger(3);
    ASSERT_TRUE(db_.DB().InsertDataset("accesslist", *row));
  }

  const std::string html = Html("details", {"id=" + node});
  for (const char* box : {"<h3>User Info</h3>", "<h3>User Settings</h3>", "<h3>User Session Info</h3>",
                          "<h3>User Access Log</h3>"}) {
    EXPECT_EQ(Count(html, box), 1) << box;
  }
  EXPECT_TRUE(Has(html, "<h2>Details for CT1</h2>"));
  EXPECT_TRUE(Has(html, "href=\"ping?id=" + node + "\""));
  EXPECT_TRUE(Has(html, "href=\"clearusersettings?id=" + node + "\""));
  EXPECT_TRUE(Has(html, "&lt;i&gt;dark&lt;/i&gt;"));
  // Each of the ten days has its line even without any activity, so the number of totals equals
  // the number of zero totals.
  EXPECT_EQ(Count(html, "User activity total:"), 10);
  EXPECT_EQ(Count(html, "0 hour(s), 0 minute(s)"), 10);
  EXPECT_EQ(Count(html, "Module: <strong>m"), 100);
  // The record with the higher number is newer and stands first in the log.
  EXPECT_LT(html.find("<strong>m104</strong>"), html.find("<strong>m103</strong>"));
  // The closing tag is part of the search; without it "m4" would also be found in "m40". Record 4
  // is the newest of the five that no longer fit.
  EXPECT_FALSE(Has(html, "<strong>m4</strong>"));
  // This is how the access type 3 written into the rows above is shown.
  EXPECT_TRUE(Has(html, "Type: <strong>Read</strong>"));

  const std::string partialHtml = Html("details", {"id=" + half});
  EXPECT_FALSE(Has(partialHtml, "DICOM Ping"));
  // The heading uses the AE title "HALF" and not the login name "half".
  EXPECT_TRUE(Has(partialHtml, "<h2>Details for HALF</h2>"));
}

TEST_F(UserAdminTest, DetailsOfAWebUserNameItsSubscriptions) {
  TUserDetails user;
  user.LoginName = "viewer";
  user.RealName = "Doe^Jane";
  user.UserType = "Physician";
  user.IPAddress = "10.0.0.5";
  user.IPPort = "104";
  // The second argument holds the transactions the party is subscribed to. The unknown one is
  // handed over as well, and the page has to leave it out instead of showing it without a name.
  ASSERT_TRUE(db_.DB().AddUser(user, {"RAD-49", "NOT-REGISTERED"}, {}));
  const std::string html = Html("details", {"id=" + PartyID("viewer")});
  EXPECT_TRUE(Has(html, "(RAD-49)"));
  EXPECT_FALSE(Has(html, "NOT-REGISTERED"));
  EXPECT_TRUE(Has(html, "<div class=\"inforow\"><h3>Notification Settings</h3></div>"));
  // This party has an address and a port but is a person and not a DICOM node, so there is nothing
  // to ping.
  EXPECT_FALSE(Has(html, "DICOM Ping"));
}

// ---------------------------------------------------------------------------
// Delete and activate

TEST_F(UserAdminTest, DeleteRefusesTheMainAdministratorAndRemovesAPartysRows) {
  // The confirmation page for users refuses the main administrator and gives no link to the real
  // deletion.
  const std::string admin = Html("del", {"id=" + adminID_});
  EXPECT_TRUE(Has(admin, "Unable to delete user <b>admin</b>. This user is the main administrator."));
  EXPECT_FALSE(Has(admin, "realdel"));
  // The confirmation page for modalities does offer the link for the same id. The refusal
  // therefore cannot rest on the confirmation pages alone, and the next step calls the deletion
  // directly.
  EXPECT_TRUE(Has(Html("delmod", {"id=" + adminID_}), "realdel?id=" + adminID_));

  ASSERT_EQ(Run("realdel", {"id=" + adminID_}), 1);
  EXPECT_EQ(page_->Answer().RedirectURL, "/admin/users");
  // The command ends with the usual redirect, so only the row that is still there shows that
  // nothing was deleted.
  EXPECT_EQ(Value("select count(*) from users where id = '" + adminID_ + "'"), "1");

  // A second administrator is needed here, because the main one is refused before the question of
  // deleting oneself comes up. Deleting oneself only gives a warning.
  const std::string self = dbitest::AddParty(db_, "chief", "chief-pw", {"admin_isadmin"});
  session_.UserID = self;
  session_.LoginName = "chief";
  EXPECT_TRUE(Has(Html("del", {"id=" + self}), "<b>Warning!</b> The user you are trying to delete is you."));

  TUserDetails node;
  node.LoginName = "gone";
  node.UserType = "DICOMModality";
  node.AETitle = "GONE";
  // The subscription and the tag give the party rows in both dependent tables, and the setting
  // added below belongs to another module. Without such rows the checks for zero would prove
  // nothing.
  ASSERT_TRUE(db_.DB().AddUser(node, {"RAD-49"}, {"00100030"}));
  const std::string id = PartyID("gone");
  ASSERT_TRUE(db_.DB().AddUserSetting(id, "web", "global.layout", "x"));
  ASSERT_EQ(Run("realdel", {"id=" + id}), 1);
  for (const char* table : {"usernotify", "usersettings"}) {
    EXPECT_EQ(Value(std::string("select count(*) from ") + table + " where userid = '" + id + "'"), "0")
        << table;
  }
  EXPECT_EQ(Value("select count(*) from users where id = '" + id + "'"), "0");
}

TEST_F(UserAdminTest, ActivateMovesAPendingNodeIntoTheModalities) {
  // Status 2 marks the request. Activating it sets the status to 1, and as it is the only request,
  // the whole requests section has to disappear from the list.
  const std::string pending = AddNode("NEWNODE", 104, 0, false, 2);
  ASSERT_EQ(Run("activate", {"id=" + pending}), 1);
  EXPECT_EQ(page_->Answer().RedirectURL, "/admin/users");
  EXPECT_EQ(Value("select status from users where id = '" + pending + "'"), "1");
  const std::string html = Html("");
  EXPECT_FALSE(Has(html, "Requests of New User"));
  EXPECT_TRUE(Has(html, "NEWNODE"));
}

TEST_F(UserAdminTest, ClearingSettingsRemovesEveryModuleAndReturnsToTheDetails) {
  const std::string node = AddNode("CT1", 104);
  // The two settings belong to different modules, so a deletion limited to one of them would leave
  // a row behind.
  ASSERT_TRUE(db_.DB().AddUserSetting(node, "extuser", "pacsstoreoverride", "t"));
  ASSERT_TRUE(db_.DB().AddUserSetting(node, "web", "global.layout", "x"));
  // This command only asks for confirmation and offers the way back to the details. The rows are
  // removed by realdelusersettings in the next step.
  EXPECT_TRUE(Has(Html("clearusersettings", {"id=" + node}), "details?id=" + node));
  ASSERT_EQ(Run("realdelusersettings", {"id=" + node}), 1);
  EXPECT_EQ(page_->Answer().RedirectURL, "/admin/users/details?id=" + node);
  EXPECT_EQ(Value("select count(*) from usersettings where userid = '" + node + "'"), "0");
}

// ---------------------------------------------------------------------------
// Own account

using UserAccountTest = UserAdminTest;

// The fixture is only an alias, but googletest names the suite after the word written here. These
// tests therefore form a suite of their own with the same fixture class.
TEST_F(UserAccountTest, ANonAdministratorKeepsStoredKindAndRole) {
  const std::string id = dbitest::AddParty(db_, "reader", "reader-pw", {"web_access", "web_changeuserdata"});
  const std::string role = Value("select roleid from users where id = '" + id + "'");
  session_.UserID = id;
  session_.LoginName = "reader";
  session_.Rights = {"web_access", "web_changeuserdata"};

  // No id is sent in either case. The page has to take the party from the session, and the empty
  // command shows the same form as "account".
  for (const char* command : {"", "account"}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(RunAccount(command), 1) << account_->Answer().ErrorMessage;
    const std::string html = account_->Answer().Text;
    EXPECT_TRUE(Has(html, "<h2>Edit User</h2>"));
    EXPECT_TRUE(Has(html, "value=\"reader\""));
    EXPECT_TRUE(Has(html, "name=\"usertype\" type=\"hidden\" value=\"CommonUser\""));
    EXPECT_FALSE(Has(html, "<select name=\"usertype\""));
    EXPECT_FALSE(Has(html, "<select name=\"roleid\""));
    EXPECT_FALSE(Has(html, "<select name=\"useinris\""));
    EXPECT_FALSE(Has(html, "name=\"transactions."));
  }

  // The request carries a foreign kind, a role id that is really the id of a user, and the RIS
  // flag. The save is expected to succeed and to pass over these three while it takes the email.
  // On the administration page, by contrast, a role that does not exist is refused.
  ASSERT_EQ(RunAccount("insert", {"id=" + id, "usertype=DICOMModality", "roleid=" + adminID_,
                                  "loginname=reader", "email=r@example.org", "dicomauthtype=5", "status=1",
                                  "useinris=t", "realname.fn:1=Reader"}),
            1);
  ASSERT_EQ(account_->Answer().Kind, 2) << ErrorBox(account_->Answer().Text);
  EXPECT_EQ(Value("select usertype from users where id = '" + id + "'"), "CommonUser");
  EXPECT_EQ(Value("select roleid from users where id = '" + id + "'"), role);
  EXPECT_EQ(Value("select useinris from users where id = '" + id + "'"), "f");
  EXPECT_EQ(Value("select email from users where id = '" + id + "'"), "r@example.org");

  // A deleted party's session ends in an orderly error.
  session_.UserID = "0000000000000000000000000000000000000BAD";
  // The session now points to a party without a row. The result is the same 3 that the
  // administration commands give for an unknown id.
  EXPECT_EQ(RunAccount(""), 3);
}

// ---------------------------------------------------------------------------
// Ping

class UserAdminPingTest : public UserAdminTest {
 protected:
  std::string Ping(const std::string& id) {
    // The ping runs inside this call, so the peer must already be listening. Only the part from
    // the server settings on is answered; if that heading is missing, the whole page comes back,
    // so that a failed check prints something useful.
    const std::string html = Html("ping", {"id=" + id});
    const std::size_t at = html.find("<h2>Server Settings</h2>");
    return at == std::string::npos ? html : html.substr(at);
  }

  // The port is an output: it is filled in by the start of the peer, and the command is a function
  // because its text needs that port. The peer runs as long as the returned object lives, so the
  // caller has to keep it until the last ping.
  std::unique_ptr<testsupport::TBackground> Peer(int& port, const std::function<std::string(int)>& command,
                                                 const std::string& log) {
    auto peer = testsupport::StartListeningPeer(port, command, dir_.Path() + log);
    // A function that returns a value cannot use ASSERT, so it throws. googletest reports the
    // exception as a failure of the test, together with the peer's own log.
    if (!peer)
      throw std::runtime_error("the peer does not listen: " + testsupport::ReadFile(dir_.Path() + log));
    return peer;
  }

  // A fixture member outlives the local variables of a test, so the peers have ended before the
  // directory with their logs and certificates goes away.
  testsupport::TTempDir dir_;
};

TEST_F(UserAdminPingTest, OutcomesAgainstRealPeers) {
  int port = 0;
  // This one peer serves the first two blocks. It runs with debug output, because the second block
  // reads from its log what the ping has sent.
  auto scp = Peer(
      port, [](int p) { return "storescp -d -aet NODE " + std::to_string(p); }, "node.log");
  {
    SCOPED_TRACE("storescp answers");
    const std::string box = Ping(AddNode("NODE", port));
    EXPECT_TRUE(Has(box, "Success!")) << box;
    // The quotes around the name may arrive escaped or plain; both forms are accepted.
    EXPECT_TRUE(Has(box, "Ping was replied by &quot;NODE&quot;.") ||
                Has(box, "Ping was replied by \"NODE\"."))
        << box;
  }
  {
    SCOPED_TRACE("type 2 without TLS names the user only and warns");
    const std::string id = dbitest::AddNode(db_.DB(), "NAMED", "DICOMModality", port, 2, false);
    const std::string box = Ping(id);
    EXPECT_TRUE(Has(box, "Success!")) << box;
    // The log is written by another process, so the test waits for the line before it reads the
    // whole output.
    ASSERT_TRUE(scp->WaitForOutput("Username: [NAMED]"));
    const std::string log = scp->Output();
    EXPECT_TRUE(Has(log, "Authentication mode 1: Username")) << log;
    // Mode 1 is the user name alone and mode 2 adds a passcode. The node asks for type 2 but has
    // no TLS, so only the name may appear in the peer's log.
    EXPECT_FALSE(Has(log, "Authentication mode 2"));
    std::vector<std::string> lines;
    GlobalLog().GetNonDebugLines(lines);
    // The port is part of the text, so the warning is tied to this node.
    const std::string warning = "127.0.0.1:" + std::to_string(port) + " is not sent without TLS";
    EXPECT_TRUE(
        std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return Has(l, warning); }));
  }
  {
    SCOPED_TRACE("nobody listens");
    // The port is held for the whole block, so no other process can start listening on it between
    // the choice of the port and the ping.
    testsupport::THeldPort held;
    const std::string box = Ping(AddNode("NOBODY", held.Port()));
    EXPECT_TRUE(Has(box, "Error - CEcho failed!"));
    EXPECT_TRUE(Has(box, "Connection to 127.0.0.1:" + std::to_string(held.Port()) + " failed.")) << box;
  }
}

TEST_F(UserAdminPingTest, RejectionsNameTheWrongAETitle) {
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  // These are the reason numbers of a DICOM association rejection: 3 for an unknown calling AE
  // title and 7 for an unknown called one. The page has to turn each into its own text.
  struct {
    int reason;
    const char* text;
  } cases[] = {{3, "Wrong calling AE Title (Receiver&#39;s AE Title)."},
               {7, "Wrong called AE Title (Own AE Titile)."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    int port = 0;
    auto peer = Peer(
        port,
        [&](int p) {
          // The script gets the port to listen on and the reason it is to reject with, so one
          // script serves both cases.
          return "node " + testsupport::NodePeersDir() + "reject-scp.js " + std::to_string(p) + " " +
                 std::to_string(c.reason);
        },
        "reject" + std::to_string(c.reason) + ".log");
    ASSERT_TRUE(peer->WaitForOutput("LISTENING"));
    const std::string box = Ping(AddNode("REJ" + std::to_string(c.reason), port));
    EXPECT_TRUE(Has(box, "Error - CEcho failed!"));
    const std::string plain = std::string(c.text);
    // The apostrophe may arrive escaped or plain. This builds the plain form by replacing the five
    // characters of the entity; the text for reason 7 has none and stays as it is.
    const std::string raw =
        plain.find("&#39;") == std::string::npos
            ? plain
            : plain.substr(0, plain.find("&#39;")) + "'" + plain.substr(plain.find("&#39;") + 5);
    EXPECT_TRUE(Has(box, plain) || Has(box, raw)) << box;
  }
}

TEST_F(UserAdminPingTest, TlsNodesAnswerOverTlsOnly) {
  const std::string certs = dir_.Path() + "certs/";
  std::filesystem::create_directories(certs);
  // The directory must exist before the files are written into it. The authority file made here is
  // then named in SSL_CERT_FILE, where OpenSSL looks for trusted certificates, and this has to
  // happen before the first ping over TLS.
  const testsupport::TRun made = testsupport::MakePeerCertificate(certs, "PingCA");
  ASSERT_EQ(made.status, 0) << made.output;
  ::setenv("SSL_CERT_FILE", (certs + "ca.pem").c_str(), 1);
  int tlsPort = 0;
  auto secure = Peer(
      tlsPort,
      [&](int p) {
        // The peer shows its own certificate but, with -ic, does not check one from the caller, so
        // the ping needs no client certificate.
        return "storescp +tls " + certs + "peer.key " + certs + "peer.pem -ic -aet SECURE " +
               std::to_string(p);
      },
      "secure.log");
  int plainPort = 0;
  auto plain = Peer(
      plainPort, [](int p) { return "storescp -aet PLAIN " + std::to_string(p); }, "plain.log");
  EXPECT_TRUE(Has(Ping(AddNode("SECURE", tlsPort, 0, true)), "Success!"));
  // The node is set to TLS but its peer speaks plain DICOM. The ping must fail; a success would
  // mean that it had fallen back to an unencrypted connection.
  const std::string box = Ping(AddNode("PLAIN", plainPort, 0, true));
  EXPECT_TRUE(Has(box, "Connection to 127.0.0.1:" + std::to_string(plainPort) + " failed.")) << box;
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace

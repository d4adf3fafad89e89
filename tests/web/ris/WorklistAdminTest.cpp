// The worklist administration page in process over a real database: rule
// validation and the rule text the broker reads back, the switch with its
// confirmation token and reload, the status texts, the incoming-data list
// with its row count, the editor's widgets, the order save (stored
// attributes kept, generated rows kept on a refused insert), the back URL,
// the delete, the field catalogue and the local times of stored UTC times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "RisFormTestSupport.h"
#include "archive/DatasetDBMap.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomRegistries.h"
#include "platform/SqlDateTime.h"
#include "services/WorklistDBWriter.h"
#include "services/WorklistRule.h"
#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/SchemaFixture.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/FormFields.h"
#include "web/framework/Http.h"
#include "web/ris/DicomContentMappingResource.h"
#include "web/ris/WorklistAdminHtmlObject.h"
#include "web/ris/WorklistFieldDefs.h"

namespace {

using risformtest::Count;
using risformtest::FormPost;

/// The rule of the acceptance walk: rule mapping, time, two days, an exact
/// and a 5 % condition, modality type CT.
std::vector<std::string> GoodRule() {
  // Valid as it stands and without an "id", so posting it stores a new rule. Its rule text is
  // "$ActiveTime=08:00-17:00,$Weekdays=23,00080060=CT,00100010=DOE. 5": a percentage of -1 means
  // an exact match, 5 a fuzzy one.
  return {"name=R1",
          "desc=",
          "worklisttype=h",
          "mappingtype=r",
          "activetime=08:00-17:00",
          "weekdays.2=t",
          "weekdays.3=t",
          "df.0.tag=00080060",
          "df.0.val=CT",
          "df.0.per=-1",
          "df.1.tag=00100010",
          "df.1.val=DOE",
          "df.1.per=5",
          "worklisttargetmodalitytype=CT"};
}

/// `base` with the "name=value" lines of `changes` replacing those of the
/// same name (or added).
std::vector<std::string> With(std::vector<std::string> base, const std::vector<std::string>& changes) {
  for (const std::string& change : changes) {
    // The name keeps its '=', so "df.1.per=abc" looks for lines starting with "df.1.per=". A
    // change without '=' would give an empty name, which matches the first line of the base, so
    // every change needs one.
    const std::string name = change.substr(0, change.find('=') + 1);
    auto at =
        std::find_if(base.begin(), base.end(), [&](const std::string& l) { return l.rfind(name, 0) == 0; });
    // A change such as "name=" leaves the field in the post with an empty value; it does not
    // remove the field.
    if (at != base.end())
      *at = change;
    else
      base.push_back(change);
  }
  return base;
}

// Fixture for the page tests. Run leaves the last page in page_, where a test reads the answer,
// and the tests then compare the database through Value. gtest builds a new fixture for each test,
// so the rows, the session and the reload count do not carry over.
class WorklistAdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CreateDicomRegistries();
    CreateDicomContentMappingResource();
  }
  static void TearDownTestSuite() { DestroyDicomContentMappingResource(); }

  WorklistAdminTest() {
    // The mapping resource is created once for the whole suite and shared by its tests, so each
    // one starts by emptying it.
    DicomContentMappingResource().Clear();
    session_.UserID = "0000000000000000000000000000000000000077";
    session_.SessionID = "S-worklist";
    session_.Rights = {"web_access", "admin_isadmin"};
  }

  /// Runs one command of a fresh page with the parameters; answers the
  /// dispatcher's code. The saves of the rule and order forms carry the
  /// session's token, as those forms do, unless `params` name one.
  int Run(const std::string& command, const std::vector<std::string>& params) {
    // The parameters live in a member because the page only receives a pointer to them and stays
    // in page_ after this call returns.
    params_.Clear();
    bool token = false;
    for (const std::string& line : params) {
      params_.Add(line);
      token = token || line.rfind("token=", 0) == 0;
    }
    // The other commands that ask for a token, toggle, realdel and realdelinputdata, do not get
    // one here, so that the tests can show the refusal without it.
    if ((command == "insert" || command == "insertworklistinput") && !token) params_.Add("token=" + Token());
    // Replaces and destroys the page of the previous call. A reference taken from its Answer()
    // must not be used after the next Run.
    page_ = std::make_unique<TWorklistAdminHtmlObject>(nullptr);
    page_->OwnRequest().DB = &db_.DB();
    page_->SetSession(&session_);
    page_->OwnRequest().Params = &params_;
    page_->OwnRequest().Method = "POST";
    page_->SetTargetObject(page_.get());
    page_->Command = command;
    // Handed over on every call, so a test may change maxIncomingRows_ between two commands.
    page_->MaxIncomingRows = maxIncomingRows_;
    // The reload is only counted, which lets a test see when the page asks for one.
    page_->OwnRequest().OnReload = [this](THtmlObject*, int) { ++reloads_; };
    // The tests meet three codes: 1 for a handled command, even when the input was refused, 2 for
    // an unknown command and 3 for a negative row count.
    return page_->CallFunctionAndSetResultType(command);
  }

  // Derived from the session ID alone, so the value stays the same throughout a test and matches
  // the token the page writes into its links.
  std::string Token() const { return SessionConfirmToken(session_.SessionID); }

  std::string Value(const std::string& sql) { return db_.QueryValue(sql); }

  // Inserts the row directly, past the form's validation and with an empty rule text. "R1" gets
  // the ID "RULER1". The arguments are pasted into the SQL, so they must not contain a quote.
  std::string AddRule(const std::string& name, const std::string& status) {
    const std::string id = "RULE" + name;
    schematest::RunStatements(
        db_.Path(), {"INSERT INTO WORKLISTRULE (ID, NAME, STATUS, RULE, MODALITYTYPE) VALUES ('" + id +
                     "', '" + name + "', '" + status + "', '', 'CT')"});
    return id;
  }

  /// An input row holding an order with patient name and accession number,
  /// plus Manufacturer, which no form template holds.
  std::string AddInputRow(const std::string& id, const std::string& patientName, const std::string& stamp) {
    TDicomDataset order;
    order.AddNewElement(0x00100010)->AddString(patientName);
    order.AddNewElement(0x00080050)->AddString("ACC1");
    order.AddNewElement(0x00080070)->AddString("Kept Manufacturer");
    std::unique_ptr<TRepDataset> row = db_.DB().NewDataset("WORKLISTINPUTDATA");
    // The order is stored as a whole in the blob, while the patient name is also written to its
    // own column below, where a plain query can read it.
    archive::detail::SetDatasetBlob(*row, order);
    archive::detail::Column(*row, "id").SetAsString(id);
    archive::detail::Column(*row, "datatype").SetAsString("dicom");
    archive::detail::Column(*row, "status").SetAsString("n");
    archive::detail::Column(*row, "messagetype").SetAsString("add");
    archive::detail::Column(*row, "dcm100010").SetAsString(patientName);
    EXPECT_TRUE(db_.DB().InsertDataset("WORKLISTINPUTDATA", *row));
    // Read back from the row after the insert, since callers pass an empty ID and need the one
    // that was stored.
    const std::string stored = archive::detail::RowText(*row, "id");
    // A fixed time makes the order of the rows predictable. With an empty stamp the row keeps
    // whatever time the insert left.
    if (!stamp.empty())
      schematest::RunStatements(db_.Path(), {"UPDATE WORKLISTINPUTDATA SET LASTUPDATE = '" + stamp +
                                             "' WHERE ID = '" + stored + "'"});
    return stored;
  }

  /// The RIS rows the broker would have made from the input row.
  void AddGeneratedRequest(const std::string& inputId) {
    // INPUTDATAID ties the request to its order. The tests count these rows to see whether saving
    // or deleting the order removed them.
    schematest::RunStatements(
        db_.Path(),
        {"INSERT INTO IMAGSERVREQU (ID, INPUTDATAID, DCM080050) VALUES ('ISR1', '" + inputId + "', 'ACC1')"});
  }

  // The page holds pointers to the database, the session and the parameters. These are declared
  // before page_ and so outlive it, because members are destroyed in reverse order.
  dbitest::TTestDatabase db_;
  TSessionInfo session_;
  TRequestParams params_;
  std::unique_ptr<TWorklistAdminHtmlObject> page_;
  // Upper limit for the rows of the incoming-data list, copied to the page by Run.
  int maxIncomingRows_ = 10000;
  // Adds up over all Run calls of a test, so expected values are totals and not the reloads of one
  // command.
  int reloads_ = 0;
};

// ---------------------------------------------------------------------------
// Saving rules

TEST_F(WorklistAdminTest, SaveRefusesInStepOrderAndStoresNothing) {
  // One letter more than the 32 the name column takes.
  const std::string longName(33, 'N');
  // 20 letters of two bytes each: 40 bytes for a column of 32.
  std::string wideName;
  for (int i = 0; i < 20; ++i) wideName += "\xC3\xA4";
  // Each case spoils the good rule in one or more places. The exact value 12.34 is refused because
  // the rule text writes a fuzzy match as value, dot and two characters of percentage, so it would
  // read back as 12 at 34 percent.
  struct {
    const char* name;
    std::vector<std::string> changes;
    std::string messages;
  } cases[] = {
      {"one-letter name", {"name=R"}, "Worklist rule name is too short!<br />\r\n"},
      {"direct mapping without incoming name", {"mappingtype=d"}, "Incoming name is missing!<br />\r\n"},
      {"DICOM MWL without user", {"worklisttype=d"}, "User not set.<br />\r\n"},
      {"no target", {"worklisttargetmodalitytype="}, "No target defined!<br />\r\n"},
      {"several at once, in step order",
       {"name=", "worklisttype=", "mappingtype=", "worklisttargetmodalitytype="},
       "Worklist rule name is too short!<br />\r\nWorklist type is missing!<br />\r\nMapping type is "
       "missing!<br />\r\nNo target defined!<br />\r\n"},
      {"percentage not a number", {"df.1.per=abc"}, "Worng fuzzy search percentage.<br />\r\n"},
      {"single time", {"activetime=08:00"}, "Activity time has to be a time range!<br />\r\n"},
      {"exact value that reads back fuzzy",
       {"df.0.val=12.34"},
       "The value 12.34 cannot be stored as an exact match, since it reads back as a fuzzy one.<br />\r\n"},
      {"value with a comma",
       {"df.1.val=DOE,JOHN"},
       "A value of a worklist rule must not contain a comma.<br />\r\n"},
      {"name too long",
       {"name=" + longName},
       "The input for the field &quot;Name&quot; (" + longName +
           ") is too long. Maximum length of this field is 32"},
      {"name too long in UTF-8 bytes",
       {"name=" + wideName},
       "The input for the field &quot;Name&quot; (" + wideName +
           ") is too long. Maximum length of this field is 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused save still returns 1. The difference lies in the answer: Kind 0 is the form shown
    // again with the messages, Kind 2 a redirect after storing.
    ASSERT_EQ(Run("insert", With(GoodRule(), c.changes)), 1);
    EXPECT_EQ(page_->Answer().Kind, 0);
    // The search includes the opening and closing div, so the messages have to stand in exactly
    // this order with no further one before or after them.
    EXPECT_NE(page_->Answer().Text.find("<div class=\"alert alert-danger\">" + c.messages + "</div>"),
              std::string::npos)
        << page_->Answer().Text.substr(0, 400);
    EXPECT_EQ(Value("SELECT COUNT(*) FROM WORKLISTRULE"), "0");
  }
  // Two characters pass.
  ASSERT_EQ(Run("insert", With(GoodRule(), {"name=R2"})), 1);
  EXPECT_EQ(page_->Answer().Kind, 2);
}

TEST_F(WorklistAdminTest, RuleTextFromTheFormReadsBack) {
  // The expected texts show how the percentage is padded to two characters: 5 becomes ". 5" and 90
  // becomes ".90". An empty percentage gives an exact match, just as -1 does, and a condition with
  // an empty tag is left out.
  struct {
    const char* name;
    std::vector<std::string> changes;
    std::string rule;
  } cases[] = {
      {"exact and 5 percent", {}, "$ActiveTime=08:00-17:00,$Weekdays=23,00080060=CT,00100010=DOE. 5"},
      {"three conditions, the fourth row ignored",
       {"activetime=", "weekdays.2=", "weekdays.3=", "df.2.tag=00080050", "df.2.val=A1", "df.2.per=90",
        "df.3.tag=00200010", "df.3.val=X"},
       "00080060=CT,00100010=DOE. 5,00080050=A1.90"},
      {"week days ascending from Sunday",
       {"activetime=", "weekdays.1=t", "weekdays.7=t", "df.1.tag=", "df.0.per="},
       "$Weekdays=1237,00080060=CT"},
      {"direct mapping keeps the incoming name",
       {"mappingtype=d", "incomingname=CT1",
        "activetime=", "weekdays.2=", "weekdays.3=", "df.0.tag=", "df.1.tag="},
       "$AETiltle=CT1"},
      {"rule mapping drops the incoming name",
       {"incomingname=CT1", "df.0.tag=", "df.1.tag=", "activetime="},
       "$Weekdays=23"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The five cases get the names Rule1 to Rule5, so each stored row can be found by name and the
    // count at the end must be 5.
    const std::string name = "Rule" + std::to_string(++n);
    // The inner With adds the name to the case's changes, and the outer one then lays them all
    // over the good rule.
    ASSERT_EQ(Run("insert", With(GoodRule(), With(c.changes, {"name=" + name}))), 1);
    ASSERT_EQ(page_->Answer().Kind, 2) << page_->Answer().Text.substr(0, 600);
    EXPECT_EQ(page_->Answer().RedirectURL, "/admin/worklist");
    const std::string where = " FROM WORKLISTRULE WHERE NAME = '" + name + "'";
    EXPECT_EQ(Value("SELECT RULE" + where), c.rule);
    // A newly saved rule is stopped; it runs only after the switch has been used.
    EXPECT_EQ(Value("SELECT STATUS" + where), "f");
    // The broker's reader understands every item.
    TWorklistRule rule;
    std::string error;
    EXPECT_TRUE(rule.DecodeRule(c.rule, error, nullptr, "en")) << error;
    // Encoding the decoded rule must give the same text again, which shows that the reader lost or
    // reordered nothing.
    EXPECT_EQ(rule.EncodeRule(), c.rule);
  }
  // The editor shows the stored rule again: selected tag, value, percentage.
  const std::string id = Value("SELECT ID FROM WORKLISTRULE WHERE NAME = 'Rule1'");
  ASSERT_EQ(Run("edit", {"id=" + id}), 1);
  // Refers to text inside the current page, so it is used only up to the next Run. The post is a
  // separate copy and may be sent after that.
  const std::string& form = page_->Answer().Text;
  std::vector<std::string> post = FormPost(form);
  // The helper posts every check box; a browser posts the ticked ones.
  post.erase(
      std::remove_if(post.begin(), post.end(),
                     [&form](const std::string& line) {
                       // Lines other than the week days stay. For a week day, the input tag is
                       // located by its name and searched up to its "/>" for "checked"; if that is
                       // missing, the line is dropped from the post.
                       if (line.rfind("weekdays.", 0) != 0) return false;
                       const std::size_t at = form.find("name=\"" + line.substr(0, line.find('=')) + "\"");
                       return form.substr(at, form.find("/>", at) - at).find("checked") == std::string::npos;
                     }),
      post.end());
  for (const char* line : {"df.1.tag=00100010", "df.1.val=DOE", "df.1.per=5", "df.0.per=-1", "weekdays.2=t",
                           "activetime=08:00-17:00", "name=Rule1"})
    EXPECT_NE(std::find(post.begin(), post.end(), line), post.end()) << line;
  // Saving the unchanged editor changes nothing.
  ASSERT_EQ(Run("insert", post), 1);
  // The post comes from the editor of an existing rule, so saving writes to that rule: its text is
  // unchanged and the number of rules stays at five.
  EXPECT_EQ(Value("SELECT RULE FROM WORKLISTRULE WHERE NAME = 'Rule1'"), cases[0].rule);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM WORKLISTRULE"), "5");
}

TEST_F(WorklistAdminTest, UnknownIdsRedirectToTheLists) {
  for (const char* command : {"edit", "list", "del", "insert"}) {
    SCOPED_TRACE(command);
    // The whole valid rule goes along, so for "insert" the unknown ID is the one thing that keeps
    // a row from being stored. It must not fall back to creating a new rule.
    ASSERT_EQ(Run(command, With(GoodRule(), {"id=nosuchrow"})), 1);
    EXPECT_EQ(page_->Answer().Kind, 2);
    EXPECT_EQ(page_->Answer().RedirectURL, "/admin/worklist");
  }
  for (const char* command : {"editinputdata", "delinputdata", "insertworklistinput"}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(Run(command, {"id=nosuchrow"}), 1);
    // Commands on orders lead back to the incoming-data list, those on rules to the rule list.
    EXPECT_EQ(page_->Answer().RedirectURL, "/admin/worklist/listincomingdata");
  }
  EXPECT_EQ(Run("nosuchcommand", {}), 2);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM WORKLISTRULE"), "0");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM WORKLISTINPUTDATA"), "0");
}

// ---------------------------------------------------------------------------
// Switch, list and status

TEST_F(WorklistAdminTest, ToggleNeedsTheTokenAndReloadsWhenTheRunningStateChanges) {
  const std::string r1 = AddRule("R1", "f");
  const std::string r2 = AddRule("R2", "f");
  // A plain link from elsewhere changes nothing.
  ASSERT_EQ(Run("toggle", {"id=" + r1}), 1);
  EXPECT_EQ(page_->Answer().Status, htForbidden);
  ASSERT_EQ(Run("toggle", {"id=" + r1, "token=0000"}), 1);
  EXPECT_EQ(page_->Answer().Status, htForbidden);
  EXPECT_EQ(Value("SELECT STATUS FROM WORKLISTRULE WHERE ID = '" + r1 + "'"), "f");
  EXPECT_EQ(reloads_, 0);

  // The reload numbers are running totals. The count of running rules goes 0, 1, 2, 1, 0, and a
  // reload is due only on the way from none to one and from one to none, so the total goes 1, 1,
  // 1, 2.
  struct {
    const char* name;
    std::string id;
    const char* status;
    int reloads;
  } steps[] = {
      {"first rule starts: reload", r1, "t", 1},
      {"second rule starts: broker already on", r2, "t", 1},
      {"first stops, second still runs", r1, "f", 1},
      {"last stops: reload", r2, "f", 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(Run("toggle", {"id=" + s.id, "token=" + Token()}), 1);
    EXPECT_EQ(page_->Answer().Kind, 2);
    EXPECT_EQ(Value("SELECT STATUS FROM WORKLISTRULE WHERE ID = '" + s.id + "'"), s.status);
    EXPECT_EQ(reloads_, s.reloads);
  }
  // A rule without status is stopped by the switch, never started.
  schematest::RunStatements(db_.Path(), {"UPDATE WORKLISTRULE SET STATUS = NULL WHERE ID = '" + r1 + "'"});
  ASSERT_EQ(Run("toggle", {"id=" + r1, "token=" + Token()}), 1);
  EXPECT_EQ(Value("SELECT STATUS FROM WORKLISTRULE WHERE ID = '" + r1 + "'"), "f");

  // The delete link carries the token as well.
  ASSERT_EQ(Run("realdel", {"id=" + r1}), 1);
  EXPECT_EQ(page_->Answer().Status, htForbidden);
  ASSERT_EQ(Run("del", {"id=" + r1}), 1);
  EXPECT_NE(page_->Answer().Text.find("realdel?id=" + r1 + "&amp;token=" + Token()), std::string::npos);
  ASSERT_EQ(Run("realdel", {"id=" + r1, "token=" + Token()}), 1);
  // R1 is gone and R2 is left.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM WORKLISTRULE"), "1");
}

TEST_F(WorklistAdminTest, StatusLettersBecomeTexts) {
  struct {
    const char* letter;
    const char* text;
  } cases[] = {{"s", "Success"},   {"r", "Retry"}, {"f", "Failed"}, {"n", "No match"},
               {"d", "Duplicate"}, {"e", "Empty"}, {"x", "x"}};
  // A letter without a text of its own, here "x", is returned as it is.
  for (const auto& c : cases) EXPECT_EQ(WorklistStatusText(c.letter), c.text) << c.letter;

  // A new rule: red, "Stopped", job status "Empty"; its name is escaped.
  ASSERT_EQ(Run("insert", With(GoodRule(), {"name=<b>R1</b>"})), 1);
  ASSERT_EQ(Run("", {}), 1);
  EXPECT_NE(page_->Answer().Text.find("roundred.png"), std::string::npos);
  EXPECT_NE(page_->Answer().Text.find("Stopped"), std::string::npos);
  // No status row exists for the rule yet, and the list shows that as "Empty". The angle brackets
  // make the search match a complete element text and not part of a longer word.
  EXPECT_NE(page_->Answer().Text.find(">Empty<"), std::string::npos);
  EXPECT_EQ(page_->Answer().Text.find("<b>R1</b>"), std::string::npos);
  EXPECT_NE(page_->Answer().Text.find("&lt;b&gt;R1&lt;/b&gt;"), std::string::npos);
  // The newest status row counts.
  const std::string rule = Value("SELECT ID FROM WORKLISTRULE");
  // The older row says success and the newer one no match, so the list may show just "No match".
  schematest::RunStatements(
      db_.Path(), {"INSERT INTO WORKLISTSTATUS (ID, LASTUPDATE, WORKLISTRULEID, WORKLISTDATASTATUS) VALUES "
                   "('st1', '2024-01-01 10:00:00', '" +
                       rule + "', 's')",
                   "INSERT INTO WORKLISTSTATUS (ID, LASTUPDATE, WORKLISTRULEID, WORKLISTDATASTATUS) VALUES "
                   "('st2', '2024-01-02 10:00:00', '" +
                       rule + "', 'n')"});
  ASSERT_EQ(Run("", {}), 1);
  EXPECT_NE(page_->Answer().Text.find(">No match<"), std::string::npos);
  EXPECT_EQ(page_->Answer().Text.find(">Success<"), std::string::npos);
}

TEST_F(WorklistAdminTest, StoredUtcTimesShowInTheLocalTimeOfTheirInstant) {
  const char* oldTz = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "Europe/Berlin", 1);
  // Makes the C library read the changed TZ; without it the conversions could go on using the old
  // zone.
  tzset();
  struct {
    const char* stamp;
    const char* shown;
  } cases[] = {{"2024-01-15 10:00:00", "11:00"}, {"2024-07-15 10:00:00", "12:00"}};
  // Checks the conversion itself before the page is involved. Berlin is one hour ahead of UTC in
  // January and two in July, so 10:00 becomes 11:00 and 12:00. One fixed offset for both rows
  // would fail one of the cases.
  for (const auto& c : cases) {
    std::int64_t days = 0, ticks = 0;
    // Character 6 of the stamp is the last digit of the month, '1' for January and '7' for July.
    // The time is 10 hours of 36000000 units each.
    platform::SplitDayCount(platform::UtcToLocalDayCount(platform::MakeDayCount(
                                platform::CivilToDays(2024, c.stamp[6] == '1' ? 1 : 7, 15), 10LL * 36000000)),
                            days, ticks);
    // stoi stops at the colon, so "11:00" is compared as hour 11.
    EXPECT_EQ(ticks / 36000000, std::stoi(c.shown)) << c.stamp;
  }
  const std::string rule = AddRule("R1", "f");
  schematest::RunStatements(
      db_.Path(), {"INSERT INTO WORKLISTSTATUS (ID, LASTUPDATE, WORKLISTRULEID, WORKLISTDATASTATUS) VALUES "
                   "('st1', '2024-01-15 10:00:00', '" +
                       rule + "', 's')",
                   "INSERT INTO WORKLISTSTATUS (ID, LASTUPDATE, WORKLISTRULEID, WORKLISTDATASTATUS) VALUES "
                   "('st2', '2024-07-15 10:00:00', '" +
                       rule + "', 'n')"});
  ASSERT_EQ(Run("list", {"id=" + rule}), 1);
  const std::string html = page_->Answer().Text;
  // TZ belongs to the whole process, so it is put back for the tests that follow. If it was not
  // set before, it is removed, because an empty TZ is not the same as none.
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  for (const auto& c : cases) EXPECT_NE(html.find(c.shown), std::string::npos) << c.shown;
  // The stored UTC hour must not appear in the page.
  EXPECT_EQ(html.find("10:00"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Incoming data

TEST_F(WorklistAdminTest, IncomingListCountAndFilter) {
  const std::string a = AddInputRow("", "DOE^JOHN", "2024-01-01 10:00:00");
  AddInputRow("", "ROE^JANE", "2024-01-02 10:00:00");
  AddInputRow("", "<script>X", "2024-01-03 10:00:00");
  const std::string rule = AddRule("Taker", "t");
  // The status row links the first order to the rule "Taker". The other two orders have no status
  // row, and it is these that the "nomatch" filter shows.
  schematest::RunStatements(
      db_.Path(),
      {"INSERT INTO WORKLISTSTATUS (ID, WORKLISTRULEID, WORKLISTDATAID, WORKLISTDATASTATUS) VALUES "
       "('st1', '" +
       rule + "', '" + a + "', 's')"});
  // Set below the three stored rows, so that the limit shows in the results.
  maxIncomingRows_ = 2;
  // The "more" link asks for twice the current count, up to the limit: 1 gives 2, while 50000 is
  // first cut to 2 and stays there. Zero doubled is still zero, and text that is no number counts
  // as zero.
  struct {
    const char* name;
    std::vector<std::string> params;
    int rows;
    const char* moreLink;
  } cases[] = {
      {"default, capped", {}, 2, "listincomingdata?c=2\""},
      {"not a number", {"c=abc"}, 0, "listincomingdata?c=0\""},
      {"zero stays zero", {"c=0"}, 0, "listincomingdata?c=0\""},
      {"one, doubled", {"c=1"}, 1, "listincomingdata?c=2\""},
      {"large, capped", {"c=50000"}, 2, "listincomingdata?c=2\""},
      {"no match keeps its filter", {"nomatch=t", "c=1"}, 1, "listincomingdata?nomatch=t&amp;c=2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run("listincomingdata", c.params), 1);
    // Each listed order has one edit link, so counting the links counts the rows.
    EXPECT_EQ(Count(page_->Answer().Text, "editinputdata?id="), c.rows);
    EXPECT_NE(page_->Answer().Text.find(c.moreLink), std::string::npos);
  }
  // A negative count is not treated like zero: the command ends with code 3 and shows no list.
  EXPECT_EQ(Run("listincomingdata", {"c=-1"}), 3);
  maxIncomingRows_ = 10000;
  ASSERT_EQ(Run("listincomingdata", {}), 1);
  // With the high limit back in place, the link offered for the default count is 1000, no longer
  // cut to the size of the limit.
  EXPECT_NE(page_->Answer().Text.find("listincomingdata?c=1000\""), std::string::npos);
  EXPECT_NE(page_->Answer().Text.find(">Taker<"), std::string::npos);
  EXPECT_EQ(page_->Answer().Text.find("<script>X"), std::string::npos);
  EXPECT_NE(page_->Answer().Text.find(">Add<"), std::string::npos);
  ASSERT_EQ(Run("listincomingdata", {"nomatch=t"}), 1);
  // Two of the three orders remain, since the one taken by the rule is filtered out along with the
  // rule's name.
  EXPECT_EQ(Count(page_->Answer().Text, "editinputdata?id="), 2);
  EXPECT_EQ(page_->Answer().Text.find(">Taker<"), std::string::npos);
}

TEST_F(WorklistAdminTest, EditorWidgetsByValueRepresentation) {
  // Run is called here just to get a page with its session and database set, because
  // CreateFormField is then called on it directly.
  Run("", {});
  struct {
    const char* name;
    std::uint32_t tag;
    // A dynamic_cast also succeeds for derived classes, so a case states what the widget must at
    // least be.
    bool (*is)(TBasicHtmlFormField*);
  } cases[] = {
      {"AS age", 0x00101010,
       [](TBasicHtmlFormField* f) { return dynamic_cast<TAgeHtmlFormField*>(f) != nullptr; }},
      {"LT text area", 0x00104000,
       [](TBasicHtmlFormField* f) { return dynamic_cast<TMultiLineHtmlFormField*>(f) != nullptr; }},
      {"PN person name", 0x00100010,
       [](TBasicHtmlFormField* f) { return dynamic_cast<TDCMPersonNameHtmlFormField*>(f) != nullptr; }},
      // The RIS base would offer a station select here; this page does not.
      {"AE one line", 0x00400001,
       [](TBasicHtmlFormField* f) { return dynamic_cast<TSingleHtmlFormField*>(f) != nullptr; }},
      {"size without unit", 0x00101020,
       [](TBasicHtmlFormField* f) {
         auto* s = dynamic_cast<TSingleHtmlFormField*>(f);
         return s != nullptr && s->AfterInputHtml.empty();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight hex digits and the terminating zero.
    char key[9];
    std::snprintf(key, sizeof key, "%08X", c.tag);
    std::unique_ptr<TBasicHtmlFormField> field = page_->CreateFormField(key, "Caption", "", c.tag);
    EXPECT_TRUE(c.is(field.get()));
    // A tag written as "(0010,1010)" has 11 characters, plus the terminating zero.
    char shown[12];
    std::snprintf(shown, sizeof shown, "(%04X,%04X)", c.tag >> 16, c.tag & 0xFFFF);
    EXPECT_EQ(field->Hint, shown);
  }
}

TEST_F(WorklistAdminTest, SavingAnEditedOrderKeepsWhatTheFormDoesNotShow) {
  const std::string old = AddInputRow("", "DOE^JOHN", "2024-01-01 10:00:00");
  AddGeneratedRequest(old);
  // The back URL is given to the editor and returns with the posted form, where it decides the
  // redirect after the save.
  ASSERT_EQ(Run("editinputdata", {"id=" + old, "backurl=admin/worklist/listincomingdata"}), 1);
  std::vector<std::string> post = FormPost(page_->Answer().Text);
  // The editor posts a person name in parts: "fn:1" is the family name and "gn:1" the given name.
  // DOE and JANE are joined to "DOE^JANE" in the stored row.
  post = With(post, {"00100010.fn:1=DOE", "00100010.gn:1=JANE"});
  ASSERT_EQ(Run("insertworklistinput", post), 1);
  ASSERT_EQ(page_->Answer().Kind, 2) << page_->Answer().Text.substr(0, 800);
  EXPECT_EQ(page_->Answer().RedirectURL, "/admin/worklist/listincomingdata");
  // Saving does not change the old row; it stores the edited order as a new one beside it.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM WORKLISTINPUTDATA"), "2");
  const std::string fresh = Value("SELECT ID FROM WORKLISTINPUTDATA WHERE ID <> '" + old + "'");
  EXPECT_EQ(Value("SELECT DCM100010 FROM WORKLISTINPUTDATA WHERE ID = '" + fresh + "'"), "DOE^JANE");
  EXPECT_EQ(Value("SELECT MESSAGETYPE FROM WORKLISTINPUTDATA WHERE ID = '" + fresh + "'"), "add");
  // Joins both columns in one query: data type "dicom" followed by status "n".
  EXPECT_EQ(Value("SELECT DATATYPE || STATUS FROM WORKLISTINPUTDATA WHERE ID = '" + fresh + "'"), "dicomn");
  std::unique_ptr<TRepDataset> row = db_.DB().GetDatasetByID("WORKLISTINPUTDATA", fresh);
  ASSERT_TRUE(row);
  std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(*row, "dicomdataset");
  ASSERT_TRUE(stored);
  TDicomDataset& saved = *stored;
  // No form template holds this attribute, so it was not in the post. It can only be here because
  // the save started from the stored order and laid the posted fields over it.
  ASSERT_NE(saved.FindElement(0x00080070), nullptr);
  EXPECT_EQ(saved.FindElement(0x00080070)->GetString(0), "Kept Manufacturer");
  EXPECT_EQ(saved.FindElement(0x00080050)->GetString(0), "ACC1");
  // This term stands for UTF-8 in DICOM. The order was built without a character set, so the save
  // has added it.
  EXPECT_EQ(saved.FindElement(0x00080005)->GetString(0), "ISO_IR 192");
  // The rows generated from the old order are gone.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM IMAGSERVREQU"), "0");
  // The list shows the new row on top.
  ASSERT_EQ(Run("listincomingdata", {}), 1);
  const std::string& html = page_->Answer().Text;
  // The old row is dated 2024, the new one by its insert, and the newest comes first. If the new
  // row were missing, find would return npos, the largest value, and the comparison would fail.
  EXPECT_LT(html.find("editinputdata?id=" + fresh), html.find("editinputdata?id=" + old));
}

// The worklist answers take the patient's attributes from the patient's
// record, so an edit of the order's patient has to reach that record: the
// attributes the edit changed, and only when the order still names the same
// patient.
TEST_F(WorklistAdminTest, EditingTheOrdersPatientReachesThePatientRecord) {
  struct TCase {
    const char* name;
    std::vector<std::string> changes;
    const char* patientName;  // of the patient 4711 afterwards
    bool rowRewritten;
  };
  // The third case changes the patient ID along with the name. The order then names somebody else,
  // so the record of patient 4711 must keep its old name.
  const std::vector<TCase> cases = {
      {"new given name", {"00100010.fn:1=DOE", "00100010.gn:1=JANE"}, "DOE^JANE", true},
      {"nothing changed", {}, "DOE^JOHN", false},
      {"moved to another patient ID", {"00100020=4712", "00100010.gn:1=JANE"}, "DOE^JOHN", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each begins with empty tables. The queries below have no
    // WHERE clause and rely on there being a single patient.
    schematest::RunStatements(
        db_.Path(), {"DELETE FROM SCHEPROCSTEP", "DELETE FROM REQUESPROCED", "DELETE FROM IMAGSERVREQU",
                     "DELETE FROM VISIT", "DELETE FROM PATIENTIDMAP", "DELETE FROM PATIENTS",
                     "DELETE FROM WORKLISTINPUTDATA"});
    // The order as the broker met it: the patient created from it, with
    // comments the order does not carry.
    TDicomDataset order;
    order.AddNewElement(0x00100010)->AddString("DOE^JOHN");
    order.AddNewElement(0x00100020)->AddString("4711");
    order.AddNewElement(0x00100021)->AddString("HOSP");
    order.AddNewElement(0x00100030)->AddDateTime(TDateTimeDataElement::DecodeDate("19700101"));
    order.AddNewElement(0x00402016)->AddString("PO1");
    order.AddNewElement(0x00080050)->AddString("ACC1");
    std::unique_ptr<TRepDataset> input = db_.DB().NewDataset("WORKLISTINPUTDATA");
    archive::detail::SetDatasetBlob(*input, order);
    archive::detail::Column(*input, "datatype").SetAsString("dicom");
    archive::detail::Column(*input, "messagetype").SetAsString("add");
    ASSERT_TRUE(db_.DB().InsertDataset("WORKLISTINPUTDATA", *input));
    const std::string inputId = archive::detail::RowText(*input, "id");
    TWorklistDBWriter writer(&db_.DB());
    // The broker's own writer creates the patient and the rows that belong to the order. The order
    // has to be stored before this, since its ID is passed along.
    ASSERT_EQ(writer.CreateWorklist(order, "CT1", "CT", inputId, "R1"), cwsSuccess);
    const std::string patientId = Value("SELECT ID FROM PATIENTS");
    std::unique_ptr<TRepDataset> patient = db_.DB().GetDatasetByID("PATIENTS", patientId);
    std::unique_ptr<TDicomDataset> record = DicomDatasetFromBlob(*patient, "dicomdataset");
    ASSERT_TRUE(record);
    // Gives the record something the order lacks. If the save replaced the record with the order's
    // attributes, this comment would be lost.
    record->AddNewElement(0x00104000)->AddString("Known to the ward");
    archive::detail::SetDatasetBlob(*patient, *record);
    ASSERT_TRUE(db_.DB().UpdateDataset("PATIENTS", *patient));
    // Taken after the comment has been stored, so that a later difference can come only from the
    // edit.
    const std::string hash = Value("SELECT HASH FROM PATIENTS");

    ASSERT_EQ(Run("editinputdata", {"id=" + inputId}), 1);
    // With an empty list of changes, the form goes back exactly as it was shown, and that must not
    // rewrite the patient row.
    ASSERT_EQ(Run("insertworklistinput", With(FormPost(page_->Answer().Text), c.changes)), 1);
    ASSERT_EQ(page_->Answer().Kind, 2) << page_->Answer().Text.substr(0, 2000);

    // Moving the order to another patient ID must not create a second patient during the save
    // either.
    EXPECT_EQ(Value("SELECT COUNT(*) FROM PATIENTS"), "1");
    EXPECT_EQ(Value("SELECT DCM100010 FROM PATIENTS"), c.patientName);
    // The hash shows whether the row was written with new content: it must differ in the first
    // case and stay the same in the other two.
    EXPECT_EQ(Value("SELECT HASH FROM PATIENTS") != hash, c.rowRewritten);
    // Loaded again, because the objects from before the save still hold the old state. The name is
    // checked both in its column and in the dataset, which must agree.
    patient = db_.DB().GetDatasetByID("PATIENTS", patientId);
    record = DicomDatasetFromBlob(*patient, "dicomdataset");
    ASSERT_TRUE(record);
    ASSERT_NE(record->FindElement(0x00100010), nullptr);
    EXPECT_EQ(record->FindElement(0x00100010)->GetString(0), c.patientName);
    // What the edit did not touch stays as the record held it.
    ASSERT_NE(record->FindElement(0x00104000), nullptr);
    EXPECT_EQ(record->FindElement(0x00104000)->GetString(0), "Known to the ward");
    EXPECT_EQ(record->FindElement(0x00100030)->GetDateTime(0), TDateTimeDataElement::DecodeDate("19700101"));
    EXPECT_EQ(Value("SELECT COUNT(*) FROM PATIENTIDMAP WHERE DICOMHL7PATIENTID = '4711'"), "1");
  }
}

TEST_F(WorklistAdminTest, RefusedInsertKeepsTheGeneratedRowsAndShowsTheEditor) {
  const std::string old = AddInputRow("", "DOE^JOHN", "");
  AddGeneratedRequest(old);
  // The trigger refuses inserts into the order table, so it is created after the order has been
  // stored. SET TERM changes the statement end to '^' for a while, because the trigger body itself
  // contains semicolons.
  schematest::RunScript(db_.Path(),
                        "CREATE EXCEPTION E_REFUSED 'Orders <b>closed</b> today';\n"
                        "SET TERM ^ ;\n"
                        "CREATE TRIGGER REFUSE_INPUT FOR WORKLISTINPUTDATA BEFORE INSERT AS BEGIN "
                        "EXCEPTION E_REFUSED; END^\n"
                        "SET TERM ; ^\n");
  ASSERT_EQ(Run("editinputdata", {"id=" + old}), 1);
  std::vector<std::string> post = With(FormPost(page_->Answer().Text), {"00100010.gn:1=JANE"});
  ASSERT_EQ(Run("insertworklistinput", post), 1);
  EXPECT_EQ(page_->Answer().Kind, 0);
  EXPECT_NE(page_->Answer().Text.find("Unable to insert data in database."), std::string::npos);
  // The database's own reason follows, escaped.
  EXPECT_NE(page_->Answer().Text.find("Orders &lt;b&gt;closed&lt;/b&gt; today"), std::string::npos)
      << page_->Answer().Text.substr(0, 3000);
  EXPECT_EQ(page_->Answer().Text.find("<b>closed"), std::string::npos);
  // The editor comes back with the name just typed, so the user's input is not lost with the
  // refused insert.
  EXPECT_NE(page_->Answer().Text.find("value=\"JANE\""), std::string::npos);
  // The rows made from the old order must still exist: that order stays valid when its replacement
  // could not be stored.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM IMAGSERVREQU"), "1");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM WORKLISTINPUTDATA"), "1");
}

TEST_F(WorklistAdminTest, BackUrlStaysInTheApplication) {
  // A path inside the application is accepted and gets a leading slash. Values that lead to
  // another host are replaced by the rule list, and so are those with a scheme or a line break,
  // which would end the redirect header early. Browsers read a backslash like a slash, so those
  // forms count as a host too. An empty value also gives the rule list.
  struct {
    const char* backUrl;
    const char* target;
  } cases[] = {
      {"admin/worklist/listincomingdata", "/admin/worklist/listincomingdata"},
      {"//other.example", "/admin/worklist"},
      {"/\\other.example", "/admin/worklist"},
      {"\\\\other.example", "/admin/worklist"},
      {"https://other.example/x", "/admin/worklist"},
      {"javascript:alert(1)", "/admin/worklist"},
      {"admin/worklist\r\nSet-Cookie: x=1", "/admin/worklist"},
      {"", "/admin/worklist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backUrl);
    ASSERT_EQ(Run("insertworklistinput", {"00100010=DOE^JOHN", std::string("backurl=") + c.backUrl}), 1);
    ASSERT_EQ(page_->Answer().Kind, 2);
    EXPECT_EQ(page_->Answer().RedirectURL, c.target);
  }
}

TEST_F(WorklistAdminTest, DeletingAnOrderNeedsTheTokenAndKeepsItsStatusRows) {
  const std::string input = AddInputRow("", "DOE^JOHN", "");
  AddGeneratedRequest(input);
  const std::string rule = AddRule("R1", "f");
  schematest::RunStatements(
      db_.Path(),
      {"INSERT INTO WORKLISTSTATUS (ID, WORKLISTRULEID, WORKLISTDATAID, WORKLISTDATASTATUS) VALUES "
       "('st1', '" +
       rule + "', '" + input + "', 's')"});
  ASSERT_EQ(Run("delinputdata", {"id=" + input}), 1);
  // The stored "DOE^JOHN" is shown to the user with the given name first.
  EXPECT_NE(page_->Answer().Text.find("<b>JOHN DOE</b>"), std::string::npos);
  EXPECT_NE(page_->Answer().Text.find("realdelinputdata?id=" + input + "&amp;token=" + Token()),
            std::string::npos);
  // Without the token the order stays, as the count after it shows.
  ASSERT_EQ(Run("realdelinputdata", {"id=" + input}), 1);
  EXPECT_EQ(page_->Answer().Status, htForbidden);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM WORKLISTINPUTDATA"), "1");
  ASSERT_EQ(Run("realdelinputdata", {"id=" + input, "token=" + Token()}), 1);
  EXPECT_EQ(page_->Answer().RedirectURL, "/admin/worklist/listincomingdata");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM WORKLISTINPUTDATA"), "0");
  // Deleting the order also removes the request made from it, whereas the status row remains as a
  // record of what the rule did.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM IMAGSERVREQU"), "0");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM WORKLISTSTATUS"), "1");
  ASSERT_EQ(Run("list", {"id=" + rule}), 1);
  // The rule's status list still links to the deleted order by its ID, but the patient name is
  // gone because it was stored with the order.
  EXPECT_EQ(Count(page_->Answer().Text, "editinputdata?id=" + input), 1);
  EXPECT_EQ(page_->Answer().Text.find("JOHN"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Field catalogue

TEST(WorklistFieldDefsTest, CatalogueOfTheRisTemplates) {
  TRISModalityWorklisthFieldDefs defs("en");
  defs.LoadFieldDefs();
  // Counts how often a key occurs, since an attribute used on several levels is listed once for
  // each.
  auto count = [&defs](const std::string& key) {
    int n = 0;
    for (int i = 0; i < defs.Count(); ++i) n += defs.Key(i) == key ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count("00080050"), 2);  // request and procedure
  EXPECT_EQ(count("00401001"), 1);  // procedure; the step's top level is not read
  EXPECT_EQ(count("00400001"), 1);  // from the step item
  EXPECT_EQ(count("00080060"), 1);
  EXPECT_EQ(count("00080005"), 0);
  EXPECT_EQ(count("00400100"), 0);
  for (int i = 0; i < defs.Count(); ++i) {
    const std::string key = defs.Key(i);
    // The keys are hex texts of eight digits, so comparing them as strings gives the same order as
    // comparing the tags as numbers.
    EXPECT_FALSE(key >= "00080100" && key <= "00080117") << key;
    if (i > 0) {
      // Equal neighbours are allowed because a key may occur twice, as 00080050 does.
      EXPECT_LE(defs.Key(i - 1), key);
    }
  }
  for (int i = 0; i < defs.Count(); ++i)
    if (defs.Key(i) == "00100010") {
      // The text is the tag in the notation also used for the editor's hints, followed by the
      // attribute's name.
      EXPECT_EQ(defs.Text(i), "(0010,0010) Patient's Name");
    }
}

}  // namespace

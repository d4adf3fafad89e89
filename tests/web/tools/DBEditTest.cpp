// The database editor in process over a real database: the table and row
// lists, the refusals for tables that hold stored DICOM data, conversion by
// column kind, saving and adding rows through the replication front, order
// and patient rows written under their patient's hold, the confirmation
// token, and the read-only SQL page.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ToolFixture.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "web/framework/ConfirmToken.h"
#include "web/tools/DBEditHtmlObject.h"

namespace {

using toolstest::Request;
using TRows = std::vector<std::vector<std::string>>;

// The entity for the ampersand is replaced last. Done first, it would turn "&amp;lt;" into "&lt;"
// and the next step into "<", although the text that was escaped was "&lt;".
std::string Unescape(std::string text) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    // The search goes on behind the character just put in, so a new ampersand is not read again:
    // "&amp;amp;" becomes "&amp;" and stays that way.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, std::string(from).size(), to);
  }
  return text;
}

// The name and value of every one-line field of a form, as a browser
// would post them back.
std::vector<std::string> FormFields(const std::string& html) {
  std::vector<std::string> fields;
  // The name must come before the value within one tag, and the value may be empty. Quotes inside
  // a value have to arrive as entities, or the match would end at the first of them. Fields of
  // other types are passed over, so a caller has to add those itself.
  static const std::regex input("<input type=\"text\"[^>]*?name=\"([^\"]+)\"[^>]*?value=\"([^\"]*)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), input), end; it != end; ++it)
    fields.push_back((*it)[1].str() + "=" + Unescape((*it)[2].str()));
  return fields;
}

// Each test starts with its own database that holds one administrator, whose row serves as the
// example for the user table. The registries are made once for the suite.
class DBEditTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { toolstest::CreateToolRegistries(); }
  static void TearDownTestSuite() { toolstest::DestroyToolRegistries(); }

  // The session is made from db_, which is therefore declared first.
  DBEditTest() : session_(toolstest::AdminSession(db_.DB())) {
    TUserDetails admin;
    admin.LoginName = "admin";
    admin.Password = "pw-admin";
    admin.RealName = "Admin^Istrator";
    admin.UserType = "Administrator";
    // An EXPECT and not an ASSERT, because the fatal checks of the test library return from the
    // function and cannot be used in a constructor.
    EXPECT_TRUE(db_.DB().AddUser(admin, {}, {}));
    // The ID is not known beforehand, so it is read back by the login name.
    admin_ = db_.QueryValue("select id from users where loginname = 'admin'");
  }

  toolstest::TAnswer Run(const std::string& command, std::vector<std::string> params = {},
                         bool token = true) {
    // With token set to false nothing is added, which lets a test send a token of its own without
    // a valid one beside it.
    if (token) params.push_back("token=" + SessionConfirmToken(toolstest::kSession));
    return Request(db_.DB(), session_, "/dbedit/" + command, params);
  }

  // A row inserted through the front; answers its ID.
  std::string AddRow(const std::string& table, const std::map<std::string, std::string>& values,
                     const std::string& blob = "") {
    std::unique_ptr<TRepDataset> row = db_.DB().NewDataset(table);
    // The names must be columns of the table, as the item found is used without a check.
    for (const auto& [name, value] : values) row->FindItem(name)->SetAsString(value);
    // The blob goes into a column called "data", so only a table that has one may be given a blob.
    if (!blob.empty()) {
      TMemoryStream stream(blob);
      row->FindItem("data")->SetAsBlob(stream);
    }
    EXPECT_TRUE(db_.DB().InsertDataset(table, *row));
    // Column 0 is the ID. Callers do not choose it, they take it from here.
    return row->GetItem(0).GetAsString();
  }

  dbitest::TTestDatabase db_;
  TSessionInfo session_;
  std::string admin_;
};

TEST_F(DBEditTest, TheTableListOffersUserTablesOnly) {
  // Asked without a command and without a token: the list only reads.
  const toolstest::TAnswer answer = Request(db_.DB(), session_, "/dbedit");
  ASSERT_EQ(answer.code, 1) << answer.error;
  EXPECT_NE(answer.text.find("<a href=\"/admin/tools/dbedit/datasets?id=ROLES\""), std::string::npos);
  EXPECT_NE(answer.text.find("<a href=\"/admin/tools/dbedit/datasets?id=USERS\""), std::string::npos);
  EXPECT_NE(answer.text.find("/admin/tools/dbedit/sqlquery\">Custom Query</a>"), std::string::npos);
  // The tables of the replication and the system tables of Firebird exist in the database as well,
  // but must not be offered.
  EXPECT_EQ(answer.text.find("SYS_REP_DELETE"), std::string::npos);
  EXPECT_EQ(answer.text.find("RDB$"), std::string::npos);
  EXPECT_EQ(answer.text.find("ROLES "), std::string::npos) << "names are shown trimmed";
}

// The first three columns of a table are its ID, hash and time of last update, so the list starts
// with the first column that has content of its own. ROLES has just two such columns and shows
// fewer than four.
TEST_F(DBEditTest, TheRowListShowsTheFourthToTheSeventhColumn) {
  const std::string& admin = admin_;
  struct TCase {
    const char* table;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  } cases[] = {
      {"USERS", {"loginname", "passwd", "salt", "realname"}, {"lastupdate", "address", "status"}},
      {"roles", {"name", "description"}, {"lastupdate"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.table);
    const toolstest::TAnswer answer = Run("datasets", {std::string("id=") + c.table});
    ASSERT_EQ(answer.code, 1) << answer.error;
    EXPECT_NE(answer.text.find(std::string("Dataset from table ") + c.table), std::string::npos);
    EXPECT_NE(answer.text.find("/admin/tools/dbedit/add?dbtablename=" + std::string(c.table)),
              std::string::npos);
    // The brackets around the name make it match as the whole text of an element, not as part of
    // some longer text.
    for (const std::string& column : c.shown)
      EXPECT_NE(answer.text.find(">" + column + "<"), std::string::npos) << column;
    for (const std::string& column : c.hidden)
      EXPECT_EQ(answer.text.find(">" + column + "<"), std::string::npos) << column;
  }
  const toolstest::TAnswer users = Run("datasets", {"id=USERS"});
  EXPECT_NE(users.text.find("/admin/tools/dbedit/edit?dbtablename=USERS&amp;id=" + admin), std::string::npos);
  EXPECT_NE(users.text.find("/admin/tools/dbedit/del?dbtablename=USERS&amp;id=" + admin), std::string::npos);
}

TEST_F(DBEditTest, AnUnknownTableIsRefusedWithoutAStatement) {
  // The last two names begin with a real table and go on with SQL text. A name has to match a
  // table as a whole.
  for (const char* name : {"NOPE", "USERS where 1=0 union select", "users; delete from users"}) {
    SCOPED_TRACE(name);
    // The log is emptied in each round, so that the entries found below come from this request and
    // not from the one before.
    db_.Log().Clear();
    const toolstest::TAnswer answer = Run("datasets", {std::string("id=") + name});
    ASSERT_EQ(answer.code, 1) << answer.error;
    EXPECT_EQ(toolstest::Count(answer.text, "dbedit/edit?"), 0);
    // The two log checks belong together: the name was refused as unknown, and no query failed,
    // which would have meant that the text had reached the database.
    EXPECT_FALSE(db_.Log().Matching("unknown table").empty());
    EXPECT_TRUE(db_.Log().Matching("Query failed").empty());
  }
  EXPECT_EQ(db_.QueryValue("select count(*) from users where loginname = 'admin'"), "1");
}

TEST_F(DBEditTest, RowsOfTablesWithStoredDicomDataAreNeitherEditedNorDeleted) {
  const std::string patient = AddRow("PATIENTS", {{"dcm100010", "DOE^JOHN"}, {"dcm100020", "PID1"}});
  // The cases cover the form, the question before deleting, the deletion itself and the save,
  // since each command can be called directly without the one before it.
  struct TCase {
    const char* command;
    std::vector<std::string> params;
  } cases[] = {
      {"edit", {"dbtablename=PATIENTS", "id=" + patient}},
      {"del", {"dbtablename=PATIENTS", "id=" + patient}},
      {"realdel", {"dbtablename=PATIENTS", "id=" + patient}},
      {"insert", {"dbtablename=PATIENTS", "id=" + patient, "dcm100010=X^Y"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.command);
    // Run adds the valid token, so the refusal comes from the table and not from a missing
    // confirmation.
    const toolstest::TAnswer answer = Run(c.command, c.params);
    ASSERT_EQ(answer.code, 1) << answer.error;
    EXPECT_NE(answer.text.find("<h1>Edit DB</h1>"), std::string::npos);
    EXPECT_NE(answer.text.find("Unable to edit datasets from the table <b>PATIENTS</b>."), std::string::npos);
    // Checked in every round, so that a change is reported under the command that made it.
    EXPECT_EQ(db_.QueryValue("select dcm100010 from patients where id = '" + patient + "'"), "DOE^JOHN");
  }
  // Adding is not refused: the form opens for such a table.
  const toolstest::TAnswer add = Run("add", {"dbtablename=PATIENTS"});
  EXPECT_NE(add.text.find("name=\"dcm100010\""), std::string::npos);
}

TEST_F(DBEditTest, ATextThatDoesNotConvertKeepsTheFormAndWritesNothing) {
  const std::string& admin = admin_;
  // The whole table is kept for the comparison, which also covers the hash and the time of the
  // last update.
  const TRows before = db_.Query("select * from users order by id");
  // One good value and two bad ones. Both bad fields must be reported, not just the first, and the
  // good one must not be written: a row is saved completely or not at all.
  const toolstest::TAnswer answer = Run(
      "insert", {"dbtablename=USERS", "id=" + admin, "realname=Changed", "status=1x", "dicomauthtype=<b>"});
  ASSERT_EQ(answer.code, 1) << answer.error;
  EXPECT_TRUE(answer.redirect.empty());
  EXPECT_NE(answer.text.find("<div class=\"alert alert-danger\">"), std::string::npos);
  EXPECT_NE(answer.text.find("Error while converting data. Field name: status, Field value: 1x.<br />"),
            std::string::npos);
  // The refused text is repeated in the message and has to be escaped there.
  EXPECT_NE(answer.text.find("Field name: dicomauthtype, Field value: &lt;b&gt;."), std::string::npos);
  EXPECT_NE(answer.text.find("value=\"Changed\""), std::string::npos) << "the texts stay as typed";
  EXPECT_EQ(db_.Query("select * from users order by id"), before);
}

TEST_F(DBEditTest, AFormSavedUnchangedKeepsEveryValue) {
  const std::string& admin = admin_;
  const std::string session = AddRow("SESSIONS", {{"ipaddress", "10.0.0.1"}, {"valid", "T"}});
  {
    std::unique_ptr<TRepDataset> row = db_.DB().GetDatasetByID("SESSIONS", session);
    // The second argument counts ten-thousandths of a second: 36000000 / 10000 = 3600 seconds, one
    // hour after midnight.
    row->FindItem("logintime")->SetAsDateTime(platform::MakeDayCount(45000, 36000000));  // 01:00:00
    ASSERT_TRUE(db_.DB().UpdateDataset("SESSIONS", *row));
  }
  // The ampersand and the quotes test the escaping in the form together with Unescape. The blob
  // has no text in a form, so saving must leave the stored bytes alone.
  const std::string data =
      AddRow("USERDATA", {{"module", "tools"}, {"name", "a&b \"quoted\""}}, "\x01\x02blob");
  struct TCase {
    const char* table;
    std::string id;
  } cases[] = {{"USERS", admin}, {"SESSIONS", session}, {"USERDATA", data}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string select = std::string("select * from ") + c.table + " where id = '" + c.id + "'";
    const TRows before = db_.Query(select);
    const toolstest::TAnswer form = Run("edit", {std::string("dbtablename=") + c.table, "id=" + c.id});
    ASSERT_EQ(form.code, 1) << form.error;
    EXPECT_NE(form.text.find("Edit dataset from table"), std::string::npos);
    // The values are taken from the page itself, so an error in writing a value out or in reading
    // it back shows up as a changed column.
    std::vector<std::string> fields = FormFields(form.text);
    // If the pattern matched nothing, the save below would send no values and the test would pass
    // without having tried anything.
    ASSERT_FALSE(fields.empty());
    // The table and the ID are not among the one-line text fields and are added by hand.
    fields.push_back(std::string("dbtablename=") + c.table);
    fields.push_back("id=" + c.id);
    const toolstest::TAnswer saved = Run("insert", fields);
    EXPECT_EQ(saved.redirect, std::string("/admin/tools/dbedit/datasets?id=") + c.table) << saved.text;
    const TRows after = db_.Query(select);
    // Stops the test before the first row is used if the row is gone or there are several.
    ASSERT_EQ(after.size(), 1u);
    // Everything but the hash and the time of the write.
    for (std::size_t col = 3; col < after[0].size(); ++col) EXPECT_EQ(after[0][col], before[0][col]) << col;
  }
}

TEST_F(DBEditTest, ARowAddedHereGetsItsReplicationColumnsFromTheFront) {
  const toolstest::TAnswer form = Run("add", {"dbtablename=ROLES"});
  EXPECT_NE(form.text.find("Add dataset to table ROLES"), std::string::npos);
  EXPECT_NE(form.text.find("name=\"token\""), std::string::npos);
  // The empty ID asks for a new row. Only the name and the description are sent, so the ID, the
  // hash and the time checked below must come from the saving side.
  const toolstest::TAnswer saved =
      Run("insert", {"dbtablename=ROLES", "id=", "name=Editors", "description=x"});
  EXPECT_EQ(saved.redirect, "/admin/tools/dbedit/datasets?id=ROLES") << saved.text;
  const TRows rows = db_.Query("select id, hash, lastupdate from roles where name = 'Editors'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].size(), 40u);
  EXPECT_EQ(rows[0][1].size(), 40u);
  EXPECT_NE(rows[0][2], "<null>");
}

// Rows of the order and patient tables are written by their stores, under
// the holds the storing path takes: a row waits while its patient or pair
// is held.
TEST_F(DBEditTest, OrderAndPatientRowsWaitForTheHoldOfTheirPatient) {
  // The map row below refers to this patient through serverpatid, and the first case adds a
  // request for the same patient.
  const std::string patient = AddRow("PATIENTS", {{"dcm100020", "P1"}});
  const std::string map = AddRow("PATIENTIDMAP", {{"serverpatid", patient}, {"dicomhl7patientid", "P1"}});
  struct TCase {
    const char* name;
    std::string heldKey;
    std::string command;
    std::vector<std::string> params;
    std::string done;  // a count that is 1 once the row is written
  };
  // The two cases wait for different keys: the added request for the key of the patient's row, the
  // deleted map row for the key made from the pair it holds. The second count is turned round: one
  // row gives 1 - 1 = 0, and after the deletion 1 - 0 = 1.
  const TCase cases[] = {
      {"request added",
       PatientRowHoldKey(patient),
       "insert",
       {"dbtablename=IMAGSERVREQU", "id=", "serverpatid=" + patient, "dcm080050=ACC1"},
       "select count(*) from imagservrequ where dcm080050 = 'ACC1'"},
      {"map row deleted",
       PatientHoldKey({"P1", ""}),
       "realdel",
       {"dbtablename=PATIENTIDMAP", "id=" + map},
       "select 1 - count(*) from patientidmap"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the thread starts, so the page cannot get ahead of it.
    TKeyHolds::THold storing = db_.DB().HoldKeys({c.heldKey});
    std::atomic<bool> answered{false};
    // The page runs in a thread of its own because it is expected to block, and this thread has to
    // let go of the key.
    std::thread page([&] {
      const toolstest::TAnswer answer = Run(c.command, c.params);
      EXPECT_NE(answer.redirect, "") << answer.text;
      answered = true;
    });
    // A page that takes no hold is done well within this time.
    (void)testsupport::WaitUntil([&] { return answered.load(); }, std::chrono::seconds(1));
    // These checks must not leave the function: a return before the join would destroy a running
    // thread and end the program.
    EXPECT_FALSE(answered.load());
    EXPECT_EQ(db_.QueryValue(c.done), "0");
    // Must come before the join. The other way round, this thread would wait for a page that is
    // waiting for this thread's key.
    storing.Reset();
    page.join();
    EXPECT_EQ(db_.QueryValue(c.done), "1");
  }
}

TEST_F(DBEditTest, ChangesNeedTheSessionsConfirmationToken) {
  const std::string role = AddRow("ROLES", {{"name", "Keep"}});
  // The command "del" only asks. The link on its page carries the token that "realdel" needs.
  const toolstest::TAnswer ask = Run("del", {"dbtablename=ROLES", "id=" + role});
  EXPECT_NE(ask.text.find("Should dataset with the fields: <b>name: Keep; description: </b> be deleted?"),
            std::string::npos);
  EXPECT_NE(ask.text.find("realdel?id=" + role +
                          "&amp;dbtablename=ROLES&amp;token=" + SessionConfirmToken(toolstest::kSession)),
            std::string::npos);
  for (const char* command : {"realdel", "insert"}) {
    SCOPED_TRACE(command);
    // Passing false keeps the valid token out, so the forged one is the only one in the request.
    const toolstest::TAnswer refused =
        Run(command, {"dbtablename=ROLES", "id=" + role, "name=Changed", "token=forged"}, false);
    EXPECT_EQ(refused.status, htForbidden);
    EXPECT_EQ(db_.QueryValue("select name from roles where id = '" + role + "'"), "Keep");
  }
  // The same command with the valid token goes through, which shows that the refusal above was due
  // to the token alone.
  const toolstest::TAnswer deleted = Run("realdel", {"dbtablename=ROLES", "id=" + role});
  EXPECT_EQ(deleted.redirect, "/admin/tools/dbedit/datasets?id=ROLES");
  EXPECT_EQ(db_.QueryValue("select count(*) from roles where id = '" + role + "'"), "0");
}

TEST_F(DBEditTest, TheSqlPageRunsSelectsOnlyAndReadOnly) {
  const std::string users = "select * from users order by id";
  // The rows before all the statements. They are compared once at the end, after every case has
  // run.
  const TRows before = db_.Query(users);
  const std::string count = db_.QueryValue("select count(*) from users");
  struct TCase {
    const char* name;
    std::string q;
    std::vector<std::string> shown;
  } cases[] = {
      {"a select", "select count(*) as N from users", {"<h2>Datasets</h2>", ">" + count + "</td>"}},
      {"an update", "update users set status=0", {"Exception: ", "Cannot open a non-select statement"}},
      {"a delete", "delete from users", {"Cannot open a non-select statement"}},
      {"a procedure", "execute procedure nothing", {"Exception: "}},
      {"a writing block that returns rows",
       "execute block returns (n integer) as begin update users set status = 0; n = 1; suspend; end",
       {"Exception: ", "read-only"}},
      {"a syntax error", "select from", {"Exception: ", "Query failed"}},
      {"markup in the statement", "select '<b>' as x from rdb$database where 1 = <", {"&lt;b&gt;"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const toolstest::TAnswer answer = Run("sqlquery", {"q=" + c.q});
    ASSERT_EQ(answer.code, 1) << answer.error;
    EXPECT_NE(answer.text.find("SQL Query"), std::string::npos);
    for (const std::string& text : c.shown) EXPECT_NE(answer.text.find(text), std::string::npos) << text;
    // The quote after the tag ties the search to the text of the statement, which must not appear
    // unescaped in the page or in an error message.
    EXPECT_EQ(answer.text.find("<b>'"), std::string::npos);
  }
  const toolstest::TAnswer one = Run("sqlquery", {"q=select count(*) as N from users"});
  // A count returns one row with one column, so exactly one cell may carry the number 0.
  EXPECT_EQ(toolstest::Count(one.text, "<td id=\"0\">"), 1);
  EXPECT_EQ(db_.Query(users), before);
}

// Works on single items without a database. Each value goes to its field text and back, and must
// come back equal.
TEST(DBEditFieldTextTest, FieldTextsRoundTripByKind) {
  TFormatSettings format;
  // A comma and a day-first date differ from the stored form, so 1.25 must show as 1,25 and be
  // read back as 1.25.
  format.DecimalSeparator = ',';
  format.ShortDateFormat = "dd.mm.yyyy";
  format.DateSeparator = '.';
  struct TCase {
    const char* name;
    TDBFieldType kind;
    std::string stored;  ///< set through SetAsString; empty: NULL
    std::string text;    ///< the field text
  } cases[] = {
      {"integer", ftInteger, "-42", "-42"},  {"text", ftString, "a <b> text", "a <b> text"},
      {"decimal", ftFloat, "1.25", "1,25"},  {"null decimal", ftFloat, "", ""},
      {"boolean true", ftBoolean, "t", "t"}, {"boolean false", ftBoolean, "f", "0"},
      {"blob", ftBlob, "bytes", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TRepDataItem> item = NewRepDataItem("c", c.kind, 64);
    if (c.kind == ftBoolean) {
      item->SetAsBoolean(c.stored == "t");
    } else if (!c.stored.empty()) {
      item->SetAsString(c.stored);
    }
    EXPECT_EQ(TDBEditHtmlObject::FieldText(*item, format), c.text);
    // A NULL and a blob both give an empty text, from which no value can be read back.
    if (c.text.empty()) continue;
    std::unique_ptr<TRepDataItem> back = NewRepDataItem("c", c.kind, 64);
    EXPECT_TRUE(TDBEditHtmlObject::SetFieldText(*back, c.text, format, "en"));
    EXPECT_EQ(back->GetAsString(), item->GetAsString());
  }
  std::unique_ptr<TRepDataItem> time = NewRepDataItem("c", ftDateTime, 8);
  // 456780000 / 10000 = 45678 seconds, which is 12 hours, 41 minutes and 18 seconds.
  time->SetAsDateTime(platform::MakeDayCount(45000, 456780000));  // 12:41:18
  const std::string text = TDBEditHtmlObject::FieldText(*time, format);
  // Only the date part is compared as text. The time is covered by reading the whole text back
  // below.
  EXPECT_EQ(text.substr(0, 10), "15.03.2023");
  std::unique_ptr<TRepDataItem> back = NewRepDataItem("c", ftDateTime, 8);
  EXPECT_TRUE(TDBEditHtmlObject::SetFieldText(*back, text, format, "en"));
  EXPECT_DOUBLE_EQ(back->GetAsDateTime(), time->GetAsDateTime());

  struct TRefused {
    const char* name;
    TDBFieldType kind;
    const char* text;
  } refused[] = {{"letter in an integer", ftInteger, "4x"},
                 {"point where the separator is a comma", ftFloat, "1x5"},
                 {"no date", ftDateTime, "yesterday"},
                 {"text too long", ftString, "123456789"}};
  for (const TRefused& r : refused) {
    SCOPED_TRACE(r.name);
    // The size of 8 matters for the last case, whose text has nine characters.
    std::unique_ptr<TRepDataItem> item = NewRepDataItem("c", r.kind, 8);
    EXPECT_FALSE(TDBEditHtmlObject::SetFieldText(*item, r.text, format, "en"));
    // A refused text must leave the item without a value, so that nothing half converted can be
    // saved.
    EXPECT_FALSE(item->IsSet());
  }
  std::unique_ptr<TRepDataItem> flag = NewRepDataItem("c", ftBoolean, 1);
  // A boolean takes this word without an error but reads it as false, unlike the kinds above,
  // which refuse a text that does not fit.
  EXPECT_TRUE(TDBEditHtmlObject::SetFieldText(*flag, "yes", format, "en"));
  EXPECT_FALSE(flag->GetAsBoolean());
}

}  // namespace

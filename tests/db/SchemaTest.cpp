// The creation script, its statement splitter and the seed rows; a fresh
// database checked afterwards by isql.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "db/DicomServerDB.h"
#include "db/detail/Schema.h"
#include "db/detail/SeedRows.h"
#include "db/detail/SqlScript.h"
#include "support/FirebirdDatabase.h"
#include "support/TempDir.h"
#include "support/db/SchemaFixture.h"

using namespace archive::detail;
using schematest::Query;
using schematest::QueryValue;

namespace {

// Checks how a creation script is cut into statements, how the identifiers of the seed rows are
// derived, and what an activation leaves in a new database. The splitter and seed row tests work
// in memory. The database tests share a fixture that holds one database file and one log; they
// activate a TDicomServerDB on the file and then look at the result through that object, or
// through isql and queries that open the file by its path.
struct TSplitCase {
  // Becomes part of the generated test's name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* name;
  const char* script;
  std::vector<std::string> statements;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const TSplitCase& c, std::ostream* os) { *os << c.name; }

class SplitSqlScriptTest : public ::testing::TestWithParam<TSplitCase> {};

TEST_P(SplitSqlScriptTest, SplitsAtTheCurrentTerminator) {
  EXPECT_EQ(SplitSqlScript(GetParam().script), GetParam().statements);
}

// A terminator ends a statement only outside literals, quoted names and comments. A comment stays
// with the statement after it, as in "-- c;\nselect 2", while a piece of nothing but comments and
// blanks is dropped. SET TERM changes the terminator and is not returned itself. In the last case
// "!!" is in force, so "a; b" stays whole and "c" follows; the second SET TERM ends at "!!" and
// "d" is again ended by a semicolon.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitSqlScriptTest,
    ::testing::Values(
        TSplitCase{"plain", "select 1;\nselect 2;", {"select 1", "select 2"}},
        TSplitCase{"last_without_terminator", "select 1; select 2", {"select 1", "select 2"}},
        TSplitCase{"terminator_in_literal",
                   "insert into t values ('a;b'); select 1",
                   {"insert into t values ('a;b')", "select 1"}},
        TSplitCase{"doubled_quote_in_literal",
                   "insert into t values ('it''s; fine');",
                   {"insert into t values ('it''s; fine')"}},
        TSplitCase{"terminator_in_quoted_name", "select \"a;b\" from t;", {"select \"a;b\" from t"}},
        TSplitCase{"terminator_in_comments",
                   "/* a; b */ select 1; -- c;\nselect 2;",
                   {"/* a; b */ select 1", "-- c;\nselect 2"}},
        TSplitCase{"comment_only_pieces_dropped", "select 1; /* end */ ; ;", {"select 1"}},
        TSplitCase{"set_term_with_blanks",
                   "SET TERM ^ ;\nCREATE TRIGGER T1 FOR X AS BEGIN a; b; END^\nSET TERM ; ^\nselect 1;",
                   {"CREATE TRIGGER T1 FOR X AS BEGIN a; b; END", "select 1"}},
        TSplitCase{"set_term_without_blanks",
                   "set term ^;\nEXECUTE BLOCK AS BEGIN x; END^\nset term ;^\nselect 2;",
                   {"EXECUTE BLOCK AS BEGIN x; END", "select 2"}},
        TSplitCase{"longer_terminator", "SET TERM !! ;\na; b!!\nc!!SET TERM ; !!d;", {"a; b", "c", "d"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives 40 upper-case digits; the case matters because the identifiers are compared as text.
std::string Sha1Hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char b : digest) {
    // High half first: the byte 0xAF gives 10 and 15, so "AF".
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0F];
  }
  return hex;
}

// Building a std::string from a null pointer is undefined, and seed values may be null.
std::string Text(const char* value) { return value == nullptr ? "" : value; }

TEST(SeedRowsTest, IdsFollowTheirRuleAndSettingsReferToTheShortcuts) {
  // Maps each identifier back to the first value of its row. The loop below has to fill it before
  // the role rights and shortcut settings are checked, because those rows hold identifiers. An
  // unknown identifier yields an empty name, which makes the comparison fail.
  std::map<std::string, std::string> nameOfId;
  for (const TSeedGroup* group :
       {&SeedRightsVersion2(), &SeedRightsVersion4(), &SeedBaseRights(), &SeedRoles(), &SeedShortcuts()}) {
    for (const TSeedRow& row : group->Rows) {
      SCOPED_TRACE(row.Values[0]);
      EXPECT_EQ(row.Id, Sha1Hex(std::string("seed:") + group->Table + ":" + row.Values[0]));
      nameOfId[row.Id] = row.Values[0];
    }
  }
  for (const TSeedGroup* group : {&SeedUserSettings(), &SeedRISSearchFields()}) {
    for (const TSeedRow& row : group->Rows) {
      SCOPED_TRACE(row.Values[2]);
      EXPECT_EQ(row.Values[0], nullptr) << "default settings belong to no party";
      // Both groups hash under the same table name, with values 1 and 2 joined by a dot: "pacs"
      // and "defaultquery" give "seed:USERSETTINGS:pacs.defaultquery". A null value counts as
      // empty text.
      EXPECT_EQ(row.Id, Sha1Hex("seed:USERSETTINGS:" + Text(row.Values[1]) + "." + Text(row.Values[2])));
    }
  }
  for (const TSeedRow& row : SeedRoleRights().Rows) {
    // The link's identifier is hashed from the names of the two rows it joins, not from their
    // identifiers.
    EXPECT_EQ(row.Id,
              Sha1Hex("seed:RELROLESRIGHTS:" + nameOfId[row.Values[0]] + ":" + nameOfId[row.Values[1]]));
  }

  std::map<std::string, std::string> shortcutSettings;
  for (const TSeedRow& row : SeedUserSettings().Rows) {
    std::string name = Text(row.Values[2]);
    // rfind with position 0 tests for a prefix without searching the rest of the name.
    if (name == "defaultquery" || name.rfind("queryshortcuts.", 0) == 0)
      shortcutSettings[name] = nameOfId[row.Values[3]];
  }
  const std::map<std::string, std::string> expected = {
      {"defaultquery", "Newest"},          {"queryshortcuts.1", "Newest"},
      {"queryshortcuts.2", "Today"},       {"queryshortcuts.3", "Yesterday"},
      {"queryshortcuts.4", "Last 3 Days"}, {"queryshortcuts.5", "Todays CTs"}};
  // Comparing whole maps also catches a surplus shortcut setting and one whose identifier belongs
  // to no seed row.
  EXPECT_EQ(shortcutSettings, expected);
  EXPECT_EQ(SeedUserSettings().Rows.size(), 63u);
  EXPECT_EQ(SeedShortcuts().Rows.size(), 11u);
}

// Collects whole words, so that ROUTING is not taken as present merely because ROUTINGSTATUS is.
std::set<std::string> Words(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  // The added blank closes a word that ends the text; without it that word would be lost.
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += c;
    } else if (!word.empty()) {
      words.insert(word);
      word.clear();
    }
  }
  return words;
}

class FreshDatabaseTest : public ::testing::Test {
 protected:
  schematest::TDatabaseFile file_;
  schematest::TLogLines log_;

  // The name, user and log have to be set before SetActive, because the schema is created, and
  // reported to the log, during that call.
  void Activate(TDicomServerDB& db) {
    db.SetDatabaseName(file_.Path());
    db.SetUserName("SYSDBA");
    db.SetOnLog(log_.Event());
    db.SetActive(true);
  }
};

TEST_F(FreshDatabaseTest, ActivationCreatesTheSchemaThatIsqlSees) {
  {
    TDicomServerDB db;
    Activate(db);
    EXPECT_EQ(db.Structure().GetCount(), 42) << "every table but the two local ones";
    EXPECT_TRUE(log_.Contains("[LocalDatabase] Created the database schema, version 22."));
    EXPECT_FALSE(log_.Contains("too old"));
    // Closed before isql opens the file on a connection of its own, which sees just what was
    // committed.
    db.SetActive(false);
  }

  // The text in front of each value makes it findable in isql's output. The last query prints
  // "newest" if the setting holds the identifier of the shortcut of that name, and otherwise the
  // setting itself, which then shows up in the failure message.
  const std::string output =
      testsupport::RunIsql(file_.Path(),
                           "show tables;\n"
                           "select 'version=' || DBVERSION from SYS_DB_VERSION;\n"
                           "select 'defaults=' || count(*) from USERSETTINGS where USERID is null;\n"
                           "select 'shortcuts=' || count(*) from PACSQUERYSHORTCUTS;\n"
                           "select 'defaultquery=' || iif(s.SETTING = q.ID, 'newest', s.SETTING) "
                           "from USERSETTINGS s, PACSQUERYSHORTCUTS q where s.MODULE = 'pacs' and "
                           "s.NAME = 'defaultquery' and s.USERID is null and q.NAME = 'Newest';\n");
  const std::set<std::string> words = Words(output);
  // These are 44 names: the 42 tables counted by Structure() above and the two local ones.
  for (const char* table : {"SYS_DB_VERSION",
                            "SYS_LOCAL_STORAGE",
                            "SYS_REP_DELETE",
                            "USERS",
                            "ROLES",
                            "RIGHTS",
                            "RELROLESRIGHTS",
                            "PACSACCESSRULES",
                            "RELROLESPACSACCESSRULES",
                            "USERGROUPS",
                            "RELUSERSGROUPS",
                            "USERNOTIFY",
                            "USERSETTINGS",
                            "USERDATA",
                            "SESSIONS",
                            "PATIENTS",
                            "PATIENTIDMAP",
                            "STUDY",
                            "DICOMSERIES",
                            "DICOMINSTAN",
                            "FILESTORPATH",
                            "VISIT",
                            "SERVICEPISOD",
                            "IMAGSERVREQU",
                            "REQUESPROCED",
                            "SCHEPROCSTEP",
                            "MPPS",
                            "GPSPS",
                            "GPPPS",
                            "HANGINPROTOC",
                            "PHYSICAPPOIN",
                            "WORKLISTINPUTDATA",
                            "WORKLISTRULE",
                            "WORKLISTSTATUS",
                            "ROUTING",
                            "ROUTINGSTATUS",
                            "ACCESSLIST",
                            "STATISTICPACS",
                            "RADIATIONEXPOSURE",
                            "PACSQUERYSHORTCUTS",
                            "CONTEXTGROUP",
                            "CONTEXTGROUPITEM",
                            "CONTEXTGROUPMAP",
                            "PATIENTINVITATION"}) {
    EXPECT_TRUE(words.count(table)) << table << " missing from: " << output;
  }
  EXPECT_NE(output.find("version=22"), std::string::npos) << output;
  EXPECT_NE(output.find("defaults=66"), std::string::npos) << output;
  EXPECT_NE(output.find("shortcuts=11"), std::string::npos) << output;
  EXPECT_NE(output.find("defaultquery=newest"), std::string::npos) << output;
}

TEST_F(FreshDatabaseTest, SeedHashesAreTheHashesOfTheStoredRows) {
  TDicomServerDB db;
  Activate(db);
  int checked = 0;
  for (const char* table : {"RIGHTS", "ROLES", "RELROLESRIGHTS", "PACSQUERYSHORTCUTS", "USERSETTINGS"}) {
    // The limit has to stay above the largest of these tables, which has 66 rows; a lower one
    // would leave rows unchecked.
    auto rows = db.SelectTable(table, 1000);
    for (int i = 0; i < rows->GetCount(); ++i) {
      auto copy = TRepDataset::CreateFromDataset(rows->GetItem(i));
      // Read before CalcHash, which replaces column 1 of the copy.
      const std::string stored = copy->GetItem(1).GetAsString();
      copy->CalcHash();
      EXPECT_EQ(copy->GetItem(1).GetAsString(), stored) << table << " " << copy->GetAsText();
      // The same whole number for every row: a fixed midnight, not the moment of creation.
      EXPECT_EQ(copy->GetItem(2).GetAsDateTime(), 46023.0) << "2026-01-01 00:00";
      ++checked;
    }
  }
  // Rows per table in the order of the loop, with 63 + 3 for USERSETTINGS, 102 in all. Without
  // this count, empty tables would pass the loop unnoticed.
  EXPECT_EQ(checked, 16 + 3 + 6 + 11 + 63 + 3);
}

TEST_F(FreshDatabaseTest, SecondActivationNeitherCreatesNorUpgrades) {
  {
    TDicomServerDB db;
    Activate(db);
  }
  schematest::TLogLines second;
  TDicomServerDB db;
  // Set up by hand instead of through Activate, which would connect log_ with its messages from
  // the first activation.
  db.SetDatabaseName(file_.Path());
  db.SetUserName("SYSDBA");
  db.SetOnLog(second.Event());
  db.SetActive(true);
  EXPECT_TRUE(second.Lines().empty());
  // Still 66, so the seed rows were not written a second time.
  EXPECT_EQ(QueryValue(file_.Path(), "select count(*) from USERSETTINGS"), "66");
}

TEST_F(FreshDatabaseTest, CreationInterruptedBeforeTheSeedRowsIsFinishedAtTheNextStart) {
  // The process ended after the tables were committed and before the seed
  // rows were: the next activation writes them and upgrades nothing.
  schematest::RunScript(file_.Path(), archive::detail::CreationDdlScript());
  for (const std::string& script : archive::detail::CountingTriggerScripts(false)) {
    schematest::RunScript(file_.Path(), script);
  }
  // Confirms the state the test needs: the version table exists but has no row. If it had one, the
  // checks below would prove nothing about an interrupted creation.
  ASSERT_EQ(QueryValue(file_.Path(), "select count(*) from SYS_DB_VERSION"), "0");
  {
    TDicomServerDB db;
    Activate(db);
    EXPECT_TRUE(log_.Contains(
        "[LocalDatabase] Creation of the database schema was interrupted. Writing its seed rows."));
    // A missing version must not be mistaken for an old one.
    EXPECT_FALSE(log_.Contains("too old"));
    db.SetActive(false);
  }
  EXPECT_EQ(QueryValue(file_.Path(), "select DBVERSION from SYS_DB_VERSION"), "22");
  EXPECT_EQ(QueryValue(file_.Path(), "select count(*) from USERSETTINGS where USERID is null"), "66");
  EXPECT_EQ(QueryValue(file_.Path(), "select count(*) from PACSQUERYSHORTCUTS"), "11");
}

TEST_F(FreshDatabaseTest, MaintenanceProcedureFillsTheSeriesIndexStatistics) {
  TDicomServerDB db;
  Activate(db);
  for (int i = 0; i < 3; ++i) {
    auto row = db.NewDataset("dicomseries");
    row->GetItem(0).SetAsString("S" + std::to_string(i));
    row->FindItem("dcm20000e")->SetAsString("1.2." + std::to_string(i));
    std::string error;
    ASSERT_TRUE(db.InsertDataset("DICOMSERIES", *row, error)) << error;
  }
  // Firebird does not refresh index statistics on insert. The indices were created on an empty
  // table, so their figures stay at zero until they are recalculated; an index over three distinct
  // values then gets 1/3.
  ASSERT_TRUE(db.ExecSQL("EXECUTE PROCEDURE MAINTENANCE_SELECTIVITY"));
  auto rows = db.OpenSQL(
      "select sum(rdb$statistics) from rdb$indices where rdb$relation_name = 'DICOMSERIES'", {}, 1);
  ASSERT_EQ(rows->GetCount(), 1);
  EXPECT_GT(rows->GetItem(0).GetItem(0).GetAsDouble(), 0.0);
}

}  // namespace

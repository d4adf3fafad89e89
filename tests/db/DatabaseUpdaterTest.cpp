// Upgrade paths: a version-1 and a version-19 database end with the schema
// of a fresh one; step chains; failures logged with the database's error.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/DBConnectionQueue.h"
#include "db/DatabaseUpdater.h"
#include "db/DicomServerDB.h"
#include "support/db/SchemaFixture.h"

using schematest::Query;
using schematest::QueryValue;
using schematest::TDatabaseFile;
using schematest::TLogLines;

namespace {

void Activate(const std::string& path, TLogLines& log) {
  TDicomServerDB db;
  db.SetDatabaseName(path);
  db.SetUserName("SYSDBA");
  db.SetOnLog(log.Event());
  db.SetActive(true);
  db.SetActive(false);
}

// The differences between two schema descriptions, for a readable failure.
std::string Difference(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  std::string text;
  for (const auto& line : expected) {
    if (std::find(actual.begin(), actual.end(), line) == actual.end()) text += "  missing: " + line + "\n";
  }
  for (const auto& line : actual) {
    if (std::find(expected.begin(), expected.end(), line) == expected.end())
      text += "  extra:   " + line + "\n";
  }
  return text;
}

class UpgradeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fresh_ = new TDatabaseFile;
    TLogLines log;
    Activate(fresh_->Path(), log);
    freshSchema_ = new std::vector<std::string>(schematest::DescribeSchema(fresh_->Path()));
  }
  static void TearDownTestSuite() {
    delete freshSchema_;
    delete fresh_;
  }

  static TDatabaseFile* fresh_;
  static std::vector<std::string>* freshSchema_;
  TDatabaseFile file_;
  TLogLines log_;
};

TDatabaseFile* UpgradeTest::fresh_ = nullptr;
std::vector<std::string>* UpgradeTest::freshSchema_ = nullptr;

TEST_F(UpgradeTest, FreshSchemaHasItsTriggersAndColumns) {
  const auto& schema = *freshSchema_;
  EXPECT_EQ(
      std::count_if(schema.begin(), schema.end(), [](const auto& l) { return l.rfind("trigger ", 0) == 0; }),
      6);
  EXPECT_EQ(
      std::count_if(schema.begin(), schema.end(), [](const auto& l) { return l.rfind("column ", 0) == 0; }),
      std::stol(
          QueryValue(fresh_->Path(),
                     "select count(*) from rdb$relation_fields rf join rdb$relations r on "
                     "r.rdb$relation_name = rf.rdb$relation_name where coalesce(r.rdb$system_flag, 0) = 0")));
}

TEST_F(UpgradeTest, Version1DatabaseEndsWithTheFreshSchemaAndKeepsItsData) {
  schematest::CreateVersion1Database(file_.Path());
  Activate(file_.Path(), log_);

  EXPECT_TRUE(log_.Contains("[LocalDatabase] Found DB Version 0 is too old. Update needed."));
  EXPECT_EQ(Difference(*freshSchema_, schematest::DescribeSchema(file_.Path())), "");
  EXPECT_EQ(QueryValue(file_.Path(), "select DBVERSION from SYS_DB_VERSION"), "22");

  // Seed rows arrive with the same IDs as in a fresh database.
  for (const char* table : {"USERSETTINGS", "PACSQUERYSHORTCUTS", "RIGHTS"}) {
    const std::string ids = std::string("select list(ID) from (select ID from ") + table + " order by ID)";
    EXPECT_EQ(QueryValue(file_.Path(), ids), QueryValue(fresh_->Path(), ids)) << table;
  }
  // The re-created name column kept its value and now ignores case and
  // accents.
  EXPECT_EQ(QueryValue(file_.Path(), "select count(*) from PATIENTS where DCM100010 starting with 'MULLER'"),
            "1");
  EXPECT_EQ(Query(file_.Path(), "select PATHID, STORAGETYPE, NAME from FILESTORPATH order by PATHID"),
            (std::vector<std::vector<std::string>>{{"0001", "readonly", "OldStorage"},
                                                   {"0002", "prim", "Default"}}));
  EXPECT_EQ(QueryValue(file_.Path(), "select STATUS from USERS where ID = 'U1'"), "1");
}

TEST_F(UpgradeTest, Version19DatabaseGetsOnlyTheLastStep) {
  Activate(file_.Path(), log_);
  // Back to version 19: the file columns as the version-19 upgrade left them.
  schematest::RunStatements(file_.Path(),
                            {"ALTER TABLE DICOMINSTAN DROP FILEHASH", "ALTER TABLE DICOMINSTAN DROP FILESIZE",
                             "ALTER TABLE DICOMINSTAN ADD FILESIZE INTEGER DEFAULT 0"});
  schematest::RunStatements(file_.Path(), {"UPDATE SYS_DB_VERSION SET DBVERSION = 19"});
  TLogLines log;
  Activate(file_.Path(), log);

  EXPECT_TRUE(log.Contains("[LocalDatabase] Found DB Version 19 is too old. Update needed."));
  EXPECT_FALSE(log.Contains("PACSQUERYSHORTCUTS")) << "earlier steps do not run again";
  EXPECT_EQ(Difference(*freshSchema_, schematest::DescribeSchema(file_.Path())), "");
  EXPECT_EQ(QueryValue(file_.Path(), "select DBVERSION from SYS_DB_VERSION"), "22");

  // The repair statements find the columns already there: each failure is
  // logged with the statement and the database's own error.
  auto failed = log.Matching("ALTER TABLE WORKLISTINPUTDATA ADD MESSAGETYPE");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind(
                "[LocalDatabase] Failed to run sql statment: ALTER TABLE WORKLISTINPUTDATA ADD MESSAGETYPE "
                "VARCHAR(16); Message: ",
                0),
            0u)
      << failed[0];
  EXPECT_NE(failed[0].find("MESSAGETYPE", failed[0].find("Message: ")), std::string::npos)
      << "the database's error names the column: " << failed[0];
}

// The RIS patient search's default fields arrive on an upgraded database
// that has no default rows for that search; rows a site has are kept, and
// a user's own rows are no defaults.
TEST_F(UpgradeTest, Version20DatabaseGetsTheRISSearchFieldsUnlessItHasDefaultsOfItsOwn) {
  const std::string seeds =
      "ID in ('C569B807D4D67E5B8C36656FC1177111A7CA017D', 'F284F7EAD9ECF0F0BD92A49AB72358AB372E5B0B', "
      "'068FE66069FAB720952B1D84CBDD48388B9A0B0F')";
  const std::string rows =
      "select coalesce(USERID, '-'), NAME, SETTING from USERSETTINGS where lower(MODULE) = 'rispat' order by "
      "USERID nulls first, NAME";
  const std::vector<std::vector<std::string>> defaults = {{"-", "searchfields.1", "00100010"},
                                                          {"-", "searchfields.2", "00100020"},
                                                          {"-", "searchfields.3", "00100030"}};
  struct TCase {
    const char* name;
    std::vector<std::string> rows;  // inserted after the seeds' removal
    std::vector<std::vector<std::string>> after;
  };
  const TCase cases[] = {
      {"none", {}, defaults},
      {"a site's own defaults, a switched-off slot among them",
       {"INSERT INTO USERSETTINGS (ID, MODULE, NAME, SETTING) VALUES ('S1', 'rispat', 'searchfields.1', "
        "'00100020')",
        "INSERT INTO USERSETTINGS (ID, MODULE, NAME, SETTING) VALUES ('S2', 'RISPAT', 'SearchFields.2', "
        "'hidden')"},
       {{"-", "SearchFields.2", "hidden"}, {"-", "searchfields.1", "00100020"}}},
      {"a user's own field",
       {"INSERT INTO USERSETTINGS (ID, USERID, MODULE, NAME, SETTING) VALUES ('S3', 'U9', 'rispat', "
        "'searchfields.1', '00100040')"},
       {defaults[0], defaults[1], defaults[2], {"U9", "searchfields.1", "00100040"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TDatabaseFile file;
    TLogLines log;
    Activate(file.Path(), log);
    std::vector<std::string> back = {"DELETE FROM USERSETTINGS WHERE " + seeds};
    back.insert(back.end(), c.rows.begin(), c.rows.end());
    back.push_back("UPDATE SYS_DB_VERSION SET DBVERSION = 20");
    schematest::RunStatements(file.Path(), back);
    TLogLines upgrade;
    Activate(file.Path(), upgrade);
    EXPECT_TRUE(upgrade.Contains("[LocalDatabase] Found DB Version 20 is too old. Update needed."));
    EXPECT_EQ(Query(file.Path(), rows), c.after);
    EXPECT_EQ(QueryValue(file.Path(), "select DBVERSION from SYS_DB_VERSION"), "22");
    if (c.after == defaults) {
      // The same rows as a new database's, for the replication's sake.
      const std::string ids =
          "select list(ID) from (select ID from USERSETTINGS where " + seeds + " order by ID)";
      EXPECT_EQ(QueryValue(file.Path(), ids), QueryValue(fresh_->Path(), ids));
    }
  }
}

TEST_F(UpgradeTest, StepsRunAgainstAnExistingSchemaStopTheirChains) {
  Activate(file_.Path(), log_);
  TDBConnectionQueue pool;
  pool.SetDatabaseName(file_.Path());
  pool.SetUserName("SYSDBA");
  pool.SetActive(true);
  TDBConnectionPair* pair = pool.GetConnection();
  TLogLines log;
  TDatabaseUpdater updater(*pair, 1);
  updater.SetOnLog(log.Event());
  updater.Update();
  pool.ReturnConnection(pair);

  // The shortcut table exists: none of its rows is tried.
  EXPECT_EQ(log.Matching("CREATE TABLE PACSQUERYSHORTCUTS").size(), 1u);
  EXPECT_TRUE(log.Matching("INSERT INTO PACSQUERYSHORTCUTS").empty());
  // The settings chain deletes the first two rows, inserts them again and
  // stops at the third, which exists.
  auto settings = log.Matching("INSERT INTO USERSETTINGS");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_NE(settings[0].find("'queryshortcuts.1'"), std::string::npos) << settings[0];
  EXPECT_EQ(QueryValue(file_.Path(), "select count(*) from USERSETTINGS"), "66");
  // The version table exists: the chained version row is not tried; the
  // steps still move the version on.
  EXPECT_TRUE(log.Matching("VALUES ('2')").empty());
  EXPECT_EQ(QueryValue(file_.Path(), "select DBVERSION from SYS_DB_VERSION"), "22");
  // Every failure carries the database's message.
  for (const auto& [level, line] : log.Lines()) {
    EXPECT_EQ(level, 1);
    EXPECT_NE(line.find(" Message: "), std::string::npos) << line;
  }
}

TEST_F(UpgradeTest, NameColumnThatCannotBeCopiedKeepsItsValuesAndIndices) {
  schematest::CreateVersion1Database(file_.Path());
  // A name longer than the new column's 68 characters: the copy fails.
  schematest::RunStatements(file_.Path(), {"ALTER TABLE PATIENTS ALTER DCM100010 TYPE VARCHAR(100)"});
  schematest::RunStatements(
      file_.Path(), {"INSERT INTO PATIENTS (ID, DCM100010) VALUES ('P2', '" + std::string(90, 'A') + "')"});
  Activate(file_.Path(), log_);

  EXPECT_TRUE(log_.Contains("update PATIENTS set NEW_DCM100010 = DCM100010;"));
  EXPECT_EQ(QueryValue(file_.Path(), "select char_length(DCM100010) from PATIENTS where ID = 'P2'"), "90");
  EXPECT_EQ(QueryValue(file_.Path(),
                       "select count(*) from rdb$indices where rdb$index_name in "
                       "('PATIENTS_DCM100010_CI', 'PATIENTS_DCM100010_CS')"),
            "2");
  // The other name columns went on.
  EXPECT_EQ(QueryValue(file_.Path(),
                       "select count(*) from rdb$indices where rdb$index_name = 'PATIENTS_DCM101001'"),
            "1");
}

}  // namespace

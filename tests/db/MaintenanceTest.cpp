// Existence checks of the storing path and the maintenance statements:
// table list, index statistics, and moving a row's LASTUPDATE.
#include <gtest/gtest.h>

#include "platform/SqlDateTime.h"
#include "support/db/DBInterfaceFixture.h"

using dbitest::TTestDatabase;

namespace {

using TRows = std::vector<std::vector<std::string>>;

// Inserts `count` rows with distinct IDs through a connection of its own.
void FillTable(const std::string& path, const std::string& table, const std::string& columns,
               const std::string& values, int count) {
  schematest::RunStatements(
      path, {"execute block as declare i integer = 0; begin while (i < " + std::to_string(count) +
             ") do begin insert into " + table + " (id, " + columns + ") values ('" + table + "-' || :i, " +
             values + "); i = i + 1; end end"});
}

TEST(MaintenanceTest, CheckIndexSelectivityRunsOnceForMoreThanTheLimit) {
  const std::string kSum =
      "select sum(RDB$STATISTICS) from RDB$INDICES where RDB$RELATION_NAME='DICOMSERIES'";
  struct Case {
    const char* name;
    int patients;
    bool updated;
  };
  for (const Case& c : std::vector<Case>{{"2001 patients", 2001, true}, {"2000 patients", 2000, false}}) {
    SCOPED_TRACE(c.name);
    TTestDatabase t;
    FillTable(t.Path(), "PATIENTS", "dcm100020", "'PID' || :i", c.patients);
    FillTable(t.Path(), "DICOMSERIES", "dcm20000d, dcm20000e, dcm080060", "'1.2', '1.2.' || :i, 'CT'", 20);
    ASSERT_EQ(std::stod(t.QueryValue(kSum)), 0.0);
    t.DB().CheckIndexSelectivity(2000);
    EXPECT_EQ(std::stod(t.QueryValue(kSum)) != 0.0, c.updated);
  }
}

TEST(MaintenanceTest, TableNamesExistenceChecksAndLastUpdate) {
  TTestDatabase t;
  TDBInterface& db = t.DB();

  auto tables = db.GetTableNames();
  std::vector<std::string> names;
  for (int i = 0; i < tables->GetCount(); ++i) {
    std::string name = tables->GetItem(i).FindItem("tablename")->GetAsString();
    names.push_back(name.substr(0, name.find_last_not_of(' ') + 1));
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "USERS"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "SYS_DB_VERSION"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "SYS_REP_DELETE"), names.end());
  EXPECT_EQ(
      std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("RDB$", 0) == 0; }),
      names.end());

  schematest::RunStatements(
      t.Path(), {"insert into study (id, serverpatid, dcm20000d) values ('ST', 'P1', '1.2')",
                 "insert into dicomseries (id, dcm20000d, dcm20000e) values ('SE', '1.2', '1.2.3')",
                 "insert into dicominstan (id, dcm20000e, dcm080018) values ('IN', '1.2.3', '1.2.3.4')"});
  struct Case {
    const char* name;
    bool found;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{
           {"study", db.StudyExists("P1", "1.2"), true},
           {"study of another patient", db.StudyExists("P2", "1.2"), false},
           {"series", db.SeriesExists("1.2", "1.2.3"), true},
           {"series of another study", db.SeriesExists("1.3", "1.2.3"), false},
           {"instance", db.InstanceExists("1.2.3", "1.2.3.4"), true},
           {"instance without series", db.InstanceExists("", "1.2.3.4"), false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.found, c.expected);
  }
}

TEST(MaintenanceTest, SetLastUpdateBindsTheIdAndKeepsTheHashTrue) {
  TTestDatabase t;
  TDBInterface& db = t.DB();
  std::vector<std::string> ids;
  for (const char* name : {"Series A", "Series B"}) {
    auto row = db.NewDataset("DICOMSERIES");
    row->FindItem("dcm08103e")->SetAsString(name);
    ASSERT_TRUE(db.InsertDataset("DICOMSERIES", *row));
    ids.push_back(row->GetItem(0).GetAsString());
  }
  const TRows before = t.Query("select id, hash, lastupdate from dicomseries order by id");
  const size_t notices = t.Notifier().Notices().size();
  // 2001-02-03 04:05:06.7 local: stored to the second.
  const double time =
      static_cast<double>(platform::CivilToDays(2001, 2, 3)) + (4 * 3600 + 5 * 60 + 6.7) / 86400.0;

  struct Refused {
    const char* name;
    std::string table;
    std::string id;
  };
  for (const Refused& c : std::vector<Refused>{
           {"quote in the ID", "DICOMSERIES", "x' or '1'='1"},
           {"unknown ID", "DICOMSERIES", "NO-SUCH-ROW"},
           {"unknown table", "DICOMSERIES SET HASH = NULL --", ids[0]},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(db.SetLastUpdate(c.table, c.id, time));
    EXPECT_EQ(t.Query("select id, hash, lastupdate from dicomseries order by id"), before);
  }

  ASSERT_TRUE(db.SetLastUpdate("dicomseries", ids[0], time));
  EXPECT_EQ(t.QueryValue("select lastupdate from dicomseries where id = '" + ids[0] + "'"),
            "2001-02-03 04:05:06.0000");
  auto row = db.GetDatasetByID("DICOMSERIES", ids[0]);
  const std::string stored = row->GetItem(1).GetAsString();
  row->CalcHash();
  EXPECT_EQ(row->GetItem(1).GetAsString(), stored);
  const TRows after = t.Query("select id, hash, lastupdate from dicomseries order by id");
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i][0] == ids[1]) {
      EXPECT_EQ(after[i], before[i]) << "the other row is untouched";
    }
  }
  EXPECT_EQ(t.Notifier().Notices().size(), notices) << "peers and notifier are not involved";
}

}  // namespace

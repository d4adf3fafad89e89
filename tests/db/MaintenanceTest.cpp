// Existence checks of the storing path and the maintenance statements:
// table list, index statistics kept fresh, and moving a row's LASTUPDATE.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/SqlDateTime.h"
#include "support/WaitUntil.h"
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

// Inserts `count` patients through the access object's write path, in one
// unit, as the storing path's committer writes them.
void InsertPatients(TDBInterface& db, const std::string& prefix, int count) {
  TWriteUnit unit = db.WriteUnit();
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<TRepDataset> row = db.NewDataset("PATIENTS");
    row->FindItem("dcm100020")->SetAsString(prefix + std::to_string(i));
    unit.Insert("PATIENTS", std::move(row));
  }
  ASSERT_TRUE(unit.CommitLocally());
}

// The rows of the table when its statistics were computed, from the
// selectivity of its unique ID index; 0 without statistics.
long long RowsAtStatistics(const TTestDatabase& t, const std::string& table) {
  const std::string smallest =
      t.QueryValue("select min(RDB$STATISTICS) from RDB$INDICES where RDB$RELATION_NAME = '" + table +
                   "' and RDB$STATISTICS > 0");
  return smallest == "<null>" ? 0 : std::llround(1.0 / std::stod(smallest));
}

// The indexes of `table` whose statistics were never computed (or were
// computed on no rows).
long long IndexesWithoutStatistics(const TTestDatabase& t, const std::string& table) {
  return std::stoll(t.QueryValue("select count(*) from RDB$INDICES where RDB$RELATION_NAME = '" + table +
                                 "' and coalesce(RDB$STATISTICS, 0) = 0"));
}

TEST(MaintenanceTest, IndexStatisticsOfANewDatabaseAreComputedForEveryTableWithRows) {
  TIndexStatisticsSettings above2000;
  above2000.minRows = 2000;
  struct Case {
    const char* name;
    TIndexStatisticsSettings settings;
    int patients;
    std::vector<std::string> computed;
  };
  for (const Case& c : std::vector<Case>{
           // A young archive: its look-ups are planned from statistics too.
           {"3 patients, the default minimum", TIndexStatisticsSettings{}, 3, {"PATIENTS", "DICOMSERIES"}},
           {"2001 patients over a minimum of 2000", above2000, 2001, {"PATIENTS"}},
           {"2000 patients over a minimum of 2000", above2000, 2000, {}},
       }) {
    SCOPED_TRACE(c.name);
    TTestDatabase t;
    FillTable(t.Path(), "PATIENTS", "dcm100020", "'PID' || :i", c.patients);
    FillTable(t.Path(), "DICOMSERIES", "dcm20000d, dcm20000e, dcm080060", "'1.2', '1.2.' || :i, 'CT'", 20);
    ASSERT_EQ(RowsAtStatistics(t, "PATIENTS"), 0);
    EXPECT_EQ(t.DB().RefreshIndexStatistics(c.settings), c.computed);
    const bool patients = !c.computed.empty();
    const bool series = c.computed.size() == 2;
    EXPECT_EQ(RowsAtStatistics(t, "PATIENTS"), patients ? c.patients : 0);
    EXPECT_EQ(RowsAtStatistics(t, "DICOMSERIES"), series ? 20 : 0);
    // Every index of a table computed, not only its unique ones.
    if (patients) {
      EXPECT_EQ(IndexesWithoutStatistics(t, "PATIENTS"), 0);
    }
    if (series) {
      EXPECT_EQ(IndexesWithoutStatistics(t, "DICOMSERIES"), 0);
    }
    // An empty table has none to compute.
    EXPECT_GT(IndexesWithoutStatistics(t, "STUDY"), 0);
  }
}

// The keeper thread as the server starts it over a new, empty database:
// the first rows get statistics at its next short look, not after its
// long interval.
TEST(MaintenanceTest, TheKeeperGivesANewArchivesFirstRowsStatisticsWithinItsFirstInterval) {
  TTestDatabase t;
  TIndexStatisticsSettings settings;
  settings.interval = std::chrono::hours(1);
  settings.firstInterval = std::chrono::milliseconds(20);
  t.DB().StartIndexStatistics(settings);
  InsertPatients(t.DB(), "A", 3);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return RowsAtStatistics(t, "PATIENTS") == 3; },
                                     std::chrono::seconds(30), std::chrono::milliseconds(20)));
  t.DB().StopIndexStatistics();
  EXPECT_EQ(IndexesWithoutStatistics(t, "PATIENTS"), 0);
}

TEST(MaintenanceTest, IndexStatisticsAreComputedAgainOnceATableHasGrownByTheFactor) {
  TIndexStatisticsSettings settings;
  settings.growthFactor = 2.0;
  settings.minRows = 100;
  TTestDatabase t;
  FillTable(t.Path(), "PATIENTS", "dcm100020", "'PID' || :i", 300);
  struct Step {
    const char* name;
    int inserted;  // through the write path before the look
    bool restart;  // a new process over the same database before the look
    bool computed;
    long long rowsAtStatistics;
  };
  const Step steps[] = {
      {"first look at a table without statistics", 0, false, true, 300},
      {"grown to 1.67 times", 200, false, false, 300},
      {"grown to 2 times", 100, false, true, 600},
      {"a new process reads the last computation", 0, true, false, 600},
      {"grown to 1.5 times in the new process", 300, false, false, 600},
      {"grown to 2 times across the first look", 300, false, true, 1200},
  };
  int batch = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.restart) {
      t.Stop();
      t.Start();
    }
    if (step.inserted > 0) InsertPatients(t.DB(), "B" + std::to_string(batch++) + "-", step.inserted);
    const std::vector<std::string> computed = t.DB().RefreshIndexStatistics(settings);
    EXPECT_EQ(computed, step.computed ? std::vector<std::string>{"PATIENTS"} : std::vector<std::string>{});
    EXPECT_EQ(RowsAtStatistics(t, "PATIENTS"), step.rowsAtStatistics);
  }
  // Queries run on as before on the renewed connections.
  EXPECT_EQ(t.DB().OpenSQL("select count(*) from patients", {}, 1)->GetItem(0).GetItem(0).GetAsInteger(),
            1200);
}

// An archive filled fast, then restarted: the new process's keeper finds
// the table grown far beyond the rows of its last statistics at its first
// look, and computes them again at once, not after the rows that process
// inserts itself have doubled the table.
TEST(MaintenanceTest, TheKeeperOfANewProcessComputesTheStatisticsOfATableGrownBeforeIt) {
  TTestDatabase t;
  FillTable(t.Path(), "PATIENTS", "dcm100020", "'PID' || :i", 300);
  ASSERT_EQ(t.DB().RefreshIndexStatistics(TIndexStatisticsSettings{}), std::vector<std::string>{"PATIENTS"});
  ASSERT_EQ(RowsAtStatistics(t, "PATIENTS"), 300);
  // Many rows within moments of the computation: the process ends before
  // its next look.
  InsertPatients(t.DB(), "FAST-", 5000);
  t.Stop();
  t.Start();
  TIndexStatisticsSettings settings;
  settings.interval = std::chrono::hours(1);
  settings.firstInterval = std::chrono::hours(1);
  t.DB().StartIndexStatistics(settings);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return RowsAtStatistics(t, "PATIENTS") == 5300; },
                                     std::chrono::seconds(30), std::chrono::milliseconds(20)));
  t.DB().StopIndexStatistics();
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

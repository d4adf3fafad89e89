// The local database: activation, row writes with tombstones, the reads of
// the replication layer, and the counting triggers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "db/DicomServerDB.h"
#include "db/detail/Schema.h"
#include "db/detail/SqlScript.h"
#include "platform/SqlDateTime.h"
#include "support/WaitUntil.h"
#include "support/db/SchemaFixture.h"

using schematest::Query;
using schematest::QueryValue;

namespace {

class LocalDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SetDatabaseName(file_.Path());
    db_.SetUserName("SYSDBA");
    db_.SetOnLog(log_.Event());
    db_.SetActive(true);
  }

  // A row with a fixed ID, stamped as the replication front would.
  std::unique_ptr<TRepDataset> Stamped(const std::string& table, const std::string& id,
                                       const std::vector<std::pair<std::string, std::string>>& values) {
    auto row = db_.NewDataset(table);
    if (row == nullptr) throw std::runtime_error("no table " + table);
    row->GetItem(0).SetAsString(id);
    row->GetItem(2).SetAsDateTime(RowTimestampNow());
    for (const auto& [column, value] : values) row->FindItem(column)->SetAsString(value);
    row->CalcHash();
    return row;
  }

  // Writes a stamped row.
  void Insert(const std::string& table, const std::string& id,
              const std::vector<std::pair<std::string, std::string>>& values) {
    auto row = Stamped(table, id, values);
    std::string error;
    ASSERT_TRUE(db_.InsertDataset(table, *row, error)) << error;
  }

  std::string Count(const std::string& table) {
    return QueryValue(file_.Path(), "select count(*) from " + table);
  }

  schematest::TSchemaFile file_;
  schematest::TLogLines log_;
  TDicomServerDB db_;
};

TEST_F(LocalDatabaseTest, ClosedDatabaseTouchesNothing) {
  Insert("ROLES", "R1", {{"name", "x"}});
  auto row = db_.NewDataset("ROLES");
  row->GetItem(0).SetAsString("R2");
  db_.SetActive(false);
  std::string error = "unchanged";
  EXPECT_FALSE(db_.InsertDataset("ROLES", *row, error));
  EXPECT_EQ(error, "");
  error = "unchanged";
  EXPECT_FALSE(db_.DeleteDataset("ROLES", "R1", error));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(db_.RowExists("ROLES", "R1"));
  EXPECT_EQ(db_.CountRows("ROLES"), 0);
  EXPECT_EQ(db_.NewDataset("roles"), nullptr);
  std::vector<std::string> ids = {"R1"};
  db_.FilterDeletedIDs("ROLES", ids);
  EXPECT_EQ(ids, std::vector<std::string>{"R1"});
  TRepDataList rows;
  db_.GetDatasets("ROLES", ids, rows);
  EXPECT_EQ(rows.GetCount(), 0);
  EXPECT_EQ(Count("ROLES"), "4") << "the three seeded roles and R1";
}

TEST_F(LocalDatabaseTest, RowWritesRoundTripAndNullStaysUnset) {
  Insert("VISIT", "V1", {{"serverpatid", "P1"}, {"dcm380010", "ADM-1"}, {"dcm380020", "2024-05-06"}});
  EXPECT_TRUE(db_.RowExists("visit", "V1"));
  EXPECT_EQ(db_.CountRows("VISIT"), 1);

  TRepDataList rows;
  db_.GetDatasets("VISIT", {"V1"}, rows);
  ASSERT_EQ(rows.GetCount(), 1);
  TRepDataset& row = rows.GetItem(0);
  EXPECT_EQ(row.FindItem("dcm380010")->GetAsString(), "ADM-1");
  // A NULL column leaves its item unset, so copies sent on keep the NULL
  // and the row reads back as it was hashed.
  EXPECT_FALSE(row.FindItem("dcm380021")->IsSet());
  EXPECT_FALSE(row.FindItem("dicomdataset")->IsSet());
  const std::string hash = row.GetItem(1).GetAsString();
  row.CalcHash();
  EXPECT_EQ(row.GetItem(1).GetAsString(), hash);

  // An unset item writes NULL.
  row.FindItem("dcm380020")->Clear();
  row.FindItem("dcm380010")->SetAsString("ADM-2");
  std::string error;
  ASSERT_TRUE(db_.UpdateDataset("VISIT", row, error)) << error;
  EXPECT_EQ(Query(file_.Path(), "select DCM380010, DCM380020 from VISIT"),
            (std::vector<std::vector<std::string>>{{"ADM-2", "<null>"}}));

  // An update of an ID that does not exist fails without an error and
  // leaves no connection in use.
  row.GetItem(0).SetAsString("NOPE");
  error = "unchanged";
  EXPECT_FALSE(db_.UpdateDataset("VISIT", row, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(db_.BusyCount(), 0);
}

TEST_F(LocalDatabaseTest, NullBirthDateReadsBackUnset) {
  Insert("PATIENTS", "P1", {{"dcm100010", "Doe^Jane"}});
  TRepDataList rows;
  db_.GetDatasets("PATIENTS", {"P1"}, rows);
  ASSERT_EQ(rows.GetCount(), 1);
  EXPECT_FALSE(rows.GetItem(0).FindItem("dcm100030")->IsSet());
  EXPECT_EQ(rows.GetItem(0).FindItem("dcm100030")->GetAsString(), "") << "not 1899-12-30";
  EXPECT_EQ(rows.GetItem(0).FindItem("dcm201204")->GetAsInteger(), 0) << "the column default";
}

TEST_F(LocalDatabaseTest, DeletionsWriteOneTombstoneUnlessTold) {
  Insert("STUDY", "S1", {});
  Insert("STUDY", "S2", {});
  Insert("ROLES", "R1", {});
  std::string error;

  ASSERT_TRUE(db_.DeleteDataset("study", "S1", error)) << error;
  auto tombstones = Query(file_.Path(), "select ID, DELTABLE, DELID, LASTUPDATE from SYS_REP_DELETE");
  ASSERT_EQ(tombstones.size(), 1u);
  EXPECT_EQ(tombstones[0][0].size(), 40u);
  EXPECT_EQ(tombstones[0][1], "STUDY");
  EXPECT_EQ(tombstones[0][2], "S1");
  // Its hash is the hash of the row as stored.
  TRepDataList rows;
  db_.GetDatasets("SYS_REP_DELETE", {tombstones[0][0]}, rows);
  ASSERT_EQ(rows.GetCount(), 1);
  EXPECT_NEAR(rows.GetItem(0).GetItem(2).GetAsDateTime(), platform::NowUtcDayCount(), 1.0 / 1440);
  const std::string hash = rows.GetItem(0).GetItem(1).GetAsString();
  rows.GetItem(0).CalcHash();
  EXPECT_EQ(rows.GetItem(0).GetItem(1).GetAsString(), hash);

  ASSERT_TRUE(db_.DeleteDataset("ROLES", "R1", error, true)) << error;
  ASSERT_TRUE(db_.DeleteDataset("SYS_REP_DELETE", tombstones[0][0], error)) << error;
  EXPECT_EQ(Count("SYS_REP_DELETE"), "0");

  error = "unchanged";
  EXPECT_FALSE(db_.DeleteDataset("STUDY", "S1", error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(Count("SYS_REP_DELETE"), "0") << "no tombstone for a row that is not there";
  EXPECT_EQ(Count("STUDY"), "1");
}

TEST_F(LocalDatabaseTest, UnknownTablesAreRefused) {
  auto row = db_.NewDataset("ROLES");
  row->GetItem(0).SetAsString("R1");
  std::string error;
  EXPECT_FALSE(db_.InsertDataset("ROLES; drop table USERS", *row, error));
  EXPECT_NE(error.find("Unknown table"), std::string::npos);
  EXPECT_FALSE(db_.InsertDataset("SYS_DB_VERSION", *row, error)) << "not a replicated table";
  EXPECT_FALSE(db_.InsertDataset("USERS", *row, error)) << "a row of another table";
  EXPECT_EQ(db_.NewDataset("nosuchtable"), nullptr);
  EXPECT_THROW(db_.RowExists("NOSUCHTABLE", "x"), ELocalDBException);
  EXPECT_EQ(Count("USERS"), "0");
}

TEST_F(LocalDatabaseTest, TombstoneLookUpsSplitLongIdLists) {
  // 250 IDs, every third deleted: three statements for the look-ups.
  std::vector<std::string> ids;
  std::vector<std::string> deleted;
  for (int i = 0; i < 250; ++i) {
    ids.push_back("ID" + std::to_string(i));
    Insert("ROLES", ids.back(), {});
    if (i % 3 == 1) deleted.push_back(ids.back());
  }
  std::string error;
  for (const auto& id : deleted) ASSERT_TRUE(db_.DeleteDataset("ROLES", id, error)) << error;
  Insert("STUDY", "ID0", {});
  ASSERT_TRUE(db_.DeleteDataset("STUDY", "ID0", error)) << "a tombstone of another table";

  std::vector<std::string> filtered = ids;
  db_.FilterDeletedIDs("roles", filtered);
  std::sort(filtered.begin(), filtered.end());
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(filtered, deleted);

  std::vector<std::string> remaining = ids;
  db_.RemoveRepDeleteIDs("ROLES", remaining);
  EXPECT_EQ(remaining.size(), ids.size() - deleted.size());
  EXPECT_EQ(std::find(remaining.begin(), remaining.end(), deleted[0]), remaining.end());
  EXPECT_NE(std::find(remaining.begin(), remaining.end(), "ID0"), remaining.end());

  TRepDataList rows;
  db_.GetDatasets("ROLES", ids, rows);
  EXPECT_EQ(rows.GetCount(), static_cast<int>(ids.size() - deleted.size()));

  TDBTableRowTripleList triples;
  db_.GetRowTriples("ROLES", "ID24", triples);
  EXPECT_EQ(triples.GetCount(),
            static_cast<int>(std::count_if(remaining.begin(), remaining.end(),
                                           [](auto& id) { return id.rfind("ID24", 0) == 0; })));
  ASSERT_GT(triples.GetCount(), 0);
  EXPECT_EQ(triples.GetItem(0).Hash.size(), 40u);
}

TEST_F(LocalDatabaseTest, PurgeRemovesTombstonesOlderThanAYear) {
  const double now = platform::NowUtcDayCount();
  for (const auto& [id, age] : std::vector<std::pair<std::string, double>>{{"OLD", 366}, {"YOUNG", 364}}) {
    auto row = db_.NewDataset("SYS_REP_DELETE");
    row->GetItem(0).SetAsString(id);
    row->GetItem(2).SetAsDateTime(now - age);
    row->GetItem(3).SetAsString("STUDY");
    row->GetItem(4).SetAsString("S-" + id);
    row->CalcHash();
    std::string error;
    ASSERT_TRUE(db_.InsertDataset("SYS_REP_DELETE", *row, error)) << error;
  }
  db_.PurgeRepDeletes();
  EXPECT_EQ(Query(file_.Path(), "select ID from SYS_REP_DELETE"),
            (std::vector<std::vector<std::string>>{{"YOUNG"}}));
  EXPECT_EQ(db_.BusyCount(), 0);
}

TEST_F(LocalDatabaseTest, CountingTriggersFollowInsertsAndDeletes) {
  Insert("PATIENTS", "P1", {});
  Insert("STUDY", "ST1", {{"serverpatid", "P1"}, {"dcm20000d", "1.2.3"}});
  Insert("DICOMSERIES", "SE1", {{"dcm20000d", "1.2.3"}, {"dcm20000e", "1.2.3.4"}});
  Insert("DICOMINSTAN", "I1", {{"dcm20000e", "1.2.3.4"}});
  Insert("DICOMINSTAN", "I2", {{"dcm20000e", "1.2.3.4"}});
  const std::string counts =
      "select se.DCM201209, st.DCM201208, p.DCM201204, st.DCM201206, p.DCM201202, p.DCM201200 "
      "from DICOMSERIES se, STUDY st, PATIENTS p";
  EXPECT_EQ(Query(file_.Path(), counts),
            (std::vector<std::vector<std::string>>{{"2", "2", "2", "1", "1", "1"}}));

  std::string error;
  ASSERT_TRUE(db_.DeleteDataset("DICOMINSTAN", "I1", error)) << error;
  EXPECT_EQ(Query(file_.Path(), counts),
            (std::vector<std::vector<std::string>>{{"1", "1", "1", "1", "1", "1"}}));
  ASSERT_TRUE(db_.DeleteDataset("DICOMSERIES", "SE1", error)) << error;
  ASSERT_TRUE(db_.DeleteDataset("DICOMINSTAN", "I2", error)) << error;
  EXPECT_EQ(Query(file_.Path(), "select DCM201208, DCM201206 from STUDY"),
            (std::vector<std::vector<std::string>>{{"1", "0"}}))
      << "an instance whose series is gone changes no count";
}

// The row writer adds the counts of a transaction's inserts once per row
// before the commit; a step that reads or changes counts otherwise (here
// a delete, whose trigger takes one off) must see the inserts before it.
TEST_F(LocalDatabaseTest, AUnitMixingInsertsAndADeleteLeavesExactCounts) {
  Insert("PATIENTS", "P1", {});
  Insert("STUDY", "ST1", {{"serverpatid", "P1"}, {"dcm20000d", "1.1"}});
  Insert("DICOMSERIES", "SE1", {{"dcm20000d", "1.1"}, {"dcm20000e", "1.1.1"}});
  std::vector<std::unique_ptr<TRepDataset>> rows;
  rows.push_back(Stamped("STUDY", "ST2", {{"serverpatid", "P1"}, {"dcm20000d", "2.1"}}));
  rows.push_back(Stamped("DICOMSERIES", "SE2", {{"dcm20000d", "2.1"}, {"dcm20000e", "2.1.1"}}));
  for (const char* id : {"I1", "I2", "I3"})
    rows.push_back(Stamped("DICOMINSTAN", id, {{"dcm20000e", "2.1.1"}}));
  auto late = Stamped("DICOMINSTAN", "I4", {{"dcm20000e", "1.1.1"}});
  std::vector<TUnitWrite> writes;
  for (auto& row : rows) {
    TUnitWrite& write = writes.emplace_back();
    write.Table = row->TableName();
    write.Row = row.get();
  }
  TUnitWrite& remove = writes.emplace_back();
  remove.Kind = TUnitWrite::TKind::Delete;
  remove.Table = "DICOMINSTAN";
  remove.Id = "I1";
  TUnitWrite& last = writes.emplace_back();
  last.Table = "DICOMINSTAN";
  last.Row = late.get();
  std::string error;
  ASSERT_TRUE(db_.WriteUnit(writes, error)) << error;

  EXPECT_EQ(Query(file_.Path(), "select ID, DCM201209 from DICOMSERIES order by ID"),
            (std::vector<std::vector<std::string>>{{"SE1", "1"}, {"SE2", "2"}}));
  EXPECT_EQ(Query(file_.Path(), "select ID, DCM201208, DCM201206 from STUDY order by ID"),
            (std::vector<std::vector<std::string>>{{"ST1", "1", "1"}, {"ST2", "2", "1"}}));
  EXPECT_EQ(Query(file_.Path(), "select DCM201200, DCM201202, DCM201204 from PATIENTS"),
            (std::vector<std::vector<std::string>>{{"2", "2", "3"}}));
}

// A database whose counting triggers count every insert (as written by an
// earlier version) gets triggers that leave the row writer's inserts to it:
// either way, each insert is counted once, by whoever writes it.
TEST_F(LocalDatabaseTest, OlderCountingTriggersAreRedefinedAndEveryInsertCountsOnce) {
  db_.SetActive(false);
  std::vector<std::string> older;
  for (std::string script : archive::detail::CountingTriggerScripts(true)) {
    const std::string skip =
        "  IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'DEFERRED_COUNTS') IS NOT NULL) THEN EXIT;\n";
    if (const std::size_t at = script.find(skip); at != std::string::npos) script.erase(at, skip.size());
    for (const std::string& statement : archive::detail::SplitSqlScript(script)) older.push_back(statement);
  }
  schematest::RunStatements(file_.Path(), older);
  ASSERT_EQ(QueryValue(file_.Path(), archive::detail::kDeferringTriggersQuery), "0");

  db_.SetActive(true);
  EXPECT_EQ(QueryValue(file_.Path(), archive::detail::kDeferringTriggersQuery), "3");
  EXPECT_TRUE(log_.Contains("Redefined the counting triggers."));
  Insert("PATIENTS", "P1", {});
  Insert("STUDY", "ST1", {{"serverpatid", "P1"}, {"dcm20000d", "1.1"}});
  Insert("DICOMSERIES", "SE1", {{"dcm20000d", "1.1"}, {"dcm20000e", "1.1.1"}});
  Insert("DICOMINSTAN", "I1", {{"dcm20000e", "1.1.1"}});
  // Another writer of the database: its inserts are the triggers' to count.
  schematest::RunStatements(file_.Path(), {"insert into DICOMINSTAN (ID, DCM20000E) values ('I2', '1.1.1')"});
  EXPECT_EQ(Query(file_.Path(),
                  "select se.DCM201209, st.DCM201208, st.DCM201206, p.DCM201200, p.DCM201202, p.DCM201204 "
                  "from DICOMSERIES se, STUDY st, PATIENTS p"),
            (std::vector<std::vector<std::string>>{{"2", "2", "1", "1", "1", "2"}}));
}

TEST_F(LocalDatabaseTest, RecountPatientCountsWhatTheRowsHoldAfterAMove) {
  Insert("PATIENTS", "P1", {});
  Insert("PATIENTS", "P2", {});
  Insert("PATIENTS", "P3", {});
  Insert("STUDY", "ST1", {{"serverpatid", "P1"}, {"dcm20000d", "1.1"}});
  Insert("DICOMSERIES", "SE1", {{"dcm20000d", "1.1"}, {"dcm20000e", "1.1.1"}});
  Insert("DICOMINSTAN", "I1", {{"dcm20000e", "1.1.1"}});
  Insert("STUDY", "ST2", {{"serverpatid", "P2"}, {"dcm20000d", "2.1"}});
  Insert("DICOMSERIES", "SE2", {{"dcm20000d", "2.1"}, {"dcm20000e", "2.1.1"}});
  Insert("DICOMSERIES", "SE3", {{"dcm20000d", "2.1"}, {"dcm20000e", "2.1.2"}});
  for (const char* id : {"I2", "I3", "I4"}) Insert("DICOMINSTAN", id, {{"dcm20000e", "2.1.1"}});
  Insert("DICOMINSTAN", "I5", {{"dcm20000e", "2.1.2"}});
  // A move of a study changes its patient without any counting trigger.
  schematest::RunStatements(file_.Path(), {"update STUDY set SERVERPATID = 'P1' where ID = 'ST2'"});
  const auto counts = [&](const std::string& id) {
    return Query(file_.Path(),
                 "select DCM201200, DCM201202, DCM201204 from PATIENTS where ID = '" + id + "'");
  };
  ASSERT_EQ(counts("P1"), (std::vector<std::vector<std::string>>{{"1", "1", "1"}}));

  struct TCase {
    const char* name;
    const char* patient;
    std::vector<std::string> expected;  // studies, series, instances
  };
  const TCase cases[] = {
      {"the patient the study moved to", "P1", {"2", "3", "5"}},
      {"the patient it left", "P2", {"0", "0", "0"}},
      {"a patient without rows", "P3", {"0", "0", "0"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(db_.RecountPatient(c.patient));
    EXPECT_EQ(counts(c.patient), (std::vector<std::vector<std::string>>{c.expected}));
  }
  // The triggers go on from the recounted values.
  Insert("DICOMINSTAN", "I6", {{"dcm20000e", "2.1.2"}});
  EXPECT_EQ(counts("P1"), (std::vector<std::vector<std::string>>{{"2", "3", "6"}}));
  EXPECT_TRUE(db_.RecountPatient("NOSUCHPATIENT"));
  EXPECT_EQ(db_.BusyCount(), 0);
  db_.SetActive(false);
  EXPECT_FALSE(db_.RecountPatient("P1"));
}

TEST_F(LocalDatabaseTest, ConcurrentCountedInsertsKeepExactCountsAndTheirOwnResults) {
  // Many threads storing into one series at once are written in shared
  // transactions; a row that fails (its ID is taken) must fail alone.
  Insert("PATIENTS", "P1", {});
  Insert("STUDY", "ST1", {{"serverpatid", "P1"}, {"dcm20000d", "1.2.3"}});
  Insert("DICOMSERIES", "SE1", {{"dcm20000d", "1.2.3"}, {"dcm20000e", "1.2.3.4"}});
  Insert("DICOMINSTAN", "TAKEN", {{"dcm20000e", "1.2.3.4"}});

  constexpr int kThreads = 8;
  constexpr int kRows = 30;
  std::atomic<int> stored{0};
  std::atomic<int> refused{0};
  std::atomic<int> silentFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        auto row = db_.NewDataset("DICOMINSTAN");
        const bool taken = i % 5 == 4;
        row->GetItem(0).SetAsString(taken ? "TAKEN" : "I" + std::to_string(t) + "-" + std::to_string(i));
        row->GetItem(2).SetAsDateTime(RowTimestampNow());
        row->FindItem("dcm20000e")->SetAsString("1.2.3.4");
        row->CalcHash();
        std::string error;
        if (db_.InsertDataset("DICOMINSTAN", *row, error)) {
          ++stored;
        } else {
          ++refused;
          if (error.empty() || !taken) ++silentFailures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(stored, kThreads * kRows * 4 / 5);
  EXPECT_EQ(refused, kThreads * kRows / 5);
  EXPECT_EQ(silentFailures, 0) << "only the rows with a taken ID fail, each with the database's error";
  const std::string expected = std::to_string(1 + kThreads * kRows * 4 / 5);
  EXPECT_EQ(Count("DICOMINSTAN"), expected);
  EXPECT_EQ(Query(file_.Path(),
                  "select se.DCM201209, st.DCM201208, p.DCM201204 from DICOMSERIES se, STUDY st, PATIENTS p"),
            (std::vector<std::vector<std::string>>{{expected, expected, expected}}));
}

TEST_F(LocalDatabaseTest, UnitsOfWorkAreWrittenWholeOrNotAtAll) {
  // Each unit is what one stored object adds: patient, study, series and
  // instance. Units of many threads share transactions; a unit with a
  // failing row (its instance ID is taken) leaves none of its rows and
  // fails alone, each with the database's error.
  Insert("PATIENTS", "P0", {});
  Insert("STUDY", "ST0", {{"serverpatid", "P0"}, {"dcm20000d", "0.0"}});
  Insert("DICOMSERIES", "SE0", {{"dcm20000d", "0.0"}, {"dcm20000e", "0.0.0"}});
  Insert("DICOMINSTAN", "TAKEN", {{"dcm20000e", "0.0.0"}});

  constexpr int kThreads = 6;
  constexpr int kUnits = 12;
  std::atomic<int> written{0};
  std::atomic<int> silentFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUnits; ++i) {
        const std::string key = "9." + std::to_string(t) + "." + std::to_string(i);
        const bool failing = i % 4 == 3;
        std::vector<std::unique_ptr<TRepDataset>> rows;
        rows.push_back(Stamped("PATIENTS", "P" + key, {}));
        rows.push_back(Stamped("STUDY", "ST" + key, {{"serverpatid", "P" + key}, {"dcm20000d", key}}));
        rows.push_back(Stamped("DICOMSERIES", "SE" + key, {{"dcm20000d", key}, {"dcm20000e", key + ".1"}}));
        rows.push_back(Stamped("DICOMINSTAN", failing ? "TAKEN" : "I" + key, {{"dcm20000e", key + ".1"}}));
        std::vector<TUnitWrite> writes;
        for (auto& row : rows) {
          TUnitWrite& write = writes.emplace_back();
          write.Table = row->TableName();
          write.Row = row.get();
        }
        std::string error;
        if (db_.WriteUnit(writes, error)) {
          ++written;
          if (failing) ++silentFailures;
        } else if (!failing || error.empty()) {
          ++silentFailures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const int units = kThreads * kUnits * 3 / 4;
  EXPECT_EQ(written, units);
  EXPECT_EQ(silentFailures, 0);
  for (const char* table : {"PATIENTS", "STUDY", "DICOMSERIES"})
    EXPECT_EQ(Count(table), std::to_string(units + 1));
  EXPECT_EQ(Count("DICOMINSTAN"), std::to_string(units + 1));
  EXPECT_EQ(QueryValue(file_.Path(),
                       "select count(*) from PATIENTS p join STUDY st on st.serverpatid = p.id "
                       "join DICOMSERIES se on se.dcm20000d = st.dcm20000d "
                       "where p.dcm201204 = 1 and p.dcm201202 = 1 and p.dcm201200 = 1 and st.dcm201208 = 1 "
                       "and st.dcm201206 = 1 and se.dcm201209 = 1"),
            std::to_string(units + 1))
      << "every count as its own unit's rows made it";
}

TEST_F(LocalDatabaseTest, AUnitsUpdateKeepsItsKeptColumnsAndNeedsTheRow) {
  Insert("PATIENTS", "P1", {{"dcm100020", "OLD"}, {"dcm100040", "F"}});
  Insert("STUDY", "ST1", {{"serverpatid", "P1"}, {"dcm20000d", "1.2"}});
  auto row = db_.NewDataset("PATIENTS");
  row->GetItem(0).SetAsString("P1");
  row->GetItem(2).SetAsDateTime(RowTimestampNow());
  row->FindItem("dcm100020")->SetAsString("NEW");
  row->FindItem("dcm201200")->SetAsInteger(0);  // a stale count
  row->CalcHash();
  auto study = db_.NewDataset("STUDY");
  study->GetItem(0).SetAsString("ST2");
  study->GetItem(2).SetAsDateTime(RowTimestampNow());
  study->FindItem("serverpatid")->SetAsString("P1");
  study->FindItem("dcm20000d")->SetAsString("1.3");
  study->CalcHash();
  // The study's trigger counts it first; the rewrite that follows must not
  // put its stale count back.
  std::vector<TUnitWrite> writes(2);
  writes[0].Table = "STUDY";
  writes[0].Row = study.get();
  writes[1].Kind = TUnitWrite::TKind::Update;
  writes[1].Table = "PATIENTS";
  writes[1].Row = row.get();
  writes[1].KeptColumns = {"dcm201204", "dcm201202", "dcm201200"};
  std::string error;
  ASSERT_TRUE(db_.WriteUnit(writes, error)) << error;
  EXPECT_EQ(
      Query(file_.Path(), "select dcm100020, coalesce(dcm100040, 'null'), dcm201200, hash from PATIENTS"),
      (std::vector<std::vector<std::string>>{{"NEW", "null", "2", row->GetItem(1).GetAsString()}}))
      << "set columns written, unset ones NULL, the kept count as the triggers made it";

  // An update of a row that does not exist fails the unit, insert and all.
  row->GetItem(0).SetAsString("GONE");
  study->GetItem(0).SetAsString("ST3");
  study->FindItem("dcm20000d")->SetAsString("1.4");
  EXPECT_FALSE(db_.WriteUnit(writes, error));
  EXPECT_NE(error.find("GONE"), std::string::npos) << error;
  EXPECT_EQ(Count("STUDY"), "2");
}

// The embedded engine holds the file alone (no other process can attach
// to it): holds stay among this process's threads, and write nothing into
// the database, as many as there are new patients, studies and series.
TEST_F(LocalDatabaseTest, KeyHoldsOfADatabaseNoOtherProcessReachesStayInMemory) {
  ASSERT_FALSE(db_.HoldsInDatabase());
  // Rows the database has inserted since it was opened, by every
  // attachment.
  const auto inserts = [&] {
    return std::stoll(
        QueryValue(file_.Path(), "select mon$record_inserts from mon$record_stats where mon$stat_group = 0"));
  };
  const auto holdInserts = [&] {
    const long long before = inserts();
    for (int i = 0; i < 20; ++i) {
      const TKeyHolds::THold hold =
          db_.HoldKeys({"patient " + std::to_string(i), "study " + std::to_string(i)});
      EXPECT_EQ(hold.Keys().size(), 2u);
    }
    return inserts() - before;
  };
  EXPECT_EQ(holdInserts(), 0);
  EXPECT_EQ(Count("SYS_LOCAL_STORAGE"), "1") << "only the row that keeps the page";
  // Told to, they are written into the database again.
  db_.SetActive(false);
  db_.SetHoldReach(TCustomLocalDatabase::THoldReach::Database);
  db_.SetActive(true);
  EXPECT_TRUE(db_.HoldsInDatabase());
  EXPECT_EQ(holdInserts(), 40);
}

// Key holds reach every attachment of the database, as those of another
// process writing it where the engine shares the file: a second local
// database object on the same file stands for that process. The database
// hold waits only for holds that share a key, and leaves no row behind.
TEST_F(LocalDatabaseTest, KeyHoldsReachAnotherAttachmentOfTheDatabase) {
  db_.SetActive(false);
  db_.SetHoldReach(TCustomLocalDatabase::THoldReach::Database);
  db_.SetActive(true);
  TDicomServerDB other;
  other.SetDatabaseName(file_.Path());
  other.SetUserName("SYSDBA");
  other.SetHoldReach(TCustomLocalDatabase::THoldReach::Database);
  other.SetActive(true);
  const auto heldRows = [&] {
    return QueryValue(file_.Path(),
                      "select count(*) from SYS_LOCAL_STORAGE where name starting with 'hold '");
  };
  // Statements of holds waiting in the database for another transaction
  // (the text is split so that this statement does not count itself).
  const auto waiting = [&] {
    return QueryValue(file_.Path(),
                      "select count(*) from mon$statements where mon$state = 1 and "
                      "mon$sql_text containing 'into SYS_' || 'LOCAL_STORAGE'");
  };

  TKeyHolds::THold first = db_.HoldKeys({"study 1", "patient A"});
  { const TKeyHolds::THold disjoint = other.HoldKeys({"patient B", "study 2"}); }

  std::atomic<bool> taken{false};
  std::jthread waiter([&] {
    const TKeyHolds::THold second = other.HoldKeys({"study 2", "study 1"});
    taken = true;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return waiting() == "1"; })) << waiting();
  EXPECT_FALSE(taken);
  first.Reset();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return taken.load(); }));
  waiter.join();
  EXPECT_EQ(heldRows(), "0");

  // A hold of a database that is switched off fails and keeps nothing:
  // once it is on again, the same key is held at once.
  other.SetActive(false);
  EXPECT_THROW((void)other.HoldKeys({"study 1"}), std::exception);
  other.SetActive(true);
  std::atomic<bool> again{false};
  std::jthread retry([&] {
    const TKeyHolds::THold hold = other.HoldKeys({"study 1"});
    again = true;
  });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return again.load(); }));
}

// A key hold's rows are rolled back, never committed. Activation keeps one
// committed row in their table, so that a hold writes into a data page that
// stays, rather than taking a new page and giving it back (two more page
// writes of every hold, before the answer to an object that opens a
// patient, study or series). A database without the row, as a program that
// did not write it leaves it, gets it at its next activation.
TEST_F(LocalDatabaseTest, KeyHoldsWriteIntoAPageTheDatabaseKeeps) {
  db_.SetActive(false);
  db_.SetHoldReach(TCustomLocalDatabase::THoldReach::Database);
  db_.SetActive(true);
  const std::string keeper = std::string("select count(*) from SYS_LOCAL_STORAGE where name = '") +
                             TCustomLocalDatabase::kHoldPageRow + "'";
  EXPECT_EQ(QueryValue(file_.Path(), keeper), "1");
  const auto pageWrites = [&] {
    return std::stoll(
        QueryValue(file_.Path(), "select mon$page_writes from mon$io_stats where mon$stat_group = 0"));
  };
  const auto holdWrites = [&] {
    const long long before = pageWrites();
    for (int i = 0; i < 20; ++i) {
      const TKeyHolds::THold hold =
          db_.HoldKeys({"patient " + std::to_string(i), "study " + std::to_string(i)});
    }
    return pageWrites() - before;
  };

  schematest::RunStatements(file_.Path(), {"delete from SYS_LOCAL_STORAGE"});
  // Read whole, so that the deleted row's page is given back now.
  EXPECT_EQ(QueryValue(file_.Path(), "select count(*) from SYS_LOCAL_STORAGE"), "0");
  const long long withoutRow = holdWrites();

  db_.SetActive(false);
  db_.SetActive(true);
  db_.SetActive(false);
  db_.SetActive(true);
  EXPECT_EQ(QueryValue(file_.Path(), keeper), "1") << "written once, when missing";
  const long long withRow = holdWrites();
  EXPECT_LT(withRow, withoutRow);
  EXPECT_EQ(QueryValue(file_.Path(), "select count(*) from SYS_LOCAL_STORAGE"), "1") << "no hold row stays";
}

class ActivationFailureTest : public ::testing::Test {
 protected:
  schematest::TDatabaseFile file_;
  TDicomServerDB db_;

  void ExpectActivationFails(const std::string& messagePart) {
    db_.SetDatabaseName(file_.Path());
    db_.SetUserName("SYSDBA");
    try {
      db_.SetActive(true);
      ADD_FAILURE() << "activation succeeded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(messagePart), std::string::npos) << e.what();
    }
    EXPECT_FALSE(db_.Active());
    EXPECT_EQ(db_.NewDataset("USERS"), nullptr);
  }
};

TEST_F(ActivationFailureTest, ForeignDatabaseIsLeftAlone) {
  schematest::RunStatements(file_.Path(), {"CREATE TABLE INVOICES (ID INTEGER)"});
  ExpectActivationFails("USERS");
  EXPECT_EQ(
      QueryValue(file_.Path(), "select count(*) from rdb$relations where coalesce(rdb$system_flag, 0) = 0"),
      "1");
}

TEST_F(ActivationFailureTest, DamagedFileFailsWithTheDatabaseError) {
  std::ofstream(file_.Path(), std::ios::binary | std::ios::trunc) << std::string(40000, 'x');
  ExpectActivationFails("");
}

TEST_F(ActivationFailureTest, TableWithoutReplicationColumnsFailsActivation) {
  db_.SetDatabaseName(file_.Path());
  db_.SetUserName("SYSDBA");
  db_.SetActive(true);
  db_.SetActive(false);
  schematest::RunStatements(file_.Path(), {"CREATE TABLE ODD (NAME VARCHAR(10))"});
  ExpectActivationFails("Table is unsuitable for replication.");
}

}  // namespace

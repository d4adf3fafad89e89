// The old-data remover against a real database and file store: the age
// rule with the patients it keeps, the disk rule with a measured disk that
// the test controls, and the old rows of the other tables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "db/DBInterface.h"
#include "platform/SqlDateTime.h"
#include "services/OldDataRemover.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"

namespace {

namespace fs = std::filesystem;
using servicestest::TObject;

TObject Object(const std::string& sop, const std::string& study, const std::string& series,
               const std::string& patient) {
  TObject o;
  o.sop = sop;
  o.study = study;
  o.series = series;
  o.patientId = patient;
  o.patientName = "NAME^" + patient;
  return o;
}

class OldDataRemoverTest : public ::testing::Test {
 protected:
  void Configure(TOldDataRemover& remover) {
    remover.SetDB(&archive_.DB());
    remover.SetStorage(&archive_.Storage());
    remover.SetStoragePath(archive_.Primary());
  }
  int Rows(const std::string& table, const std::string& where = "") {
    return archive_.Count("select count(*) from " + table + (where.empty() ? "" : " where " + where));
  }
  bool SeriesExists(const std::string& uid) { return Rows("dicomseries", "dcm20000e = '" + uid + "'") == 1; }
  // A row of a RIS table that refers to the patient.
  void AddPatientRow(const std::string& table, const std::string& serverPatId) {
    std::unique_ptr<TRepDataset> row = archive_.DB().NewDataset(table);
    ASSERT_TRUE(row) << table;
    row->FindItem("serverpatid")->SetAsString(serverPatId);
    ASSERT_TRUE(archive_.DB().InsertDataset(table, *row)) << table;
  }
  std::string PatientOf(const std::string& patientId) {
    return archive_.Database().QueryValue("select serverpatid from patientidmap where dicomhl7patientid = '" +
                                          patientId + "'");
  }

  servicestest::TStoredArchive archive_;
};

TEST_F(OldDataRemoverTest, AgeRuleRemovesSeriesStudiesAndUnkeptPatients) {
  // P1: one old series, nothing else: all goes. P2: an old series and a
  // visit: the patient stays. P3: an old and a young series in one study:
  // the study stays. P4: a young series only.
  archive_.Store({Object("1.1", "9.1", "9.1.1", "P1"), Object("1.2", "9.1", "9.1.1", "P1"),
                  Object("2.1", "9.2", "9.2.1", "P2"), Object("3.1", "9.3", "9.3.1", "P3"),
                  Object("3.2", "9.3", "9.3.2", "P3"), Object("4.1", "9.4", "9.4.1", "P4")});
  for (const char* uid : {"9.1.1", "9.2.1", "9.3.1"}) archive_.Age(uid, 40);
  archive_.Age("9.3.2", 10);
  AddPatientRow("VISIT", PatientOf("P2"));
  const std::string oldFolder = archive_.SeriesFolder("9.1.1");
  ASSERT_TRUE(fs::is_directory(oldFolder));
  const std::string p1 = PatientOf("P1");

  TOldDataRemover remover;
  Configure(remover);
  remover.SetRemoveOlderThanDays(30);
  remover.RunPass();

  EXPECT_FALSE(fs::exists(oldFolder));
  for (const char* uid : {"9.1.1", "9.2.1", "9.3.1"}) EXPECT_FALSE(SeriesExists(uid)) << uid;
  for (const char* uid : {"9.3.2", "9.4.1"}) EXPECT_TRUE(SeriesExists(uid)) << uid;
  EXPECT_EQ(Rows("dicominstan"), 2);
  EXPECT_EQ(Rows("study", "dcm20000d in ('9.1', '9.2')"), 0);
  EXPECT_EQ(Rows("study", "dcm20000d in ('9.3', '9.4')"), 2);
  EXPECT_EQ(Rows("patients", "id = '" + p1 + "'"), 0);
  EXPECT_EQ(Rows("patientidmap", "serverpatid = '" + p1 + "'"), 0);
  EXPECT_EQ(Rows("patients", "id = '" + PatientOf("P2") + "'"), 1) << "a visit keeps its patient";
  EXPECT_EQ(Rows("patients"), 3);
  // Every row went through the database object, so the notifier heard of it.
  int deletedSeries = 0;
  for (const auto& notice : archive_.Database().Notifier().Notices()) {
    if (notice.Kind == dckDelete && notice.Table == "dicomseries") ++deletedSeries;
  }
  EXPECT_EQ(deletedSeries, 3);
  EXPECT_TRUE(archive_.Database().Log().Matching("[OldDataRemover] Exception").empty());
}

TEST_F(OldDataRemoverTest, EachKeeperTableKeepsThePatient) {
  const std::vector<std::string> keepers = {
      "PATIENTINVITATION", "MPPS", "IMAGSERVREQU", "GPSPS", "GPPPS", "VISIT", "SERVICEPISOD"};
  std::vector<TObject> objects;
  for (std::size_t i = 0; i <= keepers.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    objects.push_back(Object("5." + n, "8." + n, "8." + n + ".1", "K" + n));
  }
  archive_.Store(objects);
  for (std::size_t i = 0; i < keepers.size(); ++i)
    AddPatientRow(keepers[i], PatientOf("K" + std::to_string(i + 1)));
  for (const TObject& o : objects) archive_.Age(o.series, 40);

  TOldDataRemover remover;
  Configure(remover);
  remover.SetRemoveOlderThanDays(30);
  remover.RunPass();
  EXPECT_EQ(Rows("dicomseries"), 0);
  EXPECT_EQ(Rows("study"), 0);
  for (std::size_t i = 0; i < keepers.size(); ++i) {
    SCOPED_TRACE(keepers[i]);
    EXPECT_EQ(Rows("patients", "id = '" + PatientOf("K" + std::to_string(i + 1)) + "'"), 1);
  }
  EXPECT_EQ(Rows("patients"), static_cast<int>(keepers.size())) << "the patient without a keeper goes";
}

TEST_F(OldDataRemoverTest, OldRecordsOfOtherTables) {
  // Rows older than twice the age limit go, younger ones stay, and so do
  // lone patients that old; a table the database lacks is skipped quietly.
  archive_.Store({Object("6.1", "7.1", "7.1.1", "R1")});
  archive_.Age("7.1.1", 40);  // a pass removes records only when it found old series
  std::vector<std::string> oldRows, youngRows;
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<TRepDataset> row = archive_.DB().NewDataset("ACCESSLIST");
    row->FindItem("module")->SetAsString("test");
    ASSERT_TRUE(archive_.DB().InsertDataset("ACCESSLIST", *row));
    const std::string id = row->GetItem(0).GetAsString();
    archive_.AgeRow("ACCESSLIST", id, i == 0 ? 70 : 50);
    (i == 0 ? oldRows : youngRows).push_back(id);
  }
  std::unique_ptr<TRepDataset> lone = archive_.DB().NewDataset("PATIENTS");
  ASSERT_TRUE(archive_.DB().InsertDataset("PATIENTS", *lone));
  const std::string loneId = lone->GetItem(0).GetAsString();
  archive_.AgeRow("PATIENTS", loneId, 70);
  // An old order of the lone patient, and a young step of it.
  const std::vector<std::tuple<std::string, std::string, std::string, int>> orderRows = {
      {"IMAGSERVREQU", "dcm080050", "ACC9", 70},
      {"REQUESPROCED", "dcm401001", "RP9", 70},
      {"SCHEPROCSTEP", "dcm400100_400009", "SPS9", 70},
      {"SCHEPROCSTEP", "dcm400100_400009", "SPS10", 50},
  };
  for (const auto& [table, column, value, days] : orderRows) {
    std::unique_ptr<TRepDataset> row = archive_.DB().NewDataset(table);
    row->FindItem(column)->SetAsString(value);
    if (table == "IMAGSERVREQU") row->FindItem("serverpatid")->SetAsString(loneId);
    if (table == "REQUESPROCED") row->FindItem("dcm080050")->SetAsString("ACC9");
    if (table == "SCHEPROCSTEP") row->FindItem("dcm401001")->SetAsString("RP9");
    ASSERT_TRUE(archive_.DB().InsertDataset(table, *row));
    archive_.AgeRow(table, row->GetItem(0).GetAsString(), days);
  }

  TOldDataRemover remover;
  Configure(remover);
  remover.SetRemoveOlderThanDays(30);
  for (int pass = 0; pass < 2; ++pass) remover.RunPass();
  EXPECT_EQ(Rows("accesslist", "id = '" + oldRows[0] + "'"), 0);
  EXPECT_EQ(Rows("accesslist", "id = '" + youngRows[0] + "'"), 1);
  EXPECT_EQ(Rows("imagservrequ") + Rows("requesproced"), 0);
  EXPECT_EQ(archive_.Database().Query("select dcm400100_400009 from scheprocstep"),
            (std::vector<std::vector<std::string>>{{"SPS10"}}));
  EXPECT_EQ(Rows("patients", "id = '" + loneId + "'"), 0);
  EXPECT_TRUE(archive_.Database().Log().Matching("DICOMREFERENCE").empty());
  EXPECT_TRUE(archive_.Database().Log().Matching("Exception").empty());
}

TEST_F(OldDataRemoverTest, DiskRule) {
  struct Case {
    const char* name;
    int threshold;
    std::deque<int> readings;  // the disk use measured, in order; the last one repeats
    std::vector<std::string> removed;
    int measured;  // once before, then once after each series looked at
  };
  const std::vector<Case> cases = {
      {"92 % then 89 %: the oldest series until below 90", 90, {92, 92, 89}, {"6.1.1", "6.2.1"}, 3},
      {"below the threshold: nothing", 90, {89}, {}, 1},
      {"always full: all but the series changed within the hour", 90, {92}, {"6.1.1", "6.2.1", "6.3.1"}, 5},
      {"threshold 0: still never a young series", 0, {5}, {"6.1.1", "6.2.1", "6.3.1"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servicestest::TStoredArchive archive;
    archive.Store({Object("6.1", "6.1", "6.1.1", "D1"), Object("6.2", "6.2", "6.2.1", "D2"),
                   Object("6.3", "6.3", "6.3.1", "D3"), Object("6.4", "6.4", "6.4.1", "D4")});
    archive.Age("6.1.1", 3);
    archive.Age("6.2.1", 2);
    archive.Age("6.3.1", 2.0 / 24);
    archive.Age("6.4.1", 0.5 / 24);
    // The deleted-files folder: one entry older than a week, one younger.
    const std::string deleted = archive.Primary() + "DELETE/x/";
    fs::create_directories(deleted);
    testsupport::WriteFile(deleted + "old.dcm", "old");
    testsupport::WriteFile(deleted + "new.dcm", "new");
    const std::time_t eightDaysAgo = std::time(nullptr) - 8 * 86400;
    struct utimbuf times {
      eightDaysAgo, eightDaysAgo
    };
    ASSERT_EQ(::utime((deleted + "old.dcm").c_str(), &times), 0);

    std::deque<int> readings = c.readings;
    std::vector<std::string> order;
    archive.Database().Notifier().OnNotice = [&](const dbitest::TNotice& notice) {
      if (notice.Kind == dckDelete && notice.Table == "dicomseries") {
        order.push_back(archive.Database().QueryValue("select dcm20000e from dicomseries where id = '" +
                                                      notice.ID + "'"));
      }
    };
    TOldDataRemover remover;
    remover.SetDB(&archive.DB());
    remover.SetStorage(&archive.Storage());
    remover.SetStoragePath(archive.Primary());
    remover.SetThreshold(c.threshold);
    int measured = 0;
    remover.SetDiskUsage([&](const std::string& path) {
      EXPECT_EQ(path, archive.Primary());
      ++measured;
      const int value = readings.front();
      if (readings.size() > 1) readings.pop_front();
      return value;
    });
    remover.RunPass();
    archive.Database().Notifier().OnNotice = nullptr;
    EXPECT_EQ(order, c.removed);
    EXPECT_EQ(measured, c.measured);
    EXPECT_TRUE(archive.Count("select count(*) from dicomseries where dcm20000e = '6.4.1'") == 1);
    const bool purged = c.readings.front() >= c.threshold;
    EXPECT_EQ(fs::exists(deleted + "old.dcm"), !purged);
    EXPECT_TRUE(fs::exists(deleted + "new.dcm"));
  }
}

TEST_F(OldDataRemoverTest, SeriesFolderThatCannotBeDeleted) {
  struct Case {
    const char* name;
    bool subfolder;    // a folder inside the series folder makes its deletion fail
    bool removeFirst;  // the folder was removed by hand already
    bool rowsStay;
  };
  const Case cases[] = {
      {"a folder that cannot be deleted keeps its rows", true, false, true},
      {"a folder already gone does not keep its rows for ever", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servicestest::TStoredArchive archive;
    archive.Store({Object("7.1", "7.1", "7.1.1", "F1"), Object("7.2", "7.1", "7.1.1", "F1")});
    archive.Age("7.1.1", 40);
    const std::string folder = archive.SeriesFolder("7.1.1");
    if (c.subfolder) fs::create_directories(folder + "stuck");
    if (c.removeFirst) fs::remove_all(folder);
    TOldDataRemover remover;
    remover.SetDB(&archive.DB());
    remover.SetStorage(&archive.Storage());
    remover.SetRemoveOlderThanDays(30);
    remover.RunPass();
    EXPECT_EQ(archive.Count("select count(*) from dicomseries"), c.rowsStay ? 1 : 0);
    EXPECT_EQ(archive.Count("select count(*) from dicominstan"), c.rowsStay ? 2 : 0);
    EXPECT_EQ(archive.Count("select count(*) from patients"), c.rowsStay ? 1 : 0);
    EXPECT_EQ(archive.Database().Log().Matching("[OldDataRemover] Failed to delete a dicom series.").size(),
              c.rowsStay ? 1u : 0u);
    if (!c.rowsStay) continue;
    // All or nothing: the rows that stay still find every file of theirs.
    for (const auto& row : archive.Database().Query(
             "select se.urlpath || i.filename from dicominstan i join dicomseries se on se.dcm20000e = "
             "i.dcm20000e")) {
      EXPECT_GT(archive.Storage().GetFileSize(row[0]), 0) << row[0];
    }
    // Once the folder can go, the next pass removes the series whole.
    fs::remove(folder + "stuck");
    remover.RunPass();
    EXPECT_EQ(archive.Count("select count(*) from dicominstan"), 0);
    EXPECT_EQ(archive.Count("select count(*) from dicomseries"), 0);
    EXPECT_FALSE(fs::exists(folder));
  }
}

TEST_F(OldDataRemoverTest, DiskUsageOfARealFileSystem) {
  const int usage = TOldDataRemover::GetDiskUsage(archive_.Primary());
  EXPECT_GE(usage, 0);
  EXPECT_LE(usage, 100);
  EXPECT_EQ(TOldDataRemover::GetDiskUsage("/no/such/folder"), 0);
}

// A delete of the study or its move to another patient has the study alone
// while it deletes or copies its series: the remover leaves them alone.
TEST_F(OldDataRemoverTest, ASeriesOfAStudyBeingDeletedOrMovedIsPassedOver) {
  archive_.Store({Object("8.5", "8.4", "8.4.1", "S1")});
  archive_.Age("8.4.1", 40);
  const std::string folder = archive_.SeriesFolder("8.4.1");
  TOldDataRemover remover;
  Configure(remover);
  remover.SetRemoveOlderThanDays(30);
  {
    const TSharedKeys::TAlone changing = archive_.DB().HoldAgainstStores({StudyHoldKey("8.4")});
    remover.RunPass();
    EXPECT_TRUE(SeriesExists("8.4.1"));
    EXPECT_TRUE(fs::exists(folder + "8.5.dcm"));
  }
  remover.RunPass();
  EXPECT_FALSE(SeriesExists("8.4.1"));
  EXPECT_FALSE(fs::exists(folder));
}

// An object is answered once its file and redo record are safe, and its
// rows follow; meanwhile its series must not go, or the answered object
// would lose its file and rows. A pass that finds the series old (its look-up
// began before the store handed its rows over) passes over it while the
// store is in flight; once the rows are committed a later pass may remove
// it.
TEST_F(OldDataRemoverTest, ASeriesBeingStoredIntoIsPassedOverUntilItsRowsAreCommitted) {
  archive_.Store({Object("8.1", "8.1", "8.1.1", "S1")});
  archive_.Age("8.1.1", 40);
  // The committer holds the rows of answered objects back until it stops.
  TDeferredCommitSettings settings;
  settings.gather = std::chrono::hours(1);
  archive_.DB().StartDeferredCommits(settings);
  struct TStopCommitter {
    TDBInterface& db;
    ~TStopCommitter() { (void)db.StopDeferredCommits(std::chrono::seconds(10)); }
  } stopCommitter{archive_.DB()};
  archive_.Store({Object("8.2", "8.1", "8.1.1", "S1")});
  ASSERT_EQ(archive_.DB().PendingUnits(), 1u);
  ASSERT_EQ(Rows("dicominstan", "dcm20000e = '8.1.1'"), 1) << "the second object is in flight";
  const std::string folder = archive_.SeriesFolder("8.1.1");

  TOldDataRemover remover;
  Configure(remover);
  remover.SetRemoveOlderThanDays(30);
  {
    // A read that does not wait for the rows pending: the remover's own
    // look-up of old series, had it begun before the store handed them over.
    const TDBInterface::TReadBarrierExempt before;
    remover.RunPass();
  }
  EXPECT_TRUE(SeriesExists("8.1.1"));
  EXPECT_TRUE(fs::exists(folder + "8.1.dcm"));
  EXPECT_TRUE(fs::exists(folder + "8.2.dcm"));
  EXPECT_EQ(archive_.Database()
                .Log()
                .Matching("[OldDataRemover] Passed over series \"8.1.1\": objects are being stored into it.")
                .size(),
            1u);

  EXPECT_EQ(archive_.DB().StopDeferredCommits(std::chrono::seconds(10)), 0u);
  EXPECT_EQ(Rows("dicominstan", "dcm20000e = '8.1.1'"), 2);
  EXPECT_TRUE(fs::exists(folder + "8.2.dcm"));

  archive_.Age("8.1.1", 40);
  remover.RunPass();
  EXPECT_FALSE(SeriesExists("8.1.1"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(Rows("dicominstan"), 0);
}

TEST_F(OldDataRemoverTest, ThreadRunsPassesAndStops) {
  archive_.Store({Object("9.9", "9.9", "9.9.1", "T1")});
  archive_.Age("9.9.1", 40);
  TOldDataRemover remover;
  Configure(remover);
  remover.SetRemoveOlderThanDays(30);
  remover.SetPassInterval(std::chrono::milliseconds(20));
  remover.Resume();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Rows("dicomseries") == 0; }));
  remover.Terminate();
  remover.WaitFor();
}

}  // namespace

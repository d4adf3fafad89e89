// The radiation exposure monitor against a real database and stored files:
// dose sums and protocol texts, which studies get a row, recalculation
// after new instances, bursts larger than one pass, a steady ingest faster
// than one batch per pause, and where a restart goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/SaveDicomData.h"
#include "host/Log.h"
#include "platform/SqlConnection.h"
#include "platform/Stream.h"
#include "replication/ReplicationDB.h"
#include "services/RadiationExposureMonitor.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/SchemaFixture.h"
#include "support/db/StoredSeriesFixture.h"

namespace {

using servicestest::TObject;

TObject Object(const std::string& sop, const std::string& study, const std::string& series,
               const std::string& modality, const std::string& dose, const std::string& protocol) {
  TObject o;
  o.sop = sop;
  o.study = study;
  o.series = series;
  o.modality = modality;
  o.dose = dose;
  o.protocol = protocol;
  return o;
}

class RadiationExposureMonitorTest : public ::testing::Test {
 protected:
  void Configure(TRadiationExposureMonitor& monitor) {
    monitor.SetDB(&archive_.DB());
    monitor.SetStorage(&archive_.Storage());
    monitor.LoadLastState();
  }
  // Passes until one recalculates nothing; answers how many ran.
  int RunUntilIdle(TRadiationExposureMonitor& monitor) {
    int passes = 1;
    while (monitor.RunPass() && passes < 100) ++passes;
    return passes;
  }
  // "dose|protocols" of the study's row, or empty without one.
  std::vector<std::vector<std::string>> Row(const std::string& studyUid) {
    return archive_.Database().Query(
        "select doseproduct, dcm181030 from radiationexposure where dcm20000d = '" + studyUid + "'");
  }
  double Dose(const std::string& studyUid) {
    return std::stod(archive_.Database().QueryValue(
        "select doseproduct from radiationexposure where dcm20000d = '" + studyUid + "'"));
  }
  // Runs a statement on a connection of its own, beside the archive's.
  void Execute(const std::string& sql) {
    TSqlConnection connection;
    connection.SetDatabaseName(archive_.Database().Path());
    connection.SetUserName("SYSDBA");
    connection.Open();
    TSqlTransaction transaction(connection);
    transaction.Start();
    connection.ExecuteImmediate(transaction, sql);
    transaction.Commit();
    connection.Close();
  }
  // A time as the database's day count, read back as text.
  double DayCount(const std::string& sql) {
    return std::stod(archive_.Database().QueryValue(
        "select datediff(millisecond from timestamp '1899-12-30 00:00' to (" + sql +
        ")) / 86400000.000000000 "
        "from rdb$database"));
  }

  servicestest::TStoredArchive archive_;
};

TEST_F(RadiationExposureMonitorTest, DoseSumsAndProtocolTexts) {
  const std::string longA(30, 'A'), longB(30, 'B');
  std::string umlauts;
  for (int i = 0; i < 30; ++i) umlauts += "\xC3\x84";  // "Ä"
  archive_.Store({
      Object("1.1", "9.1", "9.1.1", "DX", "1.5", "PA"),
      Object("1.2", "9.1", "9.1.1", "DX", "2.0", "LAT"),
      Object("1.3", "9.1", "9.1.1", "DX", "", "PA"),
      // A name that is part of an earlier one is not added.
      Object("2.1", "9.2", "9.2.1", "CR", "0.5", "AB"),
      Object("2.2", "9.2", "9.2.1", "CR", "", "A"),
      // Lower-case modality.
      Object("3.1", "9.3", "9.3.1", "dx", "4", ""),
      // CR and DX together, and another modality: no row.
      Object("4.1", "9.4", "9.4.1", "CR", "1", "PA"),
      Object("4.2", "9.4", "9.4.2", "DX", "1", "PA"),
      Object("5.1", "9.5", "9.5.1", "CT", "1", "PA"),
      // Names past 68 characters are cut on a character boundary.
      Object("6.1", "9.6", "9.6.1", "DX", "1", longA),
      Object("6.2", "9.6", "9.6.1", "DX", "1", longB),
      Object("6.3", "9.6", "9.6.1", "DX", "1", umlauts),
  });
  TRadiationExposureMonitor monitor;
  Configure(monitor);
  RunUntilIdle(monitor);
  struct Case {
    const char* study;
    std::vector<std::vector<std::string>> row;
  };
  const Case cases[] = {
      {"9.1", {{" 3.5000000000000000E+000", "PA / LAT"}}},
      {"9.2", {{" 5.0000000000000000E-001", "AB"}}},
      {"9.3", {{" 4.0000000000000000E+000", ""}}},
      {"9.4", {}},
      {"9.5", {}},
      {"9.6", {{" 3.0000000000000000E+000", longA + " / " + longB + " / " + "\xC3\x84\xC3\x84"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.study);
    auto row = Row(c.study);
    if (!row.empty()) row[0][0] = std::to_string(std::stod(row[0][0]));
    auto expected = c.row;
    if (!expected.empty()) expected[0][0] = std::to_string(std::stod(expected[0][0]));
    EXPECT_EQ(row, expected);
  }
}

TEST_F(RadiationExposureMonitorTest, DamagedAndMissingFilesAddNothing) {
  archive_.Store({Object("1.1", "9.1", "9.1.1", "DX", "1.0", "PA"),
                  Object("1.2", "9.1", "9.1.1", "DX", "2.0", "LAT"),
                  Object("1.3", "9.1", "9.1.1", "DX", "4.0", "AP")});
  const std::string folder = archive_.SeriesFolder("9.1.1");
  const std::string damaged = testsupport::ReadFile(folder + "1.2.dcm");
  testsupport::WriteFile(folder + "1.2.dcm",
                         damaged.substr(0, damaged.size() - 200) + std::string(7, '\xff'));
  std::remove((folder + "1.3.dcm").c_str());
  TRadiationExposureMonitor monitor;
  Configure(monitor);
  RunUntilIdle(monitor);
  EXPECT_DOUBLE_EQ(Dose("9.1"), 1.0);
}

TEST_F(RadiationExposureMonitorTest, NewInstanceRecalculatesTheStudy) {
  archive_.Store({Object("1.1", "9.1", "9.1.1", "DX", "1.0", "PA")});
  TRadiationExposureMonitor monitor;
  Configure(monitor);
  RunUntilIdle(monitor);
  EXPECT_DOUBLE_EQ(Dose("9.1"), 1.0);
  EXPECT_FALSE(monitor.RunPass()) << "nothing changed";
  archive_.Store({Object("1.2", "9.1", "9.1.1", "DX", "2.5", "LAT")});
  RunUntilIdle(monitor);
  EXPECT_DOUBLE_EQ(Dose("9.1"), 3.5);
  EXPECT_EQ(archive_.Count("select count(*) from radiationexposure"), 1);
}

TEST_F(RadiationExposureMonitorTest, WhatWasLookedAtIsFoundOnce) {
  // A burst, then an idle monitor: each study is found once, and idle
  // passes find nothing, however often they run.
  archive_.Store({Object("1.1", "9.1", "9.1.1", "DX", "1.0", "PA"),
                  Object("2.1", "9.2", "9.2.1", "CT", "", ""), Object("2.2", "9.2", "9.2.1", "CT", "", "")});
  TBufferedEventLog log;
  TRadiationExposureMonitor monitor;
  monitor.SetLog(&log);
  Configure(monitor);
  RunUntilIdle(monitor);
  const double cursor = monitor.Cursor();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(monitor.RunPass());
  EXPECT_DOUBLE_EQ(monitor.Cursor(), cursor);
  auto findings = [&] {
    std::vector<std::string> lines;
    log.GetAllLines(lines);
    std::vector<std::string> found;
    for (const std::string& line : lines)
      if (line.find("[REM]  - Found ") != std::string::npos) found.push_back(line);
    return found;
  };
  ASSERT_EQ(findings().size(), 1u);
  EXPECT_NE(findings()[0].find("Found 2 studies since"), std::string::npos) << findings()[0];

  // A new instance is found on the next pass, once.
  archive_.Store({Object("1.2", "9.1", "9.1.1", "DX", "2.0", "LAT")});
  EXPECT_TRUE(monitor.RunPass());
  EXPECT_FALSE(monitor.RunPass());
  EXPECT_DOUBLE_EQ(Dose("9.1"), 3.0);
  ASSERT_EQ(findings().size(), 2u);
  EXPECT_NE(findings()[0].find("Found 1 studies since"), std::string::npos) << findings()[0];
}

TEST_F(RadiationExposureMonitorTest, AnInstanceThatCommitsAfterALaterStampedOneIsNotPassedBy) {
  // Rows are stamped before their transaction runs. Here the write of 1.2
  // takes its stamp, fails once on a trigger and waits at the gate before
  // its next try, while the row of 2.1, stamped later by an update,
  // commits; a pass runs between the two commits.
  schematest::RunScript(
      archive_.Database().Path(),
      "CREATE TABLE HOLD_ROWS (N INTEGER);\n"
      "CREATE EXCEPTION E_HELD 'held';\n"
      "SET TERM ^ ;\n"
      "CREATE TRIGGER HOLD_INSTANCE FOR DICOMINSTAN BEFORE INSERT AS BEGIN "
      "IF (NEW.DCM080018 = '1.2' AND EXISTS(SELECT 1 FROM HOLD_ROWS)) THEN EXCEPTION E_HELD; END^\n"
      "SET TERM ; ^\n");
  Execute("insert into hold_rows values (1)");
  TObject other = Object("2.1", "9.2", "9.2.1", "DX", "4.0", "PA");
  other.patientId = "PID2";
  archive_.Store({Object("1.1", "9.1", "9.1.1", "DX", "1.0", "PA"), other});
  TRadiationExposureMonitor monitor;
  Configure(monitor);
  RunUntilIdle(monitor);
  ASSERT_DOUBLE_EQ(Dose("9.1"), 1.0);

  std::promise<void> held;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  bool first = true;
  archive_.Database().Front().SetSleep([&](std::chrono::milliseconds) {
    if (!std::exchange(first, false)) return;
    held.set_value();
    opened.wait();
  });
  auto late = std::async(std::launch::async,
                         [&] { archive_.Store({Object("1.2", "9.1", "9.1.1", "DX", "2.0", "LAT")}); });
  held.get_future().wait();
  std::unique_ptr<TRepDataset> row = archive_.DB().SelectFirst("DicomInstan", {"dcm080018"}, {"2.1"});
  ASSERT_TRUE(row);
  ASSERT_TRUE(archive_.DB().UpdateDataset("DicomInstan", *row));
  monitor.RunPass();

  Execute("delete from hold_rows");
  gate.set_value();
  late.get();
  RunUntilIdle(monitor);
  EXPECT_DOUBLE_EQ(Dose("9.1"), 3.0) << "the sum of the study's instances";
  EXPECT_DOUBLE_EQ(Dose("9.2"), 4.0);
}

TEST_F(RadiationExposureMonitorTest, BurstLargerThanAPass) {
  std::vector<TObject> objects;
  for (int i = 1; i <= 150; ++i) {
    const std::string n = std::to_string(i);
    objects.push_back(Object("1." + n, "9." + n, "9." + n + ".1", "DX", "1", "PA"));
  }
  archive_.Store(objects);
  // All within one second, as a fast burst arrives: a cursor cut to the
  // second read the first page again on every pass.
  Execute(
      "update dicominstan set lastupdate = dateadd(cast(substring(dcm080018 from 3) as "
      "integer) millisecond to timestamp '2026-12-01 10:00:00')");
  TRadiationExposureMonitor monitor;
  Configure(monitor);
  EXPECT_GE(RunUntilIdle(monitor), 2);
  EXPECT_EQ(archive_.Count("select count(*) from radiationexposure"), 150);
}

TEST_F(RadiationExposureMonitorTest, KeepsUpWithAnIngestFasterThanOneBatchPerPause) {
  // Objects arrive at one and a half batches per pause, as a busy site's
  // modalities send them: nearly all of them of other modalities, which
  // the monitor only looks at, and now and then a DX study. The test's
  // clock stands for time: a pass costs kPassCost, a pause what Step asks.
  constexpr int kBatch = 10;
  constexpr int kPerPause = 15;
  constexpr int kObjects = 180;  // a minute of ingest
  constexpr std::chrono::milliseconds kPause(5000);
  constexpr std::chrono::milliseconds kPassCost(200);
  std::vector<TObject> objects;
  for (int i = 0; i < kObjects; ++i) {
    const std::string n = std::to_string(i + 1);
    const bool dx = i % 30 == 29;
    objects.push_back(Object("1." + n, "9." + n, "9." + n + ".1", dx ? "DX" : "CT", dx ? "1" : "", ""));
  }
  testsupport::TTempDir files;
  servicestest::WriteObjects(files.Path(), objects);

  testsupport::TManualClock clock;
  const TClock::TTimePoint start = clock.Now();
  // How many objects have arrived by now: one pause's worth at once, then
  // kPerPause per pause.
  const auto arrived = [&] {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start);
    return std::min<std::size_t>(kObjects, kPerPause + elapsed.count() * kPerPause / kPause.count());
  };
  TRadiationExposureMonitor monitor;
  monitor.SetDB(&archive_.DB());
  monitor.SetStorage(&archive_.Storage());
  monitor.SetRowsPerPass(kBatch);
  monitor.SetIdleWait(kPause);

  std::map<std::string, TClock::TTimePoint> waiting;  // DX study -> when it arrived
  std::size_t stored = 0;
  int passes = 0;
  int passesAfterIngest = 0;
  std::chrono::nanoseconds worstLag(0);
  for (;;) {
    for (const std::size_t due = arrived(); stored < due; ++stored) {
      TSaveDicomData save(archive_.DB(), archive_.Storage());
      TFileStream stream(files.Path() + objects[stored].sop + ".dcm", TFileMode::OpenRead);
      ASSERT_EQ(save.SaveDicomFileData(stream, "MOD").outcome, TStoreOutcome::kStored);
      if (objects[stored].modality == "DX") waiting[objects[stored].study] = clock.Now();
    }
    const bool ingestDone = stored == objects.size();
    const std::chrono::milliseconds pause = monitor.Step();
    ++passes;
    if (ingestDone) ++passesAfterIngest;
    clock.Advance(kPassCost);
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (Row(it->first).empty()) {
        ++it;
        continue;
      }
      worstLag = std::max<std::chrono::nanoseconds>(worstLag, clock.Now() - it->second);
      it = waiting.erase(it);
    }
    if (ingestDone && pause.count() > 0) break;
    clock.Advance(pause);
    ASSERT_LT(passes, 10 * kObjects / kBatch) << "the monitor never caught up";
  }
  EXPECT_TRUE(waiting.empty()) << waiting.size() << " DX studies without a row";
  EXPECT_EQ(archive_.Count("select count(*) from radiationexposure"), kObjects / 30);
  // A study waits at most for the pause in progress when it arrived, then
  // for the passes of what arrived during that pause.
  EXPECT_LE(worstLag, kPause + kPassCost * (2 + kPerPause / kBatch))
      << std::chrono::duration_cast<std::chrono::milliseconds>(worstLag).count() << " ms";
  // What was left when the last object arrived takes a pass per batch.
  EXPECT_LE(passesAfterIngest, kPerPause / kBatch + 2);
}

TEST_F(RadiationExposureMonitorTest, RestartGoesOnFromTheKeptCursor) {
  // A CT archive with one DX study: before the cursor was kept, a restart
  // read again from an hour before the newest dose, or from the start of an
  // archive without one.
  constexpr std::chrono::milliseconds kPause(5000);
  std::vector<TObject> objects;
  for (int i = 1; i <= 30; ++i) {
    const std::string n = std::to_string(i);
    objects.push_back(Object("1." + n, "9." + n, "9." + n + ".1", i == 10 ? "DX" : "CT", "1", ""));
  }
  archive_.Store(objects);
  const auto make = [&](std::unique_ptr<TRadiationExposureMonitor>& monitor) {
    monitor = std::make_unique<TRadiationExposureMonitor>();
    monitor->SetDB(&archive_.DB());
    monitor->SetStorage(&archive_.Storage());
    monitor->SetRowsPerPass(10);
    monitor->SetIdleWait(kPause);
  };
  std::unique_ptr<TRadiationExposureMonitor> first;
  make(first);
  first->LoadLastState();
  EXPECT_DOUBLE_EQ(first->Cursor(), -TRadiationExposureMonitor::kLookBackDays) << "nothing recorded yet";
  for (int passes = 1; first->Step().count() == 0; ++passes) ASSERT_LT(passes, 10);
  ASSERT_EQ(archive_.Count("select count(*) from radiationexposure"), 1);
  const double reached = first->Cursor();
  first.reset();

  struct Case {
    const char* name;
    const char* before;  // a statement run before the restart, or nullptr
    double cursor;
    double tolerance;
    bool caughtUpAtOnce;
  };
  constexpr double kHalfTick = 0.5 / 864000000.0;
  const double newestDose = DayCount("select lastupdateofstudy from radiationexposure");
  const Case cases[] = {
      {"the kept cursor", nullptr, reached, kHalfTick, true},
      // A database of a server that kept no cursor yet.
      {"none kept: an hour before the newest dose",
       "delete from sys_local_storage where name = 'radiationexposure cursor'",
       newestDose - TRadiationExposureMonitor::kLookBackDays, 1e-6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before != nullptr) Execute(c.before);
    std::unique_ptr<TRadiationExposureMonitor> restarted;
    make(restarted);
    restarted->LoadLastState();
    EXPECT_NEAR(restarted->Cursor(), c.cursor, c.tolerance);
    EXPECT_EQ(restarted->Step().count() > 0, c.caughtUpAtOnce);
  }
}

TEST_F(RadiationExposureMonitorTest, ThreadRecordsStudies) {
  TRadiationExposureMonitor monitor;
  monitor.SetDB(&archive_.DB());
  monitor.SetStorage(&archive_.Storage());
  monitor.SetIdleWait(std::chrono::milliseconds(20));
  monitor.Resume();
  archive_.Store({Object("1.1", "9.1", "9.1.1", "DX", "1.0", "PA")});
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return archive_.Count("select count(*) from radiationexposure") == 1; }));
  monitor.Terminate();
  monitor.WaitFor();
}

}  // namespace

// The radiation exposure monitor against a real database and stored files:
// dose sums and protocol texts, which studies get a row, recalculation
// after new instances, and bursts larger than one pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Log.h"
#include "platform/SqlConnection.h"
#include "services/RadiationExposureMonitor.h"
#include "support/WaitUntil.h"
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

  // After a restart the monitor looks from an hour before its newest row.
  TRadiationExposureMonitor restarted;
  Configure(restarted);
  const double newest =
      std::stod(archive_.Database().QueryValue("select datediff(millisecond from timestamp '1899-12-30 "
                                               "00:00' to lastupdateofstudy) / 86400000.000000000 from "
                                               "radiationexposure"));
  EXPECT_NEAR(restarted.Cursor(), newest - 1.0 / 24, 1e-6);
  EXPECT_FALSE(restarted.RunPass());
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

TEST_F(RadiationExposureMonitorTest, BurstLargerThanAPass) {
  std::vector<TObject> objects;
  for (int i = 1; i <= 150; ++i) {
    const std::string n = std::to_string(i);
    objects.push_back(Object("1." + n, "9." + n, "9." + n + ".1", "DX", "1", "PA"));
  }
  archive_.Store(objects);
  // All within one second, as a fast burst arrives: a cursor cut to the
  // second read the first page again on every pass.
  TSqlConnection connection;
  connection.SetDatabaseName(archive_.Database().Path());
  connection.SetUserName("SYSDBA");
  connection.Open();
  TSqlTransaction transaction(connection);
  transaction.Start();
  connection.ExecuteImmediate(
      transaction,
      "update dicominstan set lastupdate = dateadd(cast(substring(dcm080018 from 3) as "
      "integer) millisecond to timestamp '2026-12-01 10:00:00')");
  transaction.Commit();
  connection.Close();
  TRadiationExposureMonitor monitor;
  Configure(monitor);
  EXPECT_GE(RunUntilIdle(monitor), 2);
  EXPECT_EQ(archive_.Count("select count(*) from radiationexposure"), 150);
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

// The statistics collector against a real database: counts per study date
// and AE title, the edges of the hourly range, counts replaced on a second
// update, and the night window of the back-fill.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/SqlDateTime.h"
#include "services/StatisticsCollector.h"
#include "support/WaitUntil.h"
#include "support/db/SchemaFixture.h"
#include "support/db/StoredSeriesFixture.h"

namespace {

using servicestest::TObject;

// The whole local day number, to which a test adds a fraction for the time: 0.5 gives noon today,
// 23.0 / 24 gives 23:00.
double Today() { return std::floor(platform::NowLocalDayCount()); }

// The DICOM date `days` before today (local time).
std::string DicomDate(int days) {
  int y = 0, m = 0, d = 0;
  platform::DaysToCivil(static_cast<std::int64_t>(Today()) - days, y, m, d);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", y, m, d);
  return text;
}
std::string SqlDate(int days) {
  // Cuts the eight digits into year, month and day, so 20240309 becomes 2024-03-09, the form in
  // which the database returns a date.
  const std::string d = DicomDate(days);
  return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
}

// Objects share the patient PID1 unless told otherwise, so a test that expects a higher patient
// count has to name another patient.
TObject Object(const std::string& sop, const std::string& study, const std::string& series,
               const std::string& ae, int daysAgo, const std::string& patient = "PID1") {
  TObject o;
  o.sop = sop;
  o.study = study;
  o.series = series;
  o.aeTitle = ae;
  o.studyDate = DicomDate(daysAgo);
  o.patientId = patient;
  return o;
}

class StatisticsCollectorTest : public ::testing::Test {
 protected:
  void Configure(TStatitictsCollector& collector, double timeOfDay) {
    collector.SetDB(&archive_.DB());
    // The clock stands still at the given time of today. The time is captured by value because the
    // collector calls the lambda after Configure has returned.
    collector.SetClock([timeOfDay] { return Today() + timeOfDay; });
    collector.SetWaits(std::chrono::milliseconds(0), std::chrono::hours(1), std::chrono::hours(1),
                       std::chrono::milliseconds(0));
  }
  // "date|ae|patients|studies|series|instances" per row, by date and AE.
  std::vector<std::vector<std::string>> Rows() {
    // A null title is read as "<null>", which sorts before the letters. Sorting by date and then
    // title puts the oldest day first, which is the order the expected rows are written in.
    return archive_.Database().Query(
        "select cast(datadate as date), coalesce(aetitle, '<null>'), patcount, studycount, seriescount, "
        "instancecount from statisticpacs order by 1, 2");
  }

  servicestest::TStoredArchive archive_;
};

TEST_F(StatisticsCollectorTest, CountsPerDateAndAETitle) {
  archive_.Store({Object("1.1", "9.1", "9.1.1", "A", 0), Object("1.2", "9.1", "9.1.1", "A", 0),
                  Object("1.3", "9.1", "9.1.2", "A", 0), Object("2.1", "9.2", "9.2.1", "B", 0, "PID2"),
                  // One study from two titles: a row for each, each counting the study.
                  Object("3.1", "9.3", "9.3.1", "A", 3), Object("3.2", "9.3", "9.3.2", "B", 3),
                  Object("4.1", "9.4", "9.4.1", "NOAE", 9), Object("5.1", "9.5", "9.5.1", "A", 10),
                  Object("6.1", "9.6", "9.6.1", "A", 25)});
  // The title is set to null directly in the series table after storing, so that the collector
  // meets a series without one.
  schematest::RunStatements(archive_.Database().Path(),
                            {"update dicomseries set aetitle = null where dcm20000e = '9.4.1'"});
  TStatitictsCollector collector;
  Configure(collector, 0.5);  // noon: no back-fill
  collector.RunCycle();
  // Title A has three instances today in the series 9.1.1 and 9.1.2 of one study and one patient,
  // hence 1, 1, 2, 3. The studies ten and 25 days old give no row.
  const std::vector<std::vector<std::string>> expected = {
      {SqlDate(9), "<null>", "1", "1", "1", "1"}, {SqlDate(3), "A", "1", "1", "1", "1"},
      {SqlDate(3), "B", "1", "1", "1", "1"},      {SqlDate(0), "A", "1", "1", "2", "3"},
      {SqlDate(0), "B", "1", "1", "1", "1"},
  };
  EXPECT_EQ(Rows(), expected) << "ten days ago is outside the range, nine days ago inside";

  // A second update replaces the counts; no row is added.
  archive_.Store({Object("1.4", "9.1", "9.1.2", "A", 0), Object("2.2", "9.7", "9.7.1", "B", 0, "PID3")});
  collector.RunCycle();
  std::vector<std::vector<std::string>> after = expected;
  // Instance 1.4 joins the existing series 9.1.2, so only the instance count rises, from 3 to 4.
  // Instance 2.2 brings a new patient, study and series, so every count of B goes from 1 to 2.
  after[3] = {SqlDate(0), "A", "1", "1", "2", "4"};
  after[4] = {SqlDate(0), "B", "2", "2", "2", "2"};
  EXPECT_EQ(Rows(), after);
}

TEST_F(StatisticsCollectorTest, NightWindow) {
  struct Case {
    const char* name;
    double time;
    bool night;
  };
  // The window runs across midnight and both ends are outside it: 22:00 and 06:00 are not night,
  // 22:01 and 05:59 are.
  const Case cases[] = {
      {"21:59", 21.0 / 24 + 59.0 / 1440, false},
      {"22:00", 22.0 / 24, false},
      {"22:01", 22.0 / 24 + 1.0 / 1440, true},
      {"00:00", 0.0, true},
      {"05:59", 5.0 / 24 + 59.0 / 1440, true},
      {"06:00", 0.25, false},
      {"12:00", 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TStatitictsCollector::IsNightTime(Today() + c.time), c.night);
  }
}

TEST_F(StatisticsCollectorTest, BackFillAtNightOnly) {
  archive_.Store({Object("1.1", "9.1", "9.1.1", "A", 0), Object("2.1", "9.2", "9.2.1", "A", 25),
                  Object("3.1", "9.3", "9.3.1", "A", 45)});
  {
    TStatitictsCollector day;
    Configure(day, 0.5);
    day.RunCycle();
  }
  // At noon only the study of today is counted; those 25 and 45 days old are left to the
  // back-fill.
  EXPECT_EQ(archive_.Count("select count(*) from statisticpacs"), 1);
  TStatitictsCollector night;
  Configure(night, 23.0 / 24);
  night.RunCycle();
  // Days without a study get no row, so walking back over 45 days adds just two.
  EXPECT_EQ(archive_.Count("select count(*) from statisticpacs"), 3) << "walked back to the oldest study";
}

TEST_F(StatisticsCollectorTest, NullStudyDateStopsTheBackFill) {
  archive_.Store({Object("1.1", "9.1", "9.1.1", "A", 0), Object("2.1", "9.2", "9.2.1", "A", 25)});
  TObject undated = Object("3.1", "9.3", "9.3.1", "A", 0);
  // An empty study date is stored as null, which the collector meets when it looks for older
  // studies to fill in.
  undated.studyDate.clear();
  archive_.Store({undated});
  TStatitictsCollector night;
  Configure(night, 23.0 / 24);
  night.RunCycle();
  // The only row is that of today. The study 25 days old stays uncounted although it is night,
  // since the back-fill gives up at the null date.
  EXPECT_EQ(archive_.Count("select count(*) from statisticpacs"), 1);
  EXPECT_FALSE(archive_.Database().Log().Matching("A study date ist null.").empty());
}

TEST_F(StatisticsCollectorTest, ThreadFillsTheTable) {
  archive_.Store({Object("1.1", "9.1", "9.1.1", "A", 0)});
  TStatitictsCollector collector;
  // Noon keeps the back-fill out, so the thread has a single row to write.
  Configure(collector, 0.5);
  collector.Resume();
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return archive_.Count("select count(*) from statisticpacs") == 1; }));
  collector.Terminate();
  collector.WaitFor();
}

}  // namespace

// Routing jobs on a real archive: the rule test of a series, the candidate
// windows, the retry options with an injected sender and clock, the send
// list, the enhanced modes and the sending itself to DCMTK's storescp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "NotifierTestSupport.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/network/DicomClient.h"
#include "platform/SqlDateTime.h"
#include "services/AutoRouting.h"
#include "services/SeriesSendList.h"
#include "support/Background.h"
#include "support/Shell.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"

namespace {

using servicestest::TObject;
using servicestest::TStoredArchive;

// Times in this file are day counts held as doubles, so a duration is a fraction of a day and can
// be added to or subtracted from a clock value directly.
constexpr double kSecond = 1.0 / 86400.0;
constexpr double kMinute = 1.0 / 1440.0;
constexpr double kHour = 1.0 / 24.0;

// Series and study UIDs have different roots, so the same small number can serve for both. An
// instance UID extends the UID of its series: Sop(1, 2) is Series(1) followed by ".2".
std::string Series(int n) { return "1.2.826.0.1.3680043.9.7." + std::to_string(n); }
std::string Study(int n) { return "1.2.826.0.1.3680043.9.8." + std::to_string(n); }
std::string Sop(int series, int n) { return Series(series) + "." + std::to_string(n); }

// A day clock that tests move by hand.
struct TMovedDayClock {
  // Atomic because a started job runs beside the test thread and may read the clock while the test
  // or the sender moves it.
  std::atomic<double> now;
  explicit TMovedDayClock(double start) : now(start) {}
  // The returned function keeps a pointer to this clock, so the clock must outlive every
  // environment and job that was given the function.
  TDayClock Function() {
    return [this] { return now.load(); };
  }
  // Loading and storing are two separate steps, so two threads must not advance the same clock at
  // once. The recording sender advances it under sentLock_.
  void Advance(double seconds) { now = now.load() + seconds * kSecond; }
};

// Settings of one route row. The constructor's defaults let a test name only the leading columns
// it cares about, as in Job({rule}) or Job({}). The name "R1" matters because the expected log
// lines begin with it.
struct TRouteColumns {
  TRouteColumns(std::string rule = "", int retry = 0, std::string enhanced = "", bool fromBegin = false)
      : rule(std::move(rule)), retry(retry), enhanced(std::move(enhanced)), fromBegin(fromBegin) {}
  std::string rule;
  int retry;
  std::string enhanced;
  bool fromBegin;
  bool storeCommit = false;
  std::string name = "R1";
};

TObject Obj(const std::string& sop, const std::string& study, const std::string& series) {
  TObject o;
  o.sop = sop;
  o.study = study;
  o.series = series;
  return o;
}

// Fixture for routing against a real archive with controlled time and sending. A test stores and
// ages series, adjusts env_, then calls Job(), which writes a receiver and a route and builds the
// job from env_ and that route. The test then asks the job for single decisions or runs a whole
// pass, and reads the outcome from sent_, the routingstatus rows and the memory log.
class AutoRouting : public ::testing::Test {
 protected:
  // Both clocks start at the same UTC moment, so local time has no offset unless a test sets one.
  // The zero pauses let dozens of retries run without real waiting, because only the recording
  // sender moves the time that the retry limits are measured against.
  AutoRouting() : utc_(platform::NowUtcDayCount()), local_(platform::NowUtcDayCount()) {
    env_.UtcNow = utc_.Function();
    env_.LocalNow = local_.Function();
    env_.RetryPause = std::chrono::milliseconds(0);
    env_.IdlePause = std::chrono::milliseconds(0);
    env_.InstanceWait = std::chrono::milliseconds(10);
    env_.QuietSeconds = 0.0;
    env_.Log = &archive_.Database().Log();
  }

  TDBInterface& DB() { return archive_.DB(); }
  dbitest::TMemoryLog& Log() { return archive_.Database().Log(); }

  // The running number gives each receiver its own node name, since many tests create several jobs
  // in one database.
  std::string AddReceiver(const std::string& port = "104", int authType = 0, bool tls = false) {
    return notifiertest::AddNode(archive_.Database(), "scp" + std::to_string(++nodes_), "SCP1", "127.0.0.1",
                                 port, {}, "DICOMModality", authType, tls);
  }

  std::string AddRoute(const std::string& receiver, const TRouteColumns& columns) {
    auto row = DB().NewDataset("routing");
    row->FindItem("name")->SetAsString(columns.name);
    row->FindItem("receiver")->SetAsString(receiver);
    row->FindItem("status")->SetAsString("t");
    row->FindItem("rule")->SetAsString(columns.rule);
    row->FindItem("retryminutes")->SetAsInteger(columns.retry);
    row->FindItem("enhanced")->SetAsString(columns.enhanced);
    row->FindItem("frombegin")->SetAsString(columns.fromBegin ? "t" : "f");
    row->FindItem("storecommit")->SetAsString(columns.storeCommit ? "t" : "f");
    EXPECT_TRUE(DB().InsertDataset("routing", *row));
    // The first column is the id of the row, which Job() uses to read the route back.
    return row->GetItem(0).GetAsString();
  }

  // An unstarted job of a new route to a new receiver, its settings applied.
  std::unique_ptr<TAutoRoutingJob> Job(const TRouteColumns& columns, const std::string& port = "104",
                                       int authType = 0, bool tls = false) {
    // The receiver has to exist first, because the route row stores its id.
    const std::string route = AddRoute(AddReceiver(port, authType, tls), columns);
    // The job is built from env_, so a test must set the sender, clocks and durations before it
    // calls Job().
    auto job = std::make_unique<TAutoRoutingJob>(env_);
    job->SetDB(&DB());
    job->SetStorage(&archive_.Storage());
    job->SetAETitle("ARCHIVE");
    // The settings are read back from the stored row instead of being passed on, so the column
    // values go through the database as they do for a configured route.
    job->ApplySettings(*DB().SelectFirst("routing", {"id"}, {route}));
    return job;
  }

  std::unique_ptr<TRepDataset> SeriesRow(const std::string& uid) {
    return DB().SelectFirst("dicomseries", {"dcm20000e"}, {uid});
  }

  // Both rows are used without a null check, so the UID must belong to a stored series. The study
  // is found through the study UID in the series row.
  bool Applies(TAutoRoutingJob& job, const std::string& uid) {
    auto series = SeriesRow(uid);
    auto study = DB().SelectFirst("study", {"dcm20000d"}, {series->FindItem("dcm20000d")->GetAsString()});
    return job.SeriesAppliesToRule(*series, *study);
  }

  // "<status letter> <count>" of each status row of the series.
  std::vector<std::string> Statuses(const std::string& uid, const std::string& route = "") {
    std::vector<std::string> result;
    // Without a route the rows of all routes are returned. Tests that send one series through
    // several routes must pass the route id, or they also see the rows of earlier cases. The rows
    // come in no fixed order.
    for (const auto& row : archive_.Database().Query(
             "select lastseriesstatus, instancecount from routingstatus where lastseriesuid = '" + uid + "'" +
             (route.empty() ? "" : " and routeid = '" + route + "'"))) {
      result.push_back(row[0] + " " + row[1]);
    }
    return result;
  }

  // Installs a sender that connects to nothing and answers from a script. The outcome is picked by
  // the number of UIDs in sent_, and the last one repeats: with {F, F, success} tries 1 and 2
  // fail, and try 3 and later ones succeed. An empty script means success each time. A success
  // reports 3 instances, hence the "s 3" in the status rows. Set it before the job runs, as
  // outcomes_ is replaced without the lock.
  void RecordingSender(std::vector<TSendStatus> outcomes, double secondsPerTry = 0.0) {
    outcomes_ = std::move(outcomes);
    env_.Sender = [this, secondsPerTry](TAutoRoutingJob&, const std::string& uid, const std::string&,
                                        int& count) {
      std::scoped_lock guard(sentLock_);
      sent_.push_back(uid);
      // The clock moves before the answer is given, so the job sees the duration of a try as
      // already spent when it decides on a retry.
      utc_.Advance(secondsPerTry);
      const std::size_t n = sent_.size() - 1;
      const TSendStatus status = outcomes_.empty() ? ssSuccess : outcomes_[std::min(n, outcomes_.size() - 1)];
      count = status == ssSuccess ? 3 : 0;
      return status;
    };
  }

  // Returns a copy taken under the lock, so the caller can inspect it while a job thread goes on
  // sending.
  std::vector<std::string> Sent() {
    std::scoped_lock guard(sentLock_);
    return sent_;
  }

  // The order of the members matters. They are destroyed in reverse, so env_, which holds a
  // pointer to the archive's log and functions that use the clocks, goes before all of them.
  TStoredArchive archive_;
  TMovedDayClock utc_;
  TMovedDayClock local_;
  TAutoRoutingEnvironment env_;
  int nodes_ = 0;
  std::mutex sentLock_;
  std::vector<std::string> sent_;
  std::vector<TSendStatus> outcomes_;
};

// ------------------------------------------------------------ rule test

TEST_F(AutoRouting, RuleConditionsAreDecidedOnTheRowsOfTheSeries) {
  // Object a keeps the default patient name, which the name conditions below match against, while
  // b gets a name of its own so that those conditions can tell the two apart.
  TObject a = Obj(Sop(1, 1), Study(1), Series(1));
  a.patientId = "PID-77";
  a.modality = "CT";
  a.studyDate = "20240101";
  a.aeTitle = "MOD";
  TObject b = Obj(Sop(2, 1), Study(2), Series(2));
  b.patientId = "X1";
  b.patientName = "Smith^Anna";
  b.modality = "MR";
  b.studyDate = "20190101";
  b.aeTitle = "OTHER";
  archive_.Store({a, b});

  struct TCase {
    std::string rule;
    bool first;
    bool second;
  };
  // Conditions joined by a comma must all hold: series 1 has the title MOD and series 2 the
  // modality MR, so the rule asking for both matches neither. A text value matches as a substring,
  // as "D-7" does in "PID-77". A value ending in a slash and an operator is a comparison, with the
  // stored value on the left: the study of 2024 is > 2020-01-01, the one of 2019 is <=.
  const std::vector<TCase> cases = {
      {"", true, true},
      {"$AETiltle=MOD", true, false},
      {"$AETiltle=mod", false, false},
      // A family name in capitals is a substring of the stored name only
      // in the same case.
      {"00100010=DOE", true, false},
      {"00100010=doe", false, false},
      {"00100010=", false, false},
      // Similarity of DOX^JOHN and DOE^JOHN is 7/8.
      {"00100010=DOX^JOHN.80", true, false},
      {"00100010=DOX^JOHN.90", false, false},
      {"00100020=D-7", true, false},
      {"00080060=MR", false, true},
      {"$AETiltle=MOD,00080060=MR", false, false},
      // Study Date is a timestamp column; Modality a text column that no
      // comparison holds for.
      {"00080020=2020-01-01/>", true, false},
      {"00080020=20200101/<=", false, true},
      {"00080060=5/=", false, false},
      {"00080020=2020-01-01/~", false, false},
      // A rule that does not decode matches nothing.
      {"$Unknown=1,$AETiltle=MOD", false, false},
  };
  for (const TCase& c : cases) {
    auto job = Job({c.rule});
    EXPECT_EQ(Applies(*job, Series(1)), c.first) << c.rule;
    EXPECT_EQ(Applies(*job, Series(2)), c.second) << c.rule;
  }
}

TEST_F(AutoRouting, SliceThicknessIsReadFromTheMiddleOfTheFirstTenInstances) {
  auto object = [](int series, int n, const std::string& thickness) {
    TObject o = Obj(Sop(series, n), Study(series), Series(series));
    o.sliceThickness = thickness;
    o.instanceNumber = n;
    return o;
  };
  // Series 4 is stored in the order 3, 1, 2 on purpose. By Instance Number the middle one is
  // number 2 with thickness 9, which fails "<= 5"; taking the middle in stored order would give 1
  // and pass.
  archive_.Store({object(1, 1, "5.0"), object(2, 1, "2.5"), object(3, 1, "5.1"),
                  // Middle of three by Instance Number: the second.
                  object(4, 3, "1"), object(4, 1, "1"), object(4, 2, "9"), object(5, 1, "")});
  // The limit itself counts as a match: 5.0 passes and 5.1 does not. Series 5 has an empty
  // thickness and matches no comparison.
  auto job = Job({"00180050=5/<="});
  EXPECT_TRUE(job->NeedsInstanceFile());
  EXPECT_TRUE(Applies(*job, Series(1)));
  EXPECT_TRUE(Applies(*job, Series(2)));
  EXPECT_FALSE(Applies(*job, Series(3)));
  EXPECT_FALSE(Applies(*job, Series(4)));
  EXPECT_FALSE(Applies(*job, Series(5)));

  // A comparison value that is no number ends the test with an Error line.
  auto bad = Job({"00180050=thin/<"});
  // The failure stays inside the rule test: the caller gets "no match" and one log line instead of
  // an exception.
  EXPECT_FALSE(Applies(*bad, Series(1)));
  EXPECT_EQ(Log()
                .Matching("[AutoRouting] TAutoRoutingJob.SeriesAppliesToRule - Exception while sending data. "
                          "Message:")
                .size(),
            1u);
}

TEST_F(AutoRouting, DataNeedsFollowTheColumnsTheRuleNames) {
  struct TCase {
    std::string rule;
    bool patient, instance, file;
  };
  // The needs add up: a value found only in the file requires the instance row as well, as the
  // rule on 00180050 shows. Series columns such as 00080060 need nothing extra.
  for (const TCase& c : std::vector<TCase>{{"", false, false, false},
                                           {"00100010=DOE", true, false, false},
                                           {"00080018=1.2", false, true, false},
                                           {"00080060=CT", false, false, false},
                                           {"00180050=1/>", false, true, true}}) {
    auto job = Job({c.rule});
    EXPECT_EQ(job->NeedsPatientRow(), c.patient) << c.rule;
    EXPECT_EQ(job->NeedsInstanceRow(), c.instance) << c.rule;
    EXPECT_EQ(job->NeedsInstanceFile(), c.file) << c.rule;
  }
}

TEST_F(AutoRouting, ActivityTimeAndWeekdaysUseTheLocalClock) {
  archive_.Store({Obj(Sop(1, 1), Study(1), Series(1)), Obj(Sop(2, 1), Study(2), Series(2))});
  // Local time runs one hour ahead of UTC. Series 1 arrived today at 10:00
  // local time, series 2 yesterday at 10:00.
  const double today = 46000.0;  // a Tuesday
  // UTC is 11:00 and local time 12:00. The update times below are written in UTC, so 9:00 there is
  // 10:00 on the local clock that $ActiveTime is compared with. That puts series 1 inside
  // 08:00-17:00 but before 11:00.
  utc_.now = today + 11 * kHour;
  local_.now = today + 12 * kHour;
  ASSERT_TRUE(
      DB().SetLastUpdate("dicomseries", SeriesRow(Series(1))->GetItem(0).GetAsString(), today + 9 * kHour));
  ASSERT_TRUE(DB().SetLastUpdate("dicomseries", SeriesRow(Series(2))->GetItem(0).GetAsString(),
                                 today - 1 + 9 * kHour));

  struct TCase {
    std::string rule;
    bool today, yesterday;
  };
  for (const TCase& c : std::vector<TCase>{
           {"$ActiveTime=08:00-17:00", true, false},
           {"$ActiveTime=11:00-17:00", false, false},
           {"$ActiveTime=22:00-06:00", false, true},
           {"$ActiveTime=22:00-06:00,$WholeDay=TRUE", true, true},
           {"$Weekdays=23456", true, true},
           {"$Weekdays=17", false, false},
       }) {
    auto job = Job({c.rule});
    EXPECT_EQ(Applies(*job, Series(1)), c.today) << c.rule;
    EXPECT_EQ(Applies(*job, Series(2)), c.yesterday) << c.rule;
  }

  // Outside its activity time a job only pauses: no candidate is handled.
  RecordingSender({});
  // It is 12:00 local time, outside 20:00-06:00. The route starts from the beginning, so both
  // stored series would otherwise be candidates, and the missing status row is due to the activity
  // time alone.
  auto night = Job({"$ActiveTime=20:00-06:00", 0, "", true});
  bool caughtUp = false;
  EXPECT_FALSE(night->RunPass(caughtUp));
  EXPECT_TRUE(caughtUp);
  EXPECT_TRUE(Statuses(Series(1)).empty());
  // A whole-day route looks at windows of a day.
  EXPECT_DOUBLE_EQ(Job({"$ActiveTime=22:00-06:00,$WholeDay=TRUE"})->WindowLength(), 1.0);
}

// ------------------------------------------------------ candidate windows

TEST_F(AutoRouting, CandidatesComeFromWindowsOfAtMostThirtyOneDays) {
  archive_.Store({Obj(Sop(1, 1), Study(1), Series(1)), Obj(Sop(2, 1), Study(2), Series(2)),
                  Obj(Sop(3, 1), Study(3), Series(3))});
  // Ages are given in days, so series 1 and 2 lie 100 days apart, more than one window can span.
  archive_.Age(Series(1), 400);
  archive_.Age(Series(2), 300);
  // Before the route's change also when both fall within one second.
  archive_.Age(Series(3), 2 * kSecond);
  const double real = platform::NowUtcDayCount();

  // A route without from-beginning starts now: older series are never sent.
  auto fresh = Job({});
  bool caughtUp = false;
  // Twenty seconds ahead, all three series are old enough to be taken. The empty result therefore
  // comes from the starting point of the route and not from the waiting time for new series.
  utc_.now = real + 20 * kSecond;
  EXPECT_EQ(fresh->GetNextSeries(caughtUp)->GetCount(), 0);
  EXPECT_TRUE(caughtUp);

  // From the beginning: the oldest series of the archive.
  auto job = Job({"", 0, "", true});
  // The tolerance covers the real time that passes between ageing the series and reading the
  // clock.
  EXPECT_NEAR(job->FindOldestSeriesDate(), real - 400, 2 * kSecond);
  auto rows = job->GetNextSeries(caughtUp);
  ASSERT_EQ(rows->GetCount(), 1);
  EXPECT_EQ(rows->GetItem(0).FindItem("dcm20000e")->GetAsString(), Series(1));
  EXPECT_FALSE(caughtUp);
  // The status row is what marks a series as handled. Without it the next call would offer series
  // 1 again.
  job->UpdateRoutingStatus(rjsNoMatch, Series(1), rows->GetItem(0).FindItem("lastupdate")->GetAsDateTime(),
                           0);
  // The handled series is left out; the empty stretches after it are
  // skipped 30 days at a time.
  const double before = job->LastSend();
  EXPECT_EQ(job->GetNextSeries(caughtUp)->GetCount(), 0);
  EXPECT_NEAR(job->LastSend(), before + 30, 1e-9);
  // Counting from series 1 as day 0, the call above has moved the start to day 30. The windows
  // from day 30 and day 60 are empty and raise passes to 2; the one from day 90 reaches past day
  // 100 and finds series 2. The limit of 20 keeps a job that never finds it from looping forever.
  int passes = 0;
  std::unique_ptr<TBaseDataList> next;
  while ((next = job->GetNextSeries(caughtUp))->GetCount() == 0 && passes < 20) ++passes;
  ASSERT_EQ(next->GetCount(), 1);
  EXPECT_EQ(next->GetItem(0).FindItem("dcm20000e")->GetAsString(), Series(2));
  EXPECT_EQ(passes, 2);

  // A series newer than 10 seconds waits for a later pass.
  job->SetLastSend(real - kHour);
  utc_.now = real + 5 * kSecond;
  rows = job->GetNextSeries(caughtUp);
  EXPECT_TRUE(caughtUp);
  EXPECT_EQ(rows->GetCount(), 0);
  utc_.now = real + 15 * kSecond;
  rows = job->GetNextSeries(caughtUp);
  ASSERT_EQ(rows->GetCount(), 1);
  EXPECT_EQ(rows->GetItem(0).FindItem("dcm20000e")->GetAsString(), Series(3));
}

TEST_F(AutoRouting, EveryCandidateLeavesOneStatusRowAndARestartResumesAfterIt) {
  TObject mod = Obj(Sop(1, 1), Study(1), Series(1));
  TObject other = Obj(Sop(2, 1), Study(2), Series(2));
  other.aeTitle = "OTHER";
  archive_.Store({mod, other});
  archive_.Age(Series(1), 2 * kMinute);
  archive_.Age(Series(2), 1 * kMinute);
  RecordingSender({ssSuccess});
  utc_.now = platform::NowUtcDayCount() + 20 * kSecond;
  auto job = Job({"$AETiltle=MOD", 0, "", true});
  bool caughtUp = false;
  EXPECT_TRUE(job->RunPass(caughtUp));
  EXPECT_EQ(Sent(), std::vector<std::string>{Series(1)});
  EXPECT_EQ(Statuses(Series(1)), std::vector<std::string>{"s 3"});
  // A series that fails the rule also gets a row, with no instances. Otherwise it would stay a
  // candidate and be tested again in each pass.
  EXPECT_EQ(Statuses(Series(2)), std::vector<std::string>{"n 0"});
  EXPECT_FALSE(job->RunPass(caughtUp));
  EXPECT_TRUE(caughtUp);

  // A new job of the route starts from its newest status row and finds
  // nothing new.
  auto again = std::make_unique<TAutoRoutingJob>(env_);
  again->SetDB(&DB());
  again->SetStorage(&archive_.Storage());
  again->ApplySettings(*DB().SelectFirst("routing", {"id"}, {job->RouteID()}));
  // The newest row belongs to series 2, which was not sent. Resuming therefore depends on the last
  // series handled, not on the last one sent.
  EXPECT_NEAR(again->LastSend(), SeriesRow(Series(2))->FindItem("lastupdate")->GetAsDateTime(), kSecond);
  EXPECT_FALSE(again->RunPass(caughtUp));
  EXPECT_EQ(Sent().size(), 1u);
  // A job takes its settings only once; a second call throws, even with the same route.
  EXPECT_THROW(again->ApplySettings(*DB().SelectFirst("routing", {"id"}, {job->RouteID()})), Exception);
}

// -------------------------------------------------------------- retries

TEST_F(AutoRouting, RetryOptionsDecideHowOftenAFailedConnectionIsTried) {
  archive_.Store({Obj(Sop(1, 1), Study(1), Series(1))});
  archive_.Age(Series(1), kMinute);
  struct TCase {
    // 0 means a single try and a positive number a limit in minutes, to which 30 seconds are
    // added. -1 and -2 go on until the connection succeeds; -1 logs each failed try and -2 reports
    // once. -7 gives up after its first try. Only a failed connection is retried: other failures
    // end after one try for -2 as well.
    int retry;
    std::vector<TSendStatus> outcomes;
    std::size_t tries;
    std::string status;
    std::string line;
    std::size_t lines;
  };
  const TSendStatus F = ssFailedConnect;
  const std::vector<TCase> cases = {
      {0, {F}, 1, "f 0", "Failed to connect - no retry!", 1},
      {0, {ssSuccess}, 1, "s 3", "", 0},
      {0, {ssDuplicate}, 1, "d 0", "", 0},
      {0, {ssFailedOther}, 1, "f 0", "R1 - Failed to send series", 1},
      {0, {ssFailedStoreCommit}, 1, "f 0", "R1 - Failed to send series", 1},
      // Ten seconds per try: 1 minute and 30 seconds, then failed.
      {1, {F}, 9, "f 0", "Failed to connect - retrying timed out.", 1},
      {5, {F}, 33, "f 0", "Failed to connect - retrying timed out.", 1},
      {1, {F, F, ssSuccess}, 3, "s 3", "", 0},
      {-1, {F, F, F, F, F, ssSuccess}, 6, "s 3", "R1 - Failed to connect - retrying.", 5},
      // Reported once, after 10 minutes 30 seconds.
      {-2, std::vector<TSendStatus>(80, F), 81, "s 3",
       "[AutoRouting] R1 - Retrying for more than 10 minutes. Send status: FailedConnect.", 1},
      {-2,
       {ssFailedOther},
       1,
       "f 0",
       "[AutoRouting] R1 - Failed to send series. Send status: FailedOther.",
       1},
      {-7, {F}, 1, "f 0", "Failed to connect - retrying timed out.", 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.retry);
    std::vector<TSendStatus> outcomes = c.outcomes;
    // The long -2 case lists 80 failures, and the success that ends it is added here. Without it
    // the last failure would repeat and the job would never stop trying.
    if (c.retry == -2 && c.status == "s 3") outcomes.push_back(ssSuccess);
    {
      std::scoped_lock guard(sentLock_);
      // Besides separating the cases, this restarts the script, because the sender uses the size
      // of sent_ as its position in the outcomes.
      sent_.clear();
    }
    Log().Clear();
    // Slightly more than 10 seconds, so the limit is clearly passed at a whole number of tries.
    // For one minute the limit is 90 seconds: 8 tries take 80.08 and 9 take 90.09. For five
    // minutes it is 330 seconds, passed by try 33 at 330.33.
    RecordingSender(outcomes, 10.01);
    // The sender has moved the clock, by more than 13 minutes in the longest case, so each case
    // sets it anew.
    utc_.now = platform::NowUtcDayCount() + 20 * kSecond;
    // Each case has a new route. Handled series are recorded per route, so the same series is a
    // candidate again.
    auto job = Job({"", c.retry, "", true});
    bool caughtUp = false;
    EXPECT_TRUE(job->RunPass(caughtUp));
    EXPECT_EQ(Sent().size(), c.tries);
    EXPECT_EQ(Statuses(Series(1), job->RouteID()), std::vector<std::string>{c.status});
    // An empty text means that the log is not checked for this case.
    if (!c.line.empty()) {
      EXPECT_EQ(Log().Matching(c.line).size(), c.lines) << c.line;
    }
  }
}

TEST_F(AutoRouting, RetryAndSettleDurationsComeFromTheEnvironment) {
  archive_.Store({Obj(Sop(1, 1), Study(1), Series(1))});
  archive_.Age(Series(1), 5 * kSecond);
  utc_.now = platform::NowUtcDayCount();
  {
    SCOPED_TRACE("a series 5 seconds old waits out the default 10 seconds");
    auto job = Job({"", 0, "", true});
    bool caughtUp = false;
    EXPECT_EQ(job->GetNextSeries(caughtUp)->GetCount(), 0);
  }
  env_.SettleTime = std::chrono::seconds(2);
  {
    SCOPED_TRACE("and is taken after 2 seconds");
    // A new job is made after each change, since the earlier one was built from the environment as
    // it was then.
    auto job = Job({"", 0, "", true});
    bool caughtUp = false;
    EXPECT_EQ(job->GetNextSeries(caughtUp)->GetCount(), 1);
  }
  // A route "minute" of 20 seconds and 10 seconds of grace: a one-minute
  // route gives up after 30 seconds, at its third try 10 seconds apart.
  env_.RetryMinute = std::chrono::seconds(20);
  // The limit is 20 + 10 = 30 seconds: two tries take 20.02 and the third brings it to 30.03.
  env_.RetryGrace = std::chrono::seconds(10);
  RecordingSender({ssFailedConnect}, 10.01);
  auto job = Job({"", 1, "", true});
  bool caughtUp = false;
  EXPECT_TRUE(job->RunPass(caughtUp));
  EXPECT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Statuses(Series(1), job->RouteID()), std::vector<std::string>{"f 0"});
  EXPECT_EQ(Log().Matching("Failed to connect - retrying timed out.").size(), 1u);
}

TEST_F(AutoRouting, AJobToldToStopWhileRetryingWritesNoStatus) {
  archive_.Store({Obj(Sop(1, 1), Study(1), Series(1))});
  archive_.Age(Series(1), kMinute);
  // These pauses are real and far longer than the 2 seconds allowed below, so the test passes only
  // if the stop interrupts a pause instead of waiting for its end.
  env_.RetryPause = std::chrono::milliseconds(10000);
  env_.IdlePause = std::chrono::milliseconds(10000);
  RecordingSender({ssFailedConnect});
  env_.UtcNow = {};
  auto job = Job({"", -1, "", true});
  job->Resume();
  // Waiting for the first try makes sure that the stop reaches a job that is already retrying.
  // With -1 minutes it would not give up by itself.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Sent().empty(); }));
  const auto started = std::chrono::steady_clock::now();
  job->Terminate();
  job->WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // A row would mark the series as handled. Without one it remains a candidate for the next job of
  // the route.
  EXPECT_TRUE(Statuses(Series(1)).empty());
}

// ------------------------------------------------------------ send list

TEST(SeriesSendList, ItemsAreForgottenAfterAnHour) {
  double now = 46000.0;
  TSeriesSendList list([&] { return now; });
  // The first item is added at minute 0 and the second at minute 59. At minute 61 the first is
  // over an hour old, while the second has been held for 2 minutes.
  list.Add("1.1");
  now += 59 * kMinute;
  list.Add("1.2");
  EXPECT_TRUE(list.Contains("1.1"));
  now += 2 * kMinute;
  EXPECT_FALSE(list.Contains("1.1"));
  EXPECT_TRUE(list.Contains("1.2"));
  EXPECT_EQ(list.Count(), 1u);
  // Adding trims old items only beyond 100 held.
  for (int i = 0; i < 100; ++i) list.Add("2." + std::to_string(i));
  EXPECT_EQ(list.Count(), 101u);
  now += 2 * kHour;
  list.Add("3.1");
  EXPECT_EQ(list.Count(), 1u);
}

// -------------------------------------------------------- enhanced modes

TEST_F(AutoRouting, EnhancedModesSendFurtherSeriesOfThePatient) {
  // One patient, three studies; study 2 changed before study 3, study 1
  // first. The new series is series 4 of study 1.
  auto object = [](int series, int study, const std::string& protocol) {
    TObject o = Obj(Sop(series, 1), Study(study), Series(series));
    o.protocol = protocol;
    return o;
  };
  archive_.Store({object(1, 1, "Head"), object(2, 2, "HEAD"), object(3, 3, "Chest"), object(5, 3, ""),
                  object(4, 1, "head")});
  const std::string study1 =
      archive_.Database().QueryValue("select id from study where dcm20000d = '" + Study(1) + "'");
  const std::string study2 =
      archive_.Database().QueryValue("select id from study where dcm20000d = '" + Study(2) + "'");
  const std::string study3 =
      archive_.Database().QueryValue("select id from study where dcm20000d = '" + Study(3) + "'");
  // Ages in days, which make study 2 the most recently changed one besides study 1. That is why
  // "prior" sends series 2 alone and nothing from study 3.
  archive_.AgeRow("study", study1, 0.0);
  archive_.AgeRow("study", study2, 1.0);
  archive_.AgeRow("study", study3, 2.0);
  const std::string patient =
      archive_.Database().QueryValue("select serverpatid from study where dcm20000d = '" + Study(1) + "'");

  struct TCase {
    std::string enhanced;
    std::string sentSeries;
    std::vector<std::string> further;
  };
  const std::vector<TCase> cases = {
      {"prior", Series(4), {Series(2)}},
      {"all", Series(4), {}},  // filled below: every other series
      {"00181030", Series(4), {}},
      // Neither the sent series nor the candidate has the tag: no match.
      {"00181030", Series(5), {}},
      {"prior?", Series(4), {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.enhanced + " " + c.sentSeries);
    RecordingSender({ssSuccess});
    {
      std::scoped_lock guard(sentLock_);
      sent_.clear();
    }
    auto job = Job({"", 0, c.enhanced});
    // The series just sent is put on the list first. It belongs to the same patient, and being
    // listed keeps it from being sent a second time.
    job->SendList().Add(c.sentSeries);
    job->SendEnhanced(c.sentSeries, patient);
    std::vector<std::string> sent = Sent();
    // Only the set of sent series is compared, not the order in which they went out.
    std::sort(sent.begin(), sent.end());
    std::vector<std::string> expected = c.further;
    if (c.enhanced == "all") expected = {Series(1), Series(2), Series(3), Series(5)};
    if (c.enhanced == "00181030" && c.sentSeries == Series(4)) expected = {Series(1), Series(2)};
    EXPECT_EQ(sent, expected);
    // Sent series are remembered for an hour.
    for (const std::string& uid : expected) EXPECT_TRUE(job->SendList().Contains(uid));
  }
}

// ------------------------------------------------------------ identities

TEST_F(AutoRouting, TheReceiversPasswordIsSentOnlyOverTLS) {
  struct TCase {
    int authType;
    bool tls;
    bool prepared;
    int identity;
    bool withPasscode;
  };
  // Type 2 sends the passcode only with TLS. Without it the identity falls back to type 1, the
  // user name alone, and a log line says so. An unknown type such as 3 is refused even over TLS.
  for (const TCase& c : std::vector<TCase>{{0, false, true, 0, false},
                                           {1, false, true, 1, false},
                                           {2, true, true, 2, true},
                                           {2, false, true, 1, false},
                                           {3, true, false, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.authType) + (c.tls ? " tls" : ""));
    Log().Clear();
    auto job = Job({}, "11112", c.authType, c.tls);
    TDicomClient client;
    ASSERT_EQ(job->PrepareClient(client), c.prepared);
    if (!c.prepared) {
      EXPECT_EQ(Log().Matching("R1 - Unknown user authentification type. Receiver: Loginname: ").size(), 1u);
      continue;
    }
    EXPECT_EQ(client.Host, "127.0.0.1");
    EXPECT_EQ(client.Port, "11112");
    EXPECT_EQ(client.GetUseTLS(), c.tls);
    // Application entity titles are padded with blanks to 16 characters in an association request,
    // so only the leading characters are compared.
    EXPECT_EQ(client.GetCalledAETitle().substr(0, 4), "SCP1");
    EXPECT_EQ(client.GetCallingAETitle().substr(0, 7), "ARCHIVE");
    EXPECT_EQ(client.OwnUserInfo.IdentityType, c.identity);
    EXPECT_EQ(client.OwnUserInfo.IdentityPrimaryField, c.identity > 0 ? job->Receiver().LoginName : "");
    EXPECT_EQ(client.OwnUserInfo.IdentitySecondaryField, c.withPasscode ? job->Receiver().Password : "");
    // Makes the check above meaningful: with an empty stored password, a passcode that was sent
    // could not be told from one held back.
    EXPECT_FALSE(job->Receiver().Password.empty());
    EXPECT_EQ(Log().Matching("has no TLS: its user name is sent without passcode").size(),
              c.authType == 2 && !c.tls ? 1u : 0u);
  }
}

// ---------------------------------------------------------- real sending

class AutoRoutingSend : public AutoRouting {
 protected:
  // Call this before Job(), because port_ has its value only once the receiver listens. The folder
  // is created first, as storescp writes into it.
  void StartStorescp() {
    std::filesystem::create_directories(archive_.Folder() + "/received");
    // port_ names the receiver once it listens.
    scp_ = testsupport::StartListeningPeer(
        port_,
        [&](int port) {
          return "storescp -aet SCP1 -od " + archive_.Folder() + "/received " + std::to_string(port);
        },
        archive_.Folder() + "/storescp.txt");
    ASSERT_TRUE(scp_) << testsupport::ReadFile(archive_.Folder() + "/storescp.txt");
  }

  std::size_t Received() {
    std::size_t count = 0;
    std::error_code error;
    // With an error code instead of an exception, a folder that is not there yet simply counts as
    // 0 files.
    for (const auto& entry : std::filesystem::directory_iterator(archive_.Folder() + "/received", error)) {
      if (entry.is_regular_file()) ++count;
    }
    return count;
  }

  int port_ = 0;
  // Being a member of the derived class, it is destroyed before archive_, whose folder the
  // receiver writes to.
  std::unique_ptr<testsupport::TBackground> scp_;
};

TEST_F(AutoRoutingSend, ASeriesLargerThanAPageIsSentWhole) {
  std::vector<TObject> objects;
  for (int i = 1; i <= 250; ++i) objects.push_back(Obj(Sop(1, i), Study(1), Series(1)));
  archive_.Store(objects);
  archive_.Age(Series(1), kMinute);
  StartStorescp();
  TAccessLog accessLog;
  accessLog.SetDBInterface(&DB());
  env_.AccessLog = &accessLog;
  // 250 instances in pages of 100 make two full pages and one of 50, so both the change of page
  // and a last partial page are covered.
  env_.InstancePageSize = 100;
  env_.UtcNow = {};
  auto job = Job({"", 0, "", true}, std::to_string(port_));
  bool caughtUp = false;
  EXPECT_TRUE(job->RunPass(caughtUp));
  EXPECT_EQ(Statuses(Series(1)), std::vector<std::string>{"s 250"});
  EXPECT_EQ(Received(), 250u);
  EXPECT_EQ(Log().Matching("Status: Success; Count: 250;").size(), 1u);
  // Every sent instance is recorded as read by the receiver, in one entry
  // per series.
  EXPECT_EQ(archive_.Count("select count(*) from accesslist where module = 'dicom' and submodule = 'routing' "
                           "and dcm20000e = '" +
                           Series(1) + "'"),
            1);
  accessLog.SetDBInterface(nullptr);
}

TEST_F(AutoRoutingSend, AMissingFileFailsTheSeriesAfterTheOthersWereSent) {
  archive_.Store({Obj(Sop(1, 1), Study(1), Series(1)), Obj(Sop(1, 2), Study(1), Series(1)),
                  Obj(Sop(1, 3), Study(1), Series(1))});
  // Instance 2 lies between the others, so two received files show that sending went on after the
  // failure instead of stopping there.
  ASSERT_TRUE(std::filesystem::remove(std::filesystem::path(archive_.SeriesFolder(Series(1))) /
                                      (Sop(1, 2) + ".dcm")));
  StartStorescp();
  TAccessLog accessLog;
  env_.AccessLog = &accessLog;
  env_.UtcNow = {};
  auto job = Job({}, std::to_string(port_));
  int count = 0;
  // SendSeries is called directly, without a pass, so neither the rule nor the retries play a
  // part. The count holds what was really sent, even though the result is a failure.
  EXPECT_EQ(job->SendSeries(Series(1), "", count), ssFailedOther);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Received(), 2u);
  EXPECT_EQ(Log().Matching("R1 - Failed to load data. URL: ").size(), 2u);
}

TEST_F(AutoRoutingSend, NoReceiverListeningIsAFailedConnection) {
  // The object must live until the end of the test: it keeps the port reserved, so no other
  // program can start listening on it.
  const testsupport::THeldPort closed;  // nobody listens there
  port_ = closed.Port();
  archive_.Store({Obj(Sop(1, 1), Study(1), Series(1))});
  TAccessLog accessLog;
  env_.AccessLog = &accessLog;
  env_.UtcNow = {};
  auto job = Job({}, std::to_string(port_));
  int count = 0;
  EXPECT_EQ(job->SendSeries(Series(1), "", count), ssFailedConnect);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Log().Matching("R1 - Unable to connect. Receiver: \"Loginname: ").size(), 1u);
  // An unknown identity type is refused before any connection.
  auto refused = Job({}, std::to_string(port_), 5);
  // Nothing listens on this port, so a connection attempt would give ssFailedConnect. The
  // different status shows that none was made.
  EXPECT_EQ(refused->SendSeries(Series(1), "", count), ssUnknown);
  EXPECT_EQ(Log().Matching("R1 - Unknown user authentification type.").size(), 1u);
}

}  // namespace

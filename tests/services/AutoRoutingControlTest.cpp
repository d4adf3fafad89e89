// The auto-routing control in-process over a real archive: route rows
// added, changed and deleted while it runs, and a route that starts from
// the beginning of a year of series. Sending is replaced by a recorder.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "NotifierTestSupport.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "platform/SqlDateTime.h"
#include "services/AutoRouting.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"

namespace {

using servicestest::TObject;
using servicestest::TStoredArchive;
using testsupport::WaitUntil;

std::string Series(int n) { return "1.2.826.0.1.3680043.9.9." + std::to_string(n); }

class AutoRoutingControl : public ::testing::Test {
 protected:
  AutoRoutingControl() {
    env_.RetryPause = std::chrono::milliseconds(0);
    env_.IdlePause = std::chrono::milliseconds(200);
    env_.ControlPoll = std::chrono::milliseconds(60000);
    env_.Log = &Log();
    env_.Sender = [this](TAutoRoutingJob& job, const std::string& uid, const std::string&, int& count) {
      std::scoped_lock guard(lock_);
      sent_.push_back(job.Name() + " " + uid);
      count = 1;
      return ssSuccess;
    };
    receiver_ = notifiertest::AddNode(archive_.Database(), "scp1", "SCP1", "127.0.0.1", "104", {});
  }

  ~AutoRoutingControl() override { control_.reset(); }

  TDBInterface& DB() { return archive_.DB(); }
  dbitest::TMemoryLog& Log() { return archive_.Database().Log(); }

  std::string AddRoute(bool fromBegin) {
    auto row = DB().NewDataset("routing");
    row->FindItem("name")->SetAsString("R1");
    row->FindItem("receiver")->SetAsString(receiver_);
    row->FindItem("status")->SetAsString("t");
    row->FindItem("retryminutes")->SetAsInteger(0);
    row->FindItem("frombegin")->SetAsString(fromBegin ? "t" : "f");
    EXPECT_TRUE(DB().InsertDataset("routing", *row));
    return row->GetItem(0).GetAsString();
  }

  void StartControl() {
    control_ = std::make_unique<TAutoRoutingControl>(env_);
    control_->SetDB(&DB());
    control_->SetAETitle("ARCHIVE");
    control_->SetStorage(&archive_.Storage());
    control_->Resume();
  }

  static TObject Object(int series) {
    TObject o;
    o.sop = Series(series) + ".1";
    o.study = "1.2.826.0.1.3680043.9.9";
    o.series = Series(series);
    return o;
  }

  void Store(int series, double daysBack) {
    archive_.Store({Object(series)});
    archive_.Age(Series(series), daysBack);
  }

  int StatusRows(const std::string& uid) {
    return archive_.Count("select count(*) from routingstatus where lastseriesuid = '" + uid + "'");
  }

  std::vector<std::string> Sent() {
    std::scoped_lock guard(lock_);
    return sent_;
  }

  TStoredArchive archive_;
  TAutoRoutingEnvironment env_;
  std::string receiver_;
  std::unique_ptr<TAutoRoutingControl> control_;
  std::mutex lock_;
  std::vector<std::string> sent_;
};

TEST_F(AutoRoutingControl, ChangedRoutesGetNewJobsAndDeletedOnesStop) {
  // Series count from the route's last change on; the rows are dated back
  // so that the series need not wait out their first 10 seconds.
  const std::string route = AddRoute(false);
  archive_.AgeRow("routing", route, 2.0 / 1440.0);
  StartControl();
  ASSERT_TRUE(WaitUntil([&] { return control_->JobCount() == 1; }));
  EXPECT_EQ(Log().Matching("[AutoRouting] Added route: R1").size(), 1u);
  Store(1, 20.0 / 86400.0);
  ASSERT_TRUE(WaitUntil([&] { return StatusRows(Series(1)) == 1; }));

  // Any change of the row replaces the job, which continues after the last
  // status row: the series is not sent again, the next one is.
  auto row = DB().SelectFirst("routing", {"id"}, {route});
  row->FindItem("description")->SetAsString("changed");
  ASSERT_TRUE(DB().UpdateDataset("routing", *row));
  archive_.AgeRow("routing", route, 1.0 / 1440.0);
  control_->HandleDataChange("ROUTING", route, dckUpdate);
  EXPECT_EQ(Log().Matching("[AutoRouting] Removing route: R1").size(), 1u);
  EXPECT_EQ(Log().Matching("[AutoRouting] Added route: R1").size(), 2u);
  ASSERT_EQ(control_->JobCount(), 1u);
  Store(2, 20.0 / 86400.0);
  ASSERT_TRUE(WaitUntil([&] { return StatusRows(Series(2)) == 1; }));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"R1 " + Series(1), "R1 " + Series(2)}));
  EXPECT_EQ(StatusRows(Series(1)), 1);

  // A change of another table leaves the job alone; a change of the
  // receiver restarts it.
  control_->HandleDataChange("study", route, dckUpdate);
  EXPECT_EQ(Log().Matching("[AutoRouting] Removing route: R1").size(), 1u);
  control_->HandleDataChange("USERS", receiver_, dckUpdate);
  EXPECT_EQ(Log().Matching("[AutoRouting] Removing route: R1").size(), 2u);
  EXPECT_EQ(control_->JobCount(), 1u);

  // The notifier announces a delete while the row still exists: the job
  // stops and nothing new starts.
  const std::size_t removals = Log().Matching("[AutoRouting] Removing route: R1").size();
  const std::size_t additions = Log().Matching("[AutoRouting] Added route: R1").size();
  control_->HandleDataChange("routing", route, dckDelete);
  ASSERT_TRUE(DB().DeleteDataset("routing", route));
  EXPECT_EQ(control_->JobCount(), 0u);
  EXPECT_EQ(Log().Matching("[AutoRouting] Removing route: R1").size(), removals + 1);
  EXPECT_EQ(Log().Matching("[AutoRouting] Added route: R1").size(), additions);
  Store(3, 20.0 / 86400.0);
  control_->HandleDataChange("users", receiver_, dckUpdate);
  EXPECT_EQ(control_->JobCount(), 0u);
  EXPECT_EQ(StatusRows(Series(3)), 0);
}

TEST_F(AutoRoutingControl, AFromBeginningRouteWorksThroughAYearWithoutPauses) {
  std::vector<TObject> objects;
  for (int i = 0; i < 200; ++i) objects.push_back(Object(i));
  archive_.Store(objects);
  for (int i = 0; i < 200; ++i) archive_.Age(Series(i), 365.0 - i * 365.0 / 200.0);
  // Any pause of a pass would take longer than the test waits.
  env_.IdlePause = std::chrono::milliseconds(600000);
  AddRoute(true);
  StartControl();
  ASSERT_TRUE(WaitUntil([&] { return archive_.Count("select count(*) from routingstatus") == 200; },
                        std::chrono::seconds(60)))
      << archive_.Count("select count(*) from routingstatus");
  const std::vector<std::string> sent = Sent();
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), 200u);
  // Oldest first.
  EXPECT_EQ(sent.front(), "R1 " + Series(0));
  EXPECT_EQ(sent.back(), "R1 " + Series(199));
}

}  // namespace

// The access-log cache: one row per access within five minutes, expiry,
// distinct keys, NULLs for missing patient and series, and the row it
// writes; the writer thread that writes rows behind their callers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "db/AccessLog.h"
#include "db/DataChangeReceiver.h"
#include "support/db/DBInterfaceFixture.h"

using dbitest::TTestDatabase;

namespace {

using TRows = std::vector<std::vector<std::string>>;

constexpr double kMinute = 1.0 / 1440.0;

class AccessLogTest : public ::testing::Test {
 protected:
  AccessLogTest() : log_([this] { return now_; }) { log_.SetDBInterface(&t_.DB()); }

  std::string Rows() { return t_.QueryValue("select count(*) from accesslist"); }

  TTestDatabase t_;
  // 2024-03-01 10:00 as a day count.
  double now_ = 45352.0 + 10.0 / 24.0;
  TAccessLog log_;
};

TEST_F(AccessLogTest, OneRowPerAccessWithinFiveMinutesThenExpiry) {
  auto access = [&] { log_.AddAccess("U1", "10.0.0.1", "P1", "1.2.3", "dicom", "store", atCreate); };
  access();
  EXPECT_EQ(Rows(), "1");
  now_ += 4.9 * kMinute;
  access();
  EXPECT_EQ(Rows(), "1");
  // Older than 5.5 minutes: this call still finds the entry, then purges it.
  now_ += 0.7 * kMinute;
  access();
  EXPECT_EQ(Rows(), "1");
  EXPECT_EQ(log_.Count(), 0u);
  access();
  EXPECT_EQ(Rows(), "2");
}

TEST_F(AccessLogTest, PurgeWaitsForTheOldestEntryAndKeepsYoungOnes) {
  log_.AddAccess("U1", "ip", "P1", "", "pacs", "main", atRead);
  now_ += 3 * kMinute;
  log_.AddAccess("U2", "ip", "P1", "", "pacs", "main", atRead);
  now_ += 2.4 * kMinute;  // oldest 5.4 minutes: no purge yet
  log_.AddAccess("U3", "ip", "P1", "", "pacs", "main", atRead);
  EXPECT_EQ(log_.Count(), 3u);
  now_ += 0.2 * kMinute;  // oldest 5.6: it goes, U2 (2.6) and U3 stay
  log_.AddAccess("U3", "ip", "P1", "", "pacs", "main", atRead);
  EXPECT_EQ(log_.Count(), 2u);
  EXPECT_EQ(Rows(), "3");
}

TEST_F(AccessLogTest, DistinctAccessesWriteRowsOfTheirOwn) {
  struct Case {
    const char* name;
    std::string user, ip, patient, series, module, sub;
    std::int32_t type;
  };
  const std::vector<Case> cases = {
      {"first", "U1", "10.0.0.1", "P1", "S1", "dicom", "find", atRead},
      {"other access type", "U1", "10.0.0.1", "P1", "S1", "dicom", "find", atWrite},
      {"other submodule", "U1", "10.0.0.1", "P1", "S1", "dicom", "move", atRead},
      {"other address", "U1", "10.0.0.2", "P1", "S1", "dicom", "find", atRead},
      // Joined without separators these two would be the same key.
      {"patient AB, series C", "U1", "10.0.0.1", "AB", "C", "dicom", "find", atRead},
      {"patient A, series BC", "U1", "10.0.0.1", "A", "BC", "dicom", "find", atRead},
      {"user and address shifted", "U11", "0.0.0.1", "P1", "S1", "dicom", "find", atRead},
  };
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.AddAccess(c.user, c.ip, c.patient, c.series, c.module, c.sub, c.type);
    EXPECT_EQ(Rows(), std::to_string(++expected));
  }
}

TEST_F(AccessLogTest, TheRowHoldsTheAccessAndNullsForMissingParts) {
  log_.AddAccess("U1", "10.0.0.1", "", "", "rest", "find", atRead);
  log_.AddAccess("U1", "10.0.0.1", "P1", "1.2.3.4", "dicom", "store", atCreate);
  EXPECT_EQ(
      t_.Query("select userid, useripadr, serverpatid, dcm20000e, accessdate, module, submodule, accesstype "
               "from accesslist order by module"),
      (TRows{{"U1", "10.0.0.1", "P1", "1.2.3.4", "2024-03-01 10:00:00.0000", "dicom", "store", "1"},
             {"U1", "10.0.0.1", "<null>", "<null>", "2024-03-01 10:00:00.0000", "rest", "find", "3"}}));
  // Written through the front and announced like every row.
  EXPECT_EQ(t_.Notifier().Notices().size(), 2u);
  auto row = t_.DB().SelectFirstByField("accesslist", "module", "rest");
  ASSERT_NE(row, nullptr);
  const std::string stored = row->GetItem(1).GetAsString();
  row->CalcHash();
  EXPECT_EQ(row->GetItem(1).GetAsString(), stored);
}

TEST_F(AccessLogTest, NothingIsCachedOrWrittenWithoutADatabase) {
  TAccessLog detached([this] { return now_; });
  detached.AddAccess("U1", "ip", "P1", "S1", "dicom", "store", atCreate);
  EXPECT_EQ(detached.Count(), 0u);
  detached.SetDBInterface(&t_.DB());
  detached.AddAccess("U1", "ip", "P1", "S1", "dicom", "store", atCreate);
  EXPECT_EQ(Rows(), "1");
  detached.SetDBInterface(nullptr);
  detached.AddAccess("U2", "ip", "P1", "S1", "dicom", "store", atCreate);
  EXPECT_EQ(Rows(), "1");
}

TEST_F(AccessLogTest, ConcurrentCallersWriteEachAccessOnce) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 20; ++i)
        log_.AddAccess("U1", "ip", "P" + std::to_string(i % 5), "", "dicom", "store", atCreate);
    });
  }
  threads.clear();
  EXPECT_EQ(Rows(), "5");
}

// Hears of each written row on the thread that wrote it, and holds the
// first such thread there until the test opens the gate: a writer held on
// its first row while the test goes on.
class TGateNotifier : public TDataChangeReceiver {
 public:
  void DataChanged(TDataChangeKind, const TRepDataset&) override {
    std::unique_lock lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
    arrived_.notify_all();
    opened_.wait(lock, [&] { return open_; });
  }
  void DataDeleted(std::string_view, const std::string&) override {}
  // True once the first row is being announced (within a generous limit).
  bool WaitForFirst() {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return !threads_.empty(); });
  }
  void Open() {
    {
      std::scoped_lock lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  std::vector<std::thread::id> Threads() {
    std::scoped_lock lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable opened_;
  std::vector<std::thread::id> threads_;
  bool open_ = false;
};

class AccessLogWriterTest : public AccessLogTest {
 protected:
  AccessLogWriterTest() {
    t_.DB().SetUserNotifier(&gate_);
    log_.StartWriter();
  }
  // Whatever an assertion left: the writer must not stay held on the gate.
  ~AccessLogWriterTest() override {
    gate_.Open();
    (void)log_.StopWriter(std::chrono::milliseconds(0));
    t_.DB().SetUserNotifier(nullptr);
  }
  std::size_t Logged(const std::string& text) { return t_.Log().Matching(text).size(); }

  TGateNotifier gate_;
};

TEST_F(AccessLogWriterTest, CallersDoNotWaitForTheRowsAndAStopWritesThoseQueued) {
  log_.AddAccess("U1", "10.0.0.1", "P1", "1.2.3", "dicom", "store", atCreate);
  ASSERT_TRUE(gate_.WaitForFirst());
  // The writer is held on that row: accesses of this thread return all the
  // same, and those already recorded are not queued again.
  log_.AddAccess("U1", "10.0.0.1", "P1", "1.2.4", "dicom", "store", atCreate);
  log_.AddAccess("U1", "10.0.0.1", "", "", "rest", "find", atRead);
  log_.AddAccess("U1", "10.0.0.1", "P1", "1.2.3", "dicom", "store", atCreate);
  EXPECT_EQ(log_.Queued(), 2u);
  EXPECT_EQ(log_.Count(), 3u);
  EXPECT_EQ(Rows(), "1");

  gate_.Open();
  EXPECT_EQ(log_.StopWriter(std::chrono::seconds(30)), 0u);
  EXPECT_EQ(log_.Queued(), 0u);
  EXPECT_EQ(t_.Query("select dcm20000e, module, submodule, accesstype, accessdate from accesslist order by "
                     "module, dcm20000e"),
            (TRows{{"1.2.3", "dicom", "store", "1", "2024-03-01 10:00:00.0000"},
                   {"1.2.4", "dicom", "store", "1", "2024-03-01 10:00:00.0000"},
                   {"<null>", "rest", "find", "3", "2024-03-01 10:00:00.0000"}}));
  for (const std::thread::id& writer : gate_.Threads()) EXPECT_NE(writer, std::this_thread::get_id());

  // Without the writer the caller writes its row itself.
  log_.AddAccess("U2", "10.0.0.1", "", "", "rest", "find", atRead);
  EXPECT_EQ(Rows(), "4");
  EXPECT_EQ(gate_.Threads().back(), std::this_thread::get_id());
  EXPECT_EQ(Logged("[AccessLog]"), 0u);
}

TEST_F(AccessLogWriterTest, RowsBeyondTheBoundAreNotRecordedAndAStopCountsThoseItDrops) {
  log_.AddAccess("U1", "ip", "P", "", "pacs", "main", atRead);
  ASSERT_TRUE(gate_.WaitForFirst());
  const std::size_t extra = 5;
  for (std::size_t i = 0; i < TAccessLog::kMaxQueued + extra; ++i)
    log_.AddAccess("U1", "ip", "P" + std::to_string(i), "", "pacs", "main", atRead);
  EXPECT_EQ(log_.Queued(), TAccessLog::kMaxQueued);
  EXPECT_EQ(Logged("access rows wait to be written; further accesses are not recorded"), 1u);

  // The stop gives the writer no time: what it did not reach is dropped
  // and counted, nothing is written twice or lost uncounted.
  gate_.Open();
  const std::size_t dropped = log_.StopWriter(std::chrono::milliseconds(0));
  EXPECT_EQ(std::stoul(Rows()) + dropped, 1 + TAccessLog::kMaxQueued);
  EXPECT_EQ(Logged("[AccessLog] Stopped before " + std::to_string(dropped) +
                   " access rows were written; they are not recorded."),
            dropped > 0 ? 1u : 0u);
  EXPECT_EQ(log_.Queued(), 0u);
}

TEST(AccessLogGlobalTest, AccessorThrowsBeforeCreation) {
  DestroyGlobalAccessLog();
  EXPECT_THROW(GlobalAccessLog(), Exception);
  CreateGlobalAccessLog();
  TAccessLog& first = GlobalAccessLog();
  CreateGlobalAccessLog();
  EXPECT_EQ(&GlobalAccessLog(), &first);
  DestroyGlobalAccessLog();
  EXPECT_THROW(GlobalAccessLog(), Exception);
}

TEST(AccessTypeNameTest, DisplayNames) {
  EXPECT_EQ(AccessTypeName(atCreate), "Create");
  EXPECT_EQ(AccessTypeName(atDelete), "Delete");
  EXPECT_EQ(AccessTypeName(atRead), "Read");
  EXPECT_EQ(AccessTypeName(atWrite), "Write");
  EXPECT_EQ(AccessTypeName(0), "");
  EXPECT_EQ(AccessTypeName(5), "");
}

}  // namespace

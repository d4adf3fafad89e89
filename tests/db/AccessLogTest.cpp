// The access-log cache: one row per access within five minutes, expiry,
// distinct keys, NULLs for missing patient and series, and the row it
// writes; the writer thread that writes rows behind their callers, the
// spill file past its memory bound, the journal records that stand for
// answered rows, the rows gathered and committed together and a refused
// one failing alone, and the read barrier.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "db/AccessLog.h"
#include "db/DataChangeReceiver.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/SchemaFixture.h"

using dbitest::TTestDatabase;

namespace {

using TRows = std::vector<std::vector<std::string>>;

constexpr double kMinute = 1.0 / 1440.0;

// The database notes the transaction of every access row it stores, in
// ACCESSTX.
void NoteAccessTransactions(TTestDatabase& database) {
  schematest::RunScript(database.Path(),
                        "CREATE TABLE ACCESSTX (TX BIGINT);\n"
                        "SET TERM ^ ;\n"
                        "CREATE TRIGGER NOTE_ACCESSTX FOR ACCESSLIST AFTER INSERT AS BEGIN "
                        "INSERT INTO ACCESSTX VALUES (CURRENT_TRANSACTION); END^\n"
                        "SET TERM ; ^\n");
}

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

// Past the memory bound rows wait in the spill file, in order behind those
// in memory; the writer reaches every one of them, and a reader that waits
// at the barrier sees them all.
TEST_F(AccessLogWriterTest, PastTheMemoryBoundRowsWaitInAFileAndNoneIsLost) {
  constexpr std::size_t kBound = 8;
  testsupport::TTempDir spillDir;
  TAccessLog bounded([this] { return now_; }, kBound);
  bounded.SetDBInterface(&t_.DB());
  bounded.SetSpillFolder(spillDir.Path());
  bounded.StartWriter();
  bounded.AddAccess("U1", "ip", "P", "", "pacs", "main", atRead);
  ASSERT_TRUE(gate_.WaitForFirst());
  const std::size_t extra = 3 * kBound + 5;
  for (std::size_t i = 0; i < kBound + extra; ++i)
    bounded.AddAccess("U1", "ip", "P" + std::to_string(i), "", "pacs", "main", atRead);
  EXPECT_EQ(bounded.Queued(), kBound + extra);
  EXPECT_EQ(bounded.Spilled(), extra);
  EXPECT_EQ(Logged("8 access rows wait to be written; further rows wait in a file until they are."), 1u);
  // The file has no name: nothing is left behind in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(spillDir.Path()));
  EXPECT_FALSE(bounded.WaitWritten(std::chrono::milliseconds(0)));

  gate_.Open();
  ASSERT_TRUE(bounded.WaitWritten(std::chrono::seconds(60)));
  EXPECT_EQ(bounded.Queued(), 0u);
  EXPECT_EQ(Rows(), std::to_string(1 + kBound + extra));
  EXPECT_EQ(t_.QueryValue("select count(distinct serverpatid) from accesslist"),
            std::to_string(1 + kBound + extra));
  // Spilling again after the file emptied works the same way.
  for (std::size_t i = 0; i < 2 * kBound; ++i)
    bounded.AddAccess("U2", "ip", "P" + std::to_string(i), "", "pacs", "main", atRead);
  ASSERT_TRUE(bounded.WaitWritten(std::chrono::seconds(60)));
  EXPECT_EQ(Rows(), std::to_string(1 + 3 * kBound + extra));
  EXPECT_EQ(bounded.StopWriter(std::chrono::seconds(30)), 0u);
  EXPECT_EQ(Logged("not recorded"), 0u);
}

TEST_F(AccessLogWriterTest, AStopCountsTheRowsItDidNotWrite) {
  log_.AddAccess("U1", "ip", "P", "", "pacs", "main", atRead);
  ASSERT_TRUE(gate_.WaitForFirst());
  for (int i = 0; i < 5; ++i) log_.AddAccess("U1", "ip", "P" + std::to_string(i), "", "pacs", "main", atRead);
  // The stop gives the writer no time: what it did not reach is counted,
  // nothing is written twice or lost uncounted.
  gate_.Open();
  const std::size_t dropped = log_.StopWriter(std::chrono::milliseconds(0));
  EXPECT_EQ(std::stoul(Rows()) + dropped, 6u);
  EXPECT_EQ(Logged("[AccessLog] Stopped before " + std::to_string(dropped) +
                   " access rows were written; they are not recorded."),
            dropped > 0 ? 1u : 0u);
  EXPECT_EQ(log_.Queued(), 0u);
  // Nothing waits for them any more.
  EXPECT_TRUE(log_.WaitWritten(std::chrono::milliseconds(0)));
}

// A journal in memory: records what the log hands it, and lets the test
// hold a flush.
class TMemoryJournal : public TAccessJournal {
 public:
  TTicket Record(const TAccessEntry& entry) override {
    std::scoped_lock lock(mutex_);
    records_.push_back(entry);
    const std::uint64_t n = records_.size();
    live_.push_back(n);
    return {n, n};
  }
  bool WaitDurable(std::uint64_t ticket) override {
    std::unique_lock lock(mutex_);
    waits_.push_back(ticket);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    durable_ = std::max(durable_, ticket);
    return true;
  }
  void Retire(std::uint64_t id) override {
    std::scoped_lock lock(mutex_);
    std::erase(live_, id);
  }
  void Hold(bool held) {
    {
      std::scoped_lock lock(mutex_);
      held_ = held;
    }
    changed_.notify_all();
  }
  // True once `count` waits for `ticket` have begun.
  bool WaitForWaiters(std::uint64_t ticket, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::count(waits_.begin(), waits_.end(), ticket) >= static_cast<long>(count);
    });
  }
  std::size_t Waits(std::uint64_t ticket) {
    std::scoped_lock lock(mutex_);
    return static_cast<std::size_t>(std::count(waits_.begin(), waits_.end(), ticket));
  }
  std::vector<TAccessEntry> Records() {
    std::scoped_lock lock(mutex_);
    return records_;
  }
  std::vector<std::uint64_t> Live() {
    std::scoped_lock lock(mutex_);
    return live_;
  }
  std::uint64_t Durable() {
    std::scoped_lock lock(mutex_);
    return durable_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TAccessEntry> records_;
  std::vector<std::uint64_t> live_;
  std::vector<std::uint64_t> waits_;
  std::uint64_t durable_ = 0;
  bool held_ = false;
};

class AccessLogJournalTest : public AccessLogWriterTest {
 protected:
  AccessLogJournalTest() { log_.SetJournal(&journal_); }
  ~AccessLogJournalTest() override {
    journal_.Hold(false);
    log_.SetJournal(nullptr);
  }
  TMemoryJournal journal_;
};

// An access returns only once its record is durable; the record stays
// until its row is written, and a row the writer could not write keeps it.
TEST_F(AccessLogJournalTest, AnAnsweredAccessIsDurableUntilItsRowIsWritten) {
  log_.AddAccess("U1", "10.0.0.1", "P1", "1.2.3", "pacs", "wado", atRead);
  EXPECT_EQ(journal_.Durable(), 1u);
  ASSERT_TRUE(gate_.WaitForFirst());
  ASSERT_EQ(journal_.Records().size(), 1u);
  const TAccessEntry e = journal_.Records()[0];
  EXPECT_EQ(e.userId + "|" + e.ipAddress + "|" + e.serverPatId + "|" + e.seriesUid + "|" + e.module + "|" +
                e.subModule + "|" + std::to_string(e.accessType),
            "U1|10.0.0.1|P1|1.2.3|pacs|wado|3");
  EXPECT_EQ(e.time, now_);
  // Repeated: no second record.
  log_.AddAccess("U1", "10.0.0.1", "P1", "1.2.3", "pacs", "wado", atRead);
  log_.AddAccess("U1", "10.0.0.1", "P1", "1.2.4", "pacs", "wado", atRead);
  EXPECT_EQ(journal_.Records().size(), 2u);
  EXPECT_EQ(journal_.Durable(), 2u);
  EXPECT_EQ(journal_.Live(), (std::vector<std::uint64_t>{1, 2}));

  gate_.Open();
  ASSERT_TRUE(log_.WaitWritten(std::chrono::seconds(30)));
  EXPECT_EQ(Rows(), "2");
  EXPECT_TRUE(journal_.Live().empty());
}

// A caller that finds the access recorded by another one whose flush is
// still running waits for that flush: neither answers before the record is
// durable.
TEST_F(AccessLogJournalTest, ARepeatedAccessWaitsForTheFirstOnesFlush) {
  journal_.Hold(true);
  std::jthread first([this] { log_.AddAccess("U1", "ip", "P1", "1.2.3", "pacs", "wado", atRead); });
  ASSERT_TRUE(journal_.WaitForWaiters(1, 1));
  std::jthread second([this] { log_.AddAccess("U1", "ip", "P1", "1.2.3", "pacs", "wado", atRead); });
  ASSERT_TRUE(journal_.WaitForWaiters(1, 2));
  EXPECT_EQ(journal_.Durable(), 0u);
  journal_.Hold(false);
  first.join();
  second.join();
  EXPECT_EQ(journal_.Records().size(), 1u);
  // Once durable, a repeat does not even ask.
  log_.AddAccess("U1", "ip", "P1", "1.2.3", "pacs", "wado", atRead);
  EXPECT_EQ(journal_.Waits(1), 2u);
}

// Without the writer the row is committed before the call returns: no
// record is needed; a stop leaves the records of rows it did not write.
TEST_F(AccessLogJournalTest, RowsWrittenByTheCallerNeedNoRecordAndAStopLeavesTheOthers) {
  log_.AddAccess("U1", "ip", "P1", "", "pacs", "main", atRead);
  ASSERT_TRUE(gate_.WaitForFirst());
  log_.AddAccess("U1", "ip", "P2", "", "pacs", "main", atRead);
  gate_.Open();
  const std::size_t dropped = log_.StopWriter(std::chrono::milliseconds(0));
  EXPECT_EQ(journal_.Live().size(), dropped);
  if (dropped > 0) {
    EXPECT_EQ(Logged("[AccessLog] Stopped before " + std::to_string(dropped) +
                     " access rows were written; the next start writes the " + std::to_string(dropped) +
                     " of them that the redo journal holds."),
              1u);
  }
  log_.AddAccess("U1", "ip", "P3", "", "pacs", "main", atRead);
  EXPECT_EQ(journal_.Records().size(), 2u);
  EXPECT_EQ(t_.QueryValue("select count(*) from accesslist where serverpatid = 'P3'"), "1");
}

// Rows that queue up while the writer is busy are committed together, at
// most 256 in a transaction, each as it would be written alone; every
// record goes once its row is committed, and a reader past the barrier sees
// every row.
TEST_F(AccessLogJournalTest, RowsQueuedMeanwhileAreCommittedTogether) {
  NoteAccessTransactions(t_);
  log_.AddAccess("U", "ip", "P", "", "pacs", "main", atRead);
  ASSERT_TRUE(gate_.WaitForFirst());
  constexpr int kQueued = 300;
  // Rows with and without a patient and a series, mixed.
  for (int i = 0; i < kQueued; ++i) {
    log_.AddAccess("U" + std::to_string(i), "ip", i % 2 == 0 ? "P" + std::to_string(i) : "",
                   i % 3 == 0 ? "1.2." + std::to_string(i) : "", "dicom", "store", atCreate);
  }
  EXPECT_EQ(log_.Queued(), static_cast<std::size_t>(kQueued));
  EXPECT_EQ(journal_.Live().size(), static_cast<std::size_t>(kQueued + 1));

  gate_.Open();
  ASSERT_TRUE(log_.WaitWritten(std::chrono::seconds(60)));
  EXPECT_EQ(Rows(), std::to_string(kQueued + 1));
  // The first row alone, then 256 and 44.
  EXPECT_EQ(t_.QueryValue("select count(distinct tx) from accesstx"), "3");
  EXPECT_TRUE(journal_.Live().empty());
  EXPECT_EQ(t_.QueryValue("select count(*) from accesslist where serverpatid is null"),
            std::to_string(kQueued / 2));
  EXPECT_EQ(t_.QueryValue("select count(*) from accesslist where dcm20000e is null"),
            std::to_string(kQueued - kQueued / 3 + 1));
  EXPECT_EQ(t_.Query("select userid, useripadr, serverpatid, dcm20000e, accessdate, module, submodule, "
                     "accesstype from accesslist where userid in ('U0', 'U1') order by userid"),
            (TRows{{"U0", "ip", "P0", "1.2.0", "2024-03-01 10:00:00.0000", "dicom", "store", "1"},
                   {"U1", "ip", "<null>", "<null>", "2024-03-01 10:00:00.0000", "dicom", "store", "1"}}));
  // Stamped and hashed like a row written alone.
  for (const char* user : {"U0", "U1", "U299"}) {
    SCOPED_TRACE(user);
    auto row = t_.DB().SelectFirstByField("accesslist", "userid", user);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetItem(0).GetAsString().size(), 40u);
    EXPECT_FALSE(row->GetItem(2).GetAsString().empty());
    const std::string stored = row->GetItem(1).GetAsString();
    row->CalcHash();
    EXPECT_EQ(row->GetItem(1).GetAsString(), stored);
  }
  EXPECT_EQ(gate_.Threads().size(), static_cast<std::size_t>(kQueued + 1));
  EXPECT_EQ(Logged("[AccessLog]"), 0u);
}

// The writer gathers rows before it commits: rows that come within the
// gather share one transaction, and neither a reader at the barrier nor a
// stop waits for the gather to end.
TEST_F(AccessLogTest, TheWriterGathersRowsUntilAReaderOrAStopComes) {
  NoteAccessTransactions(t_);
  TAccessLog gathering([this] { return now_; }, TAccessLog::kMaxQueued, std::chrono::minutes(10));
  gathering.SetDBInterface(&t_.DB());
  gathering.StartWriter();
  for (int i = 0; i < 3; ++i)
    gathering.AddAccess("U", "ip", "P" + std::to_string(i), "", "pacs", "main", atRead);
  EXPECT_EQ(Rows(), "0");
  // Far shorter than the gather: only the reader's arrival can end it.
  ASSERT_TRUE(gathering.WaitWritten(std::chrono::seconds(60)));
  EXPECT_EQ(Rows(), "3");
  EXPECT_EQ(t_.QueryValue("select count(distinct tx) from accesstx"), "1");

  for (int i = 3; i < 5; ++i)
    gathering.AddAccess("U", "ip", "P" + std::to_string(i), "", "pacs", "main", atRead);
  EXPECT_EQ(gathering.StopWriter(std::chrono::seconds(60)), 0u);
  EXPECT_EQ(Rows(), "5");
  EXPECT_EQ(t_.QueryValue("select count(distinct tx) from accesstx"), "2");
}

// A row the database refuses does not take the rows committed with it
// down: they are written, their records go; the refused one fails alone,
// keeps its record for the next start and is not tried again meanwhile.
TEST_F(AccessLogJournalTest, ARefusedRowFailsAloneAndKeepsItsRecord) {
  schematest::RunScript(t_.Path(),
                        "CREATE EXCEPTION E_REFUSED 'refused';\n"
                        "SET TERM ^ ;\n"
                        "CREATE TRIGGER REFUSE_ACCESS FOR ACCESSLIST BEFORE INSERT AS BEGIN "
                        "IF (NEW.USERID = 'BAD') THEN EXCEPTION E_REFUSED; END^\n"
                        "SET TERM ; ^\n");
  log_.AddAccess("U0", "ip", "P", "", "pacs", "main", atRead);
  ASSERT_TRUE(gate_.WaitForFirst());
  // Records 2 to 6; the refused row's is 4.
  for (const char* user : {"U1", "U2", "BAD", "U4", "U5"})
    log_.AddAccess(user, "ip", "P", "", "pacs", "main", atRead);
  EXPECT_EQ(log_.Queued(), 5u);

  gate_.Open();
  ASSERT_TRUE(log_.WaitWritten(std::chrono::seconds(60)));
  EXPECT_EQ(t_.Query("select userid from accesslist order by userid"),
            (TRows{{"U0"}, {"U1"}, {"U2"}, {"U4"}, {"U5"}}));
  EXPECT_EQ(journal_.Live(), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(t_.Log().Matching("Local insert of dataset failed. Error message").size(), 1u);

  log_.AddAccess("BAD", "ip", "P", "", "pacs", "main", atRead);
  ASSERT_TRUE(log_.WaitWritten(std::chrono::seconds(60)));
  EXPECT_EQ(journal_.Records().size(), 6u);
  EXPECT_EQ(Rows(), "5");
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

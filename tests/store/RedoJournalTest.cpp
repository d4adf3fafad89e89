// Redo journal: records kept across the end of a process, retired records
// cleared away, suspicious bytes and names skipped, group flushes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "store/RedoJournal.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

TRedoRecord Record(std::uint64_t id, const std::string& name) {
  TRedoRecord record;
  record.id = id;
  record.rest = "{P:0001}D\\DOE\\1\\" + name + ".dcm";
  record.size = 1000 + static_cast<std::int64_t>(id);
  record.sopInstanceUid = "1.2.3." + name;
  record.sha256 = std::string(64, 'a');
  record.callingAETitle = "SENDER";
  record.options = "hash=1\n";
  return record;
}

TRedoRecord AccessRecord(std::uint64_t id, const std::string& series) {
  TRedoRecord record;
  record.kind = TRedoRecord::TKind::kAccess;
  record.id = id;
  record.access = TRedoAccess{"U1", "10.0.0.1", "P1", series, "pacs", "wado", 3, 45352.25 + 1e-9};
  return record;
}

std::vector<std::string> JournalFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// The records of every journal that no process holds, with the problems met.
std::vector<TRedoRecord> ReadLeft(const std::string& folder, std::vector<std::string>& problems) {
  std::vector<TRedoRecord> records;
  for (TLeftRedoJournal& journal : TRedoJournal::TakeLeftJournals(folder, problems)) {
    for (TRedoRecord& record : journal.Read(problems)) records.push_back(std::move(record));
  }
  return records;
}

void Append(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

TEST(RedoJournal, LiveRecordsOutlastTheProcessAndRetiredOnesGo) {
  testsupport::TTempDir dir;
  const std::string folder = dir.Path() + "PENDING";
  {
    TRedoJournal journal(folder);
    for (std::uint64_t i = 0; i < 3; ++i) {
      const std::uint64_t id = journal.NewId();
      TRedoRecord record = Record(id, std::to_string(i));
      record.kind = TRedoRecord::TKind::kIntent;
      ASSERT_NE(journal.Append(record), 0u);
      record.kind = TRedoRecord::TKind::kStored;
      ASSERT_TRUE(journal.WaitDurable(journal.Append(record)));
      if (i != 1) journal.Retire(id);
    }
    // Records are written over the bytes the file was laid out with, so a
    // flush never has to write a new file size.
    const std::vector<std::string> files = JournalFiles(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GT(fs::file_size(folder + "/" + files[0]), std::uintmax_t{256 << 10});
    // The journal of a running process is never taken.
    std::vector<std::string> problems;
    EXPECT_TRUE(ReadLeft(folder, problems).empty());
  }
  std::vector<std::string> problems;
  std::vector<TRedoRecord> records = ReadLeft(folder, problems);
  EXPECT_TRUE(problems.empty());
  // All records of the file stay, the retired ones too: recovery finds
  // their rows and only retires them.
  ASSERT_EQ(records.size(), 6u);
  const TRedoRecord& kept = records[3];
  EXPECT_EQ(kept.kind, TRedoRecord::TKind::kStored);
  EXPECT_EQ(kept.rest, Record(2, "1").rest);
  EXPECT_EQ(kept.size, 1002);
  EXPECT_EQ(kept.sopInstanceUid, "1.2.3.1");
  EXPECT_EQ(kept.sha256, std::string(64, 'a'));
  EXPECT_EQ(kept.callingAETitle, "SENDER");
  EXPECT_EQ(kept.options, "hash=1\n");

  // A journal whose records were all retired is gone with its process.
  testsupport::TTempDir other;
  {
    TRedoJournal journal(other.Path() + "PENDING");
    const std::uint64_t id = journal.NewId();
    ASSERT_NE(journal.Append(Record(id, "x")), 0u);
    journal.Retire(id);
  }
  EXPECT_TRUE(JournalFiles(other.Path() + "PENDING").empty());
}

// An access record beside object records: read back field by field after
// the process ended, retired ones included, as the object records are.
TEST(RedoJournal, AccessRecordsReadBackWhole) {
  testsupport::TTempDir dir;
  const std::string folder = dir.Path() + "PENDING";
  {
    TRedoJournal journal(folder);
    TRedoRecord object = Record(journal.NewId(), "1");
    ASSERT_NE(journal.Append(object), 0u);
    TRedoRecord access = AccessRecord(journal.NewId(), "1.2.3");
    TRedoRecord bare = AccessRecord(journal.NewId(), "");
    bare.access.serverPatId.clear();
    bare.access.accessType = -7;
    ASSERT_NE(journal.Append(access), 0u);
    ASSERT_TRUE(journal.WaitDurable(journal.Append(bare)));
    journal.Retire(access.id);
  }
  std::vector<std::string> problems;
  std::vector<TRedoRecord> records = ReadLeft(folder, problems);
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kind, TRedoRecord::TKind::kStored);
  const TRedoAccess& a = records[1].access;
  EXPECT_EQ(records[1].kind, TRedoRecord::TKind::kAccess);
  EXPECT_EQ(records[1].id, 2u);
  EXPECT_EQ(a.userId, "U1");
  EXPECT_EQ(a.ipAddress, "10.0.0.1");
  EXPECT_EQ(a.serverPatId, "P1");
  EXPECT_EQ(a.seriesUid, "1.2.3");
  EXPECT_EQ(a.module, "pacs");
  EXPECT_EQ(a.subModule, "wado");
  EXPECT_EQ(a.accessType, 3);
  EXPECT_EQ(a.time, 45352.25 + 1e-9);  // the very bits
  EXPECT_EQ(records[2].access.serverPatId, "");
  EXPECT_EQ(records[2].access.seriesUid, "");
  EXPECT_EQ(records[2].access.accessType, -7);
}

TEST(RedoJournal, AFullFileGoesOnceItsRecordsAreRetired) {
  testsupport::TTempDir dir;
  const std::string folder = dir.Path() + "PENDING";
  {
    TRedoJournal journal(folder, 600);
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 20; ++i) {
      ids.push_back(journal.NewId());
      ASSERT_NE(journal.Append(Record(ids.back(), std::to_string(i))), 0u);
    }
    EXPECT_GT(JournalFiles(folder).size(), 3u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i != 7) journal.Retire(ids[i]);
    }
    EXPECT_EQ(JournalFiles(folder).size(), 2u);  // record 7's file and the current one
  }
  std::vector<std::string> problems;
  std::vector<TRedoRecord> records = ReadLeft(folder, problems);
  ASSERT_FALSE(records.empty());
  bool seven = false;
  for (const auto& record : records) seven = seven || record.sopInstanceUid == "1.2.3.7";
  EXPECT_TRUE(seven);
  EXPECT_EQ(JournalFiles(folder).size(), 1u);
}

// Bytes and names that are no sound journal: each is reported and skipped,
// and the sound records around it are read.
TEST(RedoJournal, SuspiciousBytesAndNamesAreSkipped) {
  const std::string good1 = TRedoJournal::Encode(Record(1, "1"));
  const std::string good2 = TRedoJournal::Encode(Record(2, "2"));
  std::string garbled = TRedoJournal::Encode(Record(3, "3"));
  garbled[garbled.size() - 5] ^= 0x20;
  std::string oversized = good1.substr(0, 4) + std::string("\xff\xff\x00\x00", 4) + good1.substr(8);
  TRedoRecord empty = Record(4, "4");
  empty.rest.clear();  // no file named: a layout the reader refuses
  const std::string access = TRedoJournal::Encode(AccessRecord(5, "1.2.3"));
  std::string garbledAccess = access;
  garbledAccess[garbledAccess.size() - 3] ^= 0x01;
  const std::string zeros(5000, '\0');
  TRedoRecord timeless = AccessRecord(6, "1.2.3");
  timeless.access.time = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t records;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"sound", good1 + good2, 2, nullptr},
      {"laid out, zeros after the records", good1 + good2 + zeros, 2, nullptr},
      {"cut where the zeros begin", good1 + good2.substr(0, good2.size() - 3) + zeros, 1,
       "a garbled record begins"},
      {"zeros between records", good1 + zeros + good2, 2, "no record begins"},
      {"cut mid-record", good1 + good2.substr(0, good2.size() - 3), 1, "a cut record begins"},
      {"cut in the header", good1 + good2.substr(0, 6), 1, "a cut record begins"},
      {"garbled", good1 + garbled + good2, 2, "a garbled record begins"},
      {"oversized", good1 + oversized + good2, 2, "more than a record may hold"},
      {"noise", "noise" + good1, 1, "no record begins"},
      {"naming no file", TRedoJournal::Encode(empty) + good2, 1, "a record of unknown layout begins"},
      {"access record", good1 + access, 2, nullptr},
      {"access record garbled", good1 + garbledAccess + good2, 2, "a garbled record begins"},
      {"access record cut", good1 + access.substr(0, access.size() - 4), 1, "a cut record begins"},
      {"access record without a time", TRedoJournal::Encode(timeless) + good2, 1,
       "a record of unknown layout begins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TTempDir dir;
    const std::string folder = dir.Path() + "PENDING";
    fs::create_directories(folder);
    Append(folder + "/1-0.redo", c.bytes);
    std::vector<std::string> problems;
    std::vector<TRedoRecord> records = ReadLeft(folder, problems);
    EXPECT_EQ(records.size(), c.records);
    if (c.problem == nullptr) {
      EXPECT_TRUE(problems.empty());
    } else {
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
      EXPECT_NE(problems[0].find("1-0.redo"), std::string::npos);
    }
  }
  // A link and a folder with a journal's name are never opened as one.
  testsupport::TTempDir dir;
  const std::string folder = dir.Path() + "PENDING";
  fs::create_directories(folder + "/folder.redo");
  Append(dir.Path() + "elsewhere", good1);
  fs::create_symlink(dir.Path() + "elsewhere", folder + "/link.redo");
  std::vector<std::string> problems;
  EXPECT_TRUE(ReadLeft(folder, problems).empty());
  EXPECT_EQ(problems.size(), 2u);
  EXPECT_TRUE(fs::exists(dir.Path() + "elsewhere"));
}

// Many threads append and wait at once: they share flushes, and none is
// released before a flush that began after its append has ended.
// Whether the waiter leads the flush itself or the journal's flusher thread
// was asked to first, a waiter is released only by a flush that began after
// its append, and records finishing together share flushes.
TEST(RedoJournal, RecordsFinishingTogetherShareAFlush) {
  for (const bool startFirst : {false, true}) {
    SCOPED_TRACE(startFirst ? "flush started before the wait" : "the waiter flushes");
    testsupport::TTempDir dir;
    TRedoJournal journal(dir.Path() + "PENDING");
    constexpr int kThreads = 16;
    constexpr int kEach = 40;
    std::atomic<int> early{0};
    std::atomic<int> failed{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            const std::uint64_t id = journal.NewId();
            const std::uint64_t before = journal.Flushes();
            const std::uint64_t ticket = journal.Append(Record(id, std::to_string(t * 1000 + i)));
            if (startFirst) journal.StartFlush(ticket);
            if (!journal.WaitDurable(ticket)) ++failed;
            // Released only by a flush that began after the append, and ended.
            if (journal.Flushes() <= before && ticket != 0) ++early;
            journal.Retire(id);
          }
        });
      }
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(early.load(), 0);
    EXPECT_GE(journal.Flushes(), 1u);
    EXPECT_LT(journal.Flushes(), static_cast<std::uint64_t>(kThreads * kEach));
    // A lone writer pays one flush per record.
    const std::uint64_t before = journal.Flushes();
    const std::uint64_t id = journal.NewId();
    const std::uint64_t ticket = journal.Append(Record(id, "lone"));
    if (startFirst) journal.StartFlush(ticket);
    EXPECT_TRUE(journal.WaitDurable(ticket));
    EXPECT_EQ(journal.Flushes(), before + 1);
  }
}

// A started flush runs without anyone waiting: the caller can flush its
// file meanwhile, and its wait then finds the record already on the disk.
// A journal ended right after a start ends its flusher too.
TEST(RedoJournal, AStartedFlushRunsOnTheJournalsThread) {
  testsupport::TTempDir dir;
  {
    TRedoJournal journal(dir.Path() + "PENDING");
    const std::uint64_t ticket = journal.Append(Record(journal.NewId(), "started"));
    ASSERT_NE(ticket, 0u);
    journal.StartFlush(ticket);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (journal.Flushes() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(journal.Flushes(), 1u) << "nobody flushed the started record";
    EXPECT_TRUE(journal.WaitDurable(ticket));
    EXPECT_EQ(journal.Flushes(), 1u) << "the wait flushed again";
    // Asking again for what is on the disk starts nothing.
    journal.StartFlush(ticket);
    EXPECT_TRUE(journal.WaitDurable(ticket));
    EXPECT_EQ(journal.Flushes(), 1u);
  }
  TRedoJournal journal(dir.Path() + "PENDING2");
  journal.StartFlush(journal.Append(Record(journal.NewId(), "ended")));
}

}  // namespace

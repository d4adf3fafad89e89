#include "db/AccessLog.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "db/DBInterface.h"
#include "host/Log.h"
#include "platform/Exception.h"
#include "platform/FileDescriptor.h"
#include "platform/LittleEndian.h"
#include "platform/SqlDateTime.h"
#include "platform/WorkerThread.h"

namespace {

// Cannot occur in IDs, addresses, UIDs or module words, so the keys of two
// different accesses never join to the same text.
constexpr char kKeySeparator = '\x1F';

// Rows the writer takes back from the spill file at a time.
constexpr std::size_t kSpillBatch = 1000;

// Most rows the writer commits in one transaction: a commit's page writes
// cost the same for one row as for many, and the bound keeps a
// transaction short.
constexpr std::size_t kMaxBatch = 256;

std::string AccessKeyWord(std::int32_t accessType) {
  switch (accessType) {
    case atCreate:
      return "create";
    case atDelete:
      return "delete";
    case atRead:
      return "read";
    case atWrite:
      return "write";
    default:
      return std::to_string(accessType);
  }
}

constexpr std::string_view kLogTag = "[AccessLog] ";

std::unique_ptr<TAccessLog> globalAccessLog;

void LogWarning(TDBInterface* database, const std::string& message) {
  if (database == nullptr) return;
  if (TBufferedEventLog* log = database->GetLog()) log->Warning(std::string(kLogTag) + message);
}

// A row waiting for the writer, with the journal record that stands for
// it meanwhile (id 0: none) and the attachment of the journal it is in.
struct TQueued {
  TAccessEntry entry;
  std::uint64_t journalId = 0;
  std::uint64_t generation = 0;
};

// Writes the entries in one transaction, and when that is refused each
// alone, so that a row the database refuses fails by itself and the others
// are written. Answers which entries were written.
std::vector<bool> WriteEntries(TDBInterface& database, const std::vector<TAccessEntry>& entries) {
  if (entries.size() > 1) {
    try {
      if (database.AddAccessEntries(entries)) return std::vector<bool>(entries.size(), true);
    } catch (const std::exception&) {
      // Written one by one below, which logs the reason of the row that fails.
    }
  }
  std::vector<bool> written(entries.size(), false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TAccessEntry& e = entries[i];
    try {
      written[i] = database.AddAccessEntry(e.userId, e.ipAddress, e.serverPatId, e.seriesUid, e.module,
                                           e.subModule, e.accessType, e.time);
    } catch (const std::exception& ex) {
      LogWarning(&database, std::string("Unable to write an access row. Message: ") + ex.what());
    }
  }
  return written;
}

using platform::GetLittleEndian;
using platform::PutLittleEndian;

bool WriteAll(int fd, const std::string& bytes, std::int64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* buffer, std::size_t count, std::int64_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The rows beyond the memory bound, oldest first, in an unnamed file of
// this process (it goes with the process; the journal records are what
// survives). Read back in order; emptied once the writer reached its end.
// Not thread-safe: the writer's queue lock guards it.
class TSpillFile {
 public:
  std::size_t Count() const { return count_; }
  std::size_t Journaled() const { return journaled_; }

  // False when the file cannot be made or written.
  bool Put(const TQueued& row, const std::string& folder) {
    if (!fd_ && !Open(folder)) return false;
    std::string payload;
    const TAccessEntry& e = row.entry;
    PutLittleEndian(payload, row.journalId, 8);
    PutLittleEndian(payload, row.generation, 8);
    PutLittleEndian(payload, static_cast<std::uint32_t>(e.accessType), 4);
    std::uint64_t time = 0;
    static_assert(sizeof time == sizeof e.time);
    std::memcpy(&time, &e.time, sizeof time);
    PutLittleEndian(payload, time, 8);
    for (const std::string* text :
         {&e.userId, &e.ipAddress, &e.serverPatId, &e.seriesUid, &e.module, &e.subModule}) {
      PutLittleEndian(payload, text->size(), 4);
      payload += *text;
    }
    std::string bytes;
    PutLittleEndian(bytes, payload.size(), 4);
    bytes += payload;
    if (!WriteAll(fd_.Get(), bytes, writeAt_)) return false;
    writeAt_ += static_cast<std::int64_t>(bytes.size());
    ++count_;
    if (row.journalId != 0) ++journaled_;
    return true;
  }

  // Moves up to `max` rows to the back of `queue`; answers the rows that
  // could not be read back (the file is then given up).
  std::size_t Take(std::size_t max, std::deque<TQueued>& queue) {
    std::string payload;
    for (std::size_t taken = 0; taken < max && count_ > 0; ++taken) {
      char length[4];
      if (!ReadAll(fd_.Get(), length, sizeof length, readAt_)) return GiveUp();
      payload.resize(GetLittleEndian(length, 4));
      if (payload.size() < 28 || !ReadAll(fd_.Get(), payload.data(), payload.size(), readAt_ + 4))
        return GiveUp();
      TQueued row;
      TAccessEntry& e = row.entry;
      const char* p = payload.data();
      const char* end = p + payload.size();
      row.journalId = GetLittleEndian(p, 8);
      row.generation = GetLittleEndian(p + 8, 8);
      e.accessType = static_cast<std::int32_t>(static_cast<std::uint32_t>(GetLittleEndian(p + 16, 4)));
      const std::uint64_t time = GetLittleEndian(p + 20, 8);
      std::memcpy(&e.time, &time, sizeof time);
      p += 28;
      for (std::string* text :
           {&e.userId, &e.ipAddress, &e.serverPatId, &e.seriesUid, &e.module, &e.subModule}) {
        if (end - p < 4) return GiveUp();
        const std::uint64_t size = GetLittleEndian(p, 4);
        p += 4;
        if (static_cast<std::uint64_t>(end - p) < size) return GiveUp();
        text->assign(p, size);
        p += size;
      }
      readAt_ += 4 + static_cast<std::int64_t>(payload.size());
      --count_;
      if (row.journalId != 0) --journaled_;
      queue.push_back(std::move(row));
    }
    if (count_ == 0) Clear();
    return 0;
  }

  void Clear() {
    if (fd_) (void)::ftruncate(fd_.Get(), 0);
    writeAt_ = readAt_ = 0;
    count_ = journaled_ = 0;
  }

 private:
  bool Open(const std::string& folder) {
    std::string dir = folder;
    if (dir.empty()) {
      std::error_code ec;
      dir = std::filesystem::temp_directory_path(ec).string();
      if (ec) dir = "/tmp";
    }
    fd_.Reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd_) return true;
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path = dir + "/accesslog-XXXXXX";
    fd_.Reset(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd_) return false;
    ::unlink(path.c_str());
    return true;
  }

  std::size_t GiveUp() {
    const std::size_t lost = count_;
    Clear();
    fd_.Reset();
    return lost;
  }

  TFileDescriptor fd_;
  std::int64_t writeAt_ = 0;
  std::int64_t readAt_ = 0;
  std::size_t count_ = 0;
  std::size_t journaled_ = 0;
};

}  // namespace

// The queue of rows and the thread that writes them.
struct TAccessLog::TWriter {
  // The embedded database engine runs on the writer's stack, hence the size.
  class TThread : public TWorkerThread {
   public:
    explicit TThread(TAccessLog& owner) : TWorkerThread("AccessLog", 4 * 1024 * 1024), owner_(owner) {}
    ~TThread() override {
      Terminate();
      WaitFor();
    }

   protected:
    void Execute() override { owner_.RunWriter(); }

   private:
    TAccessLog& owner_;
  };

  // Guards everything below but `thread`, which only StartWriter and
  // StopWriter touch (under `control`).
  mutable std::mutex mutex;
  std::condition_variable work;          // the writer: rows, a stop
  mutable std::condition_variable done;  // readers at the barrier: rows written
  std::deque<TQueued> queue;             // in memory, at most kMaxQueued
  TSpillFile spill;                      // behind `queue`: the newer rows
  std::string spillFolder;
  bool accepting = false;  // AddAccess queues instead of writing
  bool ending = false;     // the writer ends once the queue is empty or `deadline` passed
  std::chrono::steady_clock::time_point deadline{};
  bool spillLogged = false;  // until the spill file is empty again
  // Rows queued, and rows the writer is done with (written, failed or
  // dropped), ever: the read barrier waits for the second to reach the
  // first as it was when the read began.
  std::uint64_t queuedCount = 0;
  std::uint64_t doneCount = 0;
  std::size_t readers = 0;  // waiting at the barrier: the writer gathers no longer

  // Serialises StartWriter and StopWriter.
  std::mutex control;
  std::unique_ptr<TThread> thread;
};

TAccessLog::TAccessLog(TDayClock clock, std::size_t maxQueued, std::chrono::milliseconds gather)
    : clock_(std::move(clock)),
      maxQueued_(std::max<std::size_t>(maxQueued, 1)),
      gather_(gather),
      writer_(std::make_unique<TWriter>()) {
  if (!clock_) clock_ = [] { return platform::NowLocalDayCount(); };
}

TAccessLog::~TAccessLog() { (void)StopWriter(std::chrono::milliseconds(0)); }

void TAccessLog::SetDBInterface(TDBInterface* database) {
  std::scoped_lock lock(writeLock_);
  database_.store(database);
}

void TAccessLog::SetJournal(TAccessJournal* journal) {
  std::unique_lock hold(journalLock_);
  journal_ = journal;
  ++journalGeneration_;
  durableThrough_.store(0);
  // Tickets count within one journal only.
  std::scoped_lock lock(lock_);
  for (TAccessItem& item : items_) item.Ticket = 0;
}

void TAccessLog::SetSpillFolder(const std::string& folder) {
  std::scoped_lock lock(writer_->mutex);
  writer_->spillFolder = folder;
}

void TAccessLog::StartWriter() {
  TWriter& w = *writer_;
  std::scoped_lock control(w.control);
  if (w.thread) return;
  {
    std::scoped_lock lock(w.mutex);
    w.ending = false;
  }
  w.thread = std::make_unique<TWriter::TThread>(*this);
  w.thread->Resume();
  std::scoped_lock lock(w.mutex);
  w.accepting = true;
}

std::size_t TAccessLog::StopWriter(std::chrono::milliseconds within) {
  TWriter& w = *writer_;
  std::scoped_lock control(w.control);
  if (!w.thread) return 0;
  {
    std::scoped_lock lock(w.mutex);
    w.accepting = false;
    w.ending = true;
    w.deadline = std::chrono::steady_clock::now() + within;
  }
  w.work.notify_all();
  w.thread.reset();
  std::size_t dropped = 0;
  std::size_t journaled = 0;
  {
    std::scoped_lock lock(w.mutex);
    dropped = w.queue.size() + w.spill.Count();
    journaled = w.spill.Journaled();
    for (const TQueued& row : w.queue)
      if (row.journalId != 0) ++journaled;
    w.queue.clear();
    w.spill.Clear();
    w.spillLogged = false;
    w.doneCount = w.queuedCount;
  }
  w.done.notify_all();
  if (dropped > 0 && journaled == 0) {
    LogWarning(database_.load(), "Stopped before " + std::to_string(dropped) +
                                     " access rows were written; they are not recorded.");
  } else if (dropped > 0) {
    LogWarning(database_.load(), "Stopped before " + std::to_string(dropped) +
                                     " access rows were written; the next start writes the " +
                                     std::to_string(journaled) + " of them that the redo journal holds.");
  }
  return dropped;
}

size_t TAccessLog::Queued() const {
  std::scoped_lock lock(writer_->mutex);
  return writer_->queue.size() + writer_->spill.Count();
}

size_t TAccessLog::Spilled() const {
  std::scoped_lock lock(writer_->mutex);
  return writer_->spill.Count();
}

bool TAccessLog::WaitWritten(std::chrono::milliseconds limit) const {
  TWriter& w = *writer_;
  std::unique_lock lock(w.mutex);
  const std::uint64_t target = w.queuedCount;
  if (w.doneCount >= target) return true;
  ++w.readers;
  w.work.notify_all();
  const bool written = w.done.wait_for(lock, limit, [&] { return w.doneCount >= target; });
  --w.readers;
  return written;
}

void TAccessLog::RunWriter() {
  // An access row depends on no stored object's rows: it need not wait for
  // those still being committed.
  const TDBInterface::TReadBarrierExempt exempt;
  TWriter& w = *writer_;
  std::unique_lock lock(w.mutex);
  for (;;) {
    w.work.wait(lock, [&] { return w.ending || !w.queue.empty() || w.spill.Count() > 0; });
    if (w.queue.empty() && w.spill.Count() > 0) {
      if (const std::size_t lost = w.spill.Take(std::min(kSpillBatch, maxQueued_), w.queue); lost > 0) {
        w.doneCount += lost;
        lock.unlock();
        w.done.notify_all();
        LogWarning(database_.load(), "Unable to read " + std::to_string(lost) +
                                         " access rows back from the spill file; the next start writes "
                                         "those that the redo journal holds.");
        lock.lock();
        continue;
      }
      if (w.spill.Count() == 0) w.spillLogged = false;
    }
    if (w.queue.empty() || (w.ending && std::chrono::steady_clock::now() >= w.deadline)) return;
    // More rows share the commit: gather them unless a reader waits, a stop
    // came, or a full batch is there already.
    auto gathered = [&] {
      return w.ending || w.readers > 0 || w.queue.size() + w.spill.Count() >= kMaxBatch;
    };
    if (!gathered()) {
      (void)w.work.wait_until(lock, std::chrono::steady_clock::now() + gather_, gathered);
      if (w.ending && std::chrono::steady_clock::now() >= w.deadline) return;
    }
    // Every row queued now, up to the bound, in one transaction.
    const std::size_t take = std::min(w.queue.size(), kMaxBatch);
    std::vector<TAccessEntry> entries;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> records;  // journal id, generation
    entries.reserve(take);
    records.reserve(take);
    for (std::size_t i = 0; i < take; ++i) {
      TQueued& row = w.queue.front();
      entries.push_back(std::move(row.entry));
      records.emplace_back(row.journalId, row.generation);
      w.queue.pop_front();
    }
    lock.unlock();
    std::vector<bool> written(entries.size(), false);
    {
      std::scoped_lock write(writeLock_);
      if (TDBInterface* database = database_.load()) written = WriteEntries(*database, entries);
    }
    // A row not written keeps its record: the next start tries again. A
    // record goes only after the commit that wrote its row.
    if (std::find(written.begin(), written.end(), true) != written.end()) {
      std::shared_lock hold(journalLock_);
      for (std::size_t i = 0; i < records.size(); ++i) {
        const auto [journalId, generation] = records[i];
        if (written[i] && journalId != 0 && journal_ != nullptr && journalGeneration_ == generation)
          journal_->Retire(journalId);
      }
    }
    lock.lock();
    w.doneCount += entries.size();
    w.done.notify_all();
  }
}

size_t TAccessLog::Count() const {
  std::scoped_lock lock(lock_);
  return items_.size();
}

void TAccessLog::Expire(double now) {
  if (items_.empty() || now - items_.front().Time <= kPurgeDays) return;
  while (!items_.empty() && now - items_.front().Time > kKeepDays) {
    keys_.erase(items_.front().Key);
    items_.pop_front();
  }
}

void TAccessLog::WaitDurable(TAccessJournal& journal, std::uint64_t ticket) {
  if (ticket == 0 || ticket <= durableThrough_.load()) return;
  if (!journal.WaitDurable(ticket)) {
    LogWarning(database_.load(),
               "Unable to flush the journal record of an access; it is recorded once its row is written.");
    return;
  }
  std::uint64_t known = durableThrough_.load();
  while (known < ticket && !durableThrough_.compare_exchange_weak(known, ticket)) {
  }
}

void TAccessLog::AddAccess(const std::string& userId, const std::string& ipAddress,
                           const std::string& serverPatId, const std::string& seriesUid,
                           const std::string& module, const std::string& subModule, std::int32_t accessType) {
  TDBInterface* database = database_.load();
  if (database == nullptr) return;

  std::string key;
  key.reserve(serverPatId.size() + seriesUid.size() + userId.size() + ipAddress.size() + module.size() +
              subModule.size() + 16);
  for (const std::string* part : {&serverPatId, &seriesUid, &userId, &ipAddress, &module, &subModule}) {
    key += *part;
    key += kKeySeparator;
  }
  key += AccessKeyWord(accessType);

  // The common case, a repeated access whose record is durable (or that
  // needs none), takes no lock but the entries' own.
  {
    std::scoped_lock lock(lock_);
    if (auto found = keys_.find(key);
        found != keys_.end() && found->second->Ticket <= durableThrough_.load()) {
      Expire(clock_());
      return;
    }
  }

  TWriter& w = *writer_;
  std::shared_lock journalHold(journalLock_);
  bool queueing = false;
  {
    std::scoped_lock lock(w.mutex);
    queueing = w.accepting;
  }
  // Only a row that waits for the writer needs a record: one written here
  // is committed before the answer.
  TAccessJournal* journal = queueing ? journal_ : nullptr;

  bool write = false;
  std::uint64_t earlier = 0;  // the ticket of the same access recorded before
  TQueued row;
  TAccessJournal::TTicket ticket;
  {
    std::scoped_lock lock(lock_);
    const double now = clock_();
    if (auto found = keys_.find(key); found != keys_.end()) {
      earlier = found->second->Ticket;
    } else {
      TAccessItem& item = items_.emplace_back(TAccessItem{std::move(key), now, 0});
      keys_.emplace(item.Key, &item);
      row.entry = TAccessEntry{userId, ipAddress, serverPatId, seriesUid, module, subModule, accessType, now};
      // Appended under the lock, so that a caller that finds the entry
      // finds its ticket too; the flush waits until the lock is left.
      if (journal != nullptr) ticket = journal->Record(row.entry);
      item.Ticket = ticket.ticket;
      write = true;
    }
    Expire(now);
  }
  if (!write) {
    // Recorded by another caller that may not have its flush yet: this
    // answer waits for the same one.
    if (journal != nullptr) WaitDurable(*journal, earlier);
    return;
  }
  if (ticket.ticket != 0) {
    row.journalId = ticket.id;
    row.generation = journalGeneration_;
  } else if (journal != nullptr) {
    LogWarning(database,
               "Unable to write the journal record of an access; it is recorded once its row is written.");
  }
  {
    std::unique_lock lock(w.mutex);
    if (w.accepting) {
      bool spillFailed = false;
      bool spillStarted = false;
      if (w.queue.size() >= maxQueued_ || w.spill.Count() > 0) {
        if (w.spill.Put(row, w.spillFolder)) {
          spillStarted = !w.spillLogged;
          w.spillLogged = true;
        } else {
          // Memory over the bound rather than an access lost.
          spillFailed = true;
          w.queue.push_back(std::move(row));
        }
      } else {
        w.queue.push_back(std::move(row));
      }
      ++w.queuedCount;
      lock.unlock();
      w.work.notify_one();
      if (spillStarted) {
        LogWarning(database, std::to_string(maxQueued_) +
                                 " access rows wait to be written; further rows wait in a file until they "
                                 "are.");
      }
      if (spillFailed)
        LogWarning(database, "Unable to write an access row to the spill file; it waits in memory.");
      if (ticket.ticket != 0) WaitDurable(*journal, ticket.ticket);
      return;
    }
  }
  // The writer stopped meanwhile: the row is written here.
  const TAccessEntry& e = row.entry;
  const bool written = database->AddAccessEntry(e.userId, e.ipAddress, e.serverPatId, e.seriesUid, e.module,
                                                e.subModule, e.accessType, e.time);
  if (written && ticket.ticket != 0) journal->Retire(ticket.id);
}

TAccessLog& GlobalAccessLog() {
  if (!globalAccessLog) throw Exception("The access log has not been created.");
  return *globalAccessLog;
}

void CreateGlobalAccessLog() {
  if (!globalAccessLog) globalAccessLog = std::make_unique<TAccessLog>();
}

void DestroyGlobalAccessLog() { globalAccessLog.reset(); }

void WaitForAccessRows() {
  if (globalAccessLog) (void)globalAccessLog->WaitWritten(TAccessLog::kReadWait);
}

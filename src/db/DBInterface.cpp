#include "db/DBInterface.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "db/DicomServerDB.h"
#include "db/RowItems.h"
#include "db/detail/IndexStatistics.h"
#include "db/detail/PairLease.h"
#include "host/Translator.h"
#include "platform/Digest.h"
#include "platform/Text.h"
#include "platform/WorkerThread.h"

using archive::detail::Column;
using archive::detail::StoredTime;

namespace {

constexpr std::array<std::string_view, 4> kAccessTypeNames = {"Create", "Delete", "Read", "Write"};

using platform::UpperAscii;

}  // namespace

std::string_view AccessTypeName(std::int32_t accessType) {
  if (accessType < 1 || accessType > static_cast<std::int32_t>(kAccessTypeNames.size())) return {};
  return kAccessTypeNames[static_cast<size_t>(accessType - 1)];
}

std::string SHA1Hex(std::string_view text) {
  return StrToHexStr(TDigest::Of(TDigestKind::Sha1, text).View());
}

// Units waiting for CommitInGroup, and whether a thread is writing a group.
struct TDBInterface::TCommitGroup {
  std::mutex mutex;  // guards waiting, writing, sharedCommits and every waiting unit's answer
  std::condition_variable done;
  std::vector<TWriteUnit*> waiting;
  bool writing = false;
  std::uint64_t sharedCommits = 0;
};

namespace {

// Reads of this thread skip the read barrier while above 0.
thread_local int barrierExemptDepth = 0;
// The keyed read in force on this thread, or nullptr.
thread_local TKeyedRead* currentKeyedRead = nullptr;

}  // namespace

TDBInterface::TReadBarrierExempt::TReadBarrierExempt() { ++barrierExemptDepth; }
TDBInterface::TReadBarrierExempt::~TReadBarrierExempt() { --barrierExemptDepth; }

// The units handed to the committer, the committer thread, and the two
// counters of the read barrier.
struct TDBInterface::TDeferredCommits {
  struct TEntry {
    std::unique_ptr<TDeferredUnit> unit;
    std::uint64_t seq = 0;
    std::chrono::steady_clock::time_point at;
    std::int64_t bytes = 0;
    TReadKeys keys;  // empty: every read waits for the unit
  };

  // The thread writing the units; the embedded database engine runs on its
  // stack, hence the size.
  class TThread : public TWorkerThread {
   public:
    explicit TThread(TDeferredCommits& owner)
        : TWorkerThread("RowCommitter", 4 * 1024 * 1024), owner_(owner) {}
    ~TThread() override {
      Terminate();
      WaitFor();
    }

   protected:
    void Execute() override { owner_.Run(); }

   private:
    TDeferredCommits& owner_;
  };

  explicit TDeferredCommits(TDBInterface& db) : db(db) {}

  TDBInterface& db;
  // Guards everything below but the atomics, which change only under it.
  mutable std::mutex mutex;
  std::condition_variable work;               // the committer: units, a stop
  mutable std::condition_variable committed;  // readers at the barrier
  TDeferredCommitSettings settings;
  bool accepting = false;
  bool ending = false;          // the committer ends once its transaction is done
  std::deque<TEntry> queue;     // waiting, in the order handed over
  std::vector<TEntry> writing;  // the transaction in progress
  std::int64_t bytes = 0;       // of queue and writing
  std::chrono::steady_clock::time_point retryAt{};
  std::chrono::milliseconds backoff{0};
  std::chrono::steady_clock::time_point lastFailureLog{};
  bool failing = false;
  std::chrono::steady_clock::time_point lastReadWaitLog{};
  bool readWaitLogged = false;
  std::unique_ptr<TThread> thread;
  // The highest sequence number someone waits for (a reader at the
  // barrier, a writer for a hold): units up to it are committed without
  // gathering more.
  std::uint64_t readTarget = 0;
  // The barrier: the sequence number of the last unit handed over, and the
  // one up to which every unit is committed (or dropped).
  std::atomic<std::uint64_t> acknowledged{0};
  std::atomic<std::uint64_t> committedThrough{0};

  // mutex held.
  void UpdateWatermark() {
    std::uint64_t oldest = acknowledged.load() + 1;
    for (const TEntry& entry : writing) oldest = std::min(oldest, entry.seq);
    if (!queue.empty()) oldest = std::min(oldest, queue.front().seq);
    committedThrough.store(oldest - 1);
    committed.notify_all();
  }

  // mutex held. The last unit up to `through` still uncommitted that a
  // read of `keys` could see (it shares a key, or names none); 0 when none.
  std::uint64_t LastSeenBy(const TReadKeys& keys, std::uint64_t through) const {
    std::uint64_t last = 0;
    const auto consider = [&](const TEntry& entry) {
      if (entry.seq <= through && entry.seq > last && (entry.keys.Empty() || entry.keys.Shares(keys)))
        last = entry.seq;
    };
    for (const TEntry& entry : writing) consider(entry);
    for (const TEntry& entry : queue) consider(entry);
    return last;
  }

  // mutex held. True when someone waits for the front unit: gathering
  // more would only lengthen the wait.
  bool ReaderWaits() const { return !queue.empty() && queue.front().seq <= readTarget; }

  // mutex held. Units up to `through` are written without gathering more.
  void Hurry(std::uint64_t through) {
    if (through <= readTarget) return;
    readTarget = through;
    work.notify_all();
  }

  bool Due(std::chrono::steady_clock::time_point now) const {
    return queue.size() >= settings.maxPerCommit || now >= queue.front().at + settings.gather || ending ||
           !accepting || ReaderWaits();
  }

  void Run() {
    const TReadBarrierExempt exempt;
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return ending || !queue.empty(); });
      // Asked to end: what is left is the stop's to drop.
      if (ending) return;
      auto now = std::chrono::steady_clock::now();
      if (now < retryAt) {
        work.wait_until(lock, retryAt, [&] { return ending; });
        continue;
      }
      if (!Due(now)) {
        // Gathers more units for the same transaction, shortly.
        work.wait_until(lock, queue.front().at + settings.gather, [&] {
          return queue.size() >= settings.maxPerCommit || ending || !accepting || ReaderWaits();
        });
        continue;
      }
      const std::size_t take = std::min(queue.size(), std::max<std::size_t>(settings.maxPerCommit, 1));
      for (std::size_t i = 0; i < take; ++i) {
        writing.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      lock.unlock();
      const std::vector<bool> done = Write();
      lock.lock();
      std::vector<TEntry> finished;
      std::vector<TEntry> failed;
      for (std::size_t i = 0; i < writing.size(); ++i) {
        (done[i] ? finished : failed).push_back(std::move(writing[i]));
      }
      writing.clear();
      // Failed units go back to the front, in their order: nothing
      // acknowledged is dropped while the process runs.
      for (auto it = failed.rbegin(); it != failed.rend(); ++it) queue.push_front(std::move(*it));
      for (const TEntry& entry : finished) bytes -= entry.bytes;
      UpdateWatermark();
      now = std::chrono::steady_clock::now();
      if (!failed.empty()) {
        backoff = backoff.count() == 0 ? settings.firstRetry : std::min(backoff * 2, settings.maxRetry);
        retryAt = now + backoff;
        if (!failing || now - lastFailureLog >= settings.failureLogInterval) {
          lastFailureLog = now;
          db.Log(etError, "Unable to commit the rows of " + std::to_string(failed.size()) +
                              " stored objects; they stay pending and are tried again. Objects pending: " +
                              std::to_string(queue.size()) + ".");
        }
        failing = true;
      } else if (failing) {
        failing = false;
        backoff = std::chrono::milliseconds(0);
        retryAt = {};
        db.Log(etInfo, "The rows of stored objects are committed again. Objects pending: " +
                           std::to_string(queue.size()) + ".");
      }
      lock.unlock();
      for (TEntry& entry : finished) {
        try {
          entry.unit->Committed();
        } catch (const std::exception& e) {
          db.Log(etError, std::string("Exception after the commit of stored objects. Message: ") + e.what());
        }
        entry.unit.reset();
      }
      finished.clear();
      lock.lock();
    }
  }

  // Writes `writing` in one transaction, else each unit alone; true for
  // each unit whose rows reached the local database.
  std::vector<bool> Write() {
    std::vector<TWriteUnit*> units;
    for (TEntry& entry : writing) units.push_back(&entry.unit->Unit());
    try {
      TWriteUnit::WriteGroup(db, units);
    } catch (const std::exception& e) {
      db.Log(etError,
             std::string("Exception while committing the rows of stored objects. Message: ") + e.what());
    }
    std::vector<bool> done;
    for (const TWriteUnit* unit : units) done.push_back(unit->Stored());
    return done;
  }
};

TDBInterface::TDBInterface(const TReplicationFrontFactory& makeFront)
    : TCommonDBInterface(makeFront),
      group_(std::make_unique<TCommitGroup>()),
      deferred_(std::make_unique<TDeferredCommits>(*this)),
      statistics_(std::make_unique<TIndexStatistics>(*this)) {}

TDBInterface::~TDBInterface() {
  StopIndexStatistics();
  (void)StopDeferredCommits(std::chrono::milliseconds(0));
}

void TDBInterface::SetUserNotifier(TDataChangeReceiver* notifier) { notifier_.store(notifier); }

// ------------------------------------------------------------- row writes

bool TDBInterface::StoredLocally(std::string_view table, const TBaseDataset& row) const {
  if (row.GetCount() < 2) return false;
  const std::string id = row.GetItem(0).GetAsString();
  const std::string hash = row.GetItem(1).GetAsString();
  if (id.empty() || hash.empty()) return false;
  try {
    return TCommonDBInterface::LocalDB().RecordExists(table, {"ID", "HASH"}, {id, hash});
  } catch (const ELocalDBException&) {
    // Asked after a failed write: a row that cannot be seen is not
    // announced, and the write has already answered its failure.
    return false;
  }
}

bool TDBInterface::GoneLocally(std::string_view table, const std::string& id) const {
  try {
    return !TCommonDBInterface::LocalDB().RecordExists(table, {"ID"}, {id});
  } catch (const ELocalDBException&) {
    return false;
  }
}

void TDBInterface::Announce(TDataChangeKind kind, const TRepDataset& row) const {
  if (TDataChangeReceiver* notifier = notifier_.load()) notifier->DataChanged(kind, row);
}

bool TDBInterface::InsertDataset(std::string_view table, TRepDataset& row) {
  std::string ignored;
  return InsertDataset(table, row, ignored);
}

bool TDBInterface::InsertDataset(std::string_view table, TRepDataset& row, std::string& errorText) {
  const bool written = Front().InsertDatasetWithError(table, row, errorText);
  // A row that reached the local database but not the peers exists; one the
  // local database refused does not and must not be announced.
  if (written || StoredLocally(table, row)) Announce(dckInsert, row);
  return written;
}

bool TDBInterface::UpdateDataset(std::string_view table, TRepDataset& row) {
  const bool written = Front().UpdateDataset(table, row);
  if (written || StoredLocally(table, row)) Announce(dckUpdate, row);
  return written;
}

bool TDBInterface::DeleteDataset(std::string_view table, const std::string& id) {
  // Handlers read the row while they are told, so it must still exist.
  if (TDataChangeReceiver* notifier = notifier_.load()) notifier->DataDeleted(table, id);
  return Front().DeleteDataset(table, id);
}

void TWriteUnit::Insert(std::string_view table, TRepDataset& row) {
  TUnitWrite& write = writes_.emplace_back();
  write.Kind = TUnitWrite::TKind::Insert;
  write.Table = std::string(table);
  write.Row = &row;
  rows_.push_back(&row);
}

TRepDataset& TWriteUnit::Insert(std::string_view table, std::unique_ptr<TRepDataset> row) {
  TRepDataset& added = *row;
  owned_.push_back(std::move(row));
  Insert(table, added);
  return added;
}

void TWriteUnit::Update(std::string_view table, TRepDataset& row, std::vector<std::string> keptColumns) {
  TUnitWrite& write = writes_.emplace_back();
  write.Kind = TUnitWrite::TKind::Update;
  write.Table = std::string(table);
  write.Row = &row;
  write.KeptColumns = std::move(keptColumns);
  rows_.push_back(&row);
}

void TWriteUnit::Delete(std::string_view table, const std::string& id) {
  TUnitWrite& write = writes_.emplace_back();
  write.Kind = TUnitWrite::TKind::Delete;
  write.Table = std::string(table);
  write.Id = id;
  rows_.push_back(nullptr);
}

bool TWriteUnit::Inserts(std::string_view table, const std::string& id) const {
  for (const TUnitWrite& write : writes_) {
    if (write.Kind == TUnitWrite::TKind::Insert &&
        platform::UpperAscii(write.Table) == platform::UpperAscii(table) &&
        write.Row->GetItem(0).GetAsString() == id)
      return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> TWriteUnit::InsertedRows() const {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const TUnitWrite& write : writes_) {
    if (write.Kind == TUnitWrite::TKind::Insert)
      rows.emplace_back(write.Table, write.Row->GetItem(0).GetAsString());
  }
  return rows;
}

bool TWriteUnit::Commit() {
  stored_ = false;
  if (writes_.empty()) return true;
  if (TDataChangeReceiver* notifier = db_->notifier_.load()) {
    for (const TUnitWrite& write : writes_) {
      if (write.Kind == TUnitWrite::TKind::Delete) notifier->DataDeleted(write.Table, write.Id);
    }
  }
  const bool written = db_->Front().WriteUnit(writes_);
  // As with single rows: a unit that reached the local database but not
  // the peers exists and is announced; one the database refused is not.
  const TUnitWrite& last = writes_.back();
  stored_ = written || (last.Kind == TUnitWrite::TKind::Delete ? db_->GoneLocally(last.Table, last.Id)
                                                               : db_->StoredLocally(last.Table, *last.Row));
  if (stored_) Announce();
  return written;
}

bool TWriteUnit::DeletesRows() const {
  return std::any_of(writes_.begin(), writes_.end(),
                     [](const TUnitWrite& write) { return write.Kind == TUnitWrite::TKind::Delete; });
}

void TWriteUnit::Announce() const {
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    if (writes_[i].Kind == TUnitWrite::TKind::Delete) continue;
    db_->Announce(writes_[i].Kind == TUnitWrite::TKind::Insert ? dckInsert : dckUpdate, *rows_[i]);
  }
}

bool TWriteUnit::CommitInGroup() {
  stored_ = false;
  if (writes_.empty()) return true;
  if (DeletesRows()) return Commit();
  TDBInterface::TCommitGroup& group = *db_->group_;
  std::unique_lock lock(group.mutex);
  groupDone_ = false;
  group.waiting.push_back(this);
  group.done.wait(lock, [&] { return groupDone_ || !group.writing; });
  if (groupDone_) return groupWritten_;
  // This thread writes the group: its own unit first, then those waiting
  // longest.
  group.writing = true;
  std::vector<TWriteUnit*> units{this};
  std::erase(group.waiting, this);
  const std::size_t taken = std::min(group.waiting.size(), kMaxGroupUnits - 1);
  units.insert(units.end(), group.waiting.begin(),
               group.waiting.begin() + static_cast<std::ptrdiff_t>(taken));
  group.waiting.erase(group.waiting.begin(), group.waiting.begin() + static_cast<std::ptrdiff_t>(taken));
  lock.unlock();
  WriteGroup(*db_, units);
  lock.lock();
  if (units.size() > 1) ++group.sharedCommits;
  for (TWriteUnit* unit : units) unit->groupDone_ = true;
  group.writing = false;
  group.done.notify_all();
  return groupWritten_;
}

void TWriteUnit::WriteGroup(TDBInterface& db, const std::vector<TWriteUnit*>& units) {
  // The answers are set here without the group's mutex: the waiting
  // threads read them only after groupDone_, which is set under it.
  if (units.size() == 1) {
    units[0]->groupWritten_ = units[0]->Commit();
    return;
  }
  std::vector<TUnitWrite> writes;
  for (const TWriteUnit* unit : units)
    writes.insert(writes.end(), unit->writes_.begin(), unit->writes_.end());
  const bool written = db.Front().WriteUnit(writes);
  // One transaction: the last row tells whether all reached the local
  // database (a failed push leaves them there, as with a single unit).
  const TUnitWrite& last = writes.back();
  if (written || db.StoredLocally(last.Table, *last.Row)) {
    for (TWriteUnit* unit : units) {
      unit->stored_ = true;
      unit->groupWritten_ = written;
      unit->Announce();
    }
    return;
  }
  for (TWriteUnit* unit : units) unit->groupWritten_ = unit->Commit();
}

std::uint64_t TDBInterface::SharedUnitCommits() const {
  std::scoped_lock lock(group_->mutex);
  return group_->sharedCommits;
}

void TDBInterface::StartDeferredCommits(const TDeferredCommitSettings& settings) {
  TDeferredCommits& d = *deferred_;
  std::scoped_lock lock(d.mutex);
  if (d.thread) return;
  d.settings = settings;
  if (d.settings.maxPerCommit == 0) d.settings.maxPerCommit = 1;
  d.ending = false;
  d.thread = std::make_unique<TDeferredCommits::TThread>(d);
  d.thread->Resume();
  d.accepting = true;
}

std::size_t TDBInterface::StopDeferredCommits(std::chrono::milliseconds within) {
  TDeferredCommits& d = *deferred_;
  std::unique_ptr<TDeferredCommits::TThread> thread;
  std::deque<TDeferredCommits::TEntry> dropped;
  {
    std::unique_lock lock(d.mutex);
    if (!d.thread) return 0;
    d.accepting = false;
    d.work.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + within;
    // Commits what it can meanwhile, retries included.
    d.committed.wait_until(lock, deadline, [&] { return d.queue.empty() && d.writing.empty(); });
    d.ending = true;
    dropped = std::move(d.queue);
    d.queue.clear();
    for (const auto& entry : dropped) d.bytes -= entry.bytes;
    d.work.notify_all();
    thread = std::move(d.thread);
  }
  // Ends after the transaction in progress, if any; what it could not
  // write comes back to the queue.
  thread.reset();
  {
    std::scoped_lock lock(d.mutex);
    for (auto& entry : d.queue) {
      d.bytes -= entry.bytes;
      dropped.push_back(std::move(entry));
    }
    d.queue.clear();
    d.UpdateWatermark();
  }
  if (!dropped.empty()) {
    Log(etWarning, "Stopped with the rows of " + std::to_string(dropped.size()) +
                       " stored objects uncommitted; the next start files them from their redo records.");
  }
  return dropped.size();
}

bool TDBInterface::DeferringCommits() const {
  std::scoped_lock lock(deferred_->mutex);
  return deferred_->accepting;
}

bool TDBInterface::DeferCommit(std::unique_ptr<TDeferredUnit>& unit) {
  TDeferredCommits& d = *deferred_;
  TReadKeys keys = unit ? unit->ReadKeys() : TReadKeys();
  std::scoped_lock lock(d.mutex);
  if (!d.accepting || !unit) return false;
  TDeferredCommits::TEntry& entry = d.queue.emplace_back();
  entry.keys = std::move(keys);
  entry.bytes = std::max<std::int64_t>(unit->Bytes(), 0);
  entry.unit = std::move(unit);
  entry.at = std::chrono::steady_clock::now();
  entry.seq = d.acknowledged.load() + 1;
  d.bytes += entry.bytes;
  d.acknowledged.store(entry.seq);
  if (d.queue.size() == 1 || d.queue.size() >= d.settings.maxPerCommit) d.work.notify_all();
  return true;
}

bool TDBInterface::DeferredBacklogFull(std::string& reason) const {
  const TDeferredCommits& d = *deferred_;
  std::scoped_lock lock(d.mutex);
  if (!d.thread) return false;
  const std::size_t count = d.queue.size() + d.writing.size();
  if (count == 0) return false;
  const TDeferredCommitSettings& limits = d.settings;
  if (count >= limits.backlogObjects) {
    reason = std::to_string(count) + " stored objects wait for their rows to be committed (bound " +
             std::to_string(limits.backlogObjects) + ")";
    return true;
  }
  if (d.bytes >= limits.backlogBytes) {
    reason = "the stored objects that wait for their rows to be committed hold " +
             std::to_string(d.bytes >> 20) + " MB (bound " + std::to_string(limits.backlogBytes >> 20) +
             " MB)";
    return true;
  }
  auto oldest = std::chrono::steady_clock::time_point::max();
  for (const auto& entry : d.writing) oldest = std::min(oldest, entry.at);
  if (!d.queue.empty()) oldest = std::min(oldest, d.queue.front().at);
  const auto age =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - oldest);
  if (age >= limits.backlogAge) {
    reason = "the oldest stored object has waited " + std::to_string(age.count() / 1000) +
             " s for its rows to be committed (bound " + std::to_string(limits.backlogAge.count() / 1000) +
             " s)";
    return true;
  }
  return false;
}

void TDBInterface::HurryDeferredCommits() {
  TDeferredCommits& d = *deferred_;
  const std::uint64_t through = d.acknowledged.load();
  if (d.committedThrough.load() >= through) return;
  std::scoped_lock lock(d.mutex);
  d.Hurry(through);
}

std::size_t TDBInterface::PendingUnits() const {
  const TDeferredCommits& d = *deferred_;
  std::scoped_lock lock(d.mutex);
  return d.queue.size() + d.writing.size();
}

void TDBInterface::WaitForAcknowledged() const {
  // A read made while this thread holds a pair (inside a row callback)
  // belongs to a read that began earlier and passed the barrier then;
  // waiting here could wait for a committer that waits for that pair.
  if (barrierExemptDepth > 0 || archive::detail::TPairLease::Held()) return;
  TDeferredCommits& d = *deferred_;
  const TKeyedRead* keyed =
      currentKeyedRead != nullptr && &currentKeyedRead->db_ == this ? currentKeyedRead : nullptr;
  const std::uint64_t target = keyed != nullptr ? keyed->through_ : d.acknowledged.load();
  if (d.committedThrough.load() >= target) return;
  std::unique_lock lock(d.mutex);
  bool waited = false;
  if (keyed == nullptr || keyed->keys_.Empty()) {
    d.Hurry(target);
    waited =
        d.committed.wait_for(lock, d.settings.readWait, [&] { return d.committedThrough.load() >= target; });
  } else {
    // Units commit in the order handed over, so the last one the read can
    // see is the one to hurry; it is seen committed when no unit up to it
    // that the read can see is left (one that failed waits at the front).
    const std::uint64_t through = d.LastSeenBy(keyed->keys_, target);
    if (through == 0) return;
    d.Hurry(through);
    waited = d.committed.wait_for(lock, d.settings.readWait, [&] {
      return d.committedThrough.load() >= through || d.LastSeenBy(keyed->keys_, through) == 0;
    });
  }
  if (waited) return;
  // Rows that cannot be committed (the database away) must not stop every
  // reader for good; the reader goes on, and the log says so now and then.
  const auto now = std::chrono::steady_clock::now();
  if (d.readWaitLogged && now - d.lastReadWaitLog < d.settings.failureLogInterval) return;
  d.readWaitLogged = true;
  d.lastReadWaitLog = now;
  lock.unlock();
  Log(etWarning, "A read went on without the rows of stored objects that are still not committed.");
}

TKeyedRead::TKeyedRead(const TDBInterface& db)
    : db_(db), through_(db.deferred_->acknowledged.load()), outer_(currentKeyedRead) {
  currentKeyedRead = this;
}

TKeyedRead::~TKeyedRead() { currentKeyedRead = outer_; }

bool TKeyedRead::MayWait() const { return db_.deferred_->committedThrough.load() < through_; }

TDicomServerDB& TDBInterface::LocalDB() const {
  WaitForAcknowledged();
  return TCommonDBInterface::LocalDB();
}

bool TDBInterface::RestoreDataset(std::string_view table, const TRepDataset& row) {
  const std::string name = UpperAscii(table);
  const std::string id = row.GetCount() > 0 ? row.GetItem(0).GetAsString() : std::string();
  std::string errorText;
  if (!id.empty() && TCommonDBInterface::LocalDB().InsertDataset(name, row, errorText)) return true;
  Log(etError, "Local restore of dataset failed. Error message: " + errorText + ". Table: " + name +
                   ". Dataset: " + row.GetAsText());
  return false;
}

bool TDBInterface::RestoreTables(const std::vector<TRestoredTable>& tables, std::string& errorText) {
  errorText.clear();
  if (HasReplicationPeers()) {
    errorText = "Restore is only possible while replication has no peers.";
    return false;
  }
  std::vector<TUnitWrite> writes;
  for (const TRestoredTable& table : tables) {
    TUnitWrite& clear = writes.emplace_back();
    clear.Kind = TUnitWrite::TKind::Clear;
    clear.Table = UpperAscii(table.Table);
    for (const std::unique_ptr<TRepDataset>& row : table.Rows) {
      if (!row || row->GetCount() == 0 || row->GetItem(0).GetAsString().empty()) {
        errorText = "A restored row of " + clear.Table + " has no ID.";
        return false;
      }
      TUnitWrite& insert = writes.emplace_back();
      insert.Kind = TUnitWrite::TKind::Insert;
      insert.Table = UpperAscii(table.Table);
      insert.Row = row.get();
      insert.AllColumns = true;
    }
  }
  if (!Connected()) {
    errorText = "The database is not connected.";
    return false;
  }
  if (TCommonDBInterface::LocalDB().WriteUnit(writes, errorText)) return true;
  if (errorText.empty()) errorText = "The database is not connected.";
  Log(etError, "Local restore of tables failed. Error message: " + errorText);
  return false;
}

// ------------------------------------------------------------- queries

std::unique_ptr<TRepDataset> TDBInterface::NewDataset(std::string_view table) const {
  return TCommonDBInterface::LocalDB().NewDataset(table);
}

std::unique_ptr<TRepDataset> TDBInterface::GetDatasetByID(std::string_view table,
                                                          const std::string& id) const {
  return LocalDB().GetDatasetByID(table, id);
}

std::unique_ptr<TBaseDataList> TDBInterface::SelectTable(std::string_view table, int maxRows) const {
  return LocalDB().SelectTable(table, maxRows);
}

std::unique_ptr<TBaseDataList> TDBInterface::OpenSQL(const std::string& sql,
                                                     const std::vector<std::string>& params,
                                                     int maxRows) const {
  return LocalDB().OpenSQL(sql, params, maxRows);
}

std::unique_ptr<TBaseDataList> TDBInterface::OpenSelectSQL(const std::string& sql,
                                                           const std::vector<std::string>& params,
                                                           int maxRows) const {
  return LocalDB().OpenSelectSQL(sql, params, maxRows);
}

std::unique_ptr<TBaseDataList> TDBInterface::OpenSQLParamList(const std::string& sql,
                                                              const std::vector<std::string>* params,
                                                              int maxRows) const {
  return LocalDB().OpenSQLParamList(sql, params, maxRows);
}

void TDBInterface::ForEachRow(const std::string& sql, const std::vector<std::string>& params, int maxRows,
                              const std::function<void(const TBaseDataset&)>& onRow) const {
  LocalDB().ForEachRow(sql, params, maxRows, onRow);
}

std::int64_t TDBInterface::EachRow(const std::string& sql, const std::vector<std::string>* params,
                                   int maxRows, const std::function<bool(const TBaseDataset&)>& onRow) const {
  return LocalDB().EachRow(sql, params, maxRows, onRow);
}

std::unique_ptr<TRepDataset> TDBInterface::SelectFirstByField(std::string_view table, std::string_view column,
                                                              const std::string& value) const {
  return LocalDB().SelectFirstByField(table, column, value);
}

std::unique_ptr<TRepDataset> TDBInterface::SelectFirst(std::string_view table,
                                                       const std::vector<std::string>& columns,
                                                       const std::vector<std::string>& values,
                                                       std::string_view orderBy) const {
  return LocalDB().SelectFirst(table, columns, values, orderBy);
}

std::unique_ptr<TBaseDataList> TDBInterface::SelectWhere(std::string_view table,
                                                         const std::vector<std::string>& columns,
                                                         const std::vector<std::string>& values, int maxRows,
                                                         std::string_view orderBy) const {
  return LocalDB().SelectWhere(table, columns, values, maxRows, orderBy);
}

std::unique_ptr<TBaseDataList> TDBInterface::SelectByField(std::string_view table, std::string_view column,
                                                           const std::string& value, int maxRows,
                                                           std::string_view orderBy) const {
  return LocalDB().SelectByField(table, column, value, maxRows, orderBy);
}

bool TDBInterface::RecordExists(std::string_view table, const std::vector<std::string>& columns,
                                const std::vector<std::string>& values) const {
  return LocalDB().RecordExists(table, columns, values);
}

// ------------------------------------------------------------- sections and pool

std::string TDBInterface::NewRowID() { return Front().LocalDatabase().NewHash(); }

TKeyHolds::THold TDBInterface::HoldKeys(std::vector<std::string> keys) {
  // A key may be held by an answered object whose rows wait for the
  // committer (the first object of a series, for the second): the hold
  // waits for their commit, which then need not wait for more units.
  HurryDeferredCommits();
  return Front().LocalDatabase().HoldKeys(std::move(keys));
}

void TDBInterface::RecountPatient(const std::string& serverPatId) {
  if (!Front().LocalDatabase().RecountPatient(serverPatId))
    throw ELocalDBException("The database is not open.");
}

int TDBInterface::GetMaxConnections() const { return TCustomLocalDatabase::kConnectionCount; }

int TDBInterface::GetConnectionsInUse() const { return TCommonDBInterface::LocalDB().BusyCount(); }

// ------------------------------------------------------------- helpers

std::unique_ptr<TRepDataset> TDBInterface::EmptyRow(std::string_view table, std::string_view errorText) {
  std::unique_ptr<TRepDataset> row = Front().NewDataset(table);
  if (!row) Log(etError, errorText);
  return row;
}

std::string TDBInterface::FirstID(const std::string& sql, const std::vector<std::string>& params) const {
  std::unique_ptr<TBaseDataList> rows = LocalDB().OpenSQL(sql, params, 1);
  if (rows->GetCount() == 0 || rows->GetItem(0).GetCount() == 0) return {};
  return rows->GetItem(0).GetItem(0).GetAsString();
}

// ------------------------------------------------------------- access log

bool TDBInterface::AddAccessEntry(const std::string& userId, const std::string& ipAddress,
                                  const std::string& serverPatId, const std::string& seriesUid,
                                  const std::string& module, const std::string& subModule,
                                  std::int32_t accessType, double time) {
  std::unique_ptr<TRepDataset> row = EmptyRow("ACCESSLIST", "Unable to find database table ACCESSLIST");
  if (!row) return false;
  Column(*row, "userid").SetAsString(userId);
  Column(*row, "useripadr").SetAsString(ipAddress);
  if (!serverPatId.empty()) Column(*row, "serverpatid").SetAsString(serverPatId);
  if (!seriesUid.empty()) Column(*row, "dcm20000e").SetAsString(seriesUid);
  Column(*row, "accessdate").SetAsDateTime(StoredTime(time));
  Column(*row, "module").SetAsString(module);
  Column(*row, "submodule").SetAsString(subModule);
  Column(*row, "accesstype").SetAsInteger(accessType);
  return InsertDataset("ACCESSLIST", *row);
}

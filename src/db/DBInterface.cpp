#include "db/DBInterface.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "db/AccessLog.h"
#include "db/DicomServerDB.h"
#include "db/RowItems.h"
#include "db/detail/IndexStatistics.h"
#include "db/detail/PairLease.h"
#include "db/detail/Schema.h"
#include "host/Translator.h"
#include "platform/Digest.h"
#include "platform/SqlConnection.h"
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
thread_local int unhurriedDepth = 0;
// The keyed read in force on this thread, or nullptr.
thread_local TKeyedRead* currentKeyedRead = nullptr;

}  // namespace

TDBInterface::TReadBarrierExempt::TReadBarrierExempt() { ++barrierExemptDepth; }
TDBInterface::TReadBarrierExempt::~TReadBarrierExempt() { --barrierExemptDepth; }

TDBInterface::TUnhurriedReads::TUnhurriedReads() { ++unhurriedDepth; }
TDBInterface::TUnhurriedReads::~TUnhurriedReads() { --unhurriedDepth; }

// The units handed to the committers, the committer threads, and the two
// counters of the read barrier.
struct TDBInterface::TDeferredCommits {
  struct TEntry {
    std::unique_ptr<TDeferredUnit> unit;
    std::uint64_t seq = 0;
    std::chrono::steady_clock::time_point at;
    std::int64_t bytes = 0;
    TReadKeys keys;  // empty: every read waits for the unit
    std::string orderKey;
  };

  // The thread writing the units of one partition; the embedded database
  // engine runs on its stack, hence the size.
  class TThread : public TWorkerThread {
   public:
    TThread(TDeferredCommits& owner, std::size_t partition)
        : TWorkerThread("RowCommitter", 4 * 1024 * 1024), owner_(owner), partition_(partition) {}
    ~TThread() override {
      Terminate();
      WaitFor();
    }

   protected:
    void Execute() override { owner_.Run(partition_); }

   private:
    TDeferredCommits& owner_;
    std::size_t partition_;
  };

  // The units of one committer: those of the same commit-order key always
  // come here, so that one patient's rows (and the counters they change)
  // are never written by two transactions at once.
  struct TPartition {
    std::deque<TEntry> queue;     // waiting, in the order handed over
    std::vector<TEntry> writing;  // the transaction in progress
    std::chrono::steady_clock::time_point retryAt{};
    std::chrono::milliseconds backoff{0};
    bool failing = false;
    std::unique_ptr<TThread> thread;
  };

  explicit TDeferredCommits(TDBInterface& db) : db(db) {}

  TDBInterface& db;
  // Guards everything below but the atomics, which change only under it.
  mutable std::mutex mutex;
  std::condition_variable work;               // the committers: units, a stop
  mutable std::condition_variable committed;  // readers at the barrier
  TDeferredCommitSettings settings;
  bool accepting = false;
  bool ending = false;                                  // the committers end once their transactions are done
  std::vector<std::unique_ptr<TPartition>> partitions;  // empty while stopped
  std::int64_t bytes = 0;                               // of every queue and writing
  std::chrono::steady_clock::time_point lastFailureLog{};
  std::chrono::steady_clock::time_point lastReadWaitLog{};
  bool readWaitLogged = false;
  // Set once a reader waited readWait in vain while a committer could not
  // commit (the database's disk full, say): readers then go on at once
  // instead of waiting readWait each, until every committer commits again.
  bool readsGoOn = false;
  // Transactions of the committers in progress, and a committer writing
  // with no other beside it. Units that failed are written again that way:
  // a row the units of two partitions both change (the counters of a study
  // that moved to another patient) then meets no concurrent transaction of
  // another committer, so such a conflict cannot fail the same units again
  // and again, as it never could with one committer.
  std::size_t writers = 0;
  std::size_t aloneWanted = 0;
  bool alone = false;
  // The highest sequence number someone waits for (a reader at the
  // barrier, a writer for a hold): units up to it are committed without
  // gathering more.
  std::uint64_t readTarget = 0;
  // Writers waiting for a key hold: the hold may be an answered object's,
  // given back only once its rows are committed, so no unit gathers more
  // while one waits.
  std::size_t holdWaiters = 0;
  // The barrier: the sequence number of the last unit handed over, and the
  // one up to which every unit is committed (or dropped).
  std::atomic<std::uint64_t> acknowledged{0};
  std::atomic<std::uint64_t> committedThrough{0};

  // mutex held.
  std::size_t Pending() const {
    std::size_t count = 0;
    for (const auto& part : partitions) count += part->queue.size() + part->writing.size();
    return count;
  }

  // mutex held.
  bool Idle() const { return Pending() == 0; }

  // mutex held. True while a committer's last commit failed.
  bool AnyFailing() const {
    for (const auto& part : partitions)
      if (part->failing) return true;
    return false;
  }

  // mutex held.
  void UpdateWatermark() {
    std::uint64_t oldest = acknowledged.load() + 1;
    for (const auto& part : partitions) {
      for (const TEntry& entry : part->writing) oldest = std::min(oldest, entry.seq);
      if (!part->queue.empty()) oldest = std::min(oldest, part->queue.front().seq);
    }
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
    for (const auto& part : partitions) {
      for (const TEntry& entry : part->writing) consider(entry);
      for (const TEntry& entry : part->queue) consider(entry);
    }
    return last;
  }

  // mutex held. True when someone waits for the partition's front unit
  // (or may, behind a key hold): gathering more would only lengthen the
  // wait.
  bool ReaderWaits(const TPartition& part) const {
    return !part.queue.empty() && (part.queue.front().seq <= readTarget || holdWaiters > 0);
  }

  // mutex held. Units up to `through` are written without gathering more.
  void Hurry(std::uint64_t through) {
    if (through <= readTarget) return;
    readTarget = through;
    work.notify_all();
  }

  // mutex held (by `lock`). Waits until the committer may write, alone or
  // beside the others; false when asked to end meanwhile.
  bool EnterWrite(std::unique_lock<std::mutex>& lock, bool exclusive) {
    if (exclusive) {
      ++aloneWanted;
      work.wait(lock, [&] { return ending || (writers == 0 && !alone); });
      --aloneWanted;
      if (ending) {
        work.notify_all();
        return false;
      }
      alone = true;
    } else {
      // A committer waiting to write alone goes first.
      work.wait(lock, [&] { return ending || (!alone && aloneWanted == 0); });
      if (ending) return false;
      ++writers;
    }
    return true;
  }

  // mutex held.
  void LeaveWrite(bool exclusive) {
    if (exclusive) {
      alone = false;
    } else {
      --writers;
    }
    work.notify_all();
  }

  bool Due(const TPartition& part, std::chrono::steady_clock::time_point now) const {
    return part.queue.size() >= settings.maxPerCommit || now >= part.queue.front().at + settings.gather ||
           ending || !accepting || ReaderWaits(part);
  }

  void Run(std::size_t index) {
    const TReadBarrierExempt exempt;
    std::unique_lock lock(mutex);
    TPartition& part = *partitions[index];
    for (;;) {
      work.wait(lock, [&] { return ending || !part.queue.empty(); });
      // Asked to end: what is left is the stop's to drop.
      if (ending) return;
      auto now = std::chrono::steady_clock::now();
      if (now < part.retryAt) {
        work.wait_until(lock, part.retryAt, [&] { return ending; });
        continue;
      }
      if (!Due(part, now)) {
        // Gathers more units for the same transaction, shortly.
        work.wait_until(lock, part.queue.front().at + settings.gather, [&] {
          return part.queue.empty() || part.queue.size() >= settings.maxPerCommit || ending || !accepting ||
                 ReaderWaits(part);
        });
        continue;
      }
      // After a failure the units are written with no other committer
      // beside them.
      bool exclusive = part.failing;
      if (!EnterWrite(lock, exclusive)) continue;
      bool entered = true;
      const std::size_t take = std::min(part.queue.size(), std::max<std::size_t>(settings.maxPerCommit, 1));
      for (std::size_t i = 0; i < take; ++i) {
        part.writing.push_back(std::move(part.queue.front()));
        part.queue.pop_front();
      }
      lock.unlock();
      std::vector<bool> done(part.writing.size(), WriteTogether(part.writing));
      if (!done[0] && part.writing.size() > 1) {
        // Each unit alone, so that one the database refuses fails by
        // itself.
        lock.lock();
        if (!exclusive) {
          LeaveWrite(false);
          entered = exclusive = EnterWrite(lock, true);
        }
        lock.unlock();
        if (entered) done = WriteEachAlone(part.writing);
      }
      lock.lock();
      if (entered) LeaveWrite(exclusive);
      std::vector<TEntry> finished;
      std::vector<TEntry> failed;
      for (std::size_t i = 0; i < part.writing.size(); ++i) {
        (done[i] ? finished : failed).push_back(std::move(part.writing[i]));
      }
      part.writing.clear();
      // Failed units go back to the front, in their order: nothing
      // acknowledged is dropped while the process runs.
      for (auto it = failed.rbegin(); it != failed.rend(); ++it) part.queue.push_front(std::move(*it));
      for (const TEntry& entry : finished) bytes -= entry.bytes;
      UpdateWatermark();
      now = std::chrono::steady_clock::now();
      if (!failed.empty()) {
        part.backoff =
            part.backoff.count() == 0 ? settings.firstRetry : std::min(part.backoff * 2, settings.maxRetry);
        part.retryAt = now + part.backoff;
        if (!part.failing || now - lastFailureLog >= settings.failureLogInterval) {
          lastFailureLog = now;
          db.Log(etError, "Unable to commit the rows of " + std::to_string(failed.size()) +
                              " stored objects; they stay pending and are tried again. Objects pending: " +
                              std::to_string(Pending()) + ".");
        }
        part.failing = true;
      } else if (part.failing) {
        part.failing = false;
        part.backoff = std::chrono::milliseconds(0);
        part.retryAt = {};
        if (!AnyFailing()) readsGoOn = false;
        db.Log(etInfo, "The rows of stored objects are committed again. Objects pending: " +
                           std::to_string(Pending()) + ".");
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

  // Writes the entries in one transaction; true when their rows reached
  // the local database.
  bool WriteTogether(std::vector<TEntry>& entries) {
    try {
      if (entries.size() == 1) {
        TWriteUnit& unit = entries.front().unit->Unit();
        (void)unit.Commit();
        return unit.Stored();
      }
      std::vector<TWriteUnit*> units;
      for (TEntry& entry : entries) units.push_back(&entry.unit->Unit());
      return TWriteUnit::WriteTogether(db, units);
    } catch (const std::exception& e) {
      LogWriteException(e);
      return false;
    }
  }

  // True when `later` must not be committed before `earlier`, which came
  // before it: the same commit-order key, or a read key of both (a unit
  // without keys may touch anything).
  static bool Follows(const TEntry& later, const TEntry& earlier) {
    return later.orderKey == earlier.orderKey || later.keys.Empty() || earlier.keys.Empty() ||
           later.keys.Shares(earlier.keys);
  }

  // Writes each entry in a transaction of its own, in order; true for each
  // unit whose rows reached the local database. A unit behind one that
  // failed and that shares its keys is not written: it stays behind it, so
  // that one patient's rows are committed in the order handed over. The
  // units of other keys go on.
  std::vector<bool> WriteEachAlone(std::vector<TEntry>& entries) {
    std::vector<bool> done(entries.size(), false);
    std::vector<const TEntry*> held;  // failed, or held back behind one
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const TEntry& entry = entries[i];
      const bool behind = std::any_of(held.begin(), held.end(),
                                      [&](const TEntry* earlier) { return Follows(entry, *earlier); });
      if (!behind) {
        try {
          TWriteUnit& unit = entry.unit->Unit();
          (void)unit.Commit();
          done[i] = unit.Stored();
        } catch (const std::exception& e) {
          LogWriteException(e);
        }
      }
      if (!done[i]) held.push_back(&entry);
    }
    return done;
  }

  void LogWriteException(const std::exception& e) const {
    db.Log(etError,
           std::string("Exception while committing the rows of stored objects. Message: ") + e.what());
  }
};

TDBInterface::TDBInterface(const TReplicationFrontFactory& makeFront)
    : TCommonDBInterface(makeFront),
      group_(std::make_unique<TCommitGroup>()),
      deferred_(std::make_unique<TDeferredCommits>(*this)),
      statistics_(std::make_unique<TIndexStatistics>(*this)) {
  // Searches keep what they learnt of the archive's order only until a
  // change of the rows they read (the archive's, the ID map's, those an
  // access rule reads) may have moved it.
  std::vector<std::string> watched = archive::detail::CreatedTableNames();
  watched.emplace_back(kRelationCountsWatch);
  WatchTableWrites(watched);
}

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

void TWriteUnit::Recount(std::string_view table, const std::string& key) {
  TUnitWrite& write = writes_.emplace_back();
  write.Kind = TUnitWrite::TKind::Recount;
  write.Table = std::string(table);
  write.Id = key;
  rows_.push_back(nullptr);
}

namespace {

// The last write of a unit that stands for a row, by which a unit that
// failed is told stored or not; nullptr for a unit of recounts alone.
const TUnitWrite* LastRowWrite(const std::vector<TUnitWrite>& writes) {
  for (auto it = writes.rbegin(); it != writes.rend(); ++it)
    if (it->Kind != TUnitWrite::TKind::Recount) return &*it;
  return nullptr;
}

}  // namespace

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
  const TUnitWrite* last = LastRowWrite(writes_);
  stored_ = written || (last != nullptr && (last->Kind == TUnitWrite::TKind::Delete
                                                ? db_->GoneLocally(last->Table, last->Id)
                                                : db_->StoredLocally(last->Table, *last->Row)));
  if (stored_) Announce();
  return written;
}

bool TWriteUnit::DeletesRows() const {
  return std::any_of(writes_.begin(), writes_.end(),
                     [](const TUnitWrite& write) { return write.Kind == TUnitWrite::TKind::Delete; });
}

void TWriteUnit::Announce() const {
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    if (writes_[i].Kind == TUnitWrite::TKind::Delete || writes_[i].Kind == TUnitWrite::TKind::Recount)
      continue;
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
  if (WriteTogether(db, units)) return;
  for (TWriteUnit* unit : units) unit->groupWritten_ = unit->Commit();
}

bool TWriteUnit::WriteTogether(TDBInterface& db, const std::vector<TWriteUnit*>& units) {
  std::vector<TUnitWrite> writes;
  for (const TWriteUnit* unit : units)
    writes.insert(writes.end(), unit->writes_.begin(), unit->writes_.end());
  const bool written = writes.empty() || db.Front().WriteUnit(writes);
  // One transaction: the last row tells whether all reached the local
  // database (a failed push leaves them there, as with a single unit).
  const TUnitWrite* last = LastRowWrite(writes);
  if (!written && (last == nullptr || last->Kind == TUnitWrite::TKind::Delete ||
                   !db.StoredLocally(last->Table, *last->Row)))
    return false;
  for (TWriteUnit* unit : units) {
    unit->stored_ = true;
    unit->groupWritten_ = written;
    unit->Announce();
  }
  return true;
}

std::uint64_t TDBInterface::SharedUnitCommits() const {
  std::scoped_lock lock(group_->mutex);
  return group_->sharedCommits;
}

void TDBInterface::StartDeferredCommits(const TDeferredCommitSettings& settings) {
  TDeferredCommits& d = *deferred_;
  std::scoped_lock lock(d.mutex);
  if (!d.partitions.empty()) return;
  d.settings = settings;
  if (d.settings.maxPerCommit == 0) d.settings.maxPerCommit = 1;
  if (d.settings.committers == 0) d.settings.committers = 1;
  d.ending = false;
  d.readsGoOn = false;
  for (std::size_t i = 0; i < d.settings.committers; ++i)
    d.partitions.push_back(std::make_unique<TDeferredCommits::TPartition>());
  for (std::size_t i = 0; i < d.partitions.size(); ++i) {
    d.partitions[i]->thread = std::make_unique<TDeferredCommits::TThread>(d, i);
    d.partitions[i]->thread->Resume();
  }
  d.accepting = true;
}

std::size_t TDBInterface::StopDeferredCommits(std::chrono::milliseconds within) {
  TDeferredCommits& d = *deferred_;
  std::vector<std::unique_ptr<TDeferredCommits::TThread>> threads;
  std::vector<TDeferredCommits::TEntry> dropped;
  const auto drop = [&d, &dropped] {
    for (auto& part : d.partitions) {
      for (auto& entry : part->queue) {
        d.bytes -= entry.bytes;
        dropped.push_back(std::move(entry));
      }
      part->queue.clear();
    }
  };
  {
    std::unique_lock lock(d.mutex);
    if (d.partitions.empty()) return 0;
    d.accepting = false;
    d.work.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + within;
    // Commits what it can meanwhile, retries included.
    d.committed.wait_until(lock, deadline, [&] { return d.Idle(); });
    d.ending = true;
    drop();
    d.work.notify_all();
    for (auto& part : d.partitions) threads.push_back(std::move(part->thread));
  }
  // Each ends after its transaction in progress, if any; what it could not
  // write comes back to its queue.
  threads.clear();
  {
    std::scoped_lock lock(d.mutex);
    drop();
    d.UpdateWatermark();
    d.partitions.clear();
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
  std::string orderKey = unit ? unit->CommitOrderKey() : std::string();
  const std::size_t order = std::hash<std::string>{}(orderKey);
  std::scoped_lock lock(d.mutex);
  if (!d.accepting || !unit) return false;
  TDeferredCommits::TPartition& part = *d.partitions[order % d.partitions.size()];
  TDeferredCommits::TEntry& entry = part.queue.emplace_back();
  entry.keys = std::move(keys);
  entry.orderKey = std::move(orderKey);
  entry.bytes = std::max<std::int64_t>(unit->Bytes(), 0);
  entry.unit = std::move(unit);
  entry.at = std::chrono::steady_clock::now();
  entry.seq = d.acknowledged.load() + 1;
  d.bytes += entry.bytes;
  d.acknowledged.store(entry.seq);
  if (part.queue.size() == 1 || part.queue.size() >= d.settings.maxPerCommit) d.work.notify_all();
  return true;
}

bool TDBInterface::DeferredBacklogFull(std::string& reason) const {
  const TDeferredCommits& d = *deferred_;
  std::scoped_lock lock(d.mutex);
  if (d.partitions.empty()) return false;
  const std::size_t count = d.Pending();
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
  for (const auto& part : d.partitions) {
    for (const auto& entry : part->writing) oldest = std::min(oldest, entry.at);
    if (!part->queue.empty()) oldest = std::min(oldest, part->queue.front().at);
  }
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

std::size_t TDBInterface::KeyHoldWaiters() const {
  const TDeferredCommits& d = *deferred_;
  std::scoped_lock lock(d.mutex);
  return d.holdWaiters;
}

std::size_t TDBInterface::PendingUnits() const {
  const TDeferredCommits& d = *deferred_;
  std::scoped_lock lock(d.mutex);
  return d.Pending();
}

double TDBInterface::SettledRowStamp() const { return Front().SettledStamp(); }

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
  if (d.readsGoOn && d.AnyFailing()) {
    // Waiting again would only cost every read readWait more.
  } else if (keyed == nullptr || keyed->keys_.Empty()) {
    if (unhurriedDepth == 0) d.Hurry(target);
    waited =
        d.committed.wait_for(lock, d.settings.readWait, [&] { return d.committedThrough.load() >= target; });
  } else {
    // Hurried up to the last unit the read can see; the read goes on once
    // no unit up to it that the read can see is left (one that failed
    // waits at the front of its committer's queue).
    const std::uint64_t through = d.LastSeenBy(keyed->keys_, target);
    if (through == 0) return;
    if (unhurriedDepth == 0) d.Hurry(through);
    waited = d.committed.wait_for(lock, d.settings.readWait, [&] {
      return d.committedThrough.load() >= through || d.LastSeenBy(keyed->keys_, through) == 0;
    });
  }
  if (waited) return;
  // Rows that cannot be committed (the database away) must not stop every
  // reader for good; the reader goes on, and the log says so now and then.
  // While the committers fail, one reader's wait is enough.
  if (d.AnyFailing()) d.readsGoOn = true;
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
                   ". Dataset: " + platform::LogSafeText(row.GetAsText(), platform::kLogTextLimit));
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

std::function<void(bool)> TDBInterface::HoldWaiting() {
  TDeferredCommits& d = *deferred_;
  return [&d](bool waiting) {
    std::scoped_lock lock(d.mutex);
    if (waiting) {
      // A key may be held by an answered object whose rows wait for
      // the committer: the hold waits for their commit, which then
      // need not wait for more units. Rows handed over after the
      // hurry, while the hold waits, would still gather more: while
      // someone waits for a hold, no unit does. A hold that finds its
      // keys free hurries nothing: that would cut every committer's
      // gathering short for each new series.
      d.Hurry(d.acknowledged.load());
      ++d.holdWaiters;
      d.work.notify_all();
    } else {
      --d.holdWaiters;
    }
  };
}

TKeyHolds::THold TDBInterface::HoldKeys(std::vector<std::string> keys, const std::function<bool()>& giveUp) {
  return Front().LocalDatabase().HoldKeys(std::move(keys), HoldWaiting(), giveUp);
}

TSharedKeys::TAlone TDBInterface::HoldAgainstStores(std::vector<std::string> keys) {
  // The shares of answered objects are given back once their rows are
  // committed: the wait hurries the committer as a key hold's does.
  return seriesInUse_.TakeAlone(std::move(keys), HoldWaiting());
}

void TDBInterface::WakeKeyHolds() { Front().LocalDatabase().WakeKeyHolds(); }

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

namespace {

void FillAccessRow(TRepDataset& row, const std::string& userId, const std::string& ipAddress,
                   const std::string& serverPatId, const std::string& seriesUid, const std::string& module,
                   const std::string& subModule, std::int32_t accessType, double time) {
  Column(row, "userid").SetAsString(userId);
  Column(row, "useripadr").SetAsString(ipAddress);
  if (!serverPatId.empty()) Column(row, "serverpatid").SetAsString(serverPatId);
  if (!seriesUid.empty()) Column(row, "dcm20000e").SetAsString(seriesUid);
  Column(row, "accessdate").SetAsDateTime(StoredTime(time));
  Column(row, "module").SetAsString(module);
  Column(row, "submodule").SetAsString(subModule);
  Column(row, "accesstype").SetAsInteger(accessType);
}

}  // namespace

bool TDBInterface::AddAccessEntry(const std::string& userId, const std::string& ipAddress,
                                  const std::string& serverPatId, const std::string& seriesUid,
                                  const std::string& module, const std::string& subModule,
                                  std::int32_t accessType, double time) {
  std::unique_ptr<TRepDataset> row = EmptyRow("ACCESSLIST", "Unable to find database table ACCESSLIST");
  if (!row) return false;
  FillAccessRow(*row, userId, ipAddress, serverPatId, seriesUid, module, subModule, accessType, time);
  return InsertDataset("ACCESSLIST", *row);
}

bool TDBInterface::AddAccessEntries(const std::vector<TAccessEntry>& entries) {
  if (entries.empty()) return true;
  TWriteUnit unit(*this);
  for (const TAccessEntry& e : entries) {
    // Without a table the caller's row-by-row writes log why.
    std::unique_ptr<TRepDataset> row = Front().NewDataset("ACCESSLIST");
    if (!row) return false;
    FillAccessRow(*row, e.userId, e.ipAddress, e.serverPatId, e.seriesUid, e.module, e.subModule,
                  e.accessType, e.time);
    unit.Insert("ACCESSLIST", std::move(row));
    // Every column named, the missing patient or series as NULL: all rows
    // of the transaction run one prepared statement.
    unit.writes_.back().AllColumns = true;
  }
  return unit.CommitLocally();
}

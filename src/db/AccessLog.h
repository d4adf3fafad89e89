#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/Clock.h"

class TDBInterface;

/// One access-log row: who accessed which patient's data, from where,
/// through which part of the server and how, and when (days since
/// 1899-12-30, local time). The patient and series may be empty.
struct TAccessEntry {
  std::string userId;
  std::string ipAddress;
  std::string serverPatId;
  std::string seriesUid;
  std::string module;
  std::string subModule;
  std::int32_t accessType = 0;
  double time = 0.0;
};

/// Where the access log makes an access durable before it is answered and
/// while its row still waits to be written. Implemented above this layer
/// (over the store's redo journal) and attached with
/// TAccessLog::SetJournal; the start of the next process writes the rows
/// of records left behind. Every method may be called from any thread.
class TAccessJournal {
 public:
  struct TTicket {
    std::uint64_t id = 0;      ///< for Retire
    std::uint64_t ticket = 0;  ///< for WaitDurable; 0 when nothing was written
  };
  virtual ~TAccessJournal() = default;
  /// Writes a record of the entry without waiting for the disk.
  virtual TTicket Record(const TAccessEntry& entry) = 0;
  /// True once the record of `ticket` (and those before it) is on stable
  /// storage; false when the flush that should have carried it failed.
  /// Records written meanwhile by other threads share the flush.
  virtual bool WaitDurable(std::uint64_t ticket) = 0;
  /// The record's row is written: the record is no longer needed.
  virtual void Retire(std::uint64_t id) = 0;
};

/// One remembered access: its key, the moment it was first recorded
/// (days since 1899-12-30, local time) and the journal ticket of its
/// record (0: none).
struct TAccessItem {
  std::string Key;
  double Time = 0.0;
  std::uint64_t Ticket = 0;
};

/// Records who accessed which patient's data, from where, through which
/// part of the server and how, as ACCESSLIST rows. An access already
/// recorded within the last five minutes is not written again, so a
/// reloaded page or a study arriving as hundreds of objects leaves one row.
///
/// Any thread may call AddAccess. The lock covers only the look-up, the
/// bookkeeping and the (unflushed) journal append; the row is written
/// after it is left. An access is entered before its row is written, so
/// each one is written once.
///
/// While the writer runs (StartWriter until StopWriter), AddAccess only
/// queues the row and a thread of the log's own writes it: a caller that
/// answers a peer (a C-STORE, a page, a query) never waits for the commit
/// of an access row. The writer gathers rows for a while (kGather), then
/// commits those queued together, in one transaction, and a batch the database refuses row by row, so
/// that a row it refuses fails alone. With a journal attached, AddAccess
/// returns only once the access's record is on stable storage (a repeated
/// access waits for nothing), so an answered access survives a kill and a
/// power loss; the record goes once the commit that wrote its row is done. Rows beyond kMaxQueued wait in a
/// file (SetSpillFolder), never dropped. Readers of ACCESSLIST call
/// WaitWritten first (see WaitForAccessRows). Without the writer the
/// caller writes the row itself.
class TAccessLog {
 public:
  /// An entry younger than this keeps its access from being written again.
  static constexpr double kKeepDays = 5.0 / 1440.0;
  /// Entries are purged once the oldest one is this old.
  static constexpr double kPurgeDays = 5.5 / 1440.0;

  /// Most rows that wait for the writer in memory; further rows wait in
  /// the spill file until the writer reaches them.
  static constexpr std::size_t kMaxQueued = 10000;
  /// The longest a reader waits for the rows queued before it
  /// (WaitForAccessRows).
  static constexpr std::chrono::milliseconds kReadWait{10000};

  /// How long the writer waits for more rows after the first one before it
  /// commits: a commit costs about ten synchronous page writes however
  /// many rows it holds, and a store of a new series after another adds a
  /// row every few tens of milliseconds. A reader at the barrier
  /// (WaitWritten) and a stop end the wait; the journal keeps the rows
  /// meanwhile.
  static constexpr std::chrono::milliseconds kGather{500};

  /// `clock` empty: local time now. `maxQueued`: the rows that wait in
  /// memory before further ones go to the spill file.
  explicit TAccessLog(TDayClock clock = {}, std::size_t maxQueued = kMaxQueued,
                      std::chrono::milliseconds gather = kGather);
  /// Ends the writer; rows still queued are left to their journal records.
  ~TAccessLog();
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;

  /// Attaches the database (not owned; nullptr detaches). Without one
  /// nothing is recorded. Once it returns, the writer no longer uses the
  /// database attached before; rows it still queues go to the new one (or
  /// are dropped without one).
  void SetDBInterface(TDBInterface* database);
  /// Attaches the journal (not owned; nullptr detaches). Once it returns,
  /// nothing uses the journal attached before; rows queued with a record
  /// there are still written, and the record stays for the next start,
  /// which finds the row and writes none.
  void SetJournal(TAccessJournal* journal);
  /// The folder of the spill file (an unnamed file, gone with the
  /// process); empty: the system's temporary folder.
  void SetSpillFolder(const std::string& folder);

  /// Starts the writer thread (a second call does nothing).
  void StartWriter();
  /// Stops queueing, writes the queued rows for at most `within`, ends the
  /// writer, and answers the number of rows it did not write (a Warning
  /// counts them; those with a journal record are written by the next
  /// start). AddAccess then writes rows itself again.
  std::size_t StopWriter(std::chrono::milliseconds within);

  /// Records one access (accessType: TAccessType). The patient and series
  /// may be empty. A row that fails to be written is not tried again until
  /// its entry expires (nor by this process; its journal record stays).
  void AddAccess(const std::string& userId, const std::string& ipAddress, const std::string& serverPatId,
                 const std::string& seriesUid, const std::string& module, const std::string& subModule,
                 std::int32_t accessType);

  /// The access log's read barrier: returns true once every row queued
  /// before the call is written (or failed), false when `limit` passed
  /// first. Without the writer there is nothing to wait for.
  bool WaitWritten(std::chrono::milliseconds limit) const;

  /// Entries held now.
  size_t Count() const;
  /// Rows queued for the writer and not yet written, in memory and in the
  /// spill file.
  size_t Queued() const;
  /// Of those, the rows in the spill file.
  size_t Spilled() const;

 private:
  struct TWriter;

  TDayClock clock_;
  const std::size_t maxQueued_;
  const std::chrono::milliseconds gather_;
  std::atomic<TDBInterface*> database_{nullptr};
  // Held by the writer while it writes a row through database_, and by
  // SetDBInterface while it changes it, so that the writer never uses a
  // database that has been detached. Never held together with lock_ or
  // the writer's queue lock.
  std::mutex writeLock_;
  // Guards journal_ and journalGeneration_: shared by whoever uses the
  // journal (AddAccess, the writer's Retire), exclusive in SetJournal.
  // Taken before lock_ and the writer's queue lock, never after them.
  mutable std::shared_mutex journalLock_;
  TAccessJournal* journal_ = nullptr;
  std::uint64_t journalGeneration_ = 0;
  // The highest ticket known to be on stable storage: a repeated access
  // whose record is older waits for nothing.
  std::atomic<std::uint64_t> durableThrough_{0};
  // Guards items_ and keys_. Only the journal's own lock is taken while it
  // is held (for an append), and no database work happens under it.
  mutable std::mutex lock_;
  // Oldest first. Elements never move while in the deque (it only grows at
  // the back and shrinks at the front), so keys_ can view and point at
  // them.
  std::deque<TAccessItem> items_;
  std::unordered_map<std::string_view, TAccessItem*> keys_;
  const std::unique_ptr<TWriter> writer_;

  void Expire(double now);
  // Waits for the journal ticket of an access this call answers for;
  // journalLock_ held shared.
  void WaitDurable(TAccessJournal& journal, std::uint64_t ticket);
  // The writer's loop.
  void RunWriter();
};

/// The process-wide access log; raises Exception before
/// CreateGlobalAccessLog ran.
TAccessLog& GlobalAccessLog();
/// Creates the process-wide access log (start-up, once; a second call keeps
/// the first) and frees it (shut-down, after the last caller is gone).
void CreateGlobalAccessLog();
void DestroyGlobalAccessLog();
/// For a read of ACCESSLIST: waits (at most TAccessLog::kReadWait) until
/// the process-wide access log has written every row queued before the
/// call, so that the read sees every access answered before it began. Does
/// nothing without a process-wide access log.
void WaitForAccessRows();

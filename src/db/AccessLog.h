#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

class TDBInterface;

/// One remembered access: its key and the moment it was first recorded
/// (days since 1899-12-30, local time).
struct TAccessItem {
  std::string Key;
  double Time = 0.0;
};

/// Records who accessed which patient's data, from where, through which
/// part of the server and how, as ACCESSLIST rows. An access already
/// recorded within the last five minutes is not written again, so a
/// reloaded page or a study arriving as hundreds of objects leaves one row.
///
/// Any thread may call AddAccess. The lock covers only the look-up and the
/// bookkeeping; the row is written after it is left. An access is entered
/// before its row is written, so each one is written once.
///
/// While the writer runs (StartWriter until StopWriter), AddAccess only
/// queues the row and a thread of the log's own writes it: a caller that
/// answers a peer (a C-STORE, a page, a query) never waits for the commit
/// of an access row. Otherwise the caller writes the row itself.
class TAccessLog {
 public:
  /// Source of the current time as a day count (tests move it by hand).
  using TClock = std::function<double()>;

  /// An entry younger than this keeps its access from being written again.
  static constexpr double kKeepDays = 5.0 / 1440.0;
  /// Entries are purged once the oldest one is this old.
  static constexpr double kPurgeDays = 5.5 / 1440.0;

  /// `clock` empty: local time now.
  /// Most rows that wait for the writer; an access beyond it is not
  /// recorded (a Warning says so).
  static constexpr std::size_t kMaxQueued = 10000;

  explicit TAccessLog(TClock clock = {});
  /// Ends the writer; rows still queued are dropped.
  ~TAccessLog();
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;

  /// Attaches the database (not owned; nullptr detaches). Without one
  /// nothing is recorded. Once it returns, the writer no longer uses the
  /// database attached before; rows it still queues go to the new one (or
  /// are dropped without one).
  void SetDBInterface(TDBInterface* database);

  /// Starts the writer thread (a second call does nothing).
  void StartWriter();
  /// Stops queueing, writes the queued rows for at most `within`, ends the
  /// writer, and answers the number of rows it had to drop (a Warning
  /// counts them). AddAccess then writes rows itself again.
  std::size_t StopWriter(std::chrono::milliseconds within);

  /// Records one access (accessType: TAccessType). The patient and series
  /// may be empty. A row that fails to be written is not tried again until
  /// its entry expires.
  void AddAccess(const std::string& userId, const std::string& ipAddress, const std::string& serverPatId,
                 const std::string& seriesUid, const std::string& module, const std::string& subModule,
                 std::int32_t accessType);

  /// Entries held now.
  size_t Count() const;
  /// Rows queued for the writer and not yet written.
  size_t Queued() const;

 private:
  struct TRow;
  struct TWriter;

  TClock clock_;
  std::atomic<TDBInterface*> database_{nullptr};
  // Held by the writer while it writes a row through database_, and by
  // SetDBInterface while it changes it, so that the writer never uses a
  // database that has been detached. Never held together with lock_ or
  // the writer's queue lock.
  std::mutex writeLock_;
  // Guards items_ and keys_. No other lock is taken while it is held, and
  // no database work happens under it.
  mutable std::mutex lock_;
  // Oldest first. Elements never move while in the deque (it only grows at
  // the back and shrinks at the front), so keys_ can view their keys.
  std::deque<TAccessItem> items_;
  std::unordered_set<std::string_view> keys_;
  const std::unique_ptr<TWriter> writer_;

  void Expire(double now);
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

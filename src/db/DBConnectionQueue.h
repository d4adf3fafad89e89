#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Exception.h"
#include "platform/SqlConnection.h"

/// Errors of the local database and its connection pool.
VR_DECLARE_EXCEPTION(ELocalDBException, Exception);

/// One pooled unit: an open connection with its own transaction (read
/// committed, wait, no record versions; the connection's default) and one
/// forward-only query bound to both. Used by one thread at a time.
class TDBConnectionPair {
 public:
  /// Opens the connection at once; raises ESqlError when the database is
  /// unreachable or refuses the login.
  TDBConnectionPair(const std::string& host, const std::string& database, const std::string& user,
                    const std::string& password, double created);
  /// Closes the connection (rolling back an open transaction).
  ~TDBConnectionPair();
  TDBConnectionPair(const TDBConnectionPair&) = delete;
  TDBConnectionPair& operator=(const TDBConnectionPair&) = delete;

  TSqlQuery& Query() { return *query_; }
  TSqlTransaction& Transaction() { return *transaction_; }
  TSqlConnection& Connection() { return *connection_; }

  /// 0 while a caller holds the pair; the caller sets 1 right after its
  /// final commit. A pair returned without 1 is closed.
  std::int32_t State() const { return state_; }
  void SetState(std::int32_t state) { state_ = state; }
  /// Local time of creation, days since 1899-12-30.
  double Created() const { return created_; }
  /// "CP" and the pool's running number.
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& HostName() const { return hostName_; }
  const std::string& DatabaseName() const { return databaseName_; }
  const std::string& UserName() const { return userName_; }
  /// The pool's renewal count when the pair was opened (see
  /// TDBConnectionQueue::Renew).
  std::uint64_t Renewal() const { return renewal_; }
  void SetRenewal(std::uint64_t renewal) { renewal_ = renewal; }

 private:
  std::int32_t state_ = 0;
  std::uint64_t renewal_ = 0;
  double created_;
  std::string hostName_;
  std::string databaseName_;
  std::string password_;
  std::string userName_;
  std::string name_;
  // Destroyed in reverse: query, transaction, then the connection.
  std::unique_ptr<TSqlConnection> connection_;
  std::unique_ptr<TSqlTransaction> transaction_;
  std::unique_ptr<TSqlQuery> query_;
};

/// The pool of connection pairs: made on demand up to Count, handed out to
/// one caller at a time, taken back, and closed when they failed or are
/// older than an hour. Safe from any thread.
///
/// Use: GetConnection; start the pair's transaction; run statements; commit
/// (or roll back); on success SetState(1); in every case ReturnConnection.
class TDBConnectionQueue {
 public:
  /// Count 1, not active. `clock` (local time) stamps the creation of pairs;
  /// `sleep` is the 10 ms wait for a free pair (tests replace it to see each
  /// poll). Empty ones stand for the system's.
  explicit TDBConnectionQueue(TDayClock clock = {},
                              std::function<void(std::chrono::milliseconds)> sleep = {});
  /// Frees every pair, also those still handed out.
  ~TDBConnectionQueue();
  TDBConnectionQueue(const TDBConnectionQueue&) = delete;
  TDBConnectionQueue& operator=(const TDBConnectionQueue&) = delete;

  /// Parameters of pairs made afterwards.
  void SetHostName(const std::string& value);
  void SetDatabaseName(const std::string& value);
  void SetUserName(const std::string& value);
  void SetPassword(const std::string& value);

  /// Raises ELocalDBException "Unable to set count while active." when the
  /// count would change on an active pool.
  void SetCount(std::int32_t count);
  std::int32_t Count() const;
  /// Switching on opens one pair at once (its error passes on and the pool
  /// stays off). Switching off closes the idle pairs; pairs in use are
  /// closed when they come back, and GetConnection raises until the pool is
  /// switched on again.
  void SetActive(bool active);
  bool Active() const;

  /// A pair for the caller's sole use. Waits, polling every 10 ms, while
  /// every pair is busy; raises ELocalDBException "GetConnection called while
  /// not active", or the database's error when a new pair cannot be made.
  /// A caller that already holds a pair (`nested`) does not wait: it gets a
  /// pair beyond the count, closed again when it comes back.
  TDBConnectionPair* GetConnection(bool nested = false);
  /// Takes a pair back. Raises ELocalDBException "Failed to find
  /// TransactionPair!" for a pair not handed out, and "Transaction is
  /// active!" for a pair whose transaction is open (which is rolled back and
  /// closed first, so its place is free again).
  void ReturnConnection(TDBConnectionPair* pair);
  /// Number of pairs handed out.
  int BusyCount() const;
  /// Closes the idle pairs now and every pair handed out when it comes
  /// back, so that each statement is prepared again on a new attachment:
  /// the plans of prepared statements and of triggers are made once per
  /// attachment, from the index statistics of that moment.
  void Renew();

  /// One hour, in days.
  static constexpr double kMaxAge = 1.0 / 24.0;

 private:
  TDayClock clock_;
  std::function<void(std::chrono::milliseconds)> sleep_;

  // Lock order: busyLock_ before mainLock_ before freeLock_. None is held
  // while a connection is opened or closed by GetConnection or
  // ReturnConnection.

  // Guards active_, count_, made_, pending_, the parameters and all_.
  mutable std::mutex mainLock_;
  bool active_ = false;
  std::int32_t count_ = 1;
  std::int32_t made_ = 0;
  // Pairs being opened outside the lock, counted against count_.
  std::int32_t pending_ = 0;
  std::string hostName_;
  std::string databaseName_;
  std::string userName_;
  std::string password_;
  std::vector<std::unique_ptr<TDBConnectionPair>> all_;
  // Counts the calls of Renew; a pair opened before the last one is closed
  // when it comes back.
  std::uint64_t renewal_ = 0;

  // Guards free_ (idle pairs, oldest return first).
  mutable std::mutex freeLock_;
  std::deque<TDBConnectionPair*> free_;

  // Moves the idle pairs out of all_ and free_ into `closing`, to be
  // closed once the locks are let go. Called under mainLock_ and freeLock_.
  void TakeIdlePairs(std::vector<std::unique_ptr<TDBConnectionPair>>& closing);

  // Guards busy_ (pairs handed out).
  mutable std::mutex busyLock_;
  std::vector<TDBConnectionPair*> busy_;

  std::unique_ptr<TDBConnectionPair> MakePair();
  // Opens a pair in the place pending_ holds for it and puts it on the free
  // list; the place is given back whether it opens or not. With `activate`
  // the pool turns active under the same lock.
  void OpenPendingPair(bool activate);
  // Takes the pair out of all_ (under mainLock_) and answers it for freeing
  // outside the lock.
  std::unique_ptr<TDBConnectionPair> Detach(TDBConnectionPair* pair);
};

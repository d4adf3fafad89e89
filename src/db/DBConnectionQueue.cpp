/*
 * Keeps a pool of open database connections and lends each to one caller at a time. A new pair is
 * opened outside the locks and put on the free list; GetConnection moves it to the busy list, and
 * ReturnConnection puts it back or closes it. all_ owns the pairs, while free_ and busy_ hold
 * plain pointers to them, and pending_ reserves places for pairs still being opened. Callers have
 * to give every pair back, with its state set to 1 after success, or it is closed instead of
 * reused.
 */
#include "db/DBConnectionQueue.h"

#include <algorithm>
#include <thread>

#include "platform/SqlDateTime.h"

namespace {

constexpr std::chrono::milliseconds kPollInterval{10};

}  // namespace

// --------------------------------------------------------------------- pair

TDBConnectionPair::TDBConnectionPair(const std::string& host, const std::string& database,
                                     const std::string& user, const std::string& password, double created)
    : created_(created), hostName_(host), databaseName_(database), password_(password), userName_(user) {
  connection_ = std::make_unique<TSqlConnection>();
  connection_->SetHostName(host);
  connection_->SetDatabaseName(database);
  connection_->SetUserName(user);
  connection_->SetPassword(password);
  connection_->SetCharSet("UTF8");
  transaction_ = std::make_unique<TSqlTransaction>(*connection_);
  // With these settings a read can wait for another transaction's uncommitted change to a row, so
  // a holder that keeps its transaction open can hold up other pairs.
  transaction_->SetParams({"isc_tpb_read_committed", "isc_tpb_wait", "isc_tpb_no_rec_version"});
  connection_->SetDefaultTransaction(transaction_.get());
  // If this throws, the pair's destructor does not run; the members made so far are freed in
  // reverse order, the transaction before its connection.
  connection_->Open();
  query_ = std::make_unique<TSqlQuery>(*connection_, *transaction_);
}

TDBConnectionPair::~TDBConnectionPair() {
  // Query and transaction were built on the connection, so they go while it is still open. Left to
  // the members' own destruction, they would be freed only after Close.
  query_.reset();
  transaction_.reset();
  connection_->Close();
}

// -------------------------------------------------------------------- queue

TDBConnectionQueue::TDBConnectionQueue(TDayClock clock, std::function<void(std::chrono::milliseconds)> sleep)
    : clock_(std::move(clock)), sleep_(std::move(sleep)) {
  if (!clock_) clock_ = [] { return platform::NowLocalDayCount(); };
  if (!sleep_) sleep_ = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
}

TDBConnectionQueue::~TDBConnectionQueue() {
  std::vector<std::unique_ptr<TDBConnectionPair>> pairs;
  {
    std::scoped_lock lock(mainLock_);
    pairs.swap(all_);
  }
  // Freed here, outside the lock: closing talks to the database.
  pairs.clear();
}

// Unlike the count, the parameters may change while the pool is active. Open pairs keep the login
// they were made with until they are closed, which Renew brings about.
void TDBConnectionQueue::SetHostName(const std::string& value) {
  std::scoped_lock lock(mainLock_);
  hostName_ = value;
}

void TDBConnectionQueue::SetDatabaseName(const std::string& value) {
  std::scoped_lock lock(mainLock_);
  databaseName_ = value;
}

void TDBConnectionQueue::SetUserName(const std::string& value) {
  std::scoped_lock lock(mainLock_);
  userName_ = value;
}

void TDBConnectionQueue::SetPassword(const std::string& value) {
  std::scoped_lock lock(mainLock_);
  password_ = value;
}

void TDBConnectionQueue::SetCount(std::int32_t count) {
  std::scoped_lock lock(mainLock_);
  if (count == count_) return;
  if (active_) throw ELocalDBException("Unable to set count while active.");
  count_ = count;
}

std::int32_t TDBConnectionQueue::Count() const {
  std::scoped_lock lock(mainLock_);
  return count_;
}

bool TDBConnectionQueue::Active() const {
  std::scoped_lock lock(mainLock_);
  return active_;
}

std::unique_ptr<TDBConnectionPair> TDBConnectionQueue::MakePair() {
  std::string host, database, user, password;
  {
    // Copied together under one lock, so a pair never mixes old and new parameters; the slow
    // connecting then runs without it.
    std::scoped_lock lock(mainLock_);
    host = hostName_;
    database = databaseName_;
    user = userName_;
    password = password_;
  }
  return std::make_unique<TDBConnectionPair>(host, database, user, password, clock_());
}

void TDBConnectionQueue::OpenPendingPair(bool activate) {
  // Opened outside every lock, so callers returning pairs or taking idle
  // ones never wait for the database.
  std::unique_ptr<TDBConnectionPair> pair;
  try {
    pair = MakePair();
  } catch (...) {
    std::scoped_lock lock(mainLock_);
    // Without this, a failed opening would use up a place for good: with a count of 1, pending_
    // would stay at 1 and later callers would poll without end.
    --pending_;
    throw;
  }
  // Both locks are held so that pending_ goes down and all_ grows in one step; the sum
  // GetConnection compares with count_ never misses the pair or counts it twice.
  std::scoped_lock lock(mainLock_, freeLock_);
  --pending_;
  pair->SetName("CP" + std::to_string(++made_));
  pair->SetRenewal(renewal_);
  // Must come before the move in the next line, which empties `pair`.
  free_.push_back(pair.get());
  all_.push_back(std::move(pair));
  if (activate) active_ = true;
}

void TDBConnectionQueue::SetActive(bool active) {
  if (active) {
    {
      std::scoped_lock lock(mainLock_);
      // A second call during the first opening returns at once without waiting, so the pool may
      // not be active yet when it does.
      if (active_ || pending_ > 0) return;
      // Holds the place of the first pair while it is opened.
      ++pending_;
    }
    OpenPendingPair(true);
    return;
  }
  // Declared outside the locked block, so the connections in it are closed after both locks are
  // released.
  std::vector<std::unique_ptr<TDBConnectionPair>> closing;
  {
    std::scoped_lock lock(mainLock_, freeLock_);
    if (!active_) return;
    active_ = false;
    TakeIdlePairs(closing);
  }
}

TDBConnectionPair* TDBConnectionQueue::GetConnection(bool nested) {
  TDBConnectionPair* pair = nullptr;
  for (;;) {
    bool create = false;
    {
      std::scoped_lock lock(mainLock_);
      // Checked again on each round, so a caller waiting for a pair gets this exception once the
      // pool is switched off.
      if (!active_) throw ELocalDBException("GetConnection called while not active");
    }
    {
      std::scoped_lock lock(freeLock_);
      if (!free_.empty()) {
        pair = free_.front();
        free_.pop_front();
        // Clears the 1 left by the last holder; a caller that fails before setting it again thus
        // has its pair closed on return.
        pair->SetState(0);
        break;
      }
    }
    {
      std::scoped_lock lock(mainLock_);
      // With a count of 3, two pairs open and one being opened, 2 + 1 < 3 is false and the caller
      // waits, unless it is nested. A nested caller that loses its new pair to another thread
      // opens one more on the next round.
      if (nested || static_cast<std::int32_t>(all_.size()) + pending_ < count_) {
        ++pending_;
        create = true;
      }
    }
    if (!create) {
      sleep_(kPollInterval);
      continue;
    }
    // To the free list, where this caller or another one takes it.
    OpenPendingPair(false);
  }
  std::scoped_lock lock(busyLock_);
  busy_.push_back(pair);
  return pair;
}

std::unique_ptr<TDBConnectionPair> TDBConnectionQueue::Detach(TDBConnectionPair* pair) {
  std::scoped_lock lock(mainLock_);
  auto it = std::find_if(all_.begin(), all_.end(), [pair](const auto& p) { return p.get() == pair; });
  if (it == all_.end()) return nullptr;
  // Moved out before the erase, which would otherwise close the connection under mainLock_.
  std::unique_ptr<TDBConnectionPair> owned = std::move(*it);
  all_.erase(it);
  return owned;
}

void TDBConnectionQueue::ReturnConnection(TDBConnectionPair* pair) {
  // The pair must be one we handed out before anything of it is touched: a
  // pair returned twice may have been freed by the first return.
  {
    std::scoped_lock lock(busyLock_);
    auto it = std::find(busy_.begin(), busy_.end(), pair);
    if (it == busy_.end()) throw ELocalDBException("Failed to find TransactionPair!");
    busy_.erase(it);
  }
  if (pair->Transaction().InTransaction()) {
    // A holder that left its transaction open failed somewhere; the pair
    // cannot be trusted again, but its place in the pool must not be lost.
    pair->Transaction().RollbackQuietly();
    Detach(pair).reset();
    throw ELocalDBException("Transaction is active!");
  }
  bool keep;
  {
    std::scoped_lock lock(mainLock_);
    // A pair made at 12:00 is kept up to 13:00. The size test undoes nested extras: with a count
    // of 3 and four pairs open, the next one returned is closed, whichever it is, and the pool is
    // back at 3.
    keep = active_ && pair->State() == 1 && clock_() <= pair->Created() + kMaxAge &&
           pair->Renewal() == renewal_ && static_cast<std::int32_t>(all_.size()) <= count_;
  }
  if (!keep) {
    Detach(pair).reset();
    return;
  }
  std::scoped_lock lock(freeLock_);
  free_.push_back(pair);
}

void TDBConnectionQueue::TakeIdlePairs(std::vector<std::unique_ptr<TDBConnectionPair>>& closing) {
  // Pairs in use stay in all_ and go on counting against count_ until they come back.
  for (TDBConnectionPair* idle : free_) {
    auto it = std::find_if(all_.begin(), all_.end(), [idle](const auto& p) { return p.get() == idle; });
    if (it != all_.end()) {
      closing.push_back(std::move(*it));
      all_.erase(it);
    }
  }
  free_.clear();
}

void TDBConnectionQueue::Renew() {
  std::vector<std::unique_ptr<TDBConnectionPair>> closing;
  {
    std::scoped_lock lock(mainLock_, freeLock_);
    // Raised under the same locks that empty the free list. If it goes from 4 to 5, a busy pair
    // stamped 4 no longer matches in ReturnConnection and is closed there.
    ++renewal_;
    TakeIdlePairs(closing);
  }
  // Closed here, outside the locks.
}

int TDBConnectionQueue::BusyCount() const {
  std::scoped_lock lock(busyLock_);
  return static_cast<int>(busy_.size());
}

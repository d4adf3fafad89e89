/*
 * Tests a pool of database connections against a Firebird database, with time under the test's
 * control. The fixture builds an inactive pool that reads its clock and its waiting from one
 * shared fake, so pairs age only when a test advances that clock, and a blocked caller shows
 * itself by polling. Tests set the limit, activate the pool, take a pair, run a transaction on it,
 * mark it done and return it. The names CP1, CP2 and so on tell whether a pair was reused or newly
 * opened.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/DBConnectionQueue.h"
#include "support/FirebirdDatabase.h"

namespace {

// A clock the test sets by hand. Sleep reports each poll of a waiting caller,
// so the test knows the caller waits without sleeping itself.
class TFakeClock {
 public:
  double Now() {
    std::scoped_lock lock(mutex_);
    return now_;
  }
  // The duration is ignored and now_ stays put, so waiting ages no pair. The lock is released
  // before the notify, so the woken test can take the mutex at once, and the yield lets the thread
  // that will return a pair run.
  void Sleep(std::chrono::milliseconds) {
    {
      std::scoped_lock lock(mutex_);
      ++polls_;
    }
    polled_.notify_all();
    std::this_thread::yield();
  }
  void Advance(double days) {
    std::scoped_lock lock(mutex_);
    now_ += days;
  }
  // polls_ is never reset: once a poll has been counted on this clock, later calls return at once,
  // so this can only detect the first wait.
  void WaitForPoll() {
    std::unique_lock lock(mutex_);
    polled_.wait(lock, [this] { return polls_ > 0; });
  }
  // What a pool reads and waits on.
  TDayClock Function() {
    // The function holds a plain pointer to this clock, which must therefore outlive the pool that
    // calls it.
    return [this] { return Now(); };
  }
  std::function<void(std::chrono::milliseconds)> Sleeper() {
    return [this](std::chrono::milliseconds duration) { Sleep(duration); };
  }

 private:
  std::mutex mutex_;  // guards now_ and polls_
  std::condition_variable polled_;
  double now_ = 45413.5;
  int polls_ = 0;
};

class ConnectionPool : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<TFakeClock>();
    pool_ = std::make_unique<TDBConnectionQueue>(clock_->Function(), clock_->Sleeper());
    pool_->SetDatabaseName(db_.Path());
    pool_->SetUserName("SYSDBA");
  }
  // The count has to be set first, because changing it on an active pool raises.
  void Activate(int count) {
    pool_->SetCount(count);
    pool_->SetActive(true);
  }
  // Takes a pair and uses it as every caller does, ending it done.
  TDBConnectionPair* TakeAndUse() {
    TDBConnectionPair* pair = pool_->GetConnection();
    pair->Transaction().Start();
    pair->Query().SetSQL("select 1 from rdb$database");
    pair->Query().Open();
    EXPECT_FALSE(pair->Query().Eof());
    pair->Query().Close();
    // The transaction must be over before the pair goes back; returning a pair with an active one
    // raises.
    pair->Transaction().Commit();
    // State 1 marks the pair done. Left at 0, it would be closed on return instead of kept for the
    // next caller.
    pair->SetState(1);
    return pair;
  }

  // Members are destroyed in reverse order: the pool goes first, while its clock and the database
  // still exist.
  testsupport::TFirebirdDatabase db_;
  std::shared_ptr<TFakeClock> clock_;
  std::unique_ptr<TDBConnectionQueue> pool_;
};

TEST_F(ConnectionPool, PairIsAnOpenConnectionWithItsTransaction) {
  Activate(1);
  TDBConnectionPair* pair = TakeAndUse();
  EXPECT_EQ(pair->Name(), "CP1");
  EXPECT_EQ(pair->State(), 1);
  EXPECT_TRUE(pair->Connection().Connected());
  EXPECT_EQ(pair->Connection().DefaultTransaction(), &pair->Transaction());
  EXPECT_EQ(pair->Transaction().Params(),
            (std::vector<std::string>{"isc_tpb_read_committed", "isc_tpb_wait", "isc_tpb_no_rec_version"}));
  EXPECT_EQ(pool_->BusyCount(), 1);
  pool_->ReturnConnection(pair);
  EXPECT_EQ(pool_->BusyCount(), 0);
  TDBConnectionPair* again = pool_->GetConnection();
  EXPECT_EQ(again, pair) << "an idle pair is reused";
  EXPECT_EQ(again->State(), 0) << "handed out with state 0";
  pool_->ReturnConnection(again);
}

TEST_F(ConnectionPool, NinthCallerWaitsForAReturnedPair) {
  Activate(8);
  std::vector<TDBConnectionPair*> pairs;
  for (int i = 0; i < 8; ++i) pairs.push_back(TakeAndUse());
  EXPECT_EQ(pairs.back()->Name(), "CP8");
  std::atomic<TDBConnectionPair*> ninth{nullptr};
  std::jthread waiter([&] { ninth = pool_->GetConnection(); });
  // Without this wait the null check below could pass merely because the new thread had not yet
  // reached the pool.
  clock_->WaitForPoll();
  EXPECT_EQ(ninth.load(), nullptr) << "no ninth pair is made";
  pool_->ReturnConnection(pairs[3]);
  waiter.join();
  EXPECT_EQ(ninth.load(), pairs[3]);
  EXPECT_EQ(pool_->BusyCount(), 8);
  // Index 3 is left out because the ninth caller now holds that pair; it is returned once, through
  // ninth.
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i != 3) pool_->ReturnConnection(pairs[i]);
  }
  pool_->ReturnConnection(ninth.load());
}

TEST_F(ConnectionPool, ConcurrentCallersShareTheLimit) {
  Activate(4);
  std::atomic<int> inUse{0}, most{0}, failures{0};
  std::mutex namesMutex;  // guards names
  std::set<std::string> names;
  {
    // The inner scope joins the threads at its end, so the counters are final when the checks read
    // them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          try {
            TDBConnectionPair* pair = TakeAndUse();
            int now = ++inUse;
            int seen = most.load();
            // Raises most to now unless another thread stored more. With now 3 and seen 2, if
            // another thread has just stored 4, the exchange fails, reloads seen as 4 and the loop
            // ends.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            {
              std::scoped_lock lock(namesMutex);
              names.insert(pair->Name());
            }
            // Lowered before the return, so the count never includes a pair the pool may already
            // have given to another thread.
            --inUse;
            pool_->ReturnConnection(pair);
          } catch (...) {
            // An exception leaving a thread's function would end the whole process, so it is
            // counted and checked after the join.
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 4);
  EXPECT_EQ(pool_->BusyCount(), 0);
  // Every pair came back done, so none was closed and none numbered past 4.
  const std::set<std::string> allowed{"CP1", "CP2", "CP3", "CP4"};
  for (const auto& name : names) EXPECT_TRUE(allowed.count(name)) << name;
}

TEST_F(ConnectionPool, FailedOldOrRenewedPairsAreClosedOnReturn) {
  enum class TRenew { None, WhileHandedOut, WhileIdle };
  struct TCase {
    const char* name;
    bool markDone;
    double ageMinutes;
    TRenew renew;
    bool reused;
  };
  const TCase cases[] = {
      {"DoneAndYoung", true, 59, TRenew::None, true},
      {"NotMarkedDone", false, 0, TRenew::None, false},
      {"SixtyOneMinutesOld", true, 61, TRenew::None, false},
      {"RenewedWhileHandedOut", true, 0, TRenew::WhileHandedOut, false},
      {"RenewedWhileIdle", true, 0, TRenew::WhileIdle, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pool for each case restarts the names at CP1. The clock is shared and keeps its
    // advances, which is harmless as only the time since a pair was opened counts.
    TDBConnectionQueue pool(clock_->Function(), clock_->Sleeper());
    pool.SetDatabaseName(db_.Path());
    pool.SetUserName("SYSDBA");
    pool.SetActive(true);
    TDBConnectionPair* pair = pool.GetConnection();
    EXPECT_EQ(pair->Name(), "CP1");
    if (c.markDone) pair->SetState(1);
    // The clock counts days of 1440 minutes, so 59 minutes is about 0.0410 and 61 about 0.0424;
    // the two cases bracket the age limit.
    clock_->Advance(c.ageMinutes / 1440.0);
    if (c.renew == TRenew::WhileHandedOut) pool.Renew();
    pool.ReturnConnection(pair);
    if (c.renew == TRenew::WhileIdle) pool.Renew();
    TDBConnectionPair* next = pool.GetConnection();
    EXPECT_EQ(next->Name(), c.reused ? "CP1" : "CP2");
    const std::string nextName = next->Name();
    next->SetState(1);
    pool.ReturnConnection(next);
    // A pair opened after the renewal is kept again.
    EXPECT_EQ(pool.GetConnection()->Name(), nextName);
  }
}

TEST_F(ConnectionPool, OpenTransactionIsRolledBackAndThePlaceFreed) {
  db_.Execute("create table T (N integer)");
  Activate(1);
  TDBConnectionPair* pair = pool_->GetConnection();
  pair->Transaction().Start();
  pair->Query().SetSQL("insert into T values (1)");
  pair->Query().ExecSQL();
  // Marked done on purpose, so that the open transaction alone makes the return fail.
  pair->SetState(1);
  try {
    pool_->ReturnConnection(pair);
    FAIL() << "expected an exception";
  } catch (const ELocalDBException& e) {
    EXPECT_STREQ(e.what(), "Transaction is active!");
  }
  EXPECT_EQ(pool_->BusyCount(), 0);
  // With one place, a lost pair would make this wait for ever.
  TDBConnectionPair* next = TakeAndUse();
  EXPECT_EQ(next->Name(), "CP2");
  next->Transaction().Start();
  next->Query().SetSQL("select count(*) from T");
  next->Query().Open();
  EXPECT_EQ(next->Query().Field(0).AsInt64(), 0) << "the insert was rolled back";
  next->Query().Close();
  next->Transaction().Commit();
  pool_->ReturnConnection(next);
}

TEST_F(ConnectionPool, MisuseRaises) {
  auto expectMessage = [](const std::function<void()>& call, const char* message) {
    try {
      call();
      ADD_FAILURE() << "expected: " << message;
    } catch (const ELocalDBException& e) {
      EXPECT_STREQ(e.what(), message);
    }
  };
  expectMessage([&] { pool_->GetConnection(); }, "GetConnection called while not active");
  pool_->SetCount(4);
  EXPECT_EQ(pool_->Count(), 4) << "set while inactive";
  Activate(8);
  // Setting the count it already has is accepted while active; only a change raises.
  pool_->SetCount(8);
  expectMessage([&] { pool_->SetCount(4); }, "Unable to set count while active.");
  EXPECT_EQ(pool_->Count(), 8);

  TDBConnectionPair* pair = TakeAndUse();
  // This pair was marked done and stays in the pool idle, yet a second return is refused just as
  // for a freed one.
  pool_->ReturnConnection(pair);
  expectMessage([&] { pool_->ReturnConnection(pair); }, "Failed to find TransactionPair!");
  TDBConnectionPair* closed = pool_->GetConnection();
  pool_->ReturnConnection(closed);  // not marked done: freed
  expectMessage([&] { pool_->ReturnConnection(closed); }, "Failed to find TransactionPair!");

  pool_->SetActive(false);
  expectMessage([&] { pool_->GetConnection(); }, "GetConnection called while not active");
  pool_->SetActive(true);
  TDBConnectionPair* fresh = TakeAndUse();
  pool_->ReturnConnection(fresh);
}

TEST_F(ConnectionPool, UnreachableDatabaseCountsNoPair) {
  pool_->SetDatabaseName(db_.Folder() + "missing.fdb");
  EXPECT_THROW(pool_->SetActive(true), ESqlError);
  EXPECT_FALSE(pool_->Active());

  pool_->SetDatabaseName(db_.Path());
  Activate(2);
  TDBConnectionPair* first = pool_->GetConnection();
  // The first pair is still out, so the next call must open a new connection and uses the name set
  // here, although the pool is active.
  pool_->SetDatabaseName(db_.Folder() + "missing.fdb");
  EXPECT_THROW(pool_->GetConnection(), ESqlError);
  pool_->SetDatabaseName(db_.Path());
  // The limit is two: had the failed attempt kept its place, this call would find none free and
  // wait.
  TDBConnectionPair* second = pool_->GetConnection();
  EXPECT_EQ(second->Name(), "CP2") << "the failed attempt is not numbered";
  pool_->ReturnConnection(first);
  pool_->ReturnConnection(second);
}

}  // namespace

// More than one committer: the units of one commit-order key are written by
// one committer in the order handed over, while another key's units go on
// when that committer stalls or a unit of it is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/DBInterface.h"
#include "db/ReadKeys.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"

using dbitest::TTestDatabase;

namespace {

// The units committed so far, by name, in the order of their commits.
class TCommitLog {
 public:
  void Add(const std::string& name) {
    std::scoped_lock lock(mutex_);
    names_.push_back(name);
  }
  std::vector<std::string> Names() const {
    std::scoped_lock lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// A unit of one role row under a commit-order key, with its server patient
// and a study as read keys. Its commit waits for a gate; while `refused` is
// set, the database refuses it (a role name longer than the column).
class TKeyedUnit : public TDeferredUnit {
 public:
  TKeyedUnit(TDBInterface& db, std::string name, const std::string& orderKey, const std::string& study,
             std::shared_future<void> gate, TCommitLog& log, const std::atomic<bool>* refused = nullptr)
      : row_(db.NewDataset("roles")),
        refusedRow_(db.NewDataset("roles")),
        unit_(db.WriteUnit()),
        refusedUnit_(db.WriteUnit()),
        name_(std::move(name)),
        orderKey_(orderKey),
        gate_(std::move(gate)),
        log_(log),
        refused_(refused) {
    row_->FindItem("name")->SetAsString(name_);
    unit_.Insert("roles", *row_);
    refusedRow_->FindItem("name")->SetAsString(std::string(65, 'x'));
    refusedUnit_.Insert("roles", *refusedRow_);
    keys_.Add(TReadKeys::TKind::ServerPatient, orderKey);
    keys_.Add(TReadKeys::TKind::Study, study);
  }
  TWriteUnit& Unit() override {
    ++*entered;
    gate_.wait();
    ++*tries;
    return refused_ != nullptr && refused_->load() ? refusedUnit_ : unit_;
  }
  std::int64_t Bytes() const override { return 1; }
  TReadKeys ReadKeys() const override { return keys_; }
  std::string CommitOrderKey() const override { return orderKey_; }
  void Committed() override { log_.Add(name_); }

  // Commits begun, and those past the gate; they outlive the unit.
  std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> tries = std::make_shared<std::atomic<int>>(0);

 private:
  std::unique_ptr<TRepDataset> row_;
  std::unique_ptr<TRepDataset> refusedRow_;
  TWriteUnit unit_;
  TWriteUnit refusedUnit_;
  std::string name_;
  std::string orderKey_;
  TReadKeys keys_;
  std::shared_future<void> gate_;
  TCommitLog& log_;
  const std::atomic<bool>* refused_;
};

std::shared_future<void> OpenGate() {
  std::promise<void> open;
  open.set_value();
  return open.get_future().share();
}

// Two keys the two committers of a test divide between them.
std::pair<std::string, std::string> KeysOfTwoCommitters() {
  const std::string first = "patient-0";
  const std::size_t at = std::hash<std::string>{}(first) % 2;
  for (int i = 1;; ++i) {
    std::string other = "patient-" + std::to_string(i);
    if (std::hash<std::string>{}(other) % 2 != at) return {first, other};
  }
}

TEST(DeferredCommittersTest, AStalledKeyHoldsBackOnlyItsOwnUnits) {
  TTestDatabase t;
  TDBInterface& db = t.DB();
  TDeferredCommitSettings settings;
  settings.gather = std::chrono::milliseconds(0);
  settings.committers = 2;
  db.StartDeferredCommits(settings);
  const auto [stalledKey, freeKey] = KeysOfTwoCommitters();
  TCommitLog log;
  std::promise<void> gate;
  const std::shared_future<void> closed = gate.get_future().share();
  const auto hand = [&](const std::string& name, const std::string& key, std::shared_future<void> g) {
    std::unique_ptr<TDeferredUnit> unit = std::make_unique<TKeyedUnit>(db, name, key, name, g, log);
    ASSERT_TRUE(db.DeferCommit(unit));
  };
  hand("stalled first", stalledKey, closed);
  hand("stalled second", stalledKey, OpenGate());
  hand("free", freeKey, OpenGate());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return log.Names() == std::vector<std::string>{"free"}; }))
      << "the other key's unit is committed while the first key stalls";
  EXPECT_EQ(db.PendingUnits(), 2u);
  gate.set_value();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return db.PendingUnits() == 0; }));
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"free", "stalled first", "stalled second"}))
      << "one key's units in the order handed over";
  EXPECT_EQ(
      t.QueryValue("select count(*) from roles where name in ('free', 'stalled first', 'stalled second')"),
      "3");
  EXPECT_EQ(db.StopDeferredCommits(std::chrono::milliseconds(1000)), 0u);
}

// A background reader's read waits at the barrier as any read, but leaves
// the committer gathering units instead of hurrying it; the next ordinary
// read hurries it.
TEST(DeferredCommittersTest, AnUnhurriedReadWaitsWithoutHurryingTheCommitter) {
  TTestDatabase t;
  TDBInterface& db = t.DB();
  TDeferredCommitSettings settings;
  settings.gather = std::chrono::seconds(60);
  settings.readWait = std::chrono::milliseconds(200);
  settings.committers = 1;
  db.StartDeferredCommits(settings);
  TCommitLog log;
  auto unit = std::make_unique<TKeyedUnit>(db, "unhurried", "patient-0", "study", OpenGate(), log);
  const std::shared_ptr<std::atomic<int>> entered = unit->entered;
  std::unique_ptr<TDeferredUnit> handed = std::move(unit);
  ASSERT_TRUE(db.DeferCommit(handed));
  const auto start = std::chrono::steady_clock::now();
  {
    const TDBInterface::TUnhurriedReads unhurried;
    db.WaitForAcknowledged();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, settings.readWait) << "the read waited at the barrier";
  EXPECT_EQ(entered->load(), 0) << "the committer still gathers";
  EXPECT_EQ(db.PendingUnits(), 1u);
  const auto rows = db.OpenSQL("select count(*) from roles where name = 'unhurried'", {}, 1);
  EXPECT_EQ(rows->GetItem(0).GetItem(0).GetAsString(), "1") << "an ordinary read hurries the committer";
  // The committer announces the commit after it has let the reader go.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return log.Names() == std::vector<std::string>{"unhurried"}; }));
  EXPECT_EQ(db.StopDeferredCommits(std::chrono::milliseconds(1000)), 0u);
}

// A transaction of several units that fails is written again unit by unit.
// A unit behind a refused one that shares a key with it (its patient, a
// study), or with a unit held back that way, stays behind it until it is
// committed; units of other keys are committed meanwhile. A unit without
// read keys may touch any row: it waits behind every refused unit, and so
// does every unit behind it.
TEST(DeferredCommittersTest, UnitsBehindARefusedUnitOfTheirKeysWaitForIt) {
  struct TSpec {
    std::string name;
    std::string patient;
    std::string study;  // empty: a unit without read keys, if the patient is empty too
  };
  struct Case {
    const char* name;
    std::vector<TSpec> after;  // behind the refused unit "A1" of patient A, study SA
    std::vector<std::string> meanwhile;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"the same patient waits, another goes on",
       {{"A2", "A", "SA2"}, {"B1", "B", "SB"}, {"A3", "A", "SA3"}},
       {"B1"},
       {"B1", "A1", "A2", "A3"}},
      {"a study of both waits, and a unit behind it of its patient too",
       {{"B1", "B", "SA"}, {"B2", "B", "SB"}, {"C1", "C", "SC"}},
       {"C1"},
       {"C1", "A1", "B1", "B2"}},
      {"a unit without keys waits, and every unit behind it",
       {{"C1", "C", "SC"}, {"N1", "", ""}, {"D1", "D", "SD"}},
       {"C1"},
       {"C1", "A1", "N1", "D1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTestDatabase t;
    TDBInterface& db = t.DB();
    TDeferredCommitSettings settings;
    settings.committers = 1;
    settings.gather = std::chrono::milliseconds(0);
    settings.firstRetry = std::chrono::milliseconds(1);
    settings.maxRetry = std::chrono::milliseconds(5);
    db.StartDeferredCommits(settings);
    TCommitLog log;
    std::atomic<bool> refused{true};
    // The units are handed over while the committer writes another one, so
    // that its next transaction takes them all.
    std::promise<void> gate;
    auto before = std::make_unique<TKeyedUnit>(db, "Z0", "Z", "SZ", gate.get_future().share(), log);
    const std::shared_ptr<std::atomic<int>> beforeEntered = before->entered;
    std::unique_ptr<TDeferredUnit> unit = std::move(before);
    ASSERT_TRUE(db.DeferCommit(unit));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return beforeEntered->load() == 1; }));
    auto first = std::make_unique<TKeyedUnit>(db, "A1", "A", "SA", OpenGate(), log, &refused);
    const std::shared_ptr<std::atomic<int>> firstTries = first->tries;
    unit = std::move(first);
    ASSERT_TRUE(db.DeferCommit(unit));
    for (const TSpec& spec : c.after) {
      unit = std::make_unique<TKeyedUnit>(db, spec.name, spec.patient, spec.study, OpenGate(), log);
      ASSERT_TRUE(db.DeferCommit(unit));
    }
    gate.set_value();
    // Refused in the shared transaction, alone, and alone again after a
    // pause: what could go on has gone on.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return firstTries->load() >= 4; }));
    std::vector<std::string> expected{"Z0"};
    expected.insert(expected.end(), c.meanwhile.begin(), c.meanwhile.end());
    EXPECT_EQ(log.Names(), expected);
    EXPECT_EQ(db.PendingUnits(), c.order.size() - c.meanwhile.size());
    refused = false;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return db.PendingUnits() == 0; }));
    expected = {"Z0"};
    expected.insert(expected.end(), c.order.begin(), c.order.end());
    EXPECT_EQ(log.Names(), expected);
    EXPECT_EQ(t.QueryValue("select count(*) from roles where char_length(name) = 2"),
              std::to_string(expected.size()));
    EXPECT_EQ(db.StopDeferredCommits(std::chrono::milliseconds(1000)), 0u);
  }
}

// A committer writes units that failed with no other committer's
// transaction beside them: a row that units of two committers both change
// cannot fail the same units again and again.
TEST(DeferredCommittersTest, AFailedUnitIsWrittenAgainWithNoOtherCommitterBesideIt) {
  TTestDatabase t;
  TDBInterface& db = t.DB();
  TDeferredCommitSettings settings;
  settings.gather = std::chrono::milliseconds(0);
  settings.committers = 2;
  settings.firstRetry = std::chrono::milliseconds(1);
  settings.maxRetry = std::chrono::milliseconds(5);
  db.StartDeferredCommits(settings);
  const auto [failingKey, busyKey] = KeysOfTwoCommitters();
  TCommitLog log;
  std::atomic<bool> refused{true};
  auto failing = std::make_unique<TKeyedUnit>(db, "F1", failingKey, "SF", OpenGate(), log, &refused);
  const std::shared_ptr<std::atomic<int>> failingTries = failing->tries;
  std::unique_ptr<TDeferredUnit> unit = std::move(failing);
  ASSERT_TRUE(db.DeferCommit(unit));
  // Refused beside no other transaction, then alone: the next tries are
  // those of a failed unit.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return failingTries->load() >= 2; }));
  // The other committer is inside a transaction (its unit's commit waits
  // for the gate) ...
  std::promise<void> gate;
  auto busy = std::make_unique<TKeyedUnit>(db, "B1", busyKey, "SB", gate.get_future().share(), log);
  const std::shared_ptr<std::atomic<int>> busyEntered = busy->entered;
  unit = std::move(busy);
  ASSERT_TRUE(db.DeferCommit(unit));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return busyEntered->load() == 1; }));
  // ... so the failed unit, which the database would now take, is not
  // tried again until that transaction has ended.
  const int stalledAt = failingTries->load();
  refused = false;
  EXPECT_FALSE(testsupport::WaitUntil([&] { return !log.Names().empty(); }, std::chrono::milliseconds(300)));
  EXPECT_EQ(failingTries->load(), stalledAt);
  gate.set_value();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return db.PendingUnits() == 0; }));
  EXPECT_EQ(log.Names().size(), 2u);
  EXPECT_EQ(t.QueryValue("select count(*) from roles where name in ('F1', 'B1')"), "2");
  EXPECT_EQ(db.StopDeferredCommits(std::chrono::milliseconds(1000)), 0u);
}

// While the committers cannot commit (the database's disk full), one read
// waits readWait and the reads after it go on at once, not readWait each;
// once a commit succeeds again, a read waits for the rows as before.
TEST(DeferredCommittersTest, WhileNoCommitSucceedsOnlyOneReadWaits) {
  TTestDatabase t;
  TDBInterface& db = t.DB();
  TDeferredCommitSettings settings;
  settings.gather = std::chrono::milliseconds(0);
  settings.committers = 2;
  settings.readWait = std::chrono::milliseconds(1000);
  settings.firstRetry = std::chrono::milliseconds(10);
  settings.maxRetry = std::chrono::milliseconds(20);
  db.StartDeferredCommits(settings);
  TCommitLog log;
  std::atomic<bool> refused{true};
  // Handed over and tried: a second try begins only once the first has
  // failed, so the committer is known to fail when the reads begin.
  const auto hand = [&](const std::string& name) {
    auto keyed = std::make_unique<TKeyedUnit>(db, name, "patient-" + name, name, OpenGate(), log, &refused);
    const std::shared_ptr<std::atomic<int>> tries = keyed->tries;
    std::unique_ptr<TDeferredUnit> unit = std::move(keyed);
    EXPECT_TRUE(db.DeferCommit(unit));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return tries->load() >= 2; }));
  };
  const auto readTime = [&] {
    const auto start = std::chrono::steady_clock::now();
    db.WaitForAcknowledged();
    return std::chrono::steady_clock::now() - start;
  };
  struct Step {
    const char* name;
    bool waits;
  };
  const auto reads = [&](const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      const auto took = readTime();
      if (step.waits) {
        EXPECT_GE(took, settings.readWait);
      } else {
        EXPECT_LT(took, settings.readWait / 2);
      }
    }
  };

  hand("F1");
  reads({{"the first read while no commit succeeds", true}, {"the second", false}, {"the third", false}});
  hand("F2");
  reads({{"a read after another unit failed", false}});

  refused = false;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return db.PendingUnits() == 0; }));
  refused = true;
  hand("F3");
  reads({{"the first read after the commits failed again", true}, {"the next", false}});

  refused = false;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return db.PendingUnits() == 0; }));
  EXPECT_EQ(t.QueryValue("select count(*) from roles where name in ('F1', 'F2', 'F3')"), "3");
  EXPECT_EQ(db.StopDeferredCommits(std::chrono::milliseconds(1000)), 0u);
}

}  // namespace

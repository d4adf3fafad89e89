// Find-or-create key holds: a hold waits only for holds that share a key,
// takes all its keys at once, and gives them back when it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/KeyHolds.h"
#include "support/WaitUntil.h"

namespace {

TEST(KeyHoldsTest, AHoldWaitsOnlyForHoldsThatShareAKey) {
  TKeyHolds holds;
  TKeyHolds::THold first = holds.Hold({"patient A", "study 1"});
  EXPECT_TRUE(holds.Held("patient A"));

  // Disjoint keys are held at once.
  { const TKeyHolds::THold other = holds.Hold({"patient B", "study 2"}); }

  std::atomic<bool> taken{false};
  std::jthread waiter([&] {
    const TKeyHolds::THold second = holds.Hold({"study 2", "study 1", "study 1"});
    taken = true;
  });
  // The waiter holds nothing while it waits: a key it shares with no hold
  // stays free for others.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !holds.Held("study 2") && !taken; }));
  { const TKeyHolds::THold other = holds.Hold({"study 2"}); }
  EXPECT_FALSE(taken);

  TKeyHolds::THold moved = std::move(first);
  EXPECT_TRUE(holds.Held("study 1")) << "a moved hold keeps its keys";
  moved.Reset();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return taken.load(); }));
  waiter.join();
  EXPECT_FALSE(holds.Held("study 1"));
  EXPECT_FALSE(holds.Held("study 2"));
  EXPECT_TRUE(holds.Hold({}).Empty());
}

// A waiting hold asks its question again at a wake and at a release, ends
// with nothing held once the answer is yes, and otherwise goes on waiting.
TEST(KeyHoldsTest, AWaitingHoldGivesUpOnlyWhenItsQuestionSaysSo) {
  TKeyHolds holds;
  TKeyHolds::THold first = holds.Hold({"study 1"});
  std::atomic<bool> needless{false};
  std::atomic<int> asked{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> empty{false};
  std::jthread waiter([&] {
    const TKeyHolds::THold second = holds.Hold({"study 1", "series 1"}, {}, [&] {
      ++asked;
      return needless.load();
    });
    empty = second.Empty();
    ended = true;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return asked.load() > 0; }));
  const int before = asked.load();
  holds.Wake();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return asked.load() > before; }));
  EXPECT_FALSE(ended) << "a question answered no keeps the hold waiting";
  needless = true;
  holds.Wake();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ended.load(); }));
  EXPECT_TRUE(empty);
  EXPECT_FALSE(holds.Held("series 1")) << "a hold given up holds none of its keys";
  EXPECT_TRUE(holds.Held("study 1"));
  first.Reset();
  // Free keys are held at once, whatever the question would answer.
  EXPECT_FALSE(holds.Hold({"study 1"}, {}, [] { return true; }).Empty());
}

TEST(KeyHoldsTest, OverlappingHoldsOfManyThreadsNeverRunTogether) {
  // Each thread holds two neighbouring keys of a ring: any two holds that
  // share a key must not overlap in time, and none may wait in a circle.
  TKeyHolds holds;
  constexpr int kThreads = 6;
  std::atomic<int> inside[kThreads] = {};
  std::atomic<int> overlaps{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const int next = (t + 1) % kThreads;
        for (int i = 0; i < 200; ++i) {
          const TKeyHolds::THold hold = holds.Hold({std::to_string(t), std::to_string(next)});
          const bool mine = inside[t]++ == 0;
          const bool neighbours = inside[next]++ == 0;
          if (!mine || !neighbours) ++overlaps;
          --inside[t];
          --inside[next];
        }
      });
    }
  }
  EXPECT_EQ(overlaps, 0);
}

}  // namespace

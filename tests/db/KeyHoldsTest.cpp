// Find-or-create key holds: a hold waits only for holds that share a key,
// takes all its keys at once, and gives them back when it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

// A writer that takes shared keys alone waits for the shares given out
// before it, holds back the shares asked for after it, lets its own
// thread share them, and never waits in a circle with another taker.
TEST(KeyHoldsTest, TakingSharedKeysAloneWaitsForTheSharesAndHoldsBackNewOnes) {
  TSharedKeys keys;
  TSharedKeys::TShare storing = keys.Share("study 1");
  std::atomic<int> waits{0};
  std::atomic<bool> taken{false};
  std::atomic<bool> ownShared{false};
  std::atomic<bool> release{false};
  std::atomic<bool> shared{false};
  std::jthread taker([&] {
    const TSharedKeys::TAlone alone = keys.TakeAlone({"study 1", "study 2"}, [&](bool waiting) {
      if (waiting) ++waits;
    });
    taken = true;
    // Its own stores into the study it moves share it at once.
    { const TSharedKeys::TShare own = keys.Share("study 2"); }
    ownShared = true;
    while (!release) std::this_thread::yield();
  });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return waits.load() == 1; }));
  EXPECT_FALSE(keys.TryTakeAlone("study 2")) << "the waiting taker has its keys already";
  std::jthread late([&] {
    const TSharedKeys::TShare share = keys.Share("study 2");
    shared = true;
  });
  // Whatever fails below, the threads end.
  struct TEnd {
    TSharedKeys::TShare& storing;
    std::atomic<bool>& release;
    ~TEnd() {
      storing.Reset();
      release = true;
    }
  } end{storing, release};
  EXPECT_FALSE(testsupport::WaitUntil([&] { return taken || shared; }, std::chrono::milliseconds(200)));
  storing.Reset();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ownShared.load(); }));
  EXPECT_FALSE(testsupport::WaitUntil([&] { return shared.load(); }, std::chrono::milliseconds(200)))
      << "a share asked for while the taker has the key waits";
  release = true;
  taker.join();
  late.join();
  EXPECT_TRUE(shared);
  EXPECT_TRUE(keys.TryTakeAlone("study 1"));
  keys.GiveBackAlone("study 1");

  // Takers of overlapping keys in opposite order, with shares between.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          if (t % 2 == 0) {
            const TSharedKeys::TAlone alone = keys.TakeAlone({t == 0 ? "a" : "b", t == 0 ? "b" : "a"});
            if (inside++ != 0) ++overlaps;
            --inside;
          } else {
            const TSharedKeys::TShare share = keys.Share(t == 1 ? "a" : "b");
            if (inside.load() != 0) ++overlaps;
          }
        }
      });
    }
  }
  EXPECT_EQ(overlaps, 0);
}

}  // namespace

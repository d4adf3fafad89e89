/*
 * Compares TRandomiser draw by draw with the standard library's Mersenne Twister, then checks the
 * IDs that TIDGenerator builds: their alphabet, length and distinctness, also when eight threads
 * share one generator. The last test walks the global instance through its life, where use before
 * creation is an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/Exception.h"
#include "platform/IDGenerator.h"

namespace {

// Serves both as the expected alphabet and as the set of characters allowed in an ID.
const std::string kLettersAndDigits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

TEST(Randomiser, OutputsEqualTheReferenceTwister) {
  {
    // The published first outputs for the default seed.
    TRandomiser r;
    r.SetSeed(5489);
    EXPECT_EQ(r.Draw(), 3499211612u);
    EXPECT_EQ(r.Draw(), 581869302u);
    EXPECT_EQ(r.Draw(), 3890346734u);
  }
  // The seeds include zero, the top bit alone and all bits set, where a slip in 32-bit arithmetic
  // would show.
  for (std::uint32_t seed : {0u, 1u, 5489u, 19650218u, 86399999u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seed);
    TRandomiser r;
    r.SetSeed(seed);
    std::mt19937 reference(seed);
    // Past two regenerations of the state.
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(r.Draw(), reference()) << "output " << i;
  }
}

TEST(Randomiser, NewSeedRestartsAndRandomConsumesTwoOutputs) {
  TRandomiser r;
  r.SetSeed(42);
  r.Draw();
  r.Draw();
  r.SetSeed(7);
  std::mt19937 reference(7);
  EXPECT_EQ(r.Draw(), reference());

  TRandomiser a, b;
  a.SetSeed(99);
  b.SetSeed(99);
  // The result modulo 0 is defined as 0, and the two outputs are still used up, so b has to draw
  // twice to be level with a.
  EXPECT_EQ(a.Random(0), 0);
  b.Draw();
  b.Draw();
  EXPECT_EQ(a.Draw(), b.Draw()) << "Random(0) still draws two outputs";

  // The 64-bit value is b·2^32 + a with the top bit cleared, modulo n.
  TRandomiser c, d;
  c.SetSeed(1234);
  d.SetSeed(1234);
  // The declarators are evaluated from left to right, so the first output is the low half and the
  // second the high half.
  std::uint64_t lo = d.Draw(), hi = d.Draw();
  auto expected = static_cast<std::int64_t>(((hi << 32) | lo) & 0x7FFFFFFFFFFFFFFFull) % 1000003;
  EXPECT_EQ(c.Random(1000003), expected);
}

TEST(IDGenerator, ShuffleYieldsAPermutation) {
  TIDGenerator generator;
  for (int round = 0; round < 3; ++round) {
    auto alphabet = generator.Alphabet();
    std::string sorted(alphabet.begin(), alphabet.end());
    std::sort(sorted.begin(), sorted.end());
    std::string expected = kLettersAndDigits;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    generator.Shuffle();
  }
}

TEST(IDGenerator, ConcurrentIDsAreDistinctAndWellFormed) {
  TIDGenerator generator;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12500;
  std::vector<std::vector<std::string>> drawn(kThreads);
  {
    // A jthread joins when it is destroyed, so the end of this block guarantees that the lists are
    // complete before they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value and picks a list that belongs to this thread alone; the
      // generator is what the threads share.
      threads.emplace_back([&, t] {
        drawn[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(generator.NewID());
      });
    }
  }
  std::unordered_set<std::string> all;
  for (const auto& list : drawn) {
    for (const auto& id : list) {
      ASSERT_EQ(id.size(), 32u);
      ASSERT_EQ(id.find_first_not_of(kLettersAndDigits), std::string::npos) << id;
      all.insert(id);
    }
  }
  // A set drops duplicates, so 8 threads with 12500 IDs each must leave exactly 100000 entries.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(IDGenerator, GeneratorsMadeAtOnceDiffer) {
  // Made within the same millisecond: a clock seed would repeat the IDs.
  TIDGenerator a;
  TIDGenerator b;
  std::set<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.insert(a.NewID());
    ids.insert(b.NewID());
  }
  EXPECT_EQ(ids.size(), 8u);
}

TEST(IDGenerator, GlobalInstanceRaisesBeforeCreation) {
  // Starts from a known state, whether or not an instance exists already.
  DestroyGlobalIDGenerator();
  EXPECT_THROW(GlobalIDGenerator(), Exception);
  CreateGlobalIDGenerator();
  EXPECT_EQ(GlobalIDGenerator().NewID().size(), 32u);
  DestroyGlobalIDGenerator();
}

}  // namespace

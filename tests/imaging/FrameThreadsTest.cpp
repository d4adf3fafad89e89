// One multi-frame image shared by eight threads that load its frames at
// once, as cached images are shared between request threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "ImagingTestSupport.h"

using namespace imagingtest;

namespace {

TEST(FrameThreads, EightThreadsLoadThirtyFramesOnce) {
  SKIP_WITHOUT_PYDICOM();
  // The single-thread result of every frame.
  auto reference = LoadFixture("multiframe");
  ASSERT_EQ(reference->NumberOfFrames(), 30);
  ASSERT_EQ(reference->PixelValueCount(), 1);
  const std::size_t pixels = 64 * 64;
  std::vector<std::vector<std::int32_t>> expected;
  for (int f = 0; f < 30; ++f) {
    const std::int32_t* frame = reference->GetGreyFrame(f);
    ASSERT_NE(frame, nullptr);
    expected.emplace_back(frame, frame + pixels);
    // The first pixels run from 0 to 29 * 97 = 2813 without wrapping, so no two frames start alike
    // and a mixed-up frame cannot pass for the right one.
    EXPECT_EQ(frame[0], (f * 97) % 4096);
  }

  // A second image is needed because the reference has already loaded its frames, which would
  // leave the threads nothing to race for.
  auto shared = LoadFixture("multiframe");
  std::atomic<int> ready{0}, mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      std::vector<int> order(30);
      for (int i = 0; i < 30; ++i) order[static_cast<std::size_t>(i)] = i;
      // Seeding with the thread number gives the threads different frame orders that repeat from
      // run to run.
      std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(t)));
      ++ready;
      while (ready.load() < 8) std::this_thread::yield();  // start together
      for (int f : order) {
        const std::int32_t* frame = shared->GetGreyFrame(f);
        if (!frame || !std::equal(frame, frame + pixels, expected[static_cast<std::size_t>(f)].begin()))
          ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(shared->Status(), disOK);
  for (int f = 0; f < 30; ++f) EXPECT_EQ(shared->GetFrameStatus(f), fsLoaded);
}

}  // namespace

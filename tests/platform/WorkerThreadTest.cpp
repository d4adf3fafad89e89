// The suspended worker thread: its stack, its sleep that a stop wakes, and
// ending it before it ever ran.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/WorkerThread.h"

namespace {

// Runs a worker whose body notes its stack size and then sleeps a minute at a time until Sleep
// returns false. The tests steer it from outside with Resume, Terminate and WaitFor, and learn
// through the atomic members how far the body came.
class TSleeper : public TWorkerThread {
 public:
  explicit TSleeper(size_t stack) : TWorkerThread("sleeper", stack) {}
  // The thread has to be over before this destructor returns, because Execute uses members that
  // are destroyed ahead of the base class.
  ~TSleeper() override {
    Terminate();
    WaitFor();
  }
  std::atomic<size_t> stackSeen{0};
  std::atomic<int> passes{0};
  std::atomic<bool> ran{false};

 protected:
  void Execute() override {
    ran = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      stackSeen = size;
      pthread_attr_destroy(&attr);
    }
    while (Sleep(std::chrono::minutes(1))) ++passes;
  }
};

TEST(WorkerThread, RunsOnItsOwnStackAndATerminateEndsItsSleepAtOnce) {
  TSleeper thread(4 * 1024 * 1024);
  thread.Resume();
  while (!thread.ran) std::this_thread::yield();
  // The clock starts only once the body runs, so thread start-up is not measured; five seconds is
  // far below the one-minute sleep.
  auto asked = std::chrono::steady_clock::now();
  thread.Terminate();
  thread.WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(thread.passes, 0);
  // Read after WaitFor, since the body sets ran before it stores the stack size.
  EXPECT_GE(thread.stackSeen, 4u * 1024 * 1024);
  EXPECT_TRUE(thread.Terminated());
}

TEST(WorkerThread, ATerminateBeforeResumeMakesTheBodyEndAtOnce) {
  TSleeper thread(256 * 1024);
  thread.Terminate();
  thread.Resume();
  thread.WaitFor();
  EXPECT_EQ(thread.passes, 0);
  thread.WaitFor();  // a second wait does nothing
}

TEST(WorkerThread, ANeverStartedThreadIsFreedWithoutWaiting) {
  TSleeper thread(256 * 1024);
  thread.WaitFor();
  EXPECT_FALSE(thread.ran);
}

}  // namespace

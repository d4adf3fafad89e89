/*
 * Checks background jobs and the registry that lists them for status pages. The small job classes
 * stand for one behaviour each: waiting at a gate, holding a final status, ending in an error, or
 * changing status without pause. Tests run a job on its own thread, steer it through atomic flags
 * or Terminate, and wait for a visible state before they look. Retention is driven by a manual
 * clock, so a minute of holding costs no real minute. A job has to be let go before its registry
 * is destroyed, since the destructor waits for running jobs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/MaintenanceThread.h"
#include "support/ManualClock.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// A job that reports, then waits until the test releases it, then pauses
// for `pause` milliseconds.
class TGateJob : public TMaintenanceThread {
 public:
  TGateJob(std::string name, std::int32_t pause, bool fail = false)
      : TMaintenanceThread(std::move(name)), pause_(pause), fail_(fail) {}
  std::atomic<bool> release{false};
  // Set just before the pause starts, so a test can send Terminate into the pause and not into the
  // wait at the gate.
  std::atomic<bool> paused{false};
  // Not atomic: the job's thread writes it, and the test reads it after WaitFor has returned.
  std::chrono::steady_clock::duration pauseTook{};

 protected:
  void Execute() override {
    SetProgress(50);
    SetMessage("half<br />way");
    while (!release) std::this_thread::sleep_for(1ms);
    // Leaves Execute before the pause and before progress 100, so the job ends in the middle of
    // its work.
    if (fail_) throw std::runtime_error("broken job");
    paused = true;
    const auto start = std::chrono::steady_clock::now();
    InterruptibleSleep(pause_);
    pauseTook = std::chrono::steady_clock::now() - start;
    SetProgress(100);
  }

 private:
  std::int32_t pause_;
  bool fail_;
};

TEST(MaintenanceThread, RegistryFindsTheFirstJobOfANameUntilItLeaves) {
  TMaintenanceThreadManager registry;
  auto first = std::make_shared<TGateJob>("backupdb", 0);
  auto second = std::make_shared<TGateJob>("backupdb", 0);
  auto unregistered = std::make_shared<TGateJob>("fixpatname", 0);
  registry.Add(first);
  registry.Add(second);
  first->Start();
  second->Start();
  unregistered->Start();

  ASSERT_TRUE(WaitUntil([&] { return first->Progress() == 50 && second->Progress() == 50; }));
  // Starting values that show what a miss does: GetStatus returns false, leaves the progress at -7
  // and empties the message.
  std::int32_t progress = -7;
  std::string message = "old";
  EXPECT_FALSE(registry.GetStatus("BackupDB", progress, message)) << "names are case-sensitive";
  EXPECT_EQ(progress, -7);
  EXPECT_EQ(message, "");
  EXPECT_FALSE(registry.GetStatus("fixpatname", progress, message));
  EXPECT_EQ(registry.FindByName("fixpatname"), nullptr);
  ASSERT_TRUE(registry.GetStatus("backupdb", progress, message));
  EXPECT_EQ(progress, 50);
  EXPECT_EQ(message, "half<br />way");
  EXPECT_EQ(registry.FindByName("backupdb"), first);
  // Add accepted a second job of the same name, whereas AddIfAbsent refuses while one is
  // registered.
  EXPECT_FALSE(registry.AddIfAbsent(std::make_shared<TGateJob>("backupdb", 0)));

  // A page keeps the job it found after the job has left the registry.
  std::shared_ptr<TMaintenanceThread> held = registry.FindByName("backupdb");
  first->release = true;
  // Once the first job has left, the second one of that name becomes the one found.
  ASSERT_TRUE(WaitUntil([&] { return registry.FindByName("backupdb") == second; }));
  EXPECT_TRUE(held->Finished());
  EXPECT_EQ(held->Progress(), 100);
  second->release = true;
  unregistered->release = true;
  ASSERT_TRUE(WaitUntil([&] { return registry.Count() == 0 && unregistered->Finished(); }));
  EXPECT_TRUE(registry.AddIfAbsent(std::make_shared<TGateJob>("backupdb", 0)));
}

TEST(MaintenanceThread, AJobEndedByAnExceptionStillLeavesTheRegistry) {
  TMaintenanceThreadManager registry;
  auto job = std::make_shared<TGateJob>("storemanageric", 0, true);
  registry.Add(job);
  job->Start();
  job->release = true;
  job->WaitFor();
  // No polling here: by the time WaitFor returns, the job must already be out of the registry,
  // even though its work threw.
  EXPECT_EQ(registry.FindByName("storemanageric"), nullptr);
}

TEST(MaintenanceThread, InterruptibleSleepCountsWholeSecondsAndHearsTerminate) {
  struct Case {
    const char* name;
    std::int32_t pause;
    bool terminate;
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds below;
  };
  // The bounds tell the rules apart. 999 ms lasts at least 990 ms although Terminate arrives
  // early; 1500 ms must end below 1450 ms, which shows that the odd half second is dropped; and
  // 10000 ms must end far sooner once Terminate is called.
  const Case cases[] = {
      {"999 ms is one plain pause, deaf to Terminate", 999, true, 990ms, 5000ms},
      {"1500 ms is one second", 1500, false, 990ms, 1450ms},
      {"10 s ends within a second of Terminate", 10000, true, 0ms, 2500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = std::make_shared<TGateJob>("sleep", c.pause);
    job->Start();
    job->release = true;
    ASSERT_TRUE(WaitUntil([&] { return job->paused.load(); }));
    if (c.terminate) job->Terminate();
    job->WaitFor();
    EXPECT_GE(job->pauseTook, c.atLeast);
    EXPECT_LT(job->pauseTook, c.below);
  }
}

// A job that finishes at once and keeps its final status.
class THoldJob : public TMaintenanceThread {
 public:
  using TMaintenanceThread::TMaintenanceThread;
  std::atomic<bool> stop{false};

 protected:
  void Execute() override {
    SetProgress(100);
    SetMessage("done");
    // The predicate is the job's own way to end the hold early, beside Terminate and the end of
    // the retention.
    HoldFinalStatus([this] { return stop.load(); });
  }
};

TEST(MaintenanceThread, AFinishedJobKeepsItsStatusForTheRegistrysRetentionByItsClock) {
  struct Case {
    const char* name;
    std::chrono::milliseconds retention;
    std::chrono::seconds stillThereAt;  // clock moved this far: still registered
    std::chrono::seconds goneAt;        // moved this far in all: gone
  };
  // goneAt counts from the start, not from stillThereAt: the first row moves the clock by 59 s and
  // then by 2 s. The second row moves it by 9 s and 1 s, showing that reaching exactly the
  // retention is enough.
  const Case cases[] = {
      {"the production minute", kJobStatusRetention, 59s, 61s},
      {"a registry of ten seconds", 10s, 9s, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TManualClock clock;
    TMaintenanceThreadManager registry(clock, c.retention);
    auto job = std::make_shared<THoldJob>("sendmail");
    registry.Add(job);
    job->Start();
    ASSERT_TRUE(WaitUntil([&] { return job->Progress() == 100; }));
    clock.Advance(c.stillThereAt);
    // Expected to time out: the 600 ms of real time give the job a chance to notice the moved
    // clock and leave wrongly.
    EXPECT_FALSE(WaitUntil([&] { return job->Finished(); }, 600ms));
    std::int32_t progress = 0;
    std::string message;
    ASSERT_TRUE(registry.GetStatus("sendmail", progress, message));
    EXPECT_EQ(progress, 100);
    EXPECT_EQ(message, "done");
    clock.Advance(c.goneAt - c.stillThereAt);
    ASSERT_TRUE(WaitUntil([&] { return job->Finished(); }));
    EXPECT_EQ(registry.FindByName("sendmail"), nullptr);
  }
}

TEST(MaintenanceThread, TheHoldEndsAtTerminateOrTheJobsOwnStop) {
  for (const bool terminate : {true, false}) {
    SCOPED_TRACE(terminate ? "Terminate" : "the job's stop");
    testsupport::TManualClock clock;
    // The manual clock is never advanced in this test, so the retention cannot be what ends the
    // hold.
    TMaintenanceThreadManager registry(clock);
    auto job = std::make_shared<THoldJob>("print");
    registry.Add(job);
    job->Start();
    ASSERT_TRUE(WaitUntil([&] { return job->Progress() == 100; }));
    if (terminate) {
      job->Terminate();
    } else {
      job->stop = true;
    }
    ASSERT_TRUE(WaitUntil([&] { return job->Finished(); }, 2s));
    EXPECT_EQ(registry.Count(), 0u);
  }
}

// A job that ends in an error and holds it for the pages.
class TErrorJob : public TMaintenanceThread {
 public:
  using TMaintenanceThread::TMaintenanceThread;

 protected:
  void Execute() override {
    SetMessage("Error - Message: disk full");
    // The job sets no progress itself, yet a page that reads it after the work has ended is
    // expected to see 100 together with the error text.
    HoldOutcome();
  }
};

// The error stays until a page has read the ended job's status (a look
// that does not ask whether the work ended is no showing) or the
// retention passes; only then does the job leave.
TEST(MaintenanceThread, AnErrorIsHeldUntilAPageHasShownItOrTheRetentionPasses) {
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "shown" : "retention");
    testsupport::TManualClock clock;
    TMaintenanceThreadManager registry(clock, 10s);
    auto job = std::make_shared<TErrorJob>("zip");
    registry.Add(job);
    job->Start();
    // WorkEnded and Finished are different states: the work is over here, but the job stays
    // unfinished while it holds its outcome.
    ASSERT_TRUE(WaitUntil([&] { return job->WorkEnded(); }));
    std::int32_t progress = 0;
    std::string message;
    ASSERT_TRUE(registry.GetStatus("zip", progress, message));
    EXPECT_FALSE(WaitUntil([&] { return job->Finished(); }, 600ms));
    if (shown) {
      bool ended = false;
      // Passing the fourth argument is what makes this read count as shown, so the job can leave
      // without the clock being moved.
      ASSERT_TRUE(registry.GetStatus("zip", progress, message, &ended));
      EXPECT_TRUE(ended);
      EXPECT_EQ(progress, 100);
      EXPECT_EQ(message, "Error - Message: disk full");
    } else {
      // 9 s of the 10 s retention keep the job in place; the one further second completes it.
      clock.Advance(9s);
      EXPECT_FALSE(WaitUntil([&] { return job->Finished(); }, 600ms));
      clock.Advance(1s);
    }
    ASSERT_TRUE(WaitUntil([&] { return job->Finished(); }));
    EXPECT_EQ(registry.Count(), 0u);
  }
}

TEST(MaintenanceThread, RegistryDestructionWaitsForRunningJobs) {
  auto job = std::make_shared<TGateJob>("olddataremover", 0);
  // Declared outside the block because it must be joined after the registry is gone; destroying a
  // joinable std::thread would end the program.
  std::thread releaser;
  {
    TMaintenanceThreadManager registry;
    registry.Add(job);
    job->Start();
    // Releases the job 200 ms later, while the registry's destructor is meant to be waiting
    // already. Without the release the block could not end.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(200ms);
      job->release = true;
    });
  }
  EXPECT_TRUE(job->Finished());
  releaser.join();
  // An empty registry goes at once.
  TMaintenanceThreadManager empty;
}

// A job that keeps changing its step: progress n always goes with the
// message "step n".
class TSteppingJob : public TMaintenanceThread {
 public:
  using TMaintenanceThread::TMaintenanceThread;
  std::atomic<int> steps{0};

 protected:
  void Execute() override {
    for (std::int32_t n = 0; !Terminated(); n = (n + 1) % 1000) {
      // Sets both values in one call. Separate calls would leave a moment in which the new
      // progress stands beside the old message.
      SetStatus(n, "step " + std::to_string(n));
      ++steps;
    }
  }
};

TEST(MaintenanceThread, ProgressAndMessageAreReadAsOnePair) {
  TMaintenanceThreadManager registry;
  auto job = std::make_shared<TSteppingJob>("sendjob");
  registry.Add(job);
  job->Start();
  // Before the first step the status need not be a matching pair, which would count as torn.
  ASSERT_TRUE(WaitUntil([&] { return job->steps.load() > 0; }));
  struct TCase {
    const char* name;
    std::function<TMaintenanceThread::TStatus()> read;
  };
  const TCase cases[] = {
      {"the job's status", [&] { return job->Status(); }},
      {"the registry's status, as pages and REST read it",
       [&] {
         TMaintenanceThread::TStatus status;
         EXPECT_TRUE(registry.GetStatus("sendjob", status.Progress, status.Message));
         return status;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads while the job changes step: a read in two steps pairs one
    // step's progress with another's message within a few thousand looks.
    int torn = 0;
    // Stops at the first mismatch, so torn ends as 0 or 1.
    for (int i = 0; i < 200000 && torn == 0; ++i) {
      const TMaintenanceThread::TStatus status = c.read();
      if (status.Message != "step " + std::to_string(status.Progress)) ++torn;
    }
    EXPECT_EQ(torn, 0);
  }
  // The job loops until it is terminated, so WaitFor would not return without this.
  job->Terminate();
  job->WaitFor();
}

}  // namespace

// The service worker thread and the daemon around the server: the reload
// loop, the framework's lines and an error that escapes the server.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server/NuboDaemon.h"
#include "support/Background.h"
#include "support/TempDir.h"
#include "support/process/ServerTestSupport.h"

namespace {

using servertest::TSandbox;
using testsupport::WriteFile;

/// Keeps the framework lines a daemon writes.
struct TFrameworkLines {
  // Lines can arrive from the worker thread as well as from the thread driving the daemon, so each
  // access to the vector takes this lock.
  std::mutex mutex;
  std::vector<std::string> lines;

  TDaemonLogSink Sink() {
    // The lambda keeps a pointer to this object, so the object has to outlive the daemon that
    // holds the sink. The tests declare it before the daemon, which destroys it afterwards.
    return [this](TDaemonLogType type, std::string_view text) {
      std::scoped_lock lock(mutex);
      // Every type other than dlError and dlCustom falls through to "I ", so a started daemon
      // gives "I Daemon Start: True".
      lines.push_back((type == dlError ? "E " : type == dlCustom ? "C " : "I ") + std::string(text));
    };
  }
  std::vector<std::string> Lines() {
    std::scoped_lock lock(mutex);
    return lines;
  }
};

TEST(NuboThread, ReloadFromAnotherThreadRunsOnceAndTakesUpTheFile) {
  TSandbox box;
  std::string cfg = box.WriteConfig("a.cfg", box.Config());
  TDaemon daemon;
  daemon.SetLogSink([](TDaemonLogType, std::string_view) {});
  TNuboThread thread(daemon, box.Environment({"--run", cfg}));
  EXPECT_EQ(thread.StackSize(), 4u * 1024 * 1024);
  thread.Resume();
  // The first start must be over before the file is rewritten, or it could read the new
  // configuration and the count below would not be 1.
  ASSERT_TRUE(box.log.WaitFor("Server successfully activated."));
  ASSERT_EQ(box.log.Count("HL7 server disabled by configuration."), 1);

  WriteFile(cfg, box.Config("", "<HL7 Enabled=\"True\" Bind=\"127.0.0.1\" Port=\"" +
                                    std::to_string(testsupport::FreePort()) + "\"/>"));
  TServer* server = thread.Server();
  ASSERT_NE(server, nullptr);
  auto asked = std::chrono::steady_clock::now();
  // Both requests come from a thread that is not the worker, and back to back, so the second
  // normally finds the first still pending.
  std::thread web([server] {
    server->DoReload(nullptr, 0);
    server->DoReload(nullptr, 0);
  });
  web.join();
  ASSERT_TRUE(box.log.WaitFor("Reload settings.", 1, std::chrono::seconds(2)));
  EXPECT_LE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  // The 2 asks for the second activation; the first start already logged one.
  ASSERT_TRUE(box.log.WaitFor("Server successfully activated.", 2));
  EXPECT_FALSE(server->ReloadRequested()) << "two requests before the loop looked are one reload";

  // The thread is ended and joined before counting, so a late second reload would show up and the
  // last two log entries are final.
  thread.Terminate();
  thread.WaitFor();
  EXPECT_FALSE(thread.Failed());
  EXPECT_EQ(box.log.Count("Reload settings."), 1);
  EXPECT_EQ(box.log.Count("HL7 server disabled by configuration."), 1) << "the second start read the file";
  EXPECT_EQ(box.log.Count("Stopping Server!"), 1);
  auto entries = box.log.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, "Terminated");
  EXPECT_EQ(entries[entries.size() - 2].message, "All controllers destroyed!");
}

TEST(NuboDaemon, FrameworkLinesOfStartExecuteStopAndShutdown) {
  struct Case {
    const char* name;
    bool shutdown;
    std::vector<std::string> expected;
  };
  for (const Case& c :
       {Case{"stop",
             false,
             {"I Daemon Start: True", "I Daemon execute: False", "I Daemon Stop: True", "C Terminated"}},
        Case{"shutdown", true, {"I Daemon Start: True", "I Daemon Shutdown: True", "C Terminated"}}}) {
    SCOPED_TRACE(c.name);
    TSandbox box;
    TFrameworkLines framework;
    TNuboDaemon daemon(box.Environment({}));
    // The environment above has no arguments, so the configuration path can reach the server only
    // through these parameters.
    daemon.SetParams({"--run", box.WriteConfig("a.cfg", box.Config())});
    daemon.SetLogSink(framework.Sink());
    EXPECT_TRUE(daemon.Start());
    ASSERT_TRUE(box.log.WaitFor("Server successfully activated."));
    EXPECT_EQ(box.log.Count("Used configuration file: " + box.Dir() + "a.cfg."), 1)
        << "the framework's command line names the configuration";
    if (c.shutdown) {
      EXPECT_TRUE(daemon.Shutdown());
      ASSERT_TRUE(box.log.WaitFor("Terminated"));  // ends without anybody waiting
    } else {
      EXPECT_FALSE(daemon.Execute());
      EXPECT_TRUE(daemon.Stop());
      // A plain count without waiting: it holds only if the worker had logged its end by the time
      // Stop returned.
      EXPECT_EQ(box.log.Count("Terminated"), 1) << "Stop returns after the thread ended";
    }
    // The log's "Terminated" does not prove that the framework's line is written too, so the
    // thread is joined before the exact comparison.
    daemon.Thread()->WaitFor();
    EXPECT_EQ(framework.Lines(), c.expected);
  }
}

TEST(NuboDaemon, AnEscapingErrorIsLoggedWithItsDumpAndEndsTheRunWithFailure) {
  TSandbox box;
  // A folder stands where the configuration file is expected, which makes the worker fail while
  // starting.
  std::string folder = box.Dir() + "cfgdir";
  std::filesystem::create_directories(folder);
  TFrameworkLines framework;
  TDaemonOptions options;
  options.logSink = framework.Sink();
  TDaemonApplication application(
      NuboServiceDefinition(), [&] { return std::make_unique<TNuboDaemon>(box.Environment({})); }, options);

  // Runs in-process: the worker fails at once, so no signal is needed to end
  // the run. The run blocks the stop signals in this thread only.
  sigset_t before;
  // With a null new set the call only reads the current mask. It is put back after the run so that
  // later tests in this process do not inherit blocked signals.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  int rc = application.Run({"-r", folder});
  pthread_sigmask(SIG_SETMASK, &before, nullptr);

  EXPECT_EQ(rc, 1);
  const std::string message = "The configuration file " + folder + " is a folder.";
  EXPECT_EQ(box.log.Count("The server thread ended by an error. Message: " + message), 1);
  int dumps = 0;
  for (const auto& e : box.log.Entries()) {
    if (e.message.rfind("Program exception!", 0) == 0) {
      ++dumps;
      EXPECT_NE(e.message.find("Exception class: EServerStepException"), std::string::npos);
    }
  }
  EXPECT_EQ(dumps, 1);
  // The worker may fail before or after the framework writes its execute line.
  std::vector<std::string> lines = framework.Lines();
  // An assertion that stops the test, because front, back and the iterator range below need the
  // first and last line to exist.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), "I Daemon Start: True");
  EXPECT_EQ(lines.back(), "I Daemon Stop: True");
  std::vector<std::string> middle(lines.begin() + 1, lines.end() - 1);
  // Sorting makes the comparison independent of which thread wrote first: "E ..." comes before "I
  // ..." either way.
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle, (std::vector<std::string>{"E The server thread ended by an error. Message: " + message,
                                              "I Daemon execute: False"}));
}

}  // namespace

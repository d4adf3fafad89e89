// The service framework: the systemd unit it installs and removes, its
// command line, and how a run ends.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/Daemon.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "support/TempDir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TTempDir;

/// Records which framework operations reached it; Execute runs a test's
/// action (the framework calls it once the daemon started).
struct TCalls {
  std::mutex mutex;
  std::vector<std::string> calls;
  int daemonsMade = 0;
  // The lock covers the writers only; the tests read the list without it, once Run has returned.
  void Add(const char* what) {
    std::scoped_lock lock(mutex);
    calls.emplace_back(what);
  }
};

class TTestDaemon : public TDaemon {
 public:
  TTestDaemon(TCalls& calls, std::function<void(TDaemon&)> onExecute)
      : calls_(calls), onExecute_(std::move(onExecute)) {}
  // The comma operator records the call first and then answers true; the other one-line overrides
  // work the same way.
  bool Start() override { return calls_.Add("start"), true; }
  bool Stop() override { return calls_.Add("stop"), true; }
  bool Execute() override {
    // Recorded before the action, because the action is what ends the run and "stop" must come
    // after "execute" in the list.
    calls_.Add("execute");
    if (onExecute_) onExecute_(*this);
    // False is not taken as a failure: the runs ended by a signal still exit with 0.
    return false;
  }
  bool Install() override { return calls_.Add("install"), true; }
  bool Uninstall() override { return calls_.Add("uninstall"), true; }

 private:
  // Only a reference, so the record must outlive the daemon. It belongs to the fixture, which lets
  // a test read it after the daemon is gone.
  TCalls& calls_;
  std::function<void(TDaemon&)> onExecute_;
};

// The application's callbacks hold a pointer to the fixture, so the fixture must stay in place and
// outlive the application. The tests ensure this by declaring it first.
struct TFixture {
  TTempDir dir;
  TCalls calls;
  std::vector<std::string> errors;

  TDaemonApplication Application(std::function<void(TDaemon&)> onExecute = {}) {
    TDaemonOptions options;
    // Units are written to the temporary folder, not to the one of the host.
    options.unitDir = dir.Path();
    options.manageSystemd = false;
    options.logSink = [this](TDaemonLogType type, std::string_view text) {
      // Other kinds of message are dropped, so the size of the list is the number of errors
      // reported.
      if (type == dlError) errors.emplace_back(text);
    };
    return TDaemonApplication(
        {"VideRivoza", "Nubo Server", "Medical Server"},
        [this, onExecute] {
          // Counts each daemon built, which shows whether a command line was refused before the
          // factory was called.
          ++calls.daemonsMade;
          return std::make_unique<TTestDaemon>(calls, onExecute);
        },
        options);
  }
};

// systemd-analyze's complaints about the unit (it answers 0 even for values
// it ignores, so its output is what tells).
std::string VerifyUnit(const std::string& unitFile) {
  // Standard error is joined in, since popen hands over standard output only.
  FILE* p = popen(("systemd-analyze verify '" + unitFile + "' 2>&1").c_str(), "r");
  if (!p) return "cannot run systemd-analyze";
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof(buf), p)) {
    std::string line(buf);
    // The check may also complain about other units of the host; only lines that name this service
    // count.
    if (line.find("VideRivoza") != std::string::npos) out += line;
  }
  int rc = pclose(p);
  // A failure without a matching line must not pass for an empty, that is clean, answer.
  if (rc != 0) out += "exit status " + std::to_string(rc);
  return out;
}

TEST(DaemonApplication, InstallWritesTheUnitAndUninstallRemovesIt) {
  TFixture f;
  TDaemonApplication app = f.Application();
  const std::string unit = f.dir.Path() + "VideRivoza.service";
  ASSERT_EQ(app.UnitFileName(), unit);

  EXPECT_EQ(app.Run({"-i"}), 0);
  std::string text = ReadFile(unit);
  EXPECT_EQ(text, "[Unit]\nDescription=Medical Server\n\n[Service]\nType=simple\nExecStart=\"" +
                      platform::ExecutablePath() +
                      "\" --run\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n");
  // Runs only where the tool is installed; the exact text above is compared in any case.
  if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
    EXPECT_EQ(VerifyUnit(unit), "");
  }

  EXPECT_EQ(app.Run({"--uninstall"}), 0);
  EXPECT_FALSE(platform::FileExists(unit));
  // Each command reached the daemon's own hook once, besides writing or removing the file.
  EXPECT_EQ(f.calls.calls, (std::vector<std::string>{"install", "uninstall"}));

  // The unit is gone by now, so the same command fails with status 1 and logs a single error.
  EXPECT_EQ(app.Run({"-u"}), 1) << "nothing to remove";
  EXPECT_EQ(f.errors.size(), 1u);
}

TEST(DaemonApplication, InstallIntoAFolderThatDoesNotExistFails) {
  TFixture f;
  TDaemonOptions options;
  options.unitDir = f.dir.Path() + "missing/";
  options.manageSystemd = false;
  std::vector<std::string> errors;
  // Unlike the sink of the fixture this one keeps messages of each type, so a size of 1 means
  // nothing else was logged.
  options.logSink = [&](TDaemonLogType, std::string_view text) { errors.emplace_back(text); };
  TDaemonApplication app(
      {"VideRivoza", "Nubo Server", "Medical Server"},
      [&] { return std::make_unique<TTestDaemon>(f.calls, nullptr); }, options);
  EXPECT_EQ(app.Run({"--install"}), 1);
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(errors[0].rfind("Unable to install the service. Message: ", 0), 0u) << errors[0];
  // The daemon's Install hook must not run when the unit could not be written.
  EXPECT_TRUE(f.calls.calls.empty());
}

TEST(DaemonApplication, UnitQuotesWhatSystemdWouldOtherwiseExpand) {
  TFixture f;
  TDaemonApplication app = f.Application();
  struct Case {
    const char* path;
    const char* execStart;  // nullptr: refused
  };
  // systemd expands % and $, so both are doubled: 100% becomes 100%% and $HOME becomes $$HOME.
  // Quote and backslash get a backslash, as the path stands in quotes. A line break would end the
  // setting in the middle, and a relative path is refused too.
  for (const Case& c : {Case{"/opt/vr/viderivoza", "ExecStart=\"/opt/vr/viderivoza\" --run\n"},
                        Case{"/opt/my server/100%/$HOME/a\"b\\c",
                             "ExecStart=\"/opt/my server/100%%/$$HOME/a\\\"b\\\\c\" --run\n"},
                        Case{"relative/viderivoza", nullptr}, Case{"/opt/a\nb", nullptr}}) {
    SCOPED_TRACE(c.path);
    if (c.execStart) {
      EXPECT_NE(app.UnitText(c.path).find(c.execStart), std::string::npos) << app.UnitText(c.path);
    } else {
      EXPECT_THROW(app.UnitText(c.path), EOSError);
    }
  }
}

TEST(DaemonApplication, CommandLineExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // Only a plain request for help gives 0. Wrong usage gives 2, which keeps it apart from the 1 of
  // an operation that failed.
  const std::vector<Case> cases = {
      {"help", {"--help"}, 0},
      {"short help", {"-h"}, 0},
      {"nothing", {}, 2},
      {"unknown switch", {"--start"}, 2},
      {"run with an extra parameter", {"-r", "a.cfg", "b.cfg"}, 2},
      {"uninstall with a parameter", {"-u", "a.cfg"}, 2},
      {"help with a parameter", {"-h", "x"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFixture f;
    TDaemonApplication app = f.Application();
    EXPECT_EQ(app.Run(c.args), c.status);
    // None of these command lines may build a daemon, not even the one that asks to run but has
    // one parameter too many.
    EXPECT_EQ(f.calls.daemonsMade, 0);
  }
}

// Each thread has one entry in this folder; the names "." and ".." are left out by their first
// character.
int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(DaemonApplication, RunEndsOnSigtermOrOnAFatalReportAndStopsTheDaemonOnce) {
  // A process-directed SIGTERM reaches a thread that does not block it: only
  // safe while this thread is the only one.
  if (ThreadCount() != 1) GTEST_SKIP() << "other threads run in this test process";
  struct Case {
    const char* name;
    std::function<void(TDaemon&)> onExecute;
    int status;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", [](TDaemon&) { kill(getpid(), SIGTERM); }, 0},
      {"SIGINT twice", [](TDaemon&) { kill(getpid(), SIGINT), kill(getpid(), SIGINT); }, 0},
      {"fatal error", [](TDaemon& d) { d.ReportFatalError(); }, 1},
  };
  sigset_t before;
  // Without a new set this call only reads the current mask, which is put back at the end.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFixture f;
    TDaemonApplication app = f.Application(c.onExecute);
    EXPECT_EQ(app.Run({"--run", "x.cfg"}), c.status);
    // A second SIGINT must not lead to a second "stop".
    EXPECT_EQ(f.calls.calls, (std::vector<std::string>{"start", "execute", "stop"}));
  }
  // A second SIGINT may still be pending: take it before unblocking.
  sigset_t pending;
  sigpending(&pending);
  // sigwait would block for ever with nothing pending, so this is asked first. Two SIGINTs can
  // merge into one while blocked, so there may be none left.
  if (sigismember(&pending, SIGINT)) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGINT);
    int sig = 0;
    // Takes the signal off the queue; left pending, it would end the test process by default as
    // soon as the old mask is back.
    sigwait(&one, &sig);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

// The executable as an administrator runs it: a copy in a folder of its own,
// started in the foreground and stopped by a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Background.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/process/InstanceProcess.h"
#include "support/process/ServerTestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TTempDir;
using testsupport::WriteFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// A copy of the server in its own folder, so its log and marker files land
/// there.
class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.Path() + "viderivoza";
    servertest::PlaceExecutable(exe_);
  }

  // Starts the copy with its standard output and error in out.txt and
  // err.txt, and its temporary folder (which the start clears) inside the
  // test's folder.
  std::unique_ptr<TChildProcess> Start(const std::vector<std::string>& args,
                                       const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv{exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::filesystem::create_directories(dir_.Path() + "tmp");
    std::vector<std::string> env{"TMPDIR=" + dir_.Path() + "tmp"};
    env.insert(env.end(), environment.begin(), environment.end());
    return testsupport::StartProgram(argv, dir_.Path() + "out.txt", dir_.Path() + "err.txt", env);
  }

  std::string Out() { return ReadFile(dir_.Path() + "out.txt"); }
  std::string Err() { return ReadFile(dir_.Path() + "err.txt"); }

  // Waits until `file` holds `text` `count` times; the server writes it
  // only after it has blocked its stop signals, so a signal sent afterwards
  // is never lost.
  bool WaitFor(const std::string& file, const std::string& text, int count = 1) {
    // A first start builds the schema in a database that forces its
    // writes: each of its commits waits for the disk.
    return testsupport::WaitUntil(
        [&] {
          const std::string content = ReadFile(file);
          int found = 0;
          for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
            ++found;
          return found >= count;
        },
        std::chrono::seconds(60));
  }

  // Sends SIGTERM and answers the exit status, or -1 when the process did
  // not end within three seconds.
  int Stop(const std::unique_ptr<TChildProcess>& child) {
    child->Terminate(SIGTERM);
    const TChildResult result = child->Wait(std::chrono::seconds(3));
    if (result.timedOut) return -1;
    return result.exitCode >= 0 ? result.exitCode : -2;
  }

  int RunToEnd(const std::unique_ptr<TChildProcess>& child) {
    const TChildResult result = child->Wait();
    return result.exitCode >= 0 ? result.exitCode : -2;
  }

  TTempDir dir_;
  std::string exe_;
};

// The messages of a file log, each line checked against the file format
// " [YYYY-MM-DD hh:nn:ss.zzz Type] message" (the leading blank is the empty
// identification), as "Type message".
std::vector<std::string> LogMessages(const std::string& file) {
  std::vector<std::string> messages;
  const std::regex line(" \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (\\w+)\\] (.*)\r");
  for (const std::string& text : Lines(ReadFile(file))) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) {
      ADD_FAILURE() << "not a log line: " << text;
      continue;
    }
    messages.push_back(m[1].str() + " " + m[2].str());
  }
  return messages;
}

TEST_F(ServerProcess, FirstRunMakesTheDatabaseRecordsTheStoragePathAndStopsOnSigterm) {
  // As the build's default configuration has it, with the data folder here.
  const std::string data = dir_.Path() + "data/";
  std::filesystem::create_directories(data);
  std::string cfg = dir_.Path() + "server.cfg";
  WriteFile(cfg, "<CONFIG DataDir=\"" + data +
                     "\" LoggingType=\"file\" LogRotateCount=\"2\"><Storage><File Path=\"" + data +
                     "storage/\"/></Storage></CONFIG>");
  const std::vector<std::string> stopLines = {"Info Stopping Server!",
                                              "Info Stopped dicom server.",
                                              "Info Stopped web server.",
                                              "Info Stopped auto dicom importer.",
                                              "Info Stopped fast storage importer.",
                                              "Info Stopped statiticts collector.",
                                              "Info Stopped user notify.",
                                              "Info [DBInterface] DB stopped.",
                                              "Info Stopped database.",
                                              "Debug Freeing UserNotify",
                                              "Debug Freeing Terminating: Waiting...",
                                              "Debug Freeing UserNotify: Waiting...",
                                              "Debug Freeing UserNotify: Wait finished",
                                              "Debug Freeing DB",
                                              "Debug All controllers destroyed!",
                                              "Info Terminated"};
  std::vector<std::string> expected = {"Info Server starting...",
                                       "Info Version: 5.1.1",
                                       "Info Used configuration file: " + cfg + ".",
                                       "Info [LocalDatabase] Created the database schema, version 22.",
                                       "Info [DBInterface] DB started.",
                                       "Info Used database: :" + data + "rorivavore.vav.",
                                       "Info Activated database.",
                                       "Warning No administrator \"admin\" exists. Start the server in the "
                                       "foreground to type its password, or name a file holding it in "
                                       "VIDERIVOZA_ADMIN_PASSWORD_FILE.",
                                       "Info Used storage path: " + data + "storage/.",
                                       "Info Activated storage.",
                                       "Info Activated statiticts collector.",
                                       "Info Activated user notifier.",
                                       "Info Activated auto routing.",
                                       "Info HL7 server disabled by configuration.",
                                       "Info Server successfully activated."};
  expected.insert(expected.end(), stopLines.begin(), stopLines.end());

  // The first run beside server.cfg, with nothing but "--run".
  auto pid = Start({"--run"});
  ASSERT_TRUE(WaitFor(dir_.Path() + "viderivoza.log", "Server successfully activated."));
  EXPECT_EQ(Stop(pid), 0);
  EXPECT_EQ(LogMessages(dir_.Path() + "viderivoza.log"), expected);
  // The framework's own lines go to standard error (and syslog).
  EXPECT_EQ(Err(), "Daemon Start: True\nDaemon execute: False\nDaemon Stop: True\nTerminated\n");

  // The second run finds database and storage path as the first left them.
  pid = Start({"--run"});
  ASSERT_TRUE(WaitFor(dir_.Path() + "viderivoza.log", "Server successfully activated.", 2));
  EXPECT_EQ(Stop(pid), 0);
  std::vector<std::string> second = LogMessages(dir_.Path() + "viderivoza.log");
  second.erase(second.begin(), second.begin() + static_cast<long>(expected.size()));
  expected.erase(expected.begin() + 3);  // no schema to make
  EXPECT_EQ(second, expected);

  auto db = dbitest::OpenDatabase(data + "rorivavore.vav", nullptr);
  EXPECT_EQ(dbitest::StoragePathRows(*db),
            std::vector<std::string>{"0001|" + data + "storage/|prim|Default"});
  db->SetConnected(false);
}

// The web instance of the real server, driven by curl: the administrator
// made from a password file signs in, the cookie outlives a restart, and
// logout closes the session's row.
TEST_F(ServerProcess, WebLoginSurvivesARestartAndLogoutClosesTheRow) {
  const std::string data = dir_.Path() + "data/";
  std::filesystem::create_directories(data + "web/bootstrap");
  WriteFile(data + "web/bootstrap/bootstrap.min.css", "body{}");
  int port = 0;
  const std::string cfg = dir_.Path() + "server.cfg";
  WriteFile(dir_.Path() + "admin.pw", "s3cret pass\n");
  const std::vector<std::string> env{"VIDERIVOZA_ADMIN_PASSWORD_FILE=" + dir_.Path() + "admin.pw"};
  std::string base;
  const std::string curl = "curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -b " + dir_.Path() +
                           "jar -c " + dir_.Path() + "jar ";
  // Each start listens on the port it is given; when another program took
  // it, on a new one (the cookie holds for any port of the host).
  std::unique_ptr<TChildProcess> pid;
  auto start = [&] {
    return servertest::StartServerListening(dir_.Path(), {&port}, [&]() -> TChildProcess& {
      if (pid) Stop(pid);
      WriteFile(cfg,
                "<CONFIG DataDir=\"" + data + "\" LoggingType=\"file\"><Storage><File Path=\"" + data +
                    "storage/\"/></Storage><Web LoginLayout=\"layouts/white/\"><Server0 Bind=\"127.0.0.1\" "
                    "Port=\"" +
                    std::to_string(port) + "\"/></Web></CONFIG>");
      base = "http://127.0.0.1:" + std::to_string(port);
      pid = Start({"--run", cfg}, env);
      return *pid;
    });
  };

  ASSERT_TRUE(start());
  EXPECT_EQ(testsupport::Shell(curl + "-d 'loginname=admin&passwd=wrong' " + base + "/login/verify").output,
            "303 " + base + "/login?l=f");
  EXPECT_EQ(
      testsupport::Shell(curl + "--data-urlencode loginname=admin --data-urlencode 'passwd=s3cret pass' " +
                         "-d backurl=/admin " + base + "/login/verify")
          .output,
      "303 " + base + "/admin");
  const std::string jar = ReadFile(dir_.Path() + "jar");
  EXPECT_NE(jar.find("#HttpOnly_127.0.0.1"), std::string::npos) << jar;
  EXPECT_EQ(testsupport::Shell(curl + base + "/").output, "303 " + base + "/admin");
  EXPECT_EQ(testsupport::Shell("curl -s -o /dev/null -w '%{http_code} %{content_type}' " + base +
                               "/file/web/bootstrap/bootstrap.min.css")
                .output,
            "200 text/css");
  EXPECT_EQ(Stop(pid), 0);

  pid.reset();
  ASSERT_TRUE(start());
  EXPECT_EQ(testsupport::Shell(curl + base + "/").output, "303 " + base + "/admin");
  EXPECT_EQ(testsupport::Shell(curl + base + "/login/logout").output, "303 " + base + "/login");
  EXPECT_EQ(testsupport::Shell(curl + base + "/").output, "303 " + base + "/login");
  EXPECT_EQ(Stop(pid), 0);

  auto db = dbitest::OpenDatabase(data + "rorivavore.vav", nullptr);
  auto rows = db->OpenSQL("select valid from sessions", {}, 10);
  ASSERT_EQ(rows->GetCount(), 1);
  EXPECT_EQ(rows->GetItem(0).GetItem(0).GetAsString(), "F");
  auto admins = db->OpenSQL("select count(*) from users where loginname = 'admin'", {}, 10);
  EXPECT_EQ(admins->GetItem(0).GetItem(0).GetAsString(), "1");
  db->SetConnected(false);
}

TEST_F(ServerProcess, UnreachableDatabaseServerIsRetriedUntilSigterm) {
  std::string cfg = dir_.Path() + "remote.cfg";
  // Nothing listens for Firebird on the loopback address in the tests.
  WriteFile(cfg, "<CONFIG LoggingType=\"file\"><DB Host=\"127.0.0.1\"/></CONFIG>");
  auto pid = Start({"--run", cfg});
  const std::string log = dir_.Path() + "viderivoza.log";
  ASSERT_TRUE(WaitFor(log, "Try count: 0."));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor(log, "Try count: 2."));
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(1500))
      << "about once a second";
  EXPECT_EQ(Stop(pid), 0);

  std::vector<std::string> messages = LogMessages(log);
  ASSERT_GE(messages.size(), 6u);
  EXPECT_EQ(messages[2], "Info Used configuration file: " + cfg + ".");
  size_t at = 3;
  for (int tries = 0; at < messages.size() && messages[at].starts_with("Warning "); ++tries, ++at) {
    EXPECT_TRUE(messages[at].starts_with(
        "Warning Unable to activate Database. Try count: " + std::to_string(tries) + ". Message: "))
        << messages[at];
  }
  EXPECT_GE(at, 6u) << "at least three tries";
  // No later step of the start: the stop follows the tries, and no
  // database was ever opened, so none is closed.
  const std::vector<std::string> rest(messages.begin() + static_cast<long>(at), messages.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "Info Stopping Server!", "Info Stopped dicom server.", "Info Stopped web server.",
                      "Info Stopped auto dicom importer.", "Info Stopped fast storage importer.",
                      "Info Stopped user notify.", "Info Stopped database.", "Debug Freeing UserNotify",
                      "Debug Freeing Terminating: Waiting...", "Debug Freeing UserNotify: Waiting...",
                      "Debug Freeing UserNotify: Wait finished", "Debug Freeing DB",
                      "Debug All controllers destroyed!", "Info Terminated"}));
}

TEST_F(ServerProcess, EachRunLeavesItsOwnMarkerFileOfTwoLines) {
  std::string cfg = dir_.Path() + "b.cfg";
  // The database is never reached; the run is stopped while it retries.
  WriteFile(cfg, "<CONFIG><DB Host=\"127.0.0.1\"/></CONFIG>");
  for (const char* marker : {"1viderivoza.log", "2viderivoza.log"}) {
    auto pid = Start({"-r", cfg});
    ASSERT_TRUE(WaitFor(dir_.Path() + marker, "Starting Application"));
    EXPECT_EQ(Stop(pid), 0);
  }
  for (const char* marker : {"1viderivoza.log", "2viderivoza.log"}) {
    SCOPED_TRACE(marker);
    std::vector<std::string> lines = Lines(ReadFile(dir_.Path() + marker));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_EQ(line.rfind("STATUS INFO : @ ", 0), 0u) << line;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "viderivoza.log"))
      << "without LoggingType only the marker file is written";
}

TEST_F(ServerProcess, BadConfigurationEndsWithAnErrorAndLeavesTheFileAlone) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: the path is a folder
  };
  for (const Case& c : {Case{"not well-formed", "<CONFIG><Dicom></CONFIG>"},
                        Case{"other root", "<SETTINGS DataDir=\"/x\"/>"}, Case{"a folder", nullptr}}) {
    SCOPED_TRACE(c.name);
    std::string cfg = dir_.Path() + (c.content ? "bad.cfg" : "folder.cfg");
    if (c.content) {
      WriteFile(cfg, c.content);
    } else {
      std::filesystem::create_directories(cfg);
    }
    auto pid = Start({"-r", cfg});
    EXPECT_NE(RunToEnd(pid), 0);
    EXPECT_NE(Err().find("The server thread ended by an error. Message: "), std::string::npos) << Err();
    if (c.content) {
      EXPECT_EQ(ReadFile(cfg), c.content);
    }
  }
}

TEST_F(ServerProcess, CommandLineThatIsNotUnderstoodGivesUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"long help", {"--help"}, 0},
      {"short help", {"-h"}, 0},
      {"nothing", {}, 2},
      {"unknown switch", {"--bogus"}, 2},
      {"run with two files", {"-r", "a.cfg", "b.cfg"}, 2},
      {"install with a parameter", {"-i", "x"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunToEnd(Start(c.args)), c.status);
    std::string usage = c.status == 0 ? Out() : Err();
    EXPECT_NE(usage.find("Usage: viderivoza -i | -u | -r [configuration file] | -h"), std::string::npos)
        << usage;
  }
}

}  // namespace

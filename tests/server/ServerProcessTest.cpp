// The executable as an administrator runs it: a copy in a folder of its own,
// started in the foreground and stopped by a signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

extern char** environ;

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
    std::filesystem::copy_file(VIDERIVOZA_EXE, exe_);
  }

  pid_t Start(const std::vector<std::string>& args) {
    std::vector<char*> argv{exe_.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, exe_.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }

  // Waits until `file` holds `text`; the server writes it only after it has
  // blocked its stop signals, so a signal sent afterwards is never lost.
  bool WaitFor(const std::string& file, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadFile(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Sends SIGTERM and answers the exit status, or -1 when the process did
  // not end within two seconds.
  int Stop(pid_t pid) {
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }

  int RunToEnd(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

  TTempDir dir_;
  std::string exe_;
};

TEST_F(ServerProcess, FileLoggingRunWritesStartLinesAndStopsOnSigterm) {
  std::string cfg = dir_.Path() + "a.cfg";
  WriteFile(cfg, "<CONFIG LoggingType=\"file\" LogRotateCount=\"2\"/>");
  pid_t pid = Start({"--run", cfg});
  ASSERT_TRUE(WaitFor(dir_.Path() + "viderivoza.log", "Used configuration file"));
  EXPECT_EQ(Stop(pid), 0);

  std::vector<std::string> lines = Lines(ReadFile(dir_.Path() + "viderivoza.log"));
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> messages = {"Server starting...", "Version: 5.1.1",
                                             "Used configuration file: " + cfg + ".", "Terminated"};
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // " [YYYY-MM-DD hh:nn:ss.zzz Info] message": the leading blank is the
    // empty identification.
    std::regex line(" \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} Info\\] (.*)\r");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line));
    EXPECT_EQ(m[1], messages[i]);
  }
}

TEST_F(ServerProcess, EachRunLeavesItsOwnMarkerFileOfTwoLines) {
  std::string cfg = dir_.Path() + "b.cfg";
  WriteFile(cfg, "<CONFIG/>");
  for (const char* marker : {"1viderivoza.log", "2viderivoza.log"}) {
    pid_t pid = Start({"-r", cfg});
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
    const char* content;
  };
  for (const Case& c : {Case{"not well-formed", "<CONFIG><Dicom></CONFIG>"},
                        Case{"other root", "<SETTINGS DataDir=\"/x\"/>"}}) {
    SCOPED_TRACE(c.name);
    std::string cfg = dir_.Path() + "bad.cfg";
    WriteFile(cfg, c.content);
    pid_t pid = Start({"-r", cfg});
    EXPECT_NE(RunToEnd(pid), 0);
    EXPECT_EQ(ReadFile(cfg), c.content);
  }
}

}  // namespace

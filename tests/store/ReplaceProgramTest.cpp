// A process that replaces files through the disk store, killed with
// SIGKILL in the middle of its replacements: every file stays whole under
// its name, with the old content or the new one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 3;

class ReplaceProgramTest : public ::testing::Test {
 protected:
  ReplaceProgramTest() : root_(dir_.Path() + "root/"), out_(dir_.Path() + "printed") {
    fs::create_directories(root_ + "r");
    for (int i = 0; i < kFiles; ++i) testsupport::WriteFile(File(i), std::string(300000, 'a'));
  }

  std::string File(int i) const { return root_ + "r/f" + std::to_string(i) + ".dcm"; }

  pid_t Start() {
    std::string program = VR_REPLACE_FILES_PATH;
    std::string root = root_;
    std::string count = std::to_string(kFiles);
    char* argv[] = {program.data(), root.data(), count.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (out_ + ".err").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Waits until the program printed more rounds than `before`; false at
  // the deadline.
  bool WaitForRound(std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Rounds() > before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::size_t Rounds() {
    std::error_code error;
    if (!fs::exists(out_, error)) return 0;
    const std::string text = testsupport::ReadFile(out_);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  testsupport::TTempDir dir_;
  std::string root_;
  std::string out_;
};

TEST_F(ReplaceProgramTest, KilledDuringReplacementsLeavesEveryFileWhole) {
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> delay(0, 40);
  std::size_t rounds = 0;
  for (int kill = 0; kill < 8; ++kill) {
    const pid_t pid = Start();
    // Once it replaces files (a round is done), the kill lands at a random
    // moment of the following ones.
    ASSERT_TRUE(WaitForRound(rounds)) << testsupport::ReadFile(out_ + ".err");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << testsupport::ReadFile(out_ + ".err");
    rounds = Rounds();
    for (int i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(File(i));
      const std::string content = testsupport::ReadFile(File(i));
      const bool old = content == std::string(300000, 'a');
      const bool fresh = content == std::string(700000, 'b');
      EXPECT_TRUE(old || fresh) << content.size() << " bytes";
    }
  }
}

}  // namespace

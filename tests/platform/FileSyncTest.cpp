// Flushes of a file and folders run at the same time: every flush's
// failure reaches its own caller, whoever ran it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSync.h"
#include "support/TempDir.h"

namespace {

using platform::TConcurrentSync;

class FileSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b", "c", "d"}) {
      std::filesystem::create_directory(dir_.Path() + name);
      folders_.push_back(dir_.Path() + name);
    }
    testsupport::WriteFile(dir_.Path() + "file", "bytes");
    file_ = ::open((dir_.Path() + "file").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(file_, 0);
    // A descriptor that cannot be flushed: fdatasync refuses a pipe.
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
  }
  void TearDown() override {
    ::close(file_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  testsupport::TTempDir dir_;
  std::vector<std::string> folders_;
  int file_ = -1;
  int pipe_[2] = {-1, -1};
};

// Each case with a pool of workers and with none: the answer, and errno of
// the first failure in the order file, then folders.
TEST_F(FileSyncTest, AnswersWhetherEveryFlushSucceeded) {
  const std::string missing = dir_.Path() + "missing";
  const std::string plain = dir_.Path() + "file";
  struct TCase {
    const char* name;
    int fd;
    std::vector<std::string> folders;
    bool ok;
    int error;
  };
  const std::vector<TCase> cases = {
      {"nothing", -1, {}, true, 0},
      {"the file alone", file_, {}, true, 0},
      {"one folder alone", -1, {folders_[0]}, true, 0},
      {"the file and folders", file_, folders_, true, 0},
      {"folders only", -1, folders_, true, 0},
      {"the file fails alone", pipe_[0], {}, false, EINVAL},
      {"the file fails beside folders", pipe_[0], folders_, false, EINVAL},
      {"a folder fails among others", file_, {folders_[0], missing, folders_[1], folders_[2]}, false, ENOENT},
      {"the last folder fails", -1, {folders_[0], folders_[1], plain}, false, ENOTDIR},
      {"the first failure is told", -1, {folders_[0], plain, missing}, false, ENOTDIR},
      {"the file's failure comes first", pipe_[0], {missing, folders_[0]}, false, EINVAL},
  };
  for (std::size_t workers : {std::size_t{0}, std::size_t{4}}) {
    TConcurrentSync sync(workers);
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(workers) + " workers");
      errno = 0;
      const bool ok = sync.Sync(c.fd, c.folders);
      const int error = errno;
      EXPECT_EQ(ok, c.ok);
      if (!c.ok) {
        EXPECT_EQ(error, c.error);
      }
    }
  }
}

// Callers outnumbering the workers, some of them failing: each gets the
// answer of its own flushes, and none waits forever.
TEST_F(FileSyncTest, CallersAtTheSameMomentGetTheirOwnAnswers) {
  TConcurrentSync sync(2);
  const std::vector<std::string> failing = {folders_[0], dir_.Path() + "missing", folders_[1]};
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<int> wrong(kThreads, 0);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          const bool fails = (t + round) % 3 == 0;
          const bool badFile = (t + round) % 5 == 0;
          const bool ok = sync.Sync(badFile ? pipe_[0] : file_, fails ? failing : folders_);
          if (ok != (!fails && !badFile)) ++wrong[t];
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace

// The directory monitor: when files are reported, dropped and reported
// again, what it leaves alone, and the bounds of one cycle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store/DirectoryMonitor.h"
#include "support/TempDir.h"

using testsupport::WriteFile;

namespace {

// Drives the directory monitor over a real temporary folder and records what it reports. Tests
// call Update themselves, so every cycle happens at a known point and its effects can be checked
// before the next. The callbacks append to vectors that live as long as the fixture, so counts add
// up over all cycles of a test. A new file needs two cycles, one to be found and one to be
// reported, which is why many tests call Update twice before they check.
class DirectoryMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(folder_.c_str(), 0755);
    // Given without a closing slash on purpose: the first test expects Path() to answer with one.
    monitor_.SetPath(dir_.Path() + "watched");
    // The path is recorded before onNew_ runs, so a test's handler may remove the file and the
    // report still counts. The check matters because calling an empty std::function throws.
    monitor_.SetOnNewFile([this](TDirectoryMonitor&, const std::string& path) {
      reported_.push_back(path);
      if (onNew_) onNew_(path);
    });
    monitor_.SetOnFileDeleted(
        [this](TDirectoryMonitor&, const std::string& path) { deleted_.push_back(path); });
    monitor_.SetOnFileChanged(
        [this](TDirectoryMonitor&, const std::string& path) { changed_.push_back(path); });
    monitor_.SetOnLog(
        [this](TDirectoryMonitor&, int level, const std::string& text) { log_.emplace_back(level, text); });
  }

  bool Logged(int level, const std::string& text) const {
    for (const auto& [l, t] : log_) {
      if (l == level && t == text) return true;
    }
    return false;
  }
  // For messages whose tail varies, such as a file name or exception text. rfind with position 0
  // matches only at the start of the text.
  size_t LoggedStarting(int level, const std::string& start) const {
    size_t count = 0;
    for (const auto& [l, t] : log_) count += (l == level && t.rfind(start, 0) == 0) ? 1 : 0;
    return count;
  }

  // Must stay declared before folder_, whose initializer reads dir_.Path().
  testsupport::TTempDir dir_;
  std::string folder_ = dir_.Path() + "watched/";
  TDirectoryMonitor monitor_;
  std::vector<std::string> reported_;
  std::vector<std::string> deleted_;
  std::vector<std::string> changed_;
  std::vector<std::pair<int, std::string>> log_;
  std::function<void(const std::string&)> onNew_;
};

TEST_F(DirectoryMonitorTest, OnlyRegularFilesOfTheFolderItselfAreWatched) {
  monitor_.Update();
  EXPECT_EQ(monitor_.Path(), folder_);
  EXPECT_TRUE(Logged(4, "DirectoryMonitor.Update - Known file count: 0"));
  EXPECT_TRUE(Logged(1, "Scanning for new files"));

  ::mkdir((folder_ + "sub").c_str(), 0755);
  WriteFile(folder_ + "sub/inner.dcm", "inner");
  WriteFile(dir_.Path() + "outside.dcm", "outside");
  // The link's target is a regular file, so a monitor that followed links would report link.dcm.
  ASSERT_EQ(::symlink((dir_.Path() + "outside.dcm").c_str(), (folder_ + "link.dcm").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder_ + "pipe").c_str(), 0644), 0);
  // The first cycle already logged a count of 0; without clearing, the last check would pass on
  // that old entry.
  log_.clear();
  // Two cycles, because a file wrongly added in the first would be reported only in the second.
  for (int cycle = 0; cycle < 2; ++cycle) monitor_.Update();
  EXPECT_EQ(monitor_.KnownFileCount(), 0);
  EXPECT_TRUE(reported_.empty());
  EXPECT_EQ(LoggedStarting(1, "File found: "), 0u);
  EXPECT_TRUE(Logged(4, "DirectoryMonitor.Update - Known file count: 0"));
}

TEST_F(DirectoryMonitorTest, AFileIsAddedInOneCycleAndReportedOnceInTheNext) {
  WriteFile(folder_ + "a.dcm", "content");
  monitor_.Update();
  EXPECT_TRUE(Logged(1, "File found: a.dcm"));
  EXPECT_TRUE(Logged(1, "Added file: a.dcm"));
  EXPECT_TRUE(Logged(4, "DirectoryMonitor.Update - Known file count: 1"));
  EXPECT_TRUE(reported_.empty());

  monitor_.Update();
  EXPECT_EQ(reported_, std::vector<std::string>{folder_ + "a.dcm"});
  monitor_.Update();
  EXPECT_EQ(reported_.size(), 1u) << "a file left in the folder is not reported again";
  EXPECT_EQ(LoggedStarting(1, "Added file: "), 1u);
  EXPECT_TRUE(deleted_.empty());
  EXPECT_TRUE(changed_.empty());
}

TEST_F(DirectoryMonitorTest, AFileStillBeingWrittenIsReportedOnceAfterItsWriterClosedIt) {
  monitor_.Update();  // watching
  const std::string path = folder_ + "slow.dcm";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk(64 * 1024, 'x');
  // A writer that pauses between its writes: while it holds the file open,
  // a cycle that finds its size and time unchanged still leaves it alone.
  ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  monitor_.Update();  // found
  // Size and time have not changed since the last cycle, so only the open descriptor can hold the
  // report back.
  monitor_.Update();
  EXPECT_TRUE(reported_.empty()) << "reported while still being written";
  ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  monitor_.Update();
  EXPECT_TRUE(reported_.empty()) << "reported while still open";
  ::close(fd);
  // Dropped while being written, the file is found again by a scan and
  // reported in the cycle after.
  for (int cycle = 0; cycle < 3 && reported_.empty(); ++cycle) monitor_.Update();
  // Further cycles after the report show that it does not come a second time.
  for (int cycle = 0; cycle < 2; ++cycle) monitor_.Update();

  EXPECT_EQ(reported_, std::vector<std::string>{path});
  EXPECT_GE(LoggedStarting(2, "Unable to get exclusive access to file: " + path), 1u);
}

TEST_F(DirectoryMonitorTest, AFileReplacedUnderItsNameIsReportedAgain) {
  const std::string path = folder_ + "a.dcm";
  WriteFile(path, "first");
  monitor_.Update();
  monitor_.Update();
  ASSERT_EQ(reported_.size(), 1u);

  // Same size and a file made elsewhere on the same file system, moved in.
  const std::string staged = dir_.Path() + "staged.dcm";
  // "secnd" has five bytes like "first", so the size cannot give the replacement away.
  WriteFile(staged, "secnd");
  ASSERT_EQ(::rename(staged.c_str(), path.c_str()), 0);
  // One cycle drops the old entry, calls the deleted handler and then scans the new file in as
  // unreported; its report follows in the next cycle.
  monitor_.Update();
  EXPECT_EQ(deleted_, std::vector<std::string>{path});
  EXPECT_TRUE(Logged(1, "File was replaced by newer version. Name: " + path));
  EXPECT_EQ(monitor_.KnownFileCount(), 1) << "found again by the scan of the same cycle";
  EXPECT_EQ(reported_.size(), 1u);

  monitor_.Update();
  EXPECT_EQ(reported_, (std::vector<std::string>{path, path}));
}

TEST_F(DirectoryMonitorTest, AFileTheHandlerRemovesIsDroppedInTheSameCycle) {
  WriteFile(folder_ + "a.dcm", "x");
  WriteFile(folder_ + "b.dcm", "y");
  // Removes each file from inside the report callback, while the monitor is still in its cycle.
  onNew_ = [](const std::string& path) { ::unlink(path.c_str()); };
  monitor_.Update();
  log_.clear();
  // Both files are reported, found missing and dropped within this one call, so the check for
  // deleted files has to come after the reports.
  monitor_.Update();
  EXPECT_EQ(reported_.size(), 2u);
  EXPECT_EQ(deleted_.size(), 2u);
  EXPECT_EQ(monitor_.KnownFileCount(), 0);
  EXPECT_TRUE(Logged(4, "DirectoryMonitor.Update - Known file count: 0"));
  EXPECT_TRUE(changed_.empty());
}

TEST_F(DirectoryMonitorTest, AChangedFileIsReportedAsChangedInEveryCycle) {
  const std::string path = folder_ + "a.dcm";
  WriteFile(path, "x");
  monitor_.Update();
  monitor_.Update();
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_TRUE(changed_.empty());

  // The file system's clock may not move between two quick writes, so the
  // time is set as well; setting it alone must not look like a writer.
  WriteFile(path, "changed");
  // The first entry leaves the access time alone; the second puts the modification time ten
  // seconds ahead, so it differs from the recorded one even on a coarse clock.
  struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  monitor_.Update();
  EXPECT_EQ(changed_, std::vector<std::string>{path});
  // Nothing was written since the last cycle, yet the file is reported as changed again: changed_
  // counts cycles, not edits.
  monitor_.Update();
  EXPECT_EQ(changed_.size(), 2u);
  EXPECT_EQ(reported_.size(), 1u);
}

TEST_F(DirectoryMonitorTest, EachWalkStopsAfterItsStepLimit) {
  // Five files above the limit, so that one cycle cannot report them all.
  constexpr int kFiles = TDirectoryMonitor::kMaxSteps + 5;
  for (int i = 0; i < kFiles; ++i) WriteFile(folder_ + std::to_string(i) + ".dcm", "x");
  monitor_.Update();
  // The scan that adds files is not held to the limit: all of them are known after one cycle.
  EXPECT_EQ(monitor_.KnownFileCount(), kFiles);
  EXPECT_TRUE(reported_.empty());

  monitor_.Update();
  // A walk handles one file more than kMaxSteps before it stops, which leaves 4 of the kMaxSteps +
  // 5 files for the third cycle.
  EXPECT_EQ(reported_.size(), static_cast<size_t>(TDirectoryMonitor::kMaxSteps + 1));
  // The texts are compared character by character, so the spelling here has to match the monitor's
  // own.
  EXPECT_TRUE(Logged(3, "Error in TestForChages - Break counter reached max."));
  EXPECT_TRUE(Logged(3, "Error in ScanForDeletedFiles - Break counter reached max."));

  monitor_.Update();
  EXPECT_EQ(reported_.size(), static_cast<size_t>(kFiles));
}

TEST_F(DirectoryMonitorTest, AMissingFolderEndsTheCycleWithAnError) {
  monitor_.SetPath(dir_.Path() + "missing");
  EXPECT_NO_THROW(monitor_.Update());
  EXPECT_EQ(LoggedStarting(3, "DirectoryMonitor.Update - Exception. Message: "), 1u);
  // The known file count is logged at the end of a complete cycle; its absence shows that the
  // error cut this one short.
  EXPECT_FALSE(Logged(4, "DirectoryMonitor.Update - Known file count: 0"));

  ::mkdir((dir_.Path() + "missing").c_str(), 0755);
  WriteFile(dir_.Path() + "missing/a.dcm", "x");
  // The same monitor carries on once the folder exists: this cycle finds the file and the next
  // reports it, with no new SetPath.
  monitor_.Update();
  monitor_.Update();
  EXPECT_EQ(reported_.size(), 1u);
}

}  // namespace

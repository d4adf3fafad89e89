// Free-space query and the open-file measurement.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/DiskSpace.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "support/TempDir.h"

namespace {

using testsupport::TTempDir;

TEST(GetDiskSpace, MatchesDf) {
  TTempDir dir;
  FILE* df = popen(("df -B1 --output=avail,size '" + dir.Path() + "'").c_str(), "r");
  ASSERT_NE(df, nullptr);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof(buf), df)) text += buf;
  ASSERT_EQ(pclose(df), 0) << text;
  std::istringstream in(text.substr(text.find('\n') + 1));  // past the heading
  int64_t dfAvail = 0;
  int64_t dfSize = 0;
  ASSERT_TRUE(in >> dfAvail >> dfSize) << text;

  int64_t freeBytes = 0;
  int64_t totalBytes = 0;
  GetDiskSpace(dir.Path(), freeBytes, totalBytes);
  EXPECT_EQ(totalBytes, dfSize);
  EXPECT_LE(std::llabs(freeBytes - dfAvail), 1024 * 1024);
}

TEST(GetDiskSpace, APathThatDoesNotExistGivesMinusOne) {
  int64_t freeBytes = 0;
  int64_t totalBytes = 0;
  GetDiskSpace("/no/such/volume/here", freeBytes, totalBytes);
  EXPECT_EQ(freeBytes, -1);
  EXPECT_EQ(totalBytes, -1);
}

TEST(FileOpenTester, KeepsTheFilesOpenUntilDestroyedThenRemovesThem) {
  for (bool forWriting : {true, false}) {
    SCOPED_TRACE(forWriting ? "for writing" : "for reading");
    TTempDir dir;
    std::string folder = dir.Path().substr(0, dir.Path().size() - 1);  // without the trailing "/"
    {
      TFileOpenTester tester;
      EXPECT_EQ(tester.OpenMaxFiles(forWriting, folder, 3), 3);
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(platform::FileExists(dir.Path() + "openfiletest_" + std::to_string(i) + ".tmp")) << i;
      }
      EXPECT_EQ(tester.FileNames().size(), 3u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  }
}

TEST(FileOpenTester, AFolderThatCannotHoldFilesRaises) {
  TTempDir dir;
  TFileOpenTester tester;
  EXPECT_THROW(tester.OpenMaxFiles(true, dir.Path() + "missing", 3), EFCreateError);
  EXPECT_TRUE(tester.FileNames().empty());
}

// Descriptors open below `limit`, not counting the listing's own. One the
// test runner holds above the limit takes no place below it.
int OpenDescriptorsBelow(int limit) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.' && std::atoi(e->d_name) < limit) ++n;
  }
  closedir(d);
  return n - 1;
}

// Runs in the child process: lowers the limit, measures, and exits 0 when
// the count is the limit less the descriptors already open and no test file
// is left.
[[noreturn]] void MeasureUnderLowLimit(const std::string& folder) {
  rlimit limit{100, 100};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
  int expected = 100 - OpenDescriptorsBelow(100);
  int count = 0;
  {
    TFileOpenTester tester;
    count = tester.OpenMaxFiles(true, folder, 65535);
  }
  bool clean = std::filesystem::is_empty(folder);
  std::fprintf(stderr, "count %d expected %d clean %d\n", count, expected, clean ? 1 : 0);
  _exit(count == expected && clean ? 0 : 1);
}

TEST(FileOpenTester, CountsUpToTheDescriptorLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TTempDir dir;
  EXPECT_EXIT(MeasureUnderLowLimit(dir.Path()), ::testing::ExitedWithCode(0), "count");
}

}  // namespace

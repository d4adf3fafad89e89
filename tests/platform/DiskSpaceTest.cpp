// Free-space query and the open-file measurement.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/DiskSpace.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using testsupport::TTempDir;

struct TDfReading {
  int64_t avail = -1;
  int64_t size = -1;
};

// What df reports for the file system holding `path`: the bytes available
// to the caller and the total size; -1 each when df failed.
TDfReading Df(const std::string& path) {
  TDfReading reading;
  FILE* df = popen(("df -B1 --output=avail,size '" + path + "'").c_str(), "r");
  if (df == nullptr) return reading;
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof(buf), df)) text += buf;
  if (pclose(df) != 0 || text.find('\n') == std::string::npos) return reading;
  std::istringstream in(text.substr(text.find('\n') + 1));  // past the heading
  if (!(in >> reading.avail >> reading.size)) return {};
  return reading;
}

TEST(GetDiskSpace, MatchesDf) {
  // Other programs may write to and delete from the same file system at any
  // moment, so the free bytes are compared with df's readings just before
  // and just after the call: they must lie between them. A delete between
  // the readings can move the free space down and up again; such a sample
  // proves nothing and is taken again.
  TTempDir dir;
  TDfReading before;
  TDfReading after;
  int64_t freeBytes = 0;
  int64_t totalBytes = 0;
  bool dfFailed = false;
  const bool matched = testsupport::WaitUntil([&] {
    before = Df(dir.Path());
    GetDiskSpace(dir.Path(), freeBytes, totalBytes);
    after = Df(dir.Path());
    if (before.size < 0 || after.size < 0) {
      dfFailed = true;
      return true;
    }
    return totalBytes == before.size && freeBytes >= std::min(before.avail, after.avail) &&
           freeBytes <= std::max(before.avail, after.avail);
  });
  ASSERT_FALSE(dfFailed);
  EXPECT_TRUE(matched) << "free " << freeBytes << " total " << totalBytes << "; df before: " << before.avail
                       << " of " << before.size << ", after: " << after.avail << " of " << after.size;
  EXPECT_EQ(totalBytes, after.size);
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

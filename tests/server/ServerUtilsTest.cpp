// Free-space query and the open-file measurement.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "ServerTestSupport.h"
#include "archive/RepDataset.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "server/Server.h"
#include "server/ServerUtils.h"
#include "support/TempDir.h"

namespace {

using servertest::StoragePathRows;
using servertest::TConnectedDatabase;
using testsupport::TTempDir;

TEST(StoragePaths, AnEmptyTableHasNoPathsAndStartsTheIdentifiersAtOne) {
  TConnectedDatabase db;
  EXPECT_EQ(GetPrimaryStoragePath(db.DB()), "");
  EXPECT_EQ(GetSecondaryStoragePath(db.DB()), "");
  EXPECT_FALSE(HasSecondaryStoragePath(db.DB()));
  EXPECT_EQ(GetStoragePathID(db.DB(), "/data/"), "");
  EXPECT_EQ(GetNextStoragePathID(db.DB()), "0001");
  // The entry already in the list shows that loading appends and does not clear the list.
  std::vector<std::string> list = {"kept"};
  LoadStoragePathList(db.DB(), list);
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
}

TEST(StoragePaths, TheNextIdentifierFollowsTheLargestNumber) {
  struct Case {
    const char* name;
    std::vector<std::string> pathIds;
    std::string expected;  // empty: raises EConvertError
  };
  // Four digits are the minimum width, not a limit: 3 becomes "0004", while 9999 becomes "10000".
  const std::vector<Case> cases = {
      {"a gap is not filled", {"0001", "0003"}, "0004"},
      {"numbers, not texts, are compared", {"0010", "0009"}, "0011"},
      {"beyond four digits all digits stay", {"9999"}, "10000"},
      {"an identifier that is not a number", {"0001", "abc"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database for each case, so identifiers from one case cannot raise the maximum in the
    // next.
    TConnectedDatabase db;
    for (const std::string& id : c.pathIds) db.AddStoragePath(id, "/p" + id + "/", "readonly");
    if (c.expected.empty()) {
      // Adding a primary path needs the next identifier first, so the same conversion error stops
      // it before a row is inserted. The unchanged row count confirms that.
      EXPECT_THROW(GetNextStoragePathID(db.DB()), EConvertError);
      EXPECT_THROW(AddPrimaryStoragePath(db.DB(), "/new/"), EConvertError);
      EXPECT_EQ(StoragePathRows(db.DB()).size(), c.pathIds.size()) << "nothing recorded";
    } else {
      EXPECT_EQ(GetNextStoragePathID(db.DB()), c.expected);
    }
  }
}

TEST(StoragePaths, LookUpsByTypeAndPathAndTheList) {
  TConnectedDatabase db;
  // The second path is stored without its trailing slash on purpose. The look-ups by type and by
  // path use the text as stored, while the loaded list shows it with the slash added.
  db.AddStoragePath("0001", "/archive/one/", "prim");
  db.AddStoragePath("0003", "/archive/three", "prim");
  db.AddStoragePath("0002", "/slow/", "second");
  db.AddStoragePath("0004", "/old/", "readonly");

  EXPECT_EQ(GetPrimaryStoragePath(db.DB()), "/archive/three") << "the highest pathid of the type";
  EXPECT_EQ(GetSecondaryStoragePath(db.DB()), "/slow/");
  EXPECT_TRUE(HasSecondaryStoragePath(db.DB()));
  EXPECT_EQ(GetStoragePathByType(db.DB(), "readonly"), "/old/");
  EXPECT_EQ(GetStoragePathByType(db.DB(), "off"), "");

  EXPECT_EQ(GetStoragePathID(db.DB(), "/archive/three"), "0003");
  EXPECT_EQ(GetStoragePathID(db.DB(), "/archive/three/"), "") << "matched only as stored";

  std::vector<std::string> list = {"kept"};
  LoadStoragePathList(db.DB(), list);
  // Sorting starts behind the existing entry, so the check does not depend on the order in which
  // the rows are loaded.
  std::sort(list.begin() + 1, list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "0001=/archive/one/", "0002=/slow/",
                                            "0003=/archive/three/", "0004=/old/"}));
}

TEST(StoragePaths, AddPrimaryStoragePathRecordsThePathUnchangedUnderTheNextIdentifier) {
  TConnectedDatabase db;
  // The largest identifier belongs to a secondary path, which shows that numbering runs over rows
  // of different types: after 0003 the new primary path gets 0004.
  db.AddStoragePath("0001", "/a/", "prim");
  db.AddStoragePath("0003", "/b/", "second");
  AddPrimaryStoragePath(db.DB(), "/new path");
  EXPECT_EQ(StoragePathRows(db.DB()),
            (std::vector<std::string>{"0001|/a/|prim|<null>", "0003|/b/|second|<null>",
                                      "0004|/new path|prim|Default"}));
  EXPECT_EQ(GetPrimaryStoragePath(db.DB()), "/new path");

  // Disconnecting makes the next insertion fail, and that failure must reach the caller as an
  // exception.
  db.DB().SetConnected(false);
  EXPECT_THROW(AddPrimaryStoragePath(db.DB(), "/other/"), EServerException) << "no database to record it in";
}

TEST(GetDiskSpace, MatchesDf) {
  TTempDir dir;
  // Asks df for sizes in single bytes, so its figures compare directly with those of GetDiskSpace.
  FILE* df = popen(("df -B1 --output=avail,size '" + dir.Path() + "'").c_str(), "r");
  ASSERT_NE(df, nullptr);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof(buf), df)) text += buf;
  ASSERT_EQ(pclose(df), 0) << text;
  // If there is no newline, npos + 1 wraps to 0 and the whole text is kept. The extraction below
  // then fails on anything that is not two numbers.
  std::istringstream in(text.substr(text.find('\n') + 1));  // past the heading
  int64_t dfAvail = 0;
  int64_t dfSize = 0;
  ASSERT_TRUE(in >> dfAvail >> dfSize) << text;

  int64_t freeBytes = 0;
  int64_t totalBytes = 0;
  GetDiskSpace(dir.Path(), freeBytes, totalBytes);
  EXPECT_EQ(totalBytes, dfSize);
  // Other processes may write between the two measurements, so free space may differ by up to 1
  // MiB. The total size has to match exactly.
  EXPECT_LE(std::llabs(freeBytes - dfAvail), 1024 * 1024);
}

TEST(GetDiskSpace, APathThatDoesNotExistGivesMinusOne) {
  // Starting from 0 proves that the -1 values are written by the call.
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
    // Without the separator the tester has to add it itself. The check below looks for the files
    // inside the folder, not beside it.
    std::string folder = dir.Path().substr(0, dir.Path().size() - 1);  // without the trailing "/"
    {
      // The inner scope ends the tester's life before the folder is checked, because its
      // destructor removes the files.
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
  // A failed creation must leave no name behind in the list.
  EXPECT_TRUE(tester.FileNames().empty());
}

// Descriptors open below `limit`, not counting the listing's own. One the
// test runner holds above the limit takes no place below it.
int OpenDescriptorsBelow(int limit) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    // Skips the "." and ".." entries; the remaining names are descriptor numbers.
    if (e->d_name[0] != '.' && std::atoi(e->d_name) < limit) ++n;
  }
  closedir(d);
  // The directory stream holds a descriptor that appears in its own listing. With 0, 1 and 2 open
  // and the stream on 3, four are counted and 3 is returned.
  return n - 1;
}

// Runs in the child process: lowers the limit, measures, and exits 0 when
// the count is the limit less the descriptors already open and no test file
// is left.
[[noreturn]] void MeasureUnderLowLimit(const std::string& folder) {
  rlimit limit{100, 100};
  // Exit code 3 tells a refused limit apart from a wrong measurement, which exits with 1.
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
  // Counted after the limit is set and before the tester opens anything. With three descriptors
  // open, 97 are left for test files.
  int expected = 100 - OpenDescriptorsBelow(100);
  int count = 0;
  {
    TFileOpenTester tester;
    // The request is far above the limit, so running out of descriptors ends the count, not the
    // requested number.
    count = tester.OpenMaxFiles(true, folder, 65535);
  }
  bool clean = std::filesystem::is_empty(folder);
  std::fprintf(stderr, "count %d expected %d clean %d\n", count, expected, clean ? 1 : 0);
  // _exit leaves the child at once, without running exit handlers or static destructors.
  _exit(count == expected && clean ? 0 : 1);
}

TEST(FileOpenTester, CountsUpToTheDescriptorLimit) {
  // This style runs the test binary again for the child instead of only forking, so threads of the
  // parent do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TTempDir dir;
  // The lowered limit stays in the child process, so later tests keep theirs. Besides exit code 0,
  // the child's error output has to contain "count", which the line printed before the exit
  // supplies.
  EXPECT_EXIT(MeasureUnderLowLimit(dir.Path()), ::testing::ExitedWithCode(0), "count");
}

}  // namespace

// Disk file store: the file-store contract, URL resolution and building,
// the DELETE folder, purging and folder removal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dicom/data/BasicFileStoreContract.h"
#include "store/DiskFileStore.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

class TDiskStoreFactory {
 public:
  explicit TDiskStoreFactory(const std::string& workDir) : root_(workDir + "store/") {
    fs::create_directories(root_);
    store_.SetBasePath(root_);
    store_.SetPathID("0001");
    store_.PathList().push_back("0001=" + root_);
  }
  TBasicFileStore& Store() { return store_; }
  std::vector<std::string> Roots() const { return {root_}; }
  std::string RawFileUrl(const std::string& relativePath) const { return "{P:0001}" + relativePath; }

  std::vector<std::string> ReplaceSteps() const { return {"WriteNew", "KeepOld", "Rename", "SyncFolder"}; }
  void FailReplaceStep(int step) {
    if (step < 0) {
      store_.SetReplaceStepHook(nullptr);
      return;
    }
    const auto failing = static_cast<TDiskFileStore::TReplaceStep>(step);
    store_.SetReplaceStepHook([failing](TDiskFileStore::TReplaceStep at) { return at != failing; });
  }

 private:
  std::string root_;
  TDiskFileStore store_;
};

}  // namespace

namespace filestorecontract {
INSTANTIATE_TYPED_TEST_SUITE_P(Disk, BasicFileStoreContract, ::testing::Types<TDiskStoreFactory>);
}  // namespace filestorecontract

namespace {

// Files and folders below `folder`, relative, "/" between names, sorted;
// folders end in "/".
std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), folder).string();
    entries.push_back(it->is_directory() ? rel + "/" : rel);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

using filestorecontract::TFailingStream;

std::string StripSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

class DiskFileStoreTest : public ::testing::Test {
 protected:
  DiskFileStoreTest() : one_(dir_.Path() + "one/"), two_(dir_.Path() + "two/") {
    fs::create_directories(one_);
    fs::create_directories(two_);
    store_.SetBasePath(one_);
    store_.SetPathID("0001");
    store_.PathList() = {"0001=" + one_, "0002=" + two_};
  }

  // Writes a file under a store-relative folder rest; answers its rest.
  std::string Put(const std::string& folderRest, std::string name, const std::string& content) {
    TMemoryStream source(content);
    EXPECT_TRUE(store_.WriteStream(source, folderRest, name)) << folderRest << name;
    return folderRest + name;
  }

  testsupport::TTempDir dir_;
  std::string one_;
  std::string two_;
  TDiskFileStore store_;
};

TEST_F(DiskFileStoreTest, ResolvesRestsThroughThePathList) {
  struct Case {
    const char* name;
    std::string rest;
    std::string expected;  // relative to dir_, or "" for refused
  };
  const std::vector<Case> cases = {
      {"backslashes", "{P:0001}A\\Doe\\1.2\\3.4\\5.6.dcm", "one/A/Doe/1.2/3.4/5.6.dcm"},
      {"slashes", "{P:0002}A/Doe/5.6.dcm", "two/A/Doe/5.6.dcm"},
      {"folder keeps its delimiter", "{P:0001}A\\Doe\\", "one/A/Doe/"},
      {"escapes are names", "{P:0001}a%2Fb\\c%3A.dcm", "one/a%2Fb/c%3A.dcm"},
      {"doubled delimiters collapse", "{P:0001}\\\\a\\\\b.dcm", "one/a/b.dcm"},
      {"unknown path ID", "{P:0003}a.dcm", ""},
      {"no path reference", "a\\b.dcm", ""},
      {"malformed reference", "{P:001}a.dcm", ""},
      {"empty relative path", "{P:0001}", ""},
      {"parent folder", "{P:0001}a\\..\\..\\x.dcm", ""},
      {"current folder", "{P:0001}.\\x.dcm", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store_.GetLocalFileName(c.rest), c.expected.empty() ? "" : dir_.Path() + c.expected);
  }
}

TEST_F(DiskFileStoreTest, BuildsUrlsOfTheDefaultPath) {
  struct Case {
    const char* name;
    std::string relative;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"archive folders", "D\\DOE\\P1\\1.2\\3.4\\", "file:{P:0001}D\\DOE\\P1\\1.2\\3.4\\"},
      {"delimiter appended", "FASTSTORE", "file:{P:0001}FASTSTORE\\"},
      {"colon", "a:b\\", "file:{P:0001}a%3Ab\\"},
      {"existing escape stays", "a%2Fb\\", "file:{P:0001}a%2Fb\\"},
      {"slash", "a/b\\", "file:{P:0001}a%2Fb\\"},
      {"characters no file name can hold", "*<>?|\x01\x1F\\", "file:{P:0001}%2A%3C%3E%3F%7C%01%1F\\"},
      {"blank and bytes above 0x7F stay", "M\xC3\xBC ller\\", "file:{P:0001}M\xC3\xBC ller\\"},
      {"dot names", ".\\..\\x\\", "file:{P:0001}%2E\\%2E%2E\\x\\"},
      {"empty name", "a\\\\b\\", "file:{P:0001}a\\%00\\b\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store_.BuildURL(c.relative), c.expected);
  }
}

TEST_F(DiskFileStoreTest, LongFolderPathsAreShortenedKeepingTheLastFolders) {
  const std::string family(300, 'F');
  const std::string accented = std::string(100, 'a') + "\xC3\xA9\xC3\xA9%2E%2E" + std::string(100, 'b');
  for (const std::string& name : {family, accented}) {
    SCOPED_TRACE(name.substr(0, 10));
    const std::string relative = name.substr(0, 1) + "\\" + name + "\\PATIENT\\1.2.3\\CUT45678901234567890\\";
    const std::string url = store_.BuildURL(relative);
    EXPECT_EQ(store_.BuildURL(relative), url);  // stored in series rows, compared later
    ASSERT_EQ(url.rfind("file:{P:0001}", 0), 0u) << url;
    ASSERT_EQ(url.back(), '\\');
    EXPECT_NE(url.find("\\PATIENT\\1.2.3\\CUT45678901234567890\\"), std::string::npos) << url;

    const std::string rest = url.substr(5);
    const std::string local = store_.GetLocalFileName(rest);
    EXPECT_EQ(local.size(), TDiskFileStore::kMaxFolderPathLength) << local;
    // Cuts fall between characters and escapes, and the folder is usable.
    const std::string folder = url.substr(url.find('}') + 1);
    const std::string cut = folder.substr(2, folder.find('\\', 2) - 2);
    EXPECT_EQ(name.rfind(cut, 0), 0u) << cut;
    EXPECT_NE(cut.back(), '%');
    EXPECT_FALSE(Put(rest, "x.dcm", "x").empty());
  }
  // Another series of the same patient keeps a folder of its own.
  const std::string a = store_.BuildURL("F\\" + family + "\\P\\1.2\\3.4\\");
  const std::string b = store_.BuildURL("F\\" + family + "\\P\\1.2\\3.5\\");
  EXPECT_NE(a, b);
}

TEST_F(DiskFileStoreTest, WritingNeverReplacesAndLeavesNoPartialFile) {
  const std::string folder = "{P:0001}w\\";
  Put(folder, "a.dcm", "first");
  TMemoryStream second(std::string_view("second"));
  std::string name = "a.dcm";
  EXPECT_FALSE(store_.WriteStream(second, folder, name));
  EXPECT_EQ(testsupport::ReadFile(one_ + "w/a.dcm"), "first");

  TFailingStream failing(4 << 20, 3 << 20);
  name = "b.dcm";
  EXPECT_FALSE(store_.WriteStream(failing, folder, name));
  EXPECT_EQ(Tree(one_), (std::vector<std::string>{"w/", "w/a.dcm"}));
}

// An unnamed file appears under its name only when named, on the path that
// new URLs use, and never over an existing file or outside the store.
TEST_F(DiskFileStoreTest, UnnamedFilesAreNamedOnceWithoutReplacing) {
  Put("{P:0001}u\\", "taken.dcm", "first");
  const int fd = store_.OpenUnnamedFile();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "content", 7), 7);
  EXPECT_EQ(Tree(one_), (std::vector<std::string>{"u/", "u/taken.dcm"})) << "nothing shows before the name";
  EXPECT_FALSE(store_.LinkUnnamedFile(fd, "{P:0001}u\\taken.dcm"));
  EXPECT_FALSE(store_.LinkUnnamedFile(fd, "{P:0001}..\\escape.dcm"));
  EXPECT_FALSE(store_.LinkUnnamedFile(fd, "{P:0009}u\\x.dcm"));
  EXPECT_TRUE(store_.LinkUnnamedFile(fd, "{P:0001}u\\new\\a.dcm"));
  ::close(fd);
  EXPECT_EQ(testsupport::ReadFile(one_ + "u/taken.dcm"), "first");
  EXPECT_EQ(testsupport::ReadFile(one_ + "u/new/a.dcm"), "content");

  store_.SetPathID("0002");
  const int second = store_.OpenUnnamedFile();
  ASSERT_GE(second, 0);
  ASSERT_EQ(::write(second, "two", 3), 3);
  EXPECT_TRUE(store_.LinkUnnamedFile(second, "{P:0002}b.dcm"));
  ::close(second);
  EXPECT_EQ(testsupport::ReadFile(two_ + "b.dcm"), "two");

  // Named before its bytes are flushed: the same refusals, and the same
  // file with the folders made for it.
  const auto withBytes = TDiskFileStore::TNameOrder::kWithBytes;
  const int third = store_.OpenUnnamedFile();
  ASSERT_GE(third, 0);
  ASSERT_EQ(::write(third, "three", 5), 5);
  EXPECT_FALSE(store_.LinkUnnamedFile(third, "{P:0002}b.dcm", withBytes));
  EXPECT_FALSE(store_.LinkUnnamedFile(third, "{P:0002}..\\escape.dcm", withBytes));
  EXPECT_TRUE(store_.LinkUnnamedFile(third, "{P:0002}c\\d\\e.dcm", withBytes));
  ::close(third);
  EXPECT_EQ(testsupport::ReadFile(two_ + "b.dcm"), "two");
  EXPECT_EQ(testsupport::ReadFile(two_ + "c/d/e.dcm"), "three");

  // A file dropped unnamed leaves nothing behind.
  ::close(store_.OpenUnnamedFile());
  EXPECT_EQ(Tree(two_), (std::vector<std::string>{"b.dcm", "c/", "c/d/", "c/d/e.dcm"}));
}

// Files of a new patient, study and series land several folder levels
// deep: threads naming files in the same new folders at the same moment
// all succeed, and a file standing where a folder belongs fails the name.
TEST_F(DiskFileStoreTest, NewFolderLevelsAreMadeOnceForThreadsNamingAtTheSameMoment) {
  constexpr int kThreads = 8;
  std::vector<int> named(kThreads, 0);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const int fd = store_.OpenUnnamedFile();
        if (fd < 0) return;
        if (::write(fd, "x", 1) == 1)
          named[t] = store_.LinkUnnamedFile(
              fd, "{P:0001}p\\st\\se" + std::to_string(t % 2) + "\\" + std::to_string(t) + ".dcm");
        ::close(fd);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(std::count(named.begin(), named.end(), 1), kThreads);
  EXPECT_EQ(Tree(one_).size(), 4u + kThreads) << "p, st, two series folders and every file";

  Put("{P:0001}", "plain", "a file");
  const int fd = store_.OpenUnnamedFile();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(store_.LinkUnnamedFile(fd, "{P:0001}plain\\a.dcm"));
  EXPECT_FALSE(store_.LinkUnnamedFile(fd, "{P:0001}plain\\deeper\\a.dcm"));
  ::close(fd);
  EXPECT_EQ(testsupport::ReadFile(one_ + "plain"), "a file");
}

// A thread that finds its folder made by another whose flush of the
// folder's entry has not ended must not answer before that entry is on the
// disk: without a journal ordering the metadata, a power loss would take
// the folder, and the answered file with it. The maker's flush of the new
// folders' parents is held; the second thread names its file in the same
// new folder meanwhile.
TEST_F(DiskFileStoreTest, AFileInAFolderAnotherThreadMadeWaitsForTheFolderToBeOnTheDisk) {
  struct Case {
    const char* name;
    bool flushSucceeds;
  };
  const Case cases[] = {{"the held flush ends well", true}, {"the held flush fails", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string series = std::string(c.flushSucceeds ? "good" : "bad");
    const std::string parent = StripSlash(one_);
    std::mutex lock;
    std::condition_variable changed;
    int held = 0;  // flushes of the new folders' parent entered
    bool open = false;
    store_.SetFlushHook([&](const std::vector<std::string>& folders) {
      if (std::find(folders.begin(), folders.end(), parent) == folders.end()) return true;
      std::unique_lock guard(lock);
      ++held;
      changed.notify_all();
      changed.wait(guard, [&] { return open; });
      return c.flushSucceeds;
    });
    auto maker = std::async(std::launch::async, [&] {
      TMemoryStream source(std::string("first"));
      std::string name = "a.dcm";
      return store_.WriteStream(source, "{P:0001}" + series + "\\st\\", name);
    });
    {
      std::unique_lock guard(lock);
      ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return held == 1; }));
    }
    auto second = std::async(std::launch::async, [&] {
      const int fd = store_.OpenUnnamedFile();
      const bool named = fd >= 0 && ::write(fd, "x", 1) == 1 &&
                         store_.LinkUnnamedFile(fd, "{P:0001}" + series + "\\st\\b.dcm");
      if (fd >= 0) ::close(fd);
      return named;
    });
    {
      // The second store flushes the held parent too, or answers at once.
      std::unique_lock guard(lock);
      changed.wait_for(guard, std::chrono::seconds(30), [&] {
        return held == 2 || second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      });
    }
    EXPECT_NE(second.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "answered while the folder's entry was still being flushed";
    {
      std::scoped_lock guard(lock);
      open = true;
    }
    changed.notify_all();
    EXPECT_EQ(maker.get(), c.flushSucceeds);
    EXPECT_EQ(second.get(), c.flushSucceeds);
    EXPECT_EQ(fs::exists(one_ + series + "/st/a.dcm"), c.flushSucceeds);
    EXPECT_EQ(fs::exists(one_ + series + "/st/b.dcm"), c.flushSucceeds);
    store_.SetFlushHook(nullptr);
  }

  // Once flushed, a folder costs its users no flush of its parents.
  std::vector<std::string> flushed;
  store_.SetFlushHook([&](const std::vector<std::string>& folders) {
    flushed.insert(flushed.end(), folders.begin(), folders.end());
    return true;
  });
  Put("{P:0001}good\\st\\", "c.dcm", "third");
  EXPECT_EQ(flushed, std::vector<std::string>{}) << "the folders were flushed before";
}

TEST_F(DiskFileStoreTest, ReplaceMovesTheOldFileToDelete) {
  const std::string url = Put("{P:0002}s\\", "r.dcm", "v1");
  TMemoryStream v2(std::string_view("v2"));
  TMemoryStream v3(std::string_view("v3"));
  EXPECT_TRUE(store_.ReplaceFile(v2, url));
  EXPECT_TRUE(store_.ReplaceFile(v3, url));
  EXPECT_EQ(testsupport::ReadFile(two_ + "s/r.dcm"), "v3");
  EXPECT_EQ(testsupport::ReadFile(two_ + "DELETE/s/r.dcm"), "v1");
  std::vector<std::string> deleted = Tree(two_ + "DELETE/s/");
  ASSERT_EQ(deleted.size(), 2u);
  // The second old copy carries the time after its name.
  EXPECT_EQ(deleted[1].size(), std::string("r.dcm2024-01-01 00:00:00").size()) << deleted[1];
  EXPECT_EQ(testsupport::ReadFile(two_ + "DELETE/s/" + deleted[1]), "v2");

  TMemoryStream v4(std::string_view("v4"));
  EXPECT_FALSE(store_.ReplaceFile(v4, "{P:0002}s\\missing.dcm"));
  EXPECT_FALSE(fs::exists(two_ + "s/missing.dcm"));
}

TEST_F(DiskFileStoreTest, AReplacementThatFailsLeavesTheOldFileWholeInItsPlace) {
  // A source that breaks off while it is written stands for a crash or a
  // full disk between the steps of the replacement.
  struct Case {
    const char* name;
    std::int64_t size;
    std::int64_t failAfter;
  };
  const Case cases[] = {
      {"fails at once", 1000, 0},
      {"fails half way", 4 << 20, 2 << 20},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "t" + std::to_string(++n) + ".dcm";
    const std::string url = Put("{P:0001}t\\", name, "the old content");
    TFailingStream failing(c.size, c.failAfter);
    EXPECT_FALSE(store_.ReplaceFile(failing, url));
    EXPECT_EQ(testsupport::ReadFile(one_ + "t/" + name), "the old content");
  }
  // No hidden file is left beside them, and nothing went to DELETE.
  EXPECT_EQ(Tree(one_ + "t/"), (std::vector<std::string>{"t1.dcm", "t2.dcm"}));
  EXPECT_FALSE(fs::exists(one_ + "DELETE/t"));
}

TEST_F(DiskFileStoreTest, AReplacementWhoseOldCopyCannotBeKeptLeavesTheOldFile) {
  // The step after the new bytes are written: the old file gains its
  // second name in DELETE. A file where that folder belongs makes it fail.
  const std::string url = Put("{P:0001}k\\", "k.dcm", "the old content");
  testsupport::WriteFile(one_ + "DELETE", "not a folder");
  TMemoryStream replacement(std::string_view("the new content"));
  EXPECT_FALSE(store_.ReplaceFile(replacement, url));
  EXPECT_EQ(testsupport::ReadFile(one_ + "k/k.dcm"), "the old content");
  // The new bytes written under a hidden name are gone again.
  EXPECT_EQ(Tree(one_ + "k/"), (std::vector<std::string>{"k.dcm"}));
}

TEST_F(DiskFileStoreTest, DeletedCopiesGetNumberedNames) {
  const std::string url = "{P:0001}d\\f.dcm";
  for (const char* content : {"a", "b", "c"}) {
    Put("{P:0001}d\\", "f.dcm", content);
    EXPECT_TRUE(store_.DeleteFile(url));
  }
  EXPECT_FALSE(store_.DeleteFile(url));
  EXPECT_EQ(testsupport::ReadFile(one_ + "DELETE/d/f.dcm"), "a");
  EXPECT_EQ(testsupport::ReadFile(one_ + "DELETE/d/f.dcm_1"), "b");
  EXPECT_EQ(testsupport::ReadFile(one_ + "DELETE/d/f.dcm_2"), "c");

  // A folder deleted a second time lands inside the first copy.
  Put("{P:0001}series\\", "1.dcm", "1");
  EXPECT_TRUE(store_.DeleteFile("{P:0001}series\\"));
  Put("{P:0001}series\\", "2.dcm", "2");
  EXPECT_TRUE(store_.DeleteFile("{P:0001}series\\"));
  EXPECT_EQ(Tree(one_ + "DELETE/series/"), (std::vector<std::string>{"1.dcm", "_1/", "_1/2.dcm"}));
  EXPECT_FALSE(fs::exists(one_ + "series"));
}

TEST_F(DiskFileStoreTest, PurgeDropsOldDeletedFilesAndKeepsTheDeleteFolders) {
  Put("{P:0001}a\\b\\", "old.dcm", "o");
  Put("{P:0001}a\\b\\", "new.dcm", "n");
  Put("{P:0002}c\\", "x.dcm", "x");
  for (const char* url : {"{P:0001}a\\b\\old.dcm", "{P:0001}a\\b\\new.dcm", "{P:0002}c\\x.dcm"}) {
    ASSERT_TRUE(store_.DeleteFile(url));
  }
  // Deleted files keep their modification time; back-date one by a day.
  const auto now = std::chrono::system_clock::now();
  struct utimbuf times {};
  times.modtime = times.actime = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24));
  ASSERT_EQ(::utime((one_ + "DELETE/a/b/old.dcm").c_str(), &times), 0);

  EXPECT_TRUE(store_.PurgeDeleted(now - std::chrono::hours(1)));
  EXPECT_EQ(Tree(one_ + "DELETE/"), (std::vector<std::string>{"a/", "a/b/", "a/b/new.dcm"}));
  EXPECT_EQ(Tree(two_ + "DELETE/"), (std::vector<std::string>{"c/", "c/x.dcm"}));

  EXPECT_TRUE(store_.PurgeDeleted(std::chrono::system_clock::now() + std::chrono::seconds(1)));
  EXPECT_EQ(Tree(one_ + "DELETE/"), std::vector<std::string>{});
  EXPECT_EQ(Tree(two_ + "DELETE/"), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(one_ + "DELETE"));
  EXPECT_TRUE(fs::is_directory(two_ + "DELETE"));

  TDiskFileStore empty;
  EXPECT_FALSE(empty.PurgeDeleted(now));
}

TEST_F(DiskFileStoreTest, DeleteDirectoryRemovesFilesAndEmptyParents) {
  Put("{P:0001}p\\st\\se\\", "1.dcm", "1");
  Put("{P:0001}p\\st\\se\\sub\\", "2.dcm", "2");
  Put("{P:0001}p\\st\\other\\", "3.dcm", "3");
  // A subfolder keeps the whole folder: no file of it goes.
  EXPECT_FALSE(store_.DeleteDirectory("{P:0001}p\\st\\se\\"));
  const std::vector<std::string> all = {"p/",       "p/st/",         "p/st/other/",  "p/st/other/3.dcm",
                                        "p/st/se/", "p/st/se/1.dcm", "p/st/se/sub/", "p/st/se/sub/2.dcm"};
  EXPECT_EQ(Tree(one_), all);
  EXPECT_TRUE(store_.DeleteDirectory("{P:0001}p\\st\\se\\sub\\"));
  EXPECT_TRUE(store_.DeleteDirectory("{P:0001}p\\st\\se\\"));
  // "st" still holds "other"; nothing is left in DELETE.
  EXPECT_EQ(Tree(one_),
            (std::vector<std::string>{"DELETE/", "p/", "p/st/", "p/st/other/", "p/st/other/3.dcm"}));

  // A folder that does not exist: false, and empty parents still go.
  fs::create_directories(one_ + "q/r");
  EXPECT_FALSE(store_.DeleteDirectory("{P:0001}q\\r\\gone\\"));
  EXPECT_FALSE(fs::exists(one_ + "q"));
  EXPECT_TRUE(fs::is_directory(one_));
}

TEST_F(DiskFileStoreTest, SizesAndMoves) {
  Put("{P:0001}m\\", "a.dcm", "12345");
  EXPECT_EQ(store_.GetFileSize("{P:0001}m\\a.dcm"), 5);
  EXPECT_EQ(store_.GetFileSize("{P:0001}m\\"), -1);
  EXPECT_EQ(store_.GetFileSize("{P:0001}m"), -1);
  EXPECT_EQ(store_.OpenRead("{P:0001}m"), nullptr);

  // Moving in never replaces an archived file.
  const std::string local = dir_.Path() + "incoming.dcm";
  testsupport::WriteFile(local, "incoming");
  EXPECT_FALSE(store_.MoveLocalFileIn(local, "{P:0001}m\\a.dcm"));
  EXPECT_EQ(testsupport::ReadFile(one_ + "m/a.dcm"), "12345");
  EXPECT_EQ(testsupport::ReadFile(local), "incoming");
  EXPECT_TRUE(store_.MoveLocalFileIn(local, "{P:0002}n\\b.dcm"));
  EXPECT_EQ(testsupport::ReadFile(two_ + "n/b.dcm"), "incoming");
  EXPECT_FALSE(fs::exists(local));
  EXPECT_FALSE(store_.MoveLocalFileIn(dir_.Path() + "none.dcm", "{P:0002}n\\c.dcm"));
}

}  // namespace

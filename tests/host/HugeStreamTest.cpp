/*
 * Exercises a stream that holds its bytes in memory up to a limit and moves them to a file beyond
 * it, together with the temporary folders such files live in. The fixture redirects TMPDIR for
 * each of its tests, so they can list and tamper with the temporary root without touching the real
 * one. Stream tests write, seek and copy on both sides of the limit; folder tests plant links and
 * foreign folders and check that nothing outside the root changes.
 */
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <vector>

#include "host/HugeStream.h"
#include "host/Log.h"
#include "host/TempFolder.h"
#include "support/TempDir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TTempDir;
using testsupport::WriteFile;

// Points TMPDIR at a private folder for the test, so the temporary root is
// "<private>/viderivoza/" and can be inspected and tampered with.
class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    hadTmpDir_ = old != nullptr;
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (hadTmpDir_) oldTmpDir_ = old;
    setenv("TMPDIR", dir_.Path().c_str(), 1);
  }
  void TearDown() override {
    if (hadTmpDir_) {
      setenv("TMPDIR", oldTmpDir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  std::string Root() const { return dir_.Path() + "viderivoza/"; }

  // The error code keeps a missing folder from throwing: it yields an empty set, so an empty
  // result means no entries or no folder.
  static std::set<std::string> List(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  // lstat looks at a link itself, not its target, and the mask drops the file type so that the
  // result compares directly with values such as 0700.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  static bool LogHolds(const std::string& text) {
    std::vector<std::string> lines;
    GlobalLog().GetAllLines(lines);
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TTempDir dir_;
  bool hadTmpDir_ = false;
  std::string oldTmpDir_;
};

using HugeStreamTest = TempRootTest;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(HugeStreamTest, MovesToFileOnlyBeyondTheLimit) {
  // mode is 0 while the bytes are in memory and 1 once they are in a file; size and position are
  // those expected after act ran on a fresh stream with a limit of 1000.
  struct Case {
    const char* name;
    std::function<void(THugeStream&)> act;
    int mode;
    std::int64_t size;
    std::int64_t position;
  };
  const std::vector<Case> cases = {
      {"limit bytes stay in memory", [](THugeStream& s) { s.WriteBuffer(Pattern(1000)); }, 0, 1000, 1000},
      {"limit+1 in one write", [](THugeStream& s) { s.WriteBuffer(Pattern(1001)); }, 1, 1001, 1001},
      {"limit then one byte",
       [](THugeStream& s) {
         s.WriteBuffer(Pattern(1000));
         s.WriteBuffer(std::string_view("!"));
       },
       1, 1001, 1001},
      {"size set to the limit", [](THugeStream& s) { s.SetSize(1000); }, 0, 1000, 0},
      {"size set beyond the limit", [](THugeStream& s) { s.SetSize(5000); }, 1, 5000, 0},
      {"overwrite inside a pre-sized stream",
       [](THugeStream& s) {
         s.SetSize(1000);
         s.WriteBuffer(Pattern(1000));
       },
       0, 1000, 1000},
      {"size change keeps the position",
       [](THugeStream& s) {
         s.WriteBuffer(Pattern(900));
         s.SetPosition(10);
         s.SetSize(2000);
       },
       1, 2000, 10},
      {"write past the end beyond the limit",
       [](THugeStream& s) {
         // The stream is still empty here; two bytes written at 999 end at 1001, one beyond the
         // limit.
         s.SetPosition(999);
         s.WriteBuffer(std::string_view("xy"));
       },
       1, 1001, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THugeStream s(1000);
    c.act(s);
    EXPECT_EQ(s.Mode(), c.mode);
    EXPECT_EQ(s.GetSize(), c.size);
    EXPECT_EQ(s.GetPosition(), c.position);
    EXPECT_EQ(!s.FileName().empty(), c.mode == 1);
  }
}

TEST_F(HugeStreamTest, SpillKeepsBytesAndPositionInOnePrivateFile) {
  const std::string data = Pattern(1001);
  std::string fileName;
  {
    THugeStream s(1000);
    s.WriteBuffer(data.data(), 1000);
    EXPECT_TRUE(List(Root()).empty());
    s.SetPosition(500);  // overwrite in the middle, then grow past the end
    // 501 bytes from 500 end at 1001: one write both overwrites bytes held in memory and crosses
    // the limit, so the spill must carry over the first 500 bytes and the position.
    s.WriteBuffer(data.data() + 500, 501);
    ASSERT_EQ(s.Mode(), 1);
    fileName = s.FileName();

    EXPECT_EQ(List(Root()), std::set<std::string>{std::filesystem::path(fileName).filename()});
    EXPECT_EQ(fileName.rfind(Root(), 0), 0u);
    EXPECT_EQ(Mode(Root()), 0700u);
    EXPECT_EQ(Mode(fileName), 0600u);
    // The file is read by its path while the stream is still open, so the bytes must not be
    // waiting in a buffer of the stream.
    EXPECT_EQ(ReadFile(fileName), data);
    EXPECT_EQ(s.GetPosition(), 1001);
    s.SetPosition(0);
    EXPECT_EQ(s.ReadRest(), data);
  }
  EXPECT_TRUE(List(Root()).empty());
}

// Copies take a stream in memory from its block, one on disk block by
// block; either way the bytes after the position arrive and the position
// moves past them, and a stream copying into itself gets its own bytes.
TEST_F(HugeStreamTest, CopiesOutOfBothModes) {
  for (std::size_t size : {std::size_t{1000}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    const std::string data = Pattern(size);
    THugeStream s(1000);
    s.WriteBuffer(data);
    ASSERT_EQ(s.Mode(), size > 1000 ? 1 : 0);
    s.SetPosition(7);
    TMemoryStream target;
    // Starting at 7 and taking size - 9 bytes stops at size - 2; the two bytes left over show that
    // the count is honoured rather than the whole rest being copied.
    EXPECT_EQ(target.CopyFrom(s, static_cast<std::int64_t>(size) - 9), static_cast<std::int64_t>(size) - 9);
    EXPECT_EQ(s.GetPosition(), static_cast<std::int64_t>(size) - 2);
    EXPECT_TRUE(target.View() == std::string_view(data).substr(7, size - 9));

    THugeStream copy(1000);
    // The source stands at size - 2 here, yet a whole-stream copy returns the full size, so it
    // starts from the beginning whatever the position.
    EXPECT_EQ(copy.CopyFrom(s, TStream::kWholeStream), static_cast<std::int64_t>(size));
    copy.SetPosition(0);
    EXPECT_TRUE(copy.ReadRest() == data);
    // Into itself: read, then written at the position the read reached.
    s.SetPosition(0);
    EXPECT_EQ(s.CopyFrom(s, 5), 5);
    s.SetPosition(0);
    // The read takes bytes 0 to 4 and leaves the position at 5, the write replaces bytes 5 to 9,
    // and everything from 10 on stays.
    EXPECT_TRUE(s.ReadRest() == data.substr(0, 5) + data.substr(0, 5) + data.substr(10));
  }
}

TEST_F(HugeStreamTest, ClearEmptiesBothModes) {
  THugeStream memory(1000);
  memory.WriteBuffer(Pattern(10));
  memory.Clear();
  EXPECT_EQ(memory.Mode(), 0);
  EXPECT_EQ(memory.GetSize(), 0);

  THugeStream spilled(1000);
  spilled.WriteBuffer(Pattern(2000));
  std::string file = spilled.FileName();
  ASSERT_TRUE(std::filesystem::exists(file));
  spilled.Clear();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(spilled.Mode(), 0);
  EXPECT_EQ(spilled.GetSize(), 0);
  EXPECT_EQ(spilled.GetPosition(), 0);
  spilled.WriteBuffer(std::string_view("again"));  // usable after Clear
  EXPECT_EQ(spilled.Mode(), 0);
  spilled.SetPosition(0);
  EXPECT_EQ(spilled.ReadRest(), "again");
}

TEST_F(TempRootTest, SharedAndPrivateFolders) {
  std::string root = GetTempFolder(true);
  EXPECT_EQ(root, Root());
  EXPECT_EQ(Mode(Root()), 0700u);
  EXPECT_EQ(GetTempFolder(true), root);  // an own existing root is accepted

  std::string a = GetTempFolder(false);
  std::string b = GetTempFolder(false);
  EXPECT_NE(a, b);
  for (const std::string& f : {a, b}) {
    SCOPED_TRACE(f);
    ASSERT_EQ(f.rfind(root, 0), 0u);
    // A 32-character name plus the closing slash.
    EXPECT_EQ(f.size(), root.size() + 33);
    EXPECT_EQ(f.back(), '/');
    EXPECT_TRUE(std::filesystem::is_directory(f));
    EXPECT_EQ(Mode(f), 0700u);
  }
}

TEST_F(TempRootTest, MissingSystemFolderIsCreated) {
  setenv("TMPDIR", (dir_.Path() + "a/b").c_str(), 1);
  EXPECT_EQ(GetTempFolder(true), dir_.Path() + "a/b/viderivoza/");
}

TEST_F(TempRootTest, ForeignRootIsRefused) {
  std::string elsewhere = dir_.Path() + "elsewhere/";
  std::filesystem::create_directory(elsewhere);
  WriteFile(elsewhere + "precious", "keep me");

  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // Without a closing slash, as a path ending in one would be resolved through a symlink instead
  // of naming the link.
  const std::string root = dir_.Path() + "viderivoza";
  const std::vector<Case> cases = {
      {"symlink to a folder", [&] { symlink(elsewhere.c_str(), root.c_str()); }},
      {"plain file", [&] { WriteFile(root, "x"); }},
      {"folder of another user",
       [&] {
         mkdir(root.c_str(), 0700);
         // Giving the folder away needs root rights, and a failed ASSERT only leaves this lambda;
         // the HasFatalFailure check after plant ends the test itself.
         ASSERT_EQ(lchown(root.c_str(), 65534, 65534), 0) << "the test needs to run as root";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's link, file or empty folder; a link goes without its target, and
    // on the first round there is nothing to remove, which is no error.
    std::filesystem::remove(root);
    c.plant();
    if (HasFatalFailure()) return;

    EXPECT_EQ(GetTempFolder(true), "");
    EXPECT_EQ(GetTempFolder(false), "");
    EXPECT_TRUE(LogHolds("[TempFolder] Refusing the temporary folder " + root));
    THugeStream s(10);
    s.WriteBuffer(Pattern(10));
    // Ten bytes fill the limit, so the eleventh needs a file and there is no folder to put it in.
    // The failed write must leave the memory block as it was, which the mode and the bytes read
    // back confirm.
    EXPECT_THROW(s.WriteBuffer(std::string_view("!")), EFCreateError);
    EXPECT_EQ(s.Mode(), 0);
    s.SetPosition(0);
    EXPECT_EQ(s.ReadRest(), Pattern(10));  // nothing lost

    // Both spellings are tried because the closing slash makes the system follow the symlink, and
    // the delete must not empty its target then either.
    DeleteTempFolder(Root());
    DeleteTempFolder(root);
    EXPECT_EQ(List(elsewhere), std::set<std::string>{"precious"});
    EXPECT_EQ(ReadFile(elsewhere + "precious"), "keep me");
  }
}

TEST_F(TempRootTest, DeleteTempFolderRemovesTreeWithoutFollowingLinks) {
  std::string outside = dir_.Path() + "outside/";
  std::filesystem::create_directory(outside);
  WriteFile(outside + "file", "keep");

  std::string root = GetTempFolder(true);
  std::string priv = GetTempFolder(false);
  std::filesystem::create_directories(priv + "x/y");
  WriteFile(priv + "x/y/deep", "1");
  WriteFile(root + "top", "2");
  symlink(outside.c_str(), (priv + "x/link").c_str());
  symlink((outside + "file").c_str(), (root + "filelink").c_str());

  EXPECT_TRUE(DeleteTempFolder(root));
  EXPECT_FALSE(std::filesystem::exists(Root()));
  EXPECT_EQ(List(outside), std::set<std::string>{"file"});
  EXPECT_EQ(ReadFile(outside + "file"), "keep");

  EXPECT_FALSE(DeleteTempFolder(Root()));  // gone already
  EXPECT_FALSE(DeleteTempFolder(""));
}

TEST_F(TempRootTest, TempFolderGuardDeletesItsFolderWhenAnExceptionLeavesTheScope) {
  const std::string priv = GetTempFolder(false);
  ASSERT_FALSE(priv.empty());
  try {
    // Declared inside the try block, so unwinding runs its destructor before the handler is
    // entered and the checks below see the result.
    TTempFolderGuard guard(priv);
    WriteFile(guard.Path() + "frame", "1");
    throw std::runtime_error("a failed step");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(std::filesystem::exists(priv));
  EXPECT_TRUE(std::filesystem::exists(Root()));
  { TTempFolderGuard nothing(""); }
}

TEST(StreamNameGenerator, NamesAreLettersOrDigits) {
  TStreamNameGenerator& g = StreamNameGenerator();
  // Sorting makes the check independent of the alphabet's order; it passes only if each of the 62
  // characters occurs exactly once.
  std::string sorted = g.Alphabet();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string name = g.NewName();
    ASSERT_EQ(name.size(), 32u);
    for (char c : name) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    seen.insert(name);

    std::string digits = g.NewDigitName();
    ASSERT_GE(digits.size(), 64u);
    ASSERT_LE(digits.size(), 96u);
    for (char c : digits) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << digits;
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace

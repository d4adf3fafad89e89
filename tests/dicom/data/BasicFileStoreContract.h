#pragma once
// Behaviour every TBasicFileStore must show, as a typed test suite over a
// store factory. A store's test file includes this header (once per test
// binary) and instantiates the suite:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Disk, BasicFileStoreContract,
//                                  ::testing::Types<TDiskStoreFactory>);
//
// A factory provides:
//   explicit Factory(const std::string& workDir);
//       makes a store whose storage roots are direct subfolders of workDir
//   TBasicFileStore& Store();
//   std::vector<std::string> Roots() const;
//       the local storage roots, each ending in "/"
//   std::string RawFileUrl(const std::string& relativePath) const;
//       the store-relative URL that names relativePath below the default
//       root, written verbatim ("..", "/" and "\" unescaped), so that the
//       suite can aim at paths outside the roots
//
// A factory whose store can fail the steps of ReplaceFile on purpose also
// provides:
//   std::vector<std::string> ReplaceSteps() const;
//       the names of the steps, in their order
//   void FailReplaceStep(int step);
//       makes the step of that index fail in every later replacement, as an
//       error of the file system would; -1 lets every step run again
// and the suite then fails each step in turn.
//
// Folder URLs come from BuildURL, whose input separates folder names by "\";
// a folder URL followed by a file name is that file's URL.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dicom/data/BasicFileStore.h"
#include "platform/Stream.h"
#include "support/TempDir.h"

namespace filestorecontract {

/// A source of `size` bytes that fails after `failAfter` of them, as a full
/// disk or a broken connection would.
class TFailingStream : public TStream {
 public:
  TFailingStream(std::int64_t size, std::int64_t failAfter) : size_(size), failAfter_(failAfter) {}
  std::size_t Read(void* buffer, std::size_t count) override {
    if (position_ >= failAfter_) throw EReadError("device gone");
    count = static_cast<std::size_t>(std::min<std::int64_t>(count, failAfter_ - position_));
    std::memset(buffer, 'x', count);
    position_ += static_cast<std::int64_t>(count);
    return count;
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    position_ = origin == TSeekOrigin::Beginning ? offset
                : origin == TSeekOrigin::End     ? size_ + offset
                                                 : position_ + offset;
    return position_;
  }
  std::int64_t GetSize() override { return size_; }
  void SetSize(std::int64_t) override {}

 private:
  std::int64_t size_;
  std::int64_t failAfter_;
  std::int64_t position_ = 0;
};

template <class Factory>
class BasicFileStoreContract : public ::testing::Test {
 protected:
  BasicFileStoreContract() : factory_(dir_.Path()) {}

  TBasicFileStore& Store() { return factory_.Store(); }
  const std::string& WorkDir() const { return dir_.Path(); }

  // The store-relative part of a URL from BuildURL.
  std::string Rest(const std::string& url) {
    std::string prefix = Store().StoreName() + ":";
    if (!Store().StoreName().empty() && url.rfind(prefix, 0) == 0) return url.substr(prefix.size());
    return url;
  }

  static std::string Join(const std::vector<std::string>& names) {
    std::string path;
    for (const auto& n : names) path += n + "\\";
    return path;
  }

  // The folder URL (store-relative) of these folder names.
  std::string Folder(const std::vector<std::string>& names) { return Rest(Store().BuildURL(Join(names))); }

  // Writes `content` as a new file; answers its URL (empty when refused).
  std::string Put(const std::string& folderUrl, std::string name, const std::string& content) {
    TMemoryStream source(content);
    source.SetPosition(source.GetSize());  // the store writes from the start anyway
    if (!Store().WriteStream(source, folderUrl, name)) return {};
    return folderUrl + name;
  }

  std::string Content(const std::string& url) { return std::string(Store().LoadToMemory(url)->View()); }

  // The root `local` lies in after lexical normalisation, or "".
  std::string RootOf(const std::string& local) {
    if (local.empty()) return {};
    std::string normal = std::filesystem::path(local).lexically_normal().string();
    for (const auto& root : factory_.Roots()) {
      if (normal.rfind(root, 0) == 0 && normal.size() > root.size()) return root;
    }
    return {};
  }

  std::vector<std::string> FilesBelow(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) files.push_back(it->path().string());
    }
    return files;
  }

  testsupport::TTempDir dir_;
  Factory factory_;
};

TYPED_TEST_SUITE_P(BasicFileStoreContract);

TYPED_TEST_P(BasicFileStoreContract, WrittenFileReadsBack) {
  auto& store = this->Store();
  static_assert(std::is_abstract_v<TBasicFileStore>);
  std::string folder = this->Folder({"Doe", "1.2.840", "3.4"});
  std::string url = this->Put(folder, "5.6.dcm", "DICM content");
  ASSERT_FALSE(url.empty());

  EXPECT_EQ(store.GetFileSize(url), 12);
  std::unique_ptr<TStream> read = store.OpenRead(url);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->ReadRest(), "DICM content");
  EXPECT_EQ(this->Content(url), "DICM content");
  std::string local = store.GetLocalFileName(url);
  EXPECT_NE(this->RootOf(local), "") << local;
  EXPECT_EQ(testsupport::ReadFile(local), "DICM content");
}

TYPED_TEST_P(BasicFileStoreContract, MissingFileAndFolderAreNoFiles) {
  auto& store = this->Store();
  std::string folder = this->Folder({"Doe", "missing"});
  std::string url = folder + "none.dcm";
  EXPECT_EQ(store.GetFileSize(url), -1);
  EXPECT_EQ(store.OpenRead(url), nullptr);
  EXPECT_THROW(store.LoadToMemory(url), EFOpenError);
  EXPECT_NE(store.GetLocalFileName(url), "");  // the file need not exist

  ASSERT_FALSE(this->Put(folder, "a.dcm", "x").empty());
  EXPECT_EQ(store.GetFileSize(folder), -1);
  EXPECT_EQ(store.OpenRead(folder), nullptr);
}

TYPED_TEST_P(BasicFileStoreContract, WriteStreamNeverReplaces) {
  std::string folder = this->Folder({"w"});
  std::string url = this->Put(folder, "a.dcm", "first");
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(this->Put(folder, "a.dcm", "second"), "");
  EXPECT_EQ(this->Content(url), "first");

  // Of several writers of one new name exactly one wins, and its file is whole.
  std::atomic<int> wins{0};
  std::atomic<bool> go{false};
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i) {
      writers.emplace_back([&, i] {
        std::string content(100000, static_cast<char>('a' + i));
        while (!go) std::this_thread::yield();
        if (!this->Put(folder, "race.dcm", content).empty()) ++wins;
      });
    }
    go = true;
  }
  EXPECT_EQ(wins, 1);
  std::string raced = this->Content(folder + "race.dcm");
  ASSERT_EQ(raced.size(), 100000u);
  EXPECT_EQ(std::count(raced.begin(), raced.end(), raced[0]), 100000);
}

TYPED_TEST_P(BasicFileStoreContract, CopyAndReplace) {
  auto& store = this->Store();
  std::string a = this->Put(this->Folder({"c", "a"}), "f.dcm", "aaa");
  std::string c = this->Put(this->Folder({"c", "c"}), "f.dcm", "ccc");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(c.empty());
  std::string b = this->Folder({"c", "b", "new"}) + "f.dcm";
  EXPECT_TRUE(store.CopyFile(a, b));
  EXPECT_EQ(this->Content(b), "aaa");
  EXPECT_TRUE(store.CopyFile(a, c));  // overwrites
  EXPECT_EQ(this->Content(c), "aaa");
  EXPECT_FALSE(store.CopyFile(this->Folder({"c"}) + "none.dcm", b));

  TMemoryStream replacement(std::string_view("replacement"));
  replacement.SetPosition(5);
  EXPECT_TRUE(store.ReplaceFile(replacement, a));
  EXPECT_EQ(this->Content(a), "replacement");

  std::string missing = this->Folder({"c", "gone"}) + "f.dcm";
  EXPECT_FALSE(store.ReplaceFile(replacement, missing));
  EXPECT_EQ(store.GetFileSize(missing), -1);
}

// Whatever step of a replacement fails, the URL names one whole file: the
// old content when ReplaceFile answers false, the new one when it answers
// true; never a torn or a missing file, and nothing is left beside it that
// would stand in the way of the next replacement.
TYPED_TEST_P(BasicFileStoreContract, AFailureAtEachStepOfAReplacementLeavesTheOldOrTheNewFile) {
  if constexpr (!requires(TypeParam & f) {
                  f.ReplaceSteps();
                  f.FailReplaceStep(0);
                }) {
    GTEST_SKIP() << "the store offers no way to fail the steps of a replacement";
  } else {
    auto& store = this->Store();
    const std::string oldContent = "the old content";
    // Large enough that a write cut short would show.
    const std::string newContent(300000, 'n');
    struct Case {
      std::string name;
      int step;  // -1: every step runs, the source breaks off half way
    };
    std::vector<Case> cases = {{"the source breaks off half way", -1}};
    const std::vector<std::string> steps = this->factory_.ReplaceSteps();
    ASSERT_FALSE(steps.empty());
    for (std::size_t i = 0; i < steps.size(); ++i)
      cases.push_back({"step " + steps[i] + " fails", static_cast<int>(i)});

    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string url = this->Put(this->Folder({"replace", std::to_string(++n)}), "f.dcm", oldContent);
      ASSERT_FALSE(url.empty());
      this->factory_.FailReplaceStep(c.step);
      bool replaced = false;
      if (c.step < 0) {
        TFailingStream source(static_cast<std::int64_t>(newContent.size()),
                              static_cast<std::int64_t>(newContent.size() / 2));
        replaced = store.ReplaceFile(source, url);
      } else {
        TMemoryStream source(newContent);
        replaced = store.ReplaceFile(source, url);
      }
      this->factory_.FailReplaceStep(-1);
      ASSERT_NE(store.GetFileSize(url), -1) << "the file is missing";
      const std::string content = this->Content(url);
      EXPECT_TRUE(content == (replaced ? newContent : oldContent))
          << "a torn file of " << content.size() << " bytes";
      const std::string local = store.GetLocalFileName(url);
      EXPECT_EQ(this->FilesBelow(std::filesystem::path(local).parent_path().string()),
                std::vector<std::string>{local});

      TMemoryStream again(newContent);
      EXPECT_TRUE(store.ReplaceFile(again, url));
      EXPECT_TRUE(this->Content(url) == newContent);
    }
  }
}

TYPED_TEST_P(BasicFileStoreContract, MoveLocalFileInKeepsTheFileOnFailure) {
  auto& store = this->Store();
  std::string local = this->WorkDir() + "incoming.dcm";
  testsupport::WriteFile(local, "incoming");
  std::string url = this->Folder({"m"}) + "in.dcm";
  EXPECT_TRUE(store.MoveLocalFileIn(local, url));
  EXPECT_FALSE(std::filesystem::exists(local));
  EXPECT_EQ(this->Content(url), "incoming");

  // The target names a folder: neither rename nor copy can succeed.
  ASSERT_FALSE(this->Put(this->Folder({"m", "taken.dcm"}), "inner.dcm", "x").empty());
  testsupport::WriteFile(local, "still here");
  EXPECT_FALSE(store.MoveLocalFileIn(local, this->Folder({"m"}) + "taken.dcm"));
  EXPECT_EQ(testsupport::ReadFile(local), "still here");
}

TYPED_TEST_P(BasicFileStoreContract, DeletedFilesAndFoldersArePurged) {
  auto& store = this->Store();
  std::string a = this->Put(this->Folder({"d", "one"}), "a.dcm", "a");
  std::string folder = this->Folder({"d", "two"});
  std::string b = this->Put(folder, "b.dcm", "b");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());

  EXPECT_TRUE(store.DeleteFile(a));
  EXPECT_EQ(store.GetFileSize(a), -1);
  EXPECT_FALSE(store.DeleteFile(a));
  EXPECT_TRUE(store.DeleteFile(folder));
  EXPECT_EQ(store.GetFileSize(b), -1);
  EXPECT_NE(this->FilesBelow(this->WorkDir()), std::vector<std::string>{});  // kept until purged

  EXPECT_TRUE(store.PurgeDeleted(std::chrono::system_clock::now() + std::chrono::hours(1)));
  EXPECT_EQ(this->FilesBelow(this->WorkDir()), std::vector<std::string>{});
}

TYPED_TEST_P(BasicFileStoreContract, DeleteDirectoryStopsAtSubfolders) {
  auto& store = this->Store();
  std::string series = this->Folder({"p", "study", "series"});
  std::string f1 = this->Put(series, "1.dcm", "1");
  std::string f2 = this->Put(series, "2.dcm", "2");
  std::string sub = this->Folder({"p", "study", "series", "sub"});
  std::string g = this->Put(sub, "g.dcm", "g");
  ASSERT_FALSE(f1.empty() || f2.empty() || g.empty());

  // All or nothing: a subfolder keeps every file of the folder.
  EXPECT_FALSE(store.DeleteDirectory(series));
  EXPECT_EQ(store.GetFileSize(f1), 1);
  EXPECT_EQ(store.GetFileSize(f2), 1);
  EXPECT_EQ(store.GetFileSize(g), 1);

  EXPECT_TRUE(store.DeleteDirectory(sub));
  EXPECT_EQ(store.GetFileSize(g), -1);
  EXPECT_TRUE(store.DeleteDirectory(series));
  EXPECT_EQ(store.GetFileSize(f1), -1);
  EXPECT_EQ(store.GetFileSize(f2), -1);
  // The emptied parents went, up to but not including the root.
  std::string patientFolder = store.GetLocalFileName(this->Folder({"p"}) + "x");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(patientFolder).parent_path()));
  for (const auto& root : this->factory_.Roots()) EXPECT_TRUE(std::filesystem::is_directory(root));
}

TYPED_TEST_P(BasicFileStoreContract, DeleteFolderContentsKeepsTheFolder) {
  std::string folder = this->WorkDir() + "scratch/";
  std::filesystem::create_directories(folder + "a/b/c");
  testsupport::WriteFile(folder + "top", "1");
  testsupport::WriteFile(folder + "a/b/c/deep", "2");
  EXPECT_TRUE(this->Store().DeleteFolderContents(folder));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TYPED_TEST_P(BasicFileStoreContract, BuildURLKeepsEachNameOneFolderBelowTheRoot) {
  auto& store = this->Store();
  struct Case {
    const char* name;
    std::vector<std::string> folders;
  };
  const std::vector<Case> cases = {
      {"plain", {"Doe", "1.2.840.1", "3.4"}},
      {"dot", {".", "x"}},
      {"dot dot", {"..", "..", "etc"}},
      {"empty name", {"a", "", "b"}},
      {"leading empty name", {"", "x"}},
      {"slash inside a name", {"a/b", "c"}},
      {"characters no file name can hold", {"a:b*?<>|\"", "c"}},
      {"control characters", {"a\tb\nc"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = store.BuildURL(this->Join(c.folders));
    EXPECT_EQ(store.BuildURL(this->Join(c.folders)), url);  // stable: URLs are stored
    ASSERT_FALSE(url.empty());
    EXPECT_TRUE(url.back() == '\\' || url.back() == '/') << url;

    std::string file = "f" + std::to_string(n++) + ".dcm";
    std::string fileUrl = this->Put(this->Rest(url), file, "x");
    ASSERT_FALSE(fileUrl.empty()) << url;
    std::string local = store.GetLocalFileName(fileUrl);
    std::string root = this->RootOf(local);
    ASSERT_NE(root, "") << local;
    EXPECT_TRUE(std::filesystem::is_regular_file(local)) << local;

    std::vector<std::string> parts;
    std::string below = local.substr(root.size());
    for (std::size_t start = 0;;) {
      std::size_t slash = below.find('/', start);
      parts.push_back(below.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    EXPECT_EQ(parts.size(), c.folders.size() + 1) << local;
    EXPECT_EQ(parts.back(), file);
    for (const auto& p : parts) EXPECT_TRUE(p != "" && p != "." && p != "..") << local;
  }
  for (const auto& f : this->FilesBelow(this->WorkDir())) EXPECT_NE(this->RootOf(f), "") << f;
}

TYPED_TEST_P(BasicFileStoreContract, UrlsLeavingTheRootsAreRefused) {
  auto& store = this->Store();
  const std::string outside = this->WorkDir() + "outside.dcm";
  const std::string outsideDir = this->WorkDir() + "outsidedir/";
  testsupport::WriteFile(outside, "outside");
  std::filesystem::create_directory(outsideDir);
  testsupport::WriteFile(outsideDir + "keep", "keep");
  std::string inside = this->Put(this->Folder({"in"}), "in.dcm", "inside");
  ASSERT_FALSE(inside.empty());
  const std::string local = this->WorkDir() + "local.dcm";
  testsupport::WriteFile(local, "local");
  TMemoryStream source(std::string_view("new"));

  const std::vector<std::string> files = {"../outside.dcm", "a/../../outside.dcm", "..\\outside.dcm",
                                          "a\\..\\..\\outside.dcm"};
  for (const auto& raw : files) {
    SCOPED_TRACE(raw);
    std::string url = this->factory_.RawFileUrl(raw);
    std::string resolved = store.GetLocalFileName(url);
    EXPECT_TRUE(resolved.empty() || !this->RootOf(resolved).empty()) << resolved;
    EXPECT_EQ(store.GetFileSize(url), -1);
    EXPECT_EQ(store.OpenRead(url), nullptr);
    EXPECT_THROW(store.LoadToMemory(url), EFOpenError);
    EXPECT_FALSE(store.CopyFile(url, this->Folder({"in"}) + "copy.dcm"));
    EXPECT_FALSE(store.CopyFile(inside, url));
    EXPECT_FALSE(store.ReplaceFile(source, url));
    EXPECT_FALSE(store.DeleteFile(url));
    EXPECT_FALSE(store.MoveLocalFileIn(local, url));
    EXPECT_EQ(testsupport::ReadFile(local), "local");
  }
  for (const auto& raw : {std::string("../"), std::string("a/../../")}) {
    SCOPED_TRACE(raw);
    std::string name = "written.dcm";
    EXPECT_FALSE(store.WriteStream(source, this->factory_.RawFileUrl(raw), name));
    EXPECT_FALSE(store.DeleteDirectory(this->factory_.RawFileUrl(raw + "outsidedir/")));
  }
  EXPECT_EQ(testsupport::ReadFile(outside), "outside");
  EXPECT_EQ(testsupport::ReadFile(outsideDir + "keep"), "keep");
  EXPECT_FALSE(std::filesystem::exists(this->WorkDir() + "written.dcm"));
  EXPECT_EQ(this->Content(inside), "inside");
}

REGISTER_TYPED_TEST_SUITE_P(BasicFileStoreContract, WrittenFileReadsBack, MissingFileAndFolderAreNoFiles,
                            WriteStreamNeverReplaces, CopyAndReplace,
                            AFailureAtEachStepOfAReplacementLeavesTheOldOrTheNewFile,
                            MoveLocalFileInKeepsTheFileOnFailure, DeletedFilesAndFoldersArePurged,
                            DeleteDirectoryStopsAtSubfolders, DeleteFolderContentsKeepsTheFolder,
                            BuildURLKeepsEachNameOneFolderBelowTheRoot, UrlsLeavingTheRootsAreRefused);

}  // namespace filestorecontract

// Storage controller: URL splitting, store choice and failure values.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "store/DiskFileStore.h"
#include "store/StorageControler.h"
#include "support/TempDir.h"

namespace {

// Records each call as "<store> <operation> <arguments>" and answers success.
class TRecordingStore : public TBasicFileStore {
 public:
  // The log is taken by reference, so several stores write into one list and their calls keep the
  // order in which they happened. The list must outlive the store.
  TRecordingStore(std::string name, std::vector<std::string>& calls) : calls_(calls) {
    // The name does two jobs: it is the part before the colon by which a URL reaches this store,
    // and the first word of each logged call.
    SetStoreName(std::move(name));
  }

  std::int64_t GetFileSize(const std::string& url) override {
    Note("GetFileSize " + url);
    // Differs from the -1 expected for a refused URL, so the size cases can tell an answered call
    // from one that reached no store.
    return 7;
  }
  std::unique_ptr<TStream> OpenRead(const std::string& url) override {
    Note("OpenRead " + url);
    return std::make_unique<TMemoryStream>(std::string_view("x"));
  }
  std::unique_ptr<TMemoryStream> LoadToMemory(const std::string& url) override {
    Note("LoadToMemory " + url);
    return std::make_unique<TMemoryStream>(std::string_view("x"));
  }
  std::string GetLocalFileName(const std::string& url) override {
    Note("GetLocalFileName " + url);
    return "/local/" + url;
  }
  // Leaves no entry in the log, unlike the other operations, so the "build url" case expects a
  // result but an empty list of calls.
  std::string BuildURL(const std::string& relativePath) override { return StoreName() + ":" + relativePath; }
  // The stream is not read and the name is passed back unchanged. The bar in the log separates
  // folder from name, as in "other WriteStream {P:0002}a\|n.dcm".
  bool WriteStream(TStream&, const std::string& folderUrl, std::string& fileName) override {
    Note("WriteStream " + folderUrl + "|" + fileName);
    return true;
  }
  bool MoveLocalFileIn(const std::string& localPath, const std::string& url) override {
    Note("MoveLocalFileIn " + localPath + "|" + url);
    return true;
  }
  bool CopyFile(const std::string& sourceUrl, const std::string& targetUrl) override {
    Note("CopyFile " + sourceUrl + "|" + targetUrl);
    return true;
  }
  bool ReplaceFile(TStream&, const std::string& url) override {
    Note("ReplaceFile " + url);
    return true;
  }
  bool DeleteFile(const std::string& url) override {
    Note("DeleteFile " + url);
    return true;
  }
  bool PurgeDeleted(std::chrono::system_clock::time_point) override {
    Note("PurgeDeleted");
    return true;
  }
  bool DeleteDirectory(const std::string& url) override {
    Note("DeleteDirectory " + url);
    return true;
  }
  bool DeleteFolderContents(const std::string& localPath) override {
    Note("DeleteFolderContents " + localPath);
    return true;
  }

 private:
  void Note(const std::string& call) { calls_.push_back(StoreName() + " " + call); }
  std::vector<std::string>& calls_;
};

// Two recording stores behind one controller. A test makes a call, then compares what it returned
// and what Take() yields, which shows the store reached and the arguments it was given.
class StorageControlerTest : public ::testing::Test {
 protected:
  StorageControlerTest() {
    controler_.AddFileStore(std::make_unique<TRecordingStore>("file", calls_));
    controler_.AddFileStore(std::make_unique<TRecordingStore>("other", calls_));
  }
  // Empties the log while returning it, so each comparison covers just the calls made since the
  // previous one.
  std::vector<std::string> Take() { return std::exchange(calls_, {}); }

  // Declared before the controller, and so destroyed after it, because the stores the controller
  // owns hold a reference to this list.
  std::vector<std::string> calls_;
  TStorageControler controler_;
};

TEST_F(StorageControlerTest, UrlsReachTheirStoreWithTheTextAfterTheFirstColon) {
  TMemoryStream data(std::string_view("data"));
  // A new file "n.dcm" in the folder URL.
  const auto write = [&data](const char* folderUrl) {
    // The name is a fresh local for each call because WriteStream takes it as a modifiable
    // reference. The folder pointer is copied and stays valid since the callers pass string
    // literals; the stream is captured by reference and has to outlive the cases.
    return [&data, folderUrl](TStorageControler& c) {
      std::string name = "n.dcm";
      return c.WriteStream(data, folderUrl, name);
    };
  };
  struct Case {
    const char* name;
    std::function<bool(TStorageControler&)> call;
    // What the lambda returns, which is not always the controller's own success: refused sizes and
    // opens compare against -1 or null inside the lambda and so count as true.
    bool succeeds;
    // Empty where the controller has to answer by itself, without passing the call to a store.
    std::vector<std::string> calls;
  };
  // "file:{P:0001}a\b:c.dcm" splits at its first colon into the store "file" and the rest
  // "{P:0001}a\b:c.dcm", where the later colons stay. Store names match by case, so "FILE:x" finds
  // none. An empty rest is refused before a store sees it, and so is a copy between two stores.
  const std::vector<Case> cases = {
      {"size",
       [](auto& c) { return c.GetFileSize("file:{P:0001}a\\b:c.dcm") == 7; },
       true,
       {"file GetFileSize {P:0001}a\\b:c.dcm"}},
      {"size without colon", [](auto& c) { return c.GetFileSize("file") == -1; }, true, {}},
      {"size with empty rest", [](auto& c) { return c.GetFileSize("file:") == -1; }, true, {}},
      {"size of an unknown store", [](auto& c) { return c.GetFileSize("FILE:x") == -1; }, true, {}},
      {"open", [](auto& c) { return c.OpenFile("other:x") != nullptr; }, true, {"other OpenRead x"}},
      {"open unknown", [](auto& c) { return c.OpenFile("none:x") == nullptr; }, true, {}},
      {"load", [](auto& c) { return c.LoadFile("file:y") != nullptr; }, true, {"file LoadToMemory y"}},
      {"load unknown", [](auto& c) { return c.LoadFile("none:y") == nullptr; }, true, {}},
      {"local name",
       [](auto& c) { return c.GetLocalFileName("file:z") == "/local/z"; },
       true,
       {"file GetLocalFileName z"}},
      {"local name unknown", [](auto& c) { return c.GetLocalFileName("z").empty(); }, true, {}},
      {"move in",
       [](auto& c) { return c.MoveLocalFileIn("/tmp/a", "other:b"); },
       true,
       {"other MoveLocalFileIn /tmp/a|b"}},
      {"move in without local path", [](auto& c) { return c.MoveLocalFileIn("", "other:b"); }, false, {}},
      {"move in without rest", [](auto& c) { return c.MoveLocalFileIn("/tmp/a", "other:"); }, false, {}},
      {"copy inside a store",
       [](auto& c) { return c.CopyFile("file:a", "file:b"); },
       true,
       {"file CopyFile a|b"}},
      {"copy across stores", [](auto& c) { return c.CopyFile("file:a", "other:b"); }, false, {}},
      {"copy without rest", [](auto& c) { return c.CopyFile("file:a", "file:"); }, false, {}},
      {"replace", [&](auto& c) { return c.ReplaceFile(data, "other:r"); }, true, {"other ReplaceFile r"}},
      {"replace unknown", [&](auto& c) { return c.ReplaceFile(data, "x:r"); }, false, {}},
      {"delete", [](auto& c) { return c.DeleteFile("file:d"); }, true, {"file DeleteFile d"}},
      {"delete without colon", [](auto& c) { return c.DeleteFile("d"); }, false, {}},
      {"delete folder",
       [](auto& c) { return c.DeleteDirectory("other:f\\"); },
       true,
       {"other DeleteDirectory f\\"}},
      {"write into the store the folder names",
       write("other:{P:0002}a\\"),
       true,
       {"other WriteStream {P:0002}a\\|n.dcm"}},
      {"write into the default store",
       write("file:{P:0001}a\\"),
       true,
       {"file WriteStream {P:0001}a\\|n.dcm"}},
      {"write without colon", write("nocolon"), false, {}},
      {"write into an unknown store", write("unknown:x\\"), false, {}},
      {"build url in the default store", [](auto& c) { return c.BuildURL("a\\") == "file:a\\"; }, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(controler_), c.succeeds);
    // Taking the log also clears it for the next case, even when this comparison fails.
    EXPECT_EQ(Take(), c.calls);
  }
}

TEST_F(StorageControlerTest, PurgeVisitsEveryStoreAndClearingKeepsTheDefaultName) {
  controler_.PurgeDeleted(std::chrono::system_clock::now());
  EXPECT_EQ(Take(), (std::vector<std::string>{"file PurgeDeleted", "other PurgeDeleted"}));

  controler_.ClearFileStores();
  // The default name survives although no store answers to it any more, which is why BuildURL
  // below gives an empty string instead of "file:a".
  EXPECT_EQ(controler_.DefaultStoreName(), "file");
  EXPECT_EQ(controler_.GetFileSize("file:x"), -1);
  TMemoryStream data(std::string_view("data"));
  std::string name = "n.dcm";
  EXPECT_FALSE(controler_.WriteStream(data, "file:x", name));
  EXPECT_EQ(controler_.BuildURL("a"), "");
  EXPECT_EQ(Take(), std::vector<std::string>{});
}

// A disk store over three storage paths below a temporary folder, with the
// file a/n.dcm on path 0002 only.
class StorageControlerPathsTest : public ::testing::Test {
 protected:
  StorageControlerPathsTest() {
    auto store = std::make_unique<TDiskFileStore>();
    for (const char* id : {"0001", "0002", "0003"}) {
      const std::string path = dir_.Path() + id + "/";
      std::filesystem::create_directories(path + "a");
      // An entry has the form "0001=<folder>/". The order of the entries is the order in which the
      // other-path test expects its URLs.
      store->PathList().push_back(std::string(id) + "=" + path);
    }
    // Base path and path ID must name the same entry; together they make 0001 the primary path,
    // with 0002 and 0003 as the others.
    store->SetBasePath(dir_.Path() + "0001/");
    store->SetPathID("0001");
    testsupport::WriteFile(dir_.Path() + "0002/a/n.dcm", "moved");
    // The store is fully set up before this line, since the move leaves the local pointer null.
    controler_.AddFileStore(std::move(store));
  }

  // Declared first so that the folder outlives the controller and the disk store working in it.
  testsupport::TTempDir dir_;
  TStorageControler controler_;
};

TEST_F(StorageControlerPathsTest, OtherPathURLsNameTheSameFolderOnEveryOtherPath) {
  struct Case {
    const char* name;
    const char* url;
    std::vector<std::string> expected;
  };
  // The path named in the URL is left out and the rest keep their list order: 0002 gives 0001,
  // then 0003. The folder a\b exists on none of the paths, so the URLs are formed without looking
  // for it. A malformed ID, a missing relative path or an unknown store gives an empty list.
  const std::vector<Case> cases = {
      {"primary folder", "file:{P:0001}a\\b\\", {"file:{P:0002}a\\b\\", "file:{P:0003}a\\b\\"}},
      {"secondary folder", "file:{P:0002}a\\", {"file:{P:0001}a\\", "file:{P:0003}a\\"}},
      {"short path ID", "file:{P:01}a\\", {}},
      {"no relative path", "file:{P:0001}", {}},
      {"unknown store", "other:{P:0001}a\\", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(controler_.OtherPathURLs(c.url), c.expected);
  }
}

TEST_F(StorageControlerPathsTest, OnlyAFailedOpenAsksTheRelocator) {
  std::vector<std::string> asked;
  std::string answer = "file:{P:0002}a\\n.dcm";
  bool raise = false;
  // Captures by reference, so changing answer or raise later changes what the installed relocator
  // does without setting it again.
  controler_.SetRelocator([&](const std::string& url) {
    asked.push_back(url);
    if (raise) throw std::runtime_error("database gone");
    return answer;
  });
  EXPECT_NE(controler_.OpenFile("file:{P:0002}a\\n.dcm"), nullptr);
  EXPECT_NE(controler_.LoadFile("file:{P:0002}a\\n.dcm"), nullptr);
  EXPECT_EQ(asked, std::vector<std::string>{}) << "a file in its place";

  // The file is absent from path 0001, so the relocator is asked and its answer on 0002 is opened.
  // The load below takes the same way, which makes two questions in all; its 5 bytes are the text
  // "moved".
  EXPECT_NE(controler_.OpenFile("file:{P:0001}a\\n.dcm"), nullptr);
  std::unique_ptr<TMemoryStream> loaded = controler_.LoadFile("file:{P:0001}a\\n.dcm");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->GetSize(), 5);
  EXPECT_EQ(asked.size(), 2u);

  // Nowhere else, the same place again, or a failed look-up: missing, as
  // without a relocator.
  for (const auto& [name, now, fails] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"no other place", "", false},
           {"the same place", "file:{P:0003}a\\n.dcm", false},
           {"a failed look-up", "", true}}) {
    SCOPED_TRACE(name);
    answer = now;
    raise = fails;
    // A missing file shows differently in the two calls: OpenFile returns null, LoadFile throws.
    // The relocator's own exception must not escape from OpenFile.
    EXPECT_EQ(controler_.OpenFile("file:{P:0003}a\\n.dcm"), nullptr);
    EXPECT_THROW(controler_.LoadFile("file:{P:0003}a\\n.dcm"), std::exception);
  }
  EXPECT_EQ(controler_.GetFileSize("file:{P:0001}a\\n.dcm"), -1) << "sizes are never relocated";

  controler_.ClearFileStores();
  // Drops the questions gathered above, so the last check sees just those asked after clearing.
  asked.clear();
  EXPECT_EQ(controler_.OpenFile("file:{P:0001}a\\n.dcm"), nullptr);
  EXPECT_EQ(asked, std::vector<std::string>{}) << "clearing drops the relocator";
}

TEST(StorageType, TextsAndNames) {
  struct Case {
    TStorageType type;
    const char* text;
    const char* shown;
  };
  // The enum value indexes both tables, so the order of the enumerators and of the table entries
  // must change together. The stored text also has to lead back to its value, as "prim" does to
  // stPrimary.
  for (const Case& c :
       {Case{stNone, "", ""}, Case{stOff, "off", "Unused"}, Case{stReadOnly, "readonly", "Read only"},
        Case{stPrimary, "prim", "Primary Storage"}, Case{stSecondary, "second", "Secondary Storage"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kStorageTypeTexts[c.type], c.text);
    EXPECT_EQ(kStorageTypeNames[c.type], c.shown);
    EXPECT_EQ(StorageTypeFromText(c.text), c.type);
  }
  // Matching is by case, and unknown text yields stNone, the same value as empty text, not an
  // error.
  EXPECT_EQ(StorageTypeFromText("PRIM"), stNone);
}

}  // namespace

// The preloader over a scripted file store: order, the limit of loaded
// files, missing files, large files as streams, and destruction while
// either side waits.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/Log.h"
#include "platform/Stream.h"
#include "store/FilePreloader.h"
#include "store/StorageControler.h"

namespace {

// A store whose files are texts in memory. Each load may be held at a gate
// until the test opens it; loads beyond `limit` files ahead of the caller's
// takes are recorded as a fault.
class TScriptedStore : public TBasicFileStore {
 public:
  // Files under this store are addressed as "mem:" plus a name, while the methods below receive
  // only the name: "mem:f0" arrives as "f0", which is also the key in Files and Sizes.
  TScriptedStore() { SetStoreName("mem"); }

  // Neither map is guarded by mutex_, though the preloader's worker reads them during loads, so a
  // test fills both before it calls Start().
  std::map<std::string, std::string> Files;
  std::map<std::string, std::int64_t> Sizes;  // reported sizes, when not the text's
  // Counted up by the test thread and read in Enter() on the loading thread, hence atomic rather
  // than guarded by mutex_.
  std::atomic<int> Taken{0};
  // Zero turns the overrun check off; a test that wants it sets the limit before Start().
  int Limit = 0;

  // Holding stops a load only when it reaches the gate in Enter(), so a test that needs the first
  // load held must call this before Start().
  void HoldLoads(bool hold) {
    std::scoped_lock lock(mutex_);
    hold_ = hold;
    gate_.notify_all();
  }
  // Counts loads that have begun, including one still held at the gate. The count never goes down,
  // so a call made late returns at once.
  void WaitLoadsStarted(int count) {
    std::unique_lock lock(mutex_);
    gate_.wait(lock, [&] { return started_ >= count; });
  }
  std::vector<std::string> Reads() {
    std::scoped_lock lock(mutex_);
    return reads_;
  }
  int Overruns() {
    std::scoped_lock lock(mutex_);
    return overruns_;
  }

  // A size set in Sizes wins over the text's length, which lets a one-byte text pass for a large
  // file. Size queries bypass Enter(), so they are neither recorded nor held.
  std::int64_t GetFileSize(const std::string& url) override {
    if (Sizes.count(url)) return Sizes[url];
    return Files.count(url) ? static_cast<std::int64_t>(Files[url].size()) : -1;
  }
  std::unique_ptr<TStream> OpenRead(const std::string& url) override {
    Enter("open:" + url);
    return Stream(url);
  }
  // The load is recorded before the missing file is noticed, so a failed load also counts as
  // started and appears in Reads().
  std::unique_ptr<TMemoryStream> LoadToMemory(const std::string& url) override {
    Enter("load:" + url);
    if (!Files.count(url)) throw EFOpenError("Cannot open file \"" + url + "\".");
    return Stream(url);
  }
  std::string GetLocalFileName(const std::string&) override { return {}; }
  std::string BuildURL(const std::string&) override { return {}; }
  bool WriteStream(TStream&, const std::string&, std::string&) override { return false; }
  bool MoveLocalFileIn(const std::string&, const std::string&) override { return false; }
  bool CopyFile(const std::string&, const std::string&) override { return false; }
  bool ReplaceFile(TStream&, const std::string&) override { return false; }
  bool DeleteFile(const std::string&) override { return false; }
  bool PurgeDeleted(std::chrono::system_clock::time_point) override { return false; }
  bool DeleteDirectory(const std::string&) override { return false; }
  bool DeleteFolderContents(const std::string&) override { return false; }

 private:
  // Both kinds of read pass through here. The start is recorded and announced before the wait, so
  // WaitLoadsStarted() can see a load that is being held; the wait releases mutex_, without which
  // HoldLoads(false) could never open the gate.
  void Enter(const std::string& what) {
    std::unique_lock lock(mutex_);
    reads_.push_back(what);
    ++started_;
    // With Limit 3 and nothing taken, the third start gives 3 - 0 and passes, while a fourth gives
    // 4 - 0 and is an overrun. After one take the fourth is allowed, 4 - 1 being 3.
    if (Limit > 0 && started_ - Taken.load() > Limit) ++overruns_;
    gate_.notify_all();
    gate_.wait(lock, [&] { return !hold_; });
  }
  std::unique_ptr<TMemoryStream> Stream(const std::string& url) {
    auto stream = std::make_unique<TMemoryStream>();
    const std::string& text = Files[url];
    stream->Write(text.data(), text.size());
    // Writing leaves the position at the end, where a reader would get nothing.
    stream->SetPosition(0);
    return stream;
  }

  std::mutex mutex_;  // guards the fields below and the gate
  std::condition_variable gate_;
  bool hold_ = false;
  int started_ = 0;
  int overruns_ = 0;
  std::vector<std::string> reads_;
};

class FilePreloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = std::make_unique<TScriptedStore>();
    // The plain pointer is taken before ownership moves to storage_, and is valid only as long as
    // storage_ keeps the store.
    store_ = store.get();
    storage_.AddFileStore(std::move(store));
  }
  static std::string Url(int i) { return "mem:f" + std::to_string(i); }

  TStorageControler storage_;
  TScriptedStore* store_ = nullptr;
};

TEST_F(FilePreloaderTest, HandsOutAllFilesInOrderWithAtMostThreeAhead) {
  store_->Limit = 3;
  for (int i = 0; i < 10; ++i) store_->Files["f" + std::to_string(i)] = "content " + std::to_string(i);
  TFilePreloader preloader(storage_, 3);
  for (int i = 0; i < 10; ++i) preloader.AddFile(Url(i));
  preloader.Start();
  // Returns only once three loads have begun without a single take, so a preloader that reads
  // fewer files ahead would hang here.
  store_->WaitLoadsStarted(3);
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(preloader.Finished());
    std::string url;
    store_->Taken++;  // before the take, which lets the worker load the next
    std::unique_ptr<TStream> stream = preloader.GetNext(url);
    EXPECT_EQ(url, Url(i));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->ReadRest(), "content " + std::to_string(i));
  }
  EXPECT_TRUE(preloader.Finished());
  // Starts non-empty to show that GetNext() clears the name when nothing is left.
  std::string url = "x";
  EXPECT_EQ(preloader.GetNext(url), nullptr);  // at once, once everything is taken
  EXPECT_EQ(url, "");
  EXPECT_EQ(store_->Overruns(), 0);
  EXPECT_EQ(store_->Reads().size(), 10u);
  EXPECT_THROW(preloader.AddFile(Url(11)), EFilePreloaderException);
}

// Counts lines, not occurrences within a line. The log is shared by the whole process, so callers
// compare the counts before and after.
int LogMentions(const std::string& text) {
  std::vector<std::string> lines;
  GlobalLog().GetAllLines(lines);
  int mentions = 0;
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) ++mentions;
  }
  return mentions;
}

TEST_F(FilePreloaderTest, MissingFileKeepsItsPlaceWithoutStream) {
  const std::string warning = "[FilePreloader] Unable to load file 'mem:f1'";
  const int before = LogMentions(warning);
  store_->Files["f0"] = "a";
  store_->Files["f2"] = "c";
  TFilePreloader preloader(storage_, 3);
  for (int i = 0; i < 3; ++i) preloader.AddFile(Url(i));
  preloader.Start();
  std::vector<std::pair<std::string, bool>> got;
  while (!preloader.Finished()) {
    std::string url;
    auto stream = preloader.GetNext(url);
    got.emplace_back(url, stream != nullptr);
  }
  const std::vector<std::pair<std::string, bool>> expected = {
      {Url(0), true}, {Url(1), false}, {Url(2), true}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(LogMentions(warning) - before, 2);  // the exception, then the missing stream
}

TEST_F(FilePreloaderTest, LargeFilesAreOpenedSmallOnesRead) {
  store_->Files["small"] = "s";
  store_->Files["edge"] = "e";
  store_->Files["big"] = "b";
  // The two sizes sit on either side of the threshold: one byte below it the file is still read
  // into memory, and at exactly kStreamFromSize it is opened as a stream.
  store_->Sizes["edge"] = TFilePreloader::kStreamFromSize - 1;
  store_->Sizes["big"] = TFilePreloader::kStreamFromSize;
  TFilePreloader preloader(storage_, 3);
  for (const char* name : {"small", "edge", "big"}) preloader.AddFile(std::string("mem:") + name);
  preloader.Start();
  while (!preloader.Finished()) {
    std::string url;
    EXPECT_NE(preloader.GetNext(url), nullptr) << url;
  }
  const std::vector<std::string> expected = {"load:small", "load:edge", "open:big"};
  EXPECT_EQ(store_->Reads(), expected);
}

TEST_F(FilePreloaderTest, NotFinishedWhileAFileIsBeingRead) {
  store_->Files["f0"] = "a";
  store_->HoldLoads(true);
  TFilePreloader preloader(storage_, 3);
  preloader.AddFile(Url(0));
  preloader.Start();
  store_->WaitLoadsStarted(1);
  // The only file has left the waiting list but is not yet loaded, so a check of the list and the
  // loaded files alone would wrongly report the end here.
  EXPECT_FALSE(preloader.Finished());
  store_->HoldLoads(false);
  std::string url;
  EXPECT_NE(preloader.GetNext(url), nullptr);
  EXPECT_TRUE(preloader.Finished());
}

TEST_F(FilePreloaderTest, EmptyListIsFinishedAtOnce) {
  TFilePreloader preloader(storage_, 3);
  preloader.Start();
  EXPECT_TRUE(preloader.Finished());
  std::string url;
  EXPECT_EQ(preloader.GetNext(url), nullptr);
}

TEST_F(FilePreloaderTest, DestructionEndsTheWorkersWaitForSpace) {
  for (int i = 0; i < 5; ++i) store_->Files["f" + std::to_string(i)] = "x";
  auto preloader = std::make_unique<TFilePreloader>(storage_, 1);
  for (int i = 0; i < 5; ++i) preloader->AddFile(Url(i));
  preloader->Start();
  store_->WaitLoadsStarted(1);
  preloader.reset();  // the worker waits for a take that never comes
  // With a limit of 1 the first file fills the space, so a second read would mean that the worker
  // had gone on without a take or during the stop.
  EXPECT_EQ(store_->Reads().size(), 1u);
}

TEST_F(FilePreloaderTest, StoppingEndsTheCallersWaitForData) {
  store_->Files["f0"] = "x";
  store_->HoldLoads(true);
  auto preloader = std::make_unique<TFilePreloader>(storage_, 3);
  preloader->AddFile(Url(0));
  preloader->Start();
  store_->WaitLoadsStarted(1);

  std::atomic<bool> returned{false};
  std::thread caller([&] {
    std::string url;
    EXPECT_EQ(preloader->GetNext(url), nullptr);
    returned = true;
  });
  // The stop that destruction begins with lets the caller go while the
  // worker is still reading; the destructor then waits for the worker.
  while (!returned) preloader->Terminate();
  // The caller is joined while the load is still held, which proves that the stop released it and
  // not an arriving file. Opening the gate earlier could let GetNext() return a stream.
  caller.join();
  // Must come before the reset: the destructor waits for the worker, and the worker cannot leave
  // Enter() until the gate opens.
  store_->HoldLoads(false);
  preloader.reset();
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "DataCacheFixture.h"
#include "ImagingTestSupport.h"
#include "VideoFixtures.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/FileDicomDataset.h"
#include "host/TempFolder.h"
#include "imaging/DataCache.h"
#include "imaging/DicomImage.h"
#include "imaging/VLCVideoConverter.h"
#include "imaging/VideoConverter.h"
#include "store/DiskFileStore.h"
#include "store/StorageControler.h"
#include "support/TempDir.h"

namespace {

using namespace datacachetest;

TEST(DataCacheSizes, PixelDataSizeAndLargeVideos) {
  struct TCase {
    std::string name;
    std::vector<std::pair<std::uint32_t, std::int64_t>> ints;
    std::int64_t frames;  // Number of Frames, when not 0
    std::int64_t size;
    bool large;
  };
  const TCase cases[] = {
      {"nothing", {}, 0, 1, false},
      {"1080p video of 200 frames",
       {{0x00280010, 1080}, {0x00280011, 1920}, {0x00280002, 3}, {0x00280100, 8}},
       200,
       1244160000,
       true},
      {"single frame above 1 GiB",
       {{0x00280010, 30000}, {0x00280011, 30000}, {0x00280100, 16}},
       1,
       1800000000,
       false},
      {"16-bit multi-frame at the limit",
       {{0x00280010, 1024}, {0x00280011, 1024}, {0x00280100, 16}},
       512,
       1073741824,
       false},
      {"three samples of 171 frames",
       {{0x00280010, 1024}, {0x00280011, 1024}, {0x00280100, 16}, {0x00280002, 3}},
       171,
       1075838976,
       true},
  };
  for (const TCase& c : cases) {
    TDicomDataset dataset;
    for (auto [tag, value] : c.ints) dataset.AddNewElement(tag)->AddInteger(value);
    if (c.frames != 0) dataset.AddNewElement(0x00280008)->AddInteger(c.frames);
    EXPECT_EQ(GetPixelDataSize(dataset), c.size) << c.name;
    EXPECT_EQ(TDataCache::IsLargeVideo(dataset), c.large) << c.name;
  }
}

TEST(DataCacheSizes, VideoRateAndFrameCount) {
  struct TCase {
    std::optional<double> frameTime;
    std::optional<std::int64_t> frames;
    int perSecond;
    int count;
  };
  const TCase cases[] = {
      {{}, {}, 25, 1},      {40, 200, 25, 200}, {0, 0, 25, 1},
      {33.3333, -5, 30, 1}, {-40, 7, 25, 7},    {0.1, 1, 1000, 1},
  };
  for (const TCase& c : cases) {
    TDicomDataset dataset;
    if (c.frameTime) dataset.AddNewElement(0x00181063)->AddFloat(*c.frameTime);
    if (c.frames) dataset.AddNewElement(0x00280008)->AddInteger(*c.frames);
    EXPECT_EQ(TDataCache::VideoFramesPerSecond(dataset), c.perSecond) << c.frameTime.value_or(-1);
    EXPECT_EQ(TDataCache::VideoFrameCount(dataset), c.count) << c.frames.value_or(-99);
  }
}

TEST(DataCacheOff, NothingBeforeTheFileStore) {
  TDataCache cache;
  EXPECT_EQ(cache.GetMaxSize(), 512 * kMiB) << "bounded before the server sets its budget";
  EXPECT_EQ(cache.GetImage("0001:{P:0001}a.dcm", true), nullptr);
  EXPECT_FALSE(cache.ReleaseImage("0001:{P:0001}a.dcm"));
  EXPECT_EQ(cache.GetTotalSize(), 0);
}

TEST_F(DataCache, BorrowReleaseAndMisses) {
  const std::string folder = videotest::Fixtures("plain");
  const std::string url = Store(folder + "plain.dcm", "a.dcm");
  TDicomImage* image = Get(url, 1);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->Rows(), 4);
  EXPECT_EQ(Get(url, 2), image);
  EXPECT_EQ(cache_.ReferenceCount(url), 2);
  EXPECT_EQ(cache_.LoadCount(), 1);
  // Small pixel data are read with the attributes.
  EXPECT_EQ(dynamic_cast<TReferencedImageDataElement*>(image->Dataset()->FindElement(0x7FE00010)), nullptr);
  EXPECT_EQ(
      cache_.GetTotalSize(),
      static_cast<std::int64_t>(std::filesystem::file_size(dir_.Path() + "a.dcm")) + image->GetMemorySize());
  EXPECT_TRUE(Release(url, 3));
  EXPECT_TRUE(Release(url, 4));
  EXPECT_EQ(cache_.ReferenceCount(url), 0);
  EXPECT_EQ(cache_.Count(), 1u);

  EXPECT_FALSE(cache_.ReleaseImage("file:{P:0001}other.dcm"));
  EXPECT_EQ(cache_.GetImage("file:{P:0001}missing.dcm", true), nullptr);
  testsupport::WriteFile(dir_.Path() + "junk.dcm", std::string(300, 'x'));
  EXPECT_EQ(cache_.GetImage("file:{P:0001}junk.dcm", true), nullptr);
  EXPECT_EQ(cache_.Count(), 1u);
}

TEST_F(DataCache, BorrowedImageGivesItsReferenceBackOnEveryPath) {
  const std::string url = Store(videotest::Fixtures("plain") + "plain.dcm", "a.dcm");
  {
    TBorrowedImage first(&cache_, url, true);
    TBorrowedImage second(&cache_, url, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Get(), second.Get()) << "two borrows of one file share its image";
    EXPECT_EQ(first->Rows(), 4);
    EXPECT_EQ(cache_.ReferenceCount(url), 2);
    EXPECT_TRUE(second.Release());
    EXPECT_FALSE(second.Release()) << "a borrow is given back once";
    EXPECT_FALSE(second);
    EXPECT_EQ(cache_.ReferenceCount(url), 1);
  }
  EXPECT_EQ(cache_.ReferenceCount(url), 0);
  EXPECT_EQ(cache_.LoadCount(), 1);

  // An exception while the image is in use still gives it back.
  int seen = -1;
  try {
    TBorrowedImage image(&cache_, url, true);
    seen = cache_.ReferenceCount(url);
    throw std::runtime_error("rendering failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(cache_.ReferenceCount(url), 0);

  // Moves hand the one reference on; assigning over a borrow gives the old
  // one back.
  {
    TBorrowedImage kept;
    {
      TBorrowedImage image(&cache_, url, true);
      kept = std::move(image);
    }
    EXPECT_EQ(cache_.ReferenceCount(url), 1);
    TBorrowedImage moved(std::move(kept));
    EXPECT_FALSE(kept);
    kept = TBorrowedImage(&cache_, url, true);
    EXPECT_EQ(cache_.ReferenceCount(url), 2);
    moved = TBorrowedImage();
    EXPECT_EQ(cache_.ReferenceCount(url), 1);
  }
  EXPECT_EQ(cache_.ReferenceCount(url), 0);

  // Borrows that got nothing give nothing back, so they never return a
  // reference another borrower holds.
  TBorrowedImage held(&cache_, url, true);
  {
    TBorrowedImage noCache(nullptr, url, true);
    EXPECT_FALSE(noCache);
    TBorrowedImage missing(&cache_, "file:{P:0001}missing.dcm", true);
    EXPECT_FALSE(missing);
    EXPECT_FALSE(missing.Release());
  }
  EXPECT_EQ(cache_.ReferenceCount(url), 1);
}

// A file the store rewrites (an edit) or removes is read anew on the next
// borrow, while a borrower of the old image keeps it until it gives it back;
// a change to another file of the store costs no load.
TEST_F(DataCache, AFileRewrittenThroughTheStoreIsReadAnew) {
  const std::string folder = videotest::Fixtures("plain native:8:6");
  const std::string url = Store(folder + "plain.dcm", "a.dcm");
  const std::string other = Store(folder + "plain.dcm", "b.dcm");
  TBorrowedImage before(&cache_, url, true);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Rows(), 4);
  ASSERT_NE(Get(other, 1), nullptr);
  ASSERT_TRUE(Release(other, 1));

  // Another file changes: this one is looked at, not loaded again.
  TMemoryStream otherBytes;
  otherBytes.LoadFromFile(folder + "native_8x6.dcm");
  ASSERT_TRUE(storage_.ReplaceFile(otherBytes, other));
  {
    TBorrowedImage same(&cache_, url, true);
    EXPECT_EQ(same.Get(), before.Get());
    EXPECT_EQ(cache_.LoadCount(), 2);
  }

  TMemoryStream bytes;
  bytes.LoadFromFile(folder + "native_8x6.dcm");
  ASSERT_TRUE(storage_.ReplaceFile(bytes, url));
  {
    TBorrowedImage after(&cache_, url, true);
    ASSERT_TRUE(after);
    EXPECT_NE(after.Get(), before.Get());
    EXPECT_EQ(after->Rows(), 8) << "the rewritten file's image";
    EXPECT_EQ(before->Rows(), 4) << "the old borrower keeps its image";
    EXPECT_EQ(cache_.LoadCount(), 3);
    EXPECT_EQ(cache_.Count(), 3u);
    EXPECT_TRUE(before.Release());
    EXPECT_EQ(cache_.Count(), 2u) << "the old image goes with its last borrower";
    EXPECT_EQ(cache_.ReferenceCount(url), 1);
  }
  EXPECT_EQ(cache_.ReferenceCount(url), 0);
  TBorrowedImage again(&cache_, url, true);
  EXPECT_EQ(again->Rows(), 8);
  EXPECT_EQ(cache_.LoadCount(), 3);
  again.Release();

  ASSERT_TRUE(storage_.DeleteFile(url));
  EXPECT_EQ(cache_.GetImage(url, true), nullptr) << "a removed file is not answered from memory";
  EXPECT_EQ(cache_.ReferenceCount(url), -1);
}

// An item costs the bytes its dataset holds and the frames unpacked, not
// its file. With a budget of 420 MiB: an unused item above a fifth of it
// goes at its release; at 90 % a release frees the oldest unborrowed items
// until a tenth of the budget is free.
TEST_F(DataCache, BudgetDropsLargeItemsAndPurgesOldOnes) {
  // 8-bit grey: an unpacked frame is charged 4 bytes per pixel.
  const std::string folder = videotest::Fixtures("native:4096:5632 native:4096:5120");
  cache_.SetMaxSize(420 * kMiB);
  const std::string big = Store(folder + "native_4096x5632.dcm", "big.dcm");
  TDicomImage* image = Get(big, 1);
  ASSERT_NE(image, nullptr);
  EXPECT_LT(cache_.GetTotalSize(), 64 * 1024) << "no pixels before a frame is asked for";
  ASSERT_FALSE(image->GetStoredGreyFrame(0).Empty());
  EXPECT_TRUE(Release(big, 2));  // 88 MiB unpacked: above a fifth
  EXPECT_EQ(cache_.Count(), 0u);
  EXPECT_EQ(cache_.GetTotalSize(), 0);

  std::vector<std::string> urls;
  for (const char* name : {"a", "b", "c", "d", "e"})
    urls.push_back(Store(folder + "native_4096x5120.dcm", std::string(name) + ".dcm"));
  auto unpacked = [this](const std::string& url, double at) {
    TDicomImage* borrowed = Get(url, at);
    return borrowed != nullptr && !borrowed->GetStoredGreyFrame(0).Empty();
  };
  // "a" stays borrowed and is the oldest; "b" is the oldest unborrowed one.
  // An item's frames count from its release on.
  ASSERT_TRUE(unpacked(urls[0], 10));
  ASSERT_TRUE(Release(urls[0], 10));
  ASSERT_NE(Get(urls[0], 10), nullptr);
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(unpacked(urls[i], 10 + i));
    ASSERT_TRUE(Release(urls[i], 10 + i));
  }
  EXPECT_EQ(cache_.Count(), 4u) << "80 MiB items stay after their release";
  const std::int64_t item = cache_.GetTotalSize() / 4;
  EXPECT_GE(item, 80 * kMiB);
  EXPECT_LT(item, 80 * kMiB + 64 * 1024);
  ASSERT_TRUE(unpacked(urls[4], 20));
  ASSERT_TRUE(Release(urls[4], 21));  // 400 MiB: above 90 %
  EXPECT_EQ(cache_.Count(), 4u);
  EXPECT_EQ(cache_.ReferenceCount(urls[0]), 1) << "borrowed items survive";
  EXPECT_EQ(cache_.ReferenceCount(urls[1]), -1) << "the oldest unborrowed item went";
  for (int i = 2; i < 5; ++i) EXPECT_EQ(cache_.ReferenceCount(urls[i]), 0);
  EXPECT_TRUE(Release(urls[0], 30));
  EXPECT_EQ(cache_.GetTotalSize(), 4 * item);
}

// A native multi-frame object of 16-bit grey frames whose values differ
// from frame to frame.
void WriteMultiFrame(const std::string& path, int frames, int rows, int columns) {
  TFileDicomDataset dataset;
  const std::string instance = "1.2.826.0.1.3680043.2.1125.131." + std::to_string(frames);
  dataset.AddNewElement(0x00080016)->AddString("1.2.840.10008.5.1.4.1.1.12.1");
  dataset.AddNewElement(0x00080018)->AddString(instance);
  dataset.AddNewElement(0x00280002)->AddInteger(1);
  dataset.AddNewElement(0x00280004)->AddString("MONOCHROME2");
  dataset.AddNewElement(0x00280008)->AddInteger(frames);
  dataset.AddNewElement(0x00280010)->AddInteger(rows);
  dataset.AddNewElement(0x00280011)->AddInteger(columns);
  dataset.AddNewElement(0x00280100)->AddInteger(16);
  dataset.AddNewElement(0x00280101)->AddInteger(12);
  dataset.AddNewElement(0x00280102)->AddInteger(11);
  dataset.AddNewElement(0x00280103)->AddInteger(0);
  TBytes value(static_cast<std::size_t>(frames) * rows * columns * 2);
  for (std::size_t i = 0; i < value.size(); i += 2) {
    const std::size_t word = i / 2;
    const auto sample = static_cast<std::uint16_t>((word * 13 + word / (rows * columns) * 101) & 0x0FFF);
    value[i] = static_cast<std::uint8_t>(sample & 0xFF);
    value[i + 1] = static_cast<std::uint8_t>(sample >> 8);
  }
  TDataElement* pixels = dataset.AddNewElement(0x7FE00010);
  pixels->SetValueRep(VR_OW);
  pixels->AddFrame(value);
  TFileStream file(path, TFileMode::Create);
  dataset.SaveFileToStreamAs(file, "1.2.840.10008.5.1.4.1.1.12.1", instance, TExplicitVRLittleEndian);
}

// One frame of a large multi-frame object costs that frame: the load reads
// the attributes, a frame asked for reads its own bytes and unpacks only
// them, equal to the frame of the object read whole; the item is charged
// what was unpacked, and the budget drops it when that is much.
TEST_F(DataCache, AFrameOfAMultiFrameObjectCostsAFrame) {
  // Pixel data above the size that stays in the file.
  constexpr int kFrames = 40, kRows = 256, kColumns = 256;
  static_assert(std::int64_t{kFrames} * kRows * kColumns * 2 >= TDataCache::kLeaveInFileFrom);
  constexpr std::int64_t kUnpacked = std::int64_t{kRows} * kColumns * 4;
  WriteMultiFrame(dir_.Path() + "mf.dcm", kFrames, kRows, kColumns);
  const std::string url = "file:{P:0001}mf.dcm";
  const auto fileSize = static_cast<std::int64_t>(std::filesystem::file_size(dir_.Path() + "mf.dcm"));

  auto whole = std::make_unique<TFileDicomDataset>();
  {
    TFileStream file(dir_.Path() + "mf.dcm", TFileMode::OpenRead);
    whole->LoadFileFromStream(file);
  }
  TDicomImage reference(std::move(whole));

  cache_.SetMaxSize(10 * kMiB);  // a fifth: 2 MiB, 8 unpacked frames of this size
  TDicomImage* image = Get(url, 1);
  ASSERT_NE(image, nullptr);
  auto* left = dynamic_cast<TReferencedImageDataElement*>(image->Dataset()->FindElement(0x7FE00010));
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->ReferencedSize(), std::int64_t{kFrames} * kRows * kColumns * 2);
  const std::int64_t held = fileSize - left->ReferencedSize();
  EXPECT_EQ(cache_.GetTotalSize(), held) << "the attributes only";
  EXPECT_LT(held, 4096);

  for (int frame : {0, kFrames - 1, 7}) {
    SCOPED_TRACE(frame);
    const std::int32_t* got = image->GetGreyFrame(frame);
    const std::int32_t* expected = reference.GetGreyFrame(frame);
    ASSERT_NE(got, nullptr);
    ASSERT_NE(expected, nullptr);
    EXPECT_TRUE(std::equal(got, got + kRows * kColumns, expected));
    EXPECT_NE(got[0], reference.GetGreyFrame(frame == 0 ? 1 : 0)[0]) << "frames differ";
  }
  EXPECT_THROW(image->GetGreyFrame(kFrames), EDicomImageException);
  EXPECT_EQ(image->GetFrameStatus(1), fsEmpty) << "frames not asked for stay unread";
  EXPECT_TRUE(Release(url, 2));
  EXPECT_EQ(cache_.GetTotalSize(), held + 3 * kUnpacked) << "charged what was unpacked";
  EXPECT_EQ(cache_.Count(), 1u);

  // Every frame unpacked is more than a fifth of the budget: the item goes
  // at its release.
  image = Get(url, 3);
  ASSERT_NE(image, nullptr);
  for (int frame = 0; frame < kFrames; ++frame) ASSERT_NE(image->GetGreyFrame(frame), nullptr);
  EXPECT_TRUE(Release(url, 4));
  EXPECT_EQ(cache_.Count(), 0u);
  EXPECT_EQ(cache_.GetTotalSize(), 0);
}

// A borrower that reads a frame after the file was rewritten gets an error,
// never the new file's bytes at the old file's offsets.
TEST_F(DataCache, AFrameOfARewrittenFileIsNotReadFromTheNewOne) {
  WriteMultiFrame(dir_.Path() + "mf.dcm", 4, 1024, 1024);
  const std::string url = "file:{P:0001}mf.dcm";
  TBorrowedImage image(&cache_, url, false);
  ASSERT_TRUE(image);
  ASSERT_NE(image->GetGreyFrame(0), nullptr);
  WriteMultiFrame(dir_.Path() + "mf.dcm", 5, 1024, 1024);
  EXPECT_THROW(image->GetGreyFrame(2), EReadError);
  EXPECT_NE(image->GetGreyFrame(0), nullptr) << "a frame unpacked before stays";
}

TEST_F(DataCache, TwoThreadsLoadOneFileOnce) {
  const std::string folder = videotest::Fixtures("native:4096:5120");
  const std::string url = Store(folder + "native_4096x5120.dcm", "same.dcm");
  std::latch start(2);
  TDicomImage* images[2] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      images[t] = cache_.GetImage(url, true);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_NE(images[0], nullptr);
  EXPECT_EQ(images[0], images[1]);
  EXPECT_EQ(cache_.LoadCount(), 1);
  EXPECT_EQ(cache_.ReferenceCount(url), 2);
}

TEST_F(DataCache, SmallVideoGoesToTheConverter) {
  const std::string folder = videotest::Fixtures("small");
  const std::string url = Store(folder + "v320.dcm", "v320.dcm");
  TDicomImage* image = Get(url, 1);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(dynamic_cast<TImageAsFileDataElement*>(image->Dataset()->FindElement(0x7FE00010)), nullptr);
  // Without a codec the converter leaves the stream as it was.
  EXPECT_GT(image->Dataset()->FindElement(0x7FE00010)->GetValueCount(), 0);
  EXPECT_TRUE(Release(url, 2));
}

// An object whose attributes the image model refuses raises to the
// borrower, is not cached and is read again by the next borrow; its
// dataset goes once (a second free crashed the server), and the cache goes
// on serving other files.
TEST_F(DataCache, AnImageTheModelRefusesIsNeitherCachedNorFreedTwice) {
  const std::string good = Store(videotest::Fixtures("plain") + "plain.dcm", "good.dcm");
  for (const char* fixture : {"bad_samples0", "bad_samples2", "bad_samples5"}) {
    SCOPED_TRACE(fixture);
    const std::string url = Store(imagingtest::Fixture(fixture), std::string(fixture) + ".dcm");
    const int loads = cache_.LoadCount();
    EXPECT_THROW(Get(url, 1), EDicomImageException);
    EXPECT_THROW(TBorrowedImage(&cache_, url, false), EDicomImageException);
    EXPECT_EQ(cache_.LoadCount(), loads + 2);
    EXPECT_EQ(cache_.ReferenceCount(url), -1);
    EXPECT_FALSE(cache_.ReleaseImage(url));
    TBorrowedImage image(&cache_, good, false);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->Rows(), 4);
  }
  EXPECT_EQ(cache_.Count(), 1u);
}

// A video whose pixel data exceed 1 GiB by its attributes (a 320x240
// stream of 200 frames whose attributes say 5,000) goes through a file; the
// bench program bench_video_large reads a 1080p one of 200 frames.
TEST_F(DataCache, LargeVideoThroughAFile) {
  ExpectLargeVideoThroughAFile("claimed", "v320c.dcm", 320, 240, 5000, 200);
}

TEST_F(DataCache, ManyThreadsKeepCountsExact) {
  const std::string folder = videotest::Fixtures("plain");
  std::vector<std::string> urls;
  for (int i = 0; i < 50; ++i) urls.push_back(Store(folder + "plain.dcm", "f" + std::to_string(i) + ".dcm"));
  ASSERT_NE(Get(urls[0], 0), nullptr);
  const std::int64_t item = cache_.GetTotalSize();
  ASSERT_TRUE(Release(urls[0], 0));
  // Room for about a dozen items: releases purge all the time.
  cache_.SetMaxSize(12 * item);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < 300; ++i) {
        const std::string& first = urls[random() % urls.size()];
        const std::string& second = urls[random() % urls.size()];
        TDicomImage* a = cache_.GetImage(first, true);
        TDicomImage* b = cache_.GetImage(second, true);
        // Borrowed images stay whole while held.
        if (a == nullptr || b == nullptr || a->Rows() != 4 || b->Columns() != 4) ++failures;
        if (!cache_.ReleaseImage(first)) ++failures;
        if (!cache_.ReleaseImage(second)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (const std::string& url : urls) EXPECT_LE(cache_.ReferenceCount(url), 0) << url;
  EXPECT_EQ(cache_.GetTotalSize(), static_cast<std::int64_t>(cache_.Count()) * item);
  EXPECT_LT(cache_.GetTotalSize(), 12 * item);
}

}  // namespace

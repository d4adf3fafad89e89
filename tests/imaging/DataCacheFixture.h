// The data cache fixture: a file store over a private folder and a cache
// attached to it. Shared by the cache tests and the large-video bench.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ImagingTestSupport.h"
#include "VideoFixtures.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "host/TempFolder.h"
#include "imaging/DataCache.h"
#include "imaging/DicomImage.h"
#include "imaging/VLCVideoConverter.h"
#include "imaging/VideoConverter.h"
#include "store/DiskFileStore.h"
#include "store/StorageControler.h"
#include "support/TempDir.h"

namespace datacachetest {

constexpr std::int64_t kMiB = 1048576;

// A file store over a private folder, and a cache attached to it.
class DataCache : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_PYDICOM();
    auto store = std::make_unique<TDiskFileStore>();
    store->SetBasePath(dir_.Path());
    store->SetPathID("0001");
    store->PathList().push_back("0001=" + dir_.Path());
    storage_.AddFileStore(std::move(store));
    cache_.SetFileStore(&storage_);
    cache_.SetClock([this] { return clock_.load(); });
  }

  // Copies a fixture into the store under `name`; answers its URL.
  std::string Store(const std::string& fixture, const std::string& name) {
    std::filesystem::copy_file(fixture, dir_.Path() + name,
                               std::filesystem::copy_options::overwrite_existing);
    return "file:{P:0001}" + name;
  }
  // Borrows at clock time `at`.
  TDicomImage* Get(const std::string& url, double at) {
    clock_ = at;
    return cache_.GetImage(url, true);
  }
  bool Release(const std::string& url, double at) {
    clock_ = at;
    return cache_.ReleaseImage(url);
  }

  // The video fixture `fixture`'s object `object` (`columns` x `rows`, a
  // stream of `streamFrames` frames at 25 fps, `frames` by its attributes,
  // whose pixel data exceed 1 GiB by them) is read through an MP4 file and
  // an FFmpeg stream reader, also when the process-wide converter is VLC's;
  // its frames equal ffmpeg's own, and its release removes the file.
  void ExpectLargeVideoThroughAFile(const std::string& fixture, const std::string& object, int columns,
                                    int rows, int frames, int streamFrames) {
    const std::string url = Store(videotest::Fixtures(fixture) + object, object);
    TVLCVideoConverter vlc("/usr/bin/vlc");
    SetGlobalVideoConverter(&vlc);
    TDicomImage* image = Get(url, 1);
    SetGlobalVideoConverter(nullptr);
    ASSERT_NE(image, nullptr);
    auto* element = dynamic_cast<TImageAsFileDataElement*>(image->Dataset()->FindElement(0x7FE00010));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(cache_.GetTotalSize(), TDataCache::kLargeVideoExtra + std::int64_t{columns} * rows * 3 * 50);
    EXPECT_EQ(element->GetValueCount(), frames);
    EXPECT_EQ(element->FramesPerSecond(), 25);
    const std::string file = element->FileName();
    const std::string fileFolder = std::filesystem::path(file).parent_path().string() + "/";
    EXPECT_EQ(fileFolder.rfind(GetTempFolder(true), 0), 0u) << file;
    EXPECT_EQ(file.substr(file.size() - 4), ".mp4");
    ASSERT_TRUE(std::filesystem::exists(file));
    for (int index : {0, 150, 60}) {
      const TFrame frame = element->GetFrame(index);
      const TBytes expected = videotest::ReferenceFrame(file, index);
      EXPECT_TRUE(*frame == expected)
          << index << ": " << frame->size() << " bytes, ffmpeg " << expected.size();
    }
    EXPECT_TRUE(element->GetFrame(streamFrames)->empty());
    // The frames are RGB now, and the image reads them as such.
    EXPECT_EQ(image->PhotometricInterpretation(), PIRGB);
    EXPECT_NE(image->GetColourFrame(150), nullptr);

    cache_.SetMaxSize(512 * kMiB);
    EXPECT_TRUE(Release(url, 2));
    EXPECT_EQ(cache_.Count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(fileFolder));
  }

  testsupport::TTempDir dir_;
  TStorageControler storage_;
  TDataCache cache_;
  std::atomic<double> clock_{1.0};
};

}  // namespace datacachetest

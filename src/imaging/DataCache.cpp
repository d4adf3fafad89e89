#include "imaging/DataCache.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "dicom/data/DicomConverter.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "host/TempFolder.h"
#include "imaging/DicomImage.h"
#include "imaging/FFMPEGVideoConverter.h"
#include "imaging/VideoConverter.h"
#include "imaging/detail/ElementValues.h"
#include "platform/Stream.h"
#include "store/StorageControler.h"

namespace {

// An attribute read only from an integer element with a value (the rule the
// size estimate and the video reader share); `fallback` otherwise.
std::int64_t IntegerOr(const TDicomDataset& dataset, std::uint32_t tag, std::int64_t fallback) {
  auto* element = dynamic_cast<TIntegerDataElement*>(dataset.FindElement(tag));
  if (element == nullptr || element->GetValueCount() < 1) {
    // Number of Frames is an IS text in most objects.
    std::int32_t value = 0;
    if (TDataElement* any = imagingdetail::Present(dataset, tag);
        any && imagingdetail::ReadInt(*any, 0, value))
      return value;
    return fallback;
  }
  return element->GetInteger(0);
}

bool IsVideoSyntax(TTransferSyntax ts) {
  return ts >= TMPEG2MainProfileMainLevel && ts <= THEVCH265Main10Profile51;
}

// Rounds to the nearest integer, ties to even.
std::int64_t RoundEven(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

// Reads the pixel data that a cached image left in its stored file. The
// file is opened for each read, so that a cached image holds no descriptor
// (nor the disk space of a file removed meanwhile), and it must still be
// the version that was read: a rewritten file fails the read rather than
// give another file's bytes at the old offsets.
class TStoredFileSource final : public TBulkDataSource {
 public:
  TStoredFileSource(TStorageControler& store, std::string url, platform::TFileVersion version)
      : store_(store), url_(std::move(url)), version_(version) {}

  void ReadAt(std::int64_t position, void* buffer, std::size_t count) override {
    std::unique_ptr<TStream> stream = store_.OpenFile(url_);
    if (!stream) throw EReadError("The stored file \"" + url_ + "\" is gone.");
    if (platform::TFileVersion::OfPath(store_.GetLocalFileName(url_)) != version_)
      throw EReadError("The stored file \"" + url_ + "\" changed since it was read.");
    stream->SetPosition(position);
    stream->ReadBuffer(buffer, count);
  }

 private:
  TStorageControler& store_;
  const std::string url_;
  const platform::TFileVersion version_;
};

double DaysNow() {
  using namespace std::chrono;
  return duration<double, std::ratio<86400>>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::int64_t GetPixelDataSize(const TDicomDataset& dataset) {
  const std::int64_t frames = IntegerOr(dataset, tags::NumberOfFrames, 1);
  const std::int64_t bits = IntegerOr(dataset, tags::BitsAllocated, 1);
  return frames * (bits <= 8 ? 1 : 2) * IntegerOr(dataset, tags::SamplesPerPixel, 1) *
         IntegerOr(dataset, tags::Rows, 1) * IntegerOr(dataset, tags::Columns, 1);
}

// --- TImageAsFileDataElement ------------------------------------------------

TImageAsFileDataElement::TImageAsFileDataElement(std::unique_ptr<TImageDataElement> source, int frameCount,
                                                 int framesPerSecond, int columns, int rows,
                                                 const std::string& executable)
    : TImageDataElement(source->Header().Tag, source->GetValueRep()),
      frameCount_(frameCount),
      framesPerSecond_(framesPerSecond),
      columns_(columns),
      rows_(rows),
      source_(std::move(source)) {
  folder_ = GetTempFolder(false);
  if (folder_.empty()) throw EDicomException("No temporary folder for a video.");
  fileName_ = folder_ + StreamNameGenerator().NewName() + ".mp4";
  try {
    TFileStream file(fileName_, TFileMode::Create);
    // The fragments in order are the video stream.
    for (int i = 0; i < source_->GetValueCount(); ++i) {
      const TFrame fragment = source_->GetFrame(i);
      file.WriteBuffer(fragment->data(), fragment->size());
    }
  } catch (const Exception& e) {
    DeleteTempFolder(folder_);
    throw EDicomException(std::string("Cannot write the video file. ") + e.what());
  }
  source_->Clear();
  reader_ = std::make_unique<TFFmpegStreamReader>(fileName_, columns_, rows_, framesPerSecond_);
  reader_->SetExecutable(executable);
  readerFrameBudget_ = reader_->Capacity();
}

TImageAsFileDataElement::~TImageAsFileDataElement() {
  reader_.reset();
  std::remove(fileName_.c_str());
  DeleteTempFolder(folder_);
}

TFrame TImageAsFileDataElement::GetFrame(int index) {
  std::lock_guard lock(mutex_);
  auto frame = std::make_shared<TBytes>();
  if (!reader_->GetFrame(index, *frame)) frame->clear();
  return frame;
}

int TImageAsFileDataElement::AddFrame(std::span<const std::uint8_t> bytes) {
  return source_->AddFrame(bytes);
}

std::int64_t TImageAsFileDataElement::GetValueLength(bool explicitVR, TTransferSyntax ts) {
  return source_->GetValueLength(explicitVR, ts);
}

void TImageAsFileDataElement::Assign(TDataElement& source, TMergeMode mode) { source_->Assign(source, mode); }

std::unique_ptr<TDataElement> TImageAsFileDataElement::Clone() { return source_->Clone(); }

void TImageAsFileDataElement::Clear() { source_->Clear(); }

// --- TCacheItem ---------------------------------------------------------------

TCacheItem::TCacheItem(std::string key, std::unique_ptr<TDicomImage> image, std::int64_t size)
    : key(std::move(key)), image(std::move(image)), size(size) {}

TCacheItem::~TCacheItem() = default;

// --- TDataCache ---------------------------------------------------------------

TDataCache::TDataCache() = default;

TDataCache::~TDataCache() = default;

void TDataCache::SetFileStore(TStorageControler* store) {
  std::lock_guard lock(mutex_);
  store_ = store;
  enabled_ = true;
}

void TDataCache::SetMaxSize(std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  maxSize_ = bytes;
}

std::int64_t TDataCache::GetTotalSize() const {
  std::lock_guard lock(mutex_);
  return totalSize_;
}

std::int64_t TDataCache::GetMaxSize() const {
  std::lock_guard lock(mutex_);
  return maxSize_;
}

void TDataCache::SetClock(TDayClock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

double TDataCache::Now() const { return clock_ ? clock_() : DaysNow(); }

std::size_t TDataCache::Count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

int TDataCache::ReferenceCount(const std::string& fileName) const {
  std::lock_guard lock(mutex_);
  const auto found = table_.find("dicomimage://" + fileName);
  return found == table_.end() ? -1 : (*found->second)->referenceCount;
}

int TDataCache::LoadCount() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

TDicomImage* TDataCache::GetImage(const std::string& fileName, bool decode) {
  const std::string key = "dicomimage://" + fileName;
  std::unique_lock lock(mutex_);
  if (!enabled_) return nullptr;
  for (;;) {
    if (const auto found = table_.find(key); found != table_.end()) {
      TCacheItem& item = **found->second;
      const std::uint64_t changes = store_ != nullptr ? store_->ChangeCount() : 0;
      ++item.referenceCount;
      item.lastAccess = Now();
      if (item.changeCount == changes) return item.image.get();
      // The store rewrote or removed some file since this one was read:
      // whether it was this one is asked outside the lock, the item pinned
      // by the reference just taken.
      TStorageControler* store = store_;
      lock.unlock();
      const bool same =
          item.version && item.version == platform::TFileVersion::OfPath(store->GetLocalFileName(fileName));
      lock.lock();
      if (same && !item.retired) {
        item.changeCount = std::max(item.changeCount, changes);
        return item.image.get();
      }
      --item.referenceCount;
      std::vector<std::unique_ptr<TCacheItem>> evicted;
      Retire(item, evicted);
      if (!evicted.empty()) {
        lock.unlock();
        evicted.clear();
        lock.lock();
      }
      continue;
    }
    if (!loading_.contains(key)) break;
    // Another thread loads this file: its result serves here too.
    loadsEnded_.wait(lock);
  }
  loading_.insert(key);
  ++loads_;
  lock.unlock();

  std::unique_ptr<TCacheItem> loaded;
  try {
    loaded = LoadItem(fileName, key, decode);
  } catch (...) {
    lock.lock();
    loading_.erase(key);
    loadsEnded_.notify_all();
    throw;
  }
  lock.lock();
  loading_.erase(key);
  loadsEnded_.notify_all();
  if (!loaded) return nullptr;
  loaded->referenceCount = 1;
  loaded->lastAccess = Now();
  totalSize_ += loaded->size;
  TDicomImage* image = loaded->image.get();
  items_.push_back(std::move(loaded));
  table_.emplace(key, std::prev(items_.end()));
  return image;
}

void TDataCache::Retire(TCacheItem& item, std::vector<std::unique_ptr<TCacheItem>>& evicted) {
  if (item.retired) {
    if (item.referenceCount == 0) {
      if (const auto at = FindListed(item.image.get()); at != items_.end()) evicted.push_back(Remove(at));
    }
    return;
  }
  const auto found = table_.find(item.key);
  if (found == table_.end()) return;
  const TItemList::iterator at = found->second;
  table_.erase(found);
  item.retired = true;
  // A key no lookup builds, so that Remove leaves the file's new entry alone.
  item.key += "#retired";
  if (item.referenceCount == 0) evicted.push_back(Remove(at));
}

TDataCache::TItemList::iterator TDataCache::FindListed(const TDicomImage* image) {
  return std::find_if(items_.begin(), items_.end(),
                      [image](const auto& item) { return item->image.get() == image; });
}

std::unique_ptr<TCacheItem> TDataCache::LoadItem(const std::string& fileName, const std::string& key,
                                                 bool decode) {
  TStorageControler* store;
  {
    std::lock_guard lock(mutex_);
    store = store_;
  }
  if (store == nullptr) return nullptr;
  // Taken before the file is opened: a change after this moves the count,
  // and a version read before the bytes is never newer than they are, so
  // a rewritten file is never taken for the one read.
  const std::uint64_t changes = store->ChangeCount();
  std::optional<platform::TFileVersion> version =
      platform::TFileVersion::OfPath(store->GetLocalFileName(fileName));
  std::unique_ptr<TStream> stream = store->OpenFile(fileName);
  if (!stream) return nullptr;
  auto dataset = std::make_unique<TFileDicomDataset>();
  // Large pixel data stay in the file (a file of its own path, whose
  // version tells a rewrite): metadata cost no pixels, a frame costs its
  // own bytes.
  if (version)
    dataset->SetBulkDataSource(std::make_shared<TStoredFileSource>(*store, fileName, *version),
                               kLeaveInFileFrom);
  dataset->LoadFileFromStream(*stream);
  dataset->SetBulkDataSource(nullptr);
  if (dataset->Status() == TFileDicomDataset::kMetaNoTransferSyntax) return nullptr;

  std::int64_t extraSize = -1;
  std::int64_t imageSize = -1;
  if (decode && !IsNativeTransferSyntax(dataset->TransferSyntax())) {
    auto* pixels = dynamic_cast<TImageDataElement*>(dataset->FindElement(tags::PixelData));
    if (IsLargeVideo(*dataset) && IsVideoSyntax(dataset->TransferSyntax()) && pixels != nullptr &&
        pixels->GetValueCount() > 0) {
      const int perSecond = VideoFramesPerSecond(*dataset);
      const int frames = VideoFrameCount(*dataset);
      const int columns = static_cast<int>(IntegerOr(*dataset, tags::Columns, 256));
      const int rows = static_cast<int>(IntegerOr(*dataset, tags::Rows, 1256));
      std::unique_ptr<TDataElement> taken = dataset->ExtractElement(pixels);
      std::unique_ptr<TImageDataElement> source(static_cast<TImageDataElement*>(taken.release()));
      auto element = std::make_unique<TImageAsFileDataElement>(
          std::move(source), frames, perSecond, columns, rows, FFmpegExecutableFor(GlobalVideoConverter()));
      const int budget = element->ReaderFrameBudget();
      dataset->AddElement(std::move(element));
      // The frames now come as interleaved RGB, whatever the stream's own
      // colour coding was.
      TDicomConverter attributes;
      attributes.SetPhotometricInterpretation(*dataset, "RGB");
      attributes.SetPlanarConfiguration(*dataset, 0);
      attributes.SetBitsAllocated(*dataset, 8);
      extraSize = kLargeVideoExtra;
      imageSize = static_cast<std::int64_t>(columns) * rows * 3 * budget;
    } else {
      TDicomConverter converter;
      converter.Decode(*dataset);
    }
  }
  bool grows = false;
  if (extraSize < 0) {
    // The file's bytes less those left in it; the frames are counted as
    // they are unpacked.
    extraSize = stream->GetSize();
    if (auto* left = dynamic_cast<TReferencedImageDataElement*>(dataset->FindElement(tags::PixelData)))
      extraSize = std::max<std::int64_t>(0, extraSize - left->ReferencedSize());
    grows = true;
  }
  // The image owns the dataset from here, also when building it fails.
  auto image = std::make_unique<TDicomImage>(std::move(dataset));
  if (grows) imageSize = image->GetMemorySize();
  stream.reset();
  auto item = std::make_unique<TCacheItem>(key, std::move(image), imageSize + extraSize);
  item->heldSize = grows ? extraSize : -1;
  item->changeCount = changes;
  item->version = std::move(version);
  return item;
}

int TDataCache::VideoFramesPerSecond(const TDicomDataset& dataset) {
  double frameTime = 0;
  if (TDataElement* element = imagingdetail::Present(dataset, tags::FrameTime);
      element && imagingdetail::ReadNumber(*element, 0, frameTime) && frameTime > 0) {
    return static_cast<int>(std::clamp<std::int64_t>(RoundEven(1000 / frameTime), 1, 1000));
  }
  return 25;
}

int TDataCache::VideoFrameCount(const TDicomDataset& dataset) {
  const std::int64_t frames = IntegerOr(dataset, tags::NumberOfFrames, 1);
  return frames <= 0 ? 1 : static_cast<int>(std::min<std::int64_t>(frames, INT32_MAX));
}

bool TDataCache::IsLargeVideo(const TDicomDataset& dataset) {
  return GetPixelDataSize(dataset) > kLargeVideoLimit && IntegerOr(dataset, tags::NumberOfFrames, 1) > 1;
}

void TDataCache::Remeasure(TCacheItem& item) {
  if (item.heldSize < 0) return;
  const std::int64_t size = item.heldSize + item.image->GetMemorySize();
  totalSize_ += size - item.size;
  item.size = size;
}

std::unique_ptr<TCacheItem> TDataCache::Remove(TItemList::iterator at) {
  std::unique_ptr<TCacheItem> item = std::move(*at);
  totalSize_ -= item->size;
  table_.erase(item->key);
  items_.erase(at);
  return item;
}

bool TDataCache::ReleaseImage(const std::string& fileName, const TDicomImage* image) {
  std::vector<std::unique_ptr<TCacheItem>> evicted;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return false;
    TItemList::iterator at = items_.end();
    if (const auto found = table_.find("dicomimage://" + fileName); found != table_.end()) at = found->second;
    if (image != nullptr && (at == items_.end() || (*at)->image.get() != image)) {
      // An image whose file was read anew meanwhile.
      at = FindListed(image);
      if (at == items_.end()) return false;
      TCacheItem& item = **at;
      if (item.referenceCount > 0) --item.referenceCount;
      if (item.retired && item.referenceCount == 0) evicted.push_back(Remove(at));
    } else {
      if (at == items_.end()) return false;
      TCacheItem& item = **at;
      if (item.referenceCount > 0) --item.referenceCount;
      item.lastAccess = Now();
      Remeasure(item);
      if (item.referenceCount == 0 && maxSize_ < 5 * item.size) evicted.push_back(Remove(at));
    }
    if (totalSize_ >= RoundEven(static_cast<double>(maxSize_) * 0.9)) Purge(evicted);
  }
  // Images, datasets and video files go outside the lock.
  evicted.clear();
  return true;
}

void TDataCache::Purge(std::vector<std::unique_ptr<TCacheItem>>& evicted) {
  const std::int64_t target = RoundEven(static_cast<double>(maxSize_) * 0.1);
  std::int64_t freed = 0;
  items_.sort([](const auto& a, const auto& b) { return a->lastAccess < b->lastAccess; });
  for (auto at = items_.begin(); at != items_.end() && freed < target;) {
    if ((*at)->referenceCount > 0) {
      ++at;
      continue;
    }
    const auto next = std::next(at);
    freed += (*at)->size;
    evicted.push_back(Remove(at));
    at = next;
  }
}

// --- TBorrowedImage ---------------------------------------------------------

TBorrowedImage::TBorrowedImage(TDataCache* cache, std::string fileName, bool decode)
    : fileName_(std::move(fileName)) {
  if (cache == nullptr) return;
  image_ = cache->GetImage(fileName_, decode);
  if (image_ != nullptr) cache_ = cache;
}

TBorrowedImage::~TBorrowedImage() {
  try {
    Release();
  } catch (...) {
    // Only building the key can fail here; the image then stays pinned
    // in the cache, which is better than ending the process.
  }
}

TBorrowedImage::TBorrowedImage(TBorrowedImage&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      fileName_(std::move(other.fileName_)),
      image_(std::exchange(other.image_, nullptr)) {}

TBorrowedImage& TBorrowedImage::operator=(TBorrowedImage&& other) noexcept {
  if (this != &other) {
    TBorrowedImage old(std::move(*this));
    cache_ = std::exchange(other.cache_, nullptr);
    fileName_ = std::move(other.fileName_);
    image_ = std::exchange(other.image_, nullptr);
  }
  return *this;
}

bool TBorrowedImage::Release() {
  if (image_ == nullptr) return false;
  TDataCache* cache = std::exchange(cache_, nullptr);
  return cache->ReleaseImage(fileName_, std::exchange(image_, nullptr));
}

namespace {
std::atomic<TDataCache*> globalDataCache{nullptr};
}  // namespace

TDataCache* GlobalDataCache() { return globalDataCache.load(std::memory_order_acquire); }

void SetGlobalDataCache(TDataCache* cache) { globalDataCache.store(cache, std::memory_order_release); }

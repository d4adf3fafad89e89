#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "dicom/data/DataElements.h"
#include "platform/Clock.h"
#include "platform/FileVersion.h"

class TDicomDataset;
class TDicomImage;
class TFFmpegStreamReader;
class TStorageControler;

/// Number of Frames x bytes per sample (1 up to 8 bits allocated, else 2) x
/// Samples per Pixel x Rows x Columns, each attribute 1 unless an integer
/// value is present.
std::int64_t GetPixelDataSize(const TDicomDataset& dataset);

/// Pixel data of a large video held as an MP4 file in a private temporary
/// folder: frames are decoded on demand as RGB bytes (Columns x Rows x 3)
/// by an FFmpeg stream reader. Frame reads of one video are serialised.
/// Destroying it ends the reader and removes the file with its folder.
class TImageAsFileDataElement : public TImageDataElement {
 public:
  /// Writes the encapsulated stream of `source` (its fragments in order)
  /// to the file and clears the source's values. `executable` is the FFmpeg
  /// program. Raises EDicomException when the file cannot be written.
  TImageAsFileDataElement(std::unique_ptr<TImageDataElement> source, int frameCount, int framesPerSecond,
                          int columns, int rows, const std::string& executable);
  ~TImageAsFileDataElement() override;

  /// Frame `index` as RGB bytes; empty bytes when it cannot be read.
  TFrame GetFrame(int index) override;
  int AddFrame(std::span<const std::uint8_t> bytes) override;
  std::int64_t GetValueLength(bool explicitVR, TTransferSyntax ts) override;
  /// The frame count.
  int GetValueCount() const override { return frameCount_; }
  void Assign(TDataElement& source, TMergeMode mode) override;
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override;

  const std::string& FileName() const { return fileName_; }
  int FramesPerSecond() const { return framesPerSecond_; }
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  /// Decoded frames the reader keeps in memory.
  int ReaderFrameBudget() const { return readerFrameBudget_; }

 private:
  std::mutex mutex_;  // one frame read at a time
  std::unique_ptr<TFFmpegStreamReader> reader_;
  std::string folder_;
  std::string fileName_;
  int frameCount_;
  int framesPerSecond_;
  int columns_;
  int rows_;
  int readerFrameBudget_ = 0;
  std::unique_ptr<TImageDataElement> source_;
};

/// One cached image and its bookkeeping; guarded by the cache's lock.
struct TCacheItem {
  std::string key;
  double lastAccess = 0;
  std::unique_ptr<TDicomImage> image;
  std::int64_t size = 0;
  /// The bytes the dataset holds besides the unpacked frames, when the
  /// size follows the frames unpacked (remeasured at each release); -1
  /// for a size fixed at loading (a large video).
  std::int64_t heldSize = -1;
  std::int32_t referenceCount = 0;
  /// The store's ChangeCount when the file was last known to be this one.
  std::uint64_t changeCount = 0;
  /// The file's version as read; none for a file without a local path.
  std::optional<platform::TFileVersion> version;
  /// Replaced by a newer read of its file: out of the table, kept only
  /// until its borrowers give it back.
  bool retired = false;

  TCacheItem(std::string key, std::unique_ptr<TDicomImage> image, std::int64_t size);
  ~TCacheItem();
};

/// Decoded images of stored files kept between requests. GetImage borrows
/// an image (loading it on a miss), ReleaseImage returns it (callers hold
/// the pair through TBorrowedImage); a borrowed
/// image is never evicted.
///
/// A load of a large object reads the file's attributes only: its pixel
/// data stay in the stored file (when it has a local path) and each frame
/// is read from it when first unpacked, so an item costs what was
/// unpacked, not the size of its file (see kLeaveInFileFrom). The budget is in bytes: an item is charged the
/// bytes its dataset holds plus its unpacked frames, remeasured at each release (the frames a borrower
/// unpacks count from its release on). Unused items larger than a fifth of the budget go at their release;
/// above 90 % of the budget a release evicts the least recently used
/// unborrowed items until a tenth of the budget is free.
///
/// A file rewritten or removed through the file store (an edit, a move, a
/// delete) is read anew: a hit whose store changed a file since the item
/// was read compares the file's version with the one read, once per such
/// change, and a changed file is loaded again; its old image stays with
/// its borrowers until they give it back.
///
/// Threads: a hit is one lookup under the items lock. Loads of different
/// files run at once, each outside the lock; a thread asking for a file
/// that another thread is loading waits for that load, so a file is loaded
/// once. Evicted items are freed outside the lock.
class TDataCache {
 public:
  /// The budget until SetMaxSize: the server's default setting.
  static constexpr std::int64_t kDefaultMaxSize = std::int64_t{512} << 20;
  /// Charged for a large video besides its reader's frames.
  static constexpr std::int64_t kLargeVideoExtra = 134217728;
  /// Pixel data of at least this many bytes (several frames, or one large
  /// radiograph), and encapsulated ones, stay in the stored file; smaller
  /// ones (a CT or MR slice) are read with the attributes, which serves
  /// their frames from memory.
  static constexpr std::int64_t kLeaveInFileFrom = std::int64_t{4} << 20;
  /// Above this many bytes of pixel data a multi-frame video goes to a file.
  static constexpr std::int64_t kLargeVideoLimit = 1073741824;

  TDataCache();
  ~TDataCache();
  TDataCache(const TDataCache&) = delete;
  TDataCache& operator=(const TDataCache&) = delete;

  /// Attaches the file store and enables the cache.
  void SetFileStore(TStorageControler* store);
  void SetMaxSize(std::int64_t bytes);
  std::int64_t GetTotalSize() const;
  std::int64_t GetMaxSize() const;

  /// The cached image of the stored file, borrowed; nullptr when the cache
  /// is disabled or the file cannot be opened or parsed. `decode` converts
  /// compressed pixel data when this call loads the file. Exceptions of
  /// building the image reach the caller and cache nothing.
  TDicomImage* GetImage(const std::string& fileName, bool decode);
  /// Returns a borrowed image (`image`, when given, names which one, as a
  /// file read anew leaves its older image with its borrowers); false when
  /// the file is not cached.
  bool ReleaseImage(const std::string& fileName, const TDicomImage* image = nullptr);

  /// The time stamps of last access (days); tests set their own clock.
  void SetClock(TDayClock clock);
  /// Number of cached items.
  std::size_t Count() const;
  /// The reference count of a cached file, -1 when not cached.
  int ReferenceCount(const std::string& fileName) const;
  /// How many loads read a file (a test of single loading).
  int LoadCount() const;

  /// A multi-frame object whose pixel data exceed 1 GiB by its attributes.
  static bool IsLargeVideo(const TDicomDataset& dataset);
  /// round(1000 / Frame Time); 25 without a Frame Time or with one of 0 or
  /// less (at most 1000).
  static int VideoFramesPerSecond(const TDicomDataset& dataset);
  /// Number of Frames; 1 when absent, 0 or negative.
  static int VideoFrameCount(const TDicomDataset& dataset);

 private:
  using TItemList = std::list<std::unique_ptr<TCacheItem>>;

  std::unique_ptr<TCacheItem> LoadItem(const std::string& fileName, const std::string& key, bool decode);
  // Takes the item out of the table, the list and the total; the caller
  // frees it outside the lock.
  std::unique_ptr<TCacheItem> Remove(TItemList::iterator at);
  // Takes the item out of the table so that the next GetImage reads the file
  // anew; frees it (into `evicted`) when nobody borrows it.
  void Retire(TCacheItem& item, std::vector<std::unique_ptr<TCacheItem>>& evicted);
  // The listed item that holds `image`, or items_.end().
  TItemList::iterator FindListed(const TDicomImage* image);
  void Purge(std::vector<std::unique_ptr<TCacheItem>>& evicted);
  // The item's size after the frames unpacked since; under the lock.
  void Remeasure(TCacheItem& item);
  double Now() const;

  mutable std::mutex mutex_;            // the items lock
  std::condition_variable loadsEnded_;  // a load finished (under mutex_)
  std::unordered_set<std::string> loading_;
  bool enabled_ = false;
  std::int64_t totalSize_ = 0;
  std::unordered_map<std::string, TItemList::iterator> table_;
  TItemList items_;
  std::int64_t maxSize_ = kDefaultMaxSize;
  TStorageControler* store_ = nullptr;
  TDayClock clock_;
  int loads_ = 0;
};

/// An image borrowed from a TDataCache for as long as this object holds
/// it: the destructor gives it back on every path, exceptions included.
/// Empty (Get() is nullptr) when there is no cache, the cache is disabled or
/// the file cannot be read; an empty borrow gives nothing back, so a failed
/// borrow never returns another borrower's reference. Two borrows of one
/// file are two references to the same image. Movable, not copyable; the
/// cache must outlive the borrow.
class TBorrowedImage {
 public:
  TBorrowedImage() = default;
  /// Borrows the image of the stored file (TDataCache::GetImage; a null
  /// cache gives an empty borrow). Exceptions of loading reach the caller
  /// with nothing borrowed.
  TBorrowedImage(TDataCache* cache, std::string fileName, bool decode);
  ~TBorrowedImage();
  TBorrowedImage(TBorrowedImage&& other) noexcept;
  TBorrowedImage& operator=(TBorrowedImage&& other) noexcept;
  TBorrowedImage(const TBorrowedImage&) = delete;
  TBorrowedImage& operator=(const TBorrowedImage&) = delete;

  TDicomImage* Get() const { return image_; }
  TDicomImage& operator*() const { return *image_; }
  TDicomImage* operator->() const { return image_; }
  explicit operator bool() const { return image_ != nullptr; }

  /// Gives the image back now, leaving the borrow empty; false when it was
  /// empty or the cache did not hold the file any more.
  bool Release();

 private:
  TDataCache* cache_ = nullptr;
  std::string fileName_;
  TDicomImage* image_ = nullptr;
};

/// The server's decoded-image cache for the pages that read images, or
/// nullptr while none is set. The server sets it after the cache has its
/// file store and clears it before freeing the cache.
TDataCache* GlobalDataCache();
void SetGlobalDataCache(TDataCache* cache);

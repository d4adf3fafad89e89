#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

/// Returns once the file's bytes, and what is needed to read them back, are
/// on stable storage (fdatasync). False with errno set when the disk
/// reported an error: the data may then be lost, and the caller must not
/// treat it as kept.
bool SyncFileData(int fd);

/// Returns once the entries of the folder (names added, removed or renamed
/// in it) are on stable storage. A file that gained a name is only found
/// again after a power loss when its folder was synced after the name was
/// made. False with errno set on failure.
bool SyncFolder(const std::string& folder);

/// Asks the kernel to begin writing the byte range of the file to the disk
/// and returns at once (sync_file_range without waiting). A later
/// SyncFileData then waits only for what was written after it. It promises
/// nothing by itself, so failures are ignored.
void StartWriteBack(int fd, std::int64_t offset, std::int64_t length) noexcept;

/// Runs flushes that do not depend on each other at the same time: on ext4,
/// fsyncs that run together share one journal commit and its device
/// flush, while fsyncs one after another pay one each.
///
/// A few worker threads, started when first needed and kept until the
/// object goes, take the flushes that the calling thread does not run
/// itself. They only flush; they keep no descriptor open between calls.
/// Any number of threads may call Sync at the same time; the object must
/// outlive every call.
class TConcurrentSync {
 public:
  /// At most `workers` threads (0: every flush runs on the calling thread).
  explicit TConcurrentSync(std::size_t workers = 4);
  /// Ends the workers; no Sync may be running.
  ~TConcurrentSync();
  TConcurrentSync(const TConcurrentSync&) = delete;
  TConcurrentSync& operator=(const TConcurrentSync&) = delete;

  /// Flushes the bytes of the file `fd` (as SyncFileData; none when
  /// `fd` < 0) and the entries of each folder of `folders` (as SyncFolder),
  /// and returns once all of them have ended. The file's flush runs on the
  /// calling thread, and a lone flush runs there too; the folders go to the
  /// workers, and any that no worker has begun by the time the calling
  /// thread is free it runs itself, so a busy pool never makes a call
  /// slower than flushing one after another. True when every flush
  /// succeeded; otherwise false with errno of the first failed one, the
  /// file's first, then the folders' in their order.
  bool Sync(int fd, const std::vector<std::string>& folders);

 private:
  struct TPool;
  std::unique_ptr<TPool> pool_;
};

}  // namespace platform

#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/FileVersion.h"

namespace web::detail {

using TFileVersion = platform::TFileVersion;

/// A cached file: its bytes and version never change; the time of its last
/// check and use do.
struct TCachedFile {
  std::string Content;
  TFileVersion Version;
  std::atomic<std::int64_t> CheckedAt{0};  ///< steady clock, nanoseconds
  std::atomic<std::int64_t> UsedAt{0};     ///< steady clock, nanoseconds
};

/// Small served files kept in memory. Opening, checking and reading a file
/// costs four system calls, several times the rest of a small static
/// answer, so a file asked for again within `Recheck` of its last check is
/// answered from memory. After that the caller opens the file again through
/// every path check and hands its version over: an unchanged file is
/// answered from memory again, a changed one replaces the entry, and a file
/// that is gone or no longer served drops it. A change therefore shows at
/// the latest `Recheck` later.
///
/// A file is taken in only when its last change lies `Settle` in the past,
/// so that one still being written (whose version could repeat within the
/// clock's resolution) is never kept in a state it leaves.
class TStaticFileCache {
 public:
  using TSteady = std::chrono::steady_clock::time_point;
  using TReal = std::chrono::system_clock::time_point;

  struct TLimits {
    std::size_t MaxFile = std::size_t{1} << 20;
    std::size_t MaxTotal = std::size_t{32} << 20;
    std::chrono::nanoseconds Recheck = std::chrono::seconds(1);
    std::chrono::nanoseconds Settle = std::chrono::seconds(2);
  };

  TStaticFileCache() = default;
  explicit TStaticFileCache(TLimits limits) : limits_(limits) {}

  /// The entry of `key` when it was checked less than `Recheck` before
  /// `now`; nullptr otherwise.
  std::shared_ptr<const TCachedFile> Fresh(const std::string& key, TSteady now);
  /// The entry of `key` when it holds that version of the file, marked as
  /// checked at `now`; nullptr otherwise.
  std::shared_ptr<const TCachedFile> Same(const std::string& key, const TFileVersion& version, TSteady now);
  /// Keeps `content` as that version of the file when it is the whole file,
  /// small enough and settled at `realNow`; the least recently used entries
  /// make room.
  void Put(const std::string& key, const TFileVersion& version, std::string_view content, TSteady now,
           TReal realNow);
  void Drop(const std::string& key);

  std::size_t GetTotal() const;
  std::size_t GetCount() const;

 private:
  std::shared_ptr<TCachedFile> Find(const std::string& key) const;
  /// Removes the entry of `key`, if any, under the held lock.
  void EraseLocked(const std::string& key);
  void MakeRoom(std::size_t needed);

  TLimits limits_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<TCachedFile>> files_;
  std::size_t total_ = 0;
};

/// The process's cache of served files.
TStaticFileCache& ServedFileCache();

}  // namespace web::detail

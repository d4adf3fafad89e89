#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace store::detail {

/// The folders made whose entry in their parent is not yet known to be on
/// the disk. A thread that names a file below such a folder has to flush
/// that parent too before it answers: on a file system that does not order
/// its metadata through a journal, the maker's own flush may still be
/// running, and a power loss would take the folder with the file.
///
/// Any thread may call; one lock guards the list, and a store without
/// unflushed folders answers Among with one atomic load.
class TUnflushedFolders {
 public:
  /// A folder and the number it was recorded under.
  using TList = std::vector<std::pair<std::string, std::uint64_t>>;

  /// Records a folder about to be made. Recorded before the folder exists,
  /// so that no thread finds the folder on the disk without finding it
  /// here as well.
  std::uint64_t Add(const std::string& folder);
  /// Those among `path` and the folders above it.
  TList Among(const std::string& path) const;
  /// Drops the folders whose parents were flushed after they were made,
  /// unless they were recorded again meanwhile (made anew).
  void Flushed(const TList& folders);

 private:
  // Guards folders_ and next_; count_ follows the size of folders_.
  mutable std::mutex lock_;
  std::map<std::string, std::uint64_t> folders_;
  std::uint64_t next_ = 0;
  std::atomic<std::size_t> count_{0};
};

/// What the name of a new file relies on beyond its own bytes: the folders
/// on its path whose entries wait for a flush, and the folders to flush for
/// them (their parents, and whatever else the caller adds).
struct TFolderFlush {
  std::vector<std::string> parents;
  TUnflushedFolders::TList folders;
};

}  // namespace store::detail

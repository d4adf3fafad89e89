#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

/// One file a directory monitor knows.
struct TFileInfo {
  /// OnNewFile has been fired for the file.
  bool Reported = false;
  /// Full path.
  std::string Path;
  /// Last modification (nanoseconds since the epoch) when the file was
  /// discovered.
  std::int64_t LastWriteTime = 0;
  /// The file's identity when it was discovered; another one means the file
  /// was replaced.
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  /// Size and modification time at the latest look, for telling whether a
  /// writer is still at work.
  std::int64_t SeenSize = 0;
  std::int64_t SeenWriteTime = 0;
};

/// The files a monitor knows, in the order they were found, reached by
/// index or by full path.
class TFileList {
 public:
  /// Adds a file that is not in the list yet.
  TFileInfo& Add(TFileInfo info);
  /// nullptr when the path is not known.
  TFileInfo* Find(const std::string& path);
  TFileInfo& Item(int index) { return *items_[static_cast<size_t>(index)]; }
  void Delete(int index);
  /// Moves the first `index` items behind the others.
  void Rotate(int index);
  int Count() const { return static_cast<int>(items_.size()); }

 private:
  std::vector<std::unique_ptr<TFileInfo>> items_;
  // The same items by full path; a folder may hold thousands of files.
  std::unordered_map<std::string, TFileInfo*> byPath_;
};

/// Watches one folder (not its subfolders) by polling: each Update notices
/// files that appeared, vanished, were replaced or changed, and reports a
/// new file through OnNewFile once its writer is finished with it: the file
/// opens for reading, its size and modification time have not changed
/// since the previous look, and, where the folder's file system reports
/// file events, no writer that changed it has yet closed it. Symbolic links
/// and other entries that are not regular files are left alone.
///
/// Used by one thread; the events run on it, inside Update.
class TDirectoryMonitor {
 public:
  using TPathEvent = std::function<void(TDirectoryMonitor& sender, const std::string& path)>;
  /// `level`: 1 Info, 2 Warning, 3 Error, 4 Debug.
  using TLogEvent = std::function<void(TDirectoryMonitor& sender, int level, const std::string& text)>;

  /// Entries one walk over the known files handles per cycle.
  static constexpr int kMaxSteps = 1000;
  /// Looks at a file per cycle before it counts as still being written.
  static constexpr int kFinishAttempts = 4;

  TDirectoryMonitor();
  ~TDirectoryMonitor();
  TDirectoryMonitor(const TDirectoryMonitor&) = delete;
  TDirectoryMonitor& operator=(const TDirectoryMonitor&) = delete;

  /// The watched folder; a trailing "/" is added when missing. The known
  /// files are kept.
  void SetPath(const std::string& folder);
  const std::string& Path() const { return path_; }

  void SetOnNewFile(TPathEvent event) { onNewFile_ = std::move(event); }
  void SetOnFileChanged(TPathEvent event) { onFileChanged_ = std::move(event); }
  void SetOnFileDeleted(TPathEvent event) { onFileDeleted_ = std::move(event); }
  void SetOnLog(TLogEvent event) { onLog_ = std::move(event); }

  /// One cycle: drop vanished and replaced files, test the known files,
  /// scan for new ones, drop vanished ones again. Never raises; an error
  /// ends the cycle with a level-3 log text.
  void Update();
  int KnownFileCount() const { return files_.Count(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
  TFileList files_;
  TPathEvent onNewFile_;
  TPathEvent onFileChanged_;
  TPathEvent onFileDeleted_;
  TLogEvent onLog_;

  void Log(int level, const std::string& text);
  void ScanForDeletedFiles();
  void TestForChages();
  void ScanForNewFiles(const std::string& folder);
  // Whether the writer of the file is finished; records what it saw.
  bool Finished(TFileInfo& file);
};

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dicom/data/BasicFileStore.h"
#include "store/DiskFileStore.h"
#include "store/RedoJournal.h"

namespace archive::detail {
class TEarlyFileWorkers;
}

/// The role of a storage path; the texts are the values of
/// FILESTORPATH.STORAGETYPE.
enum TStorageType { stNone, stOff, stReadOnly, stPrimary, stSecondary };

/// Stored texts of the storage types, by value ("" for stNone).
inline constexpr std::array<std::string_view, 5> kStorageTypeTexts = {"", "off", "readonly", "prim",
                                                                      "second"};
/// Display names of the storage types, by value ("" for stNone).
inline constexpr std::array<std::string_view, 5> kStorageTypeNames = {"", "Unused", "Read only",
                                                                      "Primary Storage", "Secondary Storage"};

/// The storage type a stored text names; stNone for any other text.
TStorageType StorageTypeFromText(std::string_view text);

/// The server's file stores, addressed by file-store URLs: the text before
/// the first ":" names the store (compared with regard to letter case), the
/// rest goes to that store. Operations that pick their store by the URL
/// answer their failure value, without calling a store, for a URL without
/// a rest or naming no registered store; exceptions of a store reach the
/// caller.
///
/// Stores are registered before the components start and cleared after
/// they stop; in between the list is only read, by any number of threads,
/// without a lock, and calls reach the stores concurrently.
class TStorageControler {
 public:
  TStorageControler();
  virtual ~TStorageControler();
  TStorageControler(const TStorageControler&) = delete;
  TStorageControler& operator=(const TStorageControler&) = delete;

  /// Size in bytes; -1 on failure.
  std::int64_t GetFileSize(const std::string& url);
  /// A stream for reading, owned by the caller; nullptr on failure. A file
  /// that is not at `url` is looked for where the relocator says it is now.
  std::unique_ptr<TStream> OpenFile(const std::string& url);
  /// The whole file in memory; nullptr for an unknown store. Raises when the
  /// store cannot open the file, at `url` or where the relocator says it is
  /// now.
  std::unique_ptr<TMemoryStream> LoadFile(const std::string& url);
  /// Answers where the file of a URL that no longer opens is now (its
  /// series went to another storage path since the URL was read), or empty
  /// when it knows no other place. Called on the reader's thread, only after
  /// the file failed to open.
  using TRelocator = std::function<std::string(const std::string& url)>;
  /// Set, like the stores, before the components start.
  void SetRelocator(TRelocator relocator) { relocator_ = std::move(relocator); }
  /// The URLs of the same store-relative path on the other storage paths of
  /// the URL's store (a series folder's counterparts, which a move to
  /// another path that did not end may have left); none for a store with
  /// one path.
  std::vector<std::string> OtherPathURLs(const std::string& url) const;
  /// The local path of the file; empty on failure.
  std::string GetLocalFileName(const std::string& url);
  /// The default store's URL of a store-relative folder path; empty
  /// without a default store.
  std::string BuildURL(const std::string& relativePath);
  /// Writes the stream as a new file `fileName` in the folder URL, in the
  /// store the URL names. False when the file exists or cannot be written,
  /// and for a URL without a rest or naming no registered store; a disk
  /// store leaves the cause in errno then (ENOSPC, EMFILE, EEXIST ...), as
  /// MoveLocalFileIn does.
  virtual bool WriteStream(TStream& stream, const std::string& url, std::string& fileName);
  bool MoveLocalFileIn(const std::string& localPath, const std::string& url);
  /// An unnamed file of the default store, open for writing, that
  /// LinkUnnamedFile can later name (see TDiskFileStore); -1 when the
  /// default store cannot make one. The caller closes it.
  int OpenUnnamedFile();
  /// Names such a file `fileName` in the folder URL of the default store,
  /// in the order of TDiskFileStore::LinkUnnamedFile; false when that is not
  /// possible there (the file stays unnamed).
  bool LinkUnnamedFile(int fd, const std::string& folderUrl, const std::string& fileName,
                       TDiskFileStore::TNameOrder order = TDiskFileStore::TNameOrder::kAfterBytes);
  /// Removes a marker of PendingFiles.
  static void RemovePendingFile(const std::string& marker);
  /// The pending-file markers that processes of earlier versions left in
  /// the default store (see TDiskFileStore::PendingFiles), each with the
  /// URL it names ("" when the marker holds none): marker, URL.
  std::vector<std::pair<std::string, std::string>> PendingFiles();
  /// The redo journal of the default store (see TDiskFileStore), nullptr
  /// when it keeps none.
  TRedoJournal* RedoJournal();
  /// The URL rest of `url` when it names a file of the default store that
  /// keeps a redo journal, else empty; and the URL of such a rest.
  std::string RedoRest(const std::string& url) const;
  std::string RedoURL(const std::string& rest) const;
  /// The redo journals of processes that ended, taken for recovery (see
  /// TRedoJournal::TakeLeftJournals).
  std::vector<TLeftRedoJournal> TakeLeftRedoJournals(std::vector<std::string>& problems);
  /// The local folder of the default store for the records of series
  /// changes under way (TDiskFileStore::ChangeFolder); empty when it keeps
  /// none.
  std::string ChangeFolder() const;
  /// Runs `sweep` once for this controller, on the first call; other calls
  /// meanwhile wait until it returned. A sweep that raises runs again on
  /// the next call.
  void RunPendingSweepOnce(const std::function<void()>& sweep);
  /// Copies inside one store; false for URLs of two stores.
  bool CopyFile(const std::string& sourceUrl, const std::string& targetUrl);
  virtual bool ReplaceFile(TStream& stream, const std::string& url);
  bool DeleteFile(const std::string& url);
  bool DeleteDirectory(const std::string& url);
  /// Counts the calls above that change or remove an existing file
  /// (ReplaceFile, DeleteFile, DeleteDirectory, CopyFile, MoveLocalFileIn),
  /// each counted after the file system changed. A reader that keeps what
  /// it read from a file (the decoded-image cache) needs to look at the file
  /// again only when this moved since it read it.
  std::uint64_t ChangeCount() const { return changes_.load(std::memory_order_acquire); }
  /// Every store, in registration order, drops deleted files older than
  /// the cut-off.
  void PurgeDeleted(std::chrono::system_clock::time_point before);

  /// Registers the store under its name (a store of the same name is
  /// replaced); the first store added becomes the default store.
  void AddFileStore(std::unique_ptr<TBasicFileStore> store);
  /// Frees every store and drops the relocator; the default store's name
  /// stays.
  void ClearFileStores();
  const std::string& DefaultStoreName() const { return defaultStoreName_; }

  /// Starts the threads that write and digest received files while they
  /// are stored; like the stores, before the components start. Stopping
  /// them (after the components stopped) drops queued work, which the early
  /// files then do themselves.
  void StartEarlyFileWorkers(unsigned count = 0);
  void StopEarlyFileWorkers();
  /// Those threads, or nullptr when not started.
  archive::detail::TEarlyFileWorkers* EarlyFileWorkers() const { return earlyFileWorkers_.get(); }

 private:
  void NoteChange() { changes_.fetch_add(1, std::memory_order_acq_rel); }
  // The store the URL names and the URL's rest, or nullptr.
  TBasicFileStore* Find(const std::string& url, std::string& rest) const;
  // Where a file that failed to open is now; empty when the relocator knows
  // none or is not set.
  std::string Relocated(const std::string& url) const;

  std::unordered_map<std::string, std::unique_ptr<TBasicFileStore>> stores_;
  std::vector<std::string> order_;  // registration order, for PurgeDeleted
  std::string defaultStoreName_;
  std::unique_ptr<archive::detail::TEarlyFileWorkers> earlyFileWorkers_;
  std::atomic<std::uint64_t> changes_{0};
  std::once_flag pendingSweep_;
  TRelocator relocator_;
};

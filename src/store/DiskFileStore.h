#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dicom/data/BasicFileStore.h"
#include "platform/FileSync.h"
#include "store/detail/UnflushedFolders.h"

class TRedoJournal;

/// The archive's file store on local or network disks, registered with the
/// storage controller under the name "file".
///
/// A URL of this store is "file:" followed by its rest: "{P:" + a storage
/// path ID of four characters + "}" and a path below that storage path,
/// folder names separated by "\" (a folder URL ends with "\"). The store is
/// handed the rest and resolves it through its path list; "%" escapes are
/// part of the names on disk and never decoded. A rest whose path ID is not
/// in the list, whose relative path is empty, or which names a "." or ".."
/// folder resolves to nothing, and every operation treats it as a missing
/// file.
///
/// Files are never overwritten in place: a new file is written under no
/// name and linked to its final name, which fails when that name exists, so
/// no partly written file ever carries a final name and of two writers of
/// one name exactly one wins. WriteStream, LinkUnnamedFile and
/// MoveLocalFileIn return true only once the file's bytes, its name and any
/// folder made for it are on stable storage: the bytes and the folders made
/// for it are flushed (at the same time) before the name is made, the
/// name's folder after. The one exception is LinkUnnamedFile with
/// TNameOrder::kWithBytes, which flushes all of them in one round after the
/// name is made: there a power loss may leave the name on partial bytes,
/// which the file's recorded digest reveals. Deleted and replaced files move into the
/// DELETE folder of their storage path until PurgeDeleted removes them;
/// a replaced file's name never stands for a partly written file either.
///
/// A new folder is flushed into its parent before any file named in it is
/// reported kept, also by a thread that finds the folder made by another
/// one whose flush has not ended yet.
///
/// Settings and the path list are set before the store is registered and
/// stay unchanged while it is used; the operations may be called from any
/// number of threads (the list of new folders has its own lock).
class TDiskFileStore : public TBasicFileStore {
 public:
  /// Longest local path of a folder that BuildURL makes, in bytes.
  static constexpr std::size_t kMaxFolderPathLength = 181;
  /// The folder below each storage path that holds deleted files.
  static constexpr const char* kDeleteFolder = "DELETE";
  /// The folder below the primary storage path that holds the redo
  /// journals, and the markers of files being stored that earlier versions
  /// wrote (one per file whose rows were not committed yet).
  static constexpr const char* kPendingFolder = "PENDING";
  /// The folder below the primary storage path that holds the records of
  /// changes to stored series under way (deletes, moves to another patient),
  /// which the next start finishes when the process did not.
  static constexpr const char* kChangeFolder = "CHANGES";

  /// A marker of PendingFiles.
  struct TPendingFile {
    std::string marker;  // local path of the marker
    std::string rest;    // URL rest of the file it names, as written
  };

  TDiskFileStore();
  ~TDiskFileStore() override;

  /// The primary storage path, kept with a trailing "/" (for the log line
  /// of the server start; the operations resolve through the path list).
  void SetBasePath(const std::string& path);
  const std::string& GetBasePath() const { return storagePath_; }
  /// The storage path ID that BuildURL writes into new URLs.
  void SetPathID(const std::string& pathId);
  const std::string& PathID() const { return pathId_; }
  /// One "pathid=path/" line per storage path, filled by the server core.
  std::vector<std::string>& PathList() { return pathList_; }
  const std::vector<std::string>& PathList() const { return pathList_; }

  std::int64_t GetFileSize(const std::string& url) override;
  std::unique_ptr<TStream> OpenRead(const std::string& url) override;
  std::unique_ptr<TMemoryStream> LoadToMemory(const std::string& url) override;
  std::string GetLocalFileName(const std::string& url) override;
  /// Escapes the bytes 0x00-0x1F, "*", "/", ":", "<", ">", "?" and "|" of
  /// every folder name as "%XX" (an existing "%" escape stays as it is),
  /// writes the names "", "." and ".." as escapes, and, when the folder's
  /// local path would exceed kMaxFolderPathLength, shortens the longest
  /// folder names first, so that the last folders (the UIDs of the archive
  /// path) keep series apart.
  std::string BuildURL(const std::string& relativePath) override;
  bool WriteStream(TStream& source, const std::string& folderUrl, std::string& fileName) override;
  /// Never replaces an existing target; when only a copy is possible, the
  /// local file is deleted after the copy stands under its final name.
  bool MoveLocalFileIn(const std::string& localPath, const std::string& url) override;
  bool CopyFile(const std::string& sourceUrl, const std::string& targetUrl) override;
  /// The new file is written and flushed under a hidden name beside the old
  /// one, the old file gains a second name in the DELETE folder (with a time
  /// stamp after its name when a deleted copy of that name is already
  /// there), and one rename puts the new file in its place; the folder is
  /// flushed before true is answered.
  bool ReplaceFile(TStream& source, const std::string& url) override;

  /// The steps of ReplaceFile, in their order.
  enum class TReplaceStep { WriteNew, KeepOld, Rename, SyncFolder };
  /// For tests only: called before each step of ReplaceFile; when it
  /// answers false, that step fails as an error of the file system would.
  /// Set before the store is used, like the settings; without it every
  /// step runs.
  void SetReplaceStepHook(std::function<bool(TReplaceStep)> hook) { replaceStepHook_ = std::move(hook); }
  /// For tests only: called before each flush of a new file's bytes with
  /// the folders flushed with them (the calling thread waits for it); when
  /// it answers false, that flush fails as a disk error would. Set before
  /// the store is used.
  void SetFlushHook(std::function<bool(const std::vector<std::string>& folders)> hook) {
    flushHook_ = std::move(hook);
  }
  /// Into the DELETE folder under the same relative path; a name already
  /// taken there gets "_1", "_2" ... appended (for a folder URL ending in
  /// "\" the suffix follows the delimiter, so the second copy lands inside
  /// the first as "_1").
  bool DeleteFile(const std::string& url) override;
  bool PurgeDeleted(std::chrono::system_clock::time_point before) override;
  /// The folder moves whole, in one rename, to a hidden name in DELETE (or
  /// beside it, when DELETE lies on another file system) before its files
  /// are deleted; what cannot be deleted then stays there for PurgeDeleted.
  bool DeleteDirectory(const std::string& url) override;
  bool DeleteFolderContents(const std::string& localPath) override;

  /// The storage path of a path ID from the path list, ending in "/";
  /// empty when the list has no such line.
  std::string StoragePathOf(const std::string& pathId) const;

  /// An unnamed file on the storage path that BuildURL puts new URLs on,
  /// open for writing: it vanishes when closed, unless LinkUnnamedFile names
  /// it first. -1 when the file system cannot make one.
  int OpenUnnamedFile() const;
  /// When the name of a new file is made, relative to the flush of its
  /// bytes.
  enum class TNameOrder {
    /// After the bytes and the folders made for it are on the disk, so the
    /// name never stands for bytes a power loss took.
    kAfterBytes,
    /// First, then flushed in one round with the bytes and the folders: for
    /// a file whose redo record holds its digest, so that the next start
    /// tells bytes a power loss cut from whole ones. One round of flushes
    /// instead of two before the file is reported kept.
    kWithBytes,
  };
  /// Names an unnamed file of OpenUnnamedFile at a file URL rest, making its
  /// folders; true once the bytes, the name and the folders made are all on
  /// the disk. False, leaving everything as it was, when the URL is refused,
  /// the name is taken, a flush fails or the target lies on another file
  /// system.
  bool LinkUnnamedFile(int fd, const std::string& url, TNameOrder order = TNameOrder::kAfterBytes);

  /// Removes a marker of PendingFiles.
  static void RemovePendingFile(const std::string& marker);
  /// The markers that processes no longer running left, in no set order.
  /// A marker of a running process (this one included) names a file whose
  /// rows may still come, so it is not listed, and neither are the redo
  /// journals that share the folder.
  std::vector<TPendingFile> PendingFiles() const;
  /// This process's redo journal in kPendingFolder of the storage path new
  /// files go to, made on the first call; nullptr without such a path.
  TRedoJournal* RedoJournal();
  /// The folder of the redo journals; empty without a storage path.
  std::string RedoFolder() const;
  /// The folder of kChangeFolder; empty without a storage path.
  std::string ChangeFolder() const;

 private:
  // Local path of a URL rest, or empty when refused (see the class comment).
  std::string Resolve(const std::string& rest) const;
  // The rest of the DELETE counterpart of `rest`, or empty.
  static std::string DeletedRest(const std::string& rest);
  // The storage path that new files go to, ending in "/", or empty.
  std::string NewFileRoot() const;
  // Makes the folder with its missing parents; `made` gains what a file
  // named in it relies on, for the caller to flush with the file's bytes.
  bool MakeFolders(const std::string& folder, store::detail::TFolderFlush& made);
  // Makes the folder and flushes what it relies on before answering.
  bool MakeFoldersFlushed(const std::string& folder);
  // Flushes the bytes of `fd` (none when -1) and the folders of `made`.
  bool Flush(int fd, const store::detail::TFolderFlush& made);

  std::string storagePath_;
  std::string pathId_;
  std::vector<std::string> pathList_;
  std::once_flag journalMade_;
  std::unique_ptr<TRedoJournal> journal_;
  std::function<bool(TReplaceStep)> replaceStepHook_;
  std::function<bool(const std::vector<std::string>&)> flushHook_;
  store::detail::TUnflushedFolders unflushed_;
  // Runs the flushes of a new file that do not depend on each other at the
  // same time.
  platform::TConcurrentSync sync_;
};

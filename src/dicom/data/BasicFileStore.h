#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Stream.h"

/// A place where the archive keeps its files (DICOM files, previews, videos),
/// addressed by store-relative URLs in place of local paths. The storage
/// controller registers stores by StoreName and hands each the part of a URL
/// after "<store name>:".
///
/// Every store resolves a URL only to a path below one of its storage roots:
/// a URL that would lead elsewhere ("..", absolute paths) is refused as if
/// the file did not exist. Operations take no lock; the file system
/// arbitrates between calls on the same file. Callers own every stream they
/// receive; the store keeps no reference to streams passed in or out.
class TBasicFileStore {
 public:
  /// A store whose BasePath is the system temporary folder and whose
  /// StoreName is empty.
  TBasicFileStore();
  virtual ~TBasicFileStore() = default;
  TBasicFileStore(const TBasicFileStore&) = delete;
  TBasicFileStore& operator=(const TBasicFileStore&) = delete;

  /// The store's working folder (the system temporary folder, ending in "/").
  const std::string& BasePath() const { return basePath_; }
  /// The name that begins the store's URLs.
  const std::string& StoreName() const { return storeName_; }

  /// The file's size in bytes; -1 when there is no such file.
  virtual std::int64_t GetFileSize(const std::string& url) = 0;
  /// A new stream open for reading, not locking out other readers and
  /// writers; nullptr when there is no such file.
  virtual std::unique_ptr<TStream> OpenRead(const std::string& url) = 0;
  /// The whole file in a new memory stream; raises EFOpenError when the file
  /// cannot be opened.
  virtual std::unique_ptr<TMemoryStream> LoadToMemory(const std::string& url) = 0;
  /// The local path of the file, which need not exist; empty for a URL the
  /// store refuses.
  virtual std::string GetLocalFileName(const std::string& url) = 0;
  /// The URL of a folder in the default storage root for `relativePath`,
  /// whose folder names are separated by "\" (a character DICOM values cannot
  /// hold). The result ends with a separator; characters that cannot stand
  /// in a file name, separators inside a name and the names ".", ".." and ""
  /// are escaped, so every folder name stays one folder below the root; an
  /// over-long path is shortened at its end to the store's limit. The same
  /// input always gives the same URL.
  virtual std::string BuildURL(const std::string& relativePath) = 0;
  /// Writes the whole of `source`, from its start, as a new file named by
  /// `folderUrl` and `fileName`, creating missing folders. False, with
  /// nothing written, when a file of that name exists or the folder cannot
  /// be made. A store may adjust `fileName`.
  virtual bool WriteStream(TStream& source, const std::string& folderUrl, std::string& fileName) = 0;
  /// Puts the existing local file under `url`, creating missing folders, by
  /// renaming it or, failing that, by copying it and deleting the local file
  /// once the copy succeeded. True when the file is in the store; on false
  /// the local file is still in place.
  virtual bool MoveLocalFileIn(const std::string& localPath, const std::string& url) = 0;
  /// Copies a stored file to another URL of the same store, creating missing
  /// folders and overwriting an existing target.
  virtual bool CopyFile(const std::string& sourceUrl, const std::string& targetUrl) = 0;
  /// Writes the whole of `source` under `url` in place of the existing file,
  /// whose old content moves into the deleted area. The name stands for the
  /// old or the new file whole at every moment, also across a crash. False,
  /// with the old file in place, when there is no file or the new one
  /// cannot be written.
  virtual bool ReplaceFile(TStream& source, const std::string& url) = 0;
  /// Moves the file, or the folder a URL names, into the store's deleted
  /// area. True when moved.
  virtual bool DeleteFile(const std::string& url) = 0;
  /// In the deleted area of every storage root, deletes each file last
  /// modified before `before`, then the folders that became empty. True when
  /// the store has at least one storage root.
  virtual bool PurgeDeleted(std::chrono::system_clock::time_point before) = 0;
  /// Deletes the folder with the files directly in it, all or nothing, then
  /// each parent that became empty, up to but not including the storage
  /// root. False, with every file kept, when the folder is missing, holds a
  /// subfolder or cannot be removed.
  virtual bool DeleteDirectory(const std::string& url) = 0;
  /// Deletes everything inside the local folder `localPath` (not a URL),
  /// files and subfolders at any depth, and keeps the folder itself.
  virtual bool DeleteFolderContents(const std::string& localPath) = 0;

 protected:
  void SetStoreName(std::string name) { storeName_ = std::move(name); }

 private:
  std::string basePath_;
  std::string storeName_;
};

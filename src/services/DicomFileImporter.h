#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "archive/StoreOutcome.h"
#include "platform/WorkerThread.h"

class TAccessLog;
class TBufferedEventLog;
class TDBInterface;
class TSaveDicomData;
struct TStoreOptions;
class TStorageControler;
class TStream;

/// What became of one import attempt, as the importer decides the file's
/// fate from it.
enum class TImportOutcome {
  /// Filed into the archive.
  kImported,
  /// Refused for what it is: not a readable Part 10 file, a damaged data
  /// set or a malformed value. Trying again cannot help.
  kRefused,
  /// Another object is already stored under its SOP Instance UID.
  kDuplicate,
  /// Anything else: the database, the disk or the file store failed, so
  /// the object itself may well be sound.
  kFailed,
};

/// A background thread that files the Part 10 files appearing directly in
/// one folder into the archive through the storing path, one file at a
/// time, and then deletes each file or moves it into the subfolder
/// "FAILED". Subfolders, and entries that are not regular files, are left
/// alone (a FIFO, socket or symbolic link is named in one Warning).
///
/// Setters are called before Resume; the thread only reads the values.
/// Neither the database, the storage controller nor the access log is
/// owned; they must outlive the thread.
class TCommonDicomFileImporter : public TWorkerThread {
 public:
  static constexpr const char* kFailedFolder = "FAILED";
  static constexpr const char* kTempFolder = "TEMP";

  explicit TCommonDicomFileImporter(std::string threadName);
  ~TCommonDicomFileImporter() override;

  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorage(TStorageControler* storage) { storage_ = storage; }
  /// The access log that records each imported object; nullptr: none.
  void SetAccessLog(TAccessLog* accessLog) { accessLog_ = accessLog; }
  /// The log; nullptr: the database object's, else the process log.
  void SetLog(TBufferedEventLog* log) { log_ = log; }
  /// The watched folder; a trailing "/" is added.
  void SetPath(const std::string& path);
  const std::string& Path() const { return path_; }
  /// Keep files that failed in "FAILED" instead of deleting them.
  void SetStoreFailed(bool value) { storeFailed_ = value; }
  bool StoreFailed() const { return storeFailed_; }
  /// Time between two scans of the folder (one second unless a test
  /// shortens it).
  void SetScanInterval(std::chrono::milliseconds interval) { scanInterval_ = interval; }

  /// Imports one file and deletes it or moves it into "FAILED" by the
  /// outcome. Runs on the importer's thread (tests call it directly).
  void ProcessFile(const std::string& fileName);
  /// The attempt alone; the file stays where it is.
  virtual TImportOutcome ImportFile(const std::string& fileName) = 0;
  /// Whether a file with this outcome is deleted (else it is moved into
  /// "FAILED").
  virtual bool DeletesAfter(TImportOutcome outcome) const = 0;

 protected:
  void Execute() override;
  TBufferedEventLog* Log() const;
  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  TAccessLog* accessLog_ = nullptr;

  /// Stores the file (opened here, a regular file only) with the given
  /// storing call on a storing object made for it with `options`, then records the
  /// access under `module`; logs failures.
  using TStoreCall = std::function<TStoreResult(TSaveDicomData& save, TStream& stream)>;
  TImportOutcome ImportWith(const std::string& fileName, const std::string& module,
                            const TStoreOptions& options, const TStoreCall& store);

 private:
  // Names, once each, the entries that are neither regular files nor
  // folders: the monitor passes them over in silence.
  void WarnAboutSpecialEntries();
  void DeleteFile(const std::string& fileName);
  void MoveToFailed(const std::string& fileName);

  TBufferedEventLog* log_ = nullptr;
  std::string path_;
  bool storeFailed_ = false;
  std::chrono::milliseconds scanInterval_{1000};
  std::set<std::string> warnedEntries_;
};

/// Imports the files users or other programs drop into the import folder
/// ("Importer/Path"), as if sent by the AE title "AutoImporter".
///
/// A file refused for what it is (not a readable Part 10 file, a damaged
/// data set, an object already stored) is deleted, or kept in "FAILED"
/// with the store-failed flag; a file that failed for any other reason
/// always goes to "FAILED", so a database or disk outage loses nothing.
class TAutoDicomImporter : public TCommonDicomFileImporter {
 public:
  static constexpr const char* kSendingAETitle = "AutoImporter";

  TAutoDicomImporter();
  ~TAutoDicomImporter() override;

  void SetAcceptDuplicatedInstances(bool value) { acceptDuplicates_ = value; }
  void SetCompress(bool value) { compress_ = value; }
  void SetInsertDates(bool value) { insertDates_ = value; }

  TImportOutcome ImportFile(const std::string& fileName) override;
  bool DeletesAfter(TImportOutcome outcome) const override;

 private:
  bool acceptDuplicates_ = false;
  bool compress_ = false;
  bool insertDates_ = false;
};

/// Files what the DICOM instances left in the folder "FASTSTORE" of the
/// primary storage path in fast-storage mode, with the calling AE title
/// taken from each file's name. The sender was told the object was stored,
/// so a file that failed is never deleted (only a duplicate is).
class TFastStorageImporter : public TCommonDicomFileImporter {
 public:
  static constexpr const char* kFastStoreFolder = "FASTSTORE";

  TFastStorageImporter();
  ~TFastStorageImporter() override;

  /// Watches "FASTSTORE" of the storage path.
  void SetStoragePath(const std::string& storagePath);

  TImportOutcome ImportFile(const std::string& fileName) override;
  bool DeletesAfter(TImportOutcome outcome) const override;

  /// The calling AE title of a fast-store file "<SOP Instance UID>-<title>.dcm",
  /// cut from the file's own name (not its folders) with the file-name
  /// escapes ("%XX") undone; "Unkonwn" when the name has no "-" or begins
  /// with one.
  static std::string CallingAETitleOf(const std::string& fileName);
};

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dicom/data/TransferSyntax.h"
#include "web/jobs/WebSendJobs.h"

class TPatientHandOut;
class TDicomDataset;

/// The formats of the files in a download archive.
enum TDZFileFormat { DZDicom, DZJpeg, DZPng };

/// The file extension of each TDZFileFormat, indexed by it.
inline constexpr std::array<std::string_view, 3> DownloadFileExtensions = {".dcm", ".jpg", ".png"};

/// The download basket's job: resolves the basket into SOP instances, writes
/// each one into a private work folder (as stored, re-encoded in explicit VR
/// little endian, or rendered to JPEG or PNG), zips the folder into one
/// archive beside it, deletes the folder, and keeps the archive until the
/// page collects it or the hold ends, when it deletes it.
///
/// The work folder and archive lie under the shared temporary root and are
/// named by a random ID, never by the job name (which holds the session
/// identifier). Every name inside the archive comes from stored values and is
/// encoded so that it stays one component below the work folder.
///
/// Starting order as for every basket job (TBasicSendDicomThread): create
/// with std::make_shared, set the database, storage controller, user ID,
/// rules and right, register, start; pages add entries while WaitForData is
/// true, set the options and then clear the wait flag.
///
/// Threads: the setters are called by page threads while the job waits;
/// Status, the zip name operations, Cancel and the send-list operations may
/// be called from any thread at any time.
class TDownloadZippedThread : public TBasicSendDicomThread {
 public:
  /// How long a finished archive waits for its collection (300 seconds).
  static constexpr double kCollectHoldDays = 300.0 / 86400.0;
  /// A relative tree path (with its separators) must stay below this many
  /// characters to use the longer folder forms.
  static constexpr std::size_t kTreePathLimit = 130;

  explicit TDownloadZippedThread(std::string name);
  ~TDownloadZippedThread() override;

  // Options, set while the job waits for data.

  void SetFileFormat(TDZFileFormat value);
  /// TUnkownTS (the default) copies stored files byte for byte; any other
  /// value re-writes them in explicit VR little endian.
  void SetTransferSyntax(TTransferSyntax value);
  /// Remove elements whose status is not valid (not in the byte copy).
  void SetSkipErrorElements(bool value);
  /// Remove the elements of odd groups (not in the byte copy).
  void SetSkipPrivateElements(bool value);
  /// Patient, study and series folders instead of a flat archive.
  void SetTreeStructure(bool value);
  /// The user-interface language of the texts the job composes ("en" or
  /// empty leaves them untranslated).
  void SetLanguage(const std::string& code);
  /// The shared temporary root that receives the work folder and archive,
  /// ending in "/"; empty (the default) takes GetTempFolder(true). For tests.
  void SetTempRoot(const std::string& folder);

  TDZFileFormat FileFormat() const;
  TTransferSyntax TransferSyntax() const;
  bool SkipErrorElements() const;
  bool SkipPrivateElements() const;
  bool TreeStructure() const;

  /// The finished archive's full path; empty while none is ready and once
  /// it was collected.
  std::string GetZipFileName() const;
  /// Stores the path; the empty text marks the archive as collected.
  void SetZipFileName(const std::string& value);
  /// Hands the archive over: answers the path and clears it in one step
  /// under the job's lock, so the job's expiry can no longer delete it (the
  /// caller then owns the file and deletes it). Empty when no archive is
  /// ready or it was already taken or deleted.
  std::string TakeZipFileName();

  /// Number of archive entries written so far.
  int CompressedCount() const;

  /// The relative folder path ("<patient>/<study>/<series>/", each
  /// component encoded) of a dataset in the tree form. Raises on a dataset
  /// whose values cannot be read.
  static std::string GetTreeDestURL(const TDicomDataset& dataset);
  /// A folder or file name built from a stored value: control characters,
  /// `* / : < > ? \ |`, and (mend) the dots of a name that is empty-ish,
  /// "." / ".." or begins with ".", written as "%XX"; bytes from 128 up
  /// unchanged.
  static std::string EncodeFileName(std::string_view text);

 protected:
  void Execute() override;

 private:
  void CreateWorkFolder();
  void CopyData();
  // Writes one instance into the work folder; false when its stored file
  // cannot be opened (the instance is left out).
  bool CopyInstance(const std::string& uid, const std::string& url, const std::string& serverPatID);
  void CompressingData();
  void ZipEndOfFile();
  void DeleteWorkFolder();
  void DeleteZipFile(const std::string& path);
  // Keeps the final status of a job without an archive (an error,
  // nothing to copy) for the page: until a page has shown it, the
  // registry's status retention or a cancel.
  void HoldOutcomeUnlessCanceled();
  std::string Translated(const std::string& text) const;

  // Guards the options, language_ and tempRoot_: written by page threads
  // while the job waits, read by the job after the wait.
  mutable std::mutex optionsLock_;
  TDZFileFormat fileFormat_ = DZDicom;
  TTransferSyntax transferSyntax_ = TUnkownTS;
  bool skipErrorElements_ = false;
  bool skipPrivateElements_ = false;
  bool treeStructure_ = false;
  std::string language_;
  std::string tempRoot_;

  // Guards zipFileName_. Collection (TakeZipFileName) and expiry (the
  // deletion at the end of Execute) both run under it.
  mutable std::mutex zipLock_;
  std::string zipFileName_;

  // Job thread only.
  std::string workFolder_;
  std::string archivePath_;
  // When the collection hold began: read just before the archive is
  // handed to the pages (see CompressingData).
  double holdStart_ = 0;
  // Whether CompressingData handed an archive to the pages.
  bool archiveMade_ = false;
  std::vector<std::string> copiedFiles_;
  std::unordered_set<std::string> copiedSet_;
  // Gives the copies their patients' attributes of today; none without a
  // database.
  std::unique_ptr<TPatientHandOut> handOut_;
  bool copyFailed_ = false;
  int itemCount_ = 0;
  int copiedCount_ = 0;
  std::atomic<int> compressedCount_{0};
};

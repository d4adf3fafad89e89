#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/StoreOptions.h"
#include "archive/StoreOutcome.h"
#include "dicom/data/DatasetFill.h"
#include "dicom/data/FileDicomDataset.h"
#include "host/HugeStream.h"
#include "store/RedoJournal.h"
#include "store/StoreStream.h"

class TDBInterface;
class TPacsDatasetDBMap;
class TStorageControler;
class TBufferedEventLog;
namespace archive::detail {
struct TPendingObject;
}

/// Receiver of series that gained their first object, for preview
/// building: the preview builder implements it while it runs.
class TPreviewSeriesQueue {
 public:
  virtual ~TPreviewSeriesQueue() = default;
  /// Queues the series; called on storing threads, any number at once.
  virtual void AddSeries(const std::string& seriesInstanceUid) = 0;
};

/// Sets the process-wide receiver of new series, or clears it (nullptr).
/// Once a clearing call returns, no storing thread calls the old receiver
/// any more, so it may go.
void SetPreviewSeriesQueue(TPreviewSeriesQueue* queue);

/// The single path by which a DICOM object enters the archive: C-STORE,
/// the importers, HL7, REST and portal uploads each make one object per
/// stored object (or per upload), with its TStoreOptions, and call an
/// entry.
///
/// An object is filed whole or not at all: its Part 10 file lands under its
/// final name in one step (the store never replaces a file), then every row
/// it adds or changes (patient, patient-ID map, study, series, instance) is
/// written in one transaction, with one push to the replication peers and
/// the announcements after the commit. When that transaction or the check
/// of file against rows fails, no row of the call stays and the file moves
/// to the DELETE folder. A file left without
/// row by an interrupted earlier call is moved aside (or kept when its
/// bytes equal the new ones) and the object is filed anew. Each archive
/// file has redo records in the store's journal (TStorageControler::
/// RedoJournal) until its rows are committed or it is cleared away: one
/// before it is written, one naming it with its size, digest, calling AE
/// title and the storing options once it is on stable storage. Before the
/// first store of a start, RecoverAtStart files the objects whose records
/// killed processes left without rows and clears away files that were
/// never whole.
///
/// kStored means on stable storage: the file store flushes the file before
/// it names it and the folder after, and the rows are committed to a
/// database that forces its writes (the server warns at its start when the
/// database does not).
///
/// Entries answer a TStoreResult and never raise: kStored when stored;
/// kAlreadyStored when the archive already holds an object with the same
/// UIDs and the same file digest (nothing is written then); kUnreadable for
/// a data set that does not read whole or whose transfer syntax the server
/// cannot decode; kInvalid for a missing or malformed UID or value;
/// kMismatch for a data set whose SOP UIDs differ from the request's;
/// kConflict for one whose series or study is stored under another study or
/// patient; kDuplicate for another object under a stored SOP Instance UID;
/// and kFailed when disk, database or memory fail (also when the stream
/// of a SaveDicomFileData entry fails while it is read: the object itself
/// may be sound). One object is used by one thread; many threads store at
/// once, each with its own object, and serialise on the keys of the
/// patient, study and series they create and on the SOP Instance UID being
/// stored.
class TSaveDicomData {
 public:
  /// Neither is owned; both must outlive the object. `options` hold for
  /// every call.
  TSaveDicomData(TDBInterface& db, TStorageControler& storage, TStoreOptions options = {});
  ~TSaveDicomData();
  TSaveDicomData(const TSaveDicomData&) = delete;
  TSaveDicomData& operator=(const TSaveDicomData&) = delete;

  /// True when a received object in this syntax is, unless changed, stored
  /// as its received bytes behind a fresh head: neither fast storage nor
  /// deflation is at work.
  static bool StoresReceivedBytes(bool fastStorage, bool compress, TTransferSyntax syntax);
  /// That head, for the UIDs of the request that brought the object.
  static std::string ReceivedFileHead(const std::string& sopClassUid, const std::string& sopInstanceUid,
                                      TTransferSyntax syntax);

  /// A bare dataset as received in a C-STORE, in `transferSyntax`.
  [[nodiscard]] TStoreResult SaveDicomData(TStream& stream, TTransferSyntax transferSyntax,
                                           const std::string& sopClassUid, const std::string& sopInstanceUid,
                                           const std::string& callingAETitle);
  /// A Part 10 file; fast storage does not apply.
  [[nodiscard]] TStoreResult SaveDicomFileData(TStream& stream, const std::string& callingAETitle);
  /// An already parsed dataset (left to the caller, changed by the
  /// normalisation).
  [[nodiscard]] TStoreResult SaveDicomDataset(TFileDicomDataset& dataset, const std::string& callingAETitle);
  /// Files an object that fast storing left in "FASTSTORE": `stream` is the
  /// open file at local path `fileName`, which is moved into the archive.
  [[nodiscard]] TStoreResult SaveDicomFileData(TStream& stream, const std::string& fileName,
                                               const std::string& callingAETitle);

  /// After a call: the Series Instance UID of the object, the server
  /// patient ID it was filed under and the UID it was stored as.
  const std::string& SeriesInstanceUID() const { return seriesInstanceUid_; }
  const std::string& ServerPatientID() const { return serverPatientId_; }
  const std::string& SOPInstanceUID() const { return sopInstanceUid_; }

  /// The stream position where the dataset of a Part 10 file begins; 0 when
  /// the meta information cannot be read.
  std::int32_t MainDatasetStartPos(TStream& stream);

  // Steps of the storing path, public for their own tests.

  /// The whole Part 10 file to store, or nullptr: the received bytes behind
  /// a fresh header when nothing changed (read from `source`, which must
  /// outlive the result), else the dataset written anew.
  std::unique_ptr<archive::detail::TStoreStream> BuildStoreStream(TFileDicomDataset& dataset, TStream* source,
                                                                  std::int64_t startPos, bool changed);
  /// The archive folder of the map's series, ending in "\".
  void BuildRelDataPath(std::string& path, TPacsDatasetDBMap& map);
  /// Clears up the pending-file markers that processes killed while
  /// storing left (TRedoRecovery::SweepPendingFiles). Runs by itself before
  /// the first store through the storage controller.
  void SweepPendingFiles();
  /// Clears up after processes killed while storing, once per storage
  /// controller: SweepPendingFiles, then RecoverRedoJournals. The server
  /// runs it before any listener opens; else the first store does.
  void RecoverAtStart();
  /// Recovers the redo journals that processes no longer running left
  /// (TRedoRecovery::RecoverJournals): a stored file whose rows are missing
  /// is filed again through this storing path with the options of its
  /// record, and an access record gets its access-log row unless the row
  /// is there (FileLeftAccess).
  void RecoverRedoJournals();
  /// True when the rows point at the file and (unless `expectedSize` is
  /// -1) the stored file has that size.
  bool CheckStoredFile(const std::string& url, const std::string& fileName, std::int64_t expectedSize,
                       const std::string& seriesUid, const std::string& sopInstanceUid);

  // Patient record upkeep, run while the patient's keys are held.

  /// The map's patient name column: the first name value without trailing
  /// carets, then "\" and each further value, all in UTF-8.
  void NormalizePatientName(TPacsDatasetDBMap& map, TDicomDataset& dataset);
  /// The patient row's dataset blob for a new patient.
  void BuildPatientDataset(TPacsDatasetDBMap& map, TDicomDataset& dataset);
  /// The ID of a patient with the map's patient name, birth date and birth
  /// time, or empty.
  void FindPatientByNameAndBirthDate(std::string& serverPatientId, TPacsDatasetDBMap& map);

 private:
  struct TCall;
  class TPendingStore;
  class TRecoveryRows;

  TStoreResult StatusCheck(TFileDicomDataset& dataset);
  // Reads the Part 10 file of a SaveDicomFileData entry. kFailed, with the
  // entry's warning, when the stream itself failed while it was read
  // (whatever status the reader made of that); kUnreadable when the reader
  // raised for the bytes themselves.
  TStoreResult LoadPart10(TStream& stream, TFileDicomDataset& dataset);
  TStoreResult CheckCommandAgrees(TFileDicomDataset& dataset, const std::string& sopClassUid,
                                  const std::string& sopInstanceUid);
  bool HoldsSameObject(TCall& call);
  TStoreResult CheckOwners(TCall& call, TPacsDatasetDBMap& map);
  TStoreResult CheckOwnersHeld(TCall& call, TPacsDatasetDBMap& map);
  // kFailed, logged, while the rows of answered objects wait for the
  // database beyond the bound of the backlog.
  TStoreResult CheckBacklog(TCall& call);
  TStoreResult Prepare(TCall& call);
  // The date and time of the stored study of this UID; none when the
  // archive holds no such study.
  std::optional<TStoredStudyDates> StoredStudyDates(const std::string& studyUid) const;
  TStoreResult CheckUIDs(TCall& call);
  TStoreResult FullStore(TCall& call);
  // The steps every filing shares once the object's identity is settled:
  // its rows found or made under the hold of their keys, the redo records,
  // the file put in place by `placeFile` (which logs why when it answers
  // false), then the rows committed or handed to the committer.
  TStoreResult StoreWithRows(TCall& call, const std::function<bool(TCall&)>& placeFile);
  // Writes the object's file (FullStore), or links the early one.
  bool WriteFile(TCall& call);
  // Moves a fast-stored file in (FileFastStored).
  bool MoveFastStoredFile(TCall& call, const std::string& localPath);
  // Logs why the file was not placed (`cause`, an errno value; 0 when
  // unknown) and answers false.
  bool NotSaved(const TCall& call, int cause) const;
  // " Message: " and the text of `cause` (an errno value) for a log line;
  // empty for 0.
  static std::string CauseText(int cause);
  void StartEarlyFile(TCall& call, const std::string& sopClassUid, const std::string& sopInstanceUid,
                      TTransferSyntax syntax);
  TStoreResult FastStore(TCall& call);
  TStoreResult FileFastStored(TCall& call, const std::string& localPath);
  TStoreResult Duplicate(TCall& call, bool askTwice);
  TStoreResult FindOrCreateRows(TCall& call, TPacsDatasetDBMap& map);
  // Files the object under the deepest rows, deeper than those it is
  // filed under already, that an answered object of the same patient
  // identifiers (and study, and series) created and the committer has
  // still to write: the call takes their server patient (and a series's
  // folder) and writes only the rows below them, behind them.
  void FileUnderPending(TCall& call, const archive::detail::TPendingObject& object);
  // The object may be filed under pending rows at all.
  bool MayFileUnderPending() const;
  TStoreResult InsertInstance(TCall& call, TPacsDatasetDBMap& map, std::int64_t fileSize,
                              const std::string& hash);
  void Undo(TCall& call);
  // Adds to the call's unit the rewrite of a known patient's row when the
  // object brings it a new study: its dataset gains the object's patient
  // IDs (`addIds`), and with the store override the received attributes.
  void AddPatientUpdate(TCall& call, bool addIds);
  void QueuePreview(const std::string& seriesUid);
  void Warning(const std::string& message) const;
  TBufferedEventLog* Log() const;

  TDBInterface& db_;
  TStorageControler& storage_;
  const TStoreOptions options_;
  std::string seriesInstanceUid_;
  std::string serverPatientId_;
  std::string sopInstanceUid_;
  const bool consistencyCheck_ = true;
  // Filing the object of a redo record: the start's recovery is running.
  bool recovering_ = false;
};

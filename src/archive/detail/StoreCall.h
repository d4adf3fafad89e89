#pragma once

// What the files of TSaveDicomData share: the state of one storing call
// and the answers its steps give.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "archive/DatasetDBMap.h"
#include "archive/SaveDicomData.h"
#include "db/DBInterface.h"
#include "dicom/data/PatientID.h"
#include "store/EarlyFile.h"
#include "store/RedoJournal.h"

namespace archive::detail {

// The answer of a call that filed its object, and that of one that failed
// for disk, database or memory. A step answers kGoOn (the same value) to
// let the call go on; any other answer ends the call with it.
inline constexpr TStoreResult kStoredResult{TStoreOutcome::kStored};
inline constexpr TStoreResult kGoOn = kStoredResult;
inline constexpr TStoreResult kFailedResult{TStoreOutcome::kFailed};

inline bool GoesOn(const TStoreResult& result) { return result.outcome == TStoreOutcome::kStored; }

/// Holds the claim of one SOP Instance UID, in this process, for the scope
/// of a storing call. A second call for the same UID waits in Take until
/// the first has given it up, so that a file found under the final name
/// without instance row is known to be left over from an interrupted call,
/// never the work of a call still running.
class TInstanceClaim {
 public:
  TInstanceClaim() = default;
  TInstanceClaim(const TInstanceClaim&) = delete;
  TInstanceClaim& operator=(const TInstanceClaim&) = delete;
  /// The claim of an answered object passes to its pending rows.
  TInstanceClaim(TInstanceClaim&& other) noexcept : uid_(std::exchange(other.uid_, {})) {}
  TInstanceClaim& operator=(TInstanceClaim&& other) noexcept {
    if (this != &other) {
      Drop();
      uid_ = std::exchange(other.uid_, {});
    }
    return *this;
  }
  ~TInstanceClaim() { Drop(); }
  /// Gives up the claim held, then waits for `uid` and claims it.
  void Take(const std::string& uid);
  void Drop();

 private:
  std::string uid_;
};

/// What an object filed under patient, study or series rows that wait for
/// the committer takes from them: the series's folder (series only), the
/// study (study and series), the server patient, and the patient
/// identifiers of the object that created them.
struct TPendingRows {
  std::string studyUid;
  std::string patientIds;  // PendingPatientIds of that object
  std::string serverPatientId;
  std::string url;
};

/// The patient identifiers of an object as one text, for comparing two
/// objects' identifiers.
std::string PendingPatientIds(const TArrayOfPatientID& ids);

/// Which rows an entry stands for, in the order an object prefers to be
/// filed under them: the deeper, the more of the object's rows exist.
enum class TPendingLevel { kNone, kPatient, kStudy, kSeries };

/// What an object is filed under pending rows by.
struct TPendingObject {
  std::string seriesUid;
  std::string studyUid;
  std::string patientIds;  // PendingPatientIds
  // The object may be filed under its patient's pending rows: it has
  // identifiers, none empty, and a new study changes nothing else of the
  // patient row.
  bool byPatient = false;
};

/// One patient, study or series whose rows an answered object created and
/// handed to the committer, in this process.
struct TPendingRowsState;
using TPendingRowsRef = std::shared_ptr<TPendingRowsState>;

/// The entry of rows that wait for the committer (a new patient, study or
/// series), owned by the rows of the object that created them. Once opened
/// (the rows handed over), a later object of the same patient identifiers
/// (and study, and series) is filed under them without waiting for the
/// commit: its own rows go to the same committer (the same server patient)
/// behind them, so they are never committed before them. The entry goes
/// once the rows are committed, or dropped uncommitted.
class TPendingRowsEntry {
 public:
  TPendingRowsEntry() = default;
  /// Enters the rows of `level` and `key` (the Series or Study Instance
  /// UID, or the patient identifiers) of `db`, not yet open.
  TPendingRowsEntry(TDBInterface& db, TPendingLevel level, const std::string& key, TPendingRows rows);
  TPendingRowsEntry(const TPendingRowsEntry&) = delete;
  TPendingRowsEntry& operator=(const TPendingRowsEntry&) = delete;
  TPendingRowsEntry(TPendingRowsEntry&& other) noexcept : state_(std::exchange(other.state_, {})) {}
  TPendingRowsEntry& operator=(TPendingRowsEntry&& other) noexcept;
  /// Removes the entry: the rows were dropped uncommitted unless
  /// Committed() was called.
  ~TPendingRowsEntry() { Remove(); }

  TPendingRowsRef Ref() const { return state_; }
  /// The rows are committed: the entry goes, and later objects find them
  /// in the database.
  void Committed();

  /// Opens the entry of `ref` to later objects: its rows are handed over.
  /// Writers waiting for a hold of keys look again.
  static void Open(const TPendingRowsRef& ref);
  /// The open entry of `db` whose rows are still pending that `object` is
  /// filed under, deeper than `above`: its series's when of the same study
  /// and patient identifiers, else its study's when of the same patient
  /// identifiers, else its patient's; null when there is none.
  static TPendingRowsRef Find(const TDBInterface& db, const TPendingObject& object, TPendingLevel above,
                              TPendingRows& rows, TPendingLevel& level);
  /// True while the rows of `ref` are open and neither committed nor
  /// dropped.
  static bool StillPending(const TPendingRowsRef& ref);
  /// What became of an object filed under pending rows.
  enum class TFollowed {
    kCommitted,   // the pending rows are committed: its rows may go any way
    kHandedOver,  // its rows were handed over behind the pending rows
    kRefused,     // the pending rows were dropped, or its rows not taken
  };
  /// For an object filed under the entry of `ref`: while the entry's rows
  /// are pending, runs `handOver` (true: the object's rows were handed
  /// over) with the entry kept as it is meanwhile.
  static TFollowed HandOverBehind(const TPendingRowsRef& ref, const std::function<bool()>& handOver);

 private:
  void Remove();

  TPendingRowsRef state_;
};

}  // namespace archive::detail

struct TSaveDicomData::TCall {
  TCall(TFileDicomDataset& dataset, TStream* source, std::int64_t startPos, std::string callingAE)
      : dataset(dataset), source(source), startPos(startPos), callingAE(std::move(callingAE)) {}

  TFileDicomDataset& dataset;
  TStream* source;
  std::int64_t startPos;
  std::string callingAE;
  bool changed = false;
  std::string studyUid;
  std::string url;       // folder of the file
  std::string fileName;  // within url
  bool seriesInserted = false;
  // The keys of the patient, study and series this call creates, held
  // from before it looks for them until its rows are committed.
  TKeyHolds::THold keys;
  // Every row of the object, written at once after the file.
  std::unique_ptr<TWriteUnit> unit;
  // A known patient's row as the unit rewrites it, when it gains a study.
  std::unique_ptr<TPacsDatasetDBMap> patientMap;
  std::unique_ptr<TRepDataset> patientRow;
  archive::detail::TInstanceClaim claim;
  // The study and the series shared from before they are looked up until
  // the rows are committed, so that the remover of old series leaves the
  // series alone and a move or delete of the study waits for the rows.
  TSharedKeys::TShare studyShare;
  TSharedKeys::TShare seriesShare;
  // The file the received bytes make behind a fresh head, with its digest,
  // made meanwhile; used when the object is stored unchanged under the
  // identity it was made for.
  std::unique_ptr<archive::detail::TEarlyFile> early;
  std::string earlyClassUid;
  std::string earlyInstanceUid;
  TTransferSyntax earlySyntax{};
  TRedoEntry redo;
  // The ticket of the redo record that names the stored file; 0 without.
  std::uint64_t redoTicket = 0;
  // The file is under its final name: a failure from here on removes it.
  bool placed = false;
  // The redo record naming the placed file was written before it was named.
  bool recordedEarly = false;
  // The placed file's size and the digest its row holds (empty: none).
  std::int64_t placedSize = -1;
  std::string placedHash;
  // The instance row holds the size.
  bool sizeInRow = true;
  // The map whose rows the unit writes.
  std::unique_ptr<TPacsDatasetDBMap> map;
  std::int64_t fileSize = -1;
  // The rows, keys, claim and records went to a TPendingStore: this call
  // no longer undoes anything.
  bool handedOver = false;
  bool studyInserted = false;
  bool patientInserted = false;
  // The patient, study and series this call creates, entered while their
  // rows wait for the committer.
  archive::detail::TPendingRowsEntry createdPatient;
  archive::detail::TPendingRowsEntry createdStudy;
  archive::detail::TPendingRowsEntry createdSeries;
  // The pending rows this call files its object under, and which; null:
  // none.
  archive::detail::TPendingRowsRef filedUnder;
  archive::detail::TPendingLevel filedLevel = archive::detail::TPendingLevel::kNone;
};

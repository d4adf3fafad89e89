#pragma once

#include <functional>
#include <memory>
#include <string>

#include "archive/detail/ChangeRecordFile.h"
#include "dicom/data/PatientID.h"

class TBufferedEventLog;
class TDBInterface;
class TDicomDataset;
class TFileDicomDataset;
class TStorageControler;

/// A change of a patient made of many steps that must end whole, written
/// down before it begins so that the next start finishes it when the
/// process did not: the files of a patient rewritten one by one after its
/// row changed (kFiles), or the split of the patients that one shared
/// patient ID joined (kIDFix), which moves their studies one by one.
struct TPatientChange {
  enum class TKind { kFiles, kIDFix };
  TKind kind = TKind::kFiles;
  /// kFiles: the patient whose files take the values of its row. kIDFix:
  /// the patient the shared ID joined.
  std::string serverPatId;
  /// kFiles: the SHA-256 (hex) of the patient's record ("dicomdataset") as
  /// the change writes it into the row: a row that holds another record
  /// never got this one, and no file was rewritten for it.
  std::string recordDigest;
  /// kIDFix: the shared pair.
  TDICOMPatID sharedId;
};

/// The on-disk record of a patient change under way, in the change folder
/// of the store (TStorageControler::ChangeFolder) beside the records of
/// series changes, locked by this process while the object lives so that
/// no other process finishes it meanwhile. Done removes it; a change that
/// never reached Done (a kill) leaves it for the next start. Movable, one
/// thread.
class TPatientChangeRecord {
 public:
  TPatientChangeRecord() = default;
  TPatientChangeRecord(TPatientChangeRecord&&) noexcept = default;
  TPatientChangeRecord& operator=(TPatientChangeRecord&&) noexcept = default;
  ~TPatientChangeRecord() = default;

  /// Writes the record and puts it on stable storage before it answers.
  /// False when it could not be written: the change must not begin. A
  /// store without change folder (or no store) keeps no record, and true
  /// is answered.
  bool Begin(TStorageControler* storage, const TPatientChange& change);
  /// The change ended (whatever its outcome): the record goes.
  void Done();

 private:
  archive::detail::TChangeRecordFile file_;
};

/// The text of a record and back; Parse answers false for text that is no
/// record.
std::string FormatPatientChange(const TPatientChange& change);
bool ParsePatientChange(const std::string& text, TPatientChange& change);

/// Hands each record of `kind` that a process that ended left in the
/// store's change folder to `finish`, in the order the changes began. A
/// record goes when `finish` answers true; one it answers false for, or
/// raises on (logged), stays for the next start. A record that reads as
/// none goes with a Warning.
void FinishLeftPatientChanges(TStorageControler& storage, TPatientChange::TKind kind,
                              const std::function<bool(const TPatientChange&)>& finish,
                              TBufferedEventLog* log);

/// The values a patient's record (as its row stores it) puts into the
/// patient's files: its elements as UTF-8, without the marks of the row
/// (server patient ID, Other Patient IDs Sequence) and empty elements.
std::unique_ptr<TDicomDataset> PatientFileValues(const TDicomDataset& record);

/// Puts the values (PatientFileValues) into a loaded file: into the file's
/// character set when that holds every value, else the file becomes
/// UTF-8, so that no character turns into "?". The file's Other Patient
/// IDs Sequence goes.
void ApplyPatientFileValues(TFileDicomDataset& file, const TDicomDataset& values);

/// Finishes the rewrites of patients' files (kFiles) that processes that
/// ended left: a patient whose row holds the record of the change gets
/// every file rewritten that does not hold its values or whose row's size
/// or digest does not describe it (a kill between a file's replacement
/// and its row's update); a patient whose row holds another record never
/// got the change, and its record just goes. One Info line per change.
void FinishPatientFileChanges(TDBInterface& db, TStorageControler& storage, TBufferedEventLog* log);

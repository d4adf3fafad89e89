#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/StoreOptions.h"
#include "archive/detail/ChangeRecordFile.h"

class TBufferedEventLog;
class TDBInterface;
class TDicomDataset;
class TFileDicomDataset;
class TSaveDicomData;
class TStorageControler;

/// A change of stored series made of many steps (files moved, rows deleted
/// one by one, copies stored one by one, files rewritten one by one) that
/// must end whole: what a delete, a move to another patient or an edit is
/// about to do, written down before it begins so that the next start can
/// finish it when the process did not (FinishSeriesChanges).
struct TSeriesChange {
  enum class TKind { kDelete, kMove, kEdit };
  /// One series of the change.
  struct TSeries {
    std::string uid;
    std::string urlPath;  // its folder when the change began
    std::string newUid;   // a move: the series UID of the copies
    std::string aeTitle;  // a move: the calling AE title the copies are stored with
  };
  /// One value an edit sets: its attribute and the value as DICOM text
  /// (a date "YYYYMMDD", a time "HHMMSS").
  struct TEditValue {
    std::uint32_t tag = 0;
    std::string text;
  };

  TKind kind = TKind::kDelete;
  /// The study the series are in; its row goes once no series names it.
  std::string studyUid;
  /// A delete: rows go even when a folder cannot be moved to DELETE.
  bool force = false;
  /// A delete of old data: the patient (its server patient ID) that goes
  /// with its data once no row keeps it (DeletePatientWithoutData).
  std::string dropPatient;
  /// A move: the destination patient (its server patient ID) and study.
  std::string destServerPatId;
  std::string destStudyUid;
  /// The series of the change. An edit: the series whose files it
  /// rewrites (a series edit names its one series), none for every series
  /// of the study.
  std::vector<TSeries> series;
  /// An edit: true when it changes the study row, false for the row of its
  /// one series; and the values it sets.
  bool editsStudy = false;
  std::vector<TEditValue> values;
};

/// The on-disk record of a change under way, in the change folder of the
/// store (TStorageControler::ChangeFolder), locked by this process while
/// the object lives so that no other process finishes it meanwhile. The
/// record is removed by Done; a record whose change did not reach Done (a
/// kill, an exception) stays for the next start. Movable, one thread.
class TSeriesChangeRecord {
 public:
  TSeriesChangeRecord() = default;
  TSeriesChangeRecord(TSeriesChangeRecord&&) noexcept = default;
  TSeriesChangeRecord& operator=(TSeriesChangeRecord&&) noexcept = default;
  ~TSeriesChangeRecord() = default;

  /// Writes the record and puts it on stable storage before it answers.
  /// False when it could not be written: the change must not begin. A
  /// store without change folder (or no store) keeps no record, and true
  /// is answered.
  bool Begin(TStorageControler* storage, const TSeriesChange& change);
  /// The change ended (whatever its outcome): the record goes.
  void Done();

 private:
  archive::detail::TChangeRecordFile file_;
};

/// The text of a record and back; Parse answers false for text that is no
/// record.
std::string FormatSeriesChange(const TSeriesChange& change);
bool ParseSeriesChange(const std::string& text, TSeriesChange& change);

/// The SOP Instance UID of the copy of `sourceSopUid` in the series
/// `newSeriesUid`: the same pair always gives the same UID, so that a move
/// finished after a kill finds the copies already stored and stores no
/// second one.
std::string CopySOPInstanceUID(const std::string& newSeriesUid, const std::string& sourceSopUid);

/// Moves the series folder into the DELETE folder of its store and, when
/// moved (or gone already) or forced, deletes every instance row and the
/// series row. True when the rows are gone. Lines go to `log` (may be
/// nullptr) after `tag`.
bool DeleteSeriesToDeletedFolder(TDBInterface& db, TStorageControler* storage, const std::string& seriesId,
                                 const std::string& seriesUid, const std::string& folderUrl, bool force,
                                 TBufferedEventLog* log, const std::string& tag);

/// Deletes the study row once no series row names the study; true when
/// it went.
bool DeleteStudyRowWithoutSeries(TDBInterface& db, const std::string& studyUid);

/// The tables whose rows name a patient (SERVERPATID) that must stay while
/// they do: a patient that none of them names has no data left.
const std::vector<std::string>& PatientKeeperTables();

/// Deletes the patient with its identifiers unless a row of a table of
/// PatientKeeperTables that the database knows names it. Checked and
/// deleted under the hold of the patient's row key, which the storing path
/// holds while it files a study under the patient; the calling thread
/// holds no other key. True when it went.
bool DeletePatientWithoutData(TDBInterface& db, const std::string& serverPatId);

/// Stores a copy of every instance of the series `seriesUid` through the
/// storing path, under the destination patient (its answered record) and
/// study, in the series `newSeriesUid`, each with CopySOPInstanceUID. A copy
/// filed into a study the archive holds takes the study-level attributes of
/// one of that study's stored objects. A copy already stored is not stored
/// again. `copied` (may be empty) is called
/// after each copy stored. True when every instance has its copy.
bool CopySeriesToPatient(TDBInterface& db, TStorageControler& storage, TDicomDataset& destPatient,
                         const std::string& seriesUid, const std::string& newSeriesUid,
                         const std::string& destStudyUid, const std::string& callingAETitle,
                         const TStoreOptions& options, TBufferedEventLog* log, const std::string& tag,
                         const std::function<void(const TSaveDicomData&)>& copied = {});

/// Deletes the copies a move stored in the series `newSeriesUid` (rows, and
/// the folder into DELETE), and the destination study's row when no series
/// is left in it: a series whose copies cannot all be stored stays where it
/// was and nowhere else.
void DropSeriesCopies(TDBInterface& db, TStorageControler& storage, const std::string& newSeriesUid,
                      const std::string& destStudyUid, TBufferedEventLog* log, const std::string& tag);

/// Puts the values of an edit into a loaded instance file. A file whose
/// character sets cannot hold a value is made UTF-8 first, so that no value
/// is written as "?".
void ApplyEditValues(TFileDicomDataset& dataset, const std::vector<TSeriesChange::TEditValue>& values);

/// Finishes the changes whose records processes that ended left in the
/// store's change folder, before anything stores or reads: a delete rolls
/// forward (every listed series loses its folder and rows, and a patient
/// it drops goes once nothing keeps it); a move rolls
/// forward too (the missing copies of each listed series are stored, then
/// the source series is deleted), except for a series whose copies cannot
/// all be stored: its copies are deleted and the source stays. An edit
/// whose row holds its values rolls forward (every file of its series that
/// does not hold them, or whose row's size or digest does not match it, is
/// rewritten); an edit whose row does not hold them never reached its row,
/// and no file was rewritten: its record just goes. A study
/// without series loses its row. A record that cannot be dealt with (the
/// database fails) stays for the next start. One Info line per change.
void FinishSeriesChanges(TDBInterface& db, TStorageControler& storage, const TStoreOptions& options,
                         TBufferedEventLog* log);

#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/KeyHolds.h"
#include "dicom/data/PatientID.h"

class TBaseDataset;
class TDBInterface;
class TRepDataset;
class TWriteUnit;

/// The writer of patients outside the storing path: the patient pages, the
/// patient tools and the HL7 patient events. Each call writes one unit of
/// work (one transaction: all its rows or none): the patient row, its
/// patient-ID map rows, and the further rows the caller adds to the same
/// unit (an invitation, a visit).
///
/// The caller holds the patient's keys (TDBInterface::HoldKeys with
/// PatientHoldKey of each ID pair it looks up or adds, and PatientRowHoldKey
/// of a row it rewrites, moves rows to or from, or deletes) from before its
/// checks until the call returns, as the storing path does; Hold gives that
/// hold for the usual look-up. A rewrite keeps the relation counts as
/// stored (the database's triggers keep them); the calls that move studies
/// between patients count the patients anew in the same unit.
///
/// Any number of stores may work at once, on any threads. Database errors
/// raise; a unit the database refuses answers false.
class TPatientStore {
 public:
  /// Further writes of the same unit; gets the unit and the patient's ID.
  using TMoreRows = std::function<void(TWriteUnit& unit, const std::string& serverPatId)>;

  explicit TPatientStore(TDBInterface& db) : db_(db) {}

  /// Holds `keys` with the row key of the patient that `find` answers
  /// under them: looked up, held, and looked up again until it stands;
  /// `serverPatId` is the answer (empty: none found). No keys and no
  /// patient: an empty hold.
  [[nodiscard]] static TKeyHolds::THold Hold(TDBInterface& db, const std::vector<std::string>& keys,
                                             const std::function<std::string()>& find,
                                             std::string& serverPatId);

  /// Inserts the patient row with a map row for each of its ID pairs and
  /// the rows of `more`. The row's own Patient ID is one of the pairs: a
  /// row without one takes the first pair's, and a row's own that `ids`
  /// lack is mapped too. A row without a 40-character ID gets a new one
  /// first, so that the map rows and `more` name it. Answers the patient's
  /// ID; empty when nothing reached the local database.
  std::string InsertPatient(TRepDataset& row, const TArrayOfPatientID& ids, const TMoreRows& more = {});

  /// InsertPatient for pairs that the patient `from` carried until now (a
  /// patient split off another): in the same unit, `from` loses its map
  /// row of each pair. `taken`, when given, receives the number of map
  /// rows it lost.
  std::string InsertPatientTakingIDs(TRepDataset& row, const TArrayOfPatientID& ids, const std::string& from,
                                     std::size_t* taken = nullptr);

  /// Rewrites the patient row (its ID in item 0), keeping its counts, adds
  /// map rows for the pairs in `ids` not yet recorded for it and, with
  /// `dropOtherIds`, deletes the map rows of pairs it no longer carries.
  /// Given `ids`, the row's own Patient ID is kept among them as
  /// InsertPatient keeps it. The rows of `more` are written in the same
  /// unit.
  bool UpdatePatient(TRepDataset& row, const TArrayOfPatientID& ids = {}, bool dropOtherIds = false,
                     const TMoreRows& more = {});

  /// Records the pairs not yet recorded for the patient.
  bool AddIDs(const std::string& serverPatId, const TArrayOfPatientID& ids);

  /// Deletes the patient row, every map row of the patient, and the rows
  /// of `more`. The row must exist no longer or be named by no other row:
  /// the caller checks that.
  bool DeletePatient(const std::string& serverPatId, const TMoreRows& more = {});

  /// Moves the study (row ID) to another patient, keeping the study's
  /// counts; the patient it leaves and the one it joins are counted anew in
  /// the same unit.
  bool MoveStudy(const std::string& studyRowId, const std::string& serverPatId);

  /// Counts the patient's studies, series and instances anew into its row,
  /// in a transaction of its own, to repair counts an interrupted writer of
  /// an older release left behind its rows. The caller holds the patient's
  /// row key (PatientRowHoldKey).
  void RecountHeld(const std::string& serverPatId);

  /// How the map rows of the patient that goes reach the survivor.
  enum class TMapMove {
    /// Each row is repointed to the survivor, unless the survivor has a row
    /// with its patient ID (any issuer): then it is deleted.
    Repoint,
    /// Every row is deleted; the survivor's `IntoIDs` name the pairs.
    Replace
  };
  /// The merge of one patient (`From`) into another (`Into`).
  struct TMerge {
    std::string Into;
    /// Empty: no patient row goes, only `IntoRow` and `IntoIDs` are written.
    std::string From;
    /// The survivor's row as it is rewritten (counts kept); not owned.
    TRepDataset* IntoRow = nullptr;
    /// Pairs recorded for the survivor when not yet recorded.
    TArrayOfPatientID IntoIDs;
    /// The tables whose rows naming `From` in SERVERPATID move to `Into`,
    /// in order ("study" keeps its counts).
    std::vector<std::string> Tables;
    TMapMove Maps = TMapMove::Repoint;
  };
  /// Writes the merge in one unit: the rows of `Tables`, the map rows, the
  /// survivor's row, the delete of `From`'s row and the survivor's counts
  /// counted anew. The caller holds both patients' rows and pairs.
  bool MergePatients(const TMerge& merge);

  /// Every table besides the patient-ID map whose rows name a patient row
  /// in SERVERPATID, studies first: what a merge moves to the survivor and
  /// what must not point at a patient row that goes. One list for every
  /// writer that merges or removes patients, so that none forgets a table.
  static const std::vector<std::string>& ReferenceTables();

  /// Puts in step with its map each patient row whose own Patient ID is
  /// none of its mapped identifiers (under any issuer), as an abnormal-ID
  /// fix before the rows kept them in step left its new patients: their row
  /// and record still name the shared ID, which an edit of the record would
  /// map to them again. The row takes the first identifier the queries
  /// answer as its own, and its record those identifiers (SetPatientIDs);
  /// the map is left as it is. Each patient is written as a rewrite of its
  /// row (replicated, counts kept) under its row's hold, and logged. One
  /// query when no row needs it; answers the number of patients written.
  /// Runs once per archive: once every row is in step, the archive keeps
  /// that in its local storage (TDBInterface::SetLocalTime) and later calls
  /// answer 0 after one look-up, whatever the number of patients.
  std::size_t PutOwnIDsInStep();

  /// Names `id` the patient row's own Patient ID and issuer (the issuer
  /// unset when empty).
  static void SetOwnID(TBaseDataset& row, const TDICOMPatID& id);

  /// True for the patient tables: patients and the patient-ID map (any
  /// case).
  static bool IsPatientTable(std::string_view table);

  /// One row of a patient table (IsPatientTable) written exactly as given,
  /// for the writers of rows of any table: no identifier is added or
  /// dropped and no count kept. Unlike the calls above, each takes its
  /// hold itself: the row key of the patient (a patient row's ID, a map
  /// row's SERVERPATID) and the key of the ID pair a map row carries, as
  /// stored and as written. False when the database refused the unit; an
  /// update or delete of a row that does not exist is refused. Raises on a
  /// database error.
  bool InsertRow(std::string_view table, TRepDataset& row);
  bool UpdateRow(std::string_view table, TRepDataset& row);
  bool DeleteRow(std::string_view table, const std::string& id);

  /// Holds the keys that `find` answers under them: looked up, held, and
  /// looked up again until every key found is held. No keys: an empty
  /// hold.
  [[nodiscard]] static TKeyHolds::THold HoldFound(TDBInterface& db,
                                                  const std::function<std::set<std::string>()>& find);

 private:
  TDBInterface& db_;
};

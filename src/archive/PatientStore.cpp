#include "archive/PatientStore.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <set>

#include "archive/DatasetDBMap.h"
#include "archive/DicomDBQuery.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DicomDataset.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"

using archive::detail::Column;
using archive::detail::RowText;
using archive::detail::SetDatasetBlob;

namespace {

constexpr int kMaxRows = TDBInterface::kMaxRows;
constexpr std::size_t kRowIdLength = 40;

// The counts of a study row, kept by its triggers as the patient's are.
const std::vector<std::string>& StudyCountColumns() {
  static const std::vector<std::string> columns = {"dcm201206", "dcm201208"};
  return columns;
}

// The hold keys of a row of a patient table: its patient's row key and,
// for a map row, the key of its ID pair.
void AddRowKeys(std::string_view table, const TBaseDataset& row, std::set<std::string>& keys) {
  if (platform::UpperAscii(table) == "PATIENTS") {
    const std::string id = RowText(row, 0);
    if (!id.empty()) keys.insert(PatientRowHoldKey(id));
    return;
  }
  const std::string serverPatId = RowText(row, "serverpatid");
  if (!serverPatId.empty()) keys.insert(PatientRowHoldKey(serverPatId));
  keys.insert(PatientHoldKey({RowText(row, "dicomhl7patientid"), RowText(row, "dicomhl7issuer")}));
}

// The pairs of a patient written with `ids`: its row's own Patient ID
// among them, so that every reader finds and answers the patient by it. A
// row without one takes the first pair's.
TArrayOfPatientID WithOwnID(TBaseDataset& row, const TArrayOfPatientID& ids) {
  TArrayOfPatientID all = ids;
  if (row.FindItem("dcm100020") == nullptr) return all;
  const TDICOMPatID own{std::string(platform::Trim(RowText(row, "dcm100020"))),
                        std::string(platform::Trim(RowText(row, "dcm100021")))};
  if (own.PatientID.empty()) {
    if (!all.empty()) TPatientStore::SetOwnID(row, all.front());
    return all;
  }
  const bool mapped = std::any_of(all.begin(), all.end(), [&](const TDICOMPatID& id) {
    return id.PatientID == own.PatientID && id.IssuerOfPatientID == own.IssuerOfPatientID;
  });
  if (!mapped) all.insert(all.begin(), own);
  return all;
}

// The database's log, else the process log; nullptr without either.
TBufferedEventLog* LogOf(TDBInterface& db) {
  if (TBufferedEventLog* log = db.GetLog()) return log;
  try {
    return &GlobalLog();
  } catch (const Exception&) {
    return nullptr;
  }
}

}  // namespace

std::size_t TPatientStore::PutOwnIDsInStep() {
  // Every writer keeps the rows in step with the map, so once no row is
  // left out of step none is again: the archive remembers that, and later
  // starts do not read every patient row.
  static const std::string kDone = "patientownidsinstep";
  double doneAt = 0.0;
  if (db_.GetLocalTime(kDone, doneAt)) return 0;
  // Rows with map rows but none of them for the row's own Patient ID; a
  // row without a Patient ID is among them.
  static const std::string kOutOfStep =
      "select p.id from patients p where exists (select 1 from patientidmap m where m.serverpatid = p.id) "
      "and not exists (select 1 from patientidmap m where m.serverpatid = p.id and "
      "m.dicomhl7patientid = p.dcm100020)";
  std::unique_ptr<TBaseDataList> found = db_.OpenSQL(kOutOfStep, {}, kMaxRows);
  // More rows than one query answers: the next start goes on with them.
  bool allInStep = found && found->GetCount() < kMaxRows;
  std::size_t written = 0;
  for (int i = 0; found && i < found->GetCount(); ++i) {
    const std::string serverPatId = RowText(found->GetItem(i), 0);
    TKeyHolds::THold hold = db_.HoldKeys({PatientRowHoldKey(serverPatId)});
    std::unique_ptr<TRepDataset> row = db_.GetDatasetByID("patients", serverPatId);
    TAnsweredPatient answered = ReadAnsweredPatient(db_, serverPatId);
    if (!row || answered.ids.empty()) continue;
    const std::string was = RowText(*row, "dcm100020");
    const TDICOMPatID& own = answered.ids.front();
    // Read again under the hold: the row may have been put in step since.
    if (std::string(platform::Trim(was)) == own.PatientID) continue;
    SetOwnID(*row, own);
    // A row without a record keeps none: the map answers its identifiers.
    if (answered.record) {
      SetPatientIDs(*answered.record, answered.ids);
      SetDatasetBlob(*row, *answered.record);
    }
    if (!UpdatePatient(*row)) {
      if (TBufferedEventLog* log = LogOf(db_))
        log->Warning("[PatientStore] Unable to put the Patient ID of patient " + serverPatId +
                     " in step with its identifiers.");
      allInStep = false;
      continue;
    }
    if (TBufferedEventLog* log = LogOf(db_))
      log->Info("[PatientStore] Patient " + serverPatId + ": Patient ID \"" + was +
                "\", which none of its identifiers holds, replaced by \"" + own.PatientID + "\".");
    ++written;
  }
  if (allInStep) (void)db_.SetLocalTime(kDone, platform::NowUtcDayCount());
  return written;
}

void TPatientStore::SetOwnID(TBaseDataset& row, const TDICOMPatID& id) {
  Column(row, "dcm100020").SetAsString(id.PatientID);
  if (id.IssuerOfPatientID.empty()) {
    Column(row, "dcm100021").Clear();
  } else {
    Column(row, "dcm100021").SetAsString(id.IssuerOfPatientID);
  }
}

TKeyHolds::THold TPatientStore::Hold(TDBInterface& db, const std::vector<std::string>& keys,
                                     const std::function<std::string()>& find, std::string& serverPatId) {
  TKeyHolds::THold hold;
  for (;;) {
    const std::string found = find();
    if (!hold.Empty() && found == serverPatId) return hold;
    hold.Reset();
    serverPatId = found;
    std::vector<std::string> held = keys;
    if (!serverPatId.empty()) held.push_back(PatientRowHoldKey(serverPatId));
    if (held.empty()) return hold;
    hold = db.HoldKeys(std::move(held));
  }
}

std::string TPatientStore::InsertPatient(TRepDataset& row, const TArrayOfPatientID& ids,
                                         const TMoreRows& more) {
  // The ID is made before the unit, so that the map rows and the caller's
  // rows join it: the patient and what names it appear together or not at
  // all.
  std::string serverPatId = row.GetItem(0).GetAsString();
  if (serverPatId.size() != kRowIdLength) {
    serverPatId = db_.NewRowID();
    row.GetItem(0).SetAsString(serverPatId);
  }
  const TArrayOfPatientID all = WithOwnID(row, ids);
  TWriteUnit unit = db_.WriteUnit();
  unit.Insert("Patients", row);
  db_.AddPatientIDs(unit, serverPatId, all);
  if (more) more(unit, serverPatId);
  return unit.CommitLocally() ? serverPatId : std::string();
}

std::string TPatientStore::InsertPatientTakingIDs(TRepDataset& row, const TArrayOfPatientID& ids,
                                                  const std::string& from, std::size_t* taken) {
  std::unique_ptr<TBaseDataList> maps = db_.SelectByField("PATIENTIDMAP", "SERVERPATID", from, kMaxRows);
  std::vector<std::string> lost;
  for (const TDICOMPatID& id : ids) {
    for (int i = 0; maps && i < maps->GetCount(); ++i) {
      const TBaseDataset& map = maps->GetItem(i);
      if (RowText(map, "dicomhl7patientid") != id.PatientID ||
          RowText(map, "dicomhl7issuer") != id.IssuerOfPatientID)
        continue;
      const std::string mapRow = RowText(map, "id");
      if (std::find(lost.begin(), lost.end(), mapRow) == lost.end()) lost.push_back(mapRow);
      break;
    }
  }
  const std::string serverPatId = InsertPatient(row, ids, [&](TWriteUnit& unit, const std::string&) {
    for (const std::string& mapRow : lost) unit.Delete("PatientIDMap", mapRow);
  });
  if (taken != nullptr) *taken = serverPatId.empty() ? 0 : lost.size();
  return serverPatId;
}

bool TPatientStore::UpdatePatient(TRepDataset& row, const TArrayOfPatientID& given, bool dropOtherIds,
                                  const TMoreRows& more) {
  const std::string serverPatId = row.GetItem(0).GetAsString();
  // A rewrite without pairs keeps the map as it is: the row's column may
  // still name an identifier the patient gave up (an ID fixed before).
  const TArrayOfPatientID ids = given.empty() ? given : WithOwnID(row, given);
  TWriteUnit unit = db_.WriteUnit();
  // The relation counts belong to the storing path's triggers: a rewrite
  // never writes counts read earlier.
  unit.Update("Patients", row, PatientCountColumns());
  db_.AddPatientIDs(unit, serverPatId, ids);
  if (dropOtherIds) {
    std::unique_ptr<TBaseDataList> rows =
        db_.SelectByField("PATIENTIDMAP", "SERVERPATID", serverPatId, kMaxRows);
    for (int i = 0; rows && i < rows->GetCount(); ++i) {
      const TBaseDataset& mapRow = rows->GetItem(i);
      const std::string id = RowText(mapRow, "dicomhl7patientid");
      const std::string issuer = RowText(mapRow, "dicomhl7issuer");
      const bool kept = std::any_of(ids.begin(), ids.end(), [&](const TDICOMPatID& pair) {
        return pair.PatientID == id && pair.IssuerOfPatientID == issuer;
      });
      if (!kept) unit.Delete("PatientIDMap", RowText(mapRow, "id"));
    }
  }
  if (more) more(unit, serverPatId);
  return unit.CommitLocally();
}

bool TPatientStore::AddIDs(const std::string& serverPatId, const TArrayOfPatientID& ids) {
  TWriteUnit unit = db_.WriteUnit();
  db_.AddPatientIDs(unit, serverPatId, ids);
  return unit.Empty() || unit.CommitLocally();
}

bool TPatientStore::DeletePatient(const std::string& serverPatId, const TMoreRows& more) {
  TWriteUnit unit = db_.WriteUnit();
  // The identifiers go with the patient: a pair left mapped to a patient
  // that no longer exists would file what arrives for it under no one.
  std::unique_ptr<TBaseDataList> maps =
      db_.SelectByField("PATIENTIDMAP", "SERVERPATID", serverPatId, kMaxRows);
  for (int i = 0; maps && i < maps->GetCount(); ++i)
    unit.Delete("PatientIDMap", RowText(maps->GetItem(i), "id"));
  unit.Delete("Patients", serverPatId);
  if (more) more(unit, serverPatId);
  return unit.CommitLocally();
}

void TPatientStore::RecountHeld(const std::string& serverPatId) { db_.RecountPatient(serverPatId); }

bool TPatientStore::MoveStudy(const std::string& studyRowId, const std::string& serverPatId) {
  std::unique_ptr<TRepDataset> study = db_.GetDatasetByID("study", studyRowId);
  if (!study) return false;
  const std::string from = RowText(*study, "serverpatid");
  Column(*study, "serverpatid").SetAsString(serverPatId);
  TWriteUnit unit = db_.WriteUnit();
  unit.Update("Study", *study, StudyCountColumns());
  // A moved study fires no counting trigger: both patients are counted
  // anew in the commit that moves it, so no kill leaves them wrong.
  if (!from.empty() && from != serverPatId) unit.Recount("Patients", from);
  unit.Recount("Patients", serverPatId);
  return unit.CommitLocally();
}

bool TPatientStore::MergePatients(const TMerge& merge) {
  TWriteUnit unit = db_.WriteUnit();
  // The moved rows live until the unit is written.
  std::vector<std::unique_ptr<TRepDataset>> moved;
  if (!merge.From.empty()) {
    for (const std::string& table : merge.Tables) {
      // Every row, however many: the unit moves them all or none. The
      // table names are this server's own.
      std::vector<std::string> ids;
      db_.ForEachRow("select id from " + table + " where SERVERPATID = :0", {merge.From}, INT_MAX,
                     [&](const TBaseDataset& row) { ids.push_back(RowText(row, 0)); });
      const bool study = platform::LowerAscii(table) == "study";
      for (const std::string& id : ids) {
        std::unique_ptr<TRepDataset> row = db_.GetDatasetByID(table, id);
        if (!row) continue;
        Column(*row, "serverpatid").SetAsString(merge.Into);
        unit.Update(table, *row, study ? StudyCountColumns() : std::vector<std::string>{});
        moved.push_back(std::move(row));
      }
    }
    // A patient ID the survivor has, or gets from an earlier row of this
    // merge, is not mapped to it twice.
    std::set<std::string> repointed;
    std::unique_ptr<TBaseDataList> maps =
        db_.SelectByField("PATIENTIDMAP", "SERVERPATID", merge.From, kMaxRows);
    for (int i = 0; maps && i < maps->GetCount(); ++i) {
      const std::string id = RowText(maps->GetItem(i), "id");
      const std::string patientId = RowText(maps->GetItem(i), "dicomhl7patientid");
      if (merge.Maps == TMapMove::Replace || repointed.count(patientId) > 0 ||
          db_.RecordExists("PatientIDMap", {"SERVERPATID", "DICOMHL7PATIENTID"}, {merge.Into, patientId})) {
        unit.Delete("PatientIDMap", id);
      } else if (std::unique_ptr<TRepDataset> map = db_.GetDatasetByID("PatientIDMap", id)) {
        Column(*map, "serverpatid").SetAsString(merge.Into);
        unit.Update("PatientIDMap", *map);
        moved.push_back(std::move(map));
        repointed.insert(patientId);
      }
    }
  }
  if (merge.IntoRow != nullptr) unit.Update("Patients", *merge.IntoRow, PatientCountColumns());
  db_.AddPatientIDs(unit, merge.Into, merge.IntoIDs);
  if (!merge.From.empty()) unit.Delete("Patients", merge.From);
  // Moved studies fire no counting trigger: the survivor is counted anew
  // in the commit that moves them, so no kill leaves its counts behind
  // its rows.
  unit.Recount("Patients", merge.Into);
  return unit.CommitLocally();
}

const std::vector<std::string>& TPatientStore::ReferenceTables() {
  static const std::vector<std::string> tables = {
      "STUDY", "IMAGSERVREQU", "SERVICEPISOD",      "VISIT",     "GPPPS",
      "GPSPS", "MPPS",         "PATIENTINVITATION", "ACCESSLIST"};
  return tables;
}

bool TPatientStore::IsPatientTable(std::string_view table) {
  const std::string name = platform::UpperAscii(table);
  return name == "PATIENTS" || name == "PATIENTIDMAP";
}

bool TPatientStore::InsertRow(std::string_view table, TRepDataset& row) {
  TKeyHolds::THold hold = HoldFound(db_, [&] {
    std::set<std::string> keys;
    AddRowKeys(table, row, keys);
    return keys;
  });
  TWriteUnit unit = db_.WriteUnit();
  unit.Insert(table, row);
  return unit.CommitLocally();
}

bool TPatientStore::UpdateRow(std::string_view table, TRepDataset& row) {
  const std::string id = RowText(row, 0);
  TKeyHolds::THold hold = HoldFound(db_, [&] {
    std::set<std::string> keys;
    AddRowKeys(table, row, keys);
    if (std::unique_ptr<TRepDataset> stored = id.empty() ? nullptr : db_.GetDatasetByID(table, id))
      AddRowKeys(table, *stored, keys);
    return keys;
  });
  TWriteUnit unit = db_.WriteUnit();
  unit.Update(table, row);
  return unit.CommitLocally();
}

bool TPatientStore::DeleteRow(std::string_view table, const std::string& id) {
  std::unique_ptr<TRepDataset> stored;
  TKeyHolds::THold hold = HoldFound(db_, [&] {
    std::set<std::string> keys;
    stored = id.empty() ? nullptr : db_.GetDatasetByID(table, id);
    if (stored) AddRowKeys(table, *stored, keys);
    return keys;
  });
  // A unit passes over a row that is gone; a single delete refuses it.
  if (!stored) return false;
  TWriteUnit unit = db_.WriteUnit();
  unit.Delete(table, id);
  return unit.CommitLocally();
}

TKeyHolds::THold TPatientStore::HoldFound(TDBInterface& db,
                                          const std::function<std::set<std::string>()>& find) {
  TKeyHolds::THold hold;
  std::set<std::string> held;
  for (;;) {
    std::set<std::string> keys = find();
    if (std::includes(held.begin(), held.end(), keys.begin(), keys.end()) && (!hold.Empty() || keys.empty()))
      return hold;
    hold.Reset();
    hold = db.HoldKeys(std::vector<std::string>(keys.begin(), keys.end()));
    held = std::move(keys);
  }
}

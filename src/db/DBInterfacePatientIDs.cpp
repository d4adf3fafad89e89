// The patient-ID map: every (patient ID, issuer) pair a server patient is
// known under.
#include <algorithm>

#include "db/DBInterface.h"
#include "db/DicomServerDB.h"
#include "db/RowItems.h"

using archive::detail::Column;

namespace {

constexpr std::string_view kMapTable = "PATIENTIDMAP";
const std::string kPatientIdColumn = "dicomhl7patientid";
const std::string kIssuerColumn = "dicomhl7issuer";

// Separates the parts of a hold key; no identifier holds it.
constexpr char kKeySeparator = '\x1f';

}  // namespace

// The kind word at the front and the separator between the parts keep keys distinct: ID "12" with
// issuer "3" and ID "1" with issuer "23" would both read "123" if simply joined. An empty issuer
// leaves the key ending in a separator.
std::string PatientHoldKey(const TDICOMPatID& id) {
  return std::string("patient") + kKeySeparator + id.PatientID + kKeySeparator + id.IssuerOfPatientID;
}

// The prefix differs from the one in PatientHoldKey, so a server patient ID never gives the same
// key as an (ID, issuer) pair with the same text.
std::string PatientRowHoldKey(const std::string& serverPatId) {
  return std::string("patient-row") + kKeySeparator + serverPatId;
}

std::string PatientNameHoldKey(const std::string& name, const std::string& birthDate) {
  return std::string("patient-name") + kKeySeparator + name + kKeySeparator + birthDate;
}

std::string StudyHoldKey(const std::string& studyUid) {
  return std::string("study") + kKeySeparator + studyUid;
}

std::string SeriesHoldKey(const std::string& seriesUid) {
  return std::string("series") + kKeySeparator + seriesUid;
}

// Both columns take part in the lookup even when the issuer is empty; GetServerPatIDs drops the
// issuer column in that case.
bool TDBInterface::PatientIDExists(const std::string& patientId, const std::string& issuer) const {
  return LocalDB().RecordExists(kMapTable, {kPatientIdColumn, kIssuerColumn}, {patientId, issuer});
}

// Stops at the first pair found. An empty array gives false.
bool TDBInterface::AnyPatientIDExists(const TArrayOfPatientID& ids) const {
  for (const TDICOMPatID& id : ids) {
    if (PatientIDExists(id.PatientID, id.IssuerOfPatientID)) return true;
  }
  return false;
}

// An empty array gives true, as no pair is missing, so a caller that needs at least one identifier
// must check for that itself.
bool TDBInterface::AllPatientIDsExist(const TArrayOfPatientID& ids) const {
  for (const TDICOMPatID& id : ids) {
    if (!PatientIDExists(id.PatientID, id.IssuerOfPatientID)) return false;
  }
  return true;
}

// The issuer is left out of the search only when it is empty and exactIssuer is false; ID "77"
// without an issuer then matches a row of whatever issuer. With exactIssuer set, the empty issuer
// is part of the condition.
void TDBInterface::GetServerPatID(std::string& serverPatId, const std::string& patientId,
                                  const std::string& issuer, bool exactIssuer) const {
  serverPatId.clear();
  std::unique_ptr<TRepDataset> row =
      exactIssuer || !issuer.empty()
          ? LocalDB().SelectFirst(kMapTable, {kPatientIdColumn, kIssuerColumn}, {patientId, issuer}, {})
          : LocalDB().SelectFirst(kMapTable, {kPatientIdColumn}, {patientId}, {});
  // Without a matching row the text stays empty from the clear above, which is how FindServerPatID
  // tells that a pair is unknown.
  if (row) serverPatId = Column(*row, "serverpatid").GetAsString();
}

// The order of ids matters: the first pair that resolves decides the result and later pairs are
// not looked up, even if they belong to another server patient.
void TDBInterface::FindServerPatID(std::string& serverPatId, const TArrayOfPatientID& ids,
                                   bool exactIssuer) const {
  serverPatId.clear();
  for (const TDICOMPatID& id : ids) {
    GetServerPatID(serverPatId, id.PatientID, id.IssuerOfPatientID, exactIssuer);
    if (!serverPatId.empty()) return;
  }
}

// Collects the matches of all pairs, in the order of ids. Repeats are kept, so a server patient
// known under two of the pairs appears twice.
std::vector<std::string> TDBInterface::GetServerPatIDs(const TArrayOfPatientID& ids) const {
  std::vector<std::string> found;
  // Each pair reads at most what is still missing, so a long array of
  // identifiers cannot grow the list beyond kMaxRows.
  for (const TDICOMPatID& id : ids) {
    const int room = kMaxRows - static_cast<int>(found.size());
    if (room <= 0) break;
    std::unique_ptr<TBaseDataList> rows =
        id.IssuerOfPatientID.empty()
            ? LocalDB().SelectWhere(kMapTable, {kPatientIdColumn}, {id.PatientID}, room, {})
            : LocalDB().SelectWhere(kMapTable, {kPatientIdColumn, kIssuerColumn},
                                    {id.PatientID, id.IssuerOfPatientID}, room, {});
    for (int i = 0; i < rows->GetCount(); ++i)
      found.push_back(Column(rows->GetItem(i), "serverpatid").GetAsString());
  }
  return found;
}

// The reverse of GetServerPatIDs: from one server patient to its pairs, at most kMaxRows of them.
// Earlier contents of ids are lost even when nothing is found.
void TDBInterface::GetMappedPatientIDs(TArrayOfPatientID& ids, const std::string& serverPatId) const {
  ids.clear();
  std::unique_ptr<TBaseDataList> rows =
      LocalDB().SelectByField(kMapTable, "serverpatid", serverPatId, kMaxRows, {});
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    TDICOMPatID id;
    id.PatientID = Column(row, kPatientIdColumn).GetAsString();
    // An unset (NULL) issuer reads as the empty text.
    id.IssuerOfPatientID = Column(row, kIssuerColumn).GetAsString();
    ids.push_back(std::move(id));
  }
}

void TDBInterface::AddPatientIDs(const std::string& serverPatId, const TArrayOfPatientID& ids) {
  // Created at the first pair that needs writing and reused for the later ones, so no dataset is
  // made when all pairs are already recorded.
  std::unique_ptr<TRepDataset> row;
  for (const TDICOMPatID& id : ids) {
    if (LocalDB().RecordExists(kMapTable, {"serverpatid", kPatientIdColumn, kIssuerColumn},
                               {serverPatId, id.PatientID, id.IssuerOfPatientID})) {
      continue;
    }
    if (!row) {
      row = Front().NewDataset(kMapTable);
      if (!row) {
        Log(etError, "Unable to find database table PATIENTIDMAP");
        return;
      }
    }
    // The issuer is set below only when it is not empty. Without this reset, a pair ("5", "") that
    // follows ("4", "A") would be stored with issuer "A".
    row->ClearValues();
    Column(*row, "serverpatid").SetAsString(serverPatId);
    Column(*row, kPatientIdColumn).SetAsString(id.PatientID);
    if (!id.IssuerOfPatientID.empty()) Column(*row, kIssuerColumn).SetAsString(id.IssuerOfPatientID);
    // A pair that fails stays unrecorded; the front has logged why.
    (void)InsertDataset(kMapTable, *row);
  }
}

void TDBInterface::AddPatientIDs(TWriteUnit& unit, const std::string& serverPatId,
                                 const TArrayOfPatientID& ids) {
  // Remembers the pairs handed to the unit in this call, so a pair listed twice in ids gives one
  // row without relying on the table check to see rows the unit still holds. The pointers refer
  // into ids, which outlives them.
  std::vector<const TDICOMPatID*> added;
  for (const TDICOMPatID& id : ids) {
    const bool repeated = std::any_of(added.begin(), added.end(), [&](const TDICOMPatID* other) {
      return other->PatientID == id.PatientID && other->IssuerOfPatientID == id.IssuerOfPatientID;
    });
    if (repeated || LocalDB().RecordExists(kMapTable, {"serverpatid", kPatientIdColumn, kIssuerColumn},
                                           {serverPatId, id.PatientID, id.IssuerOfPatientID})) {
      continue;
    }
    std::unique_ptr<TRepDataset> row = Front().NewDataset(kMapTable);
    // Throws where the other overload logs and returns, so the caller cannot mistake an incomplete
    // unit for a complete one.
    if (!row) throw ELocalDBException("Unable to find database table PATIENTIDMAP");
    Column(*row, "serverpatid").SetAsString(serverPatId);
    Column(*row, kPatientIdColumn).SetAsString(id.PatientID);
    if (!id.IssuerOfPatientID.empty()) Column(*row, kIssuerColumn).SetAsString(id.IssuerOfPatientID);
    // The unit takes ownership of the row, which is why each pair needs a new dataset here instead
    // of a reused one.
    unit.Insert(kMapTable, std::move(row));
    added.push_back(&id);
  }
}

// Reads the rows first, then deletes them one by one by the ID in their first item. A row that
// cannot be deleted does not stop the loop, and one call handles at most kMaxRows rows.
void TDBInterface::DeletePatientIDs(const std::string& serverPatId) {
  std::unique_ptr<TBaseDataList> rows =
      LocalDB().SelectWhere(kMapTable, {"serverpatid"}, {serverPatId}, kMaxRows, {});
  for (int i = 0; i < rows->GetCount(); ++i)
    (void)DeleteDataset(kMapTable, rows->GetItem(i).GetItem(0).GetAsString());
}

/*
 * Answers how many rows still refer to a server patient. PatientReferences adds up the counts over
 * the reference tables and the ID map, and uses MapRowOf to leave one ID pair out. Both only read.
 */
#include "web/tools/detail/PatientRepair.h"

#include <memory>

#include "archive/PatientStore.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"

namespace webtools::detail {

std::string MapRowOf(TDBInterface& db, const std::string& serverPatId, const TDICOMPatID& id) {
  std::unique_ptr<TBaseDataList> rows;
  // In SQL a comparison with null is never true, so the null issuer needs a statement of its own.
  if (id.IssuerOfPatientID.empty()) {
    rows = db.OpenSQL(
        "select id from PatientIDMap where serverpatid = :0 and dicomhl7patientid = :1 and dicomhl7issuer is "
        "null",
        {serverPatId, id.PatientID}, 1);
  } else {
    rows = db.OpenSQL(
        "select id from PatientIDMap where serverpatid = :0 and dicomhl7patientid = :1 and dicomhl7issuer = "
        ":2",
        {serverPatId, id.PatientID, id.IssuerOfPatientID}, 1);
  }
  return rows->GetCount() > 0 ? archive::detail::RowText(rows->GetItem(0), 0) : std::string();
}

namespace {

std::int64_t CountOf(TDBInterface& db, const std::string& sql, const std::vector<std::string>& params) {
  std::unique_ptr<TBaseDataList> rows = db.OpenSQL(sql, params, 1);
  return rows->GetCount() > 0 ? rows->GetItem(0).GetItem(0).GetAsInteger() : 0;
}

}  // namespace

std::int64_t PatientReferences(TDBInterface& db, const std::string& serverPatId, const TDICOMPatID* except) {
  std::int64_t count = 0;
  for (const std::string& table : TPatientStore::ReferenceTables()) {
    if (table == "ACCESSLIST") continue;
    // A table name cannot be a query parameter, so it is joined into the text; the patient's ID
    // stays a parameter.
    count += CountOf(db, "select count(*) from " + table + " where SERVERPATID = :0", {serverPatId});
  }
  std::int64_t maps = CountOf(db, "select count(*) from PatientIDMap where SERVERPATID = :0", {serverPatId});
  // Subtracted only if the pair really has a row: three map rows count as 2 with a matching pair
  // and as 3 otherwise.
  if (except != nullptr && !MapRowOf(db, serverPatId, *except).empty()) --maps;
  return count + maps;
}

}  // namespace webtools::detail

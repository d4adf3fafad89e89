// The relation counts of patient, study and series rows, recounted from the
// rows themselves.
#include <mutex>
#include <string>

#include "db/LocalDatabase.h"
#include "db/detail/PairLease.h"

using archive::detail::TPairLease;

namespace {

// Counted as the counting triggers count: a series belongs to the study
// with its Study Instance UID, a study to the patient its SERVERPATID
// names, an instance to the series with its Series Instance UID.
const std::string kPatientCounts =
    "UPDATE PATIENTS P SET "
    "DCM201200 = (SELECT COUNT(*) FROM STUDY ST WHERE ST.SERVERPATID = P.ID), "
    "DCM201202 = (SELECT COUNT(*) FROM DICOMSERIES SE JOIN STUDY ST ON (ST.DCM20000D = SE.DCM20000D) "
    "WHERE ST.SERVERPATID = P.ID), "
    "DCM201204 = (SELECT COUNT(*) FROM DICOMINSTAN I JOIN DICOMSERIES SE ON (SE.DCM20000E = I.DCM20000E) "
    "JOIN STUDY ST ON (ST.DCM20000D = SE.DCM20000D) WHERE ST.SERVERPATID = P.ID) ";
const std::string kStudyCounts =
    "UPDATE STUDY ST SET "
    "DCM201206 = (SELECT COUNT(*) FROM DICOMSERIES SE WHERE SE.DCM20000D = ST.DCM20000D), "
    "DCM201208 = (SELECT COUNT(*) FROM DICOMINSTAN I JOIN DICOMSERIES SE ON (SE.DCM20000E = I.DCM20000E) "
    "WHERE SE.DCM20000D = ST.DCM20000D) ";

const std::string kRecountPatient = kPatientCounts + "WHERE P.ID = :KEY";
const std::string kRecountStudy = kStudyCounts + "WHERE ST.DCM20000D = :KEY";
const std::string kRecountPatientsOfStudy =
    kPatientCounts + "WHERE P.ID IN (SELECT ST.SERVERPATID FROM STUDY ST WHERE ST.DCM20000D = :KEY)";
const std::string kRecountSeries =
    "UPDATE DICOMSERIES SE SET DCM201209 = (SELECT COUNT(*) FROM DICOMINSTAN I WHERE I.DCM20000E = "
    "SE.DCM20000E) WHERE SE.DCM20000E = :KEY";
const std::string kRecountStudiesOfSeries =
    kStudyCounts +
    "WHERE ST.DCM20000D IN (SELECT SE.DCM20000D FROM DICOMSERIES SE WHERE SE.DCM20000E = :KEY)";
const std::string kRecountPatientsOfSeries =
    kPatientCounts +
    "WHERE P.ID IN (SELECT ST.SERVERPATID FROM STUDY ST JOIN DICOMSERIES SE ON (SE.DCM20000D = ST.DCM20000D) "
    "WHERE SE.DCM20000E = :KEY)";

}  // namespace

std::vector<const std::string*> TCustomLocalDatabase::RecountStatements(const std::string& table) {
  if (table == "DICOMSERIES") return {&kRecountSeries, &kRecountStudiesOfSeries, &kRecountPatientsOfSeries};
  if (table == "STUDY") return {&kRecountStudy, &kRecountPatientsOfStudy};
  if (table == "PATIENTS") return {&kRecountPatient};
  return {};
}

bool TCustomLocalDatabase::RecountPatient(const std::string& serverPatId) {
  TActiveScope scope(*this);
  if (!scope.Active()) return false;
  TPairLease lease(pool_);
  // The counting writes of this process hold the lock from their statement
  // to their commit, so the counts read here include every committed one
  // and none is written between the count and the update.
  std::scoped_lock countLock(countLock_);
  TSqlQuery& query = lease.Query();
  TSqlTransaction& transaction = lease.Transaction();
  try {
    transaction.Start();
    query.SetSQL(kRecountPatient);
    query.ParamByName("KEY").SetString(serverPatId);
    query.ExecSQL();
    transaction.Commit();
    lease.Done();
    return true;
  } catch (const std::exception& e) {
    query.Close();
    transaction.RollbackQuietly();
    throw ELocalDBException(std::string("Unable to recount the patient's studies, series and instances. ") +
                            e.what());
  }
}

// The relation counts of patient rows, recounted from the rows themselves.
#include <mutex>
#include <string>

#include "db/LocalDatabase.h"
#include "db/detail/PairLease.h"

using archive::detail::TPairLease;

namespace {

// Counted as the counting triggers count: a series belongs to the patient
// of its study (found by Study Instance UID), an instance to the patient of
// its series' study.
constexpr const char* kRecountPatient =
    "UPDATE PATIENTS SET "
    "DCM201200 = (SELECT COUNT(*) FROM STUDY ST WHERE ST.SERVERPATID = :PATID), "
    "DCM201202 = (SELECT COUNT(*) FROM DICOMSERIES SE JOIN STUDY ST ON (ST.DCM20000D = SE.DCM20000D) "
    "WHERE ST.SERVERPATID = :PATID), "
    "DCM201204 = (SELECT COUNT(*) FROM DICOMINSTAN I JOIN DICOMSERIES SE ON (SE.DCM20000E = I.DCM20000E) "
    "JOIN STUDY ST ON (ST.DCM20000D = SE.DCM20000D) WHERE ST.SERVERPATID = :PATID) "
    "WHERE ID = :PATID";

}  // namespace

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
    query.ParamByName("PATID").SetString(serverPatId);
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

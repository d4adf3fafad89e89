// The existence checks of the storing path and the maintenance statements.
#include <cmath>

#include "db/DBInterface.h"
#include "db/DicomServerDB.h"
#include "platform/SqlDateTime.h"

namespace {

// A number of a free query row whatever kind the database gave it; 0 when
// NULL.
double NumberOf(const TRepDataItem& item) {
  if (!item.IsSet()) return 0.0;
  switch (item.Kind()) {
    case ftInteger:
      return static_cast<double>(item.GetAsInteger());
    case ftFloat:
      return item.GetAsDouble();
    default:
      return 0.0;
  }
}

double FirstNumber(const TBaseDataList& rows) {
  if (rows.GetCount() == 0 || rows.GetItem(0).GetCount() == 0) return 0.0;
  return NumberOf(rows.GetItem(0).GetItem(0));
}

}  // namespace

bool TDBInterface::StudyExists(const std::string& serverPatId, const std::string& studyUid) const {
  return LocalDB().RecordExists("STUDY", {"SERVERPATID", "dcm20000D"}, {serverPatId, studyUid});
}

bool TDBInterface::SeriesExists(const std::string& studyUid, const std::string& seriesUid) const {
  return LocalDB().RecordExists("DICOMSERIES", {"dcm20000D", "dcm20000E"}, {studyUid, seriesUid});
}

bool TDBInterface::InstanceExists(const std::string& seriesUid, const std::string& sopInstanceUid) const {
  return LocalDB().RecordExists("DICOMINSTAN", {"dcm20000E", "dcm080018"}, {seriesUid, sopInstanceUid});
}

// ------------------------------------------------------------- maintenance

std::unique_ptr<TBaseDataList> TDBInterface::GetTableNames() const {
  return LocalDB().OpenSQL(
      "select rdb$relation_name as tablename from rdb$relations where (rdb$view_blr is null) and "
      "(rdb$system_flag is null or rdb$system_flag = 0) and (rdb$relation_name <> 'SYS_REP_DELETE') "
      "order by rdb$relation_name",
      {}, kMaxRows);
}

void TDBInterface::CheckIndexSelectivity(std::int64_t patientLimit) {
  const double statistics = FirstNumber(*LocalDB().OpenSQL(
      "SELECT sum(r.RDB$STATISTICS) FROM RDB$INDICES r where r.RDB$RELATION_NAME='DICOMSERIES'", {}, 1));
  if (statistics != 0.0) return;
  const double patients = FirstNumber(*LocalDB().OpenSQL("SELECT count(ID) FROM PATIENTS", {}, 1));
  if (patients > static_cast<double>(patientLimit)) {
    (void)LocalDB().ExecSQL("EXECUTE PROCEDURE MAINTENANCE_SELECTIVITY");
  }
}

bool TDBInterface::SetLastUpdate(std::string_view table, const std::string& id, double time) {
  // The row is read and written back through the local database: the table
  // must be one it knows, the ID is bound, and the hash follows the new
  // time. Peers and the notifier are not involved.
  std::unique_ptr<TRepDataset> row = LocalDB().GetDatasetByID(table, id);
  if (!row) return false;
  // Whole seconds: the time the caller asks for, kept exactly.
  const double seconds = std::floor(time * 86400.0 + 1e-6);
  row->GetItem(2).SetAsDateTime(seconds / 86400.0);
  row->CalcHash();
  std::string errorText;
  return LocalDB().UpdateDataset(table, *row, errorText);
}

bool TDBInterface::GetLocalTime(const std::string& name, double& time) const {
  std::unique_ptr<TBaseDataList> rows =
      LocalDB().OpenSQL("select lastupdate from SYS_LOCAL_STORAGE where name = :0", {name}, 1);
  if (rows->GetCount() == 0 || rows->GetItem(0).GetCount() == 0 || !rows->GetItem(0).GetItem(0).IsSet()) {
    return false;
  }
  time = rows->GetItem(0).GetItem(0).GetAsDateTime();
  return true;
}

bool TDBInterface::SetLocalTime(const std::string& name, double time) {
  // The local database runs fixed statements only; the name is the
  // caller's constant, its quotes doubled all the same.
  std::string quoted;
  for (const char c : name) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  return LocalDB().ExecSQL("update or insert into SYS_LOCAL_STORAGE (name, lastupdate, datavalid) values ('" +
                           quoted + "', cast('" + platform::DayCountTimestampTextToTick(time) +
                           "' as timestamp), 't') matching (name)");
}

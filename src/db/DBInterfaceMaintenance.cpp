// The existence checks of the storing path and the maintenance statements.
#include <cmath>

#include "db/DBInterface.h"
#include "db/DicomServerDB.h"
#include "db/detail/IndexStatistics.h"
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

// ------------------------------------------------------------- index statistics

namespace {

// The tables every store grows and every query reads.
constexpr const char* kStatisticsTables[] = {"PATIENTS", "STUDY", "DICOMSERIES", "DICOMINSTAN"};

}  // namespace

std::vector<std::string> TDBInterface::RefreshIndexStatistics(const TIndexStatisticsSettings& settings) {
  TIndexStatistics& keeper = *statistics_;
  std::scoped_lock lock(keeper.mutex);
  // Reads of their own: the statistics need no rows that wait for the
  // committer.
  const TReadBarrierExempt exempt;
  TDicomServerDB& db = TCommonDBInterface::LocalDB();
  TCustomLocalDatabase& local = Front().LocalDatabase();
  std::vector<std::string> computed;
  for (const char* name : kStatisticsTables) {
    const std::string table = name;
    const std::int64_t inserted = local.InsertedRows(table);
    auto known = keeper.tables.find(table);
    if (known == keeper.tables.end()) {
      // First look. The selectivity of the table's unique ID index is 1 /
      // the rows it had when the statistics were last computed, by this
      // process or an earlier one (0 in a new database). The rows are
      // counted once: what earlier processes added since is in no count of
      // this one, and an archive filled fast before a restart would
      // otherwise keep the plans of its first rows.
      TIndexStatistics::TTable& entry = keeper.tables[table];
      entry.insertedThen = inserted;
      const double smallest = FirstNumber(*db.OpenSQL(
          "select min(RDB$STATISTICS) from RDB$INDICES where RDB$RELATION_NAME = :0 and RDB$STATISTICS > 0",
          {table}, 1));
      if (smallest > 0.0) entry.rowsAtStatistics = static_cast<std::int64_t>(std::llround(1.0 / smallest));
      entry.rowsThen =
          static_cast<std::int64_t>(FirstNumber(*db.OpenSQL("select count(*) from " + table, {}, 1)));
      known = keeper.tables.find(table);
    }
    TIndexStatistics::TTable& entry = known->second;
    // Deleted rows are not subtracted: the count at the computation puts
    // the figure right again.
    const std::int64_t estimate = entry.rowsThen + (inserted - entry.insertedThen);
    if (estimate <= settings.minRows ||
        static_cast<double>(estimate) < settings.growthFactor * static_cast<double>(entry.rowsAtStatistics))
      continue;
    const std::int64_t rows =
        static_cast<std::int64_t>(FirstNumber(*db.OpenSQL("select count(*) from " + table, {}, 1)));
    entry.insertedThen = inserted;
    entry.rowsThen = rows;
    if (rows <= settings.minRows) continue;
    std::unique_ptr<TBaseDataList> indices = db.OpenSQL(
        "select trim(RDB$INDEX_NAME) from RDB$INDICES where RDB$RELATION_NAME = :0 and "
        "coalesce(RDB$SYSTEM_FLAG, 0) = 0",
        {table}, kMaxRows);
    for (int i = 0; i < indices->GetCount(); ++i) {
      const std::string index = indices->GetItem(i).GetItem(0).GetAsString();
      if (index.empty()) continue;
      // A name of the catalogue, quoted as an identifier.
      std::string quoted = "\"";
      for (char c : index) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      quoted += '"';
      if (!db.ExecSQL("SET STATISTICS INDEX " + quoted))
        throw ELocalDBException("Unable to compute the statistics of index " + index + ".");
    }
    entry.rowsAtStatistics = rows;
    computed.push_back(table);
  }
  if (!computed.empty()) local.RenewConnections();
  return computed;
}

void TDBInterface::TIndexStatistics::TThread::Execute() {
  do {
    try {
      const std::vector<std::string> computed = owner_.db.RefreshIndexStatistics(settings_);
      if (!computed.empty()) {
        std::string names;
        for (const std::string& table : computed) names += (names.empty() ? "" : ", ") + table;
        owner_.db.Log(etInfo, "Computed the index statistics of " + names + ".");
      }
    } catch (const std::exception& e) {
      owner_.db.Log(etWarning, std::string("Unable to compute the index statistics. Message: ") + e.what());
    }
  } while (Sleep(owner_.AnyWithoutStatistics() ? settings_.firstInterval : settings_.interval));
}

void TDBInterface::StartIndexStatistics(const TIndexStatisticsSettings& settings) {
  std::scoped_lock lock(statistics_->threadLock);
  if (statistics_->thread) return;
  statistics_->thread = std::make_unique<TIndexStatistics::TThread>(*statistics_, settings);
  statistics_->thread->Resume();
}

void TDBInterface::StopIndexStatistics() {
  std::unique_ptr<TIndexStatistics::TThread> thread;
  {
    std::scoped_lock lock(statistics_->threadLock);
    thread = std::move(statistics_->thread);
  }
  thread.reset();
}

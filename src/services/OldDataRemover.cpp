#include "services/OldDataRemover.h"

#include <climits>
#include <cmath>
#include <exception>
#include <memory>

#include "archive/DicomDBFind.h"
#include "archive/OrderStore.h"
#include "archive/PatientStore.h"
#include "archive/SeriesChange.h"
#include "db/DBInterface.h"
#include "host/Log.h"
#include "platform/DiskSpace.h"
#include "platform/Paths.h"
#include "platform/SqlDateTime.h"
#include "services/SeriesRemoval.h"
#include "services/detail/ServiceLog.h"
#include "store/StorageControler.h"

namespace {

constexpr const char* kLogTag = "[OldDataRemover] ";
// The embedded database engine runs each query on the calling thread's
// stack, so a thread that reaches the database needs as much as a
// connection thread of the listeners.
constexpr std::size_t kStackSize = 2 * 1024 * 1024;
constexpr double kOneHour = 1.0 / 24.0;

std::string SqlTime(double dayCount) { return TDicomDBBasicFind::FormatSQLDateTime(dayCount); }

std::string Text(const TBaseDataset& row, const char* column) {
  const TRepDataItem* item = row.FindItem(column);
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

}  // namespace

TOldDataRemover::TOldDataRemover() : TWorkerThread("OldDataRemover", kStackSize) {}

TOldDataRemover::~TOldDataRemover() {
  Terminate();
  WaitFor();
}

const std::vector<std::string>& TOldDataRemover::RecordTables() {
  static const std::vector<std::string> tables = {"ACCESSLIST",     "DICOMREFERENCE", "GPPPS",
                                                  "GPSPS",          "SCHEPROCSTEP",   "REQUESPROCED",
                                                  "IMAGSERVREQU",   "MPPS",           "PATIENTINVITATION",
                                                  "PHYSICAPPOIN",   "ROUTINGSTATUS",  "SERVICEPISOD",
                                                  "SESSIONS",       "VISIT",          "WORKLISTINPUTDATA",
                                                  "WORKLISTSTATUS", "SYS_REP_DELETE"};
  return tables;
}

const std::vector<std::string>& TOldDataRemover::PatientKeeperTables() { return ::PatientKeeperTables(); }

TBufferedEventLog* TOldDataRemover::Log() const { return services::detail::ResolveLog(log_, db_); }

double TOldDataRemover::Now() const { return clock_ ? clock_() : platform::NowUtcDayCount(); }

int TOldDataRemover::GetDiskUsage(const std::string& path) {
  std::int64_t freeBytes = -1;
  std::int64_t totalBytes = -1;
  GetDiskSpace(path, freeBytes, totalBytes);
  if (freeBytes < 0 || totalBytes <= 0) return 0;
  return 100 - static_cast<int>(
                   std::lround(static_cast<double>(freeBytes) * 100.0 / static_cast<double>(totalBytes)));
}

int TOldDataRemover::DiskUsage() const {
  return diskUsage_ ? diskUsage_(storagePath_) : GetDiskUsage(storagePath_);
}

void TOldDataRemover::Execute() {
  while (!Terminated()) {
    try {
      RunPass();
    } catch (const std::exception& e) {
      // The pause still follows: a database that is down would otherwise
      // be asked, and the failure logged, without end.
      if (TBufferedEventLog* log = Log()) {
        log->Error(std::string(kLogTag) +
                   "An exception occured in TOldDataRemover.Execute. Message: " + e.what());
      }
    }
    if (!Sleep(passInterval_)) break;
  }
}

void TOldDataRemover::RunPass() {
  if (db_ == nullptr || storage_ == nullptr) return;
  if (DiskUsage() >= threshold_) RemoveByDiskUsage();
  if (removeOlderThanDays_ > 0 && !Terminated()) RemoveByAge();
}

void TOldDataRemover::RemoveByDiskUsage() {
  const auto keep = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double, std::ratio<86400>>(kKeepDeletedDays));
  storage_->PurgeDeleted(std::chrono::system_clock::now() - keep);
  std::unique_ptr<TBaseDataList> rows = db_->SelectWhere("dicomseries", {}, {}, kMaxSeries, "lastupdate asc");
  for (int i = 0; i < rows->GetCount() && !Terminated(); ++i) {
    RemoveSeries(rows->GetItem(i));
    if (DiskUsage() < threshold_) break;
  }
}

void TOldDataRemover::RemoveByAge() {
  const double limit = Now() - removeOlderThanDays_;
  std::unique_ptr<TBaseDataList> rows =
      db_->OpenSQL("select * from dicomseries where lastupdate < cast('" + SqlTime(limit) +
                       "' as timestamp) order by lastupdate",
                   {}, kMaxSeries);
  for (int i = 0; i < rows->GetCount() && !Terminated(); ++i) RemoveSeries(rows->GetItem(i));
  if (rows->GetCount() > 0 && !Terminated()) RemoveOldRecords(limit);
}

bool TOldDataRemover::RemoveSeries(const TBaseDataset& series) {
  TBufferedEventLog* log = Log();
  const std::string seriesUid = Text(series, "dcm20000e");
  const TRepDataItem* lastUpdate = series.FindItem("lastupdate");
  const double changed = lastUpdate != nullptr && lastUpdate->IsSet() ? lastUpdate->GetAsDateTime() : 0.0;
  if (log)
    log->InfoFmt("[OldDataRemover] Deleting series from \"%s\" with uid \"%s\".", SqlTime(changed).c_str(),
                 seriesUid.c_str());
  try {
    if (changed > Now() - kOneHour) return false;
    // A series being stored into is passed over: its folder and rows would
    // go while an object is filed into them. Under the series' key no
    // store can start filing into it until the rows are gone.
    // The study's key too: a delete of the study or its move to another
    // patient has it alone while it deletes or copies the series, and a
    // store that files a new series into the study shares it. Either way
    // the series is passed over.
    const std::string studyUid = Text(series, "dcm20000d");
    const std::string studyKey = StudyHoldKey(studyUid);
    const std::string key = SeriesHoldKey(seriesUid);
    if (!db_->SeriesInUse().TryTakeAlone(key)) {
      if (log)
        log->InfoFmt("[OldDataRemover] Passed over series \"%s\": objects are being stored into it.",
                     seriesUid.c_str());
      return false;
    }
    struct TGiveBack {
      TDBInterface& db;
      const std::string& key;
      ~TGiveBack() { db.SeriesInUse().GiveBackAlone(key); }
    };
    const TGiveBack giveBack{*db_, key};
    if (!db_->SeriesInUse().TryTakeAlone(studyKey)) {
      if (log)
        log->InfoFmt(
            "[OldDataRemover] Passed over series \"%s\": its study is being stored into, deleted or moved.",
            seriesUid.c_str());
      return false;
    }
    const TGiveBack giveBackStudy{*db_, studyKey};
    TKeyHolds::THold hold = db_->HoldKeys({key});
    if (!db_->RecordExists("dicomseries", {"id"}, {Text(series, "id")})) return false;
    // Recorded before the folder goes: a start after a kill deletes the
    // rows that would otherwise name files no longer there. The record
    // stays when the database fails under way (an exception).
    TSeriesChange change;
    change.studyUid = studyUid;
    change.series.push_back({seriesUid, Text(series, "urlpath"), {}, {}});
    // The study's patient goes after the study's last series unless other
    // data keeps it: a start after a kill between the two deletes it too.
    if (std::unique_ptr<TRepDataset> study = db_->SelectFirstByField("study", "dcm20000d", studyUid))
      change.dropPatient = Text(*study, "serverpatid");
    TSeriesChangeRecord record;
    if (!record.Begin(storage_, change)) {
      if (log) log->Warning(std::string(kLogTag) + "Unable to record the removal of a series; it stays.");
      return false;
    }
    struct TDone {
      TSeriesChangeRecord& record;
      const int unwinding = std::uncaught_exceptions();
      ~TDone() {
        if (std::uncaught_exceptions() == unwinding) record.Done();
      }
    } done{record};
    if (!RemoveSeriesFolderAndRows(*db_, *storage_, Text(series, "id"), seriesUid, Text(series, "urlpath"),
                                   kInstanceBatchRows, log, std::string(kLogTag))
             .Removed)
      return false;

    if (db_->RecordExists("dicomseries", {"dcm20000d"}, {studyUid})) return true;
    std::string serverPatId;
    if (std::unique_ptr<TRepDataset> study = db_->SelectFirstByField("study", "dcm20000d", studyUid)) {
      serverPatId = Text(*study, "serverpatid");
      (void)db_->DeleteDataset("study", Text(*study, "id"));
    }
    // The patient is checked and deleted under its own hold, and a thread
    // keeps one hold at a time.
    hold.Reset();
    if (!serverPatId.empty()) DeletePatientUnlessKept(serverPatId, KnownTables(PatientKeeperTables()));
    return true;
  } catch (const std::exception& e) {
    if (log) log->Error(std::string(kLogTag) + "Exception while removing old date. Message: " + e.what());
    return false;
  }
}

void TOldDataRemover::RemoveOldRecords(double limit) {
  // A record goes only when it is older than twice the age limit.
  const double recordLimit = limit - removeOlderThanDays_;
  const std::string condition = " where lastupdate < cast('" + SqlTime(recordLimit) + "' as timestamp)";
  for (const std::string& table : KnownTables(RecordTables())) {
    if (Terminated()) return;
    DeleteRows(table, "select id from " + table + condition, {}, kMaxRecords);
  }
  const std::vector<std::string> keepers = KnownTables(PatientKeeperTables());
  std::unique_ptr<TBaseDataList> patients =
      db_->OpenSQL("select id from patients" + condition, {}, kMaxRecords);
  for (int i = 0; i < patients->GetCount() && !Terminated(); ++i) {
    const std::string id = patients->GetItem(i).GetItem(0).GetAsString();
    if (!id.empty()) DeletePatientUnlessKept(id, keepers);
  }
}

std::vector<std::string> TOldDataRemover::KnownTables(const std::vector<std::string>& tables) const {
  // A table of the lists that this database's structure lacks is skipped
  // quietly, every pass.
  std::vector<std::string> known;
  for (const std::string& table : tables) {
    if (db_->NewDataset(table) != nullptr) known.push_back(table);
  }
  return known;
}

bool TOldDataRemover::PatientIsKept(const std::string& serverPatId,
                                    const std::vector<std::string>& keepers) const {
  for (const std::string& table : keepers) {
    if (db_->RecordExists(table, {"serverpatid"}, {serverPatId})) return true;
  }
  return false;
}

void TOldDataRemover::DeletePatientUnlessKept(const std::string& serverPatId,
                                              const std::vector<std::string>& keepers) {
  // The storing path holds the patient's row key while it files a study
  // under the patient: none arrives between the check and the delete.
  TKeyHolds::THold hold = db_->HoldKeys({PatientRowHoldKey(serverPatId)});
  if (PatientIsKept(serverPatId, keepers)) return;
  (void)TPatientStore(*db_).DeletePatient(serverPatId);
}

void TOldDataRemover::DeleteRows(const std::string& table, const std::string& sql,
                                 const std::vector<std::string>& params, int maxRows) {
  std::unique_ptr<TBaseDataList> rows = db_->OpenSQL(sql, params, maxRows);
  for (int i = 0; i < rows->GetCount(); ++i) {
    const std::string id = rows->GetItem(i).GetItem(0).GetAsString();
    if (id.empty()) continue;
    if (TOrderStore::IsOrderTable(table)) {
      (void)TOrderStore(*db_).DeleteRow(table, id);
    } else {
      // not an order or patient table: RecordTables() names no patient table
      (void)db_->DeleteDataset(table, id);
    }
  }
}

/*
 * Recounts the archive per study date and AE title on a thread of its own and stores the counts as
 * rows that later cycles overwrite. Each cycle runs one range query over the latest days, then
 * looks up, inserts or updates one row per result; the night's back-fill sends older ranges
 * through the same method. A failing range query in the recount ends the cycle and shortens the
 * wait, while a failure at a single row is logged and the loop goes on.
 */
#include "services/StatisticsCollector.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "archive/DicomDBFind.h"
#include "db/DBInterface.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "services/detail/ServiceLog.h"

namespace {

constexpr const char* kLogTag = "[StatitictsCollector] ";
// The embedded database engine runs each query on the calling thread's
// stack, so a thread that reaches the database needs as much as a
// connection thread of the listeners.
constexpr std::size_t kStackSize = 2 * 1024 * 1024;
constexpr int kRowsPerPause = 100;

// The joins repeat a study for each of its instances, hence the distinct counts. A study with two
// series from CT1 and one from MR1 counts once in each title's row, so studies must not be summed
// over titles. The left joins keep studies without series, under a null title. The text is a
// printf format: a literal percent sign would have to be doubled.
constexpr const char* kRangeQuery =
    "SELECT cast(st.DCM080020 as date) AS StudyDate, ser.AETITLE,  count(DISTINCT st.SERVERPATID) as "
    "PatCount,  "
    "   count(DISTINCT st.DCM20000D) as StudyCount,     count(DISTINCT ser.DCM20000E) as SeriesCount, "
    "count(i.DCM080018) as InstanceCount FROM STUDY st left join DICOMSERIES ser on (ser.DCM20000D = "
    "st.dcm20000D) left JOIN DICOMINSTAN i on (i.DCM20000E = ser.DCM20000E) where st.DCM080020 > cast('%s' "
    "as "
    "timestamp) and st.DCM080020 <= cast('%s' as timestamp) group by StudyDate, AETITLE ";

// Floor rather than a cast keeps day counts before day 0 right: -0.5 belongs to day -1, not to day
// 0.
std::string DateText(double dayCount) {
  int year = 0, month = 0, day = 0;
  platform::DaysToCivil(static_cast<std::int64_t>(std::floor(dayCount)), year, month, day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

std::int64_t Count(const TBaseDataset& row, const char* column) {
  const TRepDataItem* item = row.FindItem(column);
  return item != nullptr && item->IsSet() ? item->GetAsInteger() : 0;
}

}  // namespace

TStatitictsCollector::TStatitictsCollector() : TWorkerThread("StatCollector", kStackSize) {}

// The thread must end here, while the members Execute uses still exist; they are gone once the
// base destructor runs.
TStatitictsCollector::~TStatitictsCollector() {
  Terminate();
  WaitFor();
}

void TStatitictsCollector::SetWaits(std::chrono::milliseconds first, std::chrono::milliseconds cycle,
                                    std::chrono::milliseconds afterFailure,
                                    std::chrono::milliseconds rowPause) {
  firstWait_ = first;
  cycleWait_ = cycle;
  failureWait_ = afterFailure;
  rowPause_ = rowPause;
}

TBufferedEventLog* TStatitictsCollector::Log() const { return services::detail::ResolveLog(log_, db_); }

double TStatitictsCollector::Now() const { return clock_ ? clock_() : platform::NowLocalDayCount(); }

bool TStatitictsCollector::IsNightTime(double localDayCount) {
  const double time = localDayCount - std::floor(localDayCount);
  return time > 22.0 / 24.0 || time < 0.25;
}

void TStatitictsCollector::Execute() {
  if (!Sleep(firstWait_)) return;
  for (;;) {
    std::chrono::milliseconds wait = cycleWait_;
    try {
      RunCycle();
    } catch (const std::exception& e) {
      // A minute, not at once: a database that is down would otherwise be
      // asked, and the failure logged, in a tight loop.
      wait = failureWait_;
      if (TBufferedEventLog* log = Log()) {
        log->Warning(std::string(kLogTag) +
                     "An exception occured in TStatitictsCollector.Execute. Message: " + e.what());
      }
    }
    // The wait starts when the cycle is over, so cycles lie further apart than the wait by their
    // own run time.
    if (!Sleep(wait)) return;
  }
}

void TStatitictsCollector::RunCycle() {
  if (db_ == nullptr) return;
  // Read once, so that both ends of the range come from the same instant: at 100.6 it runs from 90
  // to 100.6. The night test below reads the clock again, because the recount takes time.
  const double now = Now();
  UpdatePacsStatistics(std::floor(now) - kRangeDays, now);
  if (IsNightTime(Now())) ScanOldData();
}

// The condition is pasted into the SQL, so it must be built from a formatted date, while the title
// is bound as a parameter. A missing title needs its own query, since "= null" matches no row.
std::string TStatitictsCollector::FindStatID(const std::string& dateCondition, const TRepDataItem* aeTitle) {
  try {
    std::unique_ptr<TBaseDataList> rows;
    if (aeTitle != nullptr) {
      rows = db_->OpenSQL("select id from STATISTICPACS where (aetitle = :0) and (" + dateCondition + ")",
                          {aeTitle->GetAsString()}, 1);
    } else {
      rows = db_->OpenSQL("select id from STATISTICPACS where (aetitle is null) and (" + dateCondition + ")",
                          {}, 1);
    }
    if (rows->GetCount() > 0) return rows->GetItem(0).GetItem(0).GetAsString();
  } catch (const std::exception& e) {
    if (TBufferedEventLog* log = Log()) {
      log->Info(std::string(kLogTag) +
                "An exception occured in TStatitictsCollector.UpdatePacsStatistics - Unable to get stat ID. "
                "Message: " +
                e.what());
    }
  }
  return {};
}

void TStatitictsCollector::UpdatePacsStatistics(double from, double to) {
  char sql[1024];
  std::snprintf(sql, sizeof sql, kRangeQuery, TDicomDBBasicFind::FormatSQLDateTime(from).c_str(),
                TDicomDBBasicFind::FormatSQLDateTime(to).c_str());
  // Outside the try block on purpose of control flow: a failure here reaches the caller.
  std::unique_ptr<TBaseDataList> rows = db_->OpenSQL(sql, {}, kMaxResultRows);
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& result = rows->GetItem(i);
    const TRepDataItem* date = result.FindItem("studydate");
    const double studyDate = date != nullptr && date->IsSet() ? std::floor(date->GetAsDateTime()) : 0.0;
    const std::string condition = "DATADATE = cast('" + DateText(studyDate) + "' as timestamp)";
    // An empty title counts as none: a row written with an empty title
    // would never be found again by the look-up for null ones.
    const TRepDataItem* ae = result.FindItem("aetitle");
    if (ae != nullptr && (!ae->IsSet() || ae->GetAsString().empty())) ae = nullptr;
    const std::string id = FindStatID(condition, ae);
    try {
      std::unique_ptr<TRepDataset> row =
          id.empty() ? db_->NewDataset("STATISTICPACS") : db_->GetDatasetByID("STATISTICPACS", id);
      // Thrown into the handler below, so that a missing row is logged and skipped like a database
      // error.
      if (!row) throw Exception("No STATISTICPACS row.");
      row->FindItem("datadate")->SetAsDateTime(studyDate);
      if (ae != nullptr) row->FindItem("aetitle")->SetAsString(ae->GetAsString());
      row->FindItem("patcount")->SetAsInteger(Count(result, "patcount"));
      row->FindItem("studycount")->SetAsInteger(Count(result, "studycount"));
      row->FindItem("seriescount")->SetAsInteger(Count(result, "seriescount"));
      row->FindItem("instancecount")->SetAsInteger(Count(result, "instancecount"));
      const bool written =
          id.empty() ? db_->InsertDataset("STATISTICPACS", *row) : db_->UpdateDataset("STATISTICPACS", *row);
      if (!written) throw Exception("The row was not written.");
    } catch (const std::exception& e) {
      if (TBufferedEventLog* log = Log()) {
        log->Info(std::string(kLogTag) +
                  "An exception occured in TStatitictsCollector.UpdatePacsStatistics - Unable to update "
                  "statisticpacs. Message: " +
                  e.what());
      }
    }
    // With 250 rows it pauses after the 100th and the 200th. Sleep's answer can be ignored because
    // termination is checked next; rows written by then stay.
    if ((i + 1) % kRowsPerPause == 0) Sleep(rowPause_);
    if (Terminated()) return;
  }
}

void TStatitictsCollector::ScanOldData() {
  try {
    std::unique_ptr<TBaseDataList> oldest =
        db_->OpenSQL("select first 1 dcm080020 from study order by dcm080020", {}, 1);
    if (oldest->GetCount() == 0) return;
    const TRepDataItem& oldestDate = oldest->GetItem(0).GetItem(0);
    if (!oldestDate.IsSet()) {
      if (TBufferedEventLog* log = Log())
        log->Info(std::string(kLogTag) + "Unable to scan for old data. A study date ist null.");
      return;
    }
    std::unique_ptr<TBaseDataList> earliest =
        db_->OpenSQL("select first 1 datadate from statisticpacs order by datadate", {}, 1);
    // Without any statistics row the walk starts at today's midnight.
    double day = std::floor(Now());
    if (earliest->GetCount() > 0 && earliest->GetItem(0).GetItem(0).IsSet()) {
      day = earliest->GetItem(0).GetItem(0).GetAsDateTime();
    }
    // Tested before every step, so the walk stops when morning comes. With the earliest row at day
    // 100 and the oldest study at 75.5, the steps end at 100, 90 and 80; then day is 70 and the
    // loop ends.
    while (oldestDate.GetAsDateTime() < day && IsNightTime(Now()) && !Terminated()) {
      UpdatePacsStatistics(day - kRangeDays, day);
      day -= kRangeDays;
    }
  } catch (const std::exception& e) {
    // Caught here, so a failed back-fill does not shorten the wait for the next cycle.
    if (TBufferedEventLog* log = Log()) {
      log->Info(std::string(kLogTag) +
                "An exception occured in TStatitictsCollector.ScanOldData. Message: " + e.what());
    }
  }
}

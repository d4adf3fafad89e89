/*
 * Walks the series rows block by block on the job's own thread and compares each series with its
 * files in the store. Execute runs Walk, Walk hands one series at a time to TestSeries, and both
 * write what they find into one shared state. Pages read that state through Snapshot while the
 * walk is still going, so it is touched only under the lock, and database and file access stay
 * outside it. Database, storage and path ID must be set before the start, as they are read without
 * the lock.
 */
#include "web/tools/IntegrityCheckThread.h"

#include <exception>
#include <memory>
#include <utility>

#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "platform/SqlDateTime.h"
#include "store/StorageControler.h"

using archive::detail::RowText;

TIntegrityCheckThread::TIntegrityCheckThread(std::string name) : TMaintenanceThread(std::move(name)) {}

// Copies the whole state under one hold, so the counters and lists of a copy belong to the same
// moment.
TIntegrityCheckThread::TSnapshot TIntegrityCheckThread::Snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_;
}

std::int64_t TIntegrityCheckThread::CountSeries() const {
  std::unique_ptr<TBaseDataList> rows = db_->OpenSQL("select count(id) from dicomseries", {}, 10000);
  if (rows->GetCount() == 0) return 0;
  return rows->GetItem(0).GetItem(0).GetAsInteger();
}

bool TIntegrityCheckThread::TestSeries(const std::string& seriesId, bool& allMissing) {
  // Cleared first, so that a series whose query or probe raises is listed as "Partial - ".
  allMissing = false;
  // Declared outside the try so that the handler can name the series; it is still empty when the
  // failure came before the row was read.
  std::string uid;
  try {
    std::unique_ptr<TRepDataset> series = db_->GetDatasetByID("DicomSeries", seriesId);
    if (!series) throw Exception("Series " + seriesId + " not found.");
    if (const TRepDataItem* date = series->FindItem("DCM080021"); date != nullptr && date->IsSet()) {
      std::lock_guard<std::mutex> hold(lock_);
      state_.LastSeriesDate = date->GetAsDateTime();
    }
    uid = RowText(*series, "DCM20000E");
    std::unique_ptr<TBaseDataList> files = db_->OpenSQL(
        "SELECT se.urlpath||i.filename as url FROM DICOMINSTAN i inner join DICOMSERIES se on "
        "(i.dcm20000E = se.dcm20000E) where se.dcm20000E = :0",
        {uid}, 2147483647);
    // One size probe per file, with no lock held.
    std::vector<std::string> missing;
    for (int i = 0; i < files->GetCount(); ++i) {
      const std::string url = RowText(files->GetItem(i), 0);
      // A size of zero or less counts as missing. With sizes 512, 0 and 700 one URL of three is
      // recorded, and the series is "Partial - ".
      if (storage_->GetFileSize(url) <= 0) missing.push_back(url);
    }
    // A series without instance rows sets this too (0 == 0), but it is also complete, and Walk
    // looks at the flag only for failed series.
    allMissing = static_cast<int>(missing.size()) == files->GetCount();
    const bool complete = missing.empty();
    std::lock_guard<std::mutex> hold(lock_);
    for (std::string& url : missing) state_.MissingInstances.push_back(std::move(url));
    return complete;
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> hold(lock_);
    state_.MissingInstances.push_back("Exception in TestSeries! SeriesUID: " + uid +
                                      "; Message: " + e.what());
    return false;
  }
}

void TIntegrityCheckThread::Execute() {
  try {
    Walk();
  } catch (const std::exception& e) {
    // The walk's results so far stay; the page shows the error with them.
    HoldError(e, std::string("Error - Message: ") + e.what());
    return;
  }
  // A local copy of the end time lets the waiting loop below run without taking the lock.
  double endTime = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    state_.Finished = true;
    state_.EndTime = endTime = platform::NowLocalDayCount();
  }
  while (!Terminated() && platform::NowLocalDayCount() < endTime + kKeepResultDays) InterruptibleSleep(1000);
}

void TIntegrityCheckThread::Walk() {
  const std::int64_t total = CountSeries();
  {
    std::lock_guard<std::mutex> hold(lock_);
    state_.TestedCount = 0;
    state_.FailedCount = 0;
    state_.TestStart = platform::NowLocalDayCount();
    state_.TotalSeries = total;
  }
  // With 250 rows the blocks start at 0, 100 and 200; the one at 300 is empty and ends the walk.
  for (int skip = 0; !Halted(); skip += kBlockRows) {
    std::unique_ptr<TBaseDataList> block = db_->OpenSQL(
        "select first " + std::to_string(kBlockRows) + " skip " + std::to_string(skip) +
            " id, pathid, DCM080021, DCM080080, urlpath from dicomseries order by LASTUPDATE desc",
        {}, 10000);
    if (block->GetCount() == 0) break;
    for (int i = 0; i < block->GetCount() && !Halted(); ++i) {
      // Columns are read by position from here on, so their order in the select above must stay.
      const TBaseDataset& row = block->GetItem(i);
      if (!pathId_.empty() && RowText(row, 1) != pathId_) continue;
      bool allMissing = false;
      const bool ok = TestSeries(RowText(row, 0), allMissing);
      // Taken only after TestSeries has returned: it locks the same mutex, which is not recursive.
      std::lock_guard<std::mutex> hold(lock_);
      ++state_.TestedCount;
      if (!ok) {
        ++state_.FailedCount;
        state_.SeriesResults.push_back(std::string(allMissing ? "Complete - " : "Partial - ") +
                                       RowText(row, 2) + " - " + RowText(row, 3) + " - " + RowText(row, 4));
      }
    }
  }
}

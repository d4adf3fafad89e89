#include "services/SecondaryStoreMover.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "archive/DicomDBFind.h"
#include "db/DBInterface.h"
#include "db/ServerUtils.h"
#include "host/Log.h"
#include "platform/FileDescriptor.h"
#include "platform/Paths.h"
#include "platform/SqlDateTime.h"
#include "services/detail/ServiceLog.h"
#include "store/StorageControler.h"

namespace {

constexpr const char* kLogTag = "[SecondaryStoreMover] ";
// The embedded database engine runs each query on the calling thread's
// stack, so a thread that reaches the database needs as much as a
// connection thread of the listeners.
constexpr std::size_t kStackSize = 2 * 1024 * 1024;
// "file:{P:" before the four characters of the path ID and "}".
constexpr std::size_t kPathIdStart = 8;
constexpr std::size_t kPathIdLength = 4;

std::string Text(const TBaseDataset& row, const char* column) {
  const TRepDataItem* item = row.FindItem(column);
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

void SetText(TBaseDataset& row, const char* column, const std::string& value) {
  if (TRepDataItem* item = row.FindItem(column)) item->SetAsString(value);
}

}  // namespace

TSecondaryStoreMover::TSecondaryStoreMover() : TWorkerThread("SecondaryMover", kStackSize) {}

TSecondaryStoreMover::~TSecondaryStoreMover() {
  Terminate();
  WaitFor();
}

TBufferedEventLog* TSecondaryStoreMover::Log() const { return services::detail::ResolveLog(log_, db_); }

double TSecondaryStoreMover::Now() const { return clock_ ? clock_() : platform::NowUtcDayCount(); }

bool TSecondaryStoreMover::LoadPaths() {
  primaryPath_ = GetPrimaryStoragePath(*db_);
  primaryId_ = primaryPath_.empty() ? std::string() : GetStoragePathID(*db_, primaryPath_);
  secondaryPath_ = GetSecondaryStoragePath(*db_);
  secondaryId_ = secondaryPath_.empty() ? std::string() : GetStoragePathID(*db_, secondaryPath_);
  if (primaryId_.size() == kPathIdLength && secondaryId_.size() == kPathIdLength) return true;
  if (TBufferedEventLog* log = Log()) log->Warning("Failed to load path ids.");
  return false;
}

void TSecondaryStoreMover::Execute() {
  try {
    if (db_ == nullptr || storage_ == nullptr || !LoadPaths()) return;
  } catch (const std::exception& e) {
    if (TBufferedEventLog* log = Log())
      log->Warning(std::string("Failed to load path ids. Message: ") + e.what());
    return;
  }
  try {
    RemoveLeftCopies();
  } catch (const std::exception& e) {
    if (TBufferedEventLog* log = Log())
      log->Warning(std::string(kLogTag) + "Failed to look for copies left by moves. Message: " + e.what());
  }
  int moved = 0;
  while (!Terminated()) {
    if (moved == 0 && !Sleep(passInterval_)) break;
    try {
      moved = RunPass();
    } catch (const std::exception& e) {
      moved = 0;
      if (TBufferedEventLog* log = Log()) {
        log->Error(std::string(kLogTag) +
                   "An exception occured in TOldDataRemover.Execute. Message: " + e.what());
      }
    }
  }
}

std::unique_ptr<TBaseDataList> TSecondaryStoreMover::Candidates() {
  const std::string limit = TDicomDBBasicFind::FormatSQLDateTime(Now() - moveOlderThanDays_);
  return db_->OpenSQL("select first " + std::to_string(kMaxSeriesPerPass) +
                          " id, urlpath, dcm20000E from dicomseries where (lastupdate < cast('" + limit +
                          "' as timestamp)) and (pathid = :0) order by lastupdate desc",
                      {primaryId_}, kMaxSeriesPerPass);
}

bool TSecondaryStoreMover::HasFolder(const std::string& url) {
  const std::string local = storage_->GetLocalFileName(url);
  return !local.empty() && platform::DirectoryExists(local);
}

bool TSecondaryStoreMover::RemoveLeftCopy(const std::string& newUrl) {
  if (!HasFolder(newUrl)) return true;
  const bool removed = storage_->DeleteDirectory(newUrl);
  if (TBufferedEventLog* log = Log()) {
    if (removed) {
      log->Info(std::string(kLogTag) + "Removed the copy a move that did not end left in \"" + newUrl +
                "\".");
    } else {
      log->Error(std::string(kLogTag) + "Failed to remove the copy a move that did not end left in \"" +
                 newUrl + "\".");
    }
  }
  return removed;
}

int TSecondaryStoreMover::RemoveLeftCopies() {
  // The row of a candidate still names the primary path, and only this
  // thread fills the series' folder on the secondary one: what is there was
  // left by a move that did not end.
  std::unique_ptr<TBaseDataList> rows = Candidates();
  int removed = 0;
  for (int i = 0; i < rows->GetCount(); ++i) {
    const std::string newUrl = SecondaryURL(Text(rows->GetItem(i), "urlpath"));
    if (!newUrl.empty() && HasFolder(newUrl) && RemoveLeftCopy(newUrl)) ++removed;
  }
  return removed;
}

int TSecondaryStoreMover::RunPass() {
  std::unique_ptr<TBaseDataList> rows = Candidates();
  TBufferedEventLog* log = Log();
  if (log)
    log->DebugFmt("[SecondaryStoreMover] Found %d series to be moved to secondary storage.",
                  rows->GetCount());
  int moved = 0;
  // Oldest first; every candidate of the pass is handled before a stop is
  // looked at again.
  for (int i = rows->GetCount() - 1; i >= 0; --i) {
    const TBaseDataset& row = rows->GetItem(i);
    if (MoveSeries(Text(row, "id"), Text(row, "urlpath"))) {
      ++moved;
    } else if (log) {
      log->WarningFmt("[SecondaryStoreMover] Failed to move series with uid \"%s\".",
                      Text(row, "dcm20000e").c_str());
    }
  }
  return moved;
}

std::string TSecondaryStoreMover::SecondaryURL(const std::string& seriesUrl) const {
  if (seriesUrl.size() <= kPathIdStart + kPathIdLength + 1 ||
      seriesUrl.compare(0, kPathIdStart, "file:{P:") != 0 || seriesUrl[kPathIdStart + kPathIdLength] != '}') {
    return {};
  }
  std::string url =
      seriesUrl.substr(0, kPathIdStart) + secondaryId_ + seriesUrl.substr(kPathIdStart + kPathIdLength);
  if (url.back() != '\\' && url.back() != '/') url += '\\';
  return url;
}

bool TSecondaryStoreMover::CopyNewInstances(const std::string& seriesId, const std::string& oldUrl,
                                            const std::string& newUrl, std::set<std::string>& copied) {
  // Every row, by pages in ID order: a series may hold any number of
  // instances, and all of them must be copied before the old folder goes.
  // (An empty text binds as NULL, so the first page has a query of its own.)
  const std::string select =
      "select first " + std::to_string(pageSize_) +
      " i.id, i.filename from dicomseries se inner join dicominstan i on (i.dcm20000e = "
      "se.dcm20000e) where se.id = :0";
  bool ok = true;
  std::string after;
  for (;;) {
    std::unique_ptr<TBaseDataList> rows =
        after.empty() ? db_->OpenSQL(select + " order by i.id", {seriesId}, pageSize_)
                      : db_->OpenSQL(select + " and i.id > :1 order by i.id", {seriesId, after}, pageSize_);
    for (int i = 0; i < rows->GetCount(); ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      after = Text(row, "id");
      const std::string fileName = Text(row, "filename");
      if (fileName.empty() || copied.count(fileName) != 0) continue;
      if (storage_->CopyFile(oldUrl + fileName, newUrl + fileName)) {
        copied.insert(fileName);
      } else {
        ok = false;
        if (TBufferedEventLog* log = Log()) log->Error(std::string(kLogTag) + "Failed to copy file.");
      }
    }
    if (rows->GetCount() < pageSize_ || after.empty()) break;
  }
  if (!ok) return false;
  // The copies must account for every row before the old folder may go.
  std::unique_ptr<TBaseDataList> count = db_->OpenSQL(
      "select count(*) from dicomseries se inner join dicominstan i on (i.dcm20000e = se.dcm20000e) where "
      "se.id = :0",
      {seriesId}, 1);
  const std::int64_t rowCount = count->GetCount() > 0 ? count->GetItem(0).GetItem(0).GetAsInteger() : -1;
  if (rowCount < 0 || static_cast<std::size_t>(rowCount) > copied.size()) {
    if (TBufferedEventLog* log = Log()) {
      log->Error(std::string(kLogTag) + "The copied files do not account for every instance of the series.");
    }
    return false;
  }
  return true;
}

bool TSecondaryStoreMover::Flush(const std::string& folderUrl) {
  // One syncfs of the target file system per series in place of a flush
  // per copied file.
  const std::string local = storage_->GetLocalFileName(folderUrl);
  if (local.empty()) return false;
  TFileDescriptor fd(::open(local.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::syncfs(fd.Get()) == 0;
}

bool TSecondaryStoreMover::MoveSeries(const std::string& seriesId, const std::string& seriesUrl) {
  TBufferedEventLog* log = Log();
  const std::string newUrl = SecondaryURL(seriesUrl);
  if (newUrl.empty()) {
    if (log) log->Error(std::string(kLogTag) + "Unexpected series url \"" + seriesUrl + "\".");
    return false;
  }
  if (log) log->DebugFmt("[SecondaryStoreMover] Trying to move series to \"%s\".", newUrl.c_str());
  const std::string& oldUrl = seriesUrl;
  std::set<std::string> copied;
  bool ok = false;
  bool repointed = false;
  std::unique_ptr<TRepDataset> row;
  // The series key, held from the first copy until the old folder is gone:
  // the writers of the series row and of files beside the instances (the
  // preview builder, file rewrites, the storing path creating the series)
  // hold it too, so none of them writes into the folder being left or puts
  // the old location back into the row. The storing path shares the key
  // while it files an object into the series, until its rows are
  // committed: a series being stored into is passed over, and objects
  // that arrive while it moves wait, then go where it is now. The instance
  // rows are still read again around the repointing.
  std::string studyInUse;
  std::string inUse;
  struct TGiveBack {
    TDBInterface& db;
    const std::string& key;
    ~TGiveBack() {
      if (!key.empty()) db.SeriesInUse().GiveBackAlone(key);
    }
  };
  const TGiveBack giveBack{*db_, inUse};
  const TGiveBack giveBackStudy{*db_, studyInUse};
  TKeyHolds::THold hold;
  try {
    row = db_->GetDatasetByID("dicomseries", seriesId);
    if (row) {
      const std::string key = SeriesHoldKey(Text(*row, "dcm20000e"));
      if (!db_->SeriesInUse().TryTakeAlone(key)) {
        if (log) log->Info(std::string(kLogTag) + "Passed over a series: objects are being stored into it.");
        return false;
      }
      inUse = key;
      // The study's key too: a delete of the study or its move to another
      // patient has it alone while it copies and deletes the series, so a
      // series never moves under them, nor they under a move.
      const std::string studyKey = StudyHoldKey(Text(*row, "dcm20000d"));
      if (!db_->SeriesInUse().TryTakeAlone(studyKey)) {
        if (log) {
          log->Info(std::string(kLogTag) +
                    "Passed over a series: its study is being stored into, deleted or moved.");
        }
        return false;
      }
      studyInUse = studyKey;
      hold = db_->HoldKeys({key});
      // Read again under the hold: the row may have changed meanwhile.
      row = db_->GetDatasetByID("dicomseries", seriesId);
    }
    if (!row) {
      if (log) log->Error(std::string(kLogTag) + "Failed to find dataset.");
      return false;
    }
    if (Text(*row, "urlpath") != oldUrl) {
      if (log) log->Warning(std::string(kLogTag) + "The series moved meanwhile; it stays where it is now.");
      return false;
    }
    // What a move that did not end left there is not taken for a copy:
    // its files may be partial or of instances since deleted.
    ok = RemoveLeftCopy(newUrl) && CopyNewInstances(seriesId, oldUrl, newUrl, copied);
    if (ok) {
      // The row as it is now, so that the repointing keeps what stores
      // changed in it while the files were copied.
      row = db_->GetDatasetByID("dicomseries", seriesId);
      if (!row) {
        ok = false;
        if (log) log->Error(std::string(kLogTag) + "Failed to find dataset.");
      }
    }
    if (ok) {
      const std::string preview = Text(*row, "preview");
      if (!preview.empty() && !storage_->CopyFile(oldUrl + preview, newUrl + preview) && log) {
        log->Warning(std::string(kLogTag) + "Failed to copy preview file.");
      }
      // Objects stored while the first copy ran, then the flush: a power
      // loss after the old folder is gone must not take the copies too.
      ok = CopyNewInstances(seriesId, oldUrl, newUrl, copied) && Flush(newUrl);
      if (!ok && log) log->Error(std::string(kLogTag) + "Failed to flush the copied files.");
    }
    if (ok) {
      SetText(*row, "pathid", secondaryId_);
      SetText(*row, "urlpath", newUrl);
      repointed = db_->UpdateDataset("dicomseries", *row);
      if (!repointed) {
        ok = false;
        if (log) log->Error(std::string(kLogTag) + "Failed to update dataset.");
      }
    }
    if (ok) {
      // An object committed just before the row changed has its file in
      // the old folder only.
      ok = CopyNewInstances(seriesId, oldUrl, newUrl, copied) && Flush(newUrl);
    }
  } catch (const std::exception& e) {
    ok = false;
    if (log) log->Error(std::string(kLogTag) + "Exception while moving series. Message: " + e.what());
  }
  if (!ok) {
    if (repointed) {
      // Back to the old folder, which is still whole.
      try {
        SetText(*row, "pathid", primaryId_);
        SetText(*row, "urlpath", oldUrl);
        if (!db_->UpdateDataset("dicomseries", *row)) {
          if (log)
            log->Error(std::string(kLogTag) + "Failed to restore the series row; the old folder is kept.");
          return false;
        }
      } catch (const std::exception& e) {
        if (log) log->Error(std::string(kLogTag) + "Failed to restore the series row. Message: " + e.what());
        return false;
      }
    }
    storage_->DeleteDirectory(newUrl);
    return false;
  }
  return storage_->DeleteDirectory(oldUrl);
}

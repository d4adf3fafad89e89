#include "services/SeriesRemoval.h"

#include <memory>

#include "db/DBInterface.h"
#include "host/Log.h"
#include "platform/Paths.h"
#include "store/StorageControler.h"

TSeriesRemoval RemoveSeriesFolderAndRows(TDBInterface& db, TStorageControler& storage,
                                         const std::string& seriesId, const std::string& seriesUid,
                                         const std::string& urlPath, int batchRows, TBufferedEventLog* log,
                                         const std::string& tag) {
  TSeriesRemoval result;
  if (!storage.DeleteDirectory(urlPath)) {
    const std::string local = storage.GetLocalFileName(urlPath);
    if (local.empty() || platform::DirectoryExists(local)) {
      if (log) log->Warning(tag + "Failed to delete a dicom series.");
      return result;
    }
  }
  result.Removed = true;
  // A move to another storage path that did not end may have left a copy
  // of the folder there, which nothing else would ever remove.
  for (const std::string& other : storage.OtherPathURLs(urlPath)) (void)storage.DeleteDirectory(other);
  const auto failed = [&](const std::string& table, const std::string& id) {
    ++result.FailedDeletions;
    if (log) log->Warning(tag + "Failed to delete row " + id + " of " + table + ".");
  };
  // Batches until none is left; a batch in which nothing could be deleted
  // would come back unchanged, so it ends the loop.
  const std::string sql =
      "select first " + std::to_string(batchRows) + " id from dicominstan where dcm20000e = :0";
  for (;;) {
    std::unique_ptr<TBaseDataList> rows = db.OpenSQL(sql, {seriesUid}, batchRows);
    int deleted = 0;
    for (int i = 0; i < rows->GetCount(); ++i) {
      const std::string id = rows->GetItem(i).GetItem(0).GetAsString();
      if (db.DeleteDataset("dicominstan", id)) {
        ++deleted;
      } else {
        failed("dicominstan", id);
      }
    }
    if (rows->GetCount() < batchRows || deleted == 0) break;
  }
  if (!db.DeleteDataset("dicomseries", seriesId)) failed("dicomseries", seriesId);
  return result;
}

#pragma once

#include <string>

class TBufferedEventLog;
class TDBInterface;
class TStorageControler;

/// What became of one series.
struct TSeriesRemoval {
  /// False when its folder exists and could not be deleted: its rows stay.
  bool Removed = false;
  /// Row deletions that failed (each logged as a warning).
  int FailedDeletions = 0;
};

/// Removes a series' folder (moved into its store's DELETE folder), the
/// folder of the same relative path on the store's other storage paths
/// (the copy a move between paths that did not end left), and then
/// its rows: every instance row, read in batches of `batchRows`, then the
/// series row. A folder that is already gone still loses its rows, so they
/// never point into nothing for ever; a folder that exists and cannot be
/// deleted keeps them, with the warning `warning` (prefixed by `tag`) in
/// `log`. The study and patient rows are the caller's. `log` may be
/// nullptr. Raises what the database raises.
TSeriesRemoval RemoveSeriesFolderAndRows(TDBInterface& db, TStorageControler& storage,
                                         const std::string& seriesId, const std::string& seriesUid,
                                         const std::string& urlPath, int batchRows, TBufferedEventLog* log,
                                         const std::string& tag);

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/Clock.h"
#include "platform/WorkerThread.h"

class TBaseDataList;
class TBufferedEventLog;
class TDBInterface;
class TStorageControler;

/// Moves series that have not changed for a number of days from the
/// primary storage path to the secondary one: copies every file of the
/// series and its preview into the same relative folder there, flushes
/// the copies, points the series row at the new folder and deletes the old
/// folder. A move that fails leaves the series where it was and removes
/// the partial copy.
///
/// A move holds the series key (SeriesHoldKey) from its first copy until
/// the old folder is gone, as every writer of the series row and of files
/// beside the instances does (the preview builder, file rewrites, the
/// storing path when it creates the series). Objects stored into an
/// existing series take no hold: every instance row of the series is read,
/// page by page, and read again just before and just after the row is
/// repointed, so that objects stored meanwhile are copied too (a store that
/// commits after the repointing finds its file at the wrong place, is
/// undone and fails, and the sender sends again).
///
/// A move the process did not finish (killed during the copy) leaves its
/// copy on the secondary path while the row still names the primary one:
/// the thread removes such copies of the candidates when it starts, and
/// every move removes its own before it copies.
///
/// Setters are called before Resume. The database and the storage
/// controller are not owned and must outlive the thread.
class TSecondaryStoreMover : public TWorkerThread {
 public:
  /// Most series one pass reads.
  static constexpr int kMaxSeriesPerPass = 100;

  TSecondaryStoreMover();
  ~TSecondaryStoreMover() override;

  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorage(TStorageControler* storage) { storage_ = storage; }
  /// Series unchanged for longer than this many days move.
  void SetMoveOlderThanDays(double days) { moveOlderThanDays_ = days; }
  /// The log; nullptr: the database object's, else the process log.
  void SetLog(TBufferedEventLog* log) { log_ = log; }
  void SetClock(TDayClock clock) { clock_ = std::move(clock); }
  /// The pause after a pass that moved nothing (one minute unless a test
  /// shortens it).
  void SetPassInterval(std::chrono::milliseconds interval) { passInterval_ = interval; }
  /// Instance rows read per query.
  void SetPageSize(int rows) { pageSize_ = rows; }

  /// Reads the primary and the secondary path and their IDs; false (with
  /// the Warning "Failed to load path ids.") when either ID is missing.
  bool LoadPaths();
  /// One pass over at most kMaxSeriesPerPass candidates, oldest first;
  /// answers how many moved. LoadPaths must have succeeded.
  int RunPass();
  /// Removes what moves that did not end left on the secondary path for
  /// the series a pass would move now; answers how many copies went.
  /// LoadPaths must have succeeded.
  int RemoveLeftCopies();
  /// Moves one series (its row ID and folder URL); true on success.
  bool MoveSeries(const std::string& seriesId, const std::string& seriesUrl);
  /// The folder URL on the secondary path for a primary folder URL
  /// "file:{P:nnnn}\rel\"; empty for a URL of another form.
  std::string SecondaryURL(const std::string& seriesUrl) const;

 protected:
  void Execute() override;

 private:
  TBufferedEventLog* Log() const;
  double Now() const;
  // Copies the files of the series' instance rows that are not in
  // `copied` yet from the old to the new folder; false when one fails.
  bool CopyNewInstances(const std::string& seriesId, const std::string& oldUrl, const std::string& newUrl,
                        std::set<std::string>& copied);
  // The candidates of a pass: id, urlpath, dcm20000e, newest first.
  std::unique_ptr<TBaseDataList> Candidates();
  // Whether the folder URL names an existing local folder.
  bool HasFolder(const std::string& url);
  // Removes the folder of a series' copy on the secondary path, when there
  // is one; false when it stays.
  bool RemoveLeftCopy(const std::string& newUrl);
  // Puts what was written below the folder on stable storage.
  bool Flush(const std::string& folderUrl);

  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  TBufferedEventLog* log_ = nullptr;
  double moveOlderThanDays_ = 14;
  TDayClock clock_;  // UTC
  std::chrono::milliseconds passInterval_{60000};
  int pageSize_ = 1000;
  std::string primaryPath_;
  std::string primaryId_;
  std::string secondaryPath_;
  std::string secondaryId_;
};

#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/Clock.h"
#include "platform/WorkerThread.h"

class TBufferedEventLog;
class TDBInterface;
class TRepDataItem;
class TStorageControler;

/// Keeps STATISTICPACS filled with daily counts of the archive: one row
/// per study date and sending AE title (null for series without one) with
/// the numbers of patients, studies, series and instances. Ten seconds
/// after its start and then every hour it recounts the last ten days; at
/// night (22:00 to 06:00 local time) it also fills in older days, ten at a
/// time, walking back from the earliest counted day towards the oldest
/// study.
///
/// Setters are called before Resume. The database is not owned and must
/// outlive the thread; the storage controller and path are kept but not
/// used.
class TStatitictsCollector : public TWorkerThread {
 public:
  /// Most result rows of one range query.
  static constexpr int kMaxResultRows = 10000;
  /// Days one recount or back-fill step covers.
  static constexpr int kRangeDays = 10;

  TStatitictsCollector();
  ~TStatitictsCollector() override;

  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorage(TStorageControler* storage) { storage_ = storage; }
  void SetStoragePath(const std::string& path) { storagePath_ = path; }
  /// The log; nullptr: the database object's, else the process log.
  void SetLog(TBufferedEventLog* log) { log_ = log; }
  void SetClock(TDayClock clock) { clock_ = std::move(clock); }
  /// The waits of the thread (10 s before the first cycle, an hour between
  /// cycles, a minute after a failed one, a second per 100 rows written),
  /// shortened by tests.
  void SetWaits(std::chrono::milliseconds first, std::chrono::milliseconds cycle,
                std::chrono::milliseconds afterFailure, std::chrono::milliseconds rowPause);

  /// Whether the local time of the day count lies after 22:00 or before
  /// 06:00.
  static bool IsNightTime(double localDayCount);

  /// One cycle: the last ten days, then, at night, the back-fill. Raises
  /// when the range query fails.
  void RunCycle();
  /// Counts the studies dated after `from` up to and including `to` (day
  /// counts) and writes their rows, replacing earlier counts.
  void UpdatePacsStatistics(double from, double to);
  /// The night's back-fill, from the earliest counted day back towards the
  /// oldest study, while it is night and the thread runs.
  void ScanOldData();

 protected:
  void Execute() override;

 private:
  TBufferedEventLog* Log() const;
  double Now() const;
  // The ID of the statistics row of that day and AE title, or empty.
  std::string FindStatID(const std::string& dateCondition, const TRepDataItem* aeTitle);

  TDBInterface* db_ = nullptr;
  std::string storagePath_;
  TStorageControler* storage_ = nullptr;
  TBufferedEventLog* log_ = nullptr;
  TDayClock clock_;  // local time
  std::chrono::milliseconds firstWait_{10000};
  std::chrono::milliseconds cycleWait_{3600000};
  std::chrono::milliseconds failureWait_{60000};
  std::chrono::milliseconds rowPause_{1000};
};

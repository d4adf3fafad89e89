#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/WorkerThread.h"

class TBaseDataset;
class TBufferedEventLog;
class TDBInterface;
class TStorageControler;

/// Keeps the archive within bounds on servers without secondary storage.
/// Once a minute: when the disk of the storage path is filled to the
/// threshold or beyond, it removes the series changed least recently until
/// the disk is below the threshold again; and, with an age limit, it
/// removes every series older than the limit together with rows of the
/// other application tables older than twice the limit. A series changed
/// within the last hour is never removed.
///
/// Removing a series deletes its folder from the file store, whole or not
/// at all (a folder that stays keeps every row, and the series is tried
/// again at the next pass; a folder already gone lets the rows go), then
/// its instance and series rows, the study when it became empty, and the
/// patient when nothing keeps it (a study, order, invitation, procedure
/// step, MPPS, visit or service episode). Every row goes through the
/// database object, so replication and the notifier hear of it.
///
/// Setters are called before Resume. The database and the storage
/// controller are not owned and must outlive the thread.
class TOldDataRemover : public TWorkerThread {
 public:
  /// Percent of the disk in use (0 to 100) for the storage path.
  using TDiskUsage = std::function<int(const std::string& storagePath)>;
  /// Deleted files are kept this long before the disk rule purges them.
  static constexpr double kKeepDeletedDays = 7.0;
  /// Most series one pass reads.
  static constexpr int kMaxSeries = 10000;
  /// Most rows of one table the record rule reads per pass.
  static constexpr int kMaxRecords = 100000;
  /// Instance rows of a series read and deleted at a time.
  static constexpr int kInstanceBatchRows = 10000;

  TOldDataRemover();
  ~TOldDataRemover() override;

  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorage(TStorageControler* storage) { storage_ = storage; }
  void SetStoragePath(const std::string& path) { storagePath_ = path; }
  /// Disk use in percent from which the disk rule removes series.
  void SetThreshold(int percent) { threshold_ = percent; }
  /// Age limit in days; 0 or less turns the age rule off.
  void SetRemoveOlderThanDays(double days) { removeOlderThanDays_ = days; }
  /// The log; nullptr: the database object's, else the process log.
  void SetLog(TBufferedEventLog* log) { log_ = log; }
  /// Replace the disk measurement and the clock (tests).
  void SetDiskUsage(TDiskUsage diskUsage) { diskUsage_ = std::move(diskUsage); }
  void SetClock(TDayClock clock) { clock_ = std::move(clock); }
  /// Time between two passes (one minute unless a test shortens it).
  void SetPassInterval(std::chrono::milliseconds interval) { passInterval_ = interval; }

  /// The disk use of `path` in percent, rounded: 100 minus the share that
  /// is free for the process; 0 when the file system cannot be asked.
  static int GetDiskUsage(const std::string& path);

  /// One pass: the disk rule, then the age rule. Raises what the database
  /// raises.
  void RunPass();
  /// Removes one series (a DICOMSERIES row) as described above; false
  /// when it was left alone (too young) or could not be removed.
  bool RemoveSeries(const TBaseDataset& series);

  /// Tables whose rows the age rule removes, in order; the patients come
  /// after them.
  static const std::vector<std::string>& RecordTables();
  /// Tables whose rows (by SERVERPATID) keep a patient.
  static const std::vector<std::string>& PatientKeeperTables();

 protected:
  void Execute() override;

 private:
  TBufferedEventLog* Log() const;
  double Now() const;
  int DiskUsage() const;
  void RemoveByDiskUsage();
  void RemoveByAge();
  void RemoveOldRecords(double limit);
  // The tables of `tables` that the database knows.
  std::vector<std::string> KnownTables(const std::vector<std::string>& tables) const;
  bool PatientIsKept(const std::string& serverPatId, const std::vector<std::string>& keepers) const;
  // Deletes the patient with its identifiers unless a row of `keepers`
  // names it.
  void DeletePatientUnlessKept(const std::string& serverPatId, const std::vector<std::string>& keepers);
  void DeleteRows(const std::string& table, const std::string& sql, const std::vector<std::string>& params,
                  int maxRows);

  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  TBufferedEventLog* log_ = nullptr;
  std::string storagePath_;
  int threshold_ = 110;
  double removeOlderThanDays_ = -1;
  TDiskUsage diskUsage_;
  TDayClock clock_;  // UTC
  std::chrono::milliseconds passInterval_{60000};
};

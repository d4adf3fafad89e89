#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/MaintenanceThread.h"
#include "platform/Clock.h"

class TDBInterface;

/// Rewrites patient names stored in capitals without the component
/// separator ("MUELLER HANS") into the usual form ("Müller^Hans"): the
/// patient row's dcm100010 and the name inside its stored dataset. Walks
/// PATIENTS in blocks of kBlockRows rows, ordered by ID, and stops after
/// the current block once terminated. Each repaired row is read again and
/// written under the hold of its row key with its relation counts left as
/// stored, as the storing path writes a known patient's row, so a study
/// stored meanwhile keeps its count. Studies, series and files keep the
/// name as received.
class TFixUpperCasePatientName : public TMaintenanceThread {
 public:
  static constexpr int kBlockRows = 1000;

  explicit TFixUpperCasePatientName(std::string name);
  /// The database (not owned); set before the start.
  void SetDB(TDBInterface* db);
  /// Rows per block (kBlockRows unless a test wants smaller blocks).
  void SetBlockRows(int rows) { blockRows_ = rows; }
  /// Test hook: runs on the job's thread after each block is read and
  /// before any of its rows is written.
  void SetBlockReadHook(std::function<void()> hook) { blockRead_ = std::move(hook); }

  /// The converted name; the name unchanged when it holds a "^" before its
  /// trailing ones, is shorter than 3 bytes, or nothing is left of it. A
  /// pure function.
  static std::string ConvertName(const std::string& name);
  /// The number of patient rows. Raises ELocalDBException.
  std::int32_t CountPatients() const;

 protected:
  void Execute() override;

 private:
  // The walk over the patients; raises on a database error.
  void Convert();
  // Repairs the patient of that row ID; true when it was written.
  bool FixPatient(const std::string& serverPatId);

  TDBInterface* db_ = nullptr;
  int blockRows_ = kBlockRows;
  std::function<void()> blockRead_;
};

/// Backs up the server's database beside the database file through the
/// database server's service manager while the server runs: the file is
/// the database's name without extension, "_", the start time as
/// "YYYY-MM-DD_hh:nn:ss" and ".fbk". The message collects the verbose
/// lines (escaped, "<br />" after each) and ends as the success sentence
/// or "Tha backup has failed. " with the error. The backup ends with its
/// service call; Terminate only shortens the final pause.
class TBackupDBThread : public TMaintenanceThread {
 public:
  static constexpr const char* kSuccess = "The backup has successfully finished.";
  static constexpr const char* kFailed = "Tha backup has failed.";

  explicit TBackupDBThread(std::string name);
  /// The database (not owned); set before the start.
  void SetDB(TDBInterface* db);
  /// The local-time clock whose time names the file; the system's by
  /// default.
  void SetClock(TDayClock clock) { clock_ = std::move(clock); }

  /// The backup file's name for a database file and a local time (days
  /// since 1899-12-30).
  static std::string BackupFileName(const std::string& databaseName, double localTime);
  /// Appends one output line, escaped, with "<br />".
  void AddOutput(const std::string& line);

 protected:
  void Execute() override;

 private:
  TDBInterface* db_ = nullptr;
  TDayClock clock_;
};

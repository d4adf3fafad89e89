#pragma once

#include <cstdint>
#include <string>

#include "host/MaintenanceThread.h"
#include "platform/FormatSettings.h"
#include "web/tools/detail/ToolPage.h"

class TDBInterface;
class TStorageControler;

/// Removes the studies dated before a day: walks day by day from the
/// oldest study's date (one study query per day, matching that time of day
/// exactly) and removes, for each study of the day, its series folders and
/// their instance and series rows, then the study row when all its series
/// went. Patient rows stay. Studies of patients younger than the minimum
/// age (a patient without birth date counts as 0) are spared. First it
/// purges the stores' DELETE folders of files older than the day.
class TRemoveOldDataThread : public TMaintenanceThread {
 public:
  static constexpr const char* kFinished = "Finished with removing of old data.";
  static constexpr int kInstanceBatchRows = 10000;

  explicit TRemoveOldDataThread(std::string name);
  /// All set before the start; the database and the store are not owned.
  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorage(TStorageControler* storage) { storage_ = storage; }
  void SetRemoveBefore(double value) { removeBefore_ = value; }
  /// -1: no age limit.
  void SetMinAge(std::int32_t value) { minAge_ = value; }
  void SetFormatSettings(const TFormatSettings& value) { format_ = value; }
  void SetInstanceBatchRows(int value) { batchRows_ = value; }
  /// The final pause before the job leaves (10 s unless a test shortens it).
  void SetFinalPause(std::int32_t milliseconds) { finalPause_ = milliseconds; }

  /// The day walk.
  void RemoveOldData();

 protected:
  void Execute() override;

 private:
  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  TFormatSettings format_;
  std::int32_t minAge_ = -1;
  double oldestDate_ = 0;
  double removeBefore_ = 0;
  int batchRows_ = kInstanceBatchRows;
  std::int32_t finalPause_ = 10000;
  int failedDeletions_ = 0;
};

/// "admin/tools/olddataremover": asks for the day and the age, asks for
/// confirmation and starts TRemoveOldDataThread, whose progress it shows
/// while the job is registered. One object per request.
class TRemoveOldDataHtmlObject : public TToolPage {
 public:
  static constexpr const char* kJobName = "olddataremover";

  explicit TRemoveOldDataHtmlObject(TDynamicHtmlObject* parent);
  const TPageCommands* CommandTable() const override;

 private:
  void ShowMain();
  void AskRemoveOldData();
};

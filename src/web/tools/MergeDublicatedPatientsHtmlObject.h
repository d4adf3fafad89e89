#pragma once

#include <functional>
#include <string>

#include "host/MaintenanceThread.h"
#include "web/pacs/BasicQueryHtmlObject.h"

class TDBInterface;

/// Folds the patient records that share name and birth date into the one
/// updated last: every row naming another record (studies, map rows,
/// access-log, RIS and invitation rows) is re-pointed to the survivor, the
/// other's identifiers join the survivor's Other Patient IDs, and the
/// other's row is deleted. No transaction encloses a group or the run.
///
/// Each other record is moved under the holds of the survivor's and its
/// own row key and of its ID pairs, the keys the storing path holds before
/// it files a new study under a known patient, so nothing is stored under
/// a record while it goes. The survivor's dataset is written before each
/// other row is deleted, and its relation counts are recounted after.
class TMergePatientThread : public TMaintenanceThread {
 public:
  static constexpr const char* kGroupQuery =
      "SELECT dcm100010, dcm100030, dcm100032, COUNT(*) FROM patients GROUP BY dcm100010, dcm100030, "
      "dcm100032 HAVING COUNT(*) > 1";

  explicit TMergePatientThread(std::string name);
  /// The database (not owned); set before the start.
  void SetDB(TDBInterface* db) { db_ = db; }
  /// How long the final status stays registered (10 s unless a test wants
  /// less).
  void SetFinalWait(std::int32_t milliseconds) { finalWait_ = milliseconds; }
  /// Test hook: runs on the job's thread while the keys of one other
  /// record are held, before its rows move to the survivor (in one unit);
  /// gets the survivor's and the other record's IDs.
  using THeldHook = std::function<void(const std::string& survivor, const std::string& other)>;
  void SetHeldHook(THeldHook hook) { heldHook_ = std::move(hook); }

  /// Merges the records of one name and birth date (days since
  /// 1899-12-30). Raises on a database failure.
  void MergePatientGroup(const std::string& name, double birthDate);

 protected:
  void Execute() override;

 private:
  // Moves the rows of `other` to `survivor` and deletes it; false when the
  // survivor is gone.
  bool MergeInto(const std::string& survivor, const std::string& other);

  TDBInterface* db_ = nullptr;
  std::int32_t finalWait_ = 10000;
  THeldHook heldHook_;
};

/// "admin/tools/mergedublicatedpatients": introduction, start and status
/// of the merge job (one at a time), and the list of duplicate groups.
class TMergeDublicatedPatientsHtmlObject : public TBasicQueryHtmlObject {
 public:
  static constexpr const char* kJobName = "mergedublicatedpatients";

  explicit TMergeDublicatedPatientsHtmlObject(TDynamicHtmlObject* parent);
  const TPageCommands* CommandTable() const override;
  /// Test hooks for the jobs this page starts: the final wait and the hook
  /// under the held keys.
  static void SetJobFinalWait(std::int32_t milliseconds);
  static void SetJobHeldHook(TMergePatientThread::THeldHook hook);

  void ShowMain();
  void ShowAllDublicates();

 private:
  void Handled();
};

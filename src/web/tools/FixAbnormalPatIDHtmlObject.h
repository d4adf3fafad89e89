#pragma once

#include <functional>
#include <string>

#include "dicom/data/PatientID.h"
#include "host/MaintenanceThread.h"
#include "web/pacs/BasicQueryHtmlObject.h"

class TBufferedEventLog;
class TDBInterface;
class TStorageControler;

/// Separates the patients that one shared patient ID pair (a placeholder
/// such as "0" typed for everybody) joined under one server patient OLD:
/// every series of OLD goes, by the own IDs of its first file, to the
/// server patient those IDs identify, which is made where none exists; the
/// map rows of those IDs follow. At the end the shared pair's map row and
/// OLD are removed when nothing refers to OLD any more. No transaction
/// encloses a run: what is done stays done when a later step fails.
///
/// Each new patient is created as the storing path creates one: under the
/// holds of the series' ID pairs and of OLD's row, looked up again, and
/// written with its map rows in one unit. Each study moves in one unit with
/// the counts of the patient it leaves and the one it joins. A run is
/// written down in the store's change folder before it changes anything,
/// so that a run a kill cuts short is run to its end by the next start
/// (FinishAbnormalPatientIDFixes).
class TFixAbnormalPatientID : public TMaintenanceThread {
 public:
  explicit TFixAbnormalPatientID(std::string name);

  /// The database and the file stores (not owned); set before the start.
  TDBInterface* DB = nullptr;
  TStorageControler* StorageControler = nullptr;

  void SetPatientID(const std::string& value);
  void SetIssuerOfPatientID(const std::string& value);
  const std::string& PatientID() const { return patientId_; }
  const std::string& IssuerOfPatientID() const { return issuer_; }
  /// Set during a run when a series carries the shared pair as its only ID.
  bool AbnormalIDStillUsed() const { return stillUsed_; }
  /// How long the final status stays registered (60 s unless a test wants
  /// less).
  void SetFinalWait(std::int32_t milliseconds) { finalWait_ = milliseconds; }
  /// Runs the fix in the calling thread (the next start finishing a run a
  /// kill cut short). Raises as the job's thread would.
  void RunNow();

 protected:
  void Execute() override;

 private:
  void Run();
  void HandleSeries(const std::string& oldId, const std::string& seriesUid, const std::string& studyUid);
  // A new server patient for the IDs, made from the dataset's patient
  // attributes with its map rows, the IDs' map rows of OLD removed in the
  // same unit; answers its ID, or empty when nothing was written.
  std::string MakePatient(const std::string& oldId, class TDicomDataset& dataset,
                          const TArrayOfPatientID& ids);
  void MoveStudy(const std::string& studyUid, const std::string& newId);
  void RemoveOld(const std::string& oldId);

  std::string patientId_;
  std::string issuer_;
  bool stillUsed_ = false;
  std::int32_t finalWait_ = 60000;
};

/// Runs to their end the fixes that processes that ended left written down
/// in the store's change folder (a kill cut them short): each as its job
/// would, in the calling thread, before anything else changes the
/// patients. One Info line per fix; a fix that raises keeps its record for
/// the next start.
void FinishAbnormalPatientIDFixes(TDBInterface& db, TStorageControler& storage, TBufferedEventLog* log);

/// "admin/tools/fixabnormalpatid": names the shared pair, asks for the
/// confirmation with the number of series concerned, starts the job (one
/// at a time) and shows its status.
class TFixAbnormalPatIDHtmlObject : public TBasicQueryHtmlObject {
 public:
  static constexpr const char* kJobName = "fixabnormalpatid";

  explicit TFixAbnormalPatIDHtmlObject(TDynamicHtmlObject* parent);
  const TPageCommands* CommandTable() const override;
  /// Test hook: the final wait of the jobs this page starts (milliseconds).
  static void SetJobFinalWait(std::int32_t milliseconds);

 private:
  void ShowFix();
  void AskFix();
  void RealFix();
  std::string Param(const std::string& name) const;
};

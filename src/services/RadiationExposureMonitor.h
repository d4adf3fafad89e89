#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/WorkerThread.h"

class TBufferedEventLog;
class TDBInterface;
class TFileDicomDataset;
class TStorageControler;

/// Works out the radiation dose of one study from its stored files. The
/// base knows no modality and answers 0.
///
/// Used by one thread. The database and the storage controller are not
/// owned.
class TDoseCalculator {
 public:
  /// Longest protocol-names text, in characters (the column's width).
  static constexpr std::size_t kMaxProtocolNamesLength = 68;

  TDoseCalculator() = default;
  virtual ~TDoseCalculator() = default;
  TDoseCalculator(const TDoseCalculator&) = delete;
  TDoseCalculator& operator=(const TDoseCalculator&) = delete;

  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorage(TStorageControler* storage) { storage_ = storage; }
  void SetStudyUID(const std::string& uid) { studyUid_ = uid; }
  void SetLog(TBufferedEventLog* log) { log_ = log; }

  /// The study's dose product; afterwards NewestInstanceTime and
  /// ProtocolNames describe what was read.
  virtual double Calculate() { return 0.0; }
  /// The latest LASTUPDATE of the instance rows read (days since
  /// 1899-12-30), 0 before Calculate.
  double NewestInstanceTime() const { return newestInstanceTime_; }
  /// The distinct protocol names of the study joined by " / ", at most
  /// kMaxProtocolNamesLength characters.
  const std::string& ProtocolNames() const { return protocolNames_; }

  /// The stored file of the instance, or nullptr when it is not found, not
  /// readable or damaged (logged as a Warning).
  std::unique_ptr<TFileDicomDataset> GetDicomDataset(const std::string& sopInstanceUid);

 protected:
  TBufferedEventLog* Log() const;
  // The file behind a file-store URL, or nullptr.
  std::unique_ptr<TFileDicomDataset> LoadFile(const std::string& url);

  TDBInterface* db_ = nullptr;
  double newestInstanceTime_ = 0.0;
  std::string protocolNames_;
  TStorageControler* storage_ = nullptr;
  std::string studyUid_;
  TBufferedEventLog* log_ = nullptr;
};

/// Projection radiography: the sum of the Image and Fluoroscopy Area Dose
/// Product (0018,115E) of the study's instances and their Protocol Names
/// (0018,1030). A file that cannot be read, or is damaged, adds nothing.
/// Instances stamped at or after the settled row stamp are left for a later
/// calculation: their stamps lie above NewestInstanceTime.
class TDXDoseCalculator : public TDoseCalculator {
 public:
  double Calculate() override;
};

/// Records the dose of DX and CR studies in RADIATIONEXPOSURE, one row per
/// study. It looks at the studies whose instances changed, oldest change
/// first, from a cursor that follows what it has read, so no study is
/// passed over however many change at once, and none that it has looked at
/// is found again until it changes. It reads and sums only instance rows
/// stamped below every row write still under way
/// (TDBInterface::SettledRowStamp): a row stamped earlier that commits later
/// is then still ahead of the cursor. A pass that read a full batch is
/// followed by the next at once; only a pass that caught up pauses. The
/// cursor is kept in the database after each pass that moved it, so a
/// restart goes on from there; without a kept cursor the first pass looks
/// from an hour before the newest recorded calculation. A study whose
/// series are all DX or all CR is recalculated when it is new or has
/// received instances since it was recorded.
///
/// Setters are called before Resume. The database and the storage
/// controller are not owned and must outlive the thread.
class TRadiationExposureMonitor : public TWorkerThread {
 public:
  /// Most instance rows one pass reads.
  static constexpr int kMaxRowsPerPass = 100;
  /// How far before the newest recorded calculation the first pass looks
  /// when no cursor is kept.
  static constexpr double kLookBackDays = 1.0 / 24.0;
  /// The name under which the cursor is kept (TDBInterface::SetLocalTime).
  static constexpr const char* kCursorName = "radiationexposure cursor";

  TRadiationExposureMonitor();
  ~TRadiationExposureMonitor() override;

  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorage(TStorageControler* storage) { storage_ = storage; }
  /// The log; nullptr: the database object's, else the process log.
  void SetLog(TBufferedEventLog* log) { log_ = log; }
  /// The pause after a pass that caught up (5 s unless a test shortens
  /// it).
  void SetIdleWait(std::chrono::milliseconds wait) { idleWait_ = wait; }
  /// The instance rows one pass reads (kMaxRowsPerPass unless a test makes
  /// it smaller).
  void SetRowsPerPass(int rows) { rowsPerPass_ = rows; }

  /// Sets the cursor from the kept one, else from the newest
  /// RADIATIONEXPOSURE row.
  void LoadLastState();
  /// One round of the thread: the cursor loaded on the first, a pass (an
  /// exception is logged), and the pause that should follow: none when the
  /// pass read a full batch and more rows may wait, else the idle wait.
  std::chrono::milliseconds Step();
  /// One pass; answers whether any study was recalculated.
  bool RunPass();
  /// Whether the last pass read fewer rows than a batch: every change up to
  /// it has been looked at.
  bool CaughtUp() const { return caughtUp_; }
  /// Recalculates the study when it is new or changed and its modalities
  /// text (the distinct series modalities joined by "\") is DX or CR in
  /// any letter case; answers 1 when it did, else 0.
  int ProcessStudy(const std::string& studyUid, const std::string& modalities);
  /// Calculates and writes the study's row.
  void UpdateDose(const std::string& studyUid);
  double Cursor() const { return cursor_; }

 protected:
  void Execute() override;

 private:
  TBufferedEventLog* Log() const;

  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  TBufferedEventLog* log_ = nullptr;
  double cursor_ = 0.0;
  // Whether the rows at the cursor's time stamp have all been looked at
  // (the next pass reads only later ones).
  bool cursorSeen_ = false;
  bool loaded_ = false;
  bool caughtUp_ = false;
  int rowsPerPass_ = kMaxRowsPerPass;
  std::chrono::milliseconds idleWait_{5000};
};

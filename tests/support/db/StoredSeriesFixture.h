#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "store/StorageControler.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"

namespace servicestest {

/// One object to store, written by pydicom.
struct TObject {
  std::string sop;
  std::string study = "1.2.826.0.1.3680043.9.1";
  std::string series = "1.2.826.0.1.3680043.9.1.1";
  std::string patientId = "PID1";
  std::string patientName = "DOE^JOHN";
  std::string modality = "OT";
  std::string studyDate;  ///< YYYYMMDD or empty
  std::string protocol;   ///< Protocol Name (0018,1030), or empty
  std::string dose;       ///< Image and Fluoroscopy Area Dose Product (0018,115E), or empty
  std::string aeTitle = "MOD";
  std::string sliceThickness;  ///< Slice Thickness (0018,0050), or empty
  int instanceNumber = 1;
  std::string issuer;                        ///< Issuer of Patient ID (0010,0021), or empty
  std::vector<std::string> otherPatientIds;  ///< items of (0010,1002), each with a Patient ID
  std::string birthDate;                     ///< YYYYMMDD or empty
  std::string birthTime;                     ///< HHMMSS or empty
  /// Further items of (0010,1002): Patient ID, Issuer of Patient ID and
  /// Type of Patient ID, each left out when empty.
  std::vector<std::vector<std::string>> otherIdItems;
  std::vector<std::string> plainOtherPatientIds;  ///< Other Patient IDs (0010,1000)
};

/// Writes Part 10 files for the objects into `folder` (named "<sop>.dcm").
/// Raises std::runtime_error with pydicom's output when it fails.
void WriteObjects(const std::string& folder, const std::vector<TObject>& objects);

/// A real embedded database and a file store with the primary storage
/// path 0001 (and, on request, the secondary path 0002) recorded in
/// FILESTORPATH, into which objects are stored through the storing path.
class TStoredArchive {
 public:
  explicit TStoredArchive(bool withSecondary = false);

  TDBInterface& DB() { return db_.DB(); }
  dbitest::TTestDatabase& Database() { return db_; }
  TStorageControler& Storage() { return storage_; }
  const std::string& Primary() const { return primary_; }
  const std::string& Secondary() const { return secondary_; }
  const std::string& Folder() const { return dir_.Path(); }

  /// Stores the objects; fails the test when one is not stored.
  void Store(const std::vector<TObject>& objects);
  /// Sets the series row's LASTUPDATE that many days back from now (UTC).
  void Age(const std::string& seriesUid, double days);
  /// Sets LASTUPDATE of a row of any table that many days back.
  void AgeRow(const std::string& table, const std::string& id, double days);
  /// The local folder of a series, from its row.
  std::string SeriesFolder(const std::string& seriesUid);
  int Count(const std::string& sql) { return std::stoi(db_.QueryValue(sql)); }

 private:
  testsupport::TTempDir dir_;
  std::string primary_;
  std::string secondary_;
  std::string scratch_;
  dbitest::TTestDatabase db_;
  TStorageControler storage_;
};

}  // namespace servicestest

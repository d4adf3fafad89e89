#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "scp/DicomControl.h"
#include "store/StorageControler.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"

namespace controltest {

inline constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
/// A role without "pacs_writeto".
inline constexpr const char* kHL7Role = "2E4AD6744632176C502A73CCA1CC13C64A18CACA";

using testsupport::Shell;
using testsupport::TRun;

/// A CT Part 10 file (explicit VR little endian) made by dump2dcm in `dir`;
/// with `side` > 2 an image of side × side varied 16-bit pixels, else 2 × 2.
std::string MakeCTFile(const std::string& dir, const std::string& name, const std::string& sopInstanceUID,
                       const std::string& seriesUID = "1.2.826.0.1.3680043.2.1125.55.2", int side = 2);

/// A running DICOM control over a fresh database, a disk store in a
/// temporary folder and an access log of its own, on a loopback port with
/// the AE titles ARCHIVE and ARCHIVE2. Makes the process-wide session cache
/// and storage-commitment report cache for its lifetime.
class TControlFixture {
 public:
  TControlFixture();
  ~TControlFixture();

  /// Starts the control (after the caller set flags on Control()).
  void Start();
  TDicomControl& Control() { return *control_; }
  TDBInterface& DB() { return db_.DB(); }
  dbitest::TTestDatabase& Database() { return db_; }
  TAccessLog& AccessLog() { return accessLog_; }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_.Path(); }
  const std::string& Storage() const { return storage_; }

  /// Inserts a party; answers its ID.
  std::string AddNode(const std::string& aeTitle, const std::string& ip, int status = 1,
                      const std::string& role = kModalityRole, const std::string& prefSyntax = {});
  std::string AddLoginNode(const std::string& login, const std::string& password, const std::string& role);
  /// The global log holds a line containing `text`.
  static bool Logged(const std::string& text);
  /// storescu from `calling` to `called` with the extra arguments and files.
  TRun StoreSCU(const std::string& calling, const std::string& called, const std::string& args,
                const std::vector<std::string>& files);

 private:
  testsupport::TTempDir dir_;
  std::string storage_;
  dbitest::TTestDatabase db_;
  TStorageControler storageControler_;
  TAccessLog accessLog_;
  std::unique_ptr<TDicomControl> control_;
  int port_ = 0;
};

}  // namespace controltest

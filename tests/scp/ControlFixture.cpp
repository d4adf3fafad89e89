/*
 * Builds the surroundings for tests of the DICOM server: a database, a disk store in a temporary
 * folder, an access log and the control that uses them. A test constructs the fixture, may adjust
 * the control and add parties, then calls Start, after which storescu can connect to the port
 * found there. Test images are written as text dumps and converted by dump2dcm.
 */
#include "ControlFixture.h"

#include <cstdio>
#include <filesystem>

#include "dicom/data/DicomRegistries.h"
#include "dicom/network/StorageCommitEventReportCache.h"
#include "host/Log.h"
#include "session/SessionInfo.h"
#include "store/DiskFileStore.h"
#include "support/TempDir.h"

namespace controltest {

std::string MakeCTFile(const std::string& dir, const std::string& name, const std::string& sopInstanceUID,
                       const std::string& seriesUID, int side) {
  // Four 16-bit values, just enough for the 2 × 2 image.
  std::string pixels = "0001\\0002\\0003\\0004";
  if (side > 2) {
    // Two bytes per pixel: side 512 gives 524288 bytes. The cast comes first so that the product
    // is computed as size_t, not int.
    std::string raw(static_cast<std::size_t>(side) * side * 2, '\0');
    // The bytes depend only on their index, so the content varies within an image but is the same
    // on every run.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((i * 2654435761u) >> 13);
    testsupport::WriteFile(dir + name + ".raw", raw);
    // A leading = makes dump2dcm read the pixel data from the named file.
    pixels = "=" + dir + name + ".raw";
  } else {
    // Rows and Columns must agree with the four fixed pixels, so smaller sides are raised to 2.
    side = 2;
  }
  const std::string dump = "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.2]\n(0008,0018) UI [" + sopInstanceUID +
                           "]\n(0008,0060) CS [CT]\n(0010,0010) PN [Doe^Jane]\n(0010,0020) LO [CTRL1]\n"
                           "(0020,000d) UI [1.2.826.0.1.3680043.2.1125.55.1]\n(0020,000e) UI [" +
                           seriesUID + "]\n(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US " +
                           std::to_string(side) + "\n(0028,0011) US " + std::to_string(side) +
                           "\n(0028,0100) US 16\n(0028,0101) US 16\n(0028,0102) US 15\n"
                           "(0028,0103) US 0\n(7fe0,0010) OW " +
                           pixels + "\n";
  testsupport::WriteFile(dir + name + ".txt", dump);
  const std::string path = dir + name + ".dcm";
  TRun run = Shell("dump2dcm -g +te " + dir + name + ".txt " + path);
  // An empty path tells the caller that the conversion failed.
  return run.status == 0 ? path : std::string();
}

// storage_ is derived from dir_, which works because dir_ is declared first and so is already
// constructed.
TControlFixture::TControlFixture() : storage_(dir_.Path() + "storage/") {
  CreateDicomRegistries();
  CreateGlobalSessionCache();
  CreateGlobalStorageCommitEventReportCache();
  std::filesystem::create_directories(storage_);
  auto store = std::make_unique<TDiskFileStore>();
  store->SetBasePath(storage_);
  store->SetPathID("0001");
  store->PathList().push_back("0001=" + storage_);
  storageControler_.AddFileStore(std::move(store));
  accessLog_.SetDBInterface(&db_.DB());
  control_ = std::make_unique<TDicomControl>();
  control_->SetBindAddress("127.0.0.1");
  // Port 0 lets the system pick a free port, so test runs do not collide.
  control_->SetPort("0");
  control_->SetAETitle("ARCHIVE");
  control_->SetAETitle2("ARCHIVE2");
  control_->SetCompanionWord("NuboCompanion");
  control_->SetAccessLog(&accessLog_);
  control_->SetStorageControler(&storageControler_);
  control_->SetDB(&db_.DB());
}

// The control goes first because it holds plain pointers to the access log, storage controler and
// database, and the global caches are destroyed only once it is gone.
TControlFixture::~TControlFixture() {
  control_.reset();
  accessLog_.SetDBInterface(nullptr);
  DestroyGlobalStorageCommitEventReportCache();
  DestroyGlobalSessionCache();
}

void TControlFixture::Start() {
  control_->Start();
  // The chosen port is known only after the start; until then Port() answers 0.
  port_ = control_->GetListenPort();
}

std::string TControlFixture::AddNode(const std::string& aeTitle, const std::string& ip, int status,
                                     const std::string& role, const std::string& prefSyntax) {
  TUserDetails node;
  node.AETitle = aeTitle;
  node.IPAddress = ip;
  node.RoleID = role;
  node.UserType = "DICOMModality";
  node.DicomAuthType = datDicom;
  node.Status = status;
  node.PrefSendTransferSyntax = prefSyntax;
  node.LoginName = "node-" + aeTitle;
  (void)DB().AddUser(node, {}, {});
  // The ID is looked up by AE title, so each node in a test needs a title of its own.
  return db_.QueryValue("select id from users where aetitle = '" + aeTitle + "'");
}

// This party is known by user name and password and has no AE title, so its ID is looked up by
// login name.
std::string TControlFixture::AddLoginNode(const std::string& login, const std::string& password,
                                          const std::string& role) {
  TUserDetails node;
  node.LoginName = login;
  node.Password = password;
  node.RoleID = role;
  node.UserType = "DICOMModality";
  node.DicomAuthType = datUserPass;
  node.Status = 1;
  (void)DB().AddUser(node, {}, {});
  return db_.QueryValue("select id from users where loginname = '" + login + "'");
}

bool TControlFixture::Logged(const std::string& text) {
  std::vector<std::string> lines;
  GlobalLog().GetAllLines(lines);
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Needs Start first, since port_ is 0 before it. The shell splits args at spaces, so one text can
// carry several options.
TRun TControlFixture::StoreSCU(const std::string& calling, const std::string& called, const std::string& args,
                               const std::vector<std::string>& files) {
  std::string command =
      "storescu -v -aet " + calling + " -aec " + called + " " + args + " 127.0.0.1 " + std::to_string(port_);
  for (const std::string& f : files) command += " " + f;
  return Shell(command);
}

}  // namespace controltest

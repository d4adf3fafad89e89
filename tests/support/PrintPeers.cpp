/*
 * Runs print SCPs as background processes and reads back what they received. Both classes hand
 * StartListeningPeer a callback that builds the command line for a given port, and later answer
 * queries from the output of the process or from files it left in the folder. When no process came
 * up the pointer stays null, and the output queries then answer empty or false.
 */
#include "support/PrintPeers.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "support/NodePeers.h"
#include "support/TempDir.h"

namespace testsupport {

namespace {

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

std::string WriteDcmPrintScpConfig(const std::string& folder, const std::string& aeTitle, int port) {
  const std::string base = WithSlash(folder);
  // Folders that already exist are no error here, so the configuration can be written again for
  // another port.
  std::filesystem::create_directories(base + "database");
  std::filesystem::create_directories(base + "spool");
  std::ostringstream config;
  // Each doubled backslash writes a single one, the DICOM separator between values: the display
  // formats reach the file as 1,1\1,2\2,2.
  config << "[[GENERAL]]\n"
         << "[PRINT]\n"
         << "Directory = " << base << "spool\n"
         << "[DATABASE]\n"
         << "Directory = " << base << "database\n"
         << "[[COMMUNICATION]]\n"
         << "[" << aeTitle << "]\n"
         << "Aetitle = " << aeTitle << "\n"
         << "Description = Test printer\n"
         << "Hostname = localhost\n"
         << "Port = " << port << "\n"
         << "Type = LOCALPRINTER\n"
         << "DisplayFormat = 1,1\\1,2\\2,2\n"
         << "FilmDestination = MAGAZINE\\PROCESSOR\n"
         << "FilmSizeID = 8INX10IN\\14INX17IN\n"
         << "MagnificationType = REPLICATE\\BILINEAR\\CUBIC\\NONE\n"
         << "MediumType = PAPER\\CLEAR FILM\\BLUE FILM\n"
         << "MaxDensity = 320\n"
         << "MinDensity = 20\n"
         << "MaxPDU = 32768\n"
         << "ImplicitOnly = false\n"
         << "DisableNewVRs = false\n"
         << "Supports12Bit = true\n"
         << "SupportsPresentationLUT = false\n"
         << "SupportsImageSize = false\n"
         << "SupportsDecimateCrop = false\n"
         << "SupportsTrim = false\n";
  const std::string file = base + "dcmprscp.cfg";
  WriteFile(file, config.str());
  return file;
}

TDcmPrintScp::TDcmPrintScp(const std::string& folder, const std::string& aeTitle, int port)
    : aeTitle_(aeTitle), databaseFolder_(WithSlash(folder) + "database/") {
  // The port lies in the configuration file, written again for each start.
  port_ = port;
  process_ = StartListeningPeer(
      port_,
      [&](int p) {
        configFile_ = WriteDcmPrintScpConfig(folder, aeTitle, p);
        return "dcmprscp -c '" + configFile_ + "' -p '" + aeTitle + "' +d";
      },
      WithSlash(folder) + "dcmprscp.log");
  // No line of output is awaited here: having a process at all counts as started.
  started_ = process_ != nullptr;
}

TDcmPrintScp::~TDcmPrintScp() = default;

std::string TDcmPrintScp::Output() const { return process_ ? process_->Output() : std::string(); }

bool TDcmPrintScp::WaitForOutput(const std::string& text, int seconds) {
  return process_ && process_->WaitForOutput(text, seconds);
}

std::vector<std::string> TDcmPrintScp::StoredImages() const {
  std::vector<std::string> files;
  std::error_code error;
  // With the error code, a database folder that cannot be opened gives an empty range instead of
  // an exception, and so an empty list.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(databaseFolder_, error)) {
    // dcmprscp names its hardcopy grayscale images HG_*.dcm and its stored
    // print objects SP_*.dcm.
    const std::string name = entry.path().filename().string();
    // rfind from position 0 can match only at the very start, which makes it a prefix test:
    // HG_1.dcm is taken, SP_1.dcm is not.
    if (entry.is_regular_file() && name.rfind("HG_", 0) == 0) files.push_back(entry.path().string());
  }
  // Directory iteration has no defined order, so sorting is what makes the answer repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

TScriptedPrintScp::TScriptedPrintScp(const std::string& folder, const TOptions& options) {
  std::string arguments;
  // The entry {"action", "C602"} becomes the argument " action=C602".
  for (const auto& [kind, status] : options.Statuses) arguments += " " + kind + "=" + status;
  if (options.NoImageBox) arguments += " noimagebox";
  if (!options.KeyFile.empty() && !options.CertificateFile.empty()) {
    arguments += " 'tls=" + options.KeyFile + "," + options.CertificateFile + "'";
  }
  process_ = StartListeningPeer(
      port_,
      [&](int port) {
        return "node " + NodePeersDir() + "print-scp.js " + std::to_string(port) + " '" + folder + "'" +
               arguments;
      },
      WithSlash(folder) + "print-scp.log");
  // A process alone is not enough: the script must also have printed LISTENING.
  started_ = process_ && process_->WaitForOutput("LISTENING");
}

TScriptedPrintScp::TScriptedPrintScp(const std::string& folder) : TScriptedPrintScp(folder, TOptions{}) {}

TScriptedPrintScp::~TScriptedPrintScp() = default;

std::string TScriptedPrintScp::Output() const { return process_ ? process_->Output() : std::string(); }

bool TScriptedPrintScp::WaitForOutput(const std::string& text, int seconds) {
  return process_ && process_->WaitForOutput(text, seconds);
}

std::vector<std::string> TScriptedPrintScp::RequestKinds() const {
  std::vector<std::string> kinds;
  std::istringstream lines(Output());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string tag, n, kind;
    // The words are extracted before the tag is compared, so lines with fewer than three words and
    // ASSOCIATION lines are both passed over.
    if (words >> tag >> n >> kind && tag == "REQUEST") kinds.push_back(kind);
  }
  return kinds;
}

std::string TScriptedPrintScp::RequestFile(int n) const {
  std::istringstream lines(Output());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string tag, number, kind, sopClass, sopInstance, file;
    // The number is compared as text and as a whole, so request 1 is not mistaken for request 10.
    // A line with fewer than six words does not count.
    if (words >> tag >> number >> kind >> sopClass >> sopInstance >> file && tag == "REQUEST" &&
        number == std::to_string(n)) {
      return file == "-" ? std::string() : file;
    }
  }
  return {};
}

}  // namespace testsupport

#include "support/PrintPeers.h"

#include <stdexcept>

namespace testsupport {

std::string WriteDcmPrintScpConfig(const std::string&, const std::string&, int) {
  throw std::runtime_error("not built yet");
}
TDcmPrintScp::TDcmPrintScp(const std::string&, const std::string& aeTitle, int port)
    : aeTitle_(aeTitle), port_(port) {}
TDcmPrintScp::~TDcmPrintScp() = default;
std::string TDcmPrintScp::Output() const { return process_ ? process_->Output() : std::string(); }
bool TDcmPrintScp::WaitForOutput(const std::string& text, int seconds) {
  return process_ && process_->WaitForOutput(text, seconds);
}
std::vector<std::string> TDcmPrintScp::StoredImages() const { return {}; }

TScriptedPrintScp::TScriptedPrintScp(const std::string&, const TOptions&) {}
TScriptedPrintScp::TScriptedPrintScp(const std::string& folder) : TScriptedPrintScp(folder, TOptions{}) {}
TScriptedPrintScp::~TScriptedPrintScp() = default;
std::string TScriptedPrintScp::Output() const { return process_ ? process_->Output() : std::string(); }
bool TScriptedPrintScp::WaitForOutput(const std::string& text, int seconds) {
  return process_ && process_->WaitForOutput(text, seconds);
}
std::vector<std::string> TScriptedPrintScp::RequestKinds() const { return {}; }
std::string TScriptedPrintScp::RequestFile(int) const { return {}; }

}  // namespace testsupport

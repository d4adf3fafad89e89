#include "support/NodePeers.h"

#include <cstdlib>
#include <filesystem>

namespace testsupport {

std::string NodePeersDir() { return std::string(VR_SOURCE_DIR) + "/tests/peers/"; }

bool EnsureNodePeers() {
  const std::string dir = NodePeersDir();
  const auto installed = [&] {
    return std::filesystem::exists(dir + "node_modules/dcmjs-dimse") &&
           std::filesystem::exists(dir + "node_modules/playwright-core") &&
           std::filesystem::exists(dir + "node_modules/dicomweb-client") &&
           std::filesystem::exists(dir + "node_modules/xhr2");
  };
  if (installed()) return true;
  const std::string cmd = "cd '" + dir +
                          "' && flock .install.lock sh -c '(test -d node_modules/dcmjs-dimse && test -d "
                          "node_modules/playwright-core && test -d node_modules/dicomweb-client && test -d "
                          "node_modules/xhr2) || "
                          "npm ci --no-audit --no-fund --loglevel=error' >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
  return installed();
}

std::string NServiceStatus(const std::string& output, int n) {
  const std::string tag = "RESULT " + std::to_string(n) + " ";
  const auto at = output.find(tag);
  return at == std::string::npos ? "" : output.substr(at + tag.size(), 4);
}

std::string NServiceResultLine(const std::string& output, int n) {
  const std::string tag = "RESULT " + std::to_string(n) + " ";
  const auto at = output.find(tag);
  return at == std::string::npos ? "" : output.substr(at, output.find('\n', at) - at);
}

}  // namespace testsupport

#include "support/NodePeers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
  // Tests running side by side may all find the packages missing: one
  // installs while the others wait on the lock, and none looks at a
  // half-written node_modules (its folders appear before their files).
  const int lock = ::open((dir + ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  if (!installed()) {
    const std::string cmd =
        "cd '" + dir + "' && npm ci --no-audit --no-fund --loglevel=error >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }
  const bool ready = installed();
  if (lock >= 0) ::close(lock);
  return ready;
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

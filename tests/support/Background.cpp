#include "support/Background.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace testsupport {

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return up;
}

bool WaitForListener(int port, int seconds) {
  // A program started in the background tells nothing when it listens.
  return WaitUntil([&] { return Listening(port); }, std::chrono::seconds(seconds));
}

TBackground::TBackground(const std::string& command, const std::string& outputFile)
    : child_(StartProgram({"/bin/sh", "-c", "exec " + command}, outputFile)), outputFile_(outputFile) {}

TBackground::~TBackground() = default;

std::string TBackground::Output() const {
  try {
    return ReadFile(outputFile_);
  } catch (const std::exception&) {
    return {};
  }
}

bool TBackground::WaitForOutput(const std::string& text, int seconds) {
  // The program tells nothing but its output; look until it appears or the
  // program ended.
  const bool found = WaitUntil([&] { return Output().find(text) != std::string::npos || !child_->Running(); },
                               std::chrono::seconds(seconds));
  return found && Output().find(text) != std::string::npos;
}

}  // namespace testsupport

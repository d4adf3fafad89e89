#include "support/Background.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace testsupport {

namespace {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

bool CanBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

int KernelChosenPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

int FreePort() {
  // A test often picks its ports long before its server binds them, and binds
  // them again after a restart. Ports of the kernel's ephemeral range can be
  // taken meanwhile by any outgoing connection of a parallel test, so the port
  // comes from below that range, where only explicit binds land.
  int low = 32768, high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
  const int first = 10000, last = low - 1;
  if (last - first < 1000) return KernelChosenPort();
  // Two ports asked for one after the other are both free now and nothing
  // binds either yet, so the process never hands out one port twice.
  static std::mutex lock;
  static std::mt19937 pick(std::random_device{}());
  static std::set<int> given;
  std::lock_guard<std::mutex> held(lock);
  std::uniform_int_distribution<int> ports(first, last);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = ports(pick);
    if (!given.contains(port) && CanBind(port)) {
      given.insert(port);
      return port;
    }
  }
  return KernelChosenPort();
}

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackAddress(port);
  const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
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

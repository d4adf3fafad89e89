#include "support/Background.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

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

namespace {

// The inodes of the sockets listening on `port`, from the kernel's tables.
std::set<std::string> ListeningInodes(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

bool PortListened(int port) { return !ListeningInodes(port).empty(); }

bool GroupListensOn(pid_t group, int port) {
  const std::set<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return false;
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The group is the fifth field of "stat", after the name in parentheses.
    // Any process of the machine may end while its file is read, and then
    // the read fails (ESRCH), which the file buffer throws: it is not ours.
    std::string text;
    try {
      std::ifstream stat(process.path() / "stat");
      text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long parent = 0, processGroup = 0;
    fields >> state >> parent >> processGroup;
    if (processGroup != group) continue;
    std::error_code fdError;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), fdError).string();
      // "socket:[12345]"
      if (target.rfind("socket:[", 0) == 0 && inodes.contains(target.substr(8, target.size() - 9)))
        return true;
    }
  }
  return false;
}

bool WaitForGroupListening(pid_t group, const std::vector<int>& ports, const std::function<bool()>& running,
                           std::chrono::milliseconds limit) {
  auto all = [&] {
    for (int port : ports) {
      if (!GroupListensOn(group, port)) return false;
    }
    return true;
  };
  auto taken = [&] {
    for (int port : ports) {
      if (PortListened(port) && !GroupListensOn(group, port)) return true;
    }
    return false;
  };
  WaitUntil([&] { return all() || taken() || !running(); }, limit, std::chrono::milliseconds(20));
  return running() && all();
}

THeldPort::THeldPort() {
  // Bound without SO_REUSEADDR, so no other socket can bind the port, and
  // never listening until Relay, so a connection to it is refused.
  for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int port = FreePort();
    sockaddr_in address = LoopbackAddress(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      fd_ = fd;
      port_ = port;
    } else {
      ::close(fd);
    }
  }
  if (port_ == 0) throw std::runtime_error("no loopback port could be held");
}

THeldPort::~THeldPort() {
  // The threads end before the descriptor they poll is closed.
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  std::vector<std::jthread> pumps;
  {
    std::scoped_lock lock(mutex_);
    pumps.swap(pumps_);
  }
  pumps.clear();
  ::close(fd_);
}

void THeldPort::Relay(int target) {
  if (::listen(fd_, 16) != 0) throw std::runtime_error("the held port cannot listen");
  acceptor_ = std::jthread([this, target](std::stop_token stop) { Accept(stop, target); });
}

namespace {

// Copies what arrives on either socket to the other; a side that closes is
// passed on as an end of sending, and the pump ends when both sides ended
// or the relay stops.
void Pump(const std::stop_token& stop, int client, int server) {
  bool open[2] = {true, true};
  const int fds[2] = {client, server};
  char buffer[65536];
  while (!stop.stop_requested() && (open[0] || open[1])) {
    pollfd polled[2] = {{fds[0], static_cast<short>(open[0] ? POLLIN : 0), 0},
                        {fds[1], static_cast<short>(open[1] ? POLLIN : 0), 0}};
    if (::poll(polled, 2, 100) <= 0) continue;
    for (int from = 0; from < 2; ++from) {
      if (!open[from] || (polled[from].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::recv(fds[from], buffer, sizeof buffer, 0);
      bool sent = got > 0;
      for (ssize_t at = 0; sent && at < got;) {
        const ssize_t put =
            ::send(fds[1 - from], buffer + at, static_cast<std::size_t>(got - at), MSG_NOSIGNAL);
        sent = put > 0;
        at += sent ? put : 0;
      }
      if (!sent) {
        open[from] = false;
        ::shutdown(fds[1 - from], SHUT_WR);
      }
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace

void THeldPort::Accept(std::stop_token stop, int target) {
  while (!stop.stop_requested()) {
    pollfd polled{fd_, POLLIN, 0};
    if (::poll(&polled, 1, 100) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(target);
    if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      // Refused on, as the target refused it.
      ::close(server);
      ::close(client);
      continue;
    }
    std::scoped_lock lock(mutex_);
    pumps_.emplace_back([client, server](std::stop_token pumpStop) { Pump(pumpStop, client, server); });
  }
}

bool StartListening(const std::vector<int*>& ports, const std::function<bool()>& start, int attempts) {
  for (int* port : ports) {
    if (*port == 0) *port = FreePort();
  }
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (start()) return true;
    for (int* port : ports) *port = FreePort();
  }
  return false;
}

std::unique_ptr<TBackground> StartListeningPeer(int& port,
                                                const std::function<std::string(int port)>& command,
                                                const std::string& outputFile, int attempts) {
  std::unique_ptr<TBackground> peer;
  const bool up = StartListening(
      {&port},
      [&] {
        // The failed program has ended before the next one writes the file.
        peer.reset();
        peer = std::make_unique<TBackground>(command(port), outputFile);
        return peer->WaitForListening(port);
      },
      attempts);
  if (!up) peer.reset();
  return peer;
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

bool TBackground::WaitForListening(int port, int seconds) {
  // The child leads the group of the program and whatever it starts.
  return WaitForGroupListening(
      child_->Pid(), {port}, [&] { return child_->Running(); }, std::chrono::seconds(seconds));
}

bool TBackground::WaitForOutput(const std::string& text, int seconds) {
  // The program tells nothing but its output; look until it appears or the
  // program ended.
  const bool found = WaitUntil([&] { return Output().find(text) != std::string::npos || !child_->Running(); },
                               std::chrono::seconds(seconds));
  return found && Output().find(text) != std::string::npos;
}

}  // namespace testsupport

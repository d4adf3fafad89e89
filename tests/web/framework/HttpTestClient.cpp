/*
 * Opens plain TCP connections to the loopback interface and moves raw HTTP bytes over them, so a
 * test decides exactly what goes out. In the one-answer client, received bytes collect in a
 * pending buffer; reading an answer cuts it off the front and leaves what follows for the next
 * read. The slow clients use non-blocking sockets instead: the constructor opens them, then one
 * background thread polls, feeds and reopens them until the destructor stops it. Their counters
 * and flag are atomic, while the descriptors rely on the thread being joined before others touch
 * them.
 */
#include "web/framework/HttpTestClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/Text.h"

namespace webtest {

namespace {

using platform::LowerAscii;

}  // namespace

std::string THttpAnswer::Header(const std::string& name) const {
  // The colon is part of the compared prefix, so asking for "Content" does not match a
  // "Content-length: 5" line.
  std::string wanted = LowerAscii(name) + ":";
  std::size_t start = 0;
  while (start < headerText.size()) {
    std::size_t end = headerText.find('\n', start);
    if (end == std::string::npos) end = headerText.size();
    std::string line = headerText.substr(start, end - start);
    if (LowerAscii(line.substr(0, wanted.size())) == wanted) {
      std::string value = line.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    // After the last line `end` is the text's size, so `start` passes it and the loop ends.
    start = end + 1;
  }
  return {};
}

THttpTestClient::THttpTestClient(int port, bool noDelay) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure fd_ goes back to -1, the value that Connected() and the destructor test for.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  if (noDelay) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

THttpTestClient::~THttpTestClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool THttpTestClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take just part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL turns
    // a write to a closed connection into an error return; otherwise SIGPIPE could end the whole
    // test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool THttpTestClient::Fill(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  // The time-out covers this one wait. Read calls Fill repeatedly, so an answer that trickles in
  // can take longer than timeoutMs altogether.
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buffer[65536];
  ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

THttpAnswer THttpTestClient::Read(int timeoutMs, bool headOnly) {
  THttpAnswer answer;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(timeoutMs)) return answer;
  }
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  // With a status line alone there is no "\r\n" in the head: firstEnd is npos, the whole head
  // becomes the status line and headerText stays empty.
  std::size_t firstEnd = head.find("\r\n");
  answer.statusLine = head.substr(0, firstEnd);
  if (firstEnd != std::string::npos) answer.headerText = head.substr(firstEnd + 2);
  std::size_t at;
  while ((at = answer.headerText.find("\r\n")) != std::string::npos) answer.headerText.replace(at, 2, "\n");
  if (!headOnly && answer.Header("Transfer-Encoding") == "chunked") {
    // Chunk after chunk until the empty one; a connection that ends before
    // it leaves the answer incomplete.
    for (;;) {
      while ((end = pending_.find("\r\n")) == std::string::npos) {
        if (!Fill(timeoutMs)) return answer;
      }
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x=1" gives
      // 26.
      const std::size_t size = std::stoull(pending_.substr(0, end), nullptr, 16);
      // Waits for the size line, its line end, the data and the data's line end: "5\r\nhello\r\n"
      // has end = 1 and needs 1 + 2 + 5 + 2 = 10 bytes.
      while (pending_.size() < end + 2 + size + 2) {
        if (!Fill(timeoutMs)) return answer;
      }
      answer.body.append(pending_, end + 2, size);
      pending_.erase(0, end + 2 + size + 2);
      if (size == 0) break;
    }
    answer.complete = true;
    return answer;
  }
  // The leading "0" makes a missing header parse as 0, where an empty string would make stoull
  // throw; "12" becomes "012", still 12 in base ten.
  std::size_t length = headOnly ? 0 : std::stoull("0" + answer.Header("Content-length"));
  while (pending_.size() < length) {
    if (!Fill(timeoutMs)) {
      answer.body = pending_;
      return answer;
    }
  }
  answer.body = pending_.substr(0, length);
  pending_.erase(0, length);
  answer.complete = true;
  return answer;
}

// Drops what it receives without adding it to pending_, so read expected answers first. A receive
// error counts as closed too, and each arrival of data starts the time-out anew.
bool THttpTestClient::SeesEof(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return true;
  }
}

THttpAnswer Exchange(int port, const std::string& request, int timeoutMs) {
  THttpTestClient client(port);
  if (!client.Connected() || !client.Send(request)) return {};
  return client.Read(timeoutMs);
}

std::string Gunzip(const std::string& packed) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  // The output has to fit this buffer, because a single inflate call with Z_FINISH must reach the
  // end of the stream; a larger body fails the expectation below.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TSlowClients::TSlowClients(int port, int count, std::string request, std::size_t burst)
    : port_(port),
      request_(std::move(request)),
      burst_(burst),
      fds_(static_cast<std::size_t>(count), -1),
      progress_(static_cast<std::size_t>(count), 0) {
  for (int& fd : fds_) fd = Connect();
  thread_ = std::thread([this] { Run(); });
}

TSlowClients::~TSlowClients() {
  // The order matters: the thread uses fds_ without a lock, so the descriptors may be closed only
  // after the join. Run waits at most 20 ms in poll before it looks at the flag again.
  stop_ = true;
  thread_.join();
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

int TSlowClients::Connect() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect normally reports EINPROGRESS; the attempt is counted and used right
  // away, before the handshake has ended.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  ++connected_;
  return fd;
}

void TSlowClients::Run() {
  auto nextByte = std::chrono::steady_clock::now();
  std::vector<pollfd> polled(fds_.size());
  while (!stop_) {
    // Rebuilt each round because descriptors change on reconnection. poll skips negative ones, so
    // the next loop tests for those itself.
    for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLIN, 0};
    ::poll(polled.data(), polled.size(), 20);
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i] >= 0 && !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Closed by the server (or never connected): at it again.
      if (fds_[i] >= 0) ::close(fds_[i]);
      fds_[i] = Connect();
      progress_[i] = 0;
    }
    if (std::chrono::steady_clock::now() < nextByte) continue;
    // Advancing from the planned time rather than from now keeps a late round from shifting the
    // later ticks.
    nextByte += std::chrono::seconds(1);
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i] < 0) continue;
      // The burst (once), then one byte.
      const std::size_t upTo = std::max(progress_[i] + 1, std::min(burst_, request_.size()));
      std::string bytes;
      for (std::size_t at = progress_[i]; at < upTo; ++at) bytes += at < request_.size() ? request_[at] : 'x';
      const ssize_t n = ::send(fds_[i], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // A failed send leaves the progress alone, so the same bytes are tried at the next tick.
      if (n > 0) progress_[i] += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace webtest

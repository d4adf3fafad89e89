/*
 * Gives blocking TCP with time-outs over one descriptor, for listeners and clients alike. Line and
 * packet reads pass from RawRecv through FillBuffer into buffer_, and RecvBuffer empties that
 * buffer before it reads the socket directly, so bytes received beyond one line are kept for the
 * next call. Socket failures are left in lastError_ and lastErrorDesc_, which callers consult
 * after a short count or an empty result. Bind, Connect or SetSocket has to supply a descriptor
 * before data can flow, and each of them first drops the former one with its buffered bytes.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Stream.h"
#include "platform/detail/SocketWait.h"

namespace {

using platform::detail::TDeadline;
using platform::detail::TWaitResult;

// Largest single transfer between the kernel (or TLS) and our buffers.
constexpr int kChunk = 64 * 1024;

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r answers a pointer that may or may not be `buf`.
  return ::strerror_r(code, buf, sizeof buf);
}

// Gives an empty text for an address family other than IPv4 and IPv6.
std::string AddressText(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, text, sizeof text);
  } else if (sa.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, text, sizeof text);
  }
  return text;
}

int AddressPort(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
  return 0;
}

bool PeerAddress(int handle, sockaddr_storage& sa) {
  socklen_t len = sizeof sa;
  return handle >= 0 && ::getpeername(handle, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
}

bool LocalAddress(int handle, sockaddr_storage& sa) {
  socklen_t len = sizeof sa;
  return handle >= 0 && ::getsockname(handle, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
}

}  // namespace

TTCPBlockSocket::TTCPBlockSocket() = default;

TTCPBlockSocket::~TTCPBlockSocket() { CloseSocket(); }

void TTCPBlockSocket::SetLastError(int code, std::string desc) {
  lastError_ = code;
  lastErrorDesc_ = std::move(desc);
}

// Folds the many errno values into the two codes callers test for: EPIPE, for instance, becomes
// kSocketClosed but keeps its own text. Other values pass through as they are.
void TTCPBlockSocket::SetSystemError(int code) {
  switch (code) {
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
    case ENOTCONN:
      SetLastError(kSocketClosed, ErrnoText(code));
      break;
    case ETIMEDOUT:
    case EAGAIN:
      SetLastError(kSocketTimeout, ErrnoText(ETIMEDOUT));
      break;
    default:
      SetLastError(code, ErrnoText(code));
  }
}

// The abort flag is looked at before the wait only. A wait already under way ends because Abort
// shuts the socket down, which makes the descriptor ready.
bool TTCPBlockSocket::WaitHandle(bool forWrite, int timeoutMs) {
  if (aborted_) {
    SetLastError(kSocketClosed, "Connection aborted");
    return false;
  }
  if (handle_ < 0) {
    SetSystemError(EBADF);
    return false;
  }
  switch (platform::detail::WaitSocket(handle_, forWrite, timeoutMs)) {
    case TWaitResult::Ready:
      return true;
    case TWaitResult::TimedOut:
      SetLastError(kSocketTimeout, "Connection timed out");
      return false;
    case TWaitResult::Failed:
      SetSystemError(errno);
      return false;
  }
  return false;
}

void TTCPBlockSocket::ApplyOptions() {
  int h = handle_;
  if (h < 0) return;
  if (lingerSet_) {
    // The kernel counts linger in whole seconds, so the milliseconds are rounded up: 1500 gives 2,
    // and 1 gives 1 instead of 0.
    linger l{linger_ ? 1 : 0, (lingerMs_ + 999) / 1000};
    ::setsockopt(h, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  if (reuse_) {
    int on = 1;
    ::setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
}

// Uses the first address the lookup returns. Without an address, the AF_INET hint and AI_PASSIVE
// together select the IPv4 wildcard. When bind fails, the descriptor stays open and only the last
// error shows it.
void TTCPBlockSocket::Bind(const std::string& address, const std::string& port) {
  ResetLastError();
  CloseSocket();
  addrinfo hints{};
  hints.ai_family = address.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(address.empty() ? nullptr : address.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    SetLastError(rc == EAI_SYSTEM ? errno : EINVAL, ::gai_strerror(rc));
    return;
  }
  int h = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (h < 0) {
    SetSystemError(errno);
    ::freeaddrinfo(found);
    return;
  }
  handle_ = h;
  aborted_ = false;
  // SO_REUSEADDR affects a bind only when it is set beforehand, so the options have to come first.
  ApplyOptions();
  if (::bind(h, found->ai_addr, found->ai_addrlen) != 0) SetSystemError(errno);
  ::freeaddrinfo(found);
}

void TTCPBlockSocket::Listen() {
  ResetLastError();
  if (::listen(handle_, SOMAXCONN) != 0) SetSystemError(errno);
}

// The new descriptor is returned and not stored: the caller owns it, and this object keeps
// listening on handle_. A signal restarts the call.
int TTCPBlockSocket::Accept() {
  ResetLastError();
  for (;;) {
    int h = ::accept4(handle_, nullptr, nullptr, SOCK_CLOEXEC);
    if (h >= 0) return h;
    if (errno != EINTR) break;
  }
  SetSystemError(errno);
  return kInvalidHandle;
}

// Tries the resolved addresses in order until one answers. A failed attempt closes its socket and
// leaves its error, so after a complete failure the caller sees that of the last address tried.
bool TTCPBlockSocket::Connect(const std::string& host, const std::string& port, int timeoutMs,
                              const std::string& bindAddress) {
  ResetLastError();
  CloseSocket();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || !found) {
    SetLastError(rc == EAI_SYSTEM ? errno : EINVAL, ::gai_strerror(rc));
    return false;
  }
  const bool anyLocal = bindAddress.empty() || bindAddress == "0.0.0.0" || bindAddress == "::";
  // One deadline spans all addresses and starts after the host lookup, whose duration is not
  // counted. With 5000 ms, a first address that fails after 3000 leaves 2000 for the next.
  TDeadline deadline(timeoutMs);
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int h = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (h < 0) {
      SetSystemError(errno);
      continue;
    }
    handle_ = h;
    aborted_ = false;
    ApplyOptions();
    if (!anyLocal) {
      addrinfo localHints{};
      // The local address must be of the same family as the target. An IPv4 bindAddress therefore
      // fails the lookup for an IPv6 candidate, and the loop moves on to the next one.
      localHints.ai_family = ai->ai_family;
      localHints.ai_socktype = SOCK_STREAM;
      localHints.ai_flags = AI_PASSIVE;
      addrinfo* local = nullptr;
      int lrc = ::getaddrinfo(bindAddress.c_str(), "0", &localHints, &local);
      bool bound = lrc == 0 && local && ::bind(h, local->ai_addr, local->ai_addrlen) == 0;
      if (lrc != 0) {
        SetLastError(lrc == EAI_SYSTEM ? errno : EINVAL, ::gai_strerror(lrc));
      } else if (!bound) {
        SetSystemError(errno);
      }
      if (local) ::freeaddrinfo(local);
      if (!bound) {
        CloseSocket();
        continue;
      }
    }
    // Connects without blocking so that the time-out bounds an unanswered
    // attempt; the socket goes back to blocking mode afterwards.
    int flags = ::fcntl(h, F_GETFL);
    ::fcntl(h, F_SETFL, flags | O_NONBLOCK);
    bool connected = ::connect(h, ai->ai_addr, ai->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      if (WaitHandle(true, deadline.Remaining())) {
        int error = 0;
        socklen_t len = sizeof error;
        // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
        if (::getsockopt(h, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        if (error == 0) {
          connected = true;
        } else {
          SetSystemError(error);
        }
      }
    } else if (!connected) {
      SetSystemError(errno);
    }
    if (connected) {
      ::fcntl(h, F_SETFL, flags & ~O_NONBLOCK);
      // Clears what earlier addresses that failed may have left behind.
      ResetLastError();
      ::freeaddrinfo(found);
      return true;
    }
    int error = lastError_;
    std::string desc = lastErrorDesc_;
    CloseSocket();
    SetLastError(error, std::move(desc));
    if (deadline.Expired()) break;
  }
  ::freeaddrinfo(found);
  return false;
}

// The values are kept as well as applied, so a socket made later by Bind or Connect receives them
// too.
void TTCPBlockSocket::SetLinger(bool enable, int timeoutMs) {
  linger_ = enable;
  lingerMs_ = timeoutMs;
  lingerSet_ = true;
  ApplyOptions();
}

void TTCPBlockSocket::EnableReuse(bool enable) {
  reuse_ = enable;
  ApplyOptions();
}

void TTCPBlockSocket::SetNoDelay(bool enable) {
  int on = enable ? 1 : 0;
  if (::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) SetSystemError(errno);
}

void TTCPBlockSocket::SetSendBufferSize(int bytes) {
  if (::setsockopt(handle_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) SetSystemError(errno);
}

void TTCPBlockSocket::SetRecvBufferSize(int bytes) {
  if (::setsockopt(handle_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) SetSystemError(errno);
}

// Takes over the descriptor, which CloseSocket will later close. It must not be the one already
// held, since that is closed first. The stored options are not applied here.
void TTCPBlockSocket::SetSocket(int handle) {
  CloseSocket();
  ResetLastError();
  aborted_ = false;
  handle_ = handle;
  int type = 0;
  socklen_t len = sizeof type;
  // The type itself is not used; the query makes a descriptor that is closed or no socket show up
  // as an error at once.
  if (::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &len) != 0) SetSystemError(errno);
}

void TTCPBlockSocket::CloseHandle(int handle) {
  if (handle >= 0) ::close(handle);
}

void TTCPBlockSocket::CloseSocket() {
  // The exchange hands the descriptor to one caller only, so a repeated call cannot close a number
  // that the kernel has meanwhile given to another file.
  int h = handle_.exchange(kInvalidHandle);
  if (h >= 0) ::close(h);
  buffer_.clear();
  bufferStart_ = 0;
}

// Shuts down without closing, so a thread blocked on the socket wakes up while the descriptor
// number stays taken. The flag remains set until a new socket is installed.
void TTCPBlockSocket::Abort() {
  aborted_ = true;
  int h = handle_;
  if (h >= 0) ::shutdown(h, SHUT_RDWR);
}

// Returns the number of bytes the kernel accepted; fewer than `length` means that the last error
// is set.
int TTCPBlockSocket::RawSend(const char* buffer, int length) {
  int sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(handle_, buffer + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitHandle(true, -1)) break;
      continue;
    }
    SetSystemError(n < 0 ? errno : EPIPE);
    break;
  }
  return sent;
}

// Returns a positive count, 0 when the peer has closed, or -1 on a time-out or error. One deadline
// covers all rounds, so repeated signals do not extend the wait.
int TTCPBlockSocket::RawRecv(char* buffer, int length, int timeoutMs) {
  TDeadline deadline(timeoutMs);
  for (;;) {
    if (!WaitHandle(false, deadline.Remaining())) return -1;
    ssize_t n = ::recv(handle_, buffer, static_cast<std::size_t>(length), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      SetLastError(kSocketClosed, "Connection closed by the partner");
      return 0;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      if (deadline.Expired()) {
        SetLastError(kSocketTimeout, "Connection timed out");
        return -1;
      }
      continue;
    }
    SetSystemError(errno);
    return -1;
  }
}

bool TTCPBlockSocket::CanRead(int timeoutMs) {
  ResetLastError();
  // Bytes already taken off the socket no longer make it readable, so waiting first could time out
  // although data is at hand.
  if (BufferedCount() > 0 || RawBuffered() > 0) return true;
  return WaitHandle(false, timeoutMs);
}

int TTCPBlockSocket::WaitingData() {
  int pending = 0;
  if (handle_ >= 0 && ::ioctl(handle_, FIONREAD, &pending) != 0) pending = 0;
  return BufferedCount() + RawBuffered() + pending;
}

int TTCPBlockSocket::SendBuffer(const void* buffer, int length) {
  ResetLastError();
  if (aborted_) {
    SetLastError(kSocketClosed, "Connection aborted");
    return 0;
  }
  if (length <= 0) return 0;
  return RawSend(static_cast<const char*>(buffer), length);
}

void TTCPBlockSocket::SendString(std::string_view text) {
  SendBuffer(text.data(), static_cast<int>(text.size()));
}

bool TTCPBlockSocket::FillBuffer(int timeoutMs) {
  // Consumed bytes are removed only once they make up half of the buffer, which spares a move on
  // every small read. Of 10 bytes with 5 consumed, the other 5 move to the front; with 4 consumed,
  // nothing moves.
  if (bufferStart_ > 0 && bufferStart_ >= buffer_.size() / 2) {
    buffer_.erase(0, bufferStart_);
    bufferStart_ = 0;
  }
  char chunk[kChunk];
  int n = RawRecv(chunk, kChunk, timeoutMs);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Returns `count` bytes and also drops the `skip` bytes after them, such as a terminator.
std::string TTCPBlockSocket::TakeBuffered(std::size_t count, std::size_t skip) {
  std::string result = buffer_.substr(bufferStart_, count);
  bufferStart_ += count + skip;
  if (bufferStart_ >= buffer_.size()) {
    buffer_.clear();
    bufferStart_ = 0;
  }
  return result;
}

// May return less than `length`: buffered bytes are handed out without waiting for more. Closing,
// time-out and error all give 0, and the last error tells them apart.
int TTCPBlockSocket::RecvBuffer(void* buffer, int length, int timeoutMs) {
  ResetLastError();
  if (length <= 0) return 0;
  if (BufferedCount() > 0) {
    int n = std::min(length, BufferedCount());
    std::memcpy(buffer, buffer_.data() + bufferStart_, static_cast<std::size_t>(n));
    TakeBuffered(0, static_cast<std::size_t>(n));
    return n;
  }
  int n = RawRecv(static_cast<char*>(buffer), length, timeoutMs);
  return n > 0 ? n : 0;
}

// The time-out applies to each partial read, not to the whole, so a slow sender can stretch the
// call well beyond `timeoutMs`.
int TTCPBlockSocket::RecvBufferEx(void* buffer, int length, int timeoutMs) {
  int total = 0;
  while (total < length) {
    int n = RecvBuffer(static_cast<char*>(buffer) + total, length - total, timeoutMs);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

std::string TTCPBlockSocket::RecvPacket(int timeoutMs) {
  ResetLastError();
  if (BufferedCount() == 0 && !FillBuffer(timeoutMs)) return {};
  return TakeBuffered(static_cast<std::size_t>(BufferedCount()), 0);
}

std::string TTCPBlockSocket::RecvTerminated(int timeoutMs, std::string_view terminator) {
  // An empty terminator would make the tail length below wrap around, so it is handled as a packet
  // read.
  if (terminator.empty()) return RecvPacket(timeoutMs);
  ResetLastError();
  TDeadline deadline(timeoutMs);
  std::size_t from = bufferStart_;
  for (;;) {
    // The search comes before the deadline check, so a terminator already buffered is found even
    // when the time is up. On failure the partial text stays in the buffer for a later call.
    std::size_t at = buffer_.find(terminator, from);
    if (at != std::string::npos) return TakeBuffered(at - bufferStart_, terminator.size());
    // Only the tail can still start a terminator split across two reads.
    std::size_t tail = std::min(buffer_.size() - bufferStart_, terminator.size() - 1);
    // With "\r\n" and "abc\r" buffered, the tail is 1 and the next search starts at 3, where the
    // pair can complete.
    from = buffer_.size() - tail;
    if (deadline.Expired()) {
      SetLastError(kSocketTimeout, "Connection timed out");
      return {};
    }
    std::size_t before = bufferStart_;
    if (!FillBuffer(deadline.Remaining())) return {};
    // If 6 consumed bytes were erased, a search position of 9 becomes 3 and still points to the
    // same byte.
    from -= before - bufferStart_;  // FillBuffer may have compacted the buffer
  }
}

// An empty line and a failure both return an empty text; only the last error separates them.
std::string TTCPBlockSocket::RecvString(int timeoutMs) {
  std::string line = RecvTerminated(timeoutMs, "\n");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Copies in pieces of at most kChunk: 150000 bytes go as 65536, 65536 and 18928. When the input
// breaks off, the bytes that did arrive are still written to the stream.
void TTCPBlockSocket::RecvStreamSize(TStream& stream, int timeoutMs, std::int64_t size) {
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::int64_t>(size, kChunk)));
  while (size > 0) {
    int want = static_cast<int>(std::min<std::int64_t>(size, kChunk));
    int got = RecvBufferEx(chunk.data(), want, timeoutMs);
    stream.WriteBuffer(chunk.data(), static_cast<std::size_t>(got));
    if (got < want) return;
    size -= got;
  }
}

void TTCPBlockSocket::Purge() {
  buffer_.clear();
  bufferStart_ = 0;
  char chunk[kChunk];
  while (WaitingData() > 0) {
    if (RawRecv(chunk, kChunk, 0) <= 0) break;
  }
  // Discarding is not meant to report anything, so an error met while draining is cleared.
  ResetLastError();
}

// The address queries ask the kernel each time and give an empty text or port 0 when there is no
// socket or no connected peer.
std::string TTCPBlockSocket::GetRemoteSinIP() const {
  sockaddr_storage sa{};
  return PeerAddress(handle_, sa) ? AddressText(sa) : std::string();
}

int TTCPBlockSocket::GetRemoteSinPort() const {
  sockaddr_storage sa{};
  return PeerAddress(handle_, sa) ? AddressPort(sa) : 0;
}

std::string TTCPBlockSocket::GetLocalSinIP() const {
  sockaddr_storage sa{};
  return LocalAddress(handle_, sa) ? AddressText(sa) : std::string();
}

int TTCPBlockSocket::GetLocalSinPort() const {
  sockaddr_storage sa{};
  return LocalAddress(handle_, sa) ? AddressPort(sa) : 0;
}

#include "net/SslAndTCPBlockSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>

#include "platform/SslContext.h"

TSslAndTCPBlockSocket::TSslAndTCPBlockSocket() = default;

TSslAndTCPBlockSocket::~TSslAndTCPBlockSocket() = default;

void TSslAndTCPBlockSocket::SetSslContext(std::shared_ptr<TSslContext> context) {
  context_ = std::move(context);
}

bool TSslAndTCPBlockSocket::SslAccept(int timeoutMs, const std::atomic<bool>* cancel) {
  ResetLastError();
  if (!context_) {
    SetLastError(kSocketTlsError, "No TLS context");
    return false;
  }
  ssl_ = std::make_unique<TSslConnection>(*context_, GetSocket());
  if (ssl_->Accept(timeoutMs, cancel)) return true;
  SetLastError(ssl_->LastError(), ssl_->LastErrorDesc());
  ssl_.reset();
  return false;
}

void TSslAndTCPBlockSocket::SslShutdown() {
  if (!ssl_) return;
  ssl_->Shutdown();
  ssl_.reset();
}

int TSslAndTCPBlockSocket::SendBufferMore(const void* buffer, int length) {
  more_ = true;
  const int sent = SendBuffer(buffer, length);
  more_ = false;
  return sent;
}

int TSslAndTCPBlockSocket::RawSend(const char* buffer, int length) {
  if (!TlsActive()) {
    if (!more_) return TTCPBlockSocket::RawSend(buffer, length);
    int sent = 0;
    while (sent < length) {
      const ssize_t n = ::send(GetSocket(), buffer + sent, static_cast<std::size_t>(length - sent),
                               MSG_NOSIGNAL | MSG_MORE);
      if (n > 0) {
        sent += static_cast<int>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // A full send buffer or an error: the plain send waits or reports.
        return sent + TTCPBlockSocket::RawSend(buffer + sent, length - sent);
      }
    }
    return sent;
  }
  int n = ssl_->Write(buffer, length);
  if (n < length) SetLastError(ssl_->LastError(), ssl_->LastErrorDesc());
  return n;
}

int TSslAndTCPBlockSocket::RawRecv(char* buffer, int length, int timeoutMs) {
  if (!TlsActive()) {
    if (IsAborted()) {
      SetLastError(kSocketClosed, "Connection aborted");
      return -1;
    }
    // One blocking receive bounded by the socket's receive time-out: bytes
    // that are waiting come at once, and a connection that waits for its
    // next request sleeps in the receive itself instead of in a poll
    // followed by a receive. A time-out of 0 only takes what is waiting.
    const int handle = GetSocket();
    if (timeoutMs != 0 && !SetRecvTimeout(handle, timeoutMs))
      return TTCPBlockSocket::RawRecv(buffer, length, timeoutMs);
    const auto start = std::chrono::steady_clock::now();
    const ssize_t n =
        ::recv(handle, buffer, static_cast<std::size_t>(length), timeoutMs == 0 ? MSG_DONTWAIT : 0);
    if (n > 0) {
      if (quickAck_) AcknowledgeAtOnce(handle);
      return static_cast<int>(n);
    }
    if (n == 0) {
      SetLastError(kSocketClosed, IsAborted() ? "Connection aborted" : "Connection closed by the partner");
      return 0;
    }
    const int error = errno;
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
      SetSystemError(error);
      return -1;
    }
    // The receive time-out passed, a signal came, or the handle does not
    // block: the waiting receive takes the time that is left.
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (timeoutMs >= 0 && waited >= timeoutMs) {
      SetLastError(kSocketTimeout, "Connection timed out");
      return -1;
    }
    const int received =
        TTCPBlockSocket::RawRecv(buffer, length, timeoutMs < 0 ? -1 : static_cast<int>(timeoutMs - waited));
    if (received > 0 && quickAck_) AcknowledgeAtOnce(handle);
    return received;
  }
  if (IsAborted()) {
    SetLastError(kSocketClosed, "Connection aborted");
    return -1;
  }
  int n = ssl_->Read(buffer, length, timeoutMs);
  if (n <= 0) SetLastError(ssl_->LastError(), ssl_->LastErrorDesc());
  if (n > 0 && quickAck_) AcknowledgeAtOnce(GetSocket());
  return n;
}

void TSslAndTCPBlockSocket::AcknowledgeReceived() {
  const int handle = GetSocket();
  if (handle != kInvalidHandle) AcknowledgeAtOnce(handle);
}

void TSslAndTCPBlockSocket::AcknowledgeAtOnce(int handle) {
  // A client whose Nagle algorithm is on holds its last small segment until
  // the one before is acknowledged; a receiver that answers only once the
  // whole message is in would acknowledge it only when its delayed ACK
  // fires, some 40 ms later, for every message. The kernel leaves quick
  // acknowledgement by itself, so it is asked for after each read.
  int on = 1;
  (void)::setsockopt(handle, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

bool TSslAndTCPBlockSocket::SetRecvTimeout(int handle, int timeoutMs) {
  if (handle == recvTimeoutHandle_ && timeoutMs == recvTimeoutMs_) return true;
  // A negative time-out waits without limit, which is 0 for the socket.
  timeval value{};
  if (timeoutMs > 0) {
    value.tv_sec = timeoutMs / 1000;
    value.tv_usec = (timeoutMs % 1000) * 1000;
  }
  if (::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
    recvTimeoutHandle_ = -1;
    return false;
  }
  recvTimeoutHandle_ = handle;
  recvTimeoutMs_ = timeoutMs;
  return true;
}

int TSslAndTCPBlockSocket::RawBuffered() { return TlsActive() ? ssl_->Pending() : 0; }

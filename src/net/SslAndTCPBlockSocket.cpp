#include "net/SslAndTCPBlockSocket.h"

#include <sys/socket.h>

#include <cerrno>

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

int TSslAndTCPBlockSocket::RawSend(const char* buffer, int length) {
  if (!TlsActive()) return TTCPBlockSocket::RawSend(buffer, length);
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
    // A busy connection usually has bytes waiting: read first and wait only
    // when the read would block, which saves a poll per read.
    for (;;) {
      ssize_t n = ::recv(GetSocket(), buffer, static_cast<std::size_t>(length), MSG_DONTWAIT);
      if (n > 0) return static_cast<int>(n);
      if (n == 0) {
        SetLastError(kSocketClosed, "Connection closed by the partner");
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      SetSystemError(errno);
      return -1;
    }
    return TTCPBlockSocket::RawRecv(buffer, length, timeoutMs);
  }
  if (IsAborted()) {
    SetLastError(kSocketClosed, "Connection aborted");
    return -1;
  }
  int n = ssl_->Read(buffer, length, timeoutMs);
  if (n <= 0) SetLastError(ssl_->LastError(), ssl_->LastErrorDesc());
  return n;
}

int TSslAndTCPBlockSocket::RawBuffered() { return TlsActive() ? ssl_->Pending() : 0; }

/*
 * Sends a socket's raw reads and writes through a TLS session once StartTls has succeeded, and
 * through the plain TCP base class otherwise. Whether ssl_ is set decides the path in each raw
 * operation, and errors of the session are copied into the socket's own last error.
 */
#include "platform/TlsClientSocket.h"

#include "platform/SslContext.h"

TTlsClientSocket::TTlsClientSocket() = default;

TTlsClientSocket::~TTlsClientSocket() { Close(); }

bool TTlsClientSocket::StartTls(const std::string& serverName, int timeoutMs) {
  ResetLastError();
  // The old session goes before context_, on which it was built, is replaced.
  ssl_.reset();
  // A context per connection: it reads the trust store as it stands now,
  // and outgoing TLS associations are few compared with their handshakes.
  context_ = sharedContext_ ? sharedContext_ : std::shared_ptr<TSslContext>(TSslContext::CreateClient());
  if (!context_) {
    SetLastError(kSocketTlsError, "Cannot create the TLS client context: " + TSslContext::TakeErrorText());
    return false;
  }
  auto connection = std::make_unique<TSslConnection>(*context_, GetSocket());
  if (!connection->Connect(timeoutMs, serverName)) {
    SetLastError(connection->LastError(), connection->LastErrorDesc());
    return false;
  }
  // Stored only after a successful handshake, so a failed one leaves ssl_ null.
  ssl_ = std::move(connection);
  return true;
}

void TTlsClientSocket::Close() {
  if (ssl_) {
    // The session's shutdown needs the socket still open, so it precedes CloseSocket.
    ssl_->Shutdown();
    ssl_.reset();
  }
  CloseSocket();
}

int TTlsClientSocket::RawSend(const char* buffer, int length) {
  if (!ssl_) return TTCPBlockSocket::RawSend(buffer, length);
  int n = ssl_->Write(buffer, length);
  if (n < length) SetLastError(ssl_->LastError(), ssl_->LastErrorDesc());
  return n;
}

int TTlsClientSocket::RawRecv(char* buffer, int length, int timeoutMs) {
  if (!ssl_) return TTCPBlockSocket::RawRecv(buffer, length, timeoutMs);
  // This path bypasses the base class's RawRecv, so it checks for an abort itself before reading.
  if (IsAborted()) {
    SetLastError(kSocketClosed, "Connection aborted");
    return -1;
  }
  int n = ssl_->Read(buffer, length, timeoutMs);
  if (n <= 0) SetLastError(ssl_->LastError(), ssl_->LastErrorDesc());
  return n;
}

int TTlsClientSocket::RawBuffered() { return ssl_ ? ssl_->Pending() : 0; }

#pragma once

#include <atomic>
#include <memory>

#include "platform/Socket.h"

class TSslContext;
class TSslConnection;

/// The connection socket of a listener: a blocking TCP socket that runs TLS
/// over the same operations once the server-side handshake has succeeded.
/// While TLS is off, or before a handshake, the plain operations run
/// unchanged. TLS failures set the last error to kSocketTlsError.
class TSslAndTCPBlockSocket : public TTCPBlockSocket {
 public:
  TSslAndTCPBlockSocket();
  ~TSslAndTCPBlockSocket() override;

  /// The server context new sessions are made on (shared with the listener,
  /// which may drop its reference first).
  void SetSslContext(std::shared_ptr<TSslContext> context);
  void SetUseSSL(bool useSsl) { useSsl_ = useSsl; }
  bool GetUseSSL() const { return useSsl_; }
  bool HasSslConnection() const { return ssl_ != nullptr; }

  /// Runs the server side of the handshake on the wrapped handle within the
  /// time-out; a set `cancel` flag ends it within 100 ms. On failure the
  /// session is dropped and the last error tells why.
  bool SslAccept(int timeoutMs, const std::atomic<bool>* cancel);
  /// Ends and frees the TLS session (the socket stays open).
  void SslShutdown();

 protected:
  int RawSend(const char* buffer, int length) override;
  int RawRecv(char* buffer, int length, int timeoutMs) override;
  int RawBuffered() override;

 private:
  bool TlsActive() const { return useSsl_ && ssl_ != nullptr; }

  std::shared_ptr<TSslContext> context_;
  std::unique_ptr<TSslConnection> ssl_;
  bool useSsl_ = false;
};

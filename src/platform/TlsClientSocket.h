#pragma once

#include <memory>
#include <string>

#include "platform/Socket.h"

class TSslContext;
class TSslConnection;

/// The socket of an outgoing connection: a blocking TCP socket that, after
/// StartTls, runs the same operations over a TLS session whose server
/// certificate was verified against the system trust store and the host
/// name. Used by one thread at a time.
class TTlsClientSocket : public TTCPBlockSocket {
 public:
  TTlsClientSocket();
  ~TTlsClientSocket() override;

  /// Runs the client handshake on the connected socket within the time-out;
  /// `serverName` is the host name or address the certificate must name.
  /// On failure the session is dropped and the last error (kSocketTlsError
  /// or kSocketTimeout) tells why; the socket stays open.
  bool StartTls(const std::string& serverName, int timeoutMs);
  /// The client context later handshakes run on, in place of a fresh one
  /// trusting the system store; nullptr goes back to that. Shared: a
  /// context serves many connections.
  void SetContext(std::shared_ptr<TSslContext> context) { sharedContext_ = std::move(context); }
  bool TlsActive() const { return ssl_ != nullptr; }
  /// Ends the TLS session (sending its close when still sound) and closes
  /// the socket.
  void Close();

 protected:
  int RawSend(const char* buffer, int length) override;
  int RawRecv(char* buffer, int length, int timeoutMs) override;
  int RawBuffered() override;

 private:
  std::shared_ptr<TSslContext> context_;
  std::shared_ptr<TSslContext> sharedContext_;
  std::unique_ptr<TSslConnection> ssl_;
};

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

  /// Sends the whole buffer as SendBuffer does, telling plain TCP that more
  /// follows at once: the kernel holds the bytes for the next send, so that
  /// a short head and the body sent right after it leave in one segment
  /// instead of two. The next send must follow without delay (held bytes
  /// wait up to 200 ms otherwise). Under TLS the same as SendBuffer.
  int SendBufferMore(const void* buffer, int length);

  /// Acknowledges at once what each read takes (on by default): a peer
  /// whose Nagle algorithm is on sends the last small piece of a message
  /// only once the piece before is acknowledged, and a receiver that
  /// answers only the whole message would otherwise make it wait for the
  /// delayed acknowledgement (some 40 ms) with every message. A protocol
  /// that knows when it waits for the rest of a message turns it off and
  /// calls AcknowledgeReceived then, sparing the extra segment when a
  /// request comes whole.
  void SetQuickAck(bool on) { quickAck_ = on; }
  /// Acknowledges what has been read so far without delay.
  void AcknowledgeReceived();

 protected:
  int RawSend(const char* buffer, int length) override;
  int RawRecv(char* buffer, int length, int timeoutMs) override;
  int RawBuffered() override;

 private:
  bool TlsActive() const { return useSsl_ && ssl_ != nullptr; }
  /// Acknowledges what has been received without the delayed-ACK wait.
  static void AcknowledgeAtOnce(int handle);
  /// Sets the handle's receive time-out when it differs from the last one
  /// set; false when the system refuses it.
  bool SetRecvTimeout(int handle, int timeoutMs);

  std::shared_ptr<TSslContext> context_;
  std::unique_ptr<TSslConnection> ssl_;
  bool useSsl_ = false;
  bool more_ = false;  // the current plain send has more to follow
  bool quickAck_ = true;
  // The receive time-out set on the handle, so that it is set only when it
  // changes (a connection mostly waits with one time-out). Listeners make
  // one socket object per accepted connection; an object must not be given
  // a second connection through SetSocket, whose handle could carry the
  // same number without the time-out.
  int recvTimeoutHandle_ = -1;
  int recvTimeoutMs_ = 0;
};

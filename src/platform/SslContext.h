#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

/// OpenSSL's key-password callback form: fills `buffer` (of `size` bytes)
/// with the password and answers its length; `userData` is what was
/// registered with it.
using TSslPasswordCallback = int (*)(char* buffer, int size, int rwflag, void* userData);

/// A TLS context (OpenSSL's SSL_CTX), freed with the object. Each set-up call
/// answers whether OpenSSL accepted it and leaves the wording of a failure to
/// the caller. Once set up, a context may serve connections on many threads.
class TSslContext {
 public:
  /// A server context on the version-flexible TLS method, or nullptr when
  /// OpenSSL cannot make one.
  static std::unique_ptr<TSslContext> CreateServer();
  /// A client context that speaks TLS 1.2 or later and ends every handshake
  /// whose server certificate does not verify against the system trust
  /// store (OpenSSL's default locations, so SSL_CERT_FILE and SSL_CERT_DIR
  /// apply) or does not name the host connected to (TSslConnection::Connect).
  /// nullptr when OpenSSL cannot make one or finds no trust store.
  static std::unique_ptr<TSslContext> CreateClient();
  /// A client context for peers of one's own group: TLS 1.2 or later,
  /// trusting only the CA certificates of `caFile` (not the system store)
  /// and presenting the certificate chain of `certificateFile` with the
  /// private key of `keyFile` (decrypted with `keyPassword` when it is
  /// encrypted). The server certificate must name the host connected to.
  /// nullptr when OpenSSL refuses a step; `errorText` then names it.
  static std::unique_ptr<TSslContext> CreateClient(const std::string& caFile,
                                                   const std::string& certificateFile,
                                                   const std::string& keyFile, const std::string& keyPassword,
                                                   std::string& errorText);
  ~TSslContext();
  TSslContext(const TSslContext&) = delete;
  TSslContext& operator=(const TSslContext&) = delete;

  /// Closes connections without waiting for the partner's close_notify.
  void SetQuietShutdown(bool on);
  /// Registers the callback that supplies the private key's password; the
  /// user data must outlive the key loading.
  void SetPasswordCallback(TSslPasswordCallback callback, void* userData);
  /// Trusts the CA certificates of a PEM file or of a hashed folder (either
  /// may be empty) for checking the partner's certificate.
  bool LoadVerifyLocations(const std::string& caFile, const std::string& caPath);
  /// Installs the Diffie-Hellman parameters of a PEM "DH PARAMETERS" block;
  /// false when the text holds none that parse.
  bool SetDHParameters(std::string_view pem);
  bool UseCertificateChainFile(const std::string& path);
  /// Loads the PEM private key (through the password callback when it is
  /// encrypted).
  bool UsePrivateKeyFile(const std::string& path);
  bool CheckPrivateKey();
  /// With `verify` the partner must present a certificate only if it sends
  /// one; a certificate that does not verify within `depth` ends the
  /// handshake. Without it no certificate is asked for.
  void SetVerifyPeer(bool verify, int depth);
  /// As SetVerifyPeer with `verify` on, and a partner that sends no
  /// certificate fails the handshake too.
  void RequirePeerCertificate(int depth);
  bool SetSessionIdContext(std::string_view id);

  /// The oldest text of OpenSSL's error queue of this thread (empty when
  /// none); empties the queue.
  static std::string TakeErrorText();

 private:
  friend class TSslConnection;
  TSslContext();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// One TLS session over a connected socket handle owned by the caller. The
/// handle is switched to non-blocking mode: every wait is a poll with a
/// time-out, and writes never raise SIGPIPE. Used by one thread at a time.
///
/// Errors use the codes of platform/Socket.h: kSocketTimeout when a wait runs
/// out, kSocketTlsError for any TLS failure.
class TSslConnection {
 public:
  TSslConnection(TSslContext& context, int handle);
  ~TSslConnection();
  TSslConnection(const TSslConnection&) = delete;
  TSslConnection& operator=(const TSslConnection&) = delete;

  /// Runs the server side of the handshake within the time-out. A set
  /// `cancel` flag ends the wait within 100 ms.
  bool Accept(int timeoutMs, const std::atomic<bool>* cancel);
  /// Runs the client side of the handshake within the time-out, sending
  /// `serverName` as the server name indication and requiring the server's
  /// certificate to be issued for it (a host name or an IP address). On a
  /// context of CreateClient a certificate that does not verify fails the
  /// handshake; the last error text then says why.
  bool Connect(int timeoutMs, const std::string& serverName);
  /// Answers the count read (> 0), 0 when the partner closed the session
  /// cleanly, -1 on failure or time-out.
  int Read(char* buffer, int length, int timeoutMs);
  /// Writes the whole buffer; answers the count written (less on failure).
  int Write(const char* buffer, int length);
  /// Decoded bytes waiting in the session.
  int Pending();
  /// Sends close_notify when the session is still sound; never waits for
  /// the partner's.
  void Shutdown();

  int LastError() const { return lastError_; }
  const std::string& LastErrorDesc() const { return lastErrorDesc_; }

 private:
  bool WaitFor(int sslError, int timeoutMs, const std::atomic<bool>* cancel);
  void Fail(int code, std::string desc);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int handle_;
  int lastError_ = 0;
  std::string lastErrorDesc_;
};

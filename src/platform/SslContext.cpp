/*
 * Runs TLS over an existing socket with OpenSSL. A context holds the certificate, key and
 * verification settings, and each connection creates its own session from it. The connection makes
 * the socket non-blocking, so handshake, read and write share one pattern: call OpenSSL, let
 * WaitFor wait when it wants the socket, then call again. Errors come from OpenSSL's per-thread
 * queue, which is cleared before each such call, and Fail stores them in the connection. A
 * handshake by Accept or Connect must succeed before Read or Write, and Shutdown comes last.
 */
#include "platform/SslContext.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Socket.h"
#include "platform/detail/SocketWait.h"

namespace {

using platform::detail::TDeadline;
using platform::detail::TWaitResult;

constexpr int kMaxWriteChunk = 64 * 1024;
// Longest single wait in milliseconds while a cancel flag is watched, and so roughly the delay
// before a cancel is noticed.
constexpr int kCancelCheckMs = 100;

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE when the
// partner has gone; this one sends with MSG_NOSIGNAL and keeps everything else
// of the socket BIO.
int NoSignalWrite(BIO* bio, const char* data, int length) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  // BIO_sock_should_retry looks at errno, so a value left by an earlier call must not be taken for
  // the result of this send.
  errno = 0;
  ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  // The retry flag is what makes SSL_get_error report SSL_ERROR_WANT_WRITE for a full socket
  // buffer; without it a busy socket would look like a fatal error.
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

BIO_METHOD* NoSignalSocketMethod() {
  // Built once, on first use, and shared by all connections for the life of the process. C++ makes
  // the initialisation of a local static thread-safe.
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    BIO_meth_set_write(m, NoSignalWrite);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

// Also empties the error queue; the fallback serves when OpenSSL queued nothing, as when the
// partner just drops the connection.
std::string ErrorTextOr(std::string fallback) {
  std::string text = TSslContext::TakeErrorText();
  return text.empty() ? fallback : text;
}

}  // namespace

struct TSslContext::Impl {
  SSL_CTX* ctx = nullptr;
  bool keyMismatch = false;  // the last key read does not fit the certificate
};

TSslContext::TSslContext() : impl_(std::make_unique<Impl>()) {}

TSslContext::~TSslContext() {
  // OpenSSL counts references and each session holds one, so a connection may outlive this object.
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::unique_ptr<TSslContext> TSslContext::CreateServer() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) return nullptr;
  std::unique_ptr<TSslContext> result(new TSslContext());
  result->impl_->ctx = ctx;
  return result;
}

std::unique_ptr<TSslContext> TSslContext::CreateClient() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  std::unique_ptr<TSslContext> result(new TSslContext());
  // Ownership passes before the settings are made, so an early return frees the context as well.
  result->impl_->ctx = ctx;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  // On the client side this ends the handshake when the server's chain does not verify against the
  // system's default certificates.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return result;
}

std::unique_ptr<TSslContext> TSslContext::CreateClient(const std::string& caFile,
                                                       const std::string& certificateFile,
                                                       const std::string& keyFile,
                                                       const std::string& keyPassword,
                                                       std::string& errorText) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    errorText = "Cannot create the TLS client context: " + TakeErrorText();
    return nullptr;
  }
  std::unique_ptr<TSslContext> result(new TSslContext());
  result->impl_->ctx = ctx;
  // Every failure goes through here: the first queued error is put behind the name of the step,
  // and returning null lets `result` free the context.
  auto fail = [&](const std::string& step) {
    errorText = step + ": " + TakeErrorText();
    ERR_clear_error();
    return nullptr;
  };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail("TLS version");
  // An empty CA path is an error; there is no fallback to the system's certificates.
  if (caFile.empty() || SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)
    return fail("CA file " + caFile);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Naming just one of the two files still enters this block, and loading then fails on the empty
  // path.
  if (!certificateFile.empty() || !keyFile.empty()) {
    // The password is needed only while the key is read; the callback is
    // taken off again before `password` goes.
    std::string password = keyPassword;
    // OpenSSL passes its buffer size, and one byte is kept for the terminator: with size 8 a
    // password of 10 characters is cut to 7, and 7 is returned.
    SSL_CTX_set_default_passwd_cb(ctx, [](char* buffer, int size, int, void* userData) -> int {
      const auto* text = static_cast<const std::string*>(userData);
      if (!buffer || size <= 0) return 0;
      const int length =
          static_cast<int>(std::min<std::size_t>(text->size(), static_cast<std::size_t>(size - 1)));
      std::memcpy(buffer, text->data(), static_cast<std::size_t>(length));
      buffer[length] = '\0';
      return length;
    });
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &password);
    // The certificate goes first so that the key can be compared with it. The chain stops at the
    // first failure, whose error `fail` then reports.
    const bool loaded = SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) == 1 &&
                        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
                        SSL_CTX_check_private_key(ctx) == 1;
    SSL_CTX_set_default_passwd_cb(ctx, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    if (!loaded) return fail("Certificate " + certificateFile + " or key " + keyFile);
  }
  return result;
}

// With quiet shutdown on, SSL_shutdown marks the session closed without sending a close
// notification.
void TSslContext::SetQuietShutdown(bool on) { SSL_CTX_set_quiet_shutdown(impl_->ctx, on ? 1 : 0); }

// Only stores the pair. Set it before UsePrivateKeyFile, which hands it to the key reader, and
// keep `userData` alive until then.
void TSslContext::SetPasswordCallback(TSslPasswordCallback callback, void* userData) {
  SSL_CTX_set_default_passwd_cb(impl_->ctx, callback);
  SSL_CTX_set_default_passwd_cb_userdata(impl_->ctx, userData);
}

bool TSslContext::LoadVerifyLocations(const std::string& caFile, const std::string& caPath) {
  // OpenSSL takes null, not an empty string, as "not given"; with both left out the call fails.
  return SSL_CTX_load_verify_locations(impl_->ctx, caFile.empty() ? nullptr : caFile.c_str(),
                                       caPath.empty() ? nullptr : caPath.c_str()) == 1;
}

bool TSslContext::SetDHParameters(std::string_view pem) {
  // The memory BIO reads straight from `pem` without copying it, and is freed before the function
  // returns.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  EVP_PKEY* params = PEM_read_bio_Parameters(bio, nullptr);
  BIO_free(bio);
  bool installed = false;
  // A PEM block may hold parameters of another kind, such as elliptic curve ones, which are
  // refused here.
  if (params && EVP_PKEY_is_a(params, "DH")) {
    installed = SSL_CTX_set0_tmp_dh_pkey(impl_->ctx, params) == 1;  // takes ownership on success
    // Once the context owns the parameters the pointer is cleared, so the free below does nothing;
    // after a failure it releases them.
    if (installed) params = nullptr;
  }
  EVP_PKEY_free(params);
  ERR_clear_error();
  return installed;
}

// Load the certificate before the key, since UsePrivateKeyFile compares the key with the
// certificate present at that time.
bool TSslContext::UseCertificateChainFile(const std::string& path) {
  return SSL_CTX_use_certificate_chain_file(impl_->ctx, path.c_str()) == 1;
}

bool TSslContext::UsePrivateKeyFile(const std::string& path) {
  // A mismatch found with an earlier key must not make CheckPrivateKey refuse this one.
  impl_->keyMismatch = false;
  BIO* file = BIO_new_file(path.c_str(), "r");
  if (!file) return false;
  // The PEM reader knows nothing of the context, so the callback for an encrypted key and its data
  // are passed on by hand.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(file, nullptr, SSL_CTX_get_default_passwd_cb(impl_->ctx),
                                          SSL_CTX_get_default_passwd_cb_userdata(impl_->ctx));
  BIO_free(file);
  // The error queue is left filled here, so a caller can still fetch the reason with
  // TakeErrorText.
  if (!key) return false;
  // OpenSSL refuses a key that does not fit the loaded certificate right
  // here; callers word that case apart from an unreadable key, so it is
  // answered by CheckPrivateKey.
  X509* certificate = SSL_CTX_get0_certificate(impl_->ctx);
  bool loaded = true;
  // On a mismatch the key is not installed, yet the method returns true, and CheckPrivateKey
  // answers false. Without a loaded certificate there is nothing to compare and the key is
  // installed directly.
  if (certificate && X509_check_private_key(certificate, key) != 1) {
    impl_->keyMismatch = true;
  } else {
    loaded = SSL_CTX_use_PrivateKey(impl_->ctx, key) == 1;
  }
  // The context took its own reference, so this drops only the local one.
  EVP_PKEY_free(key);
  ERR_clear_error();
  return loaded;
}

bool TSslContext::CheckPrivateKey() {
  // The flag has to be asked first: after a mismatch the context may still hold an older key that
  // does fit.
  return !impl_->keyMismatch && SSL_CTX_check_private_key(impl_->ctx) == 1;
}

void TSslContext::SetVerifyPeer(bool verify, int depth) {
  // On a server SSL_VERIFY_PEER alone asks for a certificate but accepts a client that sends none;
  // RequirePeerCertificate refuses such a client.
  SSL_CTX_set_verify(impl_->ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_verify_depth(impl_->ctx, depth);
}

void TSslContext::RequirePeerCertificate(int depth) {
  SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_verify_depth(impl_->ctx, depth);
}

// OpenSSL accepts at most 32 bytes; a longer id gives false. A server that verifies its peers
// needs one for session resumption.
bool TSslContext::SetSessionIdContext(std::string_view id) {
  return SSL_CTX_set_session_id_context(impl_->ctx, reinterpret_cast<const unsigned char*>(id.data()),
                                        static_cast<unsigned int>(id.size())) == 1;
}

std::string TSslContext::TakeErrorText() {
  // Takes the oldest queued error, usually the one nearest the cause, and the next line drops the
  // rest.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct TSslConnection::Impl {
  SSL* ssl = nullptr;
  bool broken = false;  // after a fatal error OpenSSL forbids SSL_shutdown
};

TSslConnection::TSslConnection(TSslContext& context, int handle)
    : impl_(std::make_unique<Impl>()), handle_(handle) {
  int flags = ::fcntl(handle, F_GETFL);
  // Without O_NONBLOCK, OpenSSL would block inside the socket calls, and neither the timeouts nor
  // the cancel flag would work.
  if (flags >= 0) ::fcntl(handle, F_SETFL, flags | O_NONBLOCK);
  impl_->ssl = SSL_new(context.impl_->ctx);
  // The constructor reports nothing; a missing session is noticed by Accept and Connect.
  if (!impl_->ssl) return;
  BIO* bio = BIO_new(NoSignalSocketMethod());
  if (!bio) {
    SSL_free(impl_->ssl);
    impl_->ssl = nullptr;
    return;
  }
  // BIO_NOCLOSE leaves the descriptor open when the session is freed, so closing it stays with the
  // caller.
  BIO_set_fd(bio, handle, BIO_NOCLOSE);
  // The session now owns the BIO, which serves both directions; SSL_free releases it.
  SSL_set_bio(impl_->ssl, bio, bio);
}

TSslConnection::~TSslConnection() {
  if (impl_->ssl) SSL_free(impl_->ssl);
}

void TSslConnection::Fail(int code, std::string desc) {
  lastError_ = code;
  lastErrorDesc_ = std::move(desc);
}

bool TSslConnection::WaitFor(int sslError, int timeoutMs, const std::atomic<bool>* cancel) {
  bool forWrite = sslError == SSL_ERROR_WANT_WRITE;
  TDeadline deadline(timeoutMs);
  for (;;) {
    if (cancel && cancel->load()) {
      Fail(kSocketClosed, "Connection aborted");
      return false;
    }
    int slice = deadline.Remaining();
    // A negative remainder means no limit, so it is cut too when a flag is watched. With 250 ms
    // left the waits are 100, 100 and 50.
    if (cancel && (slice < 0 || slice > kCancelCheckMs)) slice = kCancelCheckMs;
    switch (platform::detail::WaitSocket(handle_, forWrite, slice)) {
      case TWaitResult::Ready:
        return true;
      case TWaitResult::Failed:
        Fail(errno, std::strerror(errno));
        return false;
      case TWaitResult::TimedOut:
        // The end of a slice is not the end of the time allowed; unless the deadline has passed,
        // the loop checks the flag and waits again.
        if (deadline.Expired()) {
          Fail(kSocketTimeout, "Connection timed out");
          return false;
        }
    }
  }
}

bool TSslConnection::Accept(int timeoutMs, const std::atomic<bool>* cancel) {
  if (!impl_->ssl) {
    Fail(kSocketTlsError, ErrorTextOr("Cannot create the TLS session"));
    return false;
  }
  // One deadline covers the whole handshake: each wait gets only what remains, so a slow partner
  // cannot restart the clock with every message.
  TDeadline deadline(timeoutMs);
  for (;;) {
    // SSL_get_error also examines the queue, so an old entry would make a harmless retry look like
    // a failure.
    ERR_clear_error();
    int rc = SSL_accept(impl_->ssl);
    if (rc == 1) return true;
    int e = SSL_get_error(impl_->ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(e, deadline.Remaining(), cancel)) return false;
      continue;
    }
    // These two codes end the session for good, and Shutdown then leaves it alone.
    impl_->broken = e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL;
    Fail(kSocketTlsError, ErrorTextOr("TLS handshake failed"));
    return false;
  }
}

bool TSslConnection::Connect(int timeoutMs, const std::string& serverName) {
  if (!impl_->ssl) {
    Fail(kSocketTlsError, ErrorTextOr("Cannot create the TLS session"));
    return false;
  }
  // An address is checked against the certificate's IP entries; a name is
  // checked against its DNS entries and sent as the server name indication.
  in6_addr address6{};
  in_addr address4{};
  const bool isAddress = ::inet_pton(AF_INET, serverName.c_str(), &address4) == 1 ||
                         ::inet_pton(AF_INET6, serverName.c_str(), &address6) == 1;
  // Stays true for an empty name, in which case neither branch runs and the handshake starts
  // without a name to match.
  bool set = true;
  if (isAddress) {
    set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl_->ssl), serverName.c_str()) == 1;
  } else if (!serverName.empty()) {
    set = SSL_set_tlsext_host_name(impl_->ssl, serverName.c_str()) == 1 &&
          SSL_set1_host(impl_->ssl, serverName.c_str()) == 1;
  }
  if (!set) {
    Fail(kSocketTlsError, ErrorTextOr("Invalid TLS server name"));
    return false;
  }
  TDeadline deadline(timeoutMs);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(impl_->ssl);
    if (rc == 1) return true;
    int e = SSL_get_error(impl_->ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(e, deadline.Remaining(), nullptr)) return false;
      continue;
    }
    impl_->broken = e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL;
    // The queued text says only that verification failed; this result adds the reason, such as
    // "certificate has expired".
    long verify = SSL_get_verify_result(impl_->ssl);
    std::string text = ErrorTextOr("TLS handshake failed");
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    Fail(kSocketTlsError, text);
    return false;
  }
}

// Returns the number of bytes read, 0 when the partner closed the session properly, and -1 on a
// timeout or error. It needs an existing session, so a handshake must have succeeded.
int TSslConnection::Read(char* buffer, int length, int timeoutMs) {
  TDeadline deadline(timeoutMs);
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(impl_->ssl, buffer, length);
    if (n > 0) return n;
    int e = SSL_get_error(impl_->ssl, n);
    // A read may also have to write, for instance to answer a key update, so both directions are
    // handled.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(e, deadline.Remaining(), nullptr)) return -1;
      continue;
    }
    // The partner's close notification arrived. The session is not marked broken, so Shutdown can
    // still send its own.
    if (e == SSL_ERROR_ZERO_RETURN) {
      Fail(kSocketClosed, "Connection closed by the partner");
      return 0;
    }
    impl_->broken = true;
    Fail(kSocketTlsError, ErrorTextOr("TLS read failed"));
    return -1;
  }
}

int TSslConnection::Write(const char* buffer, int length) {
  int written = 0;
  while (written < length) {
    // 150000 bytes go out as 65536, 65536 and 18928. OpenSSL wants a retry to repeat the same data
    // and length, which holds because `written` changes only after success.
    int piece = std::min(length - written, kMaxWriteChunk);
    ERR_clear_error();
    int n = SSL_write(impl_->ssl, buffer + written, piece);
    if (n > 0) {
      written += n;
      continue;
    }
    int e = SSL_get_error(impl_->ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // There is no time limit here: a partner that stops reading holds the caller until the
      // socket becomes writable or fails.
      if (!WaitFor(e, -1, nullptr)) break;
      continue;
    }
    impl_->broken = true;
    Fail(kSocketTlsError, ErrorTextOr("TLS write failed"));
    break;
  }
  // A result below `length` is the sign of failure; the reason is in the last error.
  return written;
}

// Counts bytes already decrypted and buffered. Waiting on the socket does not reveal them, so ask
// here before waiting.
int TSslConnection::Pending() { return impl_->ssl ? SSL_pending(impl_->ssl) : 0; }

void TSslConnection::Shutdown() {
  // OpenSSL rejects a shutdown during the handshake, hence the last check. It is called once,
  // which sends the close notification without waiting for the partner's.
  if (impl_->ssl && !impl_->broken && SSL_is_init_finished(impl_->ssl)) SSL_shutdown(impl_->ssl);
  ERR_clear_error();
}

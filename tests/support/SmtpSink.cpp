/*
 * Serves SMTP on a loopback port from one background thread and keeps the mails and commands it
 * receives for the test to query. Run accepts one connection at a time and passes it to Serve,
 * which answers line by line until QUIT, a failed read or write, or the stop signal. The records
 * are shared with the test's threads under one mutex, and a completed mail wakes WaitForMails.
 * Options, TLS context and descriptors are set before the thread starts, and the destructor joins
 * it before closing the descriptors.
 */
#include "support/SmtpSink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// Takes the oldest entry from the calling thread's OpenSSL error queue, so it must run on the
// thread where the call failed.
std::string OpenSslError(const std::string& what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
  return what + ": " + buf;
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate because it signs itself. The public key must
  // already be set, since the "hash" key identifier is computed from it.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error(OpenSslError("certificate extension"));
  // The certificate takes a copy, so the extension is still ours to free; -1 appends it at the
  // end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string Upper(std::string text) {
  // The unsigned char parameter matters: toupper is undefined for negative values, which a plain
  // char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Answers "" for empty or malformed input, so callers cannot tell the two apart.
std::string DecodeBase64(const std::string& text) {
  if (text.empty()) return {};
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  // Four characters ending in one "=" decode to n = 3, and the resize leaves the 2 real bytes.
  out.resize(static_cast<size_t>(n) - std::min(padding, static_cast<size_t>(n)));
  return out;
}

// The address between "<" and ">" of a MAIL FROM / RCPT TO argument.
std::string EnvelopeAddress(const std::string& argument) {
  size_t lt = argument.find('<');
  size_t gt = argument.find('>', lt == std::string::npos ? 0 : lt);
  // Without both brackets the argument is taken as it stands. "<>" gives "", which MAIL accepts
  // and RCPT refuses.
  if (lt == std::string::npos || gt == std::string::npos) return argument;
  return argument.substr(lt + 1, gt - lt - 1);
}

}  // namespace

TSmtpSinkOptions ImplicitTlsSink(const TTestCertificate& certificate) {
  TSmtpSinkOptions options;
  options.implicitTls = true;
  options.certificate = certificate;
  return options;
}

TSmtpSinkOptions LoginSink(const std::string& user, const std::string& password) {
  TSmtpSinkOptions options;
  options.offerAuth = true;
  options.user = user;
  options.password = password;
  // Makes MAIL answer 530 until an AUTH has succeeded.
  options.requireAuth = true;
  return options;
}

// The certificate is its own issuer, so a client can trust it by loading the same file as its CA.
// `folder` must end in "/", as the file names are appended directly. Throws when the key, an
// extension, the signature or the files cannot be made.
TTestCertificate MakeTestCertificate(const std::string& folder) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error(OpenSslError("key"));
  std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 version 3, the one that has extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof(serial));
  // With the top bit clear the serial number needs no leading zero byte to stay positive in its
  // encoding; a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back keeps the certificate valid for a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error(OpenSslError("sign"));

  TTestCertificate out{folder + "sink-cert.pem", folder + "sink-key.pem"};
  // The holders close both files on return, which flushes them before the caller can open them.
  std::unique_ptr<FILE, int (*)(FILE*)> certOut(std::fopen(out.certFile.c_str(), "w"), std::fclose);
  std::unique_ptr<FILE, int (*)(FILE*)> keyOut(std::fopen(out.keyFile.c_str(), "w"), std::fclose);
  if (!certOut || !keyOut) throw std::runtime_error("cannot write the certificate files in " + folder);
  PEM_write_X509(certOut.get(), cert.get());
  PEM_write_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return out;
}

// Undoes the encoding of a mail body: "a=3Db" gives "a=b", and a "=" at the end of a line
// disappears together with the line break, joining the two lines.
std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2;  // soft line break
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      i += 1;
    } else if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      // A "=" that starts neither a soft break nor two hexadecimal digits is kept as it is.
      out += text[i];
    }
  }
  return out;
}

// State shared by the serving thread and the public methods. What stands above the mutex is set up
// before the thread starts and only read by it, so it needs no lock.
struct TSmtpSink::Impl {
  TSmtpSinkOptions options;
  int listenFd = -1;
  int stopFd = -1;  // eventfd: readable once the sink is going away
  int port = 0;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> sslContext{nullptr, SSL_CTX_free};

  // Guards the records below; `changed` announces a new message.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<TSmtpMail> mails;
  std::vector<std::string> commands;
  // Counts accepted connections, including those that never send a command.
  size_t connections = 0;
  int connectionFd = -1;  // the connection being served, closed only after it is cleared

  std::thread thread;

  // One client connection, plain or TLS.
  struct TConnection {
    int fd = -1;
    // Null while the connection is plain; reads, writes and the STARTTLS offer all go by it.
    SSL* ssl = nullptr;
    // Bytes received beyond the last line handed out, such as further commands sent in one go.
    std::string buffer;

    // The TLS closing notice needs the socket still open, and SSL_free leaves a descriptor given
    // by SSL_set_fd open, so it is closed here, last.
    ~TConnection() {
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      if (fd >= 0) ::close(fd);
    }
  };

  void Record(const std::string& verb) {
    std::scoped_lock lock(mutex);
    commands.push_back(verb);
  }

  // Waits for input on the connection or the stop signal; false when the
  // sink stops or the client idles too long.
  bool WaitReadable(TConnection& c) {
    // Bytes OpenSSL has already decrypted no longer make the socket readable, so poll could wait
    // for them in vain.
    if (c.ssl && SSL_pending(c.ssl) > 0) return true;
    pollfd fds[2] = {{c.fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, 2, 30000);
    // A timeout gives n = 0 and an error n < 0; the stop signal wins even when client data is
    // waiting too.
    return n > 0 && !(fds[1].revents & POLLIN);
  }

  // Hands out one line without its CRLF. From "NOOP\r\nQU" it returns "NOOP" and keeps "QU" for
  // the next read; an unfinished line is dropped when the connection ends.
  bool ReadLine(TConnection& c, std::string& line) {
    for (;;) {
      size_t end = c.buffer.find("\r\n");
      if (end != std::string::npos) {
        line = c.buffer.substr(0, end);
        c.buffer.erase(0, end + 2);
        return true;
      }
      if (!WaitReadable(c)) return false;
      char chunk[4096];
      int n = c.ssl ? SSL_read(c.ssl, chunk, sizeof(chunk))
                    : static_cast<int>(::recv(c.fd, chunk, sizeof(chunk), 0));
      if (n <= 0) return false;
      c.buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  bool Write(TConnection& c, const std::string& text) {
    if (c.ssl) return SSL_write(c.ssl, text.data(), static_cast<int>(text.size())) > 0;
    // A short send counts as a failure, as nothing here would send the rest.
    return ::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  bool StartTls(TConnection& c) {
    c.ssl = SSL_new(sslContext.get());
    SSL_set_fd(c.ssl, c.fd);
    // The handshake reads the socket without WaitReadable, so the stop signal alone cannot
    // interrupt it; the shutdown in the sink's destructor does. On failure c.ssl stays set and
    // goes with the connection.
    return SSL_accept(c.ssl) == 1;
  }

  // Reads the credentials of an AUTH command; true when they match.
  bool Authenticate(TConnection& c, const std::string& argument, std::string& user) {
    std::string mechanism = Upper(argument.substr(0, argument.find(' ')));
    std::string initial =
        argument.find(' ') == std::string::npos ? "" : argument.substr(argument.find(' ') + 1);
    std::string password;
    if (mechanism == "PLAIN") {
      // The credentials may come with the command itself; otherwise an empty challenge asks for
      // them.
      if (initial.empty()) {
        if (!Write(c, "334 \r\n") || !ReadLine(c, initial)) return false;
      }
      std::string plain = DecodeBase64(initial);
      // Two zero bytes divide the text into three parts. For "x\0joe\0pw", first is 1 and second
      // is 5, which gives user "joe" and password "pw"; the leading part is ignored.
      size_t first = plain.find('\0');
      size_t second = first == std::string::npos ? first : plain.find('\0', first + 1);
      if (second == std::string::npos) return false;
      user = plain.substr(first + 1, second - first - 1);
      password = plain.substr(second + 1);
    } else if (mechanism == "LOGIN") {
      // Only the user name can come with the command; the password is asked for in every case.
      std::string line = initial;
      if (line.empty()) {
        if (!Write(c, "334 VXNlcm5hbWU6\r\n") || !ReadLine(c, line)) return false;
      }
      user = DecodeBase64(line);
      if (!Write(c, "334 UGFzc3dvcmQ6\r\n") || !ReadLine(c, line)) return false;
      password = DecodeBase64(line);
    } else {
      return false;
    }
    return user == options.user && password == options.password;
  }

  void Serve(TConnection& c) {
    // Here TLS comes before the greeting, unlike STARTTLS, which upgrades a connection already in
    // use.
    if (options.implicitTls && !StartTls(c)) return;
    // The client gets no greeting and nothing is recorded. The loop ends when it hangs up, sends
    // nothing for 30 seconds or the sink stops.
    if (options.silent) {
      std::string ignored;
      while (ReadLine(c, ignored)) {
      }
      return;
    }
    if (!Write(c, "220 sink.test ESMTP ready\r\n")) return;
    TSmtpMail mail;
    std::string authUser;
    std::string line;
    while (ReadLine(c, line)) {
      std::string verb = Upper(line.substr(0, line.find(' ')));
      std::string argument = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      if (verb == "MAIL" || verb == "RCPT") {
        // "MAIL FROM:<a>" splits at the colon, not at the blank.
        verb = Upper(line.substr(0, 4));
        argument = line.find(':') == std::string::npos ? "" : line.substr(line.find(':') + 1);
      }
      // Recorded before it is judged, so refused and unknown commands show up as well. Only the
      // verb is kept; credentials and message lines are read elsewhere and never get here.
      Record(verb);
      std::string reply;
      if (verb == "EHLO") {
        reply = "250-sink.test greets you\r\n";
        if (options.offerStartTls && !c.ssl) reply += "250-STARTTLS\r\n";
        if (options.offerAuth) reply += "250-AUTH " + options.authMechanisms + "\r\n";
        // A blank instead of a hyphen after the code marks the last line of a reply, so this part
        // has to come at the end.
        reply += "250-8BITMIME\r\n250 SIZE 52428800\r\n";
      } else if (verb == "HELO") {
        reply = "250 sink.test\r\n";
      } else if (verb == "STARTTLS") {
        if (!options.offerStartTls || c.ssl) {
          reply = "502 5.5.1 STARTTLS not available\r\n";
        } else {
          // The go-ahead must leave unencrypted, before the handshake starts.
          if (!Write(c, "220 2.0.0 Ready to start TLS\r\n") || !StartTls(c)) return;
          // The client starts over after the handshake.
          mail = TSmtpMail();
          authUser.clear();
          // Drops anything sent ahead in plain text, so it cannot pass for input that came over
          // TLS.
          c.buffer.clear();
          // No reply follows the handshake: the client speaks next.
          continue;
        }
      } else if (verb == "AUTH") {
        if (!options.offerAuth) {
          reply = "502 5.5.1 AUTH not available\r\n";
        } else {
          std::string user;
          if (Authenticate(c, argument, user)) {
            authUser = user;
            reply = "235 2.7.0 Authentication successful\r\n";
          } else {
            reply = "535 5.7.8 Authentication credentials invalid\r\n";
          }
        }
      } else if (verb == "MAIL") {
        if (options.requireAuth && authUser.empty()) {
          reply = "530 5.7.0 Authentication required\r\n";
        } else {
          mail = TSmtpMail();
          // Cuts off parameters after the address: "<a> SIZE=10" becomes "<a>".
          mail.mailFrom = EnvelopeAddress(argument.substr(0, argument.find(' ')));
          reply = "250 2.1.0 Ok\r\n";
        }
      } else if (verb == "RCPT") {
        std::string address = EnvelopeAddress(argument);
        if (!options.rcptRefusal.empty()) {
          // The option holds a whole reply line without its line break. As no recipient is added,
          // a later DATA gets 554.
          reply = options.rcptRefusal + "\r\n";
        } else if (address.empty()) {
          reply = "501 5.1.3 Bad recipient address syntax\r\n";
        } else {
          mail.recipients.push_back(address);
          reply = "250 2.1.5 Ok\r\n";
        }
      } else if (verb == "DATA") {
        if (mail.recipients.empty()) {
          reply = "554 5.5.1 No valid recipients\r\n";
        } else {
          if (!Write(c, "354 End data with <CR><LF>.<CR><LF>\r\n")) return;
          std::string data;
          bool ended = false;
          while (ReadLine(c, line)) {
            if (line == ".") {
              ended = true;
              break;
            }
            // Undoes dot stuffing: a client sends the line ".a" as "..a", so that a lone dot can
            // only mean the end.
            if (!line.empty() && line[0] == '.') line.erase(0, 1);
            data += line;
            data += "\r\n";
          }
          if (!ended) return;  // no final dot: the message does not count
          mail.data = std::move(data);
          mail.authUser = authUser;
          mail.tls = c.ssl != nullptr;
          {
            // The mail is stored before the 250 goes out, so a client that has seen the reply can
            // count on finding it in Mails(). WaitForMails, in turn, may return before the client
            // has its reply.
            std::scoped_lock lock(mutex);
            mails.push_back(std::move(mail));
          }
          changed.notify_all();
          mail = TSmtpMail();
          reply = "250 2.0.0 Ok: queued\r\n";
        }
      } else if (verb == "RSET") {
        mail = TSmtpMail();
        reply = "250 2.0.0 Ok\r\n";
      } else if (verb == "NOOP") {
        reply = "250 2.0.0 Ok\r\n";
      } else if (verb == "QUIT") {
        Write(c, "221 2.0.0 Bye\r\n");
        return;
      } else {
        reply = "500 5.5.2 Command not recognised\r\n";
      }
      if (!Write(c, reply)) return;
    }
  }

  void Run() {
    // OpenSSL writes without MSG_NOSIGNAL: a client that hung up must give
    // this thread EPIPE, not kill the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask applies to this thread only; the rest of the test process keeps its own handling of
    // SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      // A failed poll, for instance one interrupted by a signal, is tried again.
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      TConnection c;
      c.fd = fd;
      {
        std::scoped_lock lock(mutex);
        ++connections;
        connectionFd = fd;
      }
      // Blocks until this client is done; others wait in the listen queue meanwhile.
      Serve(c);
      // The lock is declared after `c` and so is released first: connectionFd is already -1 when
      // `c` closes the descriptor, and the sink's destructor cannot shut down a number that has
      // been reused.
      std::scoped_lock lock(mutex);
      connectionFd = -1;
    }
  }
};

TSmtpSink::TSmtpSink(TSmtpSinkOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.offerStartTls || impl_->options.implicitTls) {
    impl_->sslContext.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl_->sslContext ||
        SSL_CTX_use_certificate_file(impl_->sslContext.get(), impl_->options.certificate.certFile.c_str(),
                                     SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->sslContext.get(), impl_->options.certificate.keyFile.c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error(OpenSslError("sink TLS context"));
    }
  }
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, which getsockname then reads back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (impl_->listenFd < 0 || ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(impl_->listenFd, 8) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Closed by hand because the destructor of an object whose constructor throws does not run.
    if (impl_->listenFd >= 0) ::close(impl_->listenFd);
    throw std::runtime_error("SMTP sink cannot listen");
  }
  impl_->port = ntohs(addr.sin_port);
  impl_->stopFd = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since the thread reads the options and descriptors without a lock.
  impl_->thread = std::thread([this] { impl_->Run(); });
}

TSmtpSink::~TSmtpSink() {
  uint64_t one = 1;
  // The count is never read back, so stopFd stays readable and every later poll sees the stop,
  // whichever loop the thread is in.
  [[maybe_unused]] ssize_t n = ::write(impl_->stopFd, &one, sizeof(one));
  // Ends a read that waits on a half-sent TLS record.
  {
    std::scoped_lock lock(impl_->mutex);
    // Under the lock the descriptor cannot be closed in between, as the thread must clear
    // connectionFd first.
    if (impl_->connectionFd >= 0) ::shutdown(impl_->connectionFd, SHUT_RDWR);
  }
  // The thread still polls both descriptors until it ends, so they may be closed only after the
  // join.
  impl_->thread.join();
  ::close(impl_->listenFd);
  ::close(impl_->stopFd);
}

int TSmtpSink::Port() const { return impl_->port; }

bool TSmtpSink::WaitForMails(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Returns at once when enough mails are already there, and false when the time runs out first.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->mails.size() >= count; });
}

std::vector<TSmtpMail> TSmtpSink::Mails() const {
  std::scoped_lock lock(impl_->mutex);
  // Returns a copy made under the lock, so the caller's list stays unchanged while more mails
  // arrive.
  return impl_->mails;
}

std::vector<std::string> TSmtpSink::Commands() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->commands;
}

size_t TSmtpSink::ConnectionCount() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace testsupport

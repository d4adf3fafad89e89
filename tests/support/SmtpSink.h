#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

/// A self-signed certificate (EC P-256) for 127.0.0.1 and "localhost" with
/// its key, as PEM files. The certificate is its own CA: clients trust it by
/// taking certFile as their CA file.
struct TTestCertificate {
  std::string certFile;
  std::string keyFile;
};

/// Makes a new certificate and key in `folder` (which ends in "/").
TTestCertificate MakeTestCertificate(const std::string& folder);

/// What a TSmtpSink offers and how it answers.
struct TSmtpSinkOptions {
  /// EHLO lists "AUTH" with `authMechanisms` (PLAIN and LOGIN are spoken).
  bool offerAuth = false;
  std::string authMechanisms = "PLAIN LOGIN";
  /// The only credentials AUTH accepts.
  std::string user;
  std::string password;
  /// MAIL FROM before a successful AUTH is refused with 530.
  bool requireAuth = false;
  /// EHLO lists STARTTLS (needs `certificate`).
  bool offerStartTls = false;
  /// TLS from the first byte, as on port 465 (needs `certificate`).
  bool implicitTls = false;
  TTestCertificate certificate;
  /// Accepts connections but never says a word.
  bool silent = false;
  /// When set, RCPT TO is refused with these reply lines (CR LF between).
  std::string rcptRefusal;
};

/// A sink that speaks TLS with `certificate` from the first byte.
TSmtpSinkOptions ImplicitTlsSink(const TTestCertificate& certificate);

/// A sink that offers AUTH and takes mail only after a login as `user`
/// with `password`.
TSmtpSinkOptions LoginSink(const std::string& user, const std::string& password);

/// One message the sink accepted.
struct TSmtpMail {
  std::string mailFrom;                 ///< MAIL FROM address, without "<>"
  std::vector<std::string> recipients;  ///< RCPT TO addresses, without "<>"
  std::string data;                     ///< the message, dot-stuffing undone
  std::string authUser;                 ///< user of a successful AUTH, else empty
  bool tls = false;                     ///< the message came over TLS
};

/// An SMTP server on 127.0.0.1 (ephemeral port) for tests: runs in its own
/// thread, serves one connection at a time, speaks enough SMTP for libcurl
/// (EHLO/HELO, STARTTLS, AUTH PLAIN/LOGIN, MAIL, RCPT, DATA, RSET, NOOP,
/// QUIT) and records what it accepted. A message counts once the client's
/// final "." has arrived; a connection lost during DATA records nothing.
class TSmtpSink {
 public:
  explicit TSmtpSink(TSmtpSinkOptions options = {});
  ~TSmtpSink();
  TSmtpSink(const TSmtpSink&) = delete;
  TSmtpSink& operator=(const TSmtpSink&) = delete;

  int Port() const;
  /// Waits until at least `count` messages arrived; false on time-out.
  bool WaitForMails(size_t count, std::chrono::milliseconds timeout) const;
  std::vector<TSmtpMail> Mails() const;
  /// Command words received on every connection, in order ("EHLO", "AUTH",
  /// "MAIL", ...); arguments are not kept.
  std::vector<std::string> Commands() const;
  size_t ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Undoes quoted-printable encoding (soft line breaks and "=XX" bytes).
std::string DecodeQuotedPrintable(std::string_view text);

}  // namespace testsupport

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TStream;

/// The address part of a mail address text: what stands after its first "<"
/// (the whole text without one), cut before the next ">", trimmed.
std::string ExtractMailAddress(std::string_view text);
/// The items of a comma-separated recipient list, untrimmed: an item ends
/// at a comma outside double quotes, and an unbalanced quote makes the rest
/// of the list one item (never more).
std::vector<std::string_view> SplitMailList(std::string_view list);
/// The first address of a recipient list whose items may hold commas
/// inside double quotes; empty when no item yields an address.
std::string FirstMailRecipient(std::string_view list);
/// The text without CR and LF, so that it cannot end a mail header line
/// and start another.
std::string MailHeaderValue(std::string_view text);

/// What one SMTP conversation needs: the server, how to reach it, the
/// envelope and the message. Addresses are bare ("a@b"); they reach
/// libcurl as separate values and are never spliced into commands.
struct TSmtpDelivery {
  /// Host name or address; an IPv6 literal is bracketed for the URL.
  std::string server;
  /// Port as text; empty for the scheme's default.
  std::string port;
  /// "SSL/TLS" (TLS from the first byte), "StartTLS" (the upgrade is
  /// required) or anything else (plain), compared exactly. Both TLS modes
  /// check the server's certificate and host name.
  std::string connectionSecurity;
  /// With either set, the server must authenticate the user (libcurl picks
  /// among CRAM-MD5, PLAIN and LOGIN); with neither, no AUTH is sent.
  std::string username;
  std::string password;
  std::string from;
  std::vector<std::string> recipients;
  /// CA certificates (PEM file) the server's certificate is checked
  /// against; empty: the system's store.
  std::string caFile;

  /// Connecting; the whole conversation (0: no limit); a conversation
  /// that moves less than one byte a second for `stallLimit` (0: no limit)
  /// ends, so a stalled server is reported rather than waited for.
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds totalTimeout{0};
  std::chrono::seconds stallLimit{0};

  /// The message, one of two forms. With `message` set: a complete
  /// RFC 5322 message (header, empty line, body, CR LF line ends) read from
  /// its position 0; its size is announced through SIZE. Otherwise a
  /// plain-text UTF-8 mail of the header lines `headers` and `textBody`,
  /// sent quoted-printable.
  TStream* message = nullptr;
  std::vector<std::string> headers;
  std::string textBody;

  /// Called on the sending thread with the bytes uploaded so far (the
  /// message's), as libcurl reports them.
  std::function<void(std::int64_t uploaded)> onProgress;
};

/// How one conversation ended.
struct TSmtpResult {
  bool sent = false;
  /// The server did not authenticate the user although credentials were
  /// set: it offered no AUTH or refused the credentials.
  bool authFailed = false;
  /// Why it failed: the server's full reply that decided (its EHLO reply
  /// when it offered no AUTH), or, where no server reply says why
  /// (nothing listening, TLS failed), "Failed to connect to server
  /// '<server>:<port>'. " followed by libcurl's reason. At most
  /// kMaxSmtpReply bytes.
  std::string error;
  /// The last complete reply of the server.
  std::string lastReply;
};

/// Longest server reply and error text kept.
inline constexpr std::size_t kMaxSmtpReply = 4096;

/// Delivers one message in one SMTP session: greeting, EHLO with this
/// host's name, TLS as asked, AUTH when credentials are set, MAIL FROM,
/// one RCPT TO per recipient (the first refusal ends the session), DATA.
/// With credentials set and no AUTH offered, the message text never
/// leaves. An address with a blank, a control character or an angle
/// bracket fails before any connection. Never raises for SMTP or network
/// faults.
TSmtpResult SendSmtpMail(const TSmtpDelivery& delivery);

/*
 * Tests the SMTP sink from two sides, then checks its quoted-printable decoder on its own. A bare
 * socket client steps through conversations one command at a time and compares reply codes, the
 * recorded envelope and the command list. libcurl then logs in over STARTTLS and implicit TLS,
 * with the right and with a wrong password. Each conversation gets a fresh sink on its own port,
 * so the recorded mails can be counted exactly.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/SmtpSink.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TSmtpSink;
using testsupport::TSmtpSinkOptions;

// A bare-socket SMTP client: shows what the sink says, byte for byte.
class TRawClient {
 public:
  // A failed connect is only noted with ADD_FAILURE, since the ASSERT macros return from their
  // function and cannot be used in a constructor.
  explicit TRawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ADD_FAILURE() << "connect";
  }
  ~TRawClient() { ::close(fd_); }

  // Sends `line` (when not empty) and returns the whole reply.
  std::string Say(const std::string& line) {
    if (!line.empty()) {
      std::string out = line + "\r\n";
      // MSG_NOSIGNAL turns a write to a closed connection into a failed check; without it SIGPIPE
      // would end the whole test process.
      EXPECT_EQ(::send(fd_, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    }
    std::string reply;
    for (;;) {
      // One recv may bring half a line or several lines, so lines are cut from buffer_ and what
      // follows the reply stays there for the next call. The recv blocks: call this only when the
      // sink owes a reply.
      size_t end = buffer_.find("\r\n");
      if (end == std::string::npos) {
        char chunk[1024];
        ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        // A closed or failed connection gives back what came so far, perhaps nothing, so the
        // caller's comparison of the reply code fails.
        if (n <= 0) return reply;
        buffer_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      std::string got = buffer_.substr(0, end + 2);
      buffer_.erase(0, end + 2);
      reply += got;
      // In a multi-line reply "250-" announces more lines and "250 " marks the last one. The
      // length test keeps index 3 in range.
      if (got.size() < 4 || got[3] == ' ') return reply;
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

TEST(SmtpSink, RecordsEnvelopeAndUnstuffedBody) {
  TSmtpSink sink;
  TRawClient client(sink.Port());
  // The server speaks first in SMTP, so the greeting is read without sending anything.
  EXPECT_EQ(client.Say("").substr(0, 4), "220 ");
  std::string ehlo = client.Say("EHLO tester");
  EXPECT_EQ(ehlo.substr(0, 4), "250-");
  EXPECT_EQ(ehlo.find("AUTH"), std::string::npos);
  EXPECT_EQ(ehlo.find("STARTTLS"), std::string::npos);
  EXPECT_EQ(client.Say("MAIL FROM:<a@x.test> SIZE=100").substr(0, 3), "250");
  // The refused empty recipient must not spoil the transaction: the next RCPT still succeeds, and
  // the command list below counts both.
  EXPECT_EQ(client.Say("RCPT TO:<>").substr(0, 3), "501");
  EXPECT_EQ(client.Say("RCPT TO:<b@y.test>").substr(0, 3), "250");
  EXPECT_EQ(client.Say("DATA").substr(0, 3), "354");
  // Say adds the last CR LF, which turns the closing "." into the line that ends the message. The
  // client doubles a leading dot, so "..dot line" must be recorded as ".dot line".
  EXPECT_EQ(client.Say("Subject: s\r\n\r\n..dot line\r\nplain\r\n.").substr(0, 3), "250");
  EXPECT_EQ(client.Say("QUIT").substr(0, 3), "221");

  ASSERT_TRUE(sink.WaitForMails(1, 5s));
  auto mails = sink.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].mailFrom, "a@x.test");
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"b@y.test"});
  EXPECT_EQ(mails[0].data, "Subject: s\r\n\r\n.dot line\r\nplain\r\n");
  EXPECT_FALSE(mails[0].tls);
  EXPECT_EQ(sink.Commands(), (std::vector<std::string>{"EHLO", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"}));
}

TEST(SmtpSink, ConnectionLostDuringDataRecordsNothing) {
  TSmtpSink sink;
  {
    // The inner scope closes the socket right after the reply to DATA, before any body line or
    // final "." is sent.
    TRawClient client(sink.Port());
    client.Say("");
    client.Say("EHLO tester");
    client.Say("MAIL FROM:<a@x.test>");
    client.Say("RCPT TO:<b@y.test>");
    client.Say("DATA");
  }
  // A second, complete conversation proves the first one has been handled.
  TRawClient client(sink.Port());
  client.Say("");
  client.Say("HELO tester");
  client.Say("MAIL FROM:<c@x.test>");
  client.Say("RCPT TO:<d@y.test>");
  client.Say("DATA");
  client.Say("body\r\n.");
  ASSERT_TRUE(sink.WaitForMails(1, 5s));
  auto mails = sink.Mails();
  // Exactly one mail, from the second sender, shows that the broken conversation left neither a
  // record nor its envelope behind.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].mailFrom, "c@x.test");
}

TEST(SmtpSink, DecodesQuotedPrintable) {
  // "=3D" becomes "=", the "=" at the line end vanishes with its line break, "=C3=A4" becomes two
  // bytes, and the plain CR LF before "d" stays.
  EXPECT_EQ(testsupport::DecodeQuotedPrintable("a=3Db=\r\nc=C3=A4\r\nd"), "a=bc\xC3\xA4\r\nd");
}

// Claims the whole block as consumed; a smaller count would make libcurl abort the transfer with a
// write error.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Hands libcurl the next piece of the message and moves the shared offset on. The 29-byte message
// below, read into a larger buffer, gives 29 and then 0, which tells libcurl that the upload is
// complete.
size_t ReadMessage(char* buf, size_t size, size_t count, void* arg) {
  auto* src = static_cast<std::pair<std::string*, size_t*>*>(arg);
  size_t n = std::min(size * count, src->first->size() - *src->second);
  src->first->copy(buf, n, *src->second);
  *src->second += n;
  return n;
}

struct TCurlCase {
  const char* name;
  bool implicitTls;
  bool offerStartTls;
  bool offerAuth;
  const char* authMechanisms;
  const char* password;  // what the client logs in with; the sink wants "secret"
  bool delivered;
};

// libcurl against the sink: the TLS modes and both AUTH mechanisms.
TEST(SmtpSink, SpeaksTlsAndAuthWithLibcurl) {
  testsupport::TTempDir dir;
  auto certificate = testsupport::MakeTestCertificate(dir.Path());
  // The second row offers LOGIN alone, which forces libcurl to use that mechanism; the last
  // differs from a working STARTTLS login by its password.
  const TCurlCase cases[] = {
      {"starttls_plain_auth", false, true, true, "PLAIN LOGIN", "secret", true},
      {"starttls_login_auth", false, true, true, "LOGIN", "secret", true},
      {"implicit_tls", true, false, true, "PLAIN", "secret", true},
      {"wrong_password", false, true, true, "PLAIN", "guess", false},
  };
  for (const TCurlCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSmtpSinkOptions options;
    options.implicitTls = c.implicitTls;
    options.offerStartTls = c.offerStartTls;
    options.offerAuth = c.offerAuth;
    options.authMechanisms = c.authMechanisms;
    options.user = "mailer";
    options.password = "secret";
    options.requireAuth = true;
    options.certificate = certificate;
    TSmtpSink sink(options);

    std::string url =
        std::string(c.implicitTls ? "smtps" : "smtp") + "://127.0.0.1:" + std::to_string(sink.Port());
    std::string message = "Subject: hello\r\n\r\nbody line\r\n";
    size_t offset = 0;
    std::pair<std::string*, size_t*> source{&message, &offset};
    CURL* curl = curl_easy_init();
    curl_slist* rcpt = curl_slist_append(nullptr, "<b@y.test>");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // CURLUSESSL_ALL makes the transfer fail when TLS cannot be had, so a sink that ignores
    // STARTTLS cannot pass by way of plain text.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // Peer and host checks stay on, as is libcurl's default, so the address in the URL must be one
    // the certificate names.
    curl_easy_setopt(curl, CURLOPT_CAINFO, certificate.certFile.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, "mailer");
    curl_easy_setopt(curl, CURLOPT_PASSWORD, c.password);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, "<a@x.test>");
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    // Upload mode makes libcurl send a mail from the read callback.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadMessage);
    CURLcode rc = curl_easy_perform(curl);
    // The list must live until the transfer is over, as libcurl does not copy it. Both are freed
    // before the checks because a failing ASSERT leaves the test at once.
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);

    if (c.delivered) {
      ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
      // No wait is needed as long as the sink records a mail before it confirms the end of DATA,
      // since libcurl returns only after that reply.
      auto mails = sink.Mails();
      ASSERT_EQ(mails.size(), 1u);
      EXPECT_TRUE(mails[0].tls);
      EXPECT_EQ(mails[0].authUser, "mailer");
      EXPECT_EQ(mails[0].data, message);
    } else {
      EXPECT_EQ(rc, CURLE_LOGIN_DENIED);
      EXPECT_TRUE(sink.Mails().empty());
    }
  }
}

}  // namespace

/*
 * Tests the path of an Error line from the log to a mail server. It starts with the parsing of
 * sender and recipient text, goes on to single SendMail calls from the test's own thread against a
 * local SMTP sink, and ends with the sender's loop on a thread of its own. Most loop steps are
 * driven by hand: a test releases one pause and waits for the next, after which the round in
 * between is complete and the sink can be checked. Clock and pause mode are set before
 * StartMailer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogTestClock.h"
#include "host/EmailSender.h"
#include "host/Log.h"
#include "support/SmtpSink.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using logtest::LocalTime;
using logtest::TFakeClock;
using testsupport::TSmtpMail;
using testsupport::TSmtpSink;
using testsupport::TSmtpSinkOptions;

constexpr std::string_view kWarningPrefix = "[LogEmailSender] Failed to send e-mail. Message: ";

// The decoded text of the one text part of a mail.
std::string TextPart(const TSmtpMail& mail) {
  // The blank line is part of the marker, so it matches only where the encoding is the last header
  // of the part and the text begins right after it.
  const std::string marker = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  size_t begin = mail.data.find(marker);
  if (begin == std::string::npos) return "<no quoted-printable part>";
  begin += marker.size();
  size_t end = mail.data.find("\r\n--", begin);
  return testsupport::DecodeQuotedPrintable(mail.data.substr(begin, end - begin));
}

// The header block of a mail: its top-level lines up to the first blank one.
std::string Headers(const TSmtpMail& mail) { return mail.data.substr(0, mail.data.find("\r\n\r\n") + 2); }

// The log returns its lines newest first, so front is the latest one; Debug lines are left out and
// an empty log gives an empty string.
std::string NewestLine(const TBufferedEventLog& log) {
  std::vector<std::string> lines;
  log.GetNonDebugLines(lines);
  return lines.empty() ? std::string() : lines.front();
}

// A port on which nobody listens.
int ClosedPort() {
  // The address keeps port 0, which makes bind pick a free port; getsockname reads which one it
  // was, and closing the socket without listening leaves connections to it refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Contains(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

struct TAddressCase {
  const char* name;
  const char* text;
  const char* address;
};

TEST(MailAddress, SenderAddressPart) {
  const TAddressCase cases[] = {
      {"bare", "log@x.test", "log@x.test"},
      {"display_name", "  Server Log <log@x.test>  ", "log@x.test"},
      {"blanks_inside_brackets", "Log < log@x.test >", "log@x.test"},
      {"no_closing_bracket", "Log <log@x.test", "log@x.test"},
      {"only_closing_bracket", "log@x.test> tail", "log@x.test"},
      {"empty", "", ""},
      {"empty_brackets", "Nobody <>", ""},
  };
  for (const TAddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractMailAddress(c.text), c.address);
  }
}

TEST(MailAddress, FirstRecipient) {
  const TAddressCase cases[] = {
      {"two_addresses_first_wins", "ops@y.test, other@z.test", "ops@y.test"},
      {"empty_first_item", ", second@z.test", "second@z.test"},
      {"first_item_without_address", " Nobody <> , third@z.test", "third@z.test"},
      {"quoted_comma_in_name", "\"Ops, Night\" <ops@y.test>, other@z.test", "ops@y.test"},
      {"two_quoted_names", "\"A, B\" <a@y.test>,\"C, D\" <c@y.test>", "a@y.test"},
      {"unbalanced_quote_with_brackets", "\"Ops, Night <ops@y.test>, other@z.test", "ops@y.test"},
      // An open quote makes the rest one item, read to the end and no further.
      {"unbalanced_quote_without_brackets", "\"Ops, ops@y.test", "\"Ops, ops@y.test"},
      {"lone_quote", "\"", "\""},
      {"empty_list", "", ""},
      {"only_commas", " , ,", ""},
  };
  for (const TAddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstMailRecipient(c.text), c.address);
  }
}

class LogMail : public ::testing::Test {
 protected:
  void SetUp() override { certificate_ = testsupport::MakeTestCertificate(dir_.Path()); }

  TMailSettings Settings(const TSmtpSink& sink) const {
    TMailSettings s;
    s.mailFrom = "Server Log <log@x.test>";
    s.mailTo = "\"Ops, Night\" <ops@y.test>, other@z.test";
    s.subject = "Server errors";
    s.server = "127.0.0.1";
    s.port = std::to_string(sink.Port());
    s.connectionSecurity = "None";
    return s;
  }

  testsupport::TTempDir dir_;
  testsupport::TTestCertificate certificate_;
};

// One row of the send table. security, user and password go into the sender's settings, sink sets
// up the server, and trustSink decides whether the sender is given the test certificate as its CA
// file. errorStart is compared as a prefix, because the text after it can hold the sink's port.
struct TSendCase {
  const char* name;
  TSmtpSinkOptions sink;
  const char* security;
  const char* user;
  const char* password;
  bool trustSink;
  bool delivered;
  const char* errorStart;  // when not delivered
  bool tls;                // when delivered
};

// One SendMail per case against a sink: what arrives (envelope, headers,
// body) when it works, and the reason and Warning when it does not.
TEST_F(LogMail, SendMailAgainstSink) {
  TSmtpSinkOptions plain;
  TSmtpSinkOptions startTls = testsupport::LoginSink("mailer", "secret");
  startTls.offerStartTls = true;
  startTls.certificate = certificate_;
  const TSmtpSinkOptions implicitTls = testsupport::ImplicitTlsSink(certificate_);
  const TSmtpSinkOptions auth = testsupport::LoginSink("mailer", "secret");
  TSmtpSinkOptions refusing;
  // A reply line with a hyphen after the code announces another; the one with a blank ends the
  // reply. The 300 lines come to about 14 KB, so the error text checked against kMaxErrorText
  // stems from a very long reply.
  for (int i = 0; i < 300; ++i)
    refusing.rcptRefusal += "550-5.1.1 this mailbox is unavailable, line " + std::to_string(i) + "\r\n";
  refusing.rcptRefusal += "550 5.1.1 end";

  const TSendCase cases[] = {
      {"plain_without_login", plain, "None", "", "", false, true, "", false},
      {"starttls_with_login", startTls, "StartTLS", "mailer", "secret", true, true, "", true},
      {"implicit_tls", implicitTls, "SSL/TLS", "", "", true, true, "", true},
      {"login_without_tls", auth, "None", "mailer", "secret", false, true, "", false},
      {"starttls_not_offered", plain, "StartTLS", "mailer", "secret", true, false,
       "Failed to connect to server '127.0.0.1:", false},
      {"security_words_are_case_sensitive", plain, "starttls", "", "", false, true, "", false},
      {"untrusted_certificate", implicitTls, "SSL/TLS", "", "", false, false,
       "Failed to connect to server '127.0.0.1:", false},
      {"wrong_password", auth, "None", "mailer", "guess", false, false, "Authorisation failed. 535 ", false},
      {"credentials_but_no_auth_offered", plain, "None", "mailer", "secret", false, false,
       "Authorisation failed. 250", false},
      {"server_wants_login_none_configured", auth, "None", "", "", false, false,
       "530 5.7.0 Authentication required", false},
      {"recipient_refused_with_long_reply", refusing, "None", "", "", false, false, "550-5.1.1 this mailbox",
       false},
  };
  for (const TSendCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSmtpSink sink(c.sink);
    TBufferedEventLog reportLog;
    TEmailSenderThread sender(&reportLog);
    TMailSettings settings = Settings(sink);
    settings.connectionSecurity = c.security;
    settings.username = c.user;
    settings.password = c.password;
    sender.SetSettings(settings);
    if (c.trustSink) sender.SetCaFile(certificate_.certFile);
    // Each line ends in its own line break and the mail puts one more between two entries, hence
    // the blank line in the text expected below.
    sender.Queue("10:00:00 [Error] first failure\r\n");
    sender.Queue("10:00:01 [Error] second failure\r\n");

    bool sent = sender.SendMail();
    EXPECT_EQ(sender.QueuedCount(), 0u) << "the lines leave the queue either way";
    std::vector<TSmtpMail> mails = sink.Mails();
    if (c.delivered) {
      ASSERT_TRUE(sent) << sender.LastError();
      EXPECT_EQ(sender.LastError(), "");
      ASSERT_EQ(mails.size(), 1u);
      const TSmtpMail& mail = mails[0];
      EXPECT_EQ(mail.mailFrom, "log@x.test");
      EXPECT_EQ(mail.recipients, std::vector<std::string>{"ops@y.test"});
      EXPECT_EQ(mail.tls, c.tls);
      EXPECT_EQ(mail.authUser, c.user);
      std::string headers = Headers(mail);
      EXPECT_NE(headers.find("From: log@x.test\r\n"), std::string::npos) << headers;
      EXPECT_NE(headers.find("To: ops@y.test\r\n"), std::string::npos) << headers;
      EXPECT_NE(headers.find("Subject: Server errors\r\n"), std::string::npos) << headers;
      EXPECT_NE(headers.find("multipart/mixed"), std::string::npos) << headers;
      EXPECT_NE(mail.data.find("Content-Type: text/plain"), std::string::npos);
      EXPECT_EQ(TextPart(mail), "10:00:00 [Error] first failure\r\n\r\n10:00:01 [Error] second failure\r\n");
      if (*c.user == '\0') {
        EXPECT_FALSE(Contains(sink.Commands(), "AUTH")) << "no login without credentials";
      }
    } else {
      EXPECT_FALSE(sent);
      EXPECT_TRUE(mails.empty());
      std::string error = sender.LastError();
      EXPECT_TRUE(error.starts_with(c.errorStart)) << error;
      EXPECT_LE(error.size(), TEmailSenderThread::kMaxErrorText);
      std::string warning = "[Warning] " + std::string(kWarningPrefix) + error;
      // Nine characters are the time and its blank, as in "10:00:00 ", so the comparison starts at
      // the level. Only the first 1000 characters of the expected text count, which leaves room
      // for a log line shorter than the full error.
      EXPECT_TRUE(NewestLine(reportLog).substr(9).starts_with(warning.substr(0, 1000)))
          << NewestLine(reportLog);
    }
  }
}

// A failed login must not leave the message on the server: with STARTTLS
// required and not offered, not even the envelope goes out in the clear.
TEST_F(LogMail, RequiredStartTlsSendsNothingInTheClear) {
  TSmtpSink sink;
  TBufferedEventLog reportLog;
  TEmailSenderThread sender(&reportLog);
  TMailSettings settings = Settings(sink);
  settings.connectionSecurity = "StartTLS";
  settings.username = "mailer";
  settings.password = "secret";
  sender.SetSettings(settings);
  sender.Queue("10:00:00 [Error] secret detail\r\n");
  EXPECT_FALSE(sender.SendMail());
  // AUTH would carry the credentials, MAIL the envelope and DATA the text, so each is looked for
  // on its own.
  EXPECT_FALSE(Contains(sink.Commands(), "MAIL"));
  EXPECT_FALSE(Contains(sink.Commands(), "AUTH"));
  EXPECT_FALSE(Contains(sink.Commands(), "DATA"));
}

TEST_F(LogMail, FailsInBoundedTimeOnUnresponsivePeers) {
  TSmtpSinkOptions silent;
  silent.silent = true;
  TSmtpSink sink(silent);
  // The silent sink has to run into the timeout, while the closed port refuses the connection;
  // both must end in the same kind of error.
  for (int port : {sink.Port(), ClosedPort()}) {
    SCOPED_TRACE(port);
    TBufferedEventLog reportLog;
    TEmailSenderThread sender(&reportLog);
    TMailSettings settings = Settings(sink);
    settings.port = std::to_string(port);
    sender.SetSettings(settings);
    sender.SetTimeouts(1s, 1s);
    sender.Queue("10:00:00 [Error] x\r\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sender.SendMail());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(sender.LastError().starts_with(
        "Failed to connect to server '127.0.0.1:" + std::to_string(port) + "'."))
        << sender.LastError();
  }
}

TEST_F(LogMail, FullQueueDropsOldestAndSaysHowMany) {
  TSmtpSink sink;
  TBufferedEventLog reportLog;
  TEmailSenderThread sender(&reportLog);
  sender.SetSettings(Settings(sink));
  const size_t total = TEmailSenderThread::kMaxQueuedLines + 5;
  for (size_t i = 0; i < total; ++i) {
    char line[64];
    // Zero-padded and closed by a bar, so a search for one number cannot match part of another.
    std::snprintf(line, sizeof(line), "10:00:00 [Error] line %05zu|\r\n", i);
    sender.Queue(line);
  }
  EXPECT_EQ(sender.QueuedCount(), TEmailSenderThread::kMaxQueuedLines);
  ASSERT_TRUE(sender.SendMail()) << sender.LastError();
  ASSERT_EQ(sink.Mails().size(), 1u);
  std::string text = TextPart(sink.Mails()[0]);
  EXPECT_TRUE(
      text.starts_with("5 earlier lines were dropped because the mail queue was full.\r\n\r\n"
                       "10:00:00 [Error] line 00005|\r\n"))
      << text.substr(0, 200);
  EXPECT_EQ(text.find("line 00004|"), std::string::npos);
  EXPECT_TRUE(text.ends_with("line 10004|\r\n"));
}

// Only Error lines are queued, only with a sender address, and whole.
TEST_F(LogMail, QueuesWholeErrorLinesOnlyWithSenderAddress) {
  TSmtpSink sink;
  TFakeClock clock(LocalTime(2024, 5, 6, 7, 8, 9));
  TSendingEventLog log;
  log.SetClock(clock.Function());
  // Without a sender address the line is not queued, not even for a later mail once an address is
  // set: the count further down is 2, not 3.
  log.Error("before the sender address is set");
  EXPECT_EQ(log.Sender().QueuedCount(), 0u);

  log.SetMailFrom("log@x.test");
  // The closing "=end" shows that the message was not cut, and its equals sign is the escape
  // character of quoted-printable, so it arrives intact only if it was encoded.
  std::string longMessage(3000, 'e');
  longMessage += "=end";
  log.Info("info");
  log.Warning("warning");
  log.Debug("debug");
  log.Error(longMessage);
  log.ErrorFmt("code %d", 7);
  EXPECT_EQ(log.Sender().QueuedCount(), 2u);
  EXPECT_FALSE(log.Sender().Started()) << "the sender waits for StartMailer";

  log.Sender().SetSettings(Settings(sink));
  ASSERT_TRUE(log.Sender().SendMail()) << log.Sender().LastError();
  ASSERT_EQ(sink.Mails().size(), 1u);
  EXPECT_EQ(TextPart(sink.Mails()[0]),
            "07:08:09 [Error] " + longMessage + "\r\n\r\n07:08:09 [Error] code 7\r\n");
}

// Each step moves the clock, logs its errors and lets the loop run one round. mails is a running
// total, while linesInNewMail is 0 when the round must send nothing.
struct TWindowStep {
  const char* name;
  std::chrono::seconds advance;  // clock move before the step's errors
  int errors;                    // Error lines logged in one burst
  size_t mails;                  // mails the sink holds after the loop's next round
  int linesInNewMail;            // Error lines in the newest mail, when one arrived
};

// The sender loop, one round at a time on a fake clock: a burst arrives as
// one mail; later errors wait for their window, which grows from five
// minutes to an hour while errors continue and shrinks back after a quiet
// spell. Warning and Debug lines never arrive.
TEST_F(LogMail, SendWindowsBatchErrors) {
  TSmtpSink sink;
  TFakeClock clock(LocalTime(2024, 7, 1, 9, 0, 0));
  TSendingEventLog log;
  log.SetClock(clock.Function());
  // The log and its sender take their clocks separately; both get the fake one, so line times and
  // send windows agree. The clock is declared before the log and so outlives the thread that reads
  // it.
  TEmailSenderThread& sender = log.Sender();
  sender.SetClock(clock.Function());
  sender.SetManualPauses(true);
  log.SetMailFrom("Server Log <log@x.test>");
  log.SetMailTo("ops@y.test, other@z.test");
  log.SetSubject("Server errors");
  log.SetServer("127.0.0.1");
  log.SetPort(std::to_string(sink.Port()));
  log.SetConnectionSecurity("None");
  log.StartMailer();
  ASSERT_TRUE(sender.Started());
  // Counts the pauses the loop has entered. Being in pause n + 1 means the round after pause n is
  // finished.
  uint64_t pauses = 1;
  ASSERT_TRUE(sender.WaitForPauses(pauses, 10s)) << "the loop starts with a pause";

  // By the fake clock, mail 1 goes at 9:00:00 and the errors of 9:00:01 wait until 9:05:01. That
  // second mail opens an hour's window, so the errors of 9:10:01 go at 10:05:02. After two quiet
  // hours errors go at once at 12:05:02, and the next at 12:10:03, which shows the window is five
  // minutes again.
  const TWindowStep steps[] = {
      {"first_burst_goes_at_once", 0s, 50, 1, 50},
      {"second_burst_waits", 1s, 50, 1, 0},
      {"still_inside_five_minutes", 4min, 0, 1, 0},
      {"five_minutes_after_first_mail", 1min, 0, 2, 50},
      {"window_now_an_hour", 5min, 10, 2, 0},
      {"hour_after_second_mail", 55min + 1s, 0, 3, 10},
      {"quiet_spell_then_errors_go_at_once", 120min, 5, 4, 5},
      {"window_back_to_five_minutes", 5min + 1s, 3, 5, 3},
  };
  for (const TWindowStep& step : steps) {
    SCOPED_TRACE(step.name);
    clock.Advance(step.advance);
    for (int i = 0; i < step.errors; ++i) {
      log.ErrorFmt("%s error %d", step.name, i);
      // One Warning and one Debug line land among the errors of each burst, so their absence from
      // the mail is a real check.
      if (i == 0) {
        log.Warning(std::string(step.name) + " warning");
        log.Debug(std::string(step.name) + " debug");
      }
    }
    sender.ReleasePause();
    ASSERT_TRUE(sender.WaitForPauses(++pauses, 20s));
    std::vector<TSmtpMail> mails = sink.Mails();
    ASSERT_EQ(mails.size(), step.mails);
    if (step.linesInNewMail == 0) continue;
    std::string text = TextPart(mails.back());
    size_t errors = 0;
    for (size_t pos = 0; (pos = text.find("[Error] ", pos)) != std::string::npos; ++pos) ++errors;
    EXPECT_EQ(errors, static_cast<size_t>(step.linesInNewMail));
    EXPECT_EQ(text.find("[Warning]"), std::string::npos);
    EXPECT_EQ(text.find("[Debug]"), std::string::npos);
    EXPECT_EQ(mails.back().recipients, std::vector<std::string>{"ops@y.test"});
    std::string headers = Headers(mails.back());
    EXPECT_NE(headers.find("From: log@x.test\r\n"), std::string::npos);
    EXPECT_NE(headers.find("To: ops@y.test\r\n"), std::string::npos);
    EXPECT_NE(headers.find("Subject: Server errors\r\n"), std::string::npos);
  }
}

// A round that raises is reported and the loop goes on with the next one.
TEST_F(LogMail, LoopSurvivesAFailingRound) {
  TSmtpSink sink;
  // Atomic because the sender's thread reads the clock; declared before the log, whose destruction
  // ends that thread, so the captured reference stays valid.
  std::atomic<bool> fail{true};
  TSendingEventLog log;
  TEmailSenderThread& sender = log.Sender();
  sender.SetClock([&fail] {
    // exchange clears the flag as it is read, so only the first reading throws and later ones get
    // the real time.
    if (fail.exchange(false)) throw std::runtime_error("clock broke");
    return std::chrono::system_clock::now();
  });
  sender.SetManualPauses(true);
  log.SetMailFrom("log@x.test");
  log.SetMailTo("ops@y.test");
  log.SetServer("127.0.0.1");
  log.SetPort(std::to_string(sink.Port()));
  log.StartMailer();
  log.Error("worth a mail");
  sender.ReleasePause();
  ASSERT_TRUE(sender.WaitForPauses(2, 10s));
  EXPECT_TRUE(sink.Mails().empty());
  EXPECT_NE(NewestLine(log).find("[LogEmailSender] Mail sender round failed. Message: clock broke"),
            std::string::npos)
      << NewestLine(log);
  sender.ReleasePause();
  ASSERT_TRUE(sender.WaitForPauses(3, 10s));
  // The line was queued before the failing round and is still there for this one, so the exception
  // must not cost queued lines.
  ASSERT_EQ(sink.Mails().size(), 1u);
  EXPECT_NE(TextPart(sink.Mails()[0]).find("worth a mail"), std::string::npos);
}

TEST_F(LogMail, StopIsNoticedWithinASecond) {
  auto log = std::make_unique<TSendingEventLog>();
  log->SetMailFrom("log@x.test");
  log->StartMailer();
  // Waiting for the first pause ensures that the stop meets a sleeping thread rather than one
  // still starting.
  ASSERT_TRUE(log->Sender().WaitForPauses(1, 10s)) << "inside the first, ten-second pause";
  auto start = std::chrono::steady_clock::now();
  log.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace

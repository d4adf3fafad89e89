// The SMTP module's own rules, beside what the error mail and the e-mail
// job show of it: addresses that could end a command never reach a server,
// and a message read from a stream arrives as written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/SmtpClient.h"
#include "platform/Stream.h"
#include "support/SmtpSink.h"

namespace {

using testsupport::TSmtpSink;

TSmtpDelivery Delivery(const TSmtpSink& sink) {
  TSmtpDelivery d;
  d.server = "127.0.0.1";
  d.port = std::to_string(sink.Port());
  d.from = "archive@x.test";
  d.recipients = {"a@x.test"};
  d.headers = {"Subject: test"};
  d.textBody = "text";
  return d;
}

TEST(SmtpClient, RefusesAddressesThatCouldCarryCommands) {
  struct TCase {
    const char* name;
    std::string from;
    std::string recipient;
    std::string error;
  };
  const TCase cases[] = {
      {"line break in a recipient", "archive@x.test", "a@x.test\r\nRCPT TO:<evil@x.test>",
       "Invalid mail address \"a@x.testRCPT TO:<evil@x.test>\"."},
      {"blank in a recipient", "archive@x.test", "a@x.test evil", "Invalid mail address \"a@x.test evil\"."},
      {"bracket in the sender", "archive@x.test> SIZE=1", "a@x.test",
       "Invalid mail address \"archive@x.test> SIZE=1\"."},
      {"empty recipient", "archive@x.test", "", "Invalid mail address \"\"."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSmtpSink sink;
    TSmtpDelivery d = Delivery(sink);
    d.from = c.from;
    d.recipients = {"ok@x.test", c.recipient};
    const TSmtpResult result = SendSmtpMail(d);
    EXPECT_FALSE(result.sent);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(sink.ConnectionCount(), 0u);
  }
}

TEST(SmtpClient, SendsAWholeMessageFromAStreamWithItsProgress) {
  TSmtpSink sink;
  TSmtpDelivery d = Delivery(sink);
  d.recipients = {"a@x.test", "b@x.test"};
  // A line that starts with a dot must arrive unchanged (libcurl stuffs it).
  std::string message = "Subject: raw\r\n\r\n";
  for (int i = 0; i < 2000; ++i) message += (i % 7 == 0 ? ".line " : "line ") + std::to_string(i) + "\r\n";
  TMemoryStream stream;
  stream.WriteBuffer(message);
  d.message = &stream;
  std::vector<std::int64_t> moved;
  d.onProgress = [&](std::int64_t n) { moved.push_back(n); };
  const TSmtpResult result = SendSmtpMail(d);
  ASSERT_TRUE(result.sent) << result.error;
  ASSERT_EQ(sink.Mails().size(), 1u);
  EXPECT_EQ(sink.Mails()[0].recipients, (std::vector<std::string>{"a@x.test", "b@x.test"}));
  EXPECT_EQ(sink.Mails()[0].data.substr(0, message.size()), message);
  ASSERT_FALSE(moved.empty());
  // The count includes the dots libcurl adds, so it may pass the size.
  EXPECT_GE(moved.back(), static_cast<std::int64_t>(message.size()));
  EXPECT_TRUE(result.lastReply.starts_with("2")) << result.lastReply;
}

}  // namespace

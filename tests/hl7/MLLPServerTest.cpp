// The MLLP listener byte by byte: streams sent by a raw loopback client,
// under each acknowledgement mode and handler behaviour, against the bytes
// answered, whether the listener closed the connection, and the events it
// ran.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MLLPTestSupport.h"
#include "host/Log.h"
#include "platform/Socket.h"
#include "support/WaitUntil.h"

namespace {

using mllptest::Ack;
using mllptest::Framed;
using mllptest::Order;
using mllptest::THandlers;

// Short, so that the time-out cases end soon; long enough for loopback
// writes under load.
constexpr int kTimeoutMs = 1000;

// The two commit answers share one frame: start byte 0x0b, a single byte, then 0x1c and CR. The
// byte is 0x06 when the message was accepted and 0x15 when it was refused or never completed.
const std::string kAckBlock = "\x0b\x06\x1c\r";
const std::string kNakBlock = "\x0b\x15\x1c\r";
// An acknowledgement sent by the client's side. The cases that send it keep their event counts
// unchanged, which shows that the listener does not run its handlers for such a block. Framed only
// joins strings, so this constant can be built before any dictionary exists.
const std::string kPartnerBlock = Framed("MSH|^~\\&|SENDER\rMSA|AA|x\r");

// Expected answers hold acknowledgements written by THL7Writer, which needs
// the dictionaries: they are made when a case runs, not when it is declared.
using TBytes = std::function<std::string()>;

// Wraps a text that is known at once, so that fixed bytes and deferred acknowledgements fit the
// same step. The text is captured by value because the closure lives in the case table long after
// the argument is gone.
TBytes Bytes(std::string bytes) {
  return [bytes] { return bytes; };
}

// Nothing is joined here: `second` runs inside the returned closure. `kAckBlock + Answered("M1")`
// therefore calls THL7Writer when the step is executed, not while the table is being built.
TBytes operator+(const std::string& first, TBytes second) {
  return [first, second] { return first + second(); };
}

// The left operand's bytes come first in the result, so `Answered("M1") + Answered("M2")` also
// checks that the listener answers in the order in which the messages arrived.
TBytes operator+(TBytes first, TBytes second) {
  return [first, second] { return first() + second(); };
}

// One move of the client. An Idle step carries an empty `bytes`, which must not be called; the
// test reads `bytes` in the Send and Expect branches and leaves it alone for Idle.
struct TStep {
  enum TKind { Send, Expect, Idle } kind;
  TBytes bytes;
};

TStep Send(std::string bytes) { return {TStep::Send, Bytes(std::move(bytes))}; }
TStep Expect(TBytes bytes) { return {TStep::Expect, std::move(bytes)}; }
// A string is not callable, so it cannot turn into a TBytes by itself and this overload takes it.
// The step for the single byte 0x15 comes through here.
TStep Expect(std::string bytes) { return {TStep::Expect, Bytes(std::move(bytes))}; }
TStep IdleOverTimeouts() { return {TStep::Idle, {}}; }

// One scripted conversation and its expected outcome. The steps run in order on one connection,
// and the three counters are totals over that whole connection, not per message.
struct TStreamCase {
  const char* name;
  int mode;
  THandlers handlers;
  std::vector<TStep> steps;
  bool closedByListener;  // the listener ends the connection by itself
  int headers, messages, dones;
  const char* logged = nullptr;  // a Warning that must name the failure
};

// The answer to an accepted message. Ack is called each time the closure runs, so the dictionaries
// must have been created by then; SetUpTestSuite sees to that.
TBytes Answered(const std::string& id) {
  return [id] { return Framed(Ack("AA", id)); };
}

TBytes Refused(const std::string& id) {
  return [id] { return Framed(Ack("AR", id)); };
}

class MLLPServerTest : public ::testing::TestWithParam<TStreamCase> {
 protected:
  // Runs once before the first case, and so before any step evaluates its expected bytes.
  static void SetUpTestSuite() { CreateHL7Dictionaries(); }
};

// Everything the listener sends until it closes; "<open>" when it does not
// close within `limitMs`.
std::string ReadToClose(TTCPBlockSocket& client, int limitMs) {
  // Stays empty when the listener closes without sending more, which is the result the callers
  // compare with. `limitMs` bounds each single read, not the whole loop, so a steady stream of
  // data can take longer.
  std::string rest;
  char buffer[4096];
  for (;;) {
    const int n = client.RecvBuffer(buffer, sizeof buffer, limitMs);
    if (n > 0) {
      rest.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A result of zero or less ends the loop. Only a time-out adds the mark, so a reset connection
    // counts as closed just like an orderly end.
    if (client.GetLastError() == kSocketTimeout) rest += "<open>";
    return rest;
  }
}

// Field `n` of the first segment of `text`, counted from the segment ID
// as 0.
std::string Field(std::string_view text, std::size_t n) {
  // Without a CR, find returns npos and substr takes the whole text, so an unterminated segment
  // works too.
  const std::string_view segment = text.substr(0, text.find('\r'));
  std::size_t from = 0;
  // Each round moves `from` behind the next separator. In "MSH|^~\\&|SENDER|..." index 1 is the
  // encoding characters and 2 is SENDER, so the control ID, MSH-10, is found at index 9: the first
  // separator itself counts as MSH-1.
  for (std::size_t i = 0; i < n && from != std::string_view::npos; ++i) {
    from = segment.find('|', from);
    if (from != std::string_view::npos) ++from;
  }
  if (from == std::string_view::npos) return {};
  // For the last field the second find returns npos; the count is then huge and substr cuts it at
  // the end of the segment.
  return std::string(segment.substr(from, segment.find('|', from) - from));
}

// Looks for a part of a line, so whatever the log writes around the message does not matter.
bool LogHolds(const std::string& text) {
  std::vector<std::string> lines;
  GlobalLog().GetAllLines(lines);
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Plays the steps of one case, ends the client's side if the listener is not expected to close,
// collects what is still sent, and only then compares the event counts.
TEST_P(MLLPServerTest, AnswersTheStreamAndRunsTheEvents) {
  const TStreamCase& c = GetParam();
  mllptest::TAckServer server(c.handlers, c.mode, kTimeoutMs);
  TTCPBlockSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", std::to_string(server.Port()), 5000));
  for (const TStep& step : c.steps) {
    switch (step.kind) {
      case TStep::Send:
        client.SendString(step.bytes());
        break;
      case TStep::Expect: {
        // The expected bytes are made once and also set how much is read: exactly their length.
        // Anything the listener sends beyond that stays in the socket and shows up in the next
        // Expect or in the final ReadToClose.
        const std::string expected = step.bytes();
        std::string got(expected.size(), '\0');
        // Cut to the number of bytes received, so a short answer fails as a shorter string instead
        // of one padded with zeros. The wait of 4 * 1000 + 10000 = 14000 ms leaves room for
        // answers that come only after the listener's own 1000 ms time-out.
        got.resize(static_cast<std::size_t>(
            client.RecvBufferEx(got.data(), static_cast<int>(got.size()), 4 * kTimeoutMs + 10000)));
        ASSERT_EQ(got, expected);
        break;
      }
      case TStep::Idle:
        // The stimulus itself: a connection that says nothing for longer
        // than three of the listener's time-outs.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kTimeoutMs + kTimeoutMs / 2));
        break;
    }
  }
  // Our side ends; whatever else the listener sends comes before its close.
  if (!c.closedByListener) ::shutdown(client.GetSocket(), SHUT_WR);
  // The client shuts down only its sending direction, so late answers can still be read here.
  // Where the listener has to close by itself nothing is shut down, and a connection left open
  // gives "<open>" instead of the empty string.
  EXPECT_EQ(ReadToClose(client, 4 * kTimeoutMs + 10000), "");
  // The handlers run on the listener's threads, so the counters are final only when no connection
  // is busy any more. Seeing the close on the client's side is not enough.
  ASSERT_TRUE(server.WaitIdle());
  EXPECT_EQ(server.headers.load(), c.headers);
  EXPECT_EQ(server.messages.load(), c.messages);
  EXPECT_EQ(server.dones.load(), c.dones);
  if (c.logged != nullptr) {
    EXPECT_TRUE(LogHolds(c.logged)) << c.logged;
  }
}

// A start byte and a complete MSH segment without an end block. The CR lets the header event run,
// while the message itself stays unfinished; its control ID is M1, as in `Order("M1")`.
const std::string kHeaderM1 =
    "\x0bMSH|^~\\&|SENDER|SENDFAC|RECEIVER|RECVFAC|20240101120000||ORM^O01|M1|P|2.5\r";

// Each entry gives name, acknowledgement mode, handler behaviour, steps, whether the listener
// closes, and the counts of header, message and done events. The counts tell how far each message
// came: in MissingEndBlockIsAnsweredAfterTheTimeout, M1 reaches the header and done events but not
// the message event, while M2 reaches all three, which gives 2, 1, 2. A refused header likewise
// skips the message event. A missing response ends the connection without the done event, but a
// raising handler still gets it.
const TStreamCase kCases[] = {
    {"OneMessageAfterAnother",
     2,
     THandlers::Accept,
     {Send(Framed(Order("M1"))), Expect(Answered("M1")), Send(Framed(Order("M2"))), Expect(Answered("M2"))},
     false,
     2,
     2,
     2},
    {"GarbageBeforeTheStartBlock",
     2,
     THandlers::Accept,
     {Send("noise\r\n\x1c\r" + Framed(Order("M1"))), Expect(Answered("M1"))},
     false,
     1,
     1,
     1},
    {"HeaderWithoutCRBeyondTheLimit",
     2,
     THandlers::Accept,
     {Send("\x0b" + std::string(3000, 'H'))},
     true,
     0,
     0,
     0},
    {"HundredKilobyteMessage",
     2,
     THandlers::Accept,
     {Send(Framed(Order("M1", 2, 100 * 1024))), Expect(Answered("M1"))},
     false,
     1,
     1,
     1},
    {"MissingEndBlockIsAnsweredAfterTheTimeout",
     2,
     THandlers::Accept,
     {Send(kHeaderM1 + "PID|1\r"), Expect(kNakBlock), Send(Framed(Order("M2"))), Expect(Answered("M2"))},
     false,
     2,
     1,
     2},
    {"IdleConnectionStaysOpen",
     2,
     THandlers::Accept,
     {IdleOverTimeouts(), Send(Framed(Order("M1"))), Expect(Answered("M1"))},
     false,
     1,
     1,
     1},
    {"TwoMessagesInOneWrite",
     2,
     THandlers::Accept,
     {Send(Framed(Order("M1")) + Framed(Order("M2"))), Expect(Answered("M1") + Answered("M2"))},
     false,
     2,
     2,
     2},
    {"RefusedMessageOfFiveSegmentsGetsOneAnswer",
     2,
     THandlers::Refuse,
     {Send(Framed(Order("M1", 5))), Expect(Refused("M1")), Send(Framed(Order("M2", 5))),
      Expect(Refused("M2"))},
     false,
     2,
     0,
     2},
    {"RefusedHeaderIsAnsweredBeforeTheEndBlock",
     2,
     THandlers::Refuse,
     {Send(kHeaderM1), Expect(Refused("M1")), Send("PID|1\rNTE|1\r\x1c\r"), Send(Framed(Order("M2"))),
      Expect(Refused("M2"))},
     false,
     2,
     0,
     2},
    {"TwoRefusedMessagesInOneWrite",
     2,
     THandlers::Refuse,
     {Send(Framed(Order("M1", 5)) + Framed(Order("M2", 3))), Expect(Refused("M1") + Refused("M2"))},
     false,
     2,
     0,
     2},
    {"HeaderHandlerRaises",
     2,
     THandlers::RaiseInHeader,
     {Send(Framed(Order("M1")))},
     true,
     1,
     0,
     1,
     "header handler failed on purpose"},
    {"MessageHandlerRaises",
     2,
     THandlers::RaiseInMessage,
     {Send(Framed(Order("M1")))},
     true,
     1,
     1,
     1,
     "message handler failed on purpose"},
    {"MessageHandlerLeavesNoResponse",
     2,
     THandlers::NoResponse,
     {Send(Framed(Order("M1")))},
     true,
     1,
     1,
     0,
     "Missing response message."},
    {"Mode0DropsThePartnersBlock",
     0,
     THandlers::Accept,
     {Send(Framed(Order("M1"))), Expect(Answered("M1")), Send(kPartnerBlock), Send(Framed(Order("M2"))),
      Expect(Answered("M2")), Send(kPartnerBlock)},
     false,
     2,
     2,
     2},
    {"Mode0MissingEndBlockIsOneNakByte",
     0,
     THandlers::Accept,
     {Send(kHeaderM1), Expect("\x15")},
     false,
     1,
     0,
     1},
    {"Mode1SendsCommitBlocksOnly",
     1,
     THandlers::Accept,
     {Send(Framed(Order("M1"))), Expect(kAckBlock), Send(kHeaderM1), Expect(kNakBlock)},
     false,
     2,
     1,
     2},
    {"Mode1RefusedIsANakBlock",
     1,
     THandlers::Refuse,
     {Send(Framed(Order("M1"))), Expect(kNakBlock)},
     false,
     1,
     0,
     1},
    {"Mode3SendsCommitThenResponse",
     3,
     THandlers::Accept,
     {Send(Framed(Order("M1"))), Expect(kAckBlock + Answered("M1")), Send(kPartnerBlock),
      Send(Framed(Order("M2"))), Expect(kAckBlock + Answered("M2")), Send(kPartnerBlock)},
     false,
     2,
     2,
     2},
    {"Mode3Refused",
     3,
     THandlers::Refuse,
     {Send(Framed(Order("M1", 4))), Expect(kNakBlock + Refused("M1")), Send(kPartnerBlock)},
     false,
     1,
     0,
     1},
    {"Mode3MissingEndBlock", 3, THandlers::Accept, {Send(kHeaderM1), Expect(kNakBlock)}, false, 1, 0, 1},
    {"OtherModeAnswersNothing",
     7,
     THandlers::Accept,
     {Send(Framed(Order("M1")) + Framed(Order("M2")))},
     false,
     2,
     2,
     2},
};

// GoogleTest finds this overload through the type's namespace and prints the case's name, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const TStreamCase& c, std::ostream* out) { *out << c.name; }

// The case names become part of the test names, so they have to be unique and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, MLLPServerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The header is followed by up to 65 pieces of 1 MiB without an end block, so the 64 MiB limit is
// passed by the last one at the latest. The done event still runs although the message event does
// not.
TEST(MLLPServerLimits, AMessageBeyond64MiBEndsTheConnectionWithoutAnswer) {
  CreateHL7Dictionaries();
  // The time-out of 10000 ms is far longer than the pauses between the writes, so the size should
  // end the connection and not the clock.
  mllptest::TAckServer server(THandlers::Accept, 2, 10000);
  TTCPBlockSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", std::to_string(server.Port()), 5000));
  const std::string piece(1 << 20, 'x');
  client.SendString(kHeaderM1);
  // The listener stops reading once the limit is passed; our writes then fail.
  for (int i = 0; i < 65 && client.GetLastError() == 0; ++i) client.SendString(piece);
  EXPECT_EQ(ReadToClose(client, 20000), "");
  ASSERT_TRUE(server.WaitIdle());
  EXPECT_EQ(server.messages.load(), 0);
  EXPECT_EQ(server.dones.load(), 1);
  EXPECT_TRUE(LogHolds("Message exceeds the size limit."));
}

// What the context test's message handler attaches to a connection: the
// control ID of the connection's first message.
class TFirstMessage final : public TConnectionContext {
 public:
  TFirstMessage(std::string id, std::atomic<int>& destroyed) : id_(std::move(id)), destroyed_(destroyed) {}
  // The count is the only trace of the moment at which the listener lets go of a context; the test
  // reads it to tell when that happens.
  ~TFirstMessage() override { ++destroyed_; }
  const std::string& ID() const { return id_; }

 private:
  std::string id_;
  std::atomic<int>& destroyed_;
};

// Two connections are used in turn on one server. Each must get its own first ID back, which would
// fail if the context belonged to the server or to a thread shared by both.
TEST(MLLPServerContext, AContextStaysWithItsConnectionAndEndsWithIt) {
  CreateHL7Dictionaries();
  // Declared before the server, and so destroyed after it: the destructors of contexts still held
  // by the server write to this counter.
  std::atomic<int> destroyed{0};
  TMLLPServer server;
  server.SetBindAddress("127.0.0.1");
  // Port 0 lets the system choose a free one; the real number can be asked for only after Start.
  server.SetPort("0");
  // Answers each message with the ID of its connection's first message;
  // "QUIET" leaves no response, which ends the connection without the done
  // event.
  server.SetOnMessage([&](TMLLPThrd& thread, std::string_view message) {
    // Index 9 is MSH-10, since Field counts the segment ID as 0.
    const std::string id = Field(message, 9);
    if (id == "QUIET") return true;
    if (thread.ContextAs<TFirstMessage>() == nullptr)
      thread.SetContext(std::make_unique<TFirstMessage>(id, destroyed));
    // After the first message the context exists, so this answers with the stored ID and not with
    // the current one: A2 on the first connection is acknowledged as A1.
    thread.SetResponse(Ack("AA", thread.ContextAs<TFirstMessage>()->ID()));
    return true;
  });
  ASSERT_TRUE(server.Start());
  const std::string port = std::to_string(server.GetListenPort());
  TTCPBlockSocket first, second;
  ASSERT_TRUE(first.Connect("127.0.0.1", port, 5000));
  ASSERT_TRUE(second.Connect("127.0.0.1", port, 5000));
  // Reads up to the end pair 0x1c CR, so one call consumes exactly one answer and the next
  // exchange starts on a clean stream.
  auto exchange = [](TTCPBlockSocket& client, const std::string& id) {
    client.SendString(Framed(Order(id)));
    return mllptest::AckedIDs(client.RecvTerminated(5000, "\x1c\r"));
  };
  using TIDs = std::vector<std::string>;
  EXPECT_EQ(exchange(first, "A1"), TIDs{"A1"});
  EXPECT_EQ(exchange(second, "B1"), TIDs{"B1"});
  EXPECT_EQ(exchange(first, "A2"), TIDs{"A1"});
  EXPECT_EQ(exchange(second, "B2"), TIDs{"B1"});
  EXPECT_EQ(destroyed.load(), 0);

  first.CloseSocket();
  // The context goes on the server's side some time after the client closes, hence the wait. The
  // count must reach 1 and not 2, as the second connection is still open.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return destroyed.load() == 1; }));
  second.SendString(Framed(Order("QUIET")));
  EXPECT_EQ(ReadToClose(second, 5000), "");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return destroyed.load() == 2; }));
  EXPECT_TRUE(server.Stop());
}

// TAckServer has already started the listener in its constructor. Both setters must raise, and the
// mode must still be the constructor's default of 2 afterwards.
TEST(MLLPServerLimits, SettingsAreRefusedWhileRunning) {
  mllptest::TAckServer server(THandlers::Accept);
  EXPECT_THROW(server.Server().SetAcknowledgementMode(1), EServerException);
  EXPECT_THROW(server.Server().SetOnDone(nullptr), EServerException);
  EXPECT_EQ(server.Server().GetAcknowledgementMode(), 2);
}

}  // namespace

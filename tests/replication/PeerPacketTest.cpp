// Packet framing, request bookkeeping and the thread timer of the
// replication engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "replication/CommonRequest.h"
#include "replication/PeerPacket.h"
#include "replication/ThreadTimer.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks three parts of the replication engine separately. Packets are written to and read from
// memory streams and compared byte by byte; answers are handed to the request manager, which
// matches them to waiting requests by ID; and the timer runs in real time with handlers that
// record when they were called. The time limits leave room for a slow machine, yet are tight
// enough to tell the expected behaviour from the wrong one.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    // The loop variable is unsigned, so the shift gives 0 to 15 even for bytes from 0x80 up; 0x0D
    // becomes "0D".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(PeerPacketTest, WriteGivesHeaderAndBody) {
  struct TCase {
    const char* name;
    std::string body;
    std::uint8_t operation;
    std::uint32_t id;
    std::string expected;  // hex of the whole packet
  };
  // The 11 header bytes are two zero bytes, the body length in four, the operation in one and the
  // request ID in four, numbers with the low byte first. In the second row length 3 is 03000000,
  // operation 13 is 0D and ID 0x01020304 is 04030201.
  const TCase cases[] = {
      {"empty body", "", 2, 1,
       "00000000000002"
       "01000000"},
      {"three bytes", "abc", 13, 0x01020304,
       "000003000000"
       "0D"
       "04030201"
       "616263"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTCPPeerPacket packet;
    packet.SetOperation(c.operation);
    packet.SetRequestID(c.id);
    packet.Data().WriteBuffer(c.body);
    TMemoryStream out;
    EXPECT_TRUE(packet.Write(out));
    // Write leaves the stream at its start, ready to be read or sent.
    EXPECT_EQ(out.GetPosition(), 0);
    EXPECT_EQ(out.GetSize(), 11 + static_cast<std::int64_t>(c.body.size()));
    EXPECT_EQ(Hex(out.View()), c.expected);
  }
}

TEST(PeerPacketTest, ReadRejectsShortAndMarkedHeaders) {
  struct TCase {
    const char* name;
    std::string wire;
    int result;
    std::string body;  // body after Read; the packet's body starts as "old"
  };
  // Builds a header by hand, independent of Write: marker in bytes 0 and 1, length in 2 to 5,
  // operation 7 in byte 6, and ID 9 in the low byte of 7 to 10.
  auto header = [](std::uint16_t marker, std::uint32_t length) {
    std::string h(11, '\0');
    h[0] = static_cast<char>(marker & 0xFF);
    h[1] = static_cast<char>(marker >> 8);
    for (int i = 0; i < 4; ++i) h[2 + i] = static_cast<char>(length >> (8 * i));
    h[6] = 7;
    h[7] = 9;
    return h;
  };
  // Body bytes are taken only when the header announces them: with length 0 the read succeeds, the
  // extra bytes are ignored and the old body stays.
  const TCase cases[] = {
      {"ten bytes", std::string(10, '\0'), TTCPPeerPacket::kReadRejected, "old"},
      {"marker 1", header(1, 3) + "xyz", TTCPPeerPacket::kReadRejected, "old"},
      {"length 0 and extra bytes", header(0, 0) + "extra", TTCPPeerPacket::kReadOk, "old"},
      {"body", header(0, 3) + "xyz", TTCPPeerPacket::kReadOk, "xyz"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTCPPeerPacket packet;
    packet.Data().WriteBuffer(std::string_view("old"));
    TMemoryStream in{std::string_view(c.wire)};
    EXPECT_EQ(packet.Read(in), c.result);
    EXPECT_EQ(packet.Data().View(), c.body);
    // A header of full length fills operation and ID even when its marker gets the packet
    // rejected; only the ten-byte row is too short for that.
    if (c.wire.size() >= 11) {
      EXPECT_EQ(packet.Operation(), 7);
      EXPECT_EQ(packet.RequestID(), 9u);
    }
  }
}

TEST(PeerPacketTest, BodyReaderChecksEveryFieldAgainstTheBytesLeft) {
  TMemoryStream body;
  WritePeerByte(body, 1);
  WritePeerString(body, "USERS");
  WritePeerDWord(body, 7);
  WritePeerDateTime(body, 46000.5);
  // Fields carry no type or name, so the reads must follow the order of the writes.
  TPeerBodyReader reader(body.View());
  EXPECT_EQ(reader.ReadByte(), 1);
  EXPECT_EQ(reader.ReadString(), "USERS");
  EXPECT_EQ(reader.ReadDWord(), 7u);
  EXPECT_EQ(reader.ReadDateTime(), 46000.5);
  EXPECT_EQ(reader.Left(), 0u);
  EXPECT_THROW(reader.ReadByte(), EPeerDataException);

  // A length beyond the body, and a negative one, refuse without reading.
  for (std::uint32_t length : {6u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    TMemoryStream bad;
    // A string is its length as a DWord followed by its bytes. Five bytes follow here, so 6 is one
    // too many, and 0xFFFFFFFF would be -1 if taken as signed.
    WritePeerDWord(bad, length);
    bad.WriteBuffer(std::string_view("abcde"));
    TPeerBodyReader badReader(bad.View());
    EXPECT_THROW(badReader.ReadString(), EPeerDataException) << length;
  }
}

// An answer with nothing but an ID, which is what DispatchAnswer goes by to find the request.
std::unique_ptr<TPeerPacket> Answer(std::uint32_t id) {
  auto packet = std::make_unique<TPeerPacket>();
  packet->SetRequestID(id);
  return packet;
}

TEST(RequestManagerTest, IdsStartAtOne) {
  TRepRequestManager manager;
  TBlockingRequest* first = manager.NewRequest(1000, 2);
  TBlockingRequest* second = manager.NewRequest(1000, 2);
  EXPECT_EQ(first->ID(), 1);
  EXPECT_EQ(second->ID(), 2);
  EXPECT_TRUE(first->IsBlocking());
  // The manager keeps a request registered until it is removed, so each test that creates one
  // takes it out again.
  manager.RemoveRequest(first);
  manager.RemoveRequest(second);
  EXPECT_EQ(manager.Count(), 0u);
}

TEST(RequestManagerTest, WaitCountsAnswersThatCameBefore) {
  TRepRequestManager manager;
  TBlockingRequest* request = manager.NewRequest(1000, 2);
  // Both answers arrive before anyone waits, on the same thread, so the request has to store them
  // for the later Wait.
  manager.DispatchAnswer(Answer(static_cast<std::uint32_t>(request->ID())));
  manager.DispatchAnswer(Answer(static_cast<std::uint32_t>(request->ID())));
  manager.DispatchAnswer(Answer(999));  // nobody waits for it: dropped
  const auto start = Clock::now();
  EXPECT_TRUE(request->Wait(2));
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_EQ(request->ReceivedCount(), 2);
  // Answers are indexed from 0: with two received, 1 is the last and 2 gives null.
  EXPECT_NE(request->GetAnswer(1), nullptr);
  EXPECT_EQ(request->GetAnswer(2), nullptr);
  manager.RemoveRequest(request);
}

TEST(RequestManagerTest, MissingAnswersRunIntoTheDeadline) {
  TRepRequestManager manager;
  TBlockingRequest* request = manager.NewRequest(1000, 2);
  manager.DispatchAnswer(Answer(static_cast<std::uint32_t>(request->ID())));
  manager.DispatchAnswer(Answer(static_cast<std::uint32_t>(request->ID())));
  const auto start = Clock::now();
  // Two of three answers are there, so Wait runs for the whole 1000 ms given to NewRequest and
  // then fails. The lower bound allows 10 ms for clock rounding.
  EXPECT_FALSE(request->Wait(3));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 990ms);
  EXPECT_LE(waited, 2200ms);
  manager.RemoveRequest(request);
  // An answer after the removal finds no request and is freed.
  manager.DispatchAnswer(Answer(1));
  EXPECT_EQ(manager.Count(), 0u);
}

TEST(ThreadTimerTest, NeverEnabledNeverTicks) {
  std::atomic<int> ticks{0};
  {
    // The inner block destroys the timer before the counter is checked, so no handler can still be
    // running then.
    TThreadTimer timer;
    timer.SetInterval(10);
    timer.SetOnTimer([&](TThreadTimerDriver&) { ++ticks; });
    // Long enough for twenty intervals of an enabled timer.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(ticks.load(), 0);
}

TEST(ThreadTimerTest, PeriodIsIntervalPlusHandlerTime) {
  // The handler runs on the timer's thread while the test polls the vector, so both take this
  // lock. Both objects are declared before the timer and so outlive it.
  std::mutex lock;
  std::vector<Clock::time_point> starts;
  TThreadTimer timer;
  timer.SetInterval(1000);
  timer.SetOnTimer([&](TThreadTimerDriver&) {
    {
      std::scoped_lock guard(lock);
      starts.push_back(Clock::now());
    }
    // Sleeps outside the lock, so that the polling test is not held up for the length of the
    // handler.
    std::this_thread::sleep_for(300ms);
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::scoped_lock guard(lock);
        return starts.size() >= 5;
      },
      20s));
  // Disable before taking the lock: SetEnabled(false) waits for a running handler, and that
  // handler needs the lock, so the other order could deadlock.
  timer.SetEnabled(false);
  std::scoped_lock guard(lock);
  // Five ticks, four periods between them.
  const double mean = std::chrono::duration<double>(starts[4] - starts[0]).count() / 4.0;
  // 1000 ms interval plus 300 ms handler gives 1.3 s; a timer counting from start to start would
  // give 1.0 and fall outside the tolerance.
  EXPECT_NEAR(mean, 1.3, 0.1);
}

TEST(ThreadTimerTest, DisablingWaitsForTheRunningHandler) {
  std::atomic<bool> inHandler{false};
  std::atomic<bool> handlerDone{false};
  TThreadTimer timer;
  timer.SetInterval(10);
  timer.SetOnTimer([&](TThreadTimerDriver&) {
    // Only the first tick takes the long path; later ones return at once.
    if (handlerDone) return;
    inHandler = true;
    std::this_thread::sleep_for(300ms);
    handlerDone = true;
  });
  timer.SetEnabled(true);
  // Makes sure the handler is in the middle of its sleep when the timer is disabled.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return inHandler.load(); }, 10s));
  timer.SetEnabled(false);
  EXPECT_TRUE(handlerDone.load());
}

TEST(ThreadTimerTest, DestroyingAnIdleTimerIsQuick) {
  auto timer = std::make_unique<TThreadTimer>();
  timer->SetInterval(60000);
  timer->SetOnTimer([](TThreadTimerDriver&) {});
  timer->SetEnabled(true);
  // With an interval of a minute, a quick destruction shows that the timer's wait is interrupted
  // and not sat out.
  const auto start = Clock::now();
  timer.reset();
  EXPECT_LT(Clock::now() - start, 250ms);
}

}  // namespace

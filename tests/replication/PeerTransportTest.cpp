// The outgoing connection pool and the packet listener over real loopback
// connections: connection reuse, the pool's bound, broken and empty
// answers, quiet and closing connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "replication/TCPPeerServer.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// A listener on 127.0.0.1 that counts accepts and serves each connection
// on a thread of its own with the given behaviour.
class TRawListener {
 public:
  using TServe = std::function<void(TTCPBlockSocket&)>;

  // Port "0" lets the system choose a free port, so it can be read back only after binding. The
  // thread starts last, when the socket is listening and the port is known.
  explicit TRawListener(TServe serve) : serve_(std::move(serve)) {
    listen_.EnableReuse(true);
    listen_.Bind("127.0.0.1", "0");
    listen_.Listen();
    port_ = std::to_string(listen_.GetLocalSinPort());
    acceptor_ = std::thread([this] { Accept(); });
  }

  // The order matters. Joining the acceptor first means no socket or thread is added any more;
  // aborting the sockets then ends the reads in which the serving threads may be blocked; only
  // after that can those be joined.
  ~TRawListener() {
    stop_ = true;
    acceptor_.join();
    {
      std::scoped_lock lock(lock_);
      for (auto& socket : sockets_) socket->Abort();
    }
    for (auto& thread : threads_) thread.join();
  }

  const std::string& Port() const { return port_; }
  int Accepts() const { return accepts_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      // Waits at most 20 ms at a time, so that the loop soon notices stop_.
      if (!listen_.CanRead(20)) continue;
      const int handle = listen_.Accept();
      if (handle < 0) continue;
      // Shared between the list and the serving thread: the destructor can abort the socket while
      // serve_ is using it, whichever of them lets go last.
      auto socket = std::make_shared<TTCPBlockSocket>();
      socket->SetSocket(handle);
      ++accepts_;
      std::scoped_lock lock(lock_);
      sockets_.push_back(socket);
      threads_.emplace_back([this, socket] { serve_(*socket); });
    }
  }

  TServe serve_;
  TTCPBlockSocket listen_;
  std::string port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::shared_ptr<TTCPBlockSocket>> sockets_;
  std::vector<std::thread> threads_;
};

// Reads one request; false when the connection ended.
bool ReadRequest(TTCPBlockSocket& socket, std::uint8_t* header) {
  if (socket.RecvBufferEx(header, 11, -1) != 11) return false;
  // The header announces the body length; a request without a body is complete after the 11 header
  // bytes.
  std::string body(TPeerPacket::HeaderBodyLength(header), '\0');
  return body.empty() ||
         socket.RecvBufferEx(body.data(), static_cast<int>(body.size()), -1) == static_cast<int>(body.size());
}

// Reads and drops bytes until the connection ends, so the peer sees an open connection that never
// answers.
void HoldUntilClosed(TTCPBlockSocket& socket) {
  char byte;
  while (socket.RecvBuffer(&byte, 1, -1) > 0) {
  }
}

// Answers every request with the next operation code, its id and `body`.
TRawListener::TServe Answerer(std::string body) {
  // Captures the body by value because the returned function outlives this call.
  return [body](TTCPBlockSocket& socket) {
    std::uint8_t header[11];
    while (ReadRequest(socket, header)) {
      TTCPPeerPacket answer;
      // Takes over the request's ID, by which the test recognises the answer; the next line turns
      // operation 2 into 3.
      answer.SetFromHeader(header);
      answer.SetOperation(static_cast<std::uint8_t>(answer.Operation() + 1));
      answer.Data().WriteBuffer(std::string_view(body));
      TMemoryStream out;
      answer.Write(out);
      socket.SendBuffer(out.View().data(), static_cast<int>(out.GetSize()));
    }
  };
}

// A copy of what the tests compare, since the packet itself is gone when the answer callback
// returns.
struct TDelivered {
  std::uint8_t Operation;
  std::uint32_t ID;
  std::string Body;
};

class PeerClientTest : public ::testing::Test {
 protected:
  // Both callbacks write to members of the fixture, so the list must not outlive it; the tests
  // keep it in a local variable. They lock because answers and log lines can arrive while the test
  // thread is reading.
  std::unique_ptr<TTCPPeerClientList> MakeList(std::int32_t timeout) {
    TPeerClientSettings settings;
    settings.Timeout = timeout;
    settings.Log = [this](int level, const std::string& text) {
      std::scoped_lock lock(lock_);
      logged_.emplace_back(level, text);
    };
    auto list = std::make_unique<TTCPPeerClientList>(settings);
    list->SetOnAnswer([this](std::unique_ptr<TTCPPeerPacket> packet) {
      std::scoped_lock lock(lock_);
      delivered_.push_back({packet->Operation(), packet->RequestID(), std::string(packet->Data().View())});
    });
    return list;
  }

  static std::unique_ptr<TTCPPeerPacket> Request(std::uint32_t id) {
    auto packet = std::make_unique<TTCPPeerPacket>();
    packet->SetOperation(2);
    packet->SetRequestID(id);
    return packet;
  }

  // Returns a copy, so the test can examine it without holding the lock.
  std::vector<TDelivered> Delivered() {
    std::scoped_lock lock(lock_);
    return delivered_;
  }

  std::mutex lock_;
  std::vector<TDelivered> delivered_;
  std::vector<std::pair<int, std::string>> logged_;
};

TEST_F(PeerClientTest, SendsToOnePeerShareOneConnection) {
  TRawListener listener(Answerer("ok"));
  auto list = MakeList(2000);
  // The ID doubles as the number of answers expected so far.
  for (std::uint32_t id : {1u, 2u}) {
    auto packet = Request(id);
    // A successful Send takes the packet and leaves the caller's pointer null.
    ASSERT_TRUE(list->Send("127.0.0.1", listener.Port(), packet));
    EXPECT_EQ(packet, nullptr);
    // Waiting for BusyCount 0 as well as the answer matters: while the first connection still
    // counts as busy, the second send could not share it.
    ASSERT_TRUE(WaitUntil([&] { return Delivered().size() == id && list->BusyCount() == 0; }, 10s));
  }
  EXPECT_EQ(listener.Accepts(), 1);
  EXPECT_EQ(list->ClientCount(), 1);
  const std::vector<TDelivered> delivered = Delivered();
  EXPECT_EQ(delivered[1].Operation, 3);
  EXPECT_EQ(delivered[1].ID, 2u);
  EXPECT_EQ(delivered[1].Body, "ok");
}

TEST_F(PeerClientTest, ThirtyThirdSendToABusyPoolIsDropped) {
  // The listener never answers, so every send keeps its connection busy and the pool fills up to
  // 32.
  TRawListener listener([](TTCPBlockSocket& socket) { HoldUntilClosed(socket); });
  // The time-out must be long enough for all 32 connections to be still waiting when the next send
  // is tried.
  auto list = MakeList(3000);
  for (std::uint32_t id = 1; id <= 32; ++id) {
    auto packet = Request(id);
    ASSERT_TRUE(list->Send("127.0.0.1", listener.Port(), packet)) << id;
  }
  auto last = Request(33);
  EXPECT_FALSE(list->Send("127.0.0.1", listener.Port(), last));
  EXPECT_NE(last, nullptr);  // still the caller's
  EXPECT_EQ(list->BusyCount(), 32);
  // The listener accepts on its own thread and may lag behind the sends, so the count is waited
  // for.
  EXPECT_TRUE(WaitUntil([&] { return listener.Accepts() == 32; }, 10s));
  EXPECT_TRUE(Delivered().empty());
}

TEST_F(PeerClientTest, BrokenAndEmptyAnswers) {
  struct TCase {
    const char* name;
    TRawListener::TServe serve;
    // Number of answers that must reach the callback.
    size_t delivered;
    // Whether exactly one line is logged, at level 2; otherwise nothing may be logged.
    bool warned;
  };
  const TCase cases[] = {
      {"five bytes, then silence",
       [](TTCPBlockSocket& socket) {
         std::uint8_t header[11];
         if (!ReadRequest(socket, header)) return;
         // Five of the 11 header bytes: the client is left waiting for the rest until its
         // time-out.
         socket.SendBuffer("\0\0\0\0\0", 5);
         HoldUntilClosed(socket);
       },
       0, false},
      {"header announcing 4 GiB",
       [](TTCPBlockSocket& socket) {
         std::uint8_t header[11];
         if (!ReadRequest(socket, header)) return;
         // Bytes 2 to 5 hold the body length, so this announces 0xFFFFFFFF, or 4294967295 bytes.
         // No body follows; the client has to refuse on the header alone.
         header[2] = header[3] = header[4] = header[5] = 0xFF;
         socket.SendBuffer(header, sizeof header);
         HoldUntilClosed(socket);
       },
       0, true},
      {"header announcing no body", Answerer(""), 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::scoped_lock lock(lock_);
      // All rows share one fixture, so what the previous row left must go before the next client
      // list exists.
      delivered_.clear();
      logged_.clear();
    }
    TRawListener listener(c.serve);
    // Declared after the listener and so destroyed before it: the client closes its connections
    // first.
    auto list = MakeList(500);
    auto packet = Request(5);
    ASSERT_TRUE(list->Send("127.0.0.1", listener.Port(), packet));
    // The request is over, by an answer or by the 500 ms time-out, once nothing is busy; only then
    // are the delivered and logged counts final.
    ASSERT_TRUE(WaitUntil([&] { return list->BusyCount() == 0; }, 10s));
    const std::vector<TDelivered> delivered = Delivered();
    ASSERT_EQ(delivered.size(), c.delivered);
    {
      std::scoped_lock lock(lock_);
      EXPECT_EQ(logged_.size(), c.warned ? 1u : 0u);
      if (c.warned && !logged_.empty()) {
        EXPECT_EQ(logged_[0].first, 2);
      }
    }
    if (c.delivered == 1) {
      EXPECT_EQ(delivered[0].Operation, 3);
      EXPECT_EQ(delivered[0].ID, 5u);
      EXPECT_EQ(delivered[0].Body, "");
    }
  }
}

// Answers each packet with the next code and the same body.
class TEchoServer : public TTCPPeerServer {
 protected:
  // Sends the received packet back with only the operation changed, so ID and body return as they
  // came.
  void HandlePacket(std::unique_ptr<TTCPPeerPacket> packet, TTCPPeerServerThrd& thread) override {
    packet->SetOperation(static_cast<std::uint8_t>(packet->Operation() + 1));
    thread.SendPacket(*packet);
  }
};

class PeerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetBindAddress("127.0.0.1");
    // The system picks a free port; the tests ask GetListenPort for it after Start.
    server_.SetPort("0");
  }
  // Stops the server while the fixture is still whole, also when an ASSERT has ended the test
  // early.
  void TearDown() override { server_.Stop(); }

  // Sends a request with a body and reads the answer; false when none came.
  bool Exchange(TTCPBlockSocket& socket, std::uint32_t id, std::string_view body, std::string& answer) {
    TTCPPeerPacket request;
    request.SetOperation(2);
    request.SetRequestID(id);
    request.Data().WriteBuffer(body);
    TMemoryStream out;
    request.Write(out);
    socket.SendBuffer(out.View().data(), static_cast<int>(out.GetSize()));
    std::uint8_t header[11];
    if (socket.RecvBufferEx(header, 11, 5000) != 11) return false;
    // Makes room for the length the answer announces; the bytes go to the caller, who compares
    // them where they matter.
    answer.assign(TPeerPacket::HeaderBodyLength(header), '\0');
    if (!answer.empty() && socket.RecvBufferEx(answer.data(), static_cast<int>(answer.size()), 5000) !=
                               static_cast<int>(answer.size()))
      return false;
    // The echo server adds one to the operation, so request 2 must come back as 3 with a body of
    // equal length.
    return header[6] == 3 && TPeerPacket::HeaderBodyLength(header) == body.size();
  }

  TEchoServer server_;
};

TEST_F(PeerServerTest, QuietConnectionStaysOpen) {
  // A receive time-out of 100 ms makes the 500 ms pause below span several of them.
  server_.SetThreadTimeout(100);
  server_.Start();
  TTCPBlockSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", std::to_string(server_.GetListenPort()), 5000));
  std::string answer;
  ASSERT_TRUE(Exchange(socket, 1, "first", answer));
  // Silence over several receive time-outs of the server.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(Exchange(socket, 2, "second", answer));
  EXPECT_EQ(answer, "second");
}

TEST_F(PeerServerTest, ClosingClientFreesItsThreadAtOnce) {
  // The default receive time-out (10 s) is far above the wait below.
  server_.Start();
  TTCPBlockSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", std::to_string(server_.GetListenPort()), 5000));
  std::string answer;
  ASSERT_TRUE(Exchange(socket, 1, "x", answer));
  // The thread stays busy after the exchange: it belongs to the connection, not to a single
  // request.
  EXPECT_EQ(server_.ThreadPool().GetBusyCount(), 1);
  socket.CloseSocket();
  // Three seconds is well under the receive time-out, so the thread must have noticed the close
  // itself.
  EXPECT_TRUE(WaitUntil([&] { return server_.ThreadPool().GetBusyCount() == 0; }, 3s));
}

}  // namespace

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/Socket.h"
#include "platform/Stream.h"
#include "support/WaitUntil.h"

namespace {

using testsupport::WaitUntil;

// Bytes the kernel holds for reading on a socket.
int PendingBytes(int handle) {
  int count = 0;
  return ::ioctl(handle, FIONREAD, &count) == 0 ? count : -1;
}

// Whether a thread of this process sleeps in the kernel (state "S" in its
// /proc stat line, which follows the parenthesised command name).
bool Sleeping(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// Two connected stream sockets: `socket` wraps one end, the test writes to
// and reads from the other end directly.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    socket.SetSocket(fds[0]);
    peer = fds[1];
  }
  ~SocketPair() { ClosePeer(); }
  void Write(std::string_view bytes) {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string ReadPeer(std::size_t count) {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      ssize_t n = ::read(peer, out.data() + got, count - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  void ClosePeer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  TTCPBlockSocket socket;
  int peer = -1;
};

TEST(TTCPBlockSocket, LinesAndTerminatorsKeepTheBytesAfterThem) {
  SocketPair p;
  p.Write("first\r\nsecond\nthird|rest");
  EXPECT_EQ(p.socket.RecvString(1000), "first");
  EXPECT_EQ(p.socket.RecvString(1000), "second");
  EXPECT_EQ(p.socket.RecvTerminated(1000, "|"), "third");
  EXPECT_EQ(p.socket.GetLastError(), 0);
  EXPECT_EQ(p.socket.WaitingData(), 4);
  char rest[4];
  EXPECT_EQ(p.socket.RecvBufferEx(rest, 4, 1000), 4);
  EXPECT_EQ(std::string(rest, 4), "rest");
}

TEST(TTCPBlockSocket, TerminatorSplitAcrossTwoArrivals) {
  SocketPair p;
  const int handle = p.socket.GetSocket();
  p.Write("abc\x1c");
  std::thread writer([&] {
    // The rest goes only once the receiver has taken the first part off the
    // socket, so the terminator really arrives in two pieces.
    EXPECT_TRUE(WaitUntil([&] { return PendingBytes(handle) == 0; }));
    p.Write("\rnext\x1c\r");
  });
  EXPECT_EQ(p.socket.RecvTerminated(30000, "\x1c\r"), "abc");
  EXPECT_EQ(p.socket.RecvTerminated(30000, "\x1c\r"), "next");
  writer.join();
}

TEST(TTCPBlockSocket, TimeOutKeepsThePartialLine) {
  SocketPair p;
  p.Write("partial");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.socket.RecvString(100), "");
  EXPECT_EQ(p.socket.GetLastError(), kSocketTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  p.Write(" line\n");
  EXPECT_EQ(p.socket.RecvString(1000), "partial line");
  EXPECT_EQ(p.socket.GetLastError(), 0);
}

TEST(TTCPBlockSocket, PartnerCloseReportsClosed) {
  struct Case {
    const char* name;
    std::string sent;
    int expectedCount;
  };
  const Case cases[] = {{"nothing sent", "", 0}, {"fewer bytes than asked", "ab", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    p.Write(c.sent);
    p.ClosePeer();
    char buf[8];
    EXPECT_EQ(p.socket.RecvBufferEx(buf, 8, 1000), c.expectedCount);
    EXPECT_EQ(p.socket.GetLastError(), kSocketClosed);
    EXPECT_EQ(p.socket.RecvPacket(1000), "");
    EXPECT_EQ(p.socket.GetLastError(), kSocketClosed);
  }
}

TEST(TTCPBlockSocket, SendToAClosedPartnerFailsWithoutSignal) {
  SocketPair p;
  p.ClosePeer();
  std::string big(1 << 20, 'x');
  // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
  EXPECT_LT(p.socket.SendBuffer(big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
  EXPECT_EQ(p.socket.GetLastError(), kSocketClosed);
}

TEST(TTCPBlockSocket, RecvStreamSizeWritesExactlyTheSizeAtThePosition) {
  SocketPair p;
  std::string payload(200000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::thread writer([&] { p.Write(payload + "tail"); });
  TMemoryStream stream("head");
  stream.Seek(0, TSeekOrigin::End);
  p.socket.RecvStreamSize(stream, 2000, static_cast<std::int64_t>(payload.size()));
  writer.join();
  EXPECT_EQ(p.socket.GetLastError(), 0);
  EXPECT_EQ(std::string(stream.View()), "head" + payload);
  EXPECT_EQ(p.socket.RecvPacket(1000), "tail");
}

TEST(TTCPBlockSocket, PurgeDropsBufferedAndWaitingInput) {
  SocketPair p;
  p.Write("line\nbuffered");
  EXPECT_EQ(p.socket.RecvString(1000), "line");  // leaves "buffered" in the read-ahead buffer
  p.Write("waiting");
  EXPECT_TRUE(p.socket.CanRead(1000));
  p.socket.Purge();
  EXPECT_EQ(p.socket.WaitingData(), 0);
  EXPECT_FALSE(p.socket.CanRead(0));
  p.Write("fresh\n");
  EXPECT_EQ(p.socket.RecvString(1000), "fresh");
}

TEST(TTCPBlockSocket, AbortFromAnotherThreadEndsABlockedReceive) {
  SocketPair p;
  std::atomic<pid_t> receiver{0};
  std::atomic<bool> received{false};
  std::string line = "unset";
  std::thread reader([&] {
    receiver = static_cast<pid_t>(::syscall(SYS_gettid));
    line = p.socket.RecvString(-1);
    received = true;
  });
  // The abort lands only once the receive waits inside the kernel: an abort
  // made before the receive starts would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return receiver != 0 && Sleeping(receiver); }));
  EXPECT_FALSE(received.load());
  p.socket.Abort();
  const bool ended = WaitUntil([&] { return received.load(); });
  if (!ended) p.ClosePeer();  // frees the reader, so that a failure ends the test instead of hanging it
  reader.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(line, "");
  EXPECT_NE(p.socket.GetLastError(), 0);
  EXPECT_EQ(p.socket.SendBuffer("x", 1), 0);
  EXPECT_EQ(p.socket.GetLastError(), kSocketClosed);
}

TEST(TTCPBlockSocket, ListenAcceptAndAddresses) {
  TTCPBlockSocket listener;
  listener.EnableReuse(true);
  listener.Bind("127.0.0.1", "0");
  ASSERT_EQ(listener.GetLastError(), 0) << listener.GetLastErrorDesc();
  listener.Listen();
  ASSERT_EQ(listener.GetLastError(), 0);
  int port = listener.GetLocalSinPort();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(listener.CanRead(0));

  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  ASSERT_TRUE(listener.CanRead(2000));
  TTCPBlockSocket accepted;
  accepted.SetSocket(listener.Accept());
  ASSERT_EQ(accepted.GetLastError(), 0);
  accepted.SetNoDelay(true);
  EXPECT_EQ(accepted.GetRemoteSinIP(), "127.0.0.1");
  EXPECT_EQ(accepted.GetLocalSinIP(), "127.0.0.1");
  EXPECT_EQ(accepted.GetLocalSinPort(), port);
  EXPECT_GT(accepted.GetRemoteSinPort(), 0);
  accepted.SendString("hello\r\n");
  char buf[7];
  EXPECT_EQ(::read(client, buf, 7), 7);
  ::close(client);

  // A second socket on the same port fails with the system's text.
  TTCPBlockSocket second;
  second.Bind("127.0.0.1", std::to_string(port));
  EXPECT_EQ(second.GetLastError(), EADDRINUSE);
  EXPECT_EQ(second.GetLastErrorDesc(), "Address already in use");
}

}  // namespace

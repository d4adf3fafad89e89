/*
 * Drives the server-side connection socket against a raw loopback client and checks how its
 * blocking receives end and how a split send arrives. Each test works on a fresh TLoopback, which
 * binds, connects and accepts on one thread; that works because the kernel completes the
 * connection in the listen backlog. A receive is judged by its byte count, GetLastError and the
 * elapsed time together, since a count of 0 does not tell a time-out from a closed connection.
 * Calls that must be interrupted or drained while they block get a second thread.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/SslAndTCPBlockSocket.h"
#include "platform/Socket.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

/// A connected loopback pair: the server side wrapped as a listener's
/// connection socket, the client side a raw handle.
struct TLoopback {
  TLoopback() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    // The port was bound as 0, so the kernel chose one; reading the name back puts the real port
    // into address for the connect below.
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server.SetSocket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    server.SetNoDelay(true);
    ::close(listener);
  }
  ~TLoopback() {
    if (client >= 0) ::close(client);
  }
  void ClientSend(const std::string& bytes) const {
    ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  std::string ClientReceive(std::size_t count) const {
    std::string out(count, '\0');
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::recv(client, out.data() + done, count - done, 0);
      // A close or an error ends the loop early, so the caller gets a shorter string and its
      // comparison fails.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  }

  TSslAndTCPBlockSocket server;
  int client = -1;
};

TEST(ConnectionSocket, ReceivesWaitUpToTheirOwnTimeOut) {
  TLoopback pair;
  char buffer[64];

  // Bytes already waiting come at once, whatever the time-out.
  pair.ClientSend("ab");
  auto start = Clock::now();
  ASSERT_EQ(pair.server.RecvBuffer(buffer, sizeof buffer, 60000), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  EXPECT_LT(MsSince(start), 5000);

  // Nothing arrives: each receive ends at its own time-out, also when the
  // time-out changes from one receive to the next.
  struct {
    int timeoutMs;
  } waits[] = {{300}, {100}, {300}, {0}};
  for (const auto& wait : waits) {
    SCOPED_TRACE(wait.timeoutMs);
    start = Clock::now();
    EXPECT_EQ(pair.server.RecvBuffer(buffer, sizeof buffer, wait.timeoutMs), 0);
    const long long waited = MsSince(start);
    EXPECT_EQ(pair.server.GetLastError(), kSocketTimeout);
    // The 20 ms allow for a wait that wakes slightly early; for a time-out of 0 the bound is -20
    // and only the upper one matters.
    EXPECT_GE(waited, wait.timeoutMs - 20);
    EXPECT_LT(waited, wait.timeoutMs + 5000);
  }

  // Bytes sent while a receive waits end the wait.
  std::thread late([&] {
    // The pause lets the receive start waiting first. Should the bytes win the race after all, the
    // result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pair.ClientSend("late");
  });
  EXPECT_EQ(pair.server.RecvBuffer(buffer, sizeof buffer, 60000), 4);
  late.join();
  EXPECT_EQ(std::string(buffer, 4), "late");
}

TEST(ConnectionSocket, AbortAndCloseEndAWaitingReceive) {
  char buffer[16];
  {
    TLoopback pair;
    std::thread aborter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pair.server.Abort();
    });
    const auto start = Clock::now();
    EXPECT_EQ(pair.server.RecvBuffer(buffer, sizeof buffer, 60000), 0);
    aborter.join();
    EXPECT_EQ(pair.server.GetLastError(), kSocketClosed);
    // Far below the 60000 ms time-out, so passing means that Abort ended the wait.
    EXPECT_LT(MsSince(start), 10000);
  }
  {
    TLoopback pair;
    // Shutting down only the sending half signals the end of the stream while the client handle
    // stays open for the destructor to close.
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::shutdown(pair.client, SHUT_WR);
    });
    const auto start = Clock::now();
    EXPECT_EQ(pair.server.RecvBuffer(buffer, sizeof buffer, 60000), 0);
    closer.join();
    EXPECT_EQ(pair.server.GetLastError(), kSocketClosed);
    EXPECT_LT(MsSince(start), 10000);
  }
}

TEST(ConnectionSocket, HeadSentWithMoreArrivesWholeBeforeItsBody) {
  TLoopback pair;
  // A short head and a short body, and a body far larger than the socket
  // buffers, so that the sends block while the client reads.
  for (std::size_t bodySize : {std::size_t{10}, std::size_t{8} << 20}) {
    SCOPED_TRACE(bodySize);
    const std::string head = "HEAD " + std::to_string(bodySize) + "\r\n\r\n";
    const std::string body(bodySize, 'b');
    std::string received;
    // The reader has to run before the sends: with nobody draining the client side, the 8 MiB body
    // would fill the buffers and SendBuffer would not return.
    std::thread reader([&] { received = pair.ClientReceive(head.size() + body.size()); });
    EXPECT_EQ(pair.server.SendBufferMore(head.data(), static_cast<int>(head.size())),
              static_cast<int>(head.size()));
    EXPECT_EQ(pair.server.SendBuffer(body.data(), static_cast<int>(body.size())),
              static_cast<int>(body.size()));
    reader.join();
    EXPECT_EQ(received, head + body);
  }
}

}  // namespace

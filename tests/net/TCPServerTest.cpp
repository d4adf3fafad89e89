/*
 * Runs TTCPServer over loopback with the echo threads of the test support and checks connections,
 * pooled threads, contexts, limits, time-outs, refused settings and shutdown. A typical test
 * starts a server on a port the kernel picks, talks to it through TTestClient and then compares
 * counters, pool counts or log lines. Connections run on server threads, so a reply proves that a
 * thread has reached a point, while the end of a connection has to be awaited with WaitUntil
 * before counts are compared. The log is shared by the whole process, so checks that count its
 * lines must keep out those of earlier servers.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "host/Log.h"
#include "net/TCPServer.h"
#include "platform/Socket.h"
#include "support/WaitUntil.h"

namespace {

using nettest::TEchoMode;
using nettest::TEchoServer;
using nettest::TTestClient;
using testsupport::WaitUntil;
using Clock = std::chrono::steady_clock;

// Port "0" lets the kernel choose, so tests cannot collide with a port in use and must ask
// GetListenPort for the real one. A failed start is recorded but the server is still returned.
std::unique_ptr<TEchoServer> StartedServer(TEchoMode mode = TEchoMode::Echo) {
  auto server = std::make_unique<TEchoServer>(mode);
  server->SetBindAddress("127.0.0.1");
  server->SetPort("0");
  EXPECT_TRUE(server->Start());
  return server;
}

TEST(TTCPServer, EchoesLinesOverLoopback) {
  auto server = StartedServer();
  int port = server->GetListenPort();
  ASSERT_GT(port, 0);
  TTestClient client(port);
  ASSERT_TRUE(client.Connected());
  client.Send("ping\n");
  EXPECT_EQ(client.ReadLine(), "ping");
  client.Send("who\n");
  // Thread index 0, the loopback address and the thread time-out of 10000 ms that holds when none
  // is set.
  EXPECT_EQ(client.ReadLine(), "0 127.0.0.1 10000");
  client.Close();
  // The server thread notices the close in its own time. inits and handled rise before dones, so
  // after this wait they can be read directly.
  EXPECT_TRUE(WaitUntil([&] { return server->Counters().dones == 1; }));
  EXPECT_EQ(server->Counters().inits, 1);
  EXPECT_EQ(server->Counters().handled, 1);
  EXPECT_TRUE(server->Stop());
  EXPECT_FALSE(server->GetActive());
}

TEST(TTCPServer, FullPoolClosesNewConnectionsAndReusesReleasedThreads) {
  auto server = StartedServer();
  server->SetMaxThreads(2);
  int port = server->GetListenPort();
  TTestClient first(port), second(port);
  first.Send("who\n");
  second.Send("who\n");
  // Both replies must be in before the third client connects: only then are both threads of the
  // pool known to be busy.
  std::string firstWho = first.ReadLine(), secondWho = second.ReadLine();
  ASSERT_FALSE(firstWho.empty());
  ASSERT_FALSE(secondWho.empty());

  TTestClient third(port);
  auto start = Clock::now();
  // The connect itself succeeds through the listen backlog; the refusal shows as the server
  // closing the connection.
  EXPECT_TRUE(third.SeesEof(2000));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));

  first.Close();
  // Without this wait the fourth client could arrive while the first one's thread still counts as
  // busy, and be refused as well.
  ASSERT_TRUE(WaitUntil([&] { return server->ThreadPool().GetIdleCount() == 1; }));
  TTestClient fourth(port);
  fourth.Send("who\n");
  EXPECT_EQ(fourth.ReadLine(), firstWho);  // the released thread serves it
  EXPECT_EQ(server->ThreadPool().GetThreadCount(), 2);
  // The first, second and fourth connections; the third was closed without reaching
  // HandleConnection.
  EXPECT_EQ(server->Counters().handled, 3);
  EXPECT_TRUE(server->Stop());
}

TEST(TTCPServer, AConnectionContextStaysWithItsConnectionAndEndsWithIt) {
  auto server = StartedServer();
  server->SetMaxThreads(2);
  const int port = server->GetListenPort();
  TTestClient first(port), second(port);
  first.Send("set first\n");
  ASSERT_EQ(first.ReadLine(), "ok");
  second.Send("get\n");
  EXPECT_EQ(second.ReadLine(), "none");
  second.Send("set second\n");
  ASSERT_EQ(second.ReadLine(), "ok");
  first.Send("get\n");
  EXPECT_EQ(first.ReadLine(), "first");
  // Replacing a context destroys the one it replaces.
  first.Send("set again\n");
  ASSERT_EQ(first.ReadLine(), "ok");
  // No wait is needed, because the thread sends "ok" only after SetContext has returned.
  EXPECT_EQ(server->Counters().contextsDestroyed, 1);
  second.Send("get\n");
  EXPECT_EQ(second.ReadLine(), "second");

  // Ending a connection destroys its context once DoneConnection ran, and
  // the pooled thread serves the next connection without it.
  first.Send("who\n");
  const std::string firstWho = first.ReadLine();
  first.Close();
  ASSERT_TRUE(WaitUntil([&] { return server->ThreadPool().GetIdleCount() == 1; }));
  // One for the context replaced by "again" and one for "again" itself, destroyed with its
  // connection. The idle count above rises late enough for both to be counted.
  EXPECT_EQ(server->Counters().contextsDestroyed, 2);
  EXPECT_EQ(server->Counters().donesWithContext, 1);
  TTestClient third(port);
  third.Send("who\n");
  // The same thread index in the answer proves that the pooled thread was reused, which gives the
  // "none" below its meaning.
  ASSERT_EQ(third.ReadLine(), firstWho);
  third.Send("get\n");
  EXPECT_EQ(third.ReadLine(), "none");
  second.Send("get\n");
  EXPECT_EQ(second.ReadLine(), "second");

  // Stopping the server ends the open connections and their contexts.
  EXPECT_TRUE(server->Stop());
  // The third is the context of the second client; the third client never attached one.
  EXPECT_EQ(server->Counters().contextsDestroyed, 3);
}

TEST(TTCPServer, ConnectionsAreBoundedByTheDescriptorLimitAndRefusalsWarnedOnce) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit low = own;
  // The soft limit is low only while the server is created and started, which is when the bound is
  // taken from it: 64 / 2 = 32. It goes back up at once so the rest of the test has descriptors to
  // spare.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto server = StartedServer();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_EQ(server->ThreadPool().GetMaxThreads(), 32);  // half the limit

  server->SetMaxThreads(1);
  const int port = server->GetListenPort();
  TTestClient held(port);
  held.Send("x\n");
  // The reply shows that the only allowed thread is taken, so the clients below are certain to be
  // refused.
  ASSERT_EQ(held.ReadLine(), "x");
  auto warnings = [] {
    std::vector<std::string> lines;
    GlobalLog().GetNonDebugLines(lines);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      // The limit is part of the text, so lines about a server with another limit, such as the 2
      // used above, do not match.
      return line.find("[TCPServer] Connection limit of 1 reached on 127.0.0.1:0") != std::string::npos;
    });
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    TTestClient refused(port);
    // Waiting for the close makes sure that all five refusals have happened before the warnings
    // are counted.
    EXPECT_TRUE(refused.SeesEof(2000));
  }
  EXPECT_EQ(warnings(), 1) << "one Warning for the burst";
  held.Send("y\n");
  EXPECT_EQ(held.ReadLine(), "y");  // the served connection is untouched
  EXPECT_TRUE(server->Stop());
}

// With no descriptor left for a new connection, the accept loop pauses
// instead of retrying at once, says why once, and takes the queued
// connections when descriptors come back.
TEST(TTCPServer, RunningOutOfDescriptorsCostsNothingAndIsSaidOnce) {
  auto server = StartedServer();
  const int port = server->GetListenPort();
  // The clients' sockets exist before the limit drops; connecting them
  // needs no new descriptor.
  std::vector<int> clients;
  // Created after Start, so the server's own descriptors exist already and the only ones still
  // needed are those for accepted connections.
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto said = [] {
    std::vector<std::string> lines;
    GlobalLog().GetNonDebugLines(lines);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("[TCPServer] Unable to accept connections on 127.0.0.1:0: Too many open files.") !=
             std::string::npos;
    });
  };
  // The process log keeps the lines of earlier servers of this program.
  const auto earlier = said();
  // POSIX hands out the lowest free number, so this finds the first gap. If it is 12, descriptors
  // 0 to 11 are in use, and a soft limit of 12 leaves none to open.
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit none = own;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);  // every descriptor below it is in use
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  // Puts the limit back even when an ASSERT returns early; otherwise later tests in this program
  // would run without descriptors.
  struct TRestore {
    rlimit limit;
    ~TRestore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{own};

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) {
    ASSERT_GE(fd, 0);
    // Succeeds although the server cannot accept: the kernel completes the connection and keeps it
    // queued in the backlog.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  auto warnings = [&] { return said() - earlier; };
  // The first warning marks the moment the accept loop has hit the limit, so the second measured
  // below lies wholly within the shortage.
  ASSERT_TRUE(WaitUntil([&] { return warnings() > 0; }));
  // A second of running out: a loop that retried at once would spend it
  // all on the processor.
  timespec before{};
  // This clock adds up the processor time of all threads of the process, so it includes the accept
  // loop while this thread sleeps.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  timespec after{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  // The nanosecond difference may be negative and the sum still holds: 1 s and -900000000 ns give
  // 0.1 s.
  const double cpu = static_cast<double>(after.tv_sec - before.tv_sec) +
                     static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // For one second of wall time this allows 0.1 s of processor time, where a spinning loop would
  // use close to the full second.
  EXPECT_LT(cpu, 0.1 * wall);
  EXPECT_EQ(warnings(), 1);
  // No queued connection has been given to a thread yet.
  EXPECT_EQ(server->Counters().inits, 0);

  // Done here and not left to restore, because the queued connections are served only once
  // descriptors are available again.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  for (int fd : clients) {
    SCOPED_TRACE(fd);
    ASSERT_EQ(::send(fd, "back\n", 5, MSG_NOSIGNAL), 5);
    char answer[5] = {};
    std::size_t got = 0;
    // The five bytes may arrive in pieces, so the loop collects them; an early end leaves a
    // shorter answer that fails the comparison.
    while (got < sizeof answer) {
      const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::string(answer, got), "back\n");
    ::close(fd);
  }
  EXPECT_EQ(warnings(), 1);
  EXPECT_TRUE(server->Stop());
}

// A sender whose Nagle algorithm is on holds the last small piece of a
// message until the piece before it is acknowledged. The server acknowledges
// what it reads at once, so such a sender does not wait for a delayed
// acknowledgement (some 40 ms) with every message.
TEST(TTCPServer, ASenderWithNagleIsNotHeldByADelayedAcknowledgement) {
  auto server = StartedServer();
  TTestClient client(server->GetListenPort());  // Nagle's algorithm on
  constexpr int kMessages = 25;
  const auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    client.Send("ping");
    // A separate send makes the LF the small last piece that Nagle's algorithm holds until "ping"
    // is acknowledged.
    client.Send("\n");
    ASSERT_EQ(client.ReadLine(), "ping");
  }
  // Half of what delayed acknowledgements would cost: 25 messages at 40 ms make 1000 ms, and the
  // bound is 500 ms.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kMessages * 40 / 2));
  EXPECT_TRUE(server->Stop());
}

TEST(TTCPServer, ThreadTimeoutReachesExistingAndNewThreads) {
  auto server = StartedServer();
  int port = server->GetListenPort();
  {
    TTestClient client(port);
    client.Send("who\n");
    EXPECT_EQ(client.ReadLine(), "0 127.0.0.1 10000");
  }
  ASSERT_TRUE(WaitUntil([&] { return server->ThreadPool().GetIdleCount() == 1; }));
  // The pool now holds one idle thread. Two connections open together therefore need that one and
  // a new one, and both must show the new time-out.
  server->SetThreadTimeout(250);
  TTestClient reused(port), fresh(port);
  reused.Send("who\n");
  fresh.Send("who\n");
  // Which client gets which thread is not fixed, so the one-digit index and its space are cut off
  // before comparing.
  EXPECT_EQ(reused.ReadLine().substr(2), "127.0.0.1 250");
  EXPECT_EQ(fresh.ReadLine().substr(2), "127.0.0.1 250");
  // Idle past the time-out, the protocol loop ends the connection.
  EXPECT_TRUE(reused.SeesEof(3000));
  EXPECT_TRUE(server->Stop());
}

TEST(TTCPServer, IdleThreadsAreFreedAfterTheirLifetime) {
  auto server = StartedServer();
  {
    TTestClient client(server->GetListenPort());
    client.Send("x\n");
    EXPECT_EQ(client.ReadLine(), "x");
  }
  ASSERT_TRUE(WaitUntil([&] { return server->ThreadPool().GetIdleCount() == 1; }));
  server->ThreadPool().CleanUp();
  EXPECT_EQ(server->ThreadPool().GetThreadCount(), 1);  // within its lifetime
  // With a lifetime of 0 an idle thread is due at once. CleanUp is called inside the wait, so the
  // test does not rely on a single call being enough.
  server->ThreadPool().SetIdleLifetime(0);
  ASSERT_TRUE(WaitUntil([&] {
    server->ThreadPool().CleanUp();
    return server->ThreadPool().GetThreadCount() == 0;
  }));
  // The pool is empty at this point, so serving this client requires a new thread.
  TTestClient again(server->GetListenPort());
  again.Send("y\n");
  EXPECT_EQ(again.ReadLine(), "y");
  EXPECT_TRUE(server->Stop());
}

TEST(TTCPServer, ConfigurationRefusedWhileActive) {
  struct Case {
    const char* name;
    std::function<void(TEchoServer&)> action;
    const char* message;  // nullptr: accepted
  };
  // The two accepted cases pass the value the server already has, port "0" and TLS off: only a
  // real change is refused while the server is active.
  const Case cases[] = {
      {"port change", [](TEchoServer& s) { s.SetPort("1"); },
       "Unable to set port, server is already running."},
      {"same port", [](TEchoServer& s) { s.SetPort("0"); }, nullptr},
      {"certificate", [](TEchoServer& s) { s.SetCertificateFile("c.pem"); },
       "Unable to set certificate while active."},
      {"key file", [](TEchoServer& s) { s.SetKeyFile("k.pem"); }, "Unable to set key file while active."},
      {"key password", [](TEchoServer& s) { s.SetKeyPassword("pw"); },
       "Unable to set key password while active."},
      {"dh file", [](TEchoServer& s) { s.SetDHFile("dh.pem"); }, "Unable to set dh file while active."},
      {"use ssl", [](TEchoServer& s) { s.SetUseSSL(true); }, "Unable to enable ssl while active."},
      {"unchanged ssl", [](TEchoServer& s) { s.SetUseSSL(false); }, nullptr},
      {"second start", [](TEchoServer& s) { s.Start(); }, "Server is already running!"},
  };
  auto server = StartedServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.message) {
      EXPECT_NO_THROW(c.action(*server));
      continue;
    }
    try {
      c.action(*server);
      // Reached only when the action did not throw, so a setting wrongly accepted fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const EServerException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // A refused change must leave the server running, since the remaining cases use the same one.
    EXPECT_TRUE(server->GetActive());
  }
  // The refused certificate, key and DH settings must not have switched TLS on along the way.
  EXPECT_FALSE(server->GetUseSSL());
  EXPECT_TRUE(server->Stop());
  // Stop answers false when there is nothing to stop, here after the first Stop and below for a
  // server never started.
  EXPECT_FALSE(server->Stop());

  // Setters that change a value switch TLS on while inactive.
  TEchoServer idle;
  EXPECT_FALSE(idle.Stop());
  EXPECT_FALSE(idle.GetUseSSL());
  idle.SetDHFile("dh.pem");
  EXPECT_TRUE(idle.GetUseSSL());
}

TEST(TTCPServer, StartFailuresLeaveTheServerInactive) {
  // Lives until the end of the test and so keeps its port occupied while the cases run.
  TTCPBlockSocket occupier;
  occupier.Bind("127.0.0.1", "0");
  occupier.Listen();
  std::string busyPort = std::to_string(occupier.GetLocalSinPort());

  struct Case {
    const char* name;
    std::string bind;
    std::string port;
    const char* message;
  };
  // The cases fail at different points: before a socket is needed, on a port held by occupier, and
  // on an address this machine does not own. The last two expect the system's own error text.
  const Case cases[] = {
      {"no port", "127.0.0.1", "", "Port not set."},
      {"port in use", "127.0.0.1", busyPort, "Address already in use"},
      {"address of no interface", "192.0.2.1", "0", "Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TEchoServer server;
    server.SetBindAddress(c.bind);
    server.SetPort(c.port);
    try {
      server.Start();
      ADD_FAILURE() << "started";
    } catch (const EServerException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(server.GetActive());
    // A failed Start counts as never started, so Stop has nothing to do and answers false.
    EXPECT_FALSE(server.Stop());
  }
}

TEST(TTCPServer, DestroyingAnActiveServerReportsAndStopsIt) {
  auto server = StartedServer();
  int port = server->GetListenPort();
  TTestClient client(port);
  client.Send("a\n");
  // The reply makes sure that a connection is being served when the server is destroyed.
  ASSERT_EQ(client.ReadLine(), "a");
  server.reset();
  EXPECT_TRUE(client.SeesEof(1000));
  TTestClient late(port);
  // The listening socket must be gone too, so a new connection is refused and not left in a
  // backlog.
  EXPECT_FALSE(late.Connected());
  std::vector<std::string> lines;
  GlobalLog().GetAllLines(lines);
  bool reported = false;
  for (const std::string& line : lines)
    reported |= line.find("[TCPServer] Server must be stoped before!") != std::string::npos;
  // The text is matched letter for letter as it is logged, so rewording the message means changing
  // this test as well.
  EXPECT_TRUE(reported);
}

TEST(TTCPServer, StopEndsBusyConnectionsQuickly) {
  auto server = StartedServer();
  int port = server->GetListenPort();
  TTestClient a(port), b(port);
  a.Send("1\n");
  b.Send("2\n");
  ASSERT_EQ(a.ReadLine(), "1");
  ASSERT_EQ(b.ReadLine(), "2");
  auto start = Clock::now();
  EXPECT_TRUE(server->Stop());
  // The echo threads look at the stop flag about every 50 ms, so stopping must not take anywhere
  // near their idle time-out of 10 seconds.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(server->ThreadPool().GetBusyCount(), 0);
  EXPECT_TRUE(a.SeesEof(1000));
  EXPECT_TRUE(b.SeesEof(1000));
  // Read without waiting: by the time Stop returns, both threads must have passed DoneConnection.
  EXPECT_EQ(server->Counters().dones, 2);
}

TEST(TTCPServer, StopAllShutsDownConnectionsThatIgnoreTheStopFlag) {
  auto server = StartedServer(TEchoMode::Stubborn);
  TTestClient client(server->GetListenPort());
  // A Stubborn thread sends no reply, so the handled counter is the sign that the connection has
  // reached it.
  ASSERT_TRUE(WaitUntil([&] { return server->Counters().handled == 1; }));
  auto start = Clock::now();
  // False tells that the threads did not end by themselves within 500 ms. Their sockets are then
  // shut down, which ends a receive that could have lasted a minute.
  EXPECT_FALSE(server->ThreadPool().StopAll(500));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(client.SeesEof(1000));
  EXPECT_EQ(server->ThreadPool().GetBusyCount(), 0);
  EXPECT_EQ(server->Counters().dones, 1);
  // StopAll emptied the pool but left the server active, so Stop still has something to stop and
  // answers true.
  EXPECT_TRUE(server->Stop());
}

TEST(TThreadPool, ReleasingAThreadThatIsNotFinishedIsRefused) {
  auto server = StartedServer();
  // Taken straight from the pool without a connection, so the thread counts as in use and its
  // state changes only through the calls below.
  TBlockSocketServerThrd* thread = server->ThreadPool().GetThread();
  ASSERT_NE(thread, nullptr);
  struct Case {
    const char* name;
    TBlockSocketServerThrd* thread;
    const char* message;
  };
  // Both messages name a count of 1: a refused release must leave the thread in use, also after
  // the first case.
  const Case cases[] = {
      {"stop flag clear", thread, "Unexpected thread status. Thread in use count: 1."},
      {"no thread", nullptr, "Unexpected thread status. Thread in use count: 1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      server->ThreadPool().ReleaseThread(c.thread);
      ADD_FAILURE() << "released";
    } catch (const EServerException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Marks the thread as finished, the condition under which ReleaseThread takes it back and moves
  // it from busy to idle.
  thread->SetStopped();
  server->ThreadPool().ReleaseThread(thread);
  EXPECT_EQ(server->ThreadPool().GetIdleCount(), 1);
  EXPECT_EQ(server->ThreadPool().GetBusyCount(), 0);
  EXPECT_TRUE(server->Stop());
}

TEST(SslKeyPasswordCallback, CutsThePasswordToTheBuffer) {
  TEchoServer server;
  server.SetKeyPassword("0123456789");
  struct Case {
    const char* name;
    int size;
    void* userData;
    const char* expected;
  };
  // The size includes the terminating NUL. The ten characters just fit into 11, while a size of 8
  // leaves room for seven; the returned length leaves the NUL out.
  const Case cases[] = {
      {"fits", 64, &server, "0123456789"},
      {"exactly one short", 11, &server, "0123456789"},
      {"cut to size minus one", 8, &server, "0123456"},
      {"no server", 64, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with 'X' so that a missing terminator shows up as extra characters and does not pass
    // by chance on zeroed memory.
    std::vector<char> buffer(static_cast<std::size_t>(c.size), 'X');
    int length = SslKeyPasswordCallback(buffer.data(), c.size, 0, c.userData);
    EXPECT_EQ(length, static_cast<int>(std::strlen(c.expected)));
    EXPECT_STREQ(buffer.data(), c.expected);
  }
}

}  // namespace

/*
 * Starts a TLS echo server on a loopback port and checks which set-ups may start and which clients
 * get as far as the echo. The table-driven tests build a fresh server for each row, set names and
 * files before Start, then ask for the port and ping it. An answer of "ping" means the handshake
 * and the protocol both ran, and an empty one means the client was turned away. The server's
 * counters back this up from the inside: handled counts connections that reached the protocol,
 * dones those that are over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "NetTestSupport.h"
#include "net/TCPServer.h"
#include "support/WaitUntil.h"

namespace {

using nettest::TEchoServer;
using nettest::TlsPing;
using nettest::TTestClient;
using nettest::TTlsClientOptions;
using nettest::TTlsMaterial;
using testsupport::WaitUntil;
using Clock = std::chrono::steady_clock;

std::string F(const std::string& name) { return TTlsMaterial::Get().File(name); }

// A TLS echo listener on the server certificate of CA 1.
void ConfigureTls(TEchoServer& server) {
  server.SetBindAddress("127.0.0.1");
  // Port 0 lets the system pick a free port, so the real number is known only after Start, through
  // GetListenPort.
  server.SetPort("0");
  server.SetCertificateFile(F("server.pem"));
  server.SetKeyFile(F("server.key"));
  server.SetKeyPassword("secret");
}

TEST(TTCPServerTls, ClientCertificatesAreCheckedOnlyWithACA) {
  struct Case {
    const char* name;
    std::string caFile;
    std::string caPath;
    std::string clientCert;  // base name, or empty for none
    bool served;
  };
  // With a CA set, a client certificate is checked if one is sent but not demanded: no certificate
  // is served, one of another CA is not. Without a CA even client2 is served.
  const Case cases[] = {
      {"no CA, no client certificate", "", "", "", true},
      {"no CA, certificate of another CA ignored", "", "", "client2", true},
      {"CA file, no client certificate", F("ca1.pem"), "", "", true},
      {"CA file, certificate of that CA", F("ca1.pem"), "", "client1", true},
      {"CA file, certificate of another CA", F("ca1.pem"), "", "client2", false},
      {"CA folder, certificate of that CA", "", TTlsMaterial::Get().File("capath"), "client1", true},
      {"CA folder, certificate of another CA", "", TTlsMaterial::Get().File("capath"), "client2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TEchoServer server;
    ConfigureTls(server);
    // Both setters run in each row, so the rows without a CA also show that an empty name counts
    // as none set.
    server.SetCAFile(c.caFile);
    server.SetCAPath(c.caPath);
    ASSERT_TRUE(server.Start());
    TTlsClientOptions options;
    if (!c.clientCert.empty()) {
      options.certificate = F(c.clientCert + ".pem");
      options.key = F(c.clientCert + ".key");
    }
    // In TLS 1.3 a client can finish its side of the handshake before the server rejects its
    // certificate, so the echoed line is the proof of service, not the connection.
    EXPECT_EQ(TlsPing(server.GetListenPort(), options), c.served ? "ping" : "");
    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(server.Counters().handled, c.served ? 1 : 0);
  }
}

TEST(TTCPServerTls, DiffieHellmanParametersEnableDheSuites) {
  struct Case {
    const char* name;
    std::string dhFile;
    bool served;
  };
  // A file that exists but holds no parameters costs only the DHE suites. A file that cannot be
  // found stops the start, as the next test shows.
  const Case cases[] = {
      {"with parameters", F("dh.pem"), true},
      {"without parameters", "", false},
      {"file without a parameter block is skipped", F("ca1.pem"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TEchoServer server;
    ConfigureTls(server);
    server.SetDHFile(c.dhFile);
    ASSERT_TRUE(server.Start());
    TTlsClientOptions dheOnly;
    dheOnly.dheOnly = true;
    EXPECT_EQ(TlsPing(server.GetListenPort(), dheOnly), c.served ? "ping" : "");
    // An ordinary client is served in each row, so a failed DHE ping is down to the suites and not
    // to a broken listener.
    EXPECT_EQ(TlsPing(server.GetListenPort()), "ping");
    EXPECT_TRUE(server.Stop());
  }
}

TEST(TTCPServerTls, KeyAndCertificateFailuresStopTheStart) {
  struct Case {
    const char* name;
    std::string certificate, key, password, caFile, dhFile;
    // Null where the text is not fixed; the message must then at least name the file, none.pem.
    const char* message;
  };
  const Case cases[] = {
      {"wrong key password", F("server.pem"), F("server.key"), "wrong", "", "", "SslCtxUsePrivateKeyFile"},
      {"key of another certificate", F("server.pem"), F("other.key"), "", "", "",
       "Private key does not match the certificate public key"},
      {"missing certificate", F("none.pem"), F("server.key"), "secret", "", "",
       "SslCtxUseCertificateChainFile"},
      {"missing CA file", F("server.pem"), F("server.key"), "secret", F("none.pem"), "",
       "SslCtxLoadVerifyLocations"},
      {"missing DH file", F("server.pem"), F("server.key"), "secret", "", F("none.pem"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TEchoServer server;
    server.SetBindAddress("127.0.0.1");
    server.SetPort("0");
    server.SetCertificateFile(c.certificate);
    server.SetKeyFile(c.key);
    server.SetKeyPassword(c.password);
    server.SetCAFile(c.caFile);
    server.SetDHFile(c.dhFile);
    try {
      server.Start();
      // Start has to raise: a return of false would land here as well. The failure is not fatal,
      // so the check of GetActive still runs.
      ADD_FAILURE() << "started";
    } catch (const EServerException& e) {
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      } else {
        EXPECT_NE(std::string(e.what()).find("none.pem"), std::string::npos) << e.what();
      }
    }
    EXPECT_FALSE(server.GetActive());
  }
}

// Asking for TLS and then finding no file must not leave a plain listener:
// an empty name switches TLS on like any other, and the start refuses the
// listener before it binds.
TEST(TTCPServerTls, TlsAskedForWithoutItsFilesNeverStartsPlain) {
  struct Case {
    const char* name;
    // A function and not a set of values, because each row must call only the setters it names: a
    // further call could switch TLS on by itself and hide a setter that does not.
    std::function<void(TEchoServer&)> configure;
    const char* message;
  };
  const Case cases[] = {
      {"empty certificate name",
       [](TEchoServer& s) {
         s.SetKeyFile(F("server.key"));
         s.SetCertificateFile("");
       },
       "TLS is on, but no certificate file is set."},
      {"empty key name",
       [](TEchoServer& s) {
         s.SetKeyFile("");
         s.SetCertificateFile(F("server.pem"));
       },
       "TLS is on, but no private key file is set."},
      {"both names empty",
       [](TEchoServer& s) {
         // With both names empty the message speaks of the certificate, so that name is checked
         // before the one of the key.
         s.SetKeyFile("");
         s.SetCertificateFile("");
       },
       "TLS is on, but no certificate file is set."},
      {"only the key password", [](TEchoServer& s) { s.SetKeyPassword(""); },
       "TLS is on, but no certificate file is set."},
      {"TLS switched on alone", [](TEchoServer& s) { s.SetUseSSL(true); },
       "TLS is on, but no certificate file is set."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TEchoServer server;
    server.SetBindAddress("127.0.0.1");
    server.SetPort("0");
    c.configure(server);
    // Read before Start, so it is the setter that switched TLS on and not the start.
    EXPECT_TRUE(server.GetUseSSL());
    try {
      server.Start();
      ADD_FAILURE() << "started";
    } catch (const EServerException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(server.GetActive());
    // Port 0 after the refusal shows that no socket was left listening.
    EXPECT_EQ(server.GetListenPort(), 0);
  }

  // An empty name on a running plain listener would switch it to TLS: refused.
  TEchoServer running;
  running.SetBindAddress("127.0.0.1");
  running.SetPort("0");
  ASSERT_TRUE(running.Start());
  EXPECT_THROW(running.SetCertificateFile(""), EServerException);
  EXPECT_THROW(running.SetKeyFile(""), EServerException);
  // A refused setter must leave the mode as it was, not raise after having changed it.
  EXPECT_FALSE(running.GetUseSSL());
  EXPECT_TRUE(running.Stop());
}

// A listener whose TLS set-up answered without making a context.
class TContextlessTlsServer : public TEchoServer {
 public:
  // Start takes true as success and opens the listener, so the lack of a context matters only once
  // a connection comes in.
  bool InitSSLContext() override { return true; }
};

TEST(TTCPServerTls, ATlsListenerWithoutAContextClosesConnectionsUnserved) {
  TContextlessTlsServer server;
  ConfigureTls(server);
  ASSERT_TRUE(server.Start());
  const int port = server.GetListenPort();
  TTestClient plain(port);
  // A complete line that a plain echo would answer: the empty read that follows proves there is no
  // fall-back to clear text.
  plain.Send("ping\n");
  EXPECT_EQ(plain.ReadLine(3000), "");
  EXPECT_TRUE(plain.SeesEof(3000));
  // The client can see the close before the server has counted the connection, hence the wait.
  // Once dones is 1, a handled count of 0 is final.
  ASSERT_TRUE(WaitUntil([&] { return server.Counters().dones == 1; }));
  EXPECT_EQ(server.Counters().handled, 0);
  EXPECT_TRUE(server.Stop());
}

TEST(TTCPServerTls, FailedOrSilentHandshakesNeverReachTheProtocol) {
  TEchoServer server;
  ConfigureTls(server);
  // In milliseconds; short, so that the silent client below is dropped soon.
  server.SetThreadTimeout(300);
  ASSERT_TRUE(server.Start());
  int port = server.GetListenPort();

  TTestClient silent(port);
  auto start = Clock::now();
  EXPECT_TRUE(silent.SeesEof(3000));
  // The clock starts after the connection was made, so slightly less than 300 ms may be measured;
  // 250 leaves room for that and still rules out an immediate close.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));

  TTestClient plain(port);
  // These bytes are no TLS record, so this handshake fails on its content and not on the time-out.
  plain.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(plain.SeesEof(3000));

  ASSERT_TRUE(WaitUntil([&] { return server.Counters().dones == 2; }));
  EXPECT_EQ(server.Counters().handled, 0);
  // The listener must still serve a proper client after the two failures, and only this one adds
  // to handled.
  EXPECT_EQ(TlsPing(port), "ping");
  EXPECT_EQ(server.Counters().handled, 1);
  EXPECT_TRUE(server.Stop());
}

TEST(TTCPServerTls, StopDoesNotWaitForClientsInTheHandshake) {
  TEchoServer server;
  ConfigureTls(server);  // default thread time-out of 10 s
  ASSERT_TRUE(server.Start());
  int port = server.GetListenPort();
  TTestClient silent(port);
  ASSERT_EQ(TlsPing(port), "ping");
  // The silent client connected before the ping. Once the thread of the ping is free again, the
  // one still busy is held by the silent handshake, which is the state Stop has to cope with.
  ASSERT_TRUE(WaitUntil([&] { return server.ThreadPool().GetBusyCount() == 1; }));
  auto start = Clock::now();
  EXPECT_TRUE(server.Stop());
  // Far below the 10 s time-out, so Stop must have broken off the handshake instead of sitting it
  // out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // Read without waiting: when Stop returns, the threads have already finished.
  EXPECT_EQ(server.ThreadPool().GetBusyCount(), 0);
  EXPECT_TRUE(silent.SeesEof(1000));
}

}  // namespace

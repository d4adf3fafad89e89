#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "net/TCPServer.h"
#include "support/TempDir.h"

namespace nettest {

/// What the test listener's connection threads do.
enum class TEchoMode {
  Echo,      ///< echo lines, end on the stop flag or after the thread time-out idle
  Stubborn,  ///< wait for one line for a minute, ignoring the stop flag
};

struct TEchoCounters {
  std::atomic<int> inits{0};
  std::atomic<int> handled{0};
  std::atomic<int> dones{0};
  /// DoneConnection calls that still found a context attached.
  std::atomic<int> donesWithContext{0};
  /// Contexts destroyed.
  std::atomic<int> contextsDestroyed{0};
};

/// A listener that echoes each line. The line "who" answers
/// "<thread index> <remote IP> <time-out>"; "set TAG" attaches a context
/// holding TAG to the connection and answers "ok"; "get" answers the
/// attached context's TAG, or "none".
class TEchoServer : public TTCPServer {
 public:
  explicit TEchoServer(TEchoMode mode = TEchoMode::Echo) : mode_(mode) {}
  ~TEchoServer() override;
  std::unique_ptr<TBlockSocketServerThrd> GetServerThread(int index) override;
  TEchoCounters& Counters() { return counters_; }

 private:
  TEchoMode mode_;
  TEchoCounters counters_;
};

/// A blocking loopback client on plain POSIX sockets.
class TTestClient {
 public:
  explicit TTestClient(int port);
  ~TTestClient();
  bool Connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  /// One line without its LF; empty when the connection ended or nothing
  /// came within the time-out.
  std::string ReadLine(int timeoutMs = 5000);
  /// True when the server closes the connection within the time-out.
  bool SeesEof(int timeoutMs = 5000);
  void Close();

 private:
  int fd_ = -1;
};

/// TLS files made with the openssl tool once per test binary: two CAs, a
/// server certificate from CA 1 with a password-protected key ("secret"),
/// a key of no certificate, a client certificate from each CA, DH parameters
/// and a hashed CA folder holding CA 1.
class TTlsMaterial {
 public:
  static const TTlsMaterial& Get();
  std::string File(const std::string& name) const { return dir_.Path() + name; }
  const std::string& Dir() const { return dir_.Path(); }

 private:
  TTlsMaterial();
  testsupport::TTempDir dir_;
};

struct TTlsClientOptions {
  std::string certificate;  ///< client certificate file, or empty
  std::string key;          ///< its key file
  bool dheOnly = false;     ///< TLS 1.2 with a DHE cipher suite only
};

/// Connects with TLS, sends "ping\n" and answers the echoed line, or empty
/// when the handshake or the exchange failed.
std::string TlsPing(int port, const TTlsClientOptions& options = {});

}  // namespace nettest

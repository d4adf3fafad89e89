#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace webtest {

/// An answer as the test client read it.
struct THttpAnswer {
  std::string statusLine;
  /// Header lines as sent ("Content-type: text/plain"), in order, joined
  /// with "\n"; lookups go through Header().
  std::string headerText;
  std::string body;
  bool complete = false;  ///< a whole answer arrived

  /// The value of the first header of that name (any case), or "".
  std::string Header(const std::string& name) const;
};

/// A blocking loopback client on a plain socket that sends raw bytes and
/// reads answers by their Content-length or their chunks.
class THttpTestClient {
 public:
  /// `noDelay` false leaves Nagle's algorithm on, as some clients do.
  explicit THttpTestClient(int port, bool noDelay = true);
  ~THttpTestClient();
  THttpTestClient(const THttpTestClient&) = delete;
  THttpTestClient& operator=(const THttpTestClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  /// False when the bytes could not all be sent.
  bool Send(const std::string& bytes);
  /// One answer; `complete` false when the connection ended or nothing
  /// came within the time-out. `headOnly` reads no body (for HEAD).
  THttpAnswer Read(int timeoutMs = 10000, bool headOnly = false);
  /// True when the server closes the connection within the time-out.
  bool SeesEof(int timeoutMs = 5000);

 private:
  bool Fill(int timeoutMs);

  int fd_ = -1;
  std::string pending_;
};

/// Clients that each send the first `burst` bytes of `request` at once,
/// then the rest one byte a second (and then "x" forever), and connect
/// again as soon as the server closes them, as a slow-request attack does.
/// The bytes go out on a thread of their own, at its ticks of a second.
class TSlowClients {
 public:
  TSlowClients(int port, int count, std::string request, std::size_t burst = 0);
  ~TSlowClients();
  TSlowClients(const TSlowClients&) = delete;
  TSlowClients& operator=(const TSlowClients&) = delete;
  /// Connections made so far, the new ones after a close included.
  int Connected() const { return connected_.load(); }

 private:
  int Connect();
  void Run();

  int port_;
  std::string request_;
  std::size_t burst_;
  std::vector<int> fds_;
  std::vector<std::size_t> progress_;  // bytes of the request each connection sent
  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0};
  std::thread thread_;
};

/// Sends one request on a new connection and reads its answer.
THttpAnswer Exchange(int port, const std::string& request, int timeoutMs = 10000);

/// The bytes of a gzip body (at most 1 MiB); a failure to unpack fails the
/// calling test.
std::string Gunzip(const std::string& packed);

}  // namespace webtest

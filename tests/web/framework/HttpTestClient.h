#pragma once

#include <map>
#include <string>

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

/// Sends one request on a new connection and reads its answer.
THttpAnswer Exchange(int port, const std::string& request, int timeoutMs = 10000);

/// The bytes of a gzip body (at most 1 MiB); a failure to unpack fails the
/// calling test.
std::string Gunzip(const std::string& packed);

}  // namespace webtest

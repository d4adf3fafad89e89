#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class TTCPBlockSocket;

/// Sends one MLLP-framed message over plain TCP and receives one framed
/// reply: connect, SendMessage, free (or Connect again). Small writes go
/// out at once (no Nagle delay). One thread uses a client at a time;
/// nothing raises but allocation.
class TMLLPClient {
 public:
  /// Longest reply read; a longer one fails the send.
  static constexpr std::size_t kMaxReplySize = std::size_t{1} << 20;

  /// Bind address "0.0.0.0", receive time-out 60000 ms; host and port unset.
  TMLLPClient();
  /// Closes the connection.
  virtual ~TMLLPClient();
  TMLLPClient(const TMLLPClient&) = delete;
  TMLLPClient& operator=(const TMLLPClient&) = delete;

  void SetBindAddress(const std::string& value) { bindAddress_ = value; }
  const std::string& GetBindAddress() const { return bindAddress_; }
  void SetHost(const std::string& value) { host_ = value; }
  const std::string& GetHost() const { return host_; }
  void SetPort(const std::string& value) { port_ = value; }
  const std::string& GetPort() const { return port_; }
  /// Bounds connecting and waiting for the whole reply, in milliseconds.
  void SetTimeout(int milliseconds) { timeout_ = milliseconds; }
  int GetTimeout() const { return timeout_; }

  /// Closes any earlier connection, connects from the bind address (any
  /// local port) to host and port and discards what the partner may have
  /// sent already. False when the connection failed.
  bool Connect();
  /// Sends VT, the text, FS, CR in one write and waits for a reply ended
  /// by FS CR. True, with the reply without its start and end blocks, when
  /// one beginning with VT arrived in time; false otherwise (a reply longer
  /// than kMaxReplySize included).
  virtual bool SendMessage(std::string_view message, std::string& reply);

 private:
  std::string bindAddress_ = "0.0.0.0";
  std::string host_;
  std::string port_;
  int timeout_ = 60000;
  std::unique_ptr<TTCPBlockSocket> socket_;
};

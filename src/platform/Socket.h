#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

class TStream;

/// Error codes of the socket layer that callers compare. Other failures carry
/// the system's errno value; every code comes with a text (GetLastErrorDesc).
inline constexpr int kSocketTimeout = 10060;   ///< nothing arrived within the time-out
inline constexpr int kSocketClosed = 10054;    ///< the partner closed or reset the connection
inline constexpr int kSocketTlsError = 10091;  ///< the TLS layer failed

/// A blocking TCP socket: listening (bind, listen, accept) and connected
/// (send, receive with time-outs, lines and terminated records). Bytes read
/// past a line or terminator are kept for the next receive.
///
/// One thread uses a socket at a time; only Abort may be called from another
/// thread, and not concurrently with CloseSocket or destruction. Every
/// operation reports failure through GetLastError (0 after success); none
/// throws. Writes never raise SIGPIPE.
///
/// Time-outs are in milliseconds; a negative time-out waits without limit.
class TTCPBlockSocket {
 public:
  static constexpr int kInvalidHandle = -1;

  TTCPBlockSocket();
  /// Closes the socket.
  virtual ~TTCPBlockSocket();
  TTCPBlockSocket(const TTCPBlockSocket&) = delete;
  TTCPBlockSocket& operator=(const TTCPBlockSocket&) = delete;

  // Listening side.
  /// Creates a socket for `address` (empty: any IPv4 address) and binds it to
  /// `port` (number or service name). Options set before apply to it.
  void Bind(const std::string& address, const std::string& port);
  void Listen();
  /// Accepts one pending connection and answers its handle, which the caller
  /// owns (wrap it with SetSocket), or kInvalidHandle.
  int Accept();

  // Connecting side.
  /// Closes any earlier connection and connects to `host` (name or address)
  /// and `port` (number or service name) within the time-out, from
  /// `bindAddress` (empty, "0.0.0.0" or "::": any local address) and any
  /// local port. False, with the last error set, when the name does not
  /// resolve, nobody answers or the time-out passes. Options set before
  /// apply to the new socket.
  bool Connect(const std::string& host, const std::string& port, int timeoutMs,
               const std::string& bindAddress = {});

  // Options; set before Bind they apply to the socket Bind creates.
  void SetLinger(bool enable, int timeoutMs);
  void EnableReuse(bool enable);
  /// Sends small writes at once (no Nagle delay).
  void SetNoDelay(bool enable);
  void SetSendBufferSize(int bytes);
  void SetRecvBufferSize(int bytes);

  /// Takes ownership of a connected handle (from Accept). Fails when the
  /// handle is not a socket.
  void SetSocket(int handle);
  int GetSocket() const { return handle_.load(); }
  /// Closes a raw handle that no socket object owns (one from Accept).
  static void CloseHandle(int handle);
  /// Closes the socket and drops buffered input. Safe to repeat.
  void CloseSocket();
  /// Makes blocked and future receives and sends on this socket fail at once
  /// (the connection is shut down both ways). Callable from another thread.
  void Abort();
  bool IsAborted() const { return aborted_.load(); }

  // Data.
  /// True when data can be read at once or arrives within the time-out.
  bool CanRead(int timeoutMs);
  /// Bytes that can be read without waiting (an estimate under TLS).
  int WaitingData();
  /// Sends the whole buffer; answers the count sent (less after an error).
  int SendBuffer(const void* buffer, int length);
  void SendString(std::string_view text);
  /// Receives up to `length` bytes: what arrives first within the time-out.
  /// Answers the count, 0 after an error.
  int RecvBuffer(void* buffer, int length, int timeoutMs);
  /// Receives exactly `length` bytes, each wait bounded by the time-out.
  /// Answers the count received (less than `length` only after an error).
  int RecvBufferEx(void* buffer, int length, int timeoutMs);
  /// What is available, waiting up to the time-out for the first bytes.
  std::string RecvPacket(int timeoutMs);
  /// One line ended by LF (a CR before it is dropped), without the line end;
  /// empty with kSocketTimeout when no whole line arrives within the time-out.
  std::string RecvString(int timeoutMs);
  /// The bytes before the next `terminator`, which is consumed and not
  /// returned; empty with an error when none arrives within the time-out (the
  /// bytes read so far stay buffered).
  std::string RecvTerminated(int timeoutMs, std::string_view terminator);
  /// Receives exactly `size` bytes and writes them at the stream's position.
  void RecvStreamSize(TStream& stream, int timeoutMs, std::int64_t size);
  /// Discards buffered input and whatever input is waiting now.
  void Purge();

  int GetLastError() const { return lastError_; }
  const std::string& GetLastErrorDesc() const { return lastErrorDesc_; }

  std::string GetRemoteSinIP() const;
  int GetRemoteSinPort() const;
  std::string GetLocalSinIP() const;
  int GetLocalSinPort() const;

 protected:
  /// Transport primitives; a TLS layer replaces them. RawSend answers the
  /// count sent or -1; RawRecv answers the count (> 0), 0 when the partner
  /// closed, or -1; both set the last error on failure.
  virtual int RawSend(const char* buffer, int length);
  virtual int RawRecv(char* buffer, int length, int timeoutMs);
  /// Bytes the transport holds decoded in memory (0 for plain TCP).
  virtual int RawBuffered() { return 0; }

  void ResetLastError() { SetLastError(0, {}); }
  void SetLastError(int code, std::string desc);
  /// Sets the last error from errno (or `code`, an errno value).
  void SetSystemError(int code);
  /// Waits until the handle is readable (or writable); false on time-out
  /// (kSocketTimeout) or abort.
  bool WaitHandle(bool forWrite, int timeoutMs);

 private:
  void ApplyOptions();
  int BufferedCount() const { return static_cast<int>(buffer_.size() - bufferStart_); }
  /// Reads once from the transport into the read-ahead buffer.
  bool FillBuffer(int timeoutMs);
  std::string TakeBuffered(std::size_t count, std::size_t skip);

  std::atomic<int> handle_{kInvalidHandle};
  std::atomic<bool> aborted_{false};
  std::string buffer_;  // read-ahead bytes from bufferStart_ on
  std::size_t bufferStart_ = 0;
  int lastError_ = 0;
  std::string lastErrorDesc_;
  bool linger_ = false;
  int lingerMs_ = 0;
  bool lingerSet_ = false;
  bool reuse_ = false;
};

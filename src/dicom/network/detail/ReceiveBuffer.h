#pragma once

#include <cstddef>
#include <memory>

class TStream;
class TTCPBlockSocket;

namespace dul::detail {

/// Read-ahead between a connection socket and the PDU reader. One receive
/// takes whatever the connection holds, up to the capacity, so a stream of
/// PDUs costs about one system call per capacity's worth of bytes instead of
/// a wait and a read for every header and every body. The block is made at
/// the first fill and kept, so that a thread's connections reuse it.
///
/// Waits are those of the socket's RecvBuffer; failures leave the reason in
/// the socket's last error. One thread uses a buffer at a time.
class TReceiveBuffer {
 public:
  static constexpr std::size_t kDefaultCapacity = 256 * 1024;

  explicit TReceiveBuffer(std::size_t capacity = kDefaultCapacity);
  ~TReceiveBuffer();
  TReceiveBuffer(const TReceiveBuffer&) = delete;
  TReceiveBuffer& operator=(const TReceiveBuffer&) = delete;

  /// Drops what is buffered (the bytes of a connection that ended).
  void Reset() { start_ = end_ = 0; }
  /// Bytes received and not yet taken.
  std::size_t Buffered() const { return end_ - start_; }
  /// True when no more bytes fit until some are taken.
  bool Full() const { return start_ == 0 && end_ == capacity_; }
  /// Copies up to `count` buffered bytes without taking them; answers how
  /// many.
  std::size_t Peek(void* target, std::size_t count) const;

  /// One receive into the free space, waiting up to `timeoutMs` for the
  /// first bytes; answers the count, 0 on a time-out, a close or an error.
  std::size_t Fill(TTCPBlockSocket& socket, int timeoutMs);
  /// Takes exactly `count` bytes, receiving as needed with every wait
  /// bounded by `timeoutMs`; false when the socket failed first (the bytes
  /// taken so far are gone).
  bool Read(TTCPBlockSocket& socket, void* target, std::size_t count, int timeoutMs);
  /// Like Read, appending the bytes at the stream's position.
  bool ReadInto(TTCPBlockSocket& socket, TStream& target, std::size_t count, int timeoutMs);

 private:
  /// Up to `count` buffered bytes: their start, and how many.
  const unsigned char* Take(std::size_t count, std::size_t& taken);

  std::size_t capacity_;
  std::unique_ptr<unsigned char[]> data_;
  std::size_t start_ = 0;  // first byte not yet taken
  std::size_t end_ = 0;    // end of the received bytes
};

}  // namespace dul::detail

/*
 * Bytes received from a socket wait in one block between a start and an end offset until they are
 * taken. Read and ReadInto empty what is buffered first and call Fill only when nothing is left,
 * looping until the requested count is reached. A count larger than the capacity is therefore
 * served in several rounds.
 */
#include "dicom/network/detail/ReceiveBuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/Socket.h"
#include "platform/Stream.h"

namespace dul::detail {

// The upper bound keeps the free space within the int that RecvBuffer takes; the lower one leaves
// room for at least one byte.
TReceiveBuffer::TReceiveBuffer(std::size_t capacity)
    : capacity_(std::clamp<std::size_t>(capacity, 1, INT_MAX)) {}

TReceiveBuffer::~TReceiveBuffer() = default;

std::size_t TReceiveBuffer::Fill(TTCPBlockSocket& socket, int timeoutMs) {
  // Not zero-filled: every byte is received before it is read.
  if (!data_) data_ = std::make_unique_for_overwrite<unsigned char[]>(capacity_);
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ > 0) {
    // Callers fill only once they have taken everything, so this moves at
    // most a few bytes; it keeps the whole capacity free for the receive.
    std::memmove(data_.get(), data_.get() + start_, end_ - start_);
    // With 10 bytes of capacity, start 7 and end 10, the three waiting bytes move to the front,
    // end becomes 3 and 7 bytes are free.
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == capacity_) return 0;
  int received = socket.RecvBuffer(data_.get() + end_, static_cast<int>(capacity_ - end_), timeoutMs);
  if (received <= 0) return 0;
  end_ += static_cast<std::size_t>(received);
  return static_cast<std::size_t>(received);
}

// The pointer leads into the block itself, so the bytes must be used before the next Fill, which
// may move or overwrite them.
const unsigned char* TReceiveBuffer::Take(std::size_t count, std::size_t& taken) {
  taken = std::min(count, Buffered());
  const unsigned char* from = data_.get() + start_;
  start_ += taken;
  return from;
}

std::size_t TReceiveBuffer::Peek(void* target, std::size_t count) const {
  const std::size_t copied = std::min(count, Buffered());
  // Before the first fill there is no block; the test keeps memcpy from being given a null source.
  if (copied > 0) std::memcpy(target, data_.get() + start_, copied);
  return copied;
}

bool TReceiveBuffer::Read(TTCPBlockSocket& socket, void* target, std::size_t count, int timeoutMs) {
  auto* out = static_cast<unsigned char*>(target);
  while (count > 0) {
    if (Buffered() == 0 && Fill(socket, timeoutMs) == 0) return false;
    std::size_t taken = 0;
    const unsigned char* from = Take(count, taken);
    std::memcpy(out, from, taken);
    out += taken;
    count -= taken;
  }
  return true;
}

bool TReceiveBuffer::ReadInto(TTCPBlockSocket& socket, TStream& target, std::size_t count, int timeoutMs) {
  while (count > 0) {
    if (Buffered() == 0 && Fill(socket, timeoutMs) == 0) return false;
    std::size_t taken = 0;
    const unsigned char* from = Take(count, taken);
    target.WriteBuffer(from, taken);
    count -= taken;
  }
  return true;
}

}  // namespace dul::detail

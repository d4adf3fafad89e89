#pragma once

#include <chrono>

namespace platform::detail {

/// Milliseconds left until `deadline`, or -1 ("no limit") for a time-out
/// that was negative.
class TDeadline {
 public:
  explicit TDeadline(int timeoutMs);
  bool Unlimited() const { return unlimited_; }
  /// Milliseconds left, at least 0; -1 when unlimited.
  int Remaining() const;
  bool Expired() const { return !unlimited_ && Remaining() == 0; }

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point end_;
};

/// Result of WaitSocket.
enum class TWaitResult { Ready, TimedOut, Failed };

/// Waits until `handle` is readable (or writable), the connection broke, or
/// the time-out passed; a broken or shut-down connection counts as ready so
/// that the next read or write reports why. Restarts after signals.
TWaitResult WaitSocket(int handle, bool forWrite, int timeoutMs);

}  // namespace platform::detail

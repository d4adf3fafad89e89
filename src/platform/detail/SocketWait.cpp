/*
 * Waits for one descriptor with poll against an end time fixed at the start on the steady clock,
 * so neither signals nor changes of the system time stretch the wait.
 */
#include "platform/detail/SocketWait.h"

#include <poll.h>

#include <cerrno>

namespace platform::detail {

TDeadline::TDeadline(int timeoutMs)
    : unlimited_(timeoutMs < 0),
      end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs)) {}

int TDeadline::Remaining() const {
  // poll also reads a negative time-out as no limit, so the result can be passed on directly.
  if (unlimited_) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
  // Part of a millisecond is cut off: with 0.6 ms left this answers 0 and Expired is true.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

TWaitResult WaitSocket(int handle, bool forWrite, int timeoutMs) {
  TDeadline deadline(timeoutMs);
  for (;;) {
    pollfd pfd{handle, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int rc = ::poll(&pfd, 1, deadline.Remaining());
    if (rc > 0) return TWaitResult::Ready;
    if (rc == 0) return TWaitResult::TimedOut;
    if (errno != EINTR) return TWaitResult::Failed;
    if (deadline.Expired()) return TWaitResult::TimedOut;
  }
}

}  // namespace platform::detail

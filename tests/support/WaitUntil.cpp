/*
 * Polls a condition at a fixed step until it holds or a steady-clock deadline passes, so changes
 * to the system time do not matter.
 */
#include "support/WaitUntil.h"

#include <thread>

namespace testsupport {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The last look counts a state reached just before the deadline.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testsupport

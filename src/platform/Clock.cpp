/*
 * Supplies the process-wide TClock, which reads std::chrono::steady_clock and is built on first
 * use.
 */
#include "platform/Clock.h"

namespace {

class TSteadyClock : public TClock {
 public:
  TTimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const TClock& SteadyClock() {
  static const TSteadyClock clock;
  return clock;
}

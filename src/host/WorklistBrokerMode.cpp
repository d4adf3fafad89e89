/*
 * Keeps one process-wide flag, off until set; the release store pairs with the acquire load.
 */
#include "WorklistBrokerMode.h"

#include <atomic>

namespace {
std::atomic<bool> gWorklistBrokerMode{false};
}

bool WorklistBrokerMode() { return gWorklistBrokerMode.load(std::memory_order_acquire); }

void SetWorklistBrokerMode(bool on) { gWorklistBrokerMode.store(on, std::memory_order_release); }

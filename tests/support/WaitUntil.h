#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

/// Polls `done` every few milliseconds until it holds or `limit` passes and
/// answers its last value. For a state another thread or process reaches
/// and the test cannot be told about. The limit only bounds how long a
/// broken run takes: a loaded machine makes a test slower, never red.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace testsupport

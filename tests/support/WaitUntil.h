#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

/// The poll step of a condition that starts a program (curl, findscu,
/// isql-fb) or reads a growing file: each look costs a process or a whole
/// read, so looking every few milliseconds keeps a core busy for nothing.
inline constexpr std::chrono::milliseconds kProgramPoll{200};

/// Polls `done` every `every` (a few milliseconds unless told) until it
/// holds or `limit` passes and answers its last value. For a state another
/// thread or process reaches and the test cannot be told about. The limit
/// only bounds how long a broken run takes: a loaded machine makes a test
/// slower, never red.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
               std::chrono::milliseconds every = std::chrono::milliseconds(5));

}  // namespace testsupport

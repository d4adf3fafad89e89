#pragma once
// The log lines of the web jobs. The jobs also run in tests that create no
// process log; there their lines are dropped.

#include <exception>
#include <string>
#include <string_view>

#include "host/Log.h"

namespace webpacs::detail {

/// Writes the tag and the text to the process log when there is one.
inline void LogJobLine(TEventType type, std::string_view tag, std::string_view text) {
  try {
    std::string line(tag);
    line += text;
    GlobalLog().Log(type, line);
  } catch (const std::exception&) {
    // No process log (tests without one).
  }
}

}  // namespace webpacs::detail

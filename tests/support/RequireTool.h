#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testsupport {

/// Whether the tests run on CI (the variable CI is set and not empty),
/// where scripts/setup has installed every program a test calls.
inline bool OnCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

/// Records that a program or package the test needs is missing (`what`
/// names it): a skip on a developer's machine, a failure on CI, where a
/// missing peer means the setup is broken and a skip would hide it.
inline void ToolMissing(const std::string& what) {
  if (OnCI()) {
    GTEST_FAIL() << what << " (CI is set: scripts/setup installs it)";
  } else {
    GTEST_SKIP() << what;
  }
}

}  // namespace testsupport

/// Ends the test (or its SetUp) through testsupport::ToolMissing. Usable
/// after a bare `if`.
#define VR_TOOL_MISSING(what) return ::testsupport::ToolMissing(what)

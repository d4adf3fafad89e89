#pragma once

#include <string>

namespace testsupport {

/// Exit status (-1 when the command could not run or was killed) and
/// output of a shell command.
struct TRun {
  int status = -1;
  std::string output;
};

/// Runs a shell command with its standard error folded into the output.
/// Time limits are the caller's (`timeout` in the command).
TRun Shell(const std::string& command);

}  // namespace testsupport

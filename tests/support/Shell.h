#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"

namespace testsupport {

/// Exit status (-1 when the command could not run or was killed) and
/// output of a shell command.
struct TRun {
  int status = -1;
  std::string output;
};

/// Runs a shell command with its standard error folded into the output.
/// Time limits are the caller's (`timeout` in the command).
/// The shell gets none of the test's descriptors.
TRun Shell(const std::string& command);

/// A program started in the background for a test: standard output in
/// `outputFile`, standard error in `errorsFile` (joined to the output when
/// empty), `environment` ("NAME=value") on top of the test's own. No
/// descriptor of the test (its open databases above all) reaches it. The
/// object ends it (SIGTERM to its group, then SIGKILL) when it goes. Throws
/// EOSError when it cannot start.
std::unique_ptr<TChildProcess> StartProgram(const std::vector<std::string>& argv,
                                            const std::string& outputFile, const std::string& errorsFile = {},
                                            const std::vector<std::string>& environment = {});

}  // namespace testsupport

/*
 * Runs child processes for tests: Shell captures the output of a command and reports its exit
 * status, while StartProgram hands back a running child that writes to files.
 */
#include "support/Shell.h"

#include "platform/Exception.h"

namespace testsupport {

TRun Shell(const std::string& command) {
  TRun result;
  TChildOptions options;
  options.output = TChildStream::Capture();
  options.errorsToOutput = true;
  // Dumps of whole data sets pass through here; only a runaway is cut.
  options.captureLimit = std::size_t{256} << 20;
  try {
    const TChildResult run = TChildProcess::Run({"/bin/sh", "-c", command}, options);
    result.status = run.exitCode;
    result.output = run.output;
  } catch (const EOSError& e) {
    // The status keeps its initial -1, which tells a command that could not run from one that
    // failed; the output then holds the reason.
    result.output = e.what();
  }
  return result;
}

std::unique_ptr<TChildProcess> StartProgram(const std::vector<std::string>& argv,
                                            const std::string& outputFile, const std::string& errorsFile,
                                            const std::vector<std::string>& environment) {
  TChildOptions options;
  options.output = TChildStream::File(outputFile);
  // Without a file of their own, errors share the output file.
  if (errorsFile.empty()) {
    options.errorsToOutput = true;
  } else {
    options.errors = TChildStream::File(errorsFile);
  }
  options.environment = environment;
  return std::make_unique<TChildProcess>(argv, std::move(options));
}

}  // namespace testsupport

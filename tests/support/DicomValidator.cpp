/*
 * Runs the external DICOM checkers and a Python writer as child processes and hands their text
 * back to tests. The checks share one path: Run captures output and errors together, and
 * ErrorLines reduces them to a sorted set of lines, which is returned or compared. An empty result
 * therefore means that no line began with "Error". WriteValidObjects judges by exit code instead
 * and passes the text on.
 */
#include "support/DicomValidator.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/ChildProcess.h"
#include "platform/Exception.h"

namespace testsupport {

namespace {

// A program that cannot be started gives text beginning with "Error", so ErrorLines keeps it and
// the failure doesn't pass for a file without errors. The exit code is dropped.
std::string Run(const std::vector<std::string>& argv) {
  TChildOptions options;
  options.output = TChildStream::Capture();
  options.errorsToOutput = true;
  try {
    return TChildProcess::Run(argv, options).output;
  } catch (const EOSError& e) {
    return std::string("Error - cannot run ") + argv.front() + ": " + e.what();
  }
}

// The lines of the validators' output that start with "Error".
std::vector<std::string> ErrorLines(const std::string& output) {
  std::vector<std::string> errors;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("Error")) errors.push_back(line);
  }
  // Sorting puts equal lines side by side, which std::unique needs, and NewIODErrors relies on the
  // order for its binary search.
  std::sort(errors.begin(), errors.end());
  errors.erase(std::unique(errors.begin(), errors.end()), errors.end());
  return errors;
}

}  // namespace

bool HaveDicomValidators() {
  return ::access("/usr/bin/dciodvfy", X_OK) == 0 && ::access("/usr/bin/dcentvfy", X_OK) == 0;
}

std::vector<std::string> IODErrors(const std::string& file) { return ErrorLines(Run({"dciodvfy", file})); }

std::vector<std::string> NewIODErrors(const std::string& input, const std::string& output) {
  const std::vector<std::string> before = IODErrors(input);
  std::vector<std::string> added;
  for (const std::string& line : IODErrors(output)) {
    // Whole lines are compared: with A and B before and B and C after, only C is added.
    if (!std::binary_search(before.begin(), before.end(), line)) added.push_back(line);
  }
  return added;
}

std::vector<std::string> EntityDisagreements(const std::vector<std::string>& files) {
  std::vector<std::string> argv = {"dcentvfy"};
  argv.insert(argv.end(), files.begin(), files.end());
  return ErrorLines(Run(argv));
}

bool WriteValidObjects(const std::string& folder, const std::string& spec, std::string& output) {
  const std::string specFile = folder + "/valid-objects.json";
  // The temporary stream closes at the end of this statement, so the whole spec is written before
  // the child opens it.
  std::ofstream(specFile, std::ios::binary) << spec;
  TChildOptions options;
  options.output = TChildStream::Capture();
  options.errorsToOutput = true;
  try {
    const TChildResult run =
        TChildProcess::Run({"/usr/bin/python3",
                            std::string(VR_SOURCE_DIR) + "/tests/support/valid_objects.py", folder, specFile},
                           options);
    output = run.output;
    return run.exitCode == 0;
  } catch (const EOSError& e) {
    output = e.what();
    return false;
  }
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace testsupport

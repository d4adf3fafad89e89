#pragma once

#include <string>

namespace peertools {

/// Exit status and combined output of a shell command.
struct TRun {
  int status;
  std::string output;
};

/// Runs `command` through the shell, stderr folded into the output.
TRun Shell(const std::string& command);
/// True when every program named (blank-separated) is on the path.
bool HaveTools(const std::string& programs);
/// The text quoted for the shell.
std::string Quote(const std::string& text);

}  // namespace peertools

/*
 * Runs command lines through the shell and returns what they printed together with their exit
 * status; the check for installed programs is itself such a run.
 */
#include "PeerTools.h"

#include <sys/wait.h>

#include <cstdio>

namespace peertools {

TRun Shell(const std::string& command) {
  TRun result{-1, {}};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  const int rc = pclose(pipe);
  // A command ended by a signal has no exit code and gives -1, like a pipe that did not open.
  result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return result;
}

bool HaveTools(const std::string& programs) {
  return Shell("command -v " + programs + " >/dev/null").status == 0;
}

// A single-quoted shell text cannot hold a quote, so each one closes the text, adds an escaped
// quote and opens it again.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace peertools

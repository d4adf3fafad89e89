#pragma once

#include <memory>
#include <string>

#include "platform/ChildProcess.h"

namespace testsupport {

/// A free loopback port (bound once and let go).
int FreePort();
/// True when something accepts connections on the loopback port now.
bool Listening(int port);
/// Waits until something accepts connections on the loopback port.
bool WaitForListener(int port, int seconds = 20);

/// A program run in the background through the shell, its output in a
/// file; ended (SIGTERM to its group, then waited for) when the object
/// goes.
class TBackground {
 public:
  TBackground(const std::string& command, const std::string& outputFile);
  ~TBackground();
  /// Waits until the output holds `text` or the process ended.
  bool WaitForOutput(const std::string& text, int seconds = 20);
  std::string Output() const;

 private:
  std::unique_ptr<TChildProcess> child_;
  std::string outputFile_;
};

}  // namespace testsupport

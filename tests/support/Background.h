#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"

namespace testsupport {

/// A free loopback port (bound once and let go).
int FreePort();
/// True when something accepts connections on the loopback port now.
bool Listening(int port);
/// Waits until something accepts connections on the loopback port.
bool WaitForListener(int port, int seconds = 20);

/// True when a process of the process group `group` (a child of
/// StartProgram leads its own) holds a socket listening on TCP port `port`
/// (any address). Tells our listener, also behind a wrapper such as strace
/// or prlimit, from another program that took the port after the pick.
bool GroupListensOn(pid_t group, int port);
/// True when any process listens on TCP port `port`, without connecting.
bool PortListened(int port);
/// Waits until a process of the group `group` listens on every port of
/// `ports`. False as soon as another program listens on one of them (the
/// group's bind failed), when `running` turns false, or after `limit`.
bool WaitForGroupListening(pid_t group, const std::vector<int>& ports, const std::function<bool()>& running,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));

/// The one way a test starts something that listens on picked ports.
/// `start` starts the listener on the ports `ports` point to and answers
/// whether it listens on all of them (false when a bind failed: a parallel
/// test took a port between the pick and the bind). Ports that are 0 are
/// picked with FreePort first; after a failed start every port is picked
/// anew and `start` runs again, up to `attempts` starts. A port stays the
/// same for as long as starts succeed on it, so a restart keeps it unless
/// it was taken meanwhile. Answers whether a start succeeded.
bool StartListening(const std::vector<int*>& ports, const std::function<bool()>& start, int attempts = 4);

class TBackground;

/// A loopback port that no program can take while the object lives: bound
/// by the test and not listening, so a connection to it is refused, as to a
/// port where nothing listens. For a receiver that must be unreachable, and
/// for one whose port is written (into a row, a configuration) before it
/// may answer: Relay then serves the port without letting it go.
class THeldPort {
 public:
  THeldPort();
  ~THeldPort();
  THeldPort(const THeldPort&) = delete;
  THeldPort& operator=(const THeldPort&) = delete;

  int Port() const { return port_; }
  /// From now on accepts connections on the port and relays each, both
  /// ways, to 127.0.0.1:`target` until either side closes. Once only.
  void Relay(int target);

 private:
  void Accept(std::stop_token stop, int target);

  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;                 // guards pumps_ against the destructor
  std::vector<std::jthread> pumps_;  // one per relayed connection
  std::jthread acceptor_;            // declared last: stopped first
};

/// `command(port)` run in the background (its output in `outputFile`) and
/// started again on another port until the program itself listens on it. `port` is picked when 0 and
/// holds the port listened on; nullptr when no attempt listened.
std::unique_ptr<TBackground> StartListeningPeer(int& port,
                                                const std::function<std::string(int port)>& command,
                                                const std::string& outputFile, int attempts = 4);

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
  bool Running() const { return child_->Running(); }
  /// Sends `signal` to the program's process group (SIGSTOP holds it
  /// where it is, SIGCONT lets it go on).
  void Signal(int signal) { child_->Terminate(signal); }
  /// Waits until the program itself listens on `port`; false when it ended
  /// first or `seconds` passed.
  bool WaitForListening(int port, int seconds = 20);

 private:
  std::unique_ptr<TChildProcess> child_;
  std::string outputFile_;
};

}  // namespace testsupport

#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

/// Where one standard stream of a child goes.
struct TChildStream {
  enum class TKind {
    Inherit,  ///< the parent's own stream
    Null,     ///< /dev/null
    File,     ///< a file: read for stdin, created or truncated for output
    Capture,  ///< a pipe the parent reads into the result (output only)
  };
  TKind kind = TKind::Inherit;
  std::string path;  ///< the file of TKind::File, as the parent sees it

  static TChildStream Inherit() { return {}; }
  static TChildStream Null() { return {TKind::Null, {}}; }
  static TChildStream File(std::string path) { return {TKind::File, std::move(path)}; }
  static TChildStream Capture() { return {TKind::Capture, {}}; }
};

/// How a child is started and how long it may run.
struct TChildOptions {
  TChildStream input = TChildStream::Null();
  TChildStream output = TChildStream::Inherit();
  TChildStream errors = TChildStream::Inherit();
  /// Standard error joins standard output (`errors` is then not used).
  bool errorsToOutput = false;
  /// Bytes kept of each captured stream; the rest is read and dropped so
  /// that the child never blocks on a full pipe.
  std::size_t captureLimit = std::size_t{1} << 20;
  /// The child's working folder; empty keeps the parent's.
  std::string workingFolder;
  /// "NAME=value" entries set on top of the parent's environment.
  std::vector<std::string> environment;
  /// Run time from the start after which Wait() kills the child and its
  /// process group; zero waits without limit.
  std::chrono::milliseconds timeout{0};
};

/// What a child left behind.
struct TChildResult {
  int exitCode = -1;       ///< the exit status, -1 when a signal ended it
  int signal = 0;          ///< the signal that ended it, 0 when it exited
  bool timedOut = false;   ///< killed because the time-out passed
  std::string output;      ///< captured standard output (and errors when joined)
  std::string errors;      ///< captured standard error
  bool truncated = false;  ///< a captured stream was longer than the limit

  bool Succeeded() const { return exitCode == 0 && !timedOut; }
};

/// A program run as a child process: argument list, no shell, and no
/// descriptor of the parent but the three standard streams (an inherited
/// database or socket descriptor would keep files locked and connections
/// open while the child lives). The child leads a process group of its own,
/// so a time-out or Terminate() reaches whatever it started in turn.
///
/// Not thread-safe: one thread starts, waits for and ends a child. The
/// destructor of a child still running ends its group (SIGTERM, then
/// SIGKILL after a grace period) and reaps it.
class TChildProcess {
 public:
  /// Starts `argv[0]` (looked up in PATH when it holds no '/'). Throws
  /// EOSError when the program cannot be started (missing, not executable,
  /// a redirect file that cannot be opened).
  explicit TChildProcess(std::vector<std::string> argv, TChildOptions options = {});
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  /// Starts a child and waits for it.
  static TChildResult Run(std::vector<std::string> argv, TChildOptions options = {});

  pid_t Pid() const { return pid_; }
  /// True until the child has ended and been reaped.
  bool Running();
  /// Sends `signal` to the child's process group.
  void Terminate(int signal);
  /// Reads the captured streams until the child ends and answers its
  /// result; kills the group when the options' time-out passes.
  TChildResult Wait();
  /// As Wait(), with a limit counted from now instead of the time-out.
  TChildResult Wait(std::chrono::milliseconds limit);

  /// Reads captured standard output while the child runs: waits up to
  /// `wait` for bytes and copies at most `size` of them into `buffer`.
  /// Answers the count read, 0 when none came in time, -1 once the output
  /// has ended (or is not captured). Captured standard error is drained
  /// meanwhile into the errors kept for TakeErrors, up to the capture limit,
  /// so that a chatty child never blocks on it.
  std::ptrdiff_t ReadOutput(void* buffer, std::size_t size, std::chrono::milliseconds wait);
  /// The standard error text gathered so far (without blocking), emptied.
  std::string TakeErrors();

 private:
  TChildResult WaitUntil(std::chrono::steady_clock::time_point deadline, bool limited);
  void Reap(bool block);

  TChildOptions options_;
  std::chrono::steady_clock::time_point started_;
  pid_t pid_ = -1;
  TFileDescriptor outputPipe_;  // the parent's read ends, when captured
  TFileDescriptor errorsPipe_;
  TFileDescriptor pidFd_;  // readable once the child ended
  bool reaped_ = false;
  TChildResult result_;
};

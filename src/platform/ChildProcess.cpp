#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/Exception.h"

extern char** environ;

namespace {

// Owns the spawn attribute and file-action objects for one start.
struct TSpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  TSpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~TSpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;
};

// The parent's environment with the "NAME=value" entries set on top.
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& change : changes)
      replaced = replaced || change.substr(0, change.find('=')) == name;
    if (!replaced) entries.push_back(entry);
  }
  entries.insert(entries.end(), changes.begin(), changes.end());
  return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Sets up `target` (0, 1 or 2) in the child; a captured stream gets a pipe
// whose read end the parent keeps in `readEnd`. Pipe ends are made
// close-on-exec so that no other child started meanwhile inherits them.
void Redirect(TSpawnSetup& setup, int target, const TChildStream& stream, TFileDescriptor& readEnd,
              TFileDescriptor& writeEnd) {
  switch (stream.kind) {
    case TChildStream::TKind::Inherit:
      return;
    case TChildStream::TKind::Null:
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                       0);
      return;
    case TChildStream::TKind::File:
      posix_spawn_file_actions_addopen(&setup.actions, target, stream.path.c_str(),
                                       target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
      return;
    case TChildStream::TKind::Capture: {
      if (target == 0) throw EOSError("Standard input cannot be captured.");
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0)
        throw EOSError(std::string("Cannot create a pipe. ") + std::strerror(errno));
      readEnd.Reset(ends[0]);
      writeEnd.Reset(ends[1]);
      // dup2 clears close-on-exec on the copy, so only the standard stream
      // survives the exec.
      posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.Get(), target);
      return;
    }
  }
}

// Appends what the pipe holds now to `into`, keeping at most `limit` bytes;
// false once the pipe reached its end.
bool Drain(TFileDescriptor& pipe, std::string& into, std::size_t limit, bool& truncated) {
  char buffer[65536];
  const ssize_t n = ::read(pipe.Get(), buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    pipe.Reset();
    return false;
  }
  const auto count = static_cast<std::size_t>(n);
  const std::size_t room = into.size() < limit ? limit - into.size() : 0;
  into.append(buffer, std::min(count, room));
  if (count > room) truncated = true;
  return true;
}

}  // namespace

TChildProcess::TChildProcess(std::vector<std::string> argv, TChildOptions options)
    : options_(std::move(options)) {
  if (argv.empty() || argv[0].empty()) throw EOSError("No program to start.");
  TSpawnSetup setup;
  TFileDescriptor outputWrite;
  TFileDescriptor errorsWrite;
  TFileDescriptor unusedRead;
  TFileDescriptor unusedWrite;
  Redirect(setup, 0, options_.input, unusedRead, unusedWrite);
  Redirect(setup, 1, options_.output, outputPipe_, outputWrite);
  if (options_.errorsToOutput) {
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  } else {
    Redirect(setup, 2, options_.errors, errorsPipe_, errorsWrite);
  }
  if (!options_.workingFolder.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options_.workingFolder.c_str());
  }
  // The parent's other descriptors (database files, lock files, sockets)
  // must not live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // A process group of its own, default signal handling and no blocked
  // signals: the server blocks its stop signals, and a child must not.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);

  std::vector<std::string> environment = Environment(options_.environment);
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(environment);
  started_ = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid_, args[0], &setup.actions, &setup.attributes, args.data(), envp.data());
  if (rc != 0) {
    pid_ = -1;
    throw EOSError("Cannot start " + argv[0] + ". " + std::strerror(rc));
  }
  // The write ends now belong to the child alone, so the parent sees the
  // end of the output when the child (and whatever it started) is gone.
  outputWrite.Reset();
  errorsWrite.Reset();
  pidFd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

TChildProcess::~TChildProcess() {
  if (pid_ <= 0 || reaped_) return;
  Terminate(SIGTERM);
  Wait(std::chrono::seconds(5));
}

TChildResult TChildProcess::Run(std::vector<std::string> argv, TChildOptions options) {
  TChildProcess child(std::move(argv), std::move(options));
  return child.Wait();
}

bool TChildProcess::Running() {
  if (!reaped_) Reap(false);
  return !reaped_;
}

void TChildProcess::Terminate(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, signal);
}

std::ptrdiff_t TChildProcess::ReadOutput(void* buffer, std::size_t size, std::chrono::milliseconds wait) {
  if (!outputPipe_.Valid()) return -1;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {outputPipe_.Get(), POLLIN, 0};
    if (errorsPipe_.Valid()) fds[count++] = {errorsPipe_.Get(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(fds, count, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready < 0 && errno != EINTR) {
      throw EOSError(std::string("Cannot wait for a child. ") + std::strerror(errno));
    }
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    if (ready > 0 && count > 1 && (fds[1].revents & kReadable) != 0)
      Drain(errorsPipe_, result_.errors, options_.captureLimit, result_.truncated);
    if (ready > 0 && (fds[0].revents & kReadable) != 0) {
      ssize_t n;
      do {
        n = ::read(outputPipe_.Get(), buffer, size);
      } while (n < 0 && errno == EINTR);
      if (n > 0) return n;
      if (n == 0 || errno != EAGAIN) {
        outputPipe_.Reset();
        return -1;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return 0;
  }
}

std::string TChildProcess::TakeErrors() {
  while (errorsPipe_.Valid()) {
    pollfd fd{errorsPipe_.Get(), POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) break;
    if (!Drain(errorsPipe_, result_.errors, options_.captureLimit, result_.truncated)) break;
  }
  return std::exchange(result_.errors, {});
}

TChildResult TChildProcess::Wait() {
  const bool limited = options_.timeout.count() > 0;
  return WaitUntil(started_ + options_.timeout, limited);
}

TChildResult TChildProcess::Wait(std::chrono::milliseconds limit) {
  return WaitUntil(std::chrono::steady_clock::now() + limit, true);
}

void TChildProcess::Reap(bool block) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return;
  reaped_ = true;
  pidFd_.Reset();
  if (rc < 0) return;  // reaped elsewhere: the status is lost
  if (WIFEXITED(status)) {
    result_.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
}

TChildResult TChildProcess::WaitUntil(std::chrono::steady_clock::time_point deadline, bool limited) {
  while (!reaped_) {
    pollfd fds[3];
    nfds_t count = 0;
    int outputAt = -1;
    int errorsAt = -1;
    if (outputPipe_.Valid()) {
      outputAt = static_cast<int>(count);
      fds[count++] = {outputPipe_.Get(), POLLIN, 0};
    }
    if (errorsPipe_.Valid()) {
      errorsAt = static_cast<int>(count);
      fds[count++] = {errorsPipe_.Get(), POLLIN, 0};
    }
    if (pidFd_.Valid()) fds[count++] = {pidFd_.Get(), POLLIN, 0};
    int wait = -1;
    if (limited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    // Without a process descriptor the end of the child shows only through
    // waitpid, so look again every 10 ms.
    if (!pidFd_.Valid() && (wait < 0 || wait > 10)) wait = 10;
    const int ready = ::poll(fds, count, wait);
    if (ready < 0 && errno != EINTR) {
      throw EOSError(std::string("Cannot wait for a child. ") + std::strerror(errno));
    }
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    if (ready > 0 && outputAt >= 0 && (fds[outputAt].revents & kReadable) != 0)
      Drain(outputPipe_, result_.output, options_.captureLimit, result_.truncated);
    if (ready > 0 && errorsAt >= 0 && (fds[errorsAt].revents & kReadable) != 0)
      Drain(errorsPipe_, result_.errors, options_.captureLimit, result_.truncated);
    Reap(false);
    if (!reaped_ && limited && std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);  // in case it left its group
      result_.timedOut = true;
      Reap(true);
    }
  }
  // What the child wrote before it ended is in the pipes already; a
  // descendant still holding them is not waited for.
  for (auto [pipe, into] :
       {std::pair{&outputPipe_, &result_.output}, std::pair{&errorsPipe_, &result_.errors}}) {
    while (pipe->Valid()) {
      pollfd fd{pipe->Get(), POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0) {
        pipe->Reset();
        break;
      }
      Drain(*pipe, *into, options_.captureLimit, result_.truncated);
    }
  }
  return result_;
}

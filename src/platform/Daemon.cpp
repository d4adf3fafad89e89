/*
 * Runs a program as a systemd service: the command line selects between writing the unit file,
 * removing it and running the daemon in the foreground. In a run, the main thread builds and
 * starts the daemon and then sleeps on runCv_, while a second thread collects the blocked signals
 * with sigwait. A stop signal and a fatal error both end in StopOnce, which lets one caller stop
 * the daemon and holds the other back until that is done. Signals must be blocked before other
 * threads are created, since threads inherit the mask.
 */
#include "platform/Daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "platform/FileDescriptor.h"
#include "platform/Paths.h"
#include "platform/Thread.h"

namespace {

// Sent by the run to its own signal thread to end it; never acted on
// unless the run asked for it, so a stray SIGUSR1 from outside is harmless.
constexpr int kWakeSignal = SIGUSR1;

// BlockSignals masks this set and the signal thread waits on it. The two must agree: a signal
// waited for but not blocked could take its default action and end the process.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, kWakeSignal);
  return set;
}

void DefaultSink(TDaemonLogType type, std::string_view text) {
  int priority = type == dlError ? LOG_ERR : type == dlCustom ? LOG_NOTICE : LOG_INFO;
  // A string_view need not end in a null byte, which the "%s" conversions below rely on, hence the
  // copy.
  std::string line(text);
  syslog(priority, "%s", line.c_str());
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Quotes the executable for ExecStart: inside double quotes systemd still
// expands "%" specifiers and "$" variables and reads C escapes, so each of
// them is doubled or escaped; a control character cannot be written at all.
std::string QuoteExecutable(const std::string& path) {
  if (path.empty() || path[0] != '/') throw EOSError("The executable path " + path + " is not absolute.");
  std::string out = "\"";
  for (char c : path) {
    // Without the cast, a platform with signed char would see the bytes of non-ASCII UTF-8 letters
    // as negative and reject them as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw EOSError("The executable path holds a control character and cannot be registered.");
    }
    switch (c) {
      case '\\':
      case '"':
        out += '\\';
        out += c;
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// Makes the text fit one line of a unit file: line breaks are dropped, so the text cannot begin a
// new directive, and "%" is doubled because systemd expands specifiers. "50% load" becomes "50%%
// load".
std::string EscapeSpecifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') continue;
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

void WriteWholeFile(const std::string& fileName, const std::string& text) {
  TFileDescriptor fd(::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw EFCreateError("Unable to create " + fileName + ". " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from `done`; an interrupted call
    // is repeated without advancing.
    ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EOSError("Unable to write " + fileName + ". " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  // Closing by hand rather than in the destructor lets an error reported only at close fail the
  // installation.
  if (!fd.Close()) throw EOSError("Unable to write " + fileName + ". " + std::strerror(errno));
}

}  // namespace

// --- TDaemon ---------------------------------------------------------------------

void TDaemon::LogMessage(TDaemonLogType type, std::string_view text) const {
  // The daemon's own sink wins, then the application's log, and a daemon that no framework runs
  // falls back to syslog and standard error.
  if (logSink_) {
    logSink_(type, text);
  } else if (application_) {
    application_->Log(type, text);
  } else {
    DefaultSink(type, text);
  }
}

void TDaemon::ReportFatalError() {
  if (application_) application_->OnFatalError();
}

// --- TDaemonApplication ------------------------------------------------------------

TDaemonApplication::TDaemonApplication(TServiceDefinition definition, TDaemonFactory factory,
                                       TDaemonOptions options)
    : definition_(std::move(definition)), factory_(std::move(factory)), options_(std::move(options)) {
  // UnitFileName joins folder and name without adding a separator.
  options_.unitDir = platform::IncludeTrailingDelimiter(options_.unitDir);
}

TDaemonApplication::~TDaemonApplication() = default;

void TDaemonApplication::BlockSignals() {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TDaemonApplication::Log(TDaemonLogType type, std::string_view text) const {
  if (options_.logSink) {
    options_.logSink(type, text);
  } else {
    DefaultSink(type, text);
  }
}

std::string TDaemonApplication::UnitFileName() const {
  return options_.unitDir + definition_.name + ".service";
}

std::string TDaemonApplication::UnitText(const std::string& executablePath) const {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + EscapeSpecifiers(definition_.description) + "\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  // The "--run" switch leads a started service back through Run into RunDaemon. Restart=on-failure
  // below relies on its exit status: 1 after a fatal error brings a restart, 0 after a clean stop
  // does not.
  text += "ExecStart=" + QuoteExecutable(executablePath) + " --run\n";
  text += "Restart=on-failure\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

void TDaemonApplication::Usage(bool toError) const {
  std::FILE* out = toError ? stderr : stdout;
  const std::string exe = platform::ExecutableName();
  if (!title_.empty()) std::fprintf(out, "%s\n", title_.c_str());
  std::fprintf(out,
               "%s (%s): %s\n"
               "Usage: %s -i | -u | -r [configuration file] | -h\n"
               "  -i, --install    write the systemd unit %s and enable it\n"
               "  -u, --uninstall  disable and remove the systemd unit\n"
               "  -r, --run        run in the foreground until SIGTERM or SIGINT\n"
               "  -h, --help       show this text\n",
               definition_.displayName.c_str(), definition_.name.c_str(), definition_.description.c_str(),
               exe.c_str(), UnitFileName().c_str());
}

int TDaemonApplication::Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    Usage(true);
    return 2;
  }
  const std::string& option = args[0];
  auto is = [&](const char* shortForm, const char* longForm) {
    return option == shortForm || option == longForm;
  };
  const bool known =
      is("-r", "--run") || is("-i", "--install") || is("-u", "--uninstall") || is("-h", "--help");
  if (!known) {
    std::fprintf(stderr, "Unknown switch: %s\n", option.c_str());
    Usage(true);
    return 2;
  }
  // Only the run takes a second parameter, the configuration file.
  const size_t maxArgs = is("-r", "--run") ? 2 : 1;
  // For example, "-r a.conf" has two entries and passes, while "-i a.conf" exceeds its limit of 1
  // and ends with status 2.
  if (args.size() > maxArgs) {
    std::fprintf(stderr, "Too many parameters after %s.\n", option.c_str());
    Usage(true);
    return 2;
  }
  if (is("-h", "--help")) {
    Usage(false);
    return 0;
  }
  if (is("-i", "--install")) return Install();
  if (is("-u", "--uninstall")) return Uninstall();
  return RunDaemon(args);
}

// Only raises the flag and wakes RunDaemon. The reporting thread does not call Stop itself, so a
// Stop that joins that thread does not end up waiting for its own caller.
void TDaemonApplication::OnFatalError() {
  {
    std::scoped_lock lock(runMutex_);
    fatal_ = true;
  }
  runCv_.notify_all();
}

void TDaemonApplication::StopOnce(TDaemon& daemon) {
  {
    std::unique_lock lock(runMutex_);
    // The first caller moves the state from ssRunning to ssStopping and does the work. A later one
    // waits for ssStopped, so for both callers the daemon has finished stopping when this method
    // returns.
    if (stopState_ != ssRunning) {
      runCv_.wait(lock, [&] { return stopState_ == ssStopped; });
      return;
    }
    stopState_ = ssStopping;
  }
  bool failed = false;
  try {
    // Called without runMutex_, because a daemon thread may report a fatal error while it is being
    // stopped, and OnFatalError takes that mutex.
    daemon.Stop();
  } catch (const std::exception& e) {
    Log(dlError, std::string("Unable to stop the daemon. Message: ") + e.what());
    failed = true;
  }
  {
    std::scoped_lock lock(runMutex_);
    stopState_ = ssStopped;
    // Set under the same lock as ssStopped, so RunDaemon, which reads fatal_ after its own
    // StopOnce, cannot miss a failed stop and answer 0.
    if (failed) fatal_ = true;
  }
  runCv_.notify_all();
}

int TDaemonApplication::RunDaemon(const std::vector<std::string>& args) {
  // Repeated here for callers that forgot; threads made before this call
  // would still take the signals themselves.
  BlockSignals();
  const sigset_t signals = HandledSignals();

  {
    // Clears what an earlier run on this object left behind; a stale signalled_ or fatal_ would
    // end the new run at once.
    std::scoped_lock lock(runMutex_);
    signalled_ = false;
    fatal_ = false;
    stopState_ = ssRunning;
  }
  std::unique_ptr<TDaemon> daemon = factory_();
  // Linked before Start, so that the daemon can already log and report fatal errors while
  // starting.
  daemon->application_ = this;
  daemon->SetParams(args);

  try {
    daemon->Start();
    daemon->Execute();
  } catch (const std::exception& e) {
    Log(dlError, std::string("Unable to start the daemon. Message: ") + e.what());
    // Stop also runs when Start threw, so a daemon's Stop must cope with a half-finished start.
    StopOnce(*daemon);
    return 1;
  }

  quitSignalThread_ = false;
  // Started only after the daemon is up. A SIGTERM that arrives during Start stays pending,
  // because it is blocked, and the first sigwait picks it up.
  std::thread signalThread([&] {
    platform::SetCurrentThreadName("signals");
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      if (signal == kWakeSignal) {
        if (quitSignalThread_) return;
        continue;
      }
      // The daemon is stopped before signalled_ is set, so on this path the main thread wakes to a
      // daemon already stopped. The loop then continues, and further stop signals find ssStopped
      // and change nothing.
      StopOnce(*daemon);
      {
        std::scoped_lock lock(runMutex_);
        signalled_ = true;
      }
      runCv_.notify_all();
    }
  });

  bool fatal = false;
  {
    std::unique_lock lock(runMutex_);
    runCv_.wait(lock, [&] { return signalled_ || fatal_; });
  }
  // After a fatal error nobody has stopped the daemon yet; after a signal
  // this returns at once.
  StopOnce(*daemon);
  {
    std::scoped_lock lock(runMutex_);
    fatal = fatal_;
  }
  // The flag must be set before the wake-up signal is sent. In the other order the thread could
  // read false, go back to sigwait and leave join waiting forever.
  quitSignalThread_ = true;
  pthread_kill(signalThread.native_handle(), kWakeSignal);
  signalThread.join();
  // Destroyed only after the join, since the signal thread holds a reference to the daemon.
  daemon.reset();
  return fatal ? 1 : 0;
}

bool TDaemonApplication::SystemdRuns() const {
  // The test sd_booted() makes: systemd creates this folder when it is PID 1.
  return options_.manageSystemd && platform::DirectoryExists("/run/systemd/system");
}

// Throws EOSError unless the command succeeded; Install and Uninstall turn that into a log line
// and status 1.
void TDaemonApplication::Systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  TChildOptions options;
  options.input = TChildStream::Inherit();
  const TChildResult result = TChildProcess::Run(argv, options);
  if (!result.Succeeded()) {
    std::string line = "systemctl";
    for (const auto& a : args) line += " " + a;
    throw EOSError(line + " failed.");
  }
}

int TDaemonApplication::Install() {
  const std::string file = UnitFileName();
  try {
    WriteWholeFile(file, UnitText(platform::ExecutablePath()));
    if (SystemdRuns()) {
      // systemd has to re-read its unit files before it is asked to enable the new one. Enabling
      // registers the service for boot but does not start it.
      Systemctl({"daemon-reload"});
      Systemctl({"enable", definition_.name + ".service"});
    }
  } catch (const std::exception& e) {
    Log(dlError, std::string("Unable to install the service. Message: ") + e.what());
    return 1;
  }
  std::unique_ptr<TDaemon> daemon = factory_();
  daemon->application_ = this;
  // The daemon's own step runs last, once the unit is registered. If it answers false the status
  // is 1, but the unit stays installed.
  return daemon->Install() ? 0 : 1;
}

int TDaemonApplication::Uninstall() {
  const std::string file = UnitFileName();
  if (!platform::FileExists(file)) {
    Log(dlError, "Unable to remove the service. Message: " + file + " does not exist.");
    return 1;
  }
  try {
    // Disabled while the unit file still exists; if that fails, the exception skips the deletion
    // and the uninstall can be repeated. The reload after the deletion makes systemd forget the
    // unit.
    if (SystemdRuns()) Systemctl({"disable", definition_.name + ".service"});
    if (::unlink(file.c_str()) != 0) throw EOSError("Unable to delete " + file + ". " + std::strerror(errno));
    if (SystemdRuns()) Systemctl({"daemon-reload"});
  } catch (const std::exception& e) {
    Log(dlError, std::string("Unable to remove the service. Message: ") + e.what());
    return 1;
  }
  std::unique_ptr<TDaemon> daemon = factory_();
  daemon->application_ = this;
  return daemon->Uninstall() ? 0 : 1;
}

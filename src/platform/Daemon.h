#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

/// What the service is called: the systemd unit is `name` + ".service".
struct TServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
};

/// Kind of a line of the service framework's own log.
enum TDaemonLogType { dlInfo, dlError, dlCustom };

/// Receives the framework's own log lines. The default writes each to
/// syslog and to standard error (where systemd's journal also finds it).
using TDaemonLogSink = std::function<void(TDaemonLogType type, std::string_view text)>;

class TDaemonApplication;

/// The object the service framework drives: Start when the service runs,
/// Stop when SIGTERM or SIGINT arrives. The base operations give the
/// framework's own answer: true for all but Execute, which answers false
/// (there is no custom main loop; the framework waits for the stop itself).
/// The framework calls every operation from one thread at a time.
class TDaemon {
 public:
  TDaemon() = default;
  virtual ~TDaemon() = default;
  TDaemon(const TDaemon&) = delete;
  TDaemon& operator=(const TDaemon&) = delete;

  virtual bool Start() { return true; }
  virtual bool Stop() { return true; }
  virtual bool Execute() { return false; }
  virtual bool Shutdown() { return true; }
  virtual bool Install() { return true; }
  virtual bool Uninstall() { return true; }

  /// The command line after the program name ("--run" and, when given, the
  /// configuration file), as the framework received it.
  const std::vector<std::string>& Params() const { return params_; }
  void SetParams(std::vector<std::string> params) { params_ = std::move(params); }

  /// Writes a line to the framework's log. Safe from any thread.
  void LogMessage(TDaemonLogType type, std::string_view text) const;
  /// Replaces where LogMessage writes (an empty function restores syslog
  /// and standard error). Set before the daemon starts.
  void SetLogSink(TDaemonLogSink sink) { logSink_ = std::move(sink); }

  /// For the daemon's own threads when the service cannot go on: the
  /// framework then stops the daemon and ends the process with a non-zero
  /// exit status, so that a supervisor restarts it. Safe from any thread;
  /// does nothing when no framework runs the daemon.
  void ReportFatalError();

 private:
  friend class TDaemonApplication;
  TDaemonApplication* application_ = nullptr;
  std::vector<std::string> params_;
  TDaemonLogSink logSink_;
};

/// Settings of the framework that tests point elsewhere.
struct TDaemonOptions {
  /// Where "-i" writes the unit file and "-u" removes it; ends in "/".
  std::string unitDir = "/etc/systemd/system/";
  /// Whether "-i" and "-u" run systemctl (reload, enable, disable) when
  /// systemd is the running init system.
  bool manageSystemd = true;
  /// The framework's log; empty: syslog and standard error.
  TDaemonLogSink logSink;
};

/// The service framework: parses the command line, installs or removes the
/// systemd unit, or runs one daemon in the foreground until SIGTERM or
/// SIGINT, which a signal thread takes with sigwait.
///
/// Switches: "-i"/"--install", "-u"/"--uninstall", "-r"/"--run" (a second
/// parameter names the configuration file), "-h"/"--help". Exit status: 0 on
/// success and for help, 2 for a command line it does not understand, 1 when
/// installing or removing fails or the daemon reported a fatal error.
class TDaemonApplication {
 public:
  using TDaemonFactory = std::function<std::unique_ptr<TDaemon>()>;

  TDaemonApplication(TServiceDefinition definition, TDaemonFactory factory, TDaemonOptions options = {});
  ~TDaemonApplication();
  TDaemonApplication(const TDaemonApplication&) = delete;
  TDaemonApplication& operator=(const TDaemonApplication&) = delete;

  /// Blocks SIGTERM, SIGINT and the framework's internal wake-up signal in
  /// the calling thread, and so in every thread created after it. Call first
  /// thing in main, before any thread exists: a stop signal must never reach
  /// a thread that does not expect it.
  static void BlockSignals();

  /// The title printed above the usage text.
  void SetTitle(std::string title) { title_ = std::move(title); }

  /// Acts on the command line (the arguments after the program name) and
  /// answers the process exit status. "-r" blocks until the daemon stops.
  int Run(const std::vector<std::string>& args);

  /// The unit file's full name: unitDir + name + ".service".
  std::string UnitFileName() const;
  /// The unit file's text for the executable at `executablePath` (absolute).
  /// Raises EOSError for a path that a unit file cannot hold.
  std::string UnitText(const std::string& executablePath) const;

  /// Writes a line to the framework's log.
  void Log(TDaemonLogType type, std::string_view text) const;

 private:
  friend class TDaemon;
  int RunDaemon(const std::vector<std::string>& args);
  int Install();
  int Uninstall();
  void Usage(bool toError) const;
  bool SystemdRuns() const;
  void Systemctl(const std::vector<std::string>& args) const;
  void OnFatalError();
  void StopOnce(TDaemon& daemon);

  TServiceDefinition definition_;
  TDaemonFactory factory_;
  TDaemonOptions options_;
  std::string title_;

  // Guards the run's state below; the run waits on runCv_ for a signal or
  // a fatal error, and a second stopper waits on it for the first to finish.
  // Never held while the daemon itself runs.
  std::mutex runMutex_;
  std::condition_variable runCv_;
  bool signalled_ = false;
  bool fatal_ = false;
  // The daemon's Stop runs once, whoever asks first (signal or fatal error).
  enum TStopState { ssRunning, ssStopping, ssStopped } stopState_ = ssRunning;
  // Tells the signal thread that a wake-up signal means "end".
  std::atomic<bool> quitSignalThread_{false};
};

#pragma once

#include <atomic>
#include <memory>

#include "platform/Daemon.h"
#include "platform/WorkerThread.h"
#include "server/Server.h"

/// The service's definition: "VideRivoza", "Nubo Server", "Medical Server".
TServiceDefinition NuboServiceDefinition();

/// The service worker thread: the only thread that creates, starts,
/// reloads, stops and frees the server. It wakes once a second to see
/// whether a reload was requested; a Terminate wakes it at once.
///
/// An error that escapes the server's own handling (its construction, the
/// unguarded start steps, freeing or recreating components) is logged with
/// its dump, whatever runs is stopped and freed, and the daemon reports a
/// fatal error, so the process ends with a non-zero status instead of
/// staying up with nothing running.
class TNuboThread : public TWorkerThread {
 public:
  static constexpr size_t kStackSize = 4 * 1024 * 1024;

  /// `daemon` receives the framework lines and the fatal-error report and
  /// must outlive the thread. Created suspended: Resume starts it.
  TNuboThread(TDaemon& daemon, TServerEnvironment environment);
  ~TNuboThread() override;

  /// The server while the thread body has one, else null. For observers
  /// such as tests; the object is used only by this thread's body, apart
  /// from DoReload and ReloadRequested.
  TServer* Server() const { return published_.load(); }
  /// Whether the body ended by an error it could not handle.
  bool Failed() const { return failed_.load(); }

 protected:
  void Execute() override;

 private:
  void Fail(const std::exception* e);

  TDaemon& daemon_;
  TServerEnvironment environment_;
  std::unique_ptr<TServer> server_;
  std::atomic<TServer*> published_{nullptr};
  std::atomic<bool> failed_{false};
};

/// The daemon: its start creates and resumes the worker thread, its stop
/// asks the thread to end and waits for it. Each operation first runs the
/// framework's own and writes "Daemon <operation>: " and that result as
/// "True" or "False" to the framework's log.
class TNuboDaemon : public TDaemon {
 public:
  /// `environment` is handed to the server; its command line is replaced by
  /// the one the framework received.
  explicit TNuboDaemon(TServerEnvironment environment = {});
  ~TNuboDaemon() override;

  bool Start() override;
  bool Stop() override;
  bool Execute() override;
  /// Asks the worker thread to end and does not wait.
  bool Shutdown() override;
  bool Install() override;
  bool Uninstall() override;

  /// The worker thread after Start, else null.
  TNuboThread* Thread() const { return thread_.get(); }

 private:
  TServerEnvironment environment_;
  std::unique_ptr<TNuboThread> thread_;
};

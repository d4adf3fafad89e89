#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "platform/Exception.h"

/// Type of a logged event; the numbers are part of the interface.
enum TEventType { etCustom = 0, etInfo = 1, etWarning = 2, etError = 3, etDebug = 4 };

/// Target of the event-log facility: syslog (the initial setting) or a file.
enum TLogType { ltSystem, ltFile };

/// Raised by GlobalLog() before the process log exists.
VR_DECLARE_EXCEPTION(ELogException, Exception);

/// Name of an event type as it appears in the lines ("Info", "Error", ...).
std::string_view EventTypeName(TEventType type);

class TEmailSenderThread;

/// The process log: writes each message to its target (file or syslog) and
/// keeps the most recent lines in two in-memory rings for the web log viewer.
/// Every operation is safe from any thread; logging never throws.
class TBufferedEventLog {
 public:
  /// Lines kept per ring.
  static constexpr int kRingSize = 1024;
  /// Messages this long or longer are cut in the rings.
  static constexpr size_t kMaxRingMessage = 2048;
  /// Messages longer than this are cut in every target (file, rings, mail),
  /// with their whole length named: a line that quotes a value from
  /// outside unbounded (platform::LogSafeText bounds each) must not fill
  /// the log's disk.
  static constexpr size_t kMaxMessage = 16384;

  TBufferedEventLog();
  virtual ~TBufferedEventLog();
  TBufferedEventLog(const TBufferedEventLog&) = delete;
  TBufferedEventLog& operator=(const TBufferedEventLog&) = delete;

  /// Opens or closes the target. While active, changes of file name and
  /// target are refused (ignored).
  void SetActive(bool active);
  void SetLogType(TLogType type);
  void SetFileName(const std::string& fileName);
  /// On: an existing log file is appended to; off: it is replaced.
  void SetAppendContent(bool append);
  /// Number of the oldest daily backup kept; 0 turns rotation off.
  void SetRotateCount(int count);
  /// Whether Debug lines are kept (the default) or dropped before they are
  /// formatted: then neither the target nor the rings receive them. Any
  /// thread, at any time.
  void SetLogDebug(bool on);
  bool LogsDebug() const;

  virtual void Log(TEventType type, std::string_view message);
  void LogFmt(TEventType type, const char* format, ...) __attribute__((format(printf, 3, 4)));

  void Info(std::string_view message) { Log(etInfo, message); }
  void Warning(std::string_view message) { Log(etWarning, message); }
  void Error(std::string_view message) { Log(etError, message); }
  void Debug(std::string_view message) { Log(etDebug, message); }
  void InfoFmt(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void WarningFmt(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void ErrorFmt(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void DebugFmt(const char* format, ...) __attribute__((format(printf, 2, 3)));

  /// Appends the lines of one ring to `lines`, newest first.
  void GetNonDebugLines(std::vector<std::string>& lines) const;
  void GetAllLines(std::vector<std::string>& lines) const;

  /// Replaces the time source (an empty function restores the system clock)
  /// and takes its date as the last log date. Call before logging starts.
  /// Tests move it across dates without waiting.
  void SetClock(TWallClock clock);

 protected:
  /// The current time from the clock in force.
  std::chrono::system_clock::time_point Now() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The process log with error mail: Error lines are queued and mailed in
/// batches by a background sender thread.
class TSendingEventLog : public TBufferedEventLog {
 public:
  TSendingEventLog();
  /// Stops the sender thread and waits for it before the log goes.
  ~TSendingEventLog() override;

  void SetSubject(const std::string& value);
  void SetMailFrom(const std::string& value);
  void SetConnectionSecurity(const std::string& value);
  void SetMailTo(const std::string& value);
  void SetPassword(const std::string& value);
  void SetPort(const std::string& value);
  void SetServer(const std::string& value);
  void SetUsername(const std::string& value);
  /// Copies the mail settings into the sender and starts it (once); later
  /// calls only copy the settings.
  void StartMailer();

  void Log(TEventType type, std::string_view message) override;
  /// Queues the mail line of one message when a sender address is set.
  void QueueMail(TEventType type, std::string_view message);

  /// The sender thread, for its test hooks and its last error.
  TEmailSenderThread& Sender();

 private:
  struct MailImpl;
  std::unique_ptr<MailImpl> mail_;
};

/// The one process log. Throws ELogException before CreateGlobalLog ran.
TSendingEventLog& GlobalLog();
/// Creates the process log (start-up, once; a second call keeps the first
/// log) and frees it (shut-down).
void CreateGlobalLog();
void DestroyGlobalLog();

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

/// Type of a logged event; the numbers are part of the interface.
enum TEventType { etCustom = 0, etInfo = 1, etWarning = 2, etError = 3, etDebug = 4 };

/// Target of the event-log facility: syslog (the initial setting) or a file.
enum TLogType { ltSystem, ltFile };

/// The process log: writes each message to its target (file or syslog) and
/// keeps the most recent lines in two in-memory rings for the web log viewer.
/// Every operation is safe from any thread; logging never throws.
class TBufferedEventLog {
 public:
  TBufferedEventLog();
  virtual ~TBufferedEventLog();
  TBufferedEventLog(const TBufferedEventLog&) = delete;
  TBufferedEventLog& operator=(const TBufferedEventLog&) = delete;

  void SetActive(bool active);
  void SetLogType(TLogType type);
  void SetFileName(const std::string& fileName);
  void SetAppendContent(bool append);
  void SetRotateCount(int count);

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

 protected:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The process log with error mail: Error lines are queued and mailed in
/// batches by a background sender thread.
class TSendingEventLog : public TBufferedEventLog {
 public:
  TSendingEventLog();
  ~TSendingEventLog() override;

  void SetSubject(const std::string& value);
  void SetMailFrom(const std::string& value);
  void SetConnectionSecurity(const std::string& value);
  void SetMailTo(const std::string& value);
  void SetPassword(const std::string& value);
  void SetPort(const std::string& value);
  void SetServer(const std::string& value);
  void SetUsername(const std::string& value);
  /// Copies the mail settings into the sender and starts it (once).
  void StartMailer();

  void Log(TEventType type, std::string_view message) override;
  void QueueMail(TEventType type, std::string_view message);

 private:
  struct MailImpl;
  std::unique_ptr<MailImpl> mail_;
};

/// The one process log. Throws before CreateGlobalLog ran.
TSendingEventLog& GlobalLog();
/// Creates the process log (start-up, once) and frees it (shut-down).
void CreateGlobalLog();
void DestroyGlobalLog();

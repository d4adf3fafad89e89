#pragma once

#include <string>
#include <string_view>

#include "host/Log.h"
#include "host/detail/LogTime.h"
#include "platform/FileDescriptor.h"

namespace host::detail {

/// Writes log entries to the log file or to syslog. Not thread-safe: the
/// owning log calls it under its own lock.
class TEventLogFacility {
 public:
  TEventLogFacility() = default;
  ~TEventLogFacility();
  TEventLogFacility(const TEventLogFacility&) = delete;
  TEventLogFacility& operator=(const TEventLogFacility&) = delete;

  /// Opens or closes the target. Opening a file that cannot be created
  /// leaves the facility inactive.
  void SetActive(bool active);
  bool Active() const { return active_; }
  /// Ignored while active.
  void SetLogType(TLogType type);
  TLogType LogType() const { return logType_; }
  /// Ignored while active.
  void SetFileName(const std::string& fileName);
  const std::string& FileName() const { return fileName_; }
  void SetAppendContent(bool append) { appendContent_ = append; }

  /// Writes one entry with the whole message; opens the target first when
  /// it is not open. Write errors are ignored.
  void Write(TEventType type, std::string_view message, const TLocalTime& time);

 private:
  void Open();
  void Close();

  TLogType logType_ = ltSystem;
  std::string fileName_;
  bool appendContent_ = false;
  bool active_ = false;
  TFileDescriptor fd_;
  // Empty until syslog has been opened in this process; then the program's
  // name, which also leads every later file line.
  std::string identification_;
};

}  // namespace host::detail

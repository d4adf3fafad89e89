#include "host/detail/EventLogFacility.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/Paths.h"

namespace host::detail {
namespace {

int SyslogPriority(TEventType type) {
  switch (type) {
    case etWarning:
      return LOG_WARNING;
    case etError:
      return LOG_ERR;
    case etDebug:
      return LOG_DEBUG;
    default:
      return LOG_INFO;
  }
}

// openlog keeps the pointer it is given, so the ident must live as long as
// the process.
const std::string& SyslogIdent() {
  static const std::string ident = platform::ExecutableBaseName();
  return ident;
}

}  // namespace

TEventLogFacility::~TEventLogFacility() { Close(); }

void TEventLogFacility::SetActive(bool active) {
  if (active == active_) return;
  if (active) {
    Open();
  } else {
    Close();
  }
}

void TEventLogFacility::SetLogType(TLogType type) {
  if (!active_) logType_ = type;
}

void TEventLogFacility::SetFileName(const std::string& fileName) {
  if (!active_) fileName_ = fileName;
}

void TEventLogFacility::Open() {
  if (logType_ == ltFile) {
    if (fileName_.empty()) return;
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (!appendContent_) flags |= O_TRUNC;
    // Readable by others: operators follow the file while the server writes.
    fd_.Reset(::open(fileName_.c_str(), flags, 0644));
    active_ = fd_.Valid();
  } else {
    openlog(SyslogIdent().c_str(), LOG_PID, LOG_DAEMON);
    identification_ = SyslogIdent();
    active_ = true;
  }
}

void TEventLogFacility::Close() {
  fd_.Reset();
  if (active_ && logType_ == ltSystem) closelog();
  active_ = false;
}

void TEventLogFacility::Write(TEventType type, std::string_view message, const TLocalTime& time) {
  if (!active_) Open();
  if (!active_) return;
  if (logType_ == ltSystem) {
    syslog(SyslogPriority(type), "%.*s", static_cast<int>(message.size()), message.data());
    return;
  }
  std::string line;
  line.reserve(identification_.size() + message.size() + 48);
  line += identification_;
  line += " [";
  line += FormatFileTimeStamp(time);
  line += ' ';
  line += EventTypeName(type);
  line += "] ";
  line += message;
  line += "\r\n";
  // One write per line: with O_APPEND a reader never sees half of two lines.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_.Get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the rings still hold the line
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace host::detail

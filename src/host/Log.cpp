// Placeholder implementation: keeps lines in memory only. Replaced by the
// full log (file, syslog, rotation, error mail).
#include "host/Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>

struct TBufferedEventLog::Impl {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};
struct TSendingEventLog::MailImpl {};

namespace {
std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return format;
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}
std::unique_ptr<TSendingEventLog> globalLog;
}  // namespace

TBufferedEventLog::TBufferedEventLog() : impl_(std::make_unique<Impl>()) {}
TBufferedEventLog::~TBufferedEventLog() = default;
void TBufferedEventLog::SetActive(bool) {}
void TBufferedEventLog::SetLogType(TLogType) {}
void TBufferedEventLog::SetFileName(const std::string&) {}
void TBufferedEventLog::SetAppendContent(bool) {}
void TBufferedEventLog::SetRotateCount(int) {}
void TBufferedEventLog::Log(TEventType, std::string_view message) {
  std::scoped_lock lock(impl_->mutex);
  impl_->lines.emplace_back(message);
}
#define VR_FMT(call)                         \
  va_list args;                              \
  va_start(args, format);                    \
  std::string text = VFormat(format, args);  \
  va_end(args);                              \
  call
void TBufferedEventLog::LogFmt(TEventType type, const char* format, ...) { VR_FMT(Log(type, text)); }
void TBufferedEventLog::InfoFmt(const char* format, ...) { VR_FMT(Info(text)); }
void TBufferedEventLog::WarningFmt(const char* format, ...) { VR_FMT(Warning(text)); }
void TBufferedEventLog::ErrorFmt(const char* format, ...) { VR_FMT(Error(text)); }
void TBufferedEventLog::DebugFmt(const char* format, ...) { VR_FMT(Debug(text)); }
void TBufferedEventLog::GetNonDebugLines(std::vector<std::string>& lines) const { GetAllLines(lines); }
void TBufferedEventLog::GetAllLines(std::vector<std::string>& lines) const {
  std::scoped_lock lock(impl_->mutex);
  lines.insert(lines.end(), impl_->lines.rbegin(), impl_->lines.rend());
}

TSendingEventLog::TSendingEventLog() : mail_(std::make_unique<MailImpl>()) {}
TSendingEventLog::~TSendingEventLog() = default;
void TSendingEventLog::SetSubject(const std::string&) {}
void TSendingEventLog::SetMailFrom(const std::string&) {}
void TSendingEventLog::SetConnectionSecurity(const std::string&) {}
void TSendingEventLog::SetMailTo(const std::string&) {}
void TSendingEventLog::SetPassword(const std::string&) {}
void TSendingEventLog::SetPort(const std::string&) {}
void TSendingEventLog::SetServer(const std::string&) {}
void TSendingEventLog::SetUsername(const std::string&) {}
void TSendingEventLog::StartMailer() {}
void TSendingEventLog::Log(TEventType type, std::string_view message) { TBufferedEventLog::Log(type, message); }
void TSendingEventLog::QueueMail(TEventType, std::string_view) {}

TSendingEventLog& GlobalLog() {
  if (!globalLog) throw std::logic_error("The process log does not exist yet");
  return *globalLog;
}
void CreateGlobalLog() { globalLog = std::make_unique<TSendingEventLog>(); }
void DestroyGlobalLog() { globalLog.reset(); }

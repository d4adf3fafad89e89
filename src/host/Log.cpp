#include "host/Log.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "host/EmailSender.h"
#include "host/detail/EventLogFacility.h"
#include "host/detail/LogTime.h"
#include "platform/Paths.h"

using host::detail::FormatLongTime;
using host::detail::ToLocalTime;

namespace {

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // The formats are checked at compile time; should one still fail, the
  // raw format is logged rather than nothing.
  if (n < 0) return format;
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

// Time of day, type name, message and CR LF: the line of the rings and of
// the mail. `cut` applies the rings' length limit.
std::string MakeLine(std::chrono::system_clock::time_point now, TEventType type, std::string_view message,
                     bool cut) {
  std::string time = FormatLongTime(ToLocalTime(now));
  std::string_view name = EventTypeName(type);
  constexpr std::string_view kTooLong = "... Message too long.";
  bool tooLong = cut && message.size() >= TBufferedEventLog::kMaxRingMessage;
  std::string line;
  line.reserve(time.size() + name.size() +
               (tooLong ? TBufferedEventLog::kMaxRingMessage + kTooLong.size() : message.size() + 2) + 4);
  line += time;
  line += " [";
  line += name;
  line += "] ";
  if (tooLong) {
    line += message.substr(0, TBufferedEventLog::kMaxRingMessage - 1);
    line += kTooLong;
  } else {
    line += message;
    line += "\r\n";
  }
  return line;
}

// The message, or its first kMaxMessage bytes (never half a UTF-8
// sequence) and its whole length, made in `storage`.
std::string_view Bounded(std::string_view message, std::string& storage) {
  if (message.size() <= TBufferedEventLog::kMaxMessage) return message;
  std::size_t keep = TBufferedEventLog::kMaxMessage;
  for (int i = 0; i < 3 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80; ++i) --keep;
  storage.assign(message.substr(0, keep));
  storage += "... Message too long (" + std::to_string(message.size()) + " bytes).";
  return storage;
}

std::unique_ptr<TSendingEventLog> globalLog;

}  // namespace

std::string_view EventTypeName(TEventType type) {
  switch (type) {
    case etInfo:
      return "Info";
    case etWarning:
      return "Warning";
    case etError:
      return "Error";
    case etDebug:
      return "Debug";
    case etCustom:
      break;
  }
  return "Custom (%d)";
}

struct TBufferedEventLog::Impl {
  // Set before logging starts, read without a lock afterwards.
  TWallClock clock;
  // Read by every Debug call before it formats anything, hence no lock.
  std::atomic<bool> logDebug{true};

  // Guards every member below: the rotation, the write through the facility
  // and the rings are done in one hold. Never held with the mail sender's
  // lock.
  mutable std::mutex mutex;
  std::array<std::string, kRingSize> nonDebugRing;
  int nonDebugNext = 0;
  std::array<std::string, kRingSize> allRing;
  int allNext = 0;
  long lastLogDate = 0;
  host::detail::TEventLogFacility facility;
  int rotateCount = 0;

  // Today's file becomes backup 0, every older backup moves up by one and
  // the one numbered `rotateCount` is dropped. Failures are ignored: the
  // facility reopens or creates the current file either way.
  void RotateFiles() {
    const std::string fileName = facility.FileName();
    const std::string base = platform::ChangeFileExt(fileName, "");
    const std::string ext = fileName.substr(base.size());
    auto backup = [&](int n) { return base + "." + std::to_string(n) + ext; };
    std::remove(backup(rotateCount).c_str());
    for (int n = rotateCount - 1; n >= 0; --n) {
      if (platform::FileExists(backup(n))) std::rename(backup(n).c_str(), backup(n + 1).c_str());
    }
    facility.SetActive(false);
    std::rename(fileName.c_str(), backup(0).c_str());
    facility.SetActive(true);
  }

  void GetLines(const std::array<std::string, kRingSize>& ring, int next,
                std::vector<std::string>& lines) const {
    for (int i = 0; i < kRingSize; ++i) {
      const std::string& line =
          ring[static_cast<size_t>(((next - 1 - i) % kRingSize + kRingSize) % kRingSize)];
      if (!line.empty()) lines.push_back(line);
    }
  }
};

TBufferedEventLog::TBufferedEventLog() : impl_(std::make_unique<Impl>()) {
  impl_->lastLogDate = ToLocalTime(Now()).DateKey();
}

TBufferedEventLog::~TBufferedEventLog() = default;

std::chrono::system_clock::time_point TBufferedEventLog::Now() const {
  return impl_->clock ? impl_->clock() : std::chrono::system_clock::now();
}

void TBufferedEventLog::SetClock(TWallClock clock) {
  impl_->clock = std::move(clock);
  long today = ToLocalTime(Now()).DateKey();
  std::scoped_lock lock(impl_->mutex);
  impl_->lastLogDate = today;
}

void TBufferedEventLog::SetActive(bool active) {
  std::scoped_lock lock(impl_->mutex);
  impl_->facility.SetActive(active);
}

void TBufferedEventLog::SetLogType(TLogType type) {
  std::scoped_lock lock(impl_->mutex);
  impl_->facility.SetLogType(type);
}

void TBufferedEventLog::SetFileName(const std::string& fileName) {
  std::scoped_lock lock(impl_->mutex);
  impl_->facility.SetFileName(fileName);
}

void TBufferedEventLog::SetAppendContent(bool append) {
  std::scoped_lock lock(impl_->mutex);
  impl_->facility.SetAppendContent(append);
}

void TBufferedEventLog::SetRotateCount(int count) {
  std::scoped_lock lock(impl_->mutex);
  impl_->rotateCount = count;
}

void TBufferedEventLog::SetLogDebug(bool on) { impl_->logDebug.store(on, std::memory_order_relaxed); }

bool TBufferedEventLog::LogsDebug() const { return impl_->logDebug.load(std::memory_order_relaxed); }

void TBufferedEventLog::Log(TEventType type, std::string_view message) {
  if (type == etDebug && !LogsDebug()) return;
  try {
    std::string bounded;
    message = Bounded(message, bounded);
    // Everything that formats or allocates happens outside the lock; the
    // slots' old lines are freed after it too.
    std::string allLine = MakeLine(Now(), type, message, true);
    std::string nonDebugLine = type == etDebug ? std::string() : allLine;
    {
      std::scoped_lock lock(impl_->mutex);
      // The date is read under the lock so that two threads crossing
      // midnight cannot rotate twice.
      host::detail::TLocalTime now = ToLocalTime(Now());
      if (impl_->facility.LogType() == ltFile && impl_->rotateCount >= 1 &&
          now.DateKey() != impl_->lastLogDate) {
        impl_->RotateFiles();
      }
      impl_->facility.Write(type, message, now);
      if (type != etDebug) {
        impl_->nonDebugRing[static_cast<size_t>(impl_->nonDebugNext)].swap(nonDebugLine);
        impl_->nonDebugNext = (impl_->nonDebugNext + 1) % kRingSize;
      }
      impl_->allRing[static_cast<size_t>(impl_->allNext)].swap(allLine);
      impl_->allNext = (impl_->allNext + 1) % kRingSize;
      impl_->lastLogDate = now.DateKey();
    }
  } catch (...) {
    // Logging must never fail its caller (out of memory at worst).
  }
}

#define VR_FORMAT_AND(call)                 \
  va_list args;                             \
  va_start(args, format);                   \
  std::string text = VFormat(format, args); \
  va_end(args);                             \
  call

void TBufferedEventLog::LogFmt(TEventType type, const char* format, ...) { VR_FORMAT_AND(Log(type, text)); }
void TBufferedEventLog::InfoFmt(const char* format, ...) { VR_FORMAT_AND(Info(text)); }
void TBufferedEventLog::WarningFmt(const char* format, ...) { VR_FORMAT_AND(Warning(text)); }
void TBufferedEventLog::ErrorFmt(const char* format, ...) { VR_FORMAT_AND(Error(text)); }
void TBufferedEventLog::DebugFmt(const char* format, ...) {
  if (!LogsDebug()) return;
  VR_FORMAT_AND(Debug(text));
}

#undef VR_FORMAT_AND

void TBufferedEventLog::GetNonDebugLines(std::vector<std::string>& lines) const {
  std::scoped_lock lock(impl_->mutex);
  impl_->GetLines(impl_->nonDebugRing, impl_->nonDebugNext, lines);
}

void TBufferedEventLog::GetAllLines(std::vector<std::string>& lines) const {
  std::scoped_lock lock(impl_->mutex);
  impl_->GetLines(impl_->allRing, impl_->allNext, lines);
}

struct TSendingEventLog::MailImpl {
  explicit MailImpl(TSendingEventLog* owner) : sender(owner) {}

  // Guards `settings`, the values the setters store until StartMailer
  // copies them into the sender. Never held with another lock.
  std::mutex mutex;
  TMailSettings settings;
  // Mirrors whether settings.mailFrom is set, so that every Error line can
  // check it without a lock.
  std::atomic<bool> hasMailFrom{false};
  TEmailSenderThread sender;

  template <typename Member>
  void Store(Member member, const std::string& value) {
    std::scoped_lock lock(mutex);
    if (settings.*member != value) settings.*member = value;
    hasMailFrom = !settings.mailFrom.empty();
  }
};

TSendingEventLog::TSendingEventLog() : mail_(std::make_unique<MailImpl>(this)) {}

TSendingEventLog::~TSendingEventLog() {
  // The sender may still report to this log: stop it while the log is whole.
  mail_.reset();
}

void TSendingEventLog::SetSubject(const std::string& value) { mail_->Store(&TMailSettings::subject, value); }
void TSendingEventLog::SetMailFrom(const std::string& value) {
  mail_->Store(&TMailSettings::mailFrom, value);
}
void TSendingEventLog::SetConnectionSecurity(const std::string& value) {
  mail_->Store(&TMailSettings::connectionSecurity, value);
}
void TSendingEventLog::SetMailTo(const std::string& value) { mail_->Store(&TMailSettings::mailTo, value); }
void TSendingEventLog::SetPassword(const std::string& value) {
  mail_->Store(&TMailSettings::password, value);
}
void TSendingEventLog::SetPort(const std::string& value) { mail_->Store(&TMailSettings::port, value); }
void TSendingEventLog::SetServer(const std::string& value) { mail_->Store(&TMailSettings::server, value); }
void TSendingEventLog::SetUsername(const std::string& value) {
  mail_->Store(&TMailSettings::username, value);
}

void TSendingEventLog::StartMailer() {
  TMailSettings snapshot;
  {
    std::scoped_lock lock(mail_->mutex);
    snapshot = mail_->settings;
  }
  mail_->sender.SetSettings(snapshot);
  mail_->sender.Start();
}

void TSendingEventLog::Log(TEventType type, std::string_view message) {
  std::string bounded;
  try {
    message = Bounded(message, bounded);
  } catch (...) {
    return;  // out of memory: logging never fails its caller
  }
  TBufferedEventLog::Log(type, message);
  if (type == etError) QueueMail(type, message);
}

void TSendingEventLog::QueueMail(TEventType type, std::string_view message) {
  // mail_ is gone only while the log itself is being destroyed.
  if (!mail_ || !mail_->hasMailFrom) return;
  try {
    mail_->sender.Queue(MakeLine(Now(), type, message, false));
  } catch (...) {
    // As with logging: never fail the caller.
  }
}

TEmailSenderThread& TSendingEventLog::Sender() { return mail_->sender; }

TSendingEventLog& GlobalLog() {
  if (!globalLog) throw ELogException("The process log does not exist yet");
  return *globalLog;
}

void CreateGlobalLog() {
  if (!globalLog) globalLog = std::make_unique<TSendingEventLog>();
}

void DestroyGlobalLog() { globalLog.reset(); }

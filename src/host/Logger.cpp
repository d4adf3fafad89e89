#include "host/Logger.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include "platform/FileDescriptor.h"
#include "platform/Paths.h"

namespace {

std::unique_ptr<TLogger> markerLog;

std::string TimeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%H:%M:%S", &local);
  return buf;
}

}  // namespace

TLogger::TLogger() : TLogger(platform::ExecutableDir(), platform::ExecutableName()) {}

TLogger::TLogger(std::string applicationPath, std::string applicationName)
    : applicationName_(std::move(applicationName)),
      applicationPath_(platform::IncludeTrailingDelimiter(applicationPath)) {
  Open();
}

TLogger::~TLogger() {
  if (file_) std::fclose(file_);
}

void TLogger::Open() {
  const std::string logName = platform::ChangeFileExt(applicationName_, ".log");
  // The plain name is the file log's; the marker starts at 1, so the two
  // never share a file. O_EXCL makes the existence test and the creation one
  // step, so two processes starting together still get files of their own.
  for (int counter = 1; counter < 100000; ++counter) {
    std::string candidate = applicationPath_ + std::to_string(counter) + logName;
    TFileDescriptor fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd) {
      file_ = ::fdopen(fd.Get(), "w");
      if (!file_) break;
      (void)fd.Release();  // the stream closes it now
      fileName_ = candidate;
      return;
    }
    if (errno != EEXIST) break;
  }
  // A folder without write access must not keep the server from running.
  syslog(LOG_WARNING, "Unable to create the start marker file in %s", applicationPath_.c_str());
}

void TLogger::Log(const std::string& message, const std::string& place) {
  if (!file_) return;
  std::fprintf(file_, "STATUS INFO : @ %s MSG : %s IN : %s\r\n", TimeOfDay().c_str(), message.c_str(),
               place.c_str());
  std::fflush(file_);
  ::fsync(::fileno(file_));
}

void CreateMarkerLog() {
  markerLog = std::make_unique<TLogger>();
  markerLog->Log("Starting Application", "Initialization");
}

void DestroyMarkerLog() {
  if (!markerLog) return;
  markerLog->Log("Terminating Application", "Finalization");
  markerLog.reset();
}

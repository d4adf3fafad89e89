/*
 * Works out where the running program lies and where its data belongs, and splits and joins path
 * texts for that. The text helpers never touch the disk; the two existence checks at the end do.
 */
#include "platform/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace platform {
namespace {

std::mutex appDataMutex;  // guards appDataOverride
std::string appDataOverride;

}  // namespace

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the text is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDir() { return ExtractFilePath(ExecutablePath()); }

std::string ExecutableName() { return ExtractFileName(ExecutablePath()); }

std::string ExecutableBaseName() {
  std::string name = ExecutableName();
  return ChangeFileExt(name, "");
}

std::string CommonAppDataDir() {
  std::scoped_lock lock(appDataMutex);
  return appDataOverride.empty() ? std::string("/var/lib/") : appDataOverride;
}

void SetCommonAppDataDir(const std::string& dir) {
  std::scoped_lock lock(appDataMutex);
  // An empty text passes through unchanged, and CommonAppDataDir takes that as no override.
  appDataOverride = IncludeTrailingDelimiter(dir);
}

std::string ProgramAppDataDir() { return CommonAppDataDir() + ExecutableBaseName() + "/"; }

std::string IncludeTrailingDelimiter(const std::string& path) {
  if (path.empty() || path.back() == '/') return path;
  return path + "/";
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "/opt/app.d/run" the dot is at 8 and the
  // slash at 10, so the extension is appended.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return path + ext;
  }
  return path.substr(0, dot) + ext;
}

std::string ExtractFilePath(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ExtractFileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // Links are followed; a failed stat, for example for lack of rights, also counts as not
  // existing.
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform

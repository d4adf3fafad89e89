#include "platform/DiskSpace.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/Exception.h"
#include "platform/Paths.h"

void GetDiskSpace(const std::string& path, int64_t& freeBytes, int64_t& totalBytes) {
  freeBytes = -1;
  totalBytes = -1;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return;
  // f_bavail, not f_bfree: the blocks reserved for root are not the
  // caller's to use, as df's "avail" shows too.
  freeBytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  totalBytes = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
}

TFileOpenTester::~TFileOpenTester() {
  handles_.clear();
  for (const std::string& name : fileNames_) ::unlink(name.c_str());
}

int TFileOpenTester::TryCreateTestFile(const std::string& folder, std::string& fileName) {
  std::string name = folder + "openfiletest_" + std::to_string(fileNames_.size()) + ".tmp";
  TFileDescriptor fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return errno;
  fd.Reset();
  fileNames_.push_back(name);
  fileName = std::move(name);
  return 0;
}

std::string TFileOpenTester::CreateTestFile(const std::string& folder) {
  std::string name;
  if (int err = TryCreateTestFile(folder, name)) {
    throw EFCreateError("Unable to create the test file in " + folder + ". " + std::strerror(err));
  }
  return name;
}

int TFileOpenTester::OpenMaxFiles(bool forWriting, const std::string& folder, int maximum) {
  // A second measurement starts afresh; its handles must not stay open.
  handles_.clear();
  const std::string dir = platform::IncludeTrailingDelimiter(folder);
  while (static_cast<int>(handles_.size()) < maximum) {
    std::string name;
    // Creating a file takes a descriptor too: at the limit the creation is
    // what fails, and that is the limit being measured, not an error.
    if (int err = TryCreateTestFile(dir, name)) {
      if (err == EMFILE || err == ENFILE) break;
      throw EFCreateError("Unable to create the test file in " + dir + ". " + std::strerror(err));
    }
    TFileDescriptor fd(::open(name.c_str(), (forWriting ? O_WRONLY : O_RDONLY) | O_CLOEXEC));
    if (!fd) break;
    handles_.push_back(std::move(fd));
  }
  return static_cast<int>(handles_.size());
}

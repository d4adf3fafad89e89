#include "platform/FileSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool SyncFileData(int fd) {
  for (;;) {
    if (::fdatasync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = false;
  for (;;) {
    if (::fsync(fd) == 0) {
      ok = true;
      break;
    }
    if (errno != EINTR) break;
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

void StartWriteBack(int fd, std::int64_t offset, std::int64_t length) noexcept {
  if (fd < 0 || length <= 0) return;
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

}  // namespace platform

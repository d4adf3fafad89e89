/*
 * Reduces a stat result to the fields that identify a file's state and compares two such
 * snapshots, so that a caller can notice that a path now leads to other content.
 */
#include "platform/FileVersion.h"

namespace platform {

namespace {

// Nanoseconds count too, so two writes within the same second can still differ.
bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

TFileVersion TFileVersion::Of(const struct stat& info) {
  TFileVersion version;
  version.Device = info.st_dev;
  version.Inode = info.st_ino;
  version.Size = info.st_size;
  version.Modified = info.st_mtim;
  version.Changed = info.st_ctim;
  return version;
}

std::optional<TFileVersion> TFileVersion::OfPath(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Of(info);
}

bool TFileVersion::operator==(const TFileVersion& other) const {
  return Device == other.Device && Inode == other.Inode && Size == other.Size &&
         SameTime(Modified, other.Modified) && SameTime(Changed, other.Changed);
}

}  // namespace platform

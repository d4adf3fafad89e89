#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace platform {

/// What tells one version of a file from another: a rewrite, a rename
/// over it or a change of its rights changes at least one of these.
struct TFileVersion {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  timespec Modified{};
  timespec Changed{};

  static TFileVersion Of(const struct stat& info);
  /// The version of the file at `path` (links followed); nothing when it
  /// cannot be read.
  static std::optional<TFileVersion> OfPath(const std::string& path);
  bool operator==(const TFileVersion& other) const;
};

}  // namespace platform

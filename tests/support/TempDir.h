#pragma once

#include <string>

namespace testsupport {

/// A private folder under $TMPDIR (or /tmp), removed with its content when
/// the object goes. Path() ends in "/".
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

/// Reads a whole file into a string (empty when it cannot be read).
std::string ReadFile(const std::string& path);
/// Writes `content` to `path`, replacing it.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace testsupport

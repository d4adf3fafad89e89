#pragma once

#include <mutex>
#include <random>
#include <string>
#include <utility>

/// The system temporary folder: $TMPDIR, else "/tmp", ending in "/".
std::string SystemTempFolder();

/// The program's temporary root, SystemTempFolder() + "viderivoza/", when
/// `shared`; else a new private folder with a random 32-character name under
/// it. Folders are created with mode 0700. An existing root is accepted only
/// when it is a real directory (not a symlink) owned by this process's user;
/// otherwise, and when a folder cannot be created, the error is logged and
/// the answer is the empty text. Ends in "/".
std::string GetTempFolder(bool shared);

/// Deletes the folder with every file and subfolder in it. Symlinks are
/// removed, never followed, and a `path` that is itself a symlink or not a
/// folder deletes nothing. True when the folder is gone.
bool DeleteTempFolder(const std::string& path);

/// Deletes a temporary folder (DeleteTempFolder) when it goes, however the
/// scope that made the folder is left. An empty path deletes nothing.
class TTempFolderGuard {
 public:
  explicit TTempFolderGuard(std::string path) : path_(std::move(path)) {}
  ~TTempFolderGuard();
  TTempFolderGuard(const TTempFolderGuard&) = delete;
  TTempFolderGuard& operator=(const TTempFolderGuard&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

/// Random names for temporary files and folders. They only keep names apart:
/// files are created exclusively, so a clash draws a new name. Safe to use
/// from any thread.
class TStreamNameGenerator {
 public:
  static constexpr int kNameLength = 32;

  /// Seeds the generator and shuffles the alphabet.
  TStreamNameGenerator();

  /// kNameLength characters out of Alphabet().
  std::string NewName();
  /// NewName with each character replaced by its character code in decimal
  /// (64 to 96 digits).
  std::string NewDigitName();

  int NameLength() const { return kNameLength; }
  /// The 62 letters and digits in the order shuffled at creation.
  const std::string& Alphabet() const { return alphabet_; }

 private:
  std::mutex mutex_;  // guards engine_: every thread draws from the one engine
  std::mt19937_64 engine_;
  std::string alphabet_;  // fixed after construction
};

/// The process-wide name generator (made on first use, lives until exit).
TStreamNameGenerator& StreamNameGenerator();

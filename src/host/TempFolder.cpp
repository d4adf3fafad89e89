/*
 * Finds, creates and deletes the program's temporary folders, and draws the random names that keep
 * them apart. GetTempFolder builds the root below the system folder, checks who owns it, and then
 * claims a subfolder under a name from the process-wide generator. Deletion runs the other way:
 * DeleteTempFolder opens the folder, RemoveContents empties it depth first through descriptors,
 * and the emptied folder itself is removed by its path.
 */
#include "host/TempFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/Log.h"
#include "platform/FileDescriptor.h"
#include "platform/Paths.h"

namespace {

constexpr std::string_view kLogTag = "[TempFolder] ";
constexpr const char* kRootName = "viderivoza";

// Creates `path` (no trailing "/") and its missing parents, each with mode 0700.
bool MakeFolders(const std::string& path) {
  // The recursion works from the right: for a missing "/a/b/c" it first secures "/a/b", then "/a",
  // and stops at the leading slash. An empty path counts as present.
  if (path.empty()) return true;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
  // EEXIST covers a folder that another process made after the stat above.
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Removes everything inside the open folder `dirFd` without following any
// symlink: each subfolder is opened relative to its parent with O_NOFOLLOW,
// so a link swapped in meanwhile is unlinked, not entered.
bool RemoveContents(int dirFd) {
  // The listing needs a descriptor of its own: closedir closes the one it lists, while dirFd must
  // stay open for the unlinkat and openat calls below.
  TFileDescriptor listFd(dup(dirFd));
  if (!listFd) return false;
  DIR* dir = fdopendir(listFd.Get());
  if (dir == nullptr) return false;
  (void)listFd.Release();  // closedir closes it
  bool ok = true;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    // Some file systems report no type in the listing, so the entry itself is asked.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) {
      // A failure is remembered but does not end the loop, so as much as possible is deleted.
      if (unlinkat(dirFd, entry->d_name, 0) != 0) ok = false;
      continue;
    }
    TFileDescriptor childFd(openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!childFd) {
      // Replaced by a link or file since the listing: remove that instead.
      if (unlinkat(dirFd, entry->d_name, 0) != 0) ok = false;
      continue;
    }
    if (!RemoveContents(childFd.Get())) ok = false;
    childFd.Reset();
    if (unlinkat(dirFd, entry->d_name, AT_REMOVEDIR) != 0) ok = false;
  }
  closedir(dir);
  return ok;
}

}  // namespace

std::string SystemTempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return platform::IncludeTrailingDelimiter(dir != nullptr && *dir != '\0' ? dir : "/tmp");
}

std::string GetTempFolder(bool shared) {
  std::string system = SystemTempFolder();
  std::string root = system + kRootName;
  // An existing root passes here, because the lstat check below decides whether it may be used.
  if (!MakeFolders(WithoutTrailingSlashes(system)) || (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)) {
    GlobalLog().ErrorFmt("%sCannot create the temporary folder %s. Message: %s", kLogTag.data(), root.c_str(),
                         std::strerror(errno));
    return {};
  }
  // The root sits in a folder every user can write to: anybody could have
  // made it first, as a link to elsewhere or as a folder that they can read.
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    GlobalLog().ErrorFmt("%sRefusing the temporary folder %s: it is not a directory owned by this user.",
                         kLogTag.data(), root.c_str());
    return {};
  }
  root += '/';
  if (shared) return root;
  for (;;) {
    std::string folder = root + StreamNameGenerator().NewName();
    // mkdir tests and claims the name in one step, so two processes cannot both get the same
    // folder.
    if (mkdir(folder.c_str(), 0700) == 0) return folder + '/';
    if (errno != EEXIST) {
      GlobalLog().ErrorFmt("%sCannot create the temporary folder %s. Message: %s", kLogTag.data(),
                           folder.c_str(), std::strerror(errno));
      return {};
    }
  }
}

bool DeleteTempFolder(const std::string& path) {
  if (path.empty()) return false;
  // With a trailing slash the system would resolve a link before O_NOFOLLOW could refuse it.
  std::string folder = WithoutTrailingSlashes(path);
  TFileDescriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  bool ok = RemoveContents(fd.Get());
  fd.Reset();
  // rmdir stands first so that it is tried even when some content could not be removed.
  return rmdir(folder.c_str()) == 0 && ok;
}

TTempFolderGuard::~TTempFolderGuard() {
  if (!path_.empty()) DeleteTempFolder(path_);
}

TStreamNameGenerator::TStreamNameGenerator() {
  std::random_device device;
  std::seed_seq seed{device(), device(),
                     static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
  engine_.seed(seed);
  std::string pool = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Each pick is erased from the pool, so no character repeats, and the range shrinks along with
  // the pool.
  while (!pool.empty()) {
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::size_t i = pick(engine_);
    alphabet_ += pool[i];
    pool.erase(i, 1);
  }
}

std::string TStreamNameGenerator::NewName() {
  std::string name(kNameLength, ' ');
  std::uniform_int_distribution<std::size_t> pick(0, alphabet_.size() - 1);
  std::scoped_lock lock(mutex_);
  for (char& c : name) c = alphabet_[pick(engine_)];
  return name;
}

std::string TStreamNameGenerator::NewDigitName() {
  std::string digits;
  // For example, 'a' adds "97", 'z' adds "122" and '0' adds "48".
  for (char c : NewName()) digits += std::to_string(static_cast<unsigned char>(c));
  return digits;
}

TStreamNameGenerator& StreamNameGenerator() {
  static TStreamNameGenerator generator;
  return generator;
}

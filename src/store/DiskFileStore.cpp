#include "store/DiskFileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Exception.h"
#include "platform/FileDescriptor.h"
#include "platform/FileSync.h"
#include "store/RedoJournal.h"
#include "store/detail/RandomName.h"

namespace {

namespace fs = std::filesystem;

// Bytes BuildURL escapes inside a folder name: those no portable file name
// may hold, and "/", which would open a folder of its own.
bool NeedsUrlEscape(unsigned char c) {
  return c < 0x20 || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
}

void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += '%';
  out += kDigits[c >> 4];
  out += kDigits[c & 0x0F];
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Length in bytes of the unit that starts at `i`: a "%XX" escape, one
// UTF-8 character, or one byte. Cuts happen only between units.
std::size_t UnitLength(const std::string& name, std::size_t i) {
  if (name[i] == '%' && i + 2 < name.size() && IsHexDigit(name[i + 1]) && IsHexDigit(name[i + 2])) return 3;
  const auto c = static_cast<unsigned char>(name[i]);
  std::size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(n, name.size() - i);
}

// Drops the last unit of `name`.
void DropLastUnit(std::string& name) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < name.size(); i += UnitLength(name, i)) last = i;
  name.resize(last);
}

std::string EscapeSpecialName(const std::string& name) {
  if (name.empty()) return "%00";
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  return name;
}

std::string StripTrailingDelimiter(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string ParentOf(const std::string& path) {
  std::string p = StripTrailingDelimiter(path);
  std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Renames without ever replacing an existing target. Answers 0 or errno.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: a hard link refuses an existing name
  // atomically; the source name goes once the link stands.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  err = errno;
  if (err != EPERM && err != ENOTSUP) return err;
  // Neither renames nor links without replacing: the check and the rename
  // are two steps here, the best such a file system allows.
  if (Exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A named temporary file in `folder`, hidden by its leading point; answers
// the descriptor and fills `name`, or -1.
int CreateHiddenTemp(const std::string& folder, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = folder + "/.vrtmp-" + store::detail::RandomHexName();
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Syncs the folder that gained `target`; when that fails the name goes
// again, as a name that may not survive must not be reported as kept.
bool SyncNewName(const std::string& target) {
  if (platform::SyncFolder(ParentOf(target))) return true;
  const int saved = errno;
  ::unlink(target.c_str());
  errno = saved;
  return false;
}

// Names the open unnamed file `fd` as `target`, which must not exist.
bool NameDescriptor(int fd, const std::string& target) {
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST || errno == EXDEV) return false;
  // Without /proc the descriptor itself can be linked (this needs a
  // capability that a service account may lack).
  return ::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0;
}

// Names the open unnamed file `fd` as `target` (which must not exist) and
// syncs the folder. The file's bytes are synced by the caller.
bool LinkDescriptor(int fd, const std::string& target) {
  return NameDescriptor(fd, target) && SyncNewName(target);
}

// Flushes the bytes of a file (and whatever its name relies on).
using TFlush = std::function<bool(int fd)>;

// Removes what a failed write left, keeping errno: the caller names the
// failure's cause (a full disk, too many open files), not the clean-up's.
void RemoveKeepingCause(const std::string& name) {
  const int cause = errno;
  ::unlink(name.c_str());
  errno = cause;
}

// Writes the whole of `source` as the new file `target`, whose folder
// exists. The bytes go into an unnamed file of the target's folder (or a
// hidden temporary one where the file system has no unnamed files) that is
// then linked to the target name; the link refuses an existing name. So a
// crash or a full disk leaves no partial file under the target name, and of
// two writers exactly one succeeds. `flush` flushes the bytes together with
// the folders the name relies on.
bool WriteNewFile(TStream& source, const std::string& target, const TFlush& flush) {
  const std::string folder = ParentOf(target);
  std::string tempName;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    fd = CreateHiddenTemp(folder, tempName);
    if (fd < 0) return false;
  }
  TFileStream file(fd, target);
  try {
    file.CopyFrom(source, TStream::kWholeStream);
  } catch (const Exception&) {
    if (!tempName.empty()) RemoveKeepingCause(tempName);
    return false;
  }
  // The bytes reach the disk before the name does, so the name never
  // stands for a file whose bytes a power loss took; neither does a name in
  // a folder that a power loss would take with it.
  if (!flush(fd)) {
    if (!tempName.empty()) RemoveKeepingCause(tempName);
    return false;
  }
  if (tempName.empty()) return LinkDescriptor(fd, target);
  if (const int err = RenameNoReplace(tempName, target); err != 0) {
    errno = err;
    RemoveKeepingCause(tempName);
    return false;
  }
  if (SyncNewName(target)) return true;
  RemoveKeepingCause(tempName);
  return false;
}

std::string LocalTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// The names in the folder but "." and ".."; false when it cannot be
// opened. Read whole before the caller deletes any of them.
bool FolderEntries(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return true;
}

// Deletes the files below `folder` modified before `before`, then the
// subfolders that became empty; `folder` itself stays. Symlinks are
// deleted like files, never followed.
void PurgeFolder(const std::string& folder, std::chrono::system_clock::time_point before) {
  std::vector<std::string> names;
  if (!FolderEntries(folder, names)) return;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      PurgeFolder(path, before);
      ::rmdir(path.c_str());  // fails, as meant, while anything is left
    } else {
      auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (modified < before) ::unlink(path.c_str());
    }
  }
}

// True when an entry of `names` in `folder` is a folder (or cannot be
// looked at): such a folder is not the store's to delete whole.
bool HoldsFolder(const std::string& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    struct stat st {};
    if (::lstat((folder + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

// Renames `folder` to a hidden name in `trash` (made when missing), or,
// when that lies on another file system, to a hidden name beside it, and
// syncs the folder it left. Answers the new path, or empty when the folder
// stayed.
std::string MoveFolderAside(const std::string& folder, const std::string& trash,
                            const std::function<bool(const std::string&)>& makeFolders) {
  for (const std::string& place : {trash, ParentOf(folder)}) {
    if (place.empty() || !makeFolders(place)) continue;
    const std::string target = place + "/.vrgone-" + store::detail::RandomHexName();
    const int err = RenameNoReplace(folder, target);
    if (err == EXDEV) continue;
    if (err != 0) return {};
    (void)platform::SyncFolder(ParentOf(folder));
    return target;
  }
  return {};
}

// Gives the file `from` the further name `to`, which must not exist: a hard
// link, or a copy where the file system has none or `to` lies on another
// one.
bool KeepCopy(const std::string& from, const std::string& to, const TFlush& flush) {
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EPERM && errno != ENOTSUP && errno != EXDEV && errno != EMLINK) return false;
  try {
    TFileStream old(from, TFileMode::OpenRead);
    return WriteNewFile(old, to, flush);
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

TDiskFileStore::TDiskFileStore() { SetStoreName("file"); }

TDiskFileStore::~TDiskFileStore() = default;

void TDiskFileStore::SetBasePath(const std::string& path) {
  std::string value = path;
  if (value.empty() || value.back() != '/') value += '/';
  if (value != storagePath_) storagePath_ = value;
}

void TDiskFileStore::SetPathID(const std::string& pathId) {
  if (pathId != pathId_) pathId_ = pathId;
}

std::string TDiskFileStore::StoragePathOf(const std::string& pathId) const {
  for (const std::string& line : pathList_) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || line.compare(0, eq, pathId) != 0 || eq != pathId.size()) continue;
    std::string path = line.substr(eq + 1);
    if (path.empty()) return {};
    if (path.back() != '/') path += '/';
    return path;
  }
  return {};
}

std::string TDiskFileStore::Resolve(const std::string& rest) const {
  // "{P:" + four characters + "}" + relative path.
  if (rest.size() < 8 || rest.compare(0, 3, "{P:") != 0 || rest[7] != '}') return {};
  const std::string root = StoragePathOf(rest.substr(3, 4));
  if (root.empty()) return {};
  std::string relative;
  bool folder = false;
  std::string name;
  auto flush = [&]() -> bool {
    if (name == "." || name == "..") return false;
    if (!name.empty()) {
      if (!relative.empty()) relative += '/';
      relative += name;
    }
    name.clear();
    return true;
  };
  for (std::size_t i = 8; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '/' || c == '\\') {
      if (!flush()) return {};
      folder = true;
    } else {
      name += c;
      folder = false;
    }
  }
  if (!flush() || relative.empty()) return {};
  return root + relative + (folder ? "/" : "");
}

std::string TDiskFileStore::DeletedRest(const std::string& rest) {
  if (rest.size() < 8) return {};
  return rest.substr(0, 8) + kDeleteFolder + "\\" + rest.substr(8);
}

std::int64_t TDiskFileStore::GetFileSize(const std::string& url) {
  const std::string path = Resolve(url);
  if (path.empty()) return -1;
  TFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  struct stat st {};
  return ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::unique_ptr<TStream> TDiskFileStore::OpenRead(const std::string& url) {
  const std::string path = Resolve(url);
  if (path.empty()) return nullptr;
  TFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return nullptr;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return std::make_unique<TFileStream>(fd.Release(), path);
}

std::unique_ptr<TMemoryStream> TDiskFileStore::LoadToMemory(const std::string& url) {
  const std::string path = Resolve(url);
  if (path.empty() || !IsRegularFile(path)) throw EFOpenError("Cannot open file \"" + url + "\"");
  auto stream = std::make_unique<TMemoryStream>();
  stream->LoadFromFile(path);
  return stream;
}

std::string TDiskFileStore::GetLocalFileName(const std::string& url) { return Resolve(url); }

std::string TDiskFileStore::BuildURL(const std::string& relativePath) {
  std::vector<std::string> names;
  std::string name;
  for (std::size_t i = 0; i < relativePath.size(); ++i) {
    const auto c = static_cast<unsigned char>(relativePath[i]);
    if (c == '\\') {
      names.push_back(std::move(name));
      name.clear();
    } else if (NeedsUrlEscape(c)) {
      AppendHex(name, c);
    } else {
      name += static_cast<char>(c);
    }
  }
  if (!name.empty()) names.push_back(std::move(name));

  // The folder's local path must stay within the limit; the longest names
  // give way first, one character (or escape) at a time.
  std::string root = StoragePathOf(pathId_);
  if (root.empty()) root = storagePath_;
  auto localLength = [&] {
    std::size_t length = root.size();
    for (const auto& n : names) length += EscapeSpecialName(n).size() + 1;
    return length;
  };
  while (localLength() > kMaxFolderPathLength) {
    std::size_t longest = 0;
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (names[i].size() > names[longest].size()) longest = i;
    }
    if (names.empty() || names[longest].size() <= 1) break;
    DropLastUnit(names[longest]);
  }

  std::string url = StoreName() + ":{P:" + pathId_ + "}";
  for (const auto& n : names) url += EscapeSpecialName(n) + "\\";
  if (url.back() != '\\' && url.back() != '/') url += '\\';
  return url;
}

bool TDiskFileStore::WriteStream(TStream& source, const std::string& folderUrl, std::string& fileName) {
  const std::string target = Resolve(folderUrl + fileName);
  if (target.empty() || target.back() == '/') {
    errno = EINVAL;
    return false;
  }
  if (Exists(target)) {
    errno = EEXIST;
    return false;
  }
  store::detail::TFolderFlush made;
  if (!MakeFolders(ParentOf(target), made)) return false;
  return WriteNewFile(source, target, [&](int fd) { return Flush(fd, made); });
}

// Each folder made must be flushed into its parent before a file named in
// it is reported as kept, so that the file is still reachable after a power
// loss: the parents to flush go into `made` for the caller, who flushes
// them together with the file's bytes. So do the parents of the folders on
// the path that another thread made and has not flushed yet: that a folder
// is found on the disk says nothing of its entry, whose flush may still be
// running. A new patient, study and series make several levels for one
// file: each level is looked at once on the way up and made once on the
// way down.
bool TDiskFileStore::MakeFolders(const std::string& folder, store::detail::TFolderFlush& made) {
  const std::string path = StripTrailingDelimiter(folder);
  if (path.empty()) return false;
  const auto relyOn = [&made](store::detail::TUnflushedFolders::TList folders) {
    for (auto& entry : folders) {
      made.parents.push_back(ParentOf(entry.first));
      made.folders.push_back(std::move(entry));
    }
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    relyOn(unflushed_.Among(path));
    return true;
  }
  std::vector<std::string> missing;
  std::string existing = path;
  for (; !existing.empty() && !Exists(existing); existing = ParentOf(existing)) missing.push_back(existing);
  std::vector<std::uint64_t> numbers(missing.size());
  for (std::size_t i = missing.size(); i-- > 0;) {
    // Recorded before it exists, so that a thread that finds it finds the
    // record too. Another thread may make the same folder at the same
    // moment; it is flushed here all the same, as this file's name will
    // rely on it.
    numbers[i] = unflushed_.Add(missing[i]);
    if (::mkdir(missing[i].c_str(), 0777) != 0 &&
        (errno != EEXIST || ::stat(missing[i].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
      return false;
  }
  // The deepest first: the folders shared with other new files come last.
  for (std::size_t i = 0; i < missing.size(); ++i) {
    made.parents.push_back(ParentOf(missing[i]));
    made.folders.emplace_back(missing[i], numbers[i]);
  }
  if (!existing.empty()) relyOn(unflushed_.Among(existing));
  return true;
}

bool TDiskFileStore::MakeFoldersFlushed(const std::string& folder) {
  store::detail::TFolderFlush made;
  return MakeFolders(folder, made) && (made.parents.empty() || Flush(-1, made));
}

bool TDiskFileStore::Flush(int fd, const store::detail::TFolderFlush& made) {
  if (flushHook_ && !flushHook_(made.parents)) {
    errno = EIO;
    return false;
  }
  if (!sync_.Sync(fd, made.parents)) return false;
  unflushed_.Flushed(made.folders);
  return true;
}

std::string TDiskFileStore::NewFileRoot() const {
  std::string root = StoragePathOf(pathId_);
  return root.empty() ? storagePath_ : root;
}

int TDiskFileStore::OpenUnnamedFile() const {
  const std::string root = NewFileRoot();
  if (root.empty()) return -1;
  return ::open(root.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
}

void TDiskFileStore::RemovePendingFile(const std::string& marker) {
  if (!marker.empty()) ::unlink(marker.c_str());
}

std::vector<TDiskFileStore::TPendingFile> TDiskFileStore::PendingFiles() const {
  std::vector<TPendingFile> files;
  const std::string root = NewFileRoot();
  if (root.empty()) return files;
  const std::string folder = root + kPendingFolder;
  std::vector<std::string> names;
  if (!FolderEntries(folder, names)) return files;
  for (const std::string& name : names) {
    const std::string_view extension = TRedoJournal::kExtension;
    if (name.size() >= extension.size() && name.ends_with(extension)) continue;
    // "<pid>-<random>": a process that still runs may yet commit the rows.
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (pid > 0 && end != nullptr && *end == '-' &&
        (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
      continue;
    }
    const std::string marker = folder + "/" + name;
    if (!IsRegularFile(marker)) continue;
    try {
      TFileStream file(marker, TFileMode::OpenRead);
      std::string rest(static_cast<std::size_t>(file.GetSize()), '\0');
      if (!rest.empty()) file.ReadBuffer(rest.data(), rest.size());
      files.push_back({marker, std::move(rest)});
    } catch (const std::exception&) {
      // Unreadable: listed without a path, so that it is cleared away.
      files.push_back({marker, {}});
    }
  }
  return files;
}

std::string TDiskFileStore::RedoFolder() const {
  const std::string root = NewFileRoot();
  return root.empty() ? std::string() : root + kPendingFolder;
}

std::string TDiskFileStore::ChangeFolder() const {
  const std::string root = NewFileRoot();
  return root.empty() ? std::string() : root + kChangeFolder;
}

TRedoJournal* TDiskFileStore::RedoJournal() {
  std::call_once(journalMade_, [this] {
    if (std::string folder = RedoFolder(); !folder.empty()) journal_ = std::make_unique<TRedoJournal>(folder);
  });
  return journal_.get();
}

bool TDiskFileStore::LinkUnnamedFile(int fd, const std::string& url, TNameOrder order) {
  const std::string target = Resolve(url);
  if (fd < 0 || target.empty() || target.back() == '/' || Exists(target)) return false;
  store::detail::TFolderFlush made;
  if (!MakeFolders(ParentOf(target), made)) return false;
  if (order == TNameOrder::kAfterBytes) {
    // The file's bytes and the entries of the folders made for it depend on
    // nothing but each other's end: they are flushed together, and the name
    // is made only once all of them are on the disk.
    if (!Flush(fd, made)) return false;
    return LinkDescriptor(fd, target);
  }
  // The name may reach the disk before the bytes do; the digest in the
  // file's redo record lets the next start clear such a file away. The
  // folder that holds the name is flushed with the rest.
  if (!NameDescriptor(fd, target)) return false;
  made.parents.push_back(ParentOf(target));
  if (Flush(fd, made)) return true;
  // Not all on the disk: the name goes again, as a name that may not
  // survive must not be reported as kept.
  const int saved = errno;
  ::unlink(target.c_str());
  errno = saved;
  return false;
}

bool TDiskFileStore::MoveLocalFileIn(const std::string& localPath, const std::string& url) {
  const std::string target = Resolve(url);
  if (localPath.empty() || target.empty() || target.back() == '/') return false;
  store::detail::TFolderFlush made;
  if (!IsRegularFile(localPath) || !MakeFolders(ParentOf(target), made)) return false;
  {
    // The file may still lie in the page cache only; its bytes go to the
    // disk before it takes the archive's name, as do the folders made for
    // it, flushed at the same time.
    const int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = Flush(fd, made);
    const int cause = errno;
    ::close(fd);
    errno = cause;
    if (!synced) return false;
  }
  const int err = RenameNoReplace(localPath, target);
  if (err == 0) {
    if (SyncNewName(target)) return true;
    // Back where it came from, so the caller still has it.
    const int cause = errno;
    (void)RenameNoReplace(target, localPath);
    errno = cause;
    return false;
  }
  if (err != EXDEV) {
    errno = err;
    return false;
  }
  // Another volume: copy under the final name first, then let the local
  // file go. A failed copy leaves the local file where it was.
  bool copied = false;
  try {
    TFileStream local(localPath, TFileMode::OpenRead);
    copied = WriteNewFile(local, target, [this](int fd) { return Flush(fd, {}); });
  } catch (const Exception&) {
    return false;
  }
  if (copied) ::unlink(localPath.c_str());
  return copied;
}

bool TDiskFileStore::CopyFile(const std::string& sourceUrl, const std::string& targetUrl) {
  const std::string from = Resolve(sourceUrl);
  const std::string to = Resolve(targetUrl);
  if (from.empty() || to.empty() || to.back() == '/' || !IsRegularFile(from)) return false;
  const std::string folder = ParentOf(to);
  if (!MakeFoldersFlushed(folder)) return false;
  // The copy replaces the target only once it is complete.
  std::string tempName;
  int fd = CreateHiddenTemp(folder, tempName);
  if (fd < 0) return false;
  try {
    TFileStream temp(fd, tempName);
    TFileStream source(from, TFileMode::OpenRead);
    temp.CopyFrom(source, TStream::kWholeStream);
  } catch (const Exception&) {
    ::unlink(tempName.c_str());
    return false;
  }
  if (::rename(tempName.c_str(), to.c_str()) == 0) return true;
  ::unlink(tempName.c_str());
  return false;
}

bool TDiskFileStore::ReplaceFile(TStream& source, const std::string& url) {
  const std::string current = Resolve(url);
  std::string oldCopy = Resolve(DeletedRest(url));
  if (current.empty() || oldCopy.empty() || current.back() == '/' || !IsRegularFile(current)) return false;
  if (Exists(oldCopy)) {
    std::string stamp = LocalTimeStamp();
    while (Exists(oldCopy + stamp)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stamp = LocalTimeStamp();
    }
    oldCopy += stamp;
  }
  // The file's name always stands for one whole file, the old or the new:
  // the new bytes are written and flushed under a hidden name beside it,
  // the old file gains its second name in DELETE, and one rename puts the
  // new file in its place. A crash or a full disk at any step leaves the old
  // file where it was.
  const std::string folder = ParentOf(current);
  const std::string fresh = folder + "/.vrtmp-" + store::detail::RandomHexName();
  // A test's hook may fail any step; the step then fails as it would on a
  // file-system error.
  const auto runs = [this](TReplaceStep step) { return !replaceStepHook_ || replaceStepHook_(step); };
  const TFlush fileOnly = [this](int fd) { return Flush(fd, {}); };
  if (!runs(TReplaceStep::WriteNew) || !WriteNewFile(source, fresh, fileOnly)) return false;
  if (!runs(TReplaceStep::KeepOld) || !MakeFoldersFlushed(ParentOf(oldCopy)) ||
      !KeepCopy(current, oldCopy, fileOnly)) {
    ::unlink(fresh.c_str());
    return false;
  }
  if (!runs(TReplaceStep::Rename) || ::rename(fresh.c_str(), current.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  if (runs(TReplaceStep::SyncFolder) && platform::SyncFolder(folder)) {
    // The old copy's name is kept on a best-effort basis: it is a courtesy,
    // the archive does not read it.
    (void)platform::SyncFolder(ParentOf(oldCopy));
    return true;
  }
  // The new name may not survive a power loss: the old file goes back, so
  // that what the caller is told matches what the disk will hold.
  const std::string back = folder + "/.vrtmp-" + store::detail::RandomHexName();
  if (::link(oldCopy.c_str(), back.c_str()) == 0 && ::rename(back.c_str(), current.c_str()) != 0)
    ::unlink(back.c_str());
  return false;
}

bool TDiskFileStore::DeleteFile(const std::string& url) {
  const std::string current = StripTrailingDelimiter(Resolve(url));
  const std::string target = Resolve(DeletedRest(url));
  if (current.empty() || target.empty() || !Exists(current)) return false;
  for (int suffix = 0;; ++suffix) {
    std::string candidate = target;
    if (suffix > 0) {
      candidate += '_';
      candidate += std::to_string(suffix);
    }
    candidate = StripTrailingDelimiter(candidate);
    if (Exists(candidate)) continue;
    if (!MakeFoldersFlushed(ParentOf(candidate))) return false;
    const int err = RenameNoReplace(current, candidate);
    if (err == 0) return true;
    // Taken by another deleter meanwhile: try the next suffix.
    if (err != EEXIST && err != ENOTEMPTY) return false;
  }
}

bool TDiskFileStore::PurgeDeleted(std::chrono::system_clock::time_point before) {
  for (const std::string& line : pathList_) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string path = line.substr(eq + 1);
    if (path.empty()) continue;
    if (path.back() != '/') path += '/';
    PurgeFolder(path + kDeleteFolder, before);
  }
  return !pathList_.empty();
}

bool TDiskFileStore::DeleteDirectory(const std::string& url) {
  const std::string resolved = Resolve(url);
  if (resolved.empty()) return false;
  const std::string folder = StripTrailingDelimiter(resolved);
  const std::string base = StripTrailingDelimiter(StoragePathOf(url.substr(3, 4)));
  bool ok = false;
  std::vector<std::string> names;
  if (FolderEntries(folder, names) && !HoldsFolder(folder, names)) {
    // All or nothing: the folder leaves its place whole, in one rename, so
    // a failure or a crash never leaves part of a series behind for rows
    // that still name all of it. Only then are its files deleted.
    const std::string gone =
        MoveFolderAside(folder, base + "/" + kDeleteFolder,
                        [this](const std::string& place) { return MakeFoldersFlushed(place); });
    if (!gone.empty()) {
      ok = true;
      // What cannot be deleted now stays in DELETE, for PurgeDeleted.
      for (const std::string& name : names) ::unlink((gone + "/" + name).c_str());
      ::rmdir(gone.c_str());
    }
  }

  // Parents that became empty go too, up to the storage path itself.
  for (std::string parent = ParentOf(folder); parent.size() > base.size(); parent = ParentOf(parent)) {
    if (::rmdir(parent.c_str()) != 0) break;
  }
  return ok;
}

bool TDiskFileStore::DeleteFolderContents(const std::string& localPath) {
  if (localPath.empty()) return false;
  std::error_code ec;
  for (fs::directory_iterator it(localPath, ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::remove_all(it->path(), ec) == static_cast<std::uintmax_t>(-1) || ec) return false;
  }
  return !ec;
}

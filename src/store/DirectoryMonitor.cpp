#include "store/DirectoryMonitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "platform/Exception.h"
#include "platform/FileDescriptor.h"

namespace {

constexpr auto kRetryWait = std::chrono::seconds(1);
// The scan's file-name pattern; nothing changes it.
constexpr const char* kMask = "*";

std::int64_t WriteTimeOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// lstat of a path: the entry itself, never what a link points to.
bool StatEntry(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

}  // namespace

// ------------------------------------------------------------------ list

TFileInfo& TFileList::Add(TFileInfo info) {
  items_.push_back(std::make_unique<TFileInfo>(std::move(info)));
  byPath_[items_.back()->Path] = items_.back().get();
  return *items_.back();
}

TFileInfo* TFileList::Find(const std::string& path) {
  auto it = byPath_.find(path);
  return it == byPath_.end() ? nullptr : it->second;
}

void TFileList::Rotate(int index) { std::rotate(items_.begin(), items_.begin() + index, items_.end()); }

void TFileList::Delete(int index) {
  byPath_.erase(items_[static_cast<size_t>(index)]->Path);
  items_.erase(items_.begin() + index);
}

// ------------------------------------------------------- change events

// File events of the watched folder where its file system reports them.
// A file that was created or written to while open counts as being written
// until every open of it seen since has been closed; a change made without
// an open (a time set by "touch -m") leaves no close to wait for. Without
// events (a network share, no inotify) only the size and time checks apply.
struct TDirectoryMonitor::Impl {
  struct TOpenState {
    int opens = 0;
    bool modified = false;
  };

  TFileDescriptor fd;  // the inotify instance
  int watch = -1;
  std::string folder;
  // By full path: opens not yet closed and whether the file was made or
  // changed since it was last closed by everyone. Files with neither are
  // left out.
  std::unordered_map<std::string, TOpenState> states;

  ~Impl() { Close(); }

  void Close() {
    fd.Reset();
    watch = -1;
    states.clear();
  }

  bool Active() const { return fd.Valid(); }

  // Starts watching `path` when not watching it yet; quietly stays without
  // events when that is not possible.
  void Watch(const std::string& path) {
    if (Active() && folder == path) return;
    Close();
    folder = path;
    fd.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return;
    watch = ::inotify_add_watch(fd.Get(), path.c_str(),
                                IN_CREATE | IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE |
                                    IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR);
    if (watch < 0) Close();
  }

  // Reads every queued event.
  void Drain() {
    if (!Active()) return;
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t length = ::read(fd.Get(), buffer, sizeof(buffer));
      if (length <= 0) {
        if (length < 0 && errno == EINTR) continue;
        return;
      }
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          // Events were lost: what is being written is no longer known.
          states.clear();
          continue;
        }
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          // The folder went away; the next cycle watches it afresh.
          Close();
          return;
        }
        if (event->len == 0 || (event->mask & IN_ISDIR)) continue;
        const std::string path = folder + event->name;
        if (event->mask & (IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) {
          states.erase(path);
          continue;
        }
        TOpenState& state = states[path];
        // A new file has a creator that holds it open (its open event comes
        // next); a change counts only while the file is known to be open.
        if ((event->mask & IN_CREATE) || ((event->mask & IN_MODIFY) && state.opens > 0))
          state.modified = true;
        if (event->mask & IN_OPEN) ++state.opens;
        // Closes of opens made before the watch began are not counted.
        if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) state.opens = std::max(0, state.opens - 1);
        if (state.opens == 0 && (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE))) state.modified = false;
        if (state.opens == 0 && !state.modified) states.erase(path);
      }
    }
  }

  bool Writing(const std::string& path) const {
    auto it = states.find(path);
    return it != states.end() && it->second.modified && it->second.opens > 0;
  }

  // Waits up to `duration`, ending early when the writer of `path` closes
  // it. Without events this is a plain wait.
  void Wait(const std::string& path, std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    const bool wasWriting = Writing(path);
    while (Active()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      struct pollfd entry = {fd.Get(), POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) break;
      Drain();
      if (wasWriting && !Writing(path)) return;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) std::this_thread::sleep_for(left);
  }
};

// ---------------------------------------------------------------- monitor

TDirectoryMonitor::TDirectoryMonitor() : impl_(std::make_unique<Impl>()) {}

TDirectoryMonitor::~TDirectoryMonitor() = default;

void TDirectoryMonitor::SetPath(const std::string& folder) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  if (path == path_) return;
  path_ = path;
}

void TDirectoryMonitor::Log(int level, const std::string& text) {
  if (onLog_) onLog_(*this, level, text);
}

void TDirectoryMonitor::Update() {
  try {
    impl_->Watch(path_);
    impl_->Drain();
    ScanForDeletedFiles();
    TestForChages();
    ScanForNewFiles(path_);
    ScanForDeletedFiles();
    Log(4, "DirectoryMonitor.Update - Known file count: " + std::to_string(files_.Count()));
  } catch (const std::exception& e) {
    Log(3, std::string("DirectoryMonitor.Update - Exception. Message: ") + e.what());
  }
}

void TDirectoryMonitor::ScanForDeletedFiles() {
  int steps = 0;
  for (int i = 0; i < files_.Count();) {
    // A copy: the event handlers may not see the entry after it is dropped.
    const std::string path = files_.Item(i).Path;
    struct stat st;
    if (!StatEntry(path, st) || !S_ISREG(st.st_mode)) {
      if (onFileDeleted_) onFileDeleted_(*this, path);
      files_.Delete(i);
    } else if (static_cast<std::uint64_t>(st.st_dev) != files_.Item(i).Device ||
               static_cast<std::uint64_t>(st.st_ino) != files_.Item(i).Inode) {
      // Another file now has the name; it is found as new by the scan.
      if (onFileDeleted_) onFileDeleted_(*this, path);
      Log(1, "File was replaced by newer version. Name: " + path);
      files_.Delete(i);
    } else {
      ++i;
    }
    if (++steps > kMaxSteps) {
      Log(3, "Error in ScanForDeletedFiles - Break counter reached max.");
      // The next walk starts with the entries this one did not reach.
      files_.Rotate(i);
      return;
    }
  }
}

bool TDirectoryMonitor::Finished(TFileInfo& file) {
  TFileDescriptor fd(::open(file.Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  const bool statted = ::fstat(fd.Get(), &st) == 0;
  fd.Reset();
  if (!statted || !S_ISREG(st.st_mode)) return false;
  const bool unchanged =
      static_cast<std::int64_t>(st.st_size) == file.SeenSize && WriteTimeOf(st) == file.SeenWriteTime;
  file.SeenSize = static_cast<std::int64_t>(st.st_size);
  file.SeenWriteTime = WriteTimeOf(st);
  impl_->Drain();
  return unchanged && !impl_->Writing(file.Path);
}

void TDirectoryMonitor::TestForChages() {
  int steps = 0;
  for (int i = 0; i < files_.Count();) {
    const std::string path = files_.Item(i).Path;
    struct stat st;
    if (!StatEntry(path, st)) {
      ++i;  // the deletion scan drops it
      continue;
    }
    bool finished = false;
    for (int attempt = 1; attempt <= kFinishAttempts && !finished; ++attempt) {
      finished = Finished(files_.Item(i));
      if (!finished && attempt < kFinishAttempts) impl_->Wait(path, kRetryWait);
    }
    if (finished) {
      if (!files_.Item(i).Reported) {
        files_.Item(i).Reported = true;
        if (onNewFile_) onNewFile_(*this, path);
      }
      // The handler may have moved or removed the file.
      if (StatEntry(path, st) && WriteTimeOf(st) != files_.Item(i).LastWriteTime && onFileChanged_) {
        onFileChanged_(*this, path);
      }
      ++i;
    } else {
      // Found again as new by the scan and tested again in a later cycle.
      Log(2, "Unable to get exclusive access to file: " + path);
      files_.Delete(i);
    }
    if (++steps > kMaxSteps) {
      Log(3, "Error in TestForChages - Break counter reached max.");
      files_.Rotate(i);
      return;
    }
  }
}

void TDirectoryMonitor::ScanForNewFiles(const std::string& folder) {
  Log(1, "Scanning for new files");
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) throw EOSError("Cannot list folder " + folder + ": " + std::strerror(errno));
  struct TDirCloser {
    DIR* dir;
    ~TDirCloser() { ::closedir(dir); }
  } closer{dir};
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || ::fnmatch(kMask, name.c_str(), 0) != 0) continue;
    const std::string path = folder + name;
    struct stat st;
    // Subfolders are not watched; links, pipes and devices are no files to
    // import; an entry that vanished since the listing is skipped.
    if (!StatEntry(path, st) || !S_ISREG(st.st_mode)) continue;
    Log(1, "File found: " + name);
    if (files_.Find(path) != nullptr) continue;
    TFileInfo info;
    info.Path = path;
    info.LastWriteTime = WriteTimeOf(st);
    info.Device = static_cast<std::uint64_t>(st.st_dev);
    info.Inode = static_cast<std::uint64_t>(st.st_ino);
    info.SeenSize = static_cast<std::int64_t>(st.st_size);
    info.SeenWriteTime = WriteTimeOf(st);
    files_.Add(std::move(info));
    Log(1, "Added file: " + name);
  }
}

/*
 * Keeps a change's record on disk from before the change starts until it ends, so that a later
 * start can finish what a dead process left. Begin writes the text under a part name, locks and
 * flushes it, and only then renames it, so a name without the part ending stands for a whole
 * record. The lock lives in the open descriptor until Done removes the name and closes it.
 * ForEachLeftChangeRecord walks the same folder and takes the matching files whose lock is free.
 */
#include "archive/detail/ChangeRecordFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "platform/FileSync.h"
#include "platform/Stream.h"
#include "store/StorageControler.h"

namespace archive::detail {

namespace {

// The part suffix handed to ForEachLeftChangeRecord has to match this, or the leftovers of broken
// writes stay in the folder.
constexpr const char* kPartExtension = ".part";

bool ReadAll(int fd, std::string& text) {
  text.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sorts in the order the changes began, with the records of other kinds.
std::string NewRecordName(std::string_view mark) {
  // Tells apart records this process begins at the same clock reading: mark "m" gives names such
  // as 812-1700000000000000000-m0, then the same with m1.
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-" +
         std::string(mark) + std::to_string(counter.fetch_add(1));
}

}  // namespace

// A tab becomes %09 and a percent sign %25, so each percent sign in the result starts an escape.
std::string EscapeRecordValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (char c : value) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      text += '%';
      text += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      text += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      text += c;
    }
  }
  return text;
}

bool UnescapeRecordValue(const std::string& text, std::string& value) {
  value.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      value += text[i];
      continue;
    }
    // Two hexadecimal digits must follow: %41 gives A, while %4 at the end of the text is refused.
    // On refusal, value holds the part decoded so far.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return false;
    value += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

// Empty fields are kept, so positions stay fixed: a, tab, tab, b gives three fields, and an empty
// line gives one empty field.
std::vector<std::string> RecordFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

bool TChangeRecordFile::Begin(TStorageControler* storage, std::string_view mark, std::string_view extension,
                              const std::string& text) {
  Done();
  const std::string folder = storage ? storage->ChangeFolder() : std::string();
  if (folder.empty()) return true;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    std::filesystem::create_directories(folder, error);
    if (error || !platform::SyncFolder(std::filesystem::path(folder).parent_path().string())) return false;
  }
  const std::string path = folder + "/" + NewRecordName(mark) + std::string(extension);
  const std::string part = path + kPartExtension;
  TFileDescriptor fd(::open(part.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return false;
  // Locked before it gets its name: a start of another process on the same
  // store never takes the record of a change that still runs.
  const bool written = ::flock(fd.Get(), LOCK_EX) == 0 &&
                       WriteAllToFile(fd.Get(), text.data(), text.size()) &&
                       platform::SyncFileData(fd.Get()) && ::rename(part.c_str(), path.c_str()) == 0;
  if (!written) {
    ::unlink(part.c_str());
    return false;
  }
  // Set before the folder is flushed, so that Done can remove the named file if that flush fails.
  // The lock stays with the descriptor through the rename and this move.
  path_ = path;
  fd_ = std::move(fd);
  if (!platform::SyncFolder(folder)) {
    Done();
    return false;
  }
  return true;
}

// The name is removed while the lock is still held; closing first would let another process lock
// the record and finish a change that has ended.
void TChangeRecordFile::Done() {
  // No flush: a record that comes back after a power loss names a change
  // already made, and finishing it again changes nothing.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  fd_.Reset();
}

void ForEachLeftChangeRecord(
    TStorageControler& storage, std::string_view extension, std::string_view partSuffix,
    const std::function<bool(const std::string& path, bool read, const std::string& text)>& finish) {
  const std::string folder = storage.ChangeFolder();
  std::error_code error;
  if (folder.empty() || !std::filesystem::is_directory(folder, error)) return;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file(error) && !entry.is_symlink(error)) names.push_back(entry.path().filename());
  }
  // In the order the changes began.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const bool part = name.ends_with(partSuffix);
    if (!part && !name.ends_with(extension)) continue;
    const std::string path = folder + "/" + name;
    TFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // A change that still runs in another process holds its record.
    if (!fd || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (part) {
      // Never whole: its change never began.
      ::unlink(path.c_str());
      continue;
    }
    std::string text;
    const bool read = ReadAll(fd.Get(), text);
    // Runs with the lock held. When finish answers false the file stays and can be offered again
    // by a later call.
    if (finish(path, read, text)) ::unlink(path.c_str());
  }
}

}  // namespace archive::detail

#include "store/RedoJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <system_error>

#include "platform/Digest.h"
#include "platform/FileSync.h"
#include "platform/LittleEndian.h"
#include "store/detail/RandomName.h"

namespace {

// "VRJ1": where a record begins.
constexpr char kMagic[4] = {'V', 'R', 'J', '1'};
// Magic, payload length (4 bytes) and the first 8 bytes of the payload's
// SHA-256.
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kCheckBytes = 8;

using platform::GetLittleEndian;
using platform::PutLittleEndian;

std::string Check(std::string_view payload) {
  return std::string(TDigest::Of(TDigestKind::Sha256, payload).View().substr(0, kCheckBytes));
}

// Reads the fields of a payload in order; every length is checked against
// the bytes left before it is used.
class TPayloadReader {
 public:
  explicit TPayloadReader(std::string_view bytes) : bytes_(bytes) {}
  bool Number(std::uint64_t& value, int size) {
    if (bytes_.size() < static_cast<std::size_t>(size)) return false;
    value = GetLittleEndian(bytes_.data(), size);
    bytes_.remove_prefix(static_cast<std::size_t>(size));
    return true;
  }
  bool Text(std::string& value) {
    std::uint64_t length = 0;
    if (!Number(length, 2) || bytes_.size() < length) return false;
    value.assign(bytes_.substr(0, length));
    bytes_.remove_prefix(length);
    return true;
  }
  bool AtEnd() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

bool DecodeAccess(TPayloadReader& reader, TRedoRecord& record) {
  TRedoAccess& access = record.access;
  std::uint64_t time = 0;
  std::uint64_t type = 0;
  if (!reader.Number(time, 8) || !reader.Number(type, 4)) return false;
  std::memcpy(&access.time, &time, sizeof access.time);
  access.accessType = static_cast<std::int32_t>(static_cast<std::uint32_t>(type));
  for (std::string* text : {&access.userId, &access.ipAddress, &access.serverPatId, &access.seriesUid,
                            &access.module, &access.subModule}) {
    if (!reader.Text(*text)) return false;
  }
  return reader.AtEnd() && record.id != 0 && std::isfinite(access.time);
}

bool DecodePayload(std::string_view payload, TRedoRecord& record) {
  TPayloadReader reader(payload);
  std::uint64_t kind = 0;
  if (!reader.Number(kind, 1) || !reader.Number(record.id, 8)) return false;
  if (kind == static_cast<std::uint64_t>(TRedoRecord::TKind::kAccess)) {
    record.kind = TRedoRecord::TKind::kAccess;
    return DecodeAccess(reader, record);
  }
  std::uint64_t size = 0;
  if (!reader.Number(size, 8)) return false;
  if (kind != static_cast<std::uint64_t>(TRedoRecord::TKind::kIntent) &&
      kind != static_cast<std::uint64_t>(TRedoRecord::TKind::kStored)) {
    return false;
  }
  record.kind = static_cast<TRedoRecord::TKind>(kind);
  record.size = static_cast<std::int64_t>(size);
  for (std::string* text :
       {&record.rest, &record.sopInstanceUid, &record.sha256, &record.callingAETitle, &record.options}) {
    if (!reader.Text(*text)) return false;
  }
  return reader.AtEnd() && record.id != 0 && !record.rest.empty() && record.size >= -1;
}

// Reads exactly `count` bytes at `offset`; fewer only at the end of the file.
std::size_t ReadAt(int fd, char* buffer, std::size_t count, std::int64_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// True when every byte from `offset` to `end` is zero: the tail of a
// journal file that was laid out before its records were written.
bool ZeroFrom(int fd, std::int64_t offset, std::int64_t end) {
  char window[4096];
  while (offset < end) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(end - offset, sizeof window));
    const std::size_t n = ReadAt(fd, window, want, offset);
    if (n == 0) return true;  // the file shrank meanwhile: nothing follows
    if (std::any_of(window, window + n, [](char c) { return c != 0; })) return false;
    offset += static_cast<std::int64_t>(n);
  }
  return true;
}

// Writes all of `bytes` at `offset`.
bool WriteAt(int fd, std::string_view bytes, std::int64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

// Writes `bytes` zeros to the start of the empty file `fd`.
bool LayOut(int fd, std::int64_t bytes) {
  const std::string zeros(64 << 10, '\0');
  for (std::int64_t offset = 0; offset < bytes; offset += static_cast<std::int64_t>(zeros.size())) {
    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(bytes - offset, zeros.size()));
    if (!WriteAt(fd, std::string_view(zeros).substr(0, count), offset)) return false;
  }
  return true;
}

bool EndsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// ------------------------------------------------------------ left journals

std::vector<TRedoRecord> TLeftRedoJournal::Read(std::vector<std::string>& problems) const {
  std::vector<TRedoRecord> records;
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) {
    problems.push_back("Unable to read the redo journal \"" + path_ + "\": " + std::strerror(errno));
    return records;
  }
  const std::int64_t end = st.st_size;
  std::int64_t offset = 0;
  std::string payload;
  while (offset < end) {
    char header[kHeaderBytes];
    std::string problem;
    std::uint64_t length = 0;
    const std::size_t got = ReadAt(fd_.Get(), header, kHeaderBytes, offset);
    if (std::all_of(header, header + got, [](char c) { return c == 0; }) &&
        ZeroFrom(fd_.Get(), offset, end)) {
      break;  // the zeros the file was laid out with: no record was written here
    }
    if (got < kHeaderBytes) {
      problem = "a cut record begins";
    } else if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
      problem = "no record begins";
    } else if ((length = GetLittleEndian(header + 4, 4)) > TRedoJournal::kMaxRecordBytes) {
      problem = "a record of " + std::to_string(length) + " bytes, more than a record may hold, begins";
    } else {
      payload.resize(length);
      TRedoRecord record;
      if (ReadAt(fd_.Get(), payload.data(), length, offset + kHeaderBytes) < length) {
        problem = "a cut record begins";
      } else if (Check(payload) != std::string_view(header + 8, kCheckBytes)) {
        problem = "a garbled record begins";
      } else if (!DecodePayload(payload, record)) {
        problem = "a record of unknown layout begins";
      } else {
        records.push_back(std::move(record));
        offset += static_cast<std::int64_t>(kHeaderBytes + length);
        continue;
      }
    }
    problems.push_back("Skipped bytes of the redo journal \"" + path_ + "\": at byte " +
                       std::to_string(offset) + " " + problem + ".");
    // The next record begins where the magic word comes again: a length
    // that cannot be trusted is never followed.
    std::int64_t next = offset + 1;
    char window[4096];
    bool found = false;
    while (!found && next < end) {
      const std::size_t n = ReadAt(fd_.Get(), window, sizeof window, next);
      if (n < sizeof kMagic) {
        next = end;
        break;
      }
      for (std::size_t i = 0; i + sizeof kMagic <= n; ++i) {
        if (std::memcmp(window + i, kMagic, sizeof kMagic) == 0) {
          next += static_cast<std::int64_t>(i);
          found = true;
          break;
        }
      }
      if (!found) next += static_cast<std::int64_t>(n - (sizeof kMagic - 1));
    }
    offset = found ? next : end;
  }
  return records;
}

void TLeftRedoJournal::Remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  fd_.Reset();
}

// ----------------------------------------------------------------- journal

struct TRedoJournal::TSegment {
  std::string path;
  TFileDescriptor fd;
  std::int64_t size = 0;      // bytes of records written
  std::int64_t capacity = 0;  // bytes laid out
  std::size_t live = 0;       // IDs with a record here, not retired
  bool failed = false;        // a flush failed: no more appends here
};

TRedoJournal::TRedoJournal(std::string folder, std::int64_t segmentBytes)
    : folder_(std::move(folder)), segmentBytes_(segmentBytes) {}

TRedoJournal::~TRedoJournal() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  wanted_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  std::scoped_lock lock(mutex_);
  for (const auto& segment : segments_) {
    if (segment->live == 0) ::unlink(segment->path.c_str());
  }
}

std::uint64_t TRedoJournal::NewId() {
  std::scoped_lock lock(mutex_);
  return nextId_++;
}

bool TRedoJournal::StartSegment() {
  if (::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto segment = std::make_shared<TSegment>();
    segment->path =
        folder_ + "/" + std::to_string(::getpid()) + "-" + store::detail::RandomHexName() + kExtension;
    segment->fd.Reset(::open(segment->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!segment->fd) {
      if (errno == EEXIST) continue;
      return false;
    }
    // The file is laid out whole, zeros on the disk, before any record goes
    // in: records are then written over those zeros, and a flush of them
    // writes their bytes alone, not the file's size and blocks as well.
    // The last record may begin just before segmentBytes_.
    segment->capacity = segmentBytes_ + static_cast<std::int64_t>(kHeaderBytes + kMaxRecordBytes);
    // The lock tells other processes that this journal is being written;
    // the folder's flush makes its name last, so that its records are found
    // after a power loss once they are flushed themselves.
    if (::flock(segment->fd.Get(), LOCK_EX | LOCK_NB) != 0 || !LayOut(segment->fd.Get(), segment->capacity) ||
        !platform::SyncFileData(segment->fd.Get()) || !platform::SyncFolder(folder_)) {
      ::unlink(segment->path.c_str());
      return false;
    }
    if (current_ != nullptr && current_->live == 0) {
      ::unlink(current_->path.c_str());
      std::erase(segments_, current_);
    }
    current_ = segment;
    segments_.push_back(std::move(segment));
    return true;
  }
  return false;
}

std::uint64_t TRedoJournal::Append(const TRedoRecord& record) {
  const std::string bytes = Encode(record);
  if (bytes.empty()) return 0;
  std::scoped_lock lock(mutex_);
  if (current_ == nullptr || current_->failed || current_->size >= segmentBytes_ ||
      current_->size + static_cast<std::int64_t>(bytes.size()) > current_->capacity) {
    // Records of the full file that are not flushed yet go to the disk
    // before the appends move on: a flush covers the current file only.
    if (current_ != nullptr && !current_->failed && written_ > durable_ &&
        !platform::SyncFileData(current_->fd.Get())) {
      current_->failed = true;
      return 0;
    }
    if (current_ != nullptr && !current_->failed) durable_ = std::max(durable_, written_);
    if (!StartSegment()) return 0;
  }
  if (!WriteAt(current_->fd.Get(), bytes, current_->size)) {
    // A part of a record may stand in the file now; the reader skips it,
    // and no later record goes behind it.
    current_->failed = true;
    return 0;
  }
  current_->size += static_cast<std::int64_t>(bytes.size());
  auto& segments = live_[record.id];
  if (std::find(segments.begin(), segments.end(), current_) == segments.end()) {
    segments.push_back(current_);
    ++current_->live;
  }
  return ++written_;
}

void TRedoJournal::StartFlush(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  if (stopping_ || ticket <= std::max(durable_, attempted_)) return;
  requested_ = std::max(requested_, ticket);
  if (!flusher_.joinable()) {
    try {
      flusher_ = std::thread([this] { RunFlusher(); });
    } catch (const std::system_error&) {
      // Without the thread, WaitDurable flushes in the caller as before.
      return;
    }
  }
  lock.unlock();
  wanted_.notify_one();
}

void TRedoJournal::RunFlusher() {
  pthread_setname_np(pthread_self(), "RedoFlush");
  std::unique_lock lock(mutex_);
  for (;;) {
    wanted_.wait(lock,
                 [this] { return stopping_ || (!flushing_ && requested_ > std::max(durable_, attempted_)); });
    if (stopping_) return;
    FlushWritten(lock);
  }
}

bool TRedoJournal::WaitDurable(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (Failed(ticket)) return false;
    if (durable_ >= ticket) return true;
    if (flushing_) {
      flushed_.wait(lock);
      continue;
    }
    // No flush runs (the flusher has not taken the request yet, or none
    // was made): this thread leads, for itself and every record appended
    // meanwhile. The flush covers `ticket`, so the loop ends after it.
    FlushWritten(lock);
  }
}

bool TRedoJournal::Failed(std::uint64_t ticket) const {
  return std::any_of(failed_.begin(), failed_.end(),
                     [ticket](const auto& range) { return ticket > range.first && ticket <= range.second; });
}

void TRedoJournal::FlushWritten(std::unique_lock<std::mutex>& lock) {
  flushing_ = true;
  const std::uint64_t target = written_;
  const std::uint64_t before = durable_;
  std::shared_ptr<TSegment> segment = current_;
  lock.unlock();
  const bool synced = segment != nullptr && platform::SyncFileData(segment->fd.Get());
  lock.lock();
  flushing_ = false;
  ++flushes_;
  attempted_ = std::max(attempted_, target);
  if (synced) {
    durable_ = std::max(durable_, target);
  } else {
    // After a failed flush the kernel may have dropped the pages: what
    // the file holds is unknown, so its records count as lost and the
    // next append opens a new file.
    if (target > before) failed_.emplace_back(before, target);
    if (segment != nullptr) segment->failed = true;
  }
  flushed_.notify_all();
  wanted_.notify_all();
}

void TRedoJournal::Retire(std::uint64_t id) {
  std::scoped_lock lock(mutex_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  for (const auto& segment : it->second) {
    --segment->live;
    DropSegmentIfDone(segment);
  }
  live_.erase(it);
}

void TRedoJournal::DropSegmentIfDone(const std::shared_ptr<TSegment>& segment) {
  // The file being appended to stays until a newer one takes over.
  if (segment->live != 0 || segment == current_) return;
  ::unlink(segment->path.c_str());
  std::erase(segments_, segment);
}

std::uint64_t TRedoJournal::Flushes() const {
  std::scoped_lock lock(mutex_);
  return flushes_;
}

std::vector<TLeftRedoJournal> TRedoJournal::TakeLeftJournals(const std::string& folder,
                                                             std::vector<std::string>& problems) {
  std::vector<TLeftRedoJournal> journals;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return journals;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (EndsWith(name, kExtension)) names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    // A link is never followed, and only a regular file is a journal.
    TFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      problems.push_back("Ignored \"" + path + "\", which is no redo journal file.");
      continue;
    }
    // Held by a running process (this one included): its records are that
    // process's to commit.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    journals.emplace_back(path, std::move(fd));
  }
  return journals;
}

std::string TRedoJournal::Encode(const TRedoRecord& record) {
  std::string payload;
  PutLittleEndian(payload, static_cast<std::uint64_t>(record.kind), 1);
  PutLittleEndian(payload, record.id, 8);
  std::vector<const std::string*> texts;
  if (record.kind == TRedoRecord::TKind::kAccess) {
    const TRedoAccess& access = record.access;
    std::uint64_t time = 0;
    std::memcpy(&time, &access.time, sizeof time);
    PutLittleEndian(payload, time, 8);
    PutLittleEndian(payload, static_cast<std::uint32_t>(access.accessType), 4);
    texts = {&access.userId,    &access.ipAddress, &access.serverPatId,
             &access.seriesUid, &access.module,    &access.subModule};
  } else {
    PutLittleEndian(payload, static_cast<std::uint64_t>(record.size), 8);
    texts = {&record.rest, &record.sopInstanceUid, &record.sha256, &record.callingAETitle, &record.options};
  }
  for (const std::string* text : texts) {
    if (text->size() > 0xFFFF) return {};
    PutLittleEndian(payload, text->size(), 2);
    payload += *text;
  }
  if (payload.size() > kMaxRecordBytes) return {};
  std::string bytes(kMagic, sizeof kMagic);
  PutLittleEndian(bytes, payload.size(), 4);
  bytes += Check(payload);
  bytes += payload;
  return bytes;
}

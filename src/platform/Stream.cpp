#include "platform/Stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace {

// Reading and seeking in a block of memory, for both memory stream kinds.
std::size_t ReadFromBlock(const void* data, std::size_t size, std::size_t& position, void* buffer,
                          std::size_t count) {
  if (position >= size) return 0;
  std::size_t n = std::min(count, size - position);
  std::memcpy(buffer, static_cast<const std::uint8_t*>(data) + position, n);
  position += n;
  return n;
}

std::int64_t SeekInBlock(std::size_t size, std::size_t& position, std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = origin == TSeekOrigin::Beginning ? 0
                      : origin == TSeekOrigin::Current ? static_cast<std::int64_t>(position)
                                                       : static_cast<std::int64_t>(size);
  std::int64_t target = base + offset;
  if (target < 0) throw EStreamError("Invalid stream position");
  position = static_cast<std::size_t>(target);
  return target;
}

// The most one write() hands to a file. A single write of several hundred
// KiB into the page cache was measured up to ten times slower than the same
// bytes in 64 KiB pieces while the kernel was short of large free blocks;
// in pieces it never was.
constexpr std::size_t kFileWriteBlock = 64 * 1024;

// Block size of copies between streams that are not in memory: large
// enough that the virtual calls and system calls vanish next to the copying
// itself, small enough to stay in the cache and to keep one per thread.
constexpr std::size_t kCopyBlock = 256 * 1024;

// Each thread copies through one block of its own, made once and never
// cleared: a fresh block per copy costs the zero fill and the page faults of
// its first touch, and glibc hands a block of this size back to the system
// on every free. A copy that starts while the block is in use (a stream
// whose Read copies in turn) takes a block of its own.
class TCopyBuffer {
 public:
  TCopyBuffer() {
    thread_local std::unique_ptr<std::uint8_t[]> block;
    thread_local bool busy = false;
    if (busy) {
      own_.reset(new std::uint8_t[kCopyBlock]);
      data_ = own_.get();
      return;
    }
    if (!block) block.reset(new std::uint8_t[kCopyBlock]);
    busy = true;
    busy_ = &busy;
    data_ = block.get();
  }
  ~TCopyBuffer() {
    if (busy_ != nullptr) *busy_ = false;
  }
  TCopyBuffer(const TCopyBuffer&) = delete;
  TCopyBuffer& operator=(const TCopyBuffer&) = delete;
  std::uint8_t* Data() const { return data_; }

 private:
  std::unique_ptr<std::uint8_t[]> own_;
  bool* busy_ = nullptr;
  std::uint8_t* data_ = nullptr;
};

std::string SystemReason() { return std::strerror(errno); }

}  // namespace

// ---------------------------------------------------------------- TStream

void TStream::ReadBuffer(void* buffer, std::size_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, std::size_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
  if (count == kWholeStream) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  if (count <= 0) return 0;
  // A source in memory is written straight from its block.
  TMemoryStream* memory = source.MemoryBacking();
  if (memory != nullptr && memory != MemoryBacking()) {
    std::int64_t position = memory->GetPosition();
    std::int64_t available = std::max<std::int64_t>(0, memory->GetSize() - position);
    std::int64_t n = std::min(count, available);
    WriteBuffer(memory->Bytes().data() + position, static_cast<std::size_t>(n));
    // Moved through the source itself: a stream backed by memory may keep
    // its own notion of the position.
    source.Seek(n, TSeekOrigin::Current);
    if (n < count) throw EReadError("Stream read error");
    return count;
  }
  TCopyBuffer buffer;
  std::int64_t left = count;
  while (left > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, kCopyBlock));
    source.ReadBuffer(buffer.Data(), n);
    WriteBuffer(buffer.Data(), n);
    left -= static_cast<std::int64_t>(n);
  }
  return count;
}

std::string TStream::ReadRest() {
  std::int64_t left = GetSize() - GetPosition();
  std::string text;
  if (left <= 0) return text;
  text.resize(static_cast<std::size_t>(left));
  text.resize(Read(text.data(), text.size()));
  return text;
}

std::optional<std::string_view> TStream::BytesInMemory() {
  TMemoryStream* memory = MemoryBacking();
  if (memory == nullptr) return std::nullopt;
  return memory->View();
}

// ---------------------------------------------------------- TMemoryStream

TMemoryStream::TMemoryStream(std::span<const std::uint8_t> bytes)
    : data_(bytes.begin(), bytes.end()), size_(bytes.size()) {}

TMemoryStream::TMemoryStream(std::string_view text) : data_(text.begin(), text.end()), size_(text.size()) {}

void TMemoryStream::Reserve(std::size_t capacity) {
  if (capacity <= data_.size()) return;
  // Doubling keeps a long series of small writes linear overall.
  std::size_t grown = std::max(capacity, data_.size() + data_.size() / 2 + 64);
  data_.resize(grown);
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
  return ReadFromBlock(data_.data(), size_, position_, buffer, count);
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
  if (count == 0) return 0;
  std::size_t end = position_ + count;
  if (end > size_) {
    Reserve(end);
    // A gap left by a seek past the end reads as zeros.
    if (position_ > size_) std::memset(data_.data() + size_, 0, position_ - size_);
    size_ = end;
  }
  std::memcpy(data_.data() + position_, buffer, count);
  position_ = end;
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  return SeekInBlock(size_, position_, offset, origin);
}

void TMemoryStream::SetSize(std::int64_t size) {
  if (size < 0) throw EStreamError("Invalid stream size");
  std::size_t newSize = static_cast<std::size_t>(size);
  if (newSize > size_) {
    Reserve(newSize);
    std::memset(data_.data() + size_, 0, newSize - size_);
  }
  size_ = newSize;
  if (position_ > size_) position_ = size_;
}

void TMemoryStream::Clear() {
  size_ = 0;
  position_ = 0;
}

void TMemoryStream::LoadFromFile(const std::string& path) {
  TFileStream file(path, TFileMode::OpenRead);
  LoadFromStream(file);
}

void TMemoryStream::LoadFromStream(TStream& source) {
  if (&source == this) return;
  source.SetPosition(0);
  std::int64_t size = source.GetSize();
  Clear();
  SetSize(size);
  source.ReadBuffer(data_.data(), size_);
  position_ = 0;
}

// ------------------------------------------------------ TSharedBytesStream

std::size_t TSharedBytesStream::Read(void* buffer, std::size_t count) {
  return ReadFromBlock(bytes_.data(), bytes_.size(), position_, buffer, count);
}

std::size_t TSharedBytesStream::Write(const void* /*buffer*/, std::size_t /*count*/) {
  throw EWriteError("The stream is read-only");
}

std::int64_t TSharedBytesStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  return SeekInBlock(bytes_.size(), position_, offset, origin);
}

void TSharedBytesStream::SetSize(std::int64_t /*size*/) { throw EWriteError("The stream is read-only"); }

// ------------------------------------------------------------ TFileStream

TFileStream::TFileStream(const std::string& path, TFileMode mode) : path_(path) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case TFileMode::OpenRead:
      flags |= O_RDONLY;
      break;
    case TFileMode::OpenReadWrite:
      flags |= O_RDWR;
      break;
    case TFileMode::Create:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  fd_.Reset(::open(path.c_str(), flags, 0666));
  if (!fd_) {
    if (mode == TFileMode::Create) {
      throw EFCreateError("Cannot create file \"" + path + "\". " + SystemReason());
    }
    throw EFOpenError("Cannot open file \"" + path + "\". " + SystemReason());
  }
  // A folder opens read-only on Linux; it is not a file for this stream.
  struct stat st {};
  if (fstat(fd_.Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    fd_.Reset();
    throw EFOpenError("Cannot open file \"" + path + "\". Is a directory");
  }
}

TFileStream::TFileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

TFileStream::~TFileStream() = default;

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd_.Get(), out + done, std::min<std::size_t>(count - done, 1u << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EReadError("Stream read error. " + path_ + ": " + SystemReason());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd_.Get(), in + done, std::min(count - done, kFileWriteBlock));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EWriteError("Stream write error. " + path_ + ": " + SystemReason());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool WriteAllToFile(int fd, const void* bytes, std::size_t count) {
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    const ssize_t n = ::write(fd, in, std::min(count, kFileWriteBlock));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::Beginning ? SEEK_SET
               : origin == TSeekOrigin::Current ? SEEK_CUR
                                                : SEEK_END;
  off_t result = ::lseek(fd_.Get(), static_cast<off_t>(offset), whence);
  if (result < 0) throw EStreamError("Invalid stream position. " + path_ + ": " + SystemReason());
  return static_cast<std::int64_t>(result);
}

std::int64_t TFileStream::GetSize() {
  struct stat st {};
  if (fstat(fd_.Get(), &st) != 0) throw EStreamError("Cannot get size. " + path_ + ": " + SystemReason());
  return static_cast<std::int64_t>(st.st_size);
}

void TFileStream::SetSize(std::int64_t size) {
  if (size < 0) throw EStreamError("Invalid stream size");
  if (::ftruncate(fd_.Get(), static_cast<off_t>(size)) != 0) {
    throw EStreamError("Cannot set size. " + path_ + ": " + SystemReason());
  }
}

// ------------------------------------------------------- TReadAheadStream

TReadAheadStream::TReadAheadStream(std::unique_ptr<TStream> source, std::size_t headBytes)
    : source_(std::move(source)) {
  size_ = source_->GetSize();
  source_->SetPosition(0);
  head_.SetSize(std::min<std::int64_t>(size_, static_cast<std::int64_t>(headBytes)));
  std::span<std::uint8_t> bytes = head_.Bytes();
  std::size_t got = 0;
  while (got < bytes.size()) {
    const std::size_t n = source_->Read(bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    got += n;
  }
  // A file that ended early ends here too.
  if (got < bytes.size()) {
    head_.SetSize(static_cast<std::int64_t>(got));
    size_ = static_cast<std::int64_t>(got);
  }
  headIsWhole_ = static_cast<std::int64_t>(got) == size_;
  head_.SetPosition(0);
  sourcePosition_ = static_cast<std::int64_t>(got);
}

std::size_t TReadAheadStream::Read(void* buffer, std::size_t count) {
  if (position_ >= size_) return 0;
  count =
      static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), size_ - position_));
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  const std::span<const std::uint8_t> head = std::as_const(head_).Bytes();
  if (position_ < static_cast<std::int64_t>(head.size())) {
    done = std::min(count, head.size() - static_cast<std::size_t>(position_));
    std::memcpy(out, head.data() + position_, done);
    position_ += static_cast<std::int64_t>(done);
  }
  if (done < count) {
    if (sourcePosition_ != position_) source_->SetPosition(position_);
    const std::size_t n = source_->Read(out + done, count - done);
    done += n;
    position_ += static_cast<std::int64_t>(n);
    sourcePosition_ = position_;
  }
  return done;
}

std::size_t TReadAheadStream::Write(const void* /*buffer*/, std::size_t /*count*/) {
  throw EWriteError("The stream is read-only");
}

std::int64_t TReadAheadStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  const std::int64_t base = origin == TSeekOrigin::Beginning ? 0
                            : origin == TSeekOrigin::Current ? position_
                                                             : size_;
  if (base + offset < 0) throw EStreamError("Invalid stream position");
  position_ = base + offset;
  return position_;
}

void TReadAheadStream::SetSize(std::int64_t /*size*/) { throw EWriteError("The stream is read-only"); }

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"
#include "platform/FileDescriptor.h"

/// Errors of byte streams: a short read, a failed write, seek or resize.
VR_DECLARE_EXCEPTION(EStreamError, Exception);
/// ReadBuffer met the end of the stream or the device failed to read.
VR_DECLARE_EXCEPTION(EReadError, EStreamError);
/// WriteBuffer could not write every byte.
VR_DECLARE_EXCEPTION(EWriteError, EStreamError);

class TMemoryStream;

/// Origin of TStream::Seek.
enum class TSeekOrigin { Beginning, Current, End };

/// A random-access byte stream with 64-bit positions and sizes. Subclasses
/// implement the five primitive operations; every call moves a whole buffer,
/// so readers that need single bytes read into a buffer of their own or use
/// TMemoryStream::Bytes. A stream is used by one thread at a time.
class TStream {
 public:
  /// Count for CopyFrom: the whole source, from its start.
  static constexpr std::int64_t kWholeStream = -1;

  TStream() = default;
  virtual ~TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  /// Reads up to `count` bytes at the position into `buffer` and advances the
  /// position; answers the count read, less than `count` only at the end.
  virtual std::size_t Read(void* buffer, std::size_t count) = 0;
  /// Writes `count` bytes at the position, growing the stream as needed, and
  /// advances the position; answers the count written.
  virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
  /// Moves the position and answers the new one. A position past the end is
  /// allowed: reads there give nothing, a write fills the gap with zeros.
  /// A negative resulting position raises EStreamError.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  virtual std::int64_t GetSize() = 0;
  /// Cuts or extends the stream (extension reads as zeros). The position is
  /// kept, except that a memory stream moves it back to a new, smaller end.
  virtual void SetSize(std::int64_t size) = 0;

  std::int64_t GetPosition() { return Seek(0, TSeekOrigin::Current); }
  void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::Beginning); }

  /// Reads exactly `count` bytes or raises EReadError.
  void ReadBuffer(void* buffer, std::size_t count);
  /// Writes exactly `count` bytes or raises EWriteError.
  void WriteBuffer(const void* buffer, std::size_t count);
  void WriteBuffer(std::span<const std::uint8_t> bytes) { WriteBuffer(bytes.data(), bytes.size()); }
  void WriteBuffer(std::string_view text) { WriteBuffer(text.data(), text.size()); }

  /// Copies `count` bytes from `source`'s position to this stream's position,
  /// in large blocks; with kWholeStream the whole source from its start.
  /// A source that ends early raises EReadError. Answers the count copied.
  std::int64_t CopyFrom(TStream& source, std::int64_t count);

  /// The bytes from the position to the end, as a string; the position ends
  /// at the end.
  std::string ReadRest();

  /// The memory stream that holds this stream's bytes and position right
  /// now, or nullptr when they are elsewhere (a file). Lets copies take the
  /// bytes where they lie; valid until the next call that changes the
  /// stream.
  virtual TMemoryStream* MemoryBacking() { return nullptr; }
  /// All the stream's bytes, whatever the position, when they lie in
  /// memory; nothing for bytes in a file. Valid as MemoryBacking.
  virtual std::optional<std::string_view> BytesInMemory();
};

/// A stream held in one growable block of memory, which callers may read and
/// change in place through Bytes(). Growth is geometric.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  /// A stream holding a copy of `bytes`, positioned at 0.
  explicit TMemoryStream(std::span<const std::uint8_t> bytes);
  explicit TMemoryStream(std::string_view text);

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t GetSize() override { return static_cast<std::int64_t>(size_); }
  void SetSize(std::int64_t size) override;
  TMemoryStream* MemoryBacking() override { return this; }

  /// Empties the stream (size and position 0); keeps the allocated block.
  void Clear();
  /// Replaces the content with the whole file at `path`, position 0.
  /// Raises EFOpenError when the file cannot be opened.
  void LoadFromFile(const std::string& path);
  /// Replaces the content with the whole of `source` (from its start).
  void LoadFromStream(TStream& source);

  /// The stream's bytes (size GetSize()); valid until the next call that
  /// changes the size.
  std::span<std::uint8_t> Bytes() { return {data_.data(), size_}; }
  std::span<const std::uint8_t> Bytes() const { return {data_.data(), size_}; }
  std::string_view View() const { return {reinterpret_cast<const char*>(data_.data()), size_}; }

 private:
  void Reserve(std::size_t capacity);

  std::vector<std::uint8_t> data_;  // capacity; only the first size_ bytes count
  std::size_t size_ = 0;
  std::size_t position_ = 0;
};

/// How TFileStream opens its file.
enum class TFileMode {
  OpenRead,       ///< existing file, read only
  OpenReadWrite,  ///< existing file, read and write
  Create,         ///< made new or emptied, read and write
};

/// A read-only stream over bytes that `owner` keeps alive, so that many
/// readers can share one block without copying it. Writing or resizing
/// raises EWriteError.
class TSharedBytesStream : public TStream {
 public:
  TSharedBytesStream(std::shared_ptr<const void> owner, std::string_view bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t GetSize() override { return static_cast<std::int64_t>(bytes_.size()); }
  void SetSize(std::int64_t size) override;
  std::optional<std::string_view> BytesInMemory() override { return bytes_; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view bytes_;
  std::size_t position_ = 0;
};

/// A stream over an open file. Other processes and streams may read and
/// write the same file meanwhile; nothing is locked.
class TFileStream : public TStream {
 public:
  /// Opens `path`. OpenRead and OpenReadWrite raise EFOpenError, Create
  /// raises EFCreateError, each with the system's reason.
  TFileStream(const std::string& path, TFileMode mode);
  /// Takes ownership of an open descriptor (closed by the destructor);
  /// `path` only names the file in messages.
  TFileStream(int fd, std::string path);
  ~TFileStream() override;

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t GetSize() override;
  void SetSize(std::int64_t size) override;

  const std::string& FileName() const { return path_; }

 private:
  TFileDescriptor fd_;
  std::string path_;
};

/// A read-only stream over another (an open stored file) whose first bytes
/// are read into memory at once: a parser that walks the start of the file
/// in small reads and seeks (the meta information, the first elements)
/// costs the file one read, where each of its steps would be a system call,
/// and the rest is read from the file as asked, without a copy in between.
/// The size is taken once: the file must not change while it is read.
class TReadAheadStream final : public TStream {
 public:
  /// Reads the first `headBytes` of `source` (all of it when it is
  /// shorter); raises as the source's reads do.
  TReadAheadStream(std::unique_ptr<TStream> source, std::size_t headBytes);

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t GetSize() override { return size_; }
  void SetSize(std::int64_t size) override;

  /// The first bytes, as a stream of their own (its position is its own).
  TMemoryStream& Head() { return head_; }
  /// True when Head holds every byte.
  bool HeadIsWhole() const { return headIsWhole_; }

 private:
  std::unique_ptr<TStream> source_;
  TMemoryStream head_;
  std::int64_t size_ = 0;
  bool headIsWhole_ = false;
  std::int64_t position_ = 0;
  // Where the source stands, so that reading on needs no seek.
  std::int64_t sourcePosition_ = 0;
};

/// Writes all `count` bytes at the file's position, in pieces of at most
/// 64 KiB (see TFileStream::Write); false on any failure, errno telling.
bool WriteAllToFile(int fd, const void* bytes, std::size_t count);

#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "dicom/data/DataElement.h"
#include "platform/Stream.h"

// Buffered coding of element streams. Parsing goes through TReader, which
// reads a memory stream in place and any other stream in large blocks, so
// that no field costs a virtual call; writing goes through TWriter, which
// collects small pieces into one block per write to the stream.
namespace dicomio {

/// Deepest sequence nesting a reader accepts. Connection threads run on
/// small stacks, and every level costs a few frames.
inline constexpr int kMaxNesting = 64;

/// Raised when items nest deeper than kMaxNesting; it passes through every
/// element and item so that the outermost read ends with status 1.
VR_DECLARE_EXCEPTION(ENestingTooDeep, EDicomDatasetException);

/// A read cursor over a stream. Positions are those of the stream; a
/// window narrows the readable end (a defined-length item) and moves the
/// origin that error texts count from, as a scratch copy of the item would.
class TReader {
 public:
  /// Reads `stream` from its position to its end. Call SyncStream to hand
  /// the position back.
  explicit TReader(TStream& stream);
  /// Reads bytes held by the caller, which outlive the reader.
  explicit TReader(std::span<const std::uint8_t> bytes);
  ~TReader();
  TReader(const TReader&) = delete;
  TReader& operator=(const TReader&) = delete;

  std::int64_t Position() const { return pos_; }
  std::int64_t End() const { return end_; }
  /// Bytes left before the end (0 when the position lies beyond it).
  std::int64_t Left() const { return pos_ < end_ ? end_ - pos_ : 0; }
  /// The position as a scratch copy of the current window would report it.
  std::int64_t ReportPosition() const { return pos_ - origin_; }
  void Seek(std::int64_t position) { pos_ = position; }
  void Skip(std::int64_t count) { pos_ += count; }

  /// Reads up to `count` bytes; fewer only at the end.
  std::size_t Read(void* buffer, std::size_t count);
  /// Reads exactly `count` bytes or raises EReadError "Stream read error".
  void ReadExact(void* buffer, std::size_t count) {
    if (count == 0) return;
    if (const std::uint8_t* p = Peek(count)) {
      std::memcpy(buffer, p, count);
      pos_ += static_cast<std::int64_t>(count);
      return;
    }
    if (Read(buffer, count) != count) ThrowReadError();
  }
  std::uint16_t ReadU16(bool bigEndian) {
    std::uint16_t v;
    ReadExact(&v, 2);
    return bigEndian ? __builtin_bswap16(v) : v;
  }
  std::uint32_t ReadU32(bool bigEndian) {
    std::uint32_t v;
    ReadExact(&v, 4);
    return bigEndian ? __builtin_bswap32(v) : v;
  }
  /// Replaces `out` with the next `count` bytes (raises at the end; what
  /// was read stays in `out`).
  void ReadString(std::string& out, std::size_t count);
  /// The next `count` bytes in place when they are at hand (memory, or
  /// within one buffer block), without moving; nullptr otherwise.
  const std::uint8_t* Peek(std::size_t count) {
    if (static_cast<std::int64_t>(count) > end_ - pos_) return nullptr;
    if (memory_) return memory_ + pos_;
    if (pos_ >= bufStart_ && pos_ + static_cast<std::int64_t>(count) <= bufStart_ + bufLen_) {
      return buffer_.get() + (pos_ - bufStart_);
    }
    return Refill(count);
  }

  /// A window that ends at `end` (never beyond the current end) and
  /// reports positions from the current position.
  struct TWindow {
    std::int64_t end;
    std::int64_t origin;
  };
  TWindow Narrow(std::int64_t end);
  void Restore(const TWindow& saved) {
    end_ = saved.end;
    origin_ = saved.origin;
  }

  /// Sequence nesting of the read in progress.
  int Depth() const { return depth_; }
  /// Set while a dataset drives the read: a nesting fault then ends the
  /// outermost dataset's read instead of one element's.
  bool InDataset() const { return inDataset_; }
  void SetInDataset(bool flag) { inDataset_ = flag; }
  void Enter();  // raises ENestingTooDeep beyond kMaxNesting
  void Leave() { --depth_; }

  /// Moves the underlying stream to Position().
  void SyncStream();

  [[noreturn]] static void ThrowReadError();

 private:
  const std::uint8_t* Refill(std::size_t count);

  TStream* stream_ = nullptr;
  const std::uint8_t* memory_ = nullptr;  // set when the bytes are in memory
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::int64_t bufStart_ = 0;
  std::int64_t bufLen_ = 0;
  std::int64_t pos_ = 0;
  std::int64_t end_ = 0;
  std::int64_t origin_ = 0;
  int depth_ = 0;
  bool inDataset_ = false;
};

/// Keeps the reader's nesting count for one sequence level.
class TNestingGuard {
 public:
  explicit TNestingGuard(TReader& reader) : reader_(reader) { reader_.Enter(); }
  ~TNestingGuard() { reader_.Leave(); }
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;

 private:
  TReader& reader_;
};

/// A write cursor that collects small writes into blocks.
class TWriter {
 public:
  explicit TWriter(TStream& sink);
  ~TWriter();
  TWriter(const TWriter&) = delete;
  TWriter& operator=(const TWriter&) = delete;

  void Write(const void* data, std::size_t count) {
    if (count <= kBlock - used_) {
      std::memcpy(buffer_.get() + used_, data, count);
      used_ += count;
      return;
    }
    WriteSlow(data, count);
  }
  void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
  void WriteU16(std::uint16_t v, bool bigEndian) {
    if (bigEndian) v = __builtin_bswap16(v);
    Write(&v, 2);
  }
  void WriteU32(std::uint32_t v, bool bigEndian) {
    if (bigEndian) v = __builtin_bswap32(v);
    Write(&v, 4);
  }
  void WriteZeros(std::size_t count);
  /// Hands every collected byte to the stream.
  void Flush();
  /// Bytes handed over or collected so far.
  std::int64_t Written() const { return flushed_ + static_cast<std::int64_t>(used_); }

 private:
  static constexpr std::size_t kBlock = 65536;
  void WriteSlow(const void* data, std::size_t count);

  TStream& sink_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  std::int64_t flushed_ = 0;
};

/// Reads one header (see TDataElementHeader's stream constructor).
TDataElementHeader ReadHeader(TReader& reader, bool bigEndian, bool explicitVR);
/// Writes one header.
void WriteHeader(TWriter& writer, const TDataElementHeader& header, bool bigEndian, bool explicitVR);
/// Reads a tag: two 16-bit words, group first.
inline std::uint32_t ReadTag(TReader& reader, bool bigEndian) {
  std::uint32_t group = reader.ReadU16(bigEndian);
  return group << 16 | reader.ReadU16(bigEndian);
}
inline void WriteTag(TWriter& writer, std::uint32_t tag, bool bigEndian) {
  writer.WriteU16(static_cast<std::uint16_t>(tag >> 16), bigEndian);
  writer.WriteU16(static_cast<std::uint16_t>(tag & 0xFFFF), bigEndian);
}

/// DetectTransferSyntax over a reader; the position is left unchanged.
TTransferSyntax DetectSyntax(TReader& reader);

/// Inflates raw deflate data (no zlib header) from the source's position to
/// its end into `target`, in pieces of at most 65,535 bytes; raises
/// EDicomDatasetException when the data are damaged, end early or inflate
/// beyond `limit` bytes. What was inflated before a fault stays in `target`.
void InflateRaw(TStream& source, TStream& target, std::int64_t limit);

/// A write-only stream that deflates (raw, level 1) into `target`. Finish
/// ends the deflate stream; writing after it raises.
class TDeflateStream : public TStream {
 public:
  explicit TDeflateStream(TStream& target);
  ~TDeflateStream() override;
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t GetSize() override { return written_; }
  void SetSize(std::int64_t size) override;
  void Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::int64_t written_ = 0;
};

/// Reverses the bytes of every `unit`-byte unit (2, 4 or 8) in place.
void SwapUnits(std::uint8_t* data, std::size_t size, int unit);

/// Bulk values move in pieces of at most this many bytes.
inline constexpr std::size_t kChunk = 16777215;

/// True when the transfer syntax's pixel data are compressed (or the whole
/// dataset is deflated), by the process-wide registry.
bool IsCompressedSyntax(TTransferSyntax ts);

}  // namespace dicomio

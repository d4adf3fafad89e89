/*
 * Moves DICOM elements between streams and memory through a read cursor and a write cursor, and
 * codes element headers on top of them. The reader keeps its own position and looks into memory or
 * a block that Refill loads, so the stream's position is stale until SyncStream. The writer
 * collects bytes until its block is full, and its owner must call Flush at the end. ReadHeader
 * reports faults by a flag in the header, while WriteHeader raises.
 */
#include "dicom/data/detail/DicomIO.h"

#include <algorithm>

namespace dicomio {

namespace {
constexpr std::size_t kReadBlock = 65536;
}  // namespace

TReader::TReader(TStream& stream) : stream_(&stream) {
  pos_ = stream.GetPosition();
  end_ = stream.GetSize();
  origin_ = 0;
  // A memory stream is parsed in place; its bytes do not move while the
  // reader runs, since nothing writes to the stream meanwhile.
  if (TMemoryStream* memory = stream.MemoryBacking()) {
    memory_ = memory->Bytes().data();
    // A non-null memory_ is what tells Peek and Read that the bytes are in memory, so empty data
    // need an address too. It is not read from, as the end is 0.
    if (memory_ == nullptr) memory_ = reinterpret_cast<const std::uint8_t*>("");
  } else {
    buffer_ = std::make_unique<std::uint8_t[]>(kReadBlock);
  }
}

// With no stream behind it, stream_ stays null and SyncStream does nothing.
TReader::TReader(std::span<const std::uint8_t> bytes)
    : memory_(bytes.data()), end_(static_cast<std::int64_t>(bytes.size())) {
  if (memory_ == nullptr) memory_ = reinterpret_cast<const std::uint8_t*>("");
}

TReader::~TReader() = default;

void TReader::ThrowReadError() { throw EReadError("Stream read error"); }

// Loads a block that starts at pos_ and stops at the current end, and returns nullptr if it holds
// fewer than count bytes. Even then the bytes that did arrive stay usable through bufStart_ and
// bufLen_.
const std::uint8_t* TReader::Refill(std::size_t count) {
  if (count > kReadBlock || pos_ < 0) return nullptr;
  std::int64_t want = std::min<std::int64_t>(kReadBlock, end_ - pos_);
  // Bulk reads and earlier refills leave the stream elsewhere, so it is positioned anew each time.
  stream_->Seek(pos_, TSeekOrigin::Beginning);
  std::int64_t got = 0;
  while (got < want) {
    std::size_t n = stream_->Read(buffer_.get() + got, static_cast<std::size_t>(want - got));
    if (n == 0) break;
    got += static_cast<std::int64_t>(n);
  }
  bufStart_ = pos_;
  bufLen_ = got;
  if (got < static_cast<std::int64_t>(count)) return nullptr;
  return buffer_.get();
}

std::size_t TReader::Read(void* buffer, std::size_t count) {
  if (pos_ < 0 || count == 0) return 0;
  std::int64_t left = end_ - pos_;
  if (left <= 0) return 0;
  std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(count)));
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (memory_) {
    std::memcpy(out, memory_ + pos_, n);
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }
  std::size_t done = 0;
  // What the block holds at the position first.
  if (pos_ >= bufStart_ && pos_ < bufStart_ + bufLen_) {
    std::size_t have = static_cast<std::size_t>(std::min<std::int64_t>(bufStart_ + bufLen_ - pos_, n));
    std::memcpy(out, buffer_.get() + (pos_ - bufStart_), have);
    done = have;
    pos_ += static_cast<std::int64_t>(have);
  }
  if (done == n) return n;
  // With 1,000 bytes in the block, a read of 200,000 copies those and fetches 199,000 directly,
  // while a read of 5,000 gets its last 4,000 through Refill.
  if (n - done >= kReadBlock) {
    // Bulk values go straight to the caller's memory.
    stream_->Seek(pos_, TSeekOrigin::Beginning);
    while (done < n) {
      std::size_t got = stream_->Read(out + done, n - done);
      if (got == 0) break;
      done += got;
      pos_ += static_cast<std::int64_t>(got);
    }
    return done;
  }
  while (done < n) {
    // Asking for one byte accepts a short block, so a stream that ends early still yields what it
    // has.
    if (!Refill(1)) break;
    std::size_t have = static_cast<std::size_t>(std::min<std::int64_t>(bufLen_, n - done));
    std::memcpy(out + done, buffer_.get(), have);
    done += have;
    pos_ += static_cast<std::int64_t>(have);
  }
  return done;
}

void TReader::ReadString(std::string& out, std::size_t count) {
  if (const std::uint8_t* p = Peek(count)) {
    out.assign(reinterpret_cast<const char*>(p), count);
    pos_ += static_cast<std::int64_t>(count);
    return;
  }
  // Never size the string beyond what the stream can still give.
  std::size_t avail =
      static_cast<std::size_t>(std::min<std::int64_t>(Left(), static_cast<std::int64_t>(count)));
  out.resize(avail);
  std::size_t got = Read(out.data(), avail);
  // The stream may give less than its size promised; the string then shrinks to what really came
  // before the error is raised.
  out.resize(got);
  if (got != count) ThrowReadError();
}

// The smaller end wins, so an item cannot reach beyond the one around it. At position 200 with end
// 1000, Narrow(1500) keeps end 1000 and sets the origin to 200, so position 260 is reported as 60.
// The caller hands the result to Restore.
TReader::TWindow TReader::Narrow(std::int64_t end) {
  TWindow saved{end_, origin_};
  end_ = std::min(end_, end);
  origin_ = pos_;
  return saved;
}

void TReader::Enter() {
  // Checked before counting, so a refused level leaves depth_ unchanged. That matters to
  // TNestingGuard, whose destructor does not run when its constructor throws.
  if (depth_ >= kMaxNesting) {
    throw ENestingTooDeep("Sequence nesting deeper than " + std::to_string(kMaxNesting) + " levels.");
  }
  ++depth_;
}

void TReader::SyncStream() {
  if (stream_) stream_->Seek(pos_, TSeekOrigin::Beginning);
}

// The block is written before it is read: zeroing it would cost every
// small dataset (a query answer) more than its encoding.
TWriter::TWriter(TStream& sink)
    : sink_(sink), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBlock)) {}

// Does not flush: bytes still in the block are dropped.
TWriter::~TWriter() = default;

void TWriter::Flush() {
  if (used_ == 0) return;
  sink_.WriteBuffer(buffer_.get(), used_);
  flushed_ += static_cast<std::int64_t>(used_);
  used_ = 0;
}

void TWriter::WriteSlow(const void* data, std::size_t count) {
  // Older bytes must reach the sink first to keep the order. With 65,000 bytes collected, a write
  // of 1,000 sends those 65,000 and then starts the block afresh with the 1,000.
  Flush();
  if (count >= kBlock) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (count > 0) {
      std::size_t n = std::min(count, kChunk);
      sink_.WriteBuffer(p, n);
      flushed_ += static_cast<std::int64_t>(n);
      p += n;
      count -= n;
    }
    return;
  }
  std::memcpy(buffer_.get(), data, count);
  used_ = count;
}

void TWriter::WriteZeros(std::size_t count) {
  static const std::uint8_t kZeros[16] = {};
  while (count > 0) {
    std::size_t n = std::min<std::size_t>(count, sizeof kZeros);
    Write(kZeros, n);
    count -= n;
  }
}

TDataElementHeader ReadHeader(TReader& reader, bool bigEndian, bool explicitVR) {
  TDataElementHeader header;
  // Fast path: a whole header at hand.
  if (const std::uint8_t* p = reader.Peek(explicitVR ? 12 : 8)) {
    std::uint16_t group, element;
    std::memcpy(&group, p, 2);
    std::memcpy(&element, p + 2, 2);
    // Values are swapped only for big-endian data, which presumes a little-endian host.
    if (bigEndian) {
      group = __builtin_bswap16(group);
      element = __builtin_bswap16(element);
    }
    // Group 0x0010 and element 0x0020 give 0x00100020.
    header.Tag = static_cast<std::uint32_t>(group) << 16 | element;
    if (!explicitVR) {
      std::uint32_t length;
      std::memcpy(&length, p + 4, 4);
      header.ValueRep = DataDictionary().GetValueRep(header.Tag);
      header.Length = bigEndian ? __builtin_bswap32(length) : length;
      reader.Skip(8);
      return header;
    }
    header.ValueRep = StrToValueRep(std::string_view(reinterpret_cast<const char*>(p + 4), 2));
    if (header.ValueRep == VR_NONE) {
      header.ReadError = true;
      // Steps over the tag and the two letters, ending where the field-by-field path also stops.
      reader.Skip(6);
      return header;
    }
    if (IsShortFormVR(header.ValueRep)) {
      std::uint16_t length;
      std::memcpy(&length, p + 6, 2);
      header.Length = bigEndian ? __builtin_bswap16(length) : length;
      reader.Skip(8);
    } else {
      std::uint32_t length;
      // In the long form the length starts at offset 8, after two reserved bytes.
      std::memcpy(&length, p + 8, 4);
      header.Length = bigEndian ? __builtin_bswap32(length) : length;
      reader.Skip(12);
    }
    return header;
  }
  // Near the end: field by field, so that what was read stays.
  try {
    header.Tag = ReadTag(reader, bigEndian);
    if (explicitVR) {
      char vr[2];
      reader.ReadExact(vr, 2);
      header.ValueRep = StrToValueRep(std::string_view(vr, 2));
      if (header.ValueRep == VR_NONE) {
        header.ReadError = true;
        return header;
      }
      if (IsShortFormVR(header.ValueRep)) {
        header.Length = reader.ReadU16(bigEndian);
      } else {
        reader.Skip(2);
        header.Length = reader.ReadU32(bigEndian);
      }
    } else {
      header.ValueRep = DataDictionary().GetValueRep(header.Tag);
      header.Length = reader.ReadU32(bigEndian);
    }
  } catch (const EStreamError&) {
    // The fault becomes a flag, so the caller can still see a tag that was read before the data
    // ran out.
    header.ReadError = true;
  }
  return header;
}

void WriteHeader(TWriter& writer, const TDataElementHeader& header, bool bigEndian, bool explicitVR) {
  WriteTag(writer, header.Tag, bigEndian);
  if (!explicitVR) {
    writer.WriteU32(header.Length, bigEndian);
    return;
  }
  // Relies on the order of the enumeration: values from VR_XS on are refused before they index
  // ValueRepNames.
  if (header.ValueRep >= VR_XS) {
    throw EDicomException("Element " + DictionaryKeyText(header.Tag) +
                          " has no value representation that can be written.");
  }
  writer.Write(ValueRepNames[header.ValueRep]);
  if (IsShortFormVR(header.ValueRep)) {
    // The short form has a 16-bit length: 65,535 still fits, 65,536 raises.
    if (header.Length > 0xFFFF) {
      throw EDicomException("Value of element " + DictionaryKeyText(header.Tag) + " (" +
                            std::to_string(header.Length) +
                            " bytes) is too long for its value representation.");
    }
    writer.WriteU16(static_cast<std::uint16_t>(header.Length), bigEndian);
  } else {
    writer.WriteU16(0, false);
    writer.WriteU32(header.Length, bigEndian);
  }
}

// Works on whole units only: 7 bytes with unit 2 swap three pairs and leave the last byte alone.
// Copying through memcpy allows data at any alignment. Another nonzero unit, such as 1, changes
// nothing.
void SwapUnits(std::uint8_t* data, std::size_t size, int unit) {
  std::size_t n = size / static_cast<std::size_t>(unit);
  switch (unit) {
    case 2:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t v;
        std::memcpy(&v, data + 2 * i, 2);
        v = __builtin_bswap16(v);
        std::memcpy(data + 2 * i, &v, 2);
      }
      break;
    case 4:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, data + 4 * i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(data + 4 * i, &v, 4);
      }
      break;
    case 8:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t v;
        std::memcpy(&v, data + 8 * i, 8);
        v = __builtin_bswap64(v);
        std::memcpy(data + 8 * i, &v, 8);
      }
      break;
    default:
      break;
  }
}

}  // namespace dicomio

/*
 * Reads and writes the big-endian fields from which PDUs are built. On the reading side each
 * fixed-size or text read goes through Need and then the stream, so a short input ends in an
 * exception and not in a partial value. On the writing side BeginItem leaves a zero length, the
 * body is written, and EndItem patches the length; items nest as long as each start position is
 * kept and inner items are ended first.
 */
#include "dicom/network/detail/PduIO.h"

#include "dicom/network/DULCommon.h"
#include "platform/Stream.h"

namespace dul::detail {

namespace {

[[noreturn]] void TooShort() { throw EDULException("Stream too short."); }

}  // namespace

TPduReader::TPduReader(TStream& stream, std::int64_t end) : stream_(stream), end_(end) {}

std::int64_t TPduReader::Position() const { return stream_.GetPosition(); }

void TPduReader::Need(std::int64_t count) const {
  // A negative count is refused too; it would otherwise pass the comparison and let Skip move
  // backwards.
  if (count < 0 || Left() < count) TooShort();
}

void TPduReader::Read(void* buffer, std::size_t count) {
  Need(static_cast<std::int64_t>(count));
  // The stream itself may end before the reader's end does, so the count actually read is checked
  // as well.
  if (stream_.Read(buffer, count) != count) TooShort();
}

std::uint8_t TPduReader::U8() {
  std::uint8_t b;
  Read(&b, 1);
  return b;
}

std::uint16_t TPduReader::U16() {
  std::uint8_t b[2];
  Read(b, 2);
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t TPduReader::U32() {
  std::uint8_t b[4];
  Read(b, 4);
  // The bytes are widened before the shift: a first byte of 0x80 or more, shifted by 24 as an int,
  // would reach the sign bit.
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::string TPduReader::Text(std::size_t count) {
  // Checked before the string is allocated, so a false length field cannot ask for a huge block.
  Need(static_cast<std::int64_t>(count));
  std::string text(count, '\0');
  if (count > 0) Read(text.data(), count);
  return text;
}

void TPduReader::Skip(std::int64_t count) {
  Need(count);
  stream_.Seek(count, TSeekOrigin::Current);
}

void TPduReader::PutBack(std::int64_t count) { stream_.Seek(-count, TSeekOrigin::Current); }

void TPduReader::MoveTo(std::int64_t position) {
  if (position > end_) TooShort();
  stream_.SetPosition(position);
}

void PutU8(TStream& stream, std::uint8_t value) { stream.WriteBuffer(&value, 1); }

void PutU16(TStream& stream, std::uint16_t value) {
  std::uint8_t b[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  stream.WriteBuffer(b, 2);
}

void PutU32(TStream& stream, std::uint32_t value) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                       static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  stream.WriteBuffer(b, 4);
}

void PutText(TStream& stream, std::string_view text) {
  if (!text.empty()) stream.WriteBuffer(text);
}

std::int64_t BeginItem(TStream& stream, std::uint8_t type, bool longLength) {
  std::int64_t start = stream.GetPosition();
  PutU8(stream, type);
  PutU8(stream, 0);
  if (longLength) {
    PutU32(stream, 0);
  } else {
    PutU16(stream, 0);
  }
  return start;
}

void EndItem(TStream& stream, std::int64_t start, bool longLength) {
  std::int64_t end = stream.GetPosition();
  // The header is type, reserved byte and length: 4 bytes, or 6 with the long length. A text of 17
  // characters gives end - start = 21, and 21 - 4 = 17 is stored.
  std::int64_t length = end - start - (longLength ? 6 : 4);
  stream.SetPosition(start + 2);
  if (longLength) {
    PutU32(stream, static_cast<std::uint32_t>(length));
  } else {
    if (length > 0xFFFF) throw EDULException("Item too long.");
    PutU16(stream, static_cast<std::uint16_t>(length));
  }
  // Without this the next item would overwrite the body just measured.
  stream.SetPosition(end);
}

void PutTextItem(TStream& stream, std::uint8_t type, std::string_view text) {
  std::int64_t start = BeginItem(stream, type, false);
  PutText(stream, text);
  EndItem(stream, start, false);
}

void CopyBytes(TStream& source, TStream& target, std::int64_t count) {
  if (count <= 0) return;
  if (auto* memory = dynamic_cast<TMemoryStream*>(&source)) {
    std::int64_t position = memory->GetPosition();
    if (position + count > memory->GetSize()) throw EDULException("Stream too short.");
    target.WriteBuffer(memory->Bytes().data() + position, static_cast<std::size_t>(count));
    // Writing from the raw bytes did not move the source, so its position is advanced here.
    memory->Seek(count, TSeekOrigin::Current);
    return;
  }
  target.CopyFrom(source, count);
}

}  // namespace dul::detail

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TStream;

namespace dul::detail {

/// Reads big-endian fields of a PDU between the stream's position and
/// `end`. Every read is checked against the bytes left first and raises
/// EDULException "Stream too short." when it does not fit, so nothing past
/// `end` is ever read. Several readers may share a stream (an item reader
/// inside a PDU reader): each asks the stream for its position.
class TPduReader {
 public:
  TPduReader(TStream& stream, std::int64_t end);

  std::int64_t Position() const;
  std::int64_t End() const { return end_; }
  std::int64_t Left() const { return end_ - Position(); }
  /// Raises when fewer than `count` bytes are left.
  void Need(std::int64_t count) const;

  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U32();
  std::string Text(std::size_t count);
  void Skip(std::int64_t count);
  /// Moves back over bytes just read (a header that belongs to the caller).
  void PutBack(std::int64_t count);
  /// Moves to a position between the reader's start and end.
  void MoveTo(std::int64_t position);

 private:
  void Read(void* buffer, std::size_t count);

  TStream& stream_;
  std::int64_t end_;
};

/// Writes one byte, or a big-endian number.
void PutU8(TStream& stream, std::uint8_t value);
void PutU16(TStream& stream, std::uint16_t value);
void PutU32(TStream& stream, std::uint32_t value);
void PutText(TStream& stream, std::string_view text);

/// Writes an item header (type, reserved 0, length 0) and answers its
/// position; `longLength` selects the 4-byte length of a PDU header over the
/// 2-byte length of items and sub-items.
std::int64_t BeginItem(TStream& stream, std::uint8_t type, bool longLength);
/// Goes back to the header written at `start`, writes the length of what
/// follows it, and returns to the end. Raises EDULException when an item's
/// body does not fit its 2-byte length.
void EndItem(TStream& stream, std::int64_t start, bool longLength);
/// A UID (or other text) sub-item: header and text.
void PutTextItem(TStream& stream, std::uint8_t type, std::string_view text);

/// Appends `count` bytes from the source's position to the target and moves
/// the source on; a memory source is written straight from its bytes.
void CopyBytes(TStream& source, TStream& target, std::int64_t count);

}  // namespace dul::detail

/*
 * Converts replication packets and their body fields between memory and the wire layout. Reading
 * takes the fixed header and then the rest of the source as the body; writing builds the header
 * from the packet's fields and appends the body. Body fields carry no type marks, so a reader must
 * take them in the order in which the WritePeer functions wrote them.
 */
#include "replication/PeerPacket.h"

#include <cstring>

namespace {

// Little-endian on the wire whatever the host.
std::uint32_t LoadLE32(const std::uint8_t* p) {
  // Each byte is widened before its shift, so a high bit in p[3] never lands in the sign bit of an
  // int. Bytes 01 02 00 00 give 0x0201, or 513.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void StoreLE32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

[[noreturn]] void TooShort() { throw EPeerDataException("Data is to short"); }

}  // namespace

std::uint16_t TPeerPacket::HeaderMarker(const std::uint8_t* header) {
  return static_cast<std::uint16_t>(header[0] | (header[1] << 8));
}

std::uint32_t TPeerPacket::HeaderBodyLength(const std::uint8_t* header) { return LoadLE32(header + 2); }

void TPeerPacket::SetFromHeader(const std::uint8_t* header) {
  operation_ = header[6];
  requestId_ = LoadLE32(header + 7);
}

int TTCPPeerPacket::Read(TStream& source) {
  const std::int64_t left = source.GetSize() - source.GetPosition();
  if (left < kHeaderSize) return kReadRejected;
  std::uint8_t header[kHeaderSize];
  source.ReadBuffer(header, sizeof header);
  SetFromHeader(header);
  if (HeaderMarker(header) != Marker()) return kReadRejected;
  if (HeaderBodyLength(header) > 0) {
    Data().Clear();
    const std::int64_t rest = source.GetSize() - source.GetPosition();
    if (rest > 0) Data().CopyFrom(source, rest);
    Data().SetPosition(0);
  }
  return kReadOk;
}

bool TTCPPeerPacket::Write(TStream& destination) {
  Data().SetPosition(0);
  const std::int64_t size = Data().GetSize();
  std::uint8_t header[kHeaderSize];
  header[0] = static_cast<std::uint8_t>(Marker() & 0xFF);
  header[1] = static_cast<std::uint8_t>(Marker() >> 8);
  StoreLE32(header + 2, static_cast<std::uint32_t>(size));
  header[6] = Operation();
  StoreLE32(header + 7, RequestID());
  destination.WriteBuffer(header, sizeof header);
  if (size > 0) destination.WriteBuffer(Data().View());
  destination.SetPosition(0);
  return true;
}

std::string_view TPeerBodyReader::ReadBytes(std::size_t count) {
  // Every field read passes this check before touching the body. Comparing with Left() avoids a
  // sum that could wrap, and position_ never passes the end. With 10 bytes and position 4, a count
  // of 7 raises and the position stays 4.
  if (count > Left()) TooShort();
  std::string_view bytes = body_.substr(position_, count);
  position_ += count;
  return bytes;
}

std::uint8_t TPeerBodyReader::ReadByte() { return static_cast<std::uint8_t>(ReadBytes(1)[0]); }

std::uint32_t TPeerBodyReader::ReadDWord() {
  return LoadLE32(reinterpret_cast<const std::uint8_t*>(ReadBytes(4).data()));
}

double TPeerBodyReader::ReadDateTime() {
  std::string_view bytes = ReadBytes(8);
  double value = 0.0;
  // The field can start at any offset, so it is copied out rather than read through a double
  // pointer.
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

std::string TPeerBodyReader::ReadString() {
  const auto length = static_cast<std::int32_t>(ReadDWord());
  // Length bytes FF FF FF FF become -1 and stop here, before the cast to an unsigned size.
  if (length < 0) TooShort();
  return std::string(ReadBytes(static_cast<std::size_t>(length)));
}

void WritePeerByte(TStream& stream, std::uint8_t value) { stream.WriteBuffer(&value, 1); }

void WritePeerDWord(TStream& stream, std::uint32_t value) {
  std::uint8_t bytes[4];
  StoreLE32(bytes, value);
  stream.WriteBuffer(bytes, sizeof bytes);
}

void WritePeerDateTime(TStream& stream, double value) { stream.WriteBuffer(&value, sizeof value); }

void WritePeerString(TStream& stream, std::string_view text) {
  // The prefix counts bytes, not characters: "AB" is written as 02 00 00 00 41 42.
  WritePeerDWord(stream, static_cast<std::uint32_t>(text.size()));
  stream.WriteBuffer(text);
}

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Exception.h"
#include "platform/Stream.h"

/// A peer's packet or body that does not hold what its operation needs:
/// too few bytes for a field, a length beyond the body, or an unknown
/// operation.
VR_DECLARE_EXCEPTION(EPeerDataException, Exception);

/// One replication packet: an operation code, a request id and a body.
///
/// On the wire (little-endian, back to back): marker (2 bytes, always 0),
/// body length n (4), operation (1), request id (4), then n body bytes.
class TPeerPacket {
 public:
  /// Bytes of the wire header.
  static constexpr std::int32_t kHeaderSize = 11;
  /// The marker every header carries.
  static constexpr std::uint16_t kMarker = 0;
  /// Largest body accepted from a peer. A header announcing more ends the
  /// connection before anything is allocated for it.
  static constexpr std::uint32_t kMaxBodySize = 256u * 1024u * 1024u;

  TPeerPacket() = default;
  virtual ~TPeerPacket() = default;
  TPeerPacket(const TPeerPacket&) = delete;
  TPeerPacket& operator=(const TPeerPacket&) = delete;

  std::int32_t HeaderSize() const { return kHeaderSize; }
  std::uint16_t Marker() const { return kMarker; }
  std::uint8_t Operation() const { return operation_; }
  void SetOperation(std::uint8_t operation) { operation_ = operation; }
  std::uint32_t RequestID() const { return requestId_; }
  void SetRequestID(std::uint32_t id) { requestId_ = id; }
  /// The body, owned by the packet.
  TMemoryStream& Data() { return data_; }
  const TMemoryStream& Data() const { return data_; }

  /// The marker and body length of an 11-byte wire header.
  static std::uint16_t HeaderMarker(const std::uint8_t* header);
  static std::uint32_t HeaderBodyLength(const std::uint8_t* header);
  /// Takes operation and request id from an 11-byte wire header.
  void SetFromHeader(const std::uint8_t* header);

 private:
  std::uint8_t operation_ = 0;
  TMemoryStream data_;
  std::uint32_t requestId_ = 0;
};

/// A packet as it travels over TCP.
class TTCPPeerPacket : public TPeerPacket {
 public:
  /// Result of Read.
  static constexpr int kReadOk = 1;
  static constexpr int kReadRejected = 2;

  /// Reads one packet from the source's position: kReadRejected when fewer
  /// than 11 bytes remain or the marker is not 0 (operation and request id
  /// are taken all the same), else kReadOk. A body length above 0 takes
  /// everything after the header as the body; with 0 the body stays as it
  /// is. The source must hold exactly one packet.
  virtual int Read(TStream& source);
  /// Writes header and body at the destination's position and then
  /// rewinds the destination; always true.
  virtual bool Write(TStream& destination);
};

/// Body fields, read against the bytes left. Every read raises
/// EPeerDataException "Data is to short" when the field does not fit.
class TPeerBodyReader {
 public:
  explicit TPeerBodyReader(std::string_view body) : body_(body) {}

  std::uint8_t ReadByte();
  std::uint32_t ReadDWord();
  /// A date-time: days since 1899-12-30 as an 8-byte double.
  double ReadDateTime();
  /// A 4-byte signed length and that many bytes; a negative length or one
  /// beyond the bytes left raises.
  std::string ReadString();
  /// The next `count` bytes, without copying.
  std::string_view ReadBytes(std::size_t count);
  std::size_t Left() const { return body_.size() - position_; }
  std::size_t Position() const { return position_; }

 private:
  std::string_view body_;
  std::size_t position_ = 0;
};

/// Body encodings at the stream's position.
void WritePeerByte(TStream& stream, std::uint8_t value);
void WritePeerDWord(TStream& stream, std::uint32_t value);
void WritePeerDateTime(TStream& stream, double value);
void WritePeerString(TStream& stream, std::string_view text);

#pragma once

#include <bit>
#include <cstdint>

// Byte order of IEEE floating-point values. The element classes read and
// write big endian data through these; little endian data needs no change on
// the hosts this program runs on, but the functions still say what they mean.

/// The value with its 4 bytes reversed.
inline float SwapSingle(float value) {
  return std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(value)));
}
/// The value with its 8 bytes reversed.
inline double SwapDouble(double value) {
  return std::bit_cast<double>(__builtin_bswap64(std::bit_cast<std::uint64_t>(value)));
}

namespace byteorder_detail {
constexpr bool kLittleHost = std::endian::native == std::endian::little;
static_assert(kLittleHost || std::endian::native == std::endian::big, "mixed-endian host");
}  // namespace byteorder_detail

/// Big endian to host order.
inline float BEToNSingle(float value) { return byteorder_detail::kLittleHost ? SwapSingle(value) : value; }
inline double BEToNDouble(double value) { return byteorder_detail::kLittleHost ? SwapDouble(value) : value; }
/// Host to big endian order.
inline float NToBESingle(float value) { return BEToNSingle(value); }
inline double NToBEDouble(double value) { return BEToNDouble(value); }
/// Little endian to host order.
inline float LEToNSingle(float value) { return byteorder_detail::kLittleHost ? value : SwapSingle(value); }
inline double LEToNDouble(double value) { return byteorder_detail::kLittleHost ? value : SwapDouble(value); }
/// Host to little endian order.
inline float NToLESingle(float value) { return LEToNSingle(value); }
inline double NToLEDouble(double value) { return LEToNDouble(value); }

#pragma once

#include <cstdint>
#include <string>

namespace platform {

/// Appends the `bytes` low bytes of `value`, least significant first: the
/// byte order of the journals this server writes, fixed so that a journal
/// reads the same on any machine.
inline void PutLittleEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

/// Reads a number of `bytes` bytes written by PutLittleEndian; the caller
/// checks that `in` holds that many.
inline std::uint64_t GetLittleEndian(const char* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return value;
}

}  // namespace platform

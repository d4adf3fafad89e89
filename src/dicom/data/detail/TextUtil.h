#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dicomio {

/// Trimming removes the characters 0 to 32 (blank, NUL, controls).
inline bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

inline std::string_view TrimRight(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0 && IsTrimmed(text[n - 1])) --n;
  return text.substr(0, n);
}
inline std::string_view TrimLeft(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsTrimmed(text[i])) ++i;
  return text.substr(i);
}
inline std::string_view TrimBoth(std::string_view text) { return TrimLeft(TrimRight(text)); }

/// Decimal integer with an optional sign ("+7", "-3"); false for anything
/// else, the empty text included.
bool ParseInteger(std::string_view text, std::int64_t& value);
/// Decimal number with optional sign, fraction and exponent; the point is
/// the only separator. False for anything else.
bool ParseFloat(std::string_view text, double& value);

}  // namespace dicomio

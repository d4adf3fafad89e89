/*
 * Steps through UTF-8 text one code point at a time; counting and cutting both use the same step,
 * so they agree on malformed input.
 */
#include "imaging/detail/Utf8.h"

#include "platform/Utf8.h"

namespace imagingdetail {

std::size_t NextCodePoint(std::string_view text, std::size_t position, char32_t& codePoint) {
  const std::size_t length = platform::UTF8SequenceAt(text, position, codePoint);
  if (length == 0) {
    codePoint = 0xFFFD;
    // Always moves forward, otherwise the loops below would never end on a bad byte.
    return position + 1;
  }
  return position + length;
}

std::size_t CountCodePoints(std::string_view text) {
  std::size_t count = 0;
  char32_t codePoint;
  for (std::size_t i = 0; i < text.size(); i = NextCodePoint(text, i, codePoint)) ++count;
  return count;
}

std::string_view FirstCodePoints(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  char32_t codePoint;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i = NextCodePoint(text, i, codePoint);
  // Cuts at a step boundary, never inside a valid sequence.
  return text.substr(0, i);
}

}  // namespace imagingdetail

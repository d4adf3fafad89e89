#include "imaging/detail/Utf8.h"

namespace imagingdetail {

std::size_t NextCodePoint(std::string_view text, std::size_t position, char32_t& codePoint) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(position);
  if (lead < 0x80) {
    codePoint = lead;
    return position + 1;
  }
  int length = 0;
  char32_t value = 0, minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    codePoint = kReplacement;
    return position + 1;
  }
  if (position + static_cast<std::size_t>(length) > text.size()) {
    codePoint = kReplacement;
    return position + 1;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char next = byte(position + static_cast<std::size_t>(i));
    if ((next & 0xC0) != 0x80) {
      codePoint = kReplacement;
      return position + 1;
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    codePoint = kReplacement;
    return position + 1;
  }
  codePoint = value;
  return position + static_cast<std::size_t>(length);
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
  return text.substr(0, i);
}

}  // namespace imagingdetail

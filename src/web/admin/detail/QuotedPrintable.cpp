/*
 * Turns backup values into printable ASCII and back; because "=" itself is escaped, an "=" in
 * encoded text can only start an escape.
 */
#include "web/admin/detail/QuotedPrintable.h"

namespace webadmin::detail {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void AppendQuotedPrintable(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    // A signed char would make bytes from 128 up negative, and the shift below would then index
    // before the table.
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b >= 127 || b == '=') {
      out += '=';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
      continue;
    }
    // An escape cut off by the end of the text gives -1 too, so a final "=4" raises.
    const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0)
      throw EQuotedPrintableError("Invalid quoted-printable value at position " + std::to_string(i) + ".");
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace webadmin::detail

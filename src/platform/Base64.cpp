/*
 * Converts between bytes and Base64 text in 24-bit groups: three bytes become four 6-bit indexes
 * into the alphabet, and back. Decoding looks each character up in a 256-entry table built at
 * compile time, whose two marker values lie above the largest index, 63, so one lookup tells data,
 * padding and skipped characters apart. The encoder appends to the caller's string, while the
 * decoder writes straight into the stream's buffer and trims its size at the end.
 */
#include "platform/Base64.h"

#include <array>
#include <cstdint>

#include "platform/Stream.h"

namespace platform {

namespace {

constexpr std::uint8_t kSkip = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kSkip;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  table[static_cast<unsigned char>('=')] = kPad;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = MakeDecodeTable();

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // Absent bytes count as zero bits: the single byte 77 gives the indexes 19 and 16, hence "TQ==".
  std::uint32_t v = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
  if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
}

void DecodeBase64Mime(std::string_view text, TMemoryStream& target) {
  // Every four characters of the alphabet give at most three bytes; skipped
  // characters only make the estimate larger.
  target.SetSize(static_cast<std::int64_t>(text.size() / 4 * 3 + 3));
  // The 3 added to the size covers a tail the division drops: 7 characters reserve 6 bytes and
  // yield at most 5.
  std::uint8_t* out = target.Bytes().data();
  std::size_t written = 0;
  std::uint32_t group = 0;
  int held = 0;
  for (char ch : text) {
    const std::uint8_t value = kDecodeTable[static_cast<unsigned char>(ch)];
    if (value == kSkip) continue;
    if (value == kPad) break;
    group = group << 6 | value;
    if (++held == 4) {
      out[written++] = static_cast<std::uint8_t>(group >> 16);
      out[written++] = static_cast<std::uint8_t>(group >> 8);
      out[written++] = static_cast<std::uint8_t>(group);
      group = 0;
      held = 0;
    }
  }
  // A short last group: two characters carry one byte, three carry two.
  if (held == 2) {
    // Two characters hold 12 bits, the low 4 being filler: "TQ" gives 1232 >> 4 = 77.
    out[written++] = static_cast<std::uint8_t>(group >> 4);
  } else if (held == 3) {
    out[written++] = static_cast<std::uint8_t>(group >> 10);
    out[written++] = static_cast<std::uint8_t>(group >> 2);
  }
  target.SetSize(static_cast<std::int64_t>(written));
  target.SetPosition(0);
}

}  // namespace platform

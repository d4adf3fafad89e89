// MIME Base64 decoding: characters outside the alphabet are skipped, and a
// text cut short gives the bytes decoded so far.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Base64.h"
#include "platform/Stream.h"

namespace {

// Both texts are std::string because the bytes may hold NUL characters, at which a plain C string
// would end.
struct TBase64Case {
  const char* name;
  std::string text;
  std::string bytes;
};

TEST(Base64Test, DecodesInTheMimeManner) {
  const std::vector<TBase64Case> cases = {
      {"empty", "", ""},
      {"one group", "TWFu", "Man"},
      {"padded to one byte", "TQ==", "M"},
      {"padded to two bytes", "TWE=", "Ma"},
      {"line breaks and blanks skipped", "TW\r\nFu\n IFR3\tbw==", "Man Two"},
      {"foreign characters skipped", "T*W!F~u", "Man"},
      {"control bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
       std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                   "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                   32)},
      {"high bits", "/+8=", "\xff\xef"},
      {"cut short after three", "TWFuTWE", "ManMa"},
      {"cut short after two", "TWFuTW", "ManM"},
      {"one character alone carries nothing", "TWFuT", "Man"},
      {"nothing after the pad", "TQ==TWFu", "M"},
      {"only foreign characters", "\r\n*** ", ""},
  };
  for (const TBase64Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream out;
    // Leaves old content and a position of 5, so the checks below fail if decoding appends to the
    // stream or does not rewind it.
    out.Write("stale", 5);
    platform::DecodeBase64Mime(c.text, out);
    EXPECT_EQ(std::string(out.View()), c.bytes);
    EXPECT_EQ(out.GetPosition(), 0);
  }
}

TEST(Base64Test, LargeTextDecodesIntoOneBuffer) {
  // One byte more than a multiple of three, so the last group holds a single byte and ends in two
  // pads.
  std::string bytes(3 * 1024 * 1024 + 1, '\0');
  // The term i / 251 breaks the 256-byte period of i * 7, so a block lost or put in the wrong
  // place changes the result.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    // Bytes past the end count as zero, which fills the unused low bits of the last real
    // character; the pads replace the characters that carry no data.
    const auto b1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0u;
    const auto b2 = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0u;
    text += kAlphabet[b0 >> 2];
    text += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    text += i + 1 < bytes.size() ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[b2 & 63] : '=';
    // Breaks fall between whole groups, the first after 76 characters, and the decoder has to skip
    // them.
    if (text.size() % 77 == 76) text += "\r\n";
  }
  TMemoryStream out;
  platform::DecodeBase64Mime(text, out);
  EXPECT_EQ(std::string(out.View()), bytes);
}

}  // namespace

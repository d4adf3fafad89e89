// The shared text helpers: which bytes count as blanks, and that only ASCII
// letters change case.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace {

TEST(Text, TrimRemovesEveryBlankAndControlByteAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"spaces", "  AE TITLE  ", "AE TITLE"},
      {"NUL padding of a UID", std::string("1.2.3\0", 6), "1.2.3"},
      {"tabs and line breaks", "\t value\r\n", "value"},
      {"escape and other controls", "\x1B\x01x\x7F", "x\x7F"},
      {"only blanks", std::string(" \t\0 ", 4), ""},
      {"empty", "", ""},
      {"UTF-8 at the ends stays", "\xC3\xA4 b \xC3\xBC", "\xC3\xA4 b \xC3\xBC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(platform::Trim(c.text)), c.trimmed);
  }
}

TEST(Text, UpperAndLowerAsciiChangeOnlyAsciiLettersWhateverTheLocale) {
  // A locale whose toupper maps Latin-1 bytes would corrupt UTF-8.
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  std::setlocale(LC_CTYPE, "C.UTF-8");
  EXPECT_EQ(platform::UpperAscii("select m\xC3\xBCller_1 from t"), "SELECT M\xC3\xBCLLER_1 FROM T");
  EXPECT_EQ(platform::UpperAscii('z'), 'Z');
  EXPECT_EQ(platform::UpperAscii('\xE4'), '\xE4');
  EXPECT_EQ(platform::LowerAscii("Application/DICOM M\xC3\x9CLLER_1"), "application/dicom m\xC3\x9Cller_1");
  EXPECT_EQ(platform::LowerAscii('Z'), 'z');
  EXPECT_EQ(platform::LowerAscii('\xC4'), '\xC4');
  std::setlocale(LC_CTYPE, before.c_str());
}

}  // namespace

// A value from outside stays on one line and within its bound, whole
// characters only, with its whole length named when it is cut.
TEST(Text, LogSafeTextEscapesAndBounds) {
  const std::string umlauts = std::string(254, 'x') + "\xc3\xa4\xc3\xa4";  // 258 bytes
  struct TCase {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const TCase cases[] = {
      {"control characters", "a\rb\nc\x7f\td\xc3\xa4", platform::kLogValueLimit, "a?b?c??d\xc3\xa4"},
      {"exactly the bound", std::string(256, 'A'), platform::kLogValueLimit, std::string(256, 'A')},
      {"one byte over", std::string(257, 'A'), platform::kLogValueLimit,
       std::string(256, 'A') + "... (257 bytes)"},
      {"10 MB", std::string(10485760, 'A'), platform::kLogValueLimit,
       std::string(256, 'A') + "... (10485760 bytes)"},
      {"a cut inside a character keeps it out", umlauts, 255, std::string(254, 'x') + "... (258 bytes)"},
      {"a cut after a character keeps it", umlauts, 256, std::string(254, 'x') + "\xc3\xa4... (258 bytes)"},
      {"control characters of a cut value", std::string(300, '\n'), 4, "????... (300 bytes)"},
      {"a smaller bound of the caller", "login-name-too-long", 5, "login... (19 bytes)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::LogSafeText(c.text, c.limit), c.expected);
  }
  // A text of several lines keeps its lines and is cut the same way.
  EXPECT_EQ(platform::LogCutText("a\r\nb", 10), "a\r\nb");
  EXPECT_EQ(platform::LogCutText("a\r\nbcdef", 4), "a\r\nb... (8 bytes)");
  EXPECT_EQ(platform::LogCutText(std::string(3000, 'x')), std::string(2048, 'x') + "... (3000 bytes)");
}

TEST(Text, FormatPercentS) {
  struct TCase {
    const char* pattern;
    std::vector<std::string> values;
    const char* expected;
  };
  const TCase cases[] = {
      {"Order \"%s\" of \"%s\".", {"PO1", "4711"}, "Order \"PO1\" of \"4711\"."},
      {"%s%s", {"a"}, "a"},               // a "%s" beyond the values is dropped
      {"100% %d %", {"x"}, "100% %d %"},  // no other "%" sequence is special
      {"%s", {"%s"}, "%s"},               // values are not scanned again
  };
  for (const TCase& c : cases)
    EXPECT_EQ(platform::FormatPercentS(c.pattern, c.values), c.expected) << c.pattern;
}

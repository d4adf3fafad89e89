// What counts as well-formed UTF-8, and JSON strings that stay valid JSON
// whatever bytes they are given.
#include <gtest/gtest.h>

#include <string>

#include "platform/Text.h"
#include "platform/Utf8.h"

namespace {

// Runs tables of byte strings through the UTF-8 decoder and the JSON string writer. The first test
// hands each text alone to UTF8SequenceAt and then, between two ASCII letters, to IsValidUTF8, so
// a single expected length settles both answers. The second compares the exact bytes that
// AppendJSONString adds to a string already begun.
TEST(Utf8, SequencesAreReadOnlyWhenWellFormed) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t length;  // 0: not well-formed
    char32_t codePoint;
  };
  const Case cases[] = {
      {"ASCII", "A", 1, U'A'},
      {"two bytes", "\xC3\xA4", 2, U'\u00E4'},
      {"three bytes", "\xE2\x82\xAC", 3, U'\u20AC'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"last code point", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"stray continuation byte", "\x80", 0, 0},
      {"overlong two bytes", "\xC0\xAF", 0, 0},
      {"overlong three bytes", "\xE0\x80\xAF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"truncated at the end", "\xE2\x82", 0, 0},
      {"continuation missing",
       "\xC3"
       "A",
       0, 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Malformed rows expect 0 here as well: a failed read must not leave a partly decoded value
    // behind.
    char32_t codePoint = 0;
    EXPECT_EQ(platform::UTF8SequenceAt(c.text, 0, codePoint), c.length);
    EXPECT_EQ(codePoint, c.codePoint);
    EXPECT_EQ(platform::IsValidUTF8("x" + c.text + "y"), c.length != 0);
  }
  EXPECT_TRUE(platform::IsValidUTF8(""));
}

TEST(Utf8, JSONStringsEscapeControlsAndReplaceMalformedBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::string json;
  };
  // Malformed input is replaced byte by byte, not sequence by sequence: the lone FF gives one
  // U+FFFD, while the surrogate ED A0 80 gives three.
  const Case cases[] = {
      {"plain", "M\xC3\xBCller", "\"M\xC3\xBCller\""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string("\x01\x1F\0", 3), R"("\u0001\u001F\u0000")"},
      {"malformed bytes",
       "a\xFF"
       "b\xED\xA0\x80",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The opening bracket shows that the function appends and keeps what the caller has already
    // written.
    std::string out = "[";
    platform::AppendJSONString(out, c.text);
    EXPECT_EQ(out, "[" + c.json);
  }
}

}  // namespace

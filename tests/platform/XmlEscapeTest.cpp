// The one escaper for XML and HTML: what each mode changes and what it
// leaves alone, byte by byte.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/XmlEscape.h"

namespace {

using platform::TXMLEscape;

// Sends each text through all three modes of the escaper and compares whole outputs, so a row
// shows both what a mode replaces and what it passes on. The rows differ mainly for the Valid
// mode, which also turns line breaks into references and replaces bytes that XML cannot hold.
TEST(XmlEscape, EachModeEscapesExactlyItsCharacters) {
  struct Case {
    const char* name;
    std::string text;
    // The index is the position in the modes array of the loop below, so both must keep the same
    // order.
    std::array<std::string, 3> escaped;  // by Markup, Html and Valid
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The literal is split because \x01b would be read as one hex escape; the length 5 keeps the NUL
  // inside the string.
  const std::string controls(
      "a\x01"
      "b\0c",
      5);
  const Case cases[] = {
      {"plain text", "Smith^John 1.2.3", {"Smith^John 1.2.3", "Smith^John 1.2.3", "Smith^John 1.2.3"}},
      {"empty", "", {"", "", ""}},
      {"markup characters",
       "a<b & \"c\">",
       {"a&lt;b &amp; &quot;c&quot;&gt;", "a&lt;b &amp; &quot;c&quot;&gt;",
        "a&lt;b &amp; &quot;c&quot;&gt;"}},
      {"an entity is escaped again", "&amp;", {"&amp;amp;", "&amp;amp;", "&amp;amp;"}},
      {"apostrophe only in HTML", "O'Neil", {"O'Neil", "O&apos;Neil", "O'Neil"}},
      {"tab and line breaks as references only when valid",
       "a\tb\nc\rd",
       {"a\tb\nc\rd", "a\tb\nc\rd", "a&#9;b&#10;c&#13;d"}},
      {"other control characters", controls, {controls, controls, "a" + fffd + "b" + fffd + "c"}},
      {"DEL passes", "a\x7F", {"a\x7F", "a\x7F", "a\x7F"}},
      {"UTF-8 passes",
       "M\xC3\xBCller \xE6\xB4\xAA",
       {"M\xC3\xBCller \xE6\xB4\xAA", "M\xC3\xBCller \xE6\xB4\xAA", "M\xC3\xBCller \xE6\xB4\xAA"}},
      {"a stray byte", "a\xFF<", {"a\xFF&lt;", "a\xFF&lt;", "a" + fffd + "&lt;"}},
      {"a sequence cut at the end", "ab\xC3", {"ab\xC3", "ab\xC3", "ab" + fffd}},
      {"U+FFFE is no XML character",
       "x\xEF\xBF\xBEy",
       {"x\xEF\xBF\xBEy", "x\xEF\xBF\xBEy", "x" + fffd + "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TXMLEscape modes[] = {TXMLEscape::Markup, TXMLEscape::Html, TXMLEscape::Valid};
    for (std::size_t m = 0; m < 3; ++m) {
      // The leading "<" must come out unescaped: only the appended text is escaped, not what the
      // output already holds.
      std::string out = "<";
      platform::AppendXMLEscaped(out, c.text, modes[m]);
      EXPECT_EQ(out, "<" + c.escaped[m]) << "mode " << m;
    }
  }
}

}  // namespace

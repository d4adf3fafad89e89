/*
 * Escapes markup in one pass, copying stretches that need no change in one piece. EntityOf is
 * asked first for each byte the loop stops at; only in Valid mode are the remaining bytes also
 * checked as UTF-8 and against what XML can carry.
 */
#include "platform/XmlEscape.h"

#include "platform/Utf8.h"

namespace platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The reference `mode` writes for the byte, or an empty view.
std::string_view EntityOf(unsigned char c, TXMLEscape mode) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return mode == TXMLEscape::Html ? "&apos;" : "";
    case '\t':
      return mode == TXMLEscape::Valid ? "&#9;" : "";
    case '\n':
      return mode == TXMLEscape::Valid ? "&#10;" : "";
    case '\r':
      return mode == TXMLEscape::Valid ? "&#13;" : "";
    default:
      return {};
  }
}

}  // namespace

void AppendXMLEscaped(std::string& out, std::string_view text, TXMLEscape mode) {
  std::size_t pos = 0;
  std::size_t run = 0;  // start of the bytes not yet appended that need no escape
  auto flush = [&] { out.append(text.substr(run, pos - run)); };
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    // An empty view means that the byte has no reference in this mode, not that it is dropped.
    if (const std::string_view entity = EntityOf(c, mode); !entity.empty()) {
      flush();
      out += entity;
      run = ++pos;
      continue;
    }
    if (mode != TXMLEscape::Valid || (c >= 0x20 && c < 0x80)) {
      ++pos;
      continue;
    }
    std::size_t length = 1;
    if (c >= 0x80) {
      char32_t codePoint = 0;
      length = UTF8SequenceAt(text, pos, codePoint);
      // U+FFFE and U+FFFF are well-formed UTF-8, so they need a test of their own; their three
      // bytes become one U+FFFD.
      if (length != 0 && codePoint != 0xFFFE && codePoint != 0xFFFF) {
        pos += length;
        continue;
      }
      // A byte that starts no character is replaced alone, which also keeps the loop moving.
      if (length == 0) length = 1;
    }
    flush();
    out += kReplacement;
    pos += length;
    run = pos;
  }
  flush();
}

}  // namespace platform

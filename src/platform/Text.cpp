/*
 * Shared byte-level text helpers: trimming, ASCII case mapping, cutting and cleaning text for
 * logs, filling patterns, JSON quoting and joining. Nothing here keeps state between calls, and
 * apart from Trim, which narrows a view, the functions build new strings or append to the
 * caller's. LogSafeText builds on LogCutText, and AppendJSONString leaves escapes to
 * AppendJSONEscape and the judgement of non-ASCII bytes to UTF8SequenceAt.
 */
#include "platform/Text.h"

#include <algorithm>
#include <string>

#include "platform/Utf8.h"

namespace platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char kHex[] = "0123456789ABCDEF";

// The cast matters where char is signed: the bytes of a UTF-8 character would be negative there
// and count as blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = UpperAscii(c);
  return upper;
}

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

std::string LogCutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t keep = limit;
  // A cut before a continuation byte would leave half a character; a UTF-8
  // sequence has at most three of them.
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++i) --keep;
  std::string out(text.substr(0, keep));
  out += "... (";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

std::string LogSafeText(std::string_view text, std::size_t limit) {
  // Cutting first bounds the work below to about `limit` bytes, however long the text is.
  std::string out = LogCutText(text, limit);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

std::string FormatPercentS(std::string_view pattern, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      if (next < values.size()) out += values[next];
      // Counts even when the values have run out. A value is appended without being scanned again,
      // so a "%s" inside it stays as it is.
      ++next;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

void AppendJSONEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
  }
}

void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  std::size_t run = 0;  // start of the bytes not yet appended that need no escape
  // Copies the pending bytes from `run` up to `pos`. Whoever calls it must then move `run` past
  // the byte that was replaced, or that byte is copied as well.
  auto flush = [&] { out.append(text.substr(run, pos - run)); };
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++pos;
      continue;
    }
    if (c >= 0x80) {
      char32_t codePoint = 0;
      const std::size_t length = UTF8SequenceAt(text, pos, codePoint);
      if (length != 0) {
        pos += length;
        continue;
      }
      flush();
      out += kReplacement;
      // Skips one byte only, so a broken sequence yields one U+FFFD for each byte that starts no
      // character: E2 82 followed by "A" gives two of them, then "A".
      run = ++pos;
      continue;
    }
    flush();
    AppendJSONEscape(out, c);
    run = ++pos;
  }
  flush();
  out += '"';
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Empty parts keep their separators: "a", "" and "b" joined by "," give "a,,b".
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

}  // namespace platform

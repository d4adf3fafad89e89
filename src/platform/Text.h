#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/// Small text helpers that every layer shares. They work on bytes and never
/// depend on the process locale, so UTF-8 text passes through unchanged.
namespace platform {

/// The text without leading and trailing blanks: spaces, tabs, line breaks,
/// NUL (DICOM's padding of UIDs) and the other control characters, that is
/// every byte from 0 to 32. The answer views `text`; keep what it views
/// alive.
std::string_view Trim(std::string_view text);

/// The ASCII letter upper-cased; every other byte unchanged.
constexpr char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
/// The text with its ASCII letters upper-cased; other bytes unchanged.
std::string UpperAscii(std::string_view text);

/// The ASCII letter lower-cased; every other byte unchanged.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
/// The text with its ASCII letters lower-cased; other bytes unchanged.
std::string LowerAscii(std::string_view text);

/// Whether the texts are equal when their ASCII letters are compared
/// without case.
constexpr bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

/// Bytes of a value from outside (a request, a message, a data set) that
/// one log line quotes at most.
inline constexpr std::size_t kLogValueLimit = 256;

/// Bytes of a whole text from outside, or of one built around such values
/// (an error text, a dataset shown as text), that one log line quotes at
/// most.
inline constexpr std::size_t kLogTextLimit = 2048;

/// A value from outside as a log line quotes it: its control characters
/// (bytes below 32, and 127) replaced by "?", so that it stays on one line,
/// and, when it is longer than `limit` bytes, cut there (never inside a
/// UTF-8 sequence) and followed by its whole length, as in
/// "AAAA... (10485760 bytes)", so that no client fills the log's disk.
/// Every log line that quotes such a value passes it through here.
std::string LogSafeText(std::string_view text, std::size_t limit = kLogValueLimit);
/// The text cut as LogSafeText cuts it, its line breaks and other control
/// characters kept: for a text of several lines of the system's own making
/// that quotes values from outside (a data set shown element by element).
std::string LogCutText(std::string_view text, std::size_t limit = kLogTextLimit);

/// The pattern with its "%s" replaced by the values in order; a "%s"
/// beyond the last value is dropped. No other "%" sequence is special.
std::string FormatPercentS(std::string_view pattern, const std::vector<std::string>& values);

/// Appends the JSON escape of a quotation mark, backslash or byte below 32:
/// \" \\ \b \t \n \f \r, else \u00 and two upper-case hexadecimal digits.
void AppendJSONEscape(std::string& out, unsigned char c);
/// Appends `text` as a JSON string with its quotation marks. Invalid UTF-8
/// becomes U+FFFD, so the answer is always valid JSON.
void AppendJSONString(std::string& out, std::string_view text);

/// The parts with `separator` between each two.
std::string Join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace platform

/*
 * Turns the store options into lines of "name=value" text and back. RedoText escapes each value so
 * that it cannot break the line format, and FromRedoText splits the text first and unescapes
 * afterwards. The names are written out in both methods, so an option added to one must be added
 * to the other.
 */
#include "archive/StoreOptions.h"

#include <cctype>
#include <utility>

namespace {

// The percent sign is escaped too, or a value that holds "%41" would come back as "A". For
// example, "a=b%" becomes "a%3Db%25".
std::string EscapeOption(const std::string& value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    if (c == '%' || c == '\n' || c == '\r' || c == '=') {
      out += '%';
      out += kDigits[static_cast<unsigned char>(c) >> 4];
      out += kDigits[static_cast<unsigned char>(c) & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// Expects a hexadecimal digit, which UnescapeOption checks first; "D" gives 100 - 97 + 10 = 13.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Any "%XX" reads as its byte, not only the escapes EscapeOption writes;
// a "%" not followed by two hexadecimal digits stays as it is.
std::string UnescapeOption(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Both digits must lie within the value, so "%4" at its end is copied unchanged.
    if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
      out += static_cast<char>(HexDigit(value[i + 1]) * 16 + HexDigit(value[i + 2]));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

}  // namespace

std::string TStoreOptions::RedoText() const {
  const std::pair<const char*, std::string> options[] = {
      {"compress", compress ? "1" : "0"},
      {"hash", storeFileHash ? "1" : "0"},
      {"dates", insertDates ? "1" : "0"},
      {"override", storeOverride ? "1" : "0"},
      {"byname", findPatientByNameAndBirthDate ? "1" : "0"},
      {"duplicates", acceptDuplicates ? "1" : "0"},
      {"charset", forceCharacterSet},
      {"issuer", issuerOfPatientId},
  };
  std::string text;
  for (const auto& [name, value] : options) text += std::string(name) + "=" + EscapeOption(value) + "\n";
  return text;
}

// An option without a line keeps its default, unknown names are ignored, and the last of repeated
// lines wins. A flag is true only for exactly "1".
TStoreOptions TStoreOptions::FromRedoText(std::string_view text) {
  TStoreOptions options;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line counts even without a line break.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, equals);
    const std::string value = UnescapeOption(line.substr(equals + 1));
    if (name == "compress") options.compress = value == "1";
    if (name == "hash") options.storeFileHash = value == "1";
    if (name == "dates") options.insertDates = value == "1";
    if (name == "override") options.storeOverride = value == "1";
    if (name == "byname") options.findPatientByNameAndBirthDate = value == "1";
    if (name == "duplicates") options.acceptDuplicates = value == "1";
    if (name == "charset") options.forceCharacterSet = value;
    if (name == "issuer") options.issuerOfPatientId = value;
  }
  return options;
}

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TDBInterface;
class TDCMRCacheItem;

namespace risdetail {

/// The context groups a form asks for, each fetched from the process-wide
/// cache on first use and released when the form is built, so that a form
/// with many coded items asks the cache once per tag.
class TFormContextGroups {
 public:
  TFormContextGroups(TDBInterface* db, std::string language);
  ~TFormContextGroups();
  TFormContextGroups(const TFormContextGroups&) = delete;
  TFormContextGroups& operator=(const TFormContextGroups&) = delete;

  /// The "code value=meaning" lines of the tag's group; nullptr when the
  /// tag has none (or there is no cache or database).
  const std::vector<std::string>* Lines(std::uint32_t tag);
  /// The meaning of a code in the tag's group; empty when there is none.
  std::string Meaning(std::uint32_t tag, const std::string& code);

 private:
  TDBInterface* db_;
  std::string language_;
  std::map<std::uint32_t, TDCMRCacheItem*> items_;
  std::map<std::uint32_t, std::vector<std::string>> lines_;
};

/// A JavaScript string literal of `text` in the quote `quote` (' or "):
/// backslash and both quotes escaped, "<" as \u003C (so that "</script>"
/// cannot end the block), line breaks and U+2028, U+2029 escaped.
std::string JsStringLiteral(std::string_view text, char quote);

/// A whole number (optional sign, decimal digits, blanks around allowed);
/// nothing for any other text.
std::optional<long long> ParseWholeNumber(std::string_view text);

/// The dictionary name of a tag without every "Code " and "Sequence",
/// trimmed: the caption of a coded item.
std::string CodedItemCaption(std::uint32_t parentTag);

}  // namespace risdetail

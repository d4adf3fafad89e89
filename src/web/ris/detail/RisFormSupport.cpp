/*
 * Supplies what forms with coded items are built from: code lists per tag, JavaScript string
 * literals, number parsing and captions. TFormContextGroups keeps both the cache items it was
 * given and a copy of their lines, and gives the items back in its destructor. Meaning loads the
 * group through Lines, so the two can be called in either order. The free functions keep no state
 * of their own.
 */
#include "web/ris/detail/RisFormSupport.h"

#include <charconv>
#include <exception>

#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "web/ris/DicomContentMappingResource.h"

namespace risdetail {

namespace {
constexpr std::string_view kLogTag = "[RisForms] ";
}  // namespace

TFormContextGroups::TFormContextGroups(TDBInterface* db, std::string language)
    : db_(db), language_(std::move(language)) {}

TFormContextGroups::~TFormContextGroups() {
  // Only items that Get returned non-null are in the map, one per tag, so each gets one Release.
  // The try is inside the loop so that a failure with one item does not skip the others.
  for (auto& [tag, item] : items_) {
    try {
      DicomContentMappingResource().Release(item);
    } catch (const std::exception&) {
      // The cache is gone only at shut-down, after every page.
    }
  }
}

const std::vector<std::string>* TFormContextGroups::Lines(std::uint32_t tag) {
  // An entry without lines records an earlier miss and answers nullptr without asking the cache
  // again.
  if (auto known = lines_.find(tag); known != lines_.end())
    return known->second.empty() ? nullptr : &known->second;
  // The empty entry is made before the early returns below, so a missing database, an exception or
  // a null item is remembered as a miss. Map entries do not move when others are added, so a
  // returned pointer holds as long as this object.
  std::vector<std::string>& lines = lines_[tag];
  if (db_ == nullptr) return nullptr;
  TDCMRCacheItem* item = nullptr;
  try {
    item = DicomContentMappingResource().Get(tag, *db_, language_);
  } catch (const std::exception& e) {
    // A form without its code selection is still usable: the code
    // elements then get plain fields.
    GlobalLog().Error(std::string(kLogTag) + "Unable to read the context group of " + FormatTag(tag) +
                      ". Message: " + e.what());
    return nullptr;
  }
  if (item == nullptr) return nullptr;
  // Recorded before the lines are copied, so the destructor releases the item even when the group
  // turns out empty.
  items_[tag] = item;
  for (int i = 0; i < item->GetCount(); ++i) lines.push_back(item->GetLine(i));
  return lines.empty() ? nullptr : &lines;
}

std::string TFormContextGroups::Meaning(std::uint32_t tag, const std::string& code) {
  if (Lines(tag) == nullptr) return {};
  auto item = items_.find(tag);
  return item == items_.end() ? std::string() : item->second->GetMeaning(code);
}

std::string JsStringLiteral(std::string_view text, char quote) {
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
        out += "\\u003C";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // U+2028 and U+2029 (E2 80 A8/A9) end a line in older JavaScript.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the two continuation bytes; the loop's own step then moves past the first.
          i += 2;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += kHex[(c >> 4) & 0x0F];
          out += kHex[c & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += quote;
  return out;
}

std::optional<long long> ParseWholeNumber(std::string_view text) {
  text = platform::Trim(text);
  // from_chars accepts a leading "-" but not a "+".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for long long sets ec, and "12a" leaves end at the "a"; both give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string CodedItemCaption(std::uint32_t parentTag) {
  std::string name = DataDictionary().GetName(parentTag);
  for (const std::string_view word : {std::string_view("Code "), std::string_view("Sequence")}) {
    // The search resumes where the word was cut out, because the rest of the name has moved there.
    // "Procedure Code Sequence" becomes "Procedure Sequence", then "Procedure " before the trim.
    for (std::size_t at = name.find(word); at != std::string::npos; at = name.find(word, at))
      name.erase(at, word.size());
  }
  return std::string(platform::Trim(name));
}

}  // namespace risdetail

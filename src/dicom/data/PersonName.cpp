/*
 * Splits, builds and formats person-name values, and reorders dataset lists by the first value of
 * a chosen element. FormatPersonName cuts a value at '=' into groups, and FormatGroup splits each
 * group with SplitPersonName and lays it out by a pattern or in a default order. SortDatasetList
 * builds one key per dataset, a text key through FoldGermanUmlauts and TCollator or a plain
 * double, sorts an array of indexes by those keys, and moves the datasets last.
 */
#include "dicom/data/PersonName.h"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/detail/TextUtil.h"
#include "platform/Text.h"
#include "platform/Utf8.h"

namespace {

// Key for an element without a value and for NaN; it is -(2^31 - 1), so such datasets come before
// those with larger numbers when ascending.
constexpr double kNoValueKey = -2147483647.0;

// The view points into parts, so parts must outlive it. Numbers outside 1 to 5 give an empty view,
// which FormatGroup skips along with its literal.
std::string_view Component(const TPersonNameParts& parts, int number) {
  switch (number) {
    case 1:
      return parts.FamilyName;
    case 2:
      return parts.GivenName;
    case 3:
      return parts.MiddleName;
    case 4:
      return parts.Prefix;
    case 5:
      return parts.Suffix;
    default:
      return {};
  }
}

int PlaceholderNumber(std::string_view text) {
  std::int64_t number = 0;
  if (!dicomio::ParseInteger(text, number)) {
    throw EDicomException("'" + std::string(text) + "' is not a valid integer value");
  }
  // The range is checked on the 64-bit number before it is narrowed, so a huge value cannot wrap
  // into 1 to 5. "7" becomes 0, which Component maps to nothing.
  return number < 0 || number > 5 ? 0 : static_cast<int>(number);
}

std::string FormatGroup(std::string_view group, std::string_view pattern) {
  const TPersonNameParts parts = SplitPersonName(group);
  if (pattern.empty()) {
    std::string text = parts.FamilyName;
    // Each part is put in front of the text so far, so the loop runs from the family name
    // outwards: "Doe^Jane^M^Dr" grows from "Doe" to "M Doe", "Jane M Doe" and "Dr Jane M Doe".
    for (const std::string* part : {&parts.MiddleName, &parts.GivenName, &parts.Prefix}) {
      if (!part->empty()) text = *part + " " + text;
    }
    if (!parts.Suffix.empty()) text += " " + parts.Suffix;
    return text;
  }
  std::string text;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const std::size_t open = pattern.find('{', pos);
    const std::string_view literal = pattern.substr(pos, open == std::string_view::npos ? open : open - pos);
    std::string_view number;
    // With no '{' left, number stays empty and still goes to PlaceholderNumber below; that is how
    // text after the last placeholder comes to raise.
    if (open == std::string_view::npos) {
      pos = pattern.size();
    } else {
      const std::size_t close = pattern.find('}', open);
      number = pattern.substr(open + 1, close == std::string_view::npos ? close : close - open - 1);
      pos = close == std::string_view::npos ? pattern.size() : close + 1;
    }
    // The number is parsed before the component is tested, so a malformed placeholder raises
    // whatever the name holds.
    const std::string_view component = Component(parts, PlaceholderNumber(number));
    if (!component.empty()) {
      text += literal;
      text += component;
    }
  }
  // A literal can end up at the front when earlier components are empty: "{4} {2}" without a
  // prefix yields " Jane", trimmed to "Jane".
  return std::string(dicomio::TrimBoth(text));
}

// UTF-8 to wide characters (UTF-32 on this platform); a byte that starts no
// well-formed character stands for itself.
std::wstring Widen(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = static_cast<unsigned char>(text[i]);
    std::size_t length = platform::UTF8SequenceAt(text, i, code);
    // A zero length would leave i where it is and the loop would never end.
    if (length == 0) length = 1;
    out.push_back(static_cast<wchar_t>(code));
    i += length;
  }
  return out;
}

// Locale names tried for a language code, best first.
std::vector<std::string> LocaleNames(std::string_view language) {
  std::string code;
  std::string region;
  // "de-AT" is cut into "de" and "AT" and gives "de_AT.UTF-8" before "de_DE.UTF-8"; "de" alone
  // gives just the latter.
  const std::size_t cut = language.find_first_of("-_");
  code = platform::LowerAscii(language.substr(0, cut));
  if (cut != std::string_view::npos) region = platform::UpperAscii(language.substr(cut + 1));
  std::vector<std::string> names;
  // An empty code or one with other characters yields no names, which leaves TCollator on its
  // byte-wise path.
  if (code.empty() || !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return names;
  }
  if (!region.empty()) names.push_back(code + "_" + region + ".UTF-8");
  // Languages whose main country code differs from the language code.
  static constexpr std::pair<std::string_view, std::string_view> kMainRegions[] = {
      {"en", "US"}, {"ja", "JP"}, {"zh", "CN"}, {"ko", "KR"}, {"cs", "CZ"}, {"da", "DK"}, {"el", "GR"},
      {"sv", "SE"}, {"uk", "UA"}, {"he", "IL"}, {"sl", "SI"}, {"et", "EE"}, {"ar", "EG"}, {"fa", "IR"},
      {"hi", "IN"}, {"vi", "VN"}, {"nb", "NO"}, {"ca", "ES"}, {"sq", "AL"}, {"sr", "RS"}, {"ka", "GE"}};
  for (const auto& [lang, main] : kMainRegions) {
    if (code == lang) names.push_back(code + "_" + std::string(main) + ".UTF-8");
  }
  names.push_back(code + "_" + platform::UpperAscii(code) + ".UTF-8");
  return names;
}

// Sort keys of texts compared without regard to letter case in a
// language's collation order, or byte-wise when the system lacks it.
class TCollator {
 public:
  // The first name the system accepts wins; if newlocale refuses them all, locale_ stays zero and
  // Key falls back.
  explicit TCollator(std::string_view language) {
    for (const std::string& name : LocaleNames(language)) {
      locale_ = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(0));
      if (locale_) break;
    }
  }
  ~TCollator() {
    if (locale_) freelocale(locale_);
  }
  // The locale is owned, and a copy would free it a second time.
  TCollator(const TCollator&) = delete;
  TCollator& operator=(const TCollator&) = delete;

  // Keys are comparable with a plain < as long as they come from the same collator.
  std::wstring Key(std::string_view text) const {
    std::wstring wide = Widen(text);
    if (!locale_) {
      for (wchar_t& c : wide) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
      }
      return wide;
    }
    for (wchar_t& c : wide) c = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), locale_));
    // A NUL inside a value would end the collation text early; it sorts as
    // the lowest character anyway.
    std::replace(wide.begin(), wide.end(), L'\0', L'\1');
    // The first call only measures, without the closing NUL; the second needs room for it, hence
    // size + 1, and the resize drops it again.
    const std::size_t size = wcsxfrm_l(nullptr, wide.c_str(), 0, locale_);
    std::wstring key(size + 1, L'\0');
    wcsxfrm_l(key.data(), wide.c_str(), key.size(), locale_);
    key.resize(size);
    return key;
  }

 private:
  locale_t locale_ = static_cast<locale_t>(0);
};

enum class TKeyKind { Text, Number };

}  // namespace

TPersonNameParts SplitPersonName(std::string_view text) {
  TPersonNameParts parts;
  std::string* fields[] = {&parts.FamilyName, &parts.GivenName, &parts.MiddleName, &parts.Prefix,
                           &parts.Suffix};
  std::size_t pos = 0;
  for (std::string* field : fields) {
    // pos equal to the size is still valid and yields an empty piece, as after the '^' of "Doe^";
    // one further means the text is used up, and substr would throw.
    if (pos > text.size()) break;
    std::size_t cut = text.find('^', pos);
    if (cut == std::string_view::npos) cut = text.size();
    field->assign(text.substr(pos, cut - pos));
    pos = cut + 1;
  }
  return parts;
}

std::string BuildPersonName(std::string_view familyName, std::string_view givenName,
                            std::string_view middleName, std::string_view prefix, std::string_view suffix) {
  std::string value(familyName);
  const std::string_view rest[] = {givenName, middleName, prefix, suffix};
  // Counts the components up to the last non-empty one, so gaps before it keep their '^': family
  // "Doe" with only the prefix "Dr" gives last = 3 and "Doe^^^Dr".
  std::size_t last = 4;
  while (last > 0 && rest[last - 1].empty()) --last;
  for (std::size_t i = 0; i < last; ++i) {
    value += '^';
    value += rest[i];
  }
  return value;
}

std::string FormatPersonName(std::string_view value, std::string_view pattern) {
  std::string result;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t cut = value.find('=', pos);
    result += FormatGroup(value.substr(pos, cut == std::string_view::npos ? cut : cut - pos), pattern);
    if (cut == std::string_view::npos) break;
    // The test keeps an empty first group from starting the text with a separator.
    if (!result.empty()) result += " - ";
    pos = cut + 1;
  }
  return result;
}

int CompareFloatSortObjects(const TFloatSortObject& a, const TFloatSortObject& b) {
  if (a.Value < b.Value) return -1;
  if (a.Value > b.Value) return 1;
  return 0;
}

void FoldGermanUmlauts(std::vector<std::string>& texts, std::string_view language) {
  if (language != "de") return;
  static constexpr std::pair<std::string_view, std::string_view> kFolds[] = {
      {"\xC3\x84", "Ae"}, {"\xC3\xA4", "ae"}, {"\xC3\x96", "Oe"}, {"\xC3\xB6", "oe"},
      {"\xC3\x9C", "Ue"}, {"\xC3\xBC", "ue"}, {"\xC3\x9F", "ss"}};
  for (std::string& text : texts) {
    // Every fold starts with the byte C3, so a text without it needs no copy.
    if (text.find('\xC3') == std::string::npos) continue;
    std::string folded;
    folded.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
      bool replaced = false;
      for (const auto& [from, to] : kFolds) {
        // Near the end substr may return a single byte, which equals none of the two-byte entries
        // and is copied as it is.
        if (std::string_view(text).substr(i, 2) == from) {
          folded += to;
          i += 2;
          replaced = true;
          break;
        }
      }
      if (!replaced) folded += text[i++];
    }
    text = std::move(folded);
  }
}

void SortDatasetList(std::uint32_t tag, TDatasetList& list, std::string_view language, bool ascending) {
  const int count = list.GetCount();
  // Shorter lists return before the element is looked up, so a missing element raises nothing
  // here.
  if (count < 2) return;
  // The class of the first dataset's element decides how the whole list is compared.
  TDataElement* first = list.GetItem(0).FindElement(tag);
  if (!first) throw EDicomDatasetException("Data element is not assigned.");
  TKeyKind kind;
  if (dynamic_cast<TStringDataElement*>(first)) {
    kind = TKeyKind::Text;
  } else if (dynamic_cast<TIntegerDataElement*>(first) || dynamic_cast<TFloatDataElement*>(first) ||
             dynamic_cast<TDateTimeDataElement*>(first)) {
    kind = TKeyKind::Number;
  } else {
    throw EDicomDatasetException("Unsupported data element type.");
  }
  // Every element is found before any dataset leaves the list, so a raise
  // loses none.
  std::vector<TDataElement*> elements(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    elements[static_cast<std::size_t>(i)] = list.GetItem(i).FindElement(tag);
    if (!elements[static_cast<std::size_t>(i)]) throw EDicomDatasetException("Data element is not assigned.");
  }

  std::vector<int> order(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
  if (kind == TKeyKind::Text) {
    std::vector<std::string> texts(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      TDataElement* element = elements[static_cast<std::size_t>(i)];
      // An element without values keeps an empty text, which sorts first when ascending.
      if (element->GetValueCount() > 0) texts[static_cast<std::size_t>(i)] = element->GetString(0);
    }
    // Only the copies in texts are folded, so the datasets keep their spelling.
    FoldGermanUmlauts(texts, language);
    const TCollator collator(language);
    std::vector<std::wstring> keys(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
      keys[static_cast<std::size_t>(i)] = collator.Key(texts[static_cast<std::size_t>(i)]);
    std::stable_sort(order.begin(), order.end(), [&keys](int a, int b) {
      return keys[static_cast<std::size_t>(a)] < keys[static_cast<std::size_t>(b)];
    });
  } else {
    std::vector<TFloatSortObject> keys(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      TDataElement* element = elements[static_cast<std::size_t>(i)];
      TFloatSortObject& key = keys[static_cast<std::size_t>(i)];
      key.Dataset = &list.GetItem(i);
      if (element->GetValueCount() == 0) {
        key.Value = kNoValueKey;
      } else if (auto* integer = dynamic_cast<TIntegerDataElement*>(element)) {
        key.Value = static_cast<double>(integer->GetInteger(0));
      } else if (auto* number = dynamic_cast<TFloatDataElement*>(element)) {
        key.Value = number->GetFloat(0);
      } else if (auto* dated = dynamic_cast<TDateTimeDataElement*>(element)) {
        key.Value = dated->GetDateTime(0);
      } else {
        key.Value = 0.0;
      }
      // NaN compares with nothing; the sort needs a strict order.
      if (std::isnan(key.Value)) key.Value = kNoValueKey;
    }
    std::stable_sort(order.begin(), order.end(), [&keys](int a, int b) {
      return CompareFloatSortObjects(keys[static_cast<std::size_t>(a)], keys[static_cast<std::size_t>(b)]) <
             0;
    });
  }

  std::vector<std::unique_ptr<TDicomDataset>> taken;
  taken.resize(static_cast<std::size_t>(count));
  // Extracting from the end keeps the lower indexes valid, so taken[i] is the dataset that stood
  // at i, as order expects.
  for (int i = count - 1; i >= 0; --i) taken[static_cast<std::size_t>(i)] = list.Extract(i);
  if (ascending) {
    for (int index : order) list.Add(std::move(taken[static_cast<std::size_t>(index)]));
  } else {
    // Walking order backwards also reverses ties: keys 2, 1, 2 give order 1, 0, 2 and descending
    // 2, 0, 1.
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      list.Add(std::move(taken[static_cast<std::size_t>(*it)]));
  }
}

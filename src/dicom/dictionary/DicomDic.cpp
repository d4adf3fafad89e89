/*
 * Loads constant rows into two hash tables, one for single tags and one for repeating ranges.
 * Questions about VR, multiplicity and name try the first table and then the second, where the tag
 * is folded to the first member of its range. Keyword look-ups skip both and search a sorted
 * constant table. The process-wide instance sits behind a pointer without a lock, so creating and
 * destroying it must not overlap with any use.
 */
#include "dicom/dictionary/DicomDic.h"

#include <algorithm>
#include <cstdio>

#include "dicom/dictionary/detail/DictionaryTables.h"

namespace {

// Every VR text is two upper-case letters, so a 26 x 26 table answers
// StrToValueRep with one index.
constexpr std::array<TValueRep, 26 * 26> MakeValueRepIndex() {
  std::array<TValueRep, 26 * 26> index{};
  // A zeroed slot would read as VR_AE, which is ordinal 0, so unused letter pairs need VR_NONE
  // written in.
  for (auto& vr : index) vr = VR_NONE;
  // Stopping before VR_NONE leaves "NO" out, so that text is no match.
  for (int i = 0; i < VR_NONE; ++i) {
    std::string_view text = ValueRepNames[i];
    // "CS" lands at 2 * 26 + 18 = 70.
    index[(text[0] - 'A') * 26 + (text[1] - 'A')] = static_cast<TValueRep>(i);
  }
  return index;
}

constexpr std::array<TValueRep, 26 * 26> kValueRepIndex = MakeValueRepIndex();

// GetName returns a reference, so an unlisted tag needs a string that outlives the call.
const std::string kEmptyName;

// The first member of the repeating group or element range a tag belongs
// to, or the tag itself. Only even groups repeat; the first member is
// stored under its own tag, so it maps to itself.
constexpr std::uint32_t RepeatingKey(std::uint32_t tag) noexcept {
  const std::uint32_t group = tag >> 16;
  // The mask keeps the lowest group bit so that odd groups fail the test: 0x6002 gives 0x6000, but
  // 0x6003 gives 0x6001.
  const std::uint32_t masked = group & 0xFF01;
  if (masked == 0x5000 || masked == 0x6000 || masked == 0x7F00) {
    return ((group & 0xFF00) << 16) | (tag & 0xFFFF);
  }
  if ((tag & 0xFFFFFF00) == 0x00203100) return 0x00203100;
  return tag;
}

std::unique_ptr<TDataDictionary> processDictionary;

}  // namespace

std::string DictionaryKeyText(std::uint32_t tag) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(tag));
  return text;
}

TValueRep StrToValueRep(std::string_view text) noexcept {
  if (text.size() != 2) return VR_NONE;
  // A character below 'A' wraps to a huge unsigned value, so the one comparison with 26 rejects
  // both sides.
  const unsigned first = static_cast<unsigned char>(text[0]) - 'A';
  const unsigned second = static_cast<unsigned char>(text[1]) - 'A';
  if (first >= 26 || second >= 26) return VR_NONE;
  return kValueRepIndex[first * 26 + second];
}

TDataDictionary::TDataDictionary() {
  entries_.reserve(4300);
  repeatingEntries_.reserve(80);
  AddEntries1();
  AddEntries2();
}

TDataDictionary::~TDataDictionary() = default;

void TDataDictionary::Add(std::unique_ptr<TDataDicItem> item) {
  TTable& table = item->RepeatingGroup ? repeatingEntries_ : entries_;
  TTable& other = item->RepeatingGroup ? entries_ : repeatingEntries_;
  // Read before the move below empties the item pointer.
  const std::uint32_t tag = item->Tag;
  // A tag may stand in one table only: the first test looks in the other table, and emplace
  // refuses a repeat within the same one. The exception ends the constructor, so no half-filled
  // dictionary results.
  if (other.contains(tag) || !table.emplace(tag, std::move(item)).second) {
    throw EDataDictionaryException("Duplicate data dictionary key " + DictionaryKeyText(tag));
  }
}

namespace {

void AddRows(std::span<const dictionary::detail::TDictionaryRow> rows,
             const std::function<void(std::unique_ptr<TDataDicItem>)>& add) {
  for (const auto& row : rows) {
    add(std::make_unique<TDataDicItem>(row.tag, row.repeating ? TDataDicItem::kRepeatingMask : 0, row.name,
                                       row.vr, row.vm, row.repeating, row.retired));
  }
}

}  // namespace

void TDataDictionary::AddEntries1() {
  AddRows(dictionary::detail::DictionaryTable1(),
          [this](std::unique_ptr<TDataDicItem> item) { Add(std::move(item)); });
}

void TDataDictionary::AddEntries2() {
  AddRows(dictionary::detail::DictionaryTable2(),
          [this](std::unique_ptr<TDataDicItem> item) { Add(std::move(item)); });
}

const TDataDicItem* TDataDictionary::FindEntry(std::uint32_t tag) const noexcept {
  auto it = entries_.find(tag);
  return it == entries_.end() ? nullptr : it->second.get();
}

const TDataDicItem* TDataDictionary::FindRepeatingEntry(std::uint32_t tag) const noexcept {
  auto it = repeatingEntries_.find(RepeatingKey(tag));
  return it == repeatingEntries_.end() ? nullptr : it->second.get();
}

TValueRep TDataDictionary::GetValueRep(std::uint32_t tag) const noexcept {
  TValueRep vr = VR_UN;
  if (const TDataDicItem* item = FindEntry(tag)) vr = item->ValueRep;
  // VR_UN here means either no entry or an entry listed as UN; both try the repeating table.
  if (vr == VR_UN) {
    if (const TDataDicItem* item = FindRepeatingEntry(tag)) vr = item->ValueRep;
  }
  // A group length that no entry lists is UL in every group.
  if (vr == VR_UN && (tag & 0xFFFF) == 0) return VR_UL;
  return vr;
}

std::int32_t TDataDictionary::GetValueMultiplicity(std::uint32_t tag) const noexcept {
  // An exact entry settles this at once, whereas GetValueRep looks further when the entry is UN.
  if (const TDataDicItem* item = FindEntry(tag)) return item->ValueMultiplicity;
  if (const TDataDicItem* item = FindRepeatingEntry(tag)) return item->ValueMultiplicity;
  return 1;
}

std::optional<std::uint32_t> TDataDictionary::FindKeyword(std::string_view keyword) const noexcept {
  // The generated table is sorted by the lower-case keyword.
  const auto lower = [](char c) {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  };
  const auto less = [&](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return lower(x) < lower(y); });
  };
  const std::span<const dictionary::detail::TKeywordRow> rows = dictionary::detail::DictionaryKeywords();
  const auto found = std::lower_bound(rows.begin(), rows.end(), keyword,
                                      [&](const dictionary::detail::TKeywordRow& row, std::string_view text) {
                                        return less(row.keyword, text);
                                      });
  // lower_bound gives the first row not below the keyword, which may be a later word; only when
  // neither is less than the other are they equal apart from case.
  if (found == rows.end() || less(keyword, found->keyword)) return std::nullopt;
  return found->tag;
}

const std::string& TDataDictionary::GetName(std::uint32_t tag) const noexcept {
  if (const TDataDicItem* item = FindEntry(tag); item && !item->Name.empty()) return item->Name;
  if (const TDataDicItem* item = FindRepeatingEntry(tag)) return item->Name;
  return kEmptyName;
}

const TDataDicItem* TDataDictionary::Iterate(const TIterateMethod& method) const {
  std::string key;
  for (const auto& [tag, item] : entries_) {
    // The string is reused for each entry, so the method must copy the key if it wants to keep it.
    key = DictionaryKeyText(tag);
    bool goOn = true;
    method(*item, key, goOn);
    if (!goOn) return item.get();
  }
  return nullptr;
}

const TDataDictionary& DataDictionary() {
  if (!processDictionary) {
    throw EDataDictionaryException("The data dictionary does not exist yet");
  }
  return *processDictionary;
}

void CreateDataDictionary() {
  if (!processDictionary) processDictionary = std::make_unique<TDataDictionary>();
}

// References and entry pointers taken from the dictionary dangle afterwards.
void DestroyDataDictionary() noexcept { processDictionary.reset(); }

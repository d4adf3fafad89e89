/*
 * Converts tags to text and back, walks tag paths into nested sequences, and edits datasets in
 * place. Text input goes through TagTextToTag, which turns unreadable digits into zero bytes
 * instead of raising an error, so a bad path shows up as a failed look-up or a wrong tag. Path
 * look-ups enter the first item of a sequence, while the clean-ups that recurse visit all its
 * items. Loops that remove elements run backwards; those that only change values run forwards.
 * OrderDatasetByFieldList empties the dataset and rebuilds it, calling itself for the items of the
 * sequences it places.
 */
#include "dicom/data/TagUtils.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/data/detail/TextUtil.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"

namespace {

constexpr std::size_t kTagTextLength = 8;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Only a single-valued character set counts: with several values the answer is false and Truncate
// cuts at the plain byte limit.
bool IsUTF8Dataset(const TDicomDataset& dataset) {
  TDataElement* mark = dataset.FindElement(tags::SpecificCharacterSet);
  if (!mark || mark->GetValueCount() != 1) return false;
  return platform::SameTextAscii(dicomio::TrimBoth(mark->GetString(0)), "ISO_IR 192");
}

// Recurses into sequence items with the caller's `utf8` flag, so a character set stated inside an
// item is not consulted. Lengths are bytes, measured for each value separately, not for the whole
// element.
void Truncate(TDicomDataset& dataset, bool utf8, std::string& log) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    if (auto* sequence = dynamic_cast<TSequenceDataElement*>(&element)) {
      for (int item = 0; item < sequence->GetValueCount(); ++item)
        Truncate(sequence->GetItem(item), utf8, log);
      continue;
    }
    auto* text = dynamic_cast<TStringDataElement*>(&element);
    if (!text) continue;
    // The subscript is unchecked, so the table needs a row for every TValueRep ordinal, in the
    // same order.
    const std::int32_t max = ValueRepMaxLengths[element.GetValueRep()];
    // VRs without a text maximum (short UN values held as text) are kept.
    if (max <= 0) continue;
    const auto limit = static_cast<std::size_t>(max);
    for (int v = 0; v < text->GetValueCount(); ++v) {
      const std::string& value = text->Values()[static_cast<std::size_t>(v)];
      if (value.size() <= limit) continue;
      log += "String value is too long (tag: \"";
      log += FormatTag(element.GetTag());
      log += "\"; found: ";
      log += std::to_string(value.size());
      log += "; max: ";
      log += std::to_string(max);
      log += "): \"";
      log += value;
      log += "\". ";
      // `cut` indexes the first byte to drop. If a two-byte character fills bytes 15 and 16 and
      // the limit is 16, value[16] is a continuation byte, so the cut steps back to 15 and the
      // whole character goes.
      std::size_t cut = limit;
      // A cut inside a UTF-8 character would leave an undecodable tail.
      if (utf8) {
        while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
      }
      text->SetString(v, value.substr(0, cut));
    }
  }
}

// Case-insensitive order of the field keys; equal lines are kept once.
struct TNoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      // Comparing as unsigned char puts bytes from 0x80 up after ASCII, whether or not plain char
      // is signed.
      return static_cast<unsigned char>(platform::LowerAscii(x)) <
             static_cast<unsigned char>(platform::LowerAscii(y));
    });
  }
};

// Builds the sort key of a list line: "7" gives "007", "-3" gives "000", "1500" and an empty value
// give "999", and other text gives "hide". Letters sort after digits, so hidden entries end up
// last.
std::string PositionKey(std::string_view value) {
  value = dicomio::TrimBoth(value);
  if (value.empty()) return "999";
  std::int64_t position = 0;
  if (!dicomio::ParseInteger(value, position)) return "hide";
  // The three-digit key orders only 0 to 999 numerically.
  position = std::clamp<std::int64_t>(position, 0, 999);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", static_cast<int>(position));
  return buf;
}

// Takes the first element until none is left. The order survives only if `to` has sorted insertion
// off.
void MoveAll(TDicomDataset& from, TDicomDataset& to) {
  while (from.GetCount() > 0) to.AddElement(from.ExtractElement(&from.GetElement(0)));
}

}  // namespace

// The length is not checked, so a true result does not make the text a tag text.
bool IsHexText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return HexValue(c) >= 0; });
}

std::string TagToTagText(std::uint32_t tag) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", tag);
  return buf;
}

// Each digit pair fills one byte from the top down: "00080018" gives 0x00080018, while "0008ZZ18"
// stops at the third pair and gives 0x00080000.
std::uint32_t TagTextToTag(std::string_view text) {
  if (text.size() != kTagTextLength) return 0;
  std::uint32_t tag = 0;
  for (std::size_t byte = 0; byte < 4; ++byte) {
    const int high = HexValue(text[byte * 2]);
    const int low = HexValue(text[byte * 2 + 1]);
    if (high < 0 || low < 0) break;
    tag |= static_cast<std::uint32_t>(high * 16 + low) << (8 * (3 - byte));
  }
  return tag;
}

std::string FormatTag(std::uint32_t tag) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "(%04X,%04X)", tag >> 16, tag & 0xFFFF);
  return buf;
}

TDicomTagArray ParseTagPath(std::string_view path) {
  TDicomTagArray tags;
  std::size_t pos = 0;
  // Position size() is allowed on purpose: after a trailing "_" the part found there is empty and
  // ends the loop.
  while (pos <= path.size()) {
    std::size_t cut = path.find('_', pos);
    if (cut == std::string_view::npos) cut = path.size();
    if (cut == pos) break;
    tags.push_back(TagTextToTag(path.substr(pos, cut - pos)));
    pos = cut + 1;
  }
  if (tags.empty()) tags.push_back(0);
  return tags;
}

// Only the length is tested here; "0008ZZZZ" still asks for an element of tag 0x00080000.
std::unique_ptr<TDataElement> CreateElementFromTagText(std::string_view tagText) {
  if (tagText.size() != kTagTextLength) return nullptr;
  return CreateDataElement(TagTextToTag(tagText));
}

// For "00081140_00080018" the loop enters the first item of 00081140; the eight characters left
// end the loop and are looked up in that item.
TDataElement* FindElementByTagPath(const TDicomDataset& dataset, std::string_view path) {
  const TDicomDataset* current = &dataset;
  while (path.size() > kTagTextLength) {
    std::string_view part;
    const std::size_t cut = path.find('_');
    // An overlong rest without a separator is read as tag 0, and emptying `path` ensures that the
    // loop ends.
    if (cut == std::string_view::npos) {
      part = path;
      path = {};
    } else {
      part = path.substr(0, cut);
      path.remove_prefix(cut + 1);
    }
    auto* sequence = dynamic_cast<TSequenceDataElement*>(current->FindElement(TagTextToTag(part)));
    if (!sequence || sequence->GetValueCount() == 0) return nullptr;
    current = &sequence->GetItem(0);
  }
  return current->FindElement(TagTextToTag(path));
}

TDataElement* FindElementByTagArray(const TDicomDataset& dataset, const TDicomTagArray& tags) {
  if (tags.empty()) return nullptr;
  std::string path;
  path.reserve(tags.size() * (kTagTextLength + 1));
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) path += '_';
    path += TagToTagText(tags[i]);
  }
  return FindElementByTagPath(dataset, path);
}

std::string FirstValue(TDataElement* element) {
  if (element == nullptr || element->GetValueCount() == 0) return {};
  return element->GetString(0);
}

std::string FirstValue(const TDicomDataset& dataset, std::uint32_t tag) {
  return FirstValue(dataset.FindElement(tag));
}

TDataElement* FindOrAdd(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr ? element : dataset.AddNewElement(tag);
}

// Prefers the media storage value, the reverse of GetSOPInstanceUID, which asks the dataset
// element first.
std::string GetSOPClassUID(const TFileDicomDataset& dataset) {
  if (!dataset.SOPClassUID().empty()) return dataset.SOPClassUID();
  return FirstValue(dataset.FindElement(tags::SOPClassUID));
}

std::string GetSOPInstanceUID(const TFileDicomDataset& dataset) {
  std::string uid = FirstValue(dataset.FindElement(tags::SOPInstanceUID));
  return uid.empty() ? dataset.SOPInstanceUID() : uid;
}

std::string GetTransferSyntaxUID(TTransferSyntax transferSyntax) {
  return TransferSyntaxes().GetUID(transferSyntax);
}

void RemovePrivateElements(TDicomDataset& dataset) {
  // Going backwards keeps the indexes still to be visited valid after a removal.
  for (int i = dataset.GetCount() - 1; i >= 0; --i) {
    TDataElement& element = dataset.GetElement(i);
    if (element.GetGroupNumber() & 1) dataset.RemoveElement(&element);
  }
}

void RemoveInvalidElements(TDicomDataset& dataset) {
  for (int i = dataset.GetCount() - 1; i >= 0; --i) {
    TDataElement& element = dataset.GetElement(i);
    if (element.Status() != TDataElement::kValid) dataset.RemoveElement(&element);
  }
}

// Only a lone zero is emptied; an element with the values 0 and 0 stays as it is.
void ClearZeroValues(TDicomDataset& dataset) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    if (auto* sequence = dynamic_cast<TSequenceDataElement*>(&element)) {
      for (int item = 0; item < sequence->GetValueCount(); ++item) ClearZeroValues(sequence->GetItem(item));
    } else if (auto* integer = dynamic_cast<TIntegerDataElement*>(&element)) {
      if (integer->GetValueCount() == 1 && integer->GetInteger(0) == 0) integer->Clear();
    } else if (auto* number = dynamic_cast<TFloatDataElement*>(&element)) {
      if (number->GetValueCount() == 1 && number->GetFloat(0) == 0.0) number->Clear();
    }
  }
}

void TruncateOverlongStrings(TDicomDataset& dataset, std::string& log) {
  Truncate(dataset, IsUTF8Dataset(dataset), log);
}

TDicomDataset* FindSequenceItemByValue(TDataElement& sequence, std::uint32_t tag, std::string_view value) {
  auto* items = dynamic_cast<TSequenceDataElement*>(&sequence);
  if (!items) return nullptr;
  TDicomDataset* found = nullptr;
  for (int i = 0; i < items->GetValueCount(); ++i) {
    TDicomDataset& item = items->GetItem(i);
    TDataElement* element = item.FindElement(tag);
    if (!element) continue;
    for (int v = 0; v < element->GetValueCount(); ++v) {
      if (element->GetString(v) == value) {
        // The break leaves only the value loop. Later items are still searched and may replace
        // `found`, so the last match wins.
        found = &item;
        break;
      }
    }
  }
  return found;
}

// Works one level at a time: `prefix` is the path of the enclosing sequences with a trailing "_",
// and the full list is filtered again on each call. Sequences the list does not name keep their
// items' order.
void OrderDatasetByFieldList(TDicomDataset& dataset, std::string_view prefix,
                             const std::vector<std::string>& fieldList, bool hide) {
  std::set<std::string, TNoCaseLess> order;
  for (const std::string& line : fieldList) {
    const std::size_t eq = line.find('=');
    const std::string_view name =
        eq == std::string::npos ? std::string_view() : std::string_view(line).substr(0, eq);
    const std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(line).substr(eq + 1);
    // Keeps lines of this level only. With prefix "00081140_", the line "00081140_00081155=2" has
    // a name of 17 characters, the most allowed, and becomes "002=00081155"; at the top level,
    // where the most is 8, it is skipped.
    if (name.size() > prefix.size() + kTagTextLength) continue;
    if (!prefix.empty() && !name.starts_with(prefix)) continue;
    std::string entry = PositionKey(value);
    entry += '=';
    entry += name.substr(std::min(prefix.size(), name.size()));
    order.insert(std::move(entry));
  }

  // Elements wait here unsorted, so those never named keep their relative order when moved back at
  // the end.
  TDicomDataset holding;
  holding.SetSorted(false);
  MoveAll(dataset, holding);
  dataset.SetSorted(false);

  for (const std::string& entry : order) {
    const std::size_t eq = entry.find('=');
    const std::string_view key = std::string_view(entry).substr(0, eq);
    const std::string_view path = std::string_view(entry).substr(eq + 1);
    if (path.empty()) {
      // The line names the sequence itself: its code elements lead.
      for (std::uint32_t tag = 0x00080100; tag <= 0x00080104; ++tag) {
        if (TDataElement* code = holding.FindElement(tag)) dataset.AddElement(holding.ExtractElement(code));
      }
      continue;
    }
    TDataElement* found = FindElementByTagPath(holding, path);
    // A tag listed twice is placed at its first entry in sort order; by the second it has already
    // left `holding`.
    if (!found) continue;
    std::unique_ptr<TDataElement> element = holding.ExtractElement(found);
    if (!element) continue;
    // Skipping here frees the element, since `element` is its only owner after the extraction.
    if (key == "hide" && hide) continue;
    TDataElement& placed = dataset.AddElement(std::move(element));
    if (auto* sequence = dynamic_cast<TSequenceDataElement*>(&placed)) {
      std::string itemPrefix(prefix);
      itemPrefix += path;
      itemPrefix += '_';
      for (int i = 0; i < sequence->GetValueCount(); ++i) {
        OrderDatasetByFieldList(sequence->GetItem(i), itemPrefix, fieldList, hide);
      }
    }
  }
  MoveAll(holding, dataset);
}

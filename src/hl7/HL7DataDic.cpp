/*
 * Turns the compiled row table into two process-wide look-up tables, field definitions by item
 * number and segment definitions by segment ID, both built from the same rows. Each dictionary
 * owns its definitions through unique_ptr while its hash map holds plain pointers to them; those
 * stay valid when the vector grows, because only the unique_ptrs move. CreateHL7Dictionaries has
 * to run before the two accessors are called, and after DestroyHL7Dictionaries they throw again.
 * References and pointers obtained from the dictionaries must not be used past that point.
 */
#include "hl7/HL7DataDic.h"

#include <stdexcept>
#include <utility>

namespace {

/// One compiled row of the dictionaries.
struct THL7FieldRow {
  const char* SegmentID;
  std::int32_t Position;
  std::int32_t ItemNumber;
  const char* Name;
  THL7DataType DataType;
  std::int32_t MaxLength;
  bool Repeating;
  std::int32_t TableNumber;
};

// Rows in the order of adding: segment by segment, fields in position order.
// Written by tools/hl7dict/generate.mjs; a segment's rows stand together.
constexpr THL7FieldRow kRows[] = {
#include "hl7/HL7DataDicTables.inc"
};

// Written only by CreateHL7Dictionaries and DestroyHL7Dictionaries, which
// run before the first thread starts and after the last one ended.
std::unique_ptr<THL7FieldDictionary> fieldDictionary;
std::unique_ptr<THL7SegementDictionary> segmentDictionary;

}  // namespace

THL7FieldDef::THL7FieldDef(std::string name, std::int32_t itemNumber, std::string segmentID,
                           std::int32_t position, std::int32_t maxLength, THL7DataType dataType,
                           bool repeating, std::int32_t tableNumber)
    : name_(std::move(name)),
      itemNumber_(itemNumber),
      segmentID_(std::move(segmentID)),
      position_(position),
      maxLength_(maxLength),
      dataType_(dataType),
      repeating_(repeating),
      tableNumber_(tableNumber) {}

THL7FieldDictionary::THL7FieldDictionary() {
  // The row count is exact for the definitions and an upper bound for the map, where rows with the
  // same item number share one entry, so neither has to grow in the loop.
  definitions_.reserve(std::size(kRows));
  byItem_.reserve(std::size(kRows));
  for (const THL7FieldRow& row : kRows) {
    definitions_.push_back(std::make_unique<THL7FieldDef>(row.Name, row.ItemNumber, row.SegmentID,
                                                          row.Position, row.MaxLength, row.DataType,
                                                          row.Repeating, row.TableNumber));
    // A shared item number answers the definition added last.
    byItem_[row.ItemNumber] = definitions_.back().get();
  }
}

THL7FieldDictionary::~THL7FieldDictionary() = default;

const THL7FieldDef* THL7FieldDictionary::FindField(std::int32_t itemNumber) const noexcept {
  auto it = byItem_.find(itemNumber);
  return it == byItem_.end() ? nullptr : it->second;
}

THL7SegementDef::THL7SegementDef(std::string segmentID, std::span<const std::int32_t> items)
    : segmentID_(std::move(segmentID)), items_(items.begin(), items.end()) {}

std::int32_t THL7SegementDef::Items(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) {
    throw std::out_of_range("Segment item index out of bounds (" + std::to_string(index) + ")");
  }
  return items_[static_cast<std::size_t>(index)];
}

THL7SegementDictionary::THL7SegementDictionary() {
  std::vector<std::int32_t> items;
  std::size_t i = 0;
  const std::size_t n = std::size(kRows);
  while (i < n) {
    std::string_view id = kRows[i].SegmentID;
    items.clear();
    // Takes one run of rows with the same ID, compared by characters and not by pointer. It
    // advances i itself, so the outer loop resumes at the next segment. A segment whose rows stood
    // apart would get two definitions, and byID_ would keep the later one.
    for (; i < n && id == kRows[i].SegmentID; ++i) items.push_back(kRows[i].ItemNumber);
    definitions_.push_back(std::make_unique<THL7SegementDef>(std::string(id), items));
    byID_[std::string(id)] = definitions_.back().get();
  }
}

THL7SegementDictionary::~THL7SegementDictionary() = default;

const THL7SegementDef* THL7SegementDictionary::FindSegmentDef(std::string_view segmentID) const noexcept {
  // THash and std::equal_to<> are transparent, which lets the string_view be looked up without
  // building a std::string.
  auto it = byID_.find(segmentID);
  return it == byID_.end() ? nullptr : it->second;
}

const THL7FieldDictionary& HL7FieldDictionary() {
  if (!fieldDictionary) throw EHL7Exception("The HL7 field dictionary does not exist.");
  return *fieldDictionary;
}

const THL7SegementDictionary& HL7SegmentDictionary() {
  if (!segmentDictionary) throw EHL7Exception("The HL7 segment dictionary does not exist.");
  return *segmentDictionary;
}

void CreateHL7Dictionaries() {
  // Each pointer is tested on its own: if building the second dictionary throws, a repeated call
  // builds just the missing one.
  if (!fieldDictionary) fieldDictionary = std::make_unique<THL7FieldDictionary>();
  if (!segmentDictionary) segmentDictionary = std::make_unique<THL7SegementDictionary>();
}

void DestroyHL7Dictionaries() noexcept {
  fieldDictionary.reset();
  segmentDictionary.reset();
}

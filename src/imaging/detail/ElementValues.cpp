/*
 * Turns loosely typed attribute values into numbers, text, bytes or sequence items without
 * trusting the sender's choice of class. Each reader finds the element's real class with
 * dynamic_cast and reports an unsuitable one as a missing value. The integer, float and list
 * readers all go through ReadNumber, so they agree on what counts as a number.
 */
#include "imaging/detail/ElementValues.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "platform/Text.h"

namespace imagingdetail {

TDataElement* Present(const TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element && element->GetValueCount() > 0 ? element : nullptr;
}

bool ReadNumber(TDataElement& element, int index, double& value) {
  if (index < 0 || index >= element.GetValueCount()) return false;
  if (auto* integer = dynamic_cast<TIntegerDataElement*>(&element)) {
    value = static_cast<double>(integer->GetInteger(index));
    return true;
  }
  if (auto* number = dynamic_cast<TFloatDataElement*>(&element)) {
    value = number->GetFloat(index);
    return std::isfinite(value);
  }
  if (auto* text = dynamic_cast<TStringDataElement*>(&element)) {
    const std::string raw = text->GetString(index);
    const std::string_view trimmed = platform::Trim(raw);
    double parsed = 0;
    auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), parsed);
    // The whole trimmed text must be one finite number: " 1.5 " gives 1.5, while "12abc" stops
    // early and an empty text fails to parse.
    if (ec != std::errc() || end != trimmed.data() + trimmed.size() || !std::isfinite(parsed)) return false;
    value = parsed;
    return true;
  }
  return false;
}

bool ReadInt(TDataElement& element, int index, std::int32_t& value) {
  double number = 0;
  if (!ReadNumber(element, index, number)) return false;
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  // Limited while still a double, because casting a double outside the target range is undefined.
  // So -2.7 becomes -2 and 3000000000 becomes 2147483647.
  number = std::trunc(number);
  value = static_cast<std::int32_t>(number < kLow ? kLow : number > kHigh ? kHigh : number);
  return true;
}

void ReadInt(const TDicomDataset& dataset, std::uint32_t tag, std::int32_t& field) {
  // The result can be dropped: the indexed ReadInt writes to field only when it succeeds.
  if (TDataElement* element = Present(dataset, tag)) ReadInt(*element, 0, field);
}

void ReadFloat(const TDicomDataset& dataset, std::uint32_t tag, double& field) {
  if (TDataElement* element = Present(dataset, tag)) ReadNumber(*element, 0, field);
}

std::string ReadText(TDataElement& element, int index) {
  if (index < 0 || index >= element.GetValueCount()) return {};
  if (auto* text = dynamic_cast<TStringDataElement*>(&element)) {
    return std::string(platform::Trim(text->GetString(index)));
  }
  return {};
}

std::vector<double> ReadNumbers(const TDicomDataset& dataset, std::uint32_t tag) {
  std::vector<double> values;
  TDataElement* element = Present(dataset, tag);
  if (!element) return values;
  const int count = element->GetValueCount();
  values.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    double value = 0;
    // Skipping closes the gap, so positions may differ from the element's value indexes: "1", "x",
    // "3" gives two values, with 3 at position 1.
    if (ReadNumber(*element, i, value)) values.push_back(value);
  }
  return values;
}

// The returned span owns nothing. It views either the element's own stream or scratch, so both
// must stay alive and unchanged while it is used.
std::span<const std::uint8_t> ElementBytes(TDataElement& element, std::vector<std::uint8_t>& scratch) {
  if (element.GetValueCount() == 0) return {};
  if (auto* binary = dynamic_cast<TBinaryDataElement*>(&element)) {
    const TMemoryStream& stream = binary->GetStream(0);
    return stream.Bytes();
  }
  if (auto* integer = dynamic_cast<TIntegerDataElement*>(&element)) {
    const int count = integer->GetValueCount();
    scratch.resize(static_cast<std::size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
      // Keeps the low 16 bits only, so negative values come out in two's complement: -2 becomes
      // 0xFFFE, stored as FE then FF.
      const auto word = static_cast<std::uint16_t>(integer->GetInteger(i));
      scratch[2 * static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word & 0xFF);
      scratch[2 * static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    return scratch;
  }
  return {};
}

TDicomDataset* FirstItem(const TDicomDataset& dataset, std::uint32_t tag) {
  // A missing tag gives a null pointer, which the cast passes on, so absent and non-sequence
  // elements share the test below.
  auto* sequence = dynamic_cast<TSequenceDataElement*>(dataset.FindElement(tag));
  if (!sequence || sequence->GetValueCount() == 0) return nullptr;
  return &sequence->GetItem(0);
}

}  // namespace imagingdetail

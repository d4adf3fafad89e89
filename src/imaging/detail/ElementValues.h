#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class TDataElement;
class TDicomDataset;

/// Typed reads of attribute values for the image model. Attributes come
/// from any sender, so a value of an unexpected class (a text where a number
/// belongs, a binary value where integers belong) counts as absent instead
/// of raising.
namespace imagingdetail {

/// The element when it exists and holds at least one value, else nullptr.
TDataElement* Present(const TDicomDataset& dataset, std::uint32_t tag);
/// Value `index` of an integer, float or numeric text element; false when
/// the element has no such value or no number.
bool ReadNumber(TDataElement& element, int index, double& value);
/// Value `index` as a 32-bit integer (fractions truncated, out-of-range
/// values limited); false as ReadNumber.
bool ReadInt(TDataElement& element, int index, std::int32_t& value);
/// Value 0 of the tag into `field` when present; the field keeps its value
/// otherwise.
void ReadInt(const TDicomDataset& dataset, std::uint32_t tag, std::int32_t& field);
void ReadFloat(const TDicomDataset& dataset, std::uint32_t tag, double& field);
/// Value `index` as text; empty when absent.
std::string ReadText(TDataElement& element, int index);
/// Every numeric value of the tag (values that are not numbers skipped).
std::vector<double> ReadNumbers(const TDicomDataset& dataset, std::uint32_t tag);
/// The bytes of a binary value, or of integer values packed as
/// little-endian 16-bit words into `scratch`; empty for other classes.
std::span<const std::uint8_t> ElementBytes(TDataElement& element, std::vector<std::uint8_t>& scratch);
/// Item 0 of a sequence element with at least one item, else nullptr.
TDicomDataset* FirstItem(const TDicomDataset& dataset, std::uint32_t tag);

}  // namespace imagingdetail

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "hl7/HL7DataTypes.h"

class TDataElement;
class TDicomDataset;

/// Rules the HL7-to-DICOM element mappers share.
namespace hl7map {

/// The text of component `number` (from 1) of a repetition; empty when the
/// repetition is absent or shorter.
std::string ComponentText(const THL7Field* repetition, int number);
/// Sub-component `number` (from 1) of component `component`; empty when absent.
std::string SubComponentText(const THL7Field* repetition, int component, int number);
/// The number of sub-components of component `number`; 0 when absent.
int SubComponentCount(const THL7Field* repetition, int number);
/// The first repetition of a field, or nullptr.
const THL7Field* FirstRepetition(const TCommonHL7FieldElement* field);
/// True when the field exists and has at least one repetition.
bool HasRepetition(const TCommonHL7FieldElement* field);

/// Family, given, middle, suffix, prefix and degree, in that order.
using TNameParts = std::array<std::string, 6>;
/// The parts of an XPN (skip 0) or XCN (skip 1) repetition.
TNameParts NamePartsOf(const THL7Field& repetition, int skip);
/// The DICOM person name of the parts: the degree joins the suffix after one
/// space (the space only when the suffix is not empty); trailing empty
/// components are left out.
std::string PersonName(const TNameParts& parts);

/// Date and time parts of a date-time number (days since 1899-12-30).
double DatePart(double dateTime);
double TimePart(double dateTime);
/// True when an HL7 text held a date only: a date without a time of day.
bool IsDateOnly(double dateTime);

/// Item 1-based `number` of a sequence, adding empty items one at a time up
/// to it; emptied (all attributes removed) in mode 2.
TDicomDataset& ItemFor(TDataElement& sequence, int number, int mode);
/// The attribute of an item, added empty when missing. Raises EHL7Exception
/// for a tag the dictionary gives no representation.
TDataElement& ItemAttribute(TDicomDataset& item, std::uint32_t tag);
/// Stores one value in an attribute of an item: replaces value 1 when it
/// has one, else adds it (item attributes are single-valued identifiers and
/// codes; appending would make a second value on every update).
void PutValue(TDicomDataset& item, std::uint32_t tag, std::string_view text);
/// Code value, meaning and scheme from three components (or components 4
/// to 6 with `alternate`) into the item; nothing when too few.
void CodedComponents(const THL7Field& repetition, TDicomDataset& item, bool alternate);
/// Sub-components 1 to 3 of component `component` into (0040,0031),
/// (0040,0032) and (0040,0033), each when present.
void HierarchicDesignator(const THL7Field& repetition, int component, TDicomDataset& item);

/// The escape character of the message, from its own MSH-2; the default
/// backslash when the message has none.
char MessageEscapeChar(const THL7Message& message);
/// The Base64 text of an ED value's data component, as the decoder and its
/// check read it: the one sub-component as it lies (a view, no copy of a
/// large report), or the sub-components joined. Hexadecimal escape
/// sequences (E X hh.. E, E the escape character), which senders use for
/// the line breaks of MIME text, become their bytes; any other sequence
/// stays as it is. A text that has to change is built in `buffer`, which
/// the answer then views.
std::string_view Base64DataText(const THL7Component& data, char escapeChar, std::string& buffer);

}  // namespace hl7map

#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "hl7/HL7DataTypes.h"

namespace hl7test {

/// The ER7 text of a message, each segment ended by CR: the delimiters come
/// from MSH-1 and MSH-2 (MSH-2 in the standard's order: component,
/// repetition, escape, sub-component); every other field is EncodeValue'd.
std::string Er7Text(const THL7Message& message);

/// Reads ER7 text written by Er7Text back into a message (segments by CR,
/// fields by the field separator, delimiters from MSH): SetSegmentID, then
/// ParseValue on each field, AddElement for fields beyond the definition.
std::unique_ptr<THL7Message> ReadEr7(std::string_view text);

/// A field as the model holds it: repetitions by "~", the null value as
/// "NULL", each component in [], sub-components by ",".
std::string Shape(const TCommonHL7FieldElement& element);

}  // namespace hl7test

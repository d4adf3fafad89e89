#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/HL7DataTypes.h"

class TDicomDataset;

namespace hl7test {

/// Makes the process-wide objects the mappers need (DICOM dictionary and
/// templates, HL7 dictionaries, mapper registries); a second call does
/// nothing.
void CreateMapperRegistries();

/// A message read by THL7Reader from the segments joined by CR; an MSH
/// segment is put in front unless the first segment is one.
std::unique_ptr<THL7Message> MessageOf(const std::vector<std::string>& segments);

/// The values of the attribute a path names, joined by "\": tag texts
/// joined by "_", each part optionally "[n]" for item n (from 1, default 1)
/// of the sequence it names. Dates, times and date-times in their DICOM
/// form, other values by GetString. A path ending in "#" gives the item
/// count of the sequence it names. "<none>" when the path leads nowhere.
std::string ValuesAt(const TDicomDataset& dataset, std::string_view path);

/// One step of such a path: the attribute's tag text, the item number
/// ("[n]", from 1; 1 when not given) and the rest, `last` when none follows.
struct TPathStep {
  std::string_view tag;
  int item = 1;
  std::string_view rest;
  bool last = true;
};
TPathStep NextPathStep(std::string_view path);

/// A dataset holding empty top-level attributes of these tags.
std::unique_ptr<TDicomDataset> DatasetWith(const std::vector<std::uint32_t>& tags);

/// Base64 text of the bytes with a line feed after every 76 characters
/// (the line breaks a MIME body has; a CR would end the HL7 segment).
std::string Base64WithLineBreaks(std::string_view bytes);
/// The same text with each line feed written as `lineBreak` (an escape
/// sequence, for instance).
std::string Base64WithLineBreaks(std::string_view bytes, std::string_view lineBreak);

/// A small valid PDF document of about `size` bytes (a text page and a
/// padding stream of varied bytes).
std::string MakePDF(std::size_t size);

}  // namespace hl7test

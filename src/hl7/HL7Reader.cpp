#include "hl7/HL7Reader.h"

#include <memory>
#include <utility>

#include "platform/Text.h"

namespace {

// Cuts the part before the first `sep` off `rest`; the separator goes too,
// the whole rest when there is none. Views only: a Base64 field of many
// megabytes is never copied or shifted while it is split.
std::string_view CutBefore(std::string_view& rest, char sep) noexcept {
  std::size_t pos = rest.find(sep);
  std::string_view part = rest.substr(0, pos);
  rest = pos == std::string_view::npos ? std::string_view{} : rest.substr(pos + 1);
  return part;
}

bool IsMSH(std::string_view id) noexcept { return platform::SameTextAscii(id, "MSH"); }

}  // namespace

int THL7Reader::Fail(std::string text) {
  status_ = kStatusFailed;
  errorText_ = std::move(text);
  return status_;
}

void THL7Reader::ReadFields(std::string_view fields, THL7Segment& segment, int element) {
  const THL7Delimiters& d = delimiters_;
  // An empty last piece ends the loop, so a trailing field separator adds
  // no element; an empty piece in between still moves to the next field.
  while (!fields.empty()) {
    std::string_view value = CutBefore(fields, d.FieldSep);
    if (element >= segment.ElementCount()) segment.AddElement(std::make_unique<TCommonHL7FieldElement>());
    segment.GetElement(element).ParseValue(value, d.FieldSep, d.ComponentSep, d.SubComponentSep,
                                           d.RepetitionSep, d.EscapeChar);
    ++element;
  }
}

bool THL7Reader::ReadHeader(std::string_view line, THL7Message& message) {
  if (line.size() < 4) {
    Fail("MSH segement not found.");
    return false;
  }
  if (!IsMSH(line.substr(0, 3))) {
    Fail("Unexpected segment header.");
    return false;
  }
  const char fieldSep = line[3];
  auto owned = std::make_unique<THL7Segment>();
  THL7Segment& segment = *owned;
  message.AddSegment(std::move(owned));
  if (!segment.SetSegmentID("MSH") || segment.ElementCount() < 2) {
    Fail("Error while loading field elements for segment.");
    return false;
  }
  // MSH-1 and MSH-2 keep the model's defaults as first repetitions; the
  // message's own delimiters follow them.
  segment.GetElement(0).AddValue(std::string(1, fieldSep));
  std::string_view rest = line.substr(4);
  std::string_view encoding = CutBefore(rest, fieldSep);
  if (encoding.size() != 4) {
    Fail("Field \"Encoding Characters\" not found.");
    return false;
  }
  segment.GetElement(1).AddValue(std::string(encoding));
  delimiters_.FieldSep = fieldSep;
  delimiters_.ComponentSep = encoding[0];
  delimiters_.RepetitionSep = encoding[1];
  delimiters_.EscapeChar = encoding[2];
  delimiters_.SubComponentSep = encoding[3];
  ReadFields(rest, segment, 2);
  return true;
}

bool THL7Reader::ReadSegment(std::string_view line, THL7Message& message) {
  if (line.size() < 3) {
    Fail("Segment too short.");
    return false;
  }
  std::string_view fields = line;
  std::string_view id = CutBefore(fields, delimiters_.FieldSep);
  auto owned = std::make_unique<THL7Segment>();
  THL7Segment& segment = *owned;
  message.AddSegment(std::move(owned));
  if (!segment.SetSegmentID(id)) {
    Fail("Error while loading field elements for segment.");
    return false;
  }
  ReadFields(fields, segment, 0);
  return true;
}

int THL7Reader::Read(std::string_view text, THL7Message& message) {
  status_ = kStatusOK;
  errorText_.clear();
  delimiters_ = THL7Delimiters{};
  std::string_view rest = text;
  auto dropLF = [&rest] {
    if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  };
  if (!ReadHeader(CutBefore(rest, delimiters_.SegmentSep), message)) return status_;
  dropLF();
  while (!rest.empty()) {
    if (!ReadSegment(CutBefore(rest, delimiters_.SegmentSep), message)) return status_;
    dropLF();
  }
  return status_;
}

/*
 * Writes a message as ER7 text, rebuilds a message from such text, and renders a single field in a
 * fixed notation for comparing. Writer and reader both pick up their delimiters when they meet MSH
 * and keep them for the segments that follow, so MSH has to come first: anything ahead of it is
 * handled with the defaults.
 */
#include "HL7TestMessages.h"

namespace hl7test {

namespace {

struct TDelimiters {
  char f = '|', c = '^', s = '&', r = '~', e = '\\';
};

// An encoding of fewer than four characters leaves those four defaults untouched, never a mix. Its
// order is not the struct's: in "^~#&" the repetition mark is second and the escape third.
TDelimiters DelimitersOf(const std::string& field, const std::string& encoding) {
  TDelimiters d;
  if (!field.empty()) d.f = field[0];
  if (encoding.size() >= 4) {
    d.c = encoding[0];
    d.r = encoding[1];
    d.e = encoding[2];
    d.s = encoding[3];
  }
  return d;
}

}  // namespace

std::string Er7Text(const THL7Message& message) {
  TDelimiters d;
  std::string out;
  for (int i = 0; i < message.SegmentCount(); ++i) {
    const THL7Segment& segment = message.GetSegment(i);
    out += segment.SegmentID();
    int first = 0;
    // MSH-1 is the separator itself, so none is put before it or before MSH-2. Both go out raw,
    // because EncodeValue would escape the delimiters they consist of.
    if (segment.SegmentID() == "MSH" && segment.ElementCount() >= 2) {
      std::string field = segment.GetElement(0).GetValue();
      std::string encoding = segment.GetElement(1).GetValue();
      d = DelimitersOf(field, encoding);
      out += field;
      out += encoding;
      first = 2;
    }
    for (int j = first; j < segment.ElementCount(); ++j) {
      out += d.f;
      out += segment.GetElement(j).EncodeValue(d.f, d.c, d.s, d.r, d.e);
    }
    out += '\r';
  }
  return out;
}

std::unique_ptr<THL7Message> ReadEr7(std::string_view text) {
  auto message = std::make_unique<THL7Message>();
  TDelimiters d;
  while (!text.empty()) {
    std::size_t end = text.find('\r');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.size() < 3) continue;
    auto segment = std::make_unique<THL7Segment>();
    std::string id(line.substr(0, 3));
    segment->SetSegmentID(id);
    std::string_view rest = line.substr(3);
    int field = 0;
    if (id == "MSH" && rest.size() >= 1) {
      // With rest "|^~\&|SENDER", next is 5, the encoding is the four characters from index 1, and
      // rest becomes "|SENDER", still led by the separator the loop below removes.
      std::size_t next = rest.find(rest[0], 1);
      std::string encoding(
          rest.substr(1, next == std::string_view::npos ? std::string_view::npos : next - 1));
      d = DelimitersOf(std::string(1, rest[0]), encoding);
      segment->GetElement(0).Clear();
      segment->GetElement(0).ParseValue(std::string(1, d.f), d.f, d.c, d.s, d.r, d.e);
      segment->GetElement(1).Clear();
      segment->GetElement(1).ParseValue(encoding, d.f, d.c, d.s, d.r, d.e);
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
      field = 2;
    }
    // "|A||B" yields A, an empty value and B; a closing separator yields one last empty field.
    while (!rest.empty()) {
      rest.remove_prefix(1);  // the field separator
      std::size_t next = rest.find(d.f);
      std::string_view value = rest.substr(0, next);
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
      if (field >= segment->ElementCount()) segment->AddElement(std::make_unique<TCommonHL7FieldElement>());
      segment->GetElement(field).ParseValue(value, d.f, d.c, d.s, d.r, d.e);
      ++field;
    }
    message->AddSegment(std::move(segment));
  }
  return message;
}

std::string Shape(const TCommonHL7FieldElement& element) {
  std::string out;
  for (int i = 0; i < element.RepetitionCount(); ++i) {
    const THL7Field* field = element.GetRepetition(i);
    if (i > 0) out += "~";
    if (field->IsNull()) {
      out += "NULL";
      continue;
    }
    // Sub-components MAIN ST and 12 followed by an empty component give "[MAIN ST,12][]", so empty
    // positions stay visible.
    for (int j = 0; j < field->ComponentCount(); ++j) {
      const THL7Component* component = field->GetComponent(j);
      out += "[";
      for (int k = 0; k < component->SubComponentCount(); ++k) {
        if (k > 0) out += ",";
        out += component->GetSubComponent(k);
      }
      out += "]";
    }
  }
  return out;
}

}  // namespace hl7test

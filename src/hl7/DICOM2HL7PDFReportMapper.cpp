/*
 * Extends the general HL7-to-DICOM mapping for messages that carry a PDF report. The base mapper
 * runs first; then the segments are taken in message order, where an OBX of type HD supplies a
 * UID, one of type ED the Base64 document, and a ZDS the study UID if that is still empty. The
 * rules fill only attributes the dataset already contains and never add one. Two helpers prepare
 * the document text: one finds the message's escape character, the other undoes hexadecimal
 * escapes before decoding.
 */
#include "hl7/DICOM2HL7PDFReportMapper.h"

#include <memory>
#include <string>
#include <string_view>

#include "dicom/data/DicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "hl7/detail/HL7MapperRules.h"
#include "host/Log.h"
#include "platform/Base64.h"
#include "platform/Stream.h"
#include "platform/Text.h"

using namespace hl7map;

namespace hl7map {

char MessageEscapeChar(const THL7Message& message) {
  const THL7Segment* header = message.FindSegment("MSH");
  if (header == nullptr || header->ElementCount() < 2) return '\\';
  // The model's default comes first; a message read from text adds its own.
  const TCommonHL7FieldElement& encoding = header->GetElement(1);
  // The last repetition is therefore the message's own set if it has one, and the default
  // otherwise.
  const THL7Field* own = encoding.GetRepetition(encoding.RepetitionCount() - 1);
  const THL7Component* text = own != nullptr ? own->GetComponent(0) : nullptr;
  // Only a full set of four characters is accepted. In ^~\& the escape character is the third,
  // hence index 2 below; anything else falls back to the backslash.
  if (text == nullptr || text->SubComponentCount() < 1 || text->GetSubComponent(0).size() != 4) return '\\';
  return text->GetSubComponent(0)[2];
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Appends the bytes of the digits of a hexadecimal escape sequence; false,
// with nothing appended, for an odd count or a character that is no digit.
bool AppendHexBytes(std::string& out, std::string_view digits) {
  if (digits.empty() || digits.size() % 2 != 0) return false;
  // All digits are checked before the first byte is written, which is what keeps the output
  // untouched on failure. 0D0A then gives the two bytes 13 and 10.
  for (char c : digits) {
    if (HexDigit(c) < 0) return false;
  }
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out += static_cast<char>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1]));
  return true;
}

}  // namespace

// Returns the component's text with its hexadecimal escapes turned into bytes. The view points
// either into the component or into the caller's buffer, so both must outlive it.
std::string_view Base64DataText(const THL7Component& data, char escapeChar, std::string& buffer) {
  const bool single = data.SubComponentCount() == 1;
  std::string joined = single ? std::string() : data.GetText();
  const std::string_view text = single ? std::string_view(data.GetSubComponent(0)) : std::string_view(joined);
  std::size_t pos = text.find(escapeChar);
  if (pos == std::string_view::npos) {
    if (single) return text;
    // The joined text is local, so it has to move into the caller's buffer before a view of it can
    // be returned.
    buffer = std::move(joined);
    return buffer;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // Each sequence runs from one escape character to the next; any other
  // than a hexadecimal one is kept whole.
  while (pos != std::string_view::npos) {
    const std::size_t end = text.find(escapeChar, pos + 1);
    // An escape character without a partner ends the search; it and the text after it are kept as
    // they stand.
    if (end == std::string_view::npos) break;
    const std::string_view inside = text.substr(pos + 1, end - pos - 1);
    if (!inside.empty() && (inside[0] == 'X' || inside[0] == 'x')) {
      std::string bytes;
      if (AppendHexBytes(bytes, inside.substr(1))) {
        // Copying lags behind the search: start marks the first character not yet copied and moves
        // only past a decoded sequence, so other sequences are carried along unchanged. In
        // QUJD\X0D0A\REVG, QUJD and the two bytes are appended here, start becomes 11, and REVG
        // follows after the loop.
        out.append(text.substr(start, pos - start));
        out += bytes;
        start = end + 1;
      }
    }
    // The search resumes behind the closing character, or that one would be taken for the start of
    // the next sequence.
    pos = text.find(escapeChar, end + 1);
  }
  out.append(text.substr(start));
  buffer = std::move(out);
  return buffer;
}

}  // namespace hl7map

namespace {

constexpr std::string_view kLogTag = "[HL7PDFReportMapper] ";

constexpr std::int32_t kOBX2 = 570;
constexpr std::int32_t kOBX3 = 571;
constexpr std::int32_t kOBX5 = 573;

// Expects the name in upper case, which the caller takes care of. 0 means the name is not one of
// the three, and the observation is then ignored.
std::uint32_t UIDTagOf(std::string_view name) {
  if (name == "SR INSTANCE UID") return 0x00080018;
  if (name == "STUDY INSTANCE UID") return tags::StudyInstanceUID;
  if (name == "SERIES INSTANCE UID") return 0x0020000E;
  return 0;
}

void ApplyUIDRule(const THL7Segment& segment, TDicomDataset& dataset, int mode) {
  const TCommonHL7FieldElement* value = segment.FindElement(kOBX5);
  if (!HasRepetition(value)) return;
  const THL7Field* identifier = FirstRepetition(segment.FindElement(kOBX3));
  if (identifier == nullptr || identifier->ComponentCount() < 2) return;
  const std::uint32_t tag = UIDTagOf(platform::UpperAscii(ComponentText(identifier, 2)));
  TDataElement* element = tag != 0 ? dataset.FindElement(tag) : nullptr;
  if (element == nullptr) return;
  const std::string uid = value->GetValue();
  // Clearing comes before the count check, so in this mode the message's UID replaces the held
  // one. In other modes a held UID stays, and a warning is logged only if the two differ.
  if (mode == kHL7MapClearFirst) element->Clear();
  // A UID attribute with two values makes an object that peers refuse.
  if (element->GetValueCount() > 0) {
    const std::string held = element->GetString(0);
    if (held != uid) {
      GlobalLog().WarningFmt(
          "%.*sThe message names a second UID %s for %s, which holds %s; the first is kept.",
          static_cast<int>(kLogTag.size()), kLogTag.data(), platform::LogSafeText(uid).c_str(),
          platform::LogSafeText(ComponentText(identifier, 2)).c_str(), platform::LogSafeText(held).c_str());
    }
    return;
  }
  element->AddString(uid);
}

// Stores an embedded PDF and its MIME type. The observation is skipped unless it has all five
// components and names PDF, OCTET-STREAM and BASE64, in any letter case.
void ApplyDocumentRule(const THL7Segment& segment, TDicomDataset& dataset, int mode, char escapeChar) {
  const THL7Field* value = FirstRepetition(segment.FindElement(kOBX5));
  if (value == nullptr || value->ComponentCount() < 5) return;
  if (platform::UpperAscii(ComponentText(value, 1)) != "PDF" ||
      platform::UpperAscii(ComponentText(value, 3)) != "OCTET-STREAM" ||
      platform::UpperAscii(ComponentText(value, 4)) != "BASE64") {
    return;
  }
  // Decoded straight from the component's one sub-component, and the
  // decoded block becomes the attribute's value: a report of many megabytes
  // is copied neither into a joined text nor into the dataset.
  std::string buffer;
  auto bytes = std::make_unique<TMemoryStream>();
  // The data is the fifth component: GetComponent counts from 0, ComponentText from 1. The buffer
  // must stay alive through this call, as the view may point into it.
  platform::DecodeBase64Mime(Base64DataText(*value->GetComponent(4), escapeChar, buffer), *bytes);
  if (TDataElement* document = dataset.FindElement(0x00420011)) {
    if (mode == kHL7MapClearFirst) document->Clear();
    // The element takes over the stream, so bytes must not be used after this.
    document->TakeStream(std::move(bytes));
  }
  if (TDataElement* mimeType = dataset.FindElement(0x00420012)) {
    if (mode == kHL7MapClearFirst) mimeType->Clear();
    mimeType->AddString("application/pdf");
  }
}

void ApplyZDSRule(const THL7Segment& segment, TDicomDataset& dataset) {
  TDataElement* study = dataset.FindElement(tags::StudyInstanceUID);
  // Fills a gap only: a study UID from the base mapping or an earlier OBX stays, whatever the
  // mode.
  if (study == nullptr || study->GetValueCount() > 0 || segment.ElementCount() < 1) return;
  const THL7Field* pointer = FirstRepetition(&segment.GetElement(0));
  // A pointer of one component is ignored; 1.2.3^^Application^DICOM supplies 1.2.3.
  if (pointer == nullptr || pointer->ComponentCount() < 2) return;
  study->AddString(ComponentText(pointer, 1));
}

}  // namespace

bool THL7ToDICOMPDFReportMapper::Map(const THL7Message& message, TDicomDataset& dataset, int mode) {
  // The base mapping has to come first, since the rules below react to the values it left. If it
  // fails, none of them runs.
  if (!THL7ToDICOMMapper::Map(message, dataset, mode)) return false;
  const char escapeChar = MessageEscapeChar(message);
  for (int i = 0; i < message.SegmentCount(); ++i) {
    const THL7Segment& segment = message.GetSegment(i);
    if (segment.SegmentID() == "OBX") {
      const TCommonHL7FieldElement* valueType = segment.FindElement(kOBX2);
      if (!HasRepetition(valueType)) continue;
      const std::string type = valueType->GetValue();
      // The value type is compared exactly, so a lower-case hd or ed is passed over.
      if (type == "HD") {
        ApplyUIDRule(segment, dataset, mode);
      } else if (type == "ED") {
        ApplyDocumentRule(segment, dataset, mode, escapeChar);
      }
    } else if (segment.SegmentID() == "ZDS") {
      ApplyZDSRule(segment, dataset);
    }
  }
  return true;
}

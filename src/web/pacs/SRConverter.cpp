/*
 * Turns a DICOM structured report into an HTML fragment. Convert writes the patient header and
 * passes the root dataset to RenderItem, which chooses the rendering by Value Type. Containers
 * call RenderItem again for their children, one depth further down, so the output follows the
 * order of the content tree. The rendering steps append to a string given by the caller, and a
 * container looks at what a child appended to decide whether and how to join it. Whether items run
 * on as inline text or stand as paragraphs is decided by the container directly above them.
 */
#include "web/pacs/SRConverter.h"

#include <cctype>

#include "dicom/data/DataElement.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"
#include "store/ArchivePath.h"
#include "web/framework/ValueConversion.h"

namespace {

using platform::UpperAscii;

std::string IconFileName(TMediaType type) {
  switch (type) {
    case mtImage:
      return "mtImage.png";
    case mtVideo:
      return "mtVideo.png";
    case mtWaveForm:
      return "mtWaveForm.png";
    case mtSR:
      return "mtSR.png";
    case mtPresState:
      return "mtPresState.png";
    case mtRT:
      return "mtRT.png";
    case mtOther:
      return "mtOther.png";
    default:
      return {};
  }
}

// A UID for an href or src: percent-encoded for the URL, then escaped for
// the quoted attribute.
std::string UrlUID(std::string_view uid) { return EscapeHtml(EncodeURLElement(uid)); }

// A header label such as "Patient's Birth Date: %s" in the user's language
// with the (already escaped) display text in place of "%s".
std::string HeaderLabel(std::uint32_t tag, const std::string& displayText, const std::string& language) {
  std::string label = TranslateIfLoaded(DataDictionary().GetName(tag) + ": %s", language);
  const auto at = label.find("%s");
  // A translation that lost its placeholder still shows the value, at the end of the label.
  if (at == std::string::npos) return label + displayText;
  return label.replace(at, 2, displayText);
}

}  // namespace

TSRConverter::TSRConverter(TDicomDataset& dataset, std::string language,
                           const TFormatSettings& formatSettings, std::string personNameFormat)
    : Dataset(dataset),
      Charsets(GetDatasetCharsets(dataset)),
      Language(std::move(language)),
      FormatSettings(formatSettings),
      PersonNameFormat(std::move(personNameFormat)) {}

// The index is shifted by one because srvtUnknown is 0 and has no name: "num" matches index 1 and
// gives 2, srvtNUM. The name array and the enum must therefore keep the same order.
TSRValueType TSRConverter::GetValueType(std::string_view text) {
  const std::string upper = UpperAscii(text);
  for (std::size_t i = 0; i < SRValueTypeNames.size(); ++i)
    if (upper == SRValueTypeNames[i]) return static_cast<TSRValueType>(i + 1);
  return srvtUnknown;
}

// Old text in result is discarded first, so a report without content leaves it empty. The root is
// rendered like any other item, which means it needs a Value Type of its own; without one only the
// patient header appears.
void TSRConverter::Convert(std::string& result) {
  result.clear();
  if (FirstItem(Dataset, tags::ContentSequence) == nullptr) return;
  result += "<div class=\"srcontent\">";
  result += GetHeader();
  RenderItem(Dataset, false, true, 0, result);
  result += "</div>";
}

std::string TSRConverter::FirstValue(TDicomDataset& item, std::uint32_t tag) {
  TDataElement* element = item.FindElement(tag);
  if (element == nullptr || element->GetValueCount() == 0) return {};
  return element->GetString(0);
}

std::string TSRConverter::DecodedFirstValue(TDicomDataset& item, std::uint32_t tag) {
  TDataElement* element = item.FindElement(tag);
  if (element == nullptr || element->GetValueCount() == 0) return {};
  return DecodeDicomString(element->GetString(0), element->GetValueRep(), Charsets);
}

TDicomDataset* TSRConverter::FirstItem(TDicomDataset& item, std::uint32_t tag) {
  TDataElement* element = item.FindElement(tag);
  // The value representation is tested before GetItem, since an element with this tag need not be
  // a sequence.
  if (element == nullptr || element->GetValueRep() != VR_SQ || element->GetValueCount() == 0) return nullptr;
  return &element->GetItem(0);
}

// The name is decoded, formatted and escaped here. The birth date and sex arrive as display text
// that is already escaped, so they are inserted unchanged.
std::string TSRConverter::GetHeader() {
  std::string name;
  if (TDataElement* element = Dataset.FindElement(tags::PatientName); element && element->GetValueCount() > 0)
    name = FormatPersonName(DecodeDicomString(element->GetString(0), VR_PN, Charsets), PersonNameFormat);

  auto labelled = [&](std::uint32_t tag) {
    const std::string display =
        DataElementToDisplayText(Dataset.FindElement(tag), Language, FormatSettings, PersonNameFormat, 0);
    // A missing value gives no label at all, rather than a label with nothing behind it.
    return display.empty() ? std::string() : HeaderLabel(tag, display, Language);
  };
  const std::string birth = labelled(tags::PatientBirthDate);
  const std::string sex = labelled(tags::PatientSex);

  std::string header = "<h2>" + EscapeHtml(name) + "</h2><p>" + birth;
  if (!birth.empty()) header += ", ";
  header += sex + ".</p>";
  return header;
}

// Uses the readable meaning of the code, not the code itself; an item without a concept name gives
// an empty text.
std::string TSRConverter::GetConceptName(TDicomDataset& item) {
  TDicomDataset* code = FirstItem(item, tags::ConceptNameCodeSequence);
  return code ? DecodedFirstValue(*code, tags::CodeMeaning) : std::string();
}

void TSRConverter::AppendHeading(const std::string& conceptName, bool isInline, bool heading,
                                 std::string& out) const {
  // The heading flag forces the heading even for inline items. Without the flag, only items that
  // are not inline and have a concept name get one.
  if (heading || (!isInline && !conceptName.empty())) out += "<h3>" + EscapeHtml(conceptName) + "</h3>";
}

// Expects raw text, as the escaping is done here; text escaped beforehand would be escaped twice.
// Empty text leaves no empty paragraph.
void TSRConverter::AppendBody(const std::string& text, bool isInline, std::string& out) const {
  if (text.empty()) return;
  if (isInline)
    out += EscapeHtml(text);
  else
    out += "<p>" + EscapeHtml(text) + "</p>";
}

void TSRConverter::RenderItem(TDicomDataset& item, bool isInline, bool heading, int depth, std::string& out) {
  const std::string typeText = FirstValue(item, tags::ValueType);
  if (typeText.empty()) return;
  const TSRValueType type = GetValueType(typeText);
  // The types in this first switch write their own heading, or none, and return. The others fall
  // through to the shared AppendHeading and the second switch. Moving a type from one switch to
  // the other changes its heading, which could then appear twice or not at all.
  switch (type) {
    case srvtUnknown:
      return;
    case srvtCONTAINER:
      RenderContainer(item, depth, out);
      return;
    case srvtNUM:
      RenderNum(item, isInline, out);
      return;
    case srvtDATETIME: {
      const std::string conceptName = GetConceptName(item);
      // Depends on the concept name alone: unlike the types below, a DATETIME ignores both the
      // inline and the heading flag here.
      if (!conceptName.empty()) out += "<h3>" + EscapeHtml(conceptName) + "</h3>";
      AppendBody(FirstValue(item, tags::DateTime), isInline, out);
      return;
    }
    default:
      break;
  }
  AppendHeading(GetConceptName(item), isInline, heading, out);
  switch (type) {
    case srvtTEXT:
      AppendBody(DecodedFirstValue(item, tags::TextValue), isInline, out);
      break;
    case srvtCODE: {
      // The value comes from the Concept Code Sequence; the heading above it came from the Concept
      // Name Code Sequence.
      TDicomDataset* code = FirstItem(item, tags::ConceptCodeSequence);
      if (code) AppendBody(DecodedFirstValue(*code, tags::CodeMeaning), isInline, out);
      break;
    }
    case srvtDATE:
      AppendBody(FirstValue(item, tags::Date), isInline, out);
      break;
    case srvtTIME:
      AppendBody(FirstValue(item, tags::Time), isInline, out);
      break;
    case srvtUIDREF:
      AppendBody(FirstValue(item, tags::UID), isInline, out);
      break;
    case srvtPNAME: {
      const std::string value = DecodedFirstValue(item, tags::PersonName);
      if (!value.empty()) AppendBody(FormatPersonName(value, PersonNameFormat), isInline, out);
      break;
    }
    case srvtCOMPOSITE:
    case srvtIMAGE:
    case srvtWAVEFORM:
      RenderReference(item, type, out);
      break;
    case srvtSCOORD:
      RenderSCoord(item, out);
      break;
    case srvtTCOORD: {
      // Only the range type is shown, and as a paragraph even within inline text.
      const std::string range = FirstValue(item, tags::TemporalRangeType);
      if (!range.empty()) out += "<p>" + EscapeHtml(range) + "</p>";
      break;
    }
    default:
      break;
  }
}

// Writes no heading, because the concept name is part of each line. A length of 12 with unit code
// mm reads "Length = 12 mm" as a paragraph and "12 mm (Length)" with a trailing blank when inline.
// Several measured values give one entry each.
void TSRConverter::RenderNum(TDicomDataset& item, bool isInline, std::string& out) {
  TDataElement* measured = item.FindElement(tags::MeasuredValueSequence);
  if (measured == nullptr || measured->GetValueRep() != VR_SQ) return;
  const std::string conceptName = EscapeHtml(GetConceptName(item));
  for (int i = 0; i < measured->GetValueCount(); ++i) {
    TDicomDataset& value = measured->GetItem(i);
    std::string unit;
    if (TDicomDataset* units = FirstItem(value, tags::MeasurementUnitsCodeSequence))
      unit = EscapeHtml(DecodedFirstValue(*units, tags::CodeValue));
    TDataElement* number = value.FindElement(tags::NumericValue);
    // An entry without a number is skipped, while one without a unit is still written.
    if (number == nullptr || number->GetValueCount() == 0) continue;
    const std::string v = EscapeHtml(number->GetString(0));
    if (isInline)
      out += v + " " + unit + " (" + conceptName + ") ";
    else
      out += "<p>" + conceptName + " = " + v + " " + unit + "</p>";
  }
}

void TSRConverter::RenderReference(TDicomDataset& item, TSRValueType type, std::string& out) {
  TDicomDataset* reference = FirstItem(item, tags::ReferencedSOPSequence);
  if (reference == nullptr) return;
  const std::string classUID = FirstValue(*reference, tags::ReferencedSOPClassUID);
  const std::string uid = FirstValue(*reference, tags::ReferencedSOPInstanceUID);
  if (classUID.empty() || uid.empty()) return;
  const TSOPClass* sopClass = StorageSOPClasses().FindSOPClass(classUID);
  // The SOP class alone decides this: a class that is not in the storage table gives the plain
  // text. The referenced object itself is not looked up here.
  if (sopClass == nullptr) {
    out += type == srvtCOMPOSITE ? "Data is missing"
           : type == srvtIMAGE   ? "Image is missing"
                                 : "Waveform is missing";
    return;
  }
  const std::string link = UrlUID(uid);
  switch (type) {
    case srvtCOMPOSITE:
      out += "<a href=\"/pacs/wado?objectUID=" + link + "&contentType=application/dicom\">" +
             "<img src=\"/file?name=web/viewer/" + IconFileName(sopClass->MediaType) + "\"/></a>";
      break;
    case srvtIMAGE:
      // The class must fit the value type; an IMAGE item pointing to, say, a waveform class adds
      // nothing. The id attribute holds the UID only HTML-escaped, while the URL needs it
      // percent-encoded as well.
      if (sopClass->MediaType == mtImage || sopClass->MediaType == mtVideo)
        out += "<img class=\"srimage\" id=\"" + EscapeHtml(uid) + "\" src=\"/pacs/wado?objectUID=" + link +
               "\"/>";
      break;
    // Reached for WAVEFORM, the one remaining type that RenderItem passes in.
    default:
      if (sopClass->MediaType == mtWaveForm)
        out += "<a href=\"/pacs/wado?objectUID=" + link +
               "&contentType=application/dicom\"><img src=\"/file?name=web/viewer/mtWaveForm.png\"/></a>";
      break;
  }
}

// Joins the coordinates in stored order: 10, 20, 30 and 40 with type POLYLINE read "10, 20, 30, 40
// - POLYLINE". The whole line is escaped once at the end.
void TSRConverter::RenderSCoord(TDicomDataset& item, std::string& out) {
  TDataElement* data = item.FindElement(tags::GraphicData);
  if (data == nullptr || data->GetValueCount() == 0) return;
  std::string text;
  for (int i = 0; i < data->GetValueCount(); ++i) {
    if (i > 0) text += ", ";
    text += data->GetString(i);
  }
  // Without a Graphic Type nothing follows the dash.
  text += " - " + FirstValue(item, tags::GraphicType);
  out += "<p>" + EscapeHtml(text) + "</p>";
}

// A continuous container runs its children together as inline text; any other or missing
// continuity value puts them in a block of their own. The root has depth 0, so with kMaxDepth at
// 64 containers down to depth 63 show their children, and one at depth 64 shows only its heading.
void TSRConverter::RenderContainer(TDicomDataset& item, int depth, std::string& out) {
  const bool continuous = UpperAscii(FirstValue(item, tags::ContinuityOfContent)) == "CONTINUOUS";
  // The container's own text, heading included, decides the joining blank.
  const std::size_t start = out.size();
  const std::string conceptName = GetConceptName(item);
  if (!conceptName.empty()) out += "<h3>" + EscapeHtml(conceptName) + "</h3>";
  TDataElement* content = item.FindElement(tags::ContentSequence);
  // A container without children keeps the heading already written but opens no block.
  if (content == nullptr || content->GetValueRep() != VR_SQ || content->GetValueCount() == 0) return;
  // A hostile document may nest containers without end; deeper levels are
  // cut off rather than exhausting the stack.
  if (depth >= kMaxDepth) return;
  // Opened only after the early returns above, so every opened block reaches its closing tag
  // below.
  if (!continuous) out += "<div class=\"srcontainer\">";
  // Each child is rendered into its own string first, because its first character, or its being
  // empty, has to be known before it is joined.
  std::string piece;
  for (int i = 0; i < content->GetValueCount(); ++i) {
    piece.clear();
    // In continuous text only the first child is forced to show its heading; in separate content
    // every child is.
    RenderItem(content->GetItem(i), continuous, i == 0 || !continuous, depth + 1, piece);
    if (piece.empty()) continue;
    // After "Nodule", a child "seen" is joined as "Nodule seen", while ", 5 mm" follows directly
    // as "Nodule, 5 mm". No blank is added while this container has written nothing yet.
    if (continuous && out.size() > start && piece[0] != ',' && piece[0] != '.' && piece[0] != ':' &&
        piece[0] != ';')
      out += ' ';
    out += piece;
  }
  if (!continuous) out += "</div>";
}

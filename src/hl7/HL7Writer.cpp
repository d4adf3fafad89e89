#include "hl7/HL7Writer.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "dicom/data/CharacterSets.h"
#include "platform/Text.h"

namespace {

constexpr std::int32_t kCharacterSetItem = 692;  // MSH-18
constexpr std::string_view kLatin1 = "ISO-8859-1";
constexpr std::string_view kUTF8 = "UTF-8";

// The first character of the first value of a raw element (MSH-1, MSH-2),
// or the default when the value is shorter.
char RawChar(const TCommonHL7FieldElement& element, std::size_t index, char fallback) {
  const THL7Field* field = element.GetRepetition(0);
  const THL7Component* component = field ? field->GetComponent(0) : nullptr;
  if (component == nullptr || component->SubComponentCount() == 0) return fallback;
  const std::string& value = component->GetSubComponent(0);
  return index < value.size() ? value[index] : fallback;
}

}  // namespace

// glibc's iconv refuses the underscore spellings "ISO_8859_n", "JIS_X0208"
// and "KSC_5601"; these rows carry names it opens for the same sets, so no
// named row silently falls back to ISO 8859-1. "JIS X 0202" is ISO 2022
// Japanese, "KS X 1001" travels as EUC-KR.
const std::array<THL7CharsetName, 25> HL7CharsetNames = {{
    {"8859/1", "ISO-8859-1"},
    {"8859/15", "ISO-8859-15"},
    {"8859/2", "ISO-8859-2"},
    {"8859/3", "ISO-8859-3"},
    {"8859/4", "ISO-8859-4"},
    {"8859/5", "ISO-8859-5"},
    {"8859/6", "ISO-8859-6"},
    {"8859/7", "ISO-8859-7"},
    {"8859/8", "ISO-8859-8"},
    {"8859/9", "ISO-8859-9"},
    {"ASCII", "ISO-8859-1"},
    {"BIG-5", "BIG5"},
    {"CNS 11643-1992", ""},
    {"GB 18030-2000", "GB18030"},
    {"ISO IR14", "ISO-IR-14"},
    {"ISO IR159", "ISO-2022-JP-2"},
    {"ISO IR6", "ISO-IR-6"},
    {"ISO IR87", "ISO-2022-JP-2"},
    {"JAS2020", ""},
    {"JIS X 0202", "ISO-2022-JP"},
    {"KS X 1001", "EUC-KR"},
    {"UNICODE", "UTF-16"},
    {"UNICODE UTF-16", "UTF-16"},
    {"UNICODE UTF-32", "UTF-32"},
    {"UNICODE UTF-8", "UTF-8"},
}};

std::string HL7CharsetConverterName(std::string_view hl7Name) {
  std::string_view name = hl7Name;
  for (const THL7CharsetName& row : HL7CharsetNames) {
    if (row.HL7Name == hl7Name) {
      name = row.ConverterName;
      break;
    }
  }
  // IconvConvert hands text back unchanged for a name it cannot open; the
  // fallback to ISO 8859-1 is made here.
  if (name.empty() || !IconvCanConvert(kUTF8, name)) return std::string(kLatin1);
  return std::string(name);
}

std::string HL7CharsetReadName(std::string_view hl7Name) {
  std::string_view name = hl7Name;
  for (const THL7CharsetName& row : HL7CharsetNames) {
    if (row.HL7Name == hl7Name) {
      name = row.ConverterName;
      break;
    }
  }
  if (name.empty() || !IconvCanConvert(name, kUTF8)) return {};
  return std::string(name);
}

std::string HL7CharsetForIconvName(std::string_view iconvName) {
  // A DICOM node's setting may be a defined term ("ISO_IR 100").
  std::string name = platform::UpperAscii(DicomCharsetToIconvName(platform::Trim(iconvName)));
  // A DICOM node's setting names the set as the DICOM table does
  // ("ISO-IR-100"); its description is the ISO name the HL7 table uses.
  for (std::size_t i = 0; i < DicomCharsetIconvNames.size(); ++i) {
    if (name == DicomCharsetIconvNames[i] && DicomCharsetDescriptions[i].starts_with("ISO-8859")) {
      name = std::string(DicomCharsetDescriptions[i]);
      break;
    }
  }
  if (name == "ISO-2022-JP-2") return "ISO IR87";
  for (const THL7CharsetName& row : HL7CharsetNames) {
    if (!row.ConverterName.empty() && row.ConverterName == name) return std::string(row.HL7Name);
  }
  return "UNICODE UTF-8";
}

bool DecodeHL7Texts(THL7Message& message, std::string_view iconvName) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // UTF-8 too is read through iconv: bytes that are no UTF-8 show.
  const bool romanJIS = iconvName == "ISO-IR-14";
  bool readable = true;
  for (int i = 0; i < message.SegmentCount(); ++i) {
    THL7Segment& segment = message.GetSegment(i);
    for (int j = 0; j < segment.ElementCount(); ++j) {
      TCommonHL7FieldElement& element = segment.GetElement(j);
      if (element.ItemNumber() == 1 || element.ItemNumber() == 2) continue;
      for (int r = 0; r < element.RepetitionCount(); ++r) {
        THL7Field& field = *element.GetRepetition(r);
        for (int c = 0; c < field.ComponentCount(); ++c) {
          THL7Component& component = *field.GetComponent(c);
          for (int k = 0; k < component.SubComponentCount(); ++k) {
            const std::string& raw = component.GetSubComponent(k);
            // Plain ASCII reads the same in every set but JIS Roman (a
            // report's Base64 of megabytes skips the converter).
            if (!romanJIS && std::all_of(raw.begin(), raw.end(), [](char ch) {
                  return static_cast<unsigned char>(ch) < 0x80 && ch != '\x1B';
                }))
              continue;
            std::string text = IconvConvert(raw, iconvName, kUTF8);
            if (text.find(kReplacement) != std::string::npos && raw.find(kReplacement) == std::string::npos)
              readable = false;
            component.SetSubComponent(k, std::move(text));
          }
        }
      }
    }
  }
  return readable;
}

int THL7Writer::Fail(std::string text) {
  status_ = kStatusFailed;
  errorText_ = std::move(text);
  return status_;
}

int THL7Writer::Write(THL7Message& message, std::string& output, std::string_view charsetName) {
  status_ = kStatusOK;
  errorText_.clear();
  const std::size_t start = output.size();
  const std::string converter = charsetName.empty() ? std::string() : HL7CharsetConverterName(charsetName);
  // Sets whose delimiters are single ASCII bytes are converted text by
  // text before escaping; UTF-16 and UTF-32 as a whole at the end.
  const bool wholeText = converter.starts_with("UTF-16") || converter.starts_with("UTF-32");
  std::function<std::string(const std::string&)> encodeText;
  if (!converter.empty() && !wholeText && converter != kUTF8)
    encodeText = [&converter](const std::string& text) { return IconvConvert(text, kUTF8, converter); };
  if (!charsetName.empty()) {
    if (TCommonHL7FieldElement* element = message.FindElement(kCharacterSetItem, false)) {
      element->Clear();
      element->AddValue(std::string(charsetName));
    }
  }
  for (int i = 0; i < message.SegmentCount(); ++i) {
    const THL7Segment& segment = message.GetSegment(i);
    int first = 0;
    if (i == 0) {
      if (segment.SegmentID() != "MSH") return Fail("First segment not \"MSH\".");
      // A delimiter MSH-1 or MSH-2 lacks keeps its default.
      THL7Delimiters d;
      if (segment.ElementCount() >= 2) {
        const TCommonHL7FieldElement& msh1 = segment.GetElement(0);
        const TCommonHL7FieldElement& msh2 = segment.GetElement(1);
        d.FieldSep = RawChar(msh1, 0, d.FieldSep);
        d.ComponentSep = RawChar(msh2, 0, d.ComponentSep);
        d.RepetitionSep = RawChar(msh2, 1, d.RepetitionSep);
        d.EscapeChar = RawChar(msh2, 2, d.EscapeChar);
        d.SubComponentSep = RawChar(msh2, 3, d.SubComponentSep);
      }
      delimiters_ = d;
      // MSH-1 is the field separator itself, written once after the ID.
      first = 1;
    }
    // Written straight into the output: a field of many megabytes is copied
    // once from its encoding.
    const THL7Delimiters& d = delimiters_;
    const std::size_t segmentStart = output.size();
    output += segment.SegmentID();
    for (int j = first; j < segment.ElementCount(); ++j) {
      output += d.FieldSep;
      output += segment.GetElement(j).EncodeValue(d.FieldSep, d.ComponentSep, d.SubComponentSep,
                                                  d.RepetitionSep, d.EscapeChar, encodeText);
    }
    if (output.size() == segmentStart) return Fail("Segment is empty.");
    output += d.SegmentSep;
  }
  if (wholeText) {
    std::string converted = IconvConvert(std::string_view(output).substr(start), kUTF8, converter);
    output.resize(start);
    output += converted;
  }
  return status_;
}

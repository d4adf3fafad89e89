/*
 * Turns datasets held in memory into DICOM JSON text, appended to one growing string.
 * AppendDicomJSONObject works out the bulk-data prefix and hands over to AppendObject, which walks
 * the elements, picks a writer by value representation and element class, and calls itself for
 * sequence items. Binary values take a path of their own: DicomElementBytes collects the bytes for
 * Base64, or in metadata mode a URI is written in their place. DicomJSONArray wraps a finished
 * list in one go, while TMetaDicomJSONList grows its array with each Add and closes it when it is
 * read.
 */
#include "rest/DicomJSONComunication.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Base64.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "rest/base/detail/RESTForms.h"

namespace {

using platform::AppendJSONString;
using restdetail::ElementClass;
using restdetail::TElementClass;
using restdetail::TryParseNumber;

// Decides which values go out as InlineBinary or BulkDataURI instead of a Value array.
// AppendObject checks the element class as well, so a sequence that carries one of these codes is
// still written item by item.
bool IsBinaryVR(TValueRep vr) {
  switch (vr) {
    case VR_OB:
    case VR_OD:
    case VR_OF:
    case VR_OL:
    case VR_OW:
    case VR_UN:
    case VR_NONE:
      return true;
    default:
      return false;
  }
}

// Two codes are renamed before the lookup; any other is used directly as an index, so it must lie
// within ValueRepNames.
std::string_view JSONVRName(TValueRep vr) {
  if (vr == VR_XS) return "US";
  if (vr == VR_NONE) return "UN";
  return ValueRepNames[vr];
}

// A value as DICOM pads it: trailing blanks (and a UID's NUL) go.
std::string_view TrimPadding(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  // Still a view into the caller's buffer, so it must not outlive the string it was cut from. Text
  // made of nothing but padding comes back empty.
  return text;
}

// JSON has no infinity or NaN, hence null. With `single` the value is narrowed first, so that the
// shortest digits are those of a float: 0.1 held as a float prints as 0.1, not as
// 0.10000000149011612.
void AppendNumber(std::string& out, double value, bool single) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room and its error code needs no check.
  char buffer[64];
  std::to_chars_result result = single
                                    ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value))
                                    : std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendInteger(std::string& out, std::int64_t value) {
  char buffer[32];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// Cuts the value at "=" and names each part by its position, leaving empty parts out. "A^B==C"
// gives Alphabetic "A^B" and Phonetic "C"; an empty value gives {}.
void AppendPersonName(std::string& out, std::string_view value) {
  static constexpr std::string_view kGroups[] = {"Alphabetic", "Ideographic", "Phonetic"};
  value = TrimPadding(value);
  out += '{';
  bool first = true;
  for (std::size_t group = 0; group < 3; ++group) {
    const std::size_t end = value.find('=');
    std::string_view part = TrimPadding(value.substr(0, end));
    if (!part.empty()) {
      if (!first) out += ',';
      first = false;
      out += '"';
      out += kGroups[group];
      out += "\":";
      AppendJSONString(out, part);
    }
    // No further "=" means the last group is done. The loop bound drops whatever follows a third
    // "=".
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  out += '}';
}

// The raw text of an element whose values could not be read, split into
// its values: still answered, as strings.
void AppendRawTexts(std::string& out, std::string_view raw) {
  // The body runs before the end is tested, so empty text would still yield one empty string;
  // AppendObject calls this for non-empty text.
  bool first = true;
  for (;;) {
    const std::size_t end = raw.find('\\');
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, TrimPadding(raw.substr(0, end)));
    if (end == std::string_view::npos) break;
    raw.remove_prefix(end + 1);
  }
}

// Writes the values with commas but without brackets, which AppendObject supplies. Each value
// keeps its position: an empty one becomes null, or {} for a person name, so the third value stays
// third in the array.
void AppendTextValues(std::string& out, TStringDataElement& element, TValueRep vr) {
  const std::vector<std::string>& values = element.Values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    std::string_view text = TrimPadding(values[i]);
    if (vr == VR_PN) {
      AppendPersonName(out, text);
      continue;
    }
    if (text.empty()) {
      out += "null";
      continue;
    }
    // DS and IS are text in DICOM but numbers in JSON. Text that does not parse falls through and
    // is written as a string, so a malformed value still reaches the client.
    if (vr == VR_DS || vr == VR_IS) {
      double number = 0;
      std::string_view trimmed = text;
      while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
      if (TryParseNumber(trimmed, number)) {
        AppendNumber(out, number, false);
        continue;
      }
    }
    AppendJSONString(out, text);
  }
}

// The values are encoded afresh from their numeric form, by value representation, and not copied
// from the stored text.
void AppendDateTimeValues(std::string& out, TDateTimeDataElement& element, TValueRep vr) {
  const int count = element.GetValueCount();
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    const double value = element.GetDateTime(i);
    std::string text;
    switch (vr) {
      case VR_DA:
        text = TDateTimeDataElement::EncodeDate(value);
        break;
      case VR_TM:
        text = TDateTimeDataElement::EncodeTime(value);
        break;
      case VR_DT:
        // The offset is kept apart from the number, one for each value, and has to be put back
        // behind the encoded text.
        text = TDateTimeDataElement::EncodeDateTime(value) + element.GetOffset(i);
        break;
      default:
        text = element.GetString(i);
        break;
    }
    AppendJSONString(out, text);
  }
}

}  // namespace

// Tries the element classes in turn and fills `bytes` from the first that fits. Clearing first
// lets a caller reuse one string for many elements. True does not promise data: an element without
// values gives true and no bytes.
bool DicomElementBytes(TDataElement& element, std::string& bytes) {
  bytes.clear();
  if (auto* image = dynamic_cast<TImageDataElement*>(&element)) {
    for (int i = 0; i < image->GetValueCount(); ++i) {
      TFrame frame = image->GetFrame(i);
      if (frame) bytes.append(reinterpret_cast<const char*>(frame->data()), frame->size());
    }
    return true;
  }
  if (auto* binary = dynamic_cast<TBinaryDataElement*>(&element)) {
    if (binary->GetValueCount() > 0) bytes.assign(binary->GetStream(0).View());
    return true;
  }
  if (auto* text = dynamic_cast<TStringDataElement*>(&element)) {
    const std::vector<std::string>& values = text->Values();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) bytes += '\\';
      bytes += values[i];
    }
    return true;
  }
  if (auto* numbers = dynamic_cast<TFloatDataElement*>(&element)) {
    for (int i = 0; i < numbers->GetValueCount(); ++i) {
      const double value = numbers->GetFloat(i);
      // OD and FD take eight bytes a value, the others four, so two values make 16 or 8 bytes.
      // They are copied as they lie in memory, which gives little endian on a little-endian host.
      if (element.GetValueRep() == VR_OD || element.GetValueRep() == VR_FD) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
      } else {
        const float single = static_cast<float>(value);
        bytes.append(reinterpret_cast<const char*>(&single), sizeof single);
      }
    }
    return true;
  }
  if (auto* integers = dynamic_cast<TIntegerDataElement*>(&element)) {
    for (int i = 0; i < integers->GetValueCount(); ++i) {
      // Four bytes each, the width of an OL value. The cast keeps the low 32 bits, so -1 becomes
      // FFFFFFFF.
      const auto value = static_cast<std::uint32_t>(integers->GetInteger(i));
      bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    return true;
  }
  return false;
}

namespace {

// `bulkPath` is "bulkdata/<SOP Instance UID>/" of the instance being
// written, followed inside items by the path of tags and item indexes that
// leads to the item ("00880200/0/"): a value inside an item is read from
// its instance, which the item itself does not name.
void AppendObject(std::string& out, TDicomDataset& dataset, bool metadata, int depth,
                  const std::string& bulkPath) {
  out += '{';
  // The limit also bounds the recursion on the call stack. The brace is closed before returning,
  // so the surrounding text stays valid.
  if (depth >= kMaxDicomJSONDepth) {
    out += '}';
    return;
  }
  bool first = true;
  std::string bytes;
  // Shared by the formats below; the longest is the quoted tag with its colon, 11 characters and
  // the final NUL.
  char name[16];
  for (int index = 0; index < dataset.GetCount(); ++index) {
    TDataElement& element = dataset.GetElement(index);
    const std::uint32_t tag = element.GetTag();
    // The finder's own bookkeeping attribute is never part of an answer.
    if ((tag & 0xFFFF) == 0 || tag == tags::ServerPatientID) continue;
    const TValueRep vr = element.GetValueRep();
    // The comma comes after the skip above, so a left-out element leaves no stray one behind.
    if (!first) out += ',';
    first = false;
    std::snprintf(name, sizeof name, "\"%08X\":", tag);
    out += name;
    out += "{\"vr\":\"";
    out += JSONVRName(vr);
    out += '"';
    const int count = element.GetValueCount();
    const TElementClass kind = ElementClass(element);
    if (IsBinaryVR(vr) && kind != TElementClass::Sequence) {
      // In metadata mode the address is written even for an element without a value, and the bytes
      // are not read.
      if (metadata) {
        std::snprintf(name, sizeof name, "%08X", tag);
        out += ",\"BulkDataURI\":";
        AppendJSONString(out, bulkPath + name);
      } else if (count > 0 && DicomElementBytes(element, bytes)) {
        out += ",\"InlineBinary\":\"";
        platform::AppendBase64(out, bytes);
        out += '"';
      }
      out += '}';
      continue;
    }
    if (count == 0) {
      // A value that could not be read is still answered as its text.
      if (kind != TElementClass::Text && kind != TElementClass::Sequence && !element.RawValue().empty()) {
        out += ",\"Value\":[";
        AppendRawTexts(out, element.RawValue());
        out += ']';
      }
      out += '}';
      continue;
    }
    out += ",\"Value\":[";
    switch (kind) {
      case TElementClass::Text:
        AppendTextValues(out, static_cast<TStringDataElement&>(element), vr);
        break;
      case TElementClass::DateTime:
        AppendDateTimeValues(out, static_cast<TDateTimeDataElement&>(element), vr);
        break;
      case TElementClass::Decimal:
        for (int i = 0; i < count; ++i) {
          if (i > 0) out += ',';
          AppendNumber(out, element.GetFloat(i), vr == VR_FL || vr == VR_OF);
        }
        break;
      case TElementClass::Integer:
        for (int i = 0; i < count; ++i) {
          if (i > 0) out += ',';
          // A tag is a number inside the element but text in the answer: 0x00080018 becomes
          // "00080018".
          if (vr == VR_AT) {
            std::snprintf(name, sizeof name, "\"%08X\"", static_cast<std::uint32_t>(element.GetInteger(i)));
            out += name;
          } else {
            AppendInteger(out, element.GetInteger(i));
          }
        }
        break;
      case TElementClass::Sequence:
        for (int i = 0; i < count; ++i) {
          if (i > 0) out += ',';
          // Extends the path by this sequence and item, so a nested call goes on from there. It
          // stays empty without metadata, when no address is written.
          std::string itemPath;
          if (metadata) {
            std::snprintf(name, sizeof name, "%08X/", tag);
            itemPath = bulkPath + name + std::to_string(i) + '/';
          }
          AppendObject(out, element.GetItem(i), metadata, depth + 1, itemPath);
        }
        break;
      // Reached when the class is binary but IsBinaryVR does not list the VR; the values are then
      // answered as strings.
      case TElementClass::Binary:
        for (int i = 0; i < count; ++i) {
          if (i > 0) out += ',';
          AppendJSONString(out, element.GetString(i));
        }
        break;
    }
    out += "]}";
  }
  out += '}';
}

}  // namespace

// Looks up the UID once, at the top, since items do not carry it. Trimming keeps a padding NUL or
// blank out of the addresses.
void AppendDicomJSONObject(std::string& out, TDicomDataset& dataset, bool metadata, int depth) {
  std::string bulkPath;
  if (metadata) {
    std::string instanceUID;
    if (TDataElement* sop = dataset.FindElement(tags::SOPInstanceUID);
        sop != nullptr && sop->GetValueCount() > 0)
      instanceUID = std::string(TrimPadding(sop->GetString(0)));
    bulkPath = "bulkdata/" + instanceUID + "/";
  }
  AppendObject(out, dataset, metadata, depth, bulkPath);
}

std::string TDICOMJSONRESTComunication::DicomJSONArray(const TDatasetList& datasets) const {
  std::string out = "[";
  for (int i = 0; i < datasets.GetCount(); ++i) {
    if (i > 0) out += ',';
    AppendDicomJSONObject(out, datasets.GetItem(i), false);
  }
  out += ']';
  return out;
}

TMetaDicomJSONList::TMetaDicomJSONList() : text_("[") {}

void TMetaDicomJSONList::Add(TDicomDataset& dataset) {
  if (count_ > 0) text_ += ',';
  AppendDicomJSONObject(text_, dataset, true);
  ++count_;
}

// The closing bracket goes on a copy: text_ stays open, so Add may still be called afterwards, and
// a list without datasets reads as [].
std::string TMetaDicomJSONList::AsJSON() const { return text_ + "]"; }

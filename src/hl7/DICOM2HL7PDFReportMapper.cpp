#include "hl7/DICOM2HL7PDFReportMapper.h"

#include "dicom/data/DicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "hl7/detail/HL7MapperRules.h"
#include "host/Log.h"
#include "platform/Base64.h"
#include "platform/Stream.h"
#include "platform/Text.h"

using namespace hl7map;

namespace {

constexpr std::string_view kLogTag = "[HL7PDFReportMapper] ";

constexpr std::int32_t kOBX2 = 570;
constexpr std::int32_t kOBX3 = 571;
constexpr std::int32_t kOBX5 = 573;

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
  if (mode == kHL7MapClearFirst) element->Clear();
  // A UID attribute with two values makes an object that peers refuse.
  if (element->GetValueCount() > 0) {
    const std::string held = element->GetString(0);
    if (held != uid) {
      GlobalLog().WarningFmt(
          "%.*sThe message names a second UID %s for %s, which holds %s; the first is kept.",
          static_cast<int>(kLogTag.size()), kLogTag.data(), uid.c_str(), ComponentText(identifier, 2).c_str(),
          held.c_str());
    }
    return;
  }
  element->AddString(uid);
}

void ApplyDocumentRule(const THL7Segment& segment, TDicomDataset& dataset, int mode) {
  const THL7Field* value = FirstRepetition(segment.FindElement(kOBX5));
  if (value == nullptr || value->ComponentCount() < 5) return;
  if (platform::UpperAscii(ComponentText(value, 1)) != "PDF" ||
      platform::UpperAscii(ComponentText(value, 3)) != "OCTET-STREAM" ||
      platform::UpperAscii(ComponentText(value, 4)) != "BASE64") {
    return;
  }
  // Decoded straight from the component's one sub-component: a report of
  // many megabytes is not copied into a joined text first.
  const THL7Component* data = value->GetComponent(4);
  TMemoryStream bytes;
  if (data->SubComponentCount() == 1) {
    platform::DecodeBase64Mime(data->GetSubComponent(0), bytes);
  } else {
    platform::DecodeBase64Mime(data->GetText(), bytes);
  }
  if (TDataElement* document = dataset.FindElement(0x00420011)) {
    if (mode == kHL7MapClearFirst) document->Clear();
    document->AddStream(bytes);
  }
  if (TDataElement* mimeType = dataset.FindElement(0x00420012)) {
    if (mode == kHL7MapClearFirst) mimeType->Clear();
    mimeType->AddString("application/pdf");
  }
}

void ApplyZDSRule(const THL7Segment& segment, TDicomDataset& dataset) {
  TDataElement* study = dataset.FindElement(tags::StudyInstanceUID);
  if (study == nullptr || study->GetValueCount() > 0 || segment.ElementCount() < 1) return;
  const THL7Field* pointer = FirstRepetition(&segment.GetElement(0));
  if (pointer == nullptr || pointer->ComponentCount() < 2) return;
  study->AddString(ComponentText(pointer, 1));
}

}  // namespace

bool THL7ToDICOMPDFReportMapper::Map(const THL7Message& message, TDicomDataset& dataset, int mode) {
  if (!THL7ToDICOMMapper::Map(message, dataset, mode)) return false;
  for (int i = 0; i < message.SegmentCount(); ++i) {
    const THL7Segment& segment = message.GetSegment(i);
    if (segment.SegmentID() == "OBX") {
      const TCommonHL7FieldElement* valueType = segment.FindElement(kOBX2);
      if (!HasRepetition(valueType)) continue;
      const std::string type = valueType->GetValue();
      if (type == "HD") {
        ApplyUIDRule(segment, dataset, mode);
      } else if (type == "ED") {
        ApplyDocumentRule(segment, dataset, mode);
      }
    } else if (segment.SegmentID() == "ZDS") {
      ApplyZDSRule(segment, dataset);
    }
  }
  return true;
}

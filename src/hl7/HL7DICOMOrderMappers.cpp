// The special mappers of orders, requested procedures and procedure steps.
#include "dicom/data/DicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "hl7/HL7DICOMSpecialMappers.h"
#include "hl7/detail/HL7MapperRules.h"
#include "platform/Text.h"

using namespace hl7map;

namespace {

// HL7 data item numbers of the sources.
constexpr std::int32_t kORC10 = 224;
constexpr std::int32_t kQuantityTiming = 221;  // ORC-7, OBR-27
constexpr std::int32_t kOBR4 = 238;
constexpr std::int32_t kOBR18 = 251;
constexpr std::int32_t kOBR20 = 253;
constexpr std::int32_t kOBR24 = 257;
constexpr std::int32_t kOBR31 = 263;
constexpr std::int32_t kOBR34 = 266;
constexpr std::int32_t kSCH2 = 861;

// Components of a TQ (quantity/timing).
constexpr int kTQStart = 4;
constexpr int kTQEnd = 5;
constexpr int kTQPriority = 6;

void Begin(const THL7ToDCMElementMapper& mapper, TDataElement& element, int mode) {
  if (element.GetTag() != mapper.Tag()) throw EHL7Exception("Wrong dicom element tag.");
  if (mode == kHL7MapClearFirst) element.Clear();
}

// One item per repetition of the source, filled by the coded-component rule.
bool MapCodeItems(const TCommonHL7FieldElement* source, TDataElement& element, int mode) {
  if (!HasRepetition(source)) return false;
  for (int i = 0; i < source->RepetitionCount(); ++i) {
    CodedComponents(*source->GetRepetition(i), ItemFor(element, i + 1, mode), false);
  }
  return true;
}

// The priority code of a TQ repetition. The standard places it in
// component 6, where this system's own messages write it; component 7 is
// read when component 6 is empty, for senders that put it there.
std::string PriorityCode(const THL7Field& repetition) {
  std::string code = ComponentText(&repetition, kTQPriority);
  if (code.empty() && repetition.ComponentCount() >= kTQPriority + 1) {
    code = ComponentText(&repetition, kTQPriority + 1);
  }
  return platform::UpperAscii(code);
}

std::string_view PriorityText(std::string_view code) {
  if (code == "S") return "STAT";
  if (code == "A" || code == "P" || code == "C") return "HIGH";
  if (code == "R") return "ROUTINE";
  if (code == "T") return "MEDIUM";
  return {};
}

// A date-time value into a date attribute and a time attribute of the item;
// the time is left out when the HL7 text held a date only. In mode 2 the
// attributes are emptied first: appended, every update would add a value.
void AddDateAndTime(TDicomDataset& item, std::uint32_t dateTag, std::uint32_t timeTag, double value,
                    int mode) {
  TDataElement& date = ItemAttribute(item, dateTag);
  TDataElement& time = ItemAttribute(item, timeTag);
  if (mode == kHL7MapReplace) {
    date.Clear();
    time.Clear();
  }
  date.AddDateTime(DatePart(value));
  if (!IsDateOnly(value)) time.AddDateTime(TimePart(value));
}

// One text into an attribute of the item: emptied first in modes 1 and 2
// (mode 2 replaces, so that an update does not add a second value).
void AddStepText(TDicomDataset& item, std::uint32_t tag, const std::string& text, int mode) {
  TDataElement& element = ItemAttribute(item, tag);
  if (mode != kHL7MapAppend) element.Clear();
  element.AddString(text);
}

// Whether the text is a modality code (CT, MR, ...). The list is built
// here, not taken from the process registry, so that mapping an order
// does not depend on the registries having been created.
bool IsModalityCode(const std::string& text) {
  static const TModalityList modalities;
  return !text.empty() && modalities.IndexOfName(text) >= 0;
}

}  // namespace

THL7ToDCMEnteredByMapper::THL7ToDCMEnteredByMapper() : THL7ToDCMElementMapper("enteredby", 0x00402008) {}

bool THL7ToDCMEnteredByMapper::Map(const THL7Message& message, TDataElement& element, int mode) const {
  Begin(*this, element, mode);
  const TCommonHL7FieldElement* source = message.FindElement(kORC10, false);
  if (source == nullptr) return false;
  if (mode == kHL7MapReplace && source->RepetitionCount() > 0) element.Clear();
  bool added = false;
  for (int i = 0; i < source->RepetitionCount(); ++i) {
    const THL7Field& repetition = *source->GetRepetition(i);
    if (repetition.ComponentCount() < 3) continue;
    element.AddString(PersonName(NamePartsOf(repetition, 1)));
    added = true;
  }
  return added;
}

THL7ToDCMReasonForRequestedProcedureCodeSequenceMapper::
    THL7ToDCMReasonForRequestedProcedureCodeSequenceMapper()
    : THL7ToDCMElementMapper("reasonforrequestedprocedurecodesequence", 0x0040100A) {}

bool THL7ToDCMReasonForRequestedProcedureCodeSequenceMapper::Map(const THL7Message& message,
                                                                 TDataElement& element, int mode) const {
  Begin(*this, element, mode);
  return MapCodeItems(message.FindElement(kOBR31, false), element, mode);
}

THL7ToDCMScheduledProcedureStepSequenceMapper::THL7ToDCMScheduledProcedureStepSequenceMapper()
    : THL7ToDCMElementMapper("scheduledprocedurestepsequence", 0x00400100) {}

bool THL7ToDCMScheduledProcedureStepSequenceMapper::Map(const THL7Message& message, TDataElement& element,
                                                        int mode) const {
  Begin(*this, element, mode);
  const TCommonHL7FieldElement* source = message.FindElement(kOBR34, false);
  if (source == nullptr) return false;
  bool added = false;
  for (int i = 0; i < source->RepetitionCount(); ++i) {
    const THL7Field& repetition = *source->GetRepetition(i);
    if (SubComponentCount(&repetition, 1) < 1) continue;
    TDicomDataset& item = ItemFor(element, i + 1, mode);
    // An HL7 CNN: ID number, then the name parts, as sub-components.
    TNameParts parts;
    for (int part = 0; part < 6; ++part) {
      parts[static_cast<std::size_t>(part)] = SubComponentText(&repetition, 1, part + 2);
    }
    PutValue(item, 0x00400006, PersonName(parts));
    added = true;
  }
  return added;
}

THL7ToDCMRequestedProcedureMapper::THL7ToDCMRequestedProcedureMapper()
    : THL7ToDCMElementMapper("requestedprocedure", 0x00321064) {}

bool THL7ToDCMRequestedProcedureMapper::Map(const THL7Message& message, TDataElement& element,
                                            int mode) const {
  Begin(*this, element, mode);
  return MapCodeItems(message.FindElement(kOBR4, false), element, mode);
}

THL7ToDCMScheduledProcedureStepMapper::THL7ToDCMScheduledProcedureStepMapper()
    : THL7ToDCMElementMapper("scheduledprocedurestep", 0x00400100) {}

bool THL7ToDCMScheduledProcedureStepMapper::Map(const THL7Message& message, TDataElement& element,
                                                int mode) const {
  if (element.GetTag() != Tag()) throw EHL7Exception("Wrong dicom element tag.");
  // Mode 1 empties the attributes of every item but keeps items and
  // attributes, so the step keeps the template's shape.
  if (mode == kHL7MapClearFirst) {
    for (int i = 0; i < element.GetValueCount(); ++i) {
      TDicomDataset& item = element.GetItem(i);
      for (int j = 0; j < item.GetCount(); ++j) item.GetElement(j).Clear();
    }
  }
  // The templates carry the first item with its attributes; a dataset that
  // lacks them gets them added rather than losing the step.
  TDicomDataset& step = ItemFor(element, 1, kHL7MapAppend);
  bool result = false;

  if (const THL7Segment* request = message.FindSegment("OBR")) {
    if (const TCommonHL7FieldElement* service = request->FindElement(kOBR4)) {
      TDataElement& protocols = ItemAttribute(step, 0x00400008);
      TDataElement& description = ItemAttribute(step, 0x00400007);
      for (int s = 1; s <= service->RepetitionCount(); ++s) {
        const THL7Field& repetition = *service->GetRepetition(s - 1);
        CodedComponents(repetition, ItemFor(protocols, s, mode), true);
        if (repetition.ComponentCount() >= 5) {
          const std::string text = ComponentText(&repetition, 5);
          if (mode == kHL7MapReplace && description.GetValueCount() > s - 1) {
            description.SetString(s - 1, text);
          } else {
            description.AddString(text);
          }
          result = true;
        }
      }
    }
    if (const THL7Field* station = FirstRepetition(request->FindElement(kOBR24))) {
      const std::string text = station->GetText();
      AddStepText(step, 0x00400001, text, mode);
      // Senders that follow IHE put the step's modality in OBR-24, as this
      // server's own order messages do: a modality code there also becomes
      // the step's Modality, so that rules and queries on it find the
      // order. A station name there leaves the Modality as it is.
      if (IsModalityCode(text)) AddStepText(step, 0x00080060, text, mode);
      result = true;
    }
    if (const THL7Field* stepID = FirstRepetition(request->FindElement(kOBR20))) {
      AddStepText(step, 0x00400009, stepID->GetText(), mode);
      result = true;
    }
  }

  // Timing: OBR first, then ORC; the first that gives a start decides.
  for (const char* segmentID : {"OBR", "ORC"}) {
    const THL7Segment* segment = message.FindSegment(segmentID);
    if (segment == nullptr) continue;
    const THL7Field* timing = FirstRepetition(segment->FindElement(kQuantityTiming));
    if (timing == nullptr) continue;
    bool started = false;
    if (timing->ComponentCount() >= kTQStart) {
      const std::string start = ComponentText(timing, kTQStart);
      if (!start.empty()) {
        AddDateAndTime(step, 0x00400002, 0x00400003, HL7TSToDateTime(start, true), mode);
        started = true;
      }
    }
    if (timing->ComponentCount() >= kTQEnd) {
      const std::string end = ComponentText(timing, kTQEnd);
      if (!end.empty()) AddDateAndTime(step, 0x00400004, 0x00400005, HL7TSToDateTime(end, true), mode);
    }
    if (started) {
      result = true;
      break;
    }
  }
  return result;
}

THL7ToDCMRequestedProcedurePriorityMapper::THL7ToDCMRequestedProcedurePriorityMapper()
    : THL7ToDCMElementMapper("requestedprocedurepriority", 0x00401003) {}

bool THL7ToDCMRequestedProcedurePriorityMapper::Map(const THL7Message& message, TDataElement& element,
                                                    int mode) const {
  Begin(*this, element, mode);
  const TCommonHL7FieldElement* source = message.FindElement(kQuantityTiming, false);
  if (!HasRepetition(source)) return false;
  // Replacing: appended, each update message would add another priority.
  if (mode == kHL7MapReplace) element.Clear();
  for (int i = 0; i < source->RepetitionCount(); ++i) {
    const std::string_view text = PriorityText(PriorityCode(*source->GetRepetition(i)));
    if (!text.empty()) element.AddString(text);
  }
  return true;
}

THL7ToDCMAccessionNumberMapper::THL7ToDCMAccessionNumberMapper()
    : THL7ToDCMElementMapper("accessionnumber", 0x00080050) {}

bool THL7ToDCMAccessionNumberMapper::Map(const THL7Message& message, TDataElement& element, int mode) const {
  Begin(*this, element, mode);
  const TCommonHL7FieldElement* source = message.FindElement(kOBR18, false);
  if (!HasRepetition(source)) source = message.FindElement(kSCH2, false);
  if (!HasRepetition(source)) return false;
  // Replacing: appended, each update message would add another number.
  if (mode == kHL7MapReplace) element.Clear();
  for (int i = 0; i < source->RepetitionCount(); ++i) element.AddString(source->GetRepetition(i)->GetText());
  return true;
}

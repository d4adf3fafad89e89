// The special mappers of patient identity, demographics and the visit.
#include <charconv>
#include <cmath>

#include "dicom/data/DicomDataset.h"
#include "hl7/HL7DICOMSpecialMappers.h"
#include "hl7/detail/HL7MapperRules.h"
#include "platform/Text.h"

using namespace hl7map;

namespace {

// HL7 data item numbers of the sources.
constexpr std::int32_t kPID2 = 105;
// These numbers are passed to FindElement to locate a field. The patient and visit fields are
// looked up across the whole message.
constexpr std::int32_t kPID3 = 106;
constexpr std::int32_t kPID5 = 108;
constexpr std::int32_t kPID6 = 109;
constexpr std::int32_t kPID8 = 111;
constexpr std::int32_t kPID18 = 121;
constexpr std::int32_t kPV1_15 = 145;
constexpr std::int32_t kPV1_19 = 149;
// The three OBX fields are looked up inside one segment at a time, because identifier, value and
// unit belong together only when they come from the same OBX.
constexpr std::int32_t kOBX3 = 571;
constexpr std::int32_t kOBX5 = 573;
constexpr std::int32_t kOBX6 = 574;

// Starts every special Map: the tag check, and the mode-1 clear.
void Begin(const THL7ToDCMElementMapper& mapper, TDataElement& element, int mode) {
  // The tag is checked before anything is emptied, so an element passed to the wrong mapper stays
  // untouched when the exception is thrown.
  if (element.GetTag() != mapper.Tag()) throw EHL7Exception("Wrong dicom element tag.");
  // Mode 2 is not handled here: whether old content may go depends on what the message holds, so
  // each mapper decides that after looking up its source.
  if (mode == kHL7MapClearFirst) element.Clear();
}

// Single values: mode 2 replaces the first value, else the text is added.
void StoreReplacing(TDataElement& element, const std::string& text, int mode) {
  // In mode 2 only value 0 is overwritten and further values stay. An empty element has no value 0
  // to set, so the text is added instead. In mode 1 Begin has already emptied the element, and
  // adding leaves a single value.
  if (mode == kHL7MapReplace && element.GetValueCount() > 0) {
    element.SetString(0, text);
  } else {
    element.AddString(text);
  }
}

// A source that exists with a first repetition that does not qualify, sent
// as the HL7 null value: an update that says "no longer known".
void ApplyNullRule(const TCommonHL7FieldElement* source, TDataElement& element, int mode) {
  const THL7Field* first = FirstRepetition(source);
  // Restricted to mode 2 because mode 1 has already emptied the element and append mode must not
  // remove anything. A field that is absent, or present but not null, leaves the old value alone.
  if (first != nullptr && mode == kHL7MapReplace && first->IsNull()) element.Clear();
}

// Code value, meaning and scheme from sub-components of one component.
void CodedSubComponents(const THL7Field& repetition, int component, TDicomDataset& item) {
  const int count = SubComponentCount(&repetition, component);
  // Value, meaning and scheme are written together or not at all; with fewer than three
  // sub-components the item stays as it was.
  if (count < 3) return;
  PutValue(item, 0x00080100, SubComponentText(&repetition, component, 1));
  PutValue(item, 0x00080104, SubComponentText(&repetition, component, 2));
  PutValue(item, 0x00080102, SubComponentText(&repetition, component, 3));
  // Sub-component 7 holds the version of the coding scheme, which has its own attribute and is
  // optional.
  if (count >= 7) PutValue(item, 0x00080103, SubComponentText(&repetition, component, 7));
}

// An HL7 CX repetition into an item of (0010,0024).
void IssuerQualifiers(const THL7Field& repetition, TDicomDataset& item) {
  const int components = repetition.ComponentCount();
  // Sub-component 1 of the assigning authority, its namespace, is not written here. It belongs in
  // Issuer of Patient ID (0010,0021), which OtherID and the "issuerofpatid" mapper fill. Here go
  // the universal ID and its type: HOSP&1.2.3&ISO gives 1.2.3 and ISO.
  if (components >= 4) {
    const int count = SubComponentCount(&repetition, 4);
    if (count >= 2) PutValue(item, 0x00400032, SubComponentText(&repetition, 4, 2));
    if (count >= 3) PutValue(item, 0x00400033, SubComponentText(&repetition, 4, 3));
  }
  if (components >= 5) PutValue(item, 0x00400035, ComponentText(&repetition, 5));
  if (components >= 6) {
    // The assigning facility is a nested sequence, so its first item is obtained in append mode
    // whatever mode the caller runs in; callers do their own clearing beforehand.
    HierarchicDesignator(repetition, 6, ItemFor(ItemAttribute(item, 0x00400036), 1, kHL7MapAppend));
  }
  if (components >= 9) {
    CodedSubComponents(repetition, 9, ItemFor(ItemAttribute(item, 0x00400039), 1, kHL7MapAppend));
  }
  if (components >= 10) {
    CodedSubComponents(repetition, 10, ItemFor(ItemAttribute(item, 0x0040003A), 1, kHL7MapAppend));
  }
}

// Tells whether a CX has more to say than ID and namespace. 123^^^HOSP does not qualify, since
// HOSP alone fits Issuer of Patient ID; 123^^^HOSP&1.2.3&ISO does by its second sub-component, and
// 123^^^HOSP^MR by its fifth component.
bool QualifiesForQualifiers(const THL7Field* first) {
  if (first == nullptr) return false;
  return (first->ComponentCount() >= 4 && SubComponentCount(first, 4) >= 2) || first->ComponentCount() >= 5;
}

// An HL7 CX repetition into an item of (0010,1002).
void OtherID(const THL7Field& repetition, TDicomDataset& item) {
  if (repetition.ComponentCount() >= 1 && SubComponentCount(&repetition, 1) >= 1) {
    PutValue(item, 0x00100020, SubComponentText(&repetition, 1, 1));
  }
  if (repetition.ComponentCount() >= 4 && SubComponentCount(&repetition, 4) >= 1) {
    PutValue(item, 0x00100021, SubComponentText(&repetition, 4, 1));
  }
  // The qualifiers item is requested only when there is something beyond the namespace, so a plain
  // identifier does not get an empty nested sequence.
  if (SubComponentCount(&repetition, 4) >= 2 || repetition.ComponentCount() >= 5) {
    IssuerQualifiers(repetition, ItemFor(ItemAttribute(item, 0x00100024), 1, kHL7MapAppend));
  }
}

// A decimal number with a point, the whole text; nothing for anything else.
bool ReadDecimal(std::string_view text, double& value) {
  text = platform::Trim(text);
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  // The fixed format takes no exponent, and from_chars ignores the locale, so the decimal sign is
  // always a point. 72.5 is accepted; 72,5 and 72.5 kg stop before the end and fail the ptr test,
  // and 7e1 stops at the e. The isfinite test is needed because from_chars also reads inf and nan.
  // A caller may use value only when the result is true.
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  return ec == std::errc() && ptr == end && std::isfinite(value);
}

// The walk of "patweight" and "patheight": the first OBX with the
// observation and unit whose value reads as a decimal number.
bool MapObservation(const THL7Message& message, TDataElement& element, int mode, std::string_view observation,
                    std::string_view unit) {
  // Segments are walked in message order and the first usable one ends the search, so a later OBX
  // for the same observation is ignored.
  for (int i = 0; i < message.SegmentCount(); ++i) {
    const THL7Segment& segment = message.GetSegment(i);
    if (segment.SegmentID() != "OBX") continue;
    const TCommonHL7FieldElement* value = segment.FindElement(kOBX5);
    const TCommonHL7FieldElement* identifier = segment.FindElement(kOBX3);
    const TCommonHL7FieldElement* units = segment.FindElement(kOBX6);
    if (!HasRepetition(value) || !HasRepetition(identifier) || !HasRepetition(units)) continue;
    const THL7Field* id = FirstRepetition(identifier);
    const THL7Field* unitField = FirstRepetition(units);
    if (id->ComponentCount() < 2 || unitField->ComponentCount() < 1) continue;
    // The match is on the text in component 2 of the identifier, not on its code. Only the message
    // side is upper-cased, so callers must pass observation and unit in capitals.
    if (platform::UpperAscii(ComponentText(id, 2)) != observation) continue;
    if (platform::UpperAscii(ComponentText(unitField, 1)) != unit) continue;
    // Emptied as soon as observation and unit match, before the number is read. In mode 2 a
    // matching OBX whose value is not a number therefore leaves the element empty, and the walk
    // goes on to the next OBX.
    if (mode == kHL7MapReplace) element.Clear();
    double number = 0;
    if (!ReadDecimal(FirstRepetition(value)->GetText(), number)) continue;
    element.AddFloat(number);
    return true;
  }
  return false;
}

// PV1-19 when it has a repetition, else PID-18 when it has; nullptr.
const TCommonHL7FieldElement* AdmissionSource(const THL7Message& message) {
  // Both admission mappers choose their field here, so the admission ID and its issuer come from
  // the same one. A non-null result has at least one repetition, which lets the callers use the
  // first repetition without a null test.
  const TCommonHL7FieldElement* visit = message.FindElement(kPV1_19, false);
  if (HasRepetition(visit)) return visit;
  const TCommonHL7FieldElement* account = message.FindElement(kPID18, false);
  if (HasRepetition(account)) return account;
  return nullptr;
}

// The names of an XPN field: `accept` picks the repetitions.
template <class Accept>
bool MapNames(const TCommonHL7FieldElement* source, TDataElement& element, int mode, Accept accept) {
  if (source == nullptr) return false;
  // Emptied whenever the field is present, even if accept then turns down every repetition. In
  // mode 2 a PID-5 that carries just a legal name thus removes an earlier birth name, and the
  // method returns false.
  if (mode == kHL7MapReplace && source->RepetitionCount() > 0) element.Clear();
  bool added = false;
  for (int i = 0; i < source->RepetitionCount(); ++i) {
    const THL7Field& repetition = *source->GetRepetition(i);
    if (!accept(repetition)) continue;
    // An XPN begins with the family name, hence offset 0; a field that puts an ID number ahead of
    // the name needs offset 1.
    element.AddString(PersonName(NamePartsOf(repetition, 0)));
    added = true;
  }
  return added;
}

}  // namespace

// The tag given to the base class is the one Begin compares with the element, so each mapper
// accepts just its own attribute.
THL7ToDCMPatIDMapper::THL7ToDCMPatIDMapper() : THL7ToDCMElementMapper("patid", 0x00100020) {}

bool THL7ToDCMPatIDMapper::Map(const THL7Message& message, TDataElement& element, int mode) const {
  Begin(*this, element, mode);
  // The order of the list is the order of preference: PID-2 is read only when PID-3 gives no first
  // repetition with a component.
  for (std::int32_t item : {kPID3, kPID2}) {
    const THL7Field* first = FirstRepetition(message.FindElement(item, false));
    if (first == nullptr || first->ComponentCount() < 1) continue;
    StoreReplacing(element, ComponentText(first, 1), mode);
    return true;
  }
  return false;
}

THL7ToDCMIssuerOfPatIDMapper::THL7ToDCMIssuerOfPatIDMapper()
    : THL7ToDCMElementMapper("issuerofpatid", 0x00100021) {}

bool THL7ToDCMIssuerOfPatIDMapper::Map(const THL7Message& message, TDataElement& element, int mode) const {
  Begin(*this, element, mode);
  for (std::int32_t item : {kPID3, kPID2}) {
    const TCommonHL7FieldElement* source = message.FindElement(item, false);
    const THL7Field* first = FirstRepetition(source);
    if (first != nullptr && first->ComponentCount() >= 4 && SubComponentCount(first, 4) >= 1) {
      StoreReplacing(element, SubComponentText(first, 4, 1), mode);
      return true;
    }
    // The loop goes on after a null, so PID-2 can still supply a value: with a null PID-3 and
    // 77^^^LAB in PID-2, mode 2 first empties the element and then adds LAB.
    ApplyNullRule(source, element, mode);
  }
  return false;
}

THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper::THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper()
    : THL7ToDCMElementMapper("issuerofpatidqualifierssequence", 0x00100024) {}

bool THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper::Map(const THL7Message& message, TDataElement& element,
                                                         int mode) const {
  Begin(*this, element, mode);
  for (std::int32_t item : {kPID3, kPID2}) {
    const TCommonHL7FieldElement* source = message.FindElement(item, false);
    const THL7Field* first = FirstRepetition(source);
    if (QualifiesForQualifiers(first)) {
      // IssuerQualifiers writes just the parts the message has, so the old sequence goes first;
      // otherwise qualifiers of the previous issuer would remain beside the new ones.
      if (mode == kHL7MapReplace) element.Clear();
      IssuerQualifiers(*first, ItemFor(element, 1, kHL7MapAppend));
      return true;
    }
    ApplyNullRule(source, element, mode);
  }
  return false;
}

THL7ToDCMOtherPatIDsMapper::THL7ToDCMOtherPatIDsMapper()
    : THL7ToDCMElementMapper("otherpatids", 0x00101000) {}

bool THL7ToDCMOtherPatIDsMapper::Map(const THL7Message& message, TDataElement& element, int mode) const {
  Begin(*this, element, mode);
  const TCommonHL7FieldElement* source = message.FindElement(kPID3, false);
  // The first repetition is the patient's main ID, which "patid" maps, so A~B~C gives B and C
  // here. With one repetition or none the method returns before the mode 2 clear, and earlier
  // values stay.
  if (source == nullptr || source->RepetitionCount() <= 1) return false;
  if (mode == kHL7MapReplace) element.Clear();
  bool added = false;
  for (int i = 1; i < source->RepetitionCount(); ++i) {
    const THL7Field& repetition = *source->GetRepetition(i);
    if (repetition.ComponentCount() < 1) continue;
    element.AddString(ComponentText(&repetition, 1));
    added = true;
  }
  return added;
}

THL7ToDCMOtherPatIDSequenceMapper::THL7ToDCMOtherPatIDSequenceMapper()
    : THL7ToDCMElementMapper("otherpatidsequence", 0x00101002) {}

bool THL7ToDCMOtherPatIDSequenceMapper::Map(const THL7Message& message, TDataElement& element,
                                            int mode) const {
  Begin(*this, element, mode);
  const TCommonHL7FieldElement* identifiers = message.FindElement(kPID3, false);
  const int count = identifiers != nullptr ? identifiers->RepetitionCount() : 0;
  // Item numbers and repetition numbers both count from 1, and repetition 1 is skipped:
  // repetitions 2 and 3 fill items 1 and 2.
  for (int k = 2; k <= count; ++k) OtherID(*identifiers->GetRepetition(k - 1), ItemFor(element, k - 1, mode));
  const THL7Field* patientID = FirstRepetition(message.FindElement(kPID2, false));
  // PID-2 counts as another identifier only beside a PID-3. Without PID-3 it is the source of the
  // Patient ID itself and would be listed twice.
  const bool withPatientID = count >= 1 && patientID != nullptr;
  // The PID-3 repetitions have filled items 1 to count - 1, so count is the next number: with
  // three repetitions PID-2 goes to item 3, with one to item 1.
  if (withPatientID) OtherID(*patientID, ItemFor(element, count, mode));
  // Mapped only when the message names an other identifier: a message
  // without one must not count as mapping something.
  return count >= 2 || withPatientID;
}

THL7ToDCMPatSexMapper::THL7ToDCMPatSexMapper() : THL7ToDCMElementMapper("patsex", 0x00100040) {}

bool THL7ToDCMPatSexMapper::Map(const THL7Message& message, TDataElement& element, int mode) const {
  Begin(*this, element, mode);
  const THL7Field* first = FirstRepetition(message.FindElement(kPID8, false));
  if (first == nullptr) return false;
  // Emptied before the code is judged, so in mode 2 a PID-8 with an unmapped code such as U
  // removes the old sex, while an absent PID-8 keeps it.
  if (mode == kHL7MapReplace) element.Clear();
  const std::string text = platform::UpperAscii(platform::Trim(first->GetText()));
  // Only the first letter counts, so "female" is read as F. Empty text becomes a zero character,
  // which the test below turns down.
  char code = text.empty() ? '\0' : text.front();
  // HL7 has A for ambiguous and N for not applicable; DICOM knows just M, F and O, so both become
  // O.
  if (code == 'A' || code == 'N') code = 'O';
  if (code != 'M' && code != 'F' && code != 'O') return false;
  element.AddString(std::string(1, code));
  return true;
}

THL7ToDCMPatWeightMapper::THL7ToDCMPatWeightMapper() : THL7ToDCMElementMapper("patweight", 0x00101030) {}

bool THL7ToDCMPatWeightMapper::Map(const THL7Message& message, TDataElement& element, int mode) const {
  Begin(*this, element, mode);
  // Read as a decimal number like the height: weights such as 72.5 kg are
  // common and a whole-number reading would drop them.
  return MapObservation(message, element, mode, "BODY WEIGHT", "KG");
}

THL7ToDCMPatHeightMapper::THL7ToDCMPatHeightMapper() : THL7ToDCMElementMapper("patheight", 0x00101020) {}

bool THL7ToDCMPatHeightMapper::Map(const THL7Message& message, TDataElement& element, int mode) const {
  Begin(*this, element, mode);
  // DICOM keeps the height in metres. No unit is converted, so an OBX in CM is passed over rather
  // than stored a hundred times too large.
  return MapObservation(message, element, mode, "BODY HEIGHT", "M");
}

THL7ToDCMPregnancyStatusMapper::THL7ToDCMPregnancyStatusMapper()
    : THL7ToDCMElementMapper("pregnancystatus", 0x001021C0) {}

bool THL7ToDCMPregnancyStatusMapper::Map(const THL7Message& message, TDataElement& element, int mode) const {
  Begin(*this, element, mode);
  const TCommonHL7FieldElement* source = message.FindElement(kPV1_15, false);
  if (!HasRepetition(source)) return false;
  // A PV1-15 without B6 still empties the status in mode 2, so an update can withdraw an earlier
  // pregnancy; the result is then false.
  if (mode == kHL7MapReplace) element.Clear();
  bool added = false;
  for (int i = 0; i < source->RepetitionCount(); ++i) {
    if (platform::UpperAscii(source->GetRepetition(i)->GetText()) != "B6") continue;
    element.AddInteger(3);  // pregnant
    added = true;
  }
  return added;
}

THL7ToDCMPatientsBirthNameMapper::THL7ToDCMPatientsBirthNameMapper()
    : THL7ToDCMElementMapper("patientsbirthname", 0x00101005) {}

bool THL7ToDCMPatientsBirthNameMapper::Map(const THL7Message& message, TDataElement& element,
                                           int mode) const {
  Begin(*this, element, mode);
  return MapNames(message.FindElement(kPID5, false), element, mode, [](const THL7Field& repetition) {
    // Component 7 is the name type code, B for a birth name and M for a maiden name. The
    // comparison is case-sensitive, and a name without a type is not taken.
    if (repetition.ComponentCount() < 7) return false;
    const std::string type = ComponentText(&repetition, 7);
    return type == "B" || type == "M";
  });
}

THL7ToDCMPatientsMothersBirthNameMapper::THL7ToDCMPatientsMothersBirthNameMapper()
    : THL7ToDCMElementMapper("patientsmothersbirthname", 0x00101060) {}

bool THL7ToDCMPatientsMothersBirthNameMapper::Map(const THL7Message& message, TDataElement& element,
                                                  int mode) const {
  Begin(*this, element, mode);
  // No name type is asked for, since the field itself already says whose name it is; a repetition
  // needs just one component.
  return MapNames(message.FindElement(kPID6, false), element, mode,
                  [](const THL7Field& repetition) { return repetition.ComponentCount() >= 1; });
}

THL7ToDCMAdmissionIDMapper::THL7ToDCMAdmissionIDMapper()
    : THL7ToDCMElementMapper("admissionid", 0x00380010) {}

bool THL7ToDCMAdmissionIDMapper::Map(const THL7Message& message, TDataElement& element, int mode) const {
  Begin(*this, element, mode);
  const TCommonHL7FieldElement* source = AdmissionSource(message);
  if (source == nullptr) return false;
  if (mode == kHL7MapReplace) element.Clear();
  const THL7Field* first = FirstRepetition(source);
  // Only the first repetition is used. The result is true once a source field was found, even if
  // it has no component to add.
  if (first->ComponentCount() >= 1) element.AddString(ComponentText(first, 1));
  return true;
}

THL7ToDCMIssuerOfAdmissionIDMapper::THL7ToDCMIssuerOfAdmissionIDMapper()
    : THL7ToDCMElementMapper("issuerofadmissionid", 0x00380014) {}

bool THL7ToDCMIssuerOfAdmissionIDMapper::Map(const THL7Message& message, TDataElement& element,
                                             int mode) const {
  Begin(*this, element, mode);
  // Obtained before the source is looked up, so the sequence has its first item even when the
  // method returns false.
  TDicomDataset& item = ItemFor(element, 1, kHL7MapAppend);
  const TCommonHL7FieldElement* source = AdmissionSource(message);
  if (source == nullptr) return false;
  // Empties the item and not the element: item refers into the sequence and must stay valid for
  // the lines below.
  if (mode == kHL7MapReplace) item.Clear();
  const THL7Field* first = FirstRepetition(source);
  // Component 4 of a CX is the assigning authority. A shorter field leaves the item empty in mode
  // 2, so the issuer of an earlier admission does not stay with the new ID.
  if (first->ComponentCount() >= 4) HierarchicDesignator(*first, 4, item);
  return true;
}

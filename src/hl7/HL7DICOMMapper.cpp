/*
 * Turns the fields of a parsed HL7 message into values of a DICOM dataset. The mapping walks the
 * dataset's top-level elements and hands each one to the element mappers filed under its tag;
 * these find their source in the message, convert it with the shared rules and write to the
 * element or into its nested items. A registry finds mapper classes by name. The process holds one
 * published mapping, which is replaced as a whole while running maps keep their own snapshot. The
 * process-wide objects must be created before use and destroyed after it.
 */
#include "hl7/HL7DICOMMapper.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "dicom/data/DicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "hl7/HL7DICOMSpecialMappers.h"
#include "hl7/detail/HL7MapperRules.h"

// --- shared rules ----------------------------------------------------------

namespace hl7map {

namespace {

// HL7 counts components from 1 and the field object from 0; the shift is made here, so callers
// pass the numbers of the HL7 standard.
const THL7Component* ComponentOf(const THL7Field* repetition, int number) {
  return repetition != nullptr ? repetition->GetComponent(number - 1) : nullptr;
}

}  // namespace

// A missing repetition or component reads as empty text, so callers that must tell absent from
// empty check ComponentCount first.
std::string ComponentText(const THL7Field* repetition, int number) {
  const THL7Component* component = ComponentOf(repetition, number);
  return component != nullptr ? component->GetText() : std::string();
}

// Both numbers count from 1. Anything out of range gives an empty string.
std::string SubComponentText(const THL7Field* repetition, int component, int number) {
  const THL7Component* part = ComponentOf(repetition, component);
  if (part == nullptr || number < 1 || number > part->SubComponentCount()) return {};
  return part->GetSubComponent(number - 1);
}

int SubComponentCount(const THL7Field* repetition, int number) {
  const THL7Component* part = ComponentOf(repetition, number);
  return part != nullptr ? part->SubComponentCount() : 0;
}

const THL7Field* FirstRepetition(const TCommonHL7FieldElement* field) {
  return field != nullptr ? field->GetRepetition(0) : nullptr;
}

bool HasRepetition(const TCommonHL7FieldElement* field) {
  return field != nullptr && field->RepetitionCount() > 0;
}

// Reads six consecutive components, the first one after `skip`: with skip 1 the parts come from
// components 2 to 7. Components the field lacks become empty parts.
TNameParts NamePartsOf(const THL7Field& repetition, int skip) {
  TNameParts parts;
  for (int i = 0; i < 6; ++i) parts[static_cast<std::size_t>(i)] = ComponentText(&repetition, skip + i + 1);
  return parts;
}

// DICOM has one suffix where the parts hold two, so the fourth and sixth are joined: "JR" and "MD"
// give "JR MD", and either one alone gets no blank. The fifth part goes before the suffix, in the
// prefix position.
std::string PersonName(const TNameParts& parts) {
  std::string suffix = parts[3];
  if (!parts[5].empty()) {
    if (!suffix.empty()) suffix += ' ';
    suffix += parts[5];
  }
  return BuildPersonName(parts[0], parts[1], parts[2], parts[4], suffix);
}

// A date-time is a day count with the time as its fraction. Truncating toward zero and taking the
// fraction's absolute value keeps days before the epoch right: -1.25 is day -1 at 0.25, or 06:00.
double DatePart(double dateTime) { return std::trunc(dateTime); }
double TimePart(double dateTime) { return std::fabs(dateTime - std::trunc(dateTime)); }
// A zero day part means a bare time, so 0.0 is midnight and not a date without a time.
bool IsDateOnly(double dateTime) { return DatePart(dateTime) != 0 && TimePart(dateTime) == 0; }

// Numbers count from 1, and missing items are added up to the one asked for: number 3 on an empty
// sequence creates three. Replace mode empties only the returned item; its neighbours keep their
// content.
TDicomDataset& ItemFor(TDataElement& sequence, int number, int mode) {
  while (sequence.GetValueCount() < number) sequence.AddItem(std::make_unique<TDicomDataset>());
  TDicomDataset& item = sequence.GetItem(number - 1);
  if (mode == kHL7MapReplace) item.Clear();
  return item;
}

// Never returns a missing element: if the tag can be neither found nor added, it throws, so
// callers write without a check.
TDataElement& ItemAttribute(TDicomDataset& item, std::uint32_t tag) {
  TDataElement* element = FindOrAdd(item, tag);
  if (element == nullptr) throw EHL7Exception("No attribute for tag " + FormatTag(tag) + ".");
  return *element;
}

// Overwrites the first value instead of appending, so mapping the same item again does not pile up
// values. Further values, if there are some, stay.
void PutValue(TDicomDataset& item, std::uint32_t tag, std::string_view text) {
  TDataElement& element = ItemAttribute(item, tag);
  if (element.GetValueCount() > 0) {
    element.SetString(0, text);
  } else {
    element.AddString(text);
  }
}

// HL7 orders a coded entry as code, text, coding system; hence the second component goes to Code
// Meaning (0008,0104) and the third to Coding Scheme Designator (0008,0102). The alternate entry
// is components 4 to 6. An incomplete triplet writes nothing: the primary needs three components,
// the alternate six.
void CodedComponents(const THL7Field& repetition, TDicomDataset& item, bool alternate) {
  const int first = alternate ? 4 : 1;
  if (repetition.ComponentCount() < first + 2) return;
  PutValue(item, 0x00080100, ComponentText(&repetition, first));
  PutValue(item, 0x00080104, ComponentText(&repetition, first + 1));
  PutValue(item, 0x00080102, ComponentText(&repetition, first + 2));
}

// Namespace, universal ID and ID type are written only as far as the component has them, so a
// shorter designator leaves the later attributes of the item as they were.
void HierarchicDesignator(const THL7Field& repetition, int component, TDicomDataset& item) {
  const int count = SubComponentCount(&repetition, component);
  if (count >= 1) PutValue(item, 0x00400031, SubComponentText(&repetition, component, 1));
  if (count >= 2) PutValue(item, 0x00400032, SubComponentText(&repetition, component, 2));
  if (count >= 3) PutValue(item, 0x00400033, SubComponentText(&repetition, component, 3));
}

}  // namespace hl7map

using namespace hl7map;

// --- element mappers -------------------------------------------------------

bool THL7ToDCMElementMapper::Map(const THL7Message&, TDataElement&, int) const {
  throw EHL7Exception("Abstract error");
}

// Guards against a mapper being handed an element other than the one it was configured for.
void THL7ToDCMElementMapper::CheckTag(const TDataElement& element) const {
  if (element.GetTag() != tag_) throw EHL7Exception("Wrong dicom element tag.");
}

namespace {

// The first tag names the top-level element under which the mapper is filed, the rest the way down
// into nested items: {A, B, C} gives tag A and rest {B, C}. An empty path gives tag 0 and no rest.
void SplitPath(const THL7MapTagPath& path, std::uint32_t& tag, THL7MapTagPath& rest) {
  tag = path.empty() ? 0 : path.front();
  rest.assign(path.empty() ? path.end() : path.begin() + 1, path.end());
}

}  // namespace

void THL7ToDCMDirectMapper::SetItems(const THL7MapTagPath& path, std::int32_t item, std::int32_t component) {
  SplitPath(path, tag_, tagPath_);
  item_ = item;
  component_ = component;
  // An empty segment name is what makes FindSource look up by item number, so a mapper configured
  // by field before must lose it here.
  segment_.clear();
}

void THL7ToDCMDirectMapper::SetField(const THL7MapTagPath& path, std::string segment,
                                     std::uint32_t segmentIndex, std::uint32_t field,
                                     std::int32_t component) {
  SplitPath(path, tag_, tagPath_);
  segment_ = std::move(segment);
  segmentIndex_ = segmentIndex;
  field_ = field;
  component_ = component;
}

// Looks up by item number, or by segment name, occurrence and field position when a segment is
// set. nonEmptyOnly has an effect only on the first way.
const TCommonHL7FieldElement* THL7ToDCMDirectMapper::FindSource(const THL7Message& message,
                                                                bool nonEmptyOnly) const {
  if (segment_.empty()) return message.FindElement(item_, nonEmptyOnly);
  if (segmentIndex_ < 1) return nullptr;
  std::uint32_t seen = 0;
  for (int i = 0; i < message.SegmentCount(); ++i) {
    const THL7Segment& segment = message.GetSegment(i);
    if (segment.SegmentID() != segment_) continue;
    // Occurrences count from 1 among segments of the same name: for index 2 the first match is
    // passed over and the second one used, whatever other segments lie between.
    if (++seen < segmentIndex_) continue;
    if (field_ < 1 || field_ > static_cast<std::uint32_t>(segment.ElementCount())) return nullptr;
    return &segment.GetField(static_cast<int>(field_));
  }
  return nullptr;
}

// Descends through the first item of a sequence only and creates nothing on the way. A tag missing
// from that item gives null, and the mappers then report that nothing was mapped.
TDataElement* THL7ToDCMDirectMapper::FindTarget(TDataElement& element) const {
  TDataElement* current = &element;
  for (std::uint32_t tag : tagPath_) {
    if (current->GetValueRep() != VR_SQ || current->GetValueCount() == 0) continue;
    current = current->GetItem(0).FindElement(tag);
    if (current == nullptr) return nullptr;
  }
  return current;
}

bool THL7ToDCMDirectMapper::Map(const THL7Message& message, TDataElement& element, int mode) const {
  CheckTag(element);
  TDataElement* target = FindTarget(element);
  if (target == nullptr) return false;
  // This mode clears before the source is looked up, so a message without the field still empties
  // the target. Replace mode clears only once a repetition is found, and so keeps the old value
  // when the message is silent.
  if (mode == kHL7MapClearFirst) target->Clear();
  const TCommonHL7FieldElement* source = FindSource(message, true);
  if (!HasRepetition(source)) return false;
  // Replacing, as the other generic mappers do: appended, every update
  // message would add its value to the stored record again.
  if (mode == kHL7MapReplace) target->Clear();
  for (int i = 0; i < source->RepetitionCount(); ++i) {
    const THL7Field& repetition = *source->GetRepetition(i);
    // Component 0 stands for the text of the whole repetition. Otherwise a repetition too short to
    // have the component adds no value.
    if (component_ == 0) {
      target->AddString(repetition.GetText());
    } else if (repetition.ComponentCount() >= component_) {
      target->AddString(ComponentText(&repetition, component_));
    }
  }
  return true;
}

// Works like the direct mapper, but parses each text as an HL7 time stamp and stores the part that
// the target's value representation can hold.
bool THl7ToDCMDateTimeMapper::Map(const THL7Message& message, TDataElement& element, int mode) const {
  CheckTag(element);
  TDataElement* target = FindTarget(element);
  if (target == nullptr) return false;
  if (mode == kHL7MapClearFirst) target->Clear();
  const TCommonHL7FieldElement* source = FindSource(message, false);
  if (!HasRepetition(source)) return false;
  if (mode == kHL7MapReplace) target->Clear();
  const TValueRep vr = target->GetValueRep();
  for (int i = 0; i < source->RepetitionCount(); ++i) {
    const THL7Field& repetition = *source->GetRepetition(i);
    std::string text;
    if (component_ == 0) {
      text = repetition.GetText();
    } else if (repetition.ComponentCount() >= component_) {
      text = ComponentText(&repetition, component_);
    }
    // A blank repetition is passed over rather than parsed, so it adds no value.
    if (text.empty()) continue;
    const double value = HL7TSToDateTime(text, false);
    // For a parsed value of 45000.75, a DA target gets 45000, a DT target the whole value and a TM
    // target 0.75, which is 18:00.
    switch (vr) {
      case VR_DA:
      case VR_AS:
        target->AddDateTime(DatePart(value));
        break;
      case VR_DT:
        target->AddDateTime(value);
        break;
      case VR_TM:
        // A stamp without a time, such as 45000.0, adds nothing, since midnight would be a time
        // the message never gave.
        if (!IsDateOnly(value)) target->AddDateTime(TimePart(value));
        break;
      default:
        break;
    }
  }
  return true;
}

bool THL7ToDCMNameMapper::Map(const THL7Message& message, TDataElement& element, int mode) const {
  CheckTag(element);
  TDataElement* target = FindTarget(element);
  if (target == nullptr) return false;
  if (mode == kHL7MapClearFirst) target->Clear();
  const TCommonHL7FieldElement* source = FindSource(message, false);
  if (source == nullptr) return false;
  // The old names go only when the field has repetitions to put in their place.
  if (source->RepetitionCount() > 0 && mode == kHL7MapReplace) target->Clear();
  bool added = false;
  for (int i = 0; i < source->RepetitionCount(); ++i) {
    const THL7Field& repetition = *source->GetRepetition(i);
    if (repetition.ComponentCount() < 1) continue;
    target->AddString(PersonName(NamePartsOf(repetition, skip_)));
    added = true;
  }
  // Unlike the direct and date-time mappers, which report success once a source is found, this one
  // does so only if a name was added.
  return added;
}

// --- registry --------------------------------------------------------------

void TMapperClassManager::RegisterMapper(const THL7ToDCMMapperKind& kind) {
  // The name is asked of an instance, so one is made just to read it and dropped on return.
  std::unique_ptr<THL7ToDCMElementMapper> probe = kind.Create();
  classes_.emplace_back(probe->Name(), kind);
}

// The first match wins, so of two classes with the same name the one registered earlier is found.
// The result points into the registry and must not outlive it.
const THL7ToDCMMapperKind* TMapperClassManager::FindMapperClass(std::string_view name) const noexcept {
  for (const auto& [registered, kind] : classes_) {
    if (registered == name) return &kind;
  }
  return nullptr;
}

namespace {

template <class T>
std::unique_ptr<THL7ToDCMElementMapper> CreateMapper() {
  return std::make_unique<T>();
}

template <class T>
std::unique_ptr<THL7ToDCMElementMapper> CreateWithItems(const THL7MapTagPath& path, std::int32_t item,
                                                        std::int32_t component) {
  auto mapper = std::make_unique<T>();
  mapper->SetItems(path, item, component);
  return mapper;
}

template <class T>
std::unique_ptr<THL7ToDCMElementMapper> CreateWithField(const THL7MapTagPath& path,
                                                        const std::string& segment,
                                                        std::uint32_t segmentIndex, std::uint32_t field,
                                                        std::int32_t component) {
  auto mapper = std::make_unique<T>();
  mapper->SetField(path, segment, segmentIndex, field, component);
  return mapper;
}

template <class T>
constexpr THL7ToDCMMapperKind GenericKind() {
  return {&CreateMapper<T>, &CreateWithItems<T>, &CreateWithField<T>};
}

// The two null factories mark a mapper that takes no path or source from a configuration; test
// them before calling.
template <class T>
constexpr THL7ToDCMMapperKind SpecialKind() {
  return {&CreateMapper<T>, nullptr, nullptr};
}

}  // namespace

// A mapper class can be found by name only if it is listed here. Generic kinds can be given a
// target path and source; special kinds are only default-constructed.
void RegisterHL7ToDICOMMappers(TMapperClassManager& manager) {
  static constexpr THL7ToDCMMapperKind kinds[] = {
      GenericKind<THL7ToDCMDirectMapper>(),
      GenericKind<THl7ToDCMDateTimeMapper>(),
      GenericKind<THL7ToDCMNameMapper>(),
      GenericKind<THL7ToDCMNameWithIDMapper>(),
      SpecialKind<THL7ToDCMPatIDMapper>(),
      SpecialKind<THL7ToDCMPatientsBirthNameMapper>(),
      SpecialKind<THL7ToDCMPatientsMothersBirthNameMapper>(),
      SpecialKind<THL7ToDCMIssuerOfPatIDMapper>(),
      SpecialKind<THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper>(),
      SpecialKind<THL7ToDCMOtherPatIDSequenceMapper>(),
      SpecialKind<THL7ToDCMPatSexMapper>(),
      SpecialKind<THL7ToDCMPatWeightMapper>(),
      SpecialKind<THL7ToDCMPatHeightMapper>(),
      SpecialKind<THL7ToDCMPregnancyStatusMapper>(),
      SpecialKind<THL7ToDCMAdmissionIDMapper>(),
      SpecialKind<THL7ToDCMIssuerOfAdmissionIDMapper>(),
      SpecialKind<THL7ToDCMEnteredByMapper>(),
      SpecialKind<THL7ToDCMReasonForRequestedProcedureCodeSequenceMapper>(),
      SpecialKind<THL7ToDCMScheduledProcedureStepSequenceMapper>(),
      SpecialKind<THL7ToDCMRequestedProcedureMapper>(),
      SpecialKind<THL7ToDCMScheduledProcedureStepMapper>(),
      SpecialKind<THL7ToDCMRequestedProcedurePriorityMapper>(),
      SpecialKind<THL7ToDCMAccessionNumberMapper>(),
  };
  for (const THL7ToDCMMapperKind& kind : kinds) manager.RegisterMapper(kind);
}

// --- the mapping -----------------------------------------------------------

THL7ToDICOMMapper::~THL7ToDICOMMapper() = default;

void THL7ToDICOMMapper::Clear() noexcept {
  // The index holds plain pointers to mappers that mappers_ owns, so it is emptied first.
  byTag_.clear();
  mappers_.clear();
}

// The tag is read once, here, so a mapper must be configured before it is added. The plain pointer
// stays good after the move, because only ownership changes hands.
void THL7ToDICOMMapper::AddMapper(std::unique_ptr<THL7ToDCMElementMapper> mapper) {
  byTag_[mapper->Tag()].push_back(mapper.get());
  mappers_.push_back(std::move(mapper));
}

// Loads the default mapping on first use and therefore changes the object. A published mapping is
// const and is run through MapLoaded.
bool THL7ToDICOMMapper::Map(const THL7Message& message, TDicomDataset& dataset, int mode) {
  if (mappers_.empty()) LoadDefaultMapping();
  return MapLoaded(message, dataset, mode);
}

// Only elements already present in the dataset are filled, so the caller's dataset decides what is
// mapped. Mappers sharing a tag all run, in the order they were added; one success makes the
// result true. An exception from a mapper leaves the elements before it mapped.
bool THL7ToDICOMMapper::MapLoaded(const THL7Message& message, TDicomDataset& dataset, int mode) const {
  bool result = false;
  // The count is taken once: mappers add only inside items of the element
  // they are given, never at the top level.
  const int count = dataset.GetCount();
  for (int i = 0; i < count; ++i) {
    TDataElement& element = dataset.GetElement(i);
    auto found = byTag_.find(element.GetTag());
    if (found == byTag_.end()) continue;
    for (const THL7ToDCMElementMapper* mapper : found->second) {
      if (mapper->Map(message, element, mode)) result = true;
    }
  }
  return result;
}

// --- process-wide objects --------------------------------------------------

namespace {

// Written by Create/DestroyHL7ToDICOMMappers before and after every thread.
std::atomic<bool> gCreated{false};
std::unique_ptr<TMapperClassManager> gClasses;

// The published mapping. The mutex guards only the pointer: it is held to
// copy or swap the shared_ptr, never while a message is mapped, so a map
// runs without a lock on a snapshot that stays whole. (libstdc++'s
// atomic<shared_ptr> would do the same with a lock bit that
// ThreadSanitizer cannot see.)
std::mutex gMapperMutex;
std::shared_ptr<const THL7ToDICOMMapper> gMapper;  // guarded by gMapperMutex

}  // namespace

// The returned pointer keeps its mapping alive even if another is published meanwhile; hold it for
// the whole message instead of asking again midway.
std::shared_ptr<const THL7ToDICOMMapper> HL7ToDICOMMapper() {
  std::shared_ptr<const THL7ToDICOMMapper> mapper;
  {
    std::scoped_lock lock(gMapperMutex);
    mapper = gMapper;
  }
  if (!mapper) throw EHL7Exception("The HL7-to-DICOM mapper does not exist.");
  return mapper;
}

// Null withdraws the mapping: later calls of HL7ToDICOMMapper throw, while holders of a snapshot
// can finish with it.
void SetHL7ToDICOMMapper(std::shared_ptr<const THL7ToDICOMMapper> mapper) {
  {
    std::scoped_lock lock(gMapperMutex);
    gMapper.swap(mapper);
  }
  // The replaced mapping, when this was its last holder, is freed here,
  // outside the lock.
}

// Builds without publishing, so a text that fails to load throws and leaves the current mapping in
// force. A text that yields no mappers gives the default mapping.
std::shared_ptr<const THL7ToDICOMMapper> MakeHL7ToDICOMMapper(std::string_view mappingText) {
  auto mapper = std::make_shared<THL7ToDICOMMapper>();
  if (!mappingText.empty()) mapper->LoadFromJSON(mappingText);
  if (mapper->Empty()) mapper->LoadDefaultMapping();
  return mapper;
}

void SetHL7ToDICOMMappingText(std::string_view mappingText) {
  auto mapper = std::make_shared<THL7ToDICOMMapper>();
  try {
    if (!mappingText.empty()) mapper->LoadFromJSON(mappingText);
  } catch (...) {
    // A failed load still publishes: the mappers left in the object, or the default mapping if
    // there are none. The error is rethrown only afterwards, so the caller learns of it with a
    // usable mapping in place.
    if (mapper->Empty()) mapper->LoadDefaultMapping();
    SetHL7ToDICOMMapper(std::move(mapper));
    throw;
  }
  if (mapper->Empty()) mapper->LoadDefaultMapping();
  SetHL7ToDICOMMapper(std::move(mapper));
}

const TMapperClassManager& MapperClassManager() {
  if (!gClasses) throw EHL7Exception("The mapper class manager does not exist.");
  return *gClasses;
}

void CreateHL7ToDICOMMappers() {
  // The exchange makes a repeated call return at once, without replacing a mapping set since the
  // first.
  if (gCreated.exchange(true)) return;
  SetHL7ToDICOMMapper(MakeHL7ToDICOMMapper({}));
  auto classes = std::make_unique<TMapperClassManager>();
  RegisterHL7ToDICOMMappers(*classes);
  gClasses = std::move(classes);
}

// Snapshots of the mapping outlive this call, but references from MapperClassManager do not.
// Resetting the flag lets the create function run again.
void DestroyHL7ToDICOMMappers() noexcept {
  SetHL7ToDICOMMapper(nullptr);
  gClasses.reset();
  gCreated.store(false);
}

/*
 * Builds datasets filled with empty elements, for use as templates. There are two ways to describe
 * one: a list of tag paths, parsed into entries with a level and built by Step, or a recipe, whose
 * steps merge in other classes or add single tags and items. The constructors below just pick a
 * table or recipe. A text list of sequence multiplicities is kept alongside. CreateDicomTemplates
 * makes the shared instances and must run before the accessors at the end, which throw while an
 * instance is missing.
 */
#include "dicom/data/DicomDatasetDefs.h"

#include <charconv>

#include "dicom/data/TagUtils.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/data/detail/RegistryIndex.h"
#include "dicom/data/detail/TemplateTables.h"
#include "platform/Text.h"

namespace templatetables {

namespace {

// Levels beyond this end the build, which bounds the recursion of Step.
constexpr std::size_t kMaxTagPathLevel = 20;

// One level of the tag-path build: takes the entries of level `level` from
// `position` on into `dataset`, each sequence's item taking the deeper
// entries that follow it, and returns at the first entry of another level.
void Step(std::span<const TTagPathEntry> entries, std::size_t& position, TDicomDataset& dataset,
          std::size_t level) {
  // Levels 0 to 20 are built. At level 21 nothing is consumed, so each caller in turn finds an
  // entry that is not of its level and returns, which drops the rest of the list.
  if (level > kMaxTagPathLevel) return;
  while (position < entries.size()) {
    const TTagPathEntry& entry = entries[position];
    // The entry is left unconsumed for the caller. At level 0 there is no caller to take it, so a
    // deeper entry that does not follow a sequence ends the build.
    if (entry.Level != level) return;
    ++position;
    if (!entry.HasTag) continue;
    std::unique_ptr<TDataElement> element = CreateDataElement(entry.Tag);
    if (!element) continue;
    TDataElement& added = dataset.AddElement(std::move(element));
    if (dynamic_cast<TSequenceDataElement*>(&added) == nullptr) continue;
    // The item is a plain dataset with sorting on, so its elements go in by tag even when the top
    // level keeps list order.
    added.AddItem(std::make_unique<TDicomDataset>());
    // Position is shared by reference. With levels 0, 1, 1, 0 the inner call takes the second and
    // third entry and returns at the fourth, where this loop goes on.
    Step(entries, position, added.GetItem(0), level + 1);
  }
}

// AddNewElement with a single dictionary look-up: no element for a tag
// whose VR is UN (unknown tags), XS or none.
TDataElement* AddDeclared(TDicomDataset& dataset, std::uint32_t tag) {
  std::unique_ptr<TDataElement> element = CreateDataElement(tag);
  // The VR has to be tested as well, because CreateDataElement answers an unknown tag with a
  // sequence and not with nullptr.
  if (!element || element->GetValueRep() == VR_UN) return nullptr;
  return &dataset.AddElement(std::move(element));
}

// Makes a complete instance of the class just to copy its attributes, and frees it on return. The
// constructor of that class may apply a recipe of its own, so recipes must not lead back to
// themselves, or construction would never end.
void MergeStructure(TDicomDataset& target, TDefinedDicomDatasetClass cls) {
  std::unique_ptr<TDefinedDicomDataset> source = cls();
  target.Merge(*source, 3);
}

}  // namespace

// For ">(0040,0100)" the level is 1. The text after the bracket is "0040,0100)", losing its fifth
// character gives "00400100)", and cutting at the bracket leaves "00400100", which becomes tag
// 0x00400100. A text that does not fit comes back with HasTag false but still with its level.
TTagPathEntry ParseTagPathEntry(std::string_view text) {
  TTagPathEntry entry;
  for (char c : text) {
    if (c == '>') ++entry.Level;
  }
  // "(GGGG,EEEE)": what stands after the first "(", without its fifth
  // character (the comma), up to the first ")".
  const std::size_t open = text.find('(');
  if (open != std::string_view::npos) text.remove_prefix(open + 1);
  std::string tagText(text);
  // Drops the fifth character whatever it is. A bare "00400100" therefore shrinks to seven
  // characters and yields no tag.
  if (tagText.size() >= 5) tagText.erase(4, 1);
  const std::size_t close = tagText.find(')');
  if (close != std::string::npos) tagText.resize(close);
  // Eight characters that are not all hexadecimal digits name no tag; read
  // anyway they would give an element of a partly read tag.
  if (tagText.size() == 8 && IsHexText(tagText)) {
    entry.Tag = TagTextToTag(tagText);
    entry.HasTag = true;
  }
  return entry;
}

void BuildFromTagPathEntries(std::span<const TTagPathEntry> entries, TDicomDataset& dataset) {
  std::size_t position = 0;
  Step(entries, position, dataset, 0);
}

// Runs the steps in order and calls itself for the content of items. Order matters twice: it fixes
// the sequence of elements in an unsorted dataset, and a merge meets whatever earlier steps have
// put there.
void ApplyRecipe(TDicomDataset& dataset, const TRecipe& recipe) {
  for (const TRecipeStep& step : recipe) {
    if (step.Kind == TRecipeStep::TKind::kAttributesOf) {
      MergeStructure(dataset, step.Class);
      continue;
    }
    TDataElement* element = AddDeclared(dataset, step.Tag);
    // When the tag has no usable VR, the item steps that belong to it are skipped along with it.
    if (element == nullptr || !step.HasItem) continue;
    std::unique_ptr<TDicomDataset> item;
    if (step.Class != nullptr) {
      // The item starts with everything the constructor of that class puts in, and ItemSteps then
      // add to it.
      item = step.Class();
    } else {
      item = std::make_unique<TDicomDataset>();
    }
    // Taken before the move, because item is empty afterwards. The dataset itself stays at the
    // same address when its ownership passes to the element.
    TDicomDataset& itemRef = *item;
    element->AddItem(std::move(item));
    ApplyRecipe(itemRef, step.ItemSteps);
  }
}

}  // namespace templatetables

using namespace templatetables;

// Leaves the Sorted flag of the dataset as the caller set it, so by default the top level ends up
// in tag order and not in list order.
void BuildDatasetFromTagPaths(std::span<const std::string> paths, TDicomDataset& dataset) {
  std::vector<TTagPathEntry> entries;
  entries.reserve(paths.size());
  for (const std::string& path : paths) entries.push_back(ParseTagPathEntry(path));
  BuildFromTagPathEntries(entries, dataset);
}

namespace {

// The tag-path templates keep their top level in list order.
void BuildFromTable(TDicomDataset& dataset, const TTagPathTable& table) {
  // Must come before the build, since AddElement looks at the flag at each insertion and switching
  // it later would not restore the list order.
  dataset.SetSorted(false);
  BuildFromTagPathEntries(table.Entries, dataset);
}

// The query templates that answer in UTF-8 say so from the start.
void SetUtf8CharacterSet(TDicomDataset& dataset) {
  // Needs the element to be there already, so it is called after the recipe. Without it nothing is
  // added.
  if (TDataElement* charset = dataset.FindElement(0x00080005)) charset->AddString("ISO_IR 192");
}

}  // namespace

// Recipes run inside constructors, where a virtual call such as Merge reaches the version of the
// class being built and not an override in a class derived from it.
TDICOMCodeSequenceMacro::TDICOMCodeSequenceMacro() { ApplyRecipe(*this, CodeSequenceMacroRecipe()); }
TDICOMSOPInstanceReferenceMacro::TDICOMSOPInstanceReferenceMacro() {
  ApplyRecipe(*this, SOPInstanceReferenceMacroRecipe());
}
TDICOMHL7v2HierarchicDesignatorMacro::TDICOMHL7v2HierarchicDesignatorMacro() {
  ApplyRecipe(*this, HL7v2HierarchicDesignatorMacroRecipe());
}
TDICOMIssuerOfPatientIDMacro::TDICOMIssuerOfPatientIDMacro() {
  ApplyRecipe(*this, IssuerOfPatientIDMacroRecipe());
}
TDICOMPersonIdentificationMacro::TDICOMPersonIdentificationMacro() {
  ApplyRecipe(*this, PersonIdentificationMacroRecipe());
}
TDICOMContentItemMacro::TDICOMContentItemMacro() { ApplyRecipe(*this, ContentItemMacroRecipe()); }
TDICOMRequestAttributesMacro::TDICOMRequestAttributesMacro() {
  ApplyRecipe(*this, RequestAttributesMacroRecipe());
}
TDICOMPerformedProcedureStepSummaryMacro::TDICOMPerformedProcedureStepSummaryMacro() {
  ApplyRecipe(*this, PerformedProcedureStepSummaryMacroRecipe());
}
TDICOMDigitalSignaturesMacro::TDICOMDigitalSignaturesMacro() {
  ApplyRecipe(*this, DigitalSignaturesMacroRecipe());
}

TDICOMPatientIdentificationModule::TDICOMPatientIdentificationModule() {
  ApplyRecipe(*this, PatientIdentificationModuleRecipe());
}
TDICOMPatientDemographicModule::TDICOMPatientDemographicModule() {
  ApplyRecipe(*this, PatientDemographicModuleRecipe());
}
TDICOMPatientMedicalModule::TDICOMPatientMedicalModule() { ApplyRecipe(*this, PatientMedicalModuleRecipe()); }
TDICOMPatientModule::TDICOMPatientModule() { ApplyRecipe(*this, PatientModuleRecipe()); }
TDICOMGeneralStudyModule::TDICOMGeneralStudyModule() { ApplyRecipe(*this, GeneralStudyModuleRecipe()); }
TDICOMPatientStudyModule::TDICOMPatientStudyModule() { ApplyRecipe(*this, PatientStudyModuleRecipe()); }
TDICOMGeneralSeriesModule::TDICOMGeneralSeriesModule() { ApplyRecipe(*this, GeneralSeriesModuleRecipe()); }
TDICOMEncapsulatedDocumentSeriesModule::TDICOMEncapsulatedDocumentSeriesModule() {
  ApplyRecipe(*this, EncapsulatedDocumentSeriesModuleRecipe());
}
TDICOMGeneralEquipmentModule::TDICOMGeneralEquipmentModule() {
  ApplyRecipe(*this, GeneralEquipmentModuleRecipe());
}
TDICOMSCEquipmentModule::TDICOMSCEquipmentModule() { ApplyRecipe(*this, SCEquipmentModuleRecipe()); }
TDICOMEncapsulatedDocumentModule::TDICOMEncapsulatedDocumentModule() {
  ApplyRecipe(*this, EncapsulatedDocumentModuleRecipe());
}
TDICOMSOPCommonModule::TDICOMSOPCommonModule() { ApplyRecipe(*this, SOPCommonModuleRecipe()); }

// The parent's constructor has run: the Patient Identification module's
// attributes are in place.
TRISPatientDefDataset::TRISPatientDefDataset() { ApplyRecipe(*this, RISPatientRecipe()); }
// The flag set by BuildFromTable stays off after construction, so elements added later are not
// sorted in either.
TRISVisitDefDataset::TRISVisitDefDataset() { BuildFromTable(*this, VisitTagPaths()); }
TRISServiceEpisodeDefDataset::TRISServiceEpisodeDefDataset() {
  BuildFromTable(*this, ServiceEpisodeTagPaths());
}
TRISImgServRequestDefDataset::TRISImgServRequestDefDataset() {
  BuildFromTable(*this, ImgServRequestTagPaths());
}
TRISRequestProcDefDataset::TRISRequestProcDefDataset() { BuildFromTable(*this, RequestProcTagPaths()); }
TRISSchedProcStepDefDataset::TRISSchedProcStepDefDataset() { BuildFromTable(*this, SchedProcStepTagPaths()); }
TRISMPPSDefDataset::TRISMPPSDefDataset() { BuildFromTable(*this, MPPSTagPaths()); }

TModalityWorklistBrokerDataset::TModalityWorklistBrokerDataset() {
  // (0008,0005) leads; the merges then decide the order of the rest.
  SetSorted(false);
  AddDeclared(*this, 0x00080005);
  ApplyRecipe(*this, ModalityWorklistBrokerRecipe());
}
TMPPSStatusDataset::TMPPSStatusDataset() { ApplyRecipe(*this, MPPSStatusRecipe()); }
TWebRSStudyQueryDataset::TWebRSStudyQueryDataset() {
  ApplyRecipe(*this, WebRSStudyQueryRecipe());
  SetUtf8CharacterSet(*this);
}
TWebRSSeriesQueryDataset::TWebRSSeriesQueryDataset() {
  ApplyRecipe(*this, WebRSSeriesQueryRecipe());
  SetUtf8CharacterSet(*this);
}
TWebRSInstanceQueryDataset::TWebRSInstanceQueryDataset() { ApplyRecipe(*this, WebRSInstanceQueryRecipe()); }
TEncapsulatedPDFDataset::TEncapsulatedPDFDataset() { ApplyRecipe(*this, EncapsulatedPDFRecipe()); }

// Sequence multiplicity list.

namespace {

// Each line is eight hexadecimal digits, an equals sign and a whole number. IndexOfName passes
// over lines of another shape. Two tags, 00101002 and 00102293, are listed twice with equal
// values. Look-ups by name answer with the first, but access by index sees both.
constexpr std::string_view kMultiplicityLines[] = {
    "00101002=-1", "00400036=1",  "00400039=1",  "0040003A=1",  "00100050=-1", "00100101=-1", "00100102=1",
    "00101002=-1", "00102202=1",  "00102293=-1", "00102293=-1", "00380100=-1", "0040A170=-1", "00380502=-1",
    "00080082=1",  "00380014=1",  "00380064=1",  "00080096=1",  "00401101=1",  "00081084=-1", "00321031=1",
    "00321034=1",  "00080051=1",  "00400026=1",  "00400027=1",  "0040100A=-1", "00321064=1",  "00081110=1",
    "00401011=-1", "00400100=1",  "00400008=-1", "00400440=-1", "00081199=1",  "00400441=-1", "004008EA=1",
    "0040A043=1",  "0040A168=1",  "0040000B=1",  "00400500=-1", "00400513=1",  "00400515=-1", "00400518=1",
    "00400520=-1", "00500012=1",  "00400560=-1", "00082228=-1", "00082230=-1", "00400562=1",  "0040059A=1",
    "00400610=-1", "00400612=-1", "00400620=-1",
};

constexpr std::size_t kTagTextLength = 8;

}  // namespace

// Copies the table into strings owned by the object. The views handed out below point into them,
// so they must not outlive it.
TSequenceValueMulti::TSequenceValueMulti() {
  lines_.reserve(std::size(kMultiplicityLines));
  for (std::string_view line : kMultiplicityLines) lines_.emplace_back(line);
}

const std::string& TSequenceValueMulti::GetLine(std::size_t index) const {
  // The call has to throw, because the line after it indexes without a check.
  if (index >= lines_.size()) registry::detail::RaiseIndexError(index, lines_.size());
  return lines_[index];
}

std::string_view TSequenceValueMulti::GetName(std::size_t index) const {
  std::string_view line = GetLine(index);
  // Without an equals sign find gives npos, and substr then returns the whole line as the name.
  return line.substr(0, line.find('='));
}

std::string_view TSequenceValueMulti::GetValueFromIndex(std::size_t index) const {
  std::string_view line = GetLine(index);
  const std::size_t equals = line.find('=');
  return equals == std::string_view::npos ? std::string_view{} : line.substr(equals + 1);
}

// Rejects names that are not eight hexadecimal digits before searching. The comparison ignores
// case, so "0040a043" finds "0040A043=1". The search is linear.
int TSequenceValueMulti::IndexOfName(std::string_view name) const noexcept {
  if (name.size() != kTagTextLength || !IsHexText(name)) return -1;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string_view line = lines_[i];
    if (line.size() > kTagTextLength && line[kTagTextLength] == '=' &&
        platform::SameTextAscii(name, line.substr(0, kTagTextLength))) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string_view TSequenceValueMulti::GetValue(std::string_view name) const noexcept {
  const int index = IndexOfName(name);
  if (index < 0) return {};
  // A found line has at least nine characters, so this start is within range even for an empty
  // value. That matters because substr throws beyond the end, and an exception in a noexcept
  // method ends the program.
  return std::string_view(lines_[static_cast<std::size_t>(index)]).substr(kTagTextLength + 1);
}

// Returns nullopt both for a tag that is not listed and for a value that is not a number, so -1 is
// an ordinary answer and not a sign of failure.
std::optional<int> TSequenceValueMulti::GetMultiplicity(std::string_view tagText) const noexcept {
  const int index = IndexOfName(tagText);
  if (index < 0) return std::nullopt;
  const std::string_view value =
      std::string_view(lines_[static_cast<std::size_t>(index)]).substr(kTagTextLength + 1);
  int count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  // The whole value must be used up: "-1" gives -1, while "1x", an empty value or a number too
  // large for int gives nullopt.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return count;
}

// Process-wide instances.

namespace {

// Written only by CreateDicomTemplates and DestroyDicomTemplates, which run
// while the process has a single thread; read without a lock in between.
struct TTemplates {
  std::unique_ptr<TRISPatientDefDataset> patient;
  std::unique_ptr<TRISVisitDefDataset> visit;
  std::unique_ptr<TRISMPPSDefDataset> mpps;
  std::unique_ptr<TRISImgServRequestDefDataset> imgServRequest;
  std::unique_ptr<TRISRequestProcDefDataset> requestProc;
  std::unique_ptr<TRISSchedProcStepDefDataset> schedProcStep;
  std::unique_ptr<TRISServiceEpisodeDefDataset> serviceEpisode;
  std::unique_ptr<TSequenceValueMulti> multiplicity;
  std::unique_ptr<TDICOMGeneralStudyModule> generalStudy;
};

// The pointers are null until CreateDicomTemplates has run, and null again after
// DestroyDicomTemplates. Checked turns that state into an exception.
TTemplates templates;
bool templatesCreated = false;

// The name serves only the message. The reference stays valid until DestroyDicomTemplates frees
// the instance.
template <typename T>
const T& Checked(const std::unique_ptr<T>& instance, const char* name) {
  if (!instance) throw ERegistryException(std::string("The template ") + name + " does not exist yet");
  return *instance;
}

}  // namespace

// A repeated call does nothing, so references handed out earlier keep pointing at the same
// instances.
void CreateDicomTemplates() {
  if (templatesCreated) return;
  try {
    TTemplates& t = templates;
    t.patient = std::make_unique<TRISPatientDefDataset>();
    t.visit = std::make_unique<TRISVisitDefDataset>();
    t.mpps = std::make_unique<TRISMPPSDefDataset>();
    t.imgServRequest = std::make_unique<TRISImgServRequestDefDataset>();
    t.requestProc = std::make_unique<TRISRequestProcDefDataset>();
    t.schedProcStep = std::make_unique<TRISSchedProcStepDefDataset>();
    t.serviceEpisode = std::make_unique<TRISServiceEpisodeDefDataset>();
    t.multiplicity = std::make_unique<TSequenceValueMulti>();
    t.generalStudy = std::make_unique<TDICOMGeneralStudyModule>();
    // Set last, when all nine instances exist. If a constructor throws, the ones already made are
    // freed and the exception goes on to the caller, after which a new call starts from the
    // beginning.
    templatesCreated = true;
  } catch (...) {
    DestroyDicomTemplates();
    throw;
  }
}

// May be called before creation, after a partial one or twice, since resetting an empty pointer
// does nothing. References obtained from the accessors dangle afterwards. A member added to
// TTemplates needs a line both here and in CreateDicomTemplates.
void DestroyDicomTemplates() noexcept {
  TTemplates& t = templates;
  t.patient.reset();
  t.visit.reset();
  t.mpps.reset();
  t.imgServRequest.reset();
  t.requestProc.reset();
  t.schedProcStep.reset();
  t.serviceEpisode.reset();
  t.multiplicity.reset();
  t.generalStudy.reset();
  templatesCreated = false;
}

// These instances are shared by the whole process. The const does not reach the elements, as
// FindElement and GetElement hand out modifiable ones even from a const dataset, so callers must
// leave them unchanged.
const TRISPatientDefDataset& RISPatientTemplate() { return Checked(templates.patient, "RISPatientTemplate"); }
const TRISVisitDefDataset& RISVisitTemplate() { return Checked(templates.visit, "RISVisitTemplate"); }
const TRISMPPSDefDataset& RISMPPSTemplate() { return Checked(templates.mpps, "RISMPPSTemplate"); }
const TRISImgServRequestDefDataset& RISImgServRequestTemplate() {
  return Checked(templates.imgServRequest, "RISImgServRequestTemplate");
}
const TRISRequestProcDefDataset& RISRequestProcTemplate() {
  return Checked(templates.requestProc, "RISRequestProcTemplate");
}
const TRISSchedProcStepDefDataset& RISSchedProcStepTemplate() {
  return Checked(templates.schedProcStep, "RISSchedProcStepTemplate");
}
const TRISServiceEpisodeDefDataset& RISServiceEpisodeTemplate() {
  return Checked(templates.serviceEpisode, "RISServiceEpisodeTemplate");
}
const TSequenceValueMulti& SequenceMultiplicityList() {
  return Checked(templates.multiplicity, "SequenceMultiplicityList");
}
const TDICOMGeneralStudyModule& GeneralStudyTemplate() {
  return Checked(templates.generalStudy, "GeneralStudyTemplate");
}

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/data/DicomDatasetDefs.h"

// The declarations of the template datasets as data, and the two engines
// that turn them into elements. Tables are built on first use (thread-safe
// static initialisation) and never change afterwards.
namespace templatetables {

/// A tag written "(GGGG,EEEE)", read at compile time; a malformed text does
/// not compile.
consteval std::uint32_t operator""_tag(const char* text, std::size_t size) {
  if (size != 11 || text[0] != '(' || text[5] != ',' || text[10] != ')') throw "tag must be (GGGG,EEEE)";
  std::uint32_t tag = 0;
  for (std::size_t i = 1; i < 10; ++i) {
    if (i == 5) continue;
    const char c = text[i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      throw "tag digits must be 0-9 or A-F";
    }
    tag = tag << 4 | digit;
  }
  return tag;
}

/// One step of a template declared in code.
struct TRecipeStep {
  enum class TKind : std::uint8_t {
    kAttribute,     ///< add Tag as an empty element of its dictionary VR
    kAttributesOf,  ///< merge a new instance of Class in structure-only mode
  };
  TKind Kind = TKind::kAttribute;
  std::uint32_t Tag = 0;
  /// kAttributesOf: the class merged. kAttribute: the class of the
  /// sequence's item, or nullptr for a plain item.
  TDefinedDicomDatasetClass Class = nullptr;
  /// kAttribute: the sequence gets one item.
  bool HasItem = false;
  /// Steps run on the item once it exists (the whole content of a plain
  /// item, or what is added to an item of Class).
  std::vector<TRecipeStep> ItemSteps;
};
using TRecipe = std::vector<TRecipeStep>;

/// Runs the steps on `dataset` in order.
void ApplyRecipe(TDicomDataset& dataset, const TRecipe& recipe);

/// The recipes of the templates declared in code, one per class.
const TRecipe& CodeSequenceMacroRecipe();
const TRecipe& SOPInstanceReferenceMacroRecipe();
const TRecipe& HL7v2HierarchicDesignatorMacroRecipe();
const TRecipe& IssuerOfPatientIDMacroRecipe();
const TRecipe& PersonIdentificationMacroRecipe();
const TRecipe& ContentItemMacroRecipe();
const TRecipe& RequestAttributesMacroRecipe();
const TRecipe& PerformedProcedureStepSummaryMacroRecipe();
const TRecipe& DigitalSignaturesMacroRecipe();
const TRecipe& PatientIdentificationModuleRecipe();
const TRecipe& PatientDemographicModuleRecipe();
const TRecipe& PatientMedicalModuleRecipe();
const TRecipe& PatientModuleRecipe();
const TRecipe& GeneralStudyModuleRecipe();
const TRecipe& PatientStudyModuleRecipe();
const TRecipe& GeneralSeriesModuleRecipe();
const TRecipe& EncapsulatedDocumentSeriesModuleRecipe();
const TRecipe& GeneralEquipmentModuleRecipe();
const TRecipe& SCEquipmentModuleRecipe();
const TRecipe& EncapsulatedDocumentModuleRecipe();
const TRecipe& SOPCommonModuleRecipe();
/// What the RIS patient record adds to the Patient Identification module.
const TRecipe& RISPatientRecipe();
/// The worklist input record after its (0008,0005) and the Sorted switch.
const TRecipe& ModalityWorklistBrokerRecipe();
const TRecipe& MPPSStatusRecipe();
const TRecipe& WebRSStudyQueryRecipe();
const TRecipe& WebRSSeriesQueryRecipe();
const TRecipe& WebRSInstanceQueryRecipe();
const TRecipe& EncapsulatedPDFRecipe();

/// One tag path read once: its level (every ">" counts) and its tag, or no
/// tag when the tag part is not eight hexadecimal digits.
struct TTagPathEntry {
  std::size_t Level = 0;
  std::uint32_t Tag = 0;
  bool HasTag = false;
};

/// Reads one tag path text.
TTagPathEntry ParseTagPathEntry(std::string_view text);
/// Adds the elements the entries describe to `dataset` (the tag-path build
/// over texts read beforehand).
void BuildFromTagPathEntries(std::span<const TTagPathEntry> entries, TDicomDataset& dataset);

/// A template declared by tag paths: its list written out in full, blocks
/// expanded, and the same list read once.
struct TTagPathTable {
  std::vector<std::string> Texts;
  std::vector<TTagPathEntry> Entries;
};
const TTagPathTable& VisitTagPaths();
const TTagPathTable& ServiceEpisodeTagPaths();
const TTagPathTable& ImgServRequestTagPaths();
const TTagPathTable& RequestProcTagPaths();
const TTagPathTable& SchedProcStepTagPaths();
const TTagPathTable& MPPSTagPaths();

}  // namespace templatetables

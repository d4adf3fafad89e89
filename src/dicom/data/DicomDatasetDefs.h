#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/data/DicomDataset.h"

/// A dataset whose attributes are declared once in the program. A new
/// instance holds every declared attribute as an empty element of its
/// dictionary VR and every declared sequence with one item; it carries no
/// values unless its class says otherwise. Each template class's constructor
/// runs its parent's and then its own recipe, so a subclass extends the
/// attribute set of its parent. Users fill one as a blank record or read it
/// as the attribute list of an entity level.
class TDefinedDicomDataset : public TDicomDataset {
 public:
  /// Empty, Sorted on, QueryMode off.
  TDefinedDicomDataset() = default;
};

/// A class reference: makes a new instance of one template class, owned by
/// the caller. Templates make the items of their sequences through it.
using TDefinedDicomDatasetClass = std::unique_ptr<TDefinedDicomDataset> (*)();

/// The class reference of template class T.
template <class T>
std::unique_ptr<TDefinedDicomDataset> CreateDefinedDataset() {
  return std::make_unique<T>();
}

/// Adds the elements a list of tag paths describes to `dataset`, depth first:
/// "(GGGG,EEEE)" with one ">" in front per sequence level (0 to 20); each
/// sequence gets one plain item that takes the deeper paths that follow it.
/// A path whose tag is not eight hexadecimal digits or has no element class
/// is passed over; a path deeper than the level in force, or past level 20,
/// ends the build there, keeping what was built. Never raises for bad paths.
void BuildDatasetFromTagPaths(std::span<const std::string> paths, TDicomDataset& dataset);

// DICOM attribute macros.

/// Code Sequence macro: the item of every coded sequence.
class TDICOMCodeSequenceMacro : public TDefinedDicomDataset {
 public:
  TDICOMCodeSequenceMacro();
};
/// SOP Instance Reference macro.
class TDICOMSOPInstanceReferenceMacro : public TDefinedDicomDataset {
 public:
  TDICOMSOPInstanceReferenceMacro();
};
/// HL7v2 Hierarchic Designator macro: the item of issuer sequences.
class TDICOMHL7v2HierarchicDesignatorMacro : public TDefinedDicomDataset {
 public:
  TDICOMHL7v2HierarchicDesignatorMacro();
};
/// Issuer of Patient ID macro.
class TDICOMIssuerOfPatientIDMacro : public TDefinedDicomDataset {
 public:
  TDICOMIssuerOfPatientIDMacro();
};
/// Person Identification macro: the item of physician and operator
/// identification sequences.
class TDICOMPersonIdentificationMacro : public TDefinedDicomDataset {
 public:
  TDICOMPersonIdentificationMacro();
};
/// Content Item macro.
class TDICOMContentItemMacro : public TDefinedDicomDataset {
 public:
  TDICOMContentItemMacro();
};
/// Request Attributes macro: the item of the series modules' Request
/// Attributes Sequence.
class TDICOMRequestAttributesMacro : public TDefinedDicomDataset {
 public:
  TDICOMRequestAttributesMacro();
};
/// Performed Procedure Step Summary macro.
class TDICOMPerformedProcedureStepSummaryMacro : public TDefinedDicomDataset {
 public:
  TDICOMPerformedProcedureStepSummaryMacro();
};
/// Digital Signatures macro.
class TDICOMDigitalSignaturesMacro : public TDefinedDicomDataset {
 public:
  TDICOMDigitalSignaturesMacro();
};

// DICOM information object modules.

class TDICOMPatientIdentificationModule : public TDefinedDicomDataset {
 public:
  TDICOMPatientIdentificationModule();
};
class TDICOMPatientDemographicModule : public TDefinedDicomDataset {
 public:
  TDICOMPatientDemographicModule();
};
class TDICOMPatientMedicalModule : public TDefinedDicomDataset {
 public:
  TDICOMPatientMedicalModule();
};
class TDICOMPatientModule : public TDefinedDicomDataset {
 public:
  TDICOMPatientModule();
};
/// General Study module; the process-wide GeneralStudyTemplate.
class TDICOMGeneralStudyModule : public TDefinedDicomDataset {
 public:
  TDICOMGeneralStudyModule();
};
class TDICOMPatientStudyModule : public TDefinedDicomDataset {
 public:
  TDICOMPatientStudyModule();
};
class TDICOMGeneralSeriesModule : public TDefinedDicomDataset {
 public:
  TDICOMGeneralSeriesModule();
};
class TDICOMEncapsulatedDocumentSeriesModule : public TDefinedDicomDataset {
 public:
  TDICOMEncapsulatedDocumentSeriesModule();
};
class TDICOMGeneralEquipmentModule : public TDefinedDicomDataset {
 public:
  TDICOMGeneralEquipmentModule();
};
class TDICOMSCEquipmentModule : public TDefinedDicomDataset {
 public:
  TDICOMSCEquipmentModule();
};
class TDICOMEncapsulatedDocumentModule : public TDefinedDicomDataset {
 public:
  TDICOMEncapsulatedDocumentModule();
};
class TDICOMSOPCommonModule : public TDefinedDicomDataset {
 public:
  TDICOMSOPCommonModule();
};

// RIS records.

/// The RIS patient record: the Patient Identification module with
/// (0008,0005) and the demographic and medical modules, in tag order. Its
/// top-level tags define which attributes of an incoming object belong to
/// the patient.
class TRISPatientDefDataset : public TDICOMPatientIdentificationModule {
 public:
  TRISPatientDefDataset();
};
/// The RIS records below are declared by tag paths: their top-level
/// elements stay in declaration order (Sorted off), the pages that list
/// their fields walk that order; inside items elements stand in tag order.
class TRISVisitDefDataset : public TDefinedDicomDataset {
 public:
  TRISVisitDefDataset();
};
class TRISServiceEpisodeDefDataset : public TDefinedDicomDataset {
 public:
  TRISServiceEpisodeDefDataset();
};
/// The imaging service request (the order).
class TRISImgServRequestDefDataset : public TDefinedDicomDataset {
 public:
  TRISImgServRequestDefDataset();
};
class TRISRequestProcDefDataset : public TDefinedDicomDataset {
 public:
  TRISRequestProcDefDataset();
};
/// The scheduled procedure step (the modality worklist entry).
class TRISSchedProcStepDefDataset : public TDefinedDicomDataset {
 public:
  TRISSchedProcStepDefDataset();
};
/// The performed procedure step record.
class TRISMPPSDefDataset : public TDefinedDicomDataset {
 public:
  TRISMPPSDefDataset();
};

// Worklist input, query keys and documents.

/// One worklist input record: patient, visit, order, requested procedure
/// and scheduled step attributes in one flat dataset, composed by merges
/// (Sorted off at the end; see the constructor for the resulting order).
class TModalityWorklistBrokerDataset : public TDefinedDicomDataset {
 public:
  TModalityWorklistBrokerDataset();
};
/// The keys of the RIS look-up of performed procedure steps and their status.
class TMPPSStatusDataset : public TDefinedDicomDataset {
 public:
  TMPPSStatusDataset();
};
/// Default return keys of a QIDO-RS study search; (0008,0005) holds
/// "ISO_IR 192".
class TWebRSStudyQueryDataset : public TDefinedDicomDataset {
 public:
  TWebRSStudyQueryDataset();
};
/// Default return keys of a QIDO-RS series search; (0008,0005) holds
/// "ISO_IR 192".
class TWebRSSeriesQueryDataset : public TDefinedDicomDataset {
 public:
  TWebRSSeriesQueryDataset();
};
/// Default return keys of a QIDO-RS instance search (no (0008,0005)).
class TWebRSInstanceQueryDataset : public TDefinedDicomDataset {
 public:
  TWebRSInstanceQueryDataset();
};
/// The attributes of an Encapsulated PDF object, in tag order.
class TEncapsulatedPDFDataset : public TDefinedDicomDataset {
 public:
  TEncapsulatedPDFDataset();
};

/// How many items the RIS forms allow in a sequence: "name=value" lines,
/// the name the sequence tag as eight upper-case hexadecimal digits, the
/// value 1 (one item) or -1 (any number). Unsorted and not free of repeats;
/// look-ups answer the first line of a name. Read-only after construction.
class TSequenceValueMulti {
 public:
  /// The 52 lines.
  TSequenceValueMulti();

  std::size_t GetCount() const noexcept { return lines_.size(); }
  /// The whole line "name=value". Raises ERegistryException for an index
  /// not below GetCount().
  const std::string& GetLine(std::size_t index) const;
  /// The text before the first "=" of a line.
  std::string_view GetName(std::size_t index) const;
  /// The text after the first "=" of a line.
  std::string_view GetValueFromIndex(std::size_t index) const;
  /// The index of the first line of that name, or -1. A name that is not
  /// eight hexadecimal digits (either case) finds nothing.
  int IndexOfName(std::string_view name) const noexcept;
  /// The value of the first line of that name; empty when there is none.
  std::string_view GetValue(std::string_view name) const noexcept;
  /// The item count of the sequence whose tag text is given, or nothing
  /// when the list has no line for it.
  std::optional<int> GetMultiplicity(std::string_view tagText) const noexcept;

 private:
  std::vector<std::string> lines_;
};

/// Builds the process-wide templates in this order: RISPatientTemplate,
/// RISVisitTemplate, RISMPPSTemplate, RISImgServRequestTemplate,
/// RISRequestProcTemplate, RISSchedProcStepTemplate,
/// RISServiceEpisodeTemplate, SequenceMultiplicityList, GeneralStudyTemplate.
/// Needs the data dictionary; called by CreateDicomRegistries, before any
/// thread exists. A second call does nothing; a failure frees what was
/// built and passes the exception on.
void CreateDicomTemplates();
/// Frees them in the same order. Called by DestroyDicomRegistries, after
/// every thread has ended.
void DestroyDicomTemplates() noexcept;

/// The process-wide templates. Each raises ERegistryException before
/// creation. They never change while they exist, so any number of threads
/// may read them at once without a lock, through these const references
/// only; code that needs a modified template makes its own instance.
const TRISPatientDefDataset& RISPatientTemplate();
const TRISVisitDefDataset& RISVisitTemplate();
const TRISMPPSDefDataset& RISMPPSTemplate();
const TRISImgServRequestDefDataset& RISImgServRequestTemplate();
const TRISRequestProcDefDataset& RISRequestProcTemplate();
const TRISSchedProcStepDefDataset& RISSchedProcStepTemplate();
const TRISServiceEpisodeDefDataset& RISServiceEpisodeTemplate();
const TSequenceValueMulti& SequenceMultiplicityList();
const TDICOMGeneralStudyModule& GeneralStudyTemplate();

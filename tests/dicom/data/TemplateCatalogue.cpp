#include "TemplateCatalogue.h"

#include "dicom/data/TagUtils.h"

namespace templatetest {

namespace {

template <class T>
constexpr TDefinedDicomDatasetClass Of = &CreateDefinedDataset<T>;

void DumpInto(const TDicomDataset& dataset, int level, std::string& out) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    out.append(static_cast<std::size_t>(level), '>');
    out += FormatTag(element.GetTag());
    out += ' ';
    out += ValueRepNames[element.GetValueRep()];
    out += ' ';
    out += DataDictionary().GetName(element.GetTag());
    const bool sequence = dynamic_cast<TSequenceDataElement*>(&element) != nullptr;
    if (sequence) {
      out += " (" + std::to_string(element.GetValueCount()) + " item";
      out += element.GetValueCount() == 1 ? ")" : "s)";
    } else {
      for (int v = 0; v < element.GetValueCount(); ++v)
        out += (v == 0 ? " = [" : "\\") + element.GetString(v);
      if (element.GetValueCount() > 0) out += ']';
    }
    out += '\n';
    if (sequence) {
      for (int item = 0; item < element.GetValueCount(); ++item) {
        if (item > 0) out.append(static_cast<std::size_t>(level + 1), '>').append("-- next item\n");
        DumpInto(element.GetItem(item), level + 1, out);
      }
    }
  }
}

}  // namespace

int CountAll(const TDicomDataset& dataset) {
  int count = 0;
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    ++count;
    if (dynamic_cast<TSequenceDataElement*>(&element) == nullptr) continue;
    for (int item = 0; item < element.GetValueCount(); ++item) count += CountAll(element.GetItem(item));
  }
  return count;
}

std::string Dump(const TDicomDataset& dataset) {
  std::string out;
  DumpInto(dataset, 0, out);
  return out;
}

const std::vector<TTemplateCase>& Catalogue() {
  // Totals counted by hand from the declarations: a code item holds 11
  // elements, an HD item 3, a person item 28, a content item 49; in the
  // tag-path records CODE is 4 and PERSON 14.
  static const std::vector<TTemplateCase> cases = {
      // DICOM macros and modules.
      {"TDICOMCodeSequenceMacro", Of<TDICOMCodeSequenceMacro>, 11, 11, 0x00080100, 0x00080117, true},
      {"TDICOMSOPInstanceReferenceMacro", Of<TDICOMSOPInstanceReferenceMacro>, 2, 2, 0x00081150, 0x00081155,
       true},
      {"TDICOMHL7v2HierarchicDesignatorMacro", Of<TDICOMHL7v2HierarchicDesignatorMacro>, 3, 3, 0x00400031,
       0x00400033, true},
      // 2 + qualifiers item (6 + HD 3 + 2 codes 22)
      {"TDICOMIssuerOfPatientIDMacro", Of<TDICOMIssuerOfPatientIDMacro>, 2, 33, 0x00100021, 0x00100024, true},
      // 6 + 2 codes 22
      {"TDICOMPersonIdentificationMacro", Of<TDICOMPersonIdentificationMacro>, 6, 28, 0x00080080, 0x00401103,
       true},
      {"TDICOMContentItemMacro", Of<TDICOMContentItemMacro>, 12, 49, 0x00081199, 0x0040A30A, true},
      // 12 + HD 3 + reference 2 + 2 codes 22 + protocol code item (code 11 +
      // 1 + context item (content 49 + 1 + content 49)) 111
      {"TDICOMRequestAttributesMacro", Of<TDICOMRequestAttributesMacro>, 12, 150, 0x00080050, 0x0040100A,
       true},
      // 6 + protocol code item 111
      {"TDICOMPerformedProcedureStepSummaryMacro", Of<TDICOMPerformedProcedureStepSummaryMacro>, 6, 117,
       0x00400244, 0x0040A372, true},
      // 2 + MAC item 4 + signature item (9 + code 11)
      {"TDICOMDigitalSignaturesMacro", Of<TDICOMDigitalSignaturesMacro>, 2, 26, 0x4FFE0001, 0xFFFAFFFA, true},
      // 10 + qualifiers item 31 + other IDs item (1 + issuer 33 + 1)
      {"TDICOMPatientIdentificationModule", Of<TDICOMPatientIdentificationModule>, 10, 76, 0x00100010,
       0x00101090, true},
      // 28 + 4 codes 44 + language item (11 + 1 + 11) + breed registration
      // item (2 + 11)
      {"TDICOMPatientDemographicModule", Of<TDICOMPatientDemographicModule>, 28, 108, 0x00100030, 0x00403001,
       true},
      // 11 + documents item (2 + 1 + 11 + 1) + trial item 7
      {"TDICOMPatientMedicalModule", Of<TDICOMPatientMedicalModule>, 11, 33, 0x00102000, 0x00380502, true},
      // 24 + qualifiers 31 + reference 2 + other IDs 35 + 3 codes 33 + breed
      // registration 13
      {"TDICOMPatientModule", Of<TDICOMPatientModule>, 24, 138, 0x00081120, 0x00120064, true},
      // 17 + 3 persons 84 + HD 3 + 3 codes 33 + reference 2
      {"TDICOMGeneralStudyModule", Of<TDICOMGeneralStudyModule>, 17, 139, 0x00080020, 0x00401012, true},
      // 14 + 2 codes 22 + 2 HD 6
      {"TDICOMPatientStudyModule", Of<TDICOMPatientStudyModule>, 14, 42, 0x00081080, 0x00380064, true},
      // 27 + 2 persons 56 + code 11 + reference 2 + related series item 14 +
      // request attributes 150 + protocol code item 111
      {"TDICOMGeneralSeriesModule", Of<TDICOMGeneralSeriesModule>, 27, 371, 0x00080021, 0x0040A372, true},
      // 13 + reference 2 + code 11 + request attributes 150 + protocol code
      // item 111
      {"TDICOMEncapsulatedDocumentSeriesModule", Of<TDICOMEncapsulatedDocumentSeriesModule>, 13, 287,
       0x00080060, 0x0040A372, true},
      {"TDICOMGeneralEquipmentModule", Of<TDICOMGeneralEquipmentModule>, 13, 13, 0x00080070, 0x00280120,
       true},
      {"TDICOMSCEquipmentModule", Of<TDICOMSCEquipmentModule>, 8, 8, 0x00080060, 0x00181023, true},
      // 16 + reference 2 + 2 codes 22
      {"TDICOMEncapsulatedDocumentModule", Of<TDICOMEncapsulatedDocumentModule>, 16, 40, 0x00080023,
       0x00420014, true},
      // 22 + coding scheme item 7 + contributing equipment item (16 + code
      // 11 + person 28) + signatures 24 + encrypted item 2 + original item 5
      // (its modified attributes without item) + HL7 reference item 4
      {"TDICOMSOPCommonModule", Of<TDICOMSOPCommonModule>, 22, 119, 0x00080005, 0xFFFAFFFA, true},
      // RIS records.
      {"TRISPatientDefDataset", Of<TRISPatientDefDataset>, 50, 218, 0x00080005, 0x00403001, true},
      {"TRISVisitDefDataset", Of<TRISVisitDefDataset>, 23, 51, 0x00080005, 0x00380032, false},
      {"TRISServiceEpisodeDefDataset", Of<TRISServiceEpisodeDefDataset>, 4, 7, 0x00080005, 0x00380062, false},
      {"TRISImgServRequestDefDataset", Of<TRISImgServRequestDefDataset>, 21, 65, 0x00080005, 0x00380014,
       false},
      {"TRISRequestProcDefDataset", Of<TRISRequestProcDefDataset>, 21, 45, 0x00080005, 0x00081030, false},
      {"TRISSchedProcStepDefDataset", Of<TRISSchedProcStepDefDataset>, 4, 213, 0x00080005, 0x00400500, false},
      {"TRISMPPSDefDataset", Of<TRISMPPSDefDataset>, 47, 316, 0x00080005, 0x00400324, false},
      // Worklist input, query keys and documents.
      // Patient part 51 with (0008,0005) and 231 in all (the demographic
      // module repeats 13 patient attributes, 48 elements with their items),
      // then what each RIS record adds: 64, 43, 211 and 28.
      {"TModalityWorklistBrokerDataset", Of<TModalityWorklistBrokerDataset>, 109, 578, 0x00080005, 0x00380032,
       false},
      {"TMPPSStatusDataset", Of<TMPPSStatusDataset>, 6, 8, 0x00080060, 0x00400270, true},
      {"TWebRSStudyQueryDataset", Of<TWebRSStudyQueryDataset>, 18, 18, 0x00080005, 0x00201208, true},
      {"TWebRSSeriesQueryDataset", Of<TWebRSSeriesQueryDataset>, 11, 11, 0x00080005, 0x00400245, true},
      {"TWebRSInstanceQueryDataset", Of<TWebRSInstanceQueryDataset>, 12, 12, 0x00080016, 0x00280100, true},
      // The modules' sums less what the series modules repeat (the whole
      // encapsulated document series module), (0008,0060) of the SC
      // equipment and (0020,0013) of the SOP common module.
      {"TEncapsulatedPDFDataset", Of<TEncapsulatedPDFDataset>, 139, 872, 0x00080005, 0xFFFAFFFA, true},
  };
  return cases;
}

}  // namespace templatetest

#include "dicom/data/detail/TemplateTables.h"

#include <initializer_list>

namespace templatetables {

namespace {

// The notation of the recipes: At(tag) is an attribute; Sq(tag, item) a
// sequence with its one item, either Item(Of<X>) (an instance of template
// class X, optionally with steps added to it) or Plain({...}) (a plain
// dataset receiving the steps in order); AttributesOf(Of<X>) takes over every
// attribute of X by a structure-only merge.

template <class T>
constexpr TDefinedDicomDatasetClass Of = &CreateDefinedDataset<T>;

struct TItem {
  TDefinedDicomDatasetClass Class = nullptr;
  TRecipe Steps;
};

TRecipeStep At(std::uint32_t tag) { return {TRecipeStep::TKind::kAttribute, tag, nullptr, false, {}}; }

TRecipeStep Sq(std::uint32_t tag, TItem item) {
  return {TRecipeStep::TKind::kAttribute, tag, item.Class, true, std::move(item.Steps)};
}

TItem Item(TDefinedDicomDatasetClass cls, TRecipe added = {}) { return {cls, std::move(added)}; }

TItem Plain(TRecipe steps) { return {nullptr, std::move(steps)}; }

TRecipeStep AttributesOf(TDefinedDicomDatasetClass cls) {
  return {TRecipeStep::TKind::kAttributesOf, 0, cls, false, {}};
}

constexpr auto kCode = Of<TDICOMCodeSequenceMacro>;
constexpr auto kHD = Of<TDICOMHL7v2HierarchicDesignatorMacro>;
constexpr auto kSOPReference = Of<TDICOMSOPInstanceReferenceMacro>;
constexpr auto kPerson = Of<TDICOMPersonIdentificationMacro>;
constexpr auto kContentItem = Of<TDICOMContentItemMacro>;

// The protocol context that the scheduled and performed protocol code
// sequences add to their code item.
TRecipeStep ProtocolContextSequence() {
  return Sq("(0040,0440)"_tag, Plain({AttributesOf(kContentItem),  //
                                      Sq("(0040,0441)"_tag, Item(kContentItem))}));
}

}  // namespace

// Macros.

const TRecipe& CodeSequenceMacroRecipe() {
  static const TRecipe recipe = {
      At("(0008,0100)"_tag),  // Code Value
      At("(0008,0102)"_tag),  // Coding Scheme Designator
      At("(0008,0103)"_tag),  // Coding Scheme Version
      At("(0008,0104)"_tag),  // Code Meaning
      At("(0008,010F)"_tag),  // Context Identifier
      At("(0008,0117)"_tag),  // Context UID
      At("(0008,0105)"_tag),  // Mapping Resource
      At("(0008,0106)"_tag),  // Context Group Version
      At("(0008,010B)"_tag),  // Context Group Extension Flag
      At("(0008,0107)"_tag),  // Context Group Local Version
      At("(0008,010D)"_tag),  // Context Group Extension Creator UID
  };
  return recipe;
}

const TRecipe& SOPInstanceReferenceMacroRecipe() {
  static const TRecipe recipe = {
      At("(0008,1150)"_tag),  // Referenced SOP Class UID
      At("(0008,1155)"_tag),  // Referenced SOP Instance UID
  };
  return recipe;
}

const TRecipe& HL7v2HierarchicDesignatorMacroRecipe() {
  static const TRecipe recipe = {
      At("(0040,0031)"_tag),  // Local Namespace Entity ID
      At("(0040,0032)"_tag),  // Universal Entity ID
      At("(0040,0033)"_tag),  // Universal Entity ID Type
  };
  return recipe;
}

const TRecipe& IssuerOfPatientIDMacroRecipe() {
  static const TRecipe recipe = {
      At("(0010,0021)"_tag),  // Issuer of Patient ID
      Sq("(0010,0024)"_tag,   // Issuer of Patient ID Qualifiers Sequence
         Plain({
             At("(0040,0032)"_tag),               // Universal Entity ID
             At("(0040,0033)"_tag),               // Universal Entity ID Type
             At("(0040,0035)"_tag),               // Identifier Type Code
             Sq("(0040,0036)"_tag, Item(kHD)),    // Assigning Facility Sequence
             Sq("(0040,0039)"_tag, Item(kCode)),  // Assigning Jurisdiction Code Sequence
             Sq("(0040,003A)"_tag, Item(kCode)),  // Assigning Agency or Department Code Sequence
         })),
  };
  return recipe;
}

const TRecipe& PersonIdentificationMacroRecipe() {
  static const TRecipe recipe = {
      Sq("(0040,1101)"_tag, Item(kCode)),  // Person Identification Code Sequence
      At("(0040,1102)"_tag),               // Person's Address
      At("(0040,1103)"_tag),               // Person's Telephone Numbers
      At("(0008,0080)"_tag),               // Institution Name
      At("(0008,0081)"_tag),               // Institution Address
      Sq("(0008,0082)"_tag, Item(kCode)),  // Institution Code Sequence
  };
  return recipe;
}

const TRecipe& ContentItemMacroRecipe() {
  static const TRecipe recipe = {
      At("(0040,A040)"_tag),               // Value Type
      Sq("(0040,A043)"_tag, Item(kCode)),  // Concept Name Code Sequence
      At("(0040,A120)"_tag),               // DateTime
      At("(0040,A121)"_tag),               // Date
      At("(0040,A122)"_tag),               // Time
      At("(0040,A123)"_tag),               // Person Name
      At("(0040,A124)"_tag),               // UID
      At("(0040,A160)"_tag),               // Text Value
      Sq("(0040,A168)"_tag, Item(kCode)),  // Concept Code Sequence
      At("(0040,A30A)"_tag),               // Numeric Value
      Sq("(0040,08EA)"_tag, Item(kCode)),  // Measurement Units Code Sequence
      Sq("(0008,1199)"_tag,                // Referenced SOP Sequence
         Plain({
             AttributesOf(kSOPReference),
             At("(0008,1160)"_tag),  // Referenced Frame Number
             At("(0062,000B)"_tag),  // Referenced Segment Number
         })),
  };
  return recipe;
}

const TRecipe& RequestAttributesMacroRecipe() {
  static const TRecipe recipe = {
      At("(0040,1001)"_tag),                       // Requested Procedure ID
      At("(0008,0050)"_tag),                       // Accession Number
      Sq("(0008,0051)"_tag, Item(kHD)),            // Issuer of Accession Number Sequence
      At("(0020,000D)"_tag),                       // Study Instance UID
      Sq("(0008,1110)"_tag, Item(kSOPReference)),  // Referenced Study Sequence
      At("(0032,1060)"_tag),                       // Requested Procedure Description
      Sq("(0032,1064)"_tag, Item(kCode)),          // Requested Procedure Code Sequence
      At("(0040,1002)"_tag),                       // Reason for the Requested Procedure
      Sq("(0040,100A)"_tag, Item(kCode)),          // Reason for Requested Procedure Code Sequence
      At("(0040,0009)"_tag),                       // Scheduled Procedure Step ID
      At("(0040,0007)"_tag),                       // Scheduled Procedure Step Description
      Sq("(0040,0008)"_tag,                        // Scheduled Protocol Code Sequence
         Item(kCode, {ProtocolContextSequence()})),
  };
  return recipe;
}

const TRecipe& PerformedProcedureStepSummaryMacroRecipe() {
  static const TRecipe recipe = {
      At("(0040,0253)"_tag),  // Performed Procedure Step ID
      At("(0040,0244)"_tag),  // Performed Procedure Step Start Date
      At("(0040,0245)"_tag),  // Performed Procedure Step Start Time
      At("(0040,0254)"_tag),  // Performed Procedure Step Description
      Sq("(0040,A372)"_tag,   // Performed Protocol Code Sequence
         Item(kCode, {ProtocolContextSequence()})),
      At("(0040,0280)"_tag),  // Comments on the Performed Procedure Step
  };
  return recipe;
}

const TRecipe& DigitalSignaturesMacroRecipe() {
  static const TRecipe recipe = {
      Sq("(4FFE,0001)"_tag,  // MAC Parameters Sequence
         Plain({
             At("(0400,0005)"_tag),  // MAC ID Number
             At("(0400,0010)"_tag),  // MAC Calculation Transfer Syntax UID
             At("(0400,0015)"_tag),  // MAC Algorithm
             At("(0400,0020)"_tag),  // Data Elements Signed
         })),
      Sq("(FFFA,FFFA)"_tag,  // Digital Signatures Sequence
         Plain({
             At("(0400,0005)"_tag),               // MAC ID Number
             At("(0400,0100)"_tag),               // Digital Signature UID
             At("(0400,0105)"_tag),               // Digital Signature DateTime
             At("(0400,0110)"_tag),               // Certificate Type
             At("(0400,0115)"_tag),               // Certificate of Signer
             At("(0400,0120)"_tag),               // Signature
             At("(0400,0305)"_tag),               // Certified Timestamp Type
             At("(0400,0310)"_tag),               // Certified Timestamp
             Sq("(0400,0401)"_tag, Item(kCode)),  // Digital Signature Purpose Code Sequence
         })),
  };
  return recipe;
}

// Modules.

namespace {

// The item of Other Patient IDs Sequence, shared by two patient modules.
TRecipeStep OtherPatientIDsSequence() {
  return Sq("(0010,1002)"_tag, Plain({
                                   At("(0010,0020)"_tag),  // Patient ID
                                   AttributesOf(Of<TDICOMIssuerOfPatientIDMacro>),
                                   At("(0010,0022)"_tag),  // Type of Patient ID
                               }));
}

TRecipeStep BreedRegistrationSequence() {
  return Sq("(0010,2294)"_tag, Plain({
                                   At("(0010,2295)"_tag),               // Breed Registration Number
                                   Sq("(0010,2296)"_tag, Item(kCode)),  // Breed Registry Code Sequence
                               }));
}

}  // namespace

const TRecipe& PatientIdentificationModuleRecipe() {
  static const TRecipe recipe = {
      At("(0010,0010)"_tag),  // Patient's Name
      At("(0010,0020)"_tag),  // Patient ID
      AttributesOf(Of<TDICOMIssuerOfPatientIDMacro>),
      At("(0010,1000)"_tag),  // Other Patient IDs
      OtherPatientIDsSequence(),
      At("(0010,1001)"_tag),  // Other Patient Names
      At("(0010,1005)"_tag),  // Patient's Birth Name
      At("(0010,1060)"_tag),  // Patient's Mother's Birth Name
      At("(0010,1090)"_tag),  // Medical Record Locator
  };
  return recipe;
}

const TRecipe& PatientDemographicModuleRecipe() {
  static const TRecipe recipe = {
      At("(0010,1010)"_tag),               // Patient's Age
      At("(0010,2180)"_tag),               // Occupation
      At("(0040,3001)"_tag),               // Confidentiality Constraint on Patient Data Description
      At("(0010,0030)"_tag),               // Patient's Birth Date
      At("(0010,0032)"_tag),               // Patient's Birth Time
      At("(0010,0040)"_tag),               // Patient's Sex
      Sq("(0010,0050)"_tag, Item(kCode)),  // Patient's Insurance Plan Code Sequence
      Sq("(0010,0101)"_tag,                // Patient's Primary Language Code Sequence
         Plain({
             AttributesOf(kCode),
             Sq("(0010,0102)"_tag, Item(kCode)),  // Patient's Primary Language Modifier Code Sequence
         })),
      At("(0010,1020)"_tag),               // Patient's Size
      At("(0010,1030)"_tag),               // Patient's Weight
      Sq("(0010,1021)"_tag, Item(kCode)),  // Patient's Size Code Sequence
      At("(0010,1040)"_tag),               // Patient's Address
      At("(0010,1080)"_tag),               // Military Rank
      At("(0010,1081)"_tag),               // Branch of Service
      At("(0010,2150)"_tag),               // Country of Residence
      At("(0010,2152)"_tag),               // Region of Residence
      At("(0010,2154)"_tag),               // Patient's Telephone Numbers
      At("(0010,2160)"_tag),               // Ethnic Group
      At("(0010,21F0)"_tag),               // Patient's Religious Preference
      At("(0010,4000)"_tag),               // Patient Comments
      At("(0010,2297)"_tag),               // Responsible Person
      At("(0010,2298)"_tag),               // Responsible Person Role
      At("(0010,2299)"_tag),               // Responsible Organization
      At("(0010,2201)"_tag),               // Patient Species Description
      Sq("(0010,2202)"_tag, Item(kCode)),  // Patient Species Code Sequence
      At("(0010,2292)"_tag),               // Patient Breed Description
      Sq("(0010,2293)"_tag, Item(kCode)),  // Patient Breed Code Sequence
      BreedRegistrationSequence(),
  };
  return recipe;
}

const TRecipe& PatientMedicalModuleRecipe() {
  static const TRecipe recipe = {
      At("(0010,2000)"_tag),  // Medical Alerts
      At("(0010,2110)"_tag),  // Allergies
      At("(0010,21A0)"_tag),  // Smoking Status
      At("(0010,21B0)"_tag),  // Additional Patient History
      At("(0010,21C0)"_tag),  // Pregnancy Status
      At("(0010,21D0)"_tag),  // Last Menstrual Date
      At("(0010,2203)"_tag),  // Patient's Sex Neutered
      At("(0038,0050)"_tag),  // Special Needs
      At("(0038,0500)"_tag),  // Patient State
      Sq("(0038,0100)"_tag,   // Pertinent Documents Sequence
         Plain({
             AttributesOf(kSOPReference),
             Sq("(0040,A170)"_tag, Item(kCode)),  // Purpose of Reference Code Sequence
             At("(0042,0010)"_tag),               // Document Title
         })),
      Sq("(0038,0502)"_tag,  // Patient Clinical Trial Participation Sequence
         Plain({
             At("(0012,0010)"_tag),  // Clinical Trial Sponsor Name
             At("(0012,0020)"_tag),  // Clinical Trial Protocol ID
             At("(0012,0021)"_tag),  // Clinical Trial Protocol Name
             At("(0012,0030)"_tag),  // Clinical Trial Site ID
             At("(0012,0031)"_tag),  // Clinical Trial Site Name
             At("(0012,0040)"_tag),  // Clinical Trial Subject ID
             At("(0012,0042)"_tag),  // Clinical Trial Subject Reading ID
         })),
  };
  return recipe;
}

const TRecipe& PatientModuleRecipe() {
  static const TRecipe recipe = {
      At("(0010,0010)"_tag),  // Patient's Name
      At("(0010,0020)"_tag),  // Patient ID
      AttributesOf(Of<TDICOMIssuerOfPatientIDMacro>),
      At("(0010,0030)"_tag),                       // Patient's Birth Date
      At("(0010,0040)"_tag),                       // Patient's Sex
      Sq("(0008,1120)"_tag, Item(kSOPReference)),  // Referenced Patient Sequence
      At("(0010,0032)"_tag),                       // Patient's Birth Time
      At("(0010,1000)"_tag),                       // Other Patient IDs
      OtherPatientIDsSequence(),
      At("(0010,1001)"_tag),               // Other Patient Names
      At("(0010,2160)"_tag),               // Ethnic Group
      At("(0010,4000)"_tag),               // Patient Comments
      At("(0010,2201)"_tag),               // Patient Species Description
      Sq("(0010,2202)"_tag, Item(kCode)),  // Patient Species Code Sequence
      At("(0010,2292)"_tag),               // Patient Breed Description
      Sq("(0010,2293)"_tag, Item(kCode)),  // Patient Breed Code Sequence
      BreedRegistrationSequence(),
      At("(0010,2297)"_tag),               // Responsible Person
      At("(0010,2298)"_tag),               // Responsible Person Role
      At("(0010,2299)"_tag),               // Responsible Organization
      At("(0012,0062)"_tag),               // Patient Identity Removed
      At("(0012,0063)"_tag),               // De-identification Method
      Sq("(0012,0064)"_tag, Item(kCode)),  // De-identification Method Code Sequence
  };
  return recipe;
}

const TRecipe& GeneralStudyModuleRecipe() {
  static const TRecipe recipe = {
      At("(0020,000D)"_tag),                       // Study Instance UID
      At("(0008,0020)"_tag),                       // Study Date
      At("(0008,0030)"_tag),                       // Study Time
      At("(0008,0090)"_tag),                       // Referring Physician's Name
      Sq("(0008,0096)"_tag, Item(kPerson)),        // Referring Physician Identification Sequence
      At("(0020,0010)"_tag),                       // Study ID
      At("(0008,0050)"_tag),                       // Accession Number
      Sq("(0008,0051)"_tag, Item(kHD)),            // Issuer of Accession Number Sequence
      At("(0008,1030)"_tag),                       // Study Description
      At("(0008,1048)"_tag),                       // Physician(s) of Record
      Sq("(0008,1049)"_tag, Item(kPerson)),        // Physician(s) of Record Identification Sequence
      At("(0008,1060)"_tag),                       // Name of Physician(s) Reading Study
      Sq("(0008,1062)"_tag, Item(kPerson)),        // Physician(s) Reading Study Identification Sequence
      Sq("(0032,1034)"_tag, Item(kCode)),          // Requesting Service Code Sequence
      Sq("(0008,1110)"_tag, Item(kSOPReference)),  // Referenced Study Sequence
      Sq("(0008,1032)"_tag, Item(kCode)),          // Procedure Code Sequence
      Sq("(0040,1012)"_tag, Item(kCode)),          // Reason For Performed Procedure Code Sequence
  };
  return recipe;
}

const TRecipe& PatientStudyModuleRecipe() {
  static const TRecipe recipe = {
      At("(0008,1080)"_tag),               // Admitting Diagnoses Description
      Sq("(0008,1084)"_tag, Item(kCode)),  // Admitting Diagnoses Code Sequence
      At("(0010,1010)"_tag),               // Patient's Age
      At("(0010,1020)"_tag),               // Patient's Size
      At("(0010,1030)"_tag),               // Patient's Weight
      Sq("(0010,1021)"_tag, Item(kCode)),  // Patient's Size Code Sequence
      At("(0010,2180)"_tag),               // Occupation
      At("(0010,21B0)"_tag),               // Additional Patient History
      At("(0038,0010)"_tag),               // Admission ID
      Sq("(0038,0014)"_tag, Item(kHD)),    // Issuer of Admission ID Sequence
      At("(0038,0060)"_tag),               // Service Episode ID
      Sq("(0038,0064)"_tag, Item(kHD)),    // Issuer of Service Episode ID Sequence
      At("(0038,0062)"_tag),               // Service Episode Description
      At("(0010,2203)"_tag),               // Patient's Sex Neutered
  };
  return recipe;
}

const TRecipe& GeneralSeriesModuleRecipe() {
  static const TRecipe recipe = {
      At("(0008,0060)"_tag),                       // Modality
      At("(0020,000E)"_tag),                       // Series Instance UID
      At("(0020,0011)"_tag),                       // Series Number
      At("(0020,0060)"_tag),                       // Laterality
      At("(0008,0021)"_tag),                       // Series Date
      At("(0008,0031)"_tag),                       // Series Time
      At("(0008,1050)"_tag),                       // Performing Physician's Name
      Sq("(0008,1052)"_tag, Item(kPerson)),        // Performing Physician Identification Sequence
      At("(0018,1030)"_tag),                       // Protocol Name
      At("(0008,103E)"_tag),                       // Series Description
      Sq("(0008,103F)"_tag, Item(kCode)),          // Series Description Code Sequence
      At("(0008,1070)"_tag),                       // Operators' Name
      Sq("(0008,1072)"_tag, Item(kPerson)),        // Operator Identification Sequence
      Sq("(0008,1111)"_tag, Item(kSOPReference)),  // Referenced Performed Procedure Step Sequence
      Sq("(0008,1250)"_tag,                        // Related Series Sequence
         Plain({
             At("(0020,000D)"_tag),               // Study Instance UID
             At("(0020,000E)"_tag),               // Series Instance UID
             Sq("(0040,A170)"_tag, Item(kCode)),  // Purpose of Reference Code Sequence
         })),
      At("(0018,0015)"_tag),                                          // Body Part Examined
      At("(0018,5100)"_tag),                                          // Patient Position
      At("(0028,0108)"_tag),                                          // Smallest Pixel Value in Series
      At("(0028,0109)"_tag),                                          // Largest Pixel Value in Series
      Sq("(0040,0275)"_tag, Item(Of<TDICOMRequestAttributesMacro>)),  // Request Attributes Sequence
      AttributesOf(Of<TDICOMPerformedProcedureStepSummaryMacro>),
      At("(0010,2210)"_tag),  // Anatomical Orientation Type
  };
  return recipe;
}

const TRecipe& EncapsulatedDocumentSeriesModuleRecipe() {
  static const TRecipe recipe = {
      At("(0008,0060)"_tag),                       // Modality
      At("(0020,000E)"_tag),                       // Series Instance UID
      At("(0020,0011)"_tag),                       // Series Number
      Sq("(0008,1111)"_tag, Item(kSOPReference)),  // Referenced Performed Procedure Step Sequence
      At("(0008,103E)"_tag),                       // Series Description
      Sq("(0008,103F)"_tag, Item(kCode)),          // Series Description Code Sequence
      Sq("(0040,0275)"_tag, Item(Of<TDICOMRequestAttributesMacro>)),  // Request Attributes Sequence
      AttributesOf(Of<TDICOMPerformedProcedureStepSummaryMacro>),
  };
  return recipe;
}

const TRecipe& GeneralEquipmentModuleRecipe() {
  static const TRecipe recipe = {
      At("(0008,0070)"_tag),  // Manufacturer
      At("(0008,0080)"_tag),  // Institution Name
      At("(0008,0081)"_tag),  // Institution Address
      At("(0008,1010)"_tag),  // Station Name
      At("(0008,1040)"_tag),  // Institutional Department Name
      At("(0008,1090)"_tag),  // Manufacturer's Model Name
      At("(0018,1000)"_tag),  // Device Serial Number
      At("(0018,1020)"_tag),  // Software Version(s)
      At("(0018,1008)"_tag),  // Gantry ID
      At("(0018,1050)"_tag),  // Spatial Resolution
      At("(0018,1200)"_tag),  // Date of Last Calibration
      At("(0018,1201)"_tag),  // Time of Last Calibration
      At("(0028,0120)"_tag),  // Pixel Padding Value
  };
  return recipe;
}

const TRecipe& SCEquipmentModuleRecipe() {
  static const TRecipe recipe = {
      At("(0008,0064)"_tag),  // Conversion Type
      At("(0008,0060)"_tag),  // Modality
      At("(0018,1010)"_tag),  // Secondary Capture Device ID
      At("(0018,1016)"_tag),  // Secondary Capture Device Manufacturer
      At("(0018,1018)"_tag),  // Secondary Capture Device Manufacturer's Model Name
      At("(0018,1019)"_tag),  // Secondary Capture Device Software Versions
      At("(0018,1022)"_tag),  // Video Image Format Acquired
      At("(0018,1023)"_tag),  // Digital Image Format Acquired
  };
  return recipe;
}

const TRecipe& EncapsulatedDocumentModuleRecipe() {
  static const TRecipe recipe = {
      At("(0020,0013)"_tag),                       // Instance Number
      At("(0008,0023)"_tag),                       // Content Date
      At("(0008,0033)"_tag),                       // Content Time
      At("(0008,002A)"_tag),                       // Acquisition DateTime
      At("(0020,0062)"_tag),                       // Image Laterality
      At("(0028,0301)"_tag),                       // Burned In Annotation
      At("(0028,0302)"_tag),                       // Recognizable Visual Features
      Sq("(0042,0013)"_tag, Item(kSOPReference)),  // Source Instance Sequence
      At("(0042,0010)"_tag),                       // Document Title
      Sq("(0040,A168)"_tag, Item(kCode)),          // Concept Code Sequence
      Sq("(0040,E008)"_tag, Item(kCode)),          // Document Class Code Sequence
      At("(0040,A493)"_tag),                       // Verification Flag
      At("(0040,E001)"_tag),                       // HL7 Instance Identifier
      At("(0042,0012)"_tag),                       // MIME Type of Encapsulated Document
      At("(0042,0014)"_tag),                       // List of MIME Types
      At("(0042,0011)"_tag),                       // Encapsulated Document
  };
  return recipe;
}

const TRecipe& SOPCommonModuleRecipe() {
  static const TRecipe recipe = {
      At("(0008,0016)"_tag),  // SOP Class UID
      At("(0008,0018)"_tag),  // SOP Instance UID
      At("(0008,0005)"_tag),  // Specific Character Set
      At("(0008,0012)"_tag),  // Instance Creation Date
      At("(0008,0013)"_tag),  // Instance Creation Time
      At("(0008,0014)"_tag),  // Instance Creator UID
      At("(0008,001A)"_tag),  // Related General SOP Class UID
      At("(0008,001B)"_tag),  // Original Specialized SOP Class UID
      Sq("(0008,0110)"_tag,   // Coding Scheme Identification Sequence
         Plain({
             At("(0008,0102)"_tag),  // Coding Scheme Designator
             At("(0008,0112)"_tag),  // Coding Scheme Registry
             At("(0008,010C)"_tag),  // Coding Scheme UID
             At("(0008,0114)"_tag),  // Coding Scheme External ID
             At("(0008,0115)"_tag),  // Coding Scheme Name
             At("(0008,0103)"_tag),  // Coding Scheme Version
             At("(0008,0116)"_tag),  // Coding Scheme Responsible Organization
         })),
      At("(0008,0201)"_tag),  // Timezone Offset From UTC
      Sq("(0018,A001)"_tag,   // Contributing Equipment Sequence
         Plain({
             Sq("(0040,A170)"_tag, Item(kCode)),    // Purpose of Reference Code Sequence
             At("(0008,0070)"_tag),                 // Manufacturer
             At("(0008,0080)"_tag),                 // Institution Name
             At("(0008,0081)"_tag),                 // Institution Address
             At("(0008,1010)"_tag),                 // Station Name
             At("(0008,1040)"_tag),                 // Institutional Department Name
             At("(0008,1070)"_tag),                 // Operators' Name
             Sq("(0008,1072)"_tag, Item(kPerson)),  // Operator Identification Sequence
             At("(0008,1090)"_tag),                 // Manufacturer's Model Name
             At("(0018,1000)"_tag),                 // Device Serial Number
             At("(0018,1020)"_tag),                 // Software Version(s)
             At("(0018,1050)"_tag),                 // Spatial Resolution
             At("(0018,1200)"_tag),                 // Date of Last Calibration
             At("(0018,1201)"_tag),                 // Time of Last Calibration
             At("(0018,A002)"_tag),                 // Contribution DateTime
             At("(0018,A003)"_tag),                 // Contribution Description
         })),
      At("(0020,0013)"_tag),  // Instance Number
      At("(0100,0410)"_tag),  // SOP Instance Status
      At("(0100,0420)"_tag),  // SOP Authorization DateTime
      At("(0100,0424)"_tag),  // SOP Authorization Comment
      At("(0100,0426)"_tag),  // Authorization Equipment Certification Number
      AttributesOf(Of<TDICOMDigitalSignaturesMacro>),
      Sq("(0400,0500)"_tag,  // Encrypted Attributes Sequence
         Plain({
             At("(0400,0510)"_tag),  // Encrypted Content Transfer Syntax UID
             At("(0400,0520)"_tag),  // Encrypted Content
         })),
      Sq("(0400,0561)"_tag,  // Original Attributes Sequence
         Plain({
             At("(0400,0564)"_tag),  // Source of Previous Values
             At("(0400,0562)"_tag),  // Attribute Modification DateTime
             At("(0400,0563)"_tag),  // Modifying System
             At("(0400,0565)"_tag),  // Reason for the Attribute Modification
             At("(0400,0550)"_tag),  // Modified Attributes Sequence, declared without an item
         })),
      Sq("(0040,A390)"_tag,  // HL7 Structured Document Reference Sequence
         Plain({
             AttributesOf(kSOPReference),
             At("(0040,E001)"_tag),  // HL7 Instance Identifier
             At("(0040,E010)"_tag),  // Retrieve URI
         })),
      At("(0028,0303)"_tag),  // Longitudinal Temporal Information Modified
  };
  return recipe;
}

// RIS patient record and the templates of single users.

const TRecipe& RISPatientRecipe() {
  static const TRecipe recipe = {
      At("(0008,0005)"_tag),  // Specific Character Set
      AttributesOf(Of<TDICOMPatientDemographicModule>),
      AttributesOf(Of<TDICOMPatientMedicalModule>),
  };
  return recipe;
}

const TRecipe& ModalityWorklistBrokerRecipe() {
  // Each merge hands its Sorted flag to the target: the patient modules
  // land in tag order, the RIS records after them in their list order.
  static const TRecipe recipe = {
      AttributesOf(Of<TDICOMPatientModule>),        AttributesOf(Of<TDICOMPatientDemographicModule>),
      AttributesOf(Of<TDICOMPatientMedicalModule>), AttributesOf(Of<TRISImgServRequestDefDataset>),
      AttributesOf(Of<TRISRequestProcDefDataset>),  AttributesOf(Of<TRISSchedProcStepDefDataset>),
      AttributesOf(Of<TRISVisitDefDataset>),
  };
  return recipe;
}

const TRecipe& MPPSStatusRecipe() {
  static const TRecipe recipe = {
      At("(0010,0020)"_tag),  // Patient ID
      Sq("(0040,0270)"_tag,   // Scheduled Step Attributes Sequence
         Plain({
             At("(0040,0009)"_tag),  // Scheduled Procedure Step ID
             At("(0020,000D)"_tag),  // Study Instance UID
         })),
      At("(0008,0060)"_tag),  // Modality
      At("(0040,0244)"_tag),  // Performed Procedure Step Start Date
      At("(0040,0241)"_tag),  // Performed Station AE Title
      At("(0040,0252)"_tag),  // Performed Procedure Step Status
  };
  return recipe;
}

const TRecipe& WebRSStudyQueryRecipe() {
  static const TRecipe recipe = {
      At("(0008,0005)"_tag),  // Specific Character Set (the constructor gives it its value)
      At("(0008,0020)"_tag),  // Study Date
      At("(0008,0030)"_tag),  // Study Time
      At("(0008,0050)"_tag),  // Accession Number
      At("(0008,0054)"_tag),  // Retrieve AE Title
      At("(0008,0056)"_tag),  // Instance Availability
      At("(0008,0061)"_tag),  // Modalities in Study
      At("(0008,0090)"_tag),  // Referring Physician's Name
      At("(0008,1030)"_tag),  // Study Description
      At("(0008,1190)"_tag),  // Retrieve URL
      At("(0010,0010)"_tag),  // Patient's Name
      At("(0010,0020)"_tag),  // Patient ID
      At("(0010,0030)"_tag),  // Patient's Birth Date
      At("(0010,0040)"_tag),  // Patient's Sex
      At("(0020,000D)"_tag),  // Study Instance UID
      At("(0020,0010)"_tag),  // Study ID
      At("(0020,1206)"_tag),  // Number of Study Related Series
      At("(0020,1208)"_tag),  // Number of Study Related Instances
  };
  return recipe;
}

const TRecipe& WebRSSeriesQueryRecipe() {
  static const TRecipe recipe = {
      At("(0008,0005)"_tag),  // Specific Character Set (the constructor gives it its value)
      At("(0008,0060)"_tag),  // Modality
      At("(0008,0201)"_tag),  // Timezone Offset From UTC
      At("(0008,103E)"_tag),  // Series Description
      At("(0008,1190)"_tag),  // Retrieve URL
      At("(0020,000D)"_tag),  // Study Instance UID
      At("(0020,000E)"_tag),  // Series Instance UID
      At("(0020,0011)"_tag),  // Series Number
      At("(0020,1209)"_tag),  // Number of Series Related Instances
      At("(0040,0244)"_tag),  // Performed Procedure Step Start Date
      At("(0040,0245)"_tag),  // Performed Procedure Step Start Time
  };
  return recipe;
}

const TRecipe& WebRSInstanceQueryRecipe() {
  static const TRecipe recipe = {
      At("(0008,0016)"_tag),  // SOP Class UID
      At("(0008,0018)"_tag),  // SOP Instance UID
      At("(0020,000D)"_tag),  // Study Instance UID
      At("(0020,000E)"_tag),  // Series Instance UID
      At("(0008,0056)"_tag),  // Instance Availability
      At("(0008,0201)"_tag),  // Timezone Offset From UTC
      At("(0008,1190)"_tag),  // Retrieve URL
      At("(0020,0013)"_tag),  // Instance Number
      At("(0028,0010)"_tag),  // Rows
      At("(0028,0011)"_tag),  // Columns
      At("(0028,0100)"_tag),  // Bits Allocated
      At("(0028,0008)"_tag),  // Number of Frames
  };
  return recipe;
}

const TRecipe& EncapsulatedPDFRecipe() {
  // Where two modules declare one attribute, the first merge places it and
  // the later ones leave it as it is.
  static const TRecipe recipe = {
      AttributesOf(Of<TDICOMPatientIdentificationModule>),
      AttributesOf(Of<TDICOMPatientDemographicModule>),
      AttributesOf(Of<TDICOMGeneralStudyModule>),
      AttributesOf(Of<TDICOMGeneralSeriesModule>),
      AttributesOf(Of<TDICOMEncapsulatedDocumentSeriesModule>),
      AttributesOf(Of<TDICOMGeneralEquipmentModule>),
      AttributesOf(Of<TDICOMSCEquipmentModule>),
      AttributesOf(Of<TDICOMEncapsulatedDocumentModule>),
      AttributesOf(Of<TDICOMSOPCommonModule>),
  };
  return recipe;
}

// Templates declared by tag paths. An entry is a tag path or, with its
// ">" marks, the name of a block that stands for the block's paths, each
// with those marks in front.

namespace {

using TPathList = std::initializer_list<std::string_view>;

struct TBlock {
  std::string_view Name;
  TPathList Paths;
};

// Written once; expanded wherever a list names them.
const TBlock kBlocks[] = {
    {"CODE",
     {
         "(0008,0100)",  // Code Value
         "(0008,0102)",  // Coding Scheme Designator
         "(0008,0103)",  // Coding Scheme Version
         "(0008,0104)",  // Code Meaning
     }},
    {"HD",
     {
         "(0040,0031)",  // Local Namespace Entity ID
         "(0040,0032)",  // Universal Entity ID
         "(0040,0033)",  // Universal Entity ID Type
     }},
    {"PERSON",
     {
         "(0040,1101)",  // Person Identification Code Sequence
         ">CODE",
         "(0040,1102)",  // Person's Address
         "(0040,1103)",  // Person's Telephone Numbers
         "(0008,0080)",  // Institution Name
         "(0008,0081)",  // Institution Address
         "(0008,0082)",  // Institution Code Sequence
         ">CODE",
     }},
    {"CONTENT",
     {
         "(0040,A040)",  // Value Type
         "(0040,A043)",  // Concept Name Code Sequence
         ">CODE",
         "(0040,A120)",  // DateTime
         "(0040,A121)",  // Date
         "(0040,A122)",  // Time
         "(0040,A123)",  // Person Name
         "(0040,A124)",  // UID
         "(0040,A160)",  // Text Value
         "(0040,A168)",  // Concept Code Sequence
         ">CODE",
         "(0040,A30A)",  // Numeric Value
         "(0040,08EA)",  // Measurement Units Code Sequence
         ">CODE",
         "(0008,1199)",   // Referenced SOP Sequence
         ">(0008,1150)",  // Referenced SOP Class UID
         ">(0008,1155)",  // Referenced SOP Instance UID
         ">(0008,1160)",  // Referenced Frame Number
         ">(0062,000B)",  // Referenced Segment Number
     }},
    {"PROTOCOL-CONTEXT",
     {
         "(0040,0440)",  // Protocol Context Sequence
         ">CONTENT",
         ">(0040,0441)",  // Content Item Modifier Sequence
         ">>CONTENT",
     }},
};

void Expand(std::string_view entry, const std::string& marks, std::vector<std::string>& out) {
  const std::size_t own = entry.find_first_not_of('>');
  const std::string_view name = own == std::string_view::npos ? std::string_view{} : entry.substr(own);
  for (const TBlock& block : kBlocks) {
    if (block.Name != name) continue;
    const std::string inner = marks + std::string(entry.substr(0, own));
    for (std::string_view path : block.Paths) Expand(path, inner, out);
    return;
  }
  out.push_back(marks + std::string(entry));
}

TTagPathTable MakeTable(TPathList list) {
  TTagPathTable table;
  for (std::string_view entry : list) Expand(entry, {}, table.Texts);
  table.Entries.reserve(table.Texts.size());
  for (const std::string& text : table.Texts) table.Entries.push_back(ParseTagPathEntry(text));
  return table;
}

}  // namespace

const TTagPathTable& VisitTagPaths() {
  static const TTagPathTable table = MakeTable({
      "(0008,0005)",  // Specific Character Set
      "(0008,0080)",  // Institution Name
      "(0008,0081)",  // Institution Address
      "(0008,0082)",  // Institution Code Sequence
      ">CODE",
      "(0038,0010)",  // Admission ID
      "(0038,0014)",  // Issuer of Admission ID Sequence
      ">HD",
      "(0038,0060)",  // Service Episode ID
      "(0038,0064)",  // Issuer of Service Episode ID Sequence
      ">HD",
      "(0038,0008)",  // Visit Status ID
      "(0038,0300)",  // Current Patient Location
      "(0038,0400)",  // Patient's Institution Residence
      "(0038,4000)",  // Visit Comments
      "(0008,0090)",  // Referring Physician's Name
      "(0008,0092)",  // Referring Physician's Address
      "(0008,0094)",  // Referring Physician's Telephone Numbers
      "(0008,0096)",  // Referring Physician Identification Sequence
      ">PERSON",
      "(0008,1080)",  // Admitting Diagnoses Description
      "(0008,1084)",  // Admitting Diagnoses Code Sequence
      ">CODE",
      "(0038,0016)",  // Route of Admissions
      "(0038,0020)",  // Admitting Date
      "(0038,0021)",  // Admitting Time
      "(0038,0030)",  // Discharge Date
      "(0038,0032)",  // Discharge Time
  });
  return table;
}

const TTagPathTable& ServiceEpisodeTagPaths() {
  static const TTagPathTable table = MakeTable({
      "(0008,0005)",  // Specific Character Set
      "(0038,0060)",  // Service Episode ID
      "(0038,0064)",  // Issuer of Service Episode ID Sequence
      ">HD",
      "(0038,0062)",  // Service Episode Description
  });
  return table;
}

const TTagPathTable& ImgServRequestTagPaths() {
  static const TTagPathTable table = MakeTable({
      "(0008,0005)",  // Specific Character Set
      "(0038,0060)",  // Service Episode ID
      "(0040,2400)",  // Imaging Service Request Comments
      "(0032,1032)",  // Requesting Physician
      "(0032,1031)",  // Requesting Physician Identification Sequence
      ">PERSON",
      "(0008,0090)",  // Referring Physician's Name
      "(0008,0096)",  // Referring Physician Identification Sequence
      ">PERSON",
      "(0032,1033)",  // Requesting Service
      "(0032,1034)",  // Requesting Service Code Sequence
      ">CODE",
      "(0008,0050)",  // Accession Number
      "(0008,0051)",  // Issuer of Accession Number Sequence
      ">HD",
      "(0040,2004)",  // Issue Date of Imaging Service Request
      "(0040,2005)",  // Issue Time of Imaging Service Request
      "(0040,2016)",  // Placer Order Number / Imaging Service Request
      "(0040,0026)",  // Order Placer Identifier Sequence
      ">HD",
      "(0040,2017)",  // Filler Order Number / Imaging Service Request
      "(0040,0027)",  // Order Filler Identifier Sequence
      ">HD",
      "(0040,2008)",  // Order Entered By
      "(0040,2009)",  // Order Enterer's Location
      "(0040,2010)",  // Order Callback Phone Number
      "(0038,0014)",  // Issuer of Admission ID Sequence
      ">HD",
  });
  return table;
}

const TTagPathTable& RequestProcTagPaths() {
  static const TTagPathTable table = MakeTable({
      "(0008,0005)",  // Specific Character Set
      "(0008,0050)",  // Accession Number
      "(0038,0010)",  // Admission ID
      "(0040,1001)",  // Requested Procedure ID
      "(0040,1002)",  // Reason for the Requested Procedure
      "(0040,1400)",  // Requested Procedure Comments
      "(0040,100A)",  // Reason for Requested Procedure Code Sequence
      ">CODE",
      "(0032,1064)",  // Requested Procedure Code Sequence
      ">CODE",
      "(0020,000D)",   // Study Instance UID
      "(0008,0020)",   // Study Date
      "(0008,0030)",   // Study Time
      "(0008,1110)",   // Referenced Study Sequence
      ">(0008,1150)",  // Referenced SOP Class UID
      ">(0008,1155)",  // Referenced SOP Instance UID
      "(0032,1060)",   // Requested Procedure Description
      "(0040,1003)",   // Requested Procedure Priority
      "(0040,1004)",   // Patient Transport Arrangements
      "(0040,1005)",   // Requested Procedure Location
      "(0040,1008)",   // Confidentiality Code
      "(0040,1009)",   // Reporting Priority
      "(0040,1010)",   // Names of Intended Recipients of Results
      "(0040,1011)",   // Intended Recipients of Results Identification Sequence
      ">PERSON",
      "(0008,1030)",  // Study Description
  });
  return table;
}

const TTagPathTable& SchedProcStepTagPaths() {
  static const TTagPathTable table = MakeTable({
      "(0008,0005)",   // Specific Character Set
      "(0040,1001)",   // Requested Procedure ID
      "(0040,0100)",   // Scheduled Procedure Step Sequence
      ">(0040,0001)",  // Scheduled Station AE Title
      ">(0040,0010)",  // Scheduled Station Name
      ">(0040,0011)",  // Scheduled Procedure Step Location
      ">(0040,0002)",  // Scheduled Procedure Step Start Date
      ">(0040,0003)",  // Scheduled Procedure Step Start Time
      ">(0040,0004)",  // Scheduled Procedure Step End Date
      ">(0040,0005)",  // Scheduled Procedure Step End Time
      ">(0040,0006)",  // Scheduled Performing Physician's Name
      ">(0040,000B)",  // Scheduled Performing Physician Identification Sequence
      ">>PERSON",
      ">(0040,0007)",  // Scheduled Procedure Step Description
      ">(0040,0008)",  // Scheduled Protocol Code Sequence
      ">>CODE",         ">>PROTOCOL-CONTEXT",
      ">(0040,0009)",  // Scheduled Procedure Step ID
      ">(0040,0020)",  // Scheduled Procedure Step Status
      ">(0040,0400)",  // Comments on the Scheduled Procedure Step
      ">(0008,0060)",  // Modality
      ">(0032,1070)",  // Requested Contrast Agent
      ">(0040,0012)",  // Pre-Medication
      ">(0010,2210)",  // Anatomical Orientation Type
      "(0040,0500)",   // Scheduled Specimen Sequence
      ">(0040,0512)",  // Container Identifier
      ">(0040,0513)",  // Issuer of the Container Identifier Sequence
      ">>HD",
      ">(0040,0515)",   // Alternate Container Identifier Sequence
      ">>(0040,0512)",  // Container Identifier
      ">>(0040,0513)",  // Issuer of the Container Identifier Sequence
      ">>>HD",
      ">(0040,0518)",  // Container Type Code Sequence
      ">>CODE",
      ">(0040,051A)",   // Container Description
      ">(0040,0520)",   // Container Component Sequence
      ">>(0050,0012)",  // Container Component Type Code Sequence
      ">>>CODE",
      ">>(0008,0070)",  // Manufacturer
      ">>(0008,1090)",  // Manufacturer's Model Name
      ">>(0050,001B)",  // Container Component ID
      ">>(0050,001C)",  // Container Component Length
      ">>(0050,0015)",  // Container Component Width
      ">>(0050,001D)",  // Container Component Diameter
      ">>(0050,0013)",  // Container Component Thickness
      ">>(0050,001A)",  // Container Component Material
      ">>(0050,001E)",  // Container Component Description
      ">(0040,0560)",   // Specimen Description Sequence
      ">>(0040,0551)",  // Specimen Identifier
      ">>(0040,0562)",  // Issuer of the Specimen Identifier Sequence
      ">>>HD",
      ">>(0040,0554)",  // Specimen UID
      ">>(0040,059A)",  // Specimen Type Code Sequence
      ">>>CODE",
      ">>(0040,0600)",   // Specimen Short Description
      ">>(0040,0602)",   // Specimen Detailed Description
      ">>(0040,0610)",   // Specimen Preparation Sequence
      ">>>(0040,0612)",  // Specimen Preparation Step Content Item Sequence
      ">>>>CONTENT",
      ">>(0008,2228)",  // Primary Anatomic Structure Sequence
      ">>>CODE",
      ">>>(0008,2230)",  // Primary Anatomic Structure Modifier Sequence
      ">>>>CODE",
      ">>(0040,0620)",  // Specimen Localization Content Item Sequence
      ">>>CONTENT",
  });
  return table;
}

const TTagPathTable& MPPSTagPaths() {
  static const TTagPathTable table = MakeTable({
      "(0008,0005)",   // Specific Character Set
      "(0008,0016)",   // SOP Class UID
      "(0008,0018)",   // SOP Instance UID
      "(0010,0010)",   // Patient's Name
      "(0010,0020)",   // Patient ID
      "(0010,0021)",   // Issuer of Patient ID
      "(0010,0024)",   // Issuer of Patient ID Qualifiers Sequence
      ">(0040,0032)",  // Universal Entity ID
      ">(0040,0033)",  // Universal Entity ID Type
      ">(0040,0035)",  // Identifier Type Code
      ">(0040,0036)",  // Assigning Facility Sequence
      ">>HD",
      ">(0040,0039)",  // Assigning Jurisdiction Code Sequence
      ">>CODE",
      ">(0040,003A)",  // Assigning Agency or Department Code Sequence
      ">>CODE",
      "(0010,0030)",   // Patient's Birth Date
      "(0010,0040)",   // Patient's Sex
      "(0008,1120)",   // Referenced Patient Sequence
      ">(0008,1150)",  // Referenced SOP Class UID
      ">(0008,1155)",  // Referenced SOP Instance UID
      "(0038,0060)",   // Service Episode ID
      "(0038,0064)",   // Issuer of Service Episode ID Sequence
      ">HD",
      "(0038,0062)",    // Service Episode Description
      "(0040,0270)",    // Scheduled Step Attributes Sequence
      ">(0020,000D)",   // Study Instance UID
      ">(0008,1110)",   // Referenced Study Sequence
      ">>(0008,1150)",  // Referenced SOP Class UID
      ">>(0008,1155)",  // Referenced SOP Instance UID
      ">(0008,0050)",   // Accession Number
      ">(0008,0051)",   // Issuer of Accession Number Sequence
      ">>HD",
      ">(0040,2016)",  // Placer Order Number / Imaging Service Request
      ">(0040,0026)",  // Order Placer Identifier Sequence
      ">>HD",
      ">(0040,2017)",  // Filler Order Number / Imaging Service Request
      ">(0040,0027)",  // Order Filler Identifier Sequence
      ">>HD",
      ">(0040,1001)",  // Requested Procedure ID
      ">(0032,1060)",  // Requested Procedure Description
      ">(0032,1064)",  // Requested Procedure Code Sequence
      ">>CODE",
      ">(0040,0009)",  // Scheduled Procedure Step ID
      ">(0040,0007)",  // Scheduled Procedure Step Description
      ">(0040,0008)",  // Scheduled Protocol Code Sequence
      ">>CODE",
      ">>PROTOCOL-CONTEXT",
      "(0040,0241)",  // Performed Station AE Title
      "(0040,0242)",  // Performed Station Name
      "(0040,0243)",  // Performed Location
      "(0040,0244)",  // Performed Procedure Step Start Date
      "(0040,0245)",  // Performed Procedure Step Start Time
      "(0040,0253)",  // Performed Procedure Step ID
      "(0040,0250)",  // Performed Procedure Step End Date
      "(0040,0251)",  // Performed Procedure Step End Time
      "(0040,0252)",  // Performed Procedure Step Status
      "(0040,0254)",  // Performed Procedure Step Description
      "(0040,0280)",  // Comments on the Performed Procedure Step
      "(0040,0255)",  // Performed Procedure Type Description
      "(0008,1032)",  // Procedure Code Sequence
      ">CODE",
      "(0040,1012)",  // Reason For Performed Procedure Code Sequence
      ">CODE",
      "(0040,0281)",  // Performed Procedure Step Discontinuation Reason Code Sequence
      ">CODE",
      "(0008,0060)",  // Modality
      "(0020,0010)",  // Study ID
      "(0040,0260)",  // Performed Protocol Code Sequence
      ">CODE",
      ">PROTOCOL-CONTEXT",
      "(0040,0340)",   // Performed Series Sequence
      ">(0008,1050)",  // Performing Physician's Name
      ">(0008,1052)",  // Performing Physician Identification Sequence
      ">>PERSON",
      ">(0008,1070)",  // Operators' Name
      ">(0008,1072)",  // Operator Identification Sequence
      ">>PERSON",
      ">(0018,1030)",  // Protocol Name
      ">(0020,000E)",  // Series Instance UID
      ">(0008,103E)",  // Series Description
      ">(0008,103F)",  // Series Description Code Sequence
      ">>CODE",
      ">(0008,0054)",    // Retrieve AE Title
      ">(0040,A494)",    // Archive Requested
      ">(0008,1140)",    // Referenced Image Sequence
      ">>(0008,1150)",   // Referenced SOP Class UID
      ">>(0008,1155)",   // Referenced SOP Instance UID
      ">>(0040,0512)",   // Container Identifier
      ">>(0040,0560)",   // Specimen Description Sequence
      ">>>(0040,0551)",  // Specimen Identifier
      ">>>(0040,0554)",  // Specimen UID
      ">(0040,0220)",    // Referenced Non-Image Composite SOP Instance Sequence
      ">>(0008,1150)",   // Referenced SOP Class UID
      ">>(0008,1155)",   // Referenced SOP Instance UID
      "(0008,2229)",     // Anatomic Structure, Space or Region Sequence
      ">CODE",
      "(0040,0300)",   // Total Time of Fluoroscopy
      "(0040,0301)",   // Total Number of Exposures
      "(0018,1110)",   // Distance Source to Detector
      "(0040,0306)",   // Distance Source to Entrance
      "(0040,0302)",   // Entrance Dose
      "(0040,8302)",   // Entrance Dose in mGy
      "(0040,0303)",   // Exposed Area
      "(0018,115E)",   // Image and Fluoroscopy Area Dose Product
      "(0040,0310)",   // Comments on Radiation Dose
      "(0040,030E)",   // Exposure Dose Sequence
      ">(0018,115A)",  // Radiation Mode
      ">(0018,0060)",  // KVP
      ">(0018,8151)",  // X-Ray Tube Current in µA
      ">(0018,1150)",  // Exposure Time
      ">(0018,1160)",  // Filter Type
      ">(0018,7050)",  // Filter Material
      ">(0040,0310)",  // Comments on Radiation Dose
      "(0040,0320)",   // Billing Procedure Step Sequence
      ">CODE",
      "(0040,0321)",   // Film Consumption Sequence
      ">(2100,0170)",  // Number of Films
      ">(2000,0030)",  // Medium Type
      ">(2010,0050)",  // Film Size ID
      "(0040,0324)",   // Billing Supplies and Devices Sequence
      ">(0040,0296)",  // Billing Item Sequence
      ">>CODE",
      ">(0040,0293)",   // Quantity Sequence
      ">>(0040,0294)",  // Quantity
      ">>(0040,0295)",  // Measuring Units Sequence
      ">>CODE",
  });
  return table;
}

}  // namespace templatetables

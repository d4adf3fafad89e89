#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dicom/data/PatientID.h"

class TDataElement;
class TDicomDataset;

/// Elements whose values the anonymiser replaces: Patient's Name, Patient ID
/// and Patient's Birth Date.
inline constexpr std::array<std::uint32_t, 3> AnonymizeReplacedTags = {0x00100010, 0x00100020, 0x00100030};

/// UID elements the anonymiser replaces by new UIDs.
inline constexpr std::array<std::uint32_t, 10> AnonymizeUIDTags = {
    0x00080014, 0x00080018, 0x00081155, 0x0020000D, 0x0020000E,
    0x00200052, 0x0040A124, 0x00880140, 0x30060024, 0x300600C2};

/// Elements the anonymiser empties: they identify the patient, a person
/// or the visit, and objects must carry them even empty (readers and
/// validators require them in the common objects), so they stay, without
/// a value.
inline constexpr std::array<std::uint32_t, 6> AnonymizeEmptiedTags = {
    0x00080050,  // Accession Number
    0x00080090,  // Referring Physician's Name
    0x00100040,  // Patient's Sex
    0x00102203,  // Patient's Sex Neutered
    0x00200010,  // Study ID
    0x00700084,  // Content Creator's Name
};

/// Elements the anonymiser removes (sequences among them whole).
inline constexpr std::array<std::uint32_t, 79> AnonymizeRemovedTags = {
    0x00080080,  // Institution Name
    0x00080081,  // Institution Address
    0x00080092,  // Referring Physician's Address
    0x00080094,  // Referring Physician's Telephone Numbers
    0x00080096,  // Referring Physician Identification Sequence
    0x00081010,  // Station Name
    0x00081030,  // Study Description
    0x0008103E,  // Series Description
    0x00081040,  // Institutional Department Name
    0x00081048,  // Physician(s) of Record
    0x00081049,  // Physician(s) of Record Identification Sequence
    0x00081050,  // Performing Physician's Name
    0x00081052,  // Performing Physician Identification Sequence
    0x00081060,  // Name of Physician(s) Reading Study
    0x00081062,  // Physician(s) Reading Study Identification Sequence
    0x00081070,  // Operators' Name
    0x00081072,  // Operator Identification Sequence
    0x00081080,  // Admitting Diagnoses Description
    0x00081084,  // Admitting Diagnoses Code Sequence
    0x00081120,  // Referenced Patient Sequence
    0x00082111,  // Derivation Description
    0x00100021,  // Issuer of Patient ID
    0x00100024,  // Issuer of Patient ID Qualifiers Sequence
    0x00100032,  // Patient's Birth Time
    0x00100033,  // Patient's Birth Date in Alternative Calendar
    0x00100034,  // Patient's Death Date in Alternative Calendar
    0x00100050,  // Patient's Insurance Plan Code Sequence
    0x00100101,  // Patient's Primary Language Code Sequence
    0x00100102,  // Patient's Primary Language Modifier Code Sequence
    0x00101000,  // Other Patient IDs
    0x00101001,  // Other Patient Names
    0x00101002,  // Other Patient IDs Sequence
    0x00101005,  // Patient's Birth Name
    0x00101010,  // Patient's Age
    0x00101020,  // Patient's Size
    0x00101030,  // Patient's Weight
    0x00101040,  // Patient's Address
    0x00101050,  // Insurance Plan Identification
    0x00101060,  // Patient's Mother's Birth Name
    0x00101080,  // Military Rank
    0x00101081,  // Branch of Service
    0x00101090,  // Medical Record Locator
    0x00101100,  // Referenced Patient Photo Sequence
    0x00102000,  // Medical Alerts
    0x00102110,  // Allergies
    0x00102150,  // Country of Residence
    0x00102152,  // Region of Residence
    0x00102154,  // Patient's Telephone Numbers
    0x00102155,  // Patient's Telecom Information
    0x00102160,  // Ethnic Group
    0x00102180,  // Occupation
    0x001021A0,  // Smoking Status
    0x001021B0,  // Additional Patient History
    0x001021C0,  // Pregnancy Status
    0x001021D0,  // Last Menstrual Date
    0x001021F0,  // Patient's Religious Preference
    0x00102297,  // Responsible Person
    0x00102299,  // Responsible Organization
    0x00104000,  // Patient Comments
    0x00181000,  // Device Serial Number
    0x00181030,  // Protocol Name
    0x00200200,  // Synchronization Frame of Reference UID
    0x00204000,  // Image Comments
    0x00321032,  // Requesting Physician
    0x00321033,  // Requesting Service
    0x00324000,  // Study Comments
    0x00380010,  // Admission ID
    0x00380014,  // Issuer of Admission ID Sequence
    0x00380060,  // Service Episode ID
    0x00380062,  // Service Episode Description
    0x00380300,  // Current Patient Location
    0x00380400,  // Patient's Institution Residence
    0x00380500,  // Patient State
    0x00381234,  // Referenced Patient Alias Sequence
    0x00384000,  // Visit Comments
    0x00400006,  // Scheduled Performing Physician's Name
    0x00400275,  // Request Attributes Sequence
    0x00401010,  // Names of Intended Recipients of Results
    0x0040A730,  // Content Sequence
};

/// The De-identification Method (0012,0063) an anonymised dataset carries.
inline constexpr const char* kDeidentificationMethod =
    "Identifying and private attributes replaced or removed";

/// Anonymises a dataset (a file dataset's media storage SOP instance UID
/// follows its new SOP Instance UID) in place, items included: the name
/// becomes "Anonymous^Patient"; the patient ID, the birth date (today less
/// up to 21,899 days) and every UID of the UID table are derived from a
/// keyed digest of the original value, so that objects anonymised one after
/// another in this process keep their study, series and patient together
/// and their references intact; the emptied elements stay without a value
/// and the removed elements go, and so do all private elements (odd
/// groups). The dataset then declares Patient Identity Removed (0012,0062)
/// "YES" and its De-identification Method (0012,0063). Any thread, on a
/// dataset of its own.
void AnonymizeDataset(TDicomDataset& dataset);

/// The patient identifiers of a dataset, decoded into UTF-8 by its character
/// sets and trimmed: Patient ID with its issuer, each Other Patient ID, and
/// the identifiers of the Other Patient IDs Sequence items. `ids` is emptied
/// first.
void GetPatientIDs(const TDicomDataset& dataset, TArrayOfPatientID& ids);

/// Replaces the patient identifiers of a dataset (Patient ID, its issuer,
/// Other Patient IDs and the Other Patient IDs Sequence) by `ids`: the
/// first is the Patient ID with its issuer, the others go into both forms
/// of other patient IDs, in order. Each sequence item carries the
/// identifier, its issuer when known and a Type of Patient ID: the
/// dataset's own item's for the same identifier, else "TEXT". Values are
/// taken as they are (the caller's character set). Empty `ids` only
/// removes.
void SetPatientIDs(TDicomDataset& dataset, const TArrayOfPatientID& ids);

/// Gives each item of an Other Patient IDs Sequence `items` the Type of
/// Patient ID of the item of `from` (another such sequence, may be
/// nullptr) that holds the same identifier and issuer, when that one has a
/// type.
void AdoptTypesOfPatientID(TDataElement& items, TDataElement* from);

/// Adds the source's patient identifiers that the target lacks (letter case
/// ignored) to the target's Other Patient IDs Sequence (0010,1002), one item
/// each; the sequence is made only when something is added.
void AddOtherPatientIDs(TDicomDataset& target, const TDicomDataset& source);

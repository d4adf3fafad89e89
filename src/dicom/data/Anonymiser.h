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

/// Elements the anonymiser removes (sequences among them whole).
inline constexpr std::array<std::uint32_t, 38> AnonymizeRemovedTags = {
    0x00080050, 0x00080080, 0x00080081, 0x00080090, 0x00080092, 0x00080094, 0x00081010, 0x00081030,
    0x0008103E, 0x00081040, 0x00081048, 0x00081050, 0x00081060, 0x00081070, 0x00081080, 0x00082111,
    0x00100032, 0x00100040, 0x00101000, 0x00101001, 0x00101010, 0x00101020, 0x00101030, 0x00101040,
    0x00101090, 0x00102154, 0x00102160, 0x00102180, 0x001021B0, 0x00104000, 0x00181000, 0x00181030,
    0x00200010, 0x00200200, 0x00204000, 0x001021C0, 0x00400275, 0x0040A730};

/// Anonymises a dataset (a file dataset's media storage SOP instance UID
/// follows its new SOP Instance UID) in place, items included: the name
/// becomes "Anonymous^Patient"; the patient ID, the birth date (today less
/// up to 21,899 days) and every UID of the UID table are derived from a
/// keyed digest of the original value, so that objects anonymised one after
/// another in this process keep their study, series and patient together
/// and their references intact; the removed elements go. Any thread, on a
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

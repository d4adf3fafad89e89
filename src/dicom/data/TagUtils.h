#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/data/DicomDataset.h"

class TFileDicomDataset;

/// A list of tags; tag paths passed as arrays, outermost sequence first.
using TDicomTagArray = std::vector<std::uint32_t>;

/// The largest number of bytes a text value of each VR may hold, by the
/// ordinal of TValueRep. The web forms size their input fields by it.
inline constexpr std::array<std::int32_t, 33> ValueRepMaxLengths = {
    16,          // AE
    4,           // AS
    4,           // AT
    16,          // CS
    8,           // DA
    16,          // DS
    26,          // DT
    4,           // FL
    8,           // FD
    12,          // IS
    64,          // LO
    10240,       // LT
    0,           // OB
    0,           // OD
    0,           // OF
    0,           // OL
    0,           // OW
    64,          // PN
    16,          // SH
    4,           // SL
    0,           // SQ
    2,           // SS
    1024,        // ST
    16,          // TM
    2147483647,  // UC
    64,          // UI
    4,           // UL
    0,           // UN
    2147483647,  // UR
    2,           // US
    2147483647,  // UT
    2,           // XS
    0,           // NONE
};

// Tag texts: eight hexadecimal digits, group first.

/// True when the text is empty or holds only hexadecimal digits.
bool IsHexText(std::string_view text);
/// Eight upper-case hexadecimal digits ("7FE00010").
std::string TagToTagText(std::uint32_t tag);
/// Reads eight hexadecimal digits in either case; the first other character
/// ends the reading (the bytes not read stay 0); any other length gives 0.
std::uint32_t TagTextToTag(std::string_view text);
/// "(GGGG,EEEE)" in upper case.
std::string FormatTag(std::uint32_t tag);

// Tag paths: tag texts joined by "_", one per sequence level.

/// The tags of a path; splitting stops at the first empty part; a text
/// without any part gives one tag 0.
TDicomTagArray ParseTagPath(std::string_view path);
/// A new empty element of the class the tag's dictionary VR calls for, not
/// inserted anywhere; nullptr for a text that is not eight characters long.
std::unique_ptr<TDataElement> CreateElementFromTagText(std::string_view tagText);
/// The element a path names: each part but the last is a sequence whose
/// first item is entered. nullptr when any part is missing or not a
/// sequence with an item. Any length of path is walked without recursion.
TDataElement* FindElementByTagPath(const TDicomDataset& dataset, std::string_view path);
/// FindElementByTagPath of the tags joined as a path; nullptr for none.
TDataElement* FindElementByTagArray(const TDicomDataset& dataset, const TDicomTagArray& tags);

/// The element's first value as stored; empty when there is no element or
/// it holds no value.
std::string FirstValue(TDataElement* element);
/// FirstValue of the dataset's element with this tag.
std::string FirstValue(const TDicomDataset& dataset, std::uint32_t tag);
/// The dataset's element with this tag, added empty when missing; nullptr
/// when the dictionary gives the tag no representation an element can hold
/// (UN, XS, none).
TDataElement* FindOrAdd(TDicomDataset& dataset, std::uint32_t tag);

// Part 10 objects.

/// The media storage SOP class UID, else the first value of (0008,0016),
/// else the empty text.
std::string GetSOPClassUID(const TFileDicomDataset& dataset);
/// The first value of (0008,0018), else the media storage SOP instance UID.
std::string GetSOPInstanceUID(const TFileDicomDataset& dataset);
/// The UID of a transfer syntax by the process-wide registry.
std::string GetTransferSyntaxUID(TTransferSyntax transferSyntax);

// In-place clean-ups.

/// Removes every element of an odd group (items are not visited).
void RemovePrivateElements(TDicomDataset& dataset);
/// Removes every element whose status is not valid (items are not visited).
void RemoveInvalidElements(TDicomDataset& dataset);
/// Empties every integer or float element holding the single value 0, in
/// items too.
void ClearZeroValues(TDicomDataset& dataset);
/// Cuts text values longer than their VR's maximum (at a character boundary
/// in a dataset marked "ISO_IR 192"), items included, and appends one line
/// per cut value to `log`. VRs without a text maximum are left alone.
void TruncateOverlongStrings(TDicomDataset& dataset, std::string& log);
/// The last item of the sequence whose element `tag` holds `value` (exact,
/// case-sensitive), or nullptr.
TDicomDataset* FindSequenceItemByValue(TDataElement& sequence, std::uint32_t tag, std::string_view value);
/// Reorders the dataset by a display-field list of "tag path=position"
/// lines: positions 0 to 999 first (others are clamped into that range),
/// then the lines without a position, then the hidden ones (any other
/// text), which are freed when `hide` is true; elements the list does not
/// name come last. Callers pass an empty prefix. The dataset is left with
/// tag-ordered insertion off.
void OrderDatasetByFieldList(TDicomDataset& dataset, std::string_view prefix,
                             const std::vector<std::string>& fieldList, bool hide);

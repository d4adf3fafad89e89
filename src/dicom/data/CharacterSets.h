#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/dictionary/DicomDic.h"

class TDataElement;
class TDicomDataset;

/// Rows of the character-set table.
inline constexpr int kDicomCharsetCount = 18;

/// The DICOM defined terms of Specific Character Set (0008,0005) the server
/// knows, and, row by row, the ISO 2022 escape sequence that selects each, the
/// name iconv knows it by and a description for the administration pages.
extern const std::array<std::string_view, kDicomCharsetCount> DicomCharsetTerms;
extern const std::array<std::string_view, kDicomCharsetCount> DicomCharsetEscapes;
extern const std::array<std::string_view, kDicomCharsetCount> DicomCharsetIconvNames;
extern const std::array<std::string_view, kDicomCharsetCount> DicomCharsetDescriptions;

/// One character set of a dataset.
struct TDicomCharset {
  std::string IconvName;  ///< the name handed to iconv
  std::string Escape;     ///< the escape sequence selecting it; empty when not an ISO 2022 term
};

/// One entry per value of (0008,0005), in value order; entry 0 is in force
/// at the start of every value and of every line.
using TDicomCharsets = std::vector<TDicomCharset>;

/// The iconv name of a defined term (letter case ignored); a term not in the
/// table comes back unchanged.
std::string DicomCharsetToIconvName(std::string_view term);
/// The escape sequence of a defined term (letter case ignored); empty for a
/// term not in the table or without one.
std::string DicomCharsetToEscape(std::string_view term);
/// The defined term to write into (0008,0005) for an iconv name.
std::string IconvNameToDicomCharset(std::string_view iconvName);

/// The character sets an (0008,0005) element names; empty for nullptr or an
/// element without values. Values are read in any letter case and with "-",
/// "_" or a blank as separators ("iso-ir 100" is "ISO_IR 100").
TDicomCharsets BuildCharsetList(TDataElement* element);
/// As BuildCharsetList, but never empty: Latin-1 ("ISO-IR-100") stands in.
TDicomCharsets GetElementCharsets(TDataElement* element);
/// GetElementCharsets of the dataset's (0008,0005).
TDicomCharsets GetDatasetCharsets(const TDicomDataset& dataset);

/// Writes value `index` of (0008,0005) as the defined term of `iconvName`:
/// appends it when the element holds exactly `index` values, else replaces
/// value `index`. "ISO-IR-6" at index 0 changes nothing. Raises
/// EDicomDatasetException when the element is missing and `index` is not 0,
/// and EDicomException "Wrong dataset index for charset." or "Charset not
/// found." for an index beyond the values or an empty name.
void SetDatasetCharset(TDicomDataset& dataset, int index, std::string_view iconvName);

/// A raw value of a text VR (CS, LO, LT, PN, SH, ST, UT) as UTF-8; other VRs
/// come back unchanged. Several character sets are switched by the value's
/// escape sequences, each line starting again in entry 0. Bytes the chosen
/// set cannot decode become U+FFFD; a set iconv does not know is read as
/// Latin-1. `charsets` must not be empty.
std::string DecodeDicomString(std::string_view raw, TValueRep vr, const TDicomCharsets& charsets);
/// A UTF-8 value of LO, LT, PN, SH, ST or UT in entry 0's character set
/// (other VRs unchanged); a character the set cannot hold becomes "?".
/// `charsets` must not be empty.
std::string EncodeDicomString(std::string_view text, TValueRep vr, const TDicomCharsets& charsets);

/// Converts every LO, LT, PN, SH, ST and UT value of the dataset and its
/// items to UTF-8 and marks the dataset "ISO_IR 192". Returns at once for a
/// dataset already marked so. Logs one warning for a dataset that held
/// undecodable bytes or named a character set iconv does not know.
void ConvertDatasetToUTF8(TDicomDataset& dataset);
/// Converts a dataset marked "ISO_IR 192" into the character sets of
/// `target` (an (0008,0005) element). With nullptr or no values the
/// dataset loses its (0008,0005) when its text is plain ASCII, is converted
/// to Latin-1 and marked "ISO_IR 100" when Latin-1 holds it, and otherwise
/// stays UTF-8, marked so. Raises EDicomException "Charset not found." for
/// a dataset not marked "ISO_IR 192".
void ConvertDatasetFromUTF8(TDicomDataset& dataset, TDataElement* target);

/// Converts text between two character sets iconv knows. A name iconv cannot
/// open gives the text back unchanged. Into UTF-8 an undecodable byte becomes
/// U+FFFD; into any other set a character it cannot hold (or a byte that is
/// not UTF-8) becomes "?"; the conversion always goes on to the end.
std::string IconvConvert(std::string_view text, std::string_view from, std::string_view to);
/// True when iconv can open the conversion between the two names.
bool IconvCanConvert(std::string_view from, std::string_view to);

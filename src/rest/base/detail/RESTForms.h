#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dicom/dictionary/DicomDic.h"

class TBaseDataset;
class TRepDataItem;
class TDataElement;
class TDicomDataset;

/// The forms the JSON and XML codecs share: value texts, names, UTF-8
/// clean-up and the DICOM element classes. JSON strings are escaped by
/// platform::AppendJSONString, XML texts by platform::AppendXMLEscaped.
namespace restdetail {

/// True for a name XML accepts as element or attribute name (ASCII letters,
/// "_" or ":" first; then also digits, "-" and "."; non-ASCII bytes of a
/// valid UTF-8 sequence are taken as name characters).
bool IsXMLName(std::string_view name);

/// "dcm" and the lower-case tag digits without a leading "00"
/// ((0020,000D) gives "dcm20000d").
std::string DicomMemberName(std::uint32_t tag);
/// The tag of a member name "dcm" + six or eight hexadecimal digits; false
/// for any other name (a flattened sequence path among them).
bool MemberNameToTag(std::string_view name, std::uint32_t& tag);

/// How a DICOM element is written and read.
enum class TElementClass { Text, DateTime, Decimal, Integer, Sequence, Binary };
TElementClass ElementClass(const TDataElement& element);

/// The text of a date-time value by VR: DA "YYYY-MM-DD", TM "hh:nn:ss";
/// DT and AS "YYYY-MM-DD" without time part, "hh:nn:ss" without date part,
/// else "YYYY-MM-DD hh:nn:ss".
std::string DateTimeText(double value, TValueRep vr);
/// Reads "YYYY-MM-DD hh:nn:ss" (19 characters or more), "YYYY-MM-DD" (a
/// shorter text with "-") or "hh:nn:ss"; the empty text gives 0. Raises
/// ERESTComunicationException for a text that does not fit.
double ParseDateTimeText(std::string_view text);
/// The whole text as a 64-bit decimal integer (sign allowed), or raises
/// ERESTComunicationException.
std::int64_t ParseIntegerText(std::string_view text);
/// The whole text as a finite decimal number, or false.
bool TryParseNumber(std::string_view text, double& value);

/// Sets a row column from a body's text (the empty text clears it). A text
/// the column cannot hold as its kind (a date and time, a number) raises
/// ERESTComunicationException naming the member but not its value, which
/// the answer would otherwise carry back.
void SetColumnText(TRepDataItem& item, const std::string& text);

/// The refusal of a member's value that its element cannot read, naming
/// the member and what it should hold, never the value.
[[noreturn]] void RefuseMemberValue(std::string_view member, TElementClass kind);

/// True for the columns of password digests and salts ("passwd", "salt"):
/// answers carry them empty and bodies never set them.
inline bool IsSecretColumn(std::string_view name) { return name == "passwd" || name == "salt"; }

/// The item's text form: text and blob items are
/// viewed in place, any other kind is written into `scratch` first. The
/// view lives as long as the item and `scratch` stay unchanged.
std::string_view ItemText(const TRepDataItem& item, std::string& scratch);

/// The DICOM dataset stored in the row's "dicomdataset" blob (explicit VR
/// little endian); nullptr when the row has no such column.
std::unique_ptr<TDicomDataset> LoadDatasetColumn(const TBaseDataset& row);

/// The element of that tag in the dataset, or a new empty one of the class
/// the dictionary gives for it, added to the dataset; nullptr when the
/// dictionary gives UN or XS (or knows no such tag).
TDataElement* FindOrAddElement(TDicomDataset& dataset, std::uint32_t tag);

}  // namespace restdetail

#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class TImageDataElement;
class TDicomDataset;
class TStream;

/// The UID root of everything this server creates (new UIDs and the
/// implementation class UID). A site with a registered root of its own puts
/// it here; it ends with a point and stays short, so that new UIDs seldom
/// need cutting to 64 characters.
inline constexpr std::string_view kOrganisationUIDRoot = "2.25.81402519637451.";
/// The implementation class UID written into file meta information and
/// association requests: the root, then the build date and the version.
inline constexpr std::string_view kImplementationClassUID = "2.25.81402519637451.20210618.3.1.0";
/// The implementation version name that goes with it.
inline constexpr std::string_view kImplementationVersionName = "3.1.0";

static_assert(kOrganisationUIDRoot.back() == '.');
static_assert(kImplementationClassUID.starts_with(kOrganisationUIDRoot));
static_assert(kImplementationClassUID.size() <= 64);

/// Longest DICOM UID.
inline constexpr std::size_t kMaxUIDLength = 64;

/// A new UID: the root, the local date and time and decimal digits of a
/// digest of a fresh record ID; at most 64 characters. Any thread.
std::string NewDicomUID();
/// The root, then the first 16 bytes of `digest` as one decimal number: the
/// same digest always gives the same UID, of at most 59 characters.
std::string DigestUID(std::span<const std::uint8_t> digest);
/// A new 16-character identifier: the current day count as a
/// single-precision number in hexadecimal, then 8 characters of a fresh
/// record ID. Any thread.
std::string NewShortUniqueID();
/// A new identifier of 16 decimal digits (may begin with "0"). Any thread.
std::string NewNumericID();

/// Keys of the four image corners in the viewer annotation settings.
inline constexpr std::array<std::string_view, 4> AnnotationCorners = {"tl", "tr", "bl", "br"};

/// The database column of an attribute: "dcm" and its tag text, without a
/// leading "00" ((0010,0010) gives "dcm100010").
std::string TagToDBColumnName(std::uint32_t tag);
/// The database column of a tag path ("00400100_00400009" gives
/// "dcm400100_400009"; letter case kept). The result becomes an SQL
/// identifier, so every part must be eight hexadecimal digits; anything else
/// raises EDicomException.
std::string TagPathToDBColumnName(std::string_view path);
/// The tag path of a "dcm" column in lower case; the empty text for a
/// malformed one; any other name unchanged.
std::string DBColumnNameToTagPath(std::string_view columnName);

/// SHA-256 of the whole stream as 64 upper-case hexadecimal digits; the
/// stream is left at its end. Read errors pass on.
std::string GetStreamSHA256(TStream& stream);

/// Writes frame `frameIndex` of the dataset's pixel data to a file; false,
/// without touching the file system, when there is no such frame. File
/// errors raise.
bool SaveDatasetFrameToFile(TDicomDataset& dataset, const std::string& fileName, int frameIndex);
/// Writes frame `frameIndex` of a pixel data element to a file (replacing
/// it). File errors and a frame the element lacks raise.
bool SaveImageFrameToFile(TImageDataElement& pixelData, const std::string& fileName, int frameIndex);

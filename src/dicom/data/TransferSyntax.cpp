/*
 * Holds the table of known DICOM transfer syntaxes and answers questions about them by UID or by
 * enumeration value. The TTransferSyntaxList constructor copies each table row into an object of
 * its own. Every query then goes through one of the two Find overloads, a scan over the UIDs or a
 * direct index, and supplies its own default when Find returns nullptr. Capabilities start from
 * the table and can grow through the non-const GetItem, which has to happen before other threads
 * start reading.
 */
#include "dicom/data/TransferSyntax.h"

#include "dicom/data/detail/RegistryIndex.h"

namespace {

// No capability until one is added through AddCapability; such a row is still found by its UID and
// answers the other questions.
constexpr TTransferSyntaxCapabilities tcsNone = 0;
constexpr TTransferSyntaxCapabilities tcsDecode = CapabilityBit(tcCanDecode);
// Bits 0 and 1 together give the value 3.
constexpr TTransferSyntaxCapabilities tcsDecodeEncode =
    CapabilityBit(tcCanDecode) | CapabilityBit(tcCanEncode);

// One line of the table below. A new syntax needs its row at the same place as its enumerator,
// because Find by value uses the position alone and does not compare this field.
struct TTransferSyntaxRow {
  TTransferSyntax transferSyntax;
  const char* uid;
  const char* name;
  // Also true for the deflated syntaxes, where it is not the pixel data alone that is packed.
  bool compressed;
  bool littleEndian;
  bool lossless;
  // Starting set only; the object built from the row carries the set that changes later.
  TTransferSyntaxCapabilities capabilities;
};

// Registration order is enumeration order: look-ups by value index directly.
// The native syntaxes start decodable and encodable, the video syntaxes
// decodable; the codec registry adds what its codecs can do.
constexpr TTransferSyntaxRow kTransferSyntaxRows[] = {
    {TImplicitVRLittleEndian, "1.2.840.10008.1.2", "Implicit VR Little Endian", false, true, true,
     tcsDecodeEncode},
    {TExplicitVRLittleEndian, "1.2.840.10008.1.2.1", "Explicit VR Little Endian", false, true, true,
     tcsDecodeEncode},
    {TDeflatedExplicitVRLittleEndian, "1.2.840.10008.1.2.1.99", "Deflated Explicit VR Little Endian", true,
     true, true, tcsDecodeEncode},
    {TExplicitVRBigEndian, "1.2.840.10008.1.2.2", "Explicit VR Big Endian", false, false, true,
     tcsDecodeEncode},
    {TJPEGBaselineProcess1, "1.2.840.10008.1.2.4.50",
     "JPEG Baseline (Process 1): Default Transfer Syntax for Lossy JPEG 8 Bit Image Compression", true, true,
     false, tcsNone},
    {TJPEGExtendedProcess24, "1.2.840.10008.1.2.4.51",
     "JPEG Extended (Process 2 & 4): Default Transfer Syntax for Lossy JPEG 12 Bit Image Compression "
     "(Process 4 only)",
     true, true, false, tcsNone},
    {TJPEGExtendedProcess35, "1.2.840.10008.1.2.4.52", "JPEG Extended (Process 3 & 5) (Retired)", true, true,
     false, tcsNone},
    {TJPEGSpectralSelectionNonhierarchicalProcess68, "1.2.840.10008.1.2.4.53",
     "JPEG Spectral Selection, Nonhierarchical (Process 6 & 8) (Retired)", true, true, false, tcsNone},
    {TJPEGSpectralSelectionNonhierarchicalProcess, "1.2.840.10008.1.2.4.54",
     "JPEG Spectral Selection, Nonhierarchical (Process 7 & 9) (Retired)", true, true, false, tcsNone},
    {TJPEGFullProgressionNonhierarchicalProcess1012, "1.2.840.10008.1.2.4.55",
     "JPEG Full Progression, Nonhierarchical (Process 10 & 12) (Retired)", true, true, false, tcsNone},
    {JTPEGFullProgressionNonhierarchicalProcess1113, "1.2.840.10008.1.2.4.56",
     "JPEG Full Progression, Nonhierarchical (Process 11 & 13) (Retired)", true, true, false, tcsNone},
    {TJPEGLosslessNonhierarchicalProcess14, "1.2.840.10008.1.2.4.57",
     "JPEG Lossless, Nonhierarchical (Process 14)", true, true, true, tcsNone},
    {TJPEGLosslessNonhierarchicalProcess15, "1.2.840.10008.1.2.4.58",
     "JPEG Lossless, Nonhierarchical (Process 15) (Retired)", true, true, true, tcsNone},
    {TJPEGExtendedHierarchicalProcess1618, "1.2.840.10008.1.2.4.59",
     "JPEG Extended, Hierarchical (Process 16 & 18) (Retired)", true, true, false, tcsNone},
    {JTPEGExtendedHierarchicalProcess1719, "1.2.840.10008.1.2.4.60",
     "JPEG Extended, Hierarchical (Process 17 & 19) (Retired)", true, true, false, tcsNone},
    {TJPEGSpectralSelectionHierarchicalProcess2022, "1.2.840.10008.1.2.4.61",
     "JPEG Spectral Selection, Hierarchical (Process 20 & 22) (Retired)", true, true, false, tcsNone},
    {TJPEGSpectralSelectionHierarchicalProcess2123, "1.2.840.10008.1.2.4.62",
     "JPEG Spectral Selection, Hierarchical (Process 21 & 23) (Retired)", true, true, false, tcsNone},
    {TJPEGFullProgressionHierarchicalProcess2426, "1.2.840.10008.1.2.4.63",
     "JPEG Full Progression, Hierarchical (Process 24 & 26) (Retired)", true, true, false, tcsNone},
    {TJPEGFullProgressionHierarchicalProcess2527, "1.2.840.10008.1.2.4.64",
     "JPEG Full Progression, Hierarchical (Process 25 & 27) (Retired)", true, true, false, tcsNone},
    {TJPEGLosslessHierarchicalProcess28, "1.2.840.10008.1.2.4.65",
     "JPEG Lossless, Hierarchical (Process 28) (Retired)", true, true, true, tcsNone},
    {TJPEGLosslessHierarchicalProcess29, "1.2.840.10008.1.2.4.66",
     "JPEG Lossless, Hierarchical (Process 29) (Retired)", true, true, true, tcsNone},
    {TJPEGLosslessNonHierarchicalFirstOrderPredictionProcess14, "1.2.840.10008.1.2.4.70",
     "JPEG Lossless, Non-Hierarchical, First-Order Prediction (Process 14 [Selection Value 1]): Default "
     "Transfer Syntax for Lossless JPEG Image Compression",
     true, true, true, tcsNone},
    {TJPEGLSLosslessImageCompression, "1.2.840.10008.1.2.4.80", "JPEG-LS Lossless Image Compression", true,
     true, true, tcsNone},
    {TJPEGLSLossyImageCompression, "1.2.840.10008.1.2.4.81",
     "JPEG-LS Lossy (Near-Lossless)\tImage Compression", true, true, false, tcsNone},
    {TJPEG2000ImageCompressionLosslessOnly, "1.2.840.10008.1.2.4.90",
     "JPEG 2000 Image Compression (Lossless Only)", true, true, true, tcsNone},
    {TJPEG2000ImageCompression, "1.2.840.10008.1.2.4.91", "JPEG 2000 Image Compression", true, true, false,
     tcsNone},
    {TJPEG2000Part2MultiComponentImageCompressionLosslessOnly, "1.2.840.10008.1.2.4.92",
     "JPEG 2000 Part 2 Multi-component Image Compression (Lossless Only)", true, true, true, tcsNone},
    {TJPEG2000Part2MultiComponentImageCompression, "1.2.840.10008.1.2.4.93",
     "JPEG 2000 Part 2 Multi-component Image Compression", true, true, false, tcsNone},
    {TJPIPReferenced, "1.2.840.10008.1.2.4.94", "JPIP Referenced", false, true, true, tcsNone},
    {TJPIPReferencedDeflate, "1.2.840.10008.1.2.4.95", "JPIP Referenced Deflate", true, true, true, tcsNone},
    {TMPEG2MainProfileMainLevel, "1.2.840.10008.1.2.4.100", "MPEG2 Main Profile @ Main Level", true, true,
     false, tcsDecode},
    {TMPEG2MainProfileHighLevel, "1.2.840.10008.1.2.4.101", "MPEG2 Main Profile @ High Level", true, true,
     false, tcsDecode},
    {TMPEG4AVCH264HighProfile, "1.2.840.10008.1.2.4.102", "MPEG-4 AVC/H.264 High Profile / Level 4.1", true,
     true, false, tcsDecode},
    {TMPEG4AVCH264BDCompatibleHighProfile, "1.2.840.10008.1.2.4.103",
     "MPEG-4 AVC/H.264 BD-compatible High Profile / Level 4.1", true, true, false, tcsDecode},
    {TMPEG4AVCH264HighProfile42, "1.2.840.10008.1.2.4.104", "MPEG-4 AVC/H.264 High Profile / Level 4.2", true,
     true, false, tcsDecode},
    {TMPEG4AVCH264HighProfile423D, "1.2.840.10008.1.2.4.105", "MPEG-4 AVC/H.264 High Profile / Level 4.2 3D",
     true, true, false, tcsDecode},
    {TMPEG4AVCH264StereoHighProfile42, "1.2.840.10008.1.2.4.106",
     "MPEG-4 AVC/H.264 Stereo High Profile / Level 4.2", true, true, false, tcsDecode},
    {THEVCH265MainProfile51, "1.2.840.10008.1.2.4.107", "HEVC/H.265 Main Profile / Level 5.1", true, true,
     false, tcsDecode},
    {THEVCH265Main10Profile51, "1.2.840.10008.1.2.4.108", "HEVC/H.265 Main 10 Profile / Level 5.1", true,
     true, false, tcsDecode},
    {TRLELossless, "1.2.840.10008.1.2.5", "RLE Lossless", true, true, true, tcsNone},
    {TRFC2557MIMEEncapsulation, "1.2.840.10008.1.2.6.1", "RFC 2557 MIME encapsulation", false, true, true,
     tcsNone},
    {TXMLEncoding, "1.2.840.10008.1.2.6.2", "XML Encoding", false, true, true, tcsNone},
    {TSiemensGZip, "2.16.840.1.113669.0.1.0", "Siemens gzip (proprietary)", true, true, true, tcsNone},
};

// GetUID returns a reference, so its empty answer needs a string that outlives the call.
const std::string kEmptyText;

}  // namespace

// The parameters run in a different order from the members, and both the two strings and the three
// flags are neighbours of equal type. Swapped arguments would therefore compile without an error.
TTransferSyntaxObject::TTransferSyntaxObject(std::string uid, std::string name,
                                             TTransferSyntax transferSyntax, bool compressed,
                                             bool littleEndian, bool lossless,
                                             TTransferSyntaxCapabilities capabilities)
    : Compressed(compressed),
      LittleEndian(littleEndian),
      Lossless(lossless),
      Name(std::move(name)),
      Capabilities(capabilities),
      UID(std::move(uid)),
      TransferSyntax(transferSyntax) {}

// Fills the list in table order, which makes the position of an object its enumeration value minus
// one. Each object is allocated separately, so its address does not depend on the vector's
// storage.
TTransferSyntaxList::TTransferSyntaxList() {
  items_.reserve(std::size(kTransferSyntaxRows));
  for (const auto& row : kTransferSyntaxRows) {
    items_.push_back(std::make_unique<TTransferSyntaxObject>(row.uid, row.name, row.transferSyntax,
                                                             row.compressed, row.littleEndian, row.lossless,
                                                             row.capabilities));
  }
}

// References handed out by GetUID and GetItem end with the list.
TTransferSyntaxList::~TTransferSyntaxList() = default;

// A linear scan comparing whole texts, so "1.2.840.10008.1.2" does not match the longer UIDs that
// begin with it. A UID still carrying its padding byte from a DICOM file is not found; callers
// have to strip it first.
const TTransferSyntaxObject* TTransferSyntaxList::Find(std::string_view uid) const noexcept {
  // No table row has an empty UID, so this only saves the scan.
  if (uid.empty()) return nullptr;
  for (const auto& item : items_) {
    if (item->UID == uid) return item.get();
  }
  return nullptr;
}

// Constant-time counterpart of the UID scan; it depends on the list keeping enumeration order
// without gaps.
const TTransferSyntaxObject* TTransferSyntaxList::Find(TTransferSyntax ts) const noexcept {
  // TExplicitVRLittleEndian is 2 and gives index 1. For TUnkownTS the unsigned subtraction wraps
  // to a huge number, which is harmless because the index is used only after the range test.
  const auto index = static_cast<std::size_t>(ts) - 1;
  // TPrivateUnableToHandleTS is 44 and gives index 43, equal to the number of rows, so it is
  // refused like any larger value. An enumerator added before it without a row would break this.
  if (ts <= TUnkownTS || index >= items_.size()) return nullptr;
  return items_[index].get();
}

// Unregistered UIDs count as compressed, so a false answer also proves that the UID is registered.
bool TTransferSyntaxList::IsCompressedUID(std::string_view uid) const noexcept {
  const auto* item = Find(uid);
  return item ? item->Compressed : true;
}

// False does not mean a native syntax: the rows for TJPIPReferenced, TRFC2557MIMEEncapsulation and
// TXMLEncoding are uncompressed as well.
bool TTransferSyntaxList::IsCompressed(TTransferSyntax ts) const noexcept {
  const auto* item = Find(ts);
  return item ? item->Compressed : true;
}

// Here the default is false, so a true answer proves that the UID is registered.
bool TTransferSyntaxList::IsLosslessUID(std::string_view uid) const noexcept {
  const auto* item = Find(uid);
  return item ? item->Lossless : false;
}

// Tells what the syntax guarantees, not what one image holds: TJPEG2000ImageCompression answers
// false although its streams may be coded losslessly.
bool TTransferSyntaxList::IsLossless(TTransferSyntax ts) const noexcept {
  const auto* item = Find(ts);
  return item ? item->Lossless : false;
}

bool TTransferSyntaxList::IsLittleEndianUID(std::string_view uid) const noexcept {
  const auto* item = Find(uid);
  return item ? item->LittleEndian : true;
}

// TExplicitVRBigEndian is the only row that answers false; unregistered values answer true.
bool TTransferSyntaxList::IsLittleEndian(TTransferSyntax ts) const noexcept {
  const auto* item = Find(ts);
  return item ? item->LittleEndian : true;
}

// The null test has to come first, as Find returns nullptr for an unregistered UID.
bool TTransferSyntaxList::CanDecodeUID(std::string_view uid) const noexcept {
  const auto* item = Find(uid);
  return item && (item->Capabilities & CapabilityBit(tcCanDecode));
}

// Reads the current set, so the answer for a row that starts with tcsNone turns true once the
// capability is added.
bool TTransferSyntaxList::CanDecode(TTransferSyntax ts) const noexcept {
  const auto* item = Find(ts);
  return item && (item->Capabilities & CapabilityBit(tcCanDecode));
}

// Tests bit 1. A video row starts with the value 1, and 1 & 2 is 0, so it is decodable but not
// encodable at first.
bool TTransferSyntaxList::CanEncodeUID(std::string_view uid) const noexcept {
  const auto* item = Find(uid);
  return item && (item->Capabilities & CapabilityBit(tcCanEncode));
}

bool TTransferSyntaxList::CanEncode(TTransferSyntax ts) const noexcept {
  const auto* item = Find(ts);
  return item && (item->Capabilities & CapabilityBit(tcCanEncode));
}

// Find gives nullptr both for an empty text and for an unknown UID; the test up front keeps the
// two cases apart.
TTransferSyntax TTransferSyntaxList::GetTransferSyntax(std::string_view uid) const noexcept {
  if (uid.empty()) return TUnkownTS;
  const auto* item = Find(uid);
  // The unknown UID itself is lost here: GetUID of TPrivateUnableToHandleTS gives an empty text,
  // so a caller that needs the original has to keep it.
  return item ? item->TransferSyntax : TPrivateUnableToHandleTS;
}

// Returns a reference into the registry, without a copy; it stays valid as long as the list does.
const std::string& TTransferSyntaxList::GetUID(TTransferSyntax ts) const noexcept {
  const auto* item = Find(ts);
  return item ? item->UID : kEmptyText;
}

// The index is zero-based, unlike the enumeration: GetItem(0) is TImplicitVRLittleEndian, whose
// value is 1. The access below the test relies on RaiseIndexError not returning.
const TTransferSyntaxObject& TTransferSyntaxList::GetItem(std::size_t index) const {
  if (index >= items_.size()) registry::detail::RaiseIndexError(index, items_.size());
  return *items_[index];
}

// The way to AddCapability, open only to a holder of a non-const list; TransferSyntaxes() hands
// out a const one. Changing UID or TransferSyntax through this reference would make the look-ups
// disagree with each other.
TTransferSyntaxObject& TTransferSyntaxList::GetItem(std::size_t index) {
  if (index >= items_.size()) registry::detail::RaiseIndexError(index, items_.size());
  return *items_[index];
}

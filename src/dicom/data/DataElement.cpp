/*
 * Supplies the base behaviour of dataset elements: header sizes, header and tag reading, a guess
 * at the coding of a bare dataset, and default accessors that raise. The public stream methods
 * wrap a TStream in a TReader or TWriter and pass control to the virtual LoadValue or SaveValue,
 * which a subclass overrides. Reading ends with SyncStream and writing with Flush, so the caller
 * can go on with the same stream. Subclasses write through WriteHeaderAndBytes or WriteHeader,
 * which also record the length in the element's own header.
 */
#include "dicom/data/DataElement.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "dicom/data/DicomDataset.h"
#include "dicom/data/detail/DicomIO.h"

bool IsShortFormVR(TValueRep vr) {
  switch (vr) {
    case VR_AE:
    case VR_AS:
    case VR_AT:
    case VR_CS:
    case VR_DA:
    case VR_DS:
    case VR_DT:
    case VR_FL:
    case VR_FD:
    case VR_IS:
    case VR_LO:
    case VR_LT:
    case VR_PN:
    case VR_SH:
    case VR_SL:
    case VR_SS:
    case VR_ST:
    case VR_TM:
    case VR_UI:
    case VR_UL:
    case VR_US:
      return true;
    default:
      return false;
  }
}

namespace dicomio {

void* AllocateBulk(std::size_t size) {
  // Size and alignment are both whole 2 MiB pages, so 5 MiB is rounded up to 6 MiB. Rounding also
  // meets the rule of aligned_alloc that the size be a multiple of the alignment.
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* block = std::aligned_alloc(kHugePage, rounded);
  if (!block) throw std::bad_alloc();
  madvise(block, rounded, MADV_HUGEPAGE);  // a hint; ignored where unsupported
  return block;
}

// Memory from aligned_alloc goes back through plain free, which needs no size.
void FreeBulk(void* block, std::size_t) noexcept { std::free(block); }

bool IsCompressedSyntax(TTransferSyntax ts) { return TransferSyntaxes().IsCompressed(ts); }
}  // namespace dicomio

TDataElementHeader::TDataElementHeader(TStream& stream, bool bigEndian, bool explicitVR) {
  dicomio::TReader reader(stream);
  *this = dicomio::ReadHeader(reader, bigEndian, explicitVR);
  reader.SyncStream();
}

void TDataElementHeader::SaveToStream(TStream& stream, bool bigEndian, bool explicitVR) const {
  dicomio::TWriter writer(stream);
  dicomio::WriteHeader(writer, *this, bigEndian, explicitVR);
  writer.Flush();
}

// Explicit long form takes 4 bytes of tag, 2 of VR, 2 reserved and 4 of length, 12 in all. Short
// form has a 2-byte length and no reserved bytes, and implicit form has a 4-byte length and no VR,
// so both take 8. The long-form cases must stay in step with IsShortFormVR.
std::uint32_t TDataElementHeader::GetHeaderLength(bool explicitVR) const {
  if (!explicitVR) return 8;
  switch (ValueRep) {
    case VR_OB:
    case VR_OD:
    case VR_OF:
    case VR_OL:
    case VR_OW:
    case VR_SQ:
    case VR_UC:
    case VR_UN:
    case VR_UR:
    case VR_UT:
      return 12;
    default:
      return 8;
  }
}

std::uint32_t ReadTag(TStream& stream, bool bigEndian) {
  std::uint16_t words[2];
  stream.ReadBuffer(words, 4);
  if (bigEndian) {
    words[0] = __builtin_bswap16(words[0]);
    words[1] = __builtin_bswap16(words[1]);
  }
  // The cast comes before the shift because a 16-bit word would be promoted to signed int, which a
  // group of 0x8000 or above would overflow. Group 0x7FE0 and element 0x0010 give 0x7FE00010.
  return static_cast<std::uint32_t>(words[0]) << 16 | words[1];
}

TTransferSyntax DetectTransferSyntax(TStream& stream) {
  dicomio::TReader reader(stream);
  const std::int64_t start = reader.Position();
  // Comparing as 64-bit signed keeps an undefined length at 4294967295 instead of turning it into
  // -1, which would pass as smaller than the bytes left.
  auto fits = [&](const TDataElementHeader& h) {
    return !h.ReadError && static_cast<std::int64_t>(h.Length) < reader.Left();
  };
  TTransferSyntax result = TUnkownTS;
  TDataElementHeader h = dicomio::ReadHeader(reader, false, true);
  if (fits(h)) {
    result = TExplicitVRLittleEndian;
  } else {
    reader.Seek(start);
    h = dicomio::ReadHeader(reader, true, true);
    if (fits(h)) {
      result = TExplicitVRBigEndian;
    } else {
      // Implicit VR is tried last because its header holds no VR that could rule out a wrong
      // guess. An undefined length is accepted here too, as a dataset may open with a sequence.
      reader.Seek(start);
      h = dicomio::ReadHeader(reader, false, false);
      if (fits(h) || (!h.ReadError && h.Length == kUndefinedLength)) result = TImplicitVRLittleEndian;
    }
  }
  reader.Seek(start);
  reader.SyncStream();
  return result;
}

TDataElement::~TDataElement() = default;

void TDataElement::AbstractError() { throw EDicomDatasetException("Abstract error"); }
void TDataElement::IndexError() { throw EDicomDatasetException("Index out of range."); }

// AbstractError never returns, so these defaults need no return value even where one is declared.
TMemoryStream& TDataElement::GetStream(int) { AbstractError(); }
double TDataElement::GetDateTime(int) { AbstractError(); }
TDicomDataset& TDataElement::GetItem(int) { AbstractError(); }
double TDataElement::GetFloat(int) { AbstractError(); }
std::int64_t TDataElement::GetInteger(int) { AbstractError(); }
std::string TDataElement::GetString(int) { AbstractError(); }
TFrame TDataElement::GetFrame(int) { AbstractError(); }
void TDataElement::SetStream(int, TStream&) { AbstractError(); }
void TDataElement::SetDateTime(int, double) { AbstractError(); }
void TDataElement::SetItem(int, TDicomDataset&) { AbstractError(); }
void TDataElement::SetFloat(int, double) { AbstractError(); }
void TDataElement::SetInteger(int, std::int64_t) { AbstractError(); }
void TDataElement::SetString(int, std::string_view) { AbstractError(); }
void TDataElement::SetFrame(int, std::span<const std::uint8_t>) { AbstractError(); }
int TDataElement::AddString(std::string_view) { AbstractError(); }
int TDataElement::AddInteger(std::int64_t) { AbstractError(); }
int TDataElement::AddFloat(double) { AbstractError(); }
int TDataElement::AddDateTime(double) { AbstractError(); }
int TDataElement::AddStream(TStream&) { AbstractError(); }
int TDataElement::TakeStream(std::unique_ptr<TMemoryStream>) { AbstractError(); }
int TDataElement::AddFrame(std::span<const std::uint8_t>) { AbstractError(); }
int TDataElement::AddItem(std::unique_ptr<TDicomDataset>) { AbstractError(); }
void TDataElement::DeleteItem(int) { AbstractError(); }
void TDataElement::SkipValue(TStream&, TTransferSyntax, const TDataElementHeader&) { AbstractError(); }
std::int64_t TDataElement::GetValueLength(bool, TTransferSyntax) { AbstractError(); }
int TDataElement::GetValueCount() const { AbstractError(); }
void TDataElement::Assign(TDataElement&, TMergeMode) { AbstractError(); }
std::unique_ptr<TDataElement> TDataElement::Clone() { AbstractError(); }
void TDataElement::Clear() { AbstractError(); }
void TDataElement::LoadValue(dicomio::TReader&, TTransferSyntax) { AbstractError(); }
void TDataElement::SaveValue(dicomio::TWriter&, TTransferSyntax) { AbstractError(); }

void TDataElement::LoadFromStream(TStream& stream, TTransferSyntax ts) {
  dicomio::TReader reader(stream);
  LoadValue(reader, ts);
  reader.SyncStream();
}

void TDataElement::SaveToStream(TStream& stream, TTransferSyntax ts) {
  dicomio::TWriter writer(stream);
  SaveValue(writer, ts);
  writer.Flush();
}

// Saving changes the element: the length written stays in header_, which is why the save methods
// are not const.
void TDataElement::WriteHeader(dicomio::TWriter& writer, TTransferSyntax ts, std::uint32_t length) {
  header_.Length = length;
  dicomio::WriteHeader(writer, header_, IsBigEndianSyntax(ts), IsExplicitVRSyntax(ts));
}

void TDataElement::WriteHeaderAndBytes(dicomio::TWriter& writer, TTransferSyntax ts, std::string_view bytes,
                                       char pad) {
  const bool odd = bytes.size() % 2 != 0;
  // Counted in 64 bits so that adding the pad byte cannot wrap. Five bytes are written as six, and
  // 0xFFFFFFFE is the largest length allowed because 0xFFFFFFFF means undefined. The check
  // precedes the header, so a value that is too long leaves nothing written.
  const std::uint64_t length = bytes.size() + (odd ? 1 : 0);
  if (length > 0xFFFFFFFEu) {
    throw EDicomException("Value of element " + DictionaryKeyText(GetTag()) + " is too long.");
  }
  WriteHeader(writer, ts, static_cast<std::uint32_t>(length));
  writer.Write(bytes);
  if (odd) writer.Write(&pad, 1);
}

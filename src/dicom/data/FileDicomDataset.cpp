/*
 * Reads and writes datasets in the DICOM file format and keeps lists of owned datasets. On
 * loading, ParseMetaHeader takes the UIDs and the transfer syntax from group 0002 and notes where
 * the dataset begins; LoadFileFromStream then reads the dataset in that syntax, or in one detected
 * from the bytes if none was recognised. On saving, WriteMetaHeader works from the UID and syntax
 * fields of the object, not from the dataset's own elements. Gaps in the meta information set a
 * status while reading, but raise an exception while writing.
 */
#include "dicom/data/FileDicomDataset.h"

#include <algorithm>

#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"

namespace {

// Preamble and magic take 128 + 4 = 132 bytes, so a stream read from position 0 that passes this
// check holds enough for both fixed-size reads.
constexpr std::int64_t kMinimumFileSize = 140;
constexpr std::string_view kMagic = "DICM";
// A UID is at most 64 characters; a longer "UID" is quoted only that far
// in a status text, which ends up in log lines.
constexpr std::size_t kQuotedUIDLength = 64;

// Answers false and leaves `text` alone when the element is missing or has no value. A value that
// is an empty string still answers true, which is why the UID checks also test for empty text.
bool FirstText(const TDicomDataset& dataset, std::uint32_t tag, std::string& text) {
  TDataElement* element = dataset.FindElement(tag);
  if (!element || element->GetValueCount() == 0) return false;
  text = element->GetString(0);
  return true;
}

// On false `value` keeps what the caller put there, so a caller can preset a default and ignore
// the answer.
bool FirstInteger(const TDicomDataset& dataset, std::uint32_t tag, std::int64_t& value) {
  TDataElement* element = dataset.FindElement(tag);
  if (!element || element->GetValueCount() == 0) return false;
  try {
    value = element->GetInteger(0);
  } catch (const EDicomException&) {
    return false;
  }
  return true;
}

bool IsMagic(const std::string& magic) { return platform::SameTextAscii(magic, kMagic); }

// Replaces only the first value, or adds one to an element without values. A dataset that lacks
// the element is left as it is.
void SetUIDValue(TDicomDataset& dataset, std::uint32_t tag, std::string_view uid) {
  TDataElement* element = dataset.FindElement(tag);
  if (!element) return;
  if (element->GetValueCount() > 0) {
    element->SetString(0, uid);
  } else {
    element->AddString(uid);
  }
}

}  // namespace

TFileDicomDataset::TFileDicomDataset() = default;
TFileDicomDataset::~TFileDicomDataset() = default;

bool TFileDicomDataset::ReadMetaHeader(TStream& stream) {
  sopClassUID_.clear();
  transferSyntax_ = TUnkownTS;
  return ParseMetaHeader(stream);
}

// The answer depends on the transfer syntax alone: a missing instance or class UID sets a status
// but can still give true. A stream that is too short gives false without setting a status.
bool TFileDicomDataset::ParseMetaHeader(TStream& stream) {
  // Cleared before the size check, so that an early return cannot make LoadFileFromStream use the
  // dataset start of an earlier read.
  metaRead_ = false;
  if (stream.GetSize() < kMinimumFileSize) return false;
  bool result = true;
  // In a file without the magic, preamble_ and magic_ end up holding its first 132 bytes, which
  // are then read again as elements.
  stream.ReadBuffer(preamble_.data(), preamble_.size());
  char magic[4];
  stream.ReadBuffer(magic, sizeof magic);
  magic_.assign(magic, sizeof magic);
  // Without the magic the file begins with its meta information or with
  // its dataset.
  if (!IsMagic(magic_)) stream.SetPosition(0);

  TDicomDataset meta;
  // The meta information is explicit VR little endian whatever syntax the dataset itself uses.
  meta.ReadElements(stream, TExplicitVRLittleEndian, false, 0x0002);
  metaRead_ = meta.GetCount() > 0;
  datasetStart_ = stream.GetPosition();

  std::string text;
  if (FirstText(meta, tags::TransferSyntaxUID, text)) {
    transferSyntaxUID_ = text;
    transferSyntax_ = TransferSyntaxes().GetTransferSyntax(text);
    if (transferSyntax_ == TUnkownTS) {
      SetStatus(kMetaIncomplete, "Unknown transfer syntax found in meta header.");
      result = false;
    } else if (transferSyntax_ == TPrivateUnableToHandleTS) {
      // Shares its number with kPixelDataTooSmall. One load cannot set both, because the pixel
      // data check runs only after a detection, and a private syntax does not start one.
      SetStatus(kMetaPrivateTransferSyntax,
                "Private transfer syntax found in meta header: " + text.substr(0, kQuotedUIDLength));
      result = false;
    }
  } else {
    SetStatus(kMetaNoTransferSyntax, "Transfer syntax not found in meta header.");
    result = false;
  }
  if (FirstText(meta, tags::MediaStorageSOPInstanceUID, text) && !text.empty()) {
    sopInstanceUID_ = text;
  } else {
    SetStatus(kMetaIncomplete, "Media storage sop instance uid not found in meta header.");
  }
  if (FirstText(meta, tags::MediaStorageSOPClassUID, text) && !text.empty()) {
    sopClassUID_ = text;
  } else {
    SetStatus(kMetaIncomplete, "Media storage sop class not found in meta header.");
  }
  return result;
}

void TFileDicomDataset::LoadFileFromStream(TStream& stream, bool lazy) {
  // A reused object must not carry the syntax of the previous file into a
  // file without meta information.
  sopClassUID_.clear();
  sopInstanceUID_.clear();
  transferSyntax_ = TUnkownTS;
  transferSyntaxUID_.clear();

  const bool found = ParseMetaHeader(stream);
  bool detected = false;
  // A private syntax also makes `found` false, but transferSyntax_ is then
  // TPrivateUnableToHandleTS, so no detection takes place and the dataset is read under that
  // value.
  if (!found && transferSyntax_ == TUnkownTS) {
    SetStatus(kMetaIncomplete, "No meta header fount.");
    // Meta information without a usable syntax still tells where the
    // dataset begins; the preamble is no dataset.
    if (metaRead_) {
      stream.SetPosition(datasetStart_);
    } else if (stream.GetSize() >= 8) {
      stream.SetPosition(0);
    }
    transferSyntax_ = DetectTransferSyntax(stream);
    detected = true;
    // ErrorText() in front keeps the earlier message in the new one. The load below still goes
    // ahead, with TUnkownTS.
    if (transferSyntax_ == TUnkownTS)
      SetStatus(kNoTransferSyntax, ErrorText() + "Failed to find Transfer Syntax.");
  }
  LoadFromStream(stream, transferSyntax_, lazy);
  // A detected syntax is no statement by the file, so the amount of pixel data is compared with
  // the image attributes afterwards.
  if (detected) CheckPixelDataSize();
}

// Compares the stored size with rows x columns x samples x bits / 8 x frames. For example, 512 x
// 512 with 1 sample of 16 bits and 1 frame needs 524288 bytes; a first value of 200000 bytes sets
// the status. Larger data, such as padded data, pass. Without rows, columns or bits allocated
// there is nothing to compare.
void TFileDicomDataset::CheckPixelDataSize() {
  TDataElement* pixelData = FindElement(tags::PixelData);
  if (!pixelData || pixelData->GetValueCount() == 0) return;
  std::int64_t rows = 0, columns = 0, bitsAllocated = 0, samples = 1, frames = 1;
  if (!FirstInteger(*this, 0x00280010, rows) || !FirstInteger(*this, 0x00280011, columns) ||
      !FirstInteger(*this, 0x00280100, bitsAllocated)) {
    return;
  }
  // The answers are ignored: without these elements the presets of one sample and one frame stand.
  FirstInteger(*this, 0x00280002, samples);
  FirstInteger(*this, 0x00280008, frames);
  std::int64_t size = 0;
  // Only the first value is measured, and the way to its size depends on the element's class;
  // other classes are not checked.
  if (auto* image = dynamic_cast<TImageDataElement*>(pixelData)) {
    size = image->GetValueSize(0);
  } else if (auto* binary = dynamic_cast<TBinaryDataElement*>(pixelData)) {
    size = binary->GetStream(0).GetSize();
  } else {
    return;
  }
  // In floating point: the factors come from the file and may be absurd.
  const double expected = static_cast<double>(rows) * static_cast<double>(columns) *
                          static_cast<double>(samples) * static_cast<double>(bitsAllocated) / 8.0 *
                          static_cast<double>(frames);
  if (static_cast<double>(size) < expected) {
    SetStatus(kPixelDataTooSmall,
              ErrorText() + "Pixel data size ist too small. May be containes compressed data.");
  }
}

// The caller's syntax is taken as given: there is no detection and no pixel data check on this
// path.
void TFileDicomDataset::LoadDatasetFromStream(TStream& stream, std::string_view sopClassUID,
                                              std::string_view sopInstanceUID, TTransferSyntax transferSyntax,
                                              bool lazy) {
  sopClassUID_ = sopClassUID;
  sopInstanceUID_ = sopInstanceUID;
  transferSyntax_ = transferSyntax;
  LoadFromStream(stream, transferSyntax, lazy);
}

void TFileDicomDataset::SaveFileToStream(TStream& stream) {
  // A preamble read from another file is not carried over; the file is written with 128 zero
  // bytes.
  preamble_.fill(0);
  magic_ = kMagic;
  stream.WriteBuffer(preamble_.data(), preamble_.size());
  stream.WriteBuffer(magic_);
  WriteMetaHeader(stream);
  SaveToStream(stream, transferSyntax_, false);
}

void TFileDicomDataset::SaveFileToStreamAs(TStream& stream, std::string_view sopClassUID,
                                           std::string_view sopInstanceUID, TTransferSyntax transferSyntax) {
  // The three values stay in the object after the save, so a later SaveFileToStream uses them
  // again.
  sopClassUID_ = sopClassUID;
  sopInstanceUID_ = sopInstanceUID;
  transferSyntax_ = transferSyntax;
  SaveFileToStream(stream);
}

void TFileDicomDataset::SaveDatasetToStream(TStream& stream, TTransferSyntax transferSyntax,
                                            bool leaveOutSkipped) {
  // Kept as well, so it also decides the syntax of a later SaveFileToStream.
  transferSyntax_ = transferSyntax;
  SaveToStream(stream, transferSyntax, leaveOutSkipped);
}

void TFileDicomDataset::WriteMetaHeader(TStream& stream) {
  std::string transferSyntaxUID = TransferSyntaxes().GetUID(transferSyntax_);
  // A syntax the registry does not know was read as explicit VR little
  // endian and is written back so, under the UID it came with.
  if (transferSyntaxUID.empty() && transferSyntax_ == TPrivateUnableToHandleTS)
    transferSyntaxUID = transferSyntaxUID_;
  // Tested before the first meta element is built, so no partial meta information gets into the
  // stream.
  if (sopClassUID_.empty() || sopInstanceUID_.empty() || transferSyntaxUID.empty()) {
    throw EDicomDatasetException("Inadequate information for meta header.");
  }
  TDicomDataset meta;
  // The reference to the element just added lets each line below fill in its value at once.
  auto add = [&meta](std::uint32_t tag) -> TDataElement& { return meta.AddElement(CreateDataElement(tag)); };
  add(tags::FileMetaInformationGroupLength).AddInteger(0);
  // The length is given explicitly because the first byte is zero and would end a plain C string.
  TMemoryStream version(std::string_view("\x00\x01", 2));
  add(tags::FileMetaInformationVersion).AddStream(version);
  add(tags::MediaStorageSOPClassUID).AddString(sopClassUID_);
  add(tags::MediaStorageSOPInstanceUID).AddString(sopInstanceUID_);
  add(tags::TransferSyntaxUID).AddString(transferSyntaxUID);
  add(tags::ImplementationClassUID).AddString(kImplementationClassUID);
  add(tags::ImplementationVersionName).AddString(kImplementationVersionName);
  meta.SaveToStream(stream, TExplicitVRLittleEndian);
}

void TFileDicomDataset::LoadLazyElements(TStream& stream, TTransferSyntax ts) {
  // Any other position is taken to mean that the caller has already moved the stream to where the
  // elements are to be read.
  if (stream.GetPosition() == 0) {
    // Only to move the stream to the dataset's first byte (a deflated
    // dataset is inflated from there); this dataset's fields and status
    // stay as the first read left them.
    TFileDicomDataset scratch;
    scratch.ParseMetaHeader(stream);
  }
  TDicomDataset::LoadLazyElements(stream, ts);
}

void TFileDicomDataset::SetSOPInstanceUID(std::string_view uid) {
  // The comparison is with the stored field, not with the element in the dataset.
  if (uid == sopInstanceUID_) return;
  sopInstanceUID_ = uid;
  SetUIDValue(*this, tags::SOPInstanceUID, uid);
}

void TFileDicomDataset::SetSOPClassUID(std::string_view uid) {
  if (uid == sopClassUID_) return;
  sopClassUID_ = uid;
  SetUIDValue(*this, tags::SOPClassUID, uid);
}

// ---------------------------------------------------------------------------

TDatasetList::TDatasetList() = default;
TDatasetList::~TDatasetList() = default;

int TDatasetList::Add(std::unique_ptr<TDicomDataset> dataset) {
  items_.push_back(std::move(dataset));
  return GetCount() - 1;
}

// The list keeps ownership. The reference stays good while other datasets are added, because the
// deque holds pointers and the dataset itself does not move.
TDicomDataset& TDatasetList::GetItem(int index) const {
  if (index < 0 || index >= GetCount()) throw EDicomDatasetException("Index out of range.");
  return *items_[static_cast<std::size_t>(index)];
}

std::unique_ptr<TDicomDataset> TDatasetList::Extract(int index) {
  if (index < 0 || index >= GetCount()) throw EDicomDatasetException("Index out of range.");
  // Moved out before the erase, which would otherwise destroy the dataset with its entry. Later
  // entries move down by one: after Extract(0) the former index 1 is index 0.
  std::unique_ptr<TDicomDataset> dataset = std::move(items_[static_cast<std::size_t>(index)]);
  items_.erase(items_.begin() + index);
  return dataset;
}

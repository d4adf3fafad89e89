/*
 * Reads, inflates, detects and writes a list of DICOM data elements. Reading goes through
 * ReadLoop, which takes a header, settles its VR, lets MakeReadElement choose a class, loads the
 * value and folds the element's status into that of the dataset. A lazy read records header
 * positions in skipData_ instead, and LoadLazyElements later goes back to them in the same or
 * equal stream. Writing first fills the group lengths, because they precede the elements they
 * measure, and then saves in tag order. The deflated syntax goes through a temporary stream in
 * both directions.
 */
#include "dicom/data/DicomDataset.h"

#include <algorithm>
#include <unordered_map>

#include "dicom/data/detail/DicomIO.h"
#include "dicom/dictionary/Tags.h"
#include "host/HugeStream.h"

namespace {

// Looks at the low half for 3000 and accepts the whole group range, so 0x60023000 gives group
// 0x6002 and matches, while 0x60020010 does not.
bool IsOverlayData(std::uint32_t tag) {
  const std::uint32_t group = tag >> 16;
  return group >= 0x6000 && group <= 0x60FF && (tag & 0xFFFF) == 0x3000;
}

// Native Pixel Data and Overlay Data read in implicit VR are OW, as that
// syntax defines them (the dictionary's OB would label 16-bit pixels as
// bytes once the object is written in explicit VR); other elements keep
// the dictionary's VR.
TValueRep ImplicitBulkVR(const TDataElementHeader& header) {
  if (header.Tag == tags::PixelData || IsOverlayData(header.Tag)) return VR_OW;
  return header.ValueRep;
}

// Tags whose XS resolves by Pixel Representation (0028,0103).
bool IsSignedByPixelRepresentation(std::uint32_t tag) {
  switch (tag) {
    case 0x00280104:
    case 0x00280105:
    case 0x00280106:
    case 0x00280107:
    case 0x00280108:
    case 0x00280109:
    case 0x00280110:
    case 0x00280111:
    case 0x00280120:
      return true;
    default:
      return false;
  }
}

// The class is tested as well as the number, because an element numbered 0 can arrive with another
// VR and then be held by a class other than the integer one. FillGroupLengths writes integers into
// what passes here.
bool IsGroupLength(TDataElement& element) {
  return element.GetElementNumber() == 0 && dynamic_cast<TIntegerDataElement*>(&element) != nullptr;
}

}  // namespace

namespace dicomio {
// Tries explicit little endian, explicit big endian and implicit little endian on the first
// header, and takes the first reading whose length fits the remaining bytes. The reader is back at
// its starting position on return, and TUnkownTS means that none fitted.
TTransferSyntax DetectSyntax(TReader& reader) {
  const std::int64_t start = reader.Position();
  auto fits = [&](const TDataElementHeader& h) {
    return !h.ReadError && static_cast<std::int64_t>(h.Length) < reader.Left();
  };
  TTransferSyntax result = TUnkownTS;
  TDataElementHeader h = ReadHeader(reader, false, true);
  if (fits(h)) {
    result = TExplicitVRLittleEndian;
  } else {
    reader.Seek(start);
    h = ReadHeader(reader, true, true);
    if (fits(h)) {
      result = TExplicitVRBigEndian;
    } else {
      reader.Seek(start);
      // Implicit VR comes last because it has no VR letters to check. An explicit header with "UL"
      // and length 4 ends in the bytes 55 4C 04 00, which implicit reading takes as length
      // 0x00044C55, or 281685, and a large stream would let that pass.
      h = ReadHeader(reader, false, false);
      // Undefined length is accepted for this syntax in its own right, as its marker is too large
      // to pass the length comparison in an ordinary stream.
      if (fits(h) || (!h.ReadError && h.Length == kUndefinedLength)) result = TImplicitVRLittleEndian;
    }
  }
  reader.Seek(start);
  return result;
}
}  // namespace dicomio

TDicomDataset::TDicomDataset() = default;
TDicomDataset::~TDicomDataset() = default;

// Decides by the tag alone. The length plays no part, so even a tiny value under one of these tags
// is left behind by a lazy read.
bool TDicomDataset::IsLazyTag(std::uint32_t tag) {
  if (tag == 0x7FE00010 || tag == 0x56000020 || tag == 0x00420011) return true;
  const std::uint32_t group = tag >> 16;
  const std::uint32_t element = tag & 0xFFFF;
  if (group >= 0x6000 && group <= 0x60FF && element == 0x3000) return true;
  if (group >= 0x5000 && group <= 0x50FF && (element == 0x3000 || element == 0x200C)) return true;
  return false;
}

// Keeps the most serious element status. An error replaces whatever stands, a kept error replaces
// all but an error, and a warning is noted only while the status is still kOk, so the text belongs
// to the first warning.
void TDicomDataset::FoldStatus(const TDataElement& element) {
  const int s = element.Status();
  if (s == TDataElement::kValid || status_ == kElementError) return;
  if (s == TDataElement::kError) {
    SetStatus(kElementError, "Error in data element.");
  } else if (s == TDataElement::kErrorKept) {
    SetStatus(kElementErrorKept, "Error in data element. Data saved.");
  } else if (s == TDataElement::kWarning && status_ == kOk) {
    SetStatus(kElementWarning, "Warning in data element.");
  }
}

// The caller owns the two reference arguments, which cache the look-up for one ReadLoop call: the
// list is searched at the first tag that needs it and not again. Tags outside the list above are
// unsigned whatever Pixel Representation says, and so are listed ones when that element is absent
// or empty.
TValueRep TDicomDataset::ResolveXS(std::uint32_t tag, const TDataElement*& pixelRepresentation,
                                   bool& searched) const {
  if (!IsSignedByPixelRepresentation(tag)) return VR_US;
  if (!searched) {
    pixelRepresentation = FindElement(tags::PixelRepresentation);
    searched = true;
  }
  if (pixelRepresentation && pixelRepresentation->GetValueCount() > 0 &&
      const_cast<TDataElement*>(pixelRepresentation)->GetInteger(0) != 0) {
    return VR_SS;
  }
  return VR_US;
}

// Picks the class from the VR, so the VR must be final before the call. A VR that is neither
// listed nor a string VR gives nullptr, on which ReadLoop stops.
std::unique_ptr<TDataElement> TDicomDataset::MakeReadElement(const TDataElementHeader& header,
                                                             const std::shared_ptr<TBulkDataSource>& bulk) {
  switch (header.ValueRep) {
    case VR_AS:
    case VR_DA:
    case VR_DT:
    case VR_TM:
      return std::make_unique<TDateTimeDataElement>(header, queryMode_);
    case VR_AT:
    case VR_IS:
    case VR_SL:
    case VR_SS:
    case VR_UL:
    case VR_US:
      return std::make_unique<TIntegerDataElement>(header);
    case VR_DS:
    case VR_FL:
    case VR_FD:
    case VR_OD:
    case VR_OF:
      return std::make_unique<TFloatDataElement>(header);
    case VR_OB:
    case VR_OL:
    case VR_OW:
      // With a limit of 65536, a native value of 65535 bytes is read into memory and one of 65536
      // is referenced. Undefined length is referenced at any limit.
      if (bulk && header.Tag == tags::PixelData &&
          (header.Length == kUndefinedLength || static_cast<std::int64_t>(header.Length) >= bulkLeaveFrom_)) {
        return std::make_unique<TReferencedImageDataElement>(header, encapsulatedPixelData_, bulk);
      }
      if (header.Tag == tags::PixelData || IsOverlayData(header.Tag)) {
        return std::make_unique<TImageDataElement>(header, encapsulatedPixelData_);
      }
      return std::make_unique<TBinaryDataElement>(header);
    case VR_SQ:
      return std::make_unique<TSequenceDataElement>(header, queryMode_);
    case VR_UN:
      // Must precede the size test, since the undefined-length marker is a huge number and would
      // otherwise end up as binary data. Defined lengths up to 1023 become strings, and from 1024
      // on binary.
      if (header.Length == kUndefinedLength)
        return std::make_unique<TSequenceDataElement>(header, queryMode_);
      if (header.Length < 1024) return std::make_unique<TStringDataElement>(header);
      return std::make_unique<TBinaryDataElement>(header);
    default:
      return IsStringVR(header.ValueRep) ? std::make_unique<TStringDataElement>(header) : nullptr;
  }
}

// ---------------------------------------------------------------------------
// Reading

void TDicomDataset::LoadFromStream(TStream& stream, TTransferSyntax ts, bool lazy) {
  if (ts == TDeflatedExplicitVRLittleEndian) {
    std::unique_ptr<THugeStream> inflated;
    try {
      inflated = std::make_unique<THugeStream>(THugeStream::kDefaultMemoryLimit);
      InflateInto(stream, *inflated);
    } catch (const std::exception&) {
      SetStatus(kReadStopped, "Error while decoding deflated data.");
      return;
    }
    // Positions now count in the inflated copy, which dies on return. That is why no bulk source
    // is passed on, and why LoadLazyElements has to inflate again before it can use the positions
    // in skipData_.
    dicomio::TReader reader(*inflated);
    reader.SetInDataset(true);
    ReadLoop(reader, ts, lazy, -1, true);
    return;
  }
  dicomio::TReader reader(stream);
  reader.SetInDataset(true);
  ReadLoop(reader, ts, lazy, -1, true, bulkSource_);
  reader.SyncStream();
}

// Sizes the target up front at three times the source, capped at the limit, to save repeated
// growth: 10 MB deflated reserves 30 MB. The real size is set afterwards.
void TDicomDataset::InflateInto(TStream& source, TStream& target) {
  const std::int64_t presize = std::min<std::int64_t>(source.GetSize() * 3, kMaxInflatedSize);
  target.SetSize(presize);
  target.SetPosition(0);
  std::exception_ptr failure;
  try {
    dicomio::InflateRaw(source, target, kMaxInflatedSize);
  } catch (...) {
    // The exception is held back so that the target is trimmed to the bytes really produced and
    // rewound even on failure. LoadLazyElements relies on this when it goes on with a partial
    // result.
    failure = std::current_exception();
  }
  target.SetSize(target.GetPosition());
  target.SetPosition(0);
  if (failure) std::rethrow_exception(failure);
}

void TDicomDataset::ReadElements(TStream& stream, TTransferSyntax ts, bool lazy, int groupFilter) {
  dicomio::TReader reader(stream);
  reader.SetInDataset(true);
  ReadLoop(reader, ts, lazy, groupFilter, false);
  reader.SyncStream();
}

void TDicomDataset::ReadElements(dicomio::TReader& reader, TTransferSyntax ts, bool lazy, int groupFilter) {
  ReadLoop(reader, ts, lazy, groupFilter, false);
}

// Appends elements until the data end, a delimiter or foreign group turns up, or something fails.
// Elements read before a failure stay in the list. wholeDataset affects only how a stray delimiter
// is reported.
void TDicomDataset::ReadLoop(dicomio::TReader& reader, TTransferSyntax ts, bool lazy, int groupFilter,
                             bool wholeDataset, const std::shared_ptr<TBulkDataSource>& bulk) {
  const bool bigEndian = IsBigEndianSyntax(ts);
  const bool explicitVR = IsExplicitVRSyntax(ts);
  const TDataElement* pixelRepresentation = nullptr;
  bool searched = false;
  try {
    for (;;) {
      const std::int64_t start = reader.Position();
      TDataElementHeader header = dicomio::ReadHeader(reader, bigEndian, explicitVR);
      if (header.GetGroup() == 0xFFFE) {
        // The delimiter is put back for the caller, which has to see it to know how the item
        // ended.
        reader.Seek(start);
        // A delimiter outside any item: the elements behind it would be
        // dropped unseen, so the read does not count as clean.
        if (wholeDataset && reader.Depth() == 0 && start + 8 < reader.End()) {
          SetStatus(kReadStopped, "Error while reading data element header. Stream position: " +
                                      std::to_string(reader.ReportPosition()));
        }
        return;
      }
      if (bigEndian && header.GetElement() == 0xFEFF) {
        reader.Seek(start);
        return;
      }
      if (groupFilter >= 0 && header.GetGroup() != groupFilter) {
        // Rewinding leaves the first header of the next group unread, so a following read can
        // start there, possibly in another syntax.
        reader.Seek(start);
        return;
      }
      if (header.ReadError) {
        SetStatus(kReadStopped, "Error while reading data element header. Stream position: " +
                                    std::to_string(reader.ReportPosition()));
        return;
      }
      const bool defined = header.Length != kUndefinedLength;
      if (defined && static_cast<std::int64_t>(header.Length) > reader.Left()) {
        // Caught at the end of this method and turned into kReadStopped. A value that ends exactly
        // at the end of the data is accepted.
        throw EDicomDatasetException("Data element length excceds stream.");
      }
      if (lazy && IsLazyTag(header.Tag)) {
        // Stores where the header starts rather than the value, because LoadLazyElements reads the
        // header again to learn VR and length.
        skipData_.push_back({header.Tag, start});
        // Undefined lengths are walked fragment by fragment whatever the tag.
        TImageDataElement::Skip(reader, header, bigEndian);
      } else {
        // XS stands for US or SS and has no class of its own, so it must be resolved before
        // MakeReadElement is called.
        if (header.ValueRep == VR_XS) header.ValueRep = ResolveXS(header.Tag, pixelRepresentation, searched);
        if (!explicitVR) header.ValueRep = ImplicitBulkVR(header);
        std::unique_ptr<TDataElement> element = MakeReadElement(header, bulk);
        if (!element) {
          SetStatus(kReadStopped, "Error while reading data element header. Stream position: " +
                                      std::to_string(reader.ReportPosition()));
          return;
        }
        if (header.ValueRep == VR_UN && !defined) {
          // DICOM encodes the content of such an element in implicit VR little endian whatever the
          // surrounding syntax is, so ts must not be passed down here.
          element->LoadValue(reader, TUnkownTS);
        } else {
          element->LoadValue(reader, ts);
        }
        FoldStatus(*element);
        // Covers a Pixel Representation that arrives after a search has already failed. The raw
        // pointer outlives the push_back below, since moving a unique_ptr does not move the
        // element.
        if (searched && !pixelRepresentation && element->GetTag() == tags::PixelRepresentation) {
          pixelRepresentation = element.get();
        }
        elements_.push_back(std::move(element));
      }
      if (reader.Position() >= reader.End()) return;
    }
  } catch (const dicomio::ENestingTooDeep& e) {
    // Inside an item the exception travels on, so that the outermost dataset stops too. Swallowed
    // here, it would let the parent carry on from the middle of an unfinished item. This handler
    // must stay ahead of the general one.
    if (reader.Depth() > 0) throw;
    SetStatus(kReadStopped, std::string("Errror while loading data set. Message: ") + e.what());
  } catch (const std::exception& e) {
    SetStatus(kReadStopped, std::string("Errror while loading data set. Message: ") + e.what());
  }
}

// Appends the elements noted by an earlier lazy read. skipData_ is kept, and a repeated call adds
// nothing for tags that are already present.
void TDicomDataset::LoadLazyElements(TStream& stream, TTransferSyntax ts) {
  std::unique_ptr<THugeStream> inflated;
  TStream* source = &stream;
  if (ts == TDeflatedExplicitVRLittleEndian) {
    inflated = std::make_unique<THugeStream>(THugeStream::kDefaultMemoryLimit);
    try {
      InflateInto(stream, *inflated);
    } catch (const std::exception&) {
      // No return here, unlike in LoadFromStream: entries that lie within the part that did
      // inflate can still be read.
      SetStatus(kReadStopped, "Error while decoding deflated data.");
    }
    source = inflated.get();
  }
  const bool bigEndian = IsBigEndianSyntax(ts);
  const bool explicitVR = IsExplicitVRSyntax(ts);
  dicomio::TReader reader(*source);
  for (const TSkipDataInfo& info : skipData_) {
    reader.Seek(info.Position);
    TDataElementHeader header = dicomio::ReadHeader(reader, bigEndian, explicitVR);
    if (header.ReadError) {
      SetStatus(kReadStopped, "Error while reading data element header.");
      continue;
    }
    // Also catches a tag recorded twice, since elements added by this loop are found too: the
    // first one wins.
    if (FindElement(header.Tag)) continue;
    if (!explicitVR) header.ValueRep = ImplicitBulkVR(header);
    std::unique_ptr<TDataElement> element;
    if (header.Tag == tags::PixelData) {
      element = std::make_unique<TImageDataElement>(header, encapsulatedPixelData_);
    } else {
      element = std::make_unique<TBinaryDataElement>(header);
    }
    element->LoadValue(reader, ts);
    FoldStatus(*element);
    // Goes to the end of the list and not to its place by tag. WriteElements puts the order right
    // when it writes.
    elements_.push_back(std::move(element));
  }
  if (!inflated) reader.SyncStream();
}

// ---------------------------------------------------------------------------
// Writing

std::int64_t TDicomDataset::GetEncodedLength(bool explicitVR, TTransferSyntax ts) {
  std::int64_t total = 0;
  for (auto& element : elements_) {
    const std::int64_t length = element->GetValueLength(explicitVR, ts);
    if (length < 0) return -1;
    total += element->GetHeaderLength(explicitVR) + length;
    // FillGroupLengths will give an empty group length its four-byte value, so it is counted
    // already. In explicit VR such an element comes to 8 + 0 + 4 = 12 bytes.
    if (element->GetValueCount() == 0 && IsGroupLength(*element)) total += 4;
  }
  return total;
}

// Only updates group length elements that exist and adds none. Two explicit short-form elements
// with values of 4 and 10 bytes make (8 + 4) + (8 + 10) = 30, and the group length itself is not
// counted.
void TDicomDataset::FillGroupLengths(bool explicitVR, TTransferSyntax ts, bool leaveOutSkipped) {
  bool any = false;
  for (auto& element : elements_) {
    if (IsGroupLength(*element)) {
      any = true;
      break;
    }
  }
  if (!any) return;
  // One pass sums every group; -1 marks a group with an undefined length.
  std::unordered_map<std::uint16_t, std::int64_t> sums;
  for (auto& element : elements_) {
    if (element->GetElementNumber() == 0) continue;
    // Elements that are left out do not count towards what is written.
    if (leaveOutSkipped && element->GetTag() >= 0x05000000 && IsLazyTag(element->GetTag())) continue;
    std::int64_t& sum = sums[element->GetGroupNumber()];
    if (sum < 0) continue;
    const std::int64_t length = element->GetValueLength(explicitVR, ts);
    sum = length < 0 ? -1 : sum + element->GetHeaderLength(explicitVR) + length;
  }
  for (auto& element : elements_) {
    if (!IsGroupLength(*element)) continue;
    auto it = sums.find(element->GetGroupNumber());
    // A group without other counted elements gets 0, and one with an element of undefined length
    // gets 0xFFFFFFFF.
    std::int64_t sum = it == sums.end() ? 0 : it->second;
    if (sum < 0) sum = 0xFFFFFFFFll;
    if (element->GetValueCount() == 0) {
      element->AddInteger(sum);
    } else {
      element->SetInteger(0, sum);
    }
  }
}

void TDicomDataset::WriteElements(dicomio::TWriter& writer, TTransferSyntax ts, bool leaveOutSkipped) {
  FillGroupLengths(IsExplicitVRSyntax(ts), ts, leaveOutSkipped);
  auto write = [&](TDataElement& element) {
    if (leaveOutSkipped && element.GetTag() >= 0x05000000 && IsLazyTag(element.GetTag())) return;
    element.SaveValue(writer, ts);
  };
  const auto byTag = [](const auto& a, const auto& b) { return a->GetTag() < b->GetTag(); };
  if (std::is_sorted(elements_.begin(), elements_.end(), byTag)) {
    for (auto& element : elements_) write(*element);
    return;
  }
  // The encoding requires ascending tags (strict readers refuse anything
  // else): a dataset kept in another order (an unsorted one, or one read
  // from a peer that sent its elements out of order) is written in tag
  // order all the same; equal tags keep their order.
  std::vector<TDataElement*> ordered;
  ordered.reserve(elements_.size());
  for (auto& element : elements_) ordered.push_back(element.get());
  std::stable_sort(ordered.begin(), ordered.end(), byTag);
  for (TDataElement* element : ordered) write(*element);
}

void TDicomDataset::WriteElements(TStream& stream, TTransferSyntax ts, bool leaveOutSkipped) {
  dicomio::TWriter writer(stream);
  WriteElements(writer, ts, leaveOutSkipped);
  writer.Flush();
}

void TDicomDataset::SaveToStream(TStream& stream, TTransferSyntax ts, bool leaveOutSkipped) {
  if (elements_.empty()) return;
  if (ts != TDeflatedExplicitVRLittleEndian) {
    WriteElements(stream, ts, leaveOutSkipped);
    return;
  }
  THugeStream deflated(THugeStream::kDefaultMemoryLimit);
  {
    dicomio::TDeflateStream compressor(deflated);
    WriteElements(compressor, ts, leaveOutSkipped);
    // The compressor must be finished before the buffer is measured and copied, as it may still
    // hold back output until then.
    compressor.Finish();
  }
  deflated.SetPosition(0);
  stream.CopyFrom(deflated, deflated.GetSize());
}

/*
 * Holds the value of a DICOM sequence as an ordered list of owned datasets, and reads, merges,
 * copies and writes them. LoadValue runs ReadItems, which parses each item through
 * TDicomDataset::ReadElements, so sequences inside items recurse the same way. Damage found in an
 * item is noted in the element's status and message, and the items read so far stay in the list.
 * When writing, GetValueLength decides between defined and undefined lengths before SaveValue
 * emits a byte.
 */
#include "dicom/data/DicomDataset.h"
#include "dicom/data/detail/DicomIO.h"
#include "dicom/dictionary/Tags.h"

namespace {

// An undefined-length sequence or item whose data end before its
// delimiter: what follows it was cut off, so the element is damaged
// whatever its group.
[[noreturn]] void ThrowUnclosed() {
  throw EDicomDatasetException("Sequence or item not closed before the data ended.");
}

}  // namespace

TSequenceDataElement::TSequenceDataElement(std::uint32_t tag, TValueRep vr) : TDataElement(tag, vr) {}

TSequenceDataElement::TSequenceDataElement(const TDataElementHeader& header, bool queryMode)
    : TDataElement(header), queryMode_(queryMode) {}

TSequenceDataElement::TSequenceDataElement(TStream& stream, TTransferSyntax ts,
                                           const TDataElementHeader& header, bool queryMode)
    : TDataElement(header), queryMode_(queryMode) {
  // Loading starts in this constructor's body because virtual calls reach this class's overrides
  // only after the base part has been built.
  LoadFromStream(stream, ts);
}

TSequenceDataElement::~TSequenceDataElement() = default;

TDicomDataset& TSequenceDataElement::GetItem(int index) {
  CheckIndex(index, items_.size());
  return *items_[static_cast<std::size_t>(index)];
}

// Builds one line of text for an item: values are joined with a backslash, elements with "; ", and
// elements without text are left out. An element holding CT and MR followed by one holding X gives
// "CT\MR; X". Unlike GetItem, a bad index yields an empty string.
std::string TSequenceDataElement::GetString(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return {};
  TDicomDataset& item = *items_[static_cast<std::size_t>(index)];
  std::string result;
  for (int e = 0; e < item.GetCount(); ++e) {
    TDataElement& element = item.GetElement(e);
    std::string text;
    const int count = element.GetValueCount();
    for (int v = 0; v < count; ++v) {
      std::string value = element.GetString(v);
      if (!text.empty()) text.push_back('\\');
      text += value;
    }
    if (text.empty()) continue;
    if (!result.empty()) result += "; ";
    result += text;
  }
  return result;
}

// Takes ownership and returns the new item's index. The pointer is dereferenced at once, so it
// must not be null.
int TSequenceDataElement::AddItem(std::unique_ptr<TDicomDataset> item) {
  item->SetEncapsulatedPixelData(false);
  items_.push_back(std::move(item));
  return static_cast<int>(items_.size()) - 1;
}

void TSequenceDataElement::DeleteItem(int index) {
  CheckIndex(index, items_.size());
  items_.erase(items_.begin() + index);
}

void TSequenceDataElement::Clear() { items_.clear(); }

// Each item costs its content plus 8 bytes for item tag and length field: items of 20 and 0 bytes
// give 28 + 8 = 36. One item of unknown length makes the whole sum unknown, reported as -1.
std::int64_t TSequenceDataElement::GetValueLength(bool explicitVR, TTransferSyntax ts) {
  std::int64_t total = 0;
  for (auto& item : items_) {
    std::int64_t length = item->GetEncodedLength(explicitVR, ts);
    if (length < 0) return -1;
    total += length + 8;
  }
  return total;
}

// Merges item by item, adding empty items where the source has more; surplus items here are kept.
void TSequenceDataElement::Assign(TDataElement& source, TMergeMode mode) {
  const int count = source.GetValueCount();
  for (int i = 0; i < count; ++i) {
    if (static_cast<int>(items_.size()) < i + 1) AddItem(std::make_unique<TDicomDataset>());
    items_[static_cast<std::size_t>(i)]->Merge(source.GetItem(i), mode);
  }
  // Mode 4 also merges the source's first item into every item here, so one source item reaches
  // all three items of a longer sequence.
  if (mode == 4 && count > 0) {
    TDicomDataset& first = source.GetItem(0);
    for (auto& item : items_) item->Merge(first, 4);
  }
}

std::unique_ptr<TDataElement> TSequenceDataElement::Clone() {
  auto copy = std::make_unique<TSequenceDataElement>(GetTag(), GetValueRep());
  for (auto& item : items_) {
    auto newItem = std::make_unique<TDicomDataset>();
    for (int e = 0; e < item->GetCount(); ++e) newItem->AddElement(item->GetElement(e).Clone());
    copy->AddItem(std::move(newItem));
  }
  return copy;
}

// An undamaged item leaves the status alone, so an earlier problem is not erased by a good item
// after it. Group 0x0029 is odd and gives kWarning, 0x0008 gives kError.
void TSequenceDataElement::NoteItemStatus(const TDicomDataset& item) {
  if (item.Status() == TDicomDataset::kOk) return;
  // A damaged private sequence is only a warning.
  status_ = GetGroupNumber() % 2 != 0 ? kWarning : kError;
  message_ = "Error while loading sequence data element. Message: " + item.ErrorText();
}

void TSequenceDataElement::LoadValue(dicomio::TReader& reader, TTransferSyntax ts) {
  dicomio::TNestingGuard guard(reader);
  try {
    ReadItems(reader, ts);
  } catch (const dicomio::ENestingTooDeep& e) {
    // Inside a dataset the depth error must travel on to the outer levels; otherwise it is
    // recorded here like any other failure.
    if (reader.InDataset()) throw;
    status_ = kError;
    message_ = std::string("Error while loading sequence data element. Message: ") + e.what();
  } catch (const std::exception& e) {
    status_ = kError;
    message_ = std::string("Error while loading sequence data element. Message: ") + e.what();
  }
  // Reached after recorded errors too, so an element that came in as UN counts as a sequence from
  // here on.
  header_.ValueRep = VR_SQ;
}

void TSequenceDataElement::ReadItems(dicomio::TReader& reader, TTransferSyntax ts) {
  if (ts == TUnkownTS && reader.Left() > 16) {
    // A UN value of undefined length: its items tell their own coding.
    reader.Skip(8);
    // The 8 bytes skipped are the first item's tag and length, which puts detection at the item's
    // first element. Stepping back 8 finds the item tag again only if detection leaves the
    // position unchanged.
    ts = dicomio::DetectSyntax(reader);
    reader.Skip(-8);
  }
  const bool bigEndian = IsBigEndianSyntax(ts);
  const std::uint32_t length = header_.Length;
  if (length == 0) return;
  const bool defined = length != kUndefinedLength;
  // Taken before the first tag is read, so it counts from the start of the value. It has meaning
  // only for a defined length.
  const std::int64_t valueEnd = reader.Position() + length;

  std::uint32_t tag = dicomio::ReadTag(reader, bigEndian);
  if (tag == tags::SequenceDelimitationItem) {
    reader.ReadU32(bigEndian);
    return;
  }
  if (tag != tags::Item) {
    // The value does not start with an item: read it whole as one item.
    reader.Skip(-4);
    // Without item tags there is no delimiter to look for, so only a defined length that fits the
    // remaining data can bound this item.
    if (!defined || length > static_cast<std::uint64_t>(reader.Left())) dicomio::TReader::ThrowReadError();
    auto item = std::make_unique<TDicomDataset>();
    item->SetQueryMode(queryMode_);
    TDicomDataset& ref = *item;
    // Stored before parsing, so elements read before a failure are kept. The reference stays valid
    // when the vector grows, since the dataset lives on the heap.
    items_.push_back(std::move(item));
    const std::int64_t start = reader.Position();
    auto saved = reader.Narrow(start + length);
    ref.ReadElements(reader, ts, false, -1);
    reader.Restore(saved);
    reader.Seek(start + length);
    NoteItemStatus(ref);
    return;
  }
  // Every pass starts at the length field, just behind the item tag. A zero length falls through
  // both branches and leaves an empty item.
  for (;;) {
    // At an item whose tag is read.
    const std::uint32_t itemLength = reader.ReadU32(bigEndian);
    auto item = std::make_unique<TDicomDataset>();
    item->SetEncapsulatedPixelData(false);
    item->SetQueryMode(queryMode_);
    TDicomDataset& ref = *item;
    items_.push_back(std::move(item));
    if (itemLength == kUndefinedLength) {
      ref.ReadElements(reader, ts, false, -1);
      // Only a delimiter ends such an item; data that end first were cut.
      if (reader.Left() < 8) ThrowUnclosed();
    } else if (itemLength > 0) {
      // Parsed in place from a window of the item's bytes, as a scratch
      // copy of them would be.
      if (itemLength > static_cast<std::uint64_t>(reader.Left())) dicomio::TReader::ThrowReadError();
      const std::int64_t start = reader.Position();
      auto saved = reader.Narrow(start + itemLength);
      ref.ReadElements(reader, ts, false, -1);
      reader.Restore(saved);
      // The next item starts where the length says, however much the parser consumed.
      reader.Seek(start + itemLength);
    }
    NoteItemStatus(ref);

    // With a value starting at 100 and length 36, valueEnd is 136. A 20-byte item ends at 128, so
    // another tag is read; an empty item then ends at 136 and the loop stops.
    if (defined && reader.Position() >= valueEnd) return;
    // A tag and its length need 8 bytes. Running short is an error only when a delimiter was still
    // due.
    if (reader.Left() < 8) {
      if (!defined) ThrowUnclosed();
      return;
    }
    tag = dicomio::ReadTag(reader, bigEndian);
    if (tag == tags::Item) continue;
    if (tag == tags::ItemDelimitationItem) {
      reader.ReadU32(bigEndian);
      if (reader.Left() < 8) {
        if (!defined) ThrowUnclosed();
        return;
      }
      tag = dicomio::ReadTag(reader, bigEndian);
      if (tag == tags::Item) continue;
      if (tag == tags::SequenceDelimitationItem) {
        reader.ReadU32(bigEndian);
        return;
      }
      reader.Skip(-4);
      return;
    }
    if (tag == tags::SequenceDelimitationItem) {
      reader.ReadU32(bigEndian);
      return;
    }
    // The tag belongs to neither an item nor a delimiter, so its 4 bytes are handed back for
    // whoever reads next.
    reader.Skip(-4);
    return;
  }
}

void TSequenceDataElement::SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) {
  const bool explicitVR = IsExplicitVRSyntax(ts);
  const bool bigEndian = IsBigEndianSyntax(ts);
  const std::int64_t length = GetValueLength(explicitVR, ts);
  // 0xFFFFFFFF marks an undefined length, so 0xFFFFFFFE is the largest that can be written. The
  // check precedes the header, so nothing is written on failure.
  if (length > 0xFFFFFFFEll) {
    throw EDicomException("Sequence " + DictionaryKeyText(GetTag()) + " is too long.");
  }
  WriteHeader(writer, ts, length < 0 ? kUndefinedLength : static_cast<std::uint32_t>(length));
  for (auto& item : items_) {
    // Each item chooses for itself: a sequence of undefined length may still hold items with
    // defined lengths, and only the undefined ones get a delimiter.
    const std::int64_t coded = item->GetEncodedLength(explicitVR, ts);
    dicomio::WriteTag(writer, tags::Item, bigEndian);
    writer.WriteU32(coded < 0 ? kUndefinedLength : static_cast<std::uint32_t>(coded), bigEndian);
    item->WriteElements(writer, ts, false);
    if (coded < 0) {
      dicomio::WriteTag(writer, tags::ItemDelimitationItem, bigEndian);
      writer.WriteU32(0, bigEndian);
    }
  }
  if (length < 0) {
    dicomio::WriteTag(writer, tags::SequenceDelimitationItem, bigEndian);
    writer.WriteU32(0, bigEndian);
  }
}

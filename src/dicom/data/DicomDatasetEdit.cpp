/*
 * Builds elements from the dictionary's VR and edits a dataset's element list. New elements enter
 * through AddElement, which settles their position and passes the dataset's query mode to date and
 * time elements; AddNewElement and Merge both rely on it. The sorted_ flag decides between placing
 * by tag and appending, and Merge takes that flag from its source before adding anything. Checks
 * for emptiness, pruning and query mode changes recurse through the items of sequences. The
 * codecs' SetDataset methods read image attributes out of the dataset they are given.
 */
#include <algorithm>

#include "dicom/data/DicomCodec.h"
#include "dicom/data/DicomDataset.h"

// The VR alone picks the class, and the caller owns the result. A VR without an element class
// gives null, so callers must test for it. UN becomes a sequence element here, while AddNewElement
// refuses that VR.
std::unique_ptr<TDataElement> CreateDataElement(std::uint32_t tag) {
  const TValueRep vr = DataDictionary().GetValueRep(tag);
  switch (vr) {
    case VR_AS:
    case VR_DA:
    case VR_DT:
    case VR_TM:
      return std::make_unique<TDateTimeDataElement>(tag, vr);
    case VR_AT:
    case VR_IS:
    case VR_SL:
    case VR_SS:
    case VR_UL:
    case VR_US:
      return std::make_unique<TIntegerDataElement>(tag, vr);
    case VR_DS:
    case VR_FL:
    case VR_FD:
    case VR_OD:
    case VR_OF:
      return std::make_unique<TFloatDataElement>(tag, vr);
    case VR_OB:
    case VR_OL:
    case VR_OW:
      return std::make_unique<TBinaryDataElement>(tag, vr);
    case VR_SQ:
    case VR_UN:
      return std::make_unique<TSequenceDataElement>(tag, vr);
    default:
      return IsStringVR(vr) ? std::make_unique<TStringDataElement>(tag, vr) : nullptr;
  }
}

TDataElement& TDicomDataset::AddElement(std::unique_ptr<TDataElement> element) {
  if (auto* dated = dynamic_cast<TDateTimeDataElement*>(element.get())) dated->SetQueryMode(queryMode_);
  // The reference and the tag are taken before the move, which leaves the parameter null.
  TDataElement& ref = *element;
  const std::uint32_t tag = element->GetTag();
  // Appending is enough when unsorted or when the tag exceeds the last one. Otherwise the element
  // goes before the first tag not below its own: (0010,0020) lands between (0010,0010) and
  // (0010,0030). A duplicate tag is accepted; in a sorted list it lands ahead of the old one, so
  // FindElement then returns the newer.
  if (elements_.empty() || !sorted_ || elements_.back()->GetTag() < tag) {
    elements_.push_back(std::move(element));
    return ref;
  }
  auto at =
      std::find_if(elements_.begin(), elements_.end(), [tag](const auto& e) { return e->GetTag() >= tag; });
  elements_.insert(at, std::move(element));
  return ref;
}

TDataElement* TDicomDataset::AddNewElement(std::uint32_t tag) {
  const TValueRep vr = DataDictionary().GetValueRep(tag);
  std::unique_ptr<TDataElement> element;
  switch (vr) {
    case VR_AS:
    case VR_DA:
    case VR_DT:
    case VR_TM:
      element = std::make_unique<TDateTimeDataElement>(tag, vr);
      break;
    case VR_OB:
    case VR_OL:
    case VR_OW:
      // Only this tag gets the image class; CreateDataElement would make it a plain binary
      // element.
      if (tag == 0x7FE00010) {
        element = std::make_unique<TImageDataElement>(tag, vr);
      } else {
        element = std::make_unique<TBinaryDataElement>(tag, vr);
      }
      break;
    case VR_UN:
    case VR_XS:
    case VR_NONE:
      return nullptr;
    default:
      element = CreateDataElement(tag);
      break;
  }
  if (!element) return nullptr;
  return &AddElement(std::move(element));
}

TDataElement* TDicomDataset::FindElement(std::uint32_t tag) const {
  for (const auto& element : elements_) {
    if (element->GetTag() == tag) return element.get();
  }
  return nullptr;
}

TDataElement& TDicomDataset::GetElement(int index) const {
  if (index < 0 || index >= GetCount()) throw EDicomDatasetException("Index out of range.");
  return *elements_[static_cast<std::size_t>(index)];
}

std::unique_ptr<TDataElement> TDicomDataset::ExtractElement(TDataElement* element) {
  // The match is by address, not by tag, so a pointer from another dataset, or null, changes
  // nothing and gives null. Otherwise ownership passes to the caller.
  auto it = std::find_if(elements_.begin(), elements_.end(),
                         [element](const auto& e) { return e.get() == element; });
  if (it == elements_.end()) return nullptr;
  std::unique_ptr<TDataElement> owned = std::move(*it);
  elements_.erase(it);
  return owned;
}

void TDicomDataset::RemoveElement(TDataElement* element) { ExtractElement(element); }

void TDicomDataset::Clear() {
  elements_.clear();
  status_ = kOk;
  errorText_.clear();
}

bool TDicomDataset::IsEmpty() const {
  for (const auto& element : elements_) {
    if (auto* sequence = dynamic_cast<TSequenceDataElement*>(element.get())) {
      for (int i = 0; i < sequence->GetValueCount(); ++i) {
        // A sequence counts as empty when none of its items holds a value, however many items it
        // has.
        if (!sequence->GetItem(i).IsEmpty()) return false;
      }
    } else if (element->GetValueCount() > 0) {
      return false;
    }
  }
  return true;
}

void TDicomDataset::RemoveEmptyElements() {
  for (auto& element : elements_) {
    if (auto* sequence = dynamic_cast<TSequenceDataElement*>(element.get())) {
      // Going backwards keeps the indexes still to be visited valid after a deletion. Each item is
      // pruned first, because that may be what empties it.
      for (int i = sequence->GetValueCount() - 1; i >= 0; --i) {
        TDicomDataset& item = sequence->GetItem(i);
        item.RemoveEmptyElements();
        if (item.GetCount() == 0) sequence->DeleteItem(i);
      }
    }
  }
  // This runs after the item pass, so a sequence that has just lost its last item goes too.
  std::erase_if(elements_, [](const auto& e) { return e->GetValueCount() == 0; });
}

void TDicomDataset::SetQueryMode(bool flag) {
  if (flag == queryMode_) return;
  queryMode_ = flag;
  for (auto& element : elements_) {
    if (auto* dated = dynamic_cast<TDateTimeDataElement*>(element.get())) {
      dated->SetQueryMode(flag);
    } else if (auto* sequence = dynamic_cast<TSequenceDataElement*>(element.get())) {
      for (int i = 0; i < sequence->GetValueCount(); ++i) sequence->GetItem(i).SetQueryMode(flag);
    }
  }
}

void TDicomDataset::Merge(TDicomDataset& source, TMergeMode mode) {
  encapsulatedPixelData_ = source.encapsulatedPixelData_;
  if (&source == this) return;
  skipData_ = source.skipData_;
  sorted_ = source.sorted_;
  status_ = source.status_;
  errorText_ = source.errorText_;
  // Mode 2 adds missing elements and leaves present ones alone; mode 5 updates present ones and
  // adds none. The other modes add what is missing as a cleared clone, which keeps the element's
  // class, and then go on to Assign, with mode 3 as the exception below.
  for (int i = 0; i < source.GetCount(); ++i) {
    TDataElement& from = source.GetElement(i);
    TDataElement* target = FindElement(from.GetTag());
    if (target && mode == 2) continue;
    if (!target && mode != 5) {
      std::unique_ptr<TDataElement> copy = from.Clone();
      copy->Clear();
      target = &AddElement(std::move(copy));
    }
    if (!target) continue;
    // Mode 3 assigns no values to plain elements and only resets the range type of dates.
    // Sequences still reach Assign, which receives the same mode.
    if (mode == 3) {
      if (auto* dated = dynamic_cast<TDateTimeDataElement*>(target))
        dated->SetRangeType(TDateTimeDataElement::kNoRange);
      if (!dynamic_cast<TSequenceDataElement*>(target)) continue;
    }
    target->Assign(from, mode);
  }
}

// The codecs take the image attributes from a dataset; they live with the
// registry, which sits below the dataset classes.
namespace {
template <class Codec>
void TakeImageAttributes(Codec& codec, TDicomDataset& dataset, bool withFrames) {
  auto take = [&](std::uint32_t tag, std::int32_t& field) {
    // An absent or empty element leaves the codec's field as it was.
    TDataElement* element = dataset.FindElement(tag);
    if (element && element->GetValueCount() > 0) {
      field = static_cast<std::int32_t>(element->GetInteger(0));
      return true;
    }
    return false;
  };
  take(0x00280002, codec.SamplesPerPixel);
  take(0x00280010, codec.Rows);
  take(0x00280011, codec.Columns);
  if constexpr (requires { codec.NumberOfFrames; }) {
    if (withFrames) take(0x00280008, codec.NumberOfFrames);
  }
  // BytesAllocated follows only when the bit count was found: 16 bits give 2.
  if (take(0x00280100, codec.BitsAllocated)) codec.BytesAllocated = codec.BitsAllocated / 8;
  take(0x00280006, codec.PlanarConfiguration);
}
}  // namespace

void TDicomDecoder::SetDataset(TDicomDataset* dataset) {
  // Setting the same dataset again rereads nothing, even if its attributes have changed since.
  // Null detaches the dataset but keeps the values already taken.
  if (dataset == Dataset) return;
  Dataset = dataset;
  if (dataset) TakeImageAttributes(*this, *dataset, true);
}

void TDicomEncoder::SetDataset(TDicomDataset* dataset) {
  if (dataset == Dataset) return;
  Dataset = dataset;
  if (dataset) TakeImageAttributes(*this, *dataset, false);
}

/*
 * Fills the grey-scale transform objects of an image from dataset attributes: lookup tables,
 * rescale values and windows. The modality and presentation loaders take the first item of their
 * sequence and the VOI loader takes every item, and all hand the item to TDicomImageLUT::Load with
 * the pixel representation. Bad table input is recorded in flags and not raised here, so a caller
 * checks Invalid or Inconsistent after loading. Load has to run before the lookups and getters,
 * which only read the stored fields.
 */
#include "imaging/DicomImageLUT.h"

#include <algorithm>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "imaging/detail/ElementValues.h"

using namespace imagingdetail;

namespace {

// A descriptor counts entries in 16 bits; more are never read.
constexpr std::size_t kMaxEntries = 65536;

}  // namespace

void TDicomImageLUT::Load(TDicomDataset& item, int pixelRepresentation) {
  TDataElement* descriptor = item.FindElement(tags::LUTDescriptor);
  std::int32_t count = 0, first = 0, bits = 0;
  if (descriptor && descriptor->GetValueCount() == 3 && ReadInt(*descriptor, 0, count) &&
      ReadInt(*descriptor, 1, first) && ReadInt(*descriptor, 2, bits)) {
    // Only the low 16 bits count, so a count read as -32768 becomes 32768, and both 0 and 65536
    // end as 65536 entries.
    count &= 0xFFFF;
    NumberOfEntries = count == 0 ? 65536 : count;
    // For signed pixels the 16 bits are reinterpreted: 64512 (0xFC00) becomes -1024. Otherwise the
    // value is kept as read.
    FirstMappedValue = pixelRepresentation == 1 ? static_cast<std::int16_t>(first & 0xFFFF) : first;
    BitsPerEntry = bits;
  } else {
    Invalid = 1;
  }
  if (TDataElement* explanation = Present(item, tags::LUTExplanation))
    Explanation = ReadText(*explanation, 0);

  Data.clear();
  TDataElement* data = Present(item, tags::LUTData);
  // A dynamic_cast of a null pointer gives null, so absent data falls through both casts to the
  // branch that sets Invalid.
  if (auto* integer = dynamic_cast<TIntegerDataElement*>(data)) {
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(integer->GetValueCount()), kMaxEntries);
    Data.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      Data[i] = static_cast<std::int32_t>(integer->GetInteger(static_cast<int>(i)));
  } else if (auto* binary = dynamic_cast<TBinaryDataElement*>(data)) {
    // OW: little-endian words, zero-extended.
    const auto bytes = binary->GetStream(0).Bytes();
    // Halving the byte count drops an odd last byte, so the loop never reads past the buffer.
    const std::size_t n = std::min(bytes.size() / 2, kMaxEntries);
    Data.resize(n);
    for (std::size_t i = 0; i < n; ++i) Data[i] = bytes[2 * i] | bytes[2 * i + 1] << 8;
  } else {
    Invalid = 1;
  }
  // This bound keeps Lookup inside Data. With 4096 entries declared and 4000 read, usable_ is
  // 4000, larger values get entry 3999, and the table is marked invalid.
  usable_ = std::min<std::int32_t>(NumberOfEntries, static_cast<std::int32_t>(Data.size()));
  if (usable_ < NumberOfEntries) Invalid = 1;
}

void TDicomImageModalityLUT::Load(TDicomDataset& dataset, int pixelRepresentation) {
  Kind = kRescale;
  if (TDicomDataset* item = FirstItem(dataset, tags::ModalityLUTSequence)) {
    LUT.Load(*item, pixelRepresentation);
    if (TDataElement* type = Present(*item, tags::ModalityLUTType)) Type = ReadText(*type, 0);
    Kind = kModalityLUT;
  }
  // Slope and intercept are read even when a LUT was found; Kind tells which transform was chosen.
  ReadFloat(dataset, tags::RescaleIntercept, RescaleIntercept);
  ReadFloat(dataset, tags::RescaleSlope, RescaleSlope);
  if (TDataElement* type = Present(dataset, tags::RescaleType)) Type = ReadText(*type, 0);
}

void TDicomImageVOILUT::Load(TDicomDataset& dataset, int pixelRepresentation) {
  VOILUTs.clear();
  if (auto* sequence = dynamic_cast<TSequenceDataElement*>(dataset.FindElement(tags::VOILUTSequence))) {
    const int items = sequence->GetValueCount();
    VOILUTs.resize(static_cast<std::size_t>(items));
    for (int i = 0; i < items; ++i)
      VOILUTs[static_cast<std::size_t>(i)].Load(sequence->GetItem(i), pixelRepresentation);
  }
  NumberOfVOILUTs = static_cast<std::int32_t>(VOILUTs.size());
  WindowCenters = ReadNumbers(dataset, tags::WindowCenter);
  WindowWidths = ReadNumbers(dataset, tags::WindowWidth);
  // Widths decide the count, and centres only when there are no widths. Two centres with one width
  // give one window and set Inconsistent.
  NumberOfWindows =
      static_cast<std::int32_t>(WindowWidths.empty() ? WindowCenters.size() : WindowWidths.size());
  WindowExplanations.clear();
  if (TDataElement* explanations = Present(dataset, tags::WindowCenterWidthExplanation)) {
    for (int i = 0; i < explanations->GetValueCount(); ++i)
      WindowExplanations.push_back(ReadText(*explanations, i));
  } else {
    WindowExplanations.assign(WindowWidths.size(), std::string());
  }
  if (TDataElement* function = Present(dataset, tags::VOILUTFunction))
    VOILUTFunction = ReadText(*function, 0);
  Inconsistent = WindowCenters.size() != WindowWidths.size() ? 1 : 0;
}

// The pointer refers into VOILUTs, so it holds only until that vector changes, as it does on
// another Load.
const TDicomImageLUT* TDicomImageVOILUT::GetLUT(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= VOILUTs.size()) return nullptr;
  return &VOILUTs[static_cast<std::size_t>(index)];
}

double TDicomImageVOILUT::GetWindowCenter(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= WindowCenters.size()) return 0;
  return WindowCenters[static_cast<std::size_t>(index)];
}

double TDicomImageVOILUT::GetWindowWidth(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= WindowWidths.size()) return 0;
  return WindowWidths[static_cast<std::size_t>(index)];
}

void TDicomImagePresentationLUT::Load(TDicomDataset& dataset, int pixelRepresentation) {
  if (TDicomDataset* item = FirstItem(dataset, tags::PresentationLUTSequence)) {
    LUT.Load(*item, pixelRepresentation);
    // Set whenever an item exists, even if its table turns out invalid. Inside this class the name
    // means this flag and hides the helper function used by the other loaders.
    Present = true;
  }
}

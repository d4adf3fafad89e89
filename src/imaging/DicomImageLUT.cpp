#include "imaging/DicomImageLUT.h"

#include <algorithm>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "imaging/detail/ElementValues.h"

using namespace imagingdetail;

namespace {

constexpr std::uint32_t kLUTDescriptor = 0x00283002;
constexpr std::uint32_t kLUTExplanation = 0x00283003;
constexpr std::uint32_t kLUTData = 0x00283006;
constexpr std::uint32_t kModalityLUTSequence = 0x00283000;
constexpr std::uint32_t kModalityLUTType = 0x00283004;
constexpr std::uint32_t kRescaleIntercept = 0x00281052;
constexpr std::uint32_t kRescaleSlope = 0x00281053;
constexpr std::uint32_t kRescaleType = 0x00281054;
constexpr std::uint32_t kVOILUTSequence = 0x00283010;
constexpr std::uint32_t kWindowCenter = 0x00281050;
constexpr std::uint32_t kWindowWidth = 0x00281051;
constexpr std::uint32_t kWindowExplanation = 0x00281055;
constexpr std::uint32_t kVOILUTFunction = 0x00281056;
constexpr std::uint32_t kPresentationLUTSequence = 0x20500010;

// A descriptor counts entries in 16 bits; more are never read.
constexpr std::size_t kMaxEntries = 65536;

}  // namespace

void TDicomImageLUT::Load(TDicomDataset& item, int pixelRepresentation) {
  TDataElement* descriptor = item.FindElement(kLUTDescriptor);
  std::int32_t count = 0, first = 0, bits = 0;
  if (descriptor && descriptor->GetValueCount() == 3 && ReadInt(*descriptor, 0, count) &&
      ReadInt(*descriptor, 1, first) && ReadInt(*descriptor, 2, bits)) {
    count &= 0xFFFF;
    NumberOfEntries = count == 0 ? 65536 : count;
    FirstMappedValue = pixelRepresentation == 1 ? static_cast<std::int16_t>(first & 0xFFFF) : first;
    BitsPerEntry = bits;
  } else {
    Invalid = 1;
  }
  if (TDataElement* explanation = Present(item, kLUTExplanation)) Explanation = ReadText(*explanation, 0);

  Data.clear();
  TDataElement* data = Present(item, kLUTData);
  if (auto* integer = dynamic_cast<TIntegerDataElement*>(data)) {
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(integer->GetValueCount()), kMaxEntries);
    Data.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      Data[i] = static_cast<std::int32_t>(integer->GetInteger(static_cast<int>(i)));
  } else if (auto* binary = dynamic_cast<TBinaryDataElement*>(data)) {
    // OW: little-endian words, zero-extended.
    const auto bytes = binary->GetStream(0).Bytes();
    const std::size_t n = std::min(bytes.size() / 2, kMaxEntries);
    Data.resize(n);
    for (std::size_t i = 0; i < n; ++i) Data[i] = bytes[2 * i] | bytes[2 * i + 1] << 8;
  } else {
    Invalid = 1;
  }
  usable_ = std::min<std::int32_t>(NumberOfEntries, static_cast<std::int32_t>(Data.size()));
  if (usable_ < NumberOfEntries) Invalid = 1;
}

void TDicomImageModalityLUT::Load(TDicomDataset& dataset, int pixelRepresentation) {
  Kind = kRescale;
  if (TDicomDataset* item = FirstItem(dataset, kModalityLUTSequence)) {
    LUT.Load(*item, pixelRepresentation);
    if (TDataElement* type = Present(*item, kModalityLUTType)) Type = ReadText(*type, 0);
    Kind = kModalityLUT;
  }
  ReadFloat(dataset, kRescaleIntercept, RescaleIntercept);
  ReadFloat(dataset, kRescaleSlope, RescaleSlope);
  if (TDataElement* type = Present(dataset, kRescaleType)) Type = ReadText(*type, 0);
}

void TDicomImageVOILUT::Load(TDicomDataset& dataset, int pixelRepresentation) {
  VOILUTs.clear();
  if (auto* sequence = dynamic_cast<TSequenceDataElement*>(dataset.FindElement(kVOILUTSequence))) {
    const int items = sequence->GetValueCount();
    VOILUTs.resize(static_cast<std::size_t>(items));
    for (int i = 0; i < items; ++i)
      VOILUTs[static_cast<std::size_t>(i)].Load(sequence->GetItem(i), pixelRepresentation);
  }
  NumberOfVOILUTs = static_cast<std::int32_t>(VOILUTs.size());
  WindowCenters = ReadNumbers(dataset, kWindowCenter);
  WindowWidths = ReadNumbers(dataset, kWindowWidth);
  NumberOfWindows =
      static_cast<std::int32_t>(WindowWidths.empty() ? WindowCenters.size() : WindowWidths.size());
  WindowExplanations.clear();
  if (TDataElement* explanations = Present(dataset, kWindowExplanation)) {
    for (int i = 0; i < explanations->GetValueCount(); ++i)
      WindowExplanations.push_back(ReadText(*explanations, i));
  } else {
    WindowExplanations.assign(WindowWidths.size(), std::string());
  }
  if (TDataElement* function = Present(dataset, kVOILUTFunction)) VOILUTFunction = ReadText(*function, 0);
  Inconsistent = WindowCenters.size() != WindowWidths.size() ? 1 : 0;
}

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
  if (TDicomDataset* item = FirstItem(dataset, kPresentationLUTSequence)) {
    LUT.Load(*item, pixelRepresentation);
    Present = true;
  }
}

#include "imaging/DicomImage.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomCodec.h"
#include "dicom/data/DicomConverter.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "imaging/detail/ElementValues.h"
#include "platform/Text.h"

using namespace imagingdetail;

static_assert(disUnsupportedReadTransferSyntax == TDicomConverter::kUnsupportedReadTransferSyntax);
static_assert(disUnsupportedWriteTransferSyntax == TDicomConverter::kUnsupportedWriteTransferSyntax);
static_assert(disUnsufficiantRawData == TDicomConverter::kUnsufficiantRawData);
static_assert(disMissingPixelData == TDicomConverter::kMissingPixelData);
static_assert(disFailedDecompress == TDicomConverter::kFailedDecompress);
static_assert(disOK == TDicomConverter::kOK);

namespace {

constexpr std::uint32_t kPaletteDescriptors[3] = {0x00281101, 0x00281102, 0x00281103};
constexpr std::uint32_t kPaletteData[3] = {0x00281201, 0x00281202, 0x00281203};
constexpr std::uint32_t kSegmentedPaletteData[3] = {0x00281221, 0x00281222, 0x00281223};

// Reads up to `count` numbers of a multi-valued attribute; false when it
// holds fewer.
bool ReadVector(const TDicomDataset& dataset, std::uint32_t tag, int count, double* values) {
  TDataElement* element = Present(dataset, tag);
  if (!element || element->GetValueCount() < count) return false;
  double read[6] = {};
  for (int i = 0; i < count; ++i) {
    if (!ReadNumber(*element, i, read[i])) return false;
  }
  std::copy(read, read + count, values);
  return true;
}

}  // namespace

std::int64_t NativeFrameBits(const TDicomDataset& dataset) {
  std::int32_t rows = 0, columns = 0, samples = 1, bits = 0;
  ReadInt(dataset, tags::Rows, rows);
  ReadInt(dataset, tags::Columns, columns);
  ReadInt(dataset, tags::SamplesPerPixel, samples);
  ReadInt(dataset, tags::BitsAllocated, bits);
  if (rows <= 0 || columns <= 0 || samples <= 0 || bits <= 0) return 0;
  return static_cast<std::int64_t>(rows) * columns * samples * bits;
}

TImageDataElement::TValuePart NativeFrameBytes(TImageDataElement& pixels, int index, std::int64_t frameBits,
                                               bool ownValues) {
  if (frameBits <= 0 || index < 0) return {};
  const __int128 first = ownValues ? 0 : static_cast<__int128>(frameBits) * index;
  if (first > std::numeric_limits<std::int64_t>::max() - frameBits) return {};
  const int shift = static_cast<int>(first % 8);
  const int tail = static_cast<int>(frameBits % 8);
  const std::int64_t size = (frameBits + 7) / 8;
  const std::int64_t read = (shift + frameBits + 7) / 8;
  TImageDataElement::TValuePart part =
      pixels.GetValuePart(ownValues ? index : 0, static_cast<std::int64_t>(first / 8), read);
  if (!part.Holder || static_cast<std::int64_t>(part.Bytes.size()) < read) return {};
  // Whole bytes, as nearly every frame is, are handed out where they lie.
  if (shift == 0 && tail == 0) return part;
  auto moved = std::make_shared<TBytes>(static_cast<std::size_t>(size));
  const std::uint8_t* in = part.Bytes.data();
  std::uint8_t* out = moved->data();
  for (std::int64_t i = 0; i < size; ++i) {
    unsigned value = in[i] >> shift;
    if (shift != 0 && i + 1 < read) value |= static_cast<unsigned>(in[i + 1]) << (8 - shift);
    out[i] = static_cast<std::uint8_t>(value);
  }
  if (tail != 0) out[size - 1] &= static_cast<std::uint8_t>((1u << tail) - 1);
  return {moved, std::span<const std::uint8_t>(moved->data(), moved->size())};
}

TDicomImage::TDicomImage(std::unique_ptr<TDicomDataset> dataset)
    : ownedDataset_(std::move(dataset)), dataset_(ownedDataset_.get()) {
  // A throw here frees the owned dataset with the member, once.
  if (!dataset_) throw EDicomImageException("SrcData is nil");
  LoadAttributes();
}

TDicomImage::TDicomImage(TDicomDataset& dataset) : dataset_(&dataset) { LoadAttributes(); }

TDicomImage::~TDicomImage() = default;

TDicomPhotoInt TDicomImage::ParsePhotometricInterpretation(std::string_view text) {
  const std::string upper = platform::UpperAscii(platform::Trim(text));
  for (std::size_t i = 0; i < PIUNKNOWN; ++i) {
    if (upper == PhotometricTexts[i]) return static_cast<TDicomPhotoInt>(i);
  }
  return PIUNKNOWN;
}

void TDicomImage::LoadAttributes() {
  TDicomDataset& ds = *dataset_;
  samplesPerPixel_ = 1;
  numberOfFrames_ = 1;
  ReadInt(ds, tags::SamplesPerPixel, samplesPerPixel_);
  if (TDataElement* photometric = Present(ds, tags::PhotometricInterpretation)) {
    photometric_ = ParsePhotometricInterpretation(ReadText(*photometric, 0));
  }
  ReadInt(ds, tags::NumberOfFrames, numberOfFrames_);
  // A count below one, written by some senders for single frames, is one.
  if (numberOfFrames_ < 1) numberOfFrames_ = 1;
  ReadInt(ds, tags::Rows, rows_);
  ReadInt(ds, tags::Columns, columns_);
  ReadInt(ds, tags::BitsAllocated, bitsAllocated_);
  ReadInt(ds, tags::BitsStored, bitsStored_);
  ReadInt(ds, tags::HighBit, highBit_);
  ReadInt(ds, tags::PixelRepresentation, pixelRepresentation_);
  ReadInt(ds, tags::PlanarConfiguration, planarConfiguration_);

  // A ratio with a second value of 0 falls back to square pixels.
  if (double ratio[2]; ReadVector(ds, tags::PixelAspectRatio, 2, ratio) && ratio[1] != 0) {
    pixelAspectRatio_ = ratio[0] / ratio[1];
  }
  if (double spacing[2]; ReadVector(ds, tags::PixelSpacing, 2, spacing)) {
    pixelSpacing_.Y = spacing[0];
    pixelSpacing_.X = spacing[1];
  }
  if (double v[6]; ReadVector(ds, tags::ImageOrientationPatient, 6, v)) {
    orientation_.RowDirection = {v[0], v[1], v[2]};
    orientation_.ColumnDirection = {v[3], v[4], v[5]};
  }
  if (double v[3]; ReadVector(ds, tags::ImagePositionPatient, 3, v)) imagePosition_ = {v[0], v[1], v[2]};
  ReadFloat(ds, tags::SliceThickness, sliceThickness_);
  if (double v[3]; ReadVector(ds, tags::SliceLocation, 3, v)) sliceLocation_ = {v[0], v[1], v[2]};
  ReadInt(ds, tags::SmallestImagePixelValue, smallestPixelValue_);
  ReadInt(ds, tags::LargestImagePixelValue, largestPixelValue_);
  ReadInt(ds, tags::PixelPaddingValue, pixelPaddingValue_);

  voiLUT_.Load(ds, pixelRepresentation_);
  modalityLUT_.Load(ds, pixelRepresentation_);
  presentationLUT_.Load(ds, pixelRepresentation_);

  for (int c = 0; c < 3; ++c) {
    if (TDataElement* descriptor = Present(ds, kPaletteDescriptors[c])) {
      LoadPaletteDescriptor(paletteDescriptors_[c], *descriptor);
    }
  }
  for (int c = 0; c < 3; ++c) {
    LoadPaletteData(paletteData_[c], paletteDescriptors_[c], kSegmentedPaletteData[c], kPaletteData[c]);
  }
  SetColourMode();

  if (double v[2]; ReadVector(ds, tags::ImagerPixelSpacing, 2, v) && v[0] > 0 && v[1] > 0) {
    measurementSpacing_ = {v[1], v[0]};
  } else if (ReadVector(ds, tags::PixelSpacing, 2, v) && v[0] > 0 && v[1] > 0) {
    measurementSpacing_ = {v[1], v[0]};
  } else if (ReadVector(ds, tags::NominalScannedPixelSpacing, 2, v)) {
    measurementSpacing_ = {v[1], v[0]};
  }

  TDataElement* pixelData = Present(ds, tags::PixelData);
  pixelData_ = dynamic_cast<TImageDataElement*>(pixelData);
  if (!pixelData_) {
    SetStatus(disMissingPixelData);
    return;
  }
  pixelValueCount_ = pixelData_->GetValueCount();
  if (bitsAllocated_ < 1 || bitsAllocated_ > 32) {
    SetStatus(disUnsupportedBitsAllocated);
    return;
  }
  InitFrames();
}

void TDicomImage::LoadPaletteDescriptor(TDicomPaletteColorLookupTableDescriptor& descriptor,
                                        TDataElement& element) {
  std::int32_t value = 0;
  if (ReadInt(element, 0, value)) {
    value &= 0xFFFF;
    descriptor.NumberOfEntries = value == 0 ? 65536 : value;
  }
  ReadInt(element, 1, descriptor.FirstMappedValue);
  ReadInt(element, 2, descriptor.BitsPerEntry);
}

void TDicomImage::LoadPaletteData(std::vector<std::uint16_t>& target,
                                  const TDicomPaletteColorLookupTableDescriptor& descriptor,
                                  std::uint32_t segmentedTag, std::uint32_t plainTag) {
  const std::size_t entries = static_cast<std::size_t>(std::clamp(descriptor.NumberOfEntries, 0, 65536));
  std::vector<std::uint8_t> scratch;
  if (TDataElement* segmented = Present(*dataset_, segmentedTag)) {
    if (descriptor.BitsPerEntry != 8 && descriptor.BitsPerEntry != 16) {
      SetStatus(disUnsupportedPaletteBitsAllocated);
      return;
    }
    target.assign(entries, 0);
    const auto bytes = ElementBytes(*segmented, scratch);
    ExpandSegmentedLUT(target, bytes.data(), bytes.size(), descriptor.BitsPerEntry == 8);
    return;
  }
  TDataElement* plain = Present(*dataset_, plainTag);
  if (!plain) return;
  if (descriptor.BitsPerEntry != 8 && descriptor.BitsPerEntry != 16) {
    SetStatus(disUnsupportedPaletteBitsAllocated);
    return;
  }
  target.assign(entries, 0);
  const auto bytes = ElementBytes(*plain, scratch);
  // Entries the data do not cover stay 0.
  if (descriptor.BitsPerEntry == 8) {
    const std::size_t n = std::min(entries, bytes.size());
    for (std::size_t i = 0; i < n; ++i) target[i] = static_cast<std::uint16_t>(bytes[i] << 8);
  } else {
    const std::size_t n = std::min(entries, bytes.size() / 2);
    for (std::size_t i = 0; i < n; ++i)
      target[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
}

// Segmented palette data are a program of segments (discrete, linear,
// indirect) that a sender writes; any count or offset in it may be wrong.
// Writes stop at the table's end, and a read beyond the data or an indirect
// offset outside them stops the expansion with disUnsufficiantRawData.
struct TDicomImage::TSegmentState {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position;
  std::vector<std::uint16_t>& target;
  std::size_t write;
  std::int64_t previous;

  bool ReadByte(std::int64_t& value) {
    if (position >= size) return false;
    value = data[position++];
    return true;
  }
  bool ReadWord(std::int64_t& value) {
    if (size - std::min(position, size) < 2) return false;
    value = data[position] | data[position + 1] << 8;
    position += 2;
    return true;
  }
  bool Write(std::int64_t value) {
    if (write >= target.size()) return false;
    target[write++] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 65535));
    return true;
  }
};

void TDicomImage::ExpandSegmentedLUT(std::vector<std::uint16_t>& target, const std::uint8_t* data,
                                     std::size_t size, bool eightBit) {
  TSegmentState state{data, size, 0, target, 0, 0};
  ExpandSegments(state, eightBit, false, -1);
}

bool TDicomImage::ExpandSegments(TSegmentState& state, bool eightBit, bool nested, std::int64_t count) {
  const int scale = eightBit ? 256 : 1;
  for (std::int64_t done = 0; nested ? done < count : state.position < state.size; ++done) {
    std::int64_t opcode = 0, length = 0;
    const bool ok = eightBit ? state.ReadByte(opcode) && state.ReadByte(length)
                             : state.ReadWord(opcode) && state.ReadWord(length);
    if (!ok) {
      SetStatus(disUnsufficiantRawData);
      return false;
    }
    switch (opcode) {
      case 0:  // discrete
        for (std::int64_t i = 0; i < length; ++i) {
          std::int64_t value = 0;
          if (!(eightBit ? state.ReadByte(value) : state.ReadWord(value))) {
            SetStatus(disUnsufficiantRawData);
            return false;
          }
          if (!state.Write(value * scale)) return false;
          state.previous = value;
        }
        break;
      case 1: {  // linear
        std::int64_t end = 0;
        if (!state.ReadWord(end)) {
          SetStatus(disUnsufficiantRawData);
          return false;
        }
        if (length > 0) {
          const double step = static_cast<double>(end - state.previous) / static_cast<double>(length);
          for (std::int64_t k = 1; k <= length; ++k) {
            const auto value =
                state.previous + static_cast<std::int64_t>(std::rint(static_cast<double>(k) * step));
            if (!state.Write(value * scale)) return false;
          }
        }
        state.previous = end;
        break;
      }
      case 2: {  // indirect
        if (nested) {
          SetStatus(disForbiddenSegmentOpcode);
          return false;
        }
        std::int64_t low = 0, high = 0;
        if (!state.ReadWord(low) || !state.ReadWord(high)) {
          SetStatus(disUnsufficiantRawData);
          return false;
        }
        const auto offset = static_cast<std::size_t>(low | high << 16);
        if (offset >= state.size) {
          SetStatus(disUnsufficiantRawData);
          return false;
        }
        const std::size_t saved = state.position;
        state.position = offset;
        const bool copied = ExpandSegments(state, eightBit, true, length);
        state.position = saved;
        if (!copied) return false;
        break;
      }
      default:
        SetStatus(disUnsupportedSegmentOpcode);
        return false;
    }
  }
  return true;
}

void TDicomImage::SetColourMode() {
  if (samplesPerPixel_ == 1) {
    colourMode_ = photometric_ == PIMONOCHROME1 || photometric_ == PIMONOCHROME2 ? 0 : 1;
  } else if (samplesPerPixel_ == 3) {
    colourMode_ = 1;
  } else {
    throw EDicomImageException("Unsupported BitsAllocated");
  }
}

std::int64_t TDicomImage::GetFrameBits() const {
  return static_cast<std::int64_t>(rows_) * columns_ * bitsAllocated_ * samplesPerPixel_;
}

std::int64_t TDicomImage::GetFrameBitOffset(int index) const {
  if (pixelValueCount_ == numberOfFrames_) return 0;
  const __int128 bits = static_cast<__int128>(GetFrameBits()) * index;
  return bits > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                         : static_cast<std::int64_t>(bits);
}

// Counted in bits, whatever the pixel size: frames of 1-bit pixels (and of
// packed 12-bit ones) may begin and end inside a byte.
std::int64_t TDicomImage::GetFrameOffset(int index) const { return GetFrameBitOffset(index) / 8; }

std::int64_t TDicomImage::GetFrameSize() const { return (GetFrameBits() + 7) / 8; }

std::int64_t TDicomImage::SourceBytesNeeded() const {
  const std::int64_t n = static_cast<std::int64_t>(rows_) * columns_;
  const std::int64_t sample = bitsAllocated_ <= 8 ? 1 : 2;
  const std::int64_t pairs = static_cast<std::int64_t>(rows_) * ((columns_ + 1) / 2);
  switch (photometric_) {
    case PIMONOCHROME1:
    case PIMONOCHROME2:
      return (n * bitsAllocated_ + 7) / 8;
    case PIPALETTE_COLOR:
      return bitsAllocated_ == 8 || bitsAllocated_ == 16 ? n * sample : GetFrameSize();
    case PIRGB:
    case PIYBR_FULL:
    case PIYBR_ICT:
    case PIYBR_RCT:
      return n * 3 * sample;
    case PIYBR_FULL_422:
    case PIYBR_PARTIAL_422:
      return pairs * 4 * sample;
    case PIYBR_PARTIAL_420:
      return n * sample + static_cast<std::int64_t>((rows_ + 1) / 2) * ((columns_ + 1) / 2) * 2 * sample;
    default:
      return GetFrameSize();
  }
}

void TDicomImage::InitFrames() {
  slotCount_ = 0;
  if (rows_ <= 0 || columns_ <= 0) return;  // no frames
  std::int64_t slots = numberOfFrames_;
  if (pixelValueCount_ != numberOfFrames_) {
    // One value holds every frame (or fragments of compressed frames): make
    // no more slots than the value can fill, plus the one that finds it
    // short, so that a Number of Frames of two billion in a small file
    // costs nothing. The frames beyond report disUnsufficiantRawData.
    // The value's length only: a value left in the file is not read here.
    const std::int64_t size = pixelData_->GetValueSize(0);
    if (pixelData_->Encapsulated()) {
      slots = std::min<std::int64_t>(slots, std::max(pixelValueCount_, 1));
    } else {
      // Counted in bits: frames of 1-bit pixels need not end on a byte.
      const std::int64_t frameBits =
          std::max<std::int64_t>(1, std::min(GetFrameBits(), SourceBytesNeeded() * 8));
      slots = std::min<std::int64_t>(slots, size / frameBits * 8 + size % frameBits * 8 / frameBits + 1);
    }
  }
  slotCount_ = static_cast<std::size_t>(slots);
  frameOnce_ = std::make_unique<std::once_flag[]>(slotCount_);
  frameStates_ = std::make_unique<std::atomic<TFrameStatus>[]>(slotCount_);
  frameErrors_ = std::make_unique<std::atomic<TDicomImageStatus>[]>(slotCount_);
  for (std::size_t i = 0; i < slotCount_; ++i) {
    frameStates_[i].store(fsEmpty, std::memory_order_relaxed);
    frameErrors_[i].store(disOK, std::memory_order_relaxed);
  }
  if (colourMode_ == 1) {
    colourFrames_.resize(slotCount_);
  } else {
    // The unpacker keeps at most min(Bits Stored, Bits Allocated) bits,
    // sign-extended for signed data: up to 16 of them fit a uint16 or an
    // int16, and half the bytes to read make every render faster.
    narrowGrey_ = std::min(bitsStored_, bitsAllocated_) <= 16;
    greyFrames_.resize(slotCount_);
    if (narrowGrey_) {
      narrowFrames_.resize(slotCount_);
      wideOnce_ = std::make_unique<std::once_flag[]>(slotCount_);
    }
  }
}

TFrameStatus TDicomImage::GetFrameStatus(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= slotCount_) return fsEmpty;
  return frameStates_[static_cast<std::size_t>(index)].load(std::memory_order_acquire);
}

std::int64_t TDicomImage::GetMemorySize() const {
  std::int64_t size = 0;
  for (const auto& palette : paletteData_) size += static_cast<std::int64_t>(palette.size());
  // The frames unpacked so far; a slot not yet loaded holds no buffer.
  std::int64_t loaded = 0;
  for (std::size_t i = 0; i < slotCount_; ++i) {
    if (frameStates_[i].load(std::memory_order_acquire) != fsEmpty) ++loaded;
  }
  const std::int64_t pixels = static_cast<std::int64_t>(rows_) * columns_;
  return size + loaded * pixels * (colourMode_ == 1 ? 6 : 4);
}

void TDicomImage::AllocateFrame(int index) {
  if (index < 0 || index >= numberOfFrames_ || static_cast<std::size_t>(index) >= slotCount_) {
    throw EDicomImageException("Index out of range.");
  }
  const auto slot = static_cast<std::size_t>(index);
  if (frameStates_[slot].load(std::memory_order_relaxed) != fsEmpty) return;
  // Zero-filled, so that a frame no unpacker fills shows black.
  const auto pixels = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(columns_);
  if (colourMode_ == 1) {
    colourFrames_[slot].assign(pixels, TColourPixel{});
  } else if (narrowGrey_) {
    narrowFrames_[slot].assign(pixels, 0);
  } else {
    greyFrames_[slot].assign(pixels, 0);
  }
  frameStates_[slot].store(fsAllocated, std::memory_order_relaxed);
}

bool TDicomImage::EnsureFrame(int index) {
  if (index < 0 || index >= numberOfFrames_) throw EDicomImageException("Index out of range.");
  if (slotCount_ == 0) return false;
  const auto slot = static_cast<std::size_t>(index);
  if (slot >= slotCount_) return false;  // beyond the stored bytes: FrameStatus says so
  if (frameStates_[slot].load(std::memory_order_acquire) != fsLoaded) {
    std::call_once(frameOnce_[slot], [this, index] { LoadFrame(index); });
  }
  return frameStates_[slot].load(std::memory_order_acquire) == fsLoaded;
}

void TDicomImage::SetFrameError(int index, TDicomImageStatus status) {
  frameErrors_[static_cast<std::size_t>(index)].store(status, std::memory_order_release);
}

TDicomImageStatus TDicomImage::FrameStatus(int index) {
  const TDicomImageStatus image = Status();
  if (image != disOK) return image;
  if (index < 0 || index >= numberOfFrames_) throw EDicomImageException("Index out of range.");
  if (slotCount_ == 0) return disMissingPixelData;  // no rows or columns: nothing to draw
  if (static_cast<std::size_t>(index) >= slotCount_) return disUnsufficiantRawData;
  EnsureFrame(index);
  // The load may have failed for the whole image (an encapsulated frame).
  if (const TDicomImageStatus after = Status(); after != disOK) return after;
  return frameErrors_[static_cast<std::size_t>(index)].load(std::memory_order_acquire);
}

TGreyFrame TDicomImage::GetStoredGreyFrame(int index) {
  if ((photometric_ != PIMONOCHROME1 && photometric_ != PIMONOCHROME2) || colourMode_ != 0) return {};
  if (!EnsureFrame(index)) return {};
  const auto slot = static_cast<std::size_t>(index);
  TGreyFrame frame;
  if (!narrowGrey_) {
    frame.Values32 = greyFrames_[slot].data();
  } else if (pixelRepresentation_ == 1) {
    // int16 may alias the uint16 buffer: they are the signed and unsigned
    // kinds of one type.
    frame.Signed16 = reinterpret_cast<const std::int16_t*>(narrowFrames_[slot].data());
  } else {
    frame.Unsigned16 = narrowFrames_[slot].data();
  }
  return frame;
}

const std::int32_t* TDicomImage::GetGreyFrame(int index) {
  const TGreyFrame frame = GetStoredGreyFrame(index);
  if (frame.Values32 || frame.Empty()) return frame.Values32;
  const auto slot = static_cast<std::size_t>(index);
  std::call_once(wideOnce_[slot], [this, slot, &frame] {
    const std::size_t n = narrowFrames_[slot].size();
    std::vector<std::int32_t>& wide = greyFrames_[slot];
    wide.resize(n);
    for (std::size_t i = 0; i < n; ++i) wide[i] = frame.Signed16 ? frame.Signed16[i] : frame.Unsigned16[i];
  });
  return greyFrames_[slot].data();
}

const TColourPixel* TDicomImage::GetColourFrame(int index) {
  if (photometric_ == PIMONOCHROME1 || photometric_ == PIMONOCHROME2 || colourMode_ != 1) return nullptr;
  if (!EnsureFrame(index)) return nullptr;
  return colourFrames_[static_cast<std::size_t>(index)].data();
}

void TDicomImage::LoadFrame(int index) {
  const TTransferSyntax syntax = pixelData_->TransferSyntax();
  if (pixelData_->Encapsulated() || !IsNativeTransferSyntax(syntax)) {
    // Compressed frames need a decoder from the codec registry; the
    // transfer-syntax table alone may call a syntax decodable for which no
    // decoder exists. The frame stays unloaded.
    std::unique_ptr<TDicomDecoder> decoder = CreateDicomDecoder(syntax);
    if (!decoder || !decoder->IsUsable()) {
      SetStatus(disUnsupportedReadTransferSyntax);
      return;
    }
    SetStatus(disFailedDecompress);
    return;
  }

  // Only this frame's bytes: of a value left in the file nothing else is
  // read, so one frame of a large multi-frame object costs one frame. A
  // frame of packed pixels may begin inside a byte: the bits before it
  // are read too, and skipped by the unpacker.
  const std::int64_t bitOffset = GetFrameBitOffset(index);
  const int skip = static_cast<int>(bitOffset % 8);
  std::int64_t needed = SourceBytesNeeded();
  if (skip != 0) needed = std::max(needed, (skip + GetFrameBits() + 7) / 8);
  const std::int64_t wanted = std::max(GetFrameSize(), needed);
  const TImageDataElement::TValuePart part = pixelValueCount_ != numberOfFrames_
                                                 ? pixelData_->GetValuePart(0, bitOffset / 8, wanted)
                                                 : pixelData_->GetValuePart(index, 0, wanted);
  if (!part.Holder) throw EDicomImageException("SrcData is nil");
  // The buffer is made only when the stored bytes can fill it: a header
  // claiming a huge image in a small file costs no memory. Only this frame
  // fails: the frames the bytes hold are drawn as ever.
  if (static_cast<std::int64_t>(part.Bytes.size()) < needed) {
    SetFrameError(index, disUnsufficiantRawData);
    return;
  }
  AllocateFrame(index);
  const TBytes& source = *part.Holder;
  const auto start = static_cast<std::size_t>(part.Bytes.data() - source.data());
  switch (photometric_) {
    case PIMONOCHROME1:
    case PIMONOCHROME2:
      // Three samples called grey make a colour image, which has no grey
      // frames to unpack into: the frame stays black and says why.
      if (colourMode_ != 0) {
        SetFrameError(index, disUnsupportedBitsAllocated);
        break;
      }
      UnpackMonochrome(index, start, source);
      break;
    case PIPALETTE_COLOR:
      UnpackPaletteColor(index, start, source);
      break;
    case PIRGB:
      UnpackRGB(index, start, source);
      break;
    case PIYBR_FULL:
      UnpackYBRFull(index, start, source);
      break;
    case PIYBR_FULL_422:
      UnpackYBRFull422(index, start, source);
      break;
    case PIYBR_PARTIAL_422:
      UnpackYBRPartial422(index, start, source);
      break;
    case PIYBR_PARTIAL_420:
      UnpackYBRPartial420(index, start, source);
      break;
    case PIYBR_ICT:
      UnpackYBRICT(index, start, source);
      break;
    case PIYBR_RCT:
      UnpackYBRRCT(index, start, source);
      break;
    default:
      break;  // HSV, ARGB, CMYK and unknown texts have no unpacker: black
  }
  frameStates_[static_cast<std::size_t>(index)].store(fsLoaded, std::memory_order_release);
}

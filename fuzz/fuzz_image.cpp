// Fuzz target for the image path: a dataset with pixel attributes taken
// from the input goes through the decoded-image model, the native frame
// extraction the frame retrieval uses, the renderer (JPEG and PNG) and the
// preview builder. Whatever the attributes say, each step ends in a result,
// a status or one of our exceptions; never in a crash.
//
// Input: 16 header bytes, then the pixel bytes (the rest of the input).
//   0  flags: bits 0-1 pixel data (0 and 3 native OW, 1 Float Pixel Data,
//      2 Double Float Pixel Data); bit 2 no Photometric Interpretation;
//      bit 3 a red, green and blue palette (8 bytes each from the pixel
//      bytes' front); bit 4 output size from byte 14; bit 5 no Number of
//      Frames; bits 6-7 frame asked (1 + value)
//   1  Samples per Pixel (signed byte)
//   2  Bits Allocated (signed byte)
//   3  Bits Stored (signed byte)
//   4  High Bit (signed byte)
//   5  Pixel Representation (signed byte)
//   6  Photometric Interpretation (index into kPhotometric, modulo)
//   7  Planar Configuration (signed byte)
//   8-9   Rows (little endian, unsigned)
//   10-11 Columns (little endian, unsigned)
//   12-13 Number of Frames (little endian, signed)
//   14 output rows and columns (1 + value) when flag bit 4 is set
//   15 palette descriptor: entries (0 means 65536 by the standard's rule),
//      bits per entry in the top bit (8 or 16)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/dictionary/Tags.h"
#include "imaging/DicomImage.h"
#include "imaging/DicomImagePreview.h"
#include "imaging/FPImageConverter.h"
#include "platform/Stream.h"

namespace {

constexpr const char* kPhotometric[] = {"MONOCHROME1",
                                        "MONOCHROME2",
                                        "PALETTE COLOR",
                                        "RGB",
                                        "HSV",
                                        "ARGB",
                                        "CMYK",
                                        "YBR_FULL",
                                        "YBR_FULL_422",
                                        "YBR_PARTIAL_422",
                                        "YBR_PARTIAL_420",
                                        "YBR_ICT",
                                        "YBR_RCT",
                                        "monochrome2",
                                        "",
                                        "XYZ"};

void Integer(TDicomDataset& dataset, std::uint32_t tag, std::int64_t value) {
  if (TDataElement* element = dataset.AddNewElement(tag)) element->AddInteger(value);
}

void Text(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  if (TDataElement* element = dataset.AddNewElement(tag)) element->AddString(value);
}

void Bytes(TDicomDataset& dataset, std::uint32_t tag, std::span<const std::uint8_t> bytes) {
  TDataElement* element = dataset.AddNewElement(tag);
  if (element == nullptr) return;
  TMemoryStream stream(bytes);
  element->AddStream(stream);
}

// Float or double pixel data: one value a pixel, as the stored bytes give it.
void FloatValues(TDicomDataset& dataset, std::uint32_t tag, std::span<const std::uint8_t> bytes, bool wide) {
  TDataElement* element = dataset.AddNewElement(tag);
  if (element == nullptr) return;
  const std::size_t width = wide ? 8 : 4;
  for (std::size_t at = 0; at + width <= bytes.size(); at += width) {
    double value = 0;
    if (wide) {
      std::memcpy(&value, bytes.data() + at, 8);
    } else {
      float single = 0;
      std::memcpy(&single, bytes.data() + at, 4);
      value = single;
    }
    element->AddFloat(value);
  }
}

std::unique_ptr<TDicomDataset> BuildDataset(const std::uint8_t* header,
                                            std::span<const std::uint8_t> pixels) {
  auto dataset = std::make_unique<TDicomDataset>();
  const std::uint8_t flags = header[0];
  auto signedByte = [&](int at) { return static_cast<std::int8_t>(header[at]); };
  auto word = [&](int at) { return static_cast<std::uint16_t>(header[at] | (header[at + 1] << 8)); };
  Integer(*dataset, tags::SamplesPerPixel, signedByte(1));
  if ((flags & 4) == 0)
    Text(*dataset, tags::PhotometricInterpretation,
         kPhotometric[header[6] % (sizeof kPhotometric / sizeof kPhotometric[0])]);
  Integer(*dataset, tags::Rows, word(8));
  Integer(*dataset, tags::Columns, word(10));
  Integer(*dataset, tags::BitsAllocated, signedByte(2));
  Integer(*dataset, tags::BitsStored, signedByte(3));
  Integer(*dataset, tags::HighBit, signedByte(4));
  Integer(*dataset, tags::PixelRepresentation, signedByte(5));
  Integer(*dataset, tags::PlanarConfiguration, signedByte(7));
  if ((flags & 32) == 0) Integer(*dataset, tags::NumberOfFrames, static_cast<std::int16_t>(word(12)));
  if ((flags & 8) != 0 && pixels.size() >= 24) {
    const int entries = header[15] & 0x7F;
    const int bits = (header[15] & 0x80) != 0 ? 16 : 8;
    constexpr std::uint32_t kDescriptors[3] = {0x00281101, 0x00281102, 0x00281103};
    constexpr std::uint32_t kData[3] = {0x00281201, 0x00281202, 0x00281203};
    for (int c = 0; c < 3; ++c) {
      if (TDataElement* descriptor = dataset->AddNewElement(kDescriptors[c])) {
        descriptor->AddInteger(entries);
        descriptor->AddInteger(0);
        descriptor->AddInteger(bits);
      }
      Bytes(*dataset, kData[c], pixels.subspan(static_cast<std::size_t>(c) * 8, 8));
    }
    pixels = pixels.subspan(24);
  }
  switch (flags & 3) {
    case 1:
      FloatValues(*dataset, tags::FloatPixelData, pixels, false);
      break;
    case 2:
      FloatValues(*dataset, tags::DoubleFloatPixelData, pixels, true);
      break;
    default: {
      auto element = std::make_unique<TImageDataElement>(tags::PixelData, VR_OW);
      element->SetTransferSyntax(TExplicitVRLittleEndian);
      element->AddFrame(pixels);
      dataset->AddElement(std::move(element));
      break;
    }
  }
  return dataset;
}

// What the frame retrieval and the renderers ask of one frame.
void ReadFrame(TDicomImage& image, int index) {
  if (index >= image.NumberOfFrames()) return;
  (void)image.FrameStatus(index);
  (void)image.GetStoredGreyFrame(index);
  (void)image.GetGreyFrame(index);
  (void)image.GetColourFrame(index);
  (void)image.GetMemorySize();
  if (TImageDataElement* pixels = image.PixelDataElement()) {
    const std::int64_t bits = image.GetFrameBits();
    const int count = pixels->GetValueCount();
    const TImageDataElement::TValuePart part =
        NativeFrameBytes(*pixels, index, bits, count >= index + 1 && count > 1);
    if (part.Holder && static_cast<std::int64_t>(part.Bytes.size()) != (bits + 7) / 8) __builtin_trap();
  }
}

void Render(TDicomImage& image, int frame, int size, bool png) {
  TFPImageConverter converter(image);
  converter.SetFrameNumber(frame);
  if (size > 0) {
    converter.SetColumns(size);
    converter.SetRows(size);
  }
  try {
    std::unique_ptr<TMemoryStream> picture = png ? converter.GetPNGStream() : converter.GetJPEGStream(90);
    (void)picture;
  } catch (const Exception&) {
    // The encoder refuses a picture with one of our exceptions.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CreateDicomRegistries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 16;
  if (size < kHeader) return 0;
  const std::uint8_t flags = data[0];
  const std::span<const std::uint8_t> pixels(data + kHeader, size - kHeader);
  const int frame = 1 + (flags >> 6);
  const int outputSize = (flags & 16) != 0 ? 1 + data[14] : 0;

  // The image owning its dataset: the cache's way, where a refusal must
  // free the dataset once.
  std::unique_ptr<TDicomImage> image;
  try {
    image = std::make_unique<TDicomImage>(BuildDataset(data, pixels));
  } catch (const Exception&) {
    // Attributes the model refuses: the readers answer a failure.
  }
  if (image) {
    ReadFrame(*image, 0);
    ReadFrame(*image, frame - 1);
    Render(*image, frame, outputSize, (flags & 1) != 0);
  }

  // The preview builder makes its own image over a dataset it does not own.
  std::unique_ptr<TDicomDataset> dataset = BuildDataset(data, pixels);
  std::unique_ptr<TMemoryStream> preview = TDicomImagePreview::BuildJPEGPreview(*dataset, 32);
  (void)preview;
  return 0;
}

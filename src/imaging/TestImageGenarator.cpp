/*
 * Draws a synthetic grey picture and wraps it in a CT dataset. Generate runs two steps in a fixed
 * order: CreateHeaderDataset writes the identifiers, the image attributes and a pixel element
 * still without a frame, then FillPixels draws a pattern on a 16-bit scale, reduces it to the
 * stored depth and adds it as the frame. The setters accept unusable values; these raise only in
 * the second step, and the half-built dataset is then released by its unique_ptr.
 */
#include "imaging/TestImageGenarator.h"

#include <cmath>
#include <vector>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "platform/SqlDateTime.h"

namespace {

constexpr std::string_view kCTImageStorage = "1.2.840.10008.5.1.4.1.1.2";

// Turns a null answer into an exception, so the Add helpers can use the element unchecked. The
// message shows the tag in decimal: 0x00080012 appears as 524306.
TDataElement& NewElement(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.AddNewElement(tag);
  if (!element) throw Exception("No element for tag " + std::to_string(tag));
  return *element;
}

void AddText(TDicomDataset& dataset, std::uint32_t tag, std::string_view value) {
  NewElement(dataset, tag).AddString(value);
}

void AddInteger(TDicomDataset& dataset, std::uint32_t tag, std::int64_t value) {
  NewElement(dataset, tag).AddInteger(value);
}

void AddFloat(TDicomDataset& dataset, std::uint32_t tag, double value) {
  NewElement(dataset, tag).AddFloat(value);
}

}  // namespace

// High Bit counts too: after SetBitsStored(8) the default High Bit of 15 still gives 16, and
// SetHighBit(7) then brings it down to 8. Both setters recompute, so their order does not matter.
void TImageGenarator::UpdateBitsAllocated() { bitsAllocated_ = bitsStored_ > 8 || highBit_ > 7 ? 16 : 8; }

void TImageGenarator::SetBitsStored(std::int32_t value) {
  bitsStored_ = value;
  UpdateBitsAllocated();
}

void TImageGenarator::SetHighBit(std::int32_t value) {
  highBit_ = value;
  UpdateBitsAllocated();
}

std::unique_ptr<TFileDicomDataset> TImageGenarator::Generate() const {
  std::unique_ptr<TFileDicomDataset> dataset = CreateHeaderDataset();
  FillPixels(*dataset);
  return dataset;
}

std::unique_ptr<TFileDicomDataset> TImageGenarator::CreateHeaderDataset() const {
  // ".1" to ".3" must fit behind the base within 64 characters.
  std::string base = NewDicomUID();
  // A 64-character UID is cut to 62. The cut may fall just after a dot, which would put two dots
  // in a row once ".1" is appended, so trailing dots go as well.
  if (base.size() >= 63) base.resize(62);
  while (!base.empty() && base.back() == '.') base.pop_back();

  auto dataset = std::make_unique<TFileDicomDataset>();
  TDicomDataset& ds = *dataset;
  // One clock reading serves all four date and time elements, so a date and its time cannot fall
  // on different sides of midnight.
  const double now = platform::NowLocalDayCount();
  NewElement(ds, 0x00080012).AddDateTime(now);
  NewElement(ds, 0x00080013).AddDateTime(now);
  std::string_view root = kOrganisationUIDRoot;
  root.remove_suffix(1);
  AddText(ds, 0x00080014, root);
  AddText(ds, 0x00080016, kCTImageStorage);
  AddText(ds, 0x00080018, base + ".1");
  // These must agree with the elements 0008,0018 and 0008,0016 written above; change them
  // together.
  dataset->SetSOPInstanceUID(base + ".1");
  dataset->SetSOPClassUID(kCTImageStorage);
  dataset->SetTransferSyntax(TExplicitVRLittleEndian);
  AddText(ds, 0x0020000D, base + ".2");
  AddText(ds, 0x0020000E, base + ".3");
  NewElement(ds, 0x00080020).AddDateTime(now);
  NewElement(ds, 0x00080030).AddDateTime(now);
  AddText(ds, 0x00080060, "CT");
  AddText(ds, 0x00100010, "Test^Generated");
  AddText(ds, 0x00200010, "Study ID");
  AddInteger(ds, 0x00200011, 1);
  AddInteger(ds, 0x00200013, 1);
  AddInteger(ds, 0x00280002, samplesPerPixel_);
  AddText(ds, 0x00280004, PhotometricTexts[static_cast<std::size_t>(photometric_)]);
  AddInteger(ds, 0x00280010, rows_);
  AddInteger(ds, 0x00280011, columns_);
  AddInteger(ds, 0x00280100, bitsAllocated_);
  AddInteger(ds, 0x00280101, bitsStored_);
  AddInteger(ds, 0x00280102, highBit_);
  AddInteger(ds, 0x00280103, pixelRepresentation_);
  if (windowWidth_ >= 1) {
    AddFloat(ds, 0x00281050, windowCenter_);
    AddFloat(ds, 0x00281051, windowWidth_);
  }
  // A slope of zero or below drops the intercept too, so with the default slope of -1 the default
  // intercept of -1024 is not written.
  if (rescaleSlope_ > 0) {
    AddFloat(ds, 0x00281053, rescaleSlope_);
    AddFloat(ds, 0x00281052, rescaleIntercept_);
  }
  auto pixels = std::make_unique<TImageDataElement>(0x7FE00010, bitsAllocated_ == 8 ? VR_OB : VR_OW);
  pixels->SetTransferSyntax(TExplicitVRLittleEndian);
  ds.AddElement(std::move(pixels));
  return dataset;
}

void TImageGenarator::FillPixels(TFileDicomDataset& dataset) const {
  if (highBit_ + 1 != bitsStored_) throw Exception("Unusual highbits not supported!");
  // Must come before the casts to unsigned, where a negative size would turn huge. The depth range
  // keeps the later shifts between 0 and 15.
  if (rows_ < 1 || columns_ < 1 || bitsStored_ < 1 || bitsStored_ > 16) throw Exception("Wrong size");
  const auto rows = static_cast<std::size_t>(rows_), columns = static_cast<std::size_t>(columns_);

  // Pattern values on a 0 .. 65535 scale, one per pixel.
  std::vector<std::uint16_t> pattern(rows * columns);
  if (patternSelector_ == kRampPattern) {
    if (columns_ % 8 != 0) throw Exception("Wrong width");
    std::vector<std::uint16_t> ramp(columns);
    for (std::size_t x = 0; x < columns; ++x) {
      // The width check leaves at least 8 columns, so the divisor is not zero. With 64 columns, x
      // = 1 gives 65535 / 63 = 1040.2, stored as 1040.
      ramp[x] = static_cast<std::uint16_t>(
          std::rint(static_cast<double>(x) * 65535.0 / static_cast<double>(columns - 1)));
    }
    if (ramp.back() != 65535) throw Exception("Unexpected value");
    for (std::size_t y = 0; y < rows; ++y)
      std::copy(ramp.begin(), ramp.end(), pattern.begin() + static_cast<std::ptrdiff_t>(y * columns));
  } else {
    const int selector = patternSelector_;
    const std::size_t n = selector == 0 || selector == 3 ? 4 : selector == 1 || selector == 4 ? 8 : 16;
    const bool alternate = selector >= 3 && selector <= 5;
    if (rows % n != 0 || columns % n != 0) throw Exception("Wrong size");
    const std::size_t blockRows = rows / n, blockColumns = columns / n;
    for (std::size_t y = 0; y < rows; ++y) {
      for (std::size_t x = 0; x < columns; ++x) {
        // Numbers the blocks row by row from 0 to n * n - 1. Sizes are positive multiples of n
        // here, so neither block size is zero.
        std::size_t k = n * (y / blockRows) + x / blockColumns;
        // Reverses the order of the odd numbers, so dark and bright blocks mix: with n = 4, 1
        // becomes 15 and 15 becomes 1. Odd numbers stay odd, so each grey level still fills one
        // block.
        if (alternate && k % 2 == 1) k = n * n - k;
        pattern[y * columns + x] = static_cast<std::uint16_t>(
            std::rint(static_cast<double>(k) * 65535.0 / static_cast<double>(n * n - 1)));
      }
    }
  }

  const std::size_t bytesPerPixel = bitsAllocated_ == 16 ? 2 : 1;
  std::vector<std::uint8_t> bytes(rows * columns * bytesPerPixel);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    std::int32_t v = pattern[i];
    if (photometric_ == PIMONOCHROME1) v = 65535 - v;  // both interpretations show the same picture
    // Keeps the top bits, then moves signed data down by half the range: at 12 bits 65535 becomes
    // 4095 and then 2047, while 0 becomes -2048.
    v >>= 16 - bitsStored_;
    if (pixelRepresentation_ == prSigned) v -= 1 << (bitsStored_ - 1);
    if (bytesPerPixel == 2) {
      // Low byte first, as the little endian transfer syntax of the element demands. A value of
      // -2048 is stored as 00 F8, its sign filling the bits above High Bit.
      bytes[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
      bytes[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    } else {
      bytes[i] = static_cast<std::uint8_t>(v & 0xFF);
    }
  }
  dataset.FindElement(0x7FE00010)->AddFrame(bytes);
}

std::unique_ptr<TFileDicomDataset> GenerateTestImage(std::int32_t columns, std::int32_t rows,
                                                     std::int32_t bitsStored, std::int32_t highBit,
                                                     TDicomPhotoInt photometric,
                                                     TPixelRepresentation pixelRepresentation,
                                                     std::int32_t windowWidth, std::int32_t windowCenter,
                                                     double rescaleSlope, std::int32_t rescaleIntercept,
                                                     std::int32_t patternSelector) {
  TImageGenarator generator;
  generator.SetColumns(columns);
  generator.SetRows(rows);
  generator.SetBitsStored(bitsStored);
  generator.SetHighBit(highBit);
  generator.SetPhotometricInterpretation(photometric);
  generator.SetPixelRepresentation(pixelRepresentation);
  generator.SetWindowWidth(windowWidth);
  generator.SetWindowCenter(windowCenter);
  generator.SetRescaleSlope(rescaleSlope);
  generator.SetRescaleIntercept(rescaleIntercept);
  generator.SetPatternSelector(patternSelector);
  return generator.Generate();
}

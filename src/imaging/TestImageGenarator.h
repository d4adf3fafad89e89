#pragma once

#include <cstdint>
#include <memory>

#include "imaging/DicomImage.h"

class TFileDicomDataset;

/// Builds synthetic single-frame CT images (a horizontal ramp or grey
/// blocks) for checking the display chain without patient data. Raises
/// Exception "Unusual highbits not supported!", "Wrong width", "Wrong size"
/// or "Unexpected value" for settings it cannot draw.
class TImageGenarator {
 public:
  /// Selector of the ramp pattern; every other selector draws blocks
  /// (4, 8 or 16 per side; 3 to 5 alternate).
  static constexpr std::int32_t kRampPattern = 6;

  /// Each recomputes Bits Allocated: 16 when Bits Stored is above 8 or High
  /// Bit above 7, else 8.
  void SetBitsStored(std::int32_t value);
  void SetHighBit(std::int32_t value);
  void SetColumns(std::int32_t value) { columns_ = value; }
  void SetRows(std::int32_t value) { rows_ = value; }
  void SetPatternSelector(std::int32_t value) { patternSelector_ = value; }
  void SetPhotometricInterpretation(TDicomPhotoInt value) { photometric_ = value; }
  void SetPixelRepresentation(TPixelRepresentation value) { pixelRepresentation_ = value; }
  void SetRescaleIntercept(std::int32_t value) { rescaleIntercept_ = value; }
  void SetRescaleSlope(double value) { rescaleSlope_ = value; }
  void SetWindowCenter(std::int32_t value) { windowCenter_ = value; }
  void SetWindowWidth(std::int32_t value) { windowWidth_ = value; }

  std::int32_t BitsAllocated() const { return bitsAllocated_; }

  /// A new Part 10 dataset: the header with fresh UIDs, then the pixels.
  std::unique_ptr<TFileDicomDataset> Generate() const;

 private:
  std::unique_ptr<TFileDicomDataset> CreateHeaderDataset() const;
  void FillPixels(TFileDicomDataset& dataset) const;
  void UpdateBitsAllocated();

  std::int32_t bitsStored_ = 16;
  std::int32_t columns_ = 64;
  std::int32_t patternSelector_ = 1;
  std::int32_t highBit_ = 15;
  TDicomPhotoInt photometric_ = PIMONOCHROME2;
  TPixelRepresentation pixelRepresentation_ = prUnsigned;
  std::int32_t rescaleIntercept_ = -1024;
  double rescaleSlope_ = -1.0;
  std::int32_t rows_ = 64;
  std::int32_t samplesPerPixel_ = 1;
  std::int32_t windowCenter_ = -1;
  std::int32_t windowWidth_ = -1;
  std::int32_t bitsAllocated_ = 16;
};

/// Makes a generator with these values (in this order) and answers its
/// Generate result.
std::unique_ptr<TFileDicomDataset> GenerateTestImage(std::int32_t columns, std::int32_t rows,
                                                     std::int32_t bitsStored, std::int32_t highBit,
                                                     TDicomPhotoInt photometric,
                                                     TPixelRepresentation pixelRepresentation,
                                                     std::int32_t windowWidth, std::int32_t windowCenter,
                                                     double rescaleSlope, std::int32_t rescaleIntercept,
                                                     std::int32_t patternSelector);

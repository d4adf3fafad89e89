#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TDicomDataset;

/// One lookup table of a sequence item: LUT Descriptor (0028,3002), LUT
/// Explanation (0028,3003) and LUT Data (0028,3006). A descriptor that does
/// not hold three values, or missing data, marks the table invalid; an
/// invalid table keeps whatever entries could be read.
class TDicomImageLUT {
 public:
  virtual ~TDicomImageLUT() = default;

  /// Reads the table from a sequence item. With pixel representation 1 the
  /// first mapped value is the low 16 bits of the descriptor's second value
  /// taken as a signed number. A descriptor count of 0 means 65536.
  virtual void Load(TDicomDataset& item, int pixelRepresentation);

  /// The entry for `value`: below the first mapped value the first entry,
  /// beyond the table the last one. Only entries actually read are indexed,
  /// whatever the descriptor claims; a table without entries answers the
  /// value unchanged.
  std::int32_t Lookup(std::int32_t value) const {
    if (usable_ == 0) return value;
    std::int64_t index = static_cast<std::int64_t>(value) - FirstMappedValue;
    if (index < 0) index = 0;
    if (index >= usable_) index = usable_ - 1;
    return Data[static_cast<std::size_t>(index)];
  }
  /// The number of entries lookups use: the descriptor's count, or fewer
  /// when the data are shorter.
  std::int32_t UsableEntries() const { return usable_; }

  std::int32_t BitsPerEntry = 0;
  std::vector<std::int32_t> Data;
  std::string Explanation;
  std::int32_t FirstMappedValue = 0;
  std::int32_t NumberOfEntries = 0;
  std::int32_t Invalid = 0;  ///< 1 when descriptor or data are missing or malformed

 private:
  std::int32_t usable_ = 0;
};

/// The modality transform: a Modality LUT (kind 1) or rescale slope and
/// intercept (kind 2). A modality LUT takes precedence.
class TDicomImageModalityLUT {
 public:
  static constexpr std::int32_t kModalityLUT = 1;
  static constexpr std::int32_t kRescale = 2;

  /// Reads Modality LUT Sequence (0028,3000), Rescale Intercept
  /// (0028,1052), Rescale Slope (0028,1053) and Rescale Type (0028,1054).
  void Load(TDicomDataset& dataset, int pixelRepresentation);

  std::int32_t Kind = kRescale;
  TDicomImageLUT LUT;
  std::string Type;
  double RescaleIntercept = 0.0;
  double RescaleSlope = 1.0;
};

/// The VOI transform: VOI LUTs, stored windows and the VOI LUT Function.
class TDicomImageVOILUT {
 public:
  /// Reads VOI LUT Sequence (0028,3010), Window Center (0028,1050), Window
  /// Width (0028,1051), their explanations (0028,1055) and VOI LUT Function
  /// (0028,1056).
  void Load(TDicomDataset& dataset, int pixelRepresentation);

  /// The VOI LUT, centre and width at a 0-based index; nullptr, respectively
  /// 0, for an index the image does not have.
  const TDicomImageLUT* GetLUT(int index) const;
  double GetWindowCenter(int index) const;
  double GetWindowWidth(int index) const;

  std::int32_t NumberOfVOILUTs = 0;
  std::vector<TDicomImageLUT> VOILUTs;
  std::int32_t Inconsistent = 0;  ///< 1 when the numbers of centres and widths differ
  std::string VOILUTFunction;
  std::vector<double> WindowCenters;
  std::vector<double> WindowWidths;
  std::int32_t NumberOfWindows = 0;
  std::vector<std::string> WindowExplanations;
};

/// The presentation LUT of Presentation LUT Sequence (2050,0010). It is read
/// but not applied to pixel values; its presence only changes the default
/// window (no window step).
class TDicomImagePresentationLUT {
 public:
  void Load(TDicomDataset& dataset, int pixelRepresentation);

  bool Present = false;
  TDicomImageLUT LUT;
};

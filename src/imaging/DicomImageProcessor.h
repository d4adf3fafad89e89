#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/DicomImage.h"

/// Turns the rows of an image's frames into display values: the modality
/// transform, the VOI transform (window, VOI LUT or sigmoid) and the
/// inversion of MONOCHROME1, one row at a time into one row buffer. Display
/// values run from 0 (black) to 65535 (white); colour rows are copied as
/// unpacked. A processor belongs to one thread; the image may be shared.
/// Each thread keeps the last display table of a rescaled, linearly
/// windowed frame for the next processor that needs the same one.
class TDicomImageProcessor {
 public:
  /// Window modes.
  static constexpr std::int32_t kNoVOI = 0;
  static constexpr std::int32_t kVOILUT = 1;
  static constexpr std::int32_t kImageWindow = 2;
  static constexpr std::int32_t kExplicitWindow = 3;

  /// Makes the row buffer of the image's kind (zero-filled) and chooses the
  /// default window. The image must outlive the processor.
  explicit TDicomImageProcessor(TDicomImage& image);

  /// Each sets the window mode to 3. A window set here is kept when a
  /// modality LUT changes the value range.
  void SetWindowCenter(std::int32_t center);
  void SetWindowWidth(std::int32_t width);

  /// The row buffer (Columns values) after: mode 0 the stored values, mode 1
  /// the modality transform, modes 2 and 3 also the VOI transform and the
  /// MONOCHROME1 inversion; other modes leave it unchanged. nullptr for a
  /// colour image. When the image's status is not disOK or the frame cannot
  /// be loaded, the buffer keeps its previous content. Raises
  /// EDicomImageException "Index out of range." for a bad frame or row. The
  /// next call overwrites the buffer.
  const std::int32_t* GetGreyRow(int frame, int row, int mode);
  /// The high bytes of mode 3's display values (Columns bytes), as
  /// GetGreyRow otherwise; its own buffer, overwritten by the next call.
  const std::uint8_t* GetGreyRow8(int frame, int row);
  /// GetGreyRow8's bytes written to `out` (Columns bytes) instead of the
  /// processor's buffer; false (nothing written) for a colour image.
  bool ReadGreyRow8(int frame, int row, std::uint8_t* out);
  /// The colour row (Columns pixels); nullptr for a monochrome image.
  const TColourPixel* GetColourRow(int frame, int row);

  /// Chooses the default window again (explicit windows are forgotten).
  void ResetWindow();

  std::int32_t WindowMode() const { return windowMode_; }
  std::int32_t VOIIndex() const { return voiIndex_; }
  std::int32_t WindowCenter() const { return windowCenter_; }
  std::int32_t WindowWidth() const { return windowWidth_; }
  std::int32_t BitsStored() const { return bitsStored_; }
  std::int32_t Signed() const { return signed_; }
  std::int32_t Rows() const { return rows_; }
  std::int32_t Columns() const { return columns_; }

 private:
  struct TDisplayTable;
  struct TDisplayKey;

  void ApplyModality(const std::int32_t* stored, std::int32_t* out, std::size_t n);
  void ApplyVOI(std::int32_t* values, std::size_t n);
  /// The centre and width ApplyVOI uses.
  void EffectiveWindow(std::int64_t& centre, std::int64_t& width) const;
  void InvertMonochrome1(std::int32_t* values, std::size_t n) const;
  void ChooseDefaultWindow();
  void CheckRow(int row) const;
  bool DisplayTableReady();
  /// The stored values of a row as 32-bit values: in the frame, or widened
  /// into storedRow_.
  const std::int32_t* StoredRow(const TGreyFrame& pixels, int row);
  bool LookUpDisplayRow(const TGreyFrame& pixels, int row);
  bool LookUpDisplayRow8(const TGreyFrame& pixels, int row, std::uint8_t* out);
  void FitDisplayLine(TDisplayTable& table, const std::vector<std::int32_t>& stored) const;

  TDicomImage& image_;
  std::vector<std::int32_t> greyRow_;
  std::vector<std::int32_t> storedRow_;  // a row of a 16-bit frame, widened
  std::vector<TColourPixel> colourRow_;
  // The display table of the frame, built at the first display row (or
  // taken from this thread's last one), dropped when the window changes.
  std::shared_ptr<const TDisplayTable> table_;
  std::vector<std::uint8_t> greyRow8_;
  // What the last ApplyModality and ApplyVOI did when it was a line:
  // stored * slope + intercept, and value * scale + offset rounded.
  bool modalityLine_ = false;
  double modalitySlope_ = 1, modalityIntercept_ = 0;
  bool voiLine_ = false;
  double voiScale_ = 1, voiOffset_ = 0;
  enum class TTableState { kUnknown, kReady, kUnused } tableState_ = TTableState::kUnknown;
  std::int32_t windowMode_ = kNoVOI;
  std::int32_t voiIndex_ = 0;
  std::int32_t windowCenter_ = 0;
  std::int32_t windowWidth_ = 0;
  std::int32_t rows_;
  std::int32_t columns_;
  std::int32_t bitsStored_;
  std::int32_t signed_;
  bool grey_;
  bool explicitWindow_ = false;
};

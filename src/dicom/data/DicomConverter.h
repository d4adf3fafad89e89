#pragma once

#include <cstdint>
#include <string_view>

#include "dicom/data/TransferSyntax.h"

class TDataElement;
class TDicomDataset;
class TFileDicomDataset;
class TImageDataElement;

/// Rewrites the pixel data of a dataset in place so that it can be written
/// in another transfer syntax: Decode turns encapsulated pixel data into
/// native frames in explicit VR little endian, Encode turns native frames
/// into the fragments of a compressed syntax, each frame through a codec of
/// the codec registry. Callers make one converter per dataset, call one
/// operation and read Status: kOK and kMissingPixelData are success, every
/// other status a failure.
///
/// The dataset changes only once a codec for the work exists: without one
/// the status says so and the dataset stays as it was, so a caller that
/// writes it afterwards never stores an object without its pixels. A codec
/// that fails midway leaves the frames converted so far.
///
/// One thread, on a dataset the caller owns.
class TDicomConverter {
 public:
  /// Status values; the numbers are shared with the image statuses.
  static constexpr int kOK = 0;
  static constexpr int kUnsupportedReadTransferSyntax = 4;
  static constexpr int kUnsupportedWriteTransferSyntax = 5;
  static constexpr int kUnsufficiantRawData = 6;
  static constexpr int kMissingPixelData = 8;
  static constexpr int kFailedDecompress = 9;

  TDicomConverter() = default;
  virtual ~TDicomConverter() = default;
  TDicomConverter(const TDicomConverter&) = delete;
  TDicomConverter& operator=(const TDicomConverter&) = delete;

  /// Replaces encapsulated pixel data by native pixel data and sets the
  /// dataset's transfer syntax to explicit VR little endian.
  virtual void Decode(TFileDicomDataset& dataset);
  /// Replaces native pixel data by pixel data in the encapsulated target;
  /// true when nothing had to be done (a native target).
  virtual bool Encode(TFileDicomDataset& dataset, TTransferSyntax target);

  int Status() const { return status_; }
  /// True for kOK and kMissingPixelData.
  bool Succeeded() const { return status_ == kOK || status_ == kMissingPixelData; }

  /// Reads Samples per Pixel, Number of Frames (both 1 when absent), Rows,
  /// Columns and Bits Allocated, and the pixel data element when it has
  /// values.
  void ReadAttributes(TDicomDataset& dataset);
  /// Write (0028,0004) as text ("MONOCHROME2", "RGB"), (0028,0100),
  /// (0028,0101), (0028,0102) and (0028,0006): the element is made when
  /// missing, its first value replaced or added. SetBitsAllocated also
  /// updates BitsAllocated().
  void SetPhotometricInterpretation(TDicomDataset& dataset, std::string_view text);
  void SetBitsAllocated(TDicomDataset& dataset, int value);
  void SetBitsStored(TDicomDataset& dataset, int value);
  void SetHighBit(TDicomDataset& dataset, int value);
  void SetPlanarConfiguration(TDicomDataset& dataset, int value);

  int PixelValueCount() const { return pixelValueCount_; }
  int NumberOfFrames() const { return numberOfFrames_; }
  int BitsAllocated() const { return bitsAllocated_; }
  int SamplesPerPixel() const { return samplesPerPixel_; }
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  /// The pixel data element; after a conversion, the new one.
  TImageDataElement* PixelData() const { return pixelData_; }

 protected:
  void SetStatus(int status) { status_ = status; }

 private:
  void SetInteger(TDicomDataset& dataset, std::uint32_t tag, int value);
  // Writes what a codec reported as changed; `element` gets OW above 8 bits.
  void ApplyChanges(TDicomDataset& dataset, TImageDataElement& element, int photometricKind, int bitDepth,
                    int planarConfiguration);
  // The native bytes of frame `index` from value 0, or false when value 0
  // is too short or the bit depth is neither 8 nor 16.
  bool NativeFrame(int index, std::int64_t frameBytes, std::vector<std::uint8_t>& bytes) const;

  int status_ = kOK;
  int pixelValueCount_ = 0;
  int numberOfFrames_ = 1;
  int bitsAllocated_ = 0;
  int samplesPerPixel_ = 1;
  int columns_ = 0;
  int rows_ = 0;
  TImageDataElement* pixelData_ = nullptr;
};

/// True for the syntaxes without encapsulated pixel data (implicit and
/// explicit little endian, deflated, big endian) and for TUnkownTS.
inline bool IsNativeTransferSyntax(TTransferSyntax ts) {
  return ts >= TUnkownTS && ts <= TExplicitVRBigEndian;
}

/// Decodes encapsulated pixel data when a codec can and answers the syntax
/// to write the dataset in: `nativeTarget` once its pixels are native,
/// otherwise the syntax it was stored in, so that compressed bytes never go
/// out under a native label.
TTransferSyntax DecodeForNativeSyntax(TFileDicomDataset& dataset, TTransferSyntax nativeTarget);

#pragma once

#include "dicom/data/TransferSyntax.h"

class TFileDicomDataset;

/// Rewrites the pixel data of a dataset in place so that it can be written
/// in another transfer syntax. Callers make one converter per dataset, call
/// one operation and read Status: kOK and kMissingPixelData are success,
/// every other status a failure.
///
/// The system has no pixel codec, so only native data convert: decoding a
/// native dataset and encoding into a native syntax do nothing and succeed;
/// encapsulated syntaxes report kUnsupportedReadTransferSyntax or
/// kUnsupportedWriteTransferSyntax. The image layer supplies the converter
/// that drives codecs.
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
  /// dataset's transfer syntax accordingly.
  virtual void Decode(TFileDicomDataset& dataset);
  /// Replaces native pixel data by pixel data in the encapsulated target;
  /// true when nothing had to be done (a native target).
  virtual bool Encode(TFileDicomDataset& dataset, TTransferSyntax target);

  int Status() const { return status_; }
  /// True for kOK and kMissingPixelData.
  bool Succeeded() const { return status_ == kOK || status_ == kMissingPixelData; }

 protected:
  void SetStatus(int status) { status_ = status; }

 private:
  int status_ = kOK;
};

/// True for the syntaxes without encapsulated pixel data (implicit and
/// explicit little endian, deflated, big endian) and for TUnkownTS.
inline bool IsNativeTransferSyntax(TTransferSyntax ts) {
  return ts >= TUnkownTS && ts <= TExplicitVRBigEndian;
}

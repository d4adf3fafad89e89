#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dicom/data/DataElement.h"
#include "dicom/data/SOPClasses.h"
#include "platform/Exception.h"

class TDicomDataset;

/// Misuse of a codec's input (an input array and an input address set both).
VR_DECLARE_EXCEPTION(EDicomCodecException, Exception);

/// Encoded or native pixel bytes handed to a codec. Shared so that a codec
/// can hold the caller's buffer without copying it.
using TCodecBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// Base of a pixel decoder for one compressed transfer syntax. The system
/// ships no codec, so no class derives from it yet; the fields are the image
/// attributes a codec needs. Lives for one conversion, owned by its caller.
class TDicomDecoder {
 public:
  virtual ~TDicomDecoder();

  /// Whether the decoder can work; the codec registry marks a transfer
  /// syntax decodable only for a usable decoder.
  virtual bool IsUsable() const { return false; }
  /// True for a decoder that works on a whole dataset in place
  /// (DecodeDataset) rather than frame by frame (DecodeFrame).
  virtual bool DecodesWholeDataset() const { return false; }
  /// Decodes the pixel data of the dataset in place; false on failure.
  virtual bool DecodeDataset(TDicomDataset& dataset);
  /// Decodes InData (one frame's encoded bytes) into `frame`; false on
  /// failure. May set the reported changes below.
  virtual bool DecodeFrame(TBytes& frame);

  /// Takes the image attributes from the dataset: samples per pixel
  /// (0028,0002), rows (0028,0010), columns (0028,0011), number of frames
  /// (0028,0008), bits allocated (0028,0100) with BytesAllocated, and planar
  /// configuration (0028,0006), each only when present with a value; fields
  /// the dataset lacks keep their values. No effect for the dataset already
  /// set. The dataset is not owned and must outlive the decoder's use of it.
  void SetDataset(TDicomDataset* dataset);
  /// InData := data, InSize := its length, InPointer := its first byte
  /// (nullptr when empty).
  void SetInData(TCodecBytes data);

  std::int32_t BitsAllocated = 0;
  std::int32_t BytesAllocated = 0;
  std::int32_t Columns = 0;
  std::int32_t NumberOfFrames = 0;
  TCodecBytes InData;
  std::int32_t PlanarConfiguration = 0;
  std::int32_t Rows = 0;
  std::int32_t SamplesPerPixel = 0;
  std::size_t InSize = 0;
  const std::uint8_t* InPointer = nullptr;
  TDicomDataset* Dataset = nullptr;
  /// Changes the output needs in the pixel attributes: photometric kind
  /// (0 none, 1 MONOCHROME2, 2 RGB), bit depth and planar configuration
  /// (-1 unchanged).
  std::int32_t NewPhotometricKind = 0;
  std::int32_t NewBitDepth = -1;
  std::int32_t NewPlanarConfiguration = -1;
};

/// Base of a pixel encoder into one compressed transfer syntax; see
/// TDicomDecoder. The input is either an array (SetInData) or an address
/// with a size (SetInPointer, SetInSize), never both.
class TDicomEncoder {
 public:
  virtual ~TDicomEncoder();

  /// Whether the encoder can work; the codec registry marks a transfer
  /// syntax encodable only for a usable encoder.
  virtual bool IsUsable() const { return false; }
  /// Encodes the raw frame given as input into `encoded`; false on failure.
  /// May set the reported changes below.
  virtual bool EncodeFrame(TBytes& encoded);

  /// As TDicomDecoder::SetDataset, without the number of frames.
  void SetDataset(TDicomDataset* dataset);
  /// No effect for the array already set; raises EDicomCodecException
  /// "In Pointer is already assigned!" when an input address is set;
  /// otherwise InData := data, InSize := its length, InPointer := its first
  /// byte.
  void SetInData(TCodecBytes data);
  /// No effect for the address already set; raises EDicomCodecException
  /// "In data array is already assigned!" when a non-empty input array is
  /// set; otherwise InPointer := pointer. The caller keeps the bytes alive.
  void SetInPointer(const std::uint8_t* pointer);
  void SetInSize(std::size_t size) { InSize = size; }

  std::int32_t BitsAllocated = 0;
  std::int32_t BytesAllocated = 0;
  std::int32_t Columns = 0;
  TCodecBytes InData;
  TDicomDataset* Dataset = nullptr;
  std::int32_t PlanarConfiguration = 0;
  std::int32_t Rows = 0;
  std::int32_t SamplesPerPixel = 0;
  std::size_t InSize = 0;
  const std::uint8_t* InPointer = nullptr;
  /// As TDicomDecoder's.
  std::int32_t NewPhotometricKind = 0;
  std::int32_t NewBitDepth = -1;
  std::int32_t NewPlanarConfiguration = -1;
};

/// A decoder for the transfer syntax, or nullptr when there is none (the
/// system has no pixel codec, so always nullptr). Owned by the caller.
std::unique_ptr<TDicomDecoder> CreateDicomDecoder(TTransferSyntax transferSyntax);
/// An encoder for the transfer syntax, or nullptr (always, see above).
std::unique_ptr<TDicomEncoder> CreateDicomEncoder(TTransferSyntax transferSyntax);

/// Records in a transfer-syntax registry which syntaxes the codecs can
/// decode or encode. Filled once, at start-up.
class TDicomCodecList {
 public:
  /// Fills at once (see Fill).
  explicit TDicomCodecList(TTransferSyntaxList& transferSyntaxes);

  /// Asks both factories for every registered syntax, in registry order, and
  /// adds tcCanDecode or tcCanEncode where they give a usable codec. Runs
  /// once; later calls do nothing.
  void Fill();
  bool Filled() const noexcept { return filled_; }

 private:
  TTransferSyntaxList& transferSyntaxes_;
  bool filled_ = false;
};

/// The process-wide codec list, created by CreateDicomRegistries after the
/// transfer-syntax registry. Raises ERegistryException before creation.
const TDicomCodecList& DicomCodecList();

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "dicom/data/DataElements.h"
#include "imaging/DicomImageLUT.h"

class TDicomDataset;

/// Photometric interpretations, in the order of PhotometricTexts.
enum TDicomPhotoInt : std::int32_t {
  PIMONOCHROME1,
  PIMONOCHROME2,
  PIPALETTE_COLOR,
  PIRGB,
  PIHSV,
  PIARGB,
  PICMYK,
  PIYBR_FULL,
  PIYBR_FULL_422,
  PIYBR_PARTIAL_422,
  PIYBR_PARTIAL_420,
  PIYBR_ICT,
  PIYBR_RCT,
  PIUNKNOWN
};

enum TPixelRepresentation : std::int32_t { prUnsigned, prSigned };

enum TFrameStatus : std::uint8_t { fsEmpty, fsAllocated, fsLoaded };

/// Outcome of reading an image. The ordinals are shared with the
/// transfer-syntax converter's statuses (TDicomConverter): callers treat
/// anything but disOK and disMissingPixelData as failure.
enum TDicomImageStatus : std::int32_t {
  disOK,
  disUnsupportedPaletteBitsAllocated,
  disUnsupportedSegmentOpcode,
  disForbiddenSegmentOpcode,
  disUnsupportedReadTransferSyntax,
  disUnsupportedWriteTransferSyntax,
  disUnsufficiantRawData,
  disUnsupportedBitsAllocated,
  disMissingPixelData,
  disFailedDecompress
};

/// (0028,0004) texts by TDicomPhotoInt; empty for PIUNKNOWN.
inline constexpr std::array<std::string_view, 14> PhotometricTexts = {
    "MONOCHROME1",  "MONOCHROME2",     "PALETTE COLOR",   "RGB",     "HSV",     "ARGB", "CMYK", "YBR_FULL",
    "YBR_FULL_422", "YBR_PARTIAL_422", "YBR_PARTIAL_420", "YBR_ICT", "YBR_RCT", ""};
inline constexpr std::array<std::string_view, 2> PixelRepresentationTexts = {"Unsigned", "Signed"};
inline constexpr std::array<std::string_view, 10> DicomImageStatusTexts = {
    "OK",
    "Unsupported Palette Bits Allocated",
    "Unsupported Segment Opcode",
    "Forbidden Segment Opcode",
    "Unsupported Read Transfer Syntax",
    "Unsupported Write Transfer Syntax",
    "Unsufficiant Raw Data",
    "Unsupported Bits Allocated",
    "Missing Pixel Data",
    "Failed Decompress"};

/// Failures of the image model ("Unsupported BitsAllocated", "Index out of
/// range.", "SrcData is nil").
VR_DECLARE_EXCEPTION(EDicomImageException, EDicomException);

struct TDicom2DVec {
  double X = 0.0;
  double Y = 0.0;
};

struct TDicom3DVec {
  double X = 0.0;
  double Y = 0.0;
  double Z = 0.0;
};

struct TDicomImageOrientation {
  TDicom3DVec RowDirection;
  TDicom3DVec ColumnDirection;
};

struct TDicomPaletteColorLookupTableDescriptor {
  std::int32_t NumberOfEntries = 0;
  std::int32_t FirstMappedValue = 0;
  std::int32_t BitsPerEntry = 0;
};

/// A colour pixel of an unpacked frame: three 16-bit components.
struct TColourPixel {
  std::uint16_t Red = 0;
  std::uint16_t Green = 0;
  std::uint16_t Blue = 0;
};
static_assert(sizeof(TColourPixel) == 6);

/// The stored values of a grey frame as the image keeps them (Rows x
/// Columns, rows top to bottom): 16 bits a value when they fit (Bits Stored,
/// at most Bits Allocated, is at most 16), signed for Pixel Representation
/// 1, else 32 bits. Exactly one pointer is set, or none for a frame that
/// could not be loaded.
struct TGreyFrame {
  const std::int32_t* Values32 = nullptr;
  const std::uint16_t* Unsigned16 = nullptr;
  const std::int16_t* Signed16 = nullptr;

  bool Empty() const { return !Values32 && !Unsigned16 && !Signed16; }
};

/// A bit reader over the stored bytes of one frame: pixels packed least
/// significant bit first, Bits Allocated bits each, the stored bits between
/// High Bit + 1 - Bits Stored and High Bit, sign-extended for signed data.
/// The caller checks that the source holds the frame; reading past its end
/// gives zero bits. Inconsistent bit counts are brought into range (Bits
/// Stored at most Bits Allocated, High Bit between Bits Stored - 1 and Bits
/// Allocated - 1).
class TDicomPixelReader {
 public:
  TDicomPixelReader(const std::uint8_t* source, std::size_t size, std::size_t start, int bitsAllocated,
                    int bitsStored, int highBit, bool isSigned);

  std::uint32_t ReadBits();
  /// Passes over `count` bits: a frame of packed pixels may begin inside a
  /// byte.
  void SkipBits(int count);
  std::int32_t ReadValue();
  std::int32_t Next() { return ReadValue(); }

 private:
  const std::uint8_t* source_;
  std::size_t size_;
  std::size_t position_;
  std::uint64_t accumulator_ = 0;
  std::uint32_t allocatedMask_;
  std::uint32_t storedMask_;
  std::uint32_t signExtension_;
  std::uint32_t signBit_;
  int bitCount_ = 0;
  int bitsAllocated_;
  int shift_;
};

/// Bytes of native frame `index` (0-based) as they are handed out: the
/// frame's `frameBits` bits, taken from bit `index` x `frameBits` of value
/// 0 (from the start of value `index` when each frame is a value of its
/// own), moved down to bit 0 and padded with zero bits to a whole byte.
/// The bytes lie in the value held, or in a buffer of their own where they
/// had to be moved. Empty (no holder) when the value ends before the frame
/// does. Raises what reading a value left in the stored file raises.
TImageDataElement::TValuePart NativeFrameBytes(TImageDataElement& pixels, int index, std::int64_t frameBits,
                                               bool ownValues);

/// Bits of one native frame as the dataset's attributes give it: Rows x
/// Columns x Samples per Pixel (1 when absent) x Bits Allocated; 0 when
/// any of them is missing or not positive.
std::int64_t NativeFrameBits(const TDicomDataset& dataset);

/// The in-memory picture of one DICOM image object. Creation reads every
/// attribute describing pixels, geometry, palettes and grey-scale
/// transforms; frames are unpacked on first request and kept: grey frames
/// as one stored value per pixel (16 bits when the stored bits fit, else 32;
/// see TGreyFrame), colour frames as three 16-bit
/// components (TColourPixel) per pixel, rows top to bottom. Colour sources
/// are scaled to the full 16-bit range when unpacked. A native
/// YBR_PARTIAL_420 frame is read as every luma sample row by row, then one
/// Cb, Cr pair per 2 x 2 block of pixels, blocks row by row.
///
/// Threads: after creation the attributes do not change. Several threads may
/// ask for frames at once (the image cache shares images): each frame is
/// loaded once, under its own once-flag, and every caller sees it complete.
/// The dataset is only read while a frame loads.
class TDicomImage {
 public:
  /// Reads the attributes of a dataset the image owns from here on: it is
  /// freed with the image, or at once when creation fails. Raises
  /// EDicomImageException "Unsupported BitsAllocated" for Samples per Pixel
  /// other than 1 and 3 ("SrcData is nil" for no dataset); other faults of
  /// the attributes become the status.
  explicit TDicomImage(std::unique_ptr<TDicomDataset> dataset);
  /// The same over a dataset the caller keeps; it must outlive the image.
  explicit TDicomImage(TDicomDataset& dataset);
  virtual ~TDicomImage();
  TDicomImage(const TDicomImage&) = delete;
  TDicomImage& operator=(const TDicomImage&) = delete;

  /// The stored values of a grey frame as kept, loading it first; empty for
  /// images that are not MONOCHROME1/2 in grey mode, and for a frame that
  /// could not be loaded (the status says why). Raises "Index out of range."
  /// for an index outside 0 .. NumberOfFrames - 1. The buffer lives as long
  /// as the image. The renderers read this.
  TGreyFrame GetStoredGreyFrame(int index);
  /// The stored values of a grey frame as 32-bit values; as
  /// GetStoredGreyFrame otherwise (nullptr where that is empty). A frame
  /// kept in 16 bits is widened into a second buffer on the first call
  /// (once, whatever the threads).
  const std::int32_t* GetGreyFrame(int index);
  /// The colour buffer of a frame; nullptr for MONOCHROME1/2, grey mode or
  /// a frame that could not be loaded. As GetGreyFrame otherwise.
  const TColourPixel* GetColourFrame(int index);

  /// Bits of one native frame: Rows x Columns x Samples per Pixel x Bits
  /// Allocated.
  std::int64_t GetFrameBits() const;
  /// Bit offset of frame `index` inside the single pixel data value; 0
  /// when every frame is a value of its own.
  std::int64_t GetFrameBitOffset(int index) const;
  /// Byte offset of frame `index` inside the single pixel data value: the
  /// byte that holds its first bit (a frame of 1-bit pixels may begin
  /// inside it); 0 when every frame is a value of its own.
  std::int64_t GetFrameOffset(int index) const;
  /// Bytes of one native frame, its last byte counted when the frame ends
  /// inside it.
  std::int64_t GetFrameSize() const;
  /// The cache's estimate: palette entries plus the buffers of the frames
  /// unpacked so far: 6 bytes a colour pixel, 4 a grey value however it
  /// is kept (a 16-bit frame takes 2, and 4 more once GetGreyFrame has
  /// widened it). It grows as frames are asked for; safe to call while
  /// other threads load frames.
  std::int64_t GetMemorySize() const;
  TFrameStatus GetFrameStatus(int index) const;
  /// The outcome of frame `index`, loading it first: the image's own
  /// failure when it has one; else the frame's (disUnsufficiantRawData when
  /// the stored bytes do not hold it, the unpacker's failure); disOK for a
  /// frame that is drawn from its bytes. A frame that fails leaves the
  /// other frames and the image's status alone, so that a shared image
  /// keeps drawing them.
  TDicomImageStatus FrameStatus(int index);

  TDicomDataset* Dataset() const { return dataset_; }
  TImageDataElement* PixelDataElement() const { return pixelData_; }
  TDicomImageStatus Status() const { return status_.load(std::memory_order_acquire); }

  std::int32_t SamplesPerPixel() const { return samplesPerPixel_; }
  TDicomPhotoInt PhotometricInterpretation() const { return photometric_; }
  std::int32_t Rows() const { return rows_; }
  std::int32_t Columns() const { return columns_; }
  std::int32_t BitsAllocated() const { return bitsAllocated_; }
  std::int32_t BitsStored() const { return bitsStored_; }
  std::int32_t HighBit() const { return highBit_; }
  std::int32_t PixelRepresentation() const { return pixelRepresentation_; }
  std::int32_t PlanarConfiguration() const { return planarConfiguration_; }
  double PixelAspectRatio() const { return pixelAspectRatio_; }
  std::int32_t SmallestImagePixelValue() const { return smallestPixelValue_; }
  std::int32_t LargestImagePixelValue() const { return largestPixelValue_; }
  std::int32_t PixelPaddingValue() const { return pixelPaddingValue_; }
  const TDicomPaletteColorLookupTableDescriptor& RedDescriptor() const { return paletteDescriptors_[0]; }
  const TDicomPaletteColorLookupTableDescriptor& GreenDescriptor() const { return paletteDescriptors_[1]; }
  const TDicomPaletteColorLookupTableDescriptor& BlueDescriptor() const { return paletteDescriptors_[2]; }
  const std::vector<std::uint16_t>& RedPalette() const { return paletteData_[0]; }
  const std::vector<std::uint16_t>& GreenPalette() const { return paletteData_[1]; }
  const std::vector<std::uint16_t>& BluePalette() const { return paletteData_[2]; }
  /// Y is the row spacing (first value), X the column spacing.
  const TDicom2DVec& PixelSpacing() const { return pixelSpacing_; }
  /// Imager Pixel Spacing, Pixel Spacing or Nominal Scanned Pixel Spacing.
  const TDicom2DVec& MeasurementPixelSpacing() const { return measurementSpacing_; }
  const TDicomImageModalityLUT& ModalityLUT() const { return modalityLUT_; }
  const TDicomImageVOILUT& VOILUT() const { return voiLUT_; }
  const TDicomImagePresentationLUT& PresentationLUT() const { return presentationLUT_; }
  const TDicomImageOrientation& Orientation() const { return orientation_; }
  const TDicom3DVec& ImagePosition() const { return imagePosition_; }
  double SliceThickness() const { return sliceThickness_; }
  const TDicom3DVec& SliceLocation() const { return sliceLocation_; }
  /// 0 grey frames, 1 colour frames.
  std::int32_t ColourMode() const { return colourMode_; }
  std::int32_t NumberOfFrames() const { return numberOfFrames_; }
  std::int32_t PixelValueCount() const { return pixelValueCount_; }

  /// The interpretation of a (0028,0004) text, letter case ignored.
  static TDicomPhotoInt ParsePhotometricInterpretation(std::string_view text);

 private:
  // A segmented palette table being expanded: the data, where reading and
  // writing stand, and the last value written.
  struct TSegmentState;

  void LoadAttributes();
  void LoadPaletteDescriptor(TDicomPaletteColorLookupTableDescriptor& descriptor, TDataElement& element);
  void LoadPaletteData(std::vector<std::uint16_t>& target,
                       const TDicomPaletteColorLookupTableDescriptor& descriptor, std::uint32_t segmentedTag,
                       std::uint32_t plainTag);
  void ExpandSegmentedLUT(std::vector<std::uint16_t>& target, const std::uint8_t* data, std::size_t size,
                          bool eightBit);
  bool ExpandSegments(TSegmentState& state, bool eightBit, bool nested, std::int64_t count);
  void SetColourMode();
  void InitFrames();
  void AllocateFrame(int index);
  void LoadFrame(int index);
  /// Index check and the once-guarded load; false when the frame is not
  /// loaded (no slot, or the load failed with a status).
  bool EnsureFrame(int index);
  void SetStatus(TDicomImageStatus status) { status_.store(status, std::memory_order_release); }
  /// Only inside the frame's once-flag, before its state is published.
  void SetFrameError(int index, TDicomImageStatus status);
  /// Bytes the unpacker of the interpretation reads for one frame.
  std::int64_t SourceBytesNeeded() const;

  // Unpackers: each reads one frame from `source` at `offset` into the
  // frame's buffer. The caller has checked that the source holds the frame.
  void UnpackMonochrome(int index, std::size_t offset, const TBytes& source);
  void UnpackPaletteColor(int index, std::size_t offset, const TBytes& source);
  void UnpackRGB(int index, std::size_t offset, const TBytes& source);
  void UnpackYBRFull(int index, std::size_t offset, const TBytes& source);
  void UnpackYBRFull422(int index, std::size_t offset, const TBytes& source);
  void UnpackYBRPartial422(int index, std::size_t offset, const TBytes& source);
  void UnpackYBRPartial420(int index, std::size_t offset, const TBytes& source);
  void UnpackYBRICT(int index, std::size_t offset, const TBytes& source);
  void UnpackYBRRCT(int index, std::size_t offset, const TBytes& source);

  TImageDataElement* pixelData_ = nullptr;
  // Set when the image owns its dataset; dataset_ points to it either way.
  std::unique_ptr<TDicomDataset> ownedDataset_;
  TDicomDataset* dataset_;
  std::int32_t samplesPerPixel_ = 1;
  TDicomPhotoInt photometric_ = PIMONOCHROME1;
  std::int32_t rows_ = 0;
  std::int32_t columns_ = 0;
  std::int32_t bitsAllocated_ = 0;
  std::int32_t bitsStored_ = 0;
  std::int32_t highBit_ = 0;
  std::int32_t planarConfiguration_ = 0;
  double pixelAspectRatio_ = 1.0;
  std::int32_t smallestPixelValue_ = 0;
  std::int32_t largestPixelValue_ = 0;
  std::array<TDicomPaletteColorLookupTableDescriptor, 3> paletteDescriptors_{};
  std::array<std::vector<std::uint16_t>, 3> paletteData_;
  TDicom2DVec pixelSpacing_;
  std::atomic<TDicomImageStatus> status_{disOK};
  TDicomImageModalityLUT modalityLUT_;
  TDicom2DVec measurementSpacing_;
  TDicomImageVOILUT voiLUT_;
  TDicomImagePresentationLUT presentationLUT_;
  std::int32_t pixelRepresentation_ = 0;
  TDicomImageOrientation orientation_;
  TDicom3DVec imagePosition_;
  double sliceThickness_ = 0.0;
  TDicom3DVec sliceLocation_;
  std::int32_t pixelPaddingValue_ = 0;
  std::int32_t colourMode_ = 0;
  std::int32_t numberOfFrames_ = 1;
  std::int32_t pixelValueCount_ = 0;

  // Frame slots. Sized once by InitFrames and never resized, so threads
  // index them without a lock; slot i is written only inside frameOnce_[i]
  // and its state published with release order after the buffer is filled.
  // The slot count may be below Number of Frames when the pixel data cannot
  // hold that many frames (see InitFrames).
  std::size_t slotCount_ = 0;
  std::unique_ptr<std::once_flag[]> frameOnce_;
  std::unique_ptr<std::atomic<TFrameStatus>[]> frameStates_;
  // Why a frame is not drawn from its bytes; disOK for a frame drawn right
  // (and for one not loaded yet).
  std::unique_ptr<std::atomic<TDicomImageStatus>[]> frameErrors_;
  std::vector<std::vector<TColourPixel>> colourFrames_;
  // Grey frames whose stored values fit 16 bits (narrowGrey_) live in
  // narrowFrames_, as the bits of uint16 or int16 values; greyFrames_ then
  // holds the 32-bit copies GetGreyFrame makes, each under wideOnce_[i].
  // Otherwise greyFrames_ holds the frames.
  bool narrowGrey_ = false;
  std::vector<std::vector<std::uint16_t>> narrowFrames_;
  std::unique_ptr<std::once_flag[]> wideOnce_;
  std::vector<std::vector<std::int32_t>> greyFrames_;
};

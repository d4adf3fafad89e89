#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class TStream;

/// Compresses a picture of 4 bytes per pixel (red, green, blue and an
/// ignored fourth byte, rows packed top to bottom, the layout of
/// TFP8BitMemoryImage) to a three-component JPEG with 4:2:2 chroma
/// subsampling and the fast integer DCT, through TurboJPEG. Grey pictures
/// give the same kind of file. Each thread keeps its own TurboJPEG handle and
/// buffers for the encodings it runs (see TGreyPlane), so encoders on
/// different threads share nothing.
class TTurboJpegEncoder {
 public:
  /// Neither the pixels nor the output are owned.
  void SetPixels(const std::uint8_t* pixels) {
    if (pixels != pixels_) pixels_ = pixels;
  }
  void SetOutput(TStream* output) { output_ = output; }
  void SetWidth(std::int32_t width) { width_ = width; }
  void SetHeight(std::int32_t height) { height_ = height; }
  /// 1 for a colour source image. With 0 the encoder first checks whether
  /// the picture is grey and then hands the library its planes directly,
  /// which is faster and gives the same bytes.
  void SetColour(std::int32_t colour) { colour_ = colour; }
  void SetQuality(std::uint8_t quality) { quality_ = quality; }

  /// Appends the JPEG to the output stream. On failure nothing is written,
  /// the answer is false and ErrorText holds TurboJPEG's reason.
  bool Encode();
  const std::string& ErrorText() const { return errorText_; }

 private:
  const std::uint8_t* pixels_ = nullptr;
  TStream* output_ = nullptr;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t colour_ = 0;
  std::uint8_t quality_ = 90;
  std::string errorText_;
};

/// Encodes with a TTurboJpegEncoder. False when the compression failed
/// (nothing is written then), with TurboJPEG's reason in `errorText` when
/// it is given.
bool EncodeJpegTurbo(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int32_t colour,
                     std::uint8_t quality, TStream& output, std::string* errorText = nullptr);

/// The plain JPEG writer of histogram pictures: the same layout, quality
/// 75, 4:2:0 chroma subsampling and the accurate DCT (libjpeg's defaults).
/// As EncodeJpegTurbo otherwise.
bool EncodeJpegDefaults(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, TStream& output,
                        std::string* errorText = nullptr);

/// Bytes per row of the grey plane EncodeGreyJpegTurbo reads for a picture
/// `width` pixels wide (at least `width`: the last pixel repeated to the
/// plane's width); -1 for a width below 1.
int GreyPlaneStride(std::int32_t width);

/// A plane for EncodeGreyJpegTurbo: `height` rows of GreyPlaneStride(width)
/// bytes, content undefined. For pictures of up to a megapixel it is a
/// buffer this thread keeps between pictures, valid until the next
/// TGreyPlane or TTurboJpegEncoder::Encode on the same thread; a larger
/// picture's plane is its own. Empty (Data() nullptr) for a width or height
/// below 1.
class TGreyPlane {
 public:
  TGreyPlane(std::int32_t width, std::int32_t height);
  std::uint8_t* Data() const { return data_; }
  int Stride() const { return stride_; }
  std::uint8_t* Row(std::int32_t y) const {
    return data_ + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride_);
  }

 private:
  std::unique_ptr<std::uint8_t[]> own_;
  std::uint8_t* data_ = nullptr;
  int stride_;
};

/// The file EncodeJpegTurbo makes of a grey picture whose red, green and
/// blue are the bytes of `luma` (rows `stride` = GreyPlaneStride(width)
/// bytes apart, padded by repeating each row's last byte), without building
/// that picture. As EncodeJpegTurbo otherwise.
bool EncodeGreyJpegTurbo(const std::uint8_t* luma, std::int32_t width, std::int32_t height, int stride,
                         std::uint8_t quality, TStream& output, std::string* errorText = nullptr);

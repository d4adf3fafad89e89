#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "dicom/data/DataElement.h"

/// A pixel outside a picture, or a picture operation on pictures of
/// different kinds.
VR_DECLARE_EXCEPTION(EFPImageException, EDicomException);

/// A colour with 16 bits per channel (0 .. 65535), alpha 65535 opaque.
struct TFPColor {
  std::uint16_t Red = 0;
  std::uint16_t Green = 0;
  std::uint16_t Blue = 0;
  std::uint16_t Alpha = 0;
  bool operator==(const TFPColor&) const = default;
};

inline constexpr TFPColor kColourWhite{65535, 65535, 65535, 65535};
inline constexpr TFPColor kColourBlack{0, 0, 0, 65535};

/// An in-memory RGBA picture, rows top to bottom. Resizing to another size
/// gives a zero-filled (black, transparent) picture; resizing to the
/// current size keeps the pixels. GetColor and SetColor check the position
/// and raise EFPImageException outside the picture; the typed rows of the
/// two kinds below are for loops that stay inside it. A picture belongs to
/// one thread.
class TFPCustomImage {
 public:
  virtual ~TFPCustomImage() = default;
  TFPCustomImage() = default;
  TFPCustomImage(const TFPCustomImage&) = delete;
  TFPCustomImage& operator=(const TFPCustomImage&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  virtual void SetSize(int width, int height) = 0;
  /// Sets every byte of the picture to 0.
  virtual void Clear() = 0;
  /// Sets every pixel to the colour.
  void Fill(const TFPColor& colour);
  TFPColor GetColor(int x, int y) const;
  void SetColor(int x, int y, const TFPColor& colour);
  /// A new, empty picture of the same kind.
  virtual std::unique_ptr<TFPCustomImage> NewOfSameKind() const = 0;

 protected:
  void CheckPosition(int x, int y) const;
  virtual TFPColor ReadColor(int x, int y) const = 0;
  virtual void WriteColor(int x, int y, const TFPColor& colour) = 0;

  int width_ = 0;
  int height_ = 0;
};

/// A picture of `T` red, green, blue and alpha per pixel in one buffer.
template <class T>
class TFPRGBAImage : public TFPCustomImage {
 public:
  using Component = T;

  void SetSize(int width, int height) override;
  void Clear() override { std::fill(pixels_.begin(), pixels_.end(), T{0}); }
  /// The buffer: Width() x Height() x 4 components.
  T* Buffer() { return pixels_.data(); }
  const T* Buffer() const { return pixels_.data(); }
  /// Row y (Buffer() + y x Width() x 4); no check of y.
  T* Row(int y) {
    return pixels_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) * 4;
  }
  const T* Row(int y) const {
    return pixels_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) * 4;
  }

 private:
  std::vector<T> pixels_;
};

/// The standard picture: 16 bits per channel.
class TFPMemoryImage : public TFPRGBAImage<std::uint16_t> {
 public:
  std::unique_ptr<TFPCustomImage> NewOfSameKind() const override {
    return std::make_unique<TFPMemoryImage>();
  }

 protected:
  TFPColor ReadColor(int x, int y) const override;
  void WriteColor(int x, int y, const TFPColor& colour) override;
};

/// A picture of 4 bytes per pixel, red, green, blue and alpha, that the
/// JPEG encoder reads in place. Setting a pixel keeps the high byte of each
/// channel; reading gives each byte times 256 (255 reads as 65280).
class TFP8BitMemoryImage : public TFPRGBAImage<std::uint8_t> {
 public:
  std::unique_ptr<TFPCustomImage> NewOfSameKind() const override {
    return std::make_unique<TFP8BitMemoryImage>();
  }

 protected:
  TFPColor ReadColor(int x, int y) const override;
  void WriteColor(int x, int y, const TFPColor& colour) override;
};

/// A new picture of the source's kind, `width` x `height`, holding the
/// source's pixels from (x0, y0). The rectangle must lie inside the source.
std::unique_ptr<TFPCustomImage> CopyRect(const TFPCustomImage& source, int x0, int y0, int width, int height);

/// Resamples the whole source over the whole target (of the same kind) with
/// the Mitchell-Netravali cubic (B = C = 1/3, support 2, widened by the
/// reduction when shrinking). The weights are computed once per target
/// column and once per target row.
void StretchDraw(const TFPCustomImage& source, TFPCustomImage& target);

/// Draws a one-pixel line from (x0, y0) to (x1, y1), both ends included;
/// points outside the picture are left out.
void DrawLine(TFPCustomImage& picture, int x0, int y0, int x1, int y1, const TFPColor& colour);

/// `colour` with its alpha laid over `current`: an opaque colour replaces
/// it, a transparent current pixel takes the colour as it is; otherwise with
/// s = alpha / 65535 and d = (1 - s) x current alpha / 65535, each channel
/// is round(colour x s + current x d) and the alpha round(alpha + d x
/// 65535).
TFPColor AlphaBlend(const TFPColor& colour, const TFPColor& current);

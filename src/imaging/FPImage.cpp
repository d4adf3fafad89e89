/*
 * Does the pixel-level work on RGBA pictures of 8 or 16 bits per channel: checked access, copying,
 * resampling, lines and blending. Public pixel access checks the position first and then calls
 * ReadColor or WriteColor of the concrete kind, so those two do no checking themselves. CopyRect
 * and StretchDraw find the concrete kind by dynamic_cast and hand over to templates that walk
 * typed rows. Resampling is separable: MakeTaps computes the weights for each axis, and Resample
 * applies them across and then down.
 */
#include "imaging/FPImage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Mitchell-Netravali with B = C = 1/3.
double Mitchell(double x) {
  x = std::fabs(x);
  // The two pieces meet at 1/18 for x = 1, and the outer one reaches 0 at x = 2; the centre weight
  // is 8/9. Part of the outer piece is negative, about -0.035 at x = 1.5, so a weighted sum can
  // leave the range of its inputs.
  if (x < 1.0) return (7.0 * x * x * x - 12.0 * x * x + 16.0 / 3.0) / 6.0;
  if (x < 2.0) return (-7.0 / 3.0 * x * x * x + 12.0 * x * x - 20.0 * x + 32.0 / 3.0) / 6.0;
  return 0.0;
}

// The source samples and weights of one target column (or row).
struct TTaps {
  // Weights[k] belongs to source sample First + k, so the samples used form one unbroken run.
  int First = 0;
  std::vector<float> Weights;
};

// One set of taps per target position. When shrinking, the filter is
// widened by the reduction so that every source sample contributes; samples
// past the edges are left out and the rest renormalised.
std::vector<TTaps> MakeTaps(int sourceSize, int targetSize) {
  std::vector<TTaps> taps(static_cast<std::size_t>(targetSize));
  const double scale = static_cast<double>(targetSize) / sourceSize;
  const double widen = scale < 1.0 ? 1.0 / scale : 1.0;
  const double support = 2.0 * widen;
  for (int t = 0; t < targetSize; ++t) {
    // Positions refer to pixel centres, hence the halves. Shrinking 4 samples to 2 gives scale
    // 0.5, widen 2 and support 4; for t = 0 the centre is 0.5 and the raw range -3 to 4, which is
    // clipped to 0 to 3.
    const double centre = (t + 0.5) / scale - 0.5;
    const int first = std::max(0, static_cast<int>(std::ceil(centre - support)));
    const int last = std::min(sourceSize - 1, static_cast<int>(std::floor(centre + support)));
    TTaps& tap = taps[static_cast<std::size_t>(t)];
    tap.First = first;
    double sum = 0.0;
    std::vector<double> weights;
    for (int s = first; s <= last; ++s) {
      const double w = Mitchell((s - centre) / widen);
      weights.push_back(w);
      sum += w;
    }
    if (weights.empty()) {  // cannot happen with support 2, kept for safety of the index below
      tap.First = std::clamp(static_cast<int>(std::lround(centre)), 0, sourceSize - 1);
      tap.Weights = {1.0F};
      continue;
    }
    // Dividing by the sum makes the weights add up to 1, so a flat area keeps its value even where
    // taps were cut off at an edge.
    for (double w : weights) tap.Weights.push_back(static_cast<float>(sum != 0.0 ? w / sum : 0.0));
  }
  return taps;
}

template <class T>
void Resample(const TFPRGBAImage<T>& source, TFPRGBAImage<T>& target) {
  const int sw = source.Width(), sh = source.Height(), tw = target.Width(), th = target.Height();
  // With an empty source or target nothing is written. The target must have its final size before
  // the call, because the scale is taken from it.
  if (sw <= 0 || sh <= 0 || tw <= 0 || th <= 0) return;
  const std::vector<TTaps> columns = MakeTaps(sw, tw), rows = MakeTaps(sh, th);
  // Horizontal pass into floats, then the vertical pass into the target.
  std::vector<float> middle(static_cast<std::size_t>(sh) * static_cast<std::size_t>(tw) * 4);
  for (int y = 0; y < sh; ++y) {
    const T* in = source.Row(y);
    float* out = middle.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(tw) * 4;
    for (int x = 0; x < tw; ++x) {
      const TTaps& tap = columns[static_cast<std::size_t>(x)];
      float acc[4] = {0, 0, 0, 0};
      const T* p = in + static_cast<std::size_t>(tap.First) * 4;
      for (float w : tap.Weights) {
        acc[0] += w * static_cast<float>(p[0]);
        acc[1] += w * static_cast<float>(p[1]);
        acc[2] += w * static_cast<float>(p[2]);
        acc[3] += w * static_cast<float>(p[3]);
        p += 4;
      }
      std::copy(acc, acc + 4, out + static_cast<std::size_t>(x) * 4);
    }
  }
  constexpr float kMax = static_cast<float>(sizeof(T) == 1 ? 255 : 65535);
  const std::size_t stride = static_cast<std::size_t>(tw) * 4;
  std::vector<float> acc(stride);
  for (int y = 0; y < th; ++y) {
    const TTaps& tap = rows[static_cast<std::size_t>(y)];
    std::fill(acc.begin(), acc.end(), 0.0F);
    for (std::size_t k = 0; k < tap.Weights.size(); ++k) {
      const float w = tap.Weights[k];
      const float* in = middle.data() + static_cast<std::size_t>(tap.First + static_cast<int>(k)) * stride;
      for (std::size_t i = 0; i < stride; ++i) acc[i] += w * in[i];
    }
    T* out = target.Row(y);
    for (std::size_t i = 0; i < stride; ++i) {
      // Negative weights can push a sum below 0 or above kMax, say to 260 for bytes, and the cast
      // needs a value that fits T.
      out[i] = static_cast<T>(std::nearbyint(std::clamp(acc[i], 0.0F, kMax)));
    }
  }
}

template <class T>
std::unique_ptr<TFPCustomImage> CopyRectOf(const TFPRGBAImage<T>& source, int x0, int y0, int width,
                                           int height) {
  auto copy = source.NewOfSameKind();
  // NewOfSameKind returns the same concrete class, so the component type still matches. CopyRect
  // has checked the rectangle beforehand, which matters because Row does not.
  auto& target = static_cast<TFPRGBAImage<T>&>(*copy);
  target.SetSize(width, height);
  for (int y = 0; y < height; ++y) {
    const T* in = source.Row(y0 + y) + static_cast<std::size_t>(x0) * 4;
    std::copy(in, in + static_cast<std::size_t>(width) * 4, target.Row(y));
  }
  return copy;
}

}  // namespace

void TFPCustomImage::CheckPosition(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) {
    throw EFPImageException("Pixel (" + std::to_string(x) + "," + std::to_string(y) +
                            ") outside the picture of " + std::to_string(width_) + " x " +
                            std::to_string(height_));
  }
}

TFPColor TFPCustomImage::GetColor(int x, int y) const {
  CheckPosition(x, y);
  return ReadColor(x, y);
}

void TFPCustomImage::SetColor(int x, int y, const TFPColor& colour) {
  CheckPosition(x, y);
  WriteColor(x, y, colour);
}

void TFPCustomImage::Fill(const TFPColor& colour) {
  // These loops stay inside the picture, so the position check of SetColor is skipped.
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) WriteColor(x, y, colour);
  }
}

template <class T>
void TFPRGBAImage<T>::SetSize(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (width == width_ && height == height_) return;
  pixels_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, T{0});
  width_ = width;
  height_ = height;
}

// SetSize is defined here and not in the header, so a further component type needs its own
// instantiation line.
template class TFPRGBAImage<std::uint8_t>;
template class TFPRGBAImage<std::uint16_t>;

TFPColor TFPMemoryImage::ReadColor(int x, int y) const {
  const std::uint16_t* p = Row(y) + static_cast<std::size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

void TFPMemoryImage::WriteColor(int x, int y, const TFPColor& colour) {
  std::uint16_t* p = Row(y) + static_cast<std::size_t>(x) * 4;
  p[0] = colour.Red;
  p[1] = colour.Green;
  p[2] = colour.Blue;
  p[3] = colour.Alpha;
}

TFPColor TFP8BitMemoryImage::ReadColor(int x, int y) const {
  const std::uint8_t* p = Row(y) + static_cast<std::size_t>(x) * 4;
  return {static_cast<std::uint16_t>(p[0] << 8), static_cast<std::uint16_t>(p[1] << 8),
          static_cast<std::uint16_t>(p[2] << 8), static_cast<std::uint16_t>(p[3] << 8)};
}

void TFP8BitMemoryImage::WriteColor(int x, int y, const TFPColor& colour) {
  std::uint8_t* p = Row(y) + static_cast<std::size_t>(x) * 4;
  // Drops the low byte without rounding: 0x12FF is stored as 0x12 and reads back as 0x1200.
  p[0] = static_cast<std::uint8_t>(colour.Red >> 8);
  p[1] = static_cast<std::uint8_t>(colour.Green >> 8);
  p[2] = static_cast<std::uint8_t>(colour.Blue >> 8);
  p[3] = static_cast<std::uint8_t>(colour.Alpha >> 8);
}

std::unique_ptr<TFPCustomImage> CopyRect(const TFPCustomImage& source, int x0, int y0, int width,
                                         int height) {
  if (width < 0 || height < 0 || x0 < 0 || y0 < 0 || x0 + width > source.Width() ||
      y0 + height > source.Height()) {
    throw EFPImageException("Rectangle outside the picture");
  }
  if (auto* eight = dynamic_cast<const TFP8BitMemoryImage*>(&source)) {
    return CopyRectOf(*eight, x0, y0, width, height);
  }
  // A picture of neither kind makes this reference cast throw std::bad_cast.
  return CopyRectOf(dynamic_cast<const TFPMemoryImage&>(source), x0, y0, width, height);
}

void StretchDraw(const TFPCustomImage& source, TFPCustomImage& target) {
  auto* source8 = dynamic_cast<const TFP8BitMemoryImage*>(&source);
  auto* target8 = dynamic_cast<TFP8BitMemoryImage*>(&target);
  if (source8 && target8) return Resample(*source8, *target8);
  auto* source16 = dynamic_cast<const TFPMemoryImage*>(&source);
  auto* target16 = dynamic_cast<TFPMemoryImage*>(&target);
  if (source16 && target16) return Resample(*source16, *target16);
  throw EFPImageException("StretchDraw needs two pictures of the same kind");
}

void DrawLine(TFPCustomImage& picture, int x0, int y0, int x1, int y1, const TFPColor& colour) {
  const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  // Bresenham's line with one error term for all directions; dy is held negative. From (0,0) to
  // (3,1) the error starts at 3 - 1 = 2 and the points are (0,0), (1,0), (2,1) and (3,1).
  int error = dx + dy;
  for (;;) {
    // SetColor would throw outside the picture, so points are tested one by one; the visible part
    // keeps the course of the full line.
    if (x0 >= 0 && y0 >= 0 && x0 < picture.Width() && y0 < picture.Height()) picture.SetColor(x0, y0, colour);
    if (x0 == x1 && y0 == y1) break;
    // Both tests below must use the error from before the step, because the first one changes it.
    const int twice = 2 * error;
    if (twice >= dy) {
      error += dy;
      x0 += sx;
    }
    if (twice <= dx) {
      error += dx;
      y0 += sy;
    }
  }
}

TFPColor AlphaBlend(const TFPColor& colour, const TFPColor& current) {
  if (colour.Alpha == 65535) return colour;
  if (current.Alpha == 0) return colour;
  const double s = colour.Alpha / 65535.0;
  // Over an opaque pixel d is 1 - s, so the result stays opaque: alpha 32768 over 65535 gives
  // 32768 + 32767 = 65535.
  const double d = (1.0 - s) * (current.Alpha / 65535.0);
  auto mix = [&](std::uint16_t over, std::uint16_t under) {
    return static_cast<std::uint16_t>(std::clamp(std::nearbyint(over * s + under * d), 0.0, 65535.0));
  };
  return {mix(colour.Red, current.Red), mix(colour.Green, current.Green), mix(colour.Blue, current.Blue),
          static_cast<std::uint16_t>(std::clamp(std::nearbyint(colour.Alpha + d * 65535.0), 0.0, 65535.0))};
}

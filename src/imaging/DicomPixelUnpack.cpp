// The unpackers of TDicomImage: stored bytes of one frame into grey values
// or 16-bit colour components. LoadFrame has checked that the source holds
// the bytes each one reads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "imaging/DicomImage.h"

namespace {

std::uint32_t LowBits(int count) { return count >= 32 ? 0xFFFFFFFFu : count <= 0 ? 0u : (1u << count) - 1; }

// Bits Stored and High Bit as the masks can use them: some senders write
// Bits Stored above Bits Allocated or a High Bit outside the sample.
void NormaliseBits(int bitsAllocated, int& bitsStored, int& highBit) {
  bitsStored = std::clamp(bitsStored, 1, bitsAllocated);
  highBit = std::clamp(highBit, bitsStored - 1, bitsAllocated - 1);
}

std::uint16_t ReadWord(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// A colour sample: a byte for up to 8 bits allocated, else a word.
struct TSampleReader {
  const std::uint8_t* base;
  bool words;
  std::uint32_t operator[](std::size_t i) const { return words ? ReadWord(base + 2 * i) : base[i]; }
};

}  // namespace

TDicomPixelReader::TDicomPixelReader(const std::uint8_t* source, std::size_t size, std::size_t start,
                                     int bitsAllocated, int bitsStored, int highBit, bool isSigned)
    : source_(source), size_(size), position_(start), bitsAllocated_(std::clamp(bitsAllocated, 1, 32)) {
  NormaliseBits(bitsAllocated_, bitsStored, highBit);
  allocatedMask_ = LowBits(bitsAllocated_);
  shift_ = highBit + 1 - bitsStored;
  storedMask_ = LowBits(bitsStored) << shift_;
  signExtension_ = ~LowBits(bitsStored);
  signBit_ = isSigned ? 1u << (bitsStored - 1) : 0;
}

std::uint32_t TDicomPixelReader::ReadBits() {
  while (bitCount_ < bitsAllocated_) {
    const std::uint64_t byte = position_ < size_ ? source_[position_] : 0;
    ++position_;
    accumulator_ |= byte << bitCount_;
    bitCount_ += 8;
  }
  const auto bits = static_cast<std::uint32_t>(accumulator_) & allocatedMask_;
  accumulator_ >>= bitsAllocated_;
  bitCount_ -= bitsAllocated_;
  return bits;
}

void TDicomPixelReader::SkipBits(int count) {
  while (count > 0) {
    if (bitCount_ == 0) {
      accumulator_ = position_ < size_ ? source_[position_] : 0;
      ++position_;
      bitCount_ = 8;
    }
    const int taken = std::min(count, bitCount_);
    accumulator_ >>= taken;
    bitCount_ -= taken;
    count -= taken;
  }
}

std::int32_t TDicomPixelReader::ReadValue() {
  std::uint32_t v = (ReadBits() & storedMask_) >> shift_;
  if (v & signBit_) v |= signExtension_;
  return static_cast<std::int32_t>(v);
}

void TDicomImage::UnpackMonochrome(int index, std::size_t offset, const TBytes& source) {
  const auto slot = static_cast<std::size_t>(index);
  const std::uint8_t* src = source.data() + offset;
  const bool isSigned = pixelRepresentation_ == 1;
  // `out` is the frame's buffer: int32 values, or uint16 ones that keep the
  // low 16 bits of each value (all of its bits when the frame is narrow).
  auto unpack = [&](auto* out, std::size_t n) {
    using TValue = std::remove_pointer_t<decltype(out)>;
    if (bitsAllocated_ == 8 || bitsAllocated_ == 16) {
      // Bytes and words are read directly, the stored bits masked and
      // shifted into place (High Bit + 1 = Bits Stored in nearly every
      // object).
      int bitsStored = bitsStored_, highBit = highBit_;
      NormaliseBits(bitsAllocated_, bitsStored, highBit);
      const int shift = highBit + 1 - bitsStored;
      const std::uint32_t mask = LowBits(bitsStored) << shift;
      const std::uint32_t signBit = isSigned ? 1u << (bitsStored - 1) : 0;
      const std::uint32_t extension = ~LowBits(bitsStored);
      auto convert = [&](std::uint32_t raw) {
        std::uint32_t v = (raw & mask) >> shift;
        if (v & signBit) v |= extension;
        return static_cast<TValue>(v);
      };
      if (bitsAllocated_ == 8) {
        for (std::size_t i = 0; i < n; ++i) out[i] = convert(src[i]);
      } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = convert(ReadWord(src + 2 * i));
      }
      return;
    }
    if (highBit_ + 1 == bitsStored_ && bitsAllocated_ % 8 == 0) {
      SetFrameError(index, disUnsupportedBitsAllocated);  // 24 or 32 bits: not drawn
      return;
    }
    TDicomPixelReader reader(source.data(), source.size(), offset, bitsAllocated_, bitsStored_, highBit_,
                             isSigned);
    // LoadFrame read from the byte that holds the frame's first bit.
    reader.SkipBits(static_cast<int>(GetFrameBitOffset(index) % 8));
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<TValue>(reader.Next());
  };
  if (narrowGrey_) {
    unpack(narrowFrames_[slot].data(), narrowFrames_[slot].size());
  } else {
    unpack(greyFrames_[slot].data(), greyFrames_[slot].size());
  }
}

void TDicomImage::UnpackPaletteColor(int index, std::size_t offset, const TBytes& source) {
  if (bitsAllocated_ != 8 && bitsAllocated_ != 16) return;
  auto& frame = colourFrames_[static_cast<std::size_t>(index)];
  const TSampleReader samples{source.data() + offset, bitsAllocated_ == 16};
  // A missing table gives 0 for its component.
  auto entry = [this](int colour, std::int64_t stored) -> std::uint16_t {
    const auto& table = paletteData_[static_cast<std::size_t>(colour)];
    if (table.empty()) return 0;
    const std::int64_t i = std::clamp<std::int64_t>(
        stored - paletteDescriptors_[static_cast<std::size_t>(colour)].FirstMappedValue, 0,
        static_cast<std::int64_t>(table.size()) - 1);
    return table[static_cast<std::size_t>(i)];
  };
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const std::int64_t stored = samples[i];
    frame[i] = {entry(0, stored), entry(1, stored), entry(2, stored)};
  }
}

void TDicomImage::UnpackRGB(int index, std::size_t offset, const TBytes& source) {
  if (bitsAllocated_ > 16) return;
  auto& frame = colourFrames_[static_cast<std::size_t>(index)];
  const std::size_t n = frame.size();
  auto* out = reinterpret_cast<std::uint16_t*>(frame.data());
  const std::uint8_t* src = source.data() + offset;
  const int shift = 16 - bitsAllocated_;
  const TSampleReader samples{src, bitsAllocated_ > 8};
  if (planarConfiguration_ == 0) {
    if (bitsAllocated_ == 8) {
      for (std::size_t i = 0; i < 3 * n; ++i) out[i] = static_cast<std::uint16_t>(src[i] << 8);
    } else if (bitsAllocated_ == 16) {
      std::memcpy(out, src, 6 * n);  // little-endian words, the frame's own layout
    } else {
      for (std::size_t i = 0; i < 3 * n; ++i) out[i] = static_cast<std::uint16_t>(samples[i] << shift);
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    frame[i] = {static_cast<std::uint16_t>(samples[i] << shift),
                static_cast<std::uint16_t>(samples[n + i] << shift),
                static_cast<std::uint16_t>(samples[2 * n + i] << shift)};
  }
}

namespace {

// The YBR forms share their sample reading and output scaling: components
// computed as doubles, limited to the stored range, truncated and moved to
// the top of the 16-bit word.
struct TYBRContext {
  double maxValue;
  int shift;
  double h;  // chroma offset
  double l;  // luma offset of the partial forms

  explicit TYBRContext(int bitsAllocated)
      : maxValue(static_cast<double>((1u << bitsAllocated) - 1)),
        shift(16 - bitsAllocated),
        h(static_cast<double>(1u << (bitsAllocated - 1))),
        l(static_cast<double>((1u << (bitsAllocated - 1)) / 8)) {}

  std::uint16_t Out(double v) const {
    v = std::clamp(v, 0.0, maxValue);
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) << shift);
  }
  TColourPixel Full(double y, double cb, double cr) const {
    return {Out(y + 1.402 * (cr - h)), Out(y - 0.34414 * (cb - h) - 0.71414 * (cr - h)),
            Out(y + 1.772 * (cb - h))};
  }
  TColourPixel Partial(double y, double cb, double cr) const {
    const double luma = 1.164 * (y - l);
    return {Out(luma + 1.596 * (cr - h)), Out(luma - 0.392 * (cb - h) - 0.813 * (cr - h)),
            Out(luma + 2.017 * (cb - h))};
  }
  TColourPixel ICT(double y, double cb, double cr) const {
    return {Out(y + 1.402 * cr), Out(y - 0.34414 * cb - 0.71414 * cr), Out(y + 1.772 * cb)};
  }
  TColourPixel RCT(std::int64_t y, std::int64_t cb, std::int64_t cr) const {
    const auto limit = static_cast<std::int64_t>(maxValue);
    const std::int64_t g = std::clamp<std::int64_t>(y - (cb + cr) / 4, 0, limit);
    auto out = [&](std::int64_t v) {
      return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, limit) << shift);
    };
    return {out(cr + g), out(g), out(cb + g)};
  }
};

// Y, Cb, Cr per pixel (planar configuration 0) or in three planes (1).
template <class Convert>
void UnpackThreeSamples(std::vector<TColourPixel>& frame, const std::uint8_t* src, int bitsAllocated,
                        int planar, Convert convert) {
  const std::size_t n = frame.size();
  const TSampleReader s{src, bitsAllocated > 8};
  if (planar == 0) {
    for (std::size_t i = 0; i < n; ++i) frame[i] = convert(s[3 * i], s[3 * i + 1], s[3 * i + 2]);
  } else if (planar == 1) {
    for (std::size_t i = 0; i < n; ++i) frame[i] = convert(s[i], s[n + i], s[2 * n + i]);
  }
}

// Y1, Y2, Cb, Cr per horizontal pair of pixels, row after row.
template <class Convert>
void UnpackPairs(std::vector<TColourPixel>& frame, const std::uint8_t* src, int bitsAllocated, int rows,
                 int columns, Convert convert) {
  const TSampleReader s{src, bitsAllocated > 8};
  std::size_t sample = 0;
  for (int y = 0; y < rows; ++y) {
    TColourPixel* row = frame.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(columns);
    for (int x = 0; x < columns; x += 2, sample += 4) {
      const double cb = s[sample + 2], cr = s[sample + 3];
      row[x] = convert(s[sample], cb, cr);
      if (x + 1 < columns) row[x + 1] = convert(s[sample + 1], cb, cr);
    }
  }
}

}  // namespace

void TDicomImage::UnpackYBRFull(int index, std::size_t offset, const TBytes& source) {
  if (bitsAllocated_ > 16) return;
  const TYBRContext ctx(bitsAllocated_);
  UnpackThreeSamples(colourFrames_[static_cast<std::size_t>(index)], source.data() + offset, bitsAllocated_,
                     planarConfiguration_,
                     [&](double y, double cb, double cr) { return ctx.Full(y, cb, cr); });
}

void TDicomImage::UnpackYBRICT(int index, std::size_t offset, const TBytes& source) {
  if (bitsAllocated_ > 16) return;
  const TYBRContext ctx(bitsAllocated_);
  UnpackThreeSamples(colourFrames_[static_cast<std::size_t>(index)], source.data() + offset, bitsAllocated_,
                     planarConfiguration_,
                     [&](double y, double cb, double cr) { return ctx.ICT(y, cb, cr); });
}

void TDicomImage::UnpackYBRRCT(int index, std::size_t offset, const TBytes& source) {
  if (bitsAllocated_ > 16) return;
  const TYBRContext ctx(bitsAllocated_);
  UnpackThreeSamples(colourFrames_[static_cast<std::size_t>(index)], source.data() + offset, bitsAllocated_,
                     planarConfiguration_,
                     [&](std::uint32_t y, std::uint32_t cb, std::uint32_t cr) { return ctx.RCT(y, cb, cr); });
}

void TDicomImage::UnpackYBRFull422(int index, std::size_t offset, const TBytes& source) {
  if (bitsAllocated_ > 16) return;
  const TYBRContext ctx(bitsAllocated_);
  UnpackPairs(colourFrames_[static_cast<std::size_t>(index)], source.data() + offset, bitsAllocated_, rows_,
              columns_, [&](double y, double cb, double cr) { return ctx.Full(y, cb, cr); });
}

void TDicomImage::UnpackYBRPartial422(int index, std::size_t offset, const TBytes& source) {
  if (bitsAllocated_ > 16) return;
  const TYBRContext ctx(bitsAllocated_);
  UnpackPairs(colourFrames_[static_cast<std::size_t>(index)], source.data() + offset, bitsAllocated_, rows_,
              columns_, [&](double y, double cb, double cr) { return ctx.Partial(y, cb, cr); });
}

// The native layout of YBR_PARTIAL_420 frames: every luma sample, row by
// row, then one Cb, Cr pair per 2 x 2 block of pixels, blocks row by row.
// An odd last row or column has blocks of its own.
void TDicomImage::UnpackYBRPartial420(int index, std::size_t offset, const TBytes& source) {
  if (bitsAllocated_ > 16) return;
  const TYBRContext ctx(bitsAllocated_);
  auto& frame = colourFrames_[static_cast<std::size_t>(index)];
  const TSampleReader s{source.data() + offset, bitsAllocated_ > 8};
  const std::size_t luma = frame.size();
  const std::size_t blockColumns = static_cast<std::size_t>((columns_ + 1) / 2);
  for (int y = 0; y < rows_; ++y) {
    const std::size_t rowStart = static_cast<std::size_t>(y) * static_cast<std::size_t>(columns_);
    const std::size_t chromaRow = luma + static_cast<std::size_t>(y / 2) * blockColumns * 2;
    for (int x = 0; x < columns_; ++x) {
      const std::size_t chroma = chromaRow + static_cast<std::size_t>(x / 2) * 2;
      frame[rowStart + static_cast<std::size_t>(x)] =
          ctx.Partial(s[rowStart + static_cast<std::size_t>(x)], s[chroma], s[chroma + 1]);
    }
  }
}

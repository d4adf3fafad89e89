#include "imaging/DicomImageProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Round half to even without a library call: adding and removing 1.5 * 2^52
// leaves the nearest integer in the default rounding mode, exact while
// |value| < 2^51. The row loops round every pixel, and std::rint is a call
// on the baseline x86-64 target.
inline double RoundHalfEven(double value) {
  constexpr double kMagic = 6755399441055744.0;
  if (!(std::fabs(value) < 2251799813685248.0)) return std::rint(value);
  return (value + kMagic) - kMagic;
}

std::int32_t RoundToInt32(double value) {
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  if (std::isnan(value)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::rint(value), kLow, kHigh));
}

std::int32_t ToDisplay(double value) {
  return static_cast<std::int32_t>(std::clamp(std::rint(value), 0.0, 65535.0));
}

#if defined(__SSE2__)
// Eight stored values as two vectors of four 32-bit values, from a frame
// kept in 32 bits, in uint16 or in int16.
inline void LoadEight(const std::int32_t* p, __m128i& low, __m128i& high) {
  low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
}
inline void LoadEight(const std::uint16_t* p, __m128i& low, __m128i& high) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  low = _mm_unpacklo_epi16(v, _mm_setzero_si128());
  high = _mm_unpackhi_epi16(v, _mm_setzero_si128());
}
inline void LoadEight(const std::int16_t* p, __m128i& low, __m128i& high) {
  // Each word doubled into a 32-bit lane, then shifted down with its sign.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  low = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
  high = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
}
#endif

// out[i] = table[stored[i] - low] for n values. False when a value lies
// outside the table (a decoder that does not mask the stored bits): the
// caller then sends the row through the transforms.
template <class T, class S>
bool LookUpRow(const T* table, std::size_t size, std::int32_t low, const S* stored, T* out, std::size_t n) {
  const auto span = static_cast<std::uint32_t>(size);
  const auto base = static_cast<std::uint32_t>(low);
  std::size_t i = 0;
#if defined(__SSE2__)
  // Eight values a step: one range check for all of them (an unsigned
  // compare through the sign bit), then plain look-ups.
  const __m128i lowest = _mm_set1_epi32(low);
  const __m128i flip = _mm_set1_epi32(INT32_MIN);
  const __m128i last = _mm_set1_epi32(static_cast<std::int32_t>((span - 1) ^ 0x80000000u));
  for (; i + 8 <= n; i += 8) {
    __m128i a, b;
    LoadEight(stored + i, a, b);
    a = _mm_sub_epi32(a, lowest);
    b = _mm_sub_epi32(b, lowest);
    const __m128i outside = _mm_or_si128(_mm_cmpgt_epi32(_mm_xor_si128(a, flip), last),
                                         _mm_cmpgt_epi32(_mm_xor_si128(b, flip), last));
    if (_mm_movemask_epi8(outside) != 0) return false;
#pragma GCC unroll 8
    for (std::size_t k = i; k < i + 8; ++k)
      out[k] = table[static_cast<std::uint32_t>(static_cast<std::int32_t>(stored[k])) - base];
  }
#endif
  bool inside = true;
  for (; i < n; ++i) {
    const std::uint32_t index = static_cast<std::uint32_t>(static_cast<std::int32_t>(stored[i])) - base;
    const bool hit = index < span;
    inside &= hit;
    out[i] = table[hit ? index : 0];
  }
  return inside;
}

#if defined(__SSE2__)
// The bytes of sixteen stored values through the line (see TDisplayTable). The
// packs saturate, which clamps to 0 .. 255 as the table does. Ors each
// value less `lowest` into `seen`, for LineRow's range check.
template <class S>
inline __m128i LineBytes(const S* stored, __m128 scale, __m128 offset, __m128i flip, __m128i lowest,
                         __m128i& seen) {
  // Written out four times rather than looped over arrays, which the
  // compiler keeps on the stack.
  auto line = [&](__m128i v) {
    seen = _mm_or_si128(seen, _mm_sub_epi32(v, lowest));
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(v), scale), offset));
  };
  __m128i v0, v1, v2, v3;
  LoadEight(stored, v0, v1);
  LoadEight(stored + 8, v2, v3);
  const __m128i q0 = line(v0), q1 = line(v1), q2 = line(v2), q3 = line(v3);
  return _mm_xor_si128(_mm_packus_epi16(_mm_packs_epi32(q0, q1), _mm_packs_epi32(q2, q3)), flip);
}

// out[i] = the line's byte of stored[i] for n values; false when a value
// lies outside the table's range of `span` (a power of two) values from
// `low` (as LookUpRow; `out` is then undefined). The tail goes through the
// same sixteen-value step, padded with `low`, so that every byte comes from
// the instructions the table was checked with (the values of a 16-bit frame
// widened to 32 bits first).
template <class S>
bool LineRow(float scale, float offset, std::uint8_t flip, std::uint32_t span, std::int32_t low,
             const S* stored, std::uint8_t* out, std::size_t n) {
  const __m128 s = _mm_set1_ps(scale), o = _mm_set1_ps(offset);
  const __m128i f = _mm_set1_epi8(static_cast<char>(flip));
  const __m128i lowest = _mm_set1_epi32(low);
  __m128i seen = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), LineBytes(stored + i, s, o, f, lowest, seen));
  }
  if (i < n) {
    // low is a value of the table, which a value of S holds.
    S tail[16];
    std::fill(std::begin(tail), std::end(tail), static_cast<S>(low));
    std::copy(stored + i, stored + n, tail);
    std::uint8_t bytes[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), LineBytes(tail, s, o, f, lowest, seen));
    std::copy(bytes, bytes + (n - i), out + i);
  }
  // Every value less low lies in 0 .. span - 1 exactly when none sets a
  // bit at or above span's.
  const __m128i high = _mm_and_si128(seen, _mm_set1_epi32(static_cast<std::int32_t>(~(span - 1))));
  return _mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) == 0xFFFF;
}
#endif

}  // namespace

TDicomImageProcessor::TDicomImageProcessor(TDicomImage& image)
    : image_(image),
      rows_(std::max(image.Rows(), 0)),
      columns_(std::max(image.Columns(), 0)),
      bitsStored_(image.BitsStored()),
      signed_(image.PixelRepresentation()),
      grey_(image.PhotometricInterpretation() <= PIMONOCHROME2) {
  if (grey_) {
    greyRow_.assign(static_cast<std::size_t>(columns_), 0);
  } else {
    colourRow_.assign(static_cast<std::size_t>(columns_), TColourPixel{});
  }
  ChooseDefaultWindow();
}

void TDicomImageProcessor::SetWindowCenter(std::int32_t center) {
  if (!explicitWindow_ || windowCenter_ != center) tableState_ = TTableState::kUnknown;
  windowCenter_ = center;
  windowMode_ = kExplicitWindow;
  explicitWindow_ = true;
}

void TDicomImageProcessor::SetWindowWidth(std::int32_t width) {
  if (!explicitWindow_ || windowWidth_ != width) tableState_ = TTableState::kUnknown;
  windowWidth_ = width;
  windowMode_ = kExplicitWindow;
  explicitWindow_ = true;
}

void TDicomImageProcessor::ResetWindow() {
  explicitWindow_ = false;
  ChooseDefaultWindow();
}

void TDicomImageProcessor::ChooseDefaultWindow() {
  tableState_ = TTableState::kUnknown;
  const TDicomImageVOILUT& voi = image_.VOILUT();
  windowMode_ = kNoVOI;
  if (voi.NumberOfVOILUTs > 0) {
    const TDicomImageLUT& lut = voi.VOILUTs.front();
    windowMode_ = kVOILUT;
    windowWidth_ = lut.NumberOfEntries;
    windowCenter_ = windowWidth_ / 2 + lut.FirstMappedValue;
  } else if (voi.NumberOfWindows > 0) {
    windowMode_ = kImageWindow;
    windowWidth_ = RoundToInt32(voi.GetWindowWidth(0));
    windowCenter_ = RoundToInt32(voi.GetWindowCenter(0));
    voiIndex_ = 0;
  } else if (image_.LargestImagePixelValue() != 0 || image_.SmallestImagePixelValue() != 0) {
    windowMode_ = kExplicitWindow;
    const std::int64_t largest = image_.LargestImagePixelValue(), smallest = image_.SmallestImagePixelValue();
    windowWidth_ =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(largest - smallest, INT32_MIN, INT32_MAX));
    windowCenter_ = static_cast<std::int32_t>((largest + smallest) / 2);
  } else if (image_.PresentationLUT().Present) {
    windowMode_ = kNoVOI;
  } else {
    const TDicomImageModalityLUT& modality = image_.ModalityLUT();
    windowMode_ = kImageWindow;
    const double range = std::ldexp(1.0, std::clamp(bitsStored_, 0, 32));
    windowWidth_ = RoundToInt32(range * modality.RescaleSlope);
    windowCenter_ = signed_ == 1 ? RoundToInt32(modality.RescaleIntercept)
                                 : RoundToInt32(windowWidth_ / 2 + modality.RescaleIntercept);
  }
}

void TDicomImageProcessor::CheckRow(int row) const {
  if (row < 0 || row >= rows_) throw EDicomImageException("Index out of range.");
}

const std::int32_t* TDicomImageProcessor::GetGreyRow(int frame, int row, int mode) {
  if (!grey_) return nullptr;
  if (mode < 0 || mode > 3) return greyRow_.data();
  CheckRow(row);
  const TGreyFrame pixels = image_.GetStoredGreyFrame(frame);
  if (pixels.Empty() || image_.FrameStatus(frame) != disOK) return greyRow_.data();
  if (mode >= 2 && DisplayTableReady() && LookUpDisplayRow(pixels, row)) return greyRow_.data();
  const std::int32_t* stored = StoredRow(pixels, row);
  if (mode == 0) {
    std::memcpy(greyRow_.data(), stored, greyRow_.size() * sizeof(std::int32_t));
    return greyRow_.data();
  }
  ApplyModality(stored, greyRow_.data(), greyRow_.size());
  if (mode >= 2) {
    ApplyVOI(greyRow_.data(), greyRow_.size());
    InvertMonochrome1(greyRow_.data(), greyRow_.size());
  }
  return greyRow_.data();
}

// Display value of every stored value from Low on: the three transforms are
// functions of the stored value alone, so for a frame with many more pixels
// than possible values one pass over the values replaces one per pixel.
// Immutable once built, so processors of one thread share it.
struct TDicomImageProcessor::TDisplayTable {
  std::int32_t Low = 0;
  std::vector<std::int32_t> Values;
  std::vector<std::uint8_t> Bytes;  // their high bytes
  // The display bytes as a line of the stored value, where that line gives
  // every entry of Bytes exactly (checked when the table is built): the
  // byte is the line's value clamped to 0 .. 255 and truncated, then xor
  // LineFlip. Computed four values an instruction, it beats the table's one
  // look-up per pixel.
  bool LineReady = false;
  float LineScale = 0;
  float LineOffset = 0;
  std::uint8_t LineFlip = 0;
};

// Everything the table of a frame without a modality or VOI LUT depends on:
// the range of stored values, the rescale, the window as ApplyVOI uses it
// and the inversion. Doubles compare exactly (a NaN never matches, which
// only costs a rebuild).
struct TDicomImageProcessor::TDisplayKey {
  int Bits = 0;
  bool Signed = false;
  bool Monochrome1 = false;
  std::int32_t ModalityKind = 0;
  double Slope = 0;
  double Intercept = 0;
  std::int32_t WindowMode = 0;
  std::int64_t Centre = 0;
  std::int64_t Width = 0;

  bool operator==(const TDisplayKey&) const = default;
};

bool TDicomImageProcessor::DisplayTableReady() {
  if (tableState_ != TTableState::kUnknown) return tableState_ == TTableState::kReady;
  tableState_ = TTableState::kUnused;
  table_.reset();
  const int bits = image_.BitsStored();
  if (bits < 1 || bits > 16) return false;
  const std::size_t entries = std::size_t{1} << bits;
  // Worth it only when the frame has several pixels per possible value.
  if (entries * 4 > static_cast<std::size_t>(rows_) * static_cast<std::size_t>(columns_)) return false;

  // A series renders picture after picture with the same table, each
  // through a new processor: the thread keeps its last table without LUTs
  // (a LUT would have to be part of the key) for the next one.
  struct TLastTable {
    TDisplayKey key;
    std::shared_ptr<const TDisplayTable> table;
  };
  thread_local TLastTable last;
  const TDicomImageModalityLUT& modality = image_.ModalityLUT();
  const bool keyed = modality.Kind != TDicomImageModalityLUT::kModalityLUT && windowMode_ != kVOILUT;
  TDisplayKey key;
  if (keyed) {
    key.Bits = bits;
    key.Signed = image_.PixelRepresentation() == 1;
    key.Monochrome1 = image_.PhotometricInterpretation() == PIMONOCHROME1;
    key.ModalityKind = modality.Kind;
    key.Slope = modality.RescaleSlope;
    key.Intercept = modality.RescaleIntercept;
    key.WindowMode = windowMode_;
    if (windowMode_ != kNoVOI) EffectiveWindow(key.Centre, key.Width);
    if (last.table && last.key == key) {
      table_ = last.table;
      tableState_ = TTableState::kReady;
      return true;
    }
  }

  auto table = std::make_shared<TDisplayTable>();
  table->Low = image_.PixelRepresentation() == 1 ? -(1 << (bits - 1)) : 0;
  std::vector<std::int32_t> values(entries);
  for (std::size_t i = 0; i < entries; ++i) values[i] = table->Low + static_cast<std::int32_t>(i);
  table->Values.resize(entries);
  // The same transforms as a row, with their effects on the window state
  // (a modality LUT changes the value range and so the default window).
  ApplyModality(values.data(), table->Values.data(), entries);
  ApplyVOI(table->Values.data(), entries);
  InvertMonochrome1(table->Values.data(), entries);
  table->Bytes.resize(entries);
  for (std::size_t i = 0; i < entries; ++i)
    table->Bytes[i] = static_cast<std::uint8_t>(table->Values[i] >> 8);
  FitDisplayLine(*table, values);
  if (keyed) last = {key, table};
  table_ = std::move(table);
  tableState_ = TTableState::kReady;
  return true;
}

void TDicomImageProcessor::FitDisplayLine(TDisplayTable& table,
                                          const std::vector<std::int32_t>& stored) const {
  table.LineReady = false;
#if defined(__SSE2__)
  if (!modalityLine_ || !voiLine_) return;
  // display = round((x * slope + intercept) * scale + offset), and its high
  // byte is floor((that + 0.5) / 256) but at exact halves, which the check
  // below catches with any other rounding difference of the floats.
  table.LineScale = static_cast<float>(modalitySlope_ * voiScale_ / 256.0);
  table.LineOffset = static_cast<float>((modalityIntercept_ * voiScale_ + voiOffset_ + 0.5) / 256.0);
  table.LineFlip = image_.PhotometricInterpretation() == PIMONOCHROME1 ? 0xFF : 0;
  std::vector<std::uint8_t> bytes(stored.size());
  table.LineReady = LineRow(table.LineScale, table.LineOffset, table.LineFlip,
                            static_cast<std::uint32_t>(table.Bytes.size()), table.Low, stored.data(),
                            bytes.data(), bytes.size()) &&
                    bytes == table.Bytes;
#else
  (void)table;
  (void)stored;
#endif
}

const std::uint8_t* TDicomImageProcessor::GetGreyRow8(int frame, int row) {
  if (!grey_) return nullptr;
  greyRow8_.resize(greyRow_.size());
  ReadGreyRow8(frame, row, greyRow8_.data());
  return greyRow8_.data();
}

bool TDicomImageProcessor::ReadGreyRow8(int frame, int row, std::uint8_t* out) {
  if (!grey_) return false;
  CheckRow(row);
  const TGreyFrame pixels = image_.GetStoredGreyFrame(frame);
  if (!pixels.Empty() && image_.FrameStatus(frame) == disOK && DisplayTableReady() &&
      LookUpDisplayRow8(pixels, row, out)) {
    return true;
  }
  const std::int32_t* values = GetGreyRow(frame, row, 3);
  for (std::size_t i = 0; i < greyRow_.size(); ++i) out[i] = static_cast<std::uint8_t>(values[i] >> 8);
  return true;
}

// Calls `use` with the row's stored values as kept (pointer to int32,
// uint16 or int16).
template <class Use>
decltype(auto) WithRow(const TGreyFrame& pixels, int row, std::int32_t columns, Use use) {
  const std::size_t start = static_cast<std::size_t>(row) * static_cast<std::size_t>(columns);
  if (pixels.Values32) return use(pixels.Values32 + start);
  if (pixels.Signed16) return use(pixels.Signed16 + start);
  return use(pixels.Unsigned16 + start);
}

const std::int32_t* TDicomImageProcessor::StoredRow(const TGreyFrame& pixels, int row) {
  return WithRow(pixels, row, columns_, [this](const auto* stored) -> const std::int32_t* {
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<decltype(stored)>>, std::int32_t>) {
      return stored;
    } else {
      storedRow_.assign(stored, stored + greyRow_.size());
      return storedRow_.data();
    }
  });
}

bool TDicomImageProcessor::LookUpDisplayRow8(const TGreyFrame& pixels, int row, std::uint8_t* out) {
  return WithRow(pixels, row, columns_, [&](const auto* stored) {
    const TDisplayTable& table = *table_;
#if defined(__SSE2__)
    if (table.LineReady) {
      return LineRow(table.LineScale, table.LineOffset, table.LineFlip,
                     static_cast<std::uint32_t>(table.Bytes.size()), table.Low, stored, out, greyRow_.size());
    }
#endif
    return LookUpRow(table.Bytes.data(), table.Bytes.size(), table.Low, stored, out, greyRow_.size());
  });
}

bool TDicomImageProcessor::LookUpDisplayRow(const TGreyFrame& pixels, int row) {
  return WithRow(pixels, row, columns_, [&](const auto* stored) {
    return LookUpRow(table_->Values.data(), table_->Values.size(), table_->Low, stored, greyRow_.data(),
                     greyRow_.size());
  });
}

const TColourPixel* TDicomImageProcessor::GetColourRow(int frame, int row) {
  if (grey_) return nullptr;
  CheckRow(row);
  const TColourPixel* pixels = image_.GetColourFrame(frame);
  if (!pixels || image_.FrameStatus(frame) != disOK) return colourRow_.data();
  std::memcpy(colourRow_.data(), pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_),
              colourRow_.size() * sizeof(TColourPixel));
  return colourRow_.data();
}

void TDicomImageProcessor::ApplyModality(const std::int32_t* stored, std::int32_t* out, std::size_t n) {
  const TDicomImageModalityLUT& modality = image_.ModalityLUT();
  modalityLine_ = false;
  if (modality.Kind == TDicomImageModalityLUT::kModalityLUT) {
    const TDicomImageLUT& lut = modality.LUT;
    for (std::size_t i = 0; i < n; ++i) out[i] = lut.Lookup(stored[i]);
    if (lut.UsableEntries() == 0) return;  // values unchanged, range unchanged
    bitsStored_ = lut.BitsPerEntry;
    signed_ = 0;
    // The value range changed: the default window follows it, a window the
    // caller set stays.
    if (!explicitWindow_) ChooseDefaultWindow();
    return;
  }
  const double slope = modality.RescaleSlope, intercept = modality.RescaleIntercept;
  modalitySlope_ = slope;
  modalityIntercept_ = intercept;
  if (slope == 1.0 && intercept == 0.0) {
    modalityLine_ = true;
    std::memcpy(out, stored, n * sizeof(std::int32_t));
    return;
  }
  // Whole-number slope and intercept (CT's 1 and -1024) need no rounding;
  // stored values of at most 24 bits cannot overflow an add of less than
  // 2^30 in 32 bits.
  if (slope == 1.0 && std::trunc(intercept) == intercept && std::fabs(intercept) < 1073741824.0 &&
      image_.BitsStored() <= 24) {
    const auto c = static_cast<std::int32_t>(intercept);
    modalityLine_ = true;
    for (std::size_t i = 0; i < n; ++i) out[i] = stored[i] + c;
    return;
  }
  if (std::trunc(slope) == slope && std::trunc(intercept) == intercept && std::fabs(slope) < 65536 &&
      std::fabs(intercept) < 2147483648.0) {
    const auto m = static_cast<std::int64_t>(slope), c = static_cast<std::int64_t>(intercept);
    modalityLine_ = true;  // the clamp to 32 bits aside, which the table check covers
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = static_cast<std::int32_t>(std::clamp<std::int64_t>(stored[i] * m + c, INT32_MIN, INT32_MAX));
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = RoundToInt32(stored[i] * slope + intercept);
}

void TDicomImageProcessor::ApplyVOI(std::int32_t* values, std::size_t n) {
  voiLine_ = false;
  if (windowMode_ == kNoVOI) return;
  const TDicomImageVOILUT& voi = image_.VOILUT();
  std::int64_t c = 0, w = 0;
  EffectiveWindow(c, w);

  if (windowMode_ == kVOILUT) {
    const TDicomImageLUT* lut = voi.GetLUT(voiIndex_);
    if (!lut || lut->UsableEntries() == 0) return;
    // LUT outputs span 0 .. 2^bits - 1; display values span 0 .. 65535.
    const int bits = lut->BitsPerEntry >= 1 && lut->BitsPerEntry <= 16 ? lut->BitsPerEntry : 16;
    const double scale = 65535.0 / static_cast<double>((1 << bits) - 1);
    if (voi.VOILUTFunction == "SIGMOID") {
      for (std::size_t i = 0; i < n; ++i) {
        const double l = lut->Lookup(values[i]);
        if (w == 0) {
          values[i] = l <= static_cast<double>(c) ? 0 : 65535;  // a step at the centre
        } else {
          values[i] = ToDisplay(
              65535.0 / (1.0 + std::exp(4.0 * (static_cast<double>(c) - l) / static_cast<double>(w))));
        }
      }
      return;
    }
    for (std::size_t i = 0; i < n; ++i) values[i] = ToDisplay(lut->Lookup(values[i]) * scale);
    bitsStored_ = lut->BitsPerEntry;
    signed_ = 0;
    return;
  }

  // Linear window; constants once per row.
  if (w <= 1) {
    for (std::size_t i = 0; i < n; ++i) values[i] = values[i] <= c ? 0 : 65535;
    return;
  }
  const std::int64_t lower = (2 * c - w) / 2;
  const std::int64_t upper = (2 * c + w - 2) / 2;
  const double a = 65535.0 / static_cast<double>(w - 1);
  const double b =
      static_cast<float>(32767.5 - 65535.0 * (static_cast<double>(c) - 0.5) / static_cast<double>(w - 1));
  // Inside the window x * a + b lies within 0 .. 65535, so it rounds
  // without the range check of RoundHalfEven; the loop has no branches.
  constexpr double kMagic = 6755399441055744.0;
  voiLine_ = true;
  voiScale_ = a;
  voiOffset_ = b;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t x = values[i];
    const double inside = std::clamp((static_cast<double>(x) * a + b + kMagic) - kMagic, 0.0, 65535.0);
    values[i] = x <= lower ? 0 : x > upper ? 65535 : static_cast<std::int32_t>(inside);
  }
}

void TDicomImageProcessor::EffectiveWindow(std::int64_t& centre, std::int64_t& width) const {
  const TDicomImageVOILUT& voi = image_.VOILUT();
  centre = windowCenter_;
  width = windowWidth_;
  if ((windowMode_ == kVOILUT || windowMode_ == kImageWindow) && voiIndex_ < voi.NumberOfWindows &&
      static_cast<std::size_t>(voiIndex_) < voi.WindowCenters.size() &&
      static_cast<std::size_t>(voiIndex_) < voi.WindowWidths.size()) {
    centre = RoundToInt32(voi.GetWindowCenter(voiIndex_));
    width = RoundToInt32(voi.GetWindowWidth(voiIndex_));
  }
}

void TDicomImageProcessor::InvertMonochrome1(std::int32_t* values, std::size_t n) const {
  if (image_.PhotometricInterpretation() != PIMONOCHROME1) return;
  for (std::size_t i = 0; i < n; ++i) values[i] = 65535 - values[i];
}

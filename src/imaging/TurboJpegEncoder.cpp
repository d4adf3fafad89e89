#include "imaging/TurboJpegEncoder.h"

#include <turbojpeg.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <memory>
#include <vector>

#include "platform/Stream.h"

namespace {

// A grey picture (red, green and blue equal in every pixel) converts to
// luma equal to that value and both chroma samples 128, exactly, in the
// library's own conversion. Handing it those planes skips the conversion
// and the chroma downsampling and gives the same file. Fills `luma` (rows of
// the plane width the library expects for 4:2:2, the last column repeated)
// and answers true, or answers false at the first pixel that is not grey.
bool GreyLumaPlane(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, int planeWidth,
                   std::uint8_t* luma) {
  for (std::int32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    std::uint8_t* out = luma + static_cast<std::size_t>(y) * static_cast<std::size_t>(planeWidth);
    std::uint8_t differs = 0;
    std::int32_t x = 0;
#if defined(__SSE2__)
    // Sixteen pixels a step: red of each 32-bit pixel through two packs, and
    // green and blue compared with red in place.
    const __m128i low = _mm_set1_epi32(0xFF), rgb = _mm_set1_epi32(0xFFFFFF);
    __m128i mismatch = _mm_setzero_si128();
    auto pixels4 = [&](std::int32_t at, __m128i& red) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * at));
      red = _mm_and_si128(v, low);
      const __m128i grey = _mm_or_si128(red, _mm_or_si128(_mm_slli_epi32(red, 8), _mm_slli_epi32(red, 16)));
      mismatch = _mm_or_si128(mismatch, _mm_xor_si128(_mm_and_si128(v, rgb), grey));
    };
    for (; x + 16 <= width; x += 16) {
      __m128i r0, r1, r2, r3;
      pixels4(x, r0);
      pixels4(x + 4, r1);
      pixels4(x + 8, r2);
      pixels4(x + 12, r3);
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(r0, r1), _mm_packs_epi32(r2, r3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), bytes);
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(mismatch, _mm_setzero_si128())) != 0xFFFF) return false;
#endif
    for (; x < width; ++x) {
      const std::uint8_t r = in[4 * x];
      differs |= static_cast<std::uint8_t>((r ^ in[4 * x + 1]) | (r ^ in[4 * x + 2]));
      out[x] = r;
    }
    if (differs != 0) return false;
    for (std::int32_t pad = width; pad < planeWidth; ++pad) out[pad] = out[width - 1];
  }
  return true;
}

// Compresses RGBX `pixels`, or, when `luma` is given, the grey picture of
// that plane (rows `lumaStride` bytes apart, padded to the plane width).
bool Compress(const std::uint8_t* pixels, const std::uint8_t* luma, int lumaStride, std::int32_t width,
              std::int32_t height, int subsampling, int quality, int flags, TStream& output,
              std::string& errorText) {
  tjhandle handle = tjInitCompress();
  if (!handle) {
    errorText = tjGetErrorStr2(nullptr);
    return false;
  }
  unsigned char* jpeg = nullptr;  // the library allocates it
  unsigned long size = 0;
  int result;
  if (luma) {
    const int chromaWidth = tjPlaneWidth(1, width, TJSAMP_422);
    const std::vector<std::uint8_t> chroma(
        static_cast<std::size_t>(chromaWidth) * static_cast<std::size_t>(height), 128);
    const unsigned char* planes[3] = {luma, chroma.data(), chroma.data()};
    const int strides[3] = {lumaStride, chromaWidth, chromaWidth};
    result = tjCompressFromYUVPlanes(handle, planes, width, strides, height, TJSAMP_422, &jpeg, &size,
                                     quality, flags);
  } else {
    result =
        tjCompress2(handle, pixels, width, 0, height, TJPF_RGBX, &jpeg, &size, subsampling, quality, flags);
  }
  if (result == 0) {
    errorText.clear();
  } else {
    errorText = tjGetErrorStr2(handle);
  }
  // Release before a failed write can raise.
  std::string failure;
  if (result == 0) {
    try {
      output.WriteBuffer(jpeg, size);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  tjFree(jpeg);
  tjDestroy(handle);
  if (!failure.empty()) throw EStreamError(failure);
  return result == 0;
}

}  // namespace

bool TTurboJpegEncoder::Encode() {
  if (!output_) {
    errorText_ = "No output stream";
    return false;
  }
  const int lumaStride = GreyPlaneStride(width_);
  if (colour_ == 0 && pixels_ && width_ > 0 && height_ > 0 && lumaStride >= width_) {
    auto luma = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(lumaStride) *
                                                               static_cast<std::size_t>(height_));
    if (GreyLumaPlane(pixels_, width_, height_, lumaStride, luma.get())) {
      return Compress(nullptr, luma.get(), lumaStride, width_, height_, TJSAMP_422, quality_, TJFLAG_FASTDCT,
                      *output_, errorText_);
    }
  }
  return Compress(pixels_, nullptr, 0, width_, height_, TJSAMP_422, quality_, TJFLAG_FASTDCT, *output_,
                  errorText_);
}

bool EncodeJpegTurbo(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int32_t colour,
                     std::uint8_t quality, TStream& output, std::string* errorText) {
  TTurboJpegEncoder encoder;
  encoder.SetPixels(pixels);
  encoder.SetWidth(width);
  encoder.SetHeight(height);
  encoder.SetColour(colour);
  encoder.SetQuality(quality);
  encoder.SetOutput(&output);
  const bool ok = encoder.Encode();
  if (errorText) *errorText = encoder.ErrorText();
  return ok;
}

bool EncodeJpegDefaults(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, TStream& output,
                        std::string* errorText) {
  std::string text;
  const bool ok = Compress(pixels, nullptr, 0, width, height, TJSAMP_420, 75, 0, output, text);
  if (errorText) *errorText = text;
  return ok;
}

int GreyPlaneStride(std::int32_t width) { return width > 0 ? tjPlaneWidth(0, width, TJSAMP_422) : -1; }

bool EncodeGreyJpegTurbo(const std::uint8_t* luma, std::int32_t width, std::int32_t height, int stride,
                         std::uint8_t quality, TStream& output, std::string* errorText) {
  std::string text;
  const bool ok =
      Compress(nullptr, luma, stride, width, height, TJSAMP_422, quality, TJFLAG_FASTDCT, output, text);
  if (errorText) *errorText = text;
  return ok;
}

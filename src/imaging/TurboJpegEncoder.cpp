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

// What one thread keeps from picture to picture: its TurboJPEG handle, an
// output buffer of the library's worst-case size (so the library never grows
// it), the constant chroma plane of grey pictures and a grey luma plane.
// Each is grown when a larger picture comes and kept only for pictures of up
// to kKeptPixels, so that a thread that once encoded a huge picture does not
// hold its buffers for ever. A handle serves any number of compressions;
// every call sets all its parameters again, so the file does not depend on
// the pictures before it.
constexpr std::size_t kKeptPixels = std::size_t{1} << 20;

struct TFreeHandle {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct TFreeBuffer {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

struct TThreadBuffers {
  std::unique_ptr<void, TFreeHandle> handle;
  std::unique_ptr<unsigned char, TFreeBuffer> output;
  unsigned long outputSize = 0;
  std::vector<std::uint8_t> chroma;  // all 128
  std::vector<std::uint8_t> luma;
};

TThreadBuffers& ThreadBuffers() {
  thread_local TThreadBuffers buffers;
  return buffers;
}

bool Kept(std::int32_t width, std::int32_t height) {
  return width > 0 && height > 0 &&
         static_cast<std::size_t>(width) * static_cast<std::size_t>(height) <= kKeptPixels;
}

// Compresses RGBX `pixels`, or, when `luma` is given, the grey picture of
// that plane (rows `lumaStride` bytes apart, padded to the plane width).
bool Compress(const std::uint8_t* pixels, const std::uint8_t* luma, int lumaStride, std::int32_t width,
              std::int32_t height, int subsampling, int quality, int flags, TStream& output,
              std::string& errorText) {
  TThreadBuffers& buffers = ThreadBuffers();
  if (!buffers.handle) {
    buffers.handle.reset(tjInitCompress());
    if (!buffers.handle) {
      errorText = tjGetErrorStr2(nullptr);
      return false;
    }
  }
  tjhandle handle = buffers.handle.get();
  const bool kept = Kept(width, height);
  unsigned char* jpeg = nullptr;  // the library allocates it unless kept
  unsigned long size = 0;
  if (kept) {
    const unsigned long needed = tjBufSize(width, height, luma ? TJSAMP_422 : subsampling);
    if (needed > buffers.outputSize) {
      buffers.output.reset(tjAlloc(static_cast<int>(needed)));
      buffers.outputSize = buffers.output ? needed : 0;
    }
    if (buffers.output) {
      jpeg = buffers.output.get();
      size = buffers.outputSize;
      flags |= TJFLAG_NOREALLOC;
    }
  }
  const bool ownBuffer = jpeg != nullptr;
  int result;
  if (luma) {
    const int chromaWidth = tjPlaneWidth(1, width, TJSAMP_422);
    // A width or height below 1 is the library's to refuse.
    const std::size_t chromaSize = chromaWidth > 0 && height > 0 ? static_cast<std::size_t>(chromaWidth) *
                                                                       static_cast<std::size_t>(height)
                                                                 : 1;
    std::vector<std::uint8_t> fresh;
    std::vector<std::uint8_t>& chroma = kept ? buffers.chroma : fresh;
    if (chroma.size() < chromaSize) chroma.assign(chromaSize, 128);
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
  if (!ownBuffer) tjFree(jpeg);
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
    TGreyPlane luma(width_, height_);
    if (GreyLumaPlane(pixels_, width_, height_, lumaStride, luma.Data())) {
      return Compress(nullptr, luma.Data(), lumaStride, width_, height_, TJSAMP_422, quality_, TJFLAG_FASTDCT,
                      *output_, errorText_);
    }
  }
  return Compress(pixels_, nullptr, 0, width_, height_, TJSAMP_422, quality_, TJFLAG_FASTDCT, *output_,
                  errorText_);
}

TGreyPlane::TGreyPlane(std::int32_t width, std::int32_t height) : stride_(GreyPlaneStride(width)) {
  if (stride_ < 1 || height < 1) {
    stride_ = 0;
    return;
  }
  const std::size_t size = static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height);
  if (Kept(width, height)) {
    std::vector<std::uint8_t>& kept = ThreadBuffers().luma;
    if (kept.size() < size) kept.resize(size);
    data_ = kept.data();
  } else {
    own_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    data_ = own_.get();
  }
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

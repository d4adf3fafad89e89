#include "imaging/PngWriter.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "imaging/FPImage.h"
#include "platform/Stream.h"

namespace {

// libpng reports errors by longjmp; the message is kept here and raised as
// an exception once the write state is released.
struct TWriteState {
  std::vector<std::uint8_t> bytes;
  std::string error;
};

void WriteData(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<TWriteState*>(png_get_io_ptr(png));
  state->bytes.insert(state->bytes.end(), data, data + length);
}

void FlushData(png_structp) {}

void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<TWriteState*>(png_get_error_ptr(png));
  state->error = message ? message : "libpng error";
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// The rows in the sample layout of the PNG, made before libpng starts so
// that no C++ object is built between setjmp and a longjmp.
std::vector<std::uint8_t> Samples(const TFPCustomImage& picture, bool grey) {
  const int width = picture.Width(), height = picture.Height(), channels = grey ? 1 : 3;
  std::vector<std::uint8_t> samples(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                    static_cast<std::size_t>(channels));
  std::size_t i = 0;
  auto put = [&](auto* row) {
    for (int x = 0; x < width; ++x) {
      const auto* p = row + static_cast<std::size_t>(x) * 4;
      const int shift = sizeof(*p) == 1 ? 0 : 8;
      samples[i++] = static_cast<std::uint8_t>(p[0] >> shift);
      if (!grey) {
        samples[i++] = static_cast<std::uint8_t>(p[1] >> shift);
        samples[i++] = static_cast<std::uint8_t>(p[2] >> shift);
      }
    }
  };
  for (int y = 0; y < height; ++y) {
    if (auto* eight = dynamic_cast<const TFP8BitMemoryImage*>(&picture)) {
      put(eight->Row(y));
    } else {
      put(dynamic_cast<const TFPMemoryImage&>(picture).Row(y));
    }
  }
  return samples;
}

bool Write(png_structp png, png_infop info, int width, int height, bool grey, std::uint8_t* samples,
           std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, Z_BEST_SPEED);
  // No row filter: choosing one per row by trying all five costs more than
  // the compression at this level, and on noisy medical pictures filtered
  // rows compress no better than the plain ones.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  const std::size_t stride = static_cast<std::size_t>(width) * (grey ? 1 : 3);
  for (int y = 0; y < height; ++y) rows[static_cast<std::size_t>(y)] = samples + stride * y;
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  return true;
}

}  // namespace

void WritePng(const TFPCustomImage& picture, bool grey, TStream& output) {
  if (picture.Width() <= 0 || picture.Height() <= 0) {
    throw EFPImageException("PNG of an empty picture (" + std::to_string(picture.Width()) + " x " +
                            std::to_string(picture.Height()) + ")");
  }
  std::vector<std::uint8_t> samples = Samples(picture, grey);
  std::vector<png_bytep> rows(static_cast<std::size_t>(picture.Height()));
  TWriteState state;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
  if (!png) throw EFPImageException("PNG writer could not start");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw EFPImageException("PNG writer could not start");
  }
  png_set_write_fn(png, &state, WriteData, FlushData);
  const bool ok = Write(png, info, picture.Width(), picture.Height(), grey, samples.data(), rows);
  png_destroy_write_struct(&png, &info);
  if (!ok) throw EFPImageException("PNG writer failed: " + state.error);
  output.WriteBuffer(state.bytes.data(), state.bytes.size());
}

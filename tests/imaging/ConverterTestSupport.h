#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/RequireTool.h"

namespace imagingtest {

/// A picture decoded by an independent decoder (libturbojpeg or libpng):
/// its size, channels and samples, rows top to bottom.
struct TDecoded {
  int Width = 0;
  int Height = 0;
  int Channels = 0;
  int Subsampling = -1;  ///< TJSAMP_* of a JPEG
  std::vector<std::uint8_t> Samples;
  bool Ok = false;
  std::uint8_t At(int x, int y, int channel = 0) const {
    return Samples[(static_cast<std::size_t>(y) * Width + x) * Channels + channel];
  }
};

/// A JPEG decoded to RGB.
TDecoded DecodeJpeg(std::string_view bytes);
/// A PNG decoded in its own colour type (1 channel grey, 3 RGB).
TDecoded DecodePng(std::string_view bytes);

/// A folder holding Arial.ttf (Liberation Sans) and DroidSans.ttf, or ""
/// when the font packages are not installed.
const std::string& FontFolder();

/// Little-endian values at an offset.
std::uint32_t U32(std::string_view bytes, std::size_t offset);
double F64(std::string_view bytes, std::size_t offset);

}  // namespace imagingtest

#define SKIP_WITHOUT_FONTS() \
  if (imagingtest::FontFolder().empty()) VR_TOOL_MISSING("fonts-liberation is not installed")

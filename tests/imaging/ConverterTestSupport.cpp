/*
 * Turns JPEG and PNG bytes into packed 8-bit samples that tests can compare, offers fonts under
 * fixed names, and reads little-endian numbers from byte strings. Both decoders report bad image
 * data through Ok, which stays false until the pixels themselves are decoded, so a filled-in size
 * alone does not mean success.
 */
#include "ConverterTestSupport.h"

#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/TempDir.h"

namespace imagingtest {

TDecoded DecodeJpeg(std::string_view bytes) {
  TDecoded result;
  tjhandle handle = tjInitDecompress();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle, data, bytes.size(), &result.Width, &result.Height, &subsampling,
                          &colourspace) == 0) {
    result.Subsampling = subsampling;
    result.Channels = 3;
    result.Samples.resize(static_cast<std::size_t>(result.Width) * result.Height * 3);
    // Pitch 0 means rows without padding, which the buffer size above assumes.
    result.Ok = tjDecompress2(handle, data, bytes.size(), result.Samples.data(), result.Width, 0,
                              result.Height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(handle);
  return result;
}

TDecoded DecodePng(std::string_view bytes) {
  TDecoded result;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return result;
  const bool colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  // Set before the buffer is sized, since PNG_IMAGE_SIZE depends on it; libpng converts palette or
  // 16-bit input to this format.
  image.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  result.Width = static_cast<int>(image.width);
  result.Height = static_cast<int>(image.height);
  result.Channels = colour ? 3 : 1;
  result.Samples.resize(PNG_IMAGE_SIZE(image));
  result.Ok = png_image_finish_read(&image, nullptr, result.Samples.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return result;
}

const std::string& FontFolder() {
  static testsupport::TTempDir folder;
  // Runs once per process; the static folder keeps the links until exit. A missing Droid font only
  // leaves out its link, while a missing Liberation font gives an empty path.
  static const std::string path = [] {
    namespace fs = std::filesystem;
    const fs::path arial = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";
    const fs::path droid = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";
    if (!fs::exists(arial)) return std::string();
    fs::create_symlink(arial, fs::path(folder.Path()) / "Arial.ttf");
    if (fs::exists(droid)) fs::create_symlink(droid, fs::path(folder.Path()) / "DroidSans.ttf");
    return folder.Path();
  }();
  return path;
}

std::uint32_t U32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  // Bytes 01 02 00 00 give 0x0201 = 513, whatever the host's byte order; at() throws when the
  // value runs past the end.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes.at(offset + i));
  return value;
}

double F64(std::string_view bytes, std::size_t offset) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<std::uint8_t>(bytes.at(offset + i));
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace imagingtest

#include "imaging/TurboJpegEncoder.h"

#include <turbojpeg.h>

#include "platform/Stream.h"

namespace {

bool Compress(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, int subsampling,
              int quality, int flags, TStream& output, std::string& errorText) {
  tjhandle handle = tjInitCompress();
  if (!handle) {
    errorText = tjGetErrorStr2(nullptr);
    return false;
  }
  unsigned char* jpeg = nullptr;  // the library allocates it
  unsigned long size = 0;
  const int result =
      tjCompress2(handle, pixels, width, 0, height, TJPF_RGBX, &jpeg, &size, subsampling, quality, flags);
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
  return Compress(pixels_, width_, height_, TJSAMP_422, quality_, TJFLAG_FASTDCT, *output_, errorText_);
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
  const bool ok = Compress(pixels, width, height, TJSAMP_420, 75, 0, output, text);
  if (errorText) *errorText = text;
  return ok;
}

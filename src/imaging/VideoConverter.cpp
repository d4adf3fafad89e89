/*
 * Supplies what the concrete converters share and the fallback behaviour of the base class. The
 * conversion operations here just report failure, so a subclass has to override the ones its
 * program supports. An override is meant to start the program through Run and then look for the
 * output file, which TakeFile reads and removes. A factory picks the subclass from the executable
 * path, and a process-wide atomic pointer publishes one converter without owning it.
 */
#include "imaging/VideoConverter.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "imaging/FFMPEGVideoConverter.h"
#include "imaging/VLCVideoConverter.h"
#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "platform/Paths.h"

namespace {

std::atomic<TVideoConverter*> globalConverter{nullptr};

}  // namespace

TVideoConverter::TVideoConverter(std::string executable) : executable_(std::move(executable)) {}

TVideoConverter::~TVideoConverter() = default;

std::unique_ptr<TMemoryStream> TVideoConverter::CreateThumbnail(const std::string&, const std::string&, int) {
  return nullptr;
}

bool TVideoConverter::ConvertToMP4(const std::string&, const std::string&) { return false; }

bool TVideoConverter::ImagesToVideo(const std::string&, const std::string&) { return false; }

std::unique_ptr<TMemoryStream> TVideoConverter::ConvertToRaw(const std::string&, const std::string&) {
  return nullptr;
}

TBytes TVideoConverter::GetFrame(const std::string&, int, int, int, int) { return {}; }

bool TVideoConverter::GetFrames(const std::string&, int, int, int, double, std::vector<TBytes>& frames, int) {
  // Cleared even though the call fails, so frames of an earlier call are not taken for new ones.
  frames.clear();
  return false;
}

void TVideoConverter::SetExecutable(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (executable_ != path) executable_ = path;
}

std::string TVideoConverter::Executable() const {
  // Returns a copy made under the lock, so Run works with one whole path while another thread
  // calls SetExecutable.
  std::lock_guard lock(mutex_);
  return executable_;
}

void TVideoConverter::SetTimeouts(std::chrono::milliseconds quick, std::chrono::milliseconds conversion) {
  quickTimeout_ = quick;
  conversionTimeout_ = conversion;
}

bool TVideoConverter::Run(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) const {
  std::vector<std::string> argv{Executable()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  TChildOptions options;
  options.output = TChildStream::Capture();
  options.errors = TChildStream::Capture();
  options.captureLimit = 64 * 1024;
  options.timeout = limit;
  try {
    // A child that ends by itself counts as run, even with an error exit code.
    return !TChildProcess::Run(std::move(argv), std::move(options)).timedOut;
  } catch (const EOSError&) {
    return false;  // a missing executable fails like a failed conversion
  }
}

std::unique_ptr<TMemoryStream> TVideoConverter::TakeFile(const std::string& file) {
  if (!platform::FileExists(file)) return nullptr;
  auto stream = std::make_unique<TMemoryStream>();
  try {
    stream->LoadFromFile(file);
  } catch (const Exception&) {
    // The file goes even when it cannot be read, so a failed load leaves no temporary file behind.
    std::remove(file.c_str());
    return nullptr;
  }
  stream->SetPosition(0);
  std::remove(file.c_str());
  return stream;
}

std::unique_ptr<TVideoConverter> CreateVideoConverter(const std::string& executable) {
  // Tested before the FFmpeg default and on the whole path, folders included: "/opt/vlc/run" gives
  // VLC, "/opt/VLC/run" gives FFmpeg with that path.
  if (executable.find("vlc") != std::string::npos) return std::make_unique<TVLCVideoConverter>(executable);
  return std::make_unique<TFFMPEGVideoConverter>(executable.empty() ? "ffmpeg" : executable);
}

TVideoConverter* GlobalVideoConverter() { return globalConverter.load(std::memory_order_acquire); }

void SetGlobalVideoConverter(TVideoConverter* converter) {
  // Release pairs with the acquire load above: a thread that sees the pointer also sees the
  // converter fully built.
  globalConverter.store(converter, std::memory_order_release);
}

std::string FFmpegExecutableFor(const TVideoConverter* converter) {
  // The cast of a null pointer gives null, so a missing converter also ends at "ffmpeg".
  if (dynamic_cast<const TFFMPEGVideoConverter*>(converter) != nullptr) return converter->Executable();
  return "ffmpeg";
}

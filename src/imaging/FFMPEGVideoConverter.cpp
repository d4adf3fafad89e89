/*
 * Runs FFmpeg as a child process, both to convert whole files and to read decoded frames as raw
 * rgb24 bytes. The converter's file operations pair an argument builder with Run and then look at
 * the file that was written. Its frame operations hand over to a short-lived reader that starts
 * one process, captures its standard output and cuts it into frames by size. The stream reader
 * instead keeps its process between calls: bytes go from the pipe to pending_, whole frames from
 * there to cache_, and GetFrame answers from the cache. Raw video carries no header, so the width
 * and height given to a reader must match the video.
 */
#include "imaging/FFMPEGVideoConverter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>

#include "host/Log.h"
#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "platform/Paths.h"

namespace {

constexpr std::string_view kLogTag = "[VideoConverter] ";

// Trace and FFmpeg's complaints go to the debug log, when there is one.
void LogDebug(const std::string& message) {
  try {
    GlobalLog().Debug(std::string(kLogTag) + message);
  } catch (const ELogException&) {
    // No process log (a tool or a test): nothing to write to.
  }
}

// A decimal number with a point whatever the locale, up to 15 significant
// digits.
std::string Decimal(double value) {
  char buffer[64];
  // to_chars writes no terminating null, so the string ends at result.ptr. 1 / 25.0 becomes 0.04
  // and 2.0 becomes 2.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  return std::string(buffer, result.ptr);
}

TChildOptions PipedOptions(std::size_t outputLimit, std::chrono::milliseconds limit) {
  TChildOptions options;
  options.output = TChildStream::Capture();
  options.errors = TChildStream::Capture();
  // A tiny frame must not squeeze out the error text: 10 x 10 pixels ask for 301 bytes, and the
  // limit is raised to kErrorLimit.
  options.captureLimit = std::max<std::size_t>(outputLimit, TFFmpegStreamReader::kErrorLimit);
  options.timeout = limit;
  return options;
}

// Three bytes per pixel, 921600 for 640 x 480. The factors are widened before multiplying, so the
// product is not formed in int. A negative side counts as 0, and the stream reader refuses a frame
// size of 0.
std::size_t FrameBytes(int width, int height) {
  return static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0)) * 3;
}

}  // namespace

// --- TFFMPEGVideoConverter -------------------------------------------------

std::vector<std::string> TFFMPEGVideoConverter::ThumbnailArguments(const std::string& in,
                                                                   const std::string& out, int width) {
  // The height of -1 lets FFmpeg derive it from the aspect ratio. Here and below, -y overwrites an
  // existing output without asking and -nostdin keeps FFmpeg from waiting for input.
  return {"-nostdin", "-y", "-i", in, "-frames:v", "1", "-filter:v", "scale=" + std::to_string(width) + ":-1",
          out};
}

std::vector<std::string> TFFMPEGVideoConverter::MP4Arguments(const std::string& in, const std::string& out) {
  return {"-nostdin", "-y",     "-i",   in,    "-c:v", "libx264", "-crf", "23",
          "-preset",  "medium", "-c:a", "aac", "-b:a", "128k",    out};
}

std::vector<std::string> TFFMPEGVideoConverter::ImagesToVideoArguments(const std::string& folder,
                                                                       const std::string& out) {
  // The images must be numbered with four digits, such as image0001.jpg. At 25 per second, 100
  // images make a video of 4 seconds.
  return {"-nostdin", "-y",      "-framerate",
          "25",       "-i",      platform::IncludeTrailingDelimiter(folder) + "image%04d.jpg",
          "-c:v",     "libx264", "-pix_fmt",
          "yuv420p",  out};
}

std::vector<std::string> TFFMPEGVideoConverter::RawArguments(const std::string& folder,
                                                             const std::string& in) {
  // ConvertToRaw picks up the result under this same file name, so both must change together.
  return {"-nostdin", "-y",    "-i",
          in,         "-f",    "rawvideo",
          "-pix_fmt", "rgb24", platform::IncludeTrailingDelimiter(folder) + "video.raw"};
}

std::unique_ptr<TMemoryStream> TFFMPEGVideoConverter::CreateThumbnail(const std::string& in,
                                                                      const std::string& out, int width) {
  Run(ThumbnailArguments(in, out, width), QuickTimeout());
  return TakeFile(out);
}

bool TFFMPEGVideoConverter::ConvertToMP4(const std::string& in, const std::string& out) {
  Run(MP4Arguments(in, out), ConversionTimeout());
  return platform::FileExists(out);
}

bool TFFMPEGVideoConverter::ImagesToVideo(const std::string& folder, const std::string& out) {
  Run(ImagesToVideoArguments(folder, out), ConversionTimeout());
  return platform::FileExists(out);
}

std::unique_ptr<TMemoryStream> TFFMPEGVideoConverter::ConvertToRaw(const std::string& folder,
                                                                   const std::string& in) {
  Run(RawArguments(folder, in), ConversionTimeout());
  return TakeFile(platform::IncludeTrailingDelimiter(folder) + "video.raw");
}

TBytes TFFMPEGVideoConverter::GetFrame(const std::string& video, int width, int height, int framesPerSecond,
                                       int index) {
  TFFmpegFrameReader reader(video, width, height, framesPerSecond);
  reader.SetExecutable(Executable());
  reader.SetTimeout(QuickTimeout());
  TBytes frame;
  // Callers recognise a failure by the empty result.
  if (!reader.GetFrame(index, frame)) frame.clear();
  return frame;
}

bool TFFMPEGVideoConverter::GetFrames(const std::string& video, int width, int height, int framesPerSecond,
                                      double startSecond, std::vector<TBytes>& frames, int /*count*/) {
  TFFmpegFrameReader reader(video, width, height, framesPerSecond);
  reader.SetExecutable(Executable());
  reader.SetTimeout(QuickTimeout());
  // The number of frames follows from the rate: 25 per second gives at most 25 frames.
  return reader.GetFrames(startSecond, frames);
}

// --- TFFmpegFrameReader -----------------------------------------------------

TFFmpegFrameReader::TFFmpegFrameReader(std::string video, int width, int height, double framesPerSecond)
    : width_(width), height_(height), framesPerSecond_(framesPerSecond), video_(std::move(video)) {}

// Splits the index into a whole second and a frame number within it: frame 60 at 25 per second is
// second 2, number 10. The rate must be above 0, which GetFrame checks before it calls this.
std::vector<std::string> TFFmpegFrameReader::FrameArguments(int index) const {
  const auto perSecond = static_cast<long long>(std::nearbyint(framesPerSecond_));
  const auto second = static_cast<long long>(std::floor(index / framesPerSecond_));
  // A rate such as 0.4 rounds to 0, which must not reach the remainder.
  const long long n = perSecond > 0 ? index % perSecond : index;
  // With -ss ahead of -i, the filter counts n from the seek point, not from the start of the
  // video. The comma is escaped because FFmpeg separates filters by commas. The closing "-" sends
  // the frame to standard output.
  return {"-nostdin",
          "-y",
          "-hide_banner",
          "-loglevel",
          "error",
          "-ss",
          std::to_string(second),
          "-i",
          video_,
          "-vf",
          "select=eq(n\\," + std::to_string(n) + ")",
          "-vframes",
          "1",
          "-f",
          "rawvideo",
          "-pix_fmt",
          "rgb24",
          "-"};
}

bool TFFmpegFrameReader::GetFrame(int index, TBytes& frame) {
  frame.clear();
  if (framesPerSecond_ <= 0 || width_ < 1 || height_ < 1 || index < 0) return false;
  const std::size_t size = FrameBytes(width_, height_);
  std::vector<std::string> argv{executable_};
  for (std::string& argument : FrameArguments(index)) argv.push_back(std::move(argument));
  TChildResult result;
  try {
    // One byte more than a frame is allowed, so that output that is too long can fail the size
    // test below.
    result = TChildProcess::Run(std::move(argv), PipedOptions(size + 1, timeout_));
  } catch (const EOSError& e) {
    errorText_ = e.what();
    LogDebug("FFmpeg: " + errorText_);
    return false;
  }
  if (!result.timedOut && result.output.size() == size) {
    frame.assign(result.output.begin(), result.output.end());
    return true;
  }
  errorText_ = result.errors;
  LogDebug(errorText_.empty() ? std::string("FFmpeg: incomplete output and no error text.")
                              : "FFmpeg stderr: " + errorText_);
  return false;
}

bool TFFmpegFrameReader::GetFrames(double startSecond, std::vector<TBytes>& frames) {
  frames.clear();
  if (framesPerSecond_ <= 0 || width_ < 1 || height_ < 1) return false;
  // Truncates: 29.97 gives 29 frames, and a rate below 1 gives none and is refused.
  const auto count = static_cast<std::size_t>(framesPerSecond_);
  if (count == 0) return false;
  const std::size_t size = FrameBytes(width_, height_);
  std::vector<std::string> argv{
      executable_,           "-nostdin", "-ss",      Decimal(startSecond), "-i",    video_, "-vframes",
      std::to_string(count), "-f",       "rawvideo", "-pix_fmt",           "rgb24", "-"};
  TChildResult result;
  try {
    result = TChildProcess::Run(std::move(argv), PipedOptions(size * count, timeout_));
  } catch (const EOSError& e) {
    // The result stays empty here, so the loop below adds nothing and the call ends in false.
    errorText_ = e.what();
  }
  // Takes whole frames only: with 300 bytes per frame, 750 bytes give two and the rest is dropped.
  // A run that timed out still yields the frames that arrived. The count is tested too because
  // PipedOptions may have raised the capture limit above size * count.
  for (std::size_t at = 0; at + size <= result.output.size() && frames.size() < count; at += size) {
    frames.emplace_back(result.output.begin() + static_cast<std::ptrdiff_t>(at),
                        result.output.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  if (!frames.empty()) return true;
  if (errorText_.empty()) errorText_ = result.errors;
  LogDebug(errorText_.empty() ? std::string("FFmpeg: no or incomplete output, no error text.")
                              : "FFmpeg stderr: " + errorText_);
  return false;
}

// --- TFFmpegStreamReader ----------------------------------------------------

TFFmpegStreamReader::TFFmpegStreamReader(std::string video, int width, int height, double framesPerSecond)
    : framesPerSecond_(framesPerSecond),
      width_(width),
      height_(height),
      frameSize_(FrameBytes(width, height)),
      video_(std::move(video)) {}

TFFmpegStreamReader::~TFFmpegStreamReader() { StopProcess(); }

// Kills rather than asks, as FFmpeg may be blocked writing to a full pipe. The cache stays usable,
// and the null process_ tells GetFrame to restart on its next miss.
void TFFmpegStreamReader::StopProcess() {
  if (!process_) return;
  process_->Terminate(SIGKILL);
  process_->Wait(std::chrono::seconds(5));
  process_.reset();
}

bool TFFmpegStreamReader::Start(int frame) {
  // The old process and its pending bytes must go first, or the rest of an old frame would be
  // joined to the first new one.
  StopProcess();
  cache_.clear();
  pending_.clear();
  startFrame_ = frame;
  // Load continues at lastLoaded_ + 1, which is now the start frame.
  lastLoaded_ = frame - 1;
  // Set before the launch is tried: after a failed one, the empty cache leads the next GetFrame to
  // a restart.
  started_ = true;
  ++starts_;
  LogDebug("Stream reader starts at frame " + std::to_string(frame) + " of " + video_);
  // The seek follows the input: the streams of video objects are mostly
  // bare H.264 or MPEG streams without an index, where a seek before the
  // input delivers no frame at all. After it, FFmpeg decodes from the start
  // and drops what lies before, which keeps the frame numbers exact.
  std::vector<std::string> argv{executable_, "-nostdin", "-hide_banner",
                                "-loglevel", "error",    "-i",
                                video_,      "-ss",      Decimal(frame / framesPerSecond_),
                                "-f",        "rawvideo", "-pix_fmt",
                                "rgb24",     "-"};
  TChildOptions options;
  options.output = TChildStream::Capture();
  options.errors = TChildStream::Capture();
  // No time limit is set on the process, which runs on between calls; ReadFrame applies timeout_
  // to each frame instead.
  options.captureLimit = kErrorLimit;
  try {
    process_ = std::make_unique<TChildProcess>(std::move(argv), std::move(options));
  } catch (const EOSError& e) {
    errorText_ = e.what();
    LogDebug("FFmpeg: " + errorText_);
    return false;
  }
  return true;
}

void TFFmpegStreamReader::TakeErrors() {
  if (!process_) return;
  const std::string text = process_->TakeErrors();
  if (text.empty()) return;
  // Keeps the earliest text and clips the last piece to fit. The size test also keeps the unsigned
  // subtraction from wrapping.
  if (errorText_.size() < kErrorLimit) errorText_.append(text, 0, kErrorLimit - errorText_.size());
  LogDebug("FFmpeg stderr: " + text);
}

bool TFFmpegStreamReader::ReadFrame(TBytes& frame) {
  // The limit counts for each frame: a slow machine reads ahead slowly, a
  // hung process delivers nothing.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  TakeErrors();
  std::uint8_t buffer[4096];
  while (process_ && pending_.size() < frameSize_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      LogDebug("FFmpeg did not deliver a frame in time; the process is ended.");
      StopProcess();
      break;
    }
    // Never more than the rest of the frame, so that at most one frame is
    // pending besides the cache.
    const std::size_t want = std::min(sizeof buffer, frameSize_ - pending_.size());
    // A read of 0 bytes is no end: the loop goes round and checks the deadline again.
    const std::ptrdiff_t n = process_->ReadOutput(buffer, want, left);
    if (n < 0) break;  // the output ended
    pending_.insert(pending_.end(), buffer, buffer + n);
  }
  // The loop does not run for a frame size of 0, so that case is refused here. An incomplete frame
  // stays in pending_ until more bytes follow or Start clears it.
  if (frameSize_ == 0 || pending_.size() < frameSize_) {
    TakeErrors();
    return false;
  }
  frame.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frameSize_));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frameSize_));
  return true;
}

// Frames carry no number of their own; they are numbered by counting. Loading therefore stops at
// the first failure, which leaves lastLoaded_ at the last frame really read and the cache without
// gaps.
void TFFmpegStreamReader::Load(int from, int to) {
  for (int i = from; i <= to; ++i) {
    TBytes frame;
    if (!ReadFrame(frame)) return;
    cache_[i] = std::move(frame);
    lastLoaded_ = i;
  }
}

bool TFFmpegStreamReader::GetFrame(int index, TBytes& frame) {
  frame.clear();
  if (index < 0 || frameSize_ == 0 || framesPerSecond_ <= 0) return false;
  if (!started_) {
    // A first call for frame 100 fills the cache with 100 to 149.
    if (Start(index)) Load(index, index + capacity_ - 1);
  } else if (auto found = cache_.find(index); found != cache_.end()) {
    frame = found->second;
    return true;
  } else {
    const int first = FirstCached();
    const int last = LastCached();
    // A far frame, or a process that was ended (a time-out): start again a
    // few frames before it, keeping no more than the capacity.
    if (cache_.empty() || index < first || index > last + kReadAhead || !process_) {
      // With 100 to 149 cached, frame 174 is still reached by reading on, while 175 restarts at
      // 171 and loads up to 220. The lead lets short steps back hit the cache.
      const int start = std::max(0, index - kRestartLead);
      if (Start(start)) Load(start, start + capacity_ - 1);
    } else {
      // Asked for 174, this drops everything below 149 and then loads 150 to 199, 51 frames in
      // all. Dropping comes first so that old and new frames do not pile up. The last cached frame
      // always survives, as the index is at most kReadAhead beyond it.
      std::erase_if(cache_,
                    [&](const auto& entry) { return entry.first < index - (capacity_ - kReadAhead); });
      Load(lastLoaded_ + 1, index + kReadAhead);
    }
  }
  // Load reports no failure, so a second lookup decides whether the frame arrived.
  if (auto found = cache_.find(index); found != cache_.end()) {
    frame = found->second;
    return true;
  }
  return false;
}

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dicom/data/DataElement.h"
#include "platform/Stream.h"

/// Converts video through an external program (FFmpeg or VLC). Every call
/// starts and ends its own child process, so one converter serves every
/// thread at once. No call raises on a failed conversion: the results are
/// nullptr, false or empty bytes, and a child that outlives its time-out is
/// killed with its process group and counts as a failure.
///
/// Arguments hold only the caller's file and folder names and numbers; the
/// callers pass names of the server's own temporary files.
class TVideoConverter {
 public:
  /// Time-out of a thumbnail or a frame read, and of a whole conversion.
  static constexpr std::chrono::milliseconds kQuickTimeout = std::chrono::seconds(60);
  static constexpr std::chrono::milliseconds kConversionTimeout = std::chrono::minutes(30);

  explicit TVideoConverter(std::string executable);
  virtual ~TVideoConverter();
  TVideoConverter(const TVideoConverter&) = delete;
  TVideoConverter& operator=(const TVideoConverter&) = delete;

  /// The first picture of `in`, scaled to `width`, as the file `out`; its
  /// bytes in a new stream at position 0 (the file is deleted), or nullptr.
  virtual std::unique_ptr<TMemoryStream> CreateThumbnail(const std::string& in, const std::string& out,
                                                         int width);
  /// True when `out` exists after the run.
  virtual bool ConvertToMP4(const std::string& in, const std::string& out);
  /// Joins `folder`/image0001.jpg, image0002.jpg ... into the video `out`
  /// at 25 pictures per second; true when `out` exists after the run.
  virtual bool ImagesToVideo(const std::string& folder, const std::string& out);
  /// Every frame of `in` as RGB bytes, through the file `folder`/video.raw
  /// (deleted after reading); nullptr on failure.
  virtual std::unique_ptr<TMemoryStream> ConvertToRaw(const std::string& folder, const std::string& in);
  /// Frame `index` (0-based) as width x height x 3 bytes R, G, B; empty when
  /// it cannot be read.
  virtual TBytes GetFrame(const std::string& video, int width, int height, int framesPerSecond, int index);
  /// One second of frames from `startSecond` into a new `frames`; true when
  /// at least one frame was read. `count` is not used.
  virtual bool GetFrames(const std::string& video, int width, int height, int framesPerSecond,
                         double startSecond, std::vector<TBytes>& frames, int count);

  void SetExecutable(const std::string& path);
  std::string Executable() const;
  /// Shortens or lengthens the time-outs (tests use short ones).
  void SetTimeouts(std::chrono::milliseconds quick, std::chrono::milliseconds conversion);
  std::chrono::milliseconds QuickTimeout() const { return quickTimeout_; }
  std::chrono::milliseconds ConversionTimeout() const { return conversionTimeout_; }

 protected:
  /// Runs the executable with `arguments` and waits, its output captured and
  /// dropped. False when it could not start or was killed at `limit`; the
  /// exit code is not looked at, the callers judge by their output files.
  virtual bool Run(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) const;
  /// The bytes of `file` in a new stream at position 0, the file deleted;
  /// nullptr when it does not exist.
  static std::unique_ptr<TMemoryStream> TakeFile(const std::string& file);

 private:
  mutable std::mutex mutex_;  // guards executable_ against SetExecutable
  std::string executable_;
  std::chrono::milliseconds quickTimeout_ = kQuickTimeout;
  std::chrono::milliseconds conversionTimeout_ = kConversionTimeout;
};

/// The converter the setting "Dicom/VideoConverter" names: the VLC converter
/// when the path contains "vlc" (lower case), else the FFmpeg converter with
/// that path, or with "ffmpeg" (found on PATH) when the path is empty.
std::unique_ptr<TVideoConverter> CreateVideoConverter(const std::string& executable);

/// The process-wide converter, or nullptr before the server start set it.
/// The server owns it and clears the reference before freeing it.
TVideoConverter* GlobalVideoConverter();
void SetGlobalVideoConverter(TVideoConverter* converter);

/// The FFmpeg executable for frame reading: the converter's path when it is
/// an FFmpeg converter, else "ffmpeg" from PATH (VLC cannot stream frames).
std::string FFmpegExecutableFor(const TVideoConverter* converter);

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dicom/data/DataElement.h"
#include "imaging/VideoConverter.h"

class TChildProcess;

/// The converter over FFmpeg; see TVideoConverter for the operations.
class TFFMPEGVideoConverter : public TVideoConverter {
 public:
  explicit TFFMPEGVideoConverter(std::string executable) : TVideoConverter(std::move(executable)) {}

  std::unique_ptr<TMemoryStream> CreateThumbnail(const std::string& in, const std::string& out,
                                                 int width) override;
  bool ConvertToMP4(const std::string& in, const std::string& out) override;
  bool ImagesToVideo(const std::string& folder, const std::string& out) override;
  std::unique_ptr<TMemoryStream> ConvertToRaw(const std::string& folder, const std::string& in) override;
  TBytes GetFrame(const std::string& video, int width, int height, int framesPerSecond, int index) override;
  bool GetFrames(const std::string& video, int width, int height, int framesPerSecond, double startSecond,
                 std::vector<TBytes>& frames, int count) override;

  /// The argument lists of the conversions (without the executable).
  static std::vector<std::string> ThumbnailArguments(const std::string& in, const std::string& out,
                                                     int width);
  static std::vector<std::string> MP4Arguments(const std::string& in, const std::string& out);
  static std::vector<std::string> ImagesToVideoArguments(const std::string& folder, const std::string& out);
  static std::vector<std::string> RawArguments(const std::string& folder, const std::string& in);
};

/// Reads single frames or one second of frames, one FFmpeg process per call.
class TFFmpegFrameReader {
 public:
  TFFmpegFrameReader(std::string video, int width, int height, double framesPerSecond);

  void SetExecutable(const std::string& path) { executable_ = path; }
  void SetTimeout(std::chrono::milliseconds limit) { timeout_ = limit; }
  /// Frame `index`: seeks to its whole second and selects the frame's number
  /// within that second. False unless exactly one frame's bytes arrived.
  bool GetFrame(int index, TBytes& frame);
  /// A second's worth of frames from `startSecond`; `frames` is replaced in
  /// every case. False when no frame was read.
  bool GetFrames(double startSecond, std::vector<TBytes>& frames);

  /// The argument list of GetFrame (without the executable).
  std::vector<std::string> FrameArguments(int index) const;
  /// The standard error text of the last failed call.
  const std::string& ErrorText() const { return errorText_; }

 private:
  std::string executable_ = "ffmpeg";
  int width_;
  int height_;
  double framesPerSecond_;
  std::string video_;
  std::chrono::milliseconds timeout_ = TVideoConverter::kQuickTimeout;
  std::string errorText_;
};

/// Streams the frames of one video from a single FFmpeg process that keeps
/// running between calls, and keeps a window of decoded frames: a miss near
/// the window reads on up to 25 frames past the one asked for and keeps
/// about 25 behind it; a far jump restarts the process with a seek a few
/// frames before the one asked for. At most Capacity() + 1 frames are kept.
///
/// One thread at a time (its owner holds a lock around GetFrame).
class TFFmpegStreamReader {
 public:
  static constexpr int kCapacity = 50;
  /// Frames read ahead of, and kept behind, the frame asked for.
  static constexpr int kReadAhead = 25;
  /// Frames before a far frame at which a restarted process starts.
  static constexpr int kRestartLead = 4;
  /// Standard error text kept.
  static constexpr std::size_t kErrorLimit = 64 * 1024;

  TFFmpegStreamReader(std::string video, int width, int height, double framesPerSecond);
  ~TFFmpegStreamReader();
  TFFmpegStreamReader(const TFFmpegStreamReader&) = delete;
  TFFmpegStreamReader& operator=(const TFFmpegStreamReader&) = delete;

  void SetExecutable(const std::string& path) { executable_ = path; }
  /// Limit for reading one frame, after which the process is killed and
  /// the frames not read yet are missing.
  void SetTimeout(std::chrono::milliseconds limit) { timeout_ = limit; }
  /// Frame `index` as width x height x 3 bytes R, G, B; false when it cannot
  /// be read (past the end, a failed or hung process).
  bool GetFrame(int index, TBytes& frame);

  int Capacity() const { return kCapacity; }
  /// The frame the running process started at; -1 before the first start.
  int StartFrame() const { return startFrame_; }
  /// How often a process was started.
  int Starts() const { return starts_; }
  /// The lowest and highest cached frame, -1 when none.
  int FirstCached() const { return cache_.empty() ? -1 : cache_.begin()->first; }
  int LastCached() const { return cache_.empty() ? -1 : cache_.rbegin()->first; }
  std::size_t CachedCount() const { return cache_.size(); }
  const std::string& ErrorText() const { return errorText_; }

 private:
  bool Start(int frame);
  bool ReadFrame(TBytes& frame);
  void Load(int from, int to);
  void TakeErrors();
  void StopProcess();

  int capacity_ = kCapacity;
  std::string errorText_;
  std::string executable_ = "ffmpeg";
  double framesPerSecond_;
  std::unique_ptr<TChildProcess> process_;
  int width_;
  int height_;
  std::size_t frameSize_;
  bool started_ = false;
  TBytes pending_;
  std::string video_;
  std::map<int, TBytes> cache_;
  int startFrame_ = -1;
  int lastLoaded_ = -1;
  int starts_ = 0;
  std::chrono::milliseconds timeout_ = TVideoConverter::kQuickTimeout;
};

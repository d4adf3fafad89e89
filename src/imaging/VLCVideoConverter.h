#pragma once

#include "imaging/VideoConverter.h"

/// The converter over VLC: thumbnails and transport-stream conversion only.
/// VLC refuses to run as root; a server running as root starts it as the
/// user "nobody", handing it the folders of the input and the output for the
/// run and taking them back afterwards.
class TVLCVideoConverter : public TVideoConverter {
 public:
  /// The user VLC runs as when the server runs as root.
  static constexpr const char* kUnprivilegedUser = "nobody";

  explicit TVLCVideoConverter(std::string executable) : TVideoConverter(std::move(executable)) {}

  /// VLC's scene filter writes the picture into the input's folder, named by
  /// the output's base name with the extension "jpeg"; so a result exists
  /// only when `out` lies in the input's folder and ends in ".jpeg".
  std::unique_ptr<TMemoryStream> CreateThumbnail(const std::string& in, const std::string& out,
                                                 int width) override;
  /// Writes an MPEG transport stream (H.264 at 1024 kbit/s, MPEG audio)
  /// whatever the extension of `out`.
  bool ConvertToMP4(const std::string& in, const std::string& out) override;
  /// VLC cannot join pictures or stream frames: false, empty and false.
  bool ImagesToVideo(const std::string& folder, const std::string& out) override;
  TBytes GetFrame(const std::string& video, int width, int height, int framesPerSecond, int index) override;
  bool GetFrames(const std::string& video, int width, int height, int framesPerSecond, double startSecond,
                 std::vector<TBytes>& frames, int count) override;

  static std::vector<std::string> ThumbnailArguments(const std::string& in, const std::string& out,
                                                     int width);
  static std::vector<std::string> MP4Arguments(const std::string& in, const std::string& out);

  /// Whether VLC can run here at all (as this user, or as the unprivileged
  /// one when this is root): it answers --version.
  bool Runs() const;

 protected:
  bool Run(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) const override;

 private:
  // The command line: the executable and `arguments`, run through setpriv
  // as the unprivileged user when this is root; false without that user.
  bool Command(const std::vector<std::string>& arguments, std::vector<std::string>& argv) const;
  bool RunAs(const std::vector<std::string>& arguments, const std::vector<std::string>& lendPaths,
             std::chrono::milliseconds limit) const;
};

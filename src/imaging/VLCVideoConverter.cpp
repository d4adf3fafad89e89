/*
 * Makes thumbnails and transport streams by running VLC as a child process. The static argument
 * builders describe the job, Command turns it into a full command line, and RunAs runs that under
 * a time limit. When this process is root, Command puts setpriv in front and RunAs lends the
 * needed paths to the unprivileged user for the length of the run. VLC delivers its result as a
 * file, which the public methods then claim and pick up.
 */
#include "imaging/VLCVideoConverter.h"

#include <pwd.h>
#include <unistd.h>

#include <memory>

#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "platform/Paths.h"

namespace {

// The size test keeps the root folder: "/data/in/" becomes "/data/in", but "/" stays as it is.
std::string WithoutTrailingDelimiter(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Only the last extension goes: "clip.v1.mp4" gives "clip.v1".
std::string BaseNameWithoutExtension(const std::string& path) {
  const std::string name = platform::ExtractFileName(path);
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Hands `paths` to `uid` for the lifetime of the object and gives them (and
// whatever was added) back to this process's user afterwards.
class TLentPaths {
 public:
  TLentPaths(std::vector<std::string> paths, uid_t uid, gid_t gid) : paths_(std::move(paths)) {
    // Walks the member, since the parameter has been moved from. Only the listed paths change
    // hands, as chown does not descend into folders; files VLC creates there must be claimed by
    // the caller.
    for (const std::string& path : paths_) {
      if (!path.empty()) (void)::chown(path.c_str(), uid, gid);
    }
  }
  ~TLentPaths() {
    for (const std::string& path : paths_) {
      if (!path.empty()) (void)::chown(path.c_str(), ::geteuid(), ::getegid());
    }
  }
  // A copy would hand the paths back when it died, possibly while VLC still needs them.
  TLentPaths(const TLentPaths&) = delete;
  TLentPaths& operator=(const TLentPaths&) = delete;

 private:
  std::vector<std::string> paths_;
};

}  // namespace

std::vector<std::string> TVLCVideoConverter::ThumbnailArguments(const std::string& in, const std::string& out,
                                                                int width) {
  return {in,
          "-I",
          "dummy",
          "--rate=1",
          "--vout=dummy",
          "--no-audio",
          "--stop-time=1",
          "--scene-format=jpeg",
          "--scene-prefix=" + BaseNameWithoutExtension(out),
          "--scene-replace",
          "--scene-ratio=1",
          "--scene-width=" + std::to_string(width),
          "--video-filter=scene",
          "--scene-path=" + WithoutTrailingDelimiter(platform::ExtractFilePath(in)),
          "vlc://quit"};
}

std::vector<std::string> TVLCVideoConverter::MP4Arguments(const std::string& in, const std::string& out) {
  return {"-v",
          "-I",
          "dummy",
          "--sout",
          "#transcode{vcodec=h264,vb=1024,acodec=mpga}:standard{access=file,mux=ts,dst=" + out + "}",
          in,
          "vlc://quit"};
}

std::unique_ptr<TMemoryStream> TVLCVideoConverter::CreateThumbnail(const std::string& in,
                                                                   const std::string& out, int width) {
  const std::string folder = platform::ExtractFilePath(in);
  // The folder comes from the input and the name from the output: "/v/a.mpg" with "/t/b.jpeg"
  // yields "/v/b.jpeg", which is not `out`.
  const std::string picture = folder + BaseNameWithoutExtension(out) + ".jpeg";
  // The folder goes first because RunAs uses the first lent path as VLC's home.
  RunAs(ThumbnailArguments(in, out, width), {folder, in}, QuickTimeout());
  // VLC names the picture itself; only a caller that chose that name finds
  // it at `out`.
  if (picture != out) return nullptr;
  (void)::chown(picture.c_str(), ::geteuid(), ::getegid());
  return TakeFile(out);
}

bool TVLCVideoConverter::ConvertToMP4(const std::string& in, const std::string& out) {
  // The output's folder is lent so that VLC can create the file there. If both files share a
  // folder it is listed twice, which merely repeats the chown.
  RunAs(MP4Arguments(in, out), {platform::ExtractFilePath(in), in, platform::ExtractFilePath(out)},
        ConversionTimeout());
  (void)::chown(out.c_str(), ::geteuid(), ::getegid());
  return platform::FileExists(out);
}

bool TVLCVideoConverter::ImagesToVideo(const std::string&, const std::string&) { return false; }

TBytes TVLCVideoConverter::GetFrame(const std::string&, int, int, int, int) { return {}; }

bool TVLCVideoConverter::GetFrames(const std::string&, int, int, int, double, std::vector<TBytes>& frames,
                                   int) {
  frames.clear();
  return false;
}

// Does not go through RunAs, which hides the exit status and the output; both are needed here. No
// path is lent, as --version reads no media.
bool TVLCVideoConverter::Runs() const {
  TChildOptions options;
  options.output = TChildStream::Capture();
  options.errors = TChildStream::Capture();
  options.timeout = QuickTimeout();
  options.environment = {"HOME=/tmp"};
  std::vector<std::string> argv;
  if (!Command({"--version"}, argv)) return false;
  try {
    const TChildResult result = TChildProcess::Run(std::move(argv), std::move(options));
    return result.Succeeded() && result.output.find("VLC") != std::string::npos;
  } catch (const EOSError&) {
    return false;
  }
}

bool TVLCVideoConverter::Command(const std::vector<std::string>& arguments,
                                 std::vector<std::string>& argv) const {
  argv = {Executable()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (::geteuid() != 0) return true;
  const passwd* user = ::getpwnam(kUnprivilegedUser);
  if (user == nullptr) return false;
  // Goes in front of the executable, and "--" ends setpriv's own options. Without --clear-groups
  // the child would keep root's supplementary groups.
  argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(user->pw_uid),
                             "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "--"});
  return true;
}

bool TVLCVideoConverter::Run(const std::vector<std::string>& arguments,
                             std::chrono::milliseconds limit) const {
  return RunAs(arguments, {}, limit);
}

// True means only that VLC started and finished within the limit; a non-zero exit status still
// counts.
bool TVLCVideoConverter::RunAs(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& lendPaths,
                               std::chrono::milliseconds limit) const {
  std::vector<std::string> argv;
  if (!Command(arguments, argv)) return false;
  // Declared outside the block so that it lives until the function returns: the paths go back
  // after the run, also when it raises. It stays null when this process is not root.
  std::unique_ptr<TLentPaths> lent;
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam(kUnprivilegedUser);
    if (user == nullptr) return false;
    lent = std::make_unique<TLentPaths>(lendPaths, user->pw_uid, user->pw_gid);
  }
  TChildOptions options;
  options.output = TChildStream::Capture();
  options.errors = TChildStream::Capture();
  options.captureLimit = 64 * 1024;
  options.timeout = limit;
  // VLC wants a home for its settings; the input's folder serves.
  options.environment = {"HOME=" + (lendPaths.empty() ? std::string("/tmp") : lendPaths.front())};
  try {
    return !TChildProcess::Run(std::move(argv), std::move(options)).timedOut;
  } catch (const EOSError&) {
    return false;
  }
}

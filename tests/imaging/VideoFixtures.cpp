#include "VideoFixtures.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <sstream>

#include "platform/ChildProcess.h"
#include "support/TempDir.h"

namespace videotest {

std::string Fixtures(const std::string& names) {
  static testsupport::TTempDir folder;
  static std::set<std::string> made;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::istringstream words(names);
  for (std::string name; words >> name;) {
    if (made.contains(name)) continue;
    TChildOptions options;
    options.output = TChildStream::Capture();
    options.errorsToOutput = true;
    // pydicom is a Debian package: its python, not the PATH's.
    const TChildResult result =
        TChildProcess::Run({"/usr/bin/python3", VR_VIDEO_FIXTURES, folder.Path(), name}, std::move(options));
    if (!result.Succeeded()) {
      ADD_FAILURE() << "video fixture " << name << ": " << result.output;
      return {};
    }
    made.insert(name);
  }
  return folder.Path();
}

std::string Output(const std::vector<std::string>& argv) {
  TChildOptions options;
  options.output = TChildStream::Capture();
  options.errors = TChildStream::Capture();
  options.captureLimit = std::size_t{64} << 20;
  const TChildResult result = TChildProcess::Run(argv, std::move(options));
  return result.Succeeded() ? result.output : std::string();
}

TBytes ReferenceFrame(const std::string& video, int index) {
  const std::string output = Output({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", video, "-vf",
                                     "select=eq(n\\," + std::to_string(index) + ")", "-vframes", "1", "-f",
                                     "rawvideo", "-pix_fmt", "rgb24", "-"});
  return TBytes(output.begin(), output.end());
}

}  // namespace videotest

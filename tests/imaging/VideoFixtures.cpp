/*
 * Supplies the video tests with clips and runs helper programs for them. A fixture is copied from
 * the build's folder when it was made there and is otherwise produced by a Python script; either
 * way it ends up in one temporary folder for the whole process. A locked set of finished names
 * makes sure that each is produced only once.
 */
#include "VideoFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/ChildProcess.h"
#include "support/TempDir.h"

namespace videotest {

namespace {

// Copies fixture `name` from the folder the build wrote it into, when the
// build made it (tests/imaging/CMakeLists.txt); false when it must be made.
bool CopyBuilt([[maybe_unused]] const std::string& name, [[maybe_unused]] const std::string& folder) {
#ifdef VR_VIDEO_BUILT
  // The fixtures the build makes, by the stem of their files.
  static const std::map<std::string, std::string> kBuilt = {{"small", "v320"}, {"claimed", "v320c"}};
  // Names outside the table, such as "images", are always left to the script.
  const auto built = kBuilt.find(name);
  if (built == kBuilt.end()) return false;
  for (const char* extension : {".h264", ".mp4", ".dcm"}) {
    std::error_code error;
    std::filesystem::copy_file(std::string(VR_VIDEO_BUILT) + built->second + extension,
                               folder + built->second + extension,
                               std::filesystem::copy_options::overwrite_existing, error);
    // One missing file is enough to fall back to the script. The error code overload is used so
    // that this doesn't throw.
    if (error) return false;
  }
  return true;
#else
  return false;
#endif
}

}  // namespace

std::string Fixtures(const std::string& names) {
  static testsupport::TTempDir folder;
  static std::set<std::string> made;
  static std::mutex mutex;
  // Held while the script runs, so a second caller waits for the files instead of writing them at
  // the same time.
  std::lock_guard lock(mutex);
  std::istringstream words(names);
  for (std::string name; words >> name;) {
    if (made.contains(name)) continue;
    if (CopyBuilt(name, folder.Path())) {
      made.insert(name);
      continue;
    }
    TChildOptions options;
    options.output = TChildStream::Capture();
    options.errorsToOutput = true;
    // pydicom is a Debian package: its python, not the PATH's.
    const TChildResult result =
        TChildProcess::Run({"/usr/bin/python3", VR_VIDEO_FIXTURES, folder.Path(), name}, std::move(options));
    if (!result.Succeeded()) {
      ADD_FAILURE() << "video fixture " << name << ": " << result.output;
      // The failed name isn't recorded, so a later call tries it again.
      return {};
    }
    made.insert(name);
  }
  return folder.Path();
}

std::string Output(const std::vector<std::string>& argv) {
  TChildOptions options;
  options.output = TChildStream::Capture();
  // Captured apart from the output, so that warnings can't get into the text or pixels being
  // compared.
  options.errors = TChildStream::Capture();
  options.captureLimit = std::size_t{64} << 20;
  const TChildResult result = TChildProcess::Run(argv, std::move(options));
  return result.Succeeded() ? result.output : std::string();
}

TBytes ReferenceFrame(const std::string& video, int index) {
  // Without a seek, n counts from the first frame of the file, which makes this independent of the
  // readers' own seeking.
  const std::string output = Output({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", video, "-vf",
                                     "select=eq(n\\," + std::to_string(index) + ")", "-vframes", "1", "-f",
                                     "rawvideo", "-pix_fmt", "rgb24", "-"});
  return TBytes(output.begin(), output.end());
}

}  // namespace videotest

// Replays the image path's fuzz inputs through the fuzz target's own entry,
// so that the normal build catches a regression the fuzzer once found: each
// input the fuzzer crashed on, named with what it did, then the whole
// committed corpus (seeds and crashes).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/TempDir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int RunInput(const std::string& path) {
  const std::string bytes = testsupport::ReadFile(path);
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

struct TCrashCase {
  const char* name;  // the file in the corpus
  const char* what;  // what the input did before it was mended
};

TEST(ImageFuzzCrashes, EachFoundCrashRunsClean) {
  static const TCrashCase kCases[] = {
      {"crash-samples-0", "8-bit, Samples per Pixel 0: the refused image freed its dataset twice"},
      {"crash-samples-2", "8-bit, Samples per Pixel 2: the refused image freed its dataset twice"},
      {"crash-samples-5", "8-bit, Samples per Pixel 5: the refused image freed its dataset twice"},
      {"crash-grey-three-samples",
       "three samples called MONOCHROME1: the grey unpacker wrote into the frames of a colour image"},
      {"crash-huge-claimed-size",
       "39064 x 39064 over 24 stored bytes: a 1.5 GB picture for a frame not stored"},
      {"crash-huge-size-no-pixels", "30821 x 25955 without pixel data: a 3.1 GB black picture"},
  };
  for (const TCrashCase& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.what);
    const std::string path = std::string(VR_IMAGE_CORPUS_DIR) + "/" + c.name;
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(RunInput(path), 0);
  }
}

TEST(ImageFuzzCorpus, EveryInputRunsClean) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VR_IMAGE_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(RunInput(entry.path().string()), 0);
    ++count;
  }
  EXPECT_GT(count, 0) << "no corpus in " << VR_IMAGE_CORPUS_DIR;
}

}  // namespace

// Replays the committed fuzz corpus through the fuzz target's own entry, so
// that the normal build catches a regression the fuzzer once found.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "hl7/HL7DataDic.h"
#include "support/TempDir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(HL7FuzzCorpus, EveryInputRunsClean) {
  CreateHL7Dictionaries();
  namespace fs = std::filesystem;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(VR_HL7_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::string bytes = testsupport::ReadFile(entry.path().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    ++count;
  }
  EXPECT_GT(count, 0) << "no corpus in " << VR_HL7_CORPUS_DIR;
}

}  // namespace

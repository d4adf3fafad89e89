/*
 * Helpers for the tests here: they turn calendar dates and times into day counts and compare
 * produced text with stored golden files.
 */
#include "RisTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/SqlDateTime.h"
#include "support/TempDir.h"

namespace ristest {

double Day(int year, int month, int day) {
  return static_cast<double>(platform::CivilToDays(year, month, day));
}

double At(int year, int month, int day, int hour, int minute, int second) {
  // The time of day is passed in units of 1/10000 second: 08:30:00 gives 30600 * 10000 =
  // 306000000.
  return platform::MakeDayCount(platform::CivilToDays(year, month, day),
                                ((hour * 60LL + minute) * 60 + second) * 10000);
}

void ExpectGolden(const std::string& name, const std::string& text) {
  const std::string file = (std::filesystem::path(VR_TEST_SOURCE_DIR) / "golden" / name).string();
  SCOPED_TRACE(file);
  // An empty value also counts as set. Writing comes first, so the comparison then reads the new
  // text.
  if (std::getenv("VR_UPDATE_GOLDEN") != nullptr) testsupport::WriteFile(file, text);
  EXPECT_EQ(text, testsupport::ReadFile(file));
}

}  // namespace ristest

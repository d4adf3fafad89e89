// Test entry: creates the process singletons that library code reaches
// through its accessors, then runs the tests.
#include <gtest/gtest.h>

#include "host/Config.h"
#include "host/Log.h"
#include "session/SessionInfo.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  CreateGlobalLog();
  CreateGlobalSettings("");  // bound to no file: tests never read or write /var/lib
  CreateGlobalSessionCache();
  int rc = RUN_ALL_TESTS();
  DestroyGlobalSessionCache();
  DestroyGlobalSettings();
  DestroyGlobalLog();
  return rc;
}

// Test entry: creates the process singletons that library code reaches
// through its accessors, then runs the tests.
#include <gtest/gtest.h>

#include "host/Log.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  CreateGlobalLog();
  int rc = RUN_ALL_TESTS();
  DestroyGlobalLog();
  return rc;
}

#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/WaitUntil.h"

namespace pacstest {

/// Starts a web job and follows it until it shows 100; answers its message
/// then. `seen` receives every distinct progress figure observed on the way.
/// The caller ends the job (its hold is still running).
template <class Job>
std::string FollowJob(Job& job, std::vector<int>* seen = nullptr) {
  job.Start();
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    const int progress = job.Progress();
    if (seen != nullptr && (seen->empty() || seen->back() != progress)) seen->push_back(progress);
    return progress == 100;
  }));
  return job.Message();
}

}  // namespace pacstest

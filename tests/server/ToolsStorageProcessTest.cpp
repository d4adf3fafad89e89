// The storage and open-file tools of the real server: the storage
// manager's restart reloads the server, and the open-file count runs in a
// child under the server's limits without using the server's descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "db/DBInterface.h"
#include "support/Shell.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;

class ToolsStorageProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    MakeWebFolder();
    WriteWebConfig();
    {
      auto db = NewDatabase();
      servertest::AddWebUser(*db, "admin", {"web_access", "admin_isadmin"});
      db->SetConnected(false);
    }
    Start();
    ASSERT_EQ(SignIn("admin"), "303");
  }

  std::size_t OpenDescriptors() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(server_->Pid()) + "/fd"))
      ++n;
    return n;
  }
};

TEST_F(ToolsStorageProcess, RestartReloadsAndTheOpenFileCountStaysOutOfTheServer) {
  const servertest::TWebAnswer restart = Get("admin", "/admin/tools/storage/restart");
  EXPECT_NE(restart.redirect.find("/admin/tools/storage?message=Performing%20restart..."), std::string::npos)
      << restart.redirect;
  EXPECT_TRUE(WaitForLog("Reload settings.")) << Log();
  EXPECT_TRUE(WaitForLog("Used storage path: ", 2)) << Log();

  const testsupport::TRun limit =
      testsupport::Shell("prlimit --pid " + std::to_string(server_->Pid()) + " --nofile=4096:4096");
  ASSERT_EQ(limit.status, 0) << limit.output;
  // Wait until the restarted server answers again.
  servertest::TWebAnswer count;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    if (SignIn("admin") != "303") return false;
    count = Get("admin", "/admin/tools/showtestmaxfiles");
    return count.code == 200;
  })) << count.body;
  // While the page counts, the server holds no more than a few extra
  // descriptors (its connection), not the thousands the count opens.
  const std::size_t before = OpenDescriptors();
  std::atomic<bool> done{false};
  std::thread request([&] {
    count = Get("admin", "/admin/tools/showtestmaxfiles");
    done = true;
  });
  std::size_t most = before;
  while (!done) most = std::max(most, OpenDescriptors());
  request.join();
  EXPECT_LT(most, before + 16);
  const std::regex number(R"(<td[^>]*>(\d+)</td>)");
  int counts = 0;
  for (std::sregex_iterator it(count.body.begin(), count.body.end(), number), end; it != end; ++it) {
    const int value = std::stoi((*it)[1]);
    EXPECT_GT(value, 3900) << count.body;
    EXPECT_LT(value, 4096) << count.body;
    ++counts;
  }
  EXPECT_EQ(counts, 4) << count.body;
}

}  // namespace

// The tools of the real server, reached through the administration root:
// an administrator signed in with curl, the overview, an unknown tool as
// the framework's not-found page, and a name fix started and shown.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "db/DBInterface.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

class ToolsProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    MakeWebFolder();
    WriteWebConfig();
    {
      auto db = NewDatabase();
      users_["admin"] = servertest::AddWebUser(*db, "admin", {"web_access", "admin_isadmin"});
      users_["reader"] = servertest::AddWebUser(*db, "reader", {"web_access", "pacs_fullread"});
      db->SetConnected(false);
    }
    Start();
    for (const char* user : {"admin", "reader"}) ASSERT_EQ(SignIn(user), "303") << user;
  }

  std::map<std::string, std::string> users_;
};

TEST_F(ToolsProcess, AnAdministratorReachesTheToolsAndStartsTheNameFix) {
  const servertest::TWebAnswer overview = Get("admin", "/admin/tools");
  EXPECT_EQ(overview.code, 200) << overview.body;
  EXPECT_TRUE(overview.Has("<b>Edit Worklist Mapping Rule</b>")) << overview.body;

  const servertest::TWebAnswer other = Get("admin", "/admin/tools/other");
  EXPECT_EQ(other.code, 404);
  EXPECT_TRUE(other.Has("Function not found: other")) << other.body;

  const servertest::TWebAnswer refused = Get("reader", "/admin/tools/dbedit/fixuppercasepatientname?a=start");
  EXPECT_EQ(refused.code, 404);
  EXPECT_FALSE(refused.Has("Starting ...")) << refused.body;

  // The start link of the page, with its confirmation token.
  const std::string token =
      servertest::PageToken(Get("admin", "/admin/tools/dbedit/fixuppercasepatientname").body);
  const servertest::TWebAnswer start =
      Get("admin", "/admin/tools/dbedit/fixuppercasepatientname?a=start&token=" + token);
  EXPECT_EQ(start.code, 200);
  EXPECT_TRUE(start.Has("Starting ...")) << start.body;
  const servertest::TWebAnswer status = Get("admin", "/admin/tools/dbedit/fixuppercasepatientname");
  // An empty archive's conversion ends at once.
  EXPECT_TRUE(status.Has("Convertion is running.") || status.Has("Convertion has finished.")) << status.body;
}

}  // namespace

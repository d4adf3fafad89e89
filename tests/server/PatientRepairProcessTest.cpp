// The merge tool and the access log of the real server: started and read
// through the pages, and the access log under the PACS page only for
// sessions holding its right.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "db/DBInterface.h"
#include "support/WaitUntil.h"
#include "support/process/InstanceProcess.h"

namespace {

class PatientRepairProcess : public servertest::TWebInstanceProcess {};

TEST_F(PatientRepairProcess, MergeStartsFromItsPageAndTheAccessLogNeedsItsRight) {
  MakeWebFolder();
  WriteWebConfig();
  {
    auto db = NewDatabase();
    servertest::AddWebUser(*db, "admin", {"web_access", "admin_isadmin"});
    servertest::AddWebUser(*db, "auditor", {"web_access", "pacs_fullread", "web_accesslog"});
    servertest::AddWebUser(*db, "plain", {"web_access", "pacs_fullread"});
    db->SetConnected(false);
  }
  Start();
  for (const char* user : {"admin", "auditor", "plain"}) ASSERT_EQ(SignIn(user), "303") << user;

  // The start link of the page, with its confirmation token.
  const std::string token = servertest::PageToken(Get("admin", "/admin/tools/mergedublicatedpatients").body);
  const servertest::TWebAnswer start =
      Get("admin", "/admin/tools/mergedublicatedpatients?a=start&token=" + token);
  EXPECT_EQ(start.code, 200);
  EXPECT_TRUE(start.Has("<p><b>Starting ...</b></p>") || start.Has("Convertion is running.")) << start.body;
  // The finished job keeps its status on the page for its final pause.
  servertest::TWebAnswer status;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    status = Get("admin", "/admin/tools/mergedublicatedpatients");
    return status.Has("Merger has finished.");
  })) << status.body;
  EXPECT_TRUE(status.Has("Finished with merging of 0 patients.")) << status.body;
  EXPECT_TRUE(status.Has("Progress: <b>100%</b>")) << status.body;

  const servertest::TWebAnswer audited = Get("auditor", "/pacs/accesslog");
  EXPECT_EQ(audited.code, 200);
  EXPECT_TRUE(audited.Has("<h2>Access Log</h2>")) << audited.body;
  const servertest::TWebAnswer refused = Get("plain", "/pacs/accesslog");
  EXPECT_NE(refused.code, 200);
  EXPECT_FALSE(refused.Has("<h2>Access Log</h2>"));
  const servertest::TWebAnswer admin = Get("admin", "/admin/accesslog");
  EXPECT_EQ(admin.code, 200);
  EXPECT_TRUE(admin.Has("<h2>Access Log</h2>")) << admin.body;
  EXPECT_FALSE(Get("auditor", "/admin/accesslog").Has("<h2>Access Log</h2>"));
  Stop();
}

}  // namespace

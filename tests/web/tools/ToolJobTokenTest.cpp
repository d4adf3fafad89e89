// The tool commands that start, stop or end a maintenance job need the
// session's confirmation token: a link from another site rides on the
// administrator's cookie but cannot know it. Without the token or with
// another session's, the answer is 403 and no job is registered; the
// token on the page's own link starts the job.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ToolFixture.h"
#include "host/MaintenanceThread.h"
#include "session/SessionInfo.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/Http.h"
#include "web/tools/DBEditHtmlObject.h"
#include "web/tools/FixAbnormalPatIDHtmlObject.h"
#include "web/tools/MergeDublicatedPatientsHtmlObject.h"
#include "web/tools/RemoveOldDataHtmlObject.h"
#include "web/tools/StorageManagerHtmlObject.h"

namespace {

constexpr const char* kRefusal = "The confirmation is missing or has expired.";

// Ends the registered job of that name, its final pause included.
void EndJob(const std::string& name) {
  while (std::shared_ptr<TMaintenanceThread> job = MaintenanceThreadManager().FindByName(name)) {
    job->Terminate();
    if (job->Started()) {
      job->WaitFor();
    } else {
      MaintenanceThreadManager().Remove(*job);
    }
  }
}

// The first "token=" value of a link on the page; "" without one.
std::string LinkToken(const std::string& html) {
  std::smatch match;
  return std::regex_search(html, match, std::regex("token=([0-9A-F]+)")) ? match[1].str() : std::string();
}

class ToolJobTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { toolstest::CreateToolRegistries(); }
  static void TearDownTestSuite() { toolstest::DestroyToolRegistries(); }

  ToolJobTokenTest() {
    // One patient under the shared ID "0", so that the repair page offers
    // its confirmation.
    servicestest::TObject o;
    o.patientId = "0";
    o.patientName = "PATIENT^A";
    o.study = "1.2.826.0.1.3680043.10.90.1";
    o.series = o.study + ".1";
    o.sop = o.series + ".1";
    archive_.Store({o});
    session_ = toolstest::AdminSession(archive_.DB());
  }

  toolstest::TAnswer Request(const std::string& path, const std::vector<std::string>& params) {
    return toolstest::Request(archive_.DB(), session_, path, params, &archive_.Storage());
  }

  servicestest::TStoredArchive archive_;
  TSessionInfo session_;
};

TEST_F(ToolJobTokenTest, JobCommandsNeedTheTokenOfTheirOwnLink) {
  struct TCase {
    const char* name;
    // The page that shows the link, and its request values.
    std::string showPath;
    std::vector<std::string> showParams;
    // The command and its request values without a token.
    std::string path;
    std::vector<std::string> params;
    std::string job;
    // What the answer of a started job holds; empty: it redirects.
    std::string started;
  };
  const TCase cases[] = {
      {"name conversion",
       "/dbedit/fixuppercasepatientname",
       {},
       "/dbedit/fixuppercasepatientname",
       {"a=start"},
       TDBEditHtmlObject::kFixJobName,
       "Starting ..."},
      {"database backup",
       "/dbedit/backupdb",
       {},
       "/dbedit/backupdb",
       {"a=start"},
       TDBEditHtmlObject::kBackupJobName,
       "Starting ..."},
      {"old data removal",
       "/olddataremover/askremoveolddata",
       {"rod_date=01/06/2001"},
       "/olddataremover",
       {"a=start", "rod_date=01/06/2001"},
       TRemoveOldDataHtmlObject::kJobName,
       "Starting ..."},
      {"integrity check",
       "/storage/integritycheck",
       {},
       "/storage/integritycheck",
       {"a=start"},
       TStorageManagerHtmlObject::kIntegrityJobName,
       "Starting ..."},
      {"patient ID repair",
       "/fixabnormalpatid/askfixpatid",
       {"00100020=0", "00100021="},
       "/fixabnormalpatid/realfixpatid",
       {"00100020=0", "00100021="},
       TFixAbnormalPatIDHtmlObject::kJobName,
       ""},
      {"patient merger",
       "/mergedublicatedpatients",
       {},
       "/mergedublicatedpatients",
       {"a=start"},
       TMergeDublicatedPatientsHtmlObject::kJobName,
       "Starting ..."},
  };
  const std::string foreign = SessionConfirmToken("ANOTHERSESSION01");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& token : {std::string(), foreign}) {
      std::vector<std::string> params = c.params;
      params.push_back("token=" + token);
      const toolstest::TAnswer refused = Request(c.path, params);
      EXPECT_EQ(refused.status, htForbidden);
      EXPECT_NE(refused.text.find(kRefusal), std::string::npos) << refused.text;
      EXPECT_EQ(MaintenanceThreadManager().FindByName(c.job), nullptr);
    }
    const std::string token = LinkToken(Request(c.showPath, c.showParams).text);
    ASSERT_EQ(token, SessionConfirmToken(session_.SessionID));
    std::vector<std::string> params = c.params;
    params.push_back("token=" + token);
    const toolstest::TAnswer done = Request(c.path, params);
    EXPECT_NE(done.status, htForbidden);
    if (c.started.empty()) {
      EXPECT_FALSE(done.redirect.empty()) << done.text;
    } else {
      EXPECT_NE(done.text.find(c.started), std::string::npos) << done.text;
    }
    EndJob(c.job);
  }
}

// Stopping and ending a running integrity check change what the server
// does: both need the token, and the running page's links carry it.
TEST_F(ToolJobTokenTest, StoppingTheIntegrityCheckNeedsTheToken) {
  const std::string own = toolstest::TokenParam(session_);
  const toolstest::TAnswer running = Request("/storage/integritycheck", {"a=start", own});
  ASSERT_NE(running.text.find("Starting ..."), std::string::npos) << running.text;
  for (const char* action : {"stop", "terminate"}) {
    SCOPED_TRACE(action);
    const toolstest::TAnswer refused = Request("/storage/integritycheck", {std::string("a=") + action});
    EXPECT_EQ(refused.status, htForbidden);
    EXPECT_NE(MaintenanceThreadManager().FindByName(TStorageManagerHtmlObject::kIntegrityJobName), nullptr);
  }
  const toolstest::TAnswer status = Request("/storage/integritycheck", {});
  EXPECT_NE(status.text.find("integritycheck?a="), std::string::npos) << status.text;
  EXPECT_EQ(LinkToken(status.text), SessionConfirmToken(session_.SessionID));
  EndJob(TStorageManagerHtmlObject::kIntegrityJobName);
}

}  // namespace

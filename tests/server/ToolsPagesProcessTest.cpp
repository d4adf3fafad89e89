// The worklist mapping rule editor and the statistics chart of the real
// server: a saved rule, the restart through the service loop with the HL7
// server reading the rule again, and the chart drawn by Chromium.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/DBInterface.h"
#include "platform/SqlDateTime.h"
#include "support/Background.h"
#include "support/NodePeers.h"
#include "support/Shell.h"
#include "support/process/InstanceProcess.h"

namespace {

using servertest::TWebAnswer;
using testsupport::Shell;
using testsupport::TRun;

// Looked up only after the rule and library checks, so those run on a machine without the browser
// as well.
constexpr const char* kChromium = "/usr/bin/chromium";

class ToolsPagesProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    // The folder, the configuration and the database rows all have to be in place before Start.
    MakeWebFolder();
    // The chart library, where scripts/setup placed it.
    fs::create_directories(data_ + "web/chart");
    if (fs::exists("/usr/share/javascript/chart.js/chart.js"))
      fs::copy_file("/usr/share/javascript/chart.js/chart.js", data_ + "web/chart/chart.js");
    // The HL7 server is enabled on a free port because the test later counts its activation lines
    // in the log.
    WriteWebConfig(" LoginLayout=\"layouts/white/\"", {},
                   "<HL7 Enabled=\"True\" Bind=\"127.0.0.1\" Port=\"" +
                       std::to_string(testsupport::FreePort()) + "\"/>");
    {
      auto db = NewDatabase();
      servertest::AddWebUser(*db, "admin", {"web_access", "admin_isadmin"});
      // Only the day half of the split is used. MakeDayCount with 0 puts each row at midnight, 30
      // days apart: today, today - 30 and today - 60.
      std::int64_t today = 0, ticks = 0;
      platform::SplitDayCount(platform::NowLocalDayCount(), today, ticks);
      int n = 0;
      // The third title holds a quote and a closing script tag. Written unescaped into the page's
      // script it would end the string or the block, which the chart check at the end would show
      // as a page error or a missing line.
      for (const char* aet : {"CT1", "MR1", "X'</script>"}) {
        auto row = db->NewDataset("statisticpacs");
        row->FindItem("aetitle")->SetAsString(aet);
        row->FindItem("datadate")->SetAsDateTime(platform::MakeDayCount(today - 30 * n, 0));
        // The increment belongs to this last use of n, so the date above still sees the old value:
        // the counts are 3, 4 and 5.
        row->FindItem("instancecount")->SetAsString(std::to_string(3 + n++));
        EXPECT_TRUE(db->InsertDataset("statisticpacs", *row));
      }
      db->SetConnected(false);
    }
    Start();
    ASSERT_EQ(SignIn("admin"), "303");
  }
};

TEST_F(ToolsPagesProcess, ARuleIsSavedAndReadAgainAtTheRestartAndTheChartIsDrawn) {
  {
    SCOPED_TRACE("the rule is saved and the restart box offered");
    // The form's confirmation token.
    const std::string token = servertest::PageToken(Get("admin", "/admin/tools/worklistmappingrule").body);
    // The body decodes to the rule {"mapping":[{"mapper":"patid"}]}, and the empty id goes with a
    // new rule rather than an edited one.
    const TWebAnswer saved =
        Post("admin", "/admin/tools/worklistmappingrule/insert",
             "id=&rule=%7B%22mapping%22%3A%5B%7B%22mapper%22%3A%22patid%22%7D%5D%7D&token=" + token);
    EXPECT_NE(saved.redirect.find("/admin/tools/worklistmappingrule?restart=t"), std::string::npos)
        << saved.code << " " << saved.body;
    const TWebAnswer form = Get("admin", "/admin/tools/worklistmappingrule?restart=t");
    EXPECT_EQ(form.code, 200);
    EXPECT_TRUE(form.Has("/admin/tools/worklistmappingrule/restart")) << form.body;
    // The saved rule comes back inside the form with its quotes escaped, so the search is for the
    // escaped text.
    EXPECT_TRUE(form.Has("mapper&quot;:&quot;patid")) << form.body;
  }
  {
    SCOPED_TRACE("the restart reloads the services, the HL7 server with them");
    // Both counts are taken before the restart, as the first start may already have written these
    // lines. Waiting for one more than the count proves a new line instead of finding an old one.
    const std::size_t reloads = servertest::Count(Log(), "Reload settings.");
    const std::size_t hl7 = servertest::Count(Log(), "Activated hl7 server.");
    // The restart link of the page, with its confirmation token.
    const std::string token =
        servertest::PageToken(Get("admin", "/admin/tools/worklistmappingrule?restart=t").body);
    const TWebAnswer restart = Get("admin", "/admin/tools/worklistmappingrule/restart?token=" + token);
    EXPECT_NE(restart.redirect.find("/admin/tools/worklistmappingrule?message=Performing%20restart..."),
              std::string::npos)
        << restart.redirect;
    EXPECT_TRUE(WaitForLog("Reload settings.", reloads + 1, std::chrono::seconds(5))) << Log();
    EXPECT_TRUE(WaitForLog("Activated hl7 server.", hl7 + 1, std::chrono::seconds(10))) << Log();
    // Fatal, because the requests that follow need the web port to be listening again.
    ASSERT_TRUE(testsupport::WaitForListener(webPort_));
  }
  {
    SCOPED_TRACE("the chart library is served");
    const TWebAnswer library = Get("admin", "/file/web/chart/chart.js");
    EXPECT_EQ(library.code, 200);
    // The line end is part of the match, so a type with anything appended, such as a charset,
    // would not pass.
    EXPECT_TRUE(library.HasHeader("Content-type: text/javascript\r\n")) << library.headers;
  }
  if (!std::filesystem::exists(kChromium)) {
    // With CI set a missing browser is a failure. Elsewhere the test is reported as skipped,
    // though the checks above have already run.
    if (std::getenv("CI") != nullptr) FAIL() << "chromium is missing";
    GTEST_SKIP() << "chromium is missing";
  }
  SCOPED_TRACE("chromium draws three lines without a page error");
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  const TRun run = Shell("cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-stats.js " +
                         base_ + " admin pw-admin");
  EXPECT_EQ(run.status, 0) << run.output;
  // One dataset for each of the three AE titles. The line end keeps a count such as 30 from
  // matching.
  EXPECT_NE(run.output.find("DATASETS 3\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("PAGE_ERRORS 0\n"), std::string::npos) << run.output;
}

}  // namespace

// The old-data removal: its page (form, confirmation, refused input) and
// the day walk over a real database and file store.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ToolFixture.h"
#include "host/MaintenanceThread.h"
#include "platform/SqlDateTime.h"
#include "session/SessionInfo.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/framework/Http.h"
#include "web/tools/RemoveOldDataHtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

namespace {

namespace fs = std::filesystem;
using servicestest::TObject;

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

using TPageAnswer = toolstest::TAnswer;

// Three patients (born 1950, born 2015, no birth date), each with one
// study a day from 2001-01-01 to 2001-01-10 of one object; the 1950
// patient's first study has twelve objects.
class RemoveOldDataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { toolstest::CreateToolRegistries(); }
  static void TearDownTestSuite() { toolstest::DestroyToolRegistries(); }

  RemoveOldDataTest() {
    std::vector<TObject> objects;
    const char* births[] = {"19500101", "20150101", ""};
    // Yields 41 objects in 30 studies and 30 series: patient 0 gets 12 + 9 = 21 objects, the other
    // two 10 each. The row counts expected after a removal are worked out from these totals.
    for (int p = 0; p < 3; ++p) {
      for (int day = 1; day <= 10; ++day) {
        const int count = p == 0 && day == 1 ? 12 : 1;
        for (int i = 1; i <= count; ++i) {
          TObject o;
          o.patientId = Patient(p);
          o.patientName = "OLD^P" + std::to_string(p);
          o.birthDate = births[p];
          o.study = Study(p, day);
          o.series = o.study + ".1";
          o.sop = o.series + "." + std::to_string(i);
          o.studyDate = "200101" + std::string(day < 10 ? "0" : "") + std::to_string(day);
          o.instanceNumber = i;
          objects.push_back(o);
        }
      }
    }
    archive_.Store(objects);
    session_ = toolstest::AdminSession(archive_.DB());
  }
  // The body of a destructor runs before the members are destroyed, so a job still known to the
  // manager is told to stop and waited for while the archive it works on exists. Without the wait
  // the thread could outlive the database and file store of its test.
  ~RemoveOldDataTest() override {
    if (auto job = MaintenanceThreadManager().FindByName(TRemoveOldDataHtmlObject::kJobName)) {
      job->Terminate();
      job->WaitFor();
    }
  }

  static std::string Patient(int p) { return "OLDPAT" + std::to_string(p); }
  static std::string Study(int p, int day) {
    return "1.2.826.0.1.3680043.9.30." + std::to_string(p) + "." + std::to_string(day);
  }
  int Count(const std::string& sql) { return archive_.Count(sql); }
  int Studies(int p, int day) {
    return Count("select count(*) from study where dcm20000d = '" + Study(p, day) + "'");
  }

  // The command is appended to the tool's path, so an empty one addresses the page itself.
  // Parameters are ready-made "name=value" strings.
  TPageAnswer Page(const std::string& command, const std::vector<std::string>& params = {}) {
    return toolstest::Request(archive_.DB(), session_, "/olddataremover" + command, params,
                              &archive_.Storage());
  }

  servicestest::TStoredArchive archive_;
  TSessionInfo session_;
};

// The cut day itself is kept: with 01/06/2001, read as month first, days 1 to 5 go and day 6
// stays. The age limit of 18 spares the patient born in 2015 and also the one without a birth
// date.
TEST_F(RemoveOldDataTest, RemovesTheOldDaysOfOldPatientsOnly) {
  std::vector<std::string> removedFolders;
  // The folders are looked up before the job runs, while the series still exist in the archive.
  for (int day = 1; day <= 5; ++day) removedFolders.push_back(archive_.SeriesFolder(Study(0, day) + ".1"));
  const std::string keptFolder = archive_.SeriesFolder(Study(0, 6) + ".1");

  const TPageAnswer form = Page("");
  EXPECT_TRUE(Has(form.text, "This tool will remove all old data prior to a given date.")) << form.error;
  const TPageAnswer confirm = Page("/askremoveolddata", {"rod_date=01/06/2001", "rod_patbirthdate=18"});
  EXPECT_TRUE(Has(confirm.text, "Should all data been deleted prior to 01/06/2001?")) << confirm.error;
  // The date is percent-encoded for the URL and the ampersands are escaped for HTML, so the
  // confirmation link hands both inputs unchanged to the start request.
  EXPECT_TRUE(Has(confirm.text, "a=start&amp;rod_date=01%2F06%2F2001&amp;rod_patbirthdate=18"))
      << confirm.text;

  const TPageAnswer started =
      Page("", {"a=start", "rod_date=01/06/2001", "rod_patbirthdate=18", toolstest::TokenParam(session_)});
  EXPECT_TRUE(Has(started.text, "Starting ...")) << started.error;
  std::shared_ptr<TMaintenanceThread> job =
      MaintenanceThreadManager().FindByName(TRemoveOldDataHtmlObject::kJobName);
  ASSERT_NE(job, nullptr);
  std::vector<int> progress;
  // Progress and message are taken from one Status() call per poll. A progress value is recorded
  // only when it differs from the last one, so the later comparison of neighbours fails exactly
  // when progress went backwards.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const TMaintenanceThread::TStatus status = job->Status();
    if (progress.empty() || progress.back() != status.Progress) progress.push_back(status.Progress);
    return status.Message == TRemoveOldDataThread::kFinished;
  })) << job->Message();
  EXPECT_EQ(job->Progress(), 100);
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]);
  // A second start while the job can still be found by name answers with the state of that job,
  // here finished at 100%, instead of "Starting ...".
  const TPageAnswer running = Page("", {"a=start", "rod_date=01/06/2001", toolstest::TokenParam(session_)});
  EXPECT_TRUE(Has(running.text, "Progress: <b>100%</b>")) << running.text;
  EXPECT_TRUE(Has(running.text, "Finished with removing of old data."));

  for (int day = 1; day <= 10; ++day) {
    EXPECT_EQ(Studies(0, day), day <= 5 ? 0 : 1) << day;
    EXPECT_EQ(Studies(1, day), 1) << day;
    EXPECT_EQ(Studies(2, day), 1) << day;
  }
  // Twelve objects of the first day, more than a batch, all gone with
  // their series.
  EXPECT_EQ(Count("select count(*) from dicominstan i where not exists (select 1 from dicomseries s where "
                  "s.dcm20000e = i.dcm20000e)"),
            0);
  // Patient 0 lost 12 + 4 = 16 of the 41 objects, which leaves 25. Series fall by one for each
  // removed day, 30 - 5 = 25, and the patient row stays because days 6 to 10 remain.
  EXPECT_EQ(Count("select count(*) from dicominstan"), 25);
  EXPECT_EQ(Count("select count(*) from dicomseries"), 25);
  EXPECT_EQ(Count("select count(*) from patients"), 3);
  for (const std::string& folder : removedFolders) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_TRUE(fs::exists(keptFolder));
  EXPECT_TRUE(fs::exists(archive_.Primary() + "DELETE"));
}

// Drives the thread directly, without the page and without an age limit, so day 1 goes for all
// three patients.
TEST_F(RemoveOldDataTest, ASeriesLosesAllItsInstanceRowsInBatches) {
  auto job = std::make_shared<TRemoveOldDataThread>(TRemoveOldDataHtmlObject::kJobName);
  // The thread gets pointers to the fixture's archive, and everything is set before Start().
  // WaitFor() then makes sure it has ended before the rows are counted and the archive is
  // destroyed.
  job->SetDB(&archive_.DB());
  job->SetStorage(&archive_.Storage());
  // Patient 0 has twelve rows in the series of day 1, so a batch of ten cannot clear it in one go:
  // 10 rows, then 2.
  job->SetInstanceBatchRows(10);
  job->SetFinalPause(0);
  job->SetRemoveBefore(platform::CivilToDays(2001, 1, 2));
  job->Start();
  job->WaitFor();
  EXPECT_EQ(job->Message(), TRemoveOldDataThread::kFinished);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(Studies(p, 1), 0);
  // Day 1 held 12 + 1 + 1 = 14 of the 41 objects, in three of the 30 series.
  EXPECT_EQ(Count("select count(*) from dicominstan"), 27);
  EXPECT_EQ(Count("select count(*) from dicomseries"), 27);
}

TEST_F(RemoveOldDataTest, RefusesBadInputWithAMessage) {
  // No month or day order makes 31/31 a date. The redirect leads back to the form with the typed
  // text and the message, both percent-encoded.
  const TPageAnswer bad = Page("/askremoveolddata", {"rod_date=31/31/2001"});
  EXPECT_EQ(
      bad.redirect,
      "/admin/tools/olddataremover?rod_date=31%2F31%2F2001&message=Unable%20to%20convert%2031%2F31%2F2001.");
  // The message arrives as a request parameter, so markup in it has to come out as escaped text.
  const TPageAnswer shown = Page("", {"message=<i>Unable to convert 31/31/2001.</i>"});
  EXPECT_TRUE(Has(shown.text, "&lt;i&gt;Unable to convert 31/31/2001.&lt;/i&gt;")) << shown.text;
  const TPageAnswer age =
      Page("", {"a=start", "rod_date=01/06/2001", "rod_patbirthdate=1x", toolstest::TokenParam(session_)});
  EXPECT_TRUE(Has(age.error, "\"1x\" is an invalid integer")) << age.error << age.text;
  // The wrong age is refused before a job is created, so all 3 * 10 studies are still there.
  EXPECT_EQ(MaintenanceThreadManager().FindByName(TRemoveOldDataHtmlObject::kJobName), nullptr);
  EXPECT_EQ(Count("select count(*) from study"), 30);
}

}  // namespace

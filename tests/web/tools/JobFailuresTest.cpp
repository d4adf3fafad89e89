// The tool jobs that end in an error: each keeps its error registered
// until its page has shown it, shows it once, and then leaves.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ToolFixture.h"
#include "host/MaintenanceThread.h"
#include "session/SessionInfo.h"
#include "support/FirebirdDatabase.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/tools/DBEditHtmlObject.h"
#include "web/tools/DatabaseJobs.h"
#include "web/tools/FixAbnormalPatIDHtmlObject.h"
#include "web/tools/IntegrityCheckThread.h"
#include "web/tools/MergeDublicatedPatientsHtmlObject.h"
#include "web/tools/RemoveOldDataHtmlObject.h"
#include "web/tools/StorageManagerHtmlObject.h"

namespace {

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class JobFailuresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { toolstest::CreateToolRegistries(); }
  static void TearDownTestSuite() { toolstest::DestroyToolRegistries(); }

  // The session comes from the working archive. The jobs get the broken connection while the pages
  // are requested over the good one, so a failure seen on a page comes from the job and not from
  // the request.
  JobFailuresTest() {
    session_ = toolstest::AdminSession(archive_.DB());
    // A database that has been closed: every query of a job is refused,
    // as an unreachable database refuses it.
    broken_ = dbitest::OpenDatabase(empty_.Path(), nullptr);
    broken_->SetConnected(false);
  }

  servicestest::TStoredArchive archive_;
  TSessionInfo session_;
  // Declared before broken_, so the connection to this database is destroyed before the database
  // itself.
  testsupport::TFirebirdDatabase empty_;
  std::unique_ptr<TDBInterface> broken_;
};

// Runs five kinds of job against the closed connection and checks the same sequence for each. The
// wording of the error differs between jobs, so each row names the text its page must show.
TEST_F(JobFailuresTest, AFailedJobShowsItsErrorOnItsPageOnceAndThenLeaves) {
  // The functions in the table capture these plain pointers by value. The fixture owns what they
  // point to and outlives each job made here.
  TDBInterface* db = broken_.get();
  TStorageControler* storage = &archive_.Storage();
  struct TCase {
    const char* name;
    // A function and not a finished job, so that a job is built when its turn comes and not
    // together with the others.
    std::function<std::shared_ptr<TMaintenanceThread>()> make;
    const char* page;
    const char* shown;
  };
  const TCase cases[] = {
      {"upper case names",
       [db] {
         auto job = std::make_shared<TFixUpperCasePatientName>(TDBEditHtmlObject::kFixJobName);
         job->SetDB(db);
         return job;
       },
       "/dbedit/fixuppercasepatientname", "Message: Error - Message: "},
      {"old data removal",
       [db, storage] {
         auto job = std::make_shared<TRemoveOldDataThread>(TRemoveOldDataHtmlObject::kJobName);
         job->SetDB(db);
         job->SetStorage(storage);
         return job;
       },
       "/olddataremover", "Message: Error - Message: "},
      {"integrity check",
       [db, storage] {
         auto job = std::make_shared<TIntegrityCheckThread>(TStorageManagerHtmlObject::kIntegrityJobName);
         job->SetDB(db);
         job->SetStorage(storage);
         return job;
       },
       "/storage/integritycheck", "Message: Error - Message: "},
      {"duplicate merge",
       [db] {
         auto job = std::make_shared<TMergePatientThread>(TMergeDublicatedPatientsHtmlObject::kJobName);
         job->SetDB(db);
         return job;
       },
       "/mergedublicatedpatients", "Message: Exception in TMergePatientThread.Execute. Message: "},
      {"patient ID fix",
       [db, storage] {
         auto job = std::make_shared<TFixAbnormalPatientID>(TFixAbnormalPatIDHtmlObject::kJobName);
         job->DB = db;
         job->StorageControler = storage;
         job->SetPatientID("PID1");
         return job;
       },
       "/fixabnormalpatid", "Message: An Exception occured. Message: "},
  };
  TMaintenanceThreadManager& registry = MaintenanceThreadManager();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<TMaintenanceThread> job = c.make();
    // Under this name no other job may be registered, or the page would show the status of that
    // one.
    ASSERT_TRUE(registry.AddIfAbsent(job));
    job->Start();
    // WorkEnded means that the work is over, Finished that the thread has left. Between the two
    // the job holds its error for the page.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return job->WorkEnded(); }));
    // Ended, the job stays with its error until a page has shown it.
    EXPECT_FALSE(job->Finished());
    const toolstest::TAnswer shown = toolstest::Request(archive_.DB(), session_, c.page, {}, storage);
    EXPECT_TRUE(Has(shown.text, c.shown)) << shown.error << shown.text;
    // A page that reloaded itself would replace the error after a moment, and as the error is
    // shown once, the user could miss it.
    EXPECT_FALSE(Has(shown.text, "refresh")) << shown.text;
    // Showing the error is what releases the job; nothing here calls Terminate.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return job->Finished(); }));
    EXPECT_EQ(registry.FindByName(job->Name()), nullptr);
    // The same request again must no longer carry the error, because the job that held it has gone
    // from the registry.
    const toolstest::TAnswer after = toolstest::Request(archive_.DB(), session_, c.page, {}, storage);
    EXPECT_FALSE(Has(after.text, c.shown)) << after.text;
  }
}

}  // namespace

// The database jobs and their pages: the name conversion, the name fix
// over patients stored through the storing path (with a study stored while
// it works, termination and racing starts), and the backup through the
// service manager, restored with gbak.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ToolFixture.h"
#include "archive/DatasetDBMap.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DicomDataset.h"
#include "host/MaintenanceThread.h"
#include "platform/SqlDateTime.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/tools/DBEditHtmlObject.h"
#include "web/tools/DatabaseJobs.h"

namespace {

using servicestest::TObject;
using toolstest::Request;

// Ends the registered job of that name (its final pause included) and
// waits until it has left.
void EndJob(const std::string& name) {
  // The shared pointer keeps the job object alive until WaitFor returns, even once the registry
  // has let go of it. When no job has that name nothing happens, so the fixture destructors can
  // call this whether or not a test started a job.
  if (std::shared_ptr<TMaintenanceThread> job = MaintenanceThreadManager().FindByName(name)) {
    job->Terminate();
    // Terminate comes first because WaitFor alone would last through the job's final pause.
    job->WaitFor();
  }
}

// ConvertName is called without a job object or database, so each row checks text against text.
// Expected umlauts are written as UTF-8 bytes, so MUELLER gives M, C3 BC, ller. The replacement
// goes by letters and not by meaning: DOE becomes D plus o-umlaut. MICHAEL keeps its AE at the end
// of a name but gets the umlaut when HANS follows it. The trailing 01.02.1960 is dropped, while
// the shorter 1960 stays as a given name.
TEST(FixUpperCasePatientNameTest, ConvertsNamesWrittenInCapitals) {
  struct TCase {
    const char* stored;
    const char* converted;
  } cases[] = {
      {"MUELLER HANS", "M\xC3\xBCller^Hans"},
      {"DOE JOHN", "D\xC3\xB6^John"},
      {"SCHROEDER MICHAEL",
       "Schr\xC3\xB6"
       "der^Michael"},
      {"MAIER KARL HEINZ", "Maier^Karl heinz"},
      {"MEIER ANNA 01.02.1960", "Meier^Anna"},
      {"MEIER", "Meier"},
      {"DOE^JOHN", "DOE^JOHN"},
      {"LI", "LI"},
      {"OEKLA MICHAEL", "\xC3\xB6kla^Michael"},
      {"MAYER MICHAEL HANS", "Mayer^Mich\xC3\xA4l hans"},
      // Trailing separators alone do not count as one.
      {"MEIER^^", "Meier"},
      // Only the byte after the first blank is raised.
      {"  MEIER   ANNA  ", "Meier^anna"},
      // A short trailing number stays a given name.
      {"MEIER 1960", "Meier^1960"},
      // Nothing left: the name stays as stored.
      {"     ", "     "},
      {"1234.5678.9", "1234.5678.9"},
      {"\t\r\n ", "\t\r\n "},
      {"", ""},
  };
  // The checks in the loop are non-fatal, so one wrong row doesn't hide the rows after it, and the
  // trace tells which stored name failed.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(TFixUpperCasePatientName::ConvertName(c.stored), c.converted);
  }
}

// The last extension gives way to the start time and .fbk, so a.b.fdb keeps a.b. A dot in a folder
// name is not an extension: /data.d/server loses nothing. Both slash and backslash paths are
// covered.
TEST(BackupDBThreadTest, TheFileIsNamedAfterTheDatabaseAndTheStartTime) {
  // The time of day is passed in units of a ten-thousandth of a second: 7 hours, 8 minutes and 9
  // seconds are 25689 seconds, or 256890000 units, which must come back as 07:08:09 in the file
  // name.
  const double start =
      platform::MakeDayCount(platform::CivilToDays(2024, 3, 5), (7 * 3600 + 8 * 60 + 9) * 10000LL);
  struct TCase {
    const char* database;
    const char* file;
  } cases[] = {
      {"/data/rorivavore.vav", "/data/rorivavore_2024-03-05_07:08:09.fbk"},
      {"C:\\data\\rorivavore.vav", "C:\\data\\rorivavore_2024-03-05_07:08:09.fbk"},
      {"/data.d/server", "/data.d/server_2024-03-05_07:08:09.fbk"},
      {"/data/a.b.fdb", "/data/a.b_2024-03-05_07:08:09.fbk"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.database);
    EXPECT_EQ(TBackupDBThread::BackupFileName(c.database, start), c.file);
  }
}

/// Three patients stored through the storing path, and an administrator's
/// session.
class NameFixTest : public ::testing::Test {
 protected:
  // The registries are built once for the suite and shared by its tests, so a job left registered
  // by one test would be seen by the next. The tests that expect a count of 0 or 1 rely on this
  // not happening.
  static void SetUpTestSuite() { toolstest::CreateToolRegistries(); }
  static void TearDownTestSuite() { toolstest::DestroyToolRegistries(); }

  // The three names cover a plain conversion, a name that already has a caret and must stay, and a
  // name with a trailing date. The counter n gives each object its own UIDs and patient ID, so the
  // objects become three patients, PID1 to PID3, with one study each.
  NameFixTest() {
    int n = 0;
    std::vector<TObject> objects;
    for (const char* name : {"MUELLER HANS", "DOE^JOHN", "MEIER ANNA 01.02.1960"}) {
      ++n;
      TObject o;
      o.sop = "1.2.826.0.1.3680043.9.7." + std::to_string(n);
      o.study = "1.2.826.0.1.3680043.9.8." + std::to_string(n);
      o.series = "1.2.826.0.1.3680043.9.9." + std::to_string(n);
      o.patientId = "PID" + std::to_string(n);
      o.patientName = name;
      objects.push_back(o);
    }
    archive_.Store(objects);
    session_ = toolstest::AdminSession(archive_.DB());
  }
  // The body runs before the members are destroyed, so a job that still holds a pointer to the
  // database of archive_ has ended before archive_ goes away.
  ~NameFixTest() override { EndJob(TDBEditHtmlObject::kFixJobName); }

  std::string Name(const std::string& patientId) {
    // This reads the name column of the row, found by Patient ID (0010,0020). DumpedName reads the
    // copy inside the stored dataset; a conversion has to change both.
    return archive_.Database().QueryValue("select dcm100010 from patients where dcm100020 = '" + patientId +
                                          "'");
  }

  // The Patient's Name of the dataset stored in the patient's row, as
  // dcmdump reads the blob.
  std::string DumpedName(const std::string& patientId) {
    // GetDatasetByID wants the internal id of the row, not the Patient ID that the tests use, so
    // it is looked up first.
    const std::string id =
        archive_.Database().QueryValue("select id from patients where dcm100020 = '" + patientId + "'");
    std::unique_ptr<TRepDataset> row = archive_.DB().GetDatasetByID("patients", id);
    const std::string path = dir_.Path() + patientId + ".dset";
    // The stream is a temporary that is closed at the end of this statement, so the whole blob is
    // on disk before dcmdump opens the file. The cast to a reference throws if the column is not a
    // blob.
    std::ofstream(path, std::ios::binary)
        << dynamic_cast<TRepDataBlob&>(*row->FindItem("dicomdataset")).View();
    // The blob is a bare dataset without a file header: -f tells dcmdump so, and -te names its
    // encoding, explicit little endian. The +P option limits the output to the Patient's Name.
    const testsupport::TRun run = testsupport::Shell("dcmdump -q -f -te +P 0010,0010 '" + path + "'");
    EXPECT_EQ(run.status, 0) << run.output;
    // The value stands between brackets, so a line with [DOE^JOHN] yields DOE^JOHN. Without a
    // bracket the whole output is returned, which lets the failing comparison show what dcmdump
    // said.
    const std::size_t open = run.output.find('[');
    const std::size_t close = run.output.find(']', open);
    return open == std::string::npos ? run.output : run.output.substr(open + 1, close - open - 1);
  }

  // The job comes back neither registered nor started, so a test can set its hooks and block size
  // before the thread runs. It borrows the database of archive_ and must end before the fixture
  // does.
  std::shared_ptr<TFixUpperCasePatientName> NewJob() {
    auto job = std::make_shared<TFixUpperCasePatientName>(TDBEditHtmlObject::kFixJobName);
    job->SetDB(&archive_.DB());
    return job;
  }

  testsupport::TTempDir dir_;
  servicestest::TStoredArchive archive_;
  TSessionInfo session_;
};

// Follows the page through the job's life: the offer to start, the start, the finished status
// during the final pause, and the offer again once the job has left.
TEST_F(NameFixTest, ThePageStartsTheFixAndShowsItUntilItLeaves) {
  const toolstest::TAnswer intro = Request(archive_.DB(), session_, "/dbedit/fixuppercasepatientname");
  EXPECT_NE(intro.text.find("<h1>Fix Upper Case Patient Name</h1>"), std::string::npos);
  EXPECT_NE(intro.text.find("/admin/tools/dbedit/fixuppercasepatientname?a=start&amp;" +
                            toolstest::TokenParam(session_) + "\">Start Name Conversion</a>"),
            std::string::npos);
  // Opening the page without a=start registers no job.
  EXPECT_EQ(MaintenanceThreadManager().Count(), 0u);

  const toolstest::TAnswer start = Request(archive_.DB(), session_, "/dbedit/fixuppercasepatientname",
                                           {"a=start", toolstest::TokenParam(session_)});
  EXPECT_NE(start.text.find("<p><b>Starting ...</b></p>"), std::string::npos) << start.text;
  std::shared_ptr<TMaintenanceThread> job = MaintenanceThreadManager().FindByName("fixpatname");
  ASSERT_NE(job, nullptr);
  // WorkEnded turns true while the job is still in its final pause, so the test goes on at once
  // and still finds the job registered for the next request.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return job->WorkEnded(); }));

  // The finished job stays for its final pause; a start asks for nothing.
  const toolstest::TAnswer running = Request(archive_.DB(), session_, "/dbedit/fixuppercasepatientname",
                                             {"a=start", toolstest::TokenParam(session_)});
  EXPECT_NE(running.text.find("<p><b>Convertion has finished.</b></p>"), std::string::npos) << running.text;
  EXPECT_NE(running.text.find("Progress: <b>100%</b>"), std::string::npos);
  // The message names the last patient converted, in the order of the walk.
  const bool named =
      running.text.find("Message: Converted MEIER ANNA 01.02.1960 to Meier^Anna.") != std::string::npos ||
      running.text.find("Message: Converted MUELLER HANS to M\xC3\xBCller^Hans.") != std::string::npos;
  EXPECT_TRUE(named) << running.text;
  EXPECT_EQ(MaintenanceThreadManager().Count(), 1u);

  // The names are checked twice, in the column and in the stored dataset, since a job that wrote
  // just one of them would leave the two at odds.
  EXPECT_EQ(Name("PID1"), "M\xC3\xBCller^Hans");
  EXPECT_EQ(Name("PID2"), "DOE^JOHN");
  EXPECT_EQ(Name("PID3"), "Meier^Anna");
  EXPECT_EQ(DumpedName("PID1"), "M\xC3\xBCller^Hans");
  EXPECT_EQ(DumpedName("PID2"), "DOE^JOHN");
  EXPECT_EQ(DumpedName("PID3"), "Meier^Anna");

  // Ending the job cuts its pause short. With the registry empty again, the page must return to
  // its start link.
  EndJob("fixpatname");
  const toolstest::TAnswer after = Request(archive_.DB(), session_, "/dbedit/fixuppercasepatientname");
  EXPECT_NE(after.text.find("Start Name Conversion"), std::string::npos);
}

// A study arrives for a patient whose row the job has already read but not yet finished with. If
// the job wrote the row back as it had read it, the study counted in between would be lost and the
// count would fall back to 1.
TEST_F(NameFixTest, AStudyStoredWhileTheFixWorksKeepsItsCount) {
  auto job = NewJob();
  std::atomic<int> blocks{0};
  job->SetBlockReadHook([&] {
    // The post-increment returns 0 on the first call alone, so the study is stored during the
    // first block and later calls do nothing.
    if (blocks++ > 0) return;
    TObject o;
    o.sop = "1.2.826.0.1.3680043.9.7.99";
    o.study = "1.2.826.0.1.3680043.9.8.99";
    o.series = "1.2.826.0.1.3680043.9.9.99";
    // The same Patient ID as the first stored object makes this a second study of PID1 and not a
    // fourth patient.
    o.patientId = "PID1";
    o.patientName = "MUELLER HANS";
    archive_.Store({o});
  });
  // The job is registered before it starts. AddIfAbsent refuses a second job of the same name, so
  // a leftover from elsewhere would end the test here.
  ASSERT_TRUE(MaintenanceThreadManager().AddIfAbsent(job));
  job->Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return job->WorkEnded(); }));
  EXPECT_EQ(Name("PID1"), "M\xC3\xBCller^Hans");
  // The columns 0020,1200 and 0020,1204 hold the patient's number of studies and of instances. One
  // of each comes from the constructor and one from the hook, hence 2 and 2.
  EXPECT_EQ(archive_.Database().QueryValue("select dcm201200 from patients where dcm100020 = 'PID1'"), "2");
  EXPECT_EQ(archive_.Database().QueryValue("select dcm201204 from patients where dcm100020 = 'PID1'"), "2");
}

TEST_F(NameFixTest, ATerminatedFixEndsAfterItsCurrentBlock) {
  auto job = NewJob();
  job->SetBlockRows(1);
  // The hook captures the pointer by reference. A captured copy would be stored inside the job it
  // points to, and the job would keep itself alive. The reference stays valid because WaitFor
  // returns before job goes out of scope.
  job->SetBlockReadHook([&job] { job->Terminate(); });
  ASSERT_TRUE(MaintenanceThreadManager().AddIfAbsent(job));
  job->Start();
  job->WaitFor();
  const std::vector<std::string> names = {Name("PID1"), Name("PID2"), Name("PID3")};
  int converted = 0;
  // A name without a blank counts as converted, so DOE^JOHN adds 1 in any case. If the one row
  // handled was MUELLER HANS the sum is 2; if it was DOE^JOHN the sum is 1.
  for (const std::string& name : names) converted += name.find(' ') == std::string::npos ? 1 : 0;
  // One block of one row: at most that row changed ("DOE^JOHN" has no blank
  // either), and the walk went no further.
  EXPECT_LE(converted, 2);
  // One row of three has been handled: 100 / 3, cut to a whole number, is 33. A walk that went on
  // would show more.
  EXPECT_EQ(job->Progress(), 33);
  EXPECT_EQ(MaintenanceThreadManager().Count(), 0u);
}

// Two requests try to start the fix at the same moment, and looking up and adding the job must act
// as one step. Twenty rounds raise the chance of hitting the narrow moment in between.
TEST_F(NameFixTest, RacingStartsStartOneJob) {
  for (int pair = 0; pair < 20; ++pair) {
    SCOPED_TRACE(pair);
    std::atomic<bool> go{false};
    toolstest::TAnswer answers[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        // Each thread works on its own copy of the session, so the two requests don't change one
        // object at the same time.
        TSessionInfo session = session_;
        while (!go) std::this_thread::yield();
        // Each thread writes its own array element, and the main thread reads them after both
        // joins, so no lock is needed.
        answers[i] = Request(archive_.DB(), session, "/dbedit/fixuppercasepatientname",
                             {"a=start", toolstest::TokenParam(session_)});
      });
    }
    // Both threads spin on this flag until it is set, so that their requests overlap and don't
    // follow one another.
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(MaintenanceThreadManager().Count(), 1u);
    int started = 0;
    // Each match adds 1. Just one of the two answers may say that it is starting a job; the other
    // has to report the job it found.
    for (const toolstest::TAnswer& a : answers) started += a.text.find("Starting ...") != std::string::npos;
    EXPECT_EQ(started, 1);
    // The finished job would otherwise stay registered for its pause, and the next round would
    // start with a job already there.
    EndJob("fixpatname");
  }
}

/// The backup of a test database.
class BackupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { toolstest::CreateToolRegistries(); }
  static void TearDownTestSuite() { toolstest::DestroyToolRegistries(); }

  // The session is made from db_, which is declared before session_ and so is already built here.
  // The three users give the restored database a known number of rows to compare.
  BackupTest() : session_(toolstest::AdminSession(db_.DB())) {
    for (const char* login : {"first", "second", "third"}) {
      TUserDetails user;
      user.LoginName = login;
      user.Password = "pw";
      // A fatal assertion returns from its function, which a constructor doesn't allow, so a
      // non-fatal one is used.
      EXPECT_TRUE(db_.DB().AddUser(user, {}, {}));
    }
  }
  ~BackupTest() override { EndJob(TDBEditHtmlObject::kBackupJobName); }

  // Looks in the folder of the database file, where BackupFileName puts the backup, and picks the
  // files by their extension.
  std::vector<std::string> Backups() const {
    std::vector<std::string> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(db_.Path()).parent_path()))
      if (entry.path().extension() == ".fbk") files.push_back(entry.path().string());
    return files;
  }

  dbitest::TTestDatabase db_;
  TSessionInfo session_;
};

TEST_F(BackupTest, ABackupStartedFromThePageRestores) {
  const toolstest::TAnswer intro = Request(db_.DB(), session_, "/dbedit/backupdb");
  EXPECT_NE(intro.text.find("<b>Warning:</b> This tool might take a long time"), std::string::npos);
  EXPECT_NE(intro.text.find("backupdb?a=start&amp;" + toolstest::TokenParam(session_) +
                            "\">Start Database Backup</a>"),
            std::string::npos);

  const toolstest::TAnswer start =
      Request(db_.DB(), session_, "/dbedit/backupdb", {"a=start", toolstest::TokenParam(session_)});
  EXPECT_NE(start.text.find("<p><b>Starting ...</b></p>"), std::string::npos);
  EXPECT_NE(start.text.find("/admin/tools/dbedit/backupdb\">Reload Page</a>"), std::string::npos);
  std::shared_ptr<TMaintenanceThread> job = MaintenanceThreadManager().FindByName("backupdb");
  ASSERT_NE(job, nullptr);
  // The job's message is added to a failure, since it holds the output of the service up to that
  // point.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return job->WorkEnded(); })) << job->Message();
  EXPECT_EQ(job->Message(), TBackupDBThread::kSuccess);
  // Asking for a start while the finished job is registered shows its result. The single file
  // counted below proves that no second backup ran.
  const toolstest::TAnswer done =
      Request(db_.DB(), session_, "/dbedit/backupdb", {"a=start", toolstest::TokenParam(session_)});
  EXPECT_NE(done.text.find("<p><b>Backup has finished.</b></p>"), std::string::npos) << done.text;
  EXPECT_NE(done.text.find("Message: The backup has successfully finished."), std::string::npos);
  EXPECT_EQ(done.text.find("Progress"), std::string::npos);

  const std::vector<std::string> files = Backups();
  ASSERT_EQ(files.size(), 1u);
  const std::string restored = std::filesystem::path(db_.Path()).parent_path().string() + "/restored.fdb";
  // gbak -c creates a new database from the backup. The timeout turns a hanging restore into a
  // nonzero status, and so into a failed test.
  testsupport::TRun run =
      testsupport::Shell("timeout 120 gbak -c -user SYSDBA '" + files[0] + "' '" + restored + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  run = testsupport::Shell("echo 'select count(*) from users;' | timeout 60 isql-fb -q -user SYSDBA '" +
                           restored + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  // The count is also taken from the live database and must be 3, so that the comparison below
  // can't pass on an empty or unexpected value.
  const std::string count = db_.QueryValue("select count(*) from users");
  ASSERT_EQ(count, "3");
  // isql underlines the column heading with equals signs and prints the value below it, so the
  // pattern looks for an equals sign, blanks or line ends, and then the number.
  EXPECT_TRUE(std::regex_search(run.output, std::regex("=\\s+" + count + "\\s"))) << run.output;
}

// Calls the backup directly, without a job, to see the lines that the service hands to the
// callback. The second half checks how a job turns such lines into its message.
TEST_F(BackupTest, TheServiceReportsItsVerboseLines) {
  std::vector<std::string> lines;
  std::string error;
  const std::string file = db_.Path() + ".lines.fbk";
  ASSERT_TRUE(db_.DB().BackupDatabase(
      file, [&](const std::string& line) { lines.push_back(line); }, error))
      << error;
  EXPECT_TRUE(error.empty());
  EXPECT_GT(lines.size(), 5u);
  bool users = false;
  // Firebird keeps unquoted table names in capitals, so the line about the users table has to be
  // found as USERS.
  for (const std::string& line : lines) users = users || line.find("USERS") != std::string::npos;
  EXPECT_TRUE(users);
  EXPECT_TRUE(std::filesystem::exists(file));

  // This job is neither registered nor started; it just collects output. Its message goes into a
  // page as HTML, so the text of each line is escaped while the break added after it is not.
  TBackupDBThread job("lines");
  job.AddOutput("gbak: <writing> & more");
  job.AddOutput("second");
  EXPECT_EQ(job.Message(), "gbak: &lt;writing&gt; &amp; more<br />second<br />");
}

TEST_F(BackupTest, ARefusedBackupReportsTheServicesError) {
  // The clock of the job is fixed to this time, so the test knows the name of the backup file
  // before the job has made it and can block that path.
  const double start =
      platform::MakeDayCount(platform::CivilToDays(2024, 3, 5), (7 * 3600 + 8 * 60 + 9) * 10000LL);
  const std::string file = TBackupDBThread::BackupFileName(db_.Path(), start);
  // A folder where the file would go: the service manager cannot write it.
  std::filesystem::create_directory(file);
  auto job = std::make_shared<TBackupDBThread>(TDBEditHtmlObject::kBackupJobName);
  job->SetDB(&db_.DB());
  job->SetClock([start] { return start; });
  ASSERT_TRUE(MaintenanceThreadManager().AddIfAbsent(job));
  job->Start();
  // rfind with position 0 tests whether the text starts with the words. The wait is for the final
  // message, since lines of service output may stand there first.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return job->Message().rfind("Tha backup", 0) == 0; }))
      << job->Message();
  const std::string message = job->Message();
  EXPECT_EQ(message.rfind("Tha backup has failed. ", 0), 0u) << message;
  // Text must follow the fixed sentence, namely the error that the service gave.
  EXPECT_GT(message.size(), std::string("Tha backup has failed. ").size());
  EXPECT_EQ(message.find("<br />"), std::string::npos) << "only the sentence and the error";
  // The failed job is still registered, so the page can show its error even though the request
  // itself asks for nothing.
  const toolstest::TAnswer page = Request(db_.DB(), session_, "/dbedit/backupdb");
  EXPECT_NE(page.text.find("Message: Tha backup has failed. "), std::string::npos);
}

}  // namespace

// The patient-data repair jobs over archives stored through the storing
// path: the fix of a patient ID shared by several patients, and the merge
// of records sharing name and birth date, with their pages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ToolFixture.h"
#include "archive/DatasetDBMap.h"
#include "archive/SaveDicomData.h"
#include "db/RepDataset.h"
#include "dicom/data/Anonymiser.h"
#include "host/Log.h"
#include "host/MaintenanceThread.h"
#include "platform/Stream.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/SchemaFixture.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/tools/FixAbnormalPatIDHtmlObject.h"
#include "web/tools/MergeDublicatedPatientsHtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

namespace {

namespace fs = std::filesystem;
using servicestest::TObject;

// This loops until the name is no longer registered. A job that was added but not started has no
// thread to wait for and wouldn't leave by itself, so it is taken out of the registry directly.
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

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::vector<std::string> WarningLines() {
  std::vector<std::string> lines;
  GlobalLog().GetNonDebugLines(lines);
  return lines;
}

// Searches the lines that are not debug output, so a message found here was logged at a level that
// a normal log shows.
bool Logged(const std::string& what) {
  for (const std::string& line : WarningLines()) {
    if (Has(line, what)) return true;
  }
  return false;
}

class RepairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { toolstest::CreateToolRegistries(); }
  static void TearDownTestSuite() { toolstest::DestroyToolRegistries(); }

  RepairTest() { session_ = toolstest::AdminSession(archive_.DB()); }
  // The archive is a member and is destroyed after this body, so both kinds of job have ended
  // before their database and file stores go away.
  ~RepairTest() override {
    EndJob(TFixAbnormalPatIDHtmlObject::kJobName);
    EndJob(TMergeDublicatedPatientsHtmlObject::kJobName);
  }

  // A request through the tools page, with the archive's file stores.
  toolstest::TAnswer Request(const std::string& path, const std::vector<std::string>& params = {}) {
    // The page gets pointers to these three objects. They are declared before it and so are
    // destroyed after it.
    TRequestParams requestParams;
    for (const std::string& p : params) requestParams.Add(p);
    TRequestHeader requestHeader;
    TResponseHeader responseHeader;
    TToolsHtmlObject page(nullptr);
    // The page is filled by hand and called directly, without a server. The database and the file
    // stores both come from the archive, since the patient ID fix needs to read the stored files.
    page.OwnRequest().DB = &archive_.DB();
    page.OwnRequest().StorageControler = &archive_.Storage();
    page.SetSession(&session_);
    page.OwnRequest().Params = &requestParams;
    page.OwnRequest().Header = &requestHeader;
    page.Answer().Header = &responseHeader;
    page.OwnRequest().Method = "GET";
    page.Path = path;
    toolstest::TAnswer answer;
    answer.code = page.HandleRequest(nullptr);
    answer.text = page.Answer().Text;
    answer.error = page.Answer().ErrorMessage;
    // The redirect address is passed on only when the answer is a redirect, which is kind 2;
    // otherwise the field stays empty.
    answer.redirect = page.Answer().Kind == 2 ? page.Answer().RedirectURL : std::string();
    return answer;
  }

  std::string Value(const std::string& sql) { return archive_.Database().QueryValue(sql); }
  int Count(const std::string& sql) { return archive_.Count(sql); }
  std::string ServerPatOfStudy(const std::string& study) {
    return Value("select serverpatid from study where dcm20000d = '" + study + "'");
  }
  std::string MappedTo(const std::string& patientId) {
    // The map ties a DICOM Patient ID to the internal patient row that owns it. The issuer is left
    // out of the condition, so this fits tests in which an ID has one row in the map.
    return Value("select serverpatid from patientidmap where dicomhl7patientid = '" + patientId + "'");
  }

  // Every patient row's counts equal the counts of its rows.
  void ExpectCountsRight() {
    // The stored counts are compared with counts made afresh from the rows. Series are reached
    // through their study, and instances through series and study, because only the study names
    // its patient. A job that moves studies without adjusting the counts of both patients fails
    // here.
    for (const auto& row :
         archive_.Database().Query("select id, dcm201200, dcm201202, dcm201204 from patients")) {
      SCOPED_TRACE(row[0]);
      EXPECT_EQ(row[1], Value("select count(*) from study where serverpatid = '" + row[0] + "'"));
      EXPECT_EQ(row[2],
                Value("select count(*) from dicomseries se join study st on st.dcm20000d = se.dcm20000d "
                      "where st.serverpatid = '" +
                      row[0] + "'"));
      EXPECT_EQ(row[3],
                Value("select count(*) from dicominstan i join dicomseries se on se.dcm20000e = "
                      "i.dcm20000e join study st on st.dcm20000d = se.dcm20000d where st.serverpatid = '" +
                      row[0] + "'"));
    }
  }

  servicestest::TStoredArchive archive_;
  TSessionInfo session_;
};

// ---------------------------------------------------------------------------
// The abnormal-ID fix

class FixAbnormalPatientIDTest : public RepairTest {
 protected:
  // The own ID of each patient, indexed by the patient number p. The first is 3562324 for patient
  // 0.
  static constexpr const char* kOwnIds[] = {"3562324", "3562325", "3562326"};

  // Three patients stored under the shared ID "0", each also carrying its
  // own ID in the Other Patient IDs; two studies of one series each.
  void StoreSharedArchive(const std::string& issuer = "") {
    // Three patients with two studies each make six objects, and so six series. All carry the ID
    // 0, which puts them under one patient row, as the tests confirm before they run the fix.
    std::vector<TObject> objects;
    for (int p = 0; p < 3; ++p) {
      for (int s = 0; s < 2; ++s) {
        TObject o;
        const std::string n = std::to_string(p) + std::to_string(s);
        o.sop = "1.2.826.0.1.3680043.10.1." + n;
        o.study = Study(p, s);
        o.series = Series(p, s);
        o.patientId = "0";
        o.issuer = issuer;
        o.patientName = std::string("PATIENT^") + static_cast<char>('A' + p);
        // The own ID is what the fix can separate the patients by. When the objects are stored it
        // is also mapped to the shared patient row, so all four IDs first lead to the same row.
        o.otherPatientIds = {kOwnIds[p]};
        objects.push_back(o);
      }
    }
    archive_.Store(objects);
  }
  // Patient and study number are joined into one running number, p * 2 + s, so patient 1 with
  // study 1 has the UID ending in 3. The cut tests take this apart again.
  static std::string Study(int p, int s) { return "1.2.826.0.1.3680043.10.2." + std::to_string(p * 2 + s); }
  static std::string Series(int p, int s) { return "1.2.826.0.1.3680043.10.3." + std::to_string(p * 2 + s); }

  // Runs the fix to its end on its own thread and returns the job, whose message and progress can
  // still be read. It isn't registered, so the page wouldn't show it.
  std::shared_ptr<TFixAbnormalPatientID> Run(const std::string& patientId, const std::string& issuer = "") {
    auto job = std::make_shared<TFixAbnormalPatientID>(TFixAbnormalPatIDHtmlObject::kJobName);
    job->DB = &archive_.DB();
    job->StorageControler = &archive_.Storage();
    job->SetPatientID(patientId);
    job->SetIssuerOfPatientID(issuer);
    // With no final pause and no holding of an error, WaitFor returns as soon as the work is over.
    job->SetFinalWait(0);
    // An error, too, is held no longer.
    job->SetStatusRetention(SteadyClock(), std::chrono::milliseconds(0));
    job->Start();
    job->WaitFor();
    return job;
  }
};

TEST_F(FixAbnormalPatientIDTest, SeparatesThePatientsThatShareTheID) {
  StoreSharedArchive();
  // The id of the shared row is taken before the run, because afterwards the ID 0 is no longer
  // mapped and the row can't be found through it.
  const std::string old = MappedTo("0");
  ASSERT_FALSE(old.empty());
  ASSERT_EQ(Count("select count(*) from patients"), 1);
  for (const char* id : kOwnIds) EXPECT_EQ(MappedTo(id), old);

  const toolstest::TAnswer ask = Request("/fixabnormalpatid/askfixpatid", {"00100020=0", "00100021="});
  // The question page counts what the fix would handle: 3 patients with 2 studies of 1 series each
  // make 6.
  EXPECT_TRUE(Has(ask.text, "with <b>6</b> series")) << ask.text;
  EXPECT_TRUE(Has(ask.text, "admin/tools/fixabnormalpatid/realfixpatid?00100020=0&amp;00100021="));

  auto job = Run("0");
  EXPECT_EQ(job->Progress(), 100);
  EXPECT_EQ(job->Message(), "Handled 6 of 6 seires");
  // Each series had an own ID besides the shared one, so none needed the shared ID to name its
  // patient.
  EXPECT_FALSE(job->AbnormalIDStillUsed());

  EXPECT_EQ(Count("select count(*) from patients"), 3);
  // The shared row and the map entry of the ID 0 must both be gone. A map entry left behind would
  // lead the next study with that ID to a patient that no longer exists.
  EXPECT_EQ(Count("select count(*) from patients where id = '" + old + "'"), 0);
  EXPECT_EQ(Count("select count(*) from patientidmap where dicomhl7patientid = '0'"), 0);
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(kOwnIds[p]);
    const std::string own = MappedTo(kOwnIds[p]);
    // The own ID now leads to a new row, different from the shared one.
    EXPECT_NE(own, old);
    EXPECT_EQ(Count("select count(*) from patients where id = '" + own + "'"), 1);
    // The new patient is its own ID in its row and its record; the shared
    // one is in neither.
    EXPECT_EQ(Count("select count(*) from patients where id = '" + own + "' and dcm100020 = '" + kOwnIds[p] +
                    "' and dcm100021 is null"),
              1);
    // The columns and the dataset stored in the row are separate copies, so the dataset is read as
    // well.
    std::unique_ptr<TRepDataset> row = archive_.DB().GetDatasetByID("patients", own);
    ASSERT_TRUE(row);
    std::unique_ptr<TDicomDataset> record = DicomDatasetFromBlob(*row, "dicomdataset");
    ASSERT_TRUE(record);
    TArrayOfPatientID ids;
    GetPatientIDs(*record, ids);
    // A size of 1 proves that the shared ID was not carried over as another ID of the new patient.
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].PatientID, kOwnIds[p]);
    // Both studies of the patient must have moved to the same new row, and not to one row each.
    EXPECT_EQ(ServerPatOfStudy(Study(p, 0)), own);
    EXPECT_EQ(ServerPatOfStudy(Study(p, 1)), own);
  }
  ExpectCountsRight();
}

TEST_F(FixAbnormalPatientIDTest, ASkippedSeriesKeepsTheSharedPatient) {
  StoreSharedArchive();
  const std::string old = MappedTo("0");
  // The only file of the second patient's first series is gone.
  const std::string folder = archive_.SeriesFolder(Series(1, 0));
  const std::string file = Value("select filename from dicominstan where dcm20000e = '" + Series(1, 0) + "'");
  // The removal returns true just when the file was there, so a wrong path ends the test instead
  // of letting it run with nothing missing.
  ASSERT_TRUE(fs::remove(folder + file)) << folder + file;

  auto job = Run("0");
  // The skipped series is counted as handled too, so the message still ends at 6 of 6; the log is
  // where the skip can be seen.
  EXPECT_EQ(job->Message(), "Handled 6 of 6 seires");
  EXPECT_TRUE(Logged("[FixAbnormalPatientID] Failed to load instace for series \"" + Series(1, 0) + "\"."));
  EXPECT_EQ(ServerPatOfStudy(Study(1, 0)), old);
  // The other study of the same patient is not held back by the missing file and moves to its own
  // patient.
  EXPECT_NE(ServerPatOfStudy(Study(1, 1)), old);
  // OLD still owns a study: it and its map row of "0" stay, with a warning.
  EXPECT_EQ(Count("select count(*) from patients where id = '" + old + "'"), 1);
  EXPECT_EQ(MappedTo("0"), old);
  EXPECT_TRUE(Logged("Server patient " + old + " is still referenced by 1 rows"));
  ExpectCountsRight();
}

// The ID alone doesn't name a patient; the pair of ID and issuer does. Both an issuer that is
// missing and one that is too much have to miss, so 0 matches with HOSP alone and 1 matches
// without any issuer.
TEST_F(FixAbnormalPatientIDTest, TheIssuerDecidesWhichPairIsMeant) {
  TObject withIssuer;
  withIssuer.sop = "1.2.826.0.1.3680043.10.9.1";
  withIssuer.study = "1.2.826.0.1.3680043.10.9.2";
  withIssuer.series = "1.2.826.0.1.3680043.10.9.3";
  withIssuer.patientId = "0";
  withIssuer.issuer = "HOSP";
  TObject without;
  without.sop = "1.2.826.0.1.3680043.10.9.4";
  without.study = "1.2.826.0.1.3680043.10.9.5";
  without.series = "1.2.826.0.1.3680043.10.9.6";
  without.patientId = "1";
  // The name contains markup, to check below that the question page escapes it.
  without.patientName = "<script>^X";
  archive_.Store({withIssuer, without});
  struct TCase {
    const char* id;
    const char* issuer;
    bool found;
  } cases[] = {
      {"0", "HOSP", true}, {"0", "", false}, {"0", "OTHER", false}, {"1", "", true}, {"1", "HOSP", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "/" + c.issuer);
    const toolstest::TAnswer ask =
        Request("/fixabnormalpatid/askfixpatid",
                {std::string("00100020=") + c.id, std::string("00100021=") + c.issuer});
    // Comparing with the expected value checks hits and misses in one line: a pair that isn't
    // found must not show the count, and one that is found must not show the other sentence.
    EXPECT_EQ(Has(ask.text, "with <b>1</b> series"), c.found) << ask.text;
    EXPECT_EQ(Has(ask.text, "No series found for patient <b></b>."), !c.found);
  }
  const toolstest::TAnswer named = Request("/fixabnormalpatid/askfixpatid", {"00100020=1", "00100021="});
  EXPECT_TRUE(Has(named.text, "&lt;script&gt;")) << named.text;
  EXPECT_FALSE(Has(named.text, "<script>"));
  // A pair that no map row holds changes nothing.
  auto job = Run("0", "");
  // A run that finds no patient still ends normally with full progress, and the rows of both
  // tables stay at 2.
  EXPECT_EQ(job->Progress(), 100);
  EXPECT_EQ(job->Message(), "Failed to find internal patient id.");
  EXPECT_EQ(Count("select count(*) from patients"), 2);
  EXPECT_EQ(Count("select count(*) from patientidmap"), 2);
}

// A run cut short (a write refused, as a kill would end it at that step)
// leaves its record; the next start runs it to its end: every study under
// its own patient, the shared patient gone, no patient left without its
// study, every count right, no record left.
struct TFixCut {
  // Becomes the last part of the test name, for which GoogleTest allows letters, digits and
  // underscores only.
  const char* name;
  const char* table;
  // The moment at which the trigger fires. Its exception undoes the statement that set it off, so
  // that step of the fix has not taken place.
  const char* event;
  int study;  // -1: any row; else the study whose move is refused
};

class FixAbnormalPatientIDCutTest : public FixAbnormalPatientIDTest,
                                    public ::testing::WithParamInterface<TFixCut> {};

// Each case has two phases. First a trigger refuses one write and the job ends with an error,
// leaving its record in the change folder. Then the trigger is dropped and
// FinishAbnormalPatientIDFixes completes the work from that record, to the same result as an
// undisturbed run.
TEST_P(FixAbnormalPatientIDCutTest, ARunCutShortIsRunToItsEndByTheNextStart) {
  const TFixCut& c = GetParam();
  StoreSharedArchive();
  const std::string old = MappedTo("0");
  // The running number is split into patient and study: 3 gives patient 1 and study 1, whose UID
  // ends in 3 again. With -1 there is no condition and the trigger refuses any row it fires for.
  const std::string condition =
      c.study < 0 ? std::string() : "IF (NEW.DCM20000D = '" + Study(c.study / 2, c.study % 2) + "') THEN ";
  // The body of the trigger contains semicolons, so the script switches the statement terminator
  // to a caret while the trigger is defined and back afterwards.
  schematest::RunScript(archive_.Database().Path(),
                        std::string("CREATE OR ALTER EXCEPTION E_REFUSED 'refused';\nSET TERM ^ ;\n"
                                    "CREATE TRIGGER REFUSE FOR ") +
                            c.table + " " + c.event + " AS BEGIN " + condition +
                            "EXCEPTION E_REFUSED; END^\nSET TERM ; ^\n");
  auto job = Run("0");
  // The job has to report the refused write. Without this check, a trigger that didn't fire would
  // let the test pass on a complete run.
  EXPECT_TRUE(Has(job->Message(), "An Exception occured")) << job->Message();
  // The trigger must go before the second phase, or the same write would be refused again.
  schematest::RunScript(archive_.Database().Path(), "DROP TRIGGER REFUSE;\n");
  const std::string folder = archive_.Storage().ChangeFolder();
  // Exactly one entry in the folder: the record of the run that was cut short. It is what the next
  // start works from.
  ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // Called directly, as the program would at its start. It gets no list of patients; what is left
  // to do comes from the record and the database.
  FinishAbnormalPatientIDFixes(archive_.DB(), archive_.Storage(), nullptr);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
  EXPECT_EQ(Count("select count(*) from patients"), 3);
  EXPECT_EQ(Count("select count(*) from patients where id = '" + old + "'"), 0);
  EXPECT_EQ(Count("select count(*) from patientidmap where dicomhl7patientid = '0'"), 0);
  // A patient row may have been made before its study could be moved. Finishing must use that row
  // or remove it, so that no patient without a study remains.
  EXPECT_EQ(Count("select count(*) from patients p where not exists (select 1 from study st where "
                  "st.serverpatid = p.id)"),
            0);
  // Looks the patient up through the map and compares it with the owner of each study, so the map
  // and the studies have to agree.
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(kOwnIds[p]);
    EXPECT_EQ(ServerPatOfStudy(Study(p, 0)), MappedTo(kOwnIds[p]));
    EXPECT_EQ(ServerPatOfStudy(Study(p, 1)), MappedTo(kOwnIds[p]));
  }
  ExpectCountsRight();
}

// The cases cut the run at its first study, in the middle, and at its last step. They differ in
// how many studies have already moved when the job ends.
INSTANTIATE_TEST_SUITE_P(Steps, FixAbnormalPatientIDCutTest,
                         ::testing::Values(
                             // The patient of a study made, the study not moved.
                             TFixCut{"FirstStudy", "STUDY", "AFTER UPDATE", 0},
                             TFixCut{"FourthStudy", "STUDY", "AFTER UPDATE", 3},
                             // Every study moved, the shared patient not removed.
                             TFixCut{"SharedPatientRemoved", "PATIENTS", "AFTER DELETE", -1}),
                         [](const ::testing::TestParamInfo<TFixCut>& info) {
                           return std::string(info.param.name);
                         });

// Here the shared ID is the only thing that names the patient, so it can't simply be dropped. It
// moves along to the new patient, and the job reports that the ID is still in use.
TEST_F(FixAbnormalPatientIDTest, ASeriesKnownOnlyByTheSharedPairTakesItAlong) {
  // One file carries the shared ID alone, the other repeats it among its
  // Other Patient IDs: both read as the shared pair alone.
  TObject alone;
  alone.sop = "1.2.826.0.1.3680043.10.8.1";
  alone.study = "1.2.826.0.1.3680043.10.8.2";
  alone.series = "1.2.826.0.1.3680043.10.8.3";
  alone.patientId = "0";
  // The copy keeps the Patient ID 0. New UIDs make it a separate study, and the repeated ID adds
  // nothing that could tell it apart from the first.
  TObject repeated = alone;
  repeated.sop = "1.2.826.0.1.3680043.10.8.4";
  repeated.study = "1.2.826.0.1.3680043.10.8.5";
  repeated.series = "1.2.826.0.1.3680043.10.8.6";
  repeated.otherPatientIds = {"0"};
  archive_.Store({alone, repeated});
  const std::string old = MappedTo("0");

  auto job = Run("0");
  EXPECT_EQ(job->Message(), "Handled 2 of 2 seires");
  EXPECT_TRUE(job->AbnormalIDStillUsed());
  // The map is read again after the run: the ID 0 now leads to a new row. There is still one map
  // row for it, so it was moved and not doubled.
  const std::string moved = MappedTo("0");
  EXPECT_NE(moved, old);
  EXPECT_EQ(Count("select count(*) from patientidmap where dicomhl7patientid = '0'"), 1);
  EXPECT_EQ(ServerPatOfStudy(alone.study), moved);
  // Both studies end under the same patient, since nothing in their files separates them.
  EXPECT_EQ(ServerPatOfStudy(repeated.study), moved);
  // OLD is kept while the shared pair is still in use.
  EXPECT_EQ(Count("select count(*) from patients where id = '" + old + "'"), 1);
  ExpectCountsRight();
}

TEST_F(FixAbnormalPatientIDTest, ThePageStartsOneJobAndShowsItsStatus) {
  // The long pause keeps the finished job registered while the page is asked for its status. The
  // setting belongs to the class and not to this test, so it is put back at the end.
  TFixAbnormalPatIDHtmlObject::SetJobFinalWait(60000);
  const toolstest::TAnswer form = Request("/fixabnormalpatid");
  EXPECT_TRUE(Has(form.text, "<h2>Fix Abnormal Patient ID</h2>")) << form.text;
  EXPECT_TRUE(Has(form.text, "name=\"00100020\"")) << form.text;
  EXPECT_TRUE(Has(form.text, "name=\"00100021\""));

  // No patient has this ID, so the job ends quickly without changing data, which is enough to
  // follow the page through start and status.
  const toolstest::TAnswer real = Request(
      "/fixabnormalpatid/realfixpatid", {"00100020=<script>", "00100021=", toolstest::TokenParam(session_)});
  EXPECT_TRUE(Has(real.redirect, "admin/tools/fixabnormalpatid")) << real.redirect;
  std::shared_ptr<TMaintenanceThread> job = MaintenanceThreadManager().FindByName("fixabnormalpatid");
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return job->WorkEnded(); }));
  // A second start while the first is registered starts nothing.
  Request("/fixabnormalpatid/realfixpatid", {"00100020=0", "00100021=", toolstest::TokenParam(session_)});
  // Still one job, and the message checked below is the one of the first start.
  EXPECT_EQ(MaintenanceThreadManager().Count(), 1u);
  const toolstest::TAnswer status = Request("/fixabnormalpatid");
  EXPECT_TRUE(Has(status.text, "<p><b>Fixing patient id has finished.</b></p>")) << status.text;
  EXPECT_TRUE(Has(status.text, "Progress: <b>100%</b>"));
  EXPECT_TRUE(Has(status.text, "Message: Failed to find internal patient id."));
  // While a job is registered, its status takes the place of the form.
  EXPECT_FALSE(Has(status.text, "name=\"00100020\""));
  TFixAbnormalPatIDHtmlObject::SetJobFinalWait(0);
}

// ---------------------------------------------------------------------------
// The duplicate-patient merge

class MergeTest : public RepairTest {
 protected:
  // Jobs started from the page would otherwise keep their default pause, so it is set to zero
  // before each test. The test that needs a finished job to stay sets its own.
  MergeTest() { TMergeDublicatedPatientsHtmlObject::SetJobFinalWait(0); }
  // The hook set by a test refers to local variables of that test, so it must not remain after the
  // test has ended.
  ~MergeTest() override { TMergeDublicatedPatientsHtmlObject::SetJobHeldHook({}); }

  // One object of a patient of its own ID; its study and series are
  // numbered by `n`.
  static TObject Record(int n, const std::string& id, const std::string& name, const std::string& birth,
                        const std::string& birthTime = "") {
    // Records with the same name and birth date but different IDs are what the merge looks for.
    // The number n keeps the UIDs apart, so Record(1) and Record(2) have a study and a series
    // each.
    TObject o;
    o.sop = "1.2.826.0.1.3680043.11.1." + std::to_string(n);
    o.study = StudyOf(n);
    o.series = "1.2.826.0.1.3680043.11.3." + std::to_string(n);
    o.patientId = id;
    o.patientName = name;
    o.birthDate = birth;
    o.birthTime = birthTime;
    return o;
  }
  static std::string StudyOf(int n) { return "1.2.826.0.1.3680043.11.2." + std::to_string(n); }
  std::string PatientOf(const std::string& id) { return MappedTo(id); }

  // Runs the merge to its end without registering it. The hook is called with the keys of a merge
  // held, and the test can use that moment to act from outside.
  std::shared_ptr<TMergePatientThread> Run(TMergePatientThread::THeldHook hook = {}) {
    auto job = std::make_shared<TMergePatientThread>(TMergeDublicatedPatientsHtmlObject::kJobName);
    job->SetDB(&archive_.DB());
    job->SetFinalWait(0);
    // An error, too, is held no longer.
    job->SetStatusRetention(SteadyClock(), std::chrono::milliseconds(0));
    // The hook must be in place before the thread starts, as the first merge may come at once.
    job->SetHeldHook(std::move(hook));
    job->Start();
    job->WaitFor();
    return job;
  }

  // The Other Patient IDs of the patient's stored dataset, as dcmdump reads
  // the blob.
  std::string DumpedOtherIds(const std::string& serverPatId) {
    std::unique_ptr<TRepDataset> row = archive_.DB().GetDatasetByID("patients", serverPatId);
    const std::string path = dir_.Path() + "patient.dset";
    // The temporary stream is closed at the end of the statement, before dcmdump reads the file.
    // The whole dataset is dumped, and the callers look for the tag of the Other Patient IDs in
    // it.
    std::ofstream(path, std::ios::binary)
        << dynamic_cast<TRepDataBlob&>(*row->FindItem("dicomdataset")).View();
    const testsupport::TRun run = testsupport::Shell("dcmdump -q -f -te '" + path + "'");
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
  }

  // Adds a row in another table that refers to the patient, to see whether the merge moves it too.
  // The id is read back from the first item of the dataset after the insert, and the test finds
  // the row by it.
  std::string AddVisit(const std::string& serverPatId) {
    std::unique_ptr<TRepDataset> visit = archive_.DB().NewDataset("VISIT");
    visit->FindItem("serverpatid")->SetAsString(serverPatId);
    EXPECT_TRUE(archive_.DB().InsertDataset("VISIT", *visit));
    return visit->GetItem(0).GetAsString();
  }

  testsupport::TTempDir dir_;
};

// PA is made older, so PB survives. All that belonged to PA has to follow: its study, its map
// entry and its visit. Its ID is kept among the Other Patient IDs of PB.
TEST_F(MergeTest, TheRecordUpdatedLastTakesOverTheOther) {
  archive_.Store({Record(1, "PA", "DOE^JANE", "19700101", "101010"),
                  Record(2, "PB", "DOE^JANE", "19700101", "101010"),
                  Record(3, "PC", "ROE^RICHARD", "19700101")});
  const std::string a = PatientOf("PA");
  const std::string b = PatientOf("PB");
  // The two records must start as different patients, or there would be nothing to merge and the
  // checks below would prove little.
  ASSERT_NE(a, b);
  archive_.AgeRow("patients", a, 2);
  const std::string visit = AddVisit(a);

  auto job = Run();
  // The message counts the records merged into another one, not the members of the group: two
  // records make 1.
  EXPECT_EQ(job->Message(), "Finished with merging of 1 patients.");
  EXPECT_EQ(Count("select count(*) from patients where id = '" + a + "'"), 0);
  EXPECT_EQ(ServerPatOfStudy(StudyOf(1)), b);
  EXPECT_EQ(ServerPatOfStudy(StudyOf(2)), b);
  EXPECT_EQ(PatientOf("PA"), b);
  EXPECT_EQ(Value("select serverpatid from visit where id = '" + visit + "'"), b);
  // The patient with another name is not touched by the merge.
  EXPECT_NE(ServerPatOfStudy(StudyOf(3)), b);
  const std::string dump = DumpedOtherIds(b);
  // The search for PA starts at the tag of the Other Patient IDs, so that an occurrence earlier in
  // the dump doesn't count.
  const std::size_t others = dump.find("(0010,1002)");
  ASSERT_NE(others, std::string::npos) << dump;
  EXPECT_NE(dump.find("[PA]", others), std::string::npos) << dump;
  ExpectCountsRight();
}

// The third record differs from the first two in its birth time alone and still joins them. The
// two records without a birth date share their name, but an equal name is not enough, so both
// stay.
TEST_F(MergeTest, BirthTimesDoNotSplitAGroupAndMissingBirthDatesNeverMerge) {
  archive_.Store({Record(1, "PA", "DOE^JANE", "19700101", "101010"),
                  Record(2, "PB", "DOE^JANE", "19700101", "101010"),
                  Record(3, "PC", "DOE^JANE", "19700101", "235959"), Record(4, "PD", "ROE^RICHARD", ""),
                  Record(5, "PE", "ROE^RICHARD", "")});
  auto job = Run();
  EXPECT_EQ(Count("select count(*) from patients where dcm100010 = 'DOE^JANE'"), 1);
  EXPECT_EQ(Count("select count(*) from patients where dcm100010 = 'ROE^RICHARD'"), 2);
  const std::string survivor = Value("select id from patients where dcm100010 = 'DOE^JANE'");
  // All three studies end under the one row that is left, whichever of the three it was.
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(ServerPatOfStudy(StudyOf(n)), survivor);
  ExpectCountsRight();
}

TEST_F(MergeTest, AFailurePartwayKeepsTheIdentifiersOfTheDeletedRecord) {
  archive_.Store({Record(1, "PA", "DOE^JANE", "19700101"), Record(2, "PB", "DOE^JANE", "19700101"),
                  Record(3, "PC", "DOE^JANE", "19700101")});
  const std::string oldest = PatientOf("PA");
  const std::string second = PatientOf("PB");
  const std::string survivor = PatientOf("PC");
  // The ageing fixes the order: PC is the newest and survives, PB comes next, and PA is the
  // oldest. The failure planted in PA therefore comes after PB has been merged.
  archive_.AgeRow("patients", oldest, 3);
  archive_.AgeRow("patients", second, 2);
  // The oldest record's dataset no longer reads.
  std::unique_ptr<TRepDataset> row = archive_.DB().GetDatasetByID("patients", oldest);
  TMemoryStream damaged;
  // The bytes are the header of a Patient's Name element that announces 32767 bytes, followed by
  // just three. The literal is split because D and E are hexadecimal digits and would be taken
  // into the escape before them. The length 11, which is 8 for the header and 3 for the text, is
  // given because the data contains zero bytes.
  const std::string bytes(
      "\x10\x00\x10\x00PN\xff\x7f"
      "DOE",
      11);
  damaged.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  // After the write the stream stands at its end, so it is set back to the first byte before the
  // blob is taken from it.
  damaged.SetPosition(0);
  row->FindItem("dicomdataset")->SetAsBlob(damaged);
  ASSERT_TRUE(archive_.DB().UpdateDataset("patients", *row));
  // The row has been written again since it was first aged, so it is aged once more to remain the
  // oldest of the three.
  archive_.AgeRow("patients", oldest, 3);

  auto job = Run();
  EXPECT_TRUE(Has(job->Message(), "Exception in TMergePatientThread.Execute. Message: ")) << job->Message();
  // The merge of PB was complete before the error: the row is gone, its study has moved, and its
  // ID stands in the survivor's dataset. Had that ID been written only at the end of the whole
  // group, it would be lost here.
  EXPECT_EQ(Count("select count(*) from patients where id = '" + second + "'"), 0);
  EXPECT_EQ(ServerPatOfStudy(StudyOf(2)), survivor);
  // The damaged record stays whole.
  EXPECT_EQ(ServerPatOfStudy(StudyOf(1)), oldest);
  EXPECT_EQ(PatientOf("PA"), oldest);
  const std::string dump = DumpedOtherIds(survivor);
  EXPECT_NE(dump.find("[PB]", dump.find("(0010,1002)")), std::string::npos) << dump;
  ExpectCountsRight();
}

// Tests the gap between moving the studies of a record and deleting it. A study stored for PA in
// that gap must not end under a row that is about to vanish, so the store has to wait and then
// follow the map to the survivor.
TEST_F(MergeTest, AStudyStoredWhileTheKeysAreHeldEndsUnderTheSurvivor) {
  archive_.Store({Record(1, "PA", "DOE^JANE", "19700101"), Record(2, "PB", "DOE^JANE", "19700101")});
  const std::string other = PatientOf("PA");
  const std::string survivor = PatientOf("PB");
  archive_.AgeRow("patients", other, 2);
  // A new study of the record about to go, stored from another thread
  // after the record's studies have moved: it waits for the keys the merge
  // holds, or, were they not held, lands under the record.
  servicestest::WriteObjects(dir_.Path(), {Record(9, "PA", "DOE^JANE", "19700101")});
  // The file is named after the SOP instance UID, which depends on the number 9 alone, so the
  // other arguments can be empty.
  const std::string file = dir_.Path() + Record(9, "", "", "").sop + ".dcm";
  // Declared outside the hook because the thread goes on after the hook has returned: it can
  // finish only when the merge lets go of the keys.
  std::thread store;
  std::atomic<bool> stored{false};
  auto job = Run([&](const std::string&, const std::string&) {
    // A second thread is needed, since storing in the hook itself would make the merge wait for a
    // store that waits for the merge.
    store = std::thread([&] {
      TSaveDicomData save(archive_.DB(), archive_.Storage());
      TFileStream stream(file, TFileMode::OpenRead);
      EXPECT_EQ(save.SaveDicomFileData(stream, "MOD").outcome, TStoreOutcome::kStored);
      stored = true;
    });
    // Held keys keep the store waiting for the whole bound; the bound only
    // gives an unguarded store the time to land.
    testsupport::WaitUntil([&] { return stored.load(); }, std::chrono::milliseconds(500));
  });
  // The join comes before the checks, so the study has been stored by then. It is also required
  // because destroying a thread that has not been joined ends the program.
  store.join();
  // One patient: the late study neither kept the old record alive nor created it anew.
  EXPECT_EQ(Count("select count(*) from patients"), 1);
  EXPECT_EQ(ServerPatOfStudy(StudyOf(9)), survivor);
  ExpectCountsRight();
}

TEST_F(MergeTest, ThePageListsGroupsEscapedAndStartsOneJob) {
  archive_.Store({Record(1, "PA", "<script>X", "19700101"), Record(2, "PB", "<script>X", "19700101")});
  const toolstest::TAnswer intro = Request("/mergedublicatedpatients");
  EXPECT_TRUE(Has(intro.text, "<h1>Merge dublicated Patients</h1>")) << intro.text;
  EXPECT_TRUE(Has(intro.text, "admin/tools/mergedublicatedpatients?a=start&amp;" +
                                  toolstest::TokenParam(session_) + "\">Start Patient Merger</a>"));
  const toolstest::TAnswer list = Request("/mergedublicatedpatients/showalldubicates");
  EXPECT_TRUE(Has(list.text, "&lt;script&gt;X")) << list.text;
  EXPECT_FALSE(Has(list.text, "<script>X"));
  // Both commands are called without parameters. The page must still handle them and not answer
  // with an error.
  for (const char* command : {"askmergepats", "realmergepats"}) {
    const toolstest::TAnswer handled = Request(std::string("/mergedublicatedpatients/") + command);
    EXPECT_TRUE(handled.error.empty()) << command << handled.error;
  }

  // A registered job: "?a=start" shows it and starts nothing.
  TMergeDublicatedPatientsHtmlObject::SetJobFinalWait(60000);
  // The flag holds the job in the middle of a merge, so the page can be asked while the work is
  // surely not finished.
  std::atomic<bool> release{false};
  TMergeDublicatedPatientsHtmlObject::SetJobHeldHook([&](const std::string&, const std::string&) {
    testsupport::WaitUntil([&] { return release.load(); });
  });
  const toolstest::TAnswer start =
      Request("/mergedublicatedpatients", {"a=start", toolstest::TokenParam(session_)});
  EXPECT_TRUE(Has(start.text, "<p><b>Starting ...</b></p>")) << start.text;
  // The hook keeps the job registered, so the lookup finds it. The text to wait for, Merging 2,
  // names the size of the group.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Has(MaintenanceThreadManager().FindByName("mergedublicatedpatients")->Message(), "Merging 2");
  }));
  // A second start while the merge is held must show the running job. The patient name in its
  // message comes from the database and has to be escaped here as well.
  const toolstest::TAnswer again =
      Request("/mergedublicatedpatients", {"a=start", toolstest::TokenParam(session_)});
  EXPECT_TRUE(Has(again.text, "<p><b>Convertion is running.</b></p>")) << again.text;
  EXPECT_TRUE(Has(again.text, "patient name '&lt;script&gt;X'")) << again.text;
  EXPECT_EQ(MaintenanceThreadManager().Count(), 1u);
  // Lets the hook return, so that the merge can go on to its end.
  release = true;
  // The long pause set above keeps the job registered after its last message, so the lookup can
  // still find it.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Has(MaintenanceThreadManager().FindByName("mergedublicatedpatients")->Message(), "Finished");
  }));
  // The job keeps its final status for its pause: shown as finished.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return MaintenanceThreadManager().FindByName("mergedublicatedpatients")->WorkEnded(); }));
  // The final message is set before the work counts as ended, hence the two waits above. Asked
  // earlier, the page could still call the job running.
  const toolstest::TAnswer finished = Request("/mergedublicatedpatients");
  EXPECT_TRUE(Has(finished.text, "<p><b>Merger has finished.</b></p>")) << finished.text;
  EXPECT_TRUE(Has(finished.text, "Progress: <b>100%</b>")) << finished.text;
  EXPECT_FALSE(Has(finished.text, "is running")) << finished.text;
  EXPECT_EQ(Count("select count(*) from patients"), 1);
  // The pause is a setting of the class, so it goes back to zero for the jobs of later tests.
  TMergeDublicatedPatientsHtmlObject::SetJobFinalWait(0);
}

}  // namespace

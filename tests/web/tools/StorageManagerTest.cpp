// The storage manager page over a real database (form checks, the free
// space figure, restart), and the integrity check over a real file store
// with damaged series.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ToolFixture.h"
#include "host/MaintenanceThread.h"
#include "platform/FormatSettings.h"
#include "session/SessionInfo.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/framework/Http.h"
#include "web/tools/IntegrityCheckThread.h"
#include "web/tools/StorageManagerHtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

namespace {

namespace fs = std::filesystem;
using servicestest::TObject;

using TPageAnswer = toolstest::TAnswer;
using toolstest::Request;

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Runs the storage pages against a real database and temporary folders. The members are built in
// the order of their declaration and the session is made from the database, so db_ has to stay
// above session_.
class StorageManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { toolstest::CreateToolRegistries(); }
  static void TearDownTestSuite() { toolstest::DestroyToolRegistries(); }

  StorageManagerTest() : session_(toolstest::AdminSession(db_.DB())) {}
  // The probe is a static setting of the page class and outlives the test that sets it. An empty
  // function drops it, so that a faked disk size does not reach the next test.
  ~StorageManagerTest() override { TStorageManagerHtmlObject::SetDiskSpaceProbe({}); }

  // The name is appended as it is, so callers pass it with its closing slash, as in "prim/", and
  // get back the form in which paths are stored. A folder that already exists is no error.
  std::string Folder(const std::string& name) {
    const std::string path = dir_.Path() + name;
    fs::create_directories(path);
    return path;
  }

  // A save with the token that the page's form carries.
  TPageAnswer Save(std::vector<std::string> params) {
    // The list is taken by value, so adding the token does not alter the caller's case table,
    // which is still read for the failure messages.
    params.push_back(toolstest::TokenParam(session_));
    return Request(db_.DB(), session_, "/storage/insertstorage", params);
  }

  testsupport::TTempDir dir_;
  dbitest::TTestDatabase db_;
  TSessionInfo session_;
};

// The first cases also fix the unit: 1000204886016 bytes read as 1,000 GB only if a GB is 10^9
// bytes; with 2^30 it would be about 931. The share is 12345678901 / 1000204886016 = 1.23%, shown
// as 1%. Sizes of -1 give an empty text and not a share of 100%.
TEST(StorageFreeSpaceTest, FormatsTheShareAndTheSizes) {
  TFormatSettings comma;
  comma.ThousandSeparator = ',';
  TFormatSettings dot;
  dot.ThousandSeparator = '.';
  struct TCase {
    std::int64_t free;
    std::int64_t total;
    const TFormatSettings* format;
    const char* text;
  } cases[] = {
      {12345678901LL, 1000204886016LL, &comma, "1% ( 12 GB / 1,000 GB )"},
      {12345678901LL, 1000204886016LL, &dot, "1% ( 12 GB / 1.000 GB )"},
      // A half goes to the even neighbour: 2.5% is 2, 3.5% is 4.
      {25, 1000, &comma, "2% ( 0 GB / 0 GB )"},
      {35, 1000, &comma, "4% ( 0 GB / 0 GB )"},
      {1999500000000LL, 1999500000000LL, &comma, "100% ( 2,000 GB / 2,000 GB )"},
      {-1, -1, &comma, ""},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TStorageManagerHtmlObject::FreeSpaceText(c.free, c.total, *c.format), c.text) << c.free;
}

// Works in two rounds on one database: first with real disk figures and no primary, then with a
// third, primary row and faked figures.
TEST_F(StorageManagerTest, TheListShowsTheFreeSpaceOfEachVolumeAndWarnsWithoutPrimary) {
  const std::string a = Folder("a/");
  dbitest::AddStoragePathRow(db_.DB(), "0001", a, "readonly", "Old");
  // This path does not exist, so its sizes cannot be read and the row has to show the access error
  // in place of a figure.
  dbitest::AddStoragePathRow(db_.DB(), "0002", "/no/such/folder/", "second", "Gone");
  TPageAnswer list = Request(db_.DB(), session_, "/storage");
  ASSERT_EQ(list.contentType, "text/html") << list.error;
  // The real volume's figures, as df reads them (blocks free to users).
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(a.c_str(), &vfs), 0);
  // f_bavail leaves out the blocks reserved for the superuser, unlike f_bfree, and both counts
  // used here are in units of f_frsize. The casts make the products 64 bits wide even where the
  // fields are narrower.
  const auto freeBytes = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  const auto totalBytes = static_cast<std::int64_t>(vfs.f_blocks) * static_cast<std::int64_t>(vfs.f_frsize);
  // The page read the disk a moment before the test did. Both figures are rounded to whole percent
  // and whole GB, so small writes in between change the text only at a rounding edge.
  EXPECT_TRUE(
      Has(list.text, TStorageManagerHtmlObject::FreeSpaceText(freeBytes, totalBytes, TFormatSettings())))
      << list.text;
  EXPECT_TRUE(Has(list.text, "Storage unaccessable"));
  EXPECT_TRUE(Has(list.text, "No primary storage type found! Archive will not work!"));
  EXPECT_TRUE(Has(list.text, "admin/tools/storage/addstorage\">Add Storage</a>"));

  dbitest::AddStoragePathRow(db_.DB(), "0003", Folder("p/"), "prim", "Main");
  // The fake answers for whatever path it is given, so the folder that does not exist gets figures
  // too.
  TStorageManagerHtmlObject::SetDiskSpaceProbe([](const std::string&, std::int64_t& f, std::int64_t& t) {
    f = 12345678901LL;
    t = 1000204886016LL;
  });
  list = Request(db_.DB(), session_, "/storage");
  EXPECT_FALSE(Has(list.text, "No primary storage type found!"));
  // One figure for each of the three rows, the formerly unreadable one included.
  EXPECT_EQ(toolstest::Count(list.text, "1% ( 12 GB / 1,000 GB )"), 3) << list.text;
}

TEST_F(StorageManagerTest, TheFormChecksThePathTheTypeAndTheOnePrimary) {
  const std::string prim = Folder("prim/");
  const std::string other = Folder("other/");
  dbitest::AddStoragePathRow(db_.DB(), "0001", prim, "prim", "Main");
  // The form's id is this key of the row, not its pathid "0001". The last save needs it to edit
  // the row instead of adding one.
  const std::string primId = db_.QueryValue("select id from filestorpath where pathid = '0001'");
  // Not created, and left without a closing slash. The expected messages show the slash, so the
  // page adds it before it reports the path.
  const std::string missing = dir_.Path() + "missing";
  // Type names have to match in case as well: "Prim" is refused just as an empty value is.
  struct TCase {
    // The path has to stay the second entry, since params[1] labels a failure below.
    std::vector<std::string> params;
    // One of these texts on the page is enough to pass a case, so errors that must appear together
    // are written as one string.
    std::vector<std::string> errors;
  } cases[] = {
      {{"name=N", "path=" + other, "storagetype=prim"},
       {"An entry with storage type of \"prim\" already exists."}},
      {{"name=N", "path=" + missing, "storagetype=off"}, {"Directory \"" + missing + "/\" does not exist."}},
      {{"name=N", "path=" + prim, "storagetype=readonly"}, {"Directory \"" + prim + "\" is already in use."}},
      {{"name=N", "path=" + other, "storagetype=Prim"}, {"No storage type found."}},
      {{"name=N", "path=" + other, "storagetype="}, {"No storage type found."}},
      // Two errors read as one text.
      {{"name=N", "path=" + missing, "storagetype=x"},
       {"Directory \"" + missing + "/\" does not exist.No storage type found."}},
  };
  for (const TCase& c : cases) {
    const TPageAnswer answer = Save(c.params);
    // A redirect is the sign of a save that went through; a refused one answers with a page that
    // carries the message.
    EXPECT_TRUE(answer.redirect.empty()) << c.params[1];
    bool found = false;
    for (const std::string& e : c.errors) found = found || Has(answer.text, e);
    EXPECT_TRUE(found) << c.errors[0] << "\n" << answer.text;
    EXPECT_TRUE(Has(answer.text, "alert alert-danger"));
  }
  // Still the one row added above: none of the refused saves wrote an entry.
  EXPECT_EQ(db_.QueryValue("select count(*) from filestorpath"), "1");
  // Saving the primary itself again passes.
  const TPageAnswer same = Save({"id=" + primId, "name=Main2", "path=" + prim, "storagetype=prim"});
  // With its own id given, the row counts neither as a second primary nor as another user of its
  // folder.
  EXPECT_EQ(same.redirect, "/admin/tools/storage?restart=t") << same.text;
}

TEST_F(StorageManagerTest, ANewFolderGetsItsDelimiterAndAnEditKeepsPathAndPathID) {
  dbitest::AddStoragePathRow(db_.DB(), "0001", Folder("prim/"), "prim", "Main");
  std::string folder = Folder("new/");
  // Takes off the closing slash so that the save has to put it back.
  folder.pop_back();
  const TPageAnswer added = Save({"name=Second", "path=" + folder, "storagetype=second"});
  EXPECT_EQ(added.redirect, "/admin/tools/storage?restart=t") << added.text;
  auto rows = db_.Query("select path, pathid, storagetype, name from filestorpath where name = 'Second'");
  ASSERT_EQ(rows.size(), 1U);
  // The pathid is counted on from the "0001" of the existing row and keeps its four digits.
  EXPECT_EQ(rows[0], (std::vector<std::string>{folder + "/", "0002", "second", "Second"}));
  const std::string id = db_.QueryValue("select id from filestorpath where name = 'Second'");

  // The edit sends the primary's folder, which row 0001 already uses. As the path of a saved entry
  // is kept, this value is not stored and raises no "already in use" error.
  const TPageAnswer edited =
      Save({"id=" + id, "name=Renamed", "path=" + dir_.Path() + "prim/", "storagetype=readonly"});
  EXPECT_EQ(edited.redirect, "/admin/tools/storage?restart=t") << edited.text;
  rows = db_.Query("select path, pathid, storagetype, name from filestorpath where id = '" + id + "'");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0], (std::vector<std::string>{folder + "/", "0002", "readonly", "Renamed"}));

  // The form has to show the stored path, not the one sent with the edit.
  const TPageAnswer form = Request(db_.DB(), session_, "/storage/editstorage", {"id=" + id});
  EXPECT_TRUE(Has(form.text, "Edit Storage Location")) << form.error;
  EXPECT_TRUE(Has(form.text, folder + "/"));
}

TEST_F(StorageManagerTest, RestartRedirectsWithAnEncodedMessageAndCallsTheReload) {
  // The callback counts in place of a real restart. It has to run before Request returns, because
  // the count is read straight afterwards.
  int reloads = 0;
  const TPageAnswer answer = Request(db_.DB(), session_, "/storage/restart",
                                     {toolstest::TokenParam(session_)}, nullptr, [&](THtmlObject*, int mode) {
                                       EXPECT_EQ(mode, 0);
                                       ++reloads;
                                     });
  EXPECT_EQ(answer.redirect, "/admin/tools/storage?message=Performing%20restart...");
  EXPECT_EQ(reloads, 1);
  // The message comes back escaped.
  const TPageAnswer list = Request(db_.DB(), session_, "/storage", {"message=<b>x</b>", "restart=t"});
  // The message comes from the request and is put into the page, so its markup has to arrive as
  // plain characters.
  EXPECT_TRUE(Has(list.text, "<div class=\"alert alert-info\">&lt;b&gt;x&lt;/b&gt;</div>"));
  EXPECT_TRUE(Has(list.text, "admin/tools/storage/restart"));
}

// Three series of ten objects: two files of the first removed, one of the
// second cut to nothing, the folder of the third removed.
class IntegrityCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { toolstest::CreateToolRegistries(); }
  static void TearDownTestSuite() { toolstest::DestroyToolRegistries(); }

  IntegrityCheckTest() : archive_(true) {
    std::vector<TObject> objects;
    for (int s = 1; s <= 3; ++s) {
      for (int i = 1; i <= 10; ++i) {
        TObject o;
        // The UID ends in the series and object numbers, such as 20.2.7 for the seventh object of
        // series 2. The ten objects of a series share one series UID, here ending in 21.2, which
        // is what groups them.
        o.sop = "1.2.826.0.1.3680043.9.20." + std::to_string(s) + "." + std::to_string(i);
        o.series = Series(s);
        o.instanceNumber = i;
        objects.push_back(o);
      }
    }
    archive_.Store(objects);
    // One dated series (2024-01-05): the status names the date of the last
    // dated one.
    auto first = archive_.DB().GetDatasetByID(
        "dicomseries",
        archive_.Database().QueryValue("select id from dicomseries where dcm20000e = '" + Series(1) + "'"));
    // A day count from 1899-12-30: 45292 is 2024-01-01, so 45296 is 2024-01-05.
    first->FindItem("dcm080021")->SetAsDateTime(45296);
    // The date is set in the loaded copy first and reaches the check only through this update.
    EXPECT_TRUE(archive_.DB().UpdateDataset("dicomseries", *first));
    session_ = toolstest::AdminSession(archive_.DB());
  }
  ~IntegrityCheckTest() override {
    // The job is held by the global manager and works on the archive's database and storage. It
    // has to be stopped and waited for here, before the members are destroyed; the next test also
    // registers its job under the same name.
    if (auto job = MaintenanceThreadManager().FindByName(TStorageManagerHtmlObject::kIntegrityJobName)) {
      job->Terminate();
      job->WaitFor();
    }
  }

  static std::string Series(int s) { return "1.2.826.0.1.3680043.9.21." + std::to_string(s); }

  std::vector<std::string> Files(int s) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(archive_.SeriesFolder(Series(s))))
      files.push_back(entry.path().string());
    // Directory order is unspecified; sorting makes the damage hit the same files in each run.
    std::sort(files.begin(), files.end());
    return files;
  }

  // Leaves 13 objects missing: 2 of series 1, 1 of series 2 and all 10 of series 3. The counts
  // expected from the log follow from these numbers.
  void Damage() {
    const std::vector<std::string> first = Files(1);
    ASSERT_EQ(first.size(), 10U);
    fs::remove(first[0]);
    fs::remove(first[1]);
    // The file stays in its folder with no bytes in it, so looking for the name alone would not
    // find this damage.
    fs::resize_file(Files(2)[0], 0);
    fs::remove_all(archive_.SeriesFolder(Series(3)));
  }

  TPageAnswer Page(const std::string& command, const std::vector<std::string>& params = {}) {
    return Request(archive_.DB(), session_, "/storage/" + command, params, &archive_.Storage());
  }

  // The text of the status's "Date of last series", or "<missing>".
  static std::string LastSeriesDate(const std::string& html) {
    const std::string label = "Date of last series: <b>";
    const std::size_t at = html.find(label);
    if (at == std::string::npos) return "<missing>";
    // An empty element gives "" because both positions are then equal, which a test can tell from
    // a page without the label.
    const std::size_t from = at + label.size();
    return html.substr(from, html.find("</b>", from) - from);
  }

  // Null when no job is registered under the name or when it is of another type. The shared
  // pointer keeps the job readable even after the manager lets go of it.
  std::shared_ptr<TIntegrityCheckThread> Job() {
    return std::dynamic_pointer_cast<TIntegrityCheckThread>(
        MaintenanceThreadManager().FindByName(TStorageManagerHtmlObject::kIntegrityJobName));
  }

  servicestest::TStoredArchive archive_;
  TSessionInfo session_;
};

TEST_F(IntegrityCheckTest, FindsEachKindOfDamageAndOffersTheLog) {
  Damage();
  // Without an "a" value the page starts nothing and offers the start link for store 0001.
  const TPageAnswer idle = Page("integritycheck");
  EXPECT_TRUE(Has(idle.text, "WARNING: This tool will cause a serious load on the system!")) << idle.error;
  EXPECT_TRUE(Has(idle.text, "integritycheck?id=0001&amp;a=start")) << idle.text;

  // No id is sent, so no store is filtered out and all three series are checked.
  const TPageAnswer started = Page("integritycheck", {"a=start", toolstest::TokenParam(session_)});
  EXPECT_TRUE(Has(started.text, "<META HTTP-EQUIV=\"refresh\" CONTENT=\"5\" />")) << started.text;
  EXPECT_TRUE(Has(started.text, "Starting ..."));
  std::shared_ptr<TIntegrityCheckThread> job = Job();
  ASSERT_NE(job, nullptr);
  // Polls the flag instead of joining the thread, because the job stays registered after its walk
  // so that its result can be read.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return job->Snapshot().Finished; }));

  // A second start shows the registered job.
  const TPageAnswer status = Page("integritycheck", {"a=start", toolstest::TokenParam(session_)});
  // The same object shows that no second walk took its place.
  EXPECT_EQ(Job(), job);
  EXPECT_TRUE(Has(status.text, "Check has finished.")) << status.text;
  // Counted by series, not by object: 13 objects are damaged, but they belong to 3 series.
  EXPECT_TRUE(Has(status.text, "Failed count: <b>3</b>"));
  EXPECT_TRUE(Has(status.text, "Progress: <b>3/3</b>"));
  // Only the year is looked for, so the test does not depend on the date format.
  EXPECT_NE(LastSeriesDate(status.text).find("2024"), std::string::npos) << status.text;
  EXPECT_TRUE(Has(status.text, "<META HTTP-EQUIV=\"refresh\" CONTENT=\"5\" />"));

  const TPageAnswer log = Page("integritycheckdownload");
  EXPECT_EQ(log.contentType, "application/text");
  EXPECT_TRUE(Has(log.disposition, "attachment")) << log.disposition;
  EXPECT_TRUE(Has(log.disposition, "filename=\"IntegrityCheck.log\""));
  // Series 1 and 2 still have good files and are partial; series 3 has none left and is complete.
  EXPECT_EQ(toolstest::Count(log.text, "Partial - "), 2) << log.text;
  EXPECT_EQ(toolstest::Count(log.text, "Complete - "), 1);
  const std::size_t instances = log.text.find("MISSING INSTANCE:\r\n");
  ASSERT_NE(instances, std::string::npos);
  const std::string missing = log.text.substr(instances);
  // One heading line and one line for each of the 2 + 1 + 10 missing objects. The list runs to the
  // end of the log, so a section added after it would change this count.
  EXPECT_EQ(toolstest::Count(missing, "\r\n"), 1 + 13) << missing;

  // "terminate" ends the kept job quickly.
  const auto before = std::chrono::steady_clock::now();
  const TPageAnswer terminated = Page("integritycheck", {"a=terminate", toolstest::TokenParam(session_)});
  EXPECT_TRUE(Has(terminated.text, "Start Integrity Check"));
  // The page is back at its start form already, but the thread may still be ending; the pointer
  // taken earlier allows waiting for it.
  job->WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

TEST_F(IntegrityCheckTest, AFilterOfAnotherStoreChecksNothingButCountsAll) {
  Damage();
  // The start link in the test above names store 0001 for this archive, so 0002 matches none of
  // its series.
  Page("integritycheck", {"a=start", "id=0002", toolstest::TokenParam(session_)});
  std::shared_ptr<TIntegrityCheckThread> job = Job();
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return job->Snapshot().Finished; }));
  const TIntegrityCheckThread::TSnapshot state = job->Snapshot();
  // The damage is there but goes unseen: the filter passes over a series before it is tested,
  // while the total still counts it.
  EXPECT_EQ(state.TestedCount, 0);
  EXPECT_EQ(state.TotalSeries, 3);
  EXPECT_EQ(state.FailedCount, 0);
  EXPECT_TRUE(state.MissingInstances.empty());
  // No series checked, so no date: shown empty, not as day 0.
  EXPECT_EQ(LastSeriesDate(Page("integritycheck").text), "");
}

TEST_F(IntegrityCheckTest, TerminateEndsAWalkInProgress) {
  // Terminated before its first block: the walk looks at the flag, so it
  // checks nothing instead of every series.
  auto job = std::make_shared<TIntegrityCheckThread>(TStorageManagerHtmlObject::kIntegrityJobName);
  // The job is given addresses, not copies, so the archive has to outlive it; the fixture's
  // destructor sees to that.
  job->SetDB(&archive_.DB());
  job->SetStorage(&archive_.Storage());
  // Once registered, the job is found and stopped by the destructor even if a check below fails.
  ASSERT_TRUE(MaintenanceThreadManager().AddIfAbsent(job));
  // Comes before Start, so the flag is already set when the walk begins and the outcome does not
  // hang on timing.
  job->Terminate();
  job->Start();
  const auto before = std::chrono::steady_clock::now();
  job->WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  // One tested series is tolerated; three would mean that the walk did not look at the flag.
  EXPECT_LE(job->Snapshot().TestedCount, 1);
}

}  // namespace

// The print job's parts in process: tiles rendered from stored files, the
// access check of named instances, and whole jobs against DCMTK's print
// SCP and a scripted one, on a real database and file store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "FollowJob.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/network/DimseStatus.h"
#include "host/Config.h"
#include "host/MaintenanceThread.h"
#include "imaging/FPImage.h"
#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "store/StorageControler.h"
#include "support/NodePeers.h"
#include "support/PrintPeers.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/PartyFixture.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/jobs/PrintDicomJob.h"

namespace {

namespace fs = std::filesystem;
using servicestest::TObject;

// Checks printing at three depths: one rendered tile, the filter that decides which requested
// instances may be read, and complete jobs that talk to a printer process. The fixture stores a
// few small objects, then points the process-wide data folder and access log at its own storage
// until it is destroyed. A whole-job test starts a print SCP, registers its port with AddPrinter,
// fills a job with NewJob and hands it to Run, which returns the closing text once the job's
// thread has ended. The test then compares text, printer output and database rows.
constexpr const char* kStudy1 = "1.2.826.0.1.3680043.9.8.1";
constexpr const char* kStudy2 = "1.2.826.0.1.3680043.9.8.2";
constexpr const char* kSeriesA = "1.2.826.0.1.3680043.9.8.1.1";
constexpr const char* kSeriesC = "1.2.826.0.1.3680043.9.8.2.1";
// The font is optional on the test machine: without it the fixture creates no link, and the tile
// case that needs drawn text is skipped.
constexpr const char* kDroid = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";

// Derives an instance UID from its series, so Sop(kSeriesA, 3) is "1.2.826.0.1.3680043.9.8.1.1.3".
// The constructor stores objects under these UIDs and the tests ask for them the same way.
std::string Sop(const std::string& series, int n) { return series + "." + std::to_string(n); }

/// Patient DOE (series A of 7 objects, 4 x 4 pixels) and patient ROE
/// (series C of one), stored; a data folder whose fonts hold the print font.
class PrintJobTest : public ::testing::Test {
 protected:
  // Both objects are process-wide and must exist before the first fixture is constructed, because
  // the constructor already calls GlobalAccessLog().
  static void SetUpTestSuite() {
    CreateMaintenanceThreadManager();
    CreateGlobalAccessLog();
  }

  PrintJobTest() {
    std::vector<TObject> objects;
    for (int n = 1; n <= 7; ++n) {
      TObject o;
      o.sop = Sop(kSeriesA, n);
      o.study = kStudy1;
      o.series = kSeriesA;
      o.patientId = "PID1";
      o.patientName = "DOE^JOHN";
      o.instanceNumber = n;
      objects.push_back(o);
    }
    // A second patient with a different name lets an access rule on the patient name show one
    // object and hide the others.
    TObject roe;
    roe.sop = Sop(kSeriesC, 1);
    roe.study = kStudy2;
    roe.series = kSeriesC;
    roe.patientId = "PID2";
    roe.patientName = "ROE^RICHARD";
    objects.push_back(roe);
    archive_.Store(objects);
    // Rows the jobs log now land in this archive, where AccessRows counts them. The pointer is
    // global, so the destructor has to clear it before archive_ goes away.
    GlobalAccessLog().SetDBInterface(&archive_.DB());
    fs::create_directories(data_.Path() + "fonts");
    if (fs::exists(kDroid)) fs::create_symlink(kDroid, data_.Path() + "fonts/DroidSans.ttf");
    // The old folder must be read before SetDataDir overwrites it, or the destructor would restore
    // the temporary one.
    previousDataDir_ = Settings().GetDataDir();
    Settings().SetDataDir(data_.Path());
  }

  // The body runs before the members are destroyed, so the global settings and log let go of data_
  // and archive_ while both still exist.
  ~PrintJobTest() override {
    Settings().SetDataDir(previousDataDir_);
    GlobalAccessLog().SetDBInterface(nullptr);
  }

  // Joins the series folder and the instance's file name into the path that OpenFile of the
  // archive's storage takes.
  std::string URL(const std::string& sop) {
    return archive_.Database().QueryValue(
        "select se.urlpath||i.filename from dicomseries se join dicominstan i on i.dcm20000E = se.dcm20000E "
        "where i.dcm080018 = '" +
        sop + "'");
  }

  // A printer row; answers its ID.
  std::string AddPrinter(const std::string& login, int port, int authType = 0, bool tls = false) {
    // The login doubles as the AE title the job calls, which is why the tests find it again in the
    // connection error and in the SCP's association line.
    return dbitest::AddNode(archive_.DB(), login, "DicomPrinter", port, authType, tls);
  }

  // A job filled as the REST object fills it, not yet started.
  std::shared_ptr<TPrintDicomThread> NewJob(const std::string& printer, const std::vector<std::string>& items,
                                            int rows, int columns, const std::vector<std::string>& rules = {},
                                            bool fullRead = true) {
    TSessionInfo session;
    session.UserID = "0000000000000000000000000000000000000088";
    // Visibility has two independent sources, this right and the rules below. A job with neither
    // may see no instance at all.
    if (fullRead) session.Rights.push_back("pacs_fullread");
    session.PacsAccessRules = rules;
    // The counter keeps job names apart within one test. FailureStatusesOfThePrinter also builds
    // its printer names from it.
    auto job = std::make_shared<TPrintDicomThread>("print-" + std::to_string(++jobs_));
    job->SetSession(session);
    job->SetDatabase(&archive_.DB());
    job->SetStorageController(&archive_.Storage());
    job->SetCallingAETitle("ARCHIVE");
    job->SetReceiverID(printer);
    job->SetFilmOrientation("PORTRAIT");
    job->SetFilmRows(rows);
    job->SetFilmColumns(columns);
    // Items go in unfiltered and in order, unknown UIDs included. The order decides which cell and
    // page an image gets.
    for (const auto& uid : items) job->AddItem(uid);
    return job;
  }

  // Starts the job and follows it to its final text; the hold is cut short.
  // `seen` receives every distinct progress figure observed on the way.
  std::string Run(const std::shared_ptr<TPrintDicomThread>& job, std::vector<int>* seen = nullptr) {
    // The text is taken before Terminate, so it is the job's own result. WaitFor then ends the
    // thread before the caller looks at the database or lets the archive go.
    const std::string message = pacstest::FollowJob(*job, seen);
    job->Terminate();
    job->WaitFor();
    return message;
  }

  // Print rows carry the printer's ID as their user, so the value to pass is what AddPrinter
  // returned, not the session's UserID.
  int AccessRows(const std::string& userId) {
    return archive_.Count("select count(*) from accesslist where userid = '" + userId +
                          "' and module = 'dicom' and submodule = 'webprint' and accesstype = 3");
  }

  // Gives the first `count` UIDs of series A. Seven are stored; a larger count would add unknown
  // ones.
  std::vector<std::string> SeriesA(int count) {
    std::vector<std::string> uids;
    for (int n = 1; n <= count; ++n) uids.push_back(Sop(kSeriesA, n));
    return uids;
  }

  // Declared first and therefore destroyed last, after the data folder.
  servicestest::TStoredArchive archive_;
  testsupport::TTempDir data_;
  std::string previousDataDir_;
  int jobs_ = 0;
};

// ---------------------------------------------------------------------------
// Tiles

TEST_F(PrintJobTest, TilesKeepTheImageSizeAndGrowByTheTextBands) {
  TSessionInfo session;
  // One configured line, holding the tag of the patient name (0010,0010), gives the text band
  // something to draw. The silent session has no such line, so its tile must keep its height.
  session.Settings.SetValue("viewer.anno.common.pos.tl.0", "00100010");
  TSessionInfo silent;
  struct {
    const char* name;
    const TSessionInfo* session;
    TPrintAnnotationPosition position;
    bool taller;
  } cases[] = {
      {"none", &session, papNone, false},
      {"in the image", &session, papInImage, false},
      {"off the image", &session, papOffImage, true},
      {"off the image, no lines configured", &silent, papOffImage, false},
      {"off the image, no session", nullptr, papOffImage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text needs the linked font, so growth can't be expected without it. The other cases still
    // run.
    if (c.taller && !fs::exists(kDroid)) continue;
    // Opened anew for each case, so none depends on where the previous rendering left the stream.
    std::unique_ptr<TStream> file = archive_.Storage().OpenFile(URL(Sop(kSeriesA, 1)));
    ASSERT_TRUE(file);
    std::unique_ptr<TFPCustomImage> tile = RenderPrintTile(*file, c.session, c.position);
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->Width(), 4);
    if (c.taller) {
      EXPECT_GT(tile->Height(), 4);
    } else {
      EXPECT_EQ(tile->Height(), 4);
    }
  }
  // A file without pixels yields no tile.
  TMemoryStream noPixels;
  {
    std::unique_ptr<TStream> file = archive_.Storage().OpenFile(URL(Sop(kSeriesA, 1)));
    TFileDicomDataset dataset;
    dataset.LoadFileFromStream(*file);
    // Removes the pixel data (7FE0,0010) and leaves the rest, patient name included. The null
    // result below thus shows that text alone doesn't make a tile.
    dataset.RemoveElement(dataset.FindElement(0x7FE00010));
    dataset.SaveFileToStream(noPixels);
    // Rewound so that rendering starts at the file's first byte and not behind the data just
    // written.
    noPixels.SetPosition(0);
  }
  EXPECT_EQ(RenderPrintTile(noPixels, &session, papOffImage), nullptr);
}

// ---------------------------------------------------------------------------
// The access check of named instances

TEST_F(PrintJobTest, VisibleInstancesUnderTheRules) {
  const std::string a1 = Sop(kSeriesA, 1), a2 = Sop(kSeriesA, 2), c1 = Sop(kSeriesC, 1);
  // A rule is a piece of SQL over the alias p, which the look-up's statement has to provide. This
  // one matches ROE^RICHARD and not DOE^JOHN.
  const std::vector<std::string> onlyRoe = {"p.dcm100010 like 'ROE%'"};
  // More UIDs than one statement may carry: the look-up goes in parts, and
  // the known ones stand in different parts.
  std::vector<std::string> many;
  // With parts of 1000 cut in input order, index 10 falls in the first, 1500 in the second and
  // 2499 in the last, short one. Losing any part would lose a known UID.
  for (int i = 0; i < 2500; ++i) many.push_back("1.2.3.4." + std::to_string(i));
  many[10] = a1;
  many[1500] = c1;
  many[2499] = a2;
  using TSet = std::unordered_set<std::string>;
  // The result is a set: a UID named twice appears once and an unknown one is left out. Wildcards
  // and quotes count as plain characters, so neither widens the match.
  struct {
    const char* name;
    std::vector<std::string> uids;
    std::vector<std::string> rules;
    bool fullRead;
    TSet expected;
  } cases[] = {
      {"full read: every known one", {a1, "1.2.3", c1, a1}, {}, true, {a1, c1}},
      {"the rules hide DOE", {a1, c1}, onlyRoe, false, {c1}},
      {"neither rule nor full read", {a1, c1}, {}, false, {}},
      {"a pattern is no key", {"*", "1.2.826*"}, {}, true, {}},
      {"a bound UID, not SQL", {"x' or '1'='1"}, {}, true, {}},
      {"in parts of at most 1000", many, {}, true, {a1, c1, a2}},
      {"in parts, under the rules", many, onlyRoe, false, {c1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VisibleInstanceUIDs(archive_.DB(), c.uids, c.rules, c.fullRead), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Whole jobs

// The line dcmdump gives for one attribute of a stored hardcopy image.
std::string DumpLine(const std::string& file, const std::string& tag) {
  return testsupport::Shell("dcmdump -q +P " + tag + " '" + file + "'").output;
}

TEST_F(PrintJobTest, PagesOfTheJobOnDcmprscp) {
  testsupport::TDcmPrintScp scp(archive_.Folder());
  ASSERT_TRUE(scp.Started()) << scp.Output();
  const std::string printer = AddPrinter(scp.AETitle(), scp.Port());
  // Belongs to no stored object, so it stands for an item that can't be loaded.
  const std::string unknown = "1.2.826.0.1.3680043.9.8.99.1";
  const std::string a1 = Sop(kSeriesA, 1), a3 = Sop(kSeriesA, 3), c1 = Sop(kSeriesC, 1);
  const std::vector<std::string> onlyRoe = {"p.dcm100010 like 'ROE%'"};
  // Items fill rows * columns cells per page: 7 on 2 x 2 need two pages. In the gap case a1 and an
  // empty cell make page one and a3 goes to page two; closing the gap would give a single page.
  // The page figures fit 99 * index / pages rounded down, with the index from 0: 0 and 49 for two
  // pages, 0, 33 and 66 for three. A skipped page leaves its figure out.
  struct {
    const char* name;
    std::vector<std::string> items;
    int rows, columns;
    std::vector<std::string> rules;
    bool fullRead;
    std::string finalText;
    std::size_t pages;
    std::vector<int> progress;  // every figure, in order (a poll may miss some)
  } cases[] = {
      {"7 on 2 x 2: two pages",
       SeriesA(7),
       2,
       2,
       {},
       true,
       "Successfully printed dicom data.",
       2,
       {0, 1, 0, 49, 100}},
      {"a gap keeps its cell",
       {a1, unknown, a3},
       1,
       2,
       {},
       true,
       "Successfully printed dicom data.",
       2,
       {0, 1, 0, 49, 100}},
      {"the first item missing",
       {unknown, a1, a3},
       1,
       1,
       {},
       true,
       "Successfully printed dicom data.",
       2,
       {0, 1, 33, 66, 100}},
      {"a page without a tile is skipped",
       {a1, unknown, a3},
       1,
       1,
       {},
       true,
       "Successfully printed dicom data.",
       2,
       {0, 1, 0, 66, 100}},
      {"hidden by the rules: no tile",
       {a1, c1},
       1,
       1,
       onlyRoe,
       false,
       "Successfully printed dicom data.",
       1,
       {0, 1, 49, 100}},
      {"nothing to load",
       {unknown, "1.2.3"},
       1,
       1,
       {},
       true,
       "Failed to load any image to print.",
       0,
       {0, 1, 100}},
  };
  // The SCP is shared by the cases and keeps its earlier images, so the expected number adds up
  // from case to case.
  std::size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> seen;
    EXPECT_EQ(Run(NewJob(printer, c.items, c.rows, c.columns, c.rules, c.fullRead), &seen), c.finalText);
    stored += c.pages;
    // Polled, since the SCP is another process and its files may show up after the job has
    // reported its end.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return scp.StoredImages().size() == stored; }))
        << scp.StoredImages().size() << "\n"
        << scp.Output();
    // Walks both lists forwards: seen figures must occur in the expected order, but may be
    // missing. Seeing 0, 1, 49, 100 passes against 0, 1, 0, 49, 100; an unlisted figure runs `at`
    // to the end and fails.
    std::size_t at = 0;
    for (int figure : seen) {
      while (at < c.progress.size() && c.progress[at] != figure) ++at;
      EXPECT_LT(at, c.progress.size()) << "unexpected progress " << figure;
    }
  }
  // One film per page, of the size the layout asks for: 2 x 2 and 1 x 2
  // tiles of 4 x 4 with border and gaps, 1 x 1 without; 12 bits in 16.
  std::map<std::string, int> sizes;
  for (const std::string& image : scp.StoredImages()) {
    const std::string rows = DumpLine(image, "0028,0010"), columns = DumpLine(image, "0028,0011");
    // The tag and a blank, as in "(0028,0010) ", take 12 characters. "US " fills 12 to 14, so the
    // search for the blank after the number starts at 15, and the key reads like "US 14xUS 23".
    ++sizes[rows.substr(12, rows.find(' ', 15) - 12) + "x" + columns.substr(12, columns.find(' ', 15) - 12)];
    EXPECT_NE(DumpLine(image, "0028,0101").find("US 12 "), std::string::npos);
  }
  // One tile of 4 gives 14 with 10 for the borders; two give 23, which adds 4 for the tile and 5
  // for the gap. The five 1 x 1 films come from the last printing cases: 2 + 2 + 1.
  EXPECT_EQ(sizes, (std::map<std::string, int>{{"US 23xUS 23", 2}, {"US 14xUS 23", 2}, {"US 4xUS 4", 5}}));
  EXPECT_EQ(AccessRows(printer), 2) << "one row per printer and series (A and C)";
}

// Two items on 1 x 1 make two pages, so a request list that holds one pass shows that the job
// stopped after the failed page. A session that was opened is deleted even then; one that was
// refused has nothing to delete.
TEST_F(PrintJobTest, FailureStatusesOfThePrinter) {
  testsupport::EnsureNodePeers();
  struct {
    const char* name;
    std::map<std::string, std::string> statuses;
    std::uint16_t code;
    std::vector<std::string> kinds;
  } cases[] = {
      {"print refused", {{"action", "C602"}}, 0xC602, {"get", "session", "box", "set", "action", "delete"}},
      {"no session", {{"session", "0106"}}, 0x0106, {"get", "session"}},
      // A refused image box is not printed; the session still goes.
      {"image box refused", {{"set", "C603"}}, 0xC603, {"get", "session", "box", "set", "delete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TScriptedPrintScp::TOptions options;
    options.Statuses = c.statuses;
    testsupport::TScriptedPrintScp scp(archive_.Folder(), options);
    ASSERT_TRUE(scp.Started()) << scp.Output();
    // Read before NewJob raises the counter, so the names run FAIL0, FAIL1, FAIL2 and each case
    // has its own printer row.
    const std::string printer = AddPrinter(std::string("FAIL") + std::to_string(jobs_), scp.Port());
    const std::string text = Run(NewJob(printer, SeriesA(2), 1, 1));
    // rfind with position 0 tests for a prefix. The receiver's further description is left
    // unchecked up to the status text.
    EXPECT_EQ(text.rfind("Unable to connect or print data. Receiver: \"Loginname: ", 0), 0u) << text;
    const std::string status(DimseStatusText(DimseStatusFromCode(c.code)));
    EXPECT_NE(text.find("\". Status message: " + status + "."), std::string::npos) << text;
    EXPECT_EQ(scp.RequestKinds(), c.kinds) << "the second page is not printed";
  }
}

TEST_F(PrintJobTest, IdentityAndTLSOfThePrinterRow) {
  testsupport::EnsureNodePeers();
  const testsupport::TScriptedPrintScp::TOptions plainOptions;
  testsupport::TScriptedPrintScp scp(archive_.Folder(), plainOptions);
  ASSERT_TRUE(scp.Started()) << scp.Output();
  // TLS asked for, a plain printer: no association, nothing in the clear.
  const std::string tls = AddPrinter("TLSPRN", scp.Port(), 2, true);
  EXPECT_EQ(Run(NewJob(tls, SeriesA(1), 1, 1)),
            "Failed to connect to printer. AETitle: TLSPRN, IP Address: 127.0.0.1, Port: " +
                std::to_string(scp.Port()) + ".");
  // These checks must come before the plain job below, which uses the same SCP and would fill its
  // list of requests.
  EXPECT_EQ(scp.Output().find("TLSPRN"), std::string::npos) << scp.Output();
  EXPECT_TRUE(scp.RequestKinds().empty());
  // Without TLS the stored digest stays home: the user name alone goes.
  const std::string plain = AddPrinter("PLAINPRN", scp.Port(), 2, false);
  EXPECT_EQ(Run(NewJob(plain, SeriesA(1), 1, 1)), "Successfully printed dicom data.");
  // The SCP's output arrives from another process, so the line has to be awaited before it is
  // compared.
  ASSERT_TRUE(scp.WaitForOutput("ASSOCIATION"));
  // The line reads calling title, called title, identity type and user name. Type 1 is a user name
  // without a passcode, although the printer row asks for 2.
  EXPECT_NE(scp.Output().find("ASSOCIATION ARCHIVE PLAINPRN 1 PLAINPRN"), std::string::npos) << scp.Output();
}

}  // namespace

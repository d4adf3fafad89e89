// Deleting, moving and editing studies and series from the PACS page, on a
// real database and file store filled through the storing path.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/SaveDicomData.h"
#include "db/AccessLog.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "store/DiskFileStore.h"
#include "support/DicomValidator.h"
#include "support/RequireTool.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/SchemaFixture.h"
#include "support/db/ScriptedObjects.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/pacs/PacsLinks.h"

namespace {

namespace fs = std::filesystem;

/// One object of the fixture writer (tests/server/pacs_fixtures.py).
struct TSpec {
  std::string sop, study, series, name, id;
  // The tests lean on these defaults: "Head" and "Axial" come back as oldstudydesc and
  // oldseriesdesc, in result messages and in row checks, so changing one here means changing the
  // expectations too.
  std::string studyDesc = "Head", seriesDesc = "Axial", charset = {}, accession = "ACC1";
};

/// A disk store that refuses to move one folder into DELETE.
class TFailingStore : public TDiskFileStore {
 public:
  // The check for an empty FailingFolder has to come first: find("") matches at position 0 of any
  // string, so without it a store with no folder set would refuse every delete.
  bool DeleteFile(const std::string& url) override {
    if (!FailingFolder.empty() && url.find(FailingFolder) != std::string::npos) return false;
    return TDiskFileStore::DeleteFile(url);
  }
  // Matched as a substring of the URL handed to DeleteFile, which refuses all files below that
  // folder. Empty means that nothing is refused.
  std::string FailingFolder;
};

// What is kept of one page run. RunAs copies it out because the page object and its answer end
// with that call.
struct TResult {
  int code = 0;
  std::string text;
  std::string redirect;
  THttpStatus status = htOK;
  std::string error;
};

/// The PACS page of an administrator over a stored archive.
class PacsChangeTest : public ::testing::Test {
 protected:
  // TEST_F builds its fixture through a constructor without arguments, so the plain case delegates
  // to the one below with the primary path alone.
  PacsChangeTest() : PacsChangeTest(false) {}
  // With a secondary storage path beside the primary one.
  explicit PacsChangeTest(bool withSecondary) : archive_(withSecondary) {
    // The access log is a global, so it must exist before it can be given the archive's database.
    // The session then gets fixed IDs, from which Token() derives its value. Rights are assigned
    // after LoadUserSettings, so that the list here stands whatever the loading put into the
    // session.
    CreateGlobalAccessLog();
    GlobalAccessLog().SetDBInterface(&archive_.DB());
    session_.UserID = "0000000000000000000000000000000000000077";
    session_.SessionID = "00000000000000000000000000000000000000AA";
    session_.IPAddress = "127.0.0.9";
    LoadUserSettings(archive_.DB(), session_);
    session_.Rights = {"web_access", "pacs_fullread", "web_pacsadmin"};
  }
  ~PacsChangeTest() override {
    // Undoes the constructor in reverse. The destructor body runs before the members are
    // destroyed, so the log lets go of the database pointer while archive_ is still alive.
    GlobalAccessLog().SetDBInterface(nullptr);
    DestroyGlobalAccessLog();
  }

  // Builds a JSON array for the fixture writer and, in the same order, the list of names to store:
  // the JSON names the file "1.9.1.1.1.dcm", the list holds "1.9.1.1.1". A comma is written once
  // the text is longer than its opening bracket. The values go in as they are, so a spec must not
  // hold a quote or a backslash.
  void Store(const std::vector<TSpec>& specs) {
    std::string json = "[";
    for (const TSpec& s : specs) {
      if (json.size() > 1) json += ",";
      json += "{\"file\":\"" + s.sop + ".dcm\",\"sop\":\"" + s.sop + "\",\"study\":\"" + s.study +
              "\",\"series\":\"" + s.series + "\",\"name\":\"" + s.name + "\",\"id\":\"" + s.id +
              "\",\"studydesc\":\"" + s.studyDesc + "\",\"seriesdesc\":\"" + s.seriesDesc +
              "\",\"charset\":\"" + s.charset + "\",\"accession\":\"" + s.accession + "\"}";
    }
    json += "]";
    std::vector<std::string> files;
    for (const TSpec& s : specs) files.push_back(s.sop);
    servicestest::StoreScriptedObjects(archive_, VR_PACS_FIXTURES, json, files);
  }

  // Patient X (DOE^JOHN): study 1.9.1 with series 1.9.1.1 and 1.9.1.2 of
  // three objects each; patient Y (ROE^JANE): study 1.9.2 with series
  // 1.9.2.1 of three objects.
  void StoreTwoPatients(const std::string& charset = "") {
    // Gives nine instances in all: two series of three for PX and one series of three for PY,
    // which is where the 9 in later counts comes from. SOP instance UIDs are the series UID plus a
    // running number, for example 1.9.1.2.3, and the stored file names follow from them.
    std::vector<TSpec> specs;
    for (const char* series : {"1.9.1.1", "1.9.1.2"})
      for (int k = 1; k <= 3; ++k)
        specs.push_back({std::string(series) + "." + std::to_string(k), "1.9.1", series, "DOE^JOHN", "PX",
                         "Head", "Axial", charset});
    // The charset argument reaches only the objects of PX; those of PY keep the default of the
    // spec. Their study description is "Knee", so a change that strays into the wrong study shows.
    for (int k = 1; k <= 3; ++k)
      specs.push_back({"1.9.2.1." + std::to_string(k), "1.9.2", "1.9.2.1", "ROE^JANE", "PY", "Knee"});
    Store(specs);
  }

  // Turns the patient ID of the DICOM objects, such as "PX", into the ID of the patient's row. The
  // page's SERVERPATID, sourceserverpatid and destserverpatid parameters take the row ID, not the
  // DICOM one. It asks the database directly, so access rules of the session play no part.
  std::string PatientOf(const std::string& patientId) {
    return Query("select id from patients where dcm100020 = '" + patientId + "'");
  }

  std::string Query(const std::string& sql) { return archive_.Database().QueryValue(sql); }
  int Count(const std::string& sql) { return archive_.Count(sql); }
  int Instances(const std::string& series) {
    return Count("select count(*) from dicominstan where dcm20000e = '" + series + "'");
  }
  int SeriesRows(const std::string& study) {
    return Count("select count(*) from dicomseries where dcm20000d = '" + study + "'");
  }
  int StudyRows(const std::string& study) {
    return Count("select count(*) from study where dcm20000d = '" + study + "'");
  }
  // Files below the DELETE folder of the primary storage path.
  int DeletedFiles() {
    // While nothing has been deleted the folder may not exist, and a recursive_directory_iterator
    // would throw on it, hence the early 0. The count is cumulative within a test: deleting two
    // series of three files one after the other gives 3 and then 6.
    const std::string root = archive_.Primary() + "DELETE";
    if (!fs::exists(root)) return 0;
    int n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file()) ++n;
    return n;
  }
  // The same value the page expects for session_. It depends on the session ID alone, so a copy of
  // the session with the same ID can use it too.
  std::string Token() const { return SessionConfirmToken(session_.SessionID); }

  TResult Run(const std::string& command, const std::vector<std::string>& params) {
    return RunAs(session_, command, params);
  }
  // Each call builds a new page, so nothing passes from one command to the next except through the
  // database, the file store and the session. requestParams is declared before the page that
  // points to it and therefore outlives it. In the returned code the tests read 1 as a command
  // that answered, 2 as a command that does not exist for this session and 3 as an error with its
  // text in error.
  TResult RunAs(TSessionInfo& session, const std::string& command, const std::vector<std::string>& params) {
    TRequestParams requestParams;
    for (const std::string& p : params) requestParams.Add(p);
    TPacsHtmlObject page(nullptr);
    page.OwnRequest().DB = &archive_.DB();
    page.OwnRequest().StorageControler = &archive_.Storage();
    page.SetSession(&session);
    page.OwnRequest().Params = &requestParams;
    page.SetTargetObject(&page);
    page.Command = command;
    if (pageRows_ > 0) page.ListPageRows = pageRows_;
    TResult result;
    result.code = page.CallFunctionAndSetResultType(command);
    result.text = page.Answer().Text;
    // Only an answer of kind 2 yields a redirect. For others the field stays empty, so comparing
    // it with "" proves that no result redirect was sent.
    result.redirect = page.Answer().Kind == 2 ? page.Answer().RedirectURL : std::string();
    result.status = page.Answer().Status;
    result.error = page.Answer().ErrorMessage;
    return result;
  }

  // The message of a result redirect.
  static std::string Message(const TResult& r) {
    // Takes everything after "&message=", whose length is the 9 added below, up to the end of the
    // URL, so the message has to be its last parameter. A redirect without one gives "<no
    // message>", which makes a failing comparison readable instead of throwing from substr.
    const std::size_t at = r.redirect.find("&message=");
    return at == std::string::npos ? "<no message>" : PercentDecode(r.redirect.substr(at + 9));
  }

  // What an edit of study 1.9.1 may change: its rows, and its files (by
  // digest) with the row's size and digest of each.
  std::vector<std::string> EditedState() {
    // Flattens everything into one vector so that two snapshots compare with a single ==. The
    // series and instance queries are ordered, as otherwise equal states could come back in
    // different order. For the study of StoreTwoPatients that is 6 study values, 2 x 3 series
    // values and 6 x 4 instance values, 36 in all.
    std::vector<std::string> state;
    for (const auto& row : archive_.Database().Query(
             "select dcm081030, dcm200010, dcm080050, dcm080020, dcm080030, dcm080090 from study where "
             "dcm20000d = '1.9.1'"))
      state.insert(state.end(), row.begin(), row.end());
    for (const auto& row : archive_.Database().Query(
             "select dcm20000e, dcm08103e, dcm180015 from dicomseries where dcm20000d = '1.9.1' order by "
             "dcm20000e"))
      state.insert(state.end(), row.begin(), row.end());
    for (const auto& row : archive_.Database().Query(
             "select se.urlpath || i.filename, i.filesize, i.filehash from dicominstan i join dicomseries se "
             "on se.dcm20000e = i.dcm20000e where se.dcm20000d = '1.9.1' order by i.dcm080018")) {
      state.insert(state.end(), row.begin(), row.end());
      // The digest is computed from the file on disk, beside the filehash the row claims. A file
      // rewritten without its row, or a row changed without its file, therefore both make the
      // snapshot differ.
      TFileStream file(archive_.Storage().GetLocalFileName(row[0]), TFileMode::OpenRead);
      state.push_back(GetStreamSHA256(file));
    }
    return state;
  }

  servicestest::TStoredArchive archive_;
  TSessionInfo session_;
  int pageRows_ = 0;  // rows per listing page; 0: the page's own
};

// ---------------------------------------------------------------------------
// Deleting

TEST_F(PacsChangeTest, DeleteBySeriesStudyAndPatient) {
  // The blocks below share one archive and run in this order. Each starts from what the one before
  // it left, so the DELETE counts and the final empty instance table hold only if none is moved or
  // left out.
  StoreTwoPatients();
  const std::string x = PatientOf("PX");
  const std::string y = PatientOf("PY");
  {
    SCOPED_TRACE("one of two series: the study stays");
    const std::string folder = archive_.SeriesFolder("1.9.1.1");
    // The back URL is sent encoded, as a%3Db, and appears decoded in the redirect as /pacs?a=b.
    // The message is appended behind it.
    TResult r =
        Run("realdelete", {"seruid=1.9.1.1", "PatIDForAccessLog=" + x, "backurl=a%3Db", "token=" + Token()});
    EXPECT_EQ(r.code, 1) << r.error;
    // rfind with start position 0 can match only at the beginning, so this is a test for the
    // prefix.
    EXPECT_EQ(r.redirect.rfind("/pacs?a=b&message=", 0), 0u) << r.redirect;
    EXPECT_EQ(Message(r), "Series \"1.9.1.1\" successfully deleted.");
    EXPECT_EQ(Instances("1.9.1.1"), 0);
    EXPECT_EQ(SeriesRows("1.9.1"), 1);
    EXPECT_EQ(StudyRows("1.9.1"), 1);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(DeletedFiles(), 3);
    // One delete entry (accesstype 2) is written for the series, not one for each of its three
    // files, and it carries the patient passed as PatIDForAccessLog.
    EXPECT_EQ(Count("select count(*) from accesslist where dcm20000e = '1.9.1.1' and accesstype = 2 and "
                    "serverpatid = '" +
                    x + "'"),
              1);
  }
  {
    SCOPED_TRACE("the last series takes the study row along");
    // Sent without a back URL and without PatIDForAccessLog: the delete itself depends on neither.
    TResult r = Run("realdelete", {"seruid=1.9.1.2", "token=" + Token()});
    EXPECT_EQ(Message(r), "Series \"1.9.1.2\" successfully deleted.");
    EXPECT_EQ(StudyRows("1.9.1"), 0);
    EXPECT_EQ(DeletedFiles(), 6);
  }
  {
    SCOPED_TRACE("a study with both keys: the study goes");
    Store({{"1.9.3.1.1", "1.9.3", "1.9.3.1", "ROE^JANE", "PY"},
           {"1.9.3.2.1", "1.9.3", "1.9.3.2", "ROE^JANE", "PY"}});
    TResult r = Run("realdelete", {"studuid=1.9.3", "seruid=1.9.3.1", "token=" + Token()});
    EXPECT_EQ(Message(r), "Study \"1.9.3\" successfully deleted.");
    EXPECT_EQ(SeriesRows("1.9.3"), 0);
    EXPECT_EQ(StudyRows("1.9.3"), 0);
  }
  {
    SCOPED_TRACE("a patient: its studies go, its row stays");
    // PY has only study 1.9.2 left at this point, as 1.9.3 went in the block before. With PX's
    // study gone as well, the instance table must be empty afterwards. The message shows the name
    // ROE^JANE with the given name first.
    TResult r = Run("realdelete", {"SERVERPATID=" + y, "token=" + Token()});
    EXPECT_EQ(Message(r), "All studies for patient JANE ROE successfully deleted.");
    EXPECT_EQ(Count("select count(*) from study where serverpatid = '" + y + "'"), 0);
    EXPECT_EQ(Count("select count(*) from patients where id = '" + y + "'"), 1);
    EXPECT_EQ(Count("select count(*) from dicominstan"), 0);
  }
  {
    SCOPED_TRACE("a series without row: the dispatcher's error");
    // Unlike a delete that is tried and fails, which redirects with a message, a series UID that
    // has no row ends as error code 3, and the error names the UID.
    TResult r = Run("realdelete", {"seruid=1.9.404", "token=" + Token()});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.error.find("1.9.404"), std::string::npos) << r.error;
  }
}

// Sets up leftovers of moves between two storage paths: files that lie on a path their series row
// does not name. CopyToOtherPath creates them, LiveFiles shows what is left on each path after a
// command.
class PacsDeleteWithSecondaryTest : public PacsChangeTest {
 protected:
  PacsDeleteWithSecondaryTest() : PacsChangeTest(true) {}

  // The series' folder URL on the other storage path.
  std::string OtherURL(const std::string& series) {
    // Swaps the path ID inside the URL. Both "{P:0001}" and "{P:0002}" are 8 characters long,
    // which is the length replaced, so the rest of the URL stays as it is. The result depends on
    // the row at the time of the call: once a row names the secondary path, this returns the
    // primary one. A URL without "{P:" makes replace throw std::out_of_range.
    std::string url = Query("select urlpath from dicomseries where dcm20000e = '" + series + "'");
    const bool primary = url.find("{P:0001}") != std::string::npos;
    return url.replace(url.find("{P:"), 8, primary ? "{P:0002}" : "{P:0001}");
  }
  // Copies the series' first `count` files to its folder on the other path.
  void CopyToOtherPath(const std::string& series, int count) {
    // Relies on the file names StoreTwoPatients produces, such as 1.9.1.1.2.dcm. It copies files
    // and writes no row, so the database goes on naming the old path. The ASSERT leaves only this
    // helper; the calling test runs on and notices through its own count of files.
    const std::string url = Query("select urlpath from dicomseries where dcm20000e = '" + series + "'");
    for (int k = 1; k <= count; ++k) {
      const std::string name = series + "." + std::to_string(k) + ".dcm";
      ASSERT_TRUE(archive_.Storage().CopyFile(url + name, OtherURL(series) + name)) << name;
    }
  }
  // The object files below a storage path, outside its DELETE folder.
  static std::vector<std::string> LiveFiles(const std::string& root) {
    // Paths are made relative to the root before the prefix test, so only a DELETE folder directly
    // below the storage path is left out, wherever the root itself lies.
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string relative = fs::relative(entry.path(), root).string();
      if (entry.is_regular_file() && entry.path().extension() == ".dcm" && relative.rfind("DELETE", 0) != 0)
        files.push_back(relative);
    }
    return files;
  }
};

TEST_F(PacsDeleteWithSecondaryTest, AStudyDeletedTakesWhatMovesLeftOnTheOtherPath) {
  StoreTwoPatients();
  // 1.9.1.1: a move to the secondary path killed after two of its three
  // files. 1.9.1.2: moved, its old folder left behind on the primary path.
  CopyToOtherPath("1.9.1.1", 2);
  CopyToOtherPath("1.9.1.2", 3);
  std::unique_ptr<TRepDataset> row = archive_.DB().SelectFirstByField("dicomseries", "dcm20000e", "1.9.1.2");
  ASSERT_TRUE(row);
  // Computed before the row changes: OtherURL reads urlpath from the database, and after the
  // update it would point back to the primary path.
  const std::string moved = OtherURL("1.9.1.2");
  // urlpath and pathid both name the storage path and are changed together, so that the row looks
  // like that of a completed move.
  row->FindItem("urlpath")->SetAsString(moved);
  row->FindItem("pathid")->SetAsString("0002");
  ASSERT_TRUE(archive_.DB().UpdateDataset("dicomseries", *row));
  ASSERT_EQ(LiveFiles(archive_.Secondary()).size(), 5u);

  TResult r = Run("realdelete", {"studuid=1.9.1", "token=" + Token()});
  EXPECT_EQ(Message(r), "Study \"1.9.1\" successfully deleted.");
  EXPECT_EQ(LiveFiles(archive_.Secondary()), std::vector<std::string>{});
  const std::vector<std::string> left = LiveFiles(archive_.Primary());
  EXPECT_EQ(left.size(), 3u) << "the other patient's series";
  for (const std::string& file : left) EXPECT_NE(file.find("1.9.2.1"), std::string::npos) << file;
}

// Runs two deletes against the same unmovable folder: first the whole patient, which stops at the
// failing study, then the single series, which goes through only when forced. A forced delete
// removes the rows and leaves the files where they are.
TEST_F(PacsChangeTest, FailedFolderStopsPatientDeleteAndForceRemovesRows) {
  // Three studies of one patient, two series each.
  std::vector<TSpec> specs;
  for (int s = 1; s <= 3; ++s)
    for (int k = 1; k <= 2; ++k) {
      const std::string series = "1.8." + std::to_string(s) + "." + std::to_string(k);
      specs.push_back({series + ".1", "1.8." + std::to_string(s), series, "ZED^ANN", "PZ"});
    }
  Store(specs);
  const std::string z = PatientOf("PZ");
  // The studies in the order the deletion visits them (by row ID); the
  // second one's first series cannot be moved.
  std::vector<std::string> order;
  // The order is read back and not assumed, because the row IDs need not follow the study UIDs.
  // The failing study has to be the middle one, so that there is one study before it to be deleted
  // and one after it to be kept.
  for (const auto& row :
       archive_.Database().Query("select dcm20000d from study where serverpatid = '" + z + "' order by id"))
    order.push_back(row[0]);
  ASSERT_EQ(order.size(), 3u);
  const std::string failing =
      Query("select first 1 dcm20000e from dicomseries where dcm20000d = '" + order[1] + "' order by id");
  // The store gets the base path, path ID and path list of the primary storage path, so that the
  // archive's existing URLs lead to it. All settings are made before the pointer is moved into the
  // storage below, as store is null afterwards.
  auto store = std::make_unique<TFailingStore>();
  store->SetBasePath(archive_.Primary());
  store->SetPathID("0001");
  store->PathList().push_back("0001=" + archive_.Primary());
  // The store is handed the URL without its store name.
  const std::string url = Query("select urlpath from dicomseries where dcm20000e = '" + failing + "'");
  // Cuts after the first colon, which ends the store name; the colon inside "{P:0001}" comes later
  // and stays. Were there no colon, npos + 1 would wrap to 0 and the whole URL would be kept.
  store->FailingFolder = url.substr(url.find(':') + 1);
  archive_.Storage().AddFileStore(std::move(store));

  TResult r = Run("realdelete", {"SERVERPATID=" + z, "PatIDForAccessLog=" + z, "token=" + Token()});
  // The failure is not rolled back across studies: the first study stays deleted, the second keeps
  // both of its series rows although only one folder was refused, and the third is as it was.
  EXPECT_EQ(Message(r), "Failed to delete studies for patient \"ANN ZED\".");
  EXPECT_EQ(StudyRows(order[0]), 0);
  EXPECT_EQ(SeriesRows(order[0]), 0);
  EXPECT_EQ(StudyRows(order[1]), 1);
  EXPECT_EQ(SeriesRows(order[1]), 2);
  EXPECT_EQ(StudyRows(order[2]), 1);
  EXPECT_EQ(SeriesRows(order[2]), 2);
  EXPECT_TRUE(fs::exists(archive_.SeriesFolder(failing)));
  // Every series visited has its delete entry.
  EXPECT_EQ(Count("select count(*) from accesslist where accesstype = 2 and serverpatid = '" + z + "'"), 6);

  // Taken while the series still has its row; the forced delete below removes that row, and the
  // folder is needed after it.
  const std::string folder = archive_.SeriesFolder(failing);
  r = Run("realdelete", {"forcedbdel=T", "seruid=" + failing, "token=" + Token()});
  EXPECT_EQ(Message(r), "Failed to delete series \"" + failing + "\".") << "upper-case T does not force";
  EXPECT_EQ(Instances(failing), 1);
  r = Run("realdelete", {"forcedbdel=t", "seruid=" + failing, "token=" + Token()});
  EXPECT_EQ(Message(r), "Series \"" + failing + "\" successfully deleted.");
  EXPECT_EQ(Instances(failing), 0);
  // Only the forced series loses its row. Its study has a second series and therefore stays.
  EXPECT_EQ(SeriesRows(order[1]), 1);
  EXPECT_TRUE(fs::exists(folder)) << "forced: the files stay";
}

// An ask page changes nothing; it names what would be acted on and links to the real command. The
// test pins the complete link text, so the order of its parameters counts.
TEST_F(PacsChangeTest, AskPagesNameTheActedKeyEscapeAndCarryTheToken) {
  Store({{"1.7.1.1.1", "1.7.1", "1.7.1.1", "<b>x</b>^EVE", "PE"}});
  const std::string e = PatientOf("PE");
  // Both keys are sent on purpose. As with realdelete, the study wins, so the question names the
  // study and the link must not carry seruid at all.
  TResult ask = Run("askdelete", {"studuid=1.7.1", "seruid=1.7.1.1", "backurl=q%3D1"});
  ASSERT_EQ(ask.code, 1) << ask.error;
  EXPECT_NE(ask.text.find("Should the study <b>1.7.1</b> and all included series been deleted?"),
            std::string::npos)
      << ask.text;
  EXPECT_EQ(ask.text.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(ask.text.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  // The link stands in an HTML attribute, hence "&amp;" between the parameters. The back URL
  // arrives as q%3D1 and its percent sign is encoded once more, giving q%253D1, so that one
  // decoding of the link's query restores it. The closing quote at the end makes sure that nothing
  // follows the token.
  const std::string yes = "/pacs/realdelete?studuid=1.7.1&amp;PatIDForAccessLog=" + e +
                          "&amp;backurl=q%253D1&amp;token=" + Token() + "\"";
  EXPECT_NE(ask.text.find(yes), std::string::npos) << ask.text;
  EXPECT_EQ(ask.text.find("seruid="), std::string::npos);
  EXPECT_NE(ask.text.find("/pacs/realdelete?forcedbdel=t&amp;studuid=1.7.1&amp;"), std::string::npos);

  ask = Run("askdelete", {"seruid=1.7.1.1"});
  EXPECT_NE(ask.text.find("Should the series <b>1.7.1.1</b> been deleted?"), std::string::npos);

  // The ask page takes the destination as destserverpatis, while the link it writes uses
  // destserverpatid; the two spellings are separate parameter names and the checks depend on both.
  // The destination name comes from the request and not from the database, so it needs escaping
  // just as the stored name does.
  ask = Run("askmove", {"seruid=1.7.1.1", "destserverpatis=ABC", "destpatname=<img src=x onerror=alert(1)>"});
  EXPECT_EQ(ask.text.find("<img src=x"), std::string::npos);
  EXPECT_NE(ask.text.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  // The source patient is not in the request; the page finds it from the series. No destination
  // study was given, so deststuduid is written with an empty value.
  EXPECT_NE(ask.text.find("/pacs/realmove?seruid=1.7.1.1&amp;sourceserverpatid=" + e +
                          "&amp;destserverpatid=ABC&amp;deststuduid=&amp;token=" + Token()),
            std::string::npos)
      << ask.text;

  // A "%s" in the stored name stays text: the destination fills only the
  // title's own place for it.
  Store({{"1.7.2.1.1", "1.7.2", "1.7.2.1", "100%s^FRED", "PF"}});
  ask = Run("askmove", {"seruid=1.7.2.1", "destserverpatis=ABC", "destpatname=DEST"});
  ASSERT_EQ(ask.code, 1) << ask.error;
  EXPECT_NE(ask.text.find("100%s"), std::string::npos) << ask.text;
  EXPECT_NE(ask.text.find("to Patient \"DEST\"."), std::string::npos) << ask.text;

  // Without the right the commands do not exist.
  session_.Rights = {"web_access", "pacs_fullread"};
  // Code 2 and not a refusal page: without web_pacsadmin the dispatcher does not know the command,
  // although the series exists and can be read.
  EXPECT_EQ(Run("askdelete", {"seruid=1.7.1.1"}).code, 2);
}

// Runs each of the four changing commands with three unfitting tokens, twelve runs in all, and
// afterwards checks once that rows, files and the DELETE folder are as they were stored.
TEST_F(PacsChangeTest, RealCommandsRefuseMissingOrForeignTokens) {
  StoreTwoPatients();
  // Only the ID matters here, because the token is derived from it. The result has the right form
  // but belongs to another session.
  TSessionInfo other;
  other.SessionID = "00000000000000000000000000000000000000BB";
  const std::string foreign = SessionConfirmToken(other.SessionID);
  struct {
    const char* command;
    std::vector<std::string> params;
  } cases[] = {
      {"realdelete", {"seruid=1.9.1.1"}},
      {"realmove", {"seruid=1.9.1.1", "destserverpatid=" + PatientOf("PY")}},
      {"realeditstudy", {"studuid=1.9.1", "00081030=Changed"}},
      {"realeditseries", {"seruid=1.9.1.1", "0008103E=Changed"}},
  };
  for (const auto& c : cases) {
    // An empty string stands for leaving the parameter out. The last one is the session's own
    // token with one character too many, so accepting it because its beginning fits would be
    // noticed.
    for (const std::string& token : {std::string(), foreign, Token() + "0"}) {
      SCOPED_TRACE(std::string(c.command) + " token " + token);
      // A fresh copy for each run; adding to the case's own list would carry a token over into the
      // next run.
      std::vector<std::string> params = c.params;
      if (!token.empty()) params.push_back("token=" + token);
      TResult r = Run(c.command, params);
      EXPECT_EQ(r.code, 1);
      // The command exists and answers, hence code 1, but with the status Forbidden and without a
      // redirect, which sets it apart from an attempt that failed and reports so in a message.
      EXPECT_EQ(r.status, htForbidden);
      EXPECT_EQ(r.redirect, "");
    }
  }
  EXPECT_EQ(Instances("1.9.1.1"), 3);
  EXPECT_EQ(Count("select count(*) from dicominstan"), 9);
  EXPECT_EQ(Query("select dcm081030 from study where dcm20000d = '1.9.1'"), "Head");
  EXPECT_EQ(DeletedFiles(), 0);
}

TEST_F(PacsChangeTest, AccessRulesHideAPatientFromTheRealCommands) {
  StoreTwoPatients();
  const std::string x = PatientOf("PX");
  const std::string y = PatientOf("PY");
  // pacs_fullread is left out so that the rule decides what is visible: it lets through patient
  // names that begin with ROE, which hides DOE^JOHN and shows ROE^JANE. The tokens below are the
  // right ones, so a failure comes from the rule.
  session_.Rights = {"web_access", "web_pacsadmin"};
  session_.PacsAccessRules = {"p.dcm100010 like 'ROE%'"};
  // The messages repeat only what the request itself contained. For the hidden patient the name
  // stays empty, and the edit without an old date and time shows a single space between empty
  // values.
  struct {
    const char* command;
    std::vector<std::string> params;
    const char* message;
  } cases[] = {
      {"realdelete", {"studuid=1.9.1"}, "Failed to delete study \"1.9.1\"."},
      {"realdelete", {"SERVERPATID=" + x}, "Failed to delete studies for patient \"\"."},
      {"realdelete", {"seruid=1.9.1.2"}, "Failed to delete series \"1.9.1.2\"."},
      {"realmove", {"studuid=1.9.1", "destserverpatid=" + y}, "Failed to move study \"1.9.1\"."},
      {"realeditstudy",
       {"studuid=1.9.1", "oldstudydesc=Head", "00081030=Changed"},
       "Failed to edit study \"Head\" from \" \"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> params = c.params;
    params.push_back("token=" + Token());
    TResult r = Run(c.command, params);
    EXPECT_EQ(r.code, 1) << r.error;
    EXPECT_EQ(Message(r), c.message);
  }
  EXPECT_EQ(Count("select count(*) from dicominstan"), 9);
  EXPECT_EQ(SeriesRows("1.9.1"), 2);
  EXPECT_EQ(Query("select dcm081030 from study where dcm20000d = '1.9.1'"), "Head");
  EXPECT_EQ(DeletedFiles(), 0);
  // What the rules show may still be changed.
  TResult r = Run("realdelete", {"seruid=1.9.2.1", "token=" + Token()});
  // The counterpart to the cases above: with the same rights and rule, a series of the visible
  // patient is deleted, so the failures are not caused by the reduced rights alone.
  EXPECT_EQ(Message(r), "Series \"1.9.2.1\" successfully deleted.");
}

// ---------------------------------------------------------------------------
// Moving

std::unique_ptr<TFileDicomDataset> LoadFile(TStorageControler& storage, const std::string& url) {
  // Returns null when the store cannot open the URL, so callers have to check the result before
  // they read attributes from it.
  std::unique_ptr<TStream> stream = storage.OpenFile(url);
  if (!stream) return nullptr;
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFileFromStream(*stream);
  return dataset;
}

// The default search fields hold no patient attribute: the destination
// search leads to the settings instead of a form with nothing to fill; a
// patient field gives the form back and finds the destination.
TEST_F(PacsChangeTest, MoveDestinationSearchWithoutPatientFieldsLinksTheirSettings) {
  StoreTwoPatients();
  session_.Rights.push_back("web_overridedefaults");
  TResult r = Run("searchmovedestination", {"seruid=1.9.1.2", "00100010.fn:1=ROE"});
  ASSERT_EQ(r.code, 1) << r.error;
  EXPECT_NE(r.text.find("This search has no search fields. <a class=\"alert-link\" "
                        "href=\"/account/websettings/pacsquery/\">Choose the search fields</a>"),
            std::string::npos)
      << r.text;
  EXPECT_EQ(r.text.find("patient(s) found"), std::string::npos);
  // Written into the fixture's session, which every page run gets by pointer, so the next search
  // already uses it. The request that follows is the same as the first one; this setting alone
  // makes the difference between no search field and one patient found.
  session_.Settings.SetValue("pacs.searchfields.1", "00100010");
  r = Run("searchmovedestination", {"seruid=1.9.1.2", "00100010.fn:1=ROE"});
  ASSERT_EQ(r.code, 1) << r.error;
  EXPECT_EQ(r.text.find("This search has no search fields."), std::string::npos);
  EXPECT_NE(r.text.find("1 patient(s) found"), std::string::npos) << r.text;
  // The found patient's fold control folds its studies: the page loads
  // the script that makes it do so.
  EXPECT_NE(r.text.find("<div class=\"togglesymbol\""), std::string::npos);
  EXPECT_NE(r.text.find("$('.detaillistblock').click("), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("file?name=web/jquery.js"), std::string::npos);
}

TEST_F(PacsChangeTest, MoveSeriesIntoAnotherPatientsStudy) {
  StoreTwoPatients();
  const std::string x = PatientOf("PX");
  const std::string y = PatientOf("PY");
  // The folder is looked up before the move, because afterwards no series with this UID is stored.
  const std::string folder = archive_.SeriesFolder("1.9.1.2");
  TResult r = Run("realmove", {"seruid=1.9.1.2", "sourceserverpatid=" + x, "destserverpatid=" + y,
                               "deststuduid=1.9.2", "token=" + Token()});
  EXPECT_EQ(r.code, 1) << r.error;
  EXPECT_EQ(Message(r), "Series \"1.9.1.2\" successfully moved.");
  EXPECT_EQ(SeriesRows("1.9.2"), 2);
  EXPECT_EQ(SeriesRows("1.9.1"), 1);
  EXPECT_EQ(Instances("1.9.1.2"), 0);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(DeletedFiles(), 3);
  const std::string moved =
      Query("select dcm20000e from dicomseries where dcm20000d = '1.9.2' and dcm20000e <> '1.9.2.1'");
  EXPECT_EQ(Instances(moved), 3);
  auto files = archive_.Database().Query(
      "select se.urlpath || i.filename, i.dcm080018 from dicominstan i join "
      "dicomseries se on se.dcm20000e = i.dcm20000e where se.dcm20000e = '" +
      moved + "'");
  ASSERT_EQ(files.size(), 3u);
  std::set<std::string> sops;
  for (const auto& row : files) {
    // The identifying attributes are read from the files and not just from the rows: a move has to
    // rewrite patient, study and series in each file, and the SOP instance UID in the file must
    // equal the one in its row.
    auto file = LoadFile(archive_.Storage(), row[0]);
    ASSERT_TRUE(file);
    EXPECT_EQ(FirstValue(*file, 0x00100020), "PY");
    EXPECT_EQ(FirstValue(*file, 0x00100010), "ROE^JANE");
    EXPECT_EQ(FirstValue(*file, 0x0020000D), "1.9.2");
    EXPECT_EQ(FirstValue(*file, 0x0020000E), moved);
    EXPECT_EQ(file->SOPInstanceUID(), row[1]);
    EXPECT_EQ(row[1].rfind("1.9.1.2.", 0), std::string::npos) << "new SOP instance UIDs";
    sops.insert(row[1]);
  }
  // The set drops duplicates, so a size of 3 means that each copy got a UID of its own.
  EXPECT_EQ(sops.size(), 3u);
  // A move is logged as two events: a delete entry (accesstype 2) for the old series and an entry
  // of accesstype 1 for the new one.
  EXPECT_EQ(Count("select count(*) from accesslist where dcm20000e = '1.9.1.2' and accesstype = 2"), 1);
  EXPECT_EQ(Count("select count(*) from accesslist where dcm20000e = '" + moved + "' and accesstype = 1"), 1);
}

TEST_F(PacsChangeTest, MoveStudyIntoANewStudyAndAMissingFileKeepsTheSource) {
  StoreTwoPatients();
  const std::string x = PatientOf("PX");
  const std::string y = PatientOf("PY");
  // No deststuduid is sent, which asks for a new study at the destination patient. Its UID is not
  // known here either and is found below as the patient's only study besides 1.9.2.
  TResult r = Run("realmove",
                  {"studuid=1.9.1", "sourceserverpatid=" + x, "destserverpatid=" + y, "token=" + Token()});
  EXPECT_EQ(Message(r), "Study \"1.9.1\" successfully moved.");
  EXPECT_EQ(StudyRows("1.9.1"), 0);
  const std::string fresh =
      Query("select dcm20000d from study where serverpatid = '" + y + "' and dcm20000d <> '1.9.2'");
  EXPECT_FALSE(fresh.empty());
  EXPECT_EQ(SeriesRows(fresh), 2) << "both series in one new study";
  EXPECT_EQ(
      Count("select count(*) from dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e where "
            "se.dcm20000d = '" +
            fresh + "'"),
      6);

  // A series whose second file is gone: the source stays, and the copies
  // of its other files go again, so that no image is there twice.
  const std::string second = Query(
      "select se.urlpath || i.filename from dicominstan i join dicomseries se on "
      "se.dcm20000e = i.dcm20000e where i.dcm080018 = '1.9.2.1.2'");
  // Only the file is removed; its row stays. The move therefore still lists three objects and
  // fails on the one it cannot read.
  ASSERT_TRUE(fs::remove(archive_.Storage().GetLocalFileName(second)));
  r = Run("realmove",
          {"seruid=1.9.2.1", "sourceserverpatid=" + y, "destserverpatid=" + x, "token=" + Token()});
  EXPECT_EQ(Message(r), "Failed to move series \"1.9.2.1\".");
  EXPECT_EQ(Instances("1.9.2.1"), 3);
  EXPECT_TRUE(fs::exists(archive_.SeriesFolder("1.9.2.1")));
  // PX lost its only study to the first move, so any instance counted here would be a copy left
  // over from the failed one.
  EXPECT_EQ(Count("select count(*) from dicominstan i join study st on st.dcm20000d = (select dcm20000d from "
                  "dicomseries where dcm20000e = i.dcm20000e) where st.serverpatid = '" +
                  x + "'"),
            0);
}

// Listings read page after page until none is left: with pages of ten
// rows a series of 25 objects moves whole, is edited whole and is deleted
// whole (the page runs with 10,000 rows; the server test moves 10,050).
TEST_F(PacsChangeTest, ListingsCrossPageBorders) {
  std::vector<TSpec> specs;
  for (int k = 1; k <= 25; ++k)
    specs.push_back({"1.6.1.1." + std::to_string(k), "1.6.1", "1.6.1.1", "BIG^S", "PB"});
  specs.push_back({"1.6.2.1.1", "1.6.2", "1.6.2.1", "ROE^JANE", "PY"});
  Store(specs);
  // Set after storing, so that it concerns only the page runs. 25 objects then need pages of 10,
  // 10 and 5, which covers full pages as well as a last one that is partly filled.
  pageRows_ = 10;
  TResult r = Run("realmove", {"seruid=1.6.1.1", "destserverpatid=" + PatientOf("PY"), "deststuduid=1.6.2",
                               "token=" + Token()});
  EXPECT_EQ(Message(r), "Series \"1.6.1.1\" successfully moved.");
  EXPECT_EQ(StudyRows("1.6.1"), 0);
  // DELETE grows by 25 with each command: the sources of the move, then the versions the edit
  // replaced, then the deleted files themselves, which gives 25, 50 and 75.
  EXPECT_EQ(DeletedFiles(), 25);
  const std::string moved =
      Query("select dcm20000e from dicomseries where dcm20000d = '1.6.2' and dcm20000e <> '1.6.2.1'");
  EXPECT_EQ(Instances(moved), 25);
  r = Run("realeditseries", {"seruid=" + moved, "oldseriesdesc=Axial", "0008103E=Paged", "token=" + Token()});
  // A series message names the new description when one is sent, here "Paged", and otherwise
  // oldseriesdesc. The date and time come from the old values in the request; with neither sent,
  // the space between them is all that remains.
  EXPECT_EQ(Message(r), "Series \"Paged\" from \" \" successfully edited.");
  EXPECT_EQ(DeletedFiles(), 50);
  r = Run("realdelete", {"seruid=" + moved, "token=" + Token()});
  EXPECT_EQ(Message(r), "Series \"" + moved + "\" successfully deleted.");
  EXPECT_EQ(Instances(moved), 0);
  EXPECT_EQ(SeriesRows("1.6.2"), 1);
  EXPECT_EQ(DeletedFiles(), 75);
}

// ---------------------------------------------------------------------------
// Editing

TEST_F(PacsChangeTest, EditStudyRewritesRowAndEveryFileInItsCharacterSet) {
  StoreTwoPatients("ISO_IR 100");
  // One series was filed with digests, the other without.
  schematest::RunStatements(archive_.Database().Path(),
                            {"update dicominstan set filehash = 'STALE' where dcm20000e = '1.9.1.1'"});
  const std::string before = archive_.Database().Query("select count(*) from study")[0][0];
  // The request and the row hold the text in UTF-8, where the o with diaeresis is the two bytes C3
  // B6. The files declare ISO_IR 100, where it is the single byte F6. The old description, date
  // and time serve the message. In the literal, the hex escape ends at the "p", which is not a hex
  // digit.
  TResult r = Run("realeditstudy", {"studuid=1.9.1", "oldstudydesc=Head", "oldstudydate=02.01.2024",
                                    "oldstudytime=10:15:00", "00081030=K\xC3\xB6pfe", "token=" + Token()});
  EXPECT_EQ(r.code, 1) << r.error;
  EXPECT_EQ(Message(r), "Study \"Head\" from \"02.01.2024 10:15:00\" successfully edited.");
  EXPECT_EQ(Query("select dcm081030 from study where dcm20000d = '1.9.1'"), "K\xC3\xB6pfe");
  // Each rewritten file leaves its earlier version in DELETE, so an edit of six objects adds six
  // files there.
  EXPECT_EQ(DeletedFiles(), 6);
  auto files = archive_.Database().Query(
      "select se.urlpath || i.filename, i.dcm080018, se.dcm20000e, i.filesize, i.filehash from "
      "dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e where "
      "se.dcm20000d = '1.9.1'");
  ASSERT_EQ(files.size(), 6u);
  for (const auto& row : files) {
    // The row describes the new file: its size, and its digest where the
    // row carries one.
    EXPECT_EQ(row[3], std::to_string(archive_.Storage().GetFileSize(row[0]))) << row[0];
    // The rows of this series were given the digest "STALE" above, so a match with the real digest
    // proves that the edit computed it anew.
    if (row[2] == "1.9.1.1") {
      std::unique_ptr<TStream> stream = archive_.Storage().OpenFile(row[0]);
      ASSERT_TRUE(stream);
      EXPECT_EQ(row[4], GetStreamSHA256(*stream)) << row[0];
    } else {
      // The query helper returns an SQL null as the text "<null>". An edit does not add a digest
      // to a row that was stored without one.
      EXPECT_EQ(row[4], "<null>") << row[0];
    }
    auto file = LoadFile(archive_.Storage(), row[0]);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->SOPInstanceUID(), row[1]);
    EXPECT_EQ(FirstValue(*file, 0x0020000D), "1.9.1");
    EXPECT_EQ(FirstValue(*file, 0x0020000E), row[2]);
    // The raw bytes are searched because the encoding in the file is the point here; a value read
    // through the dataset would not show which bytes were written.
    const std::string bytes = testsupport::ReadFile(archive_.Storage().GetLocalFileName(row[0]));
    EXPECT_NE(bytes.find("K\xF6pfe"), std::string::npos) << "Latin-1 in the file";
  }
  // One entry for the whole edit, however many series and files it rewrote.
  EXPECT_EQ(Count("select count(*) from accesslist where accesstype = 4"), 1);
}

TEST_F(PacsChangeTest, AnEditWithAValueThatDoesNotFitItsAttributeChangesNothing) {
  StoreTwoPatients();
  // Taken once before all cases. As each case must leave the state untouched, the same snapshot
  // serves for all of them, and a case that changed something would make the following ones fail
  // too.
  const std::vector<std::string> before = EditedState();
  const std::string failed = "Failed to edit study \"Head\" from \"02.01.2024 10:15:00\". ";
  const std::string form = "does not have the form its attribute allows. Nothing has changed.";
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> values;
    std::string message;
  };
  // Each case breaks one rule of the DICOM value types: length, a day that does not exist, the
  // backslash that separates values, more than three name groups divided by "=", and lower case in
  // a code string. The first case also sends an accession number that fits; it must not be stored
  // either, since an edit is taken as a whole or not at all.
  const std::vector<Case> cases = {
      {"Study Description of 70 characters (LO holds 64), beside a value that fits",
       "realeditstudy",
       {"00081030=" + std::string(70, 'x'), "00080050=ACC2"},
       failed + "The value of \"Study Description\" is longer than its attribute allows (at most 64 "
                "characters). Nothing has changed."},
      {"64 two-byte characters fit, 65 do not",
       "realeditstudy",
       {"00081030=" +
        [] {
          // 65 characters of two bytes each make 130 bytes. The limit of 64 counts characters; the
          // longest value further down has 128 bytes and is accepted.
          std::string text;
          for (int i = 0; i < 65; ++i) text += "\xC3\xB6";
          return text;
        }()},
       failed + "The value of \"Study Description\" is longer than its attribute allows (at most 64 "
                "characters). Nothing has changed."},
      {"Study ID of 17 characters (SH holds 16)",
       "realeditstudy",
       {"00200010=" + std::string(17, '1')},
       "Failed to edit study \"" + std::string(17, '1') +
           "\" from \"02.01.2024 10:15:00\". The value of \"Study ID\" is longer than its attribute allows "
           "(at most 16 characters). Nothing has changed."},
      {"a date the session's format refuses",
       "realeditstudy",
       {"00080020=31.02.2024"},
       failed + "The value of \"Study Date\" " + form},
      {"two values in one",
       "realeditstudy",
       {"00081030=Head\\Neck"},
       failed + "The value of \"Study Description\" " + form},
      {"four name groups",
       "realeditstudy",
       {"00080090=A=B=C=D"},
       failed + "The value of \"Referring Physician's Name\" " + form},
      {"a code string in lower case",
       "realeditseries",
       {"seruid=1.9.1.1", "00180015=head"},
       "Failed to edit series \"Axial\" from \"02.01.2024 10:15:00\". The value of \"Body Part Examined\" " +
           form},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One list serves both commands: it carries the old values of the study as well as of the
    // series. A series case adds its seruid through its own values.
    std::vector<std::string> params = {
        "studuid=1.9.1",           "oldstudydesc=Head",        "oldseriesdesc=Axial",
        "oldstudydate=02.01.2024", "oldseriesdate=02.01.2024", "oldstudytime=10:15:00",
        "oldseriestime=10:15:00",  "token=" + Token()};
    params.insert(params.end(), c.values.begin(), c.values.end());
    TResult r = Run(c.command, params);
    EXPECT_EQ(r.code, 1) << r.error;
    EXPECT_EQ(Message(r), c.message);
    EXPECT_EQ(EditedState(), before);
    EXPECT_EQ(DeletedFiles(), 0);
  }
  // The longest values that fit are taken whole, in the row and the files.
  std::string longest;
  for (int i = 0; i < 64; ++i) longest += "\xC3\xB6";
  // The study still has its first description, as all the cases above left it alone. The name uses
  // all it may have, five components in the first group and three groups, so this edit stands
  // exactly at the limits.
  TResult r = Run("realeditstudy", {"studuid=1.9.1", "oldstudydesc=Head", "00081030=" + longest,
                                    "00080090=A^B^C^D^E=F=G", "token=" + Token()});
  EXPECT_EQ(Message(r), "Study \"Head\" from \" \" successfully edited.");
  EXPECT_EQ(Query("select dcm081030 from study where dcm20000d = '1.9.1'"), longest);
  EXPECT_EQ(DeletedFiles(), 6);
}

TEST_F(PacsChangeTest, AnEditThatARowOrAFileRefusesLeavesRowsAndFilesAsTheyWere) {
  StoreTwoPatients();
  // The database refuses one description; the store fails the fourth file
  // it is asked to replace, once.
  schematest::RunScript(archive_.Database().Path(),
                        "CREATE EXCEPTION E_REFUSED 'refused';\n"
                        "SET TERM ^ ;\n"
                        "CREATE TRIGGER REFUSE_STUDY FOR STUDY BEFORE UPDATE AS BEGIN "
                        "IF (NEW.DCM081030 = 'Refused') THEN EXCEPTION E_REFUSED; END^\n"
                        "SET TERM ; ^\n");
  // replaced counts the files written during the whole test and is not reset between the blocks.
  // failAt is the number of the write to refuse; at 0 nothing is refused, because the count is at
  // least 1 when it is compared.
  int replaced = 0;
  int failAt = 0;
  auto store = std::make_unique<TDiskFileStore>();
  store->SetBasePath(archive_.Primary());
  store->SetPathID("0001");
  store->PathList().push_back("0001=" + archive_.Primary());
  // The hook is called for several steps of a replacement, and returning false refuses the step.
  // The || counts only the WriteNew step and lets the others through. The counters are captured by
  // reference, so a block can set failAt after the store has been handed over.
  store->SetReplaceStepHook([&](TDiskFileStore::TReplaceStep step) {
    return step != TDiskFileStore::TReplaceStep::WriteNew || ++replaced != failAt;
  });
  archive_.Storage().AddFileStore(std::move(store));
  const std::vector<std::string> before = EditedState();
  const std::string failed = "Failed to edit study \"Head\" from \"02.01.2024 10:15:00\". ";
  {
    SCOPED_TRACE("the row is refused: no file is rewritten");
    TResult r = Run("realeditstudy", {"studuid=1.9.1", "oldstudydesc=Head", "oldstudydate=02.01.2024",
                                      "oldstudytime=10:15:00", "00081030=Refused", "token=" + Token()});
    EXPECT_EQ(Message(r), failed + "The database refused the change. Nothing has changed.");
    // The row is updated before any file is written, so a change the database refuses costs no
    // rewriting.
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(EditedState(), before);
  }
  {
    SCOPED_TRACE("a file is refused: the three rewritten before it and the row go back");
    failAt = 4;
    TResult r =
        Run("realeditstudy", {"studuid=1.9.1", "oldstudydesc=Head", "oldstudydate=02.01.2024",
                              "oldstudytime=10:15:00", "00081030=Neck", "00200010=S2", "token=" + Token()});
    // A study message names the Study ID sent with the edit, here "S2", and falls back to
    // oldstudydesc when none is sent, as in the other blocks.
    EXPECT_EQ(Message(r),
              "Failed to edit study \"S2\" from \"02.01.2024 10:15:00\". An instance file could not be "
              "rewritten. Nothing has changed.");
    // Putting a file back also passes through WriteNew and is counted: writes 1 to 3 succeed, 4 is
    // refused, and 5 to 7 restore the first three. As the count has moved past failAt, the
    // restoring writes are not refused.
    EXPECT_EQ(replaced, 4 + 3) << "four tried, three put back";
    EXPECT_EQ(EditedState(), before);
    EXPECT_EQ(Count("select count(*) from accesslist where accesstype = 4"), 0);
  }
  {
    SCOPED_TRACE("the same edit again");
    // The count goes on from 7 and never equals 4 again, so the six writes of this edit go through
    // without failAt being reset. That it succeeds shows that the failed edit left nothing behind
    // that blocks the study.
    TResult r =
        Run("realeditstudy", {"studuid=1.9.1", "oldstudydesc=Head", "00081030=Neck", "token=" + Token()});
    EXPECT_EQ(Message(r), "Study \"Head\" from \" \" successfully edited.");
    EXPECT_EQ(Query("select dcm081030 from study where dcm20000d = '1.9.1'"), "Neck");
    for (const auto& row : archive_.Database().Query(
             "select se.urlpath || i.filename from dicominstan i join dicomseries se on se.dcm20000e = "
             "i.dcm20000e where se.dcm20000d = '1.9.1'")) {
      auto file = LoadFile(archive_.Storage(), row[0]);
      ASSERT_TRUE(file);
      EXPECT_EQ(FirstValue(*file, 0x00081030), "Neck") << row[0];
    }
  }
}

// Objects the page rewrites (edited studies and series, series moved into
// another patient's study, a study moved to another patient) stay as valid
// as the stored ones, and the files of each study go on agreeing with each
// other.
TEST_F(PacsChangeTest, RewrittenObjectsStayValidAndTheirStudiesAgree) {
  if (!testsupport::HaveDicomValidators())
    VR_TOOL_MISSING("dciodvfy and dcentvfy (dicom3tools) not installed");
  testsupport::TTempDir dir;
  const std::string root = "1.2.826.0.1.3680043.2.1125.58.";
  std::string json = "[";
  // Adds one object to the JSON list. The study and series arguments are only endings that are put
  // behind root, and the SOP instance UID is the series UID plus the number: series "1.1" and
  // number 2 give root followed by 1.1.2.
  auto add = [&](const std::string& file, const std::string& kind, const std::string& name,
                 const std::string& id, const std::string& study, const std::string& series, int number,
                 const std::string& charset) {
    if (json.size() > 1) json += ",";
    json += R"({"file": ")" + file + R"(", "kind": ")" + kind + R"(", "name": ")" + name + R"(", "id": ")" +
            id + R"(", "study": ")" + root + study + R"(", "series": ")" + root + series + R"(", "sop": ")" +
            root + series + "." + std::to_string(number) + R"(", "number": )" + std::to_string(number) +
            R"(, "charset": ")" + charset + R"(", "identifying": true})";
  };
  // Patient 1 has one study with two series of different kinds, in UTF-8; patient 2 has a study in
  // Latin-1. The later move of a series into study 2 therefore also brings together objects that
  // were stored in different character sets.
  add("a1.dcm", "ct", "Müller^Hans", "PAT-0001", "1", "1.1", 1, "ISO_IR 192");
  add("a2.dcm", "ct", "Müller^Hans", "PAT-0001", "1", "1.1", 2, "ISO_IR 192");
  add("a3.dcm", "sc", "Müller^Hans", "PAT-0001", "1", "1.2", 1, "ISO_IR 192");
  add("b1.dcm", "ct", "Roe^Jane", "PAT-0002", "2", "2.1", 1, "ISO_IR 100");
  json += "]";
  std::string output;
  ASSERT_TRUE(testsupport::WriteValidObjects(dir.Path(), json, output)) << output;
  for (const char* file : {"a1.dcm", "a2.dcm", "a3.dcm", "b1.dcm"}) {
    SCOPED_TRACE(file);
    // The inputs are validated before they are stored, so that an error reported later comes from
    // storing or rewriting and not from the fixture.
    ASSERT_EQ(testsupport::Lines(testsupport::IODErrors(dir.Path() + file)), "") << "a valid input";
    TSaveDicomData save(archive_.DB(), archive_.Storage());
    TFileStream stream(dir.Path() + file, TFileMode::OpenRead);
    ASSERT_EQ(save.SaveDicomFileData(stream, "MOD").outcome, TStoreOutcome::kStored);
  }
  const std::string a = PatientOf("PAT-0001");
  const std::string b = PatientOf("PAT-0002");

  // Every stored file passes, and the files of each study agree: a copy
  // moved into a stored study takes that study's attributes.
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    // Files are grouped by study because the agreement check compares objects of one study with
    // each other. The groups are read from the database at every step, so new UIDs and paths given
    // by a move are picked up.
    std::map<std::string, std::vector<std::string>> studies;
    for (const auto& row : archive_.Database().Query(
             "select se.dcm20000d, se.urlpath || i.filename from dicominstan i join dicomseries se on "
             "se.dcm20000e = i.dcm20000e"))
      studies[row[0]].push_back(archive_.Storage().GetLocalFileName(row[1]));
    for (const auto& [study, files] : studies) {
      for (const std::string& file : files)
        EXPECT_EQ(testsupport::Lines(testsupport::IODErrors(file)), "") << file;
      // A moved copy names the destination patient's other identifiers as
      // the patient's record holds them (each in both forms), the patient's
      // own older files as they came: the same identifiers, in another
      // number of items. Every other difference counts.
      std::vector<std::string> disagreements = testsupport::EntityDisagreements(files);
      // Drops only the lines that name this one sequence at patient level.
      std::erase_if(disagreements, [](const std::string& line) {
        return line.find("Element=<OtherPatientIDsSequence> IE=<Patient>") != std::string::npos;
      });
      EXPECT_EQ(testsupport::Lines(disagreements), "") << study;
    }
  };
  check("as stored");
  TResult r = Run("realeditstudy",
                  {"studuid=" + root + "1", "oldstudydesc=PAT-0001-STUDYTEXT", "oldstudydate=15.01.2024",
                   "oldstudytime=10:15:00", "00081030=K\xC3\xB6pfe", "00200010=S42", "token=" + Token()});
  EXPECT_EQ(r.code, 1) << r.error;
  EXPECT_NE(Message(r).find("successfully edited"), std::string::npos) << Message(r);
  check("study edited");
  r = Run("realeditseries", {"seruid=" + root + "1.1", "oldseriesdesc=PAT-0001-SERIESTEXT",
                             "0008103E=Sagittal", "00181030=Spiral", "token=" + Token()});
  EXPECT_NE(Message(r).find("successfully edited"), std::string::npos) << Message(r);
  check("series edited");
  r = Run("realmove", {"seruid=" + root + "1.2", "sourceserverpatid=" + a, "destserverpatid=" + b,
                       "deststuduid=" + root + "2", "token=" + Token()});
  EXPECT_NE(Message(r).find("successfully moved"), std::string::npos) << Message(r);
  check("series moved into another patient's study");
  // Series 1.2 has already left study 1, so this moves the remaining series 1.1 with its two
  // files, both of which have been through the study edit and the series edit before.
  r = Run("realmove",
          {"studuid=" + root + "1", "sourceserverpatid=" + a, "destserverpatid=" + b, "token=" + Token()});
  EXPECT_NE(Message(r).find("successfully moved"), std::string::npos) << Message(r);
  check("study moved to another patient");
}

TEST_F(PacsChangeTest, EditSeriesFormConfirmationAndSave) {
  StoreTwoPatients();
  TResult form = Run("showeditseries", {"seruid=1.9.1.1"});
  ASSERT_EQ(form.code, 1) << form.error;
  EXPECT_NE(form.text.find("name=\"0008103E\""), std::string::npos) << form.text;
  EXPECT_NE(form.text.find("value=\"Axial\""), std::string::npos);

  // The ask page compares the old value in the request with the new one. Where they are equal it
  // says so instead of asking for confirmation.
  TResult same = Run("askeditseries", {"seruid=1.9.1.1", "oldseriesdesc=Axial", "0008103E=Axial"});
  EXPECT_NE(same.text.find("Nothing has changed for series <b>Axial</b>"), std::string::npos) << same.text;
  // The new description contains markup and has to reach the link percent-encoded. The link also
  // carries the old date and time as empty parameters and lists 00180015 before 0008103E, in an
  // order of its own and not that of the request.
  TResult ask =
      Run("askeditseries", {"seruid=1.9.1.1", "oldseriesdesc=Axial", "0008103E=<i>Sag</i>", "00180015=HEAD"});
  EXPECT_NE(
      ask.text.find("/pacs/realeditseries?seruid=1.9.1.1&amp;oldseriesdate=&amp;oldseriestime=&amp;"
                    "oldseriesdesc=Axial&amp;00180015=HEAD&amp;0008103E=%3Ci%3ESag%3C%2Fi%3E&amp;token=" +
                    Token()),
      std::string::npos)
      << ask.text;

  TResult r = Run("realeditseries", {"seruid=1.9.1.1", "oldseriesdesc=Axial", "0008103E=Sagittal",
                                     "00180015=HEAD", "token=" + Token()});
  EXPECT_EQ(Message(r), "Series \"Sagittal\" from \" \" successfully edited.");
  EXPECT_EQ(Query("select dcm08103e from dicomseries where dcm20000e = '1.9.1.1'"), "Sagittal");
  // The sibling series in the same study must keep its description, and only the three files of
  // the edited series are replaced.
  EXPECT_EQ(Query("select dcm08103e from dicomseries where dcm20000e = '1.9.1.2'"), "Axial");
  EXPECT_EQ(DeletedFiles(), 3);
  auto url = Query(
      "select first 1 se.urlpath || i.filename from dicominstan i join dicomseries se on "
      "se.dcm20000e = i.dcm20000e where se.dcm20000e = '1.9.1.1'");
  auto file = LoadFile(archive_.Storage(), url);
  ASSERT_TRUE(file);
  EXPECT_EQ(FirstValue(*file, 0x0008103E), "Sagittal");
  EXPECT_EQ(FirstValue(*file, 0x00180015), "HEAD") << "added where the file had none";
}

// ---------------------------------------------------------------------------
// One writer per study

// Set on the thread of the edit that goes first.
thread_local bool tFirstWriter = false;

// One case of the two-writer test: the command that arrives while a study edit is under way. name
// also becomes part of the test's name, where GoogleTest allows only letters, digits and
// underscores and wants each name once.
struct TSecondWriter {
  const char* name;
  std::string command;
  std::vector<std::string> params;  // besides the token; "@X" and "@Y" stand for the patients
  const char* message;              // what the second command answers
};

// GoogleTest finds this function through the type's namespace and uses it to print the parameter,
// which it would otherwise show as raw bytes.
void PrintTo(const TSecondWriter& writer, std::ostream* os) { *os << writer.name; }

class PacsTwoWritersTest : public PacsChangeTest, public ::testing::WithParamInterface<TSecondWriter> {
 protected:
  // Every instance row against its file: the study's description and
  // accession number and the series' description are the same in both.
  void ExpectRowsAndFilesAgree() {
    // The joins take in every stored instance, including those of the other patient, and use no
    // fixed UIDs, so the check also works after a move has given the study new ones.
    const auto rows = archive_.Database().Query(
        "select se.urlpath || i.filename, st.dcm081030, st.dcm080050, se.dcm08103e from dicominstan i join "
        "dicomseries se on se.dcm20000e = i.dcm20000e join study st on st.dcm20000d = se.dcm20000d");
    for (const auto& row : rows) {
      auto file = LoadFile(archive_.Storage(), row[0]);
      ASSERT_TRUE(file) << row[0];
      EXPECT_EQ(FirstValue(*file, 0x00081030), row[1]) << row[0];
      EXPECT_EQ(FirstValue(*file, 0x00080050), row[2]) << row[0];
      EXPECT_EQ(FirstValue(*file, 0x0008103E), row[3]) << row[0];
    }
  }
  // Counts the entries left in the storage's change folder. An empty folder name or a folder that
  // does not exist counts as 0, as the iterator would throw on it.
  int ChangeRecords() {
    const std::string folder = archive_.Storage().ChangeFolder();
    if (folder.empty() || !fs::exists(folder)) return 0;
    return static_cast<int>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
};

// A study edit is held at its second file while a second command of the
// same study comes: the second waits until the edit is done, and every row
// and file ends with one value of each attribute.
TEST_P(PacsTwoWritersTest, ASecondWriterOfTheStudyWaitsForTheEdit) {
  const TSecondWriter& second = GetParam();
  StoreTwoPatients();
  const std::string x = PatientOf("PX");
  const std::string y = PatientOf("PY");
  // These two flags pass between threads and are therefore atomic. firstReplaced can be a plain
  // int: the hook touches it only where tFirstWriter is set, which is on one thread.
  std::atomic<bool> firstHeld{false};
  std::atomic<bool> secondDone{false};
  int firstReplaced = 0;
  auto store = std::make_unique<TDiskFileStore>();
  store->SetBasePath(archive_.Primary());
  store->SetPathID("0001");
  store->PathList().push_back("0001=" + archive_.Primary());
  store->SetReplaceStepHook([&](TDiskFileStore::TReplaceStep step) {
    // The order of the conditions matters: tFirstWriter is tested first, so writes of the second
    // command neither count nor stop here. At the second write one file is already new and the
    // rest are old, the state in which another writer would do harm.
    if (tFirstWriter && step == TDiskFileStore::TReplaceStep::WriteNew && ++firstReplaced == 2) {
      firstHeld = true;
      // Until the second command waits for a hold or is done.
      EXPECT_TRUE(testsupport::WaitUntil([&] { return archive_.DB().KeyHoldWaiters() > 0 || secondDone; }));
    }
    return true;
  });
  archive_.Storage().AddFileStore(std::move(store));

  TResult first;
  TResult other;
  // Each thread works on its own session object. The copy keeps the session ID, so the token is
  // right for both.
  TSessionInfo otherSession = session_;
  std::thread a([&] {
    tFirstWriter = true;
    first =
        Run("realeditstudy", {"studuid=1.9.1", "oldstudydesc=Head", "00081030=ALPHA", "token=" + Token()});
  });
  // The second thread starts only when the edit is known to be held; otherwise the second command
  // could get to the study first.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return firstHeld.load(); }));
  std::thread b([&] {
    std::vector<std::string> params{"token=" + Token()};
    // Taken by value because the placeholders are replaced in it. "@X" and "@Y" are two characters
    // long, and the first occurrence of each is filled in. The row IDs are known only after
    // storing, so the case table cannot contain them.
    for (std::string p : second.params) {
      if (const std::size_t at = p.find("@X"); at != std::string::npos) p.replace(at, 2, x);
      if (const std::size_t at = p.find("@Y"); at != std::string::npos) p.replace(at, 2, y);
      params.push_back(p);
    }
    other = RunAs(otherSession, second.command, params);
    secondDone = true;
  });
  // Both results are read only after the joins, which makes the plain TResult objects safe to
  // share with the threads.
  a.join();
  b.join();

  EXPECT_EQ(Message(first), "Study \"Head\" from \" \" successfully edited.");
  EXPECT_EQ(Message(other), second.message);
  ExpectRowsAndFilesAgree();
  EXPECT_EQ(ChangeRecords(), 0);
  // The edit's value is wherever the study's images are now.
  for (const auto& row : archive_.Database().Query("select dcm081030 from study where dcm20000d <> '1.9.2'"))
    EXPECT_EQ(row[0], "ALPHA");
}

// Each case meets the running edit in a different way: on another study attribute, on a series
// below it, by moving the files away and by deleting them. All four must report success, since
// waiting is not a failure.
INSTANTIATE_TEST_SUITE_P(
    PacsChange, PacsTwoWritersTest,
    ::testing::Values(
        TSecondWriter{"AStudyEditOfAnotherAttribute",
                      "realeditstudy",
                      {"studuid=1.9.1", "oldstudydesc=Head", "00080050=ACC2"},
                      "Study \"Head\" from \" \" successfully edited."},
        TSecondWriter{"ASeriesEdit",
                      "realeditseries",
                      {"seruid=1.9.1.1", "oldseriesdesc=Axial", "0008103E=BETA"},
                      "Series \"BETA\" from \" \" successfully edited."},
        TSecondWriter{"AMoveToAnotherPatient",
                      "realmove",
                      {"studuid=1.9.1", "sourceserverpatid=@X", "destserverpatid=@Y"},
                      "Study \"1.9.1\" successfully moved."},
        TSecondWriter{"ADelete", "realdelete", {"studuid=1.9.1"}, "Study \"1.9.1\" successfully deleted."}),
    [](const ::testing::TestParamInfo<TSecondWriter>& info) { return std::string(info.param.name); });

// The study deleted under an edit by a writer that does not hold it (a
// tool on the database, another process), and the edit's next file
// refused: the edit puts back what is still there and leaves no record for
// the next start, as nothing of it is left anywhere.
TEST_F(PacsChangeTest, AnEditWhoseStudyWentUnderItPutsBackWhatIsLeft) {
  StoreTwoPatients();
  int replaced = 0;
  auto store = std::make_unique<TDiskFileStore>();
  store->SetBasePath(archive_.Primary());
  store->SetPathID("0001");
  store->PathList().push_back("0001=" + archive_.Primary());
  // At the third write the rows of the study are removed directly in the database, from instances
  // up to the study, and the write is then refused. The dot at the end of '1.9.1.' limits the
  // match to series below this study.
  store->SetReplaceStepHook([&](TDiskFileStore::TReplaceStep step) {
    if (step != TDiskFileStore::TReplaceStep::WriteNew || ++replaced != 3) return true;
    schematest::RunStatements(
        archive_.Database().Path(),
        {"delete from dicominstan where dcm20000e starting with '1.9.1.'",
         "delete from dicomseries where dcm20000d = '1.9.1'", "delete from study where dcm20000d = '1.9.1'"});
    return false;
  });
  archive_.Storage().AddFileStore(std::move(store));
  TResult r =
      Run("realeditstudy", {"studuid=1.9.1", "oldstudydesc=Head", "00081030=ALPHA", "token=" + Token()});
  EXPECT_EQ(Message(r),
            "Failed to edit study \"Head\" from \" \". An instance file could not be rewritten. Nothing has "
            "changed.");
  // In the test above, putting files back raised this count. Here no row is left to say where they
  // belong, so it stays at the refused third write.
  EXPECT_EQ(replaced, 3) << "no file of the gone study is written again";
  const std::string folder = archive_.Storage().ChangeFolder();
  // No change folder name, no folder and an empty folder all mean the same here: no record is
  // waiting.
  EXPECT_TRUE(folder.empty() || !fs::exists(folder) || fs::is_empty(folder)) << "no record left";
}

// An edit of a study or series that went while the edit waited (or before
// it) answers that it failed, and changes nothing.
TEST_F(PacsChangeTest, AnEditOfWhatIsNoLongerStoredFails) {
  StoreTwoPatients();
  // An ASSERT, since every case below depends on the study being gone.
  ASSERT_EQ(Message(Run("realdelete", {"studuid=1.9.1", "token=" + Token()})),
            "Study \"1.9.1\" successfully deleted.");
  // The delete has put files into DELETE already, so the cases compare with this number and not
  // with 0.
  const int deleted = DeletedFiles();
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> params;
    std::string message;
  };
  // The titles follow the rules of the successful edits: the study appears with its old
  // description, the series with the new one from the request.
  const std::vector<Case> cases = {
      {"study",
       "realeditstudy",
       {"studuid=1.9.1", "oldstudydesc=Head", "00081030=ALPHA"},
       "Failed to edit study \"Head\" from \" \". It is no longer stored. Nothing has changed."},
      {"series",
       "realeditseries",
       {"seruid=1.9.1.2", "oldseriesdesc=Axial", "0008103E=BETA"},
       "Failed to edit series \"BETA\" from \" \". It is no longer stored. Nothing has changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> params = c.params;
    params.push_back("token=" + Token());
    EXPECT_EQ(Message(Run(c.command, params)), c.message);
    EXPECT_EQ(DeletedFiles(), deleted);
    EXPECT_EQ(Count("select count(*) from accesslist where accesstype = 4"), 0);
  }
}

}  // namespace

namespace {

// Checks the helpers on their own, without a page or a database: how the result redirect is put
// together and what a confirm token depends on.
TEST(PacsLinksTest, RedirectStaysOnThePacsPageAndTokensBindTheSession) {
  // With no back query, the message still begins with "&", so Message() finds "&message=" in every
  // result redirect. The "&" inside the text becomes %26 and does not start a new parameter.
  EXPECT_EQ(PacsResultRedirect("/", "", "Series \"1.2\" a&b"), "/pacs?&message=Series%20%221.2%22%20a%26b");
  // Decoded once more; a line break cannot leave the query.
  EXPECT_EQ(PacsResultRedirect("/web/", "q%3D1%0D%0ALocation:%20x", "m"),
            "/web/pacs?q=1Location: x&message=m");
  const std::string a = SessionConfirmToken("00000000000000000000000000000000000000AA");
  // 64 upper-case hex digits stand for 256 bits. The two session IDs compared next differ in their
  // last character only, which is enough to give another token.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(a, SessionConfirmToken("00000000000000000000000000000000000000AB"));
  EXPECT_TRUE(CheckSessionConfirmToken("00000000000000000000000000000000000000AA", a));
  EXPECT_FALSE(CheckSessionConfirmToken("00000000000000000000000000000000000000AB", a));
  EXPECT_FALSE(CheckSessionConfirmToken("", SessionConfirmToken("")));
}

}  // namespace

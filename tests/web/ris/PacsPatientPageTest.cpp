// The PACS page's patient editor over a real archive filled through the
// storing path: the edit form, the confirmation with the new name, the
// save with the rewrite of the stored files, and who may do what.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "RisFormTestSupport.h"
#include "RisPageTestSupport.h"
#include "db/AccessLog.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "store/DiskFileStore.h"
#include "support/db/ScriptedObjects.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/HtmlObject.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/DicomContentMappingResource.h"
#include "web/ris/PatientHtmlObject.h"

namespace {

namespace fs = std::filesystem;
using risformtest::FormPost;

/// A disk store whose replace of a file fails for the first `Failures`
/// calls.
class TFailingReplaceStore : public TDiskFileStore {
 public:
  // A positive Failures is counted down and answered with false before the base class is reached,
  // so the stored file keeps its content. With Failures = 1 the first call fails and the second
  // one goes to the disk.
  bool ReplaceFile(TStream& source, const std::string& url) override {
    if (Failures > 0) {
      --Failures;
      return false;
    }
    return TDiskFileStore::ReplaceFile(source, url);
  }
  // Zero makes the store behave like its base class. Set it before the store is handed to the
  // storage controller, which then owns it.
  int Failures = 0;
};

// What a test keeps of one page call, copied out because the page object ends with Run. An empty
// redirect means that the answer was not of kind 2.
struct TResult {
  int code = 0;
  std::string text;
  std::string redirect;
  THttpStatus status = htOK;
  std::string error;
};

// Run builds a fresh page object for each call, so state passes from one command to the next
// through the database, the stored files and the posted fields, as it would between requests of a
// browser.
class PacsPatientPageTest : public rispagetest::TRisPageSuite {
 protected:
  PacsPatientPageTest() {
    session_.UserID = "0000000000000000000000000000000000000077";
    session_.SessionID = "00000000000000000000000000000000000000AA";
    session_.IPAddress = "127.0.0.9";
    LoadUserSettings(archive_.DB(), session_);
    // Assigned after LoadUserSettings and replacing the whole list, so a test runs with exactly
    // these rights whatever the loading found.
    session_.Rights = {"web_access", "pacs_fullread", "web_pacsadmin"};
  }

  // Patient PX (DOE^JOHN) with three objects in series 1.9.1.1, patient PY
  // (ROE^JANE) with one in 1.9.2.1.
  void StoreTwoPatients() {
    // The three objects of PX share one study and one series, which gives the number 3 that the
    // tests expect for rewritten files and old copies. PY is the control that has to stay as it
    // is.
    const std::string json =
        "[{\"file\":\"a1.dcm\",\"sop\":\"1.9.1.1.1\",\"study\":\"1.9.1\",\"series\":\"1.9.1.1\","
        "\"name\":\"DOE^JOHN\",\"id\":\"PX\"},"
        "{\"file\":\"a2.dcm\",\"sop\":\"1.9.1.1.2\",\"study\":\"1.9.1\",\"series\":\"1.9.1.1\","
        "\"name\":\"DOE^JOHN\",\"id\":\"PX\"},"
        "{\"file\":\"a3.dcm\",\"sop\":\"1.9.1.1.3\",\"study\":\"1.9.1\",\"series\":\"1.9.1.1\","
        "\"name\":\"DOE^JOHN\",\"id\":\"PX\"},"
        "{\"file\":\"b1.dcm\",\"sop\":\"1.9.2.1.1\",\"study\":\"1.9.2\",\"series\":\"1.9.2.1\","
        "\"name\":\"ROE^JANE\",\"id\":\"PY\"}]";
    servicestest::StoreScriptedObjects(archive_, VR_PACS_FIXTURES, json, {"a1", "a2", "a3", "b1"});
    // A fatal assertion inside the helper returns from the helper only, so this check stops here
    // before rows are looked up that may not be there.
    if (HasFatalFailure()) return;
    // The tests address patients by the row id, which is not known beforehand, so it is looked up
    // by the patient ID that was stored.
    x_ = archive_.Database().QueryValue("select id from patients where dcm100020 = 'PX'");
    y_ = archive_.Database().QueryValue("select id from patients where dcm100020 = 'PY'");
    ASSERT_FALSE(x_.empty());
    ASSERT_FALSE(y_.empty());
  }

  // Sets up the request by hand and runs the command through the page's own dispatch. The request
  // holds plain pointers to the parameters, the session and the archive, so these have to live
  // until the answer has been copied out.
  TResult Run(const std::string& command, const std::vector<std::string>& params,
              const std::string& method = "GET") {
    TRequestParams requestParams;
    bool token = false;
    for (const std::string& p : params) {
      requestParams.Add(p);
      // rfind with position 0 is a test for the start of the string. A token named by the test
      // counts even when it is empty, so a test can send a post without a valid one.
      token = token || p.rfind("token=", 0) == 0;
    }
    // A post comes from the page's own forms, which carry the token.
    if (method == "POST" && !token) requestParams.Add("token=" + SessionConfirmToken(session_.SessionID));
    TPatientHtmlObject page(nullptr);
    page.OwnRequest().DB = &archive_.DB();
    page.OwnRequest().StorageControler = &archive_.Storage();
    page.SetSession(&session_);
    page.OwnRequest().Params = &requestParams;
    page.SetTargetObject(&page);
    page.OwnRequest().Method = method;
    page.Command = command;
    // Fewer rows than the three objects of PX, and the update is still expected to rewrite all
    // three files.
    page.ListPageRows = 2;
    TResult result;
    // In these tests 1 means that the command was handled, even when the answer is a refusal with
    // status htForbidden, and 2 that the command was not run, as for a missing right or an update
    // over GET.
    result.code = page.CallFunctionAndSetResultType(command);
    result.text = page.Answer().Text;
    result.redirect = page.Answer().Kind == 2 ? page.Answer().RedirectURL : std::string();
    result.status = page.Answer().Status;
    result.error = page.Answer().ErrorMessage;
    return result;
  }

  /// The edit form of `patient` as posted by a browser, with the family
  /// name replaced.
  std::vector<std::string> EditedForm(const std::string& patient, const std::string& family) {
    // The back address is passed percent-encoded, with %3D for "=". The save later redirects to
    // /pacs?00100020=PX, so the value has to survive the way through the forms.
    const TResult form = Run("edit", {"SERVERPATID=" + patient, "backurl=00100020%3DPX"});
    EXPECT_EQ(form.code, 1) << form.error;
    // The lines are read from the HTML that the page wrote, so hidden fields travel on as the page
    // filled them and not as the test imagines them.
    std::vector<std::string> post = FormPost(form.text);
    bool found = false;
    // Edits the line in place and leaves the other fields alone: DOE^JOHN posted with the family
    // name SMITH becomes SMITH^JOHN.
    for (std::string& line : post) {
      if (line.rfind("00100010.fn:1=", 0) == 0) {
        line = "00100010.fn:1=" + family;
        found = true;
      }
    }
    // Without this check a renamed form field would leave the name unedited, and the tests would
    // fail later in a less obvious place.
    EXPECT_TRUE(found) << form.text;
    return post;
  }

  // Asks the database directly, so a test sees what was saved and not what a page displays.
  std::string RowName(const std::string& patient) {
    return archive_.Database().QueryValue("select dcm100010 from patients where id = '" + patient + "'");
  }

  /// Patient's Name of each stored file of a series.
  std::vector<std::string> FileNames(const std::string& series) {
    // The location of a file is split between two tables, the folder in the series row and the
    // file name in the object row. The joined path is opened through the storage controller and
    // the name is read from the file itself. The order by SOP Instance UID keeps the list stable.
    std::vector<std::string> names;
    for (const auto& row : archive_.Database().Query(
             "select se.urlpath || i.filename from dicominstan i join dicomseries se on se.dcm20000e = "
             "i.dcm20000e where i.dcm20000e = '" +
             series + "' order by i.dcm080018")) {
      std::unique_ptr<TStream> stream = archive_.Storage().OpenFile(row[0]);
      EXPECT_TRUE(stream) << row[0];
      // A file that does not open is reported and left out, so the list also comes out shorter
      // than the one expected.
      if (!stream) continue;
      TFileDicomDataset dataset;
      dataset.LoadFileFromStream(*stream);
      names.push_back(FirstValue(dataset, 0x00100010));
    }
    return names;
  }

  int DeletedFiles() {
    const std::string root = archive_.Primary() + "DELETE";
    // Iterating over a missing folder would throw, and the folder is missing as long as nothing
    // has been put there.
    if (!fs::exists(root)) return 0;
    int n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file()) ++n;
    return n;
  }

  int Count(const std::string& sql) { return archive_.Count(sql); }

  // The 9 is the length of "&message=". Everything behind it is decoded, so the message has to be
  // the last parameter of the redirect.
  static std::string Message(const TResult& r) {
    const std::size_t at = r.redirect.find("&message=");
    return at == std::string::npos ? "<no message>" : PercentDecode(r.redirect.substr(at + 9));
  }

  // Members are built in the order of declaration, and log_ takes the database of archive_ in its
  // initializer, so archive_ has to come first.
  servicestest::TStoredArchive archive_;
  rispagetest::TPageLogScope log_{archive_.DB()};
  TSessionInfo session_;
  // Row ids of PX and PY, empty until StoreTwoPatients has run.
  std::string x_, y_;
};

// Feeds each step with the form that the step before it rendered, so a field lost on the way from
// edit over confirm to update shows up here.
TEST_F(PacsPatientPageTest, EditConfirmAndUpdateRewriteTheRowAndTheFiles) {
  StoreTwoPatients();
  {
    SCOPED_TRACE("edit: the form of the patient, posting to confirm");
    const TResult r = Run("edit", {"SERVERPATID=" + x_, "backurl=00100020%3DPX"});
    EXPECT_EQ(r.code, 1) << r.error;
    EXPECT_NE(r.text.find("Edit Patient"), std::string::npos);
    EXPECT_NE(r.text.find("action=\"confirm\""), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("value=\"DOE\""), std::string::npos);
    // Opening the form is logged as an access to the patient. The count is taken before EditedForm
    // opens the form a second time.
    EXPECT_EQ(Count("select count(*) from accesslist where module = 'ris' and submodule = 'pacspat' and "
                    "accesstype = 3 and serverpatid = '" +
                    x_ + "'"),
              1);
  }
  const std::vector<std::string> post = EditedForm(x_, "SMITH");
  TResult confirm = Run("confirm", post, "POST");
  {
    SCOPED_TRACE("confirm: the question with the new name, the form carried");
    EXPECT_EQ(confirm.code, 1) << confirm.error;
    // The stored order is family name first, the shown order given name first: SMITH^JOHN appears
    // as JOHN SMITH.
    EXPECT_NE(confirm.text.find("<b>JOHN SMITH</b>"), std::string::npos) << confirm.text;
    EXPECT_NE(confirm.text.find("action=\"update\""), std::string::npos);
    // A button's formaction overrides the action of its form, so the same form leads either on to
    // the update or back to the list.
    EXPECT_NE(confirm.text.find("formaction=\"/pacs?00100020%3DPX\""), std::string::npos) << confirm.text;
    EXPECT_EQ(RowName(x_), "DOE^JOHN") << "nothing saved yet";
  }
  // What the confirmation posts on is exactly what it received.
  const std::vector<std::string> carried = FormPost(confirm.text);
  EXPECT_EQ(carried, post);

  {
    SCOPED_TRACE("update over GET is refused");
    // Tried before the real save, so that a save done by mistake would show as a changed row.
    const TResult r = Run("update", carried, "GET");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(RowName(x_), "DOE^JOHN");
  }
  const TResult saved = Run("update", carried, "POST");
  EXPECT_EQ(saved.code, 1) << saved.error << saved.text;
  EXPECT_EQ(saved.redirect.rfind("/pacs?00100020=PX&message=", 0), 0u) << saved.redirect;
  EXPECT_EQ(Message(saved), "Patient data successfully saved.");
  EXPECT_EQ(RowName(x_), "SMITH^JOHN");
  EXPECT_EQ(FileNames("1.9.1.1"), std::vector<std::string>(3, "SMITH^JOHN"));
  // A rewrite that reached beyond the edited patient's files would show here.
  EXPECT_EQ(FileNames("1.9.2.1"), std::vector<std::string>{"ROE^JANE"});
  EXPECT_EQ(DeletedFiles(), 3) << "the old copies";
}

// No patient is stored, so the shown name can come from the posted fields alone.
TEST_F(PacsPatientPageTest, ConfirmationRebuildsTheNameFromThePostedGroups) {
  // The number behind the colon is the group. Reading stops at the first empty group: with fn:1
  // empty the C of group 2 is not shown, and with fn:3 empty two groups remain, shown as "B A - D
  // C". Within a group the order is pr, gn, mn, fn, su.
  struct {
    const char* what;
    std::vector<std::string> params;
    std::string shown;
  } cases[] = {
      {"one group", {"00100010.fn:1=DOE", "00100010.gn:1=JOHN"}, "<b>JOHN DOE</b>"},
      {"two groups, the third empty",
       {"00100010.fn:1=A", "00100010.gn:1=B", "00100010.fn:2=C", "00100010.gn:2=D", "00100010.fn:3="},
       "<b>B A - D C</b>"},
      {"group 1 empty stops at once", {"00100010.fn:1=", "00100010.fn:2=C"}, "<b></b>"},
      {"all five parts",
       {"00100010.fn:1=F", "00100010.gn:1=G", "00100010.mn:1=M", "00100010.pr:1=Dr", "00100010.su:1=Jr"},
       "<b>Dr G M F Jr</b>"},
      {"markup is text",
       {"00100010.fn:1=<img src=x onerror=alert(1)>"},
       // "=" separates the name's groups, which the display joins by " - ".
       "<b>&lt;img src - x onerror - alert(1)&gt;</b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TResult r = Run("confirm", c.params, "POST");
    EXPECT_EQ(r.code, 1) << r.error;
    EXPECT_NE(r.text.find(c.shown), std::string::npos) << r.text;
    // Finding the escaped text is not enough, since the raw name could still stand elsewhere on
    // the page, for example in a hidden field.
    EXPECT_EQ(r.text.find("<img src=x"), std::string::npos);
  }
  // The name the save receives: the groups joined by "=".
  TRequestParams params;
  for (const char* p : {"00100010.fn:1=A", "00100010.gn:1=B", "00100010.fn:2=C", "00100010.gn:2=D"})
    params.Add(p);
  // The method needs the parameters alone, so the page gets no database and no session.
  TPatientHtmlObject page(nullptr);
  page.OwnRequest().Params = &params;
  EXPECT_EQ(page.PostedPatientName(), "A^B=C^D");

  // Hidden fields carry hostile names and values escaped.
  const TResult r = Run("confirm", {"a\"><script>x</script>=\"><i>v"}, "POST");
  // The posted line splits at its "=" into a name that holds the script tag and a value that holds
  // the <i> tag, so the two checks cover one side each.
  EXPECT_EQ(r.text.find("<script>"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("<i>"), std::string::npos) << r.text;
}

// Escaping belongs to the display, not to the data. The name is written escaped into the
// confirmation's hidden field, read back by FormPost and has to reach the row unchanged, "=" signs
// included.
TEST_F(PacsPatientPageTest, HostileNameIsSavedAsTyped) {
  StoreTwoPatients();
  const std::string hostile = "<img src=x onerror=alert(1)>";
  const TResult confirm = Run("confirm", EditedForm(x_, hostile), "POST");
  ASSERT_EQ(confirm.code, 1) << confirm.error;
  EXPECT_EQ(confirm.text.find("<img src=x"), std::string::npos);
  const TResult saved = Run("update", FormPost(confirm.text), "POST");
  EXPECT_EQ(Message(saved), "Patient data successfully saved.");
  EXPECT_EQ(RowName(x_), hostile + "^JOHN");
}

TEST_F(PacsPatientPageTest, RightsAndAccessRulesDecideWhoMayEdit) {
  StoreTwoPatients();
  // Built first, while the session may still open the form. The blocks below change the rights and
  // rules of the same session, so their order matters.
  const std::vector<std::string> post = EditedForm(x_, "SMITH");
  {
    SCOPED_TRACE("without web_pacsadmin every command is unknown");
    session_.Rights = {"web_access", "pacs_fullread"};
    for (const char* command : {"edit", "confirm", "update"}) {
      SCOPED_TRACE(command);
      const TResult r = Run(command, post, "POST");
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.error, std::string("Function not found: ") + command);
    }
  }
  {
    SCOPED_TRACE("an administrator whose rules hide the patient");
    session_.Rights = {"web_access", "web_pacsadmin"};
    // The rule is an SQL condition on the patient's name. ROE^JANE meets it and DOE^JOHN does not,
    // so PY is visible and PX hidden. It stays set for the blocks that follow.
    session_.PacsAccessRules = {"p.dcm100010 like 'ROE%'"};
    for (const char* command : {"edit", "update"}) {
      SCOPED_TRACE(command);
      const TResult r = Run(command, post, "POST");
      EXPECT_EQ(r.code, 1) << r.error;
      EXPECT_EQ(r.status, htForbidden);
      EXPECT_EQ(r.redirect, "");
      // The refusal may not give away the name of the patient it hides.
      EXPECT_EQ(r.text.find("DOE"), std::string::npos) << r.text;
    }
    // A hidden row named by "repdbid" behind a visible "SERVERPATID".
    std::vector<std::string> mixed = post;
    // Turns SERVERPATID to the visible PY and leaves the other fields those of PX.
    for (std::string& line : mixed)
      if (line.rfind("SERVERPATID=", 0) == 0) line = "SERVERPATID=" + y_;
    const TResult r = Run("update", mixed, "POST");
    // Access to one of the named rows is not enough: the save is refused as a whole, and the row,
    // the files and the DELETE folder stay as they were.
    EXPECT_EQ(r.status, htForbidden);
    EXPECT_EQ(RowName(x_), "DOE^JOHN");
    EXPECT_EQ(FileNames("1.9.1.1"), std::vector<std::string>(3, "DOE^JOHN"));
    EXPECT_EQ(DeletedFiles(), 0);
  }
  {
    SCOPED_TRACE("the same administrator on a patient the rules show");
    // Same rights and same rule as above, so the refusals there come from the rule and not from
    // the missing pacs_fullread.
    const TResult r = Run("edit", {"SERVERPATID=" + y_});
    EXPECT_EQ(r.code, 1) << r.error;
    EXPECT_EQ(r.status, htOK);
    EXPECT_NE(r.text.find("value=\"ROE\""), std::string::npos);
  }
  {
    SCOPED_TRACE("a patient that does not exist: the base's failure text");
    session_.Rights = {"web_access", "pacs_fullread", "web_pacsadmin"};
    // The quote has to stay part of the looked-up value. Spliced into the SQL text it would make
    // the condition true for other rows and bring up a form instead of the failure text.
    const TResult r = Run("edit", {"SERVERPATID=' or 1=1 --"});
    EXPECT_EQ(r.code, 1) << r.error;
    EXPECT_NE(r.text.find("Unable to find details."), std::string::npos) << r.text;
  }
}

TEST_F(PacsPatientPageTest, FailedReplaceStillSavesTheRowAndReportsIt) {
  StoreTwoPatients();
  auto store = std::make_unique<TFailingReplaceStore>();
  // The store points at the archive's own folder under path ID 0001, so it works on the files
  // stored above. Ownership moves to the storage controller below, which is why the failure count
  // is set before that.
  store->SetBasePath(archive_.Primary());
  store->SetPathID("0001");
  store->PathList().push_back("0001=" + archive_.Primary());
  store->Failures = 1;
  archive_.Storage().AddFileStore(std::move(store));

  const std::vector<std::string> post = EditedForm(x_, "SMITH");
  // Posts the edit form straight to the update, without the confirmation in between.
  const TResult saved = Run("update", post, "POST");
  EXPECT_EQ(saved.code, 1) << saved.error;
  EXPECT_EQ(saved.redirect.rfind("/pacs?00100020=PX&message=", 0), 0u) << saved.redirect;
  // A failed file does not undo the row: the redirect is that of a full save and the message alone
  // tells the difference.
  EXPECT_EQ(Message(saved), "Patient data saved, but some stored files still hold the old data.");
  EXPECT_EQ(RowName(x_), "SMITH^JOHN");
  std::vector<std::string> names = FileNames("1.9.1.1");
  // One of three replaces fails and the other two still go through, so a failure does not end the
  // loop over the files. Counting avoids depending on which file came first.
  EXPECT_EQ(std::count(names.begin(), names.end(), "SMITH^JOHN"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "DOE^JOHN"), 1);
}

}  // namespace

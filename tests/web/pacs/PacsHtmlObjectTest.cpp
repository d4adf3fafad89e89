// The PACS query page in process: its queries against a real database with
// the seeded saved queries and settings, the saved-query rules, the result
// tree in both modes, the menus and the coded-value texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "host/MaintenanceThread.h"
#include "platform/SqlDateTime.h"
#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"
#include "web/pacs/PacsHtmlObject.h"

namespace {

using querytest::Put;

// IDs of seeded saved queries, so they must match the rows the test database is filled with. Tests
// pass them to ApplyQueryShortcut, as the queryshortcut parameter or as menu settings.
constexpr const char* kNewest = "E7397E7324B9D949810378AC2B50095F529B84E1";
constexpr const char* kToday = "19FAAEA0315A73780EFD2F0E3A01C6862BA38396";
constexpr const char* kYesterday = "A93B0D4F32FDBDAA098C00BE15D62A4B49D5DF11";

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives back the fragment itself when it is found, otherwise a text that holds the whole page.
// Compared with the fragment by EXPECT_EQ, a failure thus prints the page that lacks it, which a
// plain true or false would not.
std::string Contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos ? what : "<missing " + what + "> in " + text;
}

/// A PACS page of its own over a real database, with a session that holds
/// the default settings and full read.
class PacsPageTest : public ::testing::Test {
 protected:
  // The page's menu counts the session's send, burn and download jobs.
  static void SetUpTestSuite() { CreateMaintenanceThreadManager(); }
  // Runs once after the last test of the suite, so the manager is shared by the tests and outlives
  // each fixture's page.
  static void TearDownTestSuite() { DestroyMaintenanceThreadManager(); }

  // The user ID is set before the settings are loaded for that session. The rights come after the
  // load, so they stand whatever the load writes to the session.
  PacsPageTest() {
    session_.UserID = "0000000000000000000000000000000000000077";
    LoadUserSettings(db_.DB(), session_);
    session_.Rights = {"web_access", "pacs_fullread"};
    NewPage();
  }

  // Replaces only the page, and with it state such as ShortcutValues and the last answer. The
  // session, its settings, the parameters and the database stay as the test left them, so a test
  // that needs other rights or settings changes the session and then calls this.
  void NewPage() {
    page_ = std::make_unique<TPacsHtmlObject>(nullptr);
    page_->OwnRequest().DB = &db_.DB();
    page_->SetSession(&session_);
    // The page gets a pointer to the fixture's list, so a later SetParams reaches the current page
    // without a new one.
    page_->OwnRequest().Params = &params_;
    page_->SetTargetObject(page_.get());
  }

  // Each line reads "name=value". The old lines are dropped first, so an empty list leaves a
  // request without parameters.
  void SetParams(const std::vector<std::string>& lines) {
    params_.Clear();
    for (const std::string& line : lines) params_.Add(line);
  }

  // Stores one object per line of patient name, patient ID, study UID,
  // study date, series UID and modality; answers the server patient IDs.
  std::vector<std::string> Store(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::string> ids;
    // Numbers the objects across all rows of one call, so instance UIDs differ even within one
    // series: series 1.2.9.1.1 in the first row gives 1.2.9.1.1.1, and 1.2.9.1.2 in the second
    // gives 1.2.9.1.2.2. It starts again with the next call.
    int n = 0;
    for (const auto& r : rows) {
      querytest::TObject object;
      object.PatientName = r[0];
      object.PatientID = r[1];
      object.StudyUID = r[2];
      object.StudyDate = r[3];
      object.SeriesUID = r[4];
      // Series and study share one date, so ordering by either gives the same sequence of days.
      object.SeriesDate = r[3];
      object.Modality = r[5];
      object.SOPInstanceUID = r[4] + "." + std::to_string(++n);
      // The same class for every row, MR rows included; only the modality tells them apart.
      object.SOPClassUID = "1.2.840.10008.5.1.4.1.1.2";
      // One ID per row in the order of the rows, so ids[i] belongs to rows[i]. Rows of the same
      // patient repeat the same ID.
      ids.push_back(querytest::StoreObject(db_.DB(), object));
    }
    return ids;
  }

  dbitest::TTestDatabase db_;
  TSessionInfo session_;
  TRequestParams params_;
  // Declared last and so destroyed first, while the database, session and parameters it points to
  // still exist.
  std::unique_ptr<TPacsHtmlObject> page_;
};

// A missing list gives the one entry "<no list>", which keeps a refused query apart from one that
// found nothing. That marker counts as one in a size check. Callers may pass the pointer of a
// temporary list, since it lives until the full expression ends.
std::vector<std::string> SeriesUIDs(TDatasetList* list) {
  std::vector<std::string> uids;
  if (!list) return {"<no list>"};
  for (int i = 0; i < list->GetCount(); ++i) uids.push_back(querytest::Value(list->GetItem(i), 0x0020000E));
  return uids;
}

// ---------------------------------------------------------------------------
// Queries

TEST_F(PacsPageTest, OrderModesAndTheirFallback) {
  // The request parameter is asked first, then the setting, then patient name order takes over. An
  // unknown or differently cased parameter ends in that last order as well.
  struct {
    const char* name;
    const char* param;
    const char* setting;
    // Only the beginning of the clause is compared; further sort columns may follow it.
    const char* starts;
  } cases[] = {
      {"patient name", "patname", "", "p.dcm100010, p.id, st.dcm080020 desc"},
      {"study ascending", "studydateasc", "", "st.dcm080020 asc, st.dcm080030 asc, se.dcm080021 asc"},
      {"study descending", "studydatedesc", "", "st.dcm080020 desc, st.dcm080030 desc"},
      {"series ascending", "seriesdateasc", "", "se.dcm080021 asc, se.dcm080031 asc"},
      {"series descending", "seriesdatedesc", "", "se.dcm080021 desc, se.dcm080031 desc"},
      {"unknown", "foo", "", "p.dcm100010, p.id"},
      {"case counts", "StudyDateAsc", "", "p.dcm100010, p.id"},
      {"setting", "", "seriesdateasc", "se.dcm080021 asc"},
      {"parameter over setting", "studydatedesc", "seriesdateasc", "st.dcm080020 desc"},
      {"nothing", "", "", "p.dcm100010, p.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty param means no orderby line at all, not one with an empty value, so the setting
    // gets its turn.
    SetParams(std::string(c.param).empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{std::string("orderby=") + c.param});
    session_.Settings.SetValue("pacs.orderresult", c.setting);
    // Finding the text at position 0, with the search limited to 0, is a "starts with" test.
    EXPECT_EQ(page_->GetOrderBy().rfind(c.starts, 0), 0u) << page_->GetOrderBy();
  }
}

TEST_F(PacsPageTest, QueriesSelectByCriteriaKeysAndRules) {
  // Four series in three studies of three patients. Two patients share the name DOE^JOHN and
  // differ only in their patient ID, so name and server ID queries give different counts.
  const std::vector<std::string> ids = Store({
      {"DOE^JOHN", "P1", "1.2.9.1", "20240301", "1.2.9.1.1", "CT"},
      {"DOE^JOHN", "P1", "1.2.9.1", "20240301", "1.2.9.1.2", "MR"},
      {"DOE^JOHN", "P2", "1.2.9.2", "20240101", "1.2.9.2.1", "CT"},
      {"ROE^JANE", "P3", "1.2.9.3", "20240201", "1.2.9.3.1", "MR"},
  });
  std::string error;
  {
    SCOPED_TRACE("no criteria, no saved query: nothing asked");
    auto list = page_->GetStandardQueryList(error);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->GetCount(), 0);
  }
  {
    SCOPED_TRACE("family name with the added wildcard, by study date");
    // This order stays in force for the blocks that follow, as they do not set parameters of their
    // own.
    SetParams({"orderby=studydateasc"});
    // DOE is searched as DOE*, which meets the three character minimum. It matches both John Does:
    // two series of P1 and one of P2.
    page_->QueryValues = {"00100010=DOE"};
    auto list = page_->GetStandardQueryList(error);
    EXPECT_EQ(error, "");
    ASSERT_TRUE(list);
    // The two series of one study tie on date and time.
    ASSERT_EQ(list->GetCount(), 3);
    // The P2 study of January 1 comes before the P1 study of March 1, so its single series must be
    // first and carry the ID of the third stored row.
    EXPECT_EQ(SeriesUIDs(list.get())[0], "1.2.9.2.1");
    EXPECT_EQ(querytest::Value(list->GetItem(0), tags::ServerPatientID), ids[2]);
  }
  {
    SCOPED_TRACE("one patient record by its server ID");
    // The name alone would find three series; the server ID leaves the two of the first patient.
    page_->QueryValues = {"71110020=" + ids[0]};
    EXPECT_EQ(SeriesUIDs(page_->GetStandardQueryList(error).get()).size(), 2u);
  }
  {
    SCOPED_TRACE("refused criterion: no list");
    // One letter becomes D*, two characters with the wildcard, and is refused before a list is
    // made.
    page_->QueryValues = {"00100010=D"};
    EXPECT_FALSE(page_->GetStandardQueryList(error));
    EXPECT_EQ(Contains(error, "Unable to handle D*. There must be at least three chars"),
              "Unable to handle D*. There must be at least three chars");
  }
  SetParams({"orderby=studydateasc"});
  // An empty value, an unknown key and a key without "=" do not restrict the query, so all four
  // series come back.
  struct {
    const char* key;
    std::size_t series;
  } keys[] = {
      {"PatID=", 4},        {"StudyUID=1.2.9.1", 2}, {"SeriesUID=1.2.9.3.1", 1},
      {"Other=1.2.9.1", 4}, {"StudyUID", 4},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ(SeriesUIDs(page_->GetSeriesListByKey(k.key).get()).size(), k.series);
  }
  EXPECT_EQ(SeriesUIDs(page_->GetSeriesListByKey("PatID=" + ids[3]).get()),
            std::vector<std::string>{"1.2.9.3.1"});

  // The criteria are combined, and the empty series UID counts as not given: patient and study
  // together leave two series.
  SetParams({"SERVERPATID=" + ids[0], "studuid=1.2.9.1", "seruid="});
  EXPECT_EQ(SeriesUIDs(page_->GetSelectedSeriesList().get()).size(), 2u);
  // The study belongs to the first patient but the server ID to the second, so nothing fits both.
  // A size of 0 also shows that a list came back, since a missing one would count 1.
  SetParams({"SERVERPATID=" + ids[2], "studuid=1.2.9.1"});
  EXPECT_EQ(SeriesUIDs(page_->GetSelectedSeriesList().get()).size(), 0u);
  SetParams({"seruid=1.2.9.1.2"});
  EXPECT_EQ(SeriesUIDs(page_->GetSelectedSeriesList().get()), std::vector<std::string>{"1.2.9.1.2"});

  // Without full read the user's access rules restrict every query.
  session_.Rights = {"web_access"};
  // The rule is a condition in the query's own SQL, with p as the patient table's alias. The empty
  // PatID asks for all four series and the rule leaves only the one of ROE^JANE.
  session_.PacsAccessRules = {"p.dcm100010 like 'ROE%'"};
  SetParams({});
  EXPECT_EQ(SeriesUIDs(page_->GetSeriesListByKey("PatID=").get()), std::vector<std::string>{"1.2.9.3.1"});
}

// ---------------------------------------------------------------------------
// Saved queries

TEST_F(PacsPageTest, SavedQueryFillsParametersOrderAndShortcutValues) {
  // Formatted with the session's own settings, because the saved query writes its date in the
  // user's format and not in the stored form.
  const std::string today = DateToStrBySettings(platform::NowLocalDayCount(), session_.FormatSettings);
  page_->ApplyQueryShortcut(kToday);
  // The resolved value goes to two places: ShortcutValues, which the query check reads, and the
  // request parameters.
  EXPECT_EQ(page_->ShortcutValues, std::vector<std::string>{"00080021=" + today});
  EXPECT_EQ(params_.Value("00080021"), today);
  EXPECT_EQ(params_.Value("orderby"), "seriesdatedesc");

  // The request's own order wins; an unknown ID changes nothing.
  NewPage();
  SetParams({"orderby=patname"});
  page_->ApplyQueryShortcut(kYesterday);
  EXPECT_EQ(params_.Value("orderby"), "patname");
  page_->ApplyQueryShortcut("NOSUCHID");
  // The single value left is the one from the query applied just before; the unknown ID neither
  // cleared nor extended the list.
  EXPECT_EQ(page_->ShortcutValues.size(), 1u);

  // Person names become the name field's parts, ages number and unit.
  auto row = db_.DB().NewDataset("pacsqueryshortcuts");
  row->FindItem("name")->SetAsString("Mine");
  row->FindItem("orderby")->SetAsString("patname");
  // Entries are separated by commas. The empty one between the age and the modality is deliberate:
  // it must not shift or swallow its neighbours.
  row->FindItem("rule")->SetAsString("00100010=DOE^JO,00101010=045Y,,00080060=CT");
  ASSERT_TRUE(db_.DB().InsertDataset("pacsqueryshortcuts", *row));
  NewPage();
  // An old name part that the saved query must replace with DOE, unlike the order, where the
  // request's own value stays.
  SetParams({"00100010.fn:1=OLD"});
  // The first field holds the row's ID, the key by which ApplyQueryShortcut finds it.
  page_->ApplyQueryShortcut(row->GetItem(0).GetAsString());
  EXPECT_EQ(params_.Value("00100010.fn:1"), "DOE");
  EXPECT_EQ(params_.Value("00100010.gn:1"), "JO");
  EXPECT_EQ(params_.Value("00101010.num"), "045");
  EXPECT_EQ(params_.Value("00101010.ran"), "Y");
  EXPECT_EQ(params_.Value("00080060"), "CT");
  // The list keeps each value as the rule wrote it, without splitting names or ages. The empty
  // entry stays in its place as "00000000=", which makes four entries out of three criteria.
  EXPECT_EQ(page_->ShortcutValues,
            (std::vector<std::string>{"00100010=DOE^JO", "00101010=045Y", "00000000=", "00080060=CT"}));
}

// Settings that leave the query page without a field lead to the form
// that chooses them; the saved query still lists what it found.
TEST_F(PacsPageTest, QueryWithoutSearchFieldsLinksTheirSettings) {
  Store({{"DOE^JOHN", "P1", "1.2.1", "20240105", "1.2.1.1", "CT"}});
  session_.Settings.SetValue("pacsaccept.terms", "true");
  session_.Rights.push_back("web_overridedefaults");
  // The order matters: hiding the field changes the session's settings for good, so the case with
  // the field has to run first.
  for (const bool withField : {true, false}) {
    SCOPED_TRACE(withField ? "the default field" : "no field");
    if (!withField) session_.Settings.SetValue("pacs.searchfields.2", "hidden");
    NewPage();
    SetParams({});
    ASSERT_EQ(page_->CallFunctionAndSetResultType("main"), 1) << page_->Answer().ErrorMessage;
    const std::string& html = page_->Answer().Text;
    EXPECT_EQ(html.find("name=\"00080021\"") != std::string::npos, withField) << html;
    // The hint must be absent exactly when the field is there, hence the comparison with npos
    // against withField.
    EXPECT_EQ(html.find("This search has no search fields. <a class=\"alert-link\" "
                        "href=\"/account/websettings/pacsquery/\">Choose the search fields</a>") ==
                  std::string::npos,
              withField)
        << html;
    // Checked in both rounds: the result does not depend on whether a search field is shown.
    EXPECT_NE(html.find("1 serie(s) found for 1 patient(s)"), std::string::npos) << html;
  }
}

TEST_F(PacsPageTest, RejectedExpressionEndsThePageWithItsEscapedMessage) {
  auto row = db_.DB().NewDataset("pacsqueryshortcuts");
  row->FindItem("name")->SetAsString("Broken");
  // The part in %( ) is evaluated when the query is applied. The text after the plus sign is no
  // valid operand, and its tag lets the test see whether the message is escaped.
  row->FindItem("rule")->SetAsString("00080021=%(DATE+<b>)");
  ASSERT_TRUE(db_.DB().InsertDataset("pacsqueryshortcuts", *row));
  session_.Settings.SetValue("pacsaccept.terms", "true");
  NewPage();
  SetParams({"queryshortcut=" + row->GetItem(0).GetAsString()});
  // The failure still counts as an answered page: the result is 1 and the message is its text, not
  // the 2 of an unknown command.
  EXPECT_EQ(page_->CallFunctionAndSetResultType("main"), 1);
  EXPECT_EQ(
      page_->Answer().Text.rfind("Exception in TPacsHtmlObject.ShowMain - Reading params. Message: ", 0), 0u)
      << page_->Answer().Text;
  EXPECT_EQ(page_->Answer().Text.find("<b>"), std::string::npos) << page_->Answer().Text;
}

// With wildcards added, DO becomes DO* and is refused, while DOE^JO becomes DOE*^JO* and passes: a
// short given name is fine behind a long enough family name. Without them, A^B is still refused
// for its length.
TEST_F(PacsPageTest, ShortcutValuesFollowTheWildcardRules) {
  struct {
    const char* name;
    // Empty leaves the setting unset, which adds wildcards to names; "false" turns that off.
    const char* addWildcard;
    const char* line;
    const char* error;  // empty: accepted
    // The value written to the query keys. Refused values are written too, so a caller has to go
    // by the result and not by the keys.
    const char* written;
  } cases[] = {
      {"three letters get a wildcard", "", "00100010=DOE", "", "DOE*"},
      {"two letters get one and are refused", "", "00100010=DO",
       "Unable to handle DO*. There must be at least three chars when using wildcards.", "DO*"},
      {"one letter and a wildcard", "false", "00100010=D*",
       "Unable to handle D*. There must be at least three chars when using wildcards.", "D*"},
      {"leading wildcard", "", "00100010=*OE",
       "Unable to handle *OE*. It's not allowed that the first letter of the family name is a wildcard (*).",
       "*OE*"},
      {"no wildcards added", "false", "00100010=DOE", "", "DOE"},
      {"components without wildcard still checked", "false", "00100010=A^B",
       "Unable to handle A^B. There must be at least three chars when using wildcards.", "A^B"},
      {"both components", "", "00100010=DOE^JO", "", "DOE*^JO*"},
      {"other text elements too", "", "00100020=?12", "Unable to handle ?12. It's not allowed", "?12"},
      {"refusal names the value as text", "", "00100020=<i*",
       "Unable to handle &lt;i*. There must be at least three chars", "<i*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.Settings.SetValue("global.addwildcard", c.addWildcard);
    NewPage();
    page_->ShortcutValues = {c.line};
    TWebQRDataset keys;
    std::string error;
    const bool ok = page_->CheckShortcutValues(keys, error, 3);
    EXPECT_EQ(ok, std::string(c.error).empty());
    // For accepted rows the expected text is empty and matches any message; there the result
    // checked above decides.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    // The rows use just two elements, so the start of the line tells which one to read back.
    const std::uint32_t tag = std::string(c.line).rfind("00100010", 0) == 0 ? 0x00100010 : 0x00100020;
    EXPECT_EQ(querytest::Value(keys, tag), c.written);
  }
  // Refusals are joined by "<br>".
  session_.Settings.SetValue("global.addwildcard", "");
  NewPage();
  page_->ShortcutValues = {"00100010=DO", "00100020=*1"};
  TWebQRDataset keys;
  // An earlier message is kept and the new ones are appended. Three messages need two separators,
  // so the count is 2.
  std::string error = "earlier";
  EXPECT_FALSE(page_->CheckShortcutValues(keys, error, 3));
  EXPECT_EQ(Count(error, "<br>"), 2) << error;
}

// ---------------------------------------------------------------------------
// Result tree

std::unique_ptr<TDicomDataset> Result(const std::string& serverId, const std::string& name,
                                      const std::string& studyUid, const std::string& studyDate,
                                      const std::string& seriesUid, const std::string& modality) {
  auto dataset = std::make_unique<TDicomDataset>();
  // The element is added even without an ID, so the tree meets one that is present but has no
  // value.
  auto id = std::make_unique<TStringDataElement>(tags::ServerPatientID, VR_LO);
  if (!serverId.empty()) id->AddString(serverId);
  dataset->AddElement(std::move(id));
  if (!name.empty()) Put(*dataset, 0x00100010, name);
  Put(*dataset, 0x00100020, "PID-" + serverId);
  Put(*dataset, 0x0020000D, studyUid);
  // Without a date the time is left out as well, so the study has neither.
  if (!studyDate.empty()) {
    Put(*dataset, 0x00080020, studyDate);
    Put(*dataset, 0x00080030, "101500");
  }
  Put(*dataset, 0x0020000E, seriesUid);
  Put(*dataset, 0x00080060, modality);
  Put(*dataset, 0x00081030, "Study of " + studyUid);
  return dataset;
}

// Five series in four studies. The two series of study 1.2.1 are not neighbours, so the tree has
// to group them by itself. The others bring a study without a date, a patient without a name whose
// values hold markup, and a patient without a server ID.
std::unique_ptr<TDatasetList> Results() {
  auto list = std::make_unique<TDatasetList>();
  list->Add(Result("A1", "DOE^JOHN", "1.2.1", "20240301", "1.2.1.1", "CT"));
  list->Add(Result("A2", "DOE^JOHN", "1.2.2", "", "1.2.2.1", "MR"));
  list->Add(Result("A1", "DOE^JOHN", "1.2.1", "20240301", "1.2.1.2", "MR"));
  list->Add(Result("A3", "", "1.2&x=\"<y>", "20240302", "1.2.3.1", "<CT>"));
  list->Add(Result("", "NOBODY", "1.2.4", "20240303", "1.2.4.1", "CT"));
  return list;
}

// The expected counts are sums over the levels of Results: three patients with a valid ID, four
// studies and five series. An entry with links has one link block, so a tree down to the series
// has 3 + 4 + 5 and one that stops at the studies 3 + 4.
TEST_F(PacsPageTest, TreeEntriesPerModeAndViewer) {
  session_.Rights.push_back("web_forward");
  struct {
    const char* name;
    const char* viewer;
    const char* queryType;
    const char* format;
    bool readOnly;
    int series;       // series entries
    int links;        // link blocks
    int toggles;      // toggle symbols
    const char* has;  // a fragment the tree holds
  } cases[] = {
      {"OHIF viewer stops at the studies", "", "", "", false, 0, 3 + 4, 0,
       "<strong>        <a href=\"/pacs/viewer/viewer?StudyInstanceUIDs=1.2.1\" title=\"Study date and "
       "time\">"},
      {"full query type lists series", "", "full", "", false, 5, 3 + 4 + 5, 0, "<div class=\"level2\">"},
      {"built-in viewer links the patient", "WebGL x", "", "", false, 5, 3 + 4 + 5, 0,
       "<a href=\"/pacs/viewer?SERVERPATID=A1&amp;backurl="},
      {"collapsed", "", "", "collapsed", false, 0, 3 + 4, 4, "<div class=\"detaillistblock toggleblock\">"},
      {"read-only", "WebGL", "", "collapsed", true, 5, 0, 0, "        JOHN DOE\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.Settings.SetValue("viewer.viewer", c.viewer);
    session_.Settings.SetValue("viewer.querytype", c.queryType);
    session_.Settings.SetValue("pacs.queryresultformat", c.format);
    NewPage();
    SetParams({"queryshortcut=" + std::string(kNewest)});
    // Made anew for each case, because building the tree empties the list.
    auto list = Results();
    std::string html;
    int patients = 0;
    page_->BuildResultTree(html, *list, patients, c.readOnly);
    EXPECT_EQ(list->GetCount(), 0);
    // The same name under two server IDs is two patients; no ID still counts.
    EXPECT_EQ(patients, 4);
    // Three and not four: the patient without a server ID gets the "No valid patient id." text
    // instead, but its study is still listed on the next level.
    EXPECT_EQ(Count(html, "<div class=\"level0\">"), 3);
    EXPECT_EQ(Count(html, "No valid patient id."), 1);
    EXPECT_EQ(Count(html, "<div class=\"level1\">"), 4);
    EXPECT_EQ(Count(html, "<div class=\"level2\">"), c.series);
    EXPECT_EQ(Count(html, "<div class=\"links\">"), c.links);
    EXPECT_EQ(Count(html, "class=\"togglesymbol\""), c.toggles);
    EXPECT_EQ(Contains(html, c.has), c.has);
    // A read-only tree must not hold a single link, whatever the viewer or the rights.
    if (c.readOnly) {
      EXPECT_EQ(html.find("<a "), std::string::npos);
    }
    // Stored values cannot leave their attribute or element.
    EXPECT_EQ(html.find("<y>"), std::string::npos);
    EXPECT_EQ(html.find("<CT>"), std::string::npos);
  }
}

TEST_F(PacsPageTest, TreeLinksFollowRightsAndEncodeTheirValues) {
  SetParams({"00100010.fn:1=Doe", "message=hi", "orderby=patname"});
  // The message is left out, so it does not show again on return. The other parameters are encoded
  // into one value, where ":" becomes %3A, "=" %3D and "&" %26; otherwise they would read as
  // parameters of the link itself.
  EXPECT_EQ(page_->GetBackUrlParam(), "backurl=00100010.fn%3A1%3DDoe%26orderby%3Dpatname");
  SetParams({});
  // Builds the whole tree for one set of rights. The rights stay in the session afterwards, so the
  // last call decides what later lines of the test see.
  auto render = [this](std::vector<std::string> rights) {
    session_.Rights = rights;
    NewPage();
    auto list = Results();
    std::string html;
    int patients = 0;
    page_->BuildResultTree(html, *list, patients, false);
    return html;
  };
  const std::string reader = render({"web_access", "pacs_fullread"});
  // One download link for each of the three patients and four studies.
  EXPECT_EQ(Count(reader, ">Download</a>"), 3 + 4);
  for (const char* absent : {">Burn</a>", ">Send</a>", ">Delete</a>", ">Move</a>", ">Edit</a>", "accesslog"})
    EXPECT_EQ(reader.find(absent), std::string::npos) << absent;
  const std::string all =
      render({"web_access", "pacs_fullread", "web_forward", "web_pacsadmin", "web_accesslog"});
  EXPECT_EQ(Count(all, ">Burn</a>"), 7);
  EXPECT_EQ(Count(all, ">Send</a>"), 7);
  EXPECT_EQ(Count(all, ">Delete</a>"), 7);
  // Moving is offered four times, once per study, and the access log three times, once per
  // patient; the other actions are there on both levels.
  EXPECT_EQ(Count(all, ">Move</a>"), 4);
  EXPECT_EQ(Count(all, ">View in access log</a>"), 3);
  // The study UID 1.2&x="<y> is percent-encoded as a value, while the "&" between the parameters
  // is escaped for HTML. Mixing up the two would end the value at its own "&".
  EXPECT_EQ(Contains(all, "/pacs/askdelete?studuid=1.2%26x%3D%22%3Cy%3E&amp;backurl="),
            "/pacs/askdelete?studuid=1.2%26x%3D%22%3Cy%3E&amp;backurl=");
  EXPECT_EQ(Contains(all, "/pacs/addtodownloadjob?downloadpatid=A1&amp;"),
            "/pacs/addtodownloadjob?downloadpatid=A1&amp;");
  EXPECT_EQ(Contains(all, "/pacs/pacspat/edit?SERVERPATID=A1&amp;"),
            "/pacs/pacspat/edit?SERVERPATID=A1&amp;");
  // The basket links change the session's jobs and carry its token; the
  // links that only ask (delete, move, edit) do not need it.
  const std::string token = "&amp;token=" + SessionConfirmToken(session_.SessionID) + "\"";
  // The reader has only the download links, seven in all. With all rights burn and send join them,
  // which makes 3 * 7.
  EXPECT_EQ(Count(reader, token), 7);
  EXPECT_EQ(Count(all, token), 3 * 7);
  for (const char* word : {"download", "burn", "send"})
    EXPECT_EQ(Count(all, std::string("/pacs/addto") + word + "job?"), 7) << word;
}

// ---------------------------------------------------------------------------
// Menus

TEST_F(PacsPageTest, SavedQueryEntriesAndTheirActiveState) {
  // Of the five places two are empty and one names a row that does not exist. They are skipped,
  // which leaves "Newest" and "Today" in the order of the settings.
  session_.Settings.SetValue("pacs.queryshortcuts.1", kNewest);
  session_.Settings.SetValue("pacs.queryshortcuts.2", "");
  session_.Settings.SetValue("pacs.queryshortcuts.3", kToday);
  session_.Settings.SetValue("pacs.queryshortcuts.4", "NOSUCHROW");
  session_.Settings.SetValue("pacs.queryshortcuts.5", "");
  // Becomes active only if the request has no parameters at all; even x=1 is enough to leave both
  // entries inactive.
  session_.Settings.SetValue("pacs.defaultquery", kNewest);
  struct {
    const char* name;
    bool onPath;
    bool handled;
    const char* command;
    std::vector<std::string> params;
    std::vector<std::string> entries;  // caption and "*" when active
  } cases[] = {
      {"bare pacs with a shortcut",
       true,
       true,
       "",
       {std::string("queryshortcut=") + kToday},
       {"Newest", "Today*"}},
      {"command main", true, true, "main", {std::string("queryshortcut=") + kToday}, {"Newest", "Today"}},
      {"no parameters: the default", true, true, "", {}, {"Newest*", "Today"}},
      {"other parameter", true, true, "", {"x=1"}, {"Newest", "Today"}},
      {"child page handled it", true, false, "", {}, {"Newest", "Today"}},
      {"not on the path", false, false, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewPage();
    SetParams(c.params);
    // These three are set by hand in place of a handled request; the menu takes its active state
    // from them and from the parameters.
    page_->OnRequestPath = c.onPath;
    page_->CommandHandled = c.handled;
    page_->Command = c.command;
    page_->RenderMainMenu();
    std::vector<std::string> entries;
    // There may be no submenu, as when the page is not on the path; the list then stays empty,
    // which is what that row expects.
    if (TDualMenuMenuList* menu = page_->GetSubMenu()) {
      for (const auto& item : menu->Items) entries.push_back(item->Caption + (item->Active ? "*" : ""));
    }
    EXPECT_EQ(entries, c.entries);
    // The main entry is there in every case, also when the page is not on the path and has no
    // submenu.
    EXPECT_EQ(Contains(page_->MainMenuSection, "DICOM queries"), "DICOM queries");
  }
  // Without PACS access there is no entry at all.
  session_.Rights = {"web_access"};
  NewPage();
  // On the path, so that only the missing right can explain the empty menu.
  page_->OnRequestPath = true;
  page_->RenderMainMenu();
  EXPECT_EQ(page_->MainMenuSection, "");
}

TEST_F(PacsPageTest, CommandsNeedPacsAccessAndTheirRights) {
  // Both special rights but no PACS access: they must not open the query page or the download
  // basket.
  session_.Rights = {"web_access", "web_pacsadmin", "web_forward"};
  for (const char* command : {"main", "", "acceptterms", "addtodownloadjob", "Main"}) {
    SCOPED_TRACE(command);
    NewPage();
    EXPECT_EQ(page_->CallFunctionAndSetResultType(command), 2);
    EXPECT_EQ(page_->Answer().ErrorMessage, std::string("Function not found: ") + command);
  }
  // The administrator's commands depend on their own right alone.
  NewPage();
  // The same session that was refused "main" gets an answer here.
  EXPECT_EQ(page_->CallFunctionAndSetResultType("askdelete"), 1);
  session_.Rights = {"web_access", "pacs_fullread"};
  NewPage();
  EXPECT_EQ(page_->CallFunctionAndSetResultType("main"), 1);
  // Access alone does not show the query page: until the terms are accepted, "main" answers with
  // them.
  EXPECT_EQ(Contains(page_->Answer().Text, "Do you accept these terms of usage?"),
            "Do you accept these terms of usage?");
  const std::string accept = "/pacs/acceptterms?token=" + SessionConfirmToken(session_.SessionID) + "\"";
  EXPECT_EQ(Contains(page_->Answer().Text, accept), accept);
  // Only the exact text "true" counts as accepted; with "True" the terms are shown again. The
  // empty command used here leads to the same page as "main".
  session_.Settings.SetValue("pacsaccept.terms", "True");
  NewPage();
  page_->CallFunctionAndSetResultType("");
  EXPECT_EQ(Contains(page_->Answer().Text, "Do you accept these terms"), "Do you accept these terms");
  session_.Settings.SetValue("pacsaccept.terms", "true");
  NewPage();
  // The message comes from the request and is shown on the page, so it must appear as text and not
  // as markup.
  SetParams({"message=<script>alert(1)</script>"});
  EXPECT_EQ(page_->CallFunctionAndSetResultType("main"), 1);
  EXPECT_EQ(Contains(page_->Answer().Text, "&lt;script&gt;alert(1)&lt;/script&gt;"),
            "&lt;script&gt;alert(1)&lt;/script&gt;");
  // This test stores no objects, so the page lists nothing and still shows its count line.
  EXPECT_EQ(Contains(page_->Answer().Text, "0 serie(s) found for 0 patient(s)"),
            "0 serie(s) found for 0 patient(s)");
}

// ---------------------------------------------------------------------------
// Coded values

TEST_F(PacsPageTest, CodedValuesReadAsWords) {
  // Letter case is ignored in the coded words, but blanks are not trimmed: " 1" is no code. An
  // unlisted sex reads "Unknown sex", whereas "maybe" and "Guardian" come back as they are. The
  // last row shows that the element decides: "M" in a name stays "M".
  struct {
    std::uint32_t tag;
    const char* value;
    const char* text;
  } cases[] = {
      {0x00100040, "M", "Male"},
      {0x00100040, "f", "Female"},
      {0x00100040, "o", "Other"},
      {0x00100040, "X", "Unknown sex"},
      {0x00100040, "", "Unknown sex"},
      {0x00101020, "1.82", "1.82 m"},
      {0x00101030, "72,5", "72,5 kg"},
      {0x001021A0, "yes", "Yes"},
      {0x001021A0, "UNKNOWN", "Unknown"},
      {0x001021A0, "maybe", "maybe"},
      {0x001021C0, "2", "Possibly pregnant"},
      {0x001021C0, "4", "Unknown"},
      {0x001021C0, " 1", " 1"},
      {0x00102203, "altered", "Altered / Neutered"},
      {0x00102203, "UNALTERED", "Unaltered / intact"},
      {0x00102298, "Guardian", "Guardian"},
      {0x00102298, "SPOUSE", "Spouse"},
      {0x00100010, "M", "M"},
  };
  for (const auto& c : cases) {
    // The tag is printed in decimal, so 0x00100040 shows as 1048640 in a failure.
    SCOPED_TRACE(std::to_string(c.tag) + " " + c.value);
    EXPECT_EQ(page_->GetValueDisplayText(c.tag, c.value), c.text);
  }
}

}  // namespace

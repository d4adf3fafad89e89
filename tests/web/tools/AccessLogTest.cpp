// The access log page over ACCESSLIST rows written at chosen times for
// parties of each kind: the filters, the statement they make, the rows
// shown and the party names.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ToolFixture.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/PersonName.h"
#include "platform/SqlDateTime.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "web/tools/AccessLogHtmlObject.h"

namespace {

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Each test gets a fresh database_ holding three parties, one patient and twelve log entries. A
// test either calls BuildQuery to look at the statement alone, or calls Show to render the page
// in-process and then Listed to turn its HTML back into the entries it shows.
class AccessLogTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share the registries while rows and session are made
  // anew for each test.
  static void SetUpTestSuite() { toolstest::CreateToolRegistries(); }
  static void TearDownTestSuite() { toolstest::DestroyToolRegistries(); }

  // The checks here are EXPECT because gtest's ASSERT macros return from the function and cannot
  // be used in a constructor. person_ has to be set before the loop, since Mark compares against
  // it.
  AccessLogTest() {
    TDBInterface& db = database_.DB();
    person_ = dbitest::AddParty(database_, "anna", "pw-anna", {});
    SetColumn(person_, "realname", "SMITH^ANNA");
    node_ = dbitest::AddNode(db, "MODAE", "DICOMModality", 11112);
    hl7_ = dbitest::AddParty(database_, "hl7", "pw-hl7", {}, "HL7Application");
    SetColumn(hl7_, "hl7sendapplication", "HL7APP");
    std::unique_ptr<TRepDataset> patient = db.NewDataset("patients");
    // The markup in the name is there for the escaping test at the end of the file.
    patient->FindItem("dcm100010")->SetAsString("<script>X^Y");
    EXPECT_TRUE(db.InsertDataset("patients", *patient));
    // Read only after the insert; this value is what the log entry and the SERVERPATID filter use
    // to refer to the patient.
    patient_ = patient->GetItem(0).GetAsString();
    // Two entries a day (08:00 and 20:00) for each of two parties over
    // 1 to 3 March 2026; the person's first one names the patient.
    for (int day = 1; day <= 3; ++day) {
      for (const std::string* user : {&person_, &node_}) {
        for (int hour : {8, 20}) {
          // Whole days plus a fraction of a day: 08:00 adds 0.333 and 20:00 adds 0.833. Dividing
          // by an integer 24 would put both entries at midnight.
          const double time = static_cast<double>(platform::CivilToDays(2026, 3, day)) + hour / 24.0;
          // Exactly one entry, d1p8, carries the patient. The pointer comparison works because the
          // loop walks over the addresses of the members themselves.
          const std::string patient = (day == 1 && hour == 8 && user == &person_) ? patient_ : std::string();
          EXPECT_TRUE(
              db.AddAccessEntry(*user, "10.0.0.1", patient, "", "pacs", Mark(day, *user, hour), 3, time));
        }
      }
    }
    session_ = toolstest::AdminSession(db);
  }

  // Reads the whole row, changes one column and writes the row back. A failing ASSERT leaves only
  // this helper; the caller goes on.
  void SetColumn(const std::string& id, const std::string& column, const std::string& value) {
    std::unique_ptr<TRepDataset> row = database_.DB().GetDatasetByID("users", id);
    row->FindItem(column)->SetAsString(value);
    ASSERT_TRUE(database_.DB().UpdateDataset("users", *row));
  }

  // Gives each fixture entry a unique text, such as d1p8 for the person on day 1 at 08:00. Any id
  // other than person_ becomes "n", so a third party with entries would collide with the node.
  std::string Mark(int day, const std::string& user, int hour) const {
    return "d" + std::to_string(day) + (user == person_ ? "p" : "n") + std::to_string(hour);
  }

  // Builds a new page for each call, so nothing carries over between requests. The page holds
  // plain pointers to the parameter and header objects, which are therefore declared before it and
  // outlive it.
  std::string Show(const std::vector<std::string>& params) {
    TRequestParams requestParams;
    for (const std::string& p : params) requestParams.Add(p);
    TRequestHeader requestHeader;
    TResponseHeader responseHeader;
    TAccessLogHtmlObject page(nullptr);
    page.OwnRequest().DB = &database_.DB();
    page.SetSession(&session_);
    page.OwnRequest().Params = &requestParams;
    page.OwnRequest().Header = &requestHeader;
    page.Answer().Header = &responseHeader;
    page.OwnRequest().Method = "GET";
    page.Path = "";
    page.HandleRequest(nullptr);
    // This holds for unreadable dates too: their message is expected in the page text, with
    // ErrorMessage left empty.
    EXPECT_TRUE(page.Answer().ErrorMessage.empty()) << page.Answer().ErrorMessage;
    return page.Answer().Text;
  }

  // The entries the page lists, by their marks.
  std::vector<std::string> Listed(const std::string& html) {
    std::vector<std::string> marks;
    for (int day = 1; day <= 3; ++day) {
      for (const std::string* user : {&person_, &node_}) {
        for (int hour : {8, 20}) {
          // The angle brackets demand that the mark is the entire text of an element. Marks come
          // back in fixture order, not page order, so a comparison with this result says nothing
          // about sorting.
          if (Has(html, ">" + Mark(day, *user, hour) + "<")) marks.push_back(Mark(day, *user, hour));
        }
      }
    }
    return marks;
  }

  dbitest::TTestDatabase database_;
  TSessionInfo session_;
  // Row ids, kept as strings. hl7_ has no log entries and matters only for the list of parties.
  std::string person_, node_, hl7_, patient_;
};

// Checks the statement without running it: the page gets a session but no database, so ids like U1
// and P1 need not exist.
TEST_F(AccessLogTest, ParametersBecomeBoundConditions) {
  TAccessLogHtmlObject page(nullptr);
  page.SetSession(&session_);
  const std::string day1 = "cast('2026-03-01 00:00:00' as timestamp)";
  const std::string day2 = "cast('2026-03-02 00:00:00' as timestamp)";
  const std::string day3 = "cast('2026-03-03 00:00:00' as timestamp)";
  // params lists bound values as "index=value". The row limit follows the filter: 500 with no
  // filter or a user alone, the largest int for a single day without a patient, and 10000 for a
  // date range or whenever a patient is given.
  struct TCase {
    std::string user, date, patient;
    std::string where;
    std::vector<std::string> params;
    int rows;
    bool error;
  } cases[] = {
      {"", "", "", "", {}, 500, false},
      {"U1", "", "", " where (a.userid=:0)", {"0=U1"}, 500, false},
      {"",
       "03/01/2026",
       "",
       " where (a.accessdate>=" + day1 + ") and (a.accessdate<" + day2 + ")",
       {},
       2147483647,
       false},
      {"",
       "03/01/2026-03/02/2026",
       "",
       " where (a.accessdate>=" + day1 + ") and (a.accessdate<" + day3 + ")",
       {},
       10000,
       false},
      {"", "03/01/2026-", "", " where (a.accessdate>=" + day1 + ")", {}, 10000, false},
      {"", "-03/02/2026", "", " where (a.accessdate<=" + day2 + ")", {}, 10000, false},
      {"U1",
       "03/01/2026",
       "",
       " where (a.userid=:0) and (a.accessdate>=" + day1 + ") and (a.accessdate<" + day2 + ")",
       {"0=U1"},
       2147483647,
       false},
      {"U1",
       "",
       "P' or 1=1",
       " where (a.userid=:0) and (a.SERVERPATID = :1)",
       {"0=U1", "1=P' or 1=1"},
       10000,
       false},
      {"",
       "03/01/2026",
       "P1",
       " where (a.accessdate>=" + day1 + ") and (a.accessdate<" + day2 + ") and (a.SERVERPATID = :0)",
       {"0=P1"},
       10000,
       false},
      {"", "xx", "", "", {}, 500, true},
      {"", "3D", "", "", {}, 500, true},
      {"", "-2 W", "", "", {}, 500, true},
  };
  // The left joins keep entries that have no matching patient or user; eleven of the twelve
  // fixture entries name no patient.
  const std::string head =
      "SELECT u.loginname, u.realname, u.hl7sendapplication, u.aetitle, u.modality, a.UserIPAdr, u.usertype, "
      "a.DCM20000E, p.DCM100010, a.ACCESSDATE, a.MODULE, a.SUBMODULE, a.ACCESSTYPE FROM ACCESSLIST a left "
      "join "
      "PATIENTS p on (p.id = a.SERVERPATID) left join USERS u on (u.id = a.USERID)";
  // One page serves all cases, so BuildQuery must start afresh each time. Dates are written into
  // the text and take no placeholder, which is why the patient is :1 after a user but :0 after a
  // date.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.user + "|" + c.date + "|" + c.patient);
    const TAccessLogHtmlObject::TQuery query = page.BuildQuery(c.user, c.date, c.patient);
    EXPECT_EQ(query.Sql, head + c.where + " order by a.accessdate DESC");
    EXPECT_EQ(query.Params, c.params);
    EXPECT_EQ(query.MaxRows, c.rows);
    EXPECT_EQ(query.Error, c.error ? "Unable to convert date" : "");
  }
}

// The last case shows that an unreadable date drops only the date condition: the user filter still
// applies and leaves the person's six entries.
TEST_F(AccessLogTest, TheFiltersPickTheRows) {
  struct TCase {
    std::vector<std::string> params;
    std::vector<std::string> listed;
  } cases[] = {
      {{},
       {"d1p8", "d1p20", "d1n8", "d1n20", "d2p8", "d2p20", "d2n8", "d2n20", "d3p8", "d3p20", "d3n8",
        "d3n20"}},
      {{"date=03/02/2026"}, {"d2p8", "d2p20", "d2n8", "d2n20"}},
      {{"date=03/01/2026 - 03/02/2026"},
       {"d1p8", "d1p20", "d1n8", "d1n20", "d2p8", "d2p20", "d2n8", "d2n20"}},
      {{"date=03/02/2026", "userid=" + node_}, {"d2n8", "d2n20"}},
      {{"SERVERPATID=" + patient_}, {"d1p8"}},
      {{"date=xx", "userid=" + person_}, {"d1p8", "d1p20", "d2p8", "d2p20", "d3p8", "d3p20"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.params.empty() ? "none" : c.params[0]);
    EXPECT_EQ(Listed(Show(c.params)), c.listed);
  }
  for (const char* date : {"xx", "3D"}) {
    const std::string html = Show({std::string("date=") + date});
    EXPECT_TRUE(Has(html, "Unable to convert date")) << date;
    EXPECT_EQ(Listed(html).size(), 12u) << date;
  }
}

// Without parameters the page reads the newest rows only: over more rows
// than it shows, exactly the newest 500 are listed, newest first.
TEST_F(AccessLogTest, WithoutParametersTheNewest500OfMoreRowsAreListed) {
  // Twenty more than the page's limit of 500, on top of the twelve older fixture entries.
  constexpr int kWritten = 520;
  TDBInterface& db = database_.DB();
  TWriteUnit unit = db.WriteUnit();
  // One a minute on 1 April 2026, after every fixture row.
  const double day = static_cast<double>(platform::CivilToDays(2026, 4, 1));
  for (int i = 0; i < kWritten; ++i) {
    std::unique_ptr<TRepDataset> row = db.NewDataset("accesslist");
    row->FindItem("userid")->SetAsString(node_);
    row->FindItem("useripadr")->SetAsString("10.0.0.2");
    // 1440 minutes make a day, so the last row, i = 519, falls at 08:39 on the same date. Distinct
    // times leave only one correct descending order.
    row->FindItem("accessdate")->SetAsDateTime(day + i / 1440.0);
    row->FindItem("module")->SetAsString("pacs");
    row->FindItem("submodule")->SetAsString("m" + std::to_string(i));
    row->FindItem("accesstype")->SetAsInteger(3);
    unit.Insert("ACCESSLIST", std::move(row));
  }
  ASSERT_TRUE(unit.Commit());
  // Makes sure 532 rows exist before the page is read; otherwise a short list could come from
  // missing rows instead of the limit.
  ASSERT_EQ(database_.QueryValue("select count(*) from accesslist"), std::to_string(kWritten + 12));

  const std::string html = Show({});
  std::vector<int> listed;
  // Fixture marks start with "d" and cannot match. Matches are collected in page order, so the
  // comparison below covers the sorting as well as the selection.
  const std::regex mark(">m([0-9]+)<");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), mark); it != std::sregex_iterator(); ++it)
    listed.push_back(std::stoi((*it)[1].str()));
  std::vector<int> newest;
  // Runs from 519 down to 20, leaving out the twenty oldest of the new rows.
  for (int i = kWritten - 1; i >= kWritten - 500; --i) newest.push_back(i);
  EXPECT_EQ(listed, newest);
  EXPECT_TRUE(Listed(html).empty());
}

TEST_F(AccessLogTest, PartiesShowByTheirKindAndNamesAreEscaped) {
  // Filtering by the node makes it the selected option, while the other parties must still be
  // offered in the list.
  const std::string html = Show({"userid=" + node_});
  EXPECT_TRUE(Has(html, "<h2>Access Log</h2>"));
  // The expected name is formatted with the session's own pattern, so the check does not depend on
  // a particular name layout.
  const std::string pattern = session_.Settings.GetValue("global.personname");
  EXPECT_TRUE(Has(html, "value=\"" + person_ + "\">" + FormatPersonName("SMITH^ANNA", pattern) + "<"))
      << html;
  EXPECT_TRUE(Has(html, "value=\"" + node_ + "\" selected=\"selected\">MODAE<")) << html;
  EXPECT_TRUE(Has(html, "value=\"" + hl7_ + "\">HL7APP<")) << html;
  EXPECT_TRUE(Has(html, "value=\"\">All<"));
  // The table names the node by its AE title.
  EXPECT_TRUE(Has(html, ">MODAE</td>")) << html;

  const std::string patient = Show({"SERVERPATID=" + patient_});
  // Both checks are needed: the absence of the raw tag alone would also hold if the name were not
  // shown at all.
  EXPECT_FALSE(Has(patient, "<script>"));
  EXPECT_TRUE(Has(patient, "&lt;script&gt;")) << patient;
}

}  // namespace

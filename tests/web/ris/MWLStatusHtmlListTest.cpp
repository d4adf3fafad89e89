// The MPPS status look-ups and the procedure-step status box over a real
// embedded database seeded through the dataset maps.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "RisPageTestSupport.h"
#include "RisTestSupport.h"
#include "archive/DatasetDBMap.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/PatientID.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "session/SessionInfo.h"
#include "support/WidgetBalance.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/MWLStatusHtmlList.h"

namespace {

using querytest::Put;
using querytest::PutItem;
using rispagetest::InsertRow;

// A fixed day that the tests hand to the list as its Today, so no result depends on the clock.
const double kToday = ristest::Day(2024, 3, 6);

// Turns a day number into the eight digits of a DICOM date, 6 March 2024 into "20240306". The cast
// drops any time of day.
std::string DicomDate(double day) {
  int y = 0;
  int m = 0;
  int d = 0;
  platform::DaysToCivil(static_cast<std::int64_t>(day), y, m, d);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", y, m, d);
  return text;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own database. The
// helpers link their rows by value: a step names its procedure, a procedure its accession number,
// and a request carries that number and hangs on the patient. A row with a mistyped key would not
// be joined.
class MWLStatusTest : public ::testing::Test {
 protected:
  // Returns the server's ID of the patient, not the `id` passed in; AddOrder and SetPatientID need
  // the returned one.
  std::string AddPatient(const std::string& name, const std::string& id) {
    return rispagetest::AddPatient(db(), name, id);
  }

  // A request with one requested procedure of the study.
  void AddOrder(const std::string& patient, const std::string& accession, const std::string& procedure,
                const std::string& study) {
    TDicomDataset request;
    Put(request, 0x00080050, accession);
    Put(request, 0x0020000D, study);
    TImgServReqDatasetDBMap requestMap(db());
    // The request row alone is given the patient; the procedure added next reaches the patient
    // through the accession number.
    InsertRow(db(), requestMap, request, patient);
    AddProcedure(accession, procedure, study);
  }

  // Called on its own it adds a further procedure to an existing accession number, which may name
  // another study.
  void AddProcedure(const std::string& accession, const std::string& procedure, const std::string& study) {
    TDicomDataset proc;
    Put(proc, 0x00401001, procedure);
    Put(proc, 0x00080050, accession);
    Put(proc, 0x0020000D, study);
    TReqProcedureDatasetDBMap procMap(db());
    InsertRow(db(), procMap, proc);
  }

  // The procedure ID stands at the top level of the dataset, while station, start, modality and
  // step ID go into the item of 0x00400100.
  void AddStep(const std::string& procedure, const std::string& step, double day, const std::string& time,
               const std::string& station = "CT1", const std::string& description = "Chest") {
    TDicomDataset sps;
    Put(sps, 0x00401001, procedure);
    // A reference into sps, so what is put into the item below is part of the dataset when the row
    // is inserted.
    TDicomDataset& item = PutItem(sps, 0x00400100);
    Put(item, 0x00400001, station);
    if (day != 0) Put(item, 0x00400002, DicomDate(day));  // 0: a step without a start
    if (!time.empty()) Put(item, 0x00400003, time);
    Put(item, 0x00080060, "CT");
    Put(item, 0x00400009, step);
    Put(item, 0x00400007, description);
    TSchProStepDatasetDBMap spsMap(db());
    InsertRow(db(), spsMap, sps);
  }

  // An empty text or day 0 leaves the attribute out of the report altogether, so a test can build
  // one without a status, a step ID or a study.
  void AddMPPS(const std::string& step, const std::string& study, const std::string& status,
               const std::string& station = "", double day = 0) {
    TDicomDataset mpps;
    // The counter gives each report of a test its own instance UID: 1.2.3.4.1, 1.2.3.4.2 and so
    // on.
    Put(mpps, 0x00080018, "1.2.3.4." + std::to_string(++mppsCount_));
    if (!status.empty()) Put(mpps, 0x00400252, status);
    if (!station.empty()) Put(mpps, 0x00400241, station);
    if (day != 0) Put(mpps, 0x00400244, DicomDate(day));
    // The step ID and the study UID are stored in the report's item, the status, station and start
    // date at its top level.
    TDicomDataset& item = PutItem(mpps, 0x00400270);
    if (!step.empty()) Put(item, 0x00400009, step);
    if (!study.empty()) Put(item, 0x0020000D, study);
    TMPPSDatasetDBMap map(db());
    InsertRow(db(), map, mpps);
  }

  TDBInterface& db() { return t_.DB(); }

  dbitest::TTestDatabase t_;
  int mppsCount_ = 0;
};

TEST(MPPSStatusTextTest, UpperCasedTextsAndEverythingElseNotStarted) {
  struct Case {
    const char* text;
    TMPPSStatus status;
  };
  // Case does not matter, but the rest of the text must match exactly: a trailing blank already
  // makes it not started, as does an unknown word.
  const Case cases[] = {
      {"COMPLETED", mppsCompleted},       {"completed", mppsCompleted}, {"In Progress", mppsInProgress},
      {"DISCONTINUED", mppsDiscontinued}, {"", mppsNotStarted},         {"DONE", mppsNotStarted},
      {"COMPLETED ", mppsNotStarted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MPPSStatusFromText(c.text), c.status);
  }
}

TEST_F(MWLStatusTest, LookupsByStepStudyAndAccessionNumber) {
  const std::string patient = AddPatient("Doe^Jane", "P1");
  AddOrder(patient, "ACC1", "RP1", "1.2.9.1");
  // ACC1 now covers two studies, which the accession look-up has to bring together.
  AddProcedure("ACC1", "RP2", "1.2.9.2");
  AddOrder(patient, "ACC3", "RP3", "1.2.9.3");
  // Two reports for S1; one for S2.
  AddMPPS("S1", "1.2.9.1", "COMPLETED");
  AddMPPS("S1", "1.2.9.1", "IN PROGRESS");
  AddMPPS("S2", "1.2.9.2", "DISCONTINUED");
  AddMPPS("S3", "1.2.9.2", "IN PROGRESS");
  AddMPPS("S4", "1.2.9.3", "");

  struct Case {
    const char* name;
    // Held as a function, so a look-up runs when the loop reaches its case and not while the table
    // is built.
    std::function<TMPPSStatus()> lookup;
    TMPPSStatus status;
  };
  // The step look-up takes a status from a single report: S1 has two, so it is not started
  // although one is completed. The study look-up weighs several reports: in these cases completed
  // wins over in progress and discontinued does too. Through ACC1, completed wins over
  // discontinued. An empty or unknown key gives not started and no error.
  const std::vector<Case> cases = {
      {"step with two reports", [&] { return GetMPPSStatusBySPSID("S1", db()); }, mppsNotStarted},
      {"step with one report", [&] { return GetMPPSStatusBySPSID("S2", db()); }, mppsDiscontinued},
      {"step without a status", [&] { return GetMPPSStatusBySPSID("S4", db()); }, mppsNotStarted},
      {"unknown step", [&] { return GetMPPSStatusBySPSID("S9", db()); }, mppsNotStarted},
      {"empty step", [&] { return GetMPPSStatusBySPSID("", db()); }, mppsNotStarted},
      {"in progress and lower-case completed",
       [&] {
         // This case adds its own two reports just before it looks them up; no other case uses
         // study 1.2.9.5.
         AddMPPS("S5", "1.2.9.5", "IN PROGRESS");
         // The status is stored in lower case on purpose: the look-up by study has to ignore case
         // as well.
         AddMPPS("S6", "1.2.9.5", "completed");
         return GetMPPSStatusByStudyUID("1.2.9.5", db());
       },
       mppsCompleted},
      {"discontinued beside in progress", [&] { return GetMPPSStatusByStudyUID("1.2.9.2", db()); },
       mppsDiscontinued},
      {"study with a report without status", [&] { return GetMPPSStatusByStudyUID("1.2.9.3", db()); },
       mppsNotStarted},
      {"unknown study", [&] { return GetMPPSStatusByStudyUID("1.2.9.9", db()); }, mppsNotStarted},
      {"empty study", [&] { return GetMPPSStatusByStudyUID("", db()); }, mppsNotStarted},
      // ACC1's procedures reach studies 1 (completed) and 2 (discontinued).
      {"accession through its procedures", [&] { return GetMPPSStatusByAccessionNumber("ACC1", db()); },
       mppsCompleted},
      {"accession of a study without status", [&] { return GetMPPSStatusByAccessionNumber("ACC3", db()); },
       mppsNotStarted},
      {"unknown accession", [&] { return GetMPPSStatusByAccessionNumber("ACC9", db()); }, mppsNotStarted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lookup(), c.status);
  }
}

// --- The status box ---------------------------------------------------------

class MWLStatusListTest : public MWLStatusTest {
 protected:
  void SetUp() override {
    // The layout decides the folder of the status icons: the links below point to
    // web/layouts/white/.
    session_.Layout = "layouts/white/";
    // Puts the given name first: "Doe^Jane" is shown as "Jane Doe".
    session_.Settings.SetValue("global.personname", "{2} {1}");
  }

  // The list gets a pointer to the fixture's session, which lives until the test ends and so
  // outlasts the list.
  TMWLStatusHtmlList MakeList() {
    TMWLStatusHtmlList list;
    list.Today = kToday;
    list.SetBaseURL("/");
    list.SetSession(&session_);
    return list;
  }

  // The step IDs the box links to, in order.
  static std::vector<std::string> Steps(const std::string& html) {
    // Each value ends at the next "&" or quote and is returned as it stands in the link, so IDs
    // that need encoding come back encoded.
    std::vector<std::string> steps;
    const std::string marker = "00400100_00400009=";
    for (std::size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at + 1)) {
      const std::size_t start = at + marker.size();
      steps.push_back(html.substr(start, html.find_first_of("&\"", start) - start));
    }
    return steps;
  }

  TSessionInfo session_;
};

TEST_F(MWLStatusListTest, TheRowWindowOfALimitedList) {
  struct Case {
    const char* name;
    // How many rows start after today, on it and before it.
    int after, today, older;
    int limit;
    int first, count;  // of the rows latest first
  };
  // Rows are counted from the latest, 0. In the first case 25 - 8 = 17 is the first row kept. In
  // the second, row 10 is today's first and 2 + 5 = 7 rows follow to the end. With three rows of
  // today and a limit of 1, the earliest of them, row 3 - 1 = 2, is what remains.
  const Case cases[] = {
      // 5 rows of today or later fit into 8: the 8 oldest rows.
      {"3/2/20 with limit 8", 3, 2, 20, 8, 17, 8},
      // 12 exceed 8: from today's first row to the end.
      {"10/2/5 with limit 8", 10, 2, 5, 8, 10, 7},
      {"all of today with limit 1", 0, 3, 0, 1, 2, 1},
      {"fewer rows than the limit", 1, 1, 1, 8, 0, 3},
      {"no limit", 3, 2, 20, TMWLStatusHtmlList::kNoLimit, 0, 25},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own patient, order and procedure, so the rows of earlier cases in the same
    // database stay out of its list.
    const std::string tag = "W" + std::to_string(++n);
    const std::string patient = AddPatient("Window^" + tag, tag);
    AddOrder(patient, "ACC" + tag, "RP" + tag, "1.2.8." + std::to_string(n));
    // Step k is the k-th latest; added out of order, so the sort counts.
    std::vector<std::string> expected;
    const int total = c.after + c.today + c.older;
    // Counts down, so the oldest row is inserted first, the reverse of the order expected in the
    // box.
    for (int k = total - 1; k >= 0; --k) {
      char step[16];
      std::snprintf(step, sizeof step, "%s-%02d", tag.c_str(), k);
      double day = kToday;
      std::string time = "120000";
      // For 3/2/20: k = 0 to 2 are three days to one day ahead, k = 3 and 4 are today at 18:00 and
      // 17:00, and k = 5 is yesterday, with one more day back for each further k. No two rows
      // share a start, so the order is fixed.
      if (k < c.after) {
        day = kToday + (c.after - k);
      } else if (k < c.after + c.today) {
        // The hour must keep two digits to make a valid time; at most three rows of today are
        // used, so it ends at 16.
        time = std::to_string(18 - (k - c.after)) + "0000";
      } else {
        day = kToday - 1 - (k - c.after - c.today);
      }
      AddStep("RP" + tag, step, day, time);
    }
    for (int k = c.first; k < c.first + c.count; ++k) {
      char step[16];
      std::snprintf(step, sizeof step, "%s-%02d", tag.c_str(), k);
      expected.push_back(step);
    }
    TMWLStatusHtmlList list = MakeList();
    list.SetPatientID(patient);
    const std::string html = list.GetProcedureStepListHtml(db(), c.limit);
    EXPECT_EQ(Steps(html), expected);
    // The total counts all rows of the patient, not just those inside the window.
    EXPECT_NE(html.find("Total: " + std::to_string(total) + "</div>"), std::string::npos);
  }
}

TEST_F(MWLStatusListTest, IconsLinksEscapingAgainstTheGoldenBox) {
  const std::string doe = AddPatient("<b>Doe</b>^Jane", "P1");
  const std::string roe = AddPatient("Roe^Rick", "P2");
  AddOrder(doe, "ACC1", "RP1", "1.2.7.1");
  // The blank and the ampersand in this ID, and the quote in a step ID below, would break a link
  // if they were written as they are.
  AddOrder(roe, "ACC2", "RP 2&x", "1.2.7.2");
  AddStep("RP1", "S-open", kToday, "090000", "CT1", "Head <plain>");
  AddStep("RP1", "S-done", kToday - 1, "083000", "CT1", "Chest");
  AddStep("RP 2&x", "S-run\"x", kToday - 2, "101500", "MR1", "Knee");
  AddStep("RP1", "S-met", kToday - 3, "070000", "CT2", "Abdomen");
  AddMPPS("S-done", "", "COMPLETED");
  AddMPPS("S-run\"x", "", "IN PROGRESS");
  // Met by study, station and start date rather than by step ID.
  AddMPPS("", "1.2.7.1", "DISCONTINUED", "CT2", kToday - 3);

  TMWLStatusHtmlList list = MakeList();
  list.SetBackURL("ris/main");
  const std::string html = list.GetProcedureStepListHtml(db(), TMWLStatusHtmlList::kNoLimit);
  // The server patient IDs are drawn afresh for every database.
  std::string stable = html;
  // Swaps the changing IDs for fixed words in a copy, so the golden file can be compared; the
  // checks further down use the page with its real IDs.
  for (const auto& [id, name] : {std::pair{doe, "DOE-ID"}, std::pair{roe, "ROE-ID"}}) {
    for (std::size_t at = stable.find(id); at != std::string::npos; at = stable.find(id, at)) {
      stable.replace(at, id.size(), name);
    }
  }
  ristest::ExpectGolden("mwlstatus.html", stable);
  EXPECT_EQ(webtest::UnbalancedTags(html), "");

  // Four steps cover the four states: red for not started, green for completed, yellow for in
  // progress and black for discontinued.
  EXPECT_NE(
      html.find(
          "<img src=\"/file?name=web/layouts/white/roundred.png\" alt=\"status\" title=\"Not started\" />"),
      std::string::npos);
  EXPECT_NE(
      html.find("<a href=\"/ris/schproste/edit?00400100_00400009=S-open&amp;dcm401001=RP1&amp;SERVERPATID=" +
                doe + "&amp;backurl=ris%2Fmain\">"),
      std::string::npos)
      << html;
  // A completed step links to its dataset, while the open one above links to the edit page.
  EXPECT_NE(html.find("roundgreen.png\" alt=\"status\" title=\"Completed\" />\r\n   <strong><a "
                      "href=\"/ris/schproste/dataset?00400100_00400009=S-done&amp;"),
            std::string::npos);
  EXPECT_NE(html.find("roundyellow.png"), std::string::npos);
  EXPECT_NE(html.find("roundblack.png\" alt=\"status\" title=\"Discontinued\""), std::string::npos);
  // Stored identifiers are encoded, stored texts escaped.
  EXPECT_NE(html.find("00400100_00400009=S-run%22x&amp;dcm401001=RP%202%26x&amp;"), std::string::npos);
  EXPECT_NE(html.find("Jane &lt;b&gt;Doe&lt;/b&gt;</a>"), std::string::npos);
  // The box marks its own text with "strong", so a "<b>" could come from the stored name alone.
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("<strong>Head &lt;plain&gt;</strong>."), std::string::npos);
  EXPECT_NE(
      html.find("Patient&apos;s Name: <strong><a href=\"/ris/rispat/details?SERVERPATID=" + roe + "\">"),
      std::string::npos);
}

TEST_F(MWLStatusListTest, OnePatientsStepsWithTheStatementLoggedAndThePatientBound) {
  const std::string doe = AddPatient("Doe^Jane", "P1");
  const std::string roe = AddPatient("Roe^Rick", "P2");
  AddOrder(doe, "ACC1", "RP1", "1.2.6.1");
  AddOrder(roe, "ACC2", "RP2", "1.2.6.2");
  AddStep("RP1", "D1", kToday, "090000");
  AddStep("RP2", "R1", kToday, "100000");

  std::vector<std::string> before;
  // The number of lines before the call lets the test prove that the call itself logged something.
  GlobalLog().GetAllLines(before);
  TMWLStatusHtmlList list = MakeList();
  list.SetPatientID(doe);
  const std::string html = list.GetProcedureStepListHtml(db(), 8);
  // Roe's step of the same day must not appear.
  EXPECT_EQ(Steps(html), std::vector<std::string>{"D1"});
  EXPECT_EQ(html.find("Patient&apos;s Name"), std::string::npos) << "no name or name link for one patient";
  EXPECT_EQ(html.find("rispat/details"), std::string::npos);

  std::vector<std::string> lines;
  GlobalLog().GetAllLines(lines);
  ASSERT_GT(lines.size(), before.size());
  const std::string& line = lines.front();  // newest first
  EXPECT_NE(line.find("[Debug] [MWLStatusHtmlList] sql: SELECT m.DCM400252, p.dcm100010"), std::string::npos)
      << line;
  // ":0" is a bound parameter. The order puts the latest date first and, within a day, the latest
  // time.
  EXPECT_NE(line.find(" where (p.id = :0) order by sps.DCM400100_400002 desc, sps.DCM400100_400003 desc"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find(doe), std::string::npos) << "the patient is bound, never written into the statement";
}

// A step without a start (an order that named no time) is linked by the
// word, not by day 0, and comes after the dated ones.
TEST_F(MWLStatusListTest, AStepWithoutAStartShowsNoDate) {
  const std::string doe = AddPatient("Doe^Jane", "P1");
  AddOrder(doe, "ACC1", "RP1", "1.2.6.1");
  // Added first but expected last, so the place comes from the sort and not from the order of
  // insertion.
  AddStep("RP1", "undated", 0, "");
  AddStep("RP1", "dated", kToday, "090000");
  TMWLStatusHtmlList list = MakeList();
  list.SetPatientID(doe);
  // With dates shown the link text is date and time, and here the undated step has to fall back to
  // the word "Date".
  list.SetShowDate(true);
  const std::string html = list.GetProcedureStepListHtml(db(), 8);
  EXPECT_EQ(Steps(html), (std::vector<std::string>{"dated", "undated"}));
  // Day 0 of this count is 30 December 1899, so an empty start formatted as a date would show that
  // year.
  EXPECT_EQ(html.find("1899"), std::string::npos) << html;
  EXPECT_NE(html.find("00400100_00400009=undated&amp;dcm401001=RP1&amp;SERVERPATID=" + doe + "\">Date</a>"),
            std::string::npos)
      << html;
  // 9.0 / 24 is 09:00 as a fraction of a day, the time the dated step was given.
  EXPECT_NE(html.find(DateTimeToStrBySettings(kToday + 9.0 / 24, session_.FormatSettings)), std::string::npos)
      << html;
}

TEST_F(MWLStatusListTest, TheDateFilterFromTheStartPage) {
  const std::string doe = AddPatient("Doe^Jane", "P1");
  AddOrder(doe, "ACC1", "RP1", "1.2.5.1");
  AddStep("RP1", "tomorrow", kToday + 1, "090000");
  AddStep("RP1", "today", kToday, "091500");
  AddStep("RP1", "week", kToday - 7, "090000");
  // One day too old even for the wider filter, which starts at kToday - 7.
  AddStep("RP1", "older", kToday - 8, "090000");

  struct Case {
    const char* name;
    int days;
    std::vector<std::string> steps;
    std::string linkText;
  };
  // The filter takes in both its first day and today: 7 days back make eight days. Tomorrow's step
  // is left out in both cases, so the filter also ends with today.
  const std::vector<Case> cases = {
      {"0 days: today alone, times only", 0, {"today"}, ">09:15:00</a>"},
      {"7 days: eight days with dates", 7, {"today", "week"}, ">03/06/2024 09:15:00</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMWLStatusHtmlList list = MakeList();
    list.SetBackURL("ris/main");
    // The start page sets the day even for 0 days; Today differs from the
    // initial 0, so the filter is on.
    list.SetFromDate(kToday - c.days + 0.7);
    // For today alone the date would be the same in each row, so the links show the time.
    list.SetShowDate(c.days != 0);
    EXPECT_TRUE(list.UseDateFilter());
    EXPECT_EQ(list.FromDate(), kToday - c.days);
    // Without a limit the row window cannot hide a step, so the date filter alone decides what is
    // listed.
    const std::string html = list.GetProcedureStepListHtml(db(), TMWLStatusHtmlList::kNoLimit);
    EXPECT_EQ(Steps(html), c.steps);
    EXPECT_NE(html.find(c.linkText), std::string::npos) << html;
  }
  TMWLStatusHtmlList unfiltered = MakeList();
  // 0 is the value the list starts with, so this call changes nothing.
  unfiltered.SetFromDate(0);
  EXPECT_FALSE(unfiltered.UseDateFilter()) << "an unchanged day leaves the filter off";
}

}  // namespace

// The RIS calendar pages in process over a real database: the view words
// and their windows, the settings, the slot prefill, the carried booking
// parameters, the step and visit statements with their bound filters, and
// the rendered calendars.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RisFormTestSupport.h"
#include "RisPageTestSupport.h"
#include "RisTestSupport.h"
#include "archive/DatasetDBMap.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/TagUtils.h"
#include "platform/SqlDateTime.h"
#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"
#include "support/db/SchemaFixture.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/DicomContentMappingResource.h"
#include "web/ris/RISCalendarHtmlObjects.h"

namespace {

using querytest::Put;
using querytest::PutItem;
using risformtest::Count;
using risformtest::Filled;
using rispagetest::InsertRow;
using TResult = rispagetest::TPageResult;

// Turns a calendar date into the whole day number that the pages use for dates. The tests pass the
// same number as text in "date" and "caldate", and compare it with the whole part of a date-time
// element, whose fraction is the time of day.
std::int64_t Days(int year, int month, int day) { return platform::CivilToDays(year, month, day); }

// Gives each test a database, a session with read and write rights, and helpers that insert rows,
// run a command or bind a page. Run is for whole answers, Bound for calling a page's methods
// directly. Rights and settings live in session_, so a change made halfway through a test applies
// to every page run after it.
class RisCalendarPagesTest : public rispagetest::TRisPageTest {
 protected:
  RisCalendarPagesTest()
      : TRisPageTest("0000000000000000000000000000000000000079",
                     {"web_access", "ris_readfrom", "ris_writeto"}) {
    session_.SessionID = "00000000000000000000000000000000000000AB";
  }

  // Returns the key of the new row. The tests hand it on as SERVERPATID and as the patient
  // argument of AddStep and AddVisit, so it is the database key and not the patient ID given in
  // id.
  std::string AddPatient(const std::string& name, const std::string& id) {
    TDicomDataset patient;
    Put(patient, 0x00080005, "ISO_IR 192");
    Put(patient, 0x00100010, name);
    Put(patient, 0x00100020, id);
    TPatientsDatasetDBMap map(db());
    return InsertRow(db(), map, patient);
  }
  /// A request, procedure and step of the patient; times "YYYYMMDD",
  /// "HHMMSS"; an empty end leaves the end out.
  void AddStep(const std::string& patient, const std::string& key, const std::string& physician,
               const std::string& station, const std::string& date, const std::string& time,
               const std::string& endDate = {}, const std::string& endTime = {}) {
    // The three rows hang together by their key values: request and procedure share the accession
    // number "A" + key, procedure and step share "RP" + key. Only the request is given the
    // patient, so a step finds its patient through that chain. Each call needs a key of its own
    // within a test, since a repeated one would make the chain ambiguous.
    TDicomDataset request;
    Put(request, 0x00080050, "A" + key);
    TImgServReqDatasetDBMap requestMap(db());
    InsertRow(db(), requestMap, request, patient);
    TDicomDataset procedure;
    Put(procedure, 0x00401001, "RP" + key);
    Put(procedure, 0x00080050, "A" + key);
    TReqProcedureDatasetDBMap procedureMap(db());
    InsertRow(db(), procedureMap, procedure);
    TDicomDataset step;
    Put(step, 0x00401001, "RP" + key);
    // The scheduling values belong inside an item of the step sequence, not at the top level; the
    // statements read them from columns such as dcm400100_400002, which are named after the
    // sequence and the element.
    TDicomDataset& item = PutItem(step, 0x00400100);
    Put(item, 0x00400009, "S" + key);
    Put(item, 0x00400001, station);
    Put(item, 0x00400006, physician);
    Put(item, 0x00080060, "CT");
    Put(item, 0x00400002, date);
    Put(item, 0x00400003, time);
    // Leaving the element out altogether stands for a step with no planned end, which the calendar
    // has to render as well.
    if (!endDate.empty()) Put(item, 0x00400004, endDate);
    if (!endTime.empty()) Put(item, 0x00400005, endTime);
    TSchProStepDatasetDBMap stepMap(db());
    InsertRow(db(), stepMap, step);
  }
  // Unlike a step, a visit is a single row that is tied to the patient directly. The date and time
  // are those of the admission, and VisitQuery filters on the physician stored here.
  void AddVisit(const std::string& patient, const std::string& admission, const std::string& physician,
                const std::string& date, const std::string& time) {
    TDicomDataset visit;
    Put(visit, 0x00380010, admission);
    Put(visit, 0x00080090, physician);
    Put(visit, 0x00380020, date);
    Put(visit, 0x00380021, time);
    TVisitDatasetDBMap map(db());
    InsertRow(db(), map, visit, patient);
  }

  // Runs one command on a fresh page, so nothing but the session and the database carries over
  // between calls. Any name other than "mwlcal" gives the visit calendar. In the result, code 1
  // means the command answered, 2 that the page did not take it, and 3 that it ended in an
  // exception.
  TResult Run(const std::string& pageName, const std::string& command, const std::vector<std::string>& params,
              const std::string& method = "GET") {
    // Declared before the page, so that it is destroyed after the page that is run with it.
    TRequestParams requestParams;
    if (pageName == "mwlcal") {
      TRISMWLCalHtmlObject page(nullptr);
      return rispagetest::RunCommand(page, db(), session_, command, params, requestParams, method);
    }
    TRISVisitCalHtmlObject page(nullptr);
    return rispagetest::RunCommand(page, db(), session_, command, params, requestParams, method);
  }
  // Counts requests, procedures and steps in that order: "1/2/3" is one request with two
  // procedures and three steps in all. Comparing the three together shows both a missing row and
  // one too many.
  std::string OrderRows() {
    return Query("select count(*) from imagservrequ") + "/" + Query("select count(*) from requesproced") +
           "/" + Query("select count(*) from scheprocstep");
  }
  /// The values a booking form needs beyond what the slot prefills.
  static std::map<std::string, std::string> StepValues() {
    // The slot's dates and times are left out on purpose: they must come from the rendered form,
    // or a booking made with these values alone would not show that the prefill works. The ".fn:1"
    // key fills only the first part of the physician's name.
    return {{"00321060", "Chest"},
            {"00400100_00400001", "CT1"},
            {"00400100_00080060", "CT"},
            {"00400100_00400006.fn:1", "Doe"},
            {"00400100_00400007", "Thorax"}};
  }
  /// A page bound to the request parameters, for its helpers.
  template <class TPage>
  std::unique_ptr<TPage> Bound(const std::vector<std::string>& params) {
    // The page keeps a pointer to params_, which is a member so that it outlives this call.
    // Parameters are added to those already there, so a test that binds a second page with other
    // values must clear params_ first, and that also changes what the first page sees.
    auto page = std::make_unique<TPage>(nullptr);
    for (const std::string& p : params) params_.Add(p);
    page->OwnRequest().DB = &db();
    page->SetSession(&session_);
    page->OwnRequest().Params = &params_;
    return page;
  }
  // The value stays in the session for the rest of the test, so a loop over cases has to set every
  // key in each round, even to an empty string.
  void SetSetting(const std::string& key, const std::string& value) {
    session_.Settings.SetValue(key, value);
  }

  // Shared by all pages that Bound returns within one test; Run uses a list of its own.
  TRequestParams params_;
};

// ---------------------------------------------------------------------------
// View words, windows and settings

TEST_F(RisCalendarPagesTest, ViewWordsGiveRangesAndWindowsOfWholeWeeks) {
  struct TCase {
    const char* Word;
    TCalendarRange Range;
    std::int64_t Day, From, To;
  };
  // Weeks run from Monday to Sunday. 6 March 2024 is a Wednesday, so "fivedays" gives Monday 4 to
  // Friday 8, and Sunday the 10th still belongs to the week that began on the 4th. "nextfourdays"
  // counts the day itself, 6 to 9. The words are matched with their case, and "Month", an unknown
  // word or an empty one falls back to the week.
  const TCase cases[] = {
      {"day", crDay, Days(2024, 3, 6), Days(2024, 3, 6), Days(2024, 3, 6)},
      {"fivedays", crFiveDays, Days(2024, 3, 6), Days(2024, 3, 4), Days(2024, 3, 8)},
      {"week", crWeek, Days(2024, 3, 10), Days(2024, 3, 4), Days(2024, 3, 10)},
      {"nextfourdays", crNextFourDays, Days(2024, 3, 6), Days(2024, 3, 6), Days(2024, 3, 9)},
      // February 2021 starts on a Monday and ends on a Sunday.
      {"month", crMonth, Days(2021, 2, 14), Days(2021, 2, 1), Days(2021, 2, 28)},
      // April 2024: Monday 1st to Tuesday 30th takes in May 1 to 5.
      {"month", crMonth, Days(2024, 4, 30), Days(2024, 4, 1), Days(2024, 5, 5)},
      // March 2024 starts on a Friday: the view begins on Monday 26 February.
      {"month", crMonth, Days(2024, 3, 1), Days(2024, 2, 26), Days(2024, 3, 31)},
      {"Month", crWeek, Days(2024, 3, 6), Days(2024, 3, 4), Days(2024, 3, 10)},
      {"year", crWeek, Days(2024, 3, 6), Days(2024, 3, 4), Days(2024, 3, 10)},
      {"", crWeek, Days(2024, 3, 6), Days(2024, 3, 4), Days(2024, 3, 10)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Word);
    const TCalendarRange range = TRISBaseCalanderHtmlObject::RangeFromWord(c.Word);
    EXPECT_EQ(range, c.Range);
    // Both functions are static and need no page or request. The window includes its last day, so
    // a week is To = From + 6, not + 7.
    const TCalendarWindow window = TRISBaseCalanderHtmlObject::QueryWindow(c.Day, range);
    EXPECT_EQ(window.From, c.From);
    EXPECT_EQ(window.To, c.To);
  }
}

TEST_F(RisCalendarPagesTest, HourDurationAndHeightSettingsFallBackOnJunk) {
  struct TCase {
    const char* First;
    const char* Last;
    const char* Duration;
    const char* Height;
    int FirstHour, LastHour, Minutes;
    const char* HeightOut;
  };
  // An empty or unusable number falls back to 9, 16 and 15, including "1.5" and "-5". A last hour
  // before the first is raised to it, so 12 and 8 give 12 and 12 and the day never runs backwards.
  // A height passes only as a plain number with a unit; with anything else in it the whole value
  // is dropped, not cut down to its good part.
  const TCase cases[] = {
      {"", "", "", "", 9, 16, 15, ""},
      {"7", "18", "30", "600px", 7, 18, 30, "600px"},
      {"12", "8", "x", "80vh", 12, 12, 15, "80vh"},
      {"abc", "1.5", "-5", "100%", 9, 16, 15, "100%"},
      {"8", "20", "20", "1px;background:url(x)", 8, 20, 20, ""},
      {"8", "20", "20", "\"><script>", 8, 20, 20, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.First) + "/" + c.Last + "/" + c.Duration + "/" + c.Height);
    // All four are set in each round, because the session still holds the values of the case
    // before.
    SetSetting("mwlcal.firsthour", c.First);
    SetSetting("mwlcal.lasthour", c.Last);
    SetSetting("mwlcal.duration", c.Duration);
    SetSetting("mwlcal.calheight", c.Height);
    auto page = Bound<TRISMWLCalHtmlObject>({});
    EXPECT_EQ(page->FirstHour(), c.FirstHour);
    EXPECT_EQ(page->LastHour(), c.LastHour);
    EXPECT_EQ(page->DurationMinutes(), c.Minutes);
    EXPECT_EQ(page->CalendarHeight(), c.HeightOut);
  }
}

// ---------------------------------------------------------------------------
// Slot prefill and carried parameters

TEST_F(RisCalendarPagesTest, PrefillSetsSlotStartAndEndAcrossMidnight) {
  struct TCase {
    std::vector<std::string> Params;
    const char* Duration;
    // Minutes after midnight; the end date in days after the slot's day;
    // -1 for none.
    long long StartTime;
    long long EndDate;
    long long EndTime;
  };
  const std::string day = std::to_string(Days(2024, 3, 6));
  // 570 is 09:30, and the default 15 minutes end it at 585. 1435 is 23:55; 15 minutes more make
  // 1450, which is 10 minutes into the next day. A time of 0 is midnight and a real slot, unlike a
  // missing time, which leaves both times unset but still gives the start and end dates.
  const TCase cases[] = {
      {{"date=" + day, "time=570"}, "", 570, 0, 585},
      {{"date=" + day, "time=1435"}, "15", 1435, 1, 10},
      {{"date=" + day, "time=0"}, "90", 0, 0, 90},
      {{"date=" + day}, "", -1, 0, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Params.back());
    // Bound adds to params_, so without this the second case would still carry the date and time
    // of the first.
    params_.Clear();
    SetSetting("mwlcal.duration", c.Duration);
    auto page = Bound<TRISMWLCalHtmlObject>(c.Params);
    TDicomDataset request, procedure, step;
    // The step dataset goes in empty, so the sequence and its first item, read on the next line,
    // are created by the prefill.
    page->PrefillAppointment(&request, &procedure, &step);
    TDicomDataset& item = step.FindElement(0x00400100)->GetItem(0);
    // Whole minutes of a date-time element; -1 when it holds none.
    auto minutes = [](const TDicomDataset& ds, std::uint32_t tag) -> long long {
      TDataElement* element = ds.FindElement(tag);
      if (element == nullptr || element->GetValueCount() == 0) return -1;
      // A time is stored as a fraction of a day, and 570 / 1440 has no exact binary form.
      // Multiplied back it can come out just below 570, so the value is rounded; cutting it off
      // could give 569.
      return std::llround(element->GetDateTime(0) * 1440);
    };
    // Dates are compared in minutes too, as the midnight that begins the slot's day. A date
    // element that also held the time of day would therefore fail.
    const long long day0 = Days(2024, 3, 6) * 1440;
    EXPECT_EQ(minutes(item, 0x00400002), day0);
    EXPECT_EQ(minutes(item, 0x00400003), c.StartTime);
    EXPECT_EQ(minutes(item, 0x00400004), c.EndDate < 0 ? -1 : day0 + c.EndDate * 1440);
    EXPECT_EQ(minutes(item, 0x00400005), c.EndTime);
    // The request's issue date and the procedure's date and time follow the slot as well, not just
    // the step. A later booking test expects the stored issue date to be today's instead, so the
    // value set here is not the one that ends up in the row.
    EXPECT_EQ(minutes(request, 0x00402004), day0);
    EXPECT_EQ(minutes(procedure, 0x00080020), day0);
    EXPECT_EQ(minutes(procedure, 0x00080030), c.StartTime);
  }
}

TEST_F(RisCalendarPagesTest, PrefillPresetsPhysicianAndStationFromTheUsersTable) {
  auto page = Bound<TRISMWLCalHtmlObject>({"date=45357", "physician=Doe^Ann", "modality=NOSUCH"});
  TDicomDataset step;
  // A null dataset is allowed and skipped, so a caller can prefill only the levels it is about to
  // create.
  page->PrefillAppointment(nullptr, nullptr, &step);
  TDicomDataset& item = step.FindElement(0x00400100)->GetItem(0);
  EXPECT_EQ(item.FindElement(0x00400006)->GetString(0), "Doe^Ann");
  // The station title is taken over as requested even though no user matches it; only what would
  // have been looked up stays empty.
  EXPECT_EQ(item.FindElement(0x00400001)->GetString(0), "NOSUCH");
  // An unknown station leaves name and modality unset.
  TDataElement* name = item.FindElement(0x00400010);
  // An absent element and one without values both count as unset, so the test does not depend on
  // which of the two the prefill leaves behind.
  EXPECT_TRUE(name == nullptr || name->GetValueCount() == 0);
}

TEST_F(RisCalendarPagesTest, AppointmentParamsEncodeEveryValueInBothForms) {
  auto page = Bound<TRISMWLCalHtmlObject>(
      {"date=45357", "time=570", "physician=Doe^Ann & <b>", "backurl=ris/mwlcal/?caldate=1&amp;x=\"y\""});
  // This form is for links inside HTML: "&amp;" stands between the parameters, while the values
  // are percent-encoded. A space becomes %20, not "+". The "&amp;" within the back address is part
  // of a value, so it is encoded letter by letter as %26amp%3B and not turned into "&" first.
  EXPECT_EQ(page->GetAppointmentParams(),
            "date=45357&amp;time=570&amp;physician=Doe%5EAnn%20%26%20%3Cb%3E&amp;backurl=ris%2Fmwlcal%2F%3F"
            "caldate%3D1%26amp%3Bx%3D%22y%22");
  // The raw form, with a bare "&", is for addresses that do not pass through HTML, such as a
  // redirect. Only the separators differ from the form above.
  EXPECT_EQ(page->GetAppointmentParamsRaw(),
            "date=45357&time=570&physician=Doe%5EAnn%20%26%20%3Cb%3E&backurl=ris%2Fmwlcal%2F%3F"
            "caldate%3D1%26amp%3Bx%3D%22y%22");
  params_.Clear();
  auto bare = Bound<TRISMWLCalHtmlObject>({});
  // The date is written even when there is none, while time, physician and back address are left
  // out when unset. Pages that receive these parameters therefore have to accept an empty date.
  EXPECT_EQ(bare->GetAppointmentParamsRaw(), "date=");
}

// ---------------------------------------------------------------------------
// Statements

TEST_F(RisCalendarPagesTest, StepStatementBindsFiltersInOrder) {
  struct TCase {
    const char* Physician;
    const char* Station;
    const char* Conditions;
    std::vector<std::string> Params;
  };
  // Each filter has a fixed placeholder, physician :0 and station :1, even when it stands alone;
  // the station by itself is bound as "1=CT1". The number before "=" ties the value to its
  // placeholder, so statement and list must change together. An empty filter and "all" both mean
  // no condition and no parameter.
  const TCase cases[] = {
      {"", "", "", {}},
      {"all", "all", "", {}},
      {"Doe^Ann", "", " and (sps.dcm400100_400006 = :0)", {"0=Doe^Ann"}},
      {"", "CT1", " and (sps.dcm400100_400001 = :1)", {"1=CT1"}},
      {"O'Neil",
       "CT1",
       " and (sps.dcm400100_400006 = :0) and (sps.dcm400100_400001 = :1)",
       {"0=O'Neil", "1=CT1"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Physician) + "/" + c.Station);
    std::vector<std::string> params;
    const std::string sql =
        TRISMWLCalHtmlObject::StepQuery(Days(2024, 3, 4), Days(2024, 3, 10), c.Physician, c.Station, params);
    // Both ends are inclusive, which suits a column that holds the start date without the time of
    // day.
    const std::string window =
        "where (sps.dcm400100_400002 >= cast('2024-03-04' as timestamp) and sps.dcm400100_400002 <= "
        "cast('2024-03-10' as timestamp))";
    // The comparison starts at the first "where ", so the columns and joins may change without
    // breaking the test, but the conditions and their order may not.
    EXPECT_EQ(sql.substr(sql.find("where ")), window + c.Conditions);
    EXPECT_EQ(params, c.Params);
    // The statement runs as it stands; a quote in a value stays a value.
    EXPECT_NO_THROW(db().OpenSQLParamList(sql, &params, 10));
  }
}

TEST_F(RisCalendarPagesTest, VisitStatementBindsThePhysicianFilter) {
  std::vector<std::string> params;
  const std::string sql =
      TRISVisitCalHtmlObject::VisitQuery(Days(2024, 3, 4), Days(2024, 3, 10), "O'Neil^Ann", params);
  EXPECT_NE(sql.find("cast('2024-03-04 00:00:00' as timestamp)"), std::string::npos);
  EXPECT_NE(sql.find("(v.dcm080090 = :0)"), std::string::npos);
  // The quote is neither doubled nor escaped, because the value is bound and never becomes part of
  // the statement text.
  EXPECT_EQ(params, std::vector<std::string>{"0=O'Neil^Ann"});
  EXPECT_NO_THROW(db().OpenSQLParamList(sql, &params, 10));
  // The list still holds the physician from the call above. VisitQuery has to empty it first, or a
  // statement without placeholders would be run with a leftover parameter.
  TRISVisitCalHtmlObject::VisitQuery(1, 2, "all", params);
  EXPECT_TRUE(params.empty());
}

// ---------------------------------------------------------------------------
// Rendered calendars

TEST_F(RisCalendarPagesTest, WorklistCalendarShowsTheWindowsStepsAndFilters) {
  // The markup in the name shows whether the calendar escapes patient names; it must appear as
  // text and never as a tag.
  const std::string patient = AddPatient("<b>x</b>^Eve", "P1");
  const std::string other = AddPatient("Roe^Tom", "P2");
  // Steps 1 and 2 fall on Wednesday and Thursday of the week of 4 to 10 March. The month view of
  // March 2024 runs from 26 February to 31 March, so it takes in step 4 although that lies in
  // February.
  AddStep(patient, "1", "Doe^Ann", "CT1", "20240306", "093000", "20240306", "100000");
  AddStep(other, "2", "Poe^Bob", "MR1", "20240307", "110000");
  AddStep(other, "3", "Poe^Bob", "MR1", "20240320", "110000");  // outside the week
  AddStep(other, "4", "Poe^Bob", "MR1", "20240226", "080000");  // in the month view only
  const std::string day = std::to_string(Days(2024, 3, 6));

  const TResult week = Run("mwlcal", "", {"caldate=" + day, "calrange=week"});
  ASSERT_EQ(week.code, 1) << week.error;
  EXPECT_NE(week.text.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(week.text.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(week.text.find("Roe"), std::string::npos);
  // Each step is recognised by its ID in the link to it, not by the patient's name, because one
  // patient has three of the steps.
  EXPECT_NE(week.text.find("00400100_00400009=S1"), std::string::npos);
  EXPECT_EQ(week.text.find("00400100_00400009=S3"), std::string::npos);
  EXPECT_EQ(week.text.find("00400100_00400009=S4"), std::string::npos);
  EXPECT_NE(week.text.find("calendar.css"), std::string::npos);
  EXPECT_NE(week.text.find("addappointment"), std::string::npos);

  const TResult month = Run("mwlcal", "", {"caldate=" + day, "calrange=month"});
  ASSERT_EQ(month.code, 1) << month.error;
  EXPECT_NE(month.text.find("00400100_00400009=S3"), std::string::npos);
  EXPECT_NE(month.text.find("00400100_00400009=S4"), std::string::npos);

  // No range is given, so the week applies. Steps 1 and 2 both lie in it, so step 2 can be missing
  // only because of the station filter.
  const TResult station = Run("mwlcal", "", {"caldate=" + day, "modality=CT1"});
  ASSERT_EQ(station.code, 1) << station.error;
  EXPECT_NE(station.text.find("00400100_00400009=S1"), std::string::npos);
  EXPECT_EQ(station.text.find("00400100_00400009=S2"), std::string::npos);
  const TResult physician = Run("mwlcal", "", {"caldate=" + day, "physician=Poe^Bob"});
  ASSERT_EQ(physician.code, 1) << physician.error;
  EXPECT_EQ(physician.text.find("00400100_00400009=S1"), std::string::npos);
  EXPECT_NE(physician.text.find("00400100_00400009=S2"), std::string::npos);
  // The chosen physician must be carried in the page's links, encoded, or the filter would be lost
  // on the next click.
  EXPECT_NE(physician.text.find("physician=Poe%5EBob"), std::string::npos);

  // Without the right to write no slot books anything.
  session_.Rights = {"web_access", "ris_readfrom"};
  const TResult readOnly = Run("mwlcal", "", {"caldate=" + day});
  ASSERT_EQ(readOnly.code, 1) << readOnly.error;
  EXPECT_EQ(readOnly.text.find("&amp;time="), std::string::npos);
  // The week was rendered with the right to write. Finding the same text there shows that its
  // absence from the read-only page is due to the right and not to a changed link format.
  EXPECT_NE(week.text.find("&amp;time="), std::string::npos);
  EXPECT_NE(readOnly.text.find("Roe"), std::string::npos);
  // Without the right the command is not offered at all: the result is the same as for an unknown
  // command, not an exception.
  EXPECT_EQ(Run("mwlcal", "addappointment", {}).code, 2);
}

TEST_F(RisCalendarPagesTest, VisitCalendarShowsVisitsAndLinksFoundPatientsToTheVisitForm) {
  const std::string patient = AddPatient("Doe^Eve", "P1");
  // The "&" in the admission ID has to become %26 in the link; left bare it would end the value at
  // "ADM" and begin a new parameter.
  AddVisit(patient, "ADM&1", "Doe^Ann", "20240306", "080000");
  AddVisit(patient, "ADM2", "O'Neil^Bob", "20240307", "090000");
  const std::string day = std::to_string(Days(2024, 3, 6));
  const TResult all = Run("visitcal", "", {"caldate=" + day, "physician=all"});
  ASSERT_EQ(all.code, 1) << all.error;
  EXPECT_NE(all.text.find("00380010=ADM%261"), std::string::npos);
  EXPECT_NE(all.text.find("00380010=ADM2"), std::string::npos);
  // The quote reaches the statement as a bound value, so this physician's visit is found and the
  // other's is filtered out.
  const TResult quoted = Run("visitcal", "", {"caldate=" + day, "physician=O'Neil^Bob"});
  ASSERT_EQ(quoted.code, 1) << quoted.error;
  EXPECT_EQ(quoted.text.find("00380010=ADM%261"), std::string::npos);
  EXPECT_NE(quoted.text.find("00380010=ADM2"), std::string::npos);

  // A 23:50 slot books admission 23:50 and discharge 00:05 the next day.
  SetSetting("visitcal.duration", "15");
  // 1430 is 23:50. With 15 minutes added it is 1445, which is 5 minutes past midnight on the day
  // after, so the discharge date has to move on as well as the time.
  auto page = Bound<TRISVisitCalHtmlObject>({"date=" + day, "time=1430", "SERVERPATID=" + patient});
  const std::string params = page->VisitParams(nullptr);
  // The visit form reads dates and times in the user's own format, so the expected texts are built
  // with the same session settings and not written out here.
  const TFormatSettings& formats = session_.FormatSettings;
  // Percent-encodes everything but letters, digits and "-._~", as the page does for parameter
  // values. The loop variable is unsigned because isalnum is undefined for negative values, and
  // because a negative char would print more than two hex digits and overrun the meaning of "%XX".
  auto enc = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  };
  // Day number plus minutes as a fraction of 1440, the same form in which the page holds a moment.
  const double start = Days(2024, 3, 6) + 1430 / 1440.0;
  const double end = Days(2024, 3, 7) + 5 / 1440.0;
  EXPECT_NE(params.find("00380021=" + enc(TimeToStrBySettings(start, formats))), std::string::npos) << params;
  EXPECT_NE(params.find("00380030=" + enc(DateToStrBySettings(end, formats))), std::string::npos) << params;
  EXPECT_NE(params.find("00380032=" + enc(TimeToStrBySettings(end, formats))), std::string::npos) << params;
}

TEST_F(RisCalendarPagesTest, BadCalendarInputGivesTheExceptionResult) {
  struct TCase {
    const char* Page;
    const char* Command;
    std::vector<std::string> Params;
    int Code;
  };
  // A bad date or time is an exception, and so is a booking without a patient, while an unknown
  // range quietly shows the week. Numbers must be plain: "1e5" is refused although it could be
  // read as one. Minutes run from 0 to 1439, so 1440 is the first value outside the day. Empty
  // slot fields count as absent.
  const TCase cases[] = {
      {"mwlcal", "", {"caldate=abc"}, 3},
      {"mwlcal", "", {"caldate=99999999999"}, 3},
      {"visitcal", "", {"caldate=1e5"}, 3},
      {"mwlcal", "", {"calrange=<script>"}, 1},
      {"visitcal", "", {"calrange=year"}, 1},
      // The select boxes and forms carry the slot fields empty when unset.
      {"mwlcal", "", {"caldate=", "physician=all"}, 1},
      {"mwlcal", "addappointaddfullmwl", {"SERVERPATID=1", "date=", "time="}, 1},
      {"mwlcal", "addappointaddfullmwl", {"SERVERPATID=1", "date=45357", "time=abc"}, 3},
      {"mwlcal", "addappointaddfullmwl", {"SERVERPATID=1", "date=45357", "time=1440"}, 3},
      {"mwlcal", "addappointaddfullmwl", {"SERVERPATID=1", "date=99999999"}, 3},
      {"mwlcal", "addappointaddfullmwl", {"date=45357"}, 3},
      {"mwlcal", "nosuch", {}, 2},
  };
  for (const TCase& c : cases) {
    // The last case has no parameters, so the first one may be read only after the check for an
    // empty list.
    SCOPED_TRACE(std::string(c.Page) + " " + c.Command + " " + (c.Params.empty() ? "" : c.Params[0]));
    const TResult result = Run(c.Page, c.Command, c.Params);
    EXPECT_EQ(result.code, c.Code) << result.error;
    if (c.Code == 3) {
      EXPECT_NE(result.error.find("Exception in "), std::string::npos) << result.error;
    }
    // Checked for every case, though it matters most for the range word with a tag in it: that
    // request succeeds, so its page must not repeat the word unescaped.
    EXPECT_EQ(result.text.find("<script>"), std::string::npos);
  }
  // The redirect to the patient search keeps the slot.
  const TResult add = Run("mwlcal", "addappointment", {"date=45357", "time=570"});
  // A redirect address is not HTML, so its parameters are joined by a bare "&".
  EXPECT_EQ(add.redirect, "query?date=45357&time=570");
}

// ---------------------------------------------------------------------------
// Booking

TEST_F(RisCalendarPagesTest, BookingFieldListsPerCommand) {
  struct TCase {
    const char* Command;
    std::vector<std::string> Keys, Parents, Carried;
    const char* FirstRequired;
  };
  // The commands come in pairs, one that shows the form and one that saves it, for three depths of
  // booking. The keys are those of the levels being created, the parents those of the level above
  // plus the patient. A whole order has three keys and only the patient as parent; a single step
  // has its own key and hangs on procedure 00401001. A field moved from one list to another
  // changes which rows a booking creates or relies on.
  const TCase cases[] = {
      {"addappointaddfullmwl",
       {"00080050", "00401001", "00400100_00400009"},
       {"SERVERPATID"},
       {"00080051", "00400026", "00400027", "00380014", "0020000D"},
       "00402004"},
      {"insertcompletemwl",
       {"00080050", "00401001", "00400100_00400009"},
       {"SERVERPATID"},
       {"0020000D"},
       "00402004"},
      {"addappointaddrpandsps",
       {"00401001"},
       {"00080050", "SERVERPATID"},
       {"0020000D", "00400100_00400009"},
       "00321060"},
      {"insertrpandsps",
       {"00401001"},
       {"00080050", "SERVERPATID"},
       {"0020000D", "00400100_00400009"},
       "00401001"},
      {"addappointaddsps", {"00400100_00400009"}, {"00401001", "SERVERPATID"}, {}, "00400100_00400001"},
      {"insertsps",
       {"00400100_00400009"},
       {"00401001", "SERVERPATID"},
       {"00400100_00400009"},
       "00400100_00400001"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Command);
    auto page = Bound<TRISMWLCalHtmlObject>({});
    page->SetBookingFields(c.Command);
    EXPECT_EQ(page->KeyFields, c.Keys);
    EXPECT_EQ(page->ParentKeyFields, c.Parents);
    EXPECT_EQ(page->CarriedFields, c.Carried);
    // Must stop the test here, since front() and back() on an empty list are undefined.
    ASSERT_FALSE(page->RequiredFields.empty());
    EXPECT_EQ(page->RequiredFields.front(), c.FirstRequired);
    EXPECT_EQ(page->RequiredFields.back(), "00400100_00400007");
  }
}

TEST_F(RisCalendarPagesTest, BookingASlotStoresTheItemAndTheChoiceOffersTheOrders) {
  const std::string patient = AddPatient("<b>x</b>^Eve", "P1");
  const std::string day = std::to_string(Days(2030, 3, 6));
  // The back address has to stay the last entry, because a later part of this test replaces it
  // through back().
  const std::vector<std::string> slot = {"SERVERPATID=" + patient, "date=" + day, "time=570",
                                         "backurl=ris/mwlcal/?caldate=" + day};
  const TResult choice = Run("mwlcal", "addappointselecttype", slot);
  ASSERT_EQ(choice.code, 1) << choice.error;
  EXPECT_NE(
      choice.text.find("addappointaddfullmwl?SERVERPATID=" + patient + "&amp;date=" + day + "&amp;time=570"),
      std::string::npos);
  EXPECT_EQ(choice.text.find("<b>x</b>"), std::string::npos);

  const TResult form = Run("mwlcal", "addappointaddfullmwl", slot);
  ASSERT_EQ(form.code, 1) << form.error;
  // Filled takes the fields of the rendered form and puts the given values over them, and nothing
  // else is posted. Patient, slot and back address can therefore reach the insert only if the form
  // carries them itself.
  const TResult saved = Run("mwlcal", "insertcompletemwl", Filled(form.text, StepValues()), "POST");
  ASSERT_EQ(saved.code, 1) << saved.error;
  // The back address came without a leading slash; the redirect has one, so it does not depend on
  // the address of the page that saved.
  EXPECT_EQ(saved.redirect, "/ris/mwlcal/?caldate=" + day) << saved.text;
  EXPECT_EQ(OrderRows(), "1/1/1");
  // The step starts at the slot and ends after the default 15 minutes; the
  // request is issued today.
  EXPECT_EQ(Query("select dcm400100_400001 || ' ' || cast(dcm400100_400002 as date) || ' ' || "
                  "substring(cast(dcm400100_400003 as varchar(30)) from 12 for 5) from scheprocstep"),
            "CT1 2030-03-06 09:30");
  // The slot lies in 2030, so this can match only if the issue date is not taken from it. Today is
  // asked of the database, not of the test's clock.
  EXPECT_EQ(Query("select cast(dcm402004 as date) from imagservrequ"),
            Query("select current_date from rdb$database"));

  // The choice now lists the request and its procedure with booking links.
  const TResult again = Run("mwlcal", "addappointselecttype", slot);
  ASSERT_EQ(again.code, 1) << again.error;
  // The keys are given out during the save and cannot be known in advance, so they are read back.
  // At this point each table holds one row, which makes the bare select unambiguous.
  const std::string accession = Query("select dcm080050 from imagservrequ");
  const std::string procedure = Query("select dcm401001 from requesproced");
  EXPECT_NE(again.text.find("addappointaddrpandsps?00080050=" + accession), std::string::npos);
  EXPECT_NE(again.text.find("addappointaddsps?00401001=" + procedure), std::string::npos);

  // A step under the existing procedure.
  std::vector<std::string> stepSlot = slot;
  // The key of the existing procedure in the request is what ties the new step to it; the rest of
  // the slot stays as it was.
  stepSlot.push_back("00401001=" + procedure);
  const TResult stepForm = Run("mwlcal", "addappointaddsps", stepSlot);
  ASSERT_EQ(stepForm.code, 1) << stepForm.error;
  const TResult stepSaved = Run("mwlcal", "insertsps", Filled(stepForm.text, StepValues()), "POST");
  ASSERT_EQ(stepSaved.code, 1) << stepSaved.error;
  // Code 1 alone does not prove a save, because a refused one also answers with 1 and shows a
  // message. Only a successful save redirects.
  EXPECT_FALSE(stepSaved.redirect.empty()) << stepSaved.text;
  // Just the step count goes up; request and procedure are reused.
  EXPECT_EQ(OrderRows(), "1/1/2");

  // A procedure and step under the existing request.
  std::vector<std::string> procedureSlot = slot;
  procedureSlot.push_back("00080050=" + accession);
  const TResult procedureForm = Run("mwlcal", "addappointaddrpandsps", procedureSlot);
  ASSERT_EQ(procedureForm.code, 1) << procedureForm.error;
  const TResult procedureSaved =
      Run("mwlcal", "insertrpandsps", Filled(procedureForm.text, StepValues()), "POST");
  ASSERT_EQ(procedureSaved.code, 1) << procedureSaved.error;
  EXPECT_FALSE(procedureSaved.redirect.empty()) << procedureSaved.text;
  // The request is reused, while one procedure and one step are added to the earlier ones.
  EXPECT_EQ(OrderRows(), "1/2/3");

  // Another patient's request or procedure takes no booking.
  const std::string stranger = AddPatient("Roe^Tom", "P9");
  // Takes the valid form and changes only the patient, so the mismatch between the patient and the
  // request is the sole reason for the refusal. The same is done below for a procedure.
  std::vector<std::string> foreignRequest = Filled(procedureForm.text, StepValues());
  for (std::string& line : foreignRequest)
    if (line.rfind("SERVERPATID=", 0) == 0) line = "SERVERPATID=" + stranger;
  EXPECT_EQ(Run("mwlcal", "insertrpandsps", foreignRequest, "POST").code, 3);
  std::vector<std::string> foreignProcedure = Filled(stepForm.text, StepValues());
  for (std::string& line : foreignProcedure)
    if (line.rfind("SERVERPATID=", 0) == 0) line = "SERVERPATID=" + stranger;
  EXPECT_EQ(Run("mwlcal", "insertsps", foreignProcedure, "POST").code, 3);
  // The counts are as before both attempts, so the refusal comes before anything is stored.
  EXPECT_EQ(OrderRows(), "1/2/3");

  // A foreign back URL does not leave the server.
  std::vector<std::string> foreign = slot;
  // A browser reads an address that begins with two slashes as another host, even though it starts
  // like a local path.
  foreign.back() = "backurl=//evil.example/";
  const TResult foreignForm = Run("mwlcal", "addappointaddfullmwl", foreign);
  const TResult foreignSaved =
      Run("mwlcal", "insertcompletemwl", Filled(foreignForm.text, StepValues()), "POST");
  // The booking itself still goes through; only the way back is replaced by the calendar's own
  // address.
  EXPECT_EQ(foreignSaved.redirect, "/ris/mwlcal/") << foreignSaved.text;
}

TEST_F(RisCalendarPagesTest, RefusedStepInsertOfABookingLeavesNoRow) {
  const std::string patient = AddPatient("Doe^Eve", "P1");
  // The trigger makes the database refuse every step, while requests and procedures can still be
  // inserted. SET TERM changes the statement terminator for a while, because the trigger's body
  // contains semicolons of its own.
  schematest::RunScript(db_.Path(),
                        "CREATE EXCEPTION E_REFUSED 'refused';\n"
                        "SET TERM ^ ;\n"
                        "CREATE TRIGGER REFUSE_STEP FOR SCHEPROCSTEP BEFORE INSERT AS BEGIN "
                        "EXCEPTION E_REFUSED; END^\n"
                        "SET TERM ; ^\n");
  const std::vector<std::string> slot = {"SERVERPATID=" + patient, "date=" + std::to_string(Days(2030, 3, 6)),
                                         "time=570"};
  const TResult form = Run("mwlcal", "addappointaddfullmwl", slot);
  ASSERT_EQ(form.code, 1) << form.error;
  const TResult saved = Run("mwlcal", "insertcompletemwl", Filled(form.text, StepValues()), "POST");
  // The refusal is handled as a failed save with a message on the page, not passed on as an
  // exception, which would give code 3.
  ASSERT_EQ(saved.code, 1) << saved.error;
  EXPECT_TRUE(saved.redirect.empty());
  EXPECT_NE(saved.text.find("Unable to save data."), std::string::npos);
  // A booking is all or nothing: whatever had been written of the request and procedure must be
  // undone when the step fails.
  EXPECT_EQ(OrderRows(), "0/0/0");
}

TEST_F(RisCalendarPagesTest, FoundAndNewPatientsLeadToTheBooking) {
  // Makes the patient's name a field of the patient search, which both searches below rely on.
  session_.Settings.SetValue("rispat.searchfields.1", "00100010");
  const std::string patient = AddPatient("<b>x</b>^Eve", "P1");
  const std::string day = std::to_string(Days(2030, 3, 6));
  const TResult found = Run("mwlcal", "query", {"00100010.fn:1=<b>x</b>", "date=" + day, "time=570"});
  ASSERT_EQ(found.code, 1) << found.error;
  // The link must carry the slot along with the patient, or the choice of booking would open
  // without a date and time.
  EXPECT_NE(found.text.find("<a href=\"addappointselecttype?SERVERPATID=" + patient + "&amp;date=" + day +
                            "&amp;time=570\">"),
            std::string::npos)
      << found.text;
  EXPECT_EQ(found.text.find("<b>x</b>"), std::string::npos);

  // The same search in the visit calendar leads straight to the visit form, since a visit has no
  // choice between kinds of booking.
  const TResult visit = Run("visitcal", "query", {"00100010.fn:1=<b>x</b>", "date=" + day, "time=1430"});
  ASSERT_EQ(visit.code, 1) << visit.error;
  EXPECT_NE(visit.text.find("/ris/visit/add?SERVERPATID=" + patient + "&amp;00380020="), std::string::npos)
      << visit.text;

  // A patient added from the calendar goes on to the choice of booking.
  const TResult form = Run("mwlcal", "add", {"date=" + day, "time=570"});
  ASSERT_EQ(form.code, 1) << form.error;
  const TResult saved =
      Run("mwlcal", "insert", Filled(form.text, {{"00100010.fn:1", "Roe"}, {"00100020", "P2"}}), "POST");
  ASSERT_EQ(saved.code, 1) << saved.error << saved.text;
  // The redirect names the new patient by database key, which is found here by the patient ID
  // entered in the form.
  const std::string id = Query("select id from patients where dcm100020 = 'P2'");
  // Tests only how the address begins, so further parameters may follow the slot.
  EXPECT_EQ(saved.redirect.rfind("addappointselecttype?SERVERPATID=" + id + "&date=" + day + "&time=570", 0),
            0u)
      << saved.redirect;
}

}  // namespace

// The appointment calendar and the navigation calendar: grid geometry, box
// placement, links, month grids, and whole calendars against golden HTML.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "RisTestSupport.h"
#include "support/WidgetBalance.h"
#include "web/ris/HtmlCalendar.h"
#include "web/ris/HtmlNavCalendar.h"

namespace {

using ristest::At;
using ristest::Day;

// Builds a CT step whose link parameter is drawn from the name, so a test can tell the boxes'
// links apart.
std::unique_ptr<TMWLAppointment> Step(double start, double minutes, const std::string& name) {
  auto step = std::make_unique<TMWLAppointment>();
  step->Start = start;
  step->Duration = minutes / 1440.0;
  step->PatientName = name;
  step->AETitle = "CT1";
  step->Modality = "CT";
  step->Physician = "Who";
  step->URL = "ris/schproste/edit";
  // Keeps letters and digits alone: "Doe^Jane" gives "DoeJane", which can stand in a link without
  // encoding.
  std::string id;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) id += c;
  }
  step->Params = {"00400100_00400009=" + id};
  return step;
}

// The style of the box whose title holds `name`, or "".
std::string BoxStyle(const std::string& html, const std::string& name) {
  // The blank before and the semicolon after the name make short names such as "a" match as a
  // whole word of the title, not inside other text.
  const std::size_t at = html.find(" " + name + ";");
  if (at == std::string::npos) return {};
  const std::string opening = "appoint\" style=\"";
  // Searches backwards from the title to the nearest style attribute before it. The opening starts
  // in the middle of the class name, so it fits "longappoint" as well as "shortappoint".
  const std::size_t style = html.rfind(opening, at) + opening.size();
  return html.substr(style, html.find('"', style) - style);
}

// Moves on by one character after each hit, so overlapping hits count too.
int Count(const std::string& html, const std::string& part) {
  int n = 0;
  for (std::size_t at = html.find(part); at != std::string::npos; at = html.find(part, at + 1)) ++n;
  return n;
}

// Sets the start before the end, so an end below the start is measured against the new start.
// Returns its argument to let a getter be called in the same expression.
THtmlCalendar& Hours(THtmlCalendar& calendar, int first, int last) {
  calendar.TimeRange.SetStartHour(first);
  calendar.TimeRange.SetEndHour(last);
  return calendar;
}

TEST(HtmlCalendarGridTest, RowsHeaderAndFooterOfThreeHourRanges) {
  struct Case {
    const char* name;
    int first, last;
    std::vector<std::string> parts;
  };
  // Each range must fill 100%. 9 to 16: 8 rows of 11 are 88, with 6 above and 6 below; the last
  // row starts at 6 + 7 * 11 = 83. 7 to 19: 13 rows of 6.5 are 84.5, with 8 above and 7.5 below. 0
  // to 23: the rows start 4 apart, the last at 23 * 4 = 92, while their height is 100 / 24 cut to
  // 4.16; the footer space at 96 has no height but is still written.
  const std::vector<Case> cases = {
      {"9 to 16",
       9,
       16,
       {"<div class=\"headerspace\" style=\"height: 6.00%; top: 0%;\">",
        "<div class=\"hourrow\" style=\"height: 11.00%; top: 6.00%;\">", "top: 17.00%;\">\r",
        "<div class=\"hourrow\" style=\"height: 11.00%; top: 83.00%;\">", "z-index: 10;\">9:00</div>",
        "z-index: 10;\">16:00</div>", "<div class=\"footerspace\" style=\"height: 6.00%; top: 94.00%;\">"}},
      {"0 to 23",
       0,
       23,
       {"<div class=\"hourrow\" style=\"height: 4.16%; top: 0.00%;\">",
        "<div class=\"hourrow\" style=\"height: 4.16%; top: 4.00%;\">",
        "<div class=\"hourrow\" style=\"height: 4.16%; top: 92.00%;\">", "z-index: 10;\">0:00</div>",
        "<div class=\"footerspace\" style=\"height: 0.00%; top: 96.00%;\">"}},
      {"7 to 19",
       7,
       19,
       {"<div class=\"headerspace\" style=\"height: 8.00%; top: 0%;\">",
        "<div class=\"hourrow\" style=\"height: 6.50%; top: 8.00%;\">",
        "<div class=\"hourrow\" style=\"height: 6.50%; top: 14.50%;\">",
        "<div class=\"footerspace\" style=\"height: 7.50%; top: 92.50%;\">"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THtmlCalendar calendar;
    const std::string html = Hours(calendar, c.first, c.last).GetTimeColumnHtml();
    for (const std::string& part : c.parts)
      EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
    // Both the first and the last hour have a row: 9 to 16 makes 16 - 9 + 1 = 8.
    EXPECT_EQ(Count(html, "class=\"hourrow\""), c.last - c.first + 1);
    // A grid that starts at midnight has no earlier hour, so its header space is left out
    // altogether.
    EXPECT_EQ(Count(html, "headerspace"), c.first == 0 ? 0 : 1);
    EXPECT_EQ(webtest::UnbalancedTags(html), "");
  }
}

TEST(HtmlCalendarGridTest, HoursAreClampedAndTheEndNeverPrecedesTheStart) {
  struct Case {
    const char* name;
    int first, last;
    int start, end;
  };
  // Hours are held within 0 to 23 and the end is held at or above the start. For 20 to 30 the end
  // becomes 23, which leaves four rows; for 40 to 50 both ends become 23, which leaves one.
  const Case cases[] = {
      {"end below start", 9, 8, 9, 9},
      {"negative start", -3, 10, 0, 10},
      {"end past midnight", 20, 30, 20, 23},
      {"start past midnight", 40, 50, 23, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THtmlCalendar calendar;
    Hours(calendar, c.first, c.last);
    EXPECT_EQ(calendar.TimeRange.StartHour(), c.start);
    EXPECT_EQ(calendar.TimeRange.EndHour(), c.end);
    // The grid counts the clamped hours, not the ones asked for, so a range can never come out
    // with zero or fewer rows here.
    EXPECT_EQ(calendar.GetGrid().Hours, c.end - c.start + 1);
  }
  // A start set above an existing end lifts the end with it.
  TTimeRange range;
  // The range goes from 9 to 10 first; moving the start to 12 would leave the end two hours before
  // it.
  range.SetStartHour(9);
  range.SetEndHour(10);
  range.SetStartHour(12);
  EXPECT_EQ(range.EndHour(), 12);
}

TEST(HtmlCalendarNumberTest, NumbersAreCutToTwoDecimalsAndDaysFollowTheDateFormat) {
  // 100 / 7 is 14.2857...; rounding would give 14.29. Cutting keeps seven columns from adding up
  // to more than 100%.
  EXPECT_EQ(TBaseCalender::NumberText(100.0 / 7), "14.28");
  EXPECT_EQ(TBaseCalender::NumberText(20), "20.00");
  EXPECT_EQ(TBaseCalender::NumberText(16.5), "16.50");
  EXPECT_EQ(TBaseCalender::NumberText(0), "0.00");
  // In binary floating point 0.29 * 100 comes out slightly below 29, so a bare cut to whole
  // hundredths would print 0.28.
  EXPECT_EQ(TBaseCalender::NumberText(0.29), "0.29");

  struct Case {
    const char* name;
    char separator;
    const char* format;
    const char* text;
  };
  // The order of day and month follows the format, and the year is dropped. A point also ends the
  // text, as in "24.12.", while a slash or a dash stands just between the two numbers. One-letter
  // fields print without a leading zero.
  const Case cases[] = {
      {"day first with a point", '.', "dd.mm.yyyy", "24.12."},
      {"month first with a slash", '/', "mm/dd/yyyy", "12/24"},
      {"day first with a slash", '/', "d/m/yyyy", "24/12"},
      {"year first with a dash", '-', "yyyy-mm-dd", "12-24"},
      {"single digits", '.', "d.m.yyyy", "5.3."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THtmlCalendar calendar;
    calendar.FormatSettings.DateSeparator = c.separator;
    calendar.FormatSettings.ShortDateFormat = c.format;
    // The 0.75 adds 18:00 to 24 December: the time of day must not move the text to the next day.
    // The row "5.3." is the one that uses 5 March.
    EXPECT_EQ(
        calendar.DayMonthText(std::string(c.text) == "5.3." ? Day(2024, 3, 5) : Day(2024, 12, 24) + 0.75),
        c.text);
  }
}

TEST(HtmlCalendarLinkTest, AddLinksContinueTheQueryAndEndWithTheSeparator) {
  struct Case {
    const char* name;
    const char* url;
    std::vector<std::string> params;
    const char* day;
    const char* time;
    const char* link;
  };
  // The first part is joined with "?" when the URL has no query, with nothing when it already ends
  // in "?", and with "&amp;" when it has a query. An empty day or time is left out. The parameter
  // entries are pasted as they are, so "q=2&amp;r=3" must arrive already escaped. The closing
  // separator lets further parameters be appended directly.
  const Case cases[] = {
      {"plain",
       "addappointment",
       {"physician=x"},
       "45000",
       "620",
       "addappointment?date=45000&amp;time=620&amp;physician=x&amp;"},
      {"query", "a?b=1", {}, "45000", "", "a?b=1&amp;date=45000&amp;"},
      {"ends with ?", "a?", {}, "45000", "", "a?date=45000&amp;"},
      {"two params", "a", {"p=1", "q=2&amp;r=3"}, "", "", "a?p=1&amp;q=2&amp;r=3&amp;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THtmlCalendar calendar;
    calendar.AddAppointmentURL = c.url;
    calendar.Params = c.params;
    EXPECT_EQ(calendar.GetAddAppointmentLink(c.day, c.time), c.link);
  }

  // The 10:20 slot of day 45000 in a day column.
  THtmlCalendar calendar;
  Hours(calendar, 9, 16);
  calendar.AddAppointmentURL = "addappointment";
  calendar.Params = {"physician=x"};
  // The time in a slot link is the minute of the day: 10:20 is 10 * 60 + 20 = 620.
  const std::string html = calendar.GetDayColumnHtml(45000, 0, 100);
  EXPECT_NE(html.find("<a href=\"addappointment?date=45000&amp;time=620&amp;physician=x&amp;\">\r"),
            std::string::npos);
  EXPECT_NE(html.find("<a href=\"addappointment?date=45000&amp;physician=x&amp;\">"), std::string::npos)
      << "header and footer spaces link without a time";
  // Eight hours of six ten-minute slots make 48 links, and the header and footer spaces add one
  // each.
  EXPECT_EQ(Count(html, "<a href="), 8 * 6 + 2);
}

TEST(HtmlCalendarBoxTest, FirstFitColumnsAndBoxesOutsideTheGrid) {
  THtmlCalendar calendar;
  Hours(calendar, 9, 16);
  calendar.SetDate(Day(2024, 3, 5));
  const double day = Day(2024, 3, 5);
  // The steps are added out of start order, so the first-fit columns come out right just when the
  // boxes are placed by start time.
  calendar.Appointments.Add(Step(At(2024, 3, 5, 11, 0), 30, "third"));
  calendar.Appointments.Add(Step(At(2024, 3, 5, 10, 0), 30, "first"));
  calendar.Appointments.Add(Step(At(2024, 3, 5, 10, 15), 30, "second"));
  calendar.Appointments.Add(Step(At(2024, 3, 5, 7, 30), 15, "early"));
  // Starts 20 seconds before 17:00, yet belongs in the footer space as a start at 17:00 would.
  calendar.Appointments.Add(Step(At(2024, 3, 5, 16, 59, 40), 15, "late"));
  calendar.Appointments.Add(Step(At(2024, 3, 5, 15, 0), 180, "long"));
  calendar.Appointments.Add(Step(At(2024, 3, 6, 10, 0), 30, "next day"));
  const std::string html = calendar.GetDayColumnHtml(day, 0, 100);

  // 10:00 and 10:15 overlap: two columns of 45; 11:00 fits column 0 again.
  EXPECT_EQ(BoxStyle(html, "first"), "z-index: 20; height: 5.50%; top: 17.00%; width: 45.00%; left: 0.00%;");
  // 10:15 lies a quarter row lower: 17 + 11 / 4 = 19.75.
  EXPECT_EQ(BoxStyle(html, "second"),
            "z-index: 20; height: 5.50%; top: 19.75%; width: 45.00%; left: 45.00%;");
  // Two hours down: 6 + 2 * 11 = 28. The box keeps the width of 45 although nothing overlaps it,
  // since the day's grid is split into two columns.
  EXPECT_EQ(BoxStyle(html, "third"), "z-index: 20; height: 5.50%; top: 28.00%; width: 45.00%; left: 0.00%;");
  // Before the grid: a short box in the header space; after it, one in the
  // footer space (6 * 3 = 18 -> 4; 6 -> 1 + 6 + 88).
  EXPECT_EQ(BoxStyle(html, "early"), "z-index: 20; height: 4.00%; top: 1%; width: 90.00%; left: 0.00%;");
  EXPECT_EQ(BoxStyle(html, "late"), "z-index: 20; height: 4.00%; top: 95.00%; width: 90.00%; left: 0.00%;");
  // Three hours from 15:00 would reach 105%; the box ends at the footer (94%).
  EXPECT_EQ(BoxStyle(html, "long"), "z-index: 20; height: 22.00%; top: 72.00%; width: 45.00%; left: 0.00%;");
  // The column draws the steps of its own day alone.
  EXPECT_EQ(html.find("next day"), std::string::npos);
  // The four steps inside the grid are long boxes; the two in the header and footer spaces are
  // short ones.
  EXPECT_EQ(Count(html, "class=\"longappoint\""), 4);
  EXPECT_EQ(Count(html, "class=\"shortappoint\""), 2);
  EXPECT_NE(html.find("<a href=\"ris/schproste/edit?00400100_00400009=first&amp;\">\r"), std::string::npos);
  EXPECT_EQ(webtest::UnbalancedTags(html), "");
}

TEST(HtmlCalendarBoxTest, SeveralBoxesBeforeTheGridShareItsWidth) {
  THtmlCalendar calendar;
  Hours(calendar, 9, 16);
  calendar.Appointments.Add(Step(At(2024, 3, 5, 7, 0), 15, "a"));
  calendar.Appointments.Add(Step(At(2024, 3, 5, 8, 0), 15, "b"));
  calendar.Appointments.Add(Step(At(2024, 3, 5, 6, 0), 15, "c"));
  // The day comes in as an argument, so this column needs no call of SetDate first.
  const std::string html = calendar.GetDayColumnHtml(Day(2024, 3, 5), 0, 100);
  // Boxes in the header space are ordered by start time, 6:00, 7:00, 8:00, and not by their order
  // of adding. All three share the usable 90% at 30 each, whatever their times, so none covers
  // another.
  EXPECT_EQ(BoxStyle(html, "c"), "z-index: 20; height: 4.00%; top: 1%; width: 30.00%; left: 0.00%;");
  EXPECT_EQ(BoxStyle(html, "a"), "z-index: 20; height: 4.00%; top: 1%; width: 30.00%; left: 30.00%;");
  EXPECT_EQ(BoxStyle(html, "b"), "z-index: 20; height: 4.00%; top: 1%; width: 30.00%; left: 60.00%;");
}

TEST(HtmlCalendarBoxTest, ReadOnlyDropsSlotCellAndBoxLinksButKeepsTheSpaces) {
  // The day view has slots and the month view has cells; both must lose their links.
  for (const TCalendarRange range : {crDay, crMonth}) {
    SCOPED_TRACE(kCalendarRangeNames[range]);
    THtmlCalendar calendar;
    Hours(calendar, 9, 16);
    calendar.SetDate(Day(2024, 3, 5));
    calendar.Range = range;
    // With an add URL set, a missing link is the work of ReadOnly and not of an absent address.
    calendar.AddAppointmentURL = "addappointment";
    calendar.ReadOnly = true;
    calendar.Appointments.Add(Step(At(2024, 3, 5, 10, 0), 30, "held"));
    const std::string html = calendar.GetHtml();
    EXPECT_EQ(html.find("ris/schproste/edit"), std::string::npos);
    // Slot links carry a time and the links of the header and footer spaces do not, so this proves
    // that the slots lost theirs.
    EXPECT_EQ(html.find("time="), std::string::npos);
    // The appointment itself is still shown, just without its link.
    EXPECT_NE(html.find("held"), std::string::npos);
    // Only the day view has header and footer spaces.
    EXPECT_EQ(Count(html, "<a href="), range == crDay ? 2 : 0);
    EXPECT_EQ(webtest::UnbalancedTags(html), "");
  }
}

TEST(HtmlCalendarMonthTest, MonthsOfFourAndSixWeeks) {
  struct Case {
    const char* name;
    double date;
    int weeks;
    const char* firstTitle;
    const char* lastTitle;
  };
  // The grid runs in whole weeks from Monday to Sunday. February 2021 fills exactly 4 * 7 = 28
  // days. August 2021 needs six days of July before its first Sunday: 6 + 31 = 37 days, so 6
  // weeks, ending on 5 September. March 2024 starts on a Friday: 4 + 31 = 35 days, exactly 5
  // weeks.
  const Case cases[] = {
      {"February 2021 starts on a Monday", Day(2021, 2, 10), 4, "1/2", "28/2"},
      {"August 2021 starts on a Sunday", Day(2021, 8, 31), 6, "26/7", "5/9"},
      {"March 2024", Day(2024, 3, 1), 5, "26/2", "31/3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THtmlCalendar calendar;
    calendar.FormatSettings.ShortDateFormat = "dd/mm/yyyy";
    calendar.Range = crMonth;
    calendar.SetDate(c.date);
    const std::string html = calendar.GetHtml();
    EXPECT_EQ(Count(html, "<div class=\"daycontent\">"), 7 * c.weeks);
    // The carriage returns on both sides make the title match as a whole, so "1/2" is not found
    // inside "21/2".
    EXPECT_NE(html.find("<div class=\"title\">\r" + std::string(c.firstTitle) + "\r"), std::string::npos);
    EXPECT_NE(html.find("<div class=\"title\">\r" + std::string(c.lastTitle) + "\r"), std::string::npos);
    // The weeks share the full height: 25.00 for four, 20.00 for five and 16.66, cut, for six.
    // Each day cell carries the height itself.
    const std::string rowHeight = "height: " + TBaseCalender::NumberText(100.0 / c.weeks) + "%;";
    EXPECT_EQ(Count(html, rowHeight), 7 * c.weeks);
    // The month view has no column of hours.
    EXPECT_EQ(html.find("TimeColumn"), std::string::npos);
  }
}

TEST(HtmlCalendarMonthTest, FullDaysSpreadBoxesOverColumnsOfFourRows) {
  THtmlCalendar calendar;
  calendar.Range = crMonth;
  calendar.SetDate(Day(2024, 3, 5));
  // Five boxes are one more than a column of four rows can hold, so the cell is split into two
  // columns of 50%.
  for (int i = 0; i < 5; ++i)
    calendar.Appointments.Add(Step(At(2024, 3, 5, 8 + i, 0), 15, "n" + std::to_string(i)));
  const std::string html = calendar.GetMonthDayAppointmentsHtml(Day(2024, 3, 5), 2);
  // The boxes fill row by row, not column by column: n1 stands beside n0, and n4 has index 4, so
  // row 4 / 2 = 2 at 50% and column 4 % 2 = 0.
  EXPECT_EQ(BoxStyle(html, "n0"), "height: 25%; top: 0.00%; width: 50.00%; left: 0.00%;");
  EXPECT_EQ(BoxStyle(html, "n1"), "height: 25%; top: 0.00%; width: 50.00%; left: 50.00%;");
  EXPECT_EQ(BoxStyle(html, "n4"), "height: 25%; top: 50.00%; width: 50.00%; left: 0.00%;");
}

TFormatSettings GermanFormat() {
  TFormatSettings format;
  format.DateSeparator = '.';
  format.ShortDateFormat = "dd.mm.yyyy";
  format.ShortTimeFormat = "hh:nn";
  // The month names count from 0, so index 2 is March, the month the calendars built with this
  // format show.
  format.LongMonthNames[2] = "März";
  // The day names start with Sunday, although the calendars' weeks start on Monday.
  format.ShortDayNames = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};
  return format;
}

// Gives the week and the month calendar the same contents, so their golden files differ by the
// view alone. Range is left to the caller.
void FillWeek(THtmlCalendar& calendar) {
  calendar.FormatSettings = GermanFormat();
  calendar.SetDate(At(2024, 3, 6, 13, 0));
  Hours(calendar, 9, 16);
  calendar.AddAppointmentURL = "addappointment";
  calendar.Params = {"physician=all"};
  calendar.Height = "600px";
  calendar.Appointments.Add(Step(At(2024, 3, 5, 10, 0), 60, "Doe^Jane"));
  // Markup in a name has to come out escaped. These tags are balanced, so the tag check would not
  // notice them raw; the golden file does.
  calendar.Appointments.Add(Step(At(2024, 3, 5, 10, 30), 45, "<b>Roe</b>"));
  // Ends before the first hour row at 9:00, so the week view has a box in the header space as
  // well.
  calendar.Appointments.Add(Step(At(2024, 3, 7, 8, 0), 20, "Early^Bird"));
  // A visit is another class of appointment in the same list and has to be drawn beside the steps.
  auto visit = std::make_unique<TVisitAppointment>();
  visit->Start = At(2024, 3, 8, 14, 0);
  // A 64th of a day is 22.5 minutes and is exact in binary.
  visit->Duration = 1.0 / 64;
  visit->PatientName = "Visit & Co";
  // The URL already has a query, so the link has to go on from it and not open a second one.
  visit->URL = "ris/visit/edit?id=7";
  // The calendar takes over ownership; visit is empty afterwards.
  calendar.Appointments.Add(std::move(visit));
}

// Wraps a calendar fragment in a whole document for the tag check.
std::string Page(const std::string& body) {
  return "<!DOCTYPE html>\r<html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" "
         "href=\"calendar.css\">"
         "</head>\r<body>\r" +
         body + "</body></html>\r";
}

TEST(HtmlCalendarGoldenTest, WeekMonthAndNavigationCalendars) {
  THtmlCalendar week;
  FillWeek(week);
  const std::string weekHtml = week.GetHtml();
  ristest::ExpectGolden("calendar_week.html", weekHtml);

  THtmlCalendar month;
  FillWeek(month);
  month.Range = crMonth;
  const std::string monthHtml = month.GetHtml();
  ristest::ExpectGolden("calendar_month.html", monthHtml);

  THtmlNavCalendar nav;
  nav.FormatSettings = GermanFormat();
  nav.SetDate(Day(2024, 3, 6));
  // A fixed day instead of the clock keeps the golden file stable. It differs from the selected 6
  // March, so the two days can be marked apart.
  nav.Today = Day(2024, 3, 14);
  nav.Params = {"physician=all"};
  const std::string navHtml = nav.GetHtml();
  ristest::ExpectGolden("calendar_nav.html", navHtml);

  // Pointers avoid copying the three long texts.
  for (const std::string* html : {&weekHtml, &monthHtml, &navHtml}) {
    EXPECT_EQ(webtest::UnbalancedTags(Page(*html)), "");
    EXPECT_EQ(html->find('\n'), std::string::npos) << "lines end with a carriage return alone";
  }
}

TEST(HtmlCalendarGoldenTest, EveryRangeShowsItsDays) {
  struct Case {
    TCalendarRange range;
    int columns;
    const char* firstColumn;
  };
  // Wednesday 6 March 2024.
  const Case cases[] = {
      {crDay, 1, "width: 100.00%; left: 0.00%;\">\r   <div class=\"header\">6.3.</div>"},
      {crFiveDays, 5, "width: 20.00%; left: 0.00%;\">\r   <div class=\"header\">4.3.</div>"},
      {crWeek, 7, "width: 14.28%; left: 0.00%;\">\r   <div class=\"header\">4.3.</div>"},
      {crNextFourDays, 4, "width: 25.00%; left: 0.00%;\">\r   <div class=\"header\">6.3.</div>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kCalendarRangeNames[c.range]);
    THtmlCalendar calendar;
    calendar.FormatSettings = GermanFormat();
    // The 13:00 must not leak into the column headings or shift the first day.
    calendar.SetDate(At(2024, 3, 6, 13, 0));
    calendar.Range = c.range;
    const std::string html = calendar.GetHtml();
    EXPECT_EQ(Count(html, "class=\"DayColumn\""), c.columns);
    // The printed page is cut to 2000 characters to keep a failure readable.
    EXPECT_NE(html.find(c.firstColumn), std::string::npos) << html.substr(0, 2000);
    EXPECT_EQ(webtest::UnbalancedTags(html), "");
    EXPECT_EQ(Count(html, "<a href="), 0) << "no add links without AddAppointmentURL";
  }
}

// --- Navigation calendar ------------------------------------------------

std::string LinkOf(const std::string& html, const std::string& text) {
  // Takes the link text as it stands in the HTML, so ">" has to be passed as "&gt;".
  std::size_t at = html.find("\">" + text + "</a>");
  if (at == std::string::npos) return {};
  // The nearest href before the text belongs to the same link; 6 is the length of the opening with
  // its quote. The hit starts at the closing quote, so the result holds the address alone.
  std::size_t href = html.rfind("href=\"", at) + 6;
  return html.substr(href, at - href);
}

TEST(HtmlNavCalendarTest, MonthAndYearStepsAreCutToTheMonthsLastDay) {
  struct Case {
    const char* name;
    double date;
    TCalendarRange range;
    const char* text;
    double target;
  };
  // One sign steps a month and two step a year. 31 January 2024 plus a month has no 31st to land
  // on and is cut to 29 February, not carried into March. 29 February plus or minus a year lands
  // on the 28th, as 2023 and 2025 are no leap years.
  const Case cases[] = {
      {"31 January plus a month", Day(2024, 1, 31), crMonth, "&gt;", Day(2024, 2, 29)},
      {"31 March minus a month", Day(2023, 3, 31), crWeek, "&lt;", Day(2023, 2, 28)},
      {"29 February plus a year", Day(2024, 2, 29), crWeek, "&gt;&gt;", Day(2025, 2, 28)},
      {"29 February minus a year", Day(2024, 2, 29), crDay, "&lt;&lt;", Day(2023, 2, 28)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THtmlNavCalendar nav;
    nav.SetDate(c.date);
    nav.Range = c.range;
    // The step link passes the current range on, so moving the date does not change the view.
    EXPECT_EQ(LinkOf(nav.GetHeadHtml(), c.text),
              "?caldate=" + TBaseCalender::DayNumberText(c.target) +
                  "&amp;calrange=" + std::string(kCalendarRangeNames[c.range]));
  }
}

TEST(HtmlNavCalendarTest, WeekNumbersDayLinksParamsAndCellClasses) {
  THtmlNavCalendar nav;
  // Range is not set here: the links below show that it starts out as week.
  nav.SetDate(Day(2021, 1, 20));
  const std::string rows = nav.GetDateRowsHtml();
  // The week holding 1 January 2021 starts on Monday 28 December 2020.
  const std::string monday = TBaseCalender::DayNumberText(Day(2020, 12, 28));
  // The week number links to its Monday in week view, while navcaldate keeps the navigation
  // calendar on 20 January. The number is 53 because 1 January 2021 is a Friday and that week
  // still belongs to 2020.
  EXPECT_NE(rows.find("<td class=\"week\"><a href=\"?caldate=" + monday +
                      "&amp;calrange=week&amp;navcaldate=" + TBaseCalender::DayNumberText(Day(2021, 1, 20)) +
                      "\">53</a></td>\r"),
            std::string::npos)
      << rows;
  // 28 December is shown in the January grid and is marked as a day of another month, but still
  // has a link.
  EXPECT_NE(rows.find("<td class=\"date othermonth\"><a href=\"?caldate=" + monday), std::string::npos);
  EXPECT_NE(rows.find("<td class=\"date selected\"><a href=\"?caldate=" +
                      TBaseCalender::DayNumberText(Day(2021, 1, 20)) + "&amp;calrange=week&amp;navcaldate="),
            std::string::npos);
  // From 28 December to Sunday 31 January are 35 days, so five rows.
  EXPECT_EQ(Count(rows, "class=\"daterow\""), 5);
  EXPECT_EQ(Count(rows, " selected\""), 1);

  // A day link on 5 March while the calendar shows 20 March.
  THtmlNavCalendar march;
  march.SetDate(Day(2024, 3, 20));
  march.Range = crMonth;
  // The link moves caldate to the clicked day, keeps the month view and leaves the navigation
  // calendar on 20 March.
  EXPECT_EQ(march.GetDayLink(Day(2024, 3, 5), "5"),
            "<a href=\"?caldate=" + TBaseCalender::DayNumberText(Day(2024, 3, 5)) +
                "&amp;calrange=month&amp;navcaldate=" + TBaseCalender::DayNumberText(Day(2024, 3, 20)) +
                "\">5</a>");

  // Two parameter entries end every link, in order.
  march.Params = {"physician=a%20b", "modality=CT"};
  const std::string html = march.GetHtml();
  const int links = Count(html, "<a href=");
  // Each week row has eight links, seven days and the week number: 5 + 5 + 40 = 50.
  EXPECT_EQ(links, 5 + 5 + 5 * 8) << "range, step and date links (five weeks)";
  // The entries are pasted as given: the "%20" is not encoded a second time.
  EXPECT_EQ(Count(html, "&amp;physician=a%20b&amp;modality=CT\">"), links);
  // A range link keeps the shown date and changes the view; unlike a day link it carries no
  // navcaldate.
  EXPECT_EQ(march.GetRangeLink(crDay, "x"),
            "<a href=\"?caldate=" + TBaseCalender::DayNumberText(Day(2024, 3, 20)) +
                "&amp;calrange=day&amp;physician=a%20b&amp;modality=CT\">x</a>");
}

}  // namespace

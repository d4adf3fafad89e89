/*
 * Renders a month as an HTML table whose cells are links back to the same page. GetHtml writes the
 * frame and puts the rows of GetHeadHtml and GetDateRowsHtml into it; both work out the month from
 * the inherited date, and their links go through three link methods that differ in which date and
 * range they carry. Nothing is changed while rendering, so the date, Range, Language,
 * FormatSettings and Params must be set before GetHtml is called.
 */
#include "web/ris/HtmlNavCalendar.h"

#include <cmath>
#include <cstdint>

#include "platform/SqlDateTime.h"
#include "web/framework/ValueConversion.h"

namespace {

constexpr const char* kLineBreak = "\r";

// Rounds down instead of cutting towards zero, so a time before day 0 still falls on its own day:
// -0.25 gives -1, where a plain cast would give 0.
std::int64_t WholeDay(double value) { return static_cast<std::int64_t>(std::floor(value)); }

// Both texts go in as they are. The callers therefore join parameters with "&amp;" and pass texts
// that are already HTML, such as "&lt;&lt;".
std::string Anchor(const std::string& href, const std::string& text) {
  return "<a href=\"" + href + "\">" + text + "</a>";
}

// Indexes the names by enum value; at() throws std::out_of_range for a value beyond the five names
// instead of reading past them.
std::string RangeName(TCalendarRange range) { return std::string(kCalendarRangeNames.at(range)); }

}  // namespace

THtmlNavCalendar::THtmlNavCalendar() : Today(std::floor(platform::NowLocalDayCount())) {}

// Puts the separator before each entry, so the result can follow any link that already has a
// parameter. With no entries it is empty and the link ends unchanged.
std::string THtmlNavCalendar::ParamsText() const {
  std::string text;
  for (const std::string& param : Params) text += "&amp;" + param;
  return text;
}

std::string THtmlNavCalendar::GetRangeLink(TCalendarRange range, const std::string& text) const {
  return Anchor("?caldate=" + DayNumberText(GetDate()) + "&amp;calrange=" + RangeName(range) + ParamsText(),
                text);
}

std::string THtmlNavCalendar::GetNavigationLink(double date, const std::string& text) const {
  return Anchor("?caldate=" + DayNumberText(date) + "&amp;calrange=" + RangeName(Range) + ParamsText(), text);
}

// The picked day goes into "caldate" and the date this calendar stands on into "navcaldate", so a
// click into a neighbouring week need not lose the month being shown.
std::string THtmlNavCalendar::GetDayLink(double date, const std::string& text) const {
  return Anchor("?caldate=" + DayNumberText(date) + "&amp;calrange=" + RangeName(Range) +
                    "&amp;navcaldate=" + DayNumberText(GetDate()) + ParamsText(),
                text);
}

std::string THtmlNavCalendar::GetHeadHtml() const {
  const std::int64_t date = WholeDay(GetDate());
  int year = 0;
  int month = 0;
  int day = 0;
  platform::DaysToCivil(date, year, month, day);
  const std::string spaces(10, ' ');
  std::string html;

  html += std::string("  <tr class=\"calview\">") + kLineBreak;
  html += std::string("   <td class=\"calrange\" colspan=\"8\">") + kLineBreak;
  html += kLineBreak;
  html += spaces + GetRangeLink(crDay, TranslateIfLoaded("One day", Language)) + spaces +
          GetRangeLink(crNextFourDays, TranslateIfLoaded("Next four days", Language)) + spaces +
          GetRangeLink(crFiveDays, TranslateIfLoaded("Five days", Language)) + spaces +
          GetRangeLink(crWeek, TranslateIfLoaded("One week", Language)) + spaces +
          GetRangeLink(crMonth, TranslateIfLoaded("One month", Language)) + kLineBreak;
  html += std::string("   </td>") + kLineBreak;
  html += std::string("  </tr>") + kLineBreak;

  html += std::string("  <tr>") + kLineBreak;
  // DaysToCivil counts months from 1, the name array from 0: December is month 12 and entry 11.
  html += "   <td class=\"title\" colspan=\"8\"><strong>" + FormatSettings.LongMonthNames.at(month - 1) +
          " " + std::to_string(year) + "</strong></td>" + kLineBreak;
  html += std::string("  </tr>") + kLineBreak;

  struct TStep {
    const char* colspan;
    double date;
    std::string text;
  };
  // The column spans 1 + 1 + 4 + 1 + 1 add up to the 8 columns of the table, the week number and
  // seven days. A step added here must take its columns from another one.
  const TStep steps[] = {
      {"1", static_cast<double>(platform::AddYears(date, -1)), "&lt;&lt;"},
      {"1", static_cast<double>(platform::AddMonths(date, -1)), "&lt;"},
      {"4", Today, TranslateIfLoaded("Today", Language)},
      {"1", static_cast<double>(platform::AddMonths(date, 1)), "&gt;"},
      {"1", static_cast<double>(platform::AddYears(date, 1)), "&gt;&gt;"},
  };
  html += std::string("  <tr class=\"navrow\">") + kLineBreak;
  for (const TStep& step : steps) {
    html += "   <td class=\"navrownav\" colspan=\"" + std::string(step.colspan) + "\">" +
            GetNavigationLink(step.date, step.text) + "</td>" + kLineBreak;
  }
  html += std::string("  </tr>") + kLineBreak;

  html += std::string("  <tr class=\"daynamerow\">") + kLineBreak;
  html += "   <td class=\"calweek\">" + TranslateIfLoaded("CW", Language) + "</td>" + kLineBreak;
  // With i from 1 to 7, i % 7 gives 1 to 6 for Monday to Saturday and 0 for Sunday, which so comes
  // last.
  for (int i = 1; i <= 7; ++i) {
    // The names run from Sunday; the calendar's weeks from Monday.
    html += "   <td class=\"dayname\">" + FormatSettings.ShortDayNames.at(static_cast<std::size_t>(i % 7)) +
            "</td>" + kLineBreak;
  }
  html += std::string("  </tr>") + kLineBreak;
  return html;
}

std::string THtmlNavCalendar::GetDateRowsHtml() const {
  const std::int64_t date = WholeDay(GetDate());
  int year = 0;
  int month = 0;
  int day = 0;
  platform::DaysToCivil(date, year, month, day);
  // The rows cover whole weeks from the Monday on or before the first of the month to the Sunday
  // on or after its last day. March 2024 starts on a Friday and ends on a Sunday, so the rows run
  // from 26 February to 31 March, five weeks.
  const std::int64_t monthStart = platform::CivilToDays(year, month, 1);
  const std::int64_t monthLast = monthStart + platform::DaysInMonth(year, month) - 1;
  const std::int64_t first = platform::MondayOfWeek(monthStart);
  const std::int64_t last = platform::MondayOfWeek(monthLast) + 6;

  std::string html;
  for (std::int64_t monday = first; monday <= last; monday += 7) {
    html += std::string("  <tr class=\"daterow\">") + kLineBreak;
    html += "   <td class=\"week\">" +
            GetDayLink(static_cast<double>(monday), std::to_string(platform::IsoWeekNumber(monday))) +
            "</td>" + kLineBreak;
    for (std::int64_t d = monday; d < monday + 7; ++d) {
      std::string cssClass = "date";
      // The two classes never meet in one cell: the selected day is the date the month was taken
      // from, so it lies between monthStart and monthLast.
      if (d < monthStart || d > monthLast) cssClass += " othermonth";
      if (d == date) cssClass += " selected";
      int y = 0;
      int m = 0;
      int dayOfMonth = 0;
      platform::DaysToCivil(d, y, m, dayOfMonth);
      html += "   <td class=\"" + cssClass + "\">" +
              GetDayLink(static_cast<double>(d), std::to_string(dayOfMonth)) + "</td>" + kLineBreak;
    }
    html += std::string("  </tr>") + kLineBreak;
  }
  return html;
}

std::string THtmlNavCalendar::GetHtml() const {
  std::string html = std::string("<div class=\"navcalendar\">") + kLineBreak;
  html += std::string(" <table cellspacing=\"0px\" cellpadding=\"0px\">") + kLineBreak;
  html += std::string(" <thead>") + kLineBreak;
  html += GetHeadHtml();
  html += std::string(" </thead>") + kLineBreak;
  html += std::string(" <tbody>") + kLineBreak;
  html += GetDateRowsHtml();
  html += std::string(" </tbody>") + kLineBreak;
  html += std::string(" </table>") + kLineBreak;
  html += std::string("</div>") + kLineBreak;
  return html;
}

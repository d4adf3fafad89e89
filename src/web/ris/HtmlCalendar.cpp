/*
 * Builds the HTML of an appointment calendar as nested boxes placed by percentages in inline
 * styles. GetHtml chooses by Range between a month grid and a time column followed by one or more
 * day columns. The time column and the day columns both take their geometry from GetGrid, which
 * depends only on TimeRange, so hour rows line up across them. Each day or month cell fetches its
 * own appointments for its date, and BoxHtml renders them in a long or a short form. Set the
 * range, date, links and format settings before GetHtml, since the markup is worked out from them
 * during that call.
 */
#include "web/ris/HtmlCalendar.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/SqlDateTime.h"
#include "web/ris/detail/CalendarNumbers.h"

namespace {

constexpr const char* kLineBreak = "\r";
// Boxes share this much of a column's width; the rest stays free to click.
constexpr int kBoxShare = 90;
// Far below a hundredth, far above the error of a date-time fraction.
constexpr double kCutTolerance = 1e-7;
// A day's last fraction, so that a date-time of the last day still counts.
constexpr double kEndOfDay = 0.99999999;

// Uses floor rather than truncation, so the result stays in [0, 1) even for a negative value:
// -1.25 gives 0.75.
double TimeOfDay(double value) { return value - std::floor(value); }

std::int64_t WholeDay(double value) { return static_cast<std::int64_t>(std::floor(value)); }

// The href goes in unchanged, and the caller has to write the closing tag itself.
std::string Link(const std::string& href) { return "<a href=\"" + href + "\">"; }

// Three quarters (or one quarter) of a space, rounded halves to even and
// cut to a whole percent.
double QuarterOf(double value, int quarters) {
  // For a space of 5.5 and three quarters: 16.5 rounds to the even 16, and 16 / 4 gives 4.
  return static_cast<double>(risdetail::RoundHalfEven(value * quarters) / 4);
}

}  // namespace

// -------------------------------------------------------------- TTimeRange

void TTimeRange::SetStartHour(int hour) {
  // Raising the start past the end drags the end along, so the range covers at least one hour and
  // GetGrid can divide by the hour count. To move both, set the start first: going from 8-17 to
  // 5-6 with the end first would stop it at 8 and leave 5-8.
  startHour_ = static_cast<std::uint8_t>(std::clamp(hour, 0, 23));
  endHour_ = std::max(endHour_, startHour_);
}

void TTimeRange::SetEndHour(int hour) {
  // An end before the start is lifted to the start, giving a range of one hour.
  endHour_ = std::max(static_cast<std::uint8_t>(std::clamp(hour, 0, 23)), startHour_);
}

// ----------------------------------------------------------- TBaseCalender

void TBaseCalender::SetDate(double value) { date_ = std::floor(value); }

// Writes a CSS number with two decimals, cut and not rounded, so that columns side by side do not
// add up to more than 100: 100 / 7 becomes 14.28. Digits are put together from integers, which
// keeps the decimal point a dot in any locale. Meant for values from zero up, because floor moves
// a negative one away from zero.
std::string TBaseCalender::NumberText(double value) {
  // Positions are computed from date-time fractions, whose binary error
  // would otherwise cut 17 down to 16.99.
  value += kCutTolerance;
  const double whole = std::floor(value);
  const double fraction = value - whole;
  // Each decimal is taken on its own so that a leading zero survives: 0.05 gives tenths 0 and
  // hundredths 5, hence "0.05".
  const double tenths = std::floor(fraction * 10);
  const double hundredths = std::floor((fraction * 10 - tenths) * 10);
  return std::to_string(static_cast<std::int64_t>(whole)) + "." + std::to_string(static_cast<int>(tenths)) +
         std::to_string(static_cast<int>(hundredths));
}

std::string TBaseCalender::DayMonthText(double date) const {
  int year = 0;
  int month = 0;
  int day = 0;
  platform::DaysToCivil(WholeDay(date), year, month, day);
  const char separator = FormatSettings.DateSeparator;
  // Only the first letter of the format decides the order: "dd.mm.yyyy" puts the day first, while
  // an empty format or one starting with the year gives month first.
  const bool dayFirst =
      !FormatSettings.ShortDateFormat.empty() &&
      (FormatSettings.ShortDateFormat[0] == 'd' || FormatSettings.ShortDateFormat[0] == 'D');
  std::string text = dayFirst ? std::to_string(day) + separator + std::to_string(month)
                              : std::to_string(month) + separator + std::to_string(day);
  // With dots the month gets one as well, as in "24.12.".
  if (separator == '.') text += '.';
  return text;
}

std::string TBaseCalender::DayNumberText(double date) { return std::to_string(WholeDay(date)); }

// ----------------------------------------------------------- THtmlCalendar

std::string THtmlCalendar::GetAddAppointmentLink(const std::string& dayText,
                                                 const std::string& timeText) const {
  // The result ends in "?" or an escaped ampersand, so a further parameter can be appended
  // directly. Ampersands are written escaped because the link goes into an href attribute. Params
  // entries are added as they are and must already be complete, encoded name=value pairs.
  std::string link = AddAppointmentURL;
  // An empty URL contains no question mark and takes this branch, so back() is not called on an
  // empty string.
  if (link.find('?') == std::string::npos) {
    link += "?";
  } else if (link.back() != '?') {
    link += "&amp;";
  }
  if (!dayText.empty()) link += "date=" + dayText + "&amp;";
  if (!timeText.empty()) link += "time=" + timeText + "&amp;";
  for (const std::string& param : Params) link += param + "&amp;";
  return link;
}

// Divides 100 percent of the height among the hour rows and the optional spaces above and below
// them. Each space shown reserves 5 percent first and then takes a share of what the rows leave
// over.
THtmlCalendar::TGrid THtmlCalendar::GetGrid() const {
  TGrid grid;
  grid.Hours = TimeRange.EndHour() - TimeRange.StartHour() + 1;
  double total = 100;
  if (TimeRange.HasHoursBefore()) total -= 5;
  if (TimeRange.HasHoursAfter()) total -= 5;
  // The pitch is rounded down to a half percent. For 13 hours with both spaces, 180 / 13 is 13.8,
  // cut to 13, which gives 6.5.
  grid.RowPitch = std::floor(2 * total / grid.Hours) / 2;
  // Continuing with 13 hours: 90 - 84.5 leaves 5.5, so the header gets 6 * 0.5 + 5 = 8 and the
  // footer 5 * 0.5 + 5 = 7.5.
  const double rest = total - grid.Hours * grid.RowPitch;
  // The odd half of what the rows leave goes to the header.
  if (TimeRange.HasHoursBefore()) grid.HeaderHeight = std::ceil(rest) * 0.5 + 5;
  if (TimeRange.HasHoursAfter()) grid.FooterHeight = std::floor(rest) * 0.5 + 5;
  // With both spaces shown this equals RowPitch, here 84.5 / 13 = 6.5. Otherwise part of the rest
  // stays with the rows and RowHeight can be larger than RowPitch.
  grid.RowHeight = (100 - grid.HeaderHeight - grid.FooterHeight) / grid.Hours;
  return grid;
}

// `top` arrives as finished text, while `height` is formatted here. An empty link gives a plain
// box without an anchor.
std::string THtmlCalendar::SpaceHtml(const char* cssClass, double height, const std::string& top,
                                     const std::string& link) const {
  std::string html;
  if (!link.empty()) html += "    " + Link(link) + kLineBreak;
  html += "    <div class=\"" + std::string(cssClass) + "\" style=\"height: " + NumberText(height) +
          "%; top: " + top + "%;\"></div>" + kLineBreak;
  if (!link.empty()) html += std::string("    </a>") + kLineBreak;
  return html;
}

std::string THtmlCalendar::GetTimeColumnHtml() const {
  const TGrid grid = GetGrid();
  std::string html;
  html += std::string(" <div class=\"TimeColumn\">") + kLineBreak;
  html += std::string("  <div class=\"header\"></div>") + kLineBreak;
  html += std::string("  <div class=\"timerows\">") + kLineBreak;
  if (TimeRange.HasHoursBefore()) html += SpaceHtml("headerspace", grid.HeaderHeight, "0", {});
  for (int i = 0; i < grid.Hours; ++i) {
    html += "   <div class=\"hourrow\" style=\"height: " + NumberText(grid.RowHeight) +
            "%; top: " + NumberText(i * grid.RowPitch + grid.HeaderHeight) + "%;\">" + kLineBreak;
    // Only the upper half hour carries a label; the hour is not padded, so eight o'clock reads
    // "8:00" with a colon as separator.
    html += "    <div class=\"eventimerow\" style=\"height: 50%; top: 0%; z-index: 10;\">" +
            std::to_string(TimeRange.StartHour() + i) + FormatSettings.TimeSeparator + "00</div>" +
            kLineBreak;
    html += std::string("    <div class=\"oddtimerow\" style=\"height: 50%; top: 50%;\"></div>") + kLineBreak;
    html += std::string("   </div>") + kLineBreak;
  }
  html += SpaceHtml("footerspace", grid.FooterHeight, NumberText(grid.FooterTop()), {});
  html += std::string("  </div>") + kLineBreak;
  html += std::string(" </div>") + kLineBreak;
  return html;
}

std::string THtmlCalendar::GetDayColumnHtml(double date, double left, double width) const {
  const TGrid grid = GetGrid();
  const std::string day = DayNumberText(date);
  const bool links = !AddAppointmentURL.empty();
  // The spaces stand for no particular time, so their link carries the day alone.
  const std::string spaceLink = links ? GetAddAppointmentLink(day, {}) : std::string();
  std::string html;
  html += "  <div class=\"DayColumn\" style=\"width: " + NumberText(width) + "%; left: " + NumberText(left) +
          "%;\">" + kLineBreak;
  html += "   <div class=\"header\">" + DayMonthText(date) + "</div>" + kLineBreak;
  html += std::string("   <div class=\"dayrows\">") + kLineBreak;
  if (TimeRange.HasHoursBefore()) html += SpaceHtml("headerspace", grid.HeaderHeight, "0", spaceLink);
  for (int i = 0; i < grid.Hours; ++i) {
    html += "    <div class=\"hourrow\" style=\"height: " + NumberText(grid.RowHeight) +
            "%; top: " + NumberText(i * grid.RowPitch + grid.HeaderHeight) + "%;\">" + kLineBreak;
    for (int j = 0; j < 6; ++j) {
      const bool slotLink = links && !ReadOnly;
      if (slotLink) {
        // The time parameter is in minutes since midnight: with a start hour of 8, row 2 and slot
        // 3 give 10 * 60 + 30 = 630, which is 10:30.
        const int minutes = (TimeRange.StartHour() + i) * 60 + j * 10;
        html += "     " + Link(GetAddAppointmentLink(day, std::to_string(minutes))) + kLineBreak;
      }
      html += std::string("     <div class=\"") + (j % 2 == 0 ? "evendayrow" : "odddayrow") +
              "\" style=\"height: 16.5%; top: " + NumberText(j * 16.5) + "%;\"></div>" + kLineBreak;
      if (slotLink) html += std::string("     </a>") + kLineBreak;
    }
    html += std::string("    </div>") + kLineBreak;
  }
  html += SpaceHtml("footerspace", grid.FooterHeight, NumberText(grid.FooterTop()), spaceLink);
  // Appointments are written after the slots and with a z-index, so they lie above the slot links.
  // They get this grid's measures to match the rows just drawn.
  html += GetDayAppointmentsHtml(date, grid.HeaderHeight, grid.Hours * grid.RowHeight, grid.RowPitch,
                                 grid.FooterHeight);
  html += std::string("   </div>") + kLineBreak;
  html += std::string("  </div>") + kLineBreak;
  return html;
}

// Title, header and content are inserted as the appointment returns them, so they have to be HTML
// already. The two closing div tags at the end serve both forms, which therefore must open the
// same number.
std::string THtmlCalendar::BoxHtml(const TAppointment& appointment, bool longBox,
                                   const std::string& style) const {
  std::string html;
  if (!ReadOnly) html += "    " + Link(appointment.GetLink()) + kLineBreak;
  const std::string title = appointment.GetTitle(Language, FormatSettings);
  if (longBox) {
    html += "    <div class=\"longappoint\" style=\"" + style + "\">" + kLineBreak;
    html += "     <div class=\"longappointcontent\" title=\"" + title + "\">" + kLineBreak;
    html += "      <div class=\"longappheader\">" + appointment.GetLongHeader(Language, FormatSettings) +
            "</div>" + kLineBreak;
    html += "      <div class=\"longappcontent\">" + appointment.GetLongContent(Language, FormatSettings) +
            "</div>" + kLineBreak;
  } else {
    html += "    <div class=\"shortappoint\" style=\"" + style + "\">" + kLineBreak;
    html += "     <div class=\"shortappointcontent\" title=\"" + title + "\">" + kLineBreak;
    html += appointment.GetShortHtml(Language, FormatSettings);
  }
  html += std::string("     </div>") + kLineBreak;
  html += std::string("    </div>") + kLineBreak;
  if (!ReadOnly) html += std::string("    </a>") + kLineBreak;
  return html;
}

// Sorts a day's appointments by start time alone into the space above, the hour grid or the space
// below. One that begins before the grid stays a short box above, even if it lasts into the
// visible hours.
std::string THtmlCalendar::GetDayAppointmentsHtml(double date, double headerHeight, double rowsHeight,
                                                  double rowPitch, double footerHeight) const {
  const double gridStart = TimeRange.StartHour() / 24.0;
  // For an end hour of 17 the limit is 17.99 hours, or 17:59:24; later starts go to the space
  // below.
  const double afterGrid = (TimeRange.EndHour() + 0.99) / 24.0;
  const int hours = TimeRange.EndHour() - TimeRange.StartHour() + 1;
  std::unique_ptr<TAppointmentList> day = Appointments.GetDayAppointments(date);

  // Counted in a pass of its own because the width of the first box already depends on how many
  // share its space.
  int before = 0;
  int after = 0;
  for (int i = 0; i < day->Count(); ++i) {
    const double time = TimeOfDay(day->GetItem(i).Start);
    if (time < gridStart) ++before;
    if (time > afterGrid) ++after;
  }
  // The max avoids a division by zero when the space is empty. Integer division keeps the sum
  // within the share: 4 boxes get 22 percent each, 88 in total.
  const int beforeWidth = kBoxShare / std::max(before, 1);
  const int afterWidth = kBoxShare / std::max(after, 1);
  int beforeLeft = 0;
  int afterLeft = 0;

  const int columns = day->ExtraColumnCount(gridStart, (TimeRange.EndHour() + 1) / 24.0) + 1;
  const int columnWidth = kBoxShare / columns;
  // Holds, for each column, the date-time at which its latest box ends; zero marks it as unused.
  std::vector<double> columnEnds(static_cast<std::size_t>(columns), 0.0);

  std::string html;
  for (int i = 0; i < day->Count(); ++i) {
    const TAppointment& appointment = day->GetItem(i);
    const double time = TimeOfDay(appointment.Start);
    if (time < gridStart) {
      html += BoxHtml(appointment, false,
                      "z-index: 20; height: " + NumberText(QuarterOf(headerHeight, 3)) +
                          "%; top: 1%; width: " + NumberText(beforeWidth) +
                          "%; left: " + NumberText(beforeLeft) + "%;");
      beforeLeft += beforeWidth;
    } else if (time > afterGrid) {
      // The box takes three quarters of the space and starts one quarter below its top edge.
      const double top = QuarterOf(footerHeight, 1) + headerHeight + rowsHeight;
      html += BoxHtml(appointment, false,
                      "z-index: 20; height: " + NumberText(QuarterOf(footerHeight, 3)) +
                          "%; top: " + NumberText(top) + "%; width: " + NumberText(afterWidth) +
                          "%; left: " + NumberText(afterLeft) + "%;");
      afterLeft += afterWidth;
    } else {
      // Takes the leftmost column whose last box has ended. An end equal to the new start counts
      // as free, so back-to-back appointments share a column. This counts on the list coming in
      // order of start. If no column is free, the box goes into column 0.
      std::size_t column = 0;
      auto free = std::find_if(columnEnds.begin(), columnEnds.end(),
                               [&](double end) { return end <= appointment.Start; });
      if (free != columnEnds.end()) {
        column = static_cast<std::size_t>(free - columnEnds.begin());
        *free = appointment.Start + appointment.Duration;
      }
      // With a grid from 8 to 17, rows of 90 percent and a header of 5, a start at 9:30 lies at
      // 1.5 * 90 / 10 + 5 = 18.5. The height follows from the duration in hours: 45 minutes at a
      // pitch of 9 give 6.75.
      const double top = (time - gridStart) * rowsHeight * 24 / hours + headerHeight;
      // A box is cut where the footer space begins.
      const double height = std::min(rowPitch * appointment.Duration * 24, headerHeight + rowsHeight - top);
      html += BoxHtml(appointment, true,
                      "z-index: 20; height: " + NumberText(height) + "%; top: " + NumberText(top) +
                          "%; width: " + NumberText(columnWidth) +
                          "%; left: " + NumberText(static_cast<double>(column) * columnWidth) + "%;");
    }
  }
  return html;
}

// Fills a month cell row by row with boxes a quarter of the cell high. With 2 columns, box 3 lands
// in row 1, column 1: top 25, left 50. `columns` must be at least 1.
std::string THtmlCalendar::GetMonthDayAppointmentsHtml(double date, int columns) const {
  std::unique_ptr<TAppointmentList> day = Appointments.GetDayAppointments(date);
  const double width = 100.0 / columns;
  std::string html;
  for (int k = 0; k < day->Count(); ++k) {
    html += BoxHtml(day->GetItem(k), false,
                    "height: 25%; top: " + NumberText((k / columns) * 25) + "%; width: " + NumberText(width) +
                        "%; left: " + NumberText(static_cast<double>(k % columns) / columns * 100) + "%;");
  }
  return html;
}

std::string THtmlCalendar::GetMonthHtml(double date) {
  int year = 0;
  int month = 0;
  int dayOfMonth = 0;
  platform::DaysToCivil(WholeDay(date), year, month, dayOfMonth);
  const std::int64_t monthStart = platform::CivilToDays(year, month, 1);
  const std::int64_t monthLast = monthStart + platform::DaysInMonth(year, month) - 1;
  // The grid runs from the Monday on or before the first to the Sunday on or after the last of the
  // month, so the day count is a multiple of 7. A month of 30 days starting on a Wednesday needs 2
  // + 30 + 3 = 35 days, or 5 weeks.
  const std::int64_t first = platform::MondayOfWeek(monthStart);
  const std::int64_t lastDay = platform::MondayOfWeek(monthLast) + 6;
  const int weeks = static_cast<int>((lastDay - first + 1) / 7);

  // The busiest day of the whole grid, neighbouring months included, sets the column count for
  // every cell, so boxes are equally wide throughout. At least 1 is assumed, which keeps the width
  // division valid in an empty month.
  const int perDay = std::max(Appointments.MaxAppointmentsPerDay(static_cast<double>(first),
                                                                 static_cast<double>(lastDay) + kEndOfDay),
                              1);
  // Rounds up to columns of four boxes: 4 appointments need 1 column, 5 need 2.
  const int columns = (perDay + 3) / 4;
  const bool cellLinks = !AddAppointmentURL.empty() && !ReadOnly;

  std::string html = std::string(" <div class=\"month\">") + kLineBreak;
  for (int i = 0; i < weeks; ++i) {
    for (int j = 0; j < 7; ++j) {
      const std::int64_t day = first + 7 * i + j;
      const auto dayValue = static_cast<double>(day);
      // The fixed width is a seventh of 100 cut to two decimals, as NumberText would write it.
      const std::string style = "height: " + NumberText(100.0 / weeks) +
                                "%; top: " + NumberText(i * 100.0 / weeks) +
                                "%; width: 14.28%; left: " + NumberText(j * 100.0 / 7) + "%;";
      if (cellLinks) html += "  " + Link(GetAddAppointmentLink(DayNumberText(dayValue), {})) + kLineBreak;
      const bool other = day < monthStart || day > monthLast;
      html += std::string("  <div class=\"") + (other ? "day othermonth" : "day") + "\" style=\"" + style +
              "\">" + kLineBreak;
      html += std::string("   <div class=\"title\">") + kLineBreak;
      html += DayMonthText(dayValue) + kLineBreak;
      html += std::string("   </div>") + kLineBreak;
      html += std::string("   <div class=\"daycontent\">") + kLineBreak;
      html += GetMonthDayAppointmentsHtml(dayValue, columns);
      html += std::string("   </div>") + kLineBreak;
      html += std::string("  </div>") + kLineBreak;
      if (cellLinks) html += std::string("  </a>") + kLineBreak;
    }
  }
  html += std::string(" </div>") + kLineBreak;
  return html;
}

std::string THtmlCalendar::GetHtml() {
  std::string html = "<div class=\"calendar\"";
  // Height is copied into the style as it is, so it needs its CSS unit.
  if (!Height.empty()) html += " style=\"height: " + Height + ";\"";
  html += std::string(">") + kLineBreak;
  const double date = GetDate();
  if (Range == crMonth) {
    html += GetMonthHtml(date);
  } else {
    int count = 1;
    double start = date;
    switch (Range) {
      // Five days and a full week both start on the Monday of the date's week, whichever day is
      // set. The four-day range starts on the date itself, and the default shows that single day.
      case crFiveDays:
        count = 5;
        start = static_cast<double>(platform::MondayOfWeek(WholeDay(date)));
        break;
      case crWeek:
        count = 7;
        start = static_cast<double>(platform::MondayOfWeek(WholeDay(date)));
        break;
      case crNextFourDays:
        count = 4;
        break;
      default:
        break;
    }
    // The columns share the full width evenly: five days get 20 percent each, and day i starts at
    // i * 20.
    const double width = 100.0 / count;
    html += GetTimeColumnHtml();
    html += std::string(" <div class=\"days\">") + kLineBreak;
    for (int i = 0; i < count; ++i) html += GetDayColumnHtml(start + i, i * width, width);
    html += std::string(" </div>") + kLineBreak;
  }
  html += std::string("</div>") + kLineBreak;
  return html;
}

#pragma once

#include <string>

#include "web/ris/HtmlCalendar.h"

/// The small month calendar beside the appointment calendar: range
/// switches, month and year steps, today, and a link per week and day.
/// Every link is a relative query back to the same page beginning with
/// "?caldate=" and ending with `Params`. Lines end with a carriage return
/// alone.
class THtmlNavCalendar : public TBaseCalender {
 public:
  THtmlNavCalendar();

  /// The appointment calendar's range, kept in the day, week and step links.
  TCalendarRange Range = crWeek;
  /// The current local day, for the "Today" link; set at creation.
  double Today = 0.0;

  std::string GetHtml() const;
  std::string GetHeadHtml() const;
  std::string GetDateRowsHtml() const;
  /// A link to `Date` shown in another range.
  std::string GetRangeLink(TCalendarRange range, const std::string& text) const;
  /// A link to another date in `Range`.
  std::string GetNavigationLink(double date, const std::string& text) const;
  /// A link to a picked day, which also carries `Date` as "navcaldate".
  std::string GetDayLink(double date, const std::string& text) const;

 private:
  std::string ParamsText() const;
};

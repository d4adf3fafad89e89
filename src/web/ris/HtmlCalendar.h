#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FormatSettings.h"
#include "web/ris/Appointment.h"

/// The days an appointment calendar shows.
enum TCalendarRange { crDay, crFiveDays, crWeek, crMonth, crNextFourDays };

/// URL names of the ranges, by value; the calendar pages read anything
/// else as crWeek.
inline constexpr std::array<std::string_view, 5> kCalendarRangeNames = {"day", "fivedays", "week", "month",
                                                                        "nextfourdays"};

/// The hours the time grid shows, 0 to 23; the end never lies before the
/// start. Set the start first.
class TTimeRange {
 public:
  std::uint8_t StartHour() const { return startHour_; }
  std::uint8_t EndHour() const { return endHour_; }
  /// Clamped into 0-23; an end below the new start is raised to it.
  void SetStartHour(int hour);
  /// Clamped into 0-23; below the start it stores the start.
  void SetEndHour(int hour);
  bool HasHoursBefore() const { return startHour_ != 0; }
  bool HasHoursAfter() const { return endHour_ != 23; }

 private:
  std::uint8_t startHour_ = 0;
  std::uint8_t endHour_ = 23;
};

/// What the appointment calendar and the navigation calendar share: the
/// shown day, the session's language and formats, and the extra URL
/// parameters both append to their links. Dates are days since 1899-12-30.
/// Texts are independent of the process locale and time zone.
class TBaseCalender {
 public:
  TBaseCalender() = default;
  virtual ~TBaseCalender() = default;
  TBaseCalender(const TBaseCalender&) = delete;
  TBaseCalender& operator=(const TBaseCalender&) = delete;

  /// Language code for every translated text.
  std::string Language;
  /// A copy of the session's format record; the process defaults until set.
  TFormatSettings FormatSettings;
  /// URL parameter texts ("name=value", or several joined by "&amp;"),
  /// appended verbatim to the links: the pages percent-encode what they
  /// put in.
  std::vector<std::string> Params;

  double GetDate() const { return date_; }
  /// Stores the day of `value` (midnight).
  void SetDate(double value);

  /// A style number: two decimals, cut, not rounded (100/7 is "14.28").
  static std::string NumberText(double value);
  /// Day and month without leading zeros, joined by the date separator in
  /// the order of the short date format, with a trailing point where the
  /// separator is one ("24.12.", "12/24").
  std::string DayMonthText(double date) const;
  /// The whole part of a date as a decimal integer, as links carry days.
  static std::string DayNumberText(double date);

 private:
  double date_ = 0.0;
};

/// The appointment calendar of the RIS calendar pages: a time column and
/// one column per shown day with every appointment placed as a box, or a
/// month grid. Positions are inline percentages; the look comes from the
/// layout's calendar.css. Lines end with a carriage return alone. Reads no
/// database and no request.
class THtmlCalendar : public TBaseCalender {
 public:
  /// The appointments of the shown days, owned.
  TAppointmentList Appointments;
  TCalendarRange Range = crWeek;
  TTimeRange TimeRange;
  /// Base of the links of empty slots and day cells; empty: no such links.
  std::string AddAppointmentURL;
  /// CSS height of the whole calendar, written verbatim ("600px"): the
  /// pages take it only from the offered choices.
  std::string Height;
  /// No links on slots, month cells and boxes (header and footer spaces
  /// keep theirs).
  bool ReadOnly = false;

  /// The whole calendar. The month view sorts `Appointments`.
  std::string GetHtml();

  std::string GetAddAppointmentLink(const std::string& dayText, const std::string& timeText) const;
  std::string GetTimeColumnHtml() const;
  std::string GetDayColumnHtml(double date, double left, double width) const;
  std::string GetDayAppointmentsHtml(double date, double headerHeight, double rowsHeight, double rowPitch,
                                     double footerHeight) const;
  std::string GetMonthHtml(double date);
  std::string GetMonthDayAppointmentsHtml(double date, int columns) const;

  /// The vertical division of the time grid, in percent of a column.
  struct TGrid {
    int Hours = 0;
    double RowPitch = 0.0;
    double RowHeight = 0.0;
    double HeaderHeight = 0.0;
    double FooterHeight = 0.0;
    double FooterTop() const { return Hours * RowPitch + HeaderHeight; }
  };
  TGrid GetGrid() const;

 private:
  std::string BoxHtml(const TAppointment& appointment, bool longBox, const std::string& style) const;
  std::string SpaceHtml(const char* cssClass, double height, const std::string& top,
                        const std::string& link) const;
};

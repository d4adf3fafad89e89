#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/ris/ExtendedRisHtmlObject.h"
#include "web/ris/HtmlCalendar.h"

/// The first and last whole day (days since 1899-12-30) a calendar view
/// of `range` around `day` shows.
struct TCalendarWindow {
  std::int64_t From = 0;
  std::int64_t To = 0;
};

/// The base of the RIS calendar pages: turns the request into a calendar
/// view, lets the page load its appointments into it, and carries the
/// clicked slot ("date", "time", "physician", "modality") through the
/// patient search and form to the booking.
///
/// Day parameters are day serials, "time" minutes after midnight. User
/// settings are read under the page name ("mwlcal.firsthour").
class TRISBaseCalanderHtmlObject : public TExtendedRisHtmlObject {
 public:
  explicit TRISBaseCalanderHtmlObject(TDynamicHtmlObject* parent);

  /// One block per found patient whose link books the clicked slot.
  std::string GetPatientListEntry(TDicomDataset& dataset, const std::string& backURL) override;
  /// Where a found patient's link leads; empty here.
  virtual std::string GetAppointmentLink(TDicomDataset& dataset);
  /// Copies the clicked slot into new datasets; any may be nullptr.
  virtual void PrefillAppointment(TDicomDataset* request, TDicomDataset* procedure, TDicomDataset* step);
  /// Adds the shown appointments; nothing here.
  virtual void LoadAppointments(THtmlCalendar& calendar);
  /// HTML beside the navigator; empty here.
  virtual std::string GetSelectBoxes(const std::string& rangeWord, const std::string& calDate);
  /// Filter parameters carried by every calendar link (URL-encoded, joined
  /// by "&amp;"); empty here.
  virtual std::string GetExtraParams();
  /// HTML above the calendar; empty here.
  virtual std::string GetCalendarTitle();

  /// The range of a view word; anything else (letter case counts) is a
  /// week.
  static TCalendarRange RangeFromWord(std::string_view word);
  /// The view word of a range.
  static std::string WordFromRange(TCalendarRange range);
  /// The days a view shows: weeks start on Monday and a month takes in the
  /// whole weeks of its first and last day.
  static TCalendarWindow QueryWindow(std::int64_t day, TCalendarRange range);

  /// The carried slot parameters as a query part, joined by "&amp;".
  std::string GetAppointmentParams();
  /// The same joined by "&", for redirect locations.
  std::string GetAppointmentParamsRaw();
  /// The calendar page into the answer text.
  void RenderCalendarPage();
  /// The page's menu entry `caption` linking to "ris/" + `path`. On its own
  /// patient search a writer gets it as a drop-down holding "Calendar" and
  /// "Add Patient": an entry with entries under it opens them and cannot be
  /// a link itself.
  void AddCalendarMenu(const std::string& caption, const std::string& path);

  /// The command members both calendar pages answer alike: the calendar,
  /// the patient search, the empty-slot click (to the search unless a
  /// patient is already chosen), the patient form and its save.
  void CalendarCommand() { RenderCalendarPage(); }
  void QueryCommand();
  void AddAppointmentCommand();
  void FormCommand(const std::string& command);
  void SaveCommand(const std::string& command) { SavePatient(command == "update" ? 1 : 0); }

  /// The hour rows and the new appointment's length from the settings.
  int FirstHour() const;
  int LastHour() const;
  int DurationMinutes() const;
  /// The ".calheight" setting when it is a CSS length, else empty.
  std::string CalendarHeight() const;

 protected:
  /// The whole-number parameter; raises EConvertError when it is none.
  static long long WholeNumber(const std::string& name, const std::string& text);
  /// The day serial parameter; raises EBasicQueryHtml when it is no integer
  /// or lies outside the years 1 to 9999.
  long long DayParam(const std::string& name) const;
  std::string PageSetting(const std::string& suffix) const;
  /// GetExtraParams joined by "&", for an address that is then encoded as
  /// one value (a back URL): "&amp;" there would reach the page as part of
  /// the next parameter's name.
  std::string GetExtraParamsRaw();
  /// Shown day and range of the current request.
  std::int64_t ShownDay() const;
  TCalendarRange ShownRange() const;
  std::string ShownRangeWord() const;

 private:
  std::string AppointmentParams(const std::string& separator);
};

/// "mwlcal": the scheduled procedure steps of the worklist as a calendar,
/// filtered by performing physician and station.
class TRISMWLCalHtmlObject : public TRISBaseCalanderHtmlObject {
 public:
  explicit TRISMWLCalHtmlObject(TDynamicHtmlObject* parent);

  const TPageCommands* CommandTable() const override;
  void RenderBeforeChildren() override;
  std::string GetFormScript() override;
  std::string GetSaveRedirect(TDicomDataset& dataset, const std::string& backURL) override;
  std::string GetAppointmentLink(TDicomDataset& dataset) override;
  void PrefillAppointment(TDicomDataset* request, TDicomDataset* procedure, TDicomDataset* step) override;
  void LoadAppointments(THtmlCalendar& calendar) override;
  std::string GetSelectBoxes(const std::string& rangeWord, const std::string& calDate) override;
  std::string GetExtraParams() override;
  std::string GetCalendarTitle() override;

  /// The step statement of a window and its bound parameter lines; "all"
  /// and empty filters add no condition.
  static std::string StepQuery(std::int64_t from, std::int64_t to, const std::string& physician,
                               const std::string& station, std::vector<std::string>& params);
  std::string PhysicianFilter() const;
  std::string StationFilter() const;

  // --- Booking ----------------------------------------------------------

  /// What a booking creates: request, procedure and step; procedure and
  /// step under a request; a step under a procedure.
  enum TBookingKind { bkComplete, bkProcedure, bkStep };
  static TBookingKind BookingKind(const std::string& command);
  /// The key, parent-key, carried and required field lists of a booking
  /// command.
  void SetBookingFields(const std::string& command);
  /// "addappointselecttype": the patient's requests and procedures with
  /// their booking links.
  void SelectTypeCommand();
  /// The booking forms, prefilled from the slot.
  void BookingFormCommand(const std::string& command);
  /// The booking saves: every row of one booking in one unit of work.
  void BookingSaveCommand(const std::string& command);

 private:
  std::string BookingTitle(TBookingKind kind);
  void AnswerBookingForm(TBookingKind kind, const std::string& errorText, TDicomDataset* request,
                         TDicomDataset* procedure, TDicomDataset* step);
};

/// "visitcal": the visits of the patients as a calendar, filtered by
/// referring physician.
class TRISVisitCalHtmlObject : public TRISBaseCalanderHtmlObject {
 public:
  explicit TRISVisitCalHtmlObject(TDynamicHtmlObject* parent);

  const TPageCommands* CommandTable() const override;
  void RenderBeforeChildren() override;
  std::string GetSaveRedirect(TDicomDataset& dataset, const std::string& backURL) override;
  std::string GetAppointmentLink(TDicomDataset& dataset) override;
  void LoadAppointments(THtmlCalendar& calendar) override;
  std::string GetSelectBoxes(const std::string& rangeWord, const std::string& calDate) override;
  std::string GetExtraParams() override;
  std::string GetCalendarTitle() override;

  /// The visit statement of a window and its bound parameter lines.
  static std::string VisitQuery(std::int64_t from, std::int64_t to, const std::string& physician,
                                std::vector<std::string>& params);
  std::string PhysicianFilter() const;
  /// The visit form's parameters for the found patient (or the request's
  /// "SERVERPATID" when `dataset` is nullptr), joined by "&".
  std::string VisitParams(const TDicomDataset* dataset);
};

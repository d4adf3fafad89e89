/*
 * Models calendar appointments, renders them as HTML and does the counting that a calendar layout
 * needs. TAppointment gives empty texts, which the visit and worklist kinds replace with their
 * own; both share one short box. TAppointmentList owns its appointments and can sort them, copy
 * out one day, find the busiest day and count overlapping columns. Start values hold the day in
 * the whole part and the time in the fraction, and durations use the same unit.
 */
#include "web/ris/Appointment.h"

#include <algorithm>
#include <cmath>

#include "web/framework/ValueConversion.h"
#include "web/ris/detail/CalendarNumbers.h"

namespace {

constexpr const char* kLineBreak = "\r";

// For 45000.75 this gives day 45000, and TimeOfDay gives 0.75, which is 18:00.
double DayOf(double value) { return std::floor(value); }

double TimeOfDay(double value) { return value - std::floor(value); }

std::string StartTime(double start, const TFormatSettings& format) {
  return FormatDateTimeBySettings("t", start, format);
}

// Both kinds show the same short box.
std::string ShortHtml(double start, double duration, const std::string& patientName,
                      const std::string& language, const TFormatSettings& format) {
  // The patient's name is escaped here, so callers must pass it raw; escaping it twice would show
  // the entities as text.
  return "     <strong>" + StartTime(start, format) + "     </strong> " + EscapeHtml(patientName) + " " +
         risdetail::MinutesText(duration, language) + kLineBreak;
}

}  // namespace

// ------------------------------------------------------------ TAppointment

std::unique_ptr<TAppointment> TAppointment::Clone() const {
  // Each kind overrides this to copy its own type. Without the override, GetDayAppointments would
  // cut the object down to its base, and its texts would come out empty.
  return std::unique_ptr<TAppointment>(new TAppointment(*this));
}

std::string TAppointment::GetShortHtml(const std::string&, const TFormatSettings&) const { return {}; }

std::string TAppointment::GetLongHeader(const std::string&, const TFormatSettings&) const { return {}; }

std::string TAppointment::GetLongContent(const std::string&, const TFormatSettings&) const { return {}; }

std::string TAppointment::GetTitle(const std::string&, const TFormatSettings&) const { return {}; }

std::string TAppointment::GetLink() const {
  // The result is meant for HTML, hence "&amp;". URL "a.html" with parameters "x=1" and "y=2"
  // gives "a.html?x=1&amp;y=2&amp;"; for "a.html?z=0" a separator comes first. The parameters are
  // added as they stand.
  std::string link = URL;
  if (link.find('?') == std::string::npos) {
    link += "?";
  } else if (link.back() != '?') {
    link += "&amp;";
  }
  for (const std::string& param : Params) link += param + "&amp;";
  return link;
}

// ------------------------------------------------------- TVisitAppointment

std::unique_ptr<TAppointment> TVisitAppointment::Clone() const {
  return std::unique_ptr<TAppointment>(new TVisitAppointment(*this));
}

std::string TVisitAppointment::GetShortHtml(const std::string& language,
                                            const TFormatSettings& format) const {
  return ShortHtml(Start, Duration, PatientName, language, format);
}

std::string TVisitAppointment::GetLongHeader(const std::string&, const TFormatSettings&) const {
  return EscapeHtml(PatientName);
}

std::string TVisitAppointment::GetLongContent(const std::string& language, const TFormatSettings&) const {
  return TranslateIfLoaded("Ref. Physician", language) + ": " + EscapeHtml(ReferringPhysician) + "<br/>" +
         TranslateIfLoaded("Admitting Diagnoses Description ", language) + ": " +
         EscapeHtml(AdmittingDiagnoses) + "<br/>" + TranslateIfLoaded("Visit Comments", language) + ": " +
         EscapeHtml(VisitComments) + "<br/>";
}

std::string TVisitAppointment::GetTitle(const std::string& language, const TFormatSettings& format) const {
  return StartTime(Start, format) + " " + EscapeHtml(PatientName) + " " +
         risdetail::MinutesText(Duration, language);
}

// --------------------------------------------------------- TMWLAppointment

std::unique_ptr<TAppointment> TMWLAppointment::Clone() const {
  return std::unique_ptr<TAppointment>(new TMWLAppointment(*this));
}

std::string TMWLAppointment::GetShortHtml(const std::string& language, const TFormatSettings& format) const {
  return ShortHtml(Start, Duration, PatientName, language, format);
}

std::string TMWLAppointment::GetLongHeader(const std::string&, const TFormatSettings&) const {
  return EscapeHtml(PatientName);
}

std::string TMWLAppointment::GetLongContent(const std::string& language, const TFormatSettings&) const {
  // Here station and modality have a label each, whereas GetTitle shows AETitle under "Modality".
  return TranslateIfLoaded("Perf. Physician", language) + ": " + EscapeHtml(Physician) + "<br/>" +
         TranslateIfLoaded("AE Title", language) + ": " + EscapeHtml(AETitle) + "<br/>" +
         TranslateIfLoaded("Modality", language) + ": " + EscapeHtml(Modality) + "<br/>";
}

std::string TMWLAppointment::GetTitle(const std::string& language, const TFormatSettings& format) const {
  // The calendar pages call the station the modality.
  return StartTime(Start, format) + " " + EscapeHtml(PatientName) + "; " +
         risdetail::MinutesText(Duration, language) + "; " + TranslateIfLoaded("Modality", language) + ": " +
         EscapeHtml(AETitle) + "; " + TranslateIfLoaded("Scheduled Physician", language) + ": " +
         EscapeHtml(Physician) + ".";
}

// -------------------------------------------------------- TAppointmentList

TAppointment& TAppointmentList::Add(std::unique_ptr<TAppointment> appointment) {
  items_.push_back(std::move(appointment));
  // The reference stays valid while the list grows or is sorted, because the list moves pointers
  // and not the appointments. The pointer passed in must not be null.
  return *items_.back();
}

void TAppointmentList::Sort() {
  // std::sort is not stable, so appointments with the same start may change places.
  std::sort(items_.begin(), items_.end(), [](const auto& a, const auto& b) { return a->Start < b->Start; });
}

std::unique_ptr<TAppointmentList> TAppointmentList::GetDayAppointments(double date) const {
  auto day = std::make_unique<TAppointmentList>();
  const double wanted = DayOf(date);
  for (const auto& item : items_) {
    // The day gets clones, so changing it leaves this list alone. An appointment running past
    // midnight belongs to its starting day only.
    if (DayOf(item->Start) == wanted) day->items_.push_back(item->Clone());
  }
  day->Sort();
  return day;
}

int TAppointmentList::MaxAppointmentsPerDay(double firstDay, double lastDate) {
  // The count below relies on equal days standing next to each other. This reorders the list
  // itself.
  Sort();
  double current = DayOf(firstDay);
  int count = 0;
  int most = 0;
  for (const auto& item : items_) {
    const double day = DayOf(item->Start);
    // For days 9, 10, 10, 11, 11, 11 with firstDay 10, day 9 is skipped, day 10 counts 2, and
    // reaching day 11 stores that 2 and starts again at 1.
    if (day > current) {
      most = std::max(most, count);
      count = 1;
      current = day;
      if (day > lastDate) break;
    } else if (day == current) {
      ++count;
    }
  }
  // The last day's count has not been compared yet; in that example it is the 3 returned.
  return std::max(most, count);
}

int TAppointmentList::ExtraColumnCount(double windowStart, double windowEnd) const {
  // Each entry is the end of a column's last appointment; 0.0 marks the first column as free. The
  // items should be in start order, which this const method cannot establish itself. For
  // 9:00-10:00, 9:30-10:30 and 10:15-11:00 the second opens a column and the third reuses the
  // first, giving 1.
  std::vector<double> columnEnds{0.0};
  for (const auto& item : items_) {
    const double time = TimeOfDay(item->Start);
    // The window includes its start and excludes its end. An appointment that began earlier is
    // skipped even if it reaches into the window.
    if (time < windowStart || time >= windowEnd) continue;
    auto free =
        std::find_if(columnEnds.begin(), columnEnds.end(), [&](double end) { return end <= item->Start; });
    if (free != columnEnds.end()) {
      *free = item->Start + item->Duration;
    } else {
      columnEnds.push_back(item->Start + item->Duration);
    }
  }
  return static_cast<int>(columnEnds.size()) - 1;
}

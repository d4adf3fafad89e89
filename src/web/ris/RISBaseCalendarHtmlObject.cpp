/*
 * Turns a calendar request into a page and carries the clicked slot on to a booking.
 * RenderCalendarPage takes day and range from the request or the user's settings, sets up the
 * calendar and its navigator alike, lets the derived page add appointments and filters through
 * virtual hooks, and answers the HTML. A click on an empty slot reaches AddAppointmentCommand,
 * which redirects to the patient search with the slot in the query; PrefillAppointment later
 * copies that slot into new datasets. Name is both the settings prefix and the page's path, so it
 * must be right before settings are read.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <regex>

#include "dicom/data/DataElement.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "platform/SqlDateTime.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/HtmlNavCalendar.h"
#include "web/ris/RISCalendarHtmlObjects.h"
#include "web/ris/detail/RisFormSupport.h"

namespace {

constexpr std::string_view kWriteRight = "ris_writeto";

// Day serials the calendar widgets can show; beyond them the civil-date
// functions would leave the years the formats write.
constexpr long long kFirstDay = -657434;  // 0001-01-01
constexpr long long kLastDay = 2958465;   // 9999-12-31

// Replaces what the element holds: without the Clear a prefilled dataset would end up with a
// second value. When FindOrAdd gives no element, nothing is written.
void SetDateTime(TDicomDataset& dataset, std::uint32_t tag, double value) {
  if (TDataElement* element = FindOrAdd(dataset, tag)) {
    element->Clear();
    element->AddDateTime(value);
  }
}

}  // namespace

TRISBaseCalanderHtmlObject::TRISBaseCalanderHtmlObject(TDynamicHtmlObject* parent)
    : TExtendedRisHtmlObject(parent) {
  Name = "basecal";
  // These slot parameters must survive the patient search and form; AppointmentParams puts the
  // same four into links.
  for (const char* field : {"date", "time", "physician", "modality"}) CarriedFields.emplace_back(field);
}

std::string TRISBaseCalanderHtmlObject::GetAppointmentLink(TDicomDataset&) { return {}; }
void TRISBaseCalanderHtmlObject::LoadAppointments(THtmlCalendar&) {}
std::string TRISBaseCalanderHtmlObject::GetSelectBoxes(const std::string&, const std::string&) { return {}; }
std::string TRISBaseCalanderHtmlObject::GetExtraParams() { return {}; }
std::string TRISBaseCalanderHtmlObject::GetCalendarTitle() { return {}; }

TCalendarRange TRISBaseCalanderHtmlObject::RangeFromWord(std::string_view word) {
  // The index is cast straight to the range, so kCalendarRangeNames must keep the order of the
  // TCalendarRange values.
  for (std::size_t i = 0; i < kCalendarRangeNames.size(); ++i)
    if (kCalendarRangeNames[i] == word) return static_cast<TCalendarRange>(i);
  return crWeek;
}

std::string TRISBaseCalanderHtmlObject::WordFromRange(TCalendarRange range) {
  return std::string(kCalendarRangeNames.at(static_cast<std::size_t>(range)));
}

TCalendarWindow TRISBaseCalanderHtmlObject::QueryWindow(std::int64_t day, TCalendarRange range) {
  switch (range) {
    case crDay:
      return {day, day};
    case crFiveDays: {
      const std::int64_t monday = platform::MondayOfWeek(day);
      // Monday to Friday of the week, even when the day itself is a Saturday or Sunday.
      return {monday, monday + 4};
    }
    case crMonth: {
      int year = 0, month = 0, dayOfMonth = 0;
      platform::DaysToCivil(day, year, month, dayOfMonth);
      const std::int64_t first = platform::CivilToDays(year, month, 1);
      const std::int64_t last = platform::CivilToDays(year, month, platform::DaysInMonth(year, month));
      // For May 2024 the 1st is a Wednesday and the 31st a Friday, so the window runs from Monday
      // 29 April to Sunday 2 June.
      return {platform::MondayOfWeek(first), platform::MondayOfWeek(last) + 6};
    }
    case crNextFourDays:
      return {day, day + 3};
    case crWeek:
    default: {
      const std::int64_t monday = platform::MondayOfWeek(day);
      return {monday, monday + 6};
    }
  }
}

long long TRISBaseCalanderHtmlObject::WholeNumber(const std::string& name, const std::string& text) {
  const std::optional<long long> value = risdetail::ParseWholeNumber(text);
  if (!value) throw EBasicQueryHtml("'" + text + "' is not a valid integer value (" + name + ").");
  return *value;
}

long long TRISBaseCalanderHtmlObject::DayParam(const std::string& name) const {
  // The limits are checked after parsing, so callers can convert the day to a civil date or
  // multiply it by 1440 without overflow.
  const long long day = WholeNumber(name, Param(name));
  if (day < kFirstDay || day > kLastDay) throw EBasicQueryHtml("The date is out of range (" + name + ").");
  return day;
}

std::string TRISBaseCalanderHtmlObject::PageSetting(const std::string& suffix) const {
  return Setting(Name + suffix);
}

int TRISBaseCalanderHtmlObject::FirstHour() const {
  const std::optional<long long> value = risdetail::ParseWholeNumber(PageSetting(".firsthour"));
  // Text, an empty setting and hours outside 0 to 23 give 9.
  if (!value || *value < 0 || *value > 23) return 9;
  return static_cast<int>(*value);
}

int TRISBaseCalanderHtmlObject::LastHour() const {
  const std::optional<long long> value = risdetail::ParseWholeNumber(PageSetting(".lasthour"));
  const int last = !value || *value < 0 || *value > 23 ? 16 : static_cast<int>(*value);
  // The last hour never comes before the first: with .firsthour 18 and no .lasthour, the fallback
  // 16 is raised to 18.
  return std::max(last, FirstHour());
}

int TRISBaseCalanderHtmlObject::DurationMinutes() const {
  // A length of 0 passes; the upper limit is 366 days of 1440 minutes.
  const std::optional<long long> value = risdetail::ParseWholeNumber(PageSetting(".duration"));
  // A length beyond a year is no appointment; it falls back as other junk.
  if (!value || *value < 0 || *value > 527040) return 15;
  return static_cast<int>(*value);
}

std::string TRISBaseCalanderHtmlObject::CalendarHeight() const {
  // The widget writes the height into a style attribute, so only a plain
  // CSS length passes.
  static const std::regex kLength("[0-9]+(px|em|%|vh)");
  // The whole setting must match: "600px" and "80%" pass, while "600", "1.5em" and "600px;" give
  // an empty height.
  const std::string height = PageSetting(".calheight");
  return std::regex_match(height, kLength) ? height : std::string();
}

std::int64_t TRISBaseCalanderHtmlObject::ShownDay() const {
  // floor drops the time of day and leaves today's whole-day serial. A filled caldate that is no
  // valid day raises an exception instead of falling back to today.
  if (Param("caldate").empty()) return static_cast<std::int64_t>(std::floor(platform::NowLocalDayCount()));
  return DayParam("caldate");
}

std::string TRISBaseCalanderHtmlObject::ShownRangeWord() const {
  // The word is returned unchecked, so links can carry it on as it came; RangeFromWord turns an
  // unknown one into a week.
  std::string word = Param("calrange");
  if (word.empty()) word = PageSetting(".calrange");
  return word;
}

TCalendarRange TRISBaseCalanderHtmlObject::ShownRange() const { return RangeFromWord(ShownRangeWord()); }

std::string TRISBaseCalanderHtmlObject::AppointmentParams(const std::string& separator) {
  std::string text = "date=" + EncodeURLElement(Param("date"));
  for (const char* name : {"time", "physician", "modality", "backurl"})
    if (HasParam(name)) text += separator + name + "=" + EncodeURLElement(Param(name));
  return text;
}

std::string TRISBaseCalanderHtmlObject::GetExtraParamsRaw() {
  std::string text = GetExtraParams();
  // Searching on from at + 1 steps past the "&" just written, so only one level of escaping goes:
  // "&amp;amp;" becomes "&amp;" and not "&".
  for (std::size_t at = text.find("&amp;"); at != std::string::npos; at = text.find("&amp;", at + 1))
    text.replace(at, 5, "&");
  return text;
}

std::string TRISBaseCalanderHtmlObject::GetAppointmentParams() { return AppointmentParams("&amp;"); }

void TRISBaseCalanderHtmlObject::AddCalendarMenu(const std::string& caption, const std::string& path) {
  const bool shown = TargetObject == this;
  const std::string url = Request().BaseURL + "ris/" + path;
  if (shown && HasSessionRight(kWriteRight) && CommandName == "query") {
    AddSubMenuItem(caption, "", "", true, {});
    AddSubMenuItem(EscapeHtml(T("Calendar")), "", url, true, {caption});
    AddSubMenuItem(
        EscapeHtml(T("Add Patient")), "",
        url + "add?" + GetAppointmentParams() + "&amp;backurl=" + EncodeURLElement(Param("backurl")), true,
        {caption});
    return;
  }
  AddSubMenuItem(caption, "", url, shown, {});
}
std::string TRISBaseCalanderHtmlObject::GetAppointmentParamsRaw() { return AppointmentParams("&"); }

void TRISBaseCalanderHtmlObject::PrefillAppointment(TDicomDataset* request, TDicomDataset* procedure,
                                                    TDicomDataset* step) {
  // Both values are parsed and checked before a dataset is touched, so bad input raises an
  // exception and leaves all three unchanged.
  const bool hasDate = !Param("date").empty();
  const bool hasTime = !Param("time").empty();
  double day = 0.0;
  if (hasDate) {
    day = static_cast<double>(DayParam("date"));
  }
  double time = 0.0;
  if (hasTime) {
    const long long minutes = WholeNumber("time", Param("time"));
    if (minutes < 0 || minutes >= 1440) throw EBasicQueryHtml("The appointment time is out of range.");
    // Time is a fraction of a day: 570 minutes (09:30) gives about 0.3958.
    time = static_cast<double>(minutes) / 1440.0;
  }
  if (request != nullptr) {
    if (hasDate) SetDateTime(*request, 0x00402004, day);
    if (hasTime) SetDateTime(*request, 0x00402005, time);
  }
  if (procedure != nullptr) {
    if (hasDate) SetDateTime(*procedure, 0x00080020, day);
    if (hasTime) SetDateTime(*procedure, 0x00080030, time);
  }
  // A step needs a date; a time alone goes into the request and procedure only.
  if (step == nullptr || !hasDate) return;
  TDataElement* sequence = FindOrAdd(*step, tags::ScheduledProcedureStepSequence);
  if (sequence == nullptr) return;
  if (sequence->GetValueCount() == 0) sequence->AddItem(std::make_unique<TDicomDataset>());
  TDicomDataset& item = sequence->GetItem(0);
  SetDateTime(item, 0x00400002, day);
  if (hasTime) {
    SetDateTime(item, 0x00400003, time);
    // Whole minutes keep the end exact: 09:30 + 15 is 09:45, not 09:44:59.
    const long long endMinutes = static_cast<long long>(day) * 1440 +
                                 static_cast<long long>(std::llround(time * 1440)) + DurationMinutes();
    // Rounds down for negative serials too, so the minutes left stay between 0 and 1439. Day 45000
    // at 23:50 plus 15 minutes ends on day 45001 at 00:05; day -2 at 10:00 plus 15 gives -2265
    // minutes, hence day -2 and 615 minutes, 10:15.
    const long long endDay = endMinutes >= 0 ? endMinutes / 1440 : -((-endMinutes + 1439) / 1440);
    SetDateTime(item, 0x00400004, static_cast<double>(endDay));
    SetDateTime(item, 0x00400005, static_cast<double>(endMinutes - endDay * 1440) / 1440.0);
  } else {
    // Without a time the step ends on the day it starts, and no end time is written.
    SetDateTime(item, 0x00400004, day);
  }
}

std::string TRISBaseCalanderHtmlObject::GetPatientListEntry(TDicomDataset& dataset, const std::string&) {
  // The display text is escaped already.
  const std::string name = ElementDisplayText(dataset.FindElement(tags::PatientName), 0);
  const std::string description =
      GetResultHeader(dataset, {0x00100030, 0x00100040, 0x00100020, 0x00104000}, true, false);
  const std::string link = GetAppointmentLink(dataset);
  std::string html = "    <div class=\"detaillistblock\">\r\n";
  html += "      <div class=\"level0\">\r\n";
  html += "        <a href=\"" + link + "\">" + name + "</a> ";
  html += "        <div class=\"description\">\r\n";
  html += "          " + description + "\r\n";
  html += "        </div>\r\n";
  html += "      </div>\r\n";
  html += "    </div>\r\n";
  return html;
}

void TRISBaseCalanderHtmlObject::RenderCalendarPage() {
  AddHeadHtml("<link rel=\"stylesheet\" href=\"" + Request().BaseURL + "file?name=web/" +
              EscapeHtml(CurrentLayout()) + "calendar.css\">\r\n");
  const std::string rangeWord = ShownRangeWord();
  const std::int64_t day = ShownDay();
  const std::string extra = GetExtraParams();
  const TCalendarRange range = RangeFromWord(rangeWord);
  const TFormatSettings& formats = Formats();
  const std::string language = Session != nullptr ? Session->Language : std::string();

  THtmlCalendar calendar;
  calendar.FormatSettings = formats;
  calendar.SetDate(static_cast<double>(day));
  calendar.Language = language;
  calendar.TimeRange.SetStartHour(FirstHour());
  calendar.TimeRange.SetEndHour(LastHour());
  calendar.Range = range;
  calendar.Height = CalendarHeight();
  calendar.AddAppointmentURL = "addappointment";
  calendar.ReadOnly = !HasSessionRight(kWriteRight);
  if (!extra.empty()) calendar.Params.push_back(extra);
  // The way back is one encoded value, so its own parameters are joined
  // by a plain "&".
  std::string self = "ris/" + Name + "/?calrange=" + EncodeURLElement(rangeWord) +
                     "&caldate=" + EncodeURLElement(Param("caldate"));
  if (!extra.empty()) self += "&" + GetExtraParamsRaw();
  // Encoded a second time as a whole, so its "&" and "=" stay inside backurl and do not split into
  // parameters of the clicked link.
  calendar.Params.push_back("backurl=" + EncodeURLElement(self));
  // Runs once day, range and link parameters are set, since overrides may read them, and before
  // GetHtml writes the calendar out.
  LoadAppointments(calendar);

  THtmlNavCalendar navigator;
  navigator.FormatSettings = formats;
  navigator.SetDate(static_cast<double>(day));
  navigator.Range = range;
  navigator.Language = language;
  if (!extra.empty()) navigator.Params.push_back(extra);

  std::string html = GetCalendarTitle();
  html += "<div class=\"calendartools\">\r\n";
  html += navigator.GetHtml();
  html += GetSelectBoxes(rangeWord, Param("caldate"));
  html += "</div>\r\n";
  html += calendar.GetHtml();
  AnswerContent(html);
}

void TRISBaseCalanderHtmlObject::QueryCommand() {
  LoadSearchFields("rispat");
  SearchPatients();
}

void TRISBaseCalanderHtmlObject::AddAppointmentCommand() {
  // With a patient already chosen the answer is left untouched; only an open choice leads to the
  // search.
  if (!Param("SERVERPATID").empty()) return;
  Answer().Kind = 2;
  Answer().RedirectURL = "query?" + GetAppointmentParamsRaw();
}

void TRISBaseCalanderHtmlObject::FormCommand(const std::string& command) {
  // From here on PageSetting reads the "rispat" settings, so a value that belongs to this page's
  // own name must be read before.
  Name = "rispat";
  ShowPatientForm(command == "edit" ? 1 : 0);
}

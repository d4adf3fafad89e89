/*
 * Shows patient visits as a calendar and turns a chosen slot into a link to the visit form with
 * its fields filled in. For display, the physician filter and the calendar's window go into one
 * query, whose rows become appointments that link to the edit form. For a new visit, the patient,
 * date, time and duration become form parameters, used either in a redirect or in an HTML link.
 * The physician filter is shared by the query, the select box and the extra link parameters, so
 * all three agree.
 */
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/PersonName.h"
#include "dicom/dictionary/Tags.h"
#include "platform/SqlDateTime.h"
#include "store/ArchivePath.h"
#include "web/framework/PageCommands.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/RISCalendarHtmlObjects.h"
#include "web/ris/SelectBox.h"

namespace {

constexpr std::string_view kReadRight = "ris_readfrom";
constexpr std::string_view kWriteRight = "ris_writeto";
constexpr int kMaxRows = 10000;

// Escapes ampersands only, which is enough for a query string whose values are already
// URL-encoded.
std::string AmpEscaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '&' ? std::string("&amp;") : std::string(1, c);
  return out;
}

}  // namespace

TRISVisitCalHtmlObject::TRISVisitCalHtmlObject(TDynamicHtmlObject* parent)
    : TRISBaseCalanderHtmlObject(parent) {
  // This name is also part of the return address built in LoadAppointments.
  Name = "visitcal";
}

const TPageCommands* TRISVisitCalHtmlObject::CommandTable() const {
  using P = TRISVisitCalHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::CalendarCommand>, "CallFunctionAndSetResultType"},
      {kAnyMethod, "modalities", "", RunMember<&P::CalendarCommand>, "CallFunctionAndSetResultType"},
      {kAnyMethod, "physicians", "", RunMember<&P::CalendarCommand>, "CallFunctionAndSetResultType"},
      {kAnyMethod, "query", "", RunMember<&P::QueryCommand>, "CallFunctionAndSetResultType"},
      {kAnyMethod, "addappointment", kWriteRight, RunMember<&P::AddAppointmentCommand>,
       "CallFunctionAndSetResultType"},
      {kAnyMethod, "add", kWriteRight, RunMember<&P::FormCommand>, "CallFunctionAndSetResultType"},
      {kAnyMethod, "edit", kWriteRight, RunMember<&P::FormCommand>, "CallFunctionAndSetResultType"},
      {kPost, "insert", kWriteRight, RunMember<&P::SaveCommand>, "CallFunctionAndSetResultType", kChanges},
      {kPost, "update", kWriteRight, RunMember<&P::SaveCommand>, "CallFunctionAndSetResultType", kChanges},
  };
  static constexpr TPageCommands kTable{"TRISVisitCalHtmlObject", kRows, kReadRight};
  return &kTable;
}

void TRISVisitCalHtmlObject::RenderBeforeChildren() { AddCalendarMenu(EscapeHtml(T("Visits")), "visitcal/"); }

// An empty or absent parameter falls back to the page setting. The word "all" is not empty, so it
// overrides a stored physician and shows everyone.
std::string TRISVisitCalHtmlObject::PhysicianFilter() const {
  const std::string value = Param("physician");
  return value.empty() ? PageSetting(".physician") : value;
}

// With a dataset the patient comes from its ServerPatientID, and a missing value leaves the ID
// empty. Without one the request must name the patient, otherwise the call throws.
std::string TRISVisitCalHtmlObject::VisitParams(const TDicomDataset* dataset) {
  std::string id;
  if (dataset != nullptr) {
    TDataElement* element = dataset->FindElement(tags::ServerPatientID);
    if (element != nullptr && element->GetValueCount() > 0) id = element->GetString(0);
  } else {
    id = Param("SERVERPATID");
    if (id.empty()) throw EBasicQueryHtml("Patient ID is missing in params.");
  }
  std::string text = "SERVERPATID=" + EncodeURLElement(id);
  if (!Param("date").empty()) {
    // Whole minutes keep the end exact: 23:50 + 15 is 00:05 of the next day.
    long long minutes = DayParam("date") * 1440;
    if (!Param("time").empty()) {
      const long long time = WholeNumber("time", Param("time"));
      // The time counts minutes since midnight, so 0 to 1439 is accepted and 1440 is refused.
      // Without a time the visit starts at 00:00.
      if (time < 0 || time >= 1440) throw EBasicQueryHtml("The appointment time is out of range.");
      minutes += time;
    }
    const TFormatSettings& formats = Formats();
    auto put = [&](const char* dateName, const char* timeName, long long at) {
      const double value = static_cast<double>(at) / 1440.0;
      text += std::string("&") + dateName + "=" + EncodeURLElement(DateToStrBySettings(value, formats));
      text += std::string("&") + timeName + "=" + EncodeURLElement(TimeToStrBySettings(value, formats));
    };
    // Time 570 with a duration of 30 gives a start of 09:30 and an end of 10:00 on the same day.
    put("00380020", "00380021", minutes);
    put("00380030", "00380032", minutes + DurationMinutes());
  }
  // Presence is tested, not content: an empty physician is still passed on as an empty field, and
  // the page setting is not consulted here.
  if (HasParam("physician")) text += "&00080090=" + EncodeURLElement(Param("physician"));
  return text;
}

// This address goes into a redirect, so its ampersands stay bare. GetAppointmentLink escapes them
// because its result is placed in HTML.
std::string TRISVisitCalHtmlObject::GetSaveRedirect(TDicomDataset& dataset, const std::string& backURL) {
  return Request().BaseURL + "ris/visit/add?" + VisitParams(&dataset) +
         "&backurl=" + EncodeURLElement(backURL);
}

std::string TRISVisitCalHtmlObject::GetAppointmentLink(TDicomDataset& dataset) {
  return Request().BaseURL + "ris/visit/add?" + AmpEscaped(VisitParams(&dataset)) + "&amp;" +
         GetAppointmentParams();
}

// LoadAppointments reads the columns by position, so their order must not change: name, patient
// ID, visit key, start day, start time, end day, end time, physician, diagnoses. The left join
// keeps visits whose patient row is absent, and both window bounds are inclusive.
std::string TRISVisitCalHtmlObject::VisitQuery(std::int64_t from, std::int64_t to,
                                               const std::string& physician,
                                               std::vector<std::string>& params) {
  params.clear();
  std::string sql =
      "select p.dcm100010, p.id, v.dcm380010, v.dcm380020, v.dcm380021, v.dcm380030, v.dcm380032, "
      "v.dcm080090, v.dcm081080 from visit v left join patients p on p.id = v.SERVERPATID where (v.dcm380020 "
      ">= cast('" +
      platform::DayCountTimestampText(static_cast<double>(from)) +
      "' as timestamp))   and (v.dcm380020 <= cast('" +
      platform::DayCountTimestampText(static_cast<double>(to)) + "' as timestamp)) ";
  if (!physician.empty() && physician != "all") {
    sql += "and (v.dcm080090 = :0)";
    // The physician is bound to the placeholder :0 by this name rather than written into the SQL;
    // the two dates are text made from whole day numbers.
    params.push_back("0=" + physician);
  }
  return sql;
}

void TRISVisitCalHtmlObject::LoadAppointments(THtmlCalendar& calendar) {
  const std::int64_t day = static_cast<std::int64_t>(std::floor(calendar.GetDate()));
  const TCalendarWindow window = QueryWindow(day, calendar.Range);
  std::vector<std::string> params;
  const std::string sql = VisitQuery(window.From, window.To, PhysicianFilter(), params);
  auto rows = Request().DB->OpenSQLParamList(sql, &params, kMaxRows);
  // Calendar times are fractions of a day, so 15 minutes becomes 15 / 1440, about 0.0104.
  const double defaultLength = DurationMinutes() / 1440.0;
  const std::string pattern = Setting("global.personname");
  // The way back carries day, range and filter, so the edit form can return to the same view. It
  // is encoded as a whole below, because it contains ampersands itself.
  const std::string back = "ris/" + Name + "/?caldate=" + std::to_string(day) +
                           "&calrange=" + WordFromRange(calendar.Range) + "&" + GetExtraParamsRaw();
  auto dayPart = [](const TRepDataItem& item) {
    return item.IsSet() ? std::floor(item.GetAsDateTime()) : 0.0;
  };
  // Day and time are stored in separate columns. Taking only the fraction drops any day a time
  // value may carry: day 45000 with time 0.5 gives 45000.5, noon of that day.
  auto timePart = [](const TRepDataItem& item) {
    if (!item.IsSet()) return 0.0;
    const double value = item.GetAsDateTime();
    return value - std::floor(value);
  };
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    auto appointment = std::make_unique<TVisitAppointment>();
    appointment->PatientName = FormatPersonName(row.GetItem(0).GetAsString(), pattern);
    appointment->PatientID = row.GetItem(1).GetAsString();
    appointment->ReferringPhysician = FormatPersonName(row.GetItem(7).GetAsString(), pattern);
    appointment->AdmittingDiagnoses = row.GetItem(8).GetAsString();
    appointment->Start = dayPart(row.GetItem(3)) + timePart(row.GetItem(4));
    appointment->URL = Request().BaseURL + "ris/visit/edit";
    appointment->Params = {"00380010=" + EncodeURLElement(row.GetItem(2).GetAsString()),
                           "SERVERPATID=" + EncodeURLElement(appointment->PatientID),
                           "backurl=" + EncodeURLElement(back)};
    // The end counts only when both its day and time are set; an end of 45000.5 and a start of
    // 45000.375 give 0.125, three hours. An open visit gets the default length.
    if (row.GetItem(5).IsSet() && row.GetItem(6).IsSet())
      appointment->Duration = dayPart(row.GetItem(5)) + timePart(row.GetItem(6)) - appointment->Start;
    else
      appointment->Duration = defaultLength;
    calendar.Appointments.Add(std::move(appointment));
  }
}

// Each option is "value=caption": the unformatted name is the value, because the query compares it
// with the stored physician, and only the caption is formatted.
std::string TRISVisitCalHtmlObject::GetSelectBoxes(const std::string& rangeWord, const std::string& calDate) {
  TPhysicianSelectBox physicians;
  physicians.FormName = "physician";
  physicians.Caption = EscapeHtml(T("Physician"));
  physicians.SelectName = "physician";
  physicians.Selected = PhysicianFilter();
  physicians.SubmitCaption = EscapeHtml(T("Change"));
  physicians.Options.push_back("all=" + T("All"));
  const std::string pattern = Setting("global.personname");
  auto names = Request().DB->OpenSQL("select realname from users where useinris = 't' order by realname", {},
                                     kMaxRows);
  for (int i = 0; i < names->GetCount(); ++i) {
    const std::string name = names->GetItem(i).GetItem(0).GetAsString();
    physicians.Options.push_back(name + "=" + FormatPersonName(name, pattern));
  }
  // Submitting the box keeps the shown range and day through these hidden fields.
  physicians.HiddenFields = {"calrange=" + rangeWord, "caldate=" + calDate};
  return physicians.GetHtml();
}

// Passes on the filter in effect, so one that came from the page setting becomes explicit in the
// links.
std::string TRISVisitCalHtmlObject::GetExtraParams() {
  const std::string physician = PhysicianFilter();
  return physician.empty() ? std::string() : "physician=" + EncodeURLElement(physician);
}

std::string TRISVisitCalHtmlObject::GetCalendarTitle() {
  return "<h2>" + EscapeHtml(T("Visits")) + "</h2>\r\n";
}

/*
 * Shows scheduled procedure steps as a calendar and helps to fill in new bookings from it. When
 * the calendar loads, the physician and station filters are taken from the request or else the
 * page settings, StepQuery turns them and the day window into SQL, and LoadAppointments makes one
 * appointment per row. The same two filters travel on through the select boxes, the extra link
 * parameters and the back link, so that the view survives navigation. For a booking,
 * PrefillAppointment writes the requested physician and station into the new step. The column
 * order in StepQuery and the row indexes in LoadAppointments have to change together.
 */
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "platform/SqlDateTime.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/PageCommands.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/RISCalendarHtmlObjects.h"
#include "web/ris/SelectBox.h"

namespace {

constexpr std::string_view kReadRight = "ris_readfrom";
constexpr std::string_view kWriteRight = "ris_writeto";
constexpr int kMaxRows = 10000;

// Gives the day as a zero-padded ISO date, so year 2024, month 3, day 5 becomes 2024-03-05.
// StepQuery puts this text straight into its SQL as a timestamp literal, so the format must stay
// one the database can cast.
std::string DateText(std::int64_t day) {
  int year = 0, month = 0, dayOfMonth = 0;
  platform::DaysToCivil(day, year, month, dayOfMonth);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, dayOfMonth);
  return text;
}

// The word "all" is an explicit choice of no restriction. It counts as no filter here, just like
// an empty value, although the two differ when the filters are looked up.
bool IsFilter(const std::string& value) { return !value.empty() && value != "all"; }

// An absent element and one without values both give an empty string, so callers need only one
// test.
std::string ServerPatientID(const TDicomDataset& dataset) {
  TDataElement* element = dataset.FindElement(tags::ServerPatientID);
  return element != nullptr && element->GetValueCount() > 0 ? element->GetString(0) : std::string();
}

}  // namespace

// The name is also the path segment in the back link that LoadAppointments builds, and the menu
// entry spells out the same path, so the two must agree.
TRISMWLCalHtmlObject::TRISMWLCalHtmlObject(TDynamicHtmlObject* parent) : TRISBaseCalanderHtmlObject(parent) {
  Name = "mwlcal";
}

// Several commands share one handler: the plain page and both filter forms run CalendarCommand,
// and the three booking forms and their three saves each have one handler in common. The rows
// marked kChanges are exactly those limited to kPost, and a new storing command should keep that
// pairing.
const TPageCommands* TRISMWLCalHtmlObject::CommandTable() const {
  using P = TRISMWLCalHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::CalendarCommand>, "CallFunctionAndSetResultType"},
      {kAnyMethod, "modalities", "", RunMember<&P::CalendarCommand>, "CallFunctionAndSetResultType"},
      {kAnyMethod, "physicians", "", RunMember<&P::CalendarCommand>, "CallFunctionAndSetResultType"},
      {kAnyMethod, "query", "", RunMember<&P::QueryCommand>, "CallFunctionAndSetResultType"},
      {kAnyMethod, "addappointment", kWriteRight, RunMember<&P::AddAppointmentCommand>,
       "CallFunctionAndSetResultType"},
      {kAnyMethod, "addappointselecttype", kWriteRight, RunMember<&P::SelectTypeCommand>,
       "CallFunctionAndSetResultType"},
      {kAnyMethod, "addappointaddfullmwl", kWriteRight, RunMember<&P::BookingFormCommand>,
       "CallFunctionAndSetResultType"},
      {kAnyMethod, "addappointaddrpandsps", kWriteRight, RunMember<&P::BookingFormCommand>,
       "CallFunctionAndSetResultType"},
      {kAnyMethod, "addappointaddsps", kWriteRight, RunMember<&P::BookingFormCommand>,
       "CallFunctionAndSetResultType"},
      {kPost, "insertcompletemwl", kWriteRight, RunMember<&P::BookingSaveCommand>,
       "CallFunctionAndSetResultType", kChanges},
      {kPost, "insertrpandsps", kWriteRight, RunMember<&P::BookingSaveCommand>,
       "CallFunctionAndSetResultType", kChanges},
      {kPost, "insertsps", kWriteRight, RunMember<&P::BookingSaveCommand>, "CallFunctionAndSetResultType",
       kChanges},
      {kAnyMethod, "add", kWriteRight, RunMember<&P::FormCommand>, "CallFunctionAndSetResultType"},
      {kAnyMethod, "edit", kWriteRight, RunMember<&P::FormCommand>, "CallFunctionAndSetResultType"},
      // Saves are form posts: the session cookie (SameSite=Lax) does not
      // come along with a post from another site.
      {kPost, "insert", kWriteRight, RunMember<&P::SaveCommand>, "CallFunctionAndSetResultType", kChanges},
      {kPost, "update", kWriteRight, RunMember<&P::SaveCommand>, "CallFunctionAndSetResultType", kChanges},
  };
  // Static storage keeps the table alive after the return, so the caller may hold on to the
  // pointer.
  static constexpr TPageCommands kTable{"TRISMWLCalHtmlObject", kRows, kReadRight};
  return &kTable;
}

void TRISMWLCalHtmlObject::RenderBeforeChildren() {
  AddCalendarMenu(EscapeHtml(T("Modality Worklist")), "mwlcal/");
}

std::string TRISMWLCalHtmlObject::GetFormScript() { return GetStationScript("", "", ""); }

// After a patient is saved, the booking goes on with the choice of its type for that patient. This
// is a redirect target and not HTML, hence the plain ampersands; GetAppointmentLink builds a
// similar address for markup and writes them as entities.
std::string TRISMWLCalHtmlObject::GetSaveRedirect(TDicomDataset& dataset, const std::string& backURL) {
  return "addappointselecttype?SERVERPATID=" + EncodeURLElement(ServerPatientID(dataset)) + "&" +
         GetAppointmentParamsRaw() + "&backurl=" + EncodeURLElement(backURL);
}

std::string TRISMWLCalHtmlObject::GetAppointmentLink(TDicomDataset& dataset) {
  const std::string id = ServerPatientID(dataset);
  std::string link = "addappointselecttype?";
  if (!id.empty()) link += "SERVERPATID=" + EncodeURLElement(id);
  return link + "&amp;" + GetAppointmentParams();
}

// The base class fills in its part first, so the values set below replace what it may have put
// into the same elements. Without a step dataset there is nothing more to fill.
void TRISMWLCalHtmlObject::PrefillAppointment(TDicomDataset* request, TDicomDataset* procedure,
                                              TDicomDataset* step) {
  TRISBaseCalanderHtmlObject::PrefillAppointment(request, procedure, step);
  if (step == nullptr) return;
  // Gives the first item of the Scheduled Procedure Step Sequence and creates the sequence and the
  // item when they are missing. Calling it twice yields the same item, so physician and station
  // end up in one step.
  auto item = [&]() -> TDicomDataset* {
    TDataElement* sequence = FindOrAdd(*step, 0x00400100);
    if (sequence == nullptr) return nullptr;
    if (sequence->GetValueCount() == 0) sequence->AddItem(std::make_unique<TDicomDataset>());
    return &sequence->GetItem(0);
  };
  auto put = [](TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
    if (TDataElement* element = FindOrAdd(dataset, tag)) {
      // Clearing first makes the new value the only one; AddString alone would append it to an
      // existing value.
      element->Clear();
      element->AddString(value);
    }
  };
  if (HasParam("physician") && Param("physician") != "all") {
    if (TDicomDataset* first = item()) put(*first, 0x00400006, Param("physician"));
  }
  if (HasParam("modality") && Param("modality") != "all") {
    TDicomDataset* first = item();
    if (first == nullptr) return;
    // Despite its name, the parameter holds the AE title of a station and not a modality code. The
    // code itself and the station name are looked up in the users table below, and both stay
    // untouched when no DICOMModality user has this AE title.
    const std::string station = Param("modality");
    put(*first, 0x00400001, station);
    auto rows = Request().DB->OpenSQL(
        "select modality, realname from users where aetitle = :1 and usertype = 'DICOMModality'", {station},
        1);
    if (rows->GetCount() > 0) {
      put(*first, 0x00080060, rows->GetItem(0).GetItem(0).GetAsString());
      put(*first, 0x00400010, rows->GetItem(0).GetItem(1).GetAsString());
    }
  }
}

// A value in the request wins over the page setting. Since "all" is not empty, choosing it
// overrides a stored physician, and IsFilter then drops the condition; an empty or absent
// parameter falls back to the setting.
std::string TRISMWLCalHtmlObject::PhysicianFilter() const {
  const std::string value = Param("physician");
  return value.empty() ? PageSetting(".physician") : value;
}

// Follows the same precedence as PhysicianFilter. The value is an AE title, which StepQuery
// compares with the scheduled station.
std::string TRISMWLCalHtmlObject::StationFilter() const {
  const std::string value = Param("modality");
  return value.empty() ? PageSetting(".modality") : value;
}

// Builds the SQL and fills params with "number=value" entries for its placeholders. The numbers
// are fixed for each filter: with only station CT1 chosen, the text contains just :1 and params
// holds the single entry "1=CT1". Both ends of the day range are inclusive and stand for midnight
// of their day. The inner joins leave out steps that cannot be traced through procedure and
// request to a patient.
std::string TRISMWLCalHtmlObject::StepQuery(std::int64_t from, std::int64_t to, const std::string& physician,
                                            const std::string& station, std::vector<std::string>& params) {
  params.clear();
  std::string conditions;
  if (IsFilter(physician)) {
    conditions = "(sps.dcm400100_400006 = :0)";
    params.push_back("0=" + physician);
  }
  if (IsFilter(station)) {
    if (!conditions.empty()) conditions += " and ";
    conditions += "(sps.dcm400100_400001 = :1)";
    params.push_back("1=" + station);
  }
  std::string sql =
      "SELECT p.dcm100010, p.id, sps.dcm400100_400006, sps.dcm400100_400001, sps.dcm400100_400002, "
      "sps.dcm400100_400003, sps.dcm400100_400004, sps.dcm400100_400005, sps.dcm400100_400006, "
      "sps.dcm400100_080060, sps.dcm400100_400009 FROM SCHEPROCSTEP sps inner join REQUESPROCED rp on "
      "(rp.dcm401001 = sps.dcm401001) inner join IMAGSERVREQU isr on (isr.dcm080050 = rp.dcm080050) inner "
      "join PATIENTS p on (p.id = isr.SERVERPATID) where (sps.dcm400100_400002 >= cast('" +
      DateText(from) + "' as timestamp) and sps.dcm400100_400002 <= cast('" + DateText(to) +
      "' as timestamp))";
  if (!conditions.empty()) sql += " and " + conditions;
  return sql;
}

void TRISMWLCalHtmlObject::LoadAppointments(THtmlCalendar& calendar) {
  // The calendar date may carry a time of day; cutting it off gives the whole day number that the
  // window and the back link need.
  const std::int64_t day = static_cast<std::int64_t>(std::floor(calendar.GetDate()));
  const TCalendarWindow window = QueryWindow(day, calendar.Range);
  std::vector<std::string> params;
  const std::string sql = StepQuery(window.From, window.To, PhysicianFilter(), StationFilter(), params);
  auto rows = Request().DB->OpenSQLParamList(sql, &params, kMaxRows);
  // Lengths are fractions of a day, so 30 minutes become 30 / 1440, about 0.0208.
  const double defaultLength = DurationMinutes() / 1440.0;
  const std::string pattern = Setting("global.personname");
  // Plain ampersands are right here because the whole address is encoded below as the value of one
  // parameter.
  const std::string back = "ris/" + Name + "/?caldate=" + std::to_string(day) +
                           "&calrange=" + WordFromRange(calendar.Range) + "&" + GetExtraParamsRaw();
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    auto appointment = std::make_unique<TMWLAppointment>();
    appointment->PatientName = FormatPersonName(row.GetItem(0).GetAsString(), pattern);
    appointment->PatientID = row.GetItem(1).GetAsString();
    appointment->Physician = FormatPersonName(row.GetItem(2).GetAsString(), pattern);
    appointment->AETitle = row.GetItem(3).GetAsString();
    appointment->Modality = row.GetItem(9).GetAsString();
    const double startDate = row.GetItem(4).IsSet() ? std::floor(row.GetItem(4).GetAsDateTime()) : 0.0;
    const double startTime = row.GetItem(5).IsSet() ? row.GetItem(5).GetAsDateTime() : 0.0;
    // Date and time come from separate columns, so only the whole days of one and the fraction of
    // the other are used. Day 45000 and time 0.375 give 45000.375, which is nine o'clock. A
    // missing time puts the step at midnight.
    appointment->Start = startDate + (startTime - std::floor(startTime));
    appointment->URL = "/ris/schproste/edit";
    appointment->Params = {"00400100_00400009=" + EncodeURLElement(row.GetItem(10).GetAsString()),
                           "SERVERPATID=" + EncodeURLElement(appointment->PatientID),
                           "backurl=" + EncodeURLElement(back)};
    // The end is put together like the start and needs both columns. An end of 45000.40625 after a
    // start of 45000.375 gives 0.03125 days, or 45 minutes. When either column is null, the
    // default length applies.
    if (row.GetItem(6).IsSet() && row.GetItem(7).IsSet()) {
      const double end = std::floor(row.GetItem(6).GetAsDateTime()) + row.GetItem(7).GetAsDateTime() -
                         std::floor(row.GetItem(7).GetAsDateTime());
      appointment->Duration = end - appointment->Start;
    } else {
      appointment->Duration = defaultLength;
    }
    calendar.Appointments.Add(std::move(appointment));
  }
}

std::string TRISMWLCalHtmlObject::GetSelectBoxes(const std::string& rangeWord, const std::string& calDate) {
  const std::string physician = PhysicianFilter();
  const std::string station = StationFilter();
  TSelectBox stations;
  stations.FormName = "modality";
  stations.Caption = EscapeHtml(T("Modalities"));
  stations.SelectName = "modality";
  stations.Selected = station;
  stations.SubmitCaption = EscapeHtml(T("Change"));
  stations.Options.push_back("all=" + T("All"));
  auto rows = Request().DB->OpenSQL(
      "select aetitle, realname, modality from users where usertype = 'DICOMModality' order by aetitle", {},
      kMaxRows);
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    const std::string aeTitle = row.GetItem(0).GetAsString();
    // An option is written as value, equals sign and caption; the value is the bare AE title
    // because the query compares with it.
    stations.Options.push_back(aeTitle + "=" + aeTitle + " - " + T("Station name") + ": " +
                               row.GetItem(1).GetAsString() + " - " + row.GetItem(2).GetAsString());
  }
  // Each form carries the other form's current filter along with range and date, so that changing
  // one does not reset the other.
  stations.HiddenFields = {"calrange=" + rangeWord, "caldate=" + calDate, "physician=" + physician};

  TPhysicianSelectBox physicians;
  physicians.FormName = "physician";
  physicians.Caption = EscapeHtml(T("Performing Physician"));
  physicians.SelectName = "physician";
  physicians.Selected = physician;
  physicians.SubmitCaption = EscapeHtml(T("Change"));
  physicians.Options.push_back("all=" + T("All"));
  const std::string pattern = Setting("global.personname");
  auto names = Request().DB->OpenSQL("select realname from users where useinris = 't' order by realname", {},
                                     kMaxRows);
  for (int i = 0; i < names->GetCount(); ++i) {
    const std::string name = names->GetItem(i).GetItem(0).GetAsString();
    // The stored name stays the value, since the step query matches it exactly; only the caption
    // follows the configured name pattern.
    physicians.Options.push_back(name + "=" + FormatPersonName(name, pattern));
  }
  physicians.HiddenFields = {"calrange=" + rangeWord, "caldate=" + calDate, "modality=" + station};
  return stations.GetHtml() + physicians.GetHtml();
}

// Returns the active filters ready for an HTML link, such as physician=A&amp;modality=CT1. A
// chosen "all" is kept, because leaving it out would let the page setting take over again on the
// next request.
std::string TRISMWLCalHtmlObject::GetExtraParams() {
  std::string text;
  const std::string physician = PhysicianFilter();
  if (!physician.empty()) text = "physician=" + EncodeURLElement(physician);
  const std::string station = StationFilter();
  if (!station.empty()) {
    if (!text.empty()) text += "&amp;";
    text += "modality=" + EncodeURLElement(station);
  }
  return text;
}

std::string TRISMWLCalHtmlObject::GetCalendarTitle() {
  return "<h2>" + EscapeHtml(T("Modality Worklist")) + "</h2>\r\n";
}

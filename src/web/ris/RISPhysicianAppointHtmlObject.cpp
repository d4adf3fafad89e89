#include "web/ris/RISPhysicianAppointHtmlObject.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/dictionary/DicomDic.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/PageCommands.h"
#include "web/framework/ValueConversion.h"

using archive::detail::RowText;

namespace {

constexpr std::string_view kReadRight = "ris_readfrom";
constexpr std::string_view kWriteRight = "ris_writeto";
constexpr std::string_view kTable = "PHYSICAPPOIN";
constexpr int kMaxListRows = 300;
// ID, HASH and LASTUPDATE lead every row; the form never edits them.
constexpr int kFirstDataColumn = 3;

bool IsDcmColumn(const std::string& name) { return platform::SameTextAscii(name.substr(0, 3), "dcm"); }

// The form-field name of a column: a "dcm" column by its tag path.
std::string FieldName(const TRepDataItem& item) {
  return IsDcmColumn(item.Name()) ? platform::UpperAscii(DBColumnNameToTagPath(item.Name())) : item.Name();
}

double DayCount(const TBaseDataset& row, const char* dateColumn, const char* timeColumn) {
  TRepDataItem* date = row.FindItem(dateColumn);
  if (date == nullptr || !date->IsSet()) return -1.0;
  double value = std::floor(date->GetAsDateTime());
  if (TRepDataItem* time = row.FindItem(timeColumn); time != nullptr && time->IsSet())
    value += time->GetAsDateTime() - std::floor(time->GetAsDateTime());
  return value;
}

}  // namespace

TRISPhysicianAppointHtmlObject::TRISPhysicianAppointHtmlObject(TDynamicHtmlObject* parent)
    : TCommonRisHtmlObject(parent) {
  Name = "physappo";
}

void TRISPhysicianAppointHtmlObject::BeforeCommand(const std::string& command) {
  LoadSearchFields("physappo");
  TCommonRisHtmlObject::BeforeCommand(command);
}

const TPageCommands* TRISPhysicianAppointHtmlObject::CommandTable() const {
  using P = TRISPhysicianAppointHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "details", "", RunMember<&P::ShowDetails>, ""},
      {kAnyMethod, "add", kWriteRight, RunMember<&P::FormCommand>, ""},
      {kAnyMethod, "edit", kWriteRight, RunMember<&P::FormCommand>, ""},
      // Saves are form posts: the session cookie (SameSite=Lax) does not
      // come along with a post from another site.
      {kPost, "insert", kWriteRight, RunMember<&P::SaveCommand>, "", kChanges},
      {kPost, "update", kWriteRight, RunMember<&P::SaveCommand>, "", kChanges},
  };
  static constexpr TPageCommands kCommands{"TRISPhysicianAppointHtmlObject", kRows, kReadRight};
  return &kCommands;
}

std::string TRISPhysicianAppointHtmlObject::RowBlock(const TRepDataset& row) {
  const double start = DayCount(row, "appointstartdate", "appointstarttime");
  const std::string startText =
      start < 0 ? EscapeHtml(T("Date")) : EscapeHtml(DateTimeToStrBySettings(start, Formats()));
  std::string description = EscapeHtml(T(DataDictionary().GetName(0x00380062))) + ": " +
                            EscapeHtml(RowText(row, "appointdescription"));
  const double stop = DayCount(row, "appointstopdate", "appointstoptime");
  if (stop >= 0)
    description +=
        ", " + EscapeHtml(T("Stop date")) + ": " + EscapeHtml(DateToStrBySettings(stop, Formats()));
  description += ".";
  const std::string id = RowText(row, "appointid");
  if (id.empty())
    return "      <div class=\"level0\">\r\n      " + EscapeHtml(T("No valid appointment id.")) +
           "\r\n      </div>\r\n";
  const std::string edit = "edit?appointid=" + EncodeURLElement(id);
  std::string html = "      <div class=\"level0\">\r\n";
  html += "        <a href=\"" + edit + "\">" + startText + "</a> ";
  html += "        <div class=\"description\">\r\n";
  html += "          " + description + "\r\n";
  html += "        </div>\r\n";
  html += "        <div class=\"links\">\r\n";
  html += "        <a href=\"" + edit + "\">" + EscapeHtml(T("Edit")) + "</a> \r\n";
  html += "        </div>\r\n";
  html += "      </div>\r\n";
  return html;
}

void TRISPhysicianAppointHtmlObject::ShowDetails() {
  const bool hasPatient = HasParam("00100020");
  const std::string patientId = Param("00100020");
  std::string html = "<a href=\"" +
                     (hasPatient ? "add?00100020=" + EncodeURLElement(patientId) : std::string()) + "\">" +
                     EscapeHtml(T("Add")) + "</a> \r\n";
  if (hasPatient) {
    auto rows = Request().DB->SelectByField(kTable, "dcm100020", patientId, kMaxListRows,
                                            "AppointStartDate desc, AppointStartTime desc");
    html += "      <h2>" +
            platform::FormatPercentS(EscapeHtml(T("Common appointment details for patient %s")),
                                     {EscapeHtml(GetPatientName())}) +
            "</h2>\r\n";
    for (int i = 0; i < rows->GetCount(); ++i) {
      auto row = TRepDataset::CreateFromDataset(rows->GetItem(i));
      html += "      <div class=\"detaillistblock\">\r\n" + RowBlock(*row) + "      </div>\r\n";
    }
  }
  AnswerContent(html);
}

void TRISPhysicianAppointHtmlObject::AnswerForm(const TRepDataset& row, const std::string& errorText,
                                                bool edit) {
  LoadDisplayFields("physappo");
  const std::string title = EscapeHtml(T(edit ? "Edit appointment" : "Add appointment"));
  AnswerContent(GetRowForm(errorText, row, title, edit ? "update" : "insert"));
}

void TRISPhysicianAppointHtmlObject::ShowAppointmentForm(bool edit) {
  RequiredFields.push_back("appointstartdate");
  if (edit) {
    std::unique_ptr<TRepDataset> row =
        Request().DB->SelectFirstByField(kTable, "appointid", Param("appointid"));
    if (!row || Param("appointid").empty()) throw EBasicQueryHtml("Unable to find the appointment.");
    HiddenFields = {"repdbid=" + RowText(*row, "id"), "00100020=" + RowText(*row, "dcm100020"),
                    "appointid=" + Param("appointid")};
    AnswerForm(*row, "", true);
    return;
  }
  std::unique_ptr<TRepDataset> row = Request().DB->NewDataset(kTable);
  if (HasParam("00100020")) row->FindItem("dcm100020")->SetAsString(Param("00100020"));
  row->FindItem("appointstartdate")->SetAsDateTime(std::floor(platform::NowLocalDayCount()));
  HiddenFields = {"00100020=" + Param("00100020"), "appointid="};
  AnswerForm(*row, "", false);
}

void TRISPhysicianAppointHtmlObject::SaveAppointment(bool insert) {
  RequiredFields.push_back("appointstartdate");
  std::string recordId;
  std::unique_ptr<TRepDataset> row;
  if (insert) {
    const std::string id = NewShortUniqueID();
    if (Request().Params->IndexOfName("appointid") >= 0)
      Request().Params->SetValue(static_cast<std::size_t>(Request().Params->IndexOfName("appointid")), id);
    else
      Request().Params->Add("appointid=" + id);
    row = Request().DB->NewDataset(kTable);
  } else {
    recordId = Param("repdbid");
    // The stored row is the start, so what the form did not show stays.
    if (!recordId.empty()) row = Request().DB->GetDatasetByID(kTable, recordId);
    if (!row || RowText(*row, "appointid") != Param("appointid"))
      throw EBasicQueryHtml("Unable to find the appointment.");
  }
  LoadDisplayFields("physappo");
  std::string errorText;
  CheckRequiredFields(errorText);
  for (int i = kFirstDataColumn; i < row->GetCount(); ++i) {
    TRepDataItem& item = row->GetItem(i);
    const std::string name = FieldName(item);
    if (insert) {
      if (Param(name).empty()) continue;
    } else {
      // A column the form had no field for (hidden by the display
      // settings) keeps its stored value.
      if (!HasParam(name)) continue;
      if (Param(name).empty()) {
        item.Clear();
        continue;
      }
    }
    std::string error;
    SetFieldFromString(item, Param(name), error, Formats(), Session != nullptr ? Session->Language : "");
    if (!error.empty()) errorText += error + "<br />";
  }
  if (!errorText.empty()) {
    HiddenFields = {"repdbid=" + recordId, "00100020=" + Param("00100020"),
                    "appointid=" + Param("appointid")};
    AnswerForm(*row, errorText, !insert);
    return;
  }
  const bool stored = insert ? Request().DB->InsertDataset("PhysicAppoin", *row)
                             : Request().DB->UpdateDataset("PhysicAppoin", *row);
  if (!stored) {
    HiddenFields = {"repdbid=" + recordId, "00100020=" + Param("00100020"),
                    "appointid=" + Param("appointid")};
    AnswerForm(*row, EscapeHtml(T("Unable to save data.")) + "<br />", !insert);
    return;
  }
  LogAccess(Param("SERVERPATID"), insert ? atCreate : atWrite);
  Answer().Kind = 2;
  Answer().RedirectURL =
      Request().BaseURL + "ris/physappo/details?00100020=" + EncodeURLElement(RowText(*row, "dcm100020"));
}

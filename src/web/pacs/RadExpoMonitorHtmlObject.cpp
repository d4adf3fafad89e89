/*
 * Lists radiation dose rows as an HTML page or as a CSV download. Both commands take the same
 * path: the date text becomes a filter of day counts, the filter becomes a SQL statement, rows
 * outside the session's access rules are dropped and patient names are formatted. Only then do
 * they part, into a table or into CSV lines. The page's download link carries the date and patient
 * parameters along, so the download repeats the same selection with a query of its own. A date
 * text that does not convert runs no query in either command.
 */
#include "web/pacs/RadExpoMonitorHtmlObject.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>

#include "archive/DicomDBQuery.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"

namespace {

constexpr int kUnlimited = 2147483647;
// UIDs per access query: the archive refuses longer statements.
constexpr std::size_t kAccessChunk = 1000;

// Takes a day count and not text, so nothing typed by the user is copied into the SQL literal.
std::string TimestampBound(double value) {
  return "cast('" + platform::DayCountTimestampText(value) + "' as timestamp)";
}

// A CSV field: quoted when it starts or ends with a blank or a tab or holds
// the separator, the quote or a line break; quotes doubled inside.
std::string CsvField(const std::string& value) {
  // For example, a"b;c is written as "a""b;c", while plain text without these characters stays as
  // it is.
  const bool quote =
      !value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                         value.back() == '\t' || value.find_first_of(";\"\r\n") != std::string::npos);
  if (!quote) return value;
  std::string text = "\"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      text += "\"\"";
    } else if (c == '\r' || c == '\n') {
      // Any line break inside a value is written as CR LF.
      text += "\r\n";
      // The LF of a CR LF pair is skipped here, so the pair gives one line break and not two.
      if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
    } else {
      text += c;
    }
  }
  return text + "\"";
}

// A column that is missing or not set reads as empty, so callers need no null test.
std::string ItemText(const TBaseDataset& row, const char* name) {
  TRepDataItem* item = row.FindItem(name);
  return item && item->IsSet() ? item->GetAsString() : std::string();
}

}  // namespace

TExposureDateFilter ParseExposureDateFilter(const std::string& text, const TFormatSettings& format) {
  TExposureDateFilter filter;
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  // An empty or all-blank text is valid: the default filter has Ok true and From -1, which later
  // means no date condition.
  if (compact.empty()) return filter;
  // Relative periods ("7D", "-2W") would come back as day counts, not dates.
  const char separator = format.DateSeparator == '-' ? '/' : '-';
  std::size_t start = 0;
  // Checks each end of a range on its own. With "-" as separator, "01.02.2024-7D" splits into
  // "01.02.2024" and "7D", and the D rejects the whole text. In "-2W" the empty first piece is
  // passed over and "2W" is rejected. The loop ends because the last piece sets start to one past
  // the size.
  while (start <= compact.size()) {
    std::size_t end = compact.find(separator, start);
    if (end == std::string::npos) end = compact.size();
    if (end > start && std::string_view("DdWwMmYy").find(compact[end - 1]) != std::string_view::npos) {
      filter.Ok = false;
      return filter;
    }
    start = end + 1;
  }
  const TParsedRange range = ParseDateRangeText(compact, format);
  if (!range.Ok) {
    filter.Ok = false;
    return filter;
  }
  filter.Mode = range.Kind;
  // Any time of day is cut off, so bounds fall on midnight. To is set for a from-to range alone;
  // BuildExposureQuery does not read it in the other modes.
  filter.From = std::floor(range.Lower);
  filter.To = range.Kind == 3 ? std::floor(range.Upper) : -1;
  return filter;
}

// Builds the statement without running it. The row limit starts at 500 and is replaced as filters
// are added, so the order of the two filter blocks matters.
TExposureQuery BuildExposureQuery(const std::string& serverPatID, double fromDate, double toDate, int mode) {
  int maxRows = 500;
  // The left joins keep dose rows whose study or patient record is missing. Any date or patient
  // condition drops them again, because a comparison with NULL is not true.
  std::string sql =
      "SELECT re.LASTUPDATE, p.DCM100010, re.DCM181030,   (cast(st.DCM080020 as DATE) + cast(st.DCM080030 as "
      "time)) as studydate,   re.DOSEPRODUCT, re.DCM20000D FROM RADIATIONEXPOSURE re left join Study st on "
      "(st.DCM20000D = re.DCM20000D) left join PATIENTS p on (p.id = st.SERVERPATID)";
  std::vector<std::string> conditions;
  std::vector<std::string> params;
  // -1 stands for no date; mode and toDate are then ignored.
  if (fromDate != -1) {
    maxRows = 10000;
    const std::string from = TimestampBound(fromDate);
    switch (mode) {
      // One day is a half-open range: a From of 45000 selects from 45000 up to, but not including,
      // 45001.
      case 0:
        maxRows = kUnlimited;
        conditions.push_back("(st.DCM080020>=" + from + ") and (st.DCM080020<" +
                             TimestampBound(fromDate + 1) + ")");
        break;
      case 1:
        conditions.push_back("(st.DCM080020>=" + from + ")");
        break;
      // In this mode From holds the upper end of the range, not the lower.
      case 2:
        conditions.push_back("(st.DCM080020<=" + from + ")");
        break;
      // The last day is included, as the bound is the start of the day after it.
      case 3:
        conditions.push_back("(st.DCM080020>=" + from + ") and (st.DCM080020<" + TimestampBound(toDate + 1) +
                             ")");
        break;
      default:
        break;
    }
  }
  // Comes after the date block and overwrites its limit: a single day combined with a patient is
  // held to 10000 rows, not unlimited.
  if (!serverPatID.empty()) {
    maxRows = 10000;
    conditions.push_back("(st.SERVERPATID = :0)");
    // The "0" before the equals sign is the number of the placeholder :0 in the condition; the two
    // must stay the same.
    params.push_back("0=" + serverPatID);
  }
  if (!conditions.empty()) {
    sql += " where ";
    for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " and " : "") + conditions[i];
  }
  // The newest studies come first, so a row limit cuts off the oldest ones.
  sql += " order by st.dcm080020 desc, st.dcm080030 DESC";
  return TExposureQuery{sql, params, maxRows};
}

std::unique_ptr<TBaseDataList> QueryExposures(TDBInterface& db, const std::string& serverPatID,
                                              double fromDate, double toDate, int mode) {
  const TExposureQuery query = BuildExposureQuery(serverPatID, fromDate, toDate, mode);
  return db.OpenSQLParamList(query.SQL, &query.Params, query.MaxRows);
}

// An empty list still gives the header line. Each row has four fields, with missing values left
// empty, so the columns stay aligned.
std::string ExposuresToCsv(const TBaseDataList& rows) {
  std::string csv =
      "Study Date;Patient's Name;" + DataDictionary().GetName(tags::ProtocolName) + ";Dose Product\r\n";
  for (int i = 0; i < rows.GetCount(); ++i) {
    const TBaseDataset& row = rows.GetItem(i);
    std::string date;
    if (TRepDataItem* item = row.FindItem("studydate"); item && item->IsSet())
      date = platform::DayCountTimestampText(item->GetAsDateTime());
    std::string dose;
    if (TRepDataItem* item = row.FindItem("doseproduct"); item && item->IsSet())
      dose = TFloatDataElement::FormatGeneral(item->GetAsDouble(), 15);
    // Texts are cut to 256 bytes before CsvField quotes them; cutting afterwards could remove the
    // closing quote.
    csv += CsvField(date) + ";" + CsvField(ItemText(row, "dcm100010").substr(0, 256)) + ";" +
           CsvField(ItemText(row, "dcm181030").substr(0, 256)) + ";" + CsvField(dose) + "\r\n";
  }
  return csv;
}

// ---------------------------------------------------------------------------

TRadExpoMonitorHtmlObject::TRadExpoMonitorHtmlObject(TDynamicHtmlObject* parent) : TWebPage(parent) {
  // RenderBeforeChildren and the download link in ShowPage spell out "rem" themselves, so a new
  // name has to be changed there too.
  Name = "rem";
  TextLanguage = kSessionLanguage;
}

// A request without parameters reads as empty texts, which select without a date or patient
// filter.
std::string TRadExpoMonitorHtmlObject::Param(const std::string& name) const {
  return Request().Params ? Request().Params->Value(name) : std::string();
}

const TPageCommands* TRadExpoMonitorHtmlObject::CommandTable() const {
  // Rows and table are static, so the returned pointer stays valid after the call.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&TRadExpoMonitorHtmlObject::ShowPage>, ""},
      {kAnyMethod, "download", "", RunMember<&TRadExpoMonitorHtmlObject::Download>, ""},
  };
  static constexpr TPageCommands kTable{"", kRows, ""};
  return &kTable;
}

void TRadExpoMonitorHtmlObject::RenderBeforeChildren() {
  AddSubMenuItem(T("REM"), T("Radiation Exposure Monitoring"),
                 Request().BaseURL + (Parent ? Parent->Name : "") + "/rem", TargetObject == this, {});
}

// Works in three passes: collect the distinct study UIDs, ask the archive which of them the access
// rules admit, then remove the rows that were not confirmed. A row without a study UID is not
// asked about and is removed as well.
void TRadExpoMonitorHtmlObject::ApplyAccessRules(TBaseDataList& rows) {
  if (Session == nullptr || Session->HasRight("pacs_fullread") || rows.GetCount() == 0) return;
  std::vector<std::string> uids;
  {
    std::unordered_set<std::string> seen;
    for (int i = 0; i < rows.GetCount(); ++i) {
      const std::string uid = ItemText(rows.GetItem(i), "dcm20000d");
      if (!uid.empty() && seen.insert(uid).second) uids.push_back(uid);
    }
  }
  std::unordered_set<std::string> visible;
  // 2500 distinct UIDs take three queries, of 1000, 1000 and 500. Each query's row limit equals
  // the chunk size, which leaves room for one result per study asked for.
  for (std::size_t start = 0; start < uids.size(); start += kAccessChunk) {
    TDicomDataset keys;
    TDataElement* element = keys.AddNewElement(tags::StudyInstanceUID);
    for (std::size_t i = start; i < std::min(uids.size(), start + kAccessChunk); ++i)
      element->AddString(uids[i]);
    TDicomDBQuery query;
    std::unique_ptr<TDatasetList> found = query.FindDicom(
        *Request().DB, keys, qrlStudy, "", Session->PacsAccessRules, false, static_cast<int>(kAccessChunk));
    // A null result counts as no match, so the studies of that chunk stay hidden.
    for (int i = 0; found && i < found->GetCount(); ++i)
      if (TDataElement* uid = found->GetItem(i).FindElement(tags::StudyInstanceUID);
          uid && uid->GetValueCount() > 0)
        visible.insert(uid->GetString(0));
  }
  // The rows are collected first and removed afterwards; removing inside the index loop would
  // shift the following rows and skip some.
  std::vector<TBaseDataset*> hidden;
  for (int i = 0; i < rows.GetCount(); ++i) {
    TBaseDataset& row = rows.GetItem(i);
    if (!visible.count(ItemText(row, "dcm20000d"))) hidden.push_back(&row);
  }
  for (TBaseDataset* row : hidden) rows.Remove(row);
}

// The shared source of the page and the download; a change here reaches both. Request().DB must be
// set.
std::unique_ptr<TBaseDataList> TRadExpoMonitorHtmlObject::GetRows(const TExposureDateFilter& filter,
                                                                  const std::string& serverPatID) {
  std::unique_ptr<TBaseDataList> rows =
      QueryExposures(*Request().DB, serverPatID, filter.From, filter.To, filter.Mode);
  ApplyAccessRules(*rows);
  const std::string pattern = Session ? Session->Settings.GetValue("global.personname") : std::string();
  for (int i = 0; i < rows->GetCount(); ++i) {
    TRepDataItem* name = rows->GetItem(i).FindItem("dcm100010");
    // The formatted name is written back into the row, so the table and the CSV show the same text
    // without formatting it again.
    if (name && name->IsSet()) name->SetAsString(FormatPersonName(name->GetAsString(), pattern));
  }
  return rows;
}

void TRadExpoMonitorHtmlObject::ShowPage() {
  const std::string date = Param("date");
  const std::string serverPatID = Param("SERVERPATID");
  const TFormatSettings format = Session ? Session->FormatSettings : TFormatSettings();
  const TExposureDateFilter filter = ParseExposureDateFilter(date, format);
  const std::string error = filter.Ok ? std::string() : T("Unable to convert date");

  std::string html = "<h2>" + T("Radiation Exposure Monitoring") + "</h2>";
  // The filter values go back into the link encoded, never as received.
  const std::string link = Request().BaseURL + "pacs/rem/download?date=" + EncodeURLElement(date) +
                           "&SERVERPATID=" + EncodeURLElement(serverPatID);
  html +=
      "  <div class=\"d-flex flex-row-reverse text-right\">\r\n    <div class=\"col-3\" >\r\n    <a href=\"" +
      EscapeHtml(link) + "\">" + T("Download") + "</a>\r\n    </div>\r\n</div>\r\n";

  // The date goes back into the field as it was entered, so a text that failed to convert can be
  // corrected next to the error message.
  TMultiColumnsHtmlForm form;
  form.SetAction("");
  form.SetColumnCount(1);
  form.SetSubmitCaption(T("Search"));
  form.SetErrorMessage(EscapeHtml(error));
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Date"), "date", "", date));
  form.GetHtml(html);

  // With a failed conversion the page still shows the form and the error, but no table.
  if (filter.Ok) {
    std::unique_ptr<TBaseDataList> rows = GetRows(filter, serverPatID);
    THtmlDBTable table(*rows);
    table.SetFormatSettings(format);
    table.SetCssClass("managetable");
    table.SetLanguage(Session ? Session->Language : Language);
    table.AddColumn("Date", "studydate", false, true, "");
    table.AddColumn("Patient's Name", "dcm100010", false, true, "");
    table.AddColumn(DataDictionary().GetName(tags::ProtocolName), "DCM181030", false, true, "");
    table.AddColumn("Dose Product", "DOSEPRODUCT", false, true, "");
    table.GetHtml(html);
  }
  // The content is added before RenderPage builds the page text from it; the answer is filled
  // last.
  AddContent(html);
  std::string page;
  RenderPage(page);
  Answer().Text = page;
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
}

void TRadExpoMonitorHtmlObject::Download() {
  const TFormatSettings format = Session ? Session->FormatSettings : TFormatSettings();
  // Parsed with the same session format as on the page, so the link's date text means the same
  // days here.
  const TExposureDateFilter filter = ParseExposureDateFilter(Param("date"), format);
  std::string csv;
  if (filter.Ok) {
    std::unique_ptr<TBaseDataList> rows = GetRows(filter, Param("SERVERPATID"));
    csv = ExposuresToCsv(*rows);
  } else {
    // A filter that does not convert lists nothing, as on the page.
    TBaseDataList none;
    csv = ExposuresToCsv(none);
  }
  Answer().SetStream(std::make_shared<TMemoryStream>(csv));
  Answer().Kind = 1;
  Answer().ContentType = "application/text";
  if (Answer().Header) {
    // Cleared first, so that no parameter set earlier remains beside the file name.
    Answer().Header->ContentDisposition.Clear();
    Answer().Header->ContentDisposition.SetDispositionType(cdtInline);
    Answer().Header->ContentDisposition.Params.push_back(
        "filename=\"REM_" + FormatDateTimeBySettings("c", platform::NowLocalDayCount(), format) + ".csv\"");
  }
}

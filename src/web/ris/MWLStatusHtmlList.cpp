/*
 * Works out how far scheduled procedure steps have got and renders them as an HTML box. The free
 * functions search the performed step reports by step ID, study UID or accession number and reduce
 * the answers to one status. The list class takes another way: a single joined statement brings
 * the status text with each step, and the rows are sorted, cut to a window and written out in
 * memory. Both ways turn status texts into values with MPPSStatusFromText. The setters only store
 * what GetProcedureStepListHtml reads, so they must be called before it.
 */
#include "web/ris/MWLStatusHtmlList.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "archive/DicomDBFind.h"
#include "db/DBInterface.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/ValueConversion.h"

namespace {

constexpr std::string_view kLogTag = "[MWLStatusHtmlList] ";
constexpr const char* kLineBreak = "\r\n";

struct TStatusIcon {
  const char* file;
  const char* title;
};

// By TMPPSStatus value.
constexpr TStatusIcon kStatusIcons[] = {
    {"roundred.png", "Not started"},
    {"roundyellow.png", "In progress"},
    {"roundblack.png", "Discontinued"},
    {"roundgreen.png", "Completed"},
};

// The statement's columns, in its order.
enum TColumn {
  // These values are the positions passed to GetItem and count from 0. A column added to
  // kSelectSteps in any place but the end shifts all that follow, so the two lists must be changed
  // together.
  colStatus,
  colPatientName,
  colPatientID,
  colStudyUID,
  colModality,
  colStationAE,
  colStartDate,
  colStartTime,
  colDescription,
  colStepID,
  colProcedureID,
};

// The left join keeps steps nobody has reported on; their status column is null and they end up as
// not started. A report belongs to a step by the step ID, or by study UID, station and start date
// together. A step that matches two reports comes back as two rows, and both are listed and
// counted.
constexpr const char* kSelectSteps =
    "SELECT m.DCM400252, p.dcm100010, p.id, rp.dcm20000D, sps.dcm400100_080060, sps.dcm400100_400001, "
    "sps.dcm400100_400002, sps.dcm400100_400003, sps.dcm400100_400007, sps.dcm400100_400009, rp.dcm401001 "
    "FROM SCHEPROCSTEP sps inner join REQUESPROCED rp on (rp.dcm401001 = sps.dcm401001) inner join "
    "IMAGSERVREQU isr on (isr.dcm080050 = rp.dcm080050) inner join PATIENTS p on (p.id = isr.SERVERPATID) "
    "left join MPPS m on (sps.DCM400100_400009 = m.DCM400270_400009) or ( (rp.DCM20000D = "
    "m.DCM400270_20000D) "
    "and (sps.DCM400100_400001 = m.dcm400241) and (m.dcm400244 = sps.dcm400100_400002)) ";

// An element without values has no position 0 to overwrite, so the value is added there. Further
// values of the element stay as they are.
void SetFirstValue(TDataElement& element, const std::string& value) {
  if (element.GetValueCount() == 0) {
    element.AddString(value);
  } else {
    element.SetString(0, value);
  }
}

// The statuses of every answer that carries one.
std::vector<TMPPSStatus> FindStatuses(TMPPSStatusDataset& keys, TDBInterface& db) {
  TDicomDBMPPSFind finder(db);
  std::unique_ptr<TDatasetList> found = finder.FindDicom(keys);
  std::vector<TMPPSStatus> statuses;
  for (int i = 0; i < found->GetCount(); ++i) {
    TDataElement* status = found->GetItem(i).FindElement(tags::PerformedProcedureStepStatus);
    // An answer without a status value adds nothing to the list, so the result can be shorter than
    // the number of answers, or empty.
    if (status != nullptr && status->GetValueCount() > 0)
      statuses.push_back(MPPSStatusFromText(status->GetString(0)));
  }
  return statuses;
}

// Gives the year-month-day form the cast in the statement reads. The time of day is dropped by
// rounding down: day 0 and 0.75 both give "1899-12-30".
std::string DateText(double day) {
  int year = 0;
  int month = 0;
  int dayOfMonth = 0;
  platform::DaysToCivil(static_cast<std::int64_t>(std::floor(day)), year, month, dayOfMonth);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, dayOfMonth);
  return text;
}

std::string Translated(const std::string& text, const std::string& language) {
  return TranslateIfLoaded(text, language);
}

// Escaped here, once, so the captions can be put into the box as they are.
std::string DictionaryCaption(std::uint32_t tag, const std::string& language) {
  return EscapeHtml(Translated(DataDictionary().GetName(tag), language));
}

}  // namespace

// The text must match as a whole apart from its case. Surrounding blanks are not removed here, so
// "COMPLETED " with a trailing blank counts as not started.
TMPPSStatus MPPSStatusFromText(std::string_view text) {
  const std::string upper = platform::UpperAscii(text);
  if (upper == "COMPLETED") return mppsCompleted;
  if (upper == "IN PROGRESS") return mppsInProgress;
  if (upper == "DISCONTINUED") return mppsDiscontinued;
  return mppsNotStarted;
}

TMPPSStatus GetMPPSStatusBySPSID(const std::string& spsID, TDBInterface& db) {
  if (spsID.empty()) return mppsNotStarted;
  TMPPSStatusDataset keys;
  // The path names the step ID inside the sequence 00400270, not an element at the top level of
  // the dataset.
  TDataElement* stepID = FindElementByTagPath(keys, "00400270_00400009");
  if (stepID == nullptr) return mppsNotStarted;
  SetFirstValue(*stepID, spsID);
  TDicomDBMPPSFind finder(db);
  std::unique_ptr<TDatasetList> found = finder.FindDicom(keys);
  // Only a step with exactly one report counts as reported.
  if (found->GetCount() != 1) return mppsNotStarted;
  TDataElement* status = found->GetItem(0).FindElement(tags::PerformedProcedureStepStatus);
  if (status == nullptr || status->GetValueCount() == 0) return mppsNotStarted;
  return MPPSStatusFromText(status->GetString(0));
}

TMPPSStatus GetMPPSStatusByStudyUID(const std::string& studyUID, TDBInterface& db) {
  TMPPSStatusDataset keys;
  TDataElement* study = FindElementByTagPath(keys, "00400270_0020000D");
  // An empty key in a DICOM query matches every entry, so an empty UID must return before the
  // search or it would pick up the reports of other studies.
  if (studyUID.empty() || study == nullptr) return mppsNotStarted;
  SetFirstValue(*study, studyUID);
  TMPPSStatus result = mppsNotStarted;
  // Taking the maximum relies on the order of the enum values, which also index kStatusIcons: not
  // started, in progress, discontinued, completed. A study with one discontinued and one completed
  // report is therefore completed.
  for (TMPPSStatus status : FindStatuses(keys, db)) result = std::max(result, status);
  return result;
}

// Works in two stages: the accession number gives the requested procedures, then each study UID
// among them is searched for reports. That costs one further search per procedure with a UID.
TMPPSStatus GetMPPSStatusByAccessionNumber(const std::string& accessionNumber, TDBInterface& db) {
  TDicomDBReqProcedureFind finder(db);
  std::unique_ptr<TDicomDataset> keys = finder.GetQueryTemplate();
  TDataElement* accession = FindOrAdd(*keys, tags::AccessionNumber);
  if (accession == nullptr) return mppsNotStarted;
  SetFirstValue(*accession, accessionNumber);
  std::unique_ptr<TDatasetList> procedures = finder.FindDicom(*keys);
  TMPPSStatus result = mppsNotStarted;
  for (int i = 0; i < procedures->GetCount(); ++i) {
    const std::string study = FirstValue(procedures->GetItem(i), tags::StudyInstanceUID);
    if (!study.empty()) result = std::max(result, GetMPPSStatusByStudyUID(study, db));
  }
  return result;
}

// ------------------------------------------------------ TMWLStatusHtmlList

TMWLStatusHtmlList::TMWLStatusHtmlList() : Today(std::floor(platform::NowLocalDayCount())) {}

// The stored day starts at 0, so setting day 0 first leaves the filter off. The comparison has to
// come before the assignment, and nothing here turns the filter off again: setting the same day
// twice keeps it on.
void TMWLStatusHtmlList::SetFromDate(double value) {
  const double day = std::floor(value);
  if (day != fromDate_) useDateFilter_ = true;
  fromDate_ = day;
}

// Setting the same session again does nothing, so a language changed in it since is not picked up.
// Null drops the session but keeps the language and formats taken from the one before.
void TMWLStatusHtmlList::SetSession(TSessionInfo* session) {
  if (session == session_) return;
  session_ = session;
  if (session == nullptr) return;
  language_ = session->Language;
  // Other requests of the party may change the record meanwhile.
  formatSettings_ = GlobalSessionCache().GetFormatSettings(*session);
}

// Both outputs are plain text, not HTML; GetProcedureStepListHtml escapes them when it writes the
// image.
void TMWLStatusHtmlList::GetStatusIcon(int status, std::string& title, std::string& iconPath) const {
  if (status < 0 || status >= static_cast<int>(std::size(kStatusIcons))) return;
  const TStatusIcon& icon = kStatusIcons[status];
  title = Translated(icon.title, language_);
  iconPath = (session_ != nullptr ? session_->Layout : std::string()) + icon.file;
}

std::string TMWLStatusHtmlList::GetProcedureStepListHtml(TDBInterface& db, int limit) const {
  // 1. The statement: the patient bound as a parameter, the days as text.
  std::string condition;
  // The position in this list is the number in the statement's placeholder: the patient ID is
  // entry 0 and stands for ":0".
  std::vector<std::string> params;
  if (!patientID_.empty()) {
    condition = "(p.id = :0)";
    params.push_back(patientID_);
  }
  if (useDateFilter_) {
    if (!condition.empty()) condition += " and ";
    // Both days are compared at midnight and both ends count. A comparison with null is not true
    // in SQL, so steps without a start date drop out as soon as the filter is on. DateText yields
    // only digits and hyphens, so its result can stand between the quotes.
    condition += "sps.dcm400100_400002 <= cast('" + DateText(Today) + "' as timestamp) and " +
                 "sps.dcm400100_400002 >= cast('" + DateText(fromDate_) + "' as timestamp) ";
  }
  std::string sql = kSelectSteps;
  if (!condition.empty()) sql += " where " + condition;
  // The order matters although the rows are sorted again below: when more than kMaxRows rows
  // match, it decides that the latest ones are read.
  sql += " order by sps.DCM400100_400002 desc, sps.DCM400100_400003 desc";
  TBufferedEventLog& log = GlobalLog();
  if (log.LogsDebug()) log.Debug(std::string(kLogTag) + "sql: " + sql);
  std::unique_ptr<TBaseDataList> rows = db.OpenSQLParamList(sql, &params, kMaxRows);

  // 2. Latest first by start date plus start time.
  struct TRow {
    // Points into the list held by `rows`, so that list must outlive `sorted`. Sorting then moves
    // these small records, not the datasets.
    const TBaseDataset* row;
    double start;
    double day;
    bool dated;
  };
  std::vector<TRow> sorted;
  sorted.reserve(static_cast<std::size_t>(rows->GetCount()));
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    const double date = row.GetItem(colStartDate).GetAsDateTime();
    const double time = row.GetItem(colStartTime).GetAsDateTime();
    // Only the fraction of the time column is added, since it may carry a day of its own: date
    // 45000 with time 1.75 gives 45000.75. The plain day is kept beside it for the window.
    sorted.push_back(
        {&row, date + (time - std::floor(time)), std::floor(date), row.GetItem(colStartDate).IsSet()});
  }
  // Rows with the same start may come out in any order, as std::sort does not keep the order of
  // equal elements.
  std::sort(sorted.begin(), sorted.end(), [](const TRow& a, const TRow& b) { return a.start > b.start; });

  // 3. The window: with a limit, the oldest rows up to the limit while
  // the rows of today and later fit into it, else today's and the older.
  const auto total = static_cast<int>(sorted.size());
  int first = 0;
  if (limit != kNoLimit) {
    int todayOrLater = 0;
    int firstBefore = -1;
    int lastAfter = -1;
    // As the rows run from latest to oldest, firstBefore ends up as the first row older than today
    // and lastAfter as the last row later than today; -1 means there is none.
    for (int i = 0; i < total; ++i) {
      const double day = sorted[static_cast<std::size_t>(i)].day;
      if (day >= Today) ++todayOrLater;
      if (day < Today && firstBefore < 0) firstBefore = i;
      if (day > Today) lastAfter = i;
    }
    if ((firstBefore < 0 && lastAfter < 0) || todayOrLater <= limit) {
      // The window always runs to the last row, so only its beginning is chosen. With 30 rows,
      // limit 10 and 4 rows of today or later, first is 20. A limit above the total gives 0, and a
      // negative one counts as 0 and leaves the box without rows.
      first = std::max(total - std::max(limit, 0), 0);
    } else {
      // With limit 3 and 2 later rows, 4 of today and 10 older ones, 6 rows are of today or later,
      // so this branch applies: lastAfter is 1 and the box starts at row 2, the first of today.
      // The limit itself does not shorten the list here.
      first = lastAfter + 1;
    }
  }

  // 4. The box.
  const std::string personNameFormat =
      session_ != nullptr ? session_->Settings.GetValue("global.personname") : std::string();
  const std::string patientCaption = DictionaryCaption(0x00100010, language_);
  const std::string stationCaption = DictionaryCaption(0x00400001, language_);
  const std::string modalityCaption = DictionaryCaption(0x00080060, language_);
  const std::string descriptionCaption = EscapeHtml(Translated("Description", language_));

  std::string html;
  html += std::string("<div class=\"containeritem\">") + kLineBreak;
  html += " <div class=\"header\"><h3>" + Translated("Procedure Steps", language_) + "</h3>" + kLineBreak;
  // Counts every row read, not just those inside the window, so the number can be larger than the
  // entries below it.
  html += " " + Translated("Total", language_) + ": " + std::to_string(total) + "</div>" + kLineBreak;
  html += std::string(" <div class=\"containeritemcontent\">") + kLineBreak;
  for (int i = first; i < total; ++i) {
    const TBaseDataset& row = *sorted[static_cast<std::size_t>(i)].row;
    auto column = [&](TColumn c) { return row.GetItem(c).GetAsString(); };
    const TMPPSStatus status = MPPSStatusFromText(column(colStatus));
    std::string title;
    std::string iconPath;
    GetStatusIcon(status, title, iconPath);

    const std::string stepPatientID = column(colPatientID);
    const std::string procedureID = column(colProcedureID);
    // Stored identifiers may hold any character; encoded they cannot end
    // the attribute or add parameters.
    std::string link = baseURL_ +
                       (status == mppsNotStarted ? "ris/schproste/edit?" : "ris/schproste/dataset?") +
                       "00400100_00400009=" + EncodeURLElement(column(colStepID));
    // The link is built as attribute text, hence "&amp;" between the parameters, while the values
    // are percent-encoded one by one. Empty values leave their parameter out entirely.
    if (!procedureID.empty()) link += "&amp;dcm401001=" + EncodeURLElement(procedureID);
    if (!stepPatientID.empty()) link += "&amp;SERVERPATID=" + EncodeURLElement(stepPatientID);
    if (!backURL_.empty()) link += "&amp;backurl=" + EncodeURLElement(backURL_);

    // A step without a start date (an order that named no time) links by
    // the word, as the other RIS lists do, not by day 0.
    const TRow& entry = sorted[static_cast<std::size_t>(i)];
    const std::string startText = !entry.dated ? EscapeHtml(Translated("Date", language_))
                                  : showDate_  ? DateTimeToStrBySettings(entry.start, formatSettings_)
                                               : TimeToStrBySettings(entry.start, formatSettings_);

    html += std::string("  <div class=\"contentitem\">") + kLineBreak;
    html += "   <img src=\"/file?name=web/" + EscapeHtml(iconPath) + "\" alt=\"status\" title=\"" +
            EscapeHtml(title) + "\" />" + kLineBreak;
    html += "   <strong><a href=\"" + link + "\">" + startText + "</a></strong>" + kLineBreak;
    // The name and its link appear only when the steps of all patients are listed; with a patient
    // ID set every row belongs to the same patient.
    if (patientID_.empty()) {
      std::string name;
      try {
        name = FormatPersonName(column(colPatientName), personNameFormat);
      } catch (const std::exception&) {
        // A broken name pattern in the settings must not hide the list.
        name = FormatPersonName(column(colPatientName), "");
      }
      html += "   " + patientCaption + ": <strong><a href=\"" + baseURL_ +
              "ris/rispat/details?SERVERPATID=" + EncodeURLElement(stepPatientID) + "\">" + EscapeHtml(name) +
              "</a></strong>" + kLineBreak;
    }
    html += "   " + stationCaption + ": <strong>" + EscapeHtml(column(colStationAE)) + "</strong>, " +
            modalityCaption + ": <strong>" + EscapeHtml(column(colModality)) + "</strong>, " +
            descriptionCaption + ": <strong>" + EscapeHtml(column(colDescription)) + "</strong>." +
            kLineBreak;
    html += std::string("  </div>") + kLineBreak;
  }
  html += std::string(" </div>") + kLineBreak;
  html += std::string("</div>") + kLineBreak;
  return html;
}

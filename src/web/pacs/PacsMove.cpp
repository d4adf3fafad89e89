// Moving a study or a series to another patient: every instance is stored
// anew under the destination (new series and SOP instance UIDs, the
// destination's patient attributes) through the storing path, and the
// source series is deleted only once all of its instances were stored.
#include <cmath>
#include <exception>

#include "archive/DatasetDBMap.h"
#include "archive/PatientHandOut.h"
#include "archive/SaveDicomData.h"
#include "archive/SeriesChange.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "host/Config.h"
#include "host/HugeStream.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "store/StorageControler.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/pacs/PacsLinks.h"

namespace {

constexpr const char* kLogTag = "[PacsHtmlObject] ";

// Only the first "%d" is replaced, so "%d patient(s) found" with 3 gives "3 patient(s) found". A
// translation without the placeholder comes back unchanged.
std::string FormatNumber(std::string text, long long number) {
  const std::size_t at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(number));
  return text;
}

// A link parameter value: percent-encoded, then escaped for the attribute.
std::string Enc(const std::string& value) { return EscapeHtml(EncodeURLElement(value)); }

// DICOM pads text values to an even length. Ids and UIDs are therefore trimmed before they are
// tested for emptiness or put into a link.
std::string Trimmed(const TDicomDataset& dataset, std::uint32_t tag) {
  return std::string(platform::Trim(FirstValue(dataset, tag)));
}

// Takes the getter as a member pointer so that the store options share one catch: when the
// settings cannot be reached, the option counts as off.
bool GetBoolSetting(bool (TSettings::*get)() const) {
  try {
    return (Settings().*get)();
  } catch (const std::exception&) {
    return false;  // no configuration loaded (tools, tests): the defaults
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Move page

void TPacsHtmlObject::SearchMoveDestination() {
  // Lets the user pick the patient, or for a single series also the study, that receives the
  // objects. The source is looked up first because its patient's name heads the page. When nothing
  // is found, html stays empty and the page is rendered without a form.
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  AddHeadHtml(GetResultTreeScript(false));
  // Declared outside the try block so that the handler can still send what was built before the
  // exception, below the error text.
  std::string html;
  try {
    // When both parameters are given the study wins, here as well as in AskMove and RealMove.
    const std::string study = Param("studuid");
    const std::string series = Param("seruid");
    std::unique_ptr<TDatasetList> selected;
    if (!study.empty())
      selected = SelectSeriesByKey(tags::StudyInstanceUID, study);
    else if (!series.empty())
      selected = SelectSeriesByKey(tags::SeriesInstanceUID, series);
    if (selected && selected->GetCount() > 0) {
      // The display text is already escaped for HTML, so only the fallback is escaped here.
      std::string name = ElementDisplayText(selected->GetItem(0).FindElement(tags::PatientName), 0);
      if (name.empty()) name = EscapeHtml(T("Unknown"));
      html += platform::FormatPercentS(
          T("<h2>Move DICOM study or series for Patient %s to other patient.</h2>"), {name});
      LoadSearchFields("pacs");
      // SearchFields itself is replaced, so the loop below and the search form both work on the
      // kept fields, in their configured order.
      std::vector<std::string> fields;
      for (const std::string& key : SearchFields)
        if (RISPatientTemplate().FindElement(TagTextToTag(key))) fields.push_back(key);
      SearchFields = fields;
      // The form posts a person name as five inputs and an age as number and unit; each is joined
      // to one value here. An age with .num "45" and .ran "Y" gives "45Y", while a unit without a
      // number gives no condition. Empty values are left out and so do not narrow the search.
      for (const std::string& key : SearchFields) {
        const TValueRep vr = DataDictionary().GetValueRep(TagTextToTag(key));
        std::string value;
        if (vr == VR_PN)
          value = BuildPersonName(Param(key + ".fn:1"), Param(key + ".gn:1"), Param(key + ".mn:1"),
                                  Param(key + ".pr:1"), Param(key + ".su:1"));
        else if (vr == VR_AS)
          value = Param(key + ".num").empty() ? std::string() : Param(key + ".num") + Param(key + ".ran");
        else
          value = Param(key);
        if (!value.empty()) QueryValues.push_back(key + "=" + value);
      }
      // The search form posts back to this same page. Without these hidden values the next request
      // would no longer know what is to be moved.
      const std::vector<std::string> hidden{"studuid=" + study, "seruid=" + series};
      if (SearchFields.empty() && Param("queryshortcut").empty()) {
        // Only patient attributes find a destination, and none of the
        // query page's fields is one (the default ones are not): nothing
        // could be found.
        AddContent(html + GetNoSearchFieldsHtml("pacsquery"));
        RenderPage(Answer().Text);
        return;
      }
      html += GetSearchForm(Request().BaseURL + "pacs/searchmovedestination", "", &hidden);
      std::string error;
      // A whole study needs only a patient as its destination, while a series may also go into an
      // existing study. The flag tells the query which of the two cases this is.
      std::unique_ptr<TDatasetList> list = GetPatientStudyQueryList(!study.empty(), error);
      int count = 0;
      std::string destinations;
      if (list) destinations = GetMoveDestinationList(*list, count);
      // The number stands above the list but is known only once the list is built, so the list is
      // made first and appended afterwards.
      html += "<div class=\"searchstatus\">" + FormatNumber(T("%d patient(s) found"), count) + "</div>\r\n";
      html += destinations;
    }
    AddContent(html);
    RenderPage(Answer().Text);
  } catch (const std::exception& e) {
    Answer().Text = EscapeHtml(e.what()) + "\r\n" + html;
  }
}

// Makes one block for each patient found and counts them in patientCount. The four tag lists have
// to be loaded before the loop, since the patient and study blocks take their header and detail
// fields from them.
std::string TPacsHtmlObject::GetMoveDestinationList(TDatasetList& list, int& patientCount) {
  // Studies are offered as destinations only when a single series is moved.
  const bool withStudies = Param("studuid").empty();
  LoadTagList(ResultPatientHeader, "resultpatientheader");
  LoadTagList(ResultPatientDetails, "resultpatientdetails");
  LoadTagList(ResultStudyHeader, "resultstudyheader");
  LoadTagList(ResultStudyDetails, "resultstudydetails");
  std::string html = "<div class=\"searchresults\">\r\n";
  patientCount = 0;
  for (TPatientGroup& patient : ExtractPatientGroups(list)) {
    ++patientCount;
    html += "<div class=\"detaillistblock\">\r\n";
    // The heading must come before the studies: GetMoveDestinationStudiesHtml takes the rows out
    // of patient.Results, and the first row read here would then be gone.
    html += GetMoveDestinationPatientHtml(patient.Results->GetItem(0), patient.Modalities);
    if (withStudies) {
      html += "<div class=\"togglesymbol\" title=\"" + T("Expand or collapse studies and series") +
              "\"></div>\r\n";
      html += "<div class=\"studies\">\r\n" + GetMoveDestinationStudiesHtml(*patient.Results) + "</div>\r\n";
    }
    html += "</div>\r\n";
  }
  html += "</div>\r\n";
  return html;
}

std::string TPacsHtmlObject::GetMoveDestinationPatientHtml(TDicomDataset& dataset,
                                                           const std::vector<std::string>& modalities) {
  std::string name = ElementDisplayText(dataset.FindElement(tags::PatientName), 0);
  if (name.empty()) name = EscapeHtml(T("Unknown"));
  const std::string header = GetResultHeader(dataset, ResultPatientHeader, true, false);
  std::string description;
  // The separator after the modalities depends on what follows. CT and MR without header fields
  // end in a full stop, with header fields in a comma. Without either part the whole description
  // is dropped, including its dash.
  if (!header.empty() || !modalities.empty()) {
    description = " - <span class=\"description\">";
    if (!modalities.empty()) {
      std::string text;
      for (const std::string& modality : modalities) {
        if (!text.empty()) text += "\r\n";
        text += EscapeHtml(std::string(platform::Trim(modality)));
      }
      description += "<strong>" + text + "</strong>" + (header.empty() ? "." : ", ");
    }
    description += header + "</span>";
  }
  std::string details = GetPatientIDHeader(dataset, true, false);
  const std::string more = GetResultHeader(dataset, ResultPatientDetails, true, false);
  // The id text may end in a separator meant for further details. When none follow, the last ", "
  // becomes a full stop: "A, B, " turns into "A, B.".
  if (more.empty()) {
    const std::size_t last = details.rfind(", ");
    if (last != std::string::npos) details.replace(last, 2, ".");
  }
  details += more;
  // The link names its destination by this id, so a patient without one is shown as a note that
  // cannot be chosen.
  const std::string id = Trimmed(dataset, tags::ServerPatientID);
  if (id.empty()) return "<div class=\"patient\">" + T("No valid patient id.") + "</div>\r\n";
  // The name travels as plain text: the display text is escaped for HTML.
  std::string plainName = FirstValue(dataset, tags::PatientName);
  // Carries the source keys on to AskMove, which reads the destination as "destserverpatis".
  // AskMove's own link to RealMove says "destserverpatid", so a rename has to change both ends of
  // the matching link.
  const std::string link = Request().BaseURL + "pacs/askmove?destserverpatis=" + Enc(id) +
                           "&amp;destpatname=" + Enc(plainName.empty() ? T("Unknown") : plainName) +
                           "&amp;studuid=" + Enc(Param("studuid")) + "&amp;seruid=" + Enc(Param("seruid"));
  std::string html = "<div class=\"level0\">\r\n";
  html += "  <a href=\"" + link + "\">" + name + "</a>" + description + "\r\n";
  html += "  <div class=\"description\">" + details + "</div>\r\n";
  html += "  <div class=\"links\"><a href=\"" + link + "\">" + T("Assign to this patient") + "</a></div>\r\n";
  html += "</div>\r\n";
  return html;
}

// Empties the list it is given: each pass takes the rows of one study out of it and makes one
// block of them.
std::string TPacsHtmlObject::GetMoveDestinationStudiesHtml(TDatasetList& patient) {
  std::string html;
  while (patient.GetCount() > 0) {
    TDatasetList study;
    std::vector<std::string> modalities;
    ExtractStudyGroup(patient, study, modalities, false);
    // A pass that extracts nothing would leave the count unchanged and the loop would not end.
    if (study.GetCount() == 0) break;
    TDicomDataset& first = study.GetItem(0);
    // The first row stands for the whole study, so its modalities are rebuilt from all rows of the
    // group. The old element goes first, so that its values do not mix with the new ones.
    if (TDataElement* old = first.FindElement(tags::ModalitiesInStudy)) first.RemoveElement(old);
    if (TDataElement* element = first.AddNewElement(tags::ModalitiesInStudy))
      for (const std::string& modality : modalities) element->AddString(modality);
    html += GetMoveDestinationStudyHtml(first);
  }
  return html;
}

std::string TPacsHtmlObject::GetMoveDestinationStudyHtml(TDicomDataset& dataset) {
  std::string dateText;
  TDataElement* date = dataset.FindElement(tags::StudyDate);
  if (date && date->GetValueCount() > 0) {
    // The whole part of a date value is the day and the fraction the time of day. Date 45000 with
    // time 0.75 gives 45000.75, which is 18:00 on that day. The floor calls remove a time from the
    // date and a day from the time, so neither is counted twice. A time without a date is ignored.
    double when = std::floor(date->GetDateTime(0));
    TDataElement* time = dataset.FindElement(tags::StudyTime);
    if (time && time->GetValueCount() > 0) {
      const double t = time->GetDateTime(0);
      when += t - std::floor(t);
    }
    dateText = DateTimeToStrBySettings(when, Session->FormatSettings);
  }
  const std::string header = GetResultHeader(dataset, ResultStudyHeader, true, false);
  const std::string details = GetResultHeader(dataset, ResultStudyDetails, true, false);
  const std::string uid = Trimmed(dataset, tags::StudyInstanceUID);
  // A study without a UID cannot be named as destination and is left out of the list.
  if (uid.empty()) return {};
  std::string plainName = FirstValue(dataset, tags::PatientName);
  // Differs from the patient's link by deststuduid, which makes RealMove file the copies in this
  // study instead of under a new study UID.
  const std::string link = Request().BaseURL +
                           "pacs/askmove?destserverpatis=" + Enc(Trimmed(dataset, tags::ServerPatientID)) +
                           "&amp;deststuduid=" + Enc(uid) +
                           "&amp;destpatname=" + Enc(plainName.empty() ? T("Unknown") : plainName) +
                           "&amp;studuid=" + Enc(Param("studuid")) + "&amp;seruid=" + Enc(Param("seruid"));
  std::string html = "<div class=\"level1\">\r\n";
  if (!dateText.empty())
    html += "  <a href=\"" + link + "\" title=\"" + T("Study date and time") + "\">" + EscapeHtml(dateText) +
            "</a>";
  else
    html += "  <a href=\"" + link + "\">Study</a>";
  if (!header.empty()) html += " - <span class=\"description\">" + header + "</span>";
  html += "\r\n  <div class=\"description\">" + details + "</div>\r\n";
  html += "  <div class=\"links\"><a href=\"" + link + "\">" + T("Assign to this study") + "</a></div>\r\n";
  html += "</div>\r\n";
  return html;
}

// ---------------------------------------------------------------------------
// Confirmation

void TPacsHtmlObject::AskMove() {
  // Only asks and changes nothing: the "yes" link leads to RealMove. When the source is not found
  // or no destination is given, the page appears without a question.
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  std::string html;
  try {
    const std::string study = Param("studuid");
    const std::string series = Param("seruid");
    const std::string dest = Param("destserverpatis");
    std::unique_ptr<TDatasetList> selected;
    if (!study.empty())
      selected = SelectSeriesByKey(tags::StudyInstanceUID, study);
    else if (!series.empty())
      selected = SelectSeriesByKey(tags::SeriesInstanceUID, series);
    if (selected && selected->GetCount() > 0 && !dest.empty()) {
      TDicomDataset& first = selected->GetItem(0);
      // The source patient is read from the archive, not taken from the request. RealMove later
      // records the deletion under this id.
      const std::string source = Trimmed(first, tags::ServerPatientID);
      std::string name = ElementDisplayText(first.FindElement(tags::PatientName), 0);
      if (name.empty()) name = EscapeHtml(T("Unknown"));
      std::string title = T("Move DICOM study or series for Patient \"%s\" to Patient \"%s\".");
      // The source name is display text and already escaped. The destination name comes straight
      // from the request and is escaped here.
      title = platform::FormatPercentS(title, {name, EscapeHtml(Param("destpatname"))});
      // The question and the link name what the move acts on: the study
      // when one is given, else the series.
      const std::string question =
          !study.empty()
              ? platform::FormatPercentS(T("Should the study <b>%s</b> and all included series been moved?"),
                                         {EscapeHtml(study)})
              : platform::FormatPercentS(T("Should the series <b>%s</b> been moved?"), {EscapeHtml(series)});
      // Just one key goes into the link, so RealMove acts on the same object the question names.
      const std::string key = !study.empty() ? "studuid=" + Enc(study) : "seruid=" + Enc(series);
      // An empty deststuduid is passed on as it is; RealMove then makes a new study.
      const std::string yes = Request().BaseURL + "pacs/realmove?" + key +
                              "&amp;sourceserverpatid=" + Enc(source) + "&amp;destserverpatid=" + Enc(dest) +
                              "&amp;deststuduid=" + Enc(Param("deststuduid")) +
                              "&amp;token=" + ConfirmToken();
      html = GetConfirmBoxHtml(question, yes, Request().BaseURL + "pacs", title, Language);
    }
    AddContent(html);
    RenderPage(Answer().Text);
  } catch (const std::exception& e) {
    Answer().Text = EscapeHtml(e.what()) + "\r\n" + html;
  }
}

// ---------------------------------------------------------------------------
// Move

void TPacsHtmlObject::RealMove() {
  // Carries out the confirmed move: hold the source study, read its series, check the rights, then
  // copy and remove one series after the other. Success and failure both end in a redirect whose
  // message tells the result.
  const std::string study = Param("studuid");
  const std::string series = Param("seruid");
  const std::string source = Param("sourceserverpatid");
  const std::string dest = Param("destserverpatid");
  std::string destStudy = Param("deststuduid");
  // Made once for the whole move, so that all series of a moved study arrive together in one new
  // study.
  if (destStudy.empty()) destStudy = NewDicomUID();
  // The patient as the archive answers it: its map's identifiers, not
  // those its record was made with, which it may no longer hold (a fixed
  // or merged patient); the copies are filed by them.
  std::unique_ptr<TDicomDataset> destPatient;
  // A destination without a record leaves this null. That is reported inside move, before anything
  // is recorded or copied.
  if (!dest.empty()) destPatient = AnsweredRecord(*Request().DB, dest);
  bool ok = true;
  // The lambda move reads this by reference, so both branches below set it before they call move.
  std::string sourceStudy;
  std::string message;
  // The source study (and an existing destination study, all at once: two
  // moves between the same two studies never wait for each other) is held
  // against the storing path from before its rows are read until they are
  // deleted: objects being stored into it are committed first and moved
  // with it, objects that arrive meanwhile wait and then make it anew.
  TSharedKeys::TAlone held;
  // A destination study is held only when the request named it; a UID made a moment ago is known
  // to no other request. The hold is kept in a variable of RealMove, so it outlasts this call.
  const auto hold = [&](const std::string& sourceStudyUid) {
    std::vector<std::string> keys{StudyHoldKey(sourceStudyUid)};
    if (!Param("deststuduid").empty()) keys.push_back(StudyHoldKey(destStudy));
    held = Request().DB->HoldAgainstStores(std::move(keys));
  };
  // The series read under the hold, moved one after the other. The move is
  // recorded before it begins: a start after a kill stores the copies that
  // are missing and deletes the source, so that every image ends in one
  // place. A series whose copies cannot all be stored loses them again and
  // stays where it is.
  TSeriesChangeRecord record;
  const auto move = [&](const std::vector<TPacsSeriesRow>& rows) {
    // Finding no rows counts as a failure. Otherwise the user would be told that a study was moved
    // which is no longer there.
    if (rows.empty()) {
      GlobalLog().Warning(std::string(kLogTag) + "Found no series to move of " +
                          platform::LogSafeText(study.empty() ? "series " + series : "study " + study) +
                          "; it was moved or deleted meanwhile.");
      ok = false;
      return;
    }
    if (!destPatient) {
      GlobalLog().Warning(std::string(kLogTag) +
                          "MoveDicomSeriesToNewPatient - The destination patient has no stored dataset.");
      ok = false;
      return;
    }
    TSeriesChange change;
    change.kind = TSeriesChange::TKind::kMove;
    change.studyUid = sourceStudy;
    change.destServerPatId = dest;
    change.destStudyUid = destStudy;
    // The new series UIDs are fixed before the first copy and go into the record. Entry i of
    // change.series belongs to rows[i], and the loop below relies on that.
    for (const TPacsSeriesRow& row : rows)
      change.series.push_back({row.SeriesUID, row.URLPath, NewDicomUID(), row.AETitle});
    // No copy exists at this point, so the move can be given up without cleaning anything.
    if (!record.Begin(Request().StorageControler, change)) {
      GlobalLog().Warning(
          std::string(kLogTag) +
          "Unable to record a change of stored series before it begins; nothing was changed.");
      ok = false;
      return;
    }
    // Stops at the first failure, and series already moved stay moved. If the second of three
    // series cannot be copied, the first is in the destination and the other two remain at the
    // source.
    for (std::size_t i = 0; i < rows.size() && ok; ++i) {
      const TPacsSeriesRow& row = rows[i];
      const std::string& newSeriesUid = change.series[i].newUid;
      ok =
          MoveDicomSeriesToNewPatient(destPatient.get(), row.SeriesUID, destStudy, row.AETitle, newSeriesUid);
      if (!ok) {
        // The copies are found by the new series UID, which belongs to this attempt alone, so
        // other series of the destination study are not touched.
        if (Request().StorageControler)
          DropSeriesCopies(*Request().DB, *Request().StorageControler, newSeriesUid, destStudy, &GlobalLog(),
                           kLogTag);
        break;
      }
      RecordPacsAccess(dest, row.SeriesUID, atCreate);
      ok = MoveDicomSeriesToDeletedFolder(row.ID, row.SeriesUID, row.URLPath, false);
      RecordPacsAccess(source, row.SeriesUID, atDelete);
    }
  };
  if (!study.empty()) {
    sourceStudy = study;
    hold(study);
    const std::vector<TPacsSeriesRow> rows = TPacsSeriesRow::OfStudy(*Request().DB, study, ListPageRows);
    std::vector<std::string> touched;
    // The rights check gets the series read under the hold, which are exactly those that would be
    // moved.
    for (const TPacsSeriesRow& row : rows) touched.push_back(row.SeriesUID);
    // An empty list skips the rights check so that move can log that the series are gone and
    // report the failure.
    ok = rows.empty() || MayChangeSeries(tags::StudyInstanceUID, study, touched);
    if (ok) move(rows);
    message = ok ? platform::FormatPercentS(T("Study \"%s\" successfully moved."), {study})
                 : platform::FormatPercentS(T("Failed to move study \"%s\"."), {study});
  } else if (!series.empty()) {
    // This first read only tells which study to hold. What is moved is decided by the second read,
    // after the hold is taken.
    std::unique_ptr<TRepDataset> found = Request().DB->SelectFirstByField("DICOMSERIES", "dcm20000E", series);
    std::vector<TPacsSeriesRow> rows;
    if (found) {
      // A series stays in its study: read again under the hold of it.
      sourceStudy = found->FindItem("dcm20000D")->GetAsString();
      hold(sourceStudy);
      found = Request().DB->SelectFirstByField("DICOMSERIES", "dcm20000E", series);
      // If the series vanished or now belongs to another study, rows stays empty and move reports
      // the failure.
      if (found && found->FindItem("dcm20000D")->GetAsString() == sourceStudy) {
        rows.push_back(
            {found->GetItem(0).GetAsString(), series, found->FindItem("urlpath")->GetAsString(),
             found->FindItem("aetitle") ? found->FindItem("aetitle")->GetAsString() : std::string()});
      }
    }
    ok = rows.empty() || MayChangeSeries(tags::SeriesInstanceUID, series, {series});
    if (ok) move(rows);
    message = ok ? platform::FormatPercentS(T("Series \"%s\" successfully moved."), {series})
                 : platform::FormatPercentS(T("Failed to move series \"%s\"."), {series});
  }
  // The source study's row goes with its last series.
  if (!sourceStudy.empty()) (void)DeleteStudyRowWithoutSeries(*Request().DB, sourceStudy);
  // Reached after a failed move as well. A move the user was told had failed must not be taken up
  // again at the next start.
  record.Done();
  Answer().Kind = 2;
  Answer().RedirectURL = PacsResultRedirect(Request().BaseURL, Param("backurl"), message);
}

// Despite its name this only stores the copies. Removing the source series is left to RealMove,
// which does it after this returns true.
bool TPacsHtmlObject::MoveDicomSeriesToNewPatient(TDicomDataset* destPatient, const std::string& seriesUid,
                                                  const std::string& destStudyUid,
                                                  const std::string& callingAETitle,
                                                  const std::string& newSeriesUid) {
  // Both pointers are dereferenced below, so either one missing ends the copy before it starts.
  if (!destPatient || !Request().StorageControler) {
    GlobalLog().Warning(std::string(kLogTag) +
                        "MoveDicomSeriesToNewPatient - The destination patient has no stored dataset.");
    return false;
  }
  const TStoreOptions options{
      .acceptDuplicates = GetBoolSetting(&TSettings::GetDicomAcceptDuplicatedInstances),
      .compress = GetBoolSetting(&TSettings::GetDicomCompress)};
  // Access is recorded with the patient and series that the save itself reports, not with the
  // arguments of this method.
  return CopySeriesToPatient(*Request().DB, *Request().StorageControler, *destPatient, seriesUid,
                             newSeriesUid, destStudyUid, callingAETitle, options, &GlobalLog(), kLogTag,
                             [this](const TSaveDicomData& save) {
                               RecordPacsAccess(save.ServerPatientID(), save.SeriesInstanceUID(), atCreate);
                             });
}

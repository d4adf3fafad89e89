// Moving a study or a series to another patient: every instance is stored
// anew under the destination (new series and SOP instance UIDs, the
// destination's patient attributes) through the storing path, and the
// source series is deleted only once all of its instances were stored.
#include <cmath>
#include <exception>

#include "archive/DatasetDBMap.h"
#include "archive/PatientHandOut.h"
#include "archive/SaveDicomData.h"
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

std::string FormatNumber(std::string text, long long number) {
  const std::size_t at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(number));
  return text;
}

// A link parameter value: percent-encoded, then escaped for the attribute.
std::string Enc(const std::string& value) { return EscapeHtml(EncodeURLElement(value)); }

std::string Trimmed(const TDicomDataset& dataset, std::uint32_t tag) {
  return std::string(platform::Trim(FirstValue(dataset, tag)));
}

// The one value of a UID element, added when missing.
void SetSingleValue(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  TDataElement* element = dataset.FindElement(tag);
  if (!element) element = dataset.AddNewElement(tag);
  element->Clear();
  element->AddString(value);
}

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
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  AddHeadHtml(GetResultTreeScript(false));
  std::string html;
  try {
    const std::string study = Param("studuid");
    const std::string series = Param("seruid");
    std::unique_ptr<TDatasetList> selected;
    if (!study.empty())
      selected = SelectSeriesByKey(tags::StudyInstanceUID, study);
    else if (!series.empty())
      selected = SelectSeriesByKey(tags::SeriesInstanceUID, series);
    if (selected && selected->GetCount() > 0) {
      std::string name = ElementDisplayText(selected->GetItem(0).FindElement(tags::PatientName), 0);
      if (name.empty()) name = EscapeHtml(T("Unknown"));
      html += platform::FormatPercentS(
          T("<h2>Move DICOM study or series for Patient %s to other patient.</h2>"), {name});
      LoadSearchFields("pacs");
      std::vector<std::string> fields;
      for (const std::string& key : SearchFields)
        if (RISPatientTemplate().FindElement(TagTextToTag(key))) fields.push_back(key);
      SearchFields = fields;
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
      std::unique_ptr<TDatasetList> list = GetPatientStudyQueryList(!study.empty(), error);
      int count = 0;
      std::string destinations;
      if (list) destinations = GetMoveDestinationList(*list, count);
      html += "<div class=\"searchstatus\">" + FormatNumber(T("%d patient(s) found"), count) + "</div>\r\n";
      html += destinations;
    }
    AddContent(html);
    RenderPage(Answer().Text);
  } catch (const std::exception& e) {
    Answer().Text = EscapeHtml(e.what()) + "\r\n" + html;
  }
}

std::string TPacsHtmlObject::GetMoveDestinationList(TDatasetList& list, int& patientCount) {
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
  if (more.empty()) {
    const std::size_t last = details.rfind(", ");
    if (last != std::string::npos) details.replace(last, 2, ".");
  }
  details += more;
  const std::string id = Trimmed(dataset, tags::ServerPatientID);
  if (id.empty()) return "<div class=\"patient\">" + T("No valid patient id.") + "</div>\r\n";
  // The name travels as plain text: the display text is escaped for HTML.
  std::string plainName = FirstValue(dataset, tags::PatientName);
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

std::string TPacsHtmlObject::GetMoveDestinationStudiesHtml(TDatasetList& patient) {
  std::string html;
  while (patient.GetCount() > 0) {
    TDatasetList study;
    std::vector<std::string> modalities;
    ExtractStudyGroup(patient, study, modalities, false);
    if (study.GetCount() == 0) break;
    TDicomDataset& first = study.GetItem(0);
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
  if (uid.empty()) return {};
  std::string plainName = FirstValue(dataset, tags::PatientName);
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
      const std::string source = Trimmed(first, tags::ServerPatientID);
      std::string name = ElementDisplayText(first.FindElement(tags::PatientName), 0);
      if (name.empty()) name = EscapeHtml(T("Unknown"));
      std::string title = T("Move DICOM study or series for Patient \"%s\" to Patient \"%s\".");
      title = platform::FormatPercentS(title, {name, EscapeHtml(Param("destpatname"))});
      // The question and the link name what the move acts on: the study
      // when one is given, else the series.
      const std::string question =
          !study.empty()
              ? platform::FormatPercentS(T("Should the study <b>%s</b> and all included series been moved?"),
                                         {EscapeHtml(study)})
              : platform::FormatPercentS(T("Should the series <b>%s</b> been moved?"), {EscapeHtml(series)});
      const std::string key = !study.empty() ? "studuid=" + Enc(study) : "seruid=" + Enc(series);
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
  const std::string study = Param("studuid");
  const std::string series = Param("seruid");
  const std::string source = Param("sourceserverpatid");
  const std::string dest = Param("destserverpatid");
  std::string destStudy = Param("deststuduid");
  if (destStudy.empty()) destStudy = NewDicomUID();
  // The patient as the archive answers it: its map's identifiers, not
  // those its record was made with, which it may no longer hold (a fixed
  // or merged patient); the copies are filed by them.
  std::unique_ptr<TDicomDataset> destPatient;
  if (!dest.empty()) destPatient = AnsweredRecord(*Request().DB, dest);
  bool ok = true;
  bool deleteStudy = false;
  std::string sourceStudy;
  std::string message;
  // The source study (and an existing destination study, all at once: two
  // moves between the same two studies never wait for each other) is held
  // against the storing path from before its rows are read until they are
  // deleted: objects being stored into it are committed first and moved
  // with it, objects that arrive meanwhile wait and then make it anew.
  TSharedKeys::TAlone held;
  const auto hold = [&](const std::string& sourceStudyUid) {
    std::vector<std::string> keys{StudyHoldKey(sourceStudyUid)};
    if (!Param("deststuduid").empty()) keys.push_back(StudyHoldKey(destStudy));
    held = Request().DB->HoldAgainstStores(std::move(keys));
  };
  auto moveOne = [&](const TPacsSeriesRow& row) {
    ok = MoveDicomSeriesToNewPatient(destPatient.get(), row.SeriesUID, destStudy, row.AETitle);
    if (!ok) return;
    RecordPacsAccess(dest, row.SeriesUID, atCreate);
    ok = MoveDicomSeriesToDeletedFolder(row.ID, row.SeriesUID, row.URLPath, false);
    RecordPacsAccess(source, row.SeriesUID, atDelete);
  };
  if (!study.empty()) {
    sourceStudy = study;
    hold(study);
    const std::vector<TPacsSeriesRow> rows = TPacsSeriesRow::OfStudy(*Request().DB, study, ListPageRows);
    std::vector<std::string> touched;
    for (const TPacsSeriesRow& row : rows) touched.push_back(row.SeriesUID);
    ok = MayChangeSeries(tags::StudyInstanceUID, study, touched);
    for (const TPacsSeriesRow& row : rows) {
      if (!ok) break;
      moveOne(row);
    }
    deleteStudy = ok;
    message = ok ? platform::FormatPercentS(T("Study \"%s\" successfully moved."), {study})
                 : platform::FormatPercentS(T("Failed to move study \"%s\"."), {study});
  } else if (!series.empty()) {
    std::unique_ptr<TRepDataset> found = Request().DB->SelectFirstByField("DICOMSERIES", "dcm20000E", series);
    if (found) {
      // A series stays in its study: read again under the hold of it.
      hold(found->FindItem("dcm20000D")->GetAsString());
      found = Request().DB->SelectFirstByField("DICOMSERIES", "dcm20000E", series);
    }
    if (!found) throw EBasicQueryHtml("No series with the Series Instance UID " + series + ".");
    TPacsSeriesRow row{
        found->GetItem(0).GetAsString(), series, found->FindItem("urlpath")->GetAsString(),
        found->FindItem("aetitle") ? found->FindItem("aetitle")->GetAsString() : std::string()};
    sourceStudy = found->FindItem("dcm20000D")->GetAsString();
    ok = MayChangeSeries(tags::SeriesInstanceUID, series, {series});
    if (ok) {
      moveOne(row);
      if (ok) deleteStudy = !Request().DB->SelectFirstByField("DICOMSERIES", "dcm20000D", sourceStudy);
    }
    message = ok ? platform::FormatPercentS(T("Series \"%s\" successfully moved."), {series})
                 : platform::FormatPercentS(T("Failed to move series \"%s\"."), {series});
  }
  if (deleteStudy) {
    if (std::unique_ptr<TRepDataset> row =
            Request().DB->SelectFirstByField("STUDY", "dcm20000D", sourceStudy))
      (void)Request().DB->DeleteDataset("STUDY", row->GetItem(0).GetAsString());
  }
  Answer().Kind = 2;
  Answer().RedirectURL = PacsResultRedirect(Request().BaseURL, Param("backurl"), message);
}

bool TPacsHtmlObject::MoveDicomSeriesToNewPatient(TDicomDataset* destPatient, const std::string& seriesUid,
                                                  const std::string& destStudyUid,
                                                  const std::string& callingAETitle) {
  try {
    if (!destPatient) {
      GlobalLog().Warning(std::string(kLogTag) +
                          "MoveDicomSeriesToNewPatient - The destination patient has no stored dataset.");
      return false;
    }
    const std::string newSeriesUid = NewDicomUID();
    std::unique_ptr<TBaseDataList> counted =
        Request().DB->OpenSQL("select count(*) from DICOMINSTAN where dcm20000E = :0", {seriesUid}, 1);
    const std::int64_t instances =
        counted && counted->GetCount() > 0 ? counted->GetItem(0).GetItem(0).GetAsInteger() : 0;
    const bool compress = GetBoolSetting(&TSettings::GetDicomCompress);
    const bool duplicates = GetBoolSetting(&TSettings::GetDicomAcceptDuplicatedInstances);
    bool failed = false;
    std::int64_t stored = 0;
    // The source rows stay as they are while the copies are stored under
    // another series, so the pages neither repeat nor skip an instance.
    for (std::int64_t skip = 0;; skip += ListPageRows) {
      std::unique_ptr<TBaseDataList> page = Request().DB->OpenSQL(
          "SELECT se.urlpath||i.filename as url FROM DICOMINSTAN i inner join DICOMSERIES se on "
          "(i.dcm20000E = se.dcm20000E) where se.dcm20000E = :0 order by i.id rows " +
              std::to_string(skip + 1) + " to " + std::to_string(skip + ListPageRows),
          {seriesUid}, ListPageRows);
      const int count = page ? page->GetCount() : 0;
      for (int i = 0; i < count; ++i) {
        const std::string url = page->GetItem(i).GetItem(0).GetAsString();
        std::unique_ptr<TStream> file =
            Request().StorageControler ? Request().StorageControler->OpenFile(url) : nullptr;
        if (!file) {
          GlobalLog().Warning(std::string(kLogTag) +
                              "MoveDicomSeriesToNewPatient - Failed to load data. URL: " + url);
          failed = true;
          continue;
        }
        TFileDicomDataset dataset;
        dataset.LoadFileFromStream(*file);
        file.reset();
        // The destination's attributes are UTF-8: the copy is made UTF-8
        // first, so that no value ends up in a character set it is not in.
        ConvertDatasetToUTF8(dataset);
        const std::string sop = NewDicomUID();
        dataset.SetSOPInstanceUID(sop);
        SetSingleValue(dataset, tags::StudyInstanceUID, destStudyUid);
        SetSingleValue(dataset, tags::SeriesInstanceUID, newSeriesUid);
        for (std::uint32_t tag :
             {tags::PatientID, tags::IssuerOfPatientID, tags::OtherPatientIDs, tags::OtherPatientIDsSequence})
          if (TDataElement* element = dataset.FindElement(tag)) element->Clear();
        dataset.Merge(*destPatient, 1);
        THugeStream image;
        dataset.SaveFileToStream(image);
        image.SetPosition(0);
        TSaveDicomData save(*Request().DB, *Request().StorageControler,
                            {.acceptDuplicates = duplicates, .compress = compress});
        const TStoreResult result = save.SaveDicomFileData(image, callingAETitle);
        if (result.Stored()) {
          ++stored;
          RecordPacsAccess(save.ServerPatientID(), save.SeriesInstanceUID(), atCreate);
        } else {
          GlobalLog().Warning(
              std::string(kLogTag) +
              "MoveDicomSeriesToNewPatient - No success while storing data. Status message: " +
              std::string(StoreOutcomeText(result.outcome)) + ". SOP class UID: " + dataset.SOPClassUID() +
              ", SOP instance UID " + sop + ".");
          failed = true;
        }
      }
      if (count < ListPageRows) break;
    }
    if (!failed && stored != instances) {
      GlobalLog().Warning(std::string(kLogTag) + "MoveDicomSeriesToNewPatient - Stored " +
                          std::to_string(stored) + " of " + std::to_string(instances) +
                          " instances of series " + seriesUid + ".");
      failed = true;
    }
    return !failed;
  } catch (const std::exception& e) {
    GlobalLog().Warning(std::string(kLogTag) +
                        "MoveDicomSeriesToNewPatient - Exception. Message: " + e.what());
    return false;
  }
}

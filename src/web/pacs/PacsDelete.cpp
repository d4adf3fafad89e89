// Deleting a patient's studies, a study or a series from the PACS page, and
// the checks every changing command of the page shares: the confirmation
// token, the access rules and the access log.
#include <exception>
#include <set>

#include "archive/DicomDBQuery.h"
#include "archive/SeriesChange.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "store/StorageControler.h"
#include "web/framework/ValueConversion.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/pacs/PacsLinks.h"

namespace {

// Asks for confirmation of a delete and then carries it out for one key: a patient, a study or a
// series. AskDelete renders a question whose links carry the key, the return address and a token;
// RealDelete reads those parameters back. It lists the series behind the key from the database,
// compares them with what the session's access rules show, and only then holds each study, reads
// its series again, records the change and moves the files. One flag runs through these steps, so
// the first failure stops further moves. The outcome reaches the user as a message in a redirect
// to the result page.
constexpr const char* kLogTag = "[PacsHtmlObject] ";
// Series one access check may have to look through.
constexpr int kMaxCheckedSeries = 1000000;

// A column the row lacks reads as an empty text, the same as an empty value.
std::string Column(const TBaseDataset& row, const char* name) {
  TRepDataItem* item = row.FindItem(name);
  return item ? item->GetAsString() : std::string();
}

// Undoes EscapeHtml: the display texts are escaped for pages, while the
// result message is text that the query page escapes itself.
std::string PlainText(const std::string& html) {
  // Each match is consumed whole and its output is not scanned again, so "&amp;lt;" becomes "&lt;"
  // and not "<".
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  std::string text;
  // The header has no increment: a step is either the length of a matched entity or one character.
  for (std::size_t i = 0; i < html.size();) {
    bool replaced = false;
    if (html[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        const std::string_view e(entity);
        if (html.compare(i, e.size(), e) == 0) {
          text += c;
          i += e.size();
          replaced = true;
          break;
        }
      }
    }
    // An ampersand that starts none of the five entities is kept as it stands, so "&nbsp;" passes
    // through unchanged.
    if (!replaced) text += html[i++];
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared checks

std::unique_ptr<TDatasetList> TPacsHtmlObject::SelectSeriesByKey(std::uint32_t keyTag,
                                                                 const std::string& value) {
  // The element is used without a null check, so keyTag must be one that a fresh TWebQRDataset
  // already holds. The callers pass the server patient, study or series tag.
  TWebQRDataset keys;
  keys.FindElement(keyTag)->AddString(value);
  return RunQuery(keys, qrlSeries, false, kMaxCheckedSeries, false);
}

// All or nothing: one touched series outside the visible ones refuses the whole command. With A
// and B visible, touching A and C gives false. An empty `touched`, as the edit commands pass, asks
// only whether at least one series of the key is visible.
bool TPacsHtmlObject::MayChangeSeries(std::uint32_t keyTag, const std::string& value,
                                      const std::vector<std::string>& touched) {
  if (Session->HasRight("pacs_fullread")) return true;
  // An empty key matches everything in a DICOM query, so it must not reach the selection below.
  if (value.empty()) return false;
  std::unique_ptr<TDatasetList> visible = SelectSeriesByKey(keyTag, value);
  if (!visible || visible->GetCount() == 0) return false;
  // DICOM pads values to an even length, so the UIDs are trimmed before they are compared. The
  // UIDs in `touched` are compared as given.
  std::set<std::string> uids;
  for (int i = 0; i < visible->GetCount(); ++i)
    uids.insert(std::string(platform::Trim(FirstValue(visible->GetItem(i), tags::SeriesInstanceUID))));
  for (const std::string& uid : touched)
    if (!uids.count(uid)) return false;
  return true;
}

void TPacsHtmlObject::RecordPacsAccess(const std::string& serverPatientId, const std::string& seriesUid,
                                       int accessType) {
  RecordAccess(kLogTag, serverPatientId, seriesUid, "pacs", "main", accessType);
}

// ---------------------------------------------------------------------------
// Confirmation

namespace {

// The key a delete acts on: the patient, else the study, else the series.
struct TDeleteKey {
  // Stays null when the request named no key; both commands test this before they use Tag or
  // Value.
  const char* Param = nullptr;
  std::uint32_t Tag = 0;
  std::string Value;
};

// The widest key wins when several are given: a request with both a patient and a series acts on
// the whole patient. Param is the request parameter's name, so AskDelete can write a link that
// RealDelete resolves to the same key.
TDeleteKey DeleteKeyOf(const std::string& patient, const std::string& study, const std::string& series) {
  if (!patient.empty()) return {"SERVERPATID", tags::ServerPatientID, patient};
  if (!study.empty()) return {"studuid", tags::StudyInstanceUID, study};
  if (!series.empty()) return {"seruid", tags::SeriesInstanceUID, series};
  return {};
}

}  // namespace

void TPacsHtmlObject::AskDelete() {
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  // Declared outside the try so that the handler can still show whatever markup was built before
  // the exception.
  std::string html;
  try {
    const TDeleteKey key = DeleteKeyOf(Param("SERVERPATID"), Param("studuid"), Param("seruid"));
    std::unique_ptr<TDatasetList> list;
    if (key.Param) list = SelectSeriesByKey(key.Tag, key.Value);
    // Without a key, or when the session sees no series for it, the page is rendered with no
    // question and no delete links.
    if (list && list->GetCount() > 0) {
      TDicomDataset& first = list->GetItem(0);
      // Taken from the stored data and not from the request, as a study or series key does not
      // name the patient that the access log needs.
      const std::string serverPatientId(platform::Trim(FirstValue(first, tags::ServerPatientID)));
      // The display text is already HTML-escaped and is empty for a missing element, so only the
      // fallback word is escaped here.
      std::string name = ElementDisplayText(first.FindElement(tags::PatientName), 0);
      if (name.empty()) name = EscapeHtml(T("Unknown"));
      std::string question;
      if (key.Tag == tags::ServerPatientID)
        question = T("Should all studies and all series of this patient been deleted?");
      else if (key.Tag == tags::StudyInstanceUID)
        question = platform::FormatPercentS(
            T("Should the study <b>%s</b> and all included series been deleted?"), {EscapeHtml(key.Value)});
      else
        question =
            platform::FormatPercentS(T("Should the series <b>%s</b> been deleted?"), {EscapeHtml(key.Value)});
      const std::string back = Param("backurl");
      // The order matters: URL encoding first keeps an ampersand inside the return address from
      // splitting it into further parameters, then HTML escaping makes the result fit the href
      // attribute.
      const std::string tail = "&amp;PatIDForAccessLog=" + EscapeHtml(EncodeURLElement(serverPatientId)) +
                               "&amp;backurl=" + EscapeHtml(EncodeURLElement(back)) +
                               "&amp;token=" + ConfirmToken();
      const std::string keyParam = std::string(key.Param) + "=" + EscapeHtml(EncodeURLElement(key.Value));
      const std::string yes = Request().BaseURL + "pacs/realdelete?" + keyParam + tail;
      // Differs from the plain link only by forcedbdel, which RealDelete compares with exactly
      // "t".
      const std::string force = Request().BaseURL + "pacs/realdelete?forcedbdel=t&amp;" + keyParam + tail;
      // Here the return address is the whole query string and not the value of one parameter, so
      // it is escaped for HTML but not URL-encoded.
      const std::string no = Request().BaseURL + "pacs?" + EscapeHtml(back);
      html += "<h2>" + platform::FormatPercentS(T("Delete DICOM study or series for Patient %s."), {name}) +
              "</h2>\r\n";
      html += "<div class=\"alert alert-info\">\r\n";
      html += "  <p>" + question + "</p>\r\n";
      html += "  <div class=\"navlink\">\r\n";
      html += "    <a href=\"" + yes + "\"><button type=\"button\" class=\"btn btn-danger\">" + T("Yes") +
              "</button></a>\r\n";
      html += "    <a href=\"" + force + "\"><button type=\"button\" class=\"btn btn-danger\">" +
              T("Yes, force DB delete") + "</button></a>\r\n";
      html += "    <a href=\"" + no + "\"><button type=\"button\" class=\"btn btn-primary\">" + T("No") +
              "</button></a>\r\n";
      html += "  </div>\r\n</div>\r\n";
    }
    AddContent(html);
    RenderPage(Answer().Text);
  } catch (const std::exception& e) {
    // The exception text is plain and needs escaping; `html` is markup already and must not be
    // escaped again.
    Answer().Text = EscapeHtml(e.what()) + "\r\n" + html;
  }
}

// ---------------------------------------------------------------------------
// Deletion

bool TPacsHtmlObject::MoveDicomSeriesToDeletedFolder(const std::string& seriesId,
                                                     const std::string& seriesUid,
                                                     const std::string& folderUrl, bool force) {
  return DeleteSeriesToDeletedFolder(*Request().DB, Request().StorageControler, seriesId, seriesUid,
                                     folderUrl, force, &GlobalLog(), kLogTag);
}

// Reads the series in pages until one comes back short. With pageRows 100 and 150 series it asks
// for rows 1 to 100 and 101 to 200, and stops as the second page holds 50; exactly 200 series take
// a third, empty page. pageRows must be above zero, or the loop would not end.
std::vector<TPacsSeriesRow> TPacsSeriesRow::OfStudy(TDBInterface& db, const std::string& studyUid,
                                                    int pageRows) {
  std::vector<TPacsSeriesRow> rows;
  for (int skip = 0;; skip += pageRows) {
    std::unique_ptr<TBaseDataList> page = db.OpenSQL(
        "select id, dcm20000E, urlpath, aetitle from DICOMSERIES where dcm20000D = :0 order by id rows " +
            std::to_string(skip + 1) + " to " + std::to_string(skip + pageRows),
        {studyUid}, pageRows);
    // A null result counts as an empty page and ends the loop with the rows gathered so far.
    const int count = page ? page->GetCount() : 0;
    for (int i = 0; i < count; ++i) {
      // Items are read by position, so the select list and the field order of TPacsSeriesRow must
      // change together.
      TBaseDataset& row = page->GetItem(i);
      rows.push_back({row.GetItem(0).GetAsString(), row.GetItem(1).GetAsString(),
                      row.GetItem(2).GetAsString(), row.GetItem(3).GetAsString()});
    }
    if (count < pageRows) break;
  }
  return rows;
}

namespace {

// Pages like OfStudy. The whole list is read before the first study is deleted; deleting between
// pages would shift the row numbers and skip studies.
std::vector<std::string> StudyUIDsOfPatient(TDBInterface& db, const std::string& serverPatientId,
                                            int pageRows) {
  std::vector<std::string> uids;
  for (int skip = 0;; skip += pageRows) {
    std::unique_ptr<TBaseDataList> page =
        db.OpenSQL("select dcm20000D from STUDY where SERVERPATID = :0 order by id rows " +
                       std::to_string(skip + 1) + " to " + std::to_string(skip + pageRows),
                   {serverPatientId}, pageRows);
    const int count = page ? page->GetCount() : 0;
    for (int i = 0; i < count; ++i) uids.push_back(page->GetItem(i).GetItem(0).GetAsString());
    if (count < pageRows) break;
  }
  return uids;
}

// What a delete of the series of one study is about to do, recorded before
// it begins so that a start after a kill finishes it.
TSeriesChange DeleteChange(const std::string& studyUid, const std::vector<TPacsSeriesRow>& rows, bool force) {
  TSeriesChange change;
  change.kind = TSeriesChange::TKind::kDelete;
  change.studyUid = studyUid;
  change.force = force;
  for (const TPacsSeriesRow& row : rows) change.series.push_back({row.SeriesUID, row.URLPath, {}, {}});
  return change;
}

// On false the caller must leave files and rows alone, as a kill midway would then have no record
// to finish from.
bool BeginChange(TSeriesChangeRecord& record, TStorageControler* storage, const TSeriesChange& change) {
  if (record.Begin(storage, change)) return true;
  GlobalLog().Warning(std::string(kLogTag) +
                      "Unable to record a change of stored series before it begins; nothing was changed.");
  return false;
}

// Also false when no row has this UID, so a study without its row counts as a failed delete.
bool DeleteStudyRow(TDBInterface& db, const std::string& studyUid) {
  std::unique_ptr<TRepDataset> row = db.SelectFirstByField("STUDY", "dcm20000D", studyUid);
  return row && db.DeleteDataset("STUDY", row->GetItem(0).GetAsString());
}

}  // namespace

void TPacsHtmlObject::RealDelete() {
  const bool force = Param("forcedbdel") == "t";
  const std::string patientForLog = Param("PatIDForAccessLog");
  const TDeleteKey key = DeleteKeyOf(Param("SERVERPATID"), Param("studuid"), Param("seruid"));
  std::string message;
  if (key.Param) {
    // The name for the messages; nothing when the user may not see it.
    std::string name;
    std::unique_ptr<TDatasetList> selected = SelectSeriesByKey(key.Tag, key.Value);
    if (selected && selected->GetCount() > 0) {
      name = PlainText(ElementDisplayText(selected->GetItem(0).FindElement(tags::PatientName), 0));
      if (name.empty()) name = T("Unknown");
    }
    // What the command would touch, study by study.
    std::vector<std::pair<std::string, std::vector<TPacsSeriesRow>>> studies;
    std::unique_ptr<TRepDataset> seriesRow;
    if (key.Tag == tags::ServerPatientID) {
      for (const std::string& study : StudyUIDsOfPatient(*Request().DB, key.Value, ListPageRows))
        studies.emplace_back(study, TPacsSeriesRow::OfStudy(*Request().DB, study, ListPageRows));
    } else if (key.Tag == tags::StudyInstanceUID) {
      studies.emplace_back(key.Value, TPacsSeriesRow::OfStudy(*Request().DB, key.Value, ListPageRows));
    } else {
      seriesRow = Request().DB->SelectFirstByField("DICOMSERIES", "dcm20000E", key.Value);
      // Leaves the method at once: nothing is touched and no redirect is set here.
      if (!seriesRow) throw EBasicQueryHtml("No series with the Series Instance UID " + key.Value + ".");
    }
    // These UIDs come straight from the tables, without the access rules, so that a hidden series
    // shows up as a difference in the check below.
    std::vector<std::string> touched;
    for (const auto& [study, rows] : studies)
      for (const TPacsSeriesRow& row : rows) touched.push_back(row.SeriesUID);
    if (seriesRow) touched.push_back(key.Value);
    // `allowed` keeps this first verdict for the warning at the end, while `ok` also turns false
    // on any later failure.
    const bool allowed = MayChangeSeries(key.Tag, key.Value, touched);
    bool ok = allowed;
    // A study is deleted under its hold against the storing path: objects
    // being stored into it are committed first and go with it, objects that
    // arrive meanwhile wait and then make it anew. Its series are read
    // again under the hold, and checked again.
    const auto deleteStudy = [&](const std::string& study, const std::vector<TPacsSeriesRow>& seen) {
      // After a failure the remaining studies are left alone, but their series still go into the
      // access log. If the second of three studies fails, the first stays deleted, the third is
      // untouched and the message reports failure.
      if (!ok) {
        for (const TPacsSeriesRow& row : seen) RecordPacsAccess(patientForLog, row.SeriesUID, atDelete);
        return;
      }
      // Must stay a named object: the hold has to last through the reading, the moves and the
      // removal of the study's row.
      const TSharedKeys::TAlone held = Request().DB->HoldAgainstStores({StudyHoldKey(study)});
      const std::vector<TPacsSeriesRow> rows = TPacsSeriesRow::OfStudy(*Request().DB, study, ListPageRows);
      std::vector<std::string> uids;
      for (const TPacsSeriesRow& row : rows) uids.push_back(row.SeriesUID);
      // Asks again with the original key, so a patient delete is checked against all visible
      // series of the patient. A hidden series stored since the first check stops the delete here.
      ok = MayChangeSeries(key.Tag, key.Value, uids);
      TSeriesChangeRecord record;
      if (ok) ok = BeginChange(record, Request().StorageControler, DeleteChange(study, rows, force));
      for (const TPacsSeriesRow& row : rows) {
        if (ok) ok = MoveDicomSeriesToDeletedFolder(row.ID, row.SeriesUID, row.URLPath, force);
        RecordPacsAccess(patientForLog, row.SeriesUID, atDelete);
      }
      // The study's row goes last and only when every series was moved, so that series left behind
      // by a failure keep their study.
      if (ok) ok = DeleteStudyRow(*Request().DB, study);
      record.Done();
    };
    if (key.Tag == tags::ServerPatientID) {
      if (allowed) {
        for (const auto& [study, rows] : studies) deleteStudy(study, rows);
      }
      message = ok ? platform::FormatPercentS(T("All studies for patient %s successfully deleted."), {name})
                   : platform::FormatPercentS(T("Failed to delete studies for patient \"%s\"."), {name});
    } else if (key.Tag == tags::StudyInstanceUID) {
      // The study branch above added exactly one entry, so front() is valid.
      if (allowed) deleteStudy(key.Value, studies.front().second);
      message = ok ? platform::FormatPercentS(T("Study \"%s\" successfully deleted."), {key.Value})
                   : platform::FormatPercentS(T("Failed to delete study \"%s\"."), {key.Value});
    } else {
      if (allowed) {
        // Read before the hold because it names the study to hold.
        const std::string studyUid = Column(*seriesRow, "dcm20000D");
        // The study's row goes with its last series: the study is held,
        // and the series read again under the hold.
        const TSharedKeys::TAlone held = Request().DB->HoldAgainstStores({StudyHoldKey(studyUid)});
        seriesRow = Request().DB->SelectFirstByField("DICOMSERIES", "dcm20000E", key.Value);
        // If the series was moved to another study meanwhile, the hold covers the wrong study, so
        // the delete fails instead of going on.
        ok = seriesRow && Column(*seriesRow, "dcm20000D") == studyUid;
        TSeriesChangeRecord record;
        if (ok) {
          // The last field stays empty, as neither the change record nor the move reads it.
          const TPacsSeriesRow row{
              seriesRow->GetItem(0).GetAsString(), key.Value, Column(*seriesRow, "urlpath"), {}};
          // The && keeps the files in place when the change could not be recorded.
          ok = BeginChange(record, Request().StorageControler, DeleteChange(studyUid, {row}, force)) &&
               MoveDicomSeriesToDeletedFolder(row.ID, key.Value, row.URLPath, force);
        }
        RecordPacsAccess(patientForLog, key.Value, atDelete);
        (void)DeleteStudyRowWithoutSeries(*Request().DB, studyUid);
        record.Done();
      }
      message = ok ? platform::FormatPercentS(T("Series \"%s\" successfully deleted."), {key.Value})
                   : platform::FormatPercentS(T("Failed to delete series \"%s\"."), {key.Value});
    }
    if (!allowed)
      GlobalLog().Warning(std::string(kLogTag) + "Refused to delete data the access rules hide from user " +
                          Session->UserID + ".");
  }
  // Reached without a key as well; the message is then empty and the user is simply sent back.
  Answer().Kind = 2;
  Answer().RedirectURL = PacsResultRedirect(Request().BaseURL, Param("backurl"), message);
}

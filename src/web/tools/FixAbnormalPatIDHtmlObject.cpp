#include "web/tools/FixAbnormalPatIDHtmlObject.h"

#include <atomic>
#include <exception>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/PatientChange.h"
#include "archive/PatientStore.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DatasetFill.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/PersonName.h"
#include "host/Log.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "store/StorageControler.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"
#include "web/tools/detail/PatientRepair.h"
#include "web/tools/detail/ToolPage.h"

using archive::detail::RowText;
using webtools::detail::Format;

namespace {

constexpr const char* kTag = "[FixAbnormalPatientID] ";

std::atomic<std::int32_t> jobFinalWait{60000};

bool SamePair(const TDICOMPatID& a, const TDICOMPatID& b) {
  return a.PatientID == b.PatientID && a.IssuerOfPatientID == b.IssuerOfPatientID;
}

}  // namespace

// ---------------------------------------------------------------------------
// TFixAbnormalPatientID

TFixAbnormalPatientID::TFixAbnormalPatientID(std::string name) : TMaintenanceThread(std::move(name)) {}

void TFixAbnormalPatientID::SetPatientID(const std::string& value) {
  if (value != patientId_) patientId_ = value;
}

void TFixAbnormalPatientID::SetIssuerOfPatientID(const std::string& value) {
  if (value != issuer_) issuer_ = value;
}

void TFixAbnormalPatientID::Execute() {
  try {
    Run();
  } catch (const std::exception& e) {
    // The record stays: the next start runs the fix to its end.
    SetStatus(100, "An Exception occured. Message: " + EscapeHtml(e.what()));
    HoldOutcome();
    return;
  }
  EndWork();
  InterruptibleSleep(finalWait_);
}

void TFixAbnormalPatientID::RunNow() { Run(); }

void TFixAbnormalPatientID::Run() {
  SetMessage("Started");
  stillUsed_ = false;
  std::string oldId;
  DB->GetServerPatID(oldId, patientId_, issuer_, true);
  if (oldId.empty()) {
    SetStatus(100, "Failed to find internal patient id.");
    return;
  }
  SetMessage("Found fitting server patient id: " + EscapeHtml(oldId) + ".");
  // The studies move one by one and each new patient is written before its
  // study moves: written down first, a run that a kill cuts short is run
  // to its end by the next start (FinishAbnormalPatientIDFixes).
  TPatientChange change;
  change.kind = TPatientChange::TKind::kIDFix;
  change.serverPatId = oldId;
  change.sharedId = {patientId_, issuer_};
  TPatientChangeRecord record;
  if (!record.Begin(StorageControler, change)) {
    GlobalLog().Error(std::string(kTag) + "Unable to write down the fix of patient " + oldId +
                      " in the change folder; nothing was changed.");
    SetStatus(100, "Failed to write down the fix in the change folder; nothing was changed.");
    return;
  }
  static const std::string kSeriesQuery =
      "SELECT ser.DCM20000E, ser.DCM20000D FROM DICOMSERIES ser left join Study st on (st.DCM20000D = "
      "ser.DCM20000D) left join PATIENTS p on (p.id = st.SERVERPATID) where p.id = :0";
  // The UIDs are read as a stream; the list of UID pairs is all that is
  // kept, as the moves below change the rows the statement reads.
  std::vector<std::pair<std::string, std::string>> series;
  DB->ForEachRow(kSeriesQuery, {oldId}, 2147483647,
                 [&](const TBaseDataset& row) { series.emplace_back(RowText(row, 0), RowText(row, 1)); });
  const int n = static_cast<int>(series.size());
  GlobalLog().Debug(std::string(kTag) + "Fount " + std::to_string(n) + " series for patient id.");
  for (int i = 0; i < n && !Terminated(); ++i) {
    HandleSeries(oldId, series[static_cast<std::size_t>(i)].first,
                 series[static_cast<std::size_t>(i)].second);
    SetStatus((i + 1) * 100 / n,
              Format("Handled %d of %d seires", {std::to_string(i + 1), std::to_string(n)}));
  }
  if (!Terminated() && !stillUsed_) RemoveOld(oldId);
  // A run stopped on purpose, or ended by a failure it reported, is not
  // taken up again.
  record.Done();
}

void TFixAbnormalPatientID::HandleSeries(const std::string& oldId, const std::string& seriesUid,
                                         const std::string& studyUid) {
  static const std::string kFileQuery =
      "SELECT se.urlpath||i.filename as url FROM DICOMSERIES se inner join DICOMINSTAN i on (i.DCM20000E = "
      "se.DCM20000E) where se.DCM20000E = :0";
  std::unique_ptr<TBaseDataList> files = DB->OpenSQL(kFileQuery, {seriesUid}, 1);
  std::unique_ptr<TFileDicomDataset> dataset;
  TArrayOfPatientID all;
  if (files->GetCount() > 0) {
    try {
      if (std::unique_ptr<TStream> stream = StorageControler->OpenFile(RowText(files->GetItem(0), 0))) {
        dataset = std::make_unique<TFileDicomDataset>();
        dataset->LoadFileFromStream(*stream);
        GetPatientIDs(*dataset, all);
      }
    } catch (const std::exception& e) {
      GlobalLog().Debug(std::string(kTag) + "Unreadable file of series \"" + seriesUid + "\": " + e.what());
      dataset.reset();
    }
  }
  // A file without any patient ID says nothing about whose it is: the
  // series stays where it is, as one whose file cannot be read.
  if (!dataset || all.empty()) {
    GlobalLog().Warning(std::string(kTag) + "Failed to load instace for series \"" + seriesUid + "\".");
    return;
  }
  const TDICOMPatID shared{patientId_, issuer_};
  TArrayOfPatientID ids;
  if (all.size() == 1) {
    ids = all;
    if (SamePair(all[0], shared)) stillUsed_ = true;
  } else {
    for (const TDICOMPatID& id : all) {
      if (!SamePair(id, shared)) ids.push_back(id);
    }
    // Several IDs that all repeat the shared pair: read as that pair alone,
    // so the new patient is found by it again and OLD is kept.
    if (ids.empty()) {
      ids.push_back(shared);
      stillUsed_ = true;
    }
  }

  std::string newId;
  {
    // As the storing path creates a patient: the pairs and OLD's row are
    // held from the look-up until the new patient and its map rows are
    // committed, so no object stored meanwhile makes a second patient for
    // the same IDs or files a study under a patient about to lose them.
    std::vector<std::string> keys{PatientRowHoldKey(oldId)};
    for (const TDICOMPatID& id : ids) keys.push_back(PatientHoldKey(id));
    TKeyHolds::THold hold = DB->HoldKeys(keys);
    DB->FindServerPatID(newId, ids, true);
    if (newId.empty() || newId == oldId) newId = MakePatient(oldId, *dataset, ids);
  }
  if (!newId.empty()) MoveStudy(studyUid, newId);
}

std::string TFixAbnormalPatientID::MakePatient(const std::string& oldId, TDicomDataset& dataset,
                                               const TArrayOfPatientID& ids) {
  TPacsDatasetDBMap map(*DB);
  if (!map.FillFromDataset(dataset))
    GlobalLog().Debug(std::string(kTag) + "Map not filled completely: " + map.ErrorText());
  try {
    // The new patient is its own identifiers, the first of them its Patient
    // ID, in its row and its record: the shared ID is in neither.
    std::unique_ptr<TDicomDataset> patient = ExtractPatientAttributes(dataset);
    SetPatientIDs(*patient, ids);
    archive::detail::SetDatasetBlob(map.PatientRow(), *patient);
    TPatientStore::SetOwnID(map.PatientRow(), ids.front());
  } catch (const std::exception& e) {
    GlobalLog().Warning(std::string(kTag) +
                        "TSaveDicomData.BuildPatientDataset - Exception while building patient dataset. "
                        "Message: " +
                        e.what());
    throw;
  }
  // The patient, its map rows and the removal of the same pairs from OLD
  // are one unit: all or none.
  std::size_t removed = 0;
  map.PatientRow().GetItem(0).SetAsString("");  // a new row: the store gives it its ID
  const std::string newId = TPatientStore(*DB).InsertPatientTakingIDs(map.PatientRow(), ids, oldId, &removed);
  if (newId.empty()) {
    GlobalLog().Warning(std::string(kTag) + "Failed to add dataset to database.");
    return {};
  }
  for (std::size_t i = 0; i < removed; ++i)
    GlobalLog().Debug(std::string(kTag) + "Removed old patient id map.");
  return newId;
}

void TFixAbnormalPatientID::MoveStudy(const std::string& studyUid, const std::string& newId) {
  std::unique_ptr<TRepDataset> study = DB->SelectFirstByField("study", "DCM20000D", studyUid);
  if (!study) {
    GlobalLog().Warning(std::string(kTag) + "Failed to find study.");
    return;
  }
  const std::string from = RowText(*study, "serverpatid");
  if (from == newId) {
    GlobalLog().Debug(std::string(kTag) + "No need to replace server patient id in study.");
    return;
  }
  // The study's own counts stay as its triggers keep them; both patients
  // are counted anew in the unit that moves it, under the holds of their
  // rows (read again under them: a study that moved meanwhile is moved
  // from where it is).
  TKeyHolds::THold hold = TPatientStore::HoldFound(*DB, [&] {
    std::set<std::string> keys{PatientRowHoldKey(newId)};
    study = DB->SelectFirstByField("study", "DCM20000D", studyUid);
    if (study) keys.insert(PatientRowHoldKey(RowText(*study, "serverpatid")));
    return keys;
  });
  if (!study || RowText(*study, "serverpatid") == newId) return;
  if (!TPatientStore(*DB).MoveStudy(RowText(*study, "id"), newId))
    throw ELocalDBException("Failed to move study " + studyUid + ".");
}

void TFixAbnormalPatientID::RemoveOld(const std::string& oldId) {
  const TDICOMPatID shared{patientId_, issuer_};
  TKeyHolds::THold hold = DB->HoldKeys({PatientRowHoldKey(oldId), PatientHoldKey(shared)});
  // Rows of skipped series (and any other row naming OLD) keep OLD alive:
  // deleting it would leave them pointing at no patient.
  const std::int64_t references = webtools::detail::PatientReferences(*DB, oldId, &shared);
  if (references > 0) {
    GlobalLog().Warning(std::string(kTag) + "Server patient " + oldId + " is still referenced by " +
                        std::to_string(references) + " rows; it and its map row are kept.");
    return;
  }
  const std::string mapRow = webtools::detail::MapRowOf(*DB, oldId, shared);
  // Its map rows go with it.
  if (!TPatientStore(*DB).DeletePatient(oldId))
    throw ELocalDBException("Failed to delete patient " + oldId + ".");
  if (!mapRow.empty()) GlobalLog().Debug(std::string(kTag) + "Removed old patient id map.");
}

// ---------------------------------------------------------------------------
// TFixAbnormalPatIDHtmlObject

TFixAbnormalPatIDHtmlObject::TFixAbnormalPatIDHtmlObject(TDynamicHtmlObject* parent)
    : TBasicQueryHtmlObject(parent) {
  Name = "fixabnormalpatid";
  TextLanguage = kSessionLanguage;
}

void TFixAbnormalPatIDHtmlObject::SetJobFinalWait(std::int32_t milliseconds) { jobFinalWait = milliseconds; }

const TPageCommands* TFixAbnormalPatIDHtmlObject::CommandTable() const {
  using P = TFixAbnormalPatIDHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowFix>, ""},
      {kAnyMethod, "showfixpatid", "", RunMember<&P::ShowFix>, ""},
      {kAnyMethod, "askfixpatid", "", RunMember<&P::AskFix>, ""},
      {kAnyMethod, "realfixpatid", "", RunMember<&P::RealFix>, "", kChanges},
  };
  static constexpr TPageCommands kTable{"TFixAbnormalPatIDHtmlObject", kRows, ""};
  return &kTable;
}

std::string TFixAbnormalPatIDHtmlObject::Param(const std::string& name) const {
  return Request().Params ? Request().Params->Value(name) : std::string();
}

void TFixAbnormalPatIDHtmlObject::ShowFix() {
  std::string html = "      <h2>" + T("Fix Abnormal Patient ID") + "</h2>\r\n";
  std::int32_t progress = 0;
  std::string message;
  bool ended = false;
  if (MaintenanceThreadManager().GetStatus(kJobName, progress, message, &ended)) {
    html += "      <div class=\"alert alert-info\" style=\"min-width: 80%\">\r\n";
    html += "         <p><b>" + T(ended ? "Fixing patient id has finished." : "Fixing patient id.") +
            "</b></p>\r\n";
    html += "         <p>" + T("Progress") + ": <b>" + std::to_string(progress) + "%</b></p>\r\n";
    html += "         <p>" + T("Message") + ": " + message + "</p>\r\n";
    html += "      </div>\r\n";
  } else {
    SearchFields.push_back("00100020");
    SearchFields.push_back("00100021");
    html += GetSearchForm("fixabnormalpatid/askfixpatid", "");
  }
  AnswerContent(html);
}

void TFixAbnormalPatIDHtmlObject::AskFix() {
  const std::string patientId = Param("00100020");
  const std::string issuer = Param("00100021");
  std::string serverPatId;
  Request().DB->GetServerPatID(serverPatId, patientId, issuer, true);
  static const std::string kCountQuery =
      "SELECT p.dcm100010, count(ser.DCM20000E) FROM DICOMSERIES ser left join Study st on (st.DCM20000D = "
      "ser.DCM20000D) left join PATIENTS p on (p.id = st.SERVERPATID) where p.id = :0 group by p.DCM100010";
  std::string name;
  std::int64_t count = 0;
  if (!serverPatId.empty()) {
    std::unique_ptr<TBaseDataList> rows = Request().DB->OpenSQL(kCountQuery, {serverPatId}, 10000);
    if (rows->GetCount() > 0) {
      const std::string pattern = Session ? Session->Settings.GetValue("global.personname") : std::string();
      name = FormatPersonName(RowText(rows->GetItem(0), 0), pattern);
      count = rows->GetItem(0).GetItem(1).GetAsInteger();
    }
  }
  const std::string title = T("Fix Abnormal Patient ID");
  const std::string back = Request().BaseURL + "admin/tools/fixabnormalpatid";
  std::string html;
  if (count == 0) {
    html = GetAlertBoxHtml(
        webtools::detail::Format(T("No series found for patient <b>%s</b>."), {EscapeHtml(name)}), back,
        title, T("OK"), 1);
  } else {
    const std::string yes =
        Request().BaseURL +
        "admin/tools/fixabnormalpatid/realfixpatid?00100020=" + EscapeHtml(EncodeURLElement(patientId)) +
        "&amp;00100021=" + EscapeHtml(EncodeURLElement(issuer)) + "&amp;token=" + ConfirmToken();
    html = GetConfirmBoxHtml(
        webtools::detail::Format(T("Should the abnormal id for patient <b>%s</b> with <b>%s</b> series been "
                                   "fixed?"),
                                 {EscapeHtml(name), std::to_string(count)}),
        yes, back, title, Session ? Session->Language : Language);
  }
  AnswerContent(html);
}

void TFixAbnormalPatIDHtmlObject::RealFix() {
  auto job = std::make_shared<TFixAbnormalPatientID>(Name);
  job->DB = Request().DB;
  job->StorageControler = Request().StorageControler;
  job->SetPatientID(Param("00100020"));
  job->SetIssuerOfPatientID(Param("00100021"));
  job->SetFinalWait(jobFinalWait);
  // One run at a time: while one is registered, the page shows its status.
  TMaintenanceThreadManager& registry = MaintenanceThreadManager();
  if (registry.AddIfAbsent(job)) {
    try {
      job->Start();
    } catch (...) {
      registry.Remove(*job);
      throw;
    }
  }
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "admin/tools/fixabnormalpatid";
}

// ---------------------------------------------------------------------------
// At start

void FinishAbnormalPatientIDFixes(TDBInterface& db, TStorageControler& storage, TBufferedEventLog* log) {
  FinishLeftPatientChanges(
      storage, TPatientChange::TKind::kIDFix,
      [&](const TPatientChange& change) {
        auto job = std::make_shared<TFixAbnormalPatientID>(TFixAbnormalPatIDHtmlObject::kJobName);
        job->DB = &db;
        job->StorageControler = &storage;
        job->SetPatientID(change.sharedId.PatientID);
        job->SetIssuerOfPatientID(change.sharedId.IssuerOfPatientID);
        job->RunNow();
        if (log) {
          log->Info(std::string(kTag) + "Finished the interrupted fix of patient " + change.serverPatId +
                    " (patient ID \"" + change.sharedId.PatientID + "\", issuer \"" +
                    change.sharedId.IssuerOfPatientID + "\").");
        }
        return true;
      },
      log);
}

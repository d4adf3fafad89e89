/*
 * Finds patient records that share name and birth date and merges each such group into its most
 * recently changed record. ShowMain starts the job and later shows its status from the registry;
 * the job streams the groups, MergePatientGroup picks the survivor, and MergeInto folds the other
 * records into it one by one. Each merge is a unit of its own, so merges already done stay when a
 * later one raises and ends the run. ShowAllDublicates lists the same groups without changing
 * anything.
 */
#include "web/tools/MergeDublicatedPatientsHtmlObject.h"

#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/PatientStore.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/PersonName.h"
#include "host/Log.h"
#include "platform/FormatSettings.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"
#include "web/tools/detail/PatientRepair.h"
#include "web/tools/detail/ToolPage.h"

using archive::detail::Column;
using archive::detail::RowText;
using webtools::detail::JobInfoBox;
using webtools::detail::NavLink;

namespace {

constexpr const char* kTag = "[MergeDublicatedPatients] ";
constexpr int kMaxRows = 10000;
constexpr int kUnbounded = 2147483647;

// Guards the two values below, which the static setters write and ShowMain copies into a new job.
std::mutex hookLock;
// In milliseconds: a finished job waits 10 seconds before its thread ends.
std::int32_t jobFinalWait = 10000;
TMergePatientThread::THeldHook jobHeldHook;

// The patient dataset stored in the row; nullptr when it has none. A
// dataset that does not read to its end raises: merged as far as it read,
// the identifiers behind the damage would be lost with the record.
std::unique_ptr<TDicomDataset> StoredDataset(const TBaseDataset& row, const std::string& id) {
  std::unique_ptr<TDicomDataset> dataset = DicomDatasetFromBlob(row, "dicomdataset");
  if (dataset && dataset->Status() == TDicomDataset::kReadStopped)
    throw EDicomDatasetException("Unable to read the dataset of patient " + id + ". " + dataset->ErrorText());
  return dataset;
}

}  // namespace

// ---------------------------------------------------------------------------
// TMergePatientThread

TMergePatientThread::TMergePatientThread(std::string name) : TMaintenanceThread(std::move(name)) {}

void TMergePatientThread::Execute() {
  try {
    // The group query is wrapped so that the database counts the groups; the count serves only the
    // progress shown.
    std::unique_ptr<TBaseDataList> total = db_->OpenSQL(
        std::string("select count(*) from (") + kGroupQuery + ") g (name, birth, birthtime, n)", {}, 1);
    const std::int64_t groups = total->GetCount() > 0 ? total->GetItem(0).GetItem(0).GetAsInteger() : 0;
    std::int64_t index = 0;
    // The groups come as a stream: only the current one is kept.
    db_->EachRow(kGroupQuery, nullptr, kUnbounded, [&](const TBaseDataset& row) {
      // Answering false ends the stream, so a termination takes effect between two groups, never
      // inside one.
      if (Terminated()) return false;
      const std::string name = RowText(row, 0);
      const TRepDataItem& birth = row.GetItem(1);
      // Records without a birth date are never merged: nothing says they
      // are the same person.
      if (birth.IsSet()) MergePatientGroup(name, birth.GetAsDateTime());
      // Computed before the index grows: three groups show 0, 33 and 67 percent. The test for zero
      // avoids a division by zero.
      if (groups > 0) SetProgress(static_cast<std::int32_t>(std::nearbyint(index * 100.0 / groups)));
      ++index;
      return true;
    });
    SetMessage("Finished with merging of " + std::to_string(index) + " patients.");
  } catch (const std::exception& e) {
    // The page puts the message into its HTML as it stands, so foreign text must be escaped here.
    SetMessage("Exception in TMergePatientThread.Execute. Message: " + EscapeHtml(e.what()));
    HoldOutcome();
    return;
  }
  // The work is marked as ended before the wait, so that a page asking meanwhile can tell a
  // finished job from a running one.
  EndWork();
  InterruptibleSleep(finalWait_);
}

// Merges the records of one name and birth date. They come newest change first: with A, B and C in
// that order, B goes into A, then C into A. The name is bound as a parameter, while the date is
// written into the statement as a timestamp literal.
void TMergePatientThread::MergePatientGroup(const std::string& name, double birthDate) {
  const std::string sql = "select id from patients where (dcm100010 = :0) and (dcm100030 = cast('" +
                          platform::DayCountTimestampText(birthDate) +
                          "' as timestamp)) order by LASTUPDATE desc";
  std::unique_ptr<TBaseDataList> rows = db_->OpenSQL(sql, {name}, kMaxRows);
  const std::string date = DateToStrBySettings(birthDate, TFormatSettings());
  const std::string count = std::to_string(rows->GetCount());
  // The message goes into a page and is escaped for HTML; the log line below gets the name made
  // fit for the log instead.
  SetMessage("Merging " + count + " datasets with patient name '" + EscapeHtml(name) + "' and birtdate " +
             EscapeHtml(date) + ".");
  GlobalLog().Info(std::string(kTag) + "Merging " + count + " datasets with patient name '" +
                   platform::LogSafeText(name) + "' and birtdate " + date + ".");
  // The group is read anew here, so fewer records may be left than the group query counted; a
  // single one has nothing to merge with.
  if (rows->GetCount() <= 1) return;
  const std::string survivor = RowText(rows->GetItem(0), 0);
  for (int i = 1; i < rows->GetCount(); ++i) {
    // False means that the survivor's row is gone, and the remaining records would have no target
    // either.
    if (!MergeInto(survivor, RowText(rows->GetItem(i), 0))) return;
  }
}

// Moves everything of `other` to `survivor` and deletes `other`. Answers false only when the
// survivor no longer exists; any other failure raises, which ends the whole run in Execute.
bool TMergePatientThread::MergeInto(const std::string& survivor, const std::string& other) {
  TArrayOfPatientID ids;
  db_->GetMappedPatientIDs(ids, other);
  // Holds both patient rows and every ID pair mapped to the record that goes. They are requested
  // in one call and kept until the method returns, so they cover the reading as well as the write.
  std::vector<std::string> keys{PatientRowHoldKey(survivor), PatientRowHoldKey(other)};
  for (const TDICOMPatID& id : ids) keys.push_back(PatientHoldKey(id));
  TKeyHolds::THold hold = db_->HoldKeys(keys);

  // Read only now, under the holds: the row is written back below, and a copy read earlier could
  // overwrite a change made in between.
  std::unique_ptr<TRepDataset> survivorRow = db_->GetDatasetByID("patients", survivor);
  if (!survivorRow) return false;
  std::unique_ptr<TDicomDataset> merged = StoredDataset(*survivorRow, survivor);
  // A survivor without a stored dataset starts with an empty one, so that the other record's
  // identifiers have somewhere to go.
  if (!merged) merged = std::make_unique<TDicomDataset>();
  // Read before anything moves: a record whose dataset is damaged stays
  // whole.
  std::unique_ptr<TDicomDataset> otherDataset;
  if (std::unique_ptr<TRepDataset> otherRow = db_->GetDatasetByID("patients", other))
    otherDataset = StoredDataset(*otherRow, other);

  // This list only feeds the log; the studies themselves move in MergePatients. The row limit
  // therefore shortens the log at most, not the merge.
  std::unique_ptr<TBaseDataList> studies = db_->SelectByField("study", "SERVERPATID", other, kMaxRows);
  for (int i = 0; i < studies->GetCount(); ++i) {
    GlobalLog().Info(std::string(kTag) + "Move study " + RowText(studies->GetItem(i), "dcm20000d") +
                     " from patient " + other + " to " + survivor);
  }

  // Called while the holds are in force and before anything is written.
  if (heldHook_) heldHook_(survivor, other);

  GlobalLog().Debug(std::string(kTag) + "Update Patient Tables");
  if (otherDataset) AddOtherPatientIDs(*merged, *otherDataset);
  // The studies, the map rows, the other rows naming the record, the
  // survivor's identifiers and the delete of the record are one unit: a
  // failure leaves both records as they were.
  GlobalLog().Debug(std::string(kTag) + "Update PatientIDMap Tables");
  GlobalLog().Debug(std::string(kTag) + "Update Other Tables");
  GlobalLog().Debug(std::string(kTag) + "DBPatRDS");
  // Changes the row in memory only; it reaches the database through IntoRow in the merge below.
  archive::detail::SetDatasetBlob(*survivorRow, *merged);
  TPatientStore::TMerge merge;
  merge.Into = survivor;
  merge.From = other;
  // A plain pointer into survivorRow, which must stay alive until MergePatients has returned.
  merge.IntoRow = survivorRow.get();
  merge.Tables = TPatientStore::ReferenceTables();
  // The map rows of the vanishing record are pointed at the survivor, so its ID pairs go on
  // leading to a patient.
  merge.Maps = TPatientStore::TMapMove::Repoint;
  if (!TPatientStore(*db_).MergePatients(merge))
    throw ELocalDBException("Unable to write the surviving patient.");
  return true;
}

// ---------------------------------------------------------------------------
// TMergeDublicatedPatientsHtmlObject

TMergeDublicatedPatientsHtmlObject::TMergeDublicatedPatientsHtmlObject(TDynamicHtmlObject* parent)
    : TBasicQueryHtmlObject(parent) {
  Name = "mergedublicatedpatients";
  TextLanguage = kSessionLanguage;
}

void TMergeDublicatedPatientsHtmlObject::SetJobFinalWait(std::int32_t milliseconds) {
  std::scoped_lock lock(hookLock);
  jobFinalWait = milliseconds;
}

void TMergeDublicatedPatientsHtmlObject::SetJobHeldHook(TMergePatientThread::THeldHook hook) {
  std::scoped_lock lock(hookLock);
  jobHeldHook = std::move(hook);
}

const TPageCommands* TMergeDublicatedPatientsHtmlObject::CommandTable() const {
  using P = TMergeDublicatedPatientsHtmlObject;
  // The empty command and "showdublpats" show the same page; the last two commands do nothing but
  // answer empty content.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowMain>, "", kChangesOnAction},
      {kAnyMethod, "showdublpats", "", RunMember<&P::ShowMain>, "", kChangesOnAction},
      {kAnyMethod, "showalldubicates", "", RunMember<&P::ShowAllDublicates>, ""},
      {kAnyMethod, "askmergepats", "", RunMember<&P::Handled>, ""},
      {kAnyMethod, "realmergepats", "", RunMember<&P::Handled>, ""},
  };
  static constexpr TPageCommands kTable{"TMergeDublicatedPatientsHtmlObject", kRows, ""};
  return &kTable;
}

void TMergeDublicatedPatientsHtmlObject::Handled() { AnswerContent(""); }

void TMergeDublicatedPatientsHtmlObject::ShowMain() {
  const bool start = Request().Params && Request().Params->Value("a") == "start";
  std::string html = "      <div class=\"adminwelcome\">\r\n      <h1>" + T("Merge dublicated Patients") +
                     "</h1>\r\n      </div>\r\n";
  TMaintenanceThreadManager& registry = MaintenanceThreadManager();
  std::int32_t progress = 0;
  std::string message;
  bool ended = false;
  // True as long as the job is registered, even after its work is done; `ended` tells the two
  // apart.
  bool running = registry.GetStatus(kJobName, progress, message, &ended);
  // A start request while a job is registered starts nothing and just shows the status, so
  // reloading the start link is harmless during a run.
  if (!running && start) {
    auto job = std::make_shared<TMergePatientThread>(kJobName);
    job->SetDB(Request().DB);
    {
      std::scoped_lock lock(hookLock);
      job->SetFinalWait(jobFinalWait);
      job->SetHeldHook(jobHeldHook);
    }
    // The check above and this insertion are separate steps, so two requests can both get here;
    // only one of them adds its job.
    if (registry.AddIfAbsent(job)) {
      try {
        job->Start();
      } catch (...) {
        // A job that could not start must leave the registry, or its entry would keep later
        // requests from starting one.
        registry.Remove(*job);
        throw;
      }
      AnswerContent(html + JobInfoBox({"<p><b>" + T("Starting ...") + "</b></p>"}));
      return;
    }
    // Another request started it a moment ago: its status is shown.
    running = registry.GetStatus(kJobName, progress, message, &ended);
  }
  if (running) {
    // The message is inserted unescaped because the job has already escaped the foreign parts of
    // it.
    html += JobInfoBox({"<p><b>" + T(ended ? "Merger has finished." : "Convertion is running.") + "</b></p>",
                        "<p>" + T("Progress") + ": <b>" + std::to_string(progress) + "%</b></p>",
                        "<p>" + T("Message") + ": " + message + "</p>"});
  } else {
    html += JobInfoBox({"<p>" + T("This tool will merge all patients who have the same name and birthdate.") +
                        "\r\n" + T("The name must excactly match, Upper- or lowercase writing is ignored.") +
                        "\r\n" + T("Klick the link to start the merger.") + "</p>"});
    html += NavLink(Request().BaseURL + "admin/tools/mergedublicatedpatients/showalldubicates",
                    T("List all duplicated Patients"));
    // The link carries the confirmation token, and "&amp;" is needed because the address stands
    // inside HTML.
    html +=
        NavLink(Request().BaseURL + "admin/tools/mergedublicatedpatients?a=start&amp;token=" + ConfirmToken(),
                T("Start Patient Merger"));
  }
  AnswerContent(html);
}

void TMergeDublicatedPatientsHtmlObject::ShowAllDublicates() {
  // Uses the job's own query, so the list shows the groups the job would visit. Groups without a
  // birth date are not filtered out here, though the job passes over them.
  std::unique_ptr<TBaseDataList> rows =
      Request().DB->OpenSQL(TMergePatientThread::kGroupQuery, {}, kUnbounded);
  const std::string pattern = Session ? Session->Settings.GetValue("global.personname") : std::string();
  for (int i = 0; i < rows->GetCount(); ++i) {
    TRepDataItem& name = Column(rows->GetItem(i), "dcm100010");
    // Replaces the name in the loaded rows for display only; without a session the pattern is
    // empty.
    name.SetAsString(FormatPersonName(name.GetAsString(), pattern));
  }
  TAdminTable table(*rows);
  table.SetCssClass("managetable");
  table.SetLanguage(Session ? Session->Language : Language);
  table.SetBaseUrl(Request().BaseURL);
  if (Session) table.SetFormatSettings(Session->FormatSettings);
  table.SetTitle(T("All dublicated Patients"));
  table.AddColumn("Patient's Name", "dcm100010", false, false, "");
  table.AddColumn("Birthdate", "dcm100030", false, false, "");
  table.AddColumn("Count", "count", false, false, "");
  std::string html;
  table.GetHtml(html);
  AnswerContent(html);
}

/*
 * Serves the admin pages for the archive's storage locations: the list with free space, the form
 * that adds or changes one, the restart request and the integrity check. The command table leads a
 * request to one handler, which reads its parameters and leaves HTML, plain text or a redirect in
 * the answer. A successful save redirects to the list with a restart prompt, and the restart
 * redirects there with a message. The check runs as a job in the maintenance registry, so later
 * requests find it by name and show its state.
 */
#include "web/tools/StorageManagerHtmlObject.h"

#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "db/ServerUtils.h"
#include "platform/DiskSpace.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"
#include "web/tools/IntegrityCheckThread.h"

using archive::detail::RowText;
using webtools::detail::Format;

namespace {

// Upper limit passed to each list query here, so a page never builds more table rows than this.
constexpr int kMaxRows = 10000;

// A function-local static is built on first use, so the lock exists even if another file's static
// initializer sets a probe.
std::mutex& ProbeLock() {
  static std::mutex lock;
  return lock;
}
// The replaceable probe, empty until one is set. Read or write it only while holding ProbeLock().
TStorageManagerHtmlObject::TDiskSpaceProbe& Probe() {
  static TStorageManagerHtmlObject::TDiskSpaceProbe probe;
  return probe;
}

// Fills both sizes through the set probe, or through GetDiskSpace when none is set. The probe is
// copied under the lock and called after its release, so a slow volume does not hold up other
// requests and a probe may itself call SetDiskSpaceProbe without deadlock.
void DiskSpace(const std::string& path, std::int64_t& freeBytes, std::int64_t& totalBytes) {
  TStorageManagerHtmlObject::TDiskSpaceProbe probe;
  {
    std::lock_guard<std::mutex> hold(ProbeLock());
    probe = Probe();
  }
  if (probe) {
    probe(path, freeBytes, totalBytes);
  } else {
    GetDiskSpace(path, freeBytes, totalBytes);
  }
}

// Whole number with the thousands separator ("%.0n").
std::string Thousands(double value, char separator) {
  // llround takes halves away from zero, so 2.5 becomes 3. The sign is put back at the end, which
  // keeps it out of the digit grouping.
  const long long whole = std::llround(value);
  std::string digits = std::to_string(whole < 0 ? -whole : whole);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in where the digits left are a multiple of three: for 1234567 that is
    // before index 1 (six left) and index 4 (three left), giving 1,234,567. The i > 0 test
    // prevents a leading separator, and a zero separator turns grouping off.
    if (i > 0 && (digits.size() - i) % 3 == 0 && separator != 0) out += separator;
    out += digits[i];
  }
  return whole < 0 ? "-" + out : out;
}

// stat follows symbolic links, so a link to a directory passes. A path that is missing or cannot
// be examined counts as no directory.
bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The same four values as the options in ShowStorageForm; a new type has to be added in both
// places.
bool KnownType(const std::string& type) {
  return type == "off" || type == "readonly" || type == "prim" || type == "second";
}

// Builds a row that belongs to no database table, with one string item per pair. TAdminTable can
// then show computed texts, such as the free space, beside stored ones.
std::unique_ptr<TBaseDataset> TextRow(const std::vector<std::pair<std::string, std::string>>& values) {
  auto row = std::make_unique<TBaseDataset>("");
  for (const auto& [name, value] : values) row->AddItem(name, ftString, 1024).SetAsString(value);
  return row;
}

}  // namespace

// An empty function brings back GetDiskSpace. The setting is shared by the whole process, not tied
// to one page object.
void TStorageManagerHtmlObject::SetDiskSpaceProbe(TDiskSpaceProbe probe) {
  std::lock_guard<std::mutex> hold(ProbeLock());
  Probe() = std::move(probe);
}

TStorageManagerHtmlObject::TStorageManagerHtmlObject(TDynamicHtmlObject* parent) : TToolPage(parent) {
  Name = "storage";
}

const TPageCommands* TStorageManagerHtmlObject::CommandTable() const {
  using P = TStorageManagerHtmlObject;
  // The table is static because the caller gets a pointer to it that must outlive this call.
  // Saving is accepted by POST only. The integrity page is marked as changing on an action, since
  // without one it merely shows state.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowMain>, ""},
      {kAnyMethod, "editstorage", "", RunMember<&P::EditStorage>, ""},
      {kAnyMethod, "addstorage", "", RunMember<&P::AddStorage>, ""},
      {kPost, "insertstorage", "", RunMember<&P::SaveStorage>, "", kChanges},
      {kAnyMethod, "restart", "", RunMember<&P::Restart>, "", kChanges},
      {kAnyMethod, "integritycheck", "", RunMember<&P::IntegrityCheck>, "", kChangesOnAction},
      {kAnyMethod, "integritycheckdownload", "", RunMember<&P::IntegrityCheckDownload>, ""},
  };
  static constexpr TPageCommands kTable{"TStorageManagerHtmlObject", kRows, ""};
  return &kTable;
}

std::string TStorageManagerHtmlObject::FreeSpaceText(std::int64_t freeBytes, std::int64_t totalBytes,
                                                     const TFormatSettings& format) {
  if (freeBytes == -1) return {};
  // A total of 0 would divide by zero, so the share is then taken as 0.
  const double share =
      totalBytes > 0 ? static_cast<double>(freeBytes) * 100.0 / static_cast<double>(totalBytes) : 0;
  // With the default rounding mode a tie goes to the even neighbour: 12.5 gives 12 and 13.5 gives
  // 14. The sizes below go through Thousands, where ties round away from zero.
  const long long percent = static_cast<long long>(std::nearbyint(share));
  return std::to_string(percent) + "% ( " +
         Thousands(static_cast<double>(freeBytes) / 1e9, format.ThousandSeparator) + " GB / " +
         Thousands(static_cast<double>(totalBytes) / 1e9, format.ThousandSeparator) + " GB )";
}

void TStorageManagerHtmlObject::ShowMain() {
  const bool restart = Param("restart") == "t";
  std::unique_ptr<TBaseDataList> stored = Request().DB->OpenSQL(
      "SELECT a.ID, a.Name, a.PATH, a.storagetype FROM FILESTORPATH a order by a.storagetype, a.name", {},
      kMaxRows);
  TBaseDataList rows;
  // Stays false unless a listed row has type "prim", so an empty table brings up the warning below
  // as well.
  bool primary = false;
  const TFormatSettings format = FormatRecord();
  for (int i = 0; i < stored->GetCount(); ++i) {
    const TBaseDataset& row = stored->GetItem(i);
    const std::string path = RowText(row, 2);
    // Both start at -1, so a probe that leaves them untouched is shown as unreadable storage
    // rather than as an empty volume.
    std::int64_t freeBytes = -1;
    std::int64_t totalBytes = -1;
    DiskSpace(path, freeBytes, totalBytes);
    const std::string freeText =
        freeBytes == -1 ? T("Storage unaccessable") : FreeSpaceText(freeBytes, totalBytes, format);
    const std::string type = RowText(row, 3);
    if (type == "prim") primary = true;
    // The item names are the ones the columns below ask for, so a rename must be made in both
    // places.
    rows.Add(TextRow({{"id", RowText(row, 0)},
                      {"name", RowText(row, 1)},
                      {"path", path},
                      {"storagetype", type},
                      {"freespace", freeText}}));
  }
  std::string html;
  // The text comes from the request, for example from the redirect in Restart(), so it is escaped
  // before it enters the page.
  if (const std::string message = Param("message"); !message.empty())
    html += "<div class=\"alert alert-info\">" + EscapeHtml(message) + "</div>";
  if (restart)
    html += GetAlertBoxHtml(T("In order to apply any changes made, the server needed to be restarted!"),
                            Request().BaseURL + "admin/tools/storage/restart?token=" + ConfirmToken(), "",
                            T("Restart"), 1);
  if (!primary)
    html += "<div class=\"alert alert-warning\">" +
            T("No primary storage type found! Archive will not work!") + "</div>";
  TAdminTable table(rows);
  table.SetLanguage(Session ? Session->Language : Language);
  table.SetBaseUrl(Request().BaseURL);
  table.SetTitle(T("Storage Manager"));
  table.SetEditUrl("admin/tools/storage/editstorage");
  table.TableLinks.push_back("<a href=\"" + Request().BaseURL + "admin/tools/storage/addstorage\">" +
                             T("Add Storage") + "</a>");
  table.TableLinks.push_back("<a href=\"" + Request().BaseURL + "admin/tools/storage/integritycheck\">" +
                             T("Integrity Check") + "</a>");
  table.AddColumn("Name", "name", false, false, "");
  table.AddColumn("Storage Location", "path", false, false, "");
  table.AddColumn("Free Space", "freespace", false, false, "");
  table.AddColumn("Storage Type", "storagetype", false, false, "");
  table.GetHtml(html);
  AnswerContent(html);
}

// Shows the form for adding and for editing; a non-empty id parameter selects editing. The id is
// taken from the request and sent on as a hidden field, so a form shown again after a failed save
// keeps its mode. The error is inserted as HTML, so callers must escape any request text in it.
void TStorageManagerHtmlObject::ShowStorageForm(const std::string& error, const std::string& name,
                                                const std::string& path, const std::string& type) {
  const std::string id = Param("id");
  TAdminForm form;
  form.SetAction("insertstorage");
  form.SetSubmitCaption(id.empty() ? T("Insert") : T("Update"));
  form.SetTitle(id.empty() ? T("Add Storage Location") : T("Edit Storage Location"));
  form.AddHidden("id", id);
  form.AddHidden("token", ConfirmToken());
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Name"), "name", "", name));
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Storage Location"), "path", "", path));
  auto select = std::make_unique<TSelectHtmlFormField>(T("Storage Type"), "storagetype", "", "");
  select->Options = {"off=" + T("Unused"), "readonly=" + T("Read only"), "prim=" + T("Primary Storage"),
                     "second=" + T("Secondary Storage")};
  // SelectValue gets a listed option in every case: the empty type of a new location, or an
  // unknown one, selects "off".
  select->SelectValue(type == "readonly" || type == "prim" || type == "second" ? type : "off");
  form.AddField(std::move(select));
  std::string html;
  if (!error.empty()) html += "<div class=\"alert alert-danger\">" + error + "</div>";
  form.GetHtml(html);
  AnswerContent(html);
}

void TStorageManagerHtmlObject::EditStorage() {
  std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("filestorpath", Param("id"));
  if (!row) throw Exception("Storage location " + Param("id") + " not found.");
  ShowStorageForm("", RowText(*row, "name"), RowText(*row, "path"), RowText(*row, "storagetype"));
}

void TStorageManagerHtmlObject::AddStorage() { ShowStorageForm("", "", "", ""); }

// Inserts when id is empty and updates otherwise. The checks collect their messages in one string,
// so the user sees all problems at once, and nothing is written unless it stays empty.
void TStorageManagerHtmlObject::SaveStorage() {
  const std::string id = Param("id");
  const std::string name = Param("name");
  std::string path = Param("path");
  const std::string type = Param("storagetype");
  // Stored paths end with the delimiter; "\" is no delimiter on this system.
  if (path.empty() || path.back() != '/') path += '/';
  std::string error;
  if (!IsDirectory(path)) error += Format(T("Directory \"%s\" does not exist."), {EscapeHtml(path)});
  // Asked for inserts only: an update leaves the path as it is, and its own row would match.
  if (id.empty() && Request().DB->RecordExists("filestorpath", {"path"}, {path}))
    error += Format(T("Directory \"%s\" is already in use."), {EscapeHtml(path)});
  if (!KnownType(type)) error += T("No storage type found.");
  // At most one location may be "prim" and one "second", while "off" and "readonly" may repeat. A
  // row with the same id is skipped, so a location can be saved again with its type unchanged. For
  // an insert the id is empty, so an existing row of that type blocks it.
  if (type == "prim" || type == "second") {
    std::unique_ptr<TBaseDataList> same =
        Request().DB->SelectWhere("filestorpath", {"storagetype"}, {type}, kMaxRows);
    for (int i = 0; i < same->GetCount(); ++i) {
      if (RowText(same->GetItem(i), "id") != id) {
        // The type needs no escaping here, as the branch admits only two fixed words.
        error += Format(T("An entry with storage type of \"%s\" already exists."), {type});
        break;
      }
    }
  }
  if (!error.empty()) {
    // The form gets the submitted values back, so the user corrects them instead of typing them
    // anew.
    ShowStorageForm(error, name, path, type);
    return;
  }
  if (!id.empty()) {
    std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("filestorpath", id);
    // The row may have been deleted since the form was opened.
    if (!row) throw Exception("Storage location " + id + " not found.");
    // Only name and type are copied into the loaded row; a path sent with the form has been
    // checked above but is not stored.
    row->FindItem("name")->SetAsString(name);
    row->FindItem("storagetype")->SetAsString(type);
    if (!Request().DB->UpdateDataset("filestorpath", *row)) {
      ShowStorageForm(T("Unable to update data in database. Maybe rule already exists."), name, path, type);
      return;
    }
  } else {
    std::unique_ptr<TRepDataset> row = Request().DB->NewDataset("filestorpath");
    row->FindItem("name")->SetAsString(name);
    row->FindItem("path")->SetAsString(path);
    row->FindItem("pathid")->SetAsString(GetNextStoragePathID(*Request().DB));
    row->FindItem("storagetype")->SetAsString(type);
    if (!Request().DB->InsertDataset("filestorpath", *row)) {
      ShowStorageForm(T("Unable to insert data in database. Maybe rule already exists."), name, path, type);
      return;
    }
  }
  Answer().Kind = 2;
  // restart=t makes ShowMain() put up the restart prompt.
  Answer().RedirectURL = Request().BaseURL + "admin/tools/storage?restart=t";
}

void TStorageManagerHtmlObject::Restart() {
  Answer().Kind = 2;
  Answer().RedirectURL =
      Request().BaseURL + "admin/tools/storage?message=" + EncodeURLElement(T("Performing restart..."));
  // The redirect is filled in before the reload is requested, so the answer is complete whatever
  // the handler does. The handler is optional; without one only the redirect happens.
  if (Request().OnReload) Request().OnReload(this, 0);
}

// ---------------------------------------------------------------------------
// Integrity check

void TStorageManagerHtmlObject::IntegrityCheck() {
  using webtools::detail::JobInfoBox;
  const std::string action = Param("a");
  // The separator is written as an entity because this text is only placed in href attributes.
  const std::string token = "&amp;token=" + ConfirmToken();
  TMaintenanceThreadManager& registry = MaintenanceThreadManager();
  std::shared_ptr<TMaintenanceThread> found = registry.FindByName(kIntegrityJobName);
  // The cast gives null both when no job has the name and when the registered job is of another
  // type.
  auto job = std::dynamic_pointer_cast<TIntegrityCheckThread>(found);
  if (job && action == "terminate") {
    job->Terminate();
    // Dropping the pointer lets this request go on to the start page instead of showing the job
    // just terminated.
    job.reset();
  }
  std::string html = Heading("Check Data Integrity");
  const std::string refresh = "<META HTTP-EQUIV=\"refresh\" CONTENT=\"5\" />";
  const std::string base = Request().BaseURL + "admin/tools/storage/";
  // A start request while a job exists begins no second walk; it falls through to the state of the
  // existing one.
  if (!job && action == "start") {
    auto created = std::make_shared<TIntegrityCheckThread>(kIntegrityJobName);
    // Database, storage and the optional path ID are set before the job is registered or started.
    // The ID comes from the links of the location table; the general start link sends none.
    created->SetDB(Request().DB);
    created->SetStorage(Request().StorageControler);
    if (const std::string id = Param("id"); !id.empty()) created->SetPathID(id);
    // Registration decides between two simultaneous start requests: only the one whose job was
    // added calls Start().
    if (registry.AddIfAbsent(created)) {
      try {
        created->Start();
      } catch (...) {
        // Without the removal, a job that never ran would keep the name and block later starts.
        registry.Remove(*created);
        throw;
      }
      AddHeadHtml(refresh);
      html += JobInfoBox({"<p><b>" + T("Starting ...") + "</b></p>"});
      AnswerContent(html);
      return;
    }
    // Another request registered one meanwhile: show that one.
    job = std::dynamic_pointer_cast<TIntegrityCheckThread>(registry.FindByName(kIntegrityJobName));
  }
  if (job) {
    // A walk that ended in an error has no result to wait for: it shows
    // the error once, and the job may then leave.
    const bool ended = job->WorkEnded();
    // Unlike terminate, stop keeps the job pointer, so this same request still shows its counts.
    if (action == "stop") job->Stop();
    const TIntegrityCheckThread::TSnapshot state = job->Snapshot();
    const bool failed = ended && !state.Finished;
    if (!failed) AddHeadHtml(refresh);
    html += "      <div class=\"alert alert-info\" style=\"min-width: 80%\">\r\n";
    html += "         <p><b>" +
            (state.Finished || failed ? T("Check has finished.") : T("Check is running.")) + "</b></p>\r\n";
    if (failed) {
      html += "         <p>" + T("Message") + ": " + EscapeHtml(job->Message()) + "</p>\r\n";
      job->MarkOutcomeShown();
    }
    html += "         <p>" + T("Progress") + ": <b>" + std::to_string(state.TestedCount) + "/" +
            std::to_string(state.TotalSeries) + "</b></p>\r\n";
    // No series checked so far had a date: day 0 is no date.
    html += "         <p>" + T("Date of last series") + ": <b>" +
            (state.LastSeriesDate == 0 ? std::string()
                                       : DateToStrBySettings(state.LastSeriesDate, FormatRecord())) +
            "</b></p>\r\n";
    html += "         <p>" + T("Failed count") + ": <b>" + std::to_string(state.FailedCount) + "</b></p>\r\n";
    html += "         <div class=\"navlink\">\r\n";
    // A finished check offers its result and its removal, a running one only the stop link, and a
    // failed one no link.
    if (state.Finished) {
      html += "           <a href=\"" + base + "integritycheckdownload\">" + T("Download") + "</a>\r\n";
      html += "           <a href=\"" + base + "integritycheck?a=terminate" + token + "\">" + T("Terminate") +
              "</a>\r\n";
    } else if (!failed) {
      html +=
          "           <a href=\"" + base + "integritycheck?a=stop" + token + "\">" + T("Stop") + "</a>\r\n";
    }
    html += "         </div>\r\n      </div>\r\n";
    AnswerContent(html);
    return;
  }
  html += "      <div class=\"alert alert-info\" style=\"min-width: 80%\">\r\n        <p>" +
          T("This tool checks if all database enties have the corresponding file on the storage.") +
          "\r\n        " + T("WARNING: This tool will cause a serious load on the system!") + "\r\n        " +
          T("Klick the link to start the convertion.") + "</p>\r\n";
  html += "         <div class=\"navlink\"><a href=\"" + base + "integritycheck?a=start" + token + "\">" +
          T("Start Integrity Check") + "</a></div>\r\n      </div>\r\n";
  std::unique_ptr<TBaseDataList> stores = Request().DB->OpenSQL(
      "SELECT a.PathID, a.Name, a.PATH FROM FILESTORPATH a order by a.storagetype, a.name", {}, kMaxRows);
  if (stores->GetCount() > 0) {
    TBaseDataList rows;
    for (int i = 0; i < stores->GetCount(); ++i) {
      const TBaseDataset& row = stores->GetItem(i);
      // The path ID has no column of its own; it is carried for the placeholder in the row link
      // below.
      rows.Add(TextRow({{"pathid", RowText(row, 0)}, {"name", RowText(row, 1)}, {"path", RowText(row, 2)}}));
    }
    TAdminTable table(rows);
    table.SetLanguage(Session ? Session->Language : Language);
    table.SetBaseUrl(Request().BaseURL);
    table.SetTitle(T("Select a Device for Testing"));
    table.AddColumn("Name", "name", false, false, "");
    table.AddColumn("Storage Location", "path", false, false, "");
    table.RowLinks.push_back("<a href=\"" + base + "integritycheck?id=<!--pathid-->&amp;a=start" + token +
                             "\" title=\"\">" + T("Start") + "</a>");
    table.GetHtml(html);
  }
  AnswerContent(html);
}

// Sends the job's result as a plain text attachment. It works from one snapshot, so a walk still
// running yields the series and instances found so far.
void TStorageManagerHtmlObject::IntegrityCheckDownload() {
  auto job = std::dynamic_pointer_cast<TIntegrityCheckThread>(
      MaintenanceThreadManager().FindByName(kIntegrityJobName));
  Answer().Kind = 0;
  Answer().ContentType = "application/text";
  // Without a job the answer keeps its kind and content type, but no text or file name is set.
  if (!job) return;
  const TIntegrityCheckThread::TSnapshot state = job->Snapshot();
  const TFormatSettings format = FormatRecord();
  // A walk still running has no end time yet.
  std::string text = "Test started: " + DateTimeToStrBySettings(state.TestStart, format) + " - ended: " +
                     (state.EndTime == 0 ? std::string() : DateTimeToStrBySettings(state.EndTime, format)) +
                     "\r\n\r\nMISSING SERIES:\r\n";
  for (const std::string& line : state.SeriesResults) text += line + "\r\n";
  text += "\r\nMISSING INSTANCE:\r\n";
  for (const std::string& line : state.MissingInstances) text += line + "\r\n";
  Answer().Text = std::move(text);
  if (Answer().Header) {
    Answer().Header->ContentDisposition.SetDispositionType(cdtAttachment);
    Answer().Header->ContentDisposition.Params = {"filename=\"IntegrityCheck.log\""};
  }
}

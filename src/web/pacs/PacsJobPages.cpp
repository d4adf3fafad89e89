// The send, burn and download jobs of the PACS page: a session collects
// patients, studies and series into its job, picks a receiver (or the
// packing options), starts it and follows its progress; the download job's
// archive is fetched here.
//
// The pages keep no state of their own: every command finds the job in
// the job registry by its name, the kind word followed by the session
// identifier. The registry hands jobs out as shared pointers, so a job
// that ends and leaves the registry while a page reads it stays alive
// until the page lets go.
#include "web/pacs/PacsJobPages.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/FileDicomDataset.h"
#include "host/Config.h"
#include "host/Log.h"
#include "host/MaintenanceThread.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "session/UserType.h"
#include "store/ArchivePath.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"
#include "web/jobs/DownloadZipped.h"
#include "web/jobs/WebSendJobs.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/pacs/PacsLinks.h"

using archive::detail::RowText;

/// What tells the send, burn and download jobs apart on the pages: the
/// job's name word, its parameter names and its texts.
struct TPacsJobKind {
  const char* Word;  ///< job name prefix, command and parameter word
  bool Download;
  bool BurnersOnly;
  const char* Added;
  const char* Refused;
  const char* FormTitle;
  const char* Started;
  /// The heading once the job's work has ended.
  const char* Finished;
  const char* Gone;
  const char* Canceled;
  /// Why a start was refused: no receiver of the list was chosen (none
  /// for the download job, which has no receiver).
  const char* NoReceiver;
  /// How long a cancel waits for the job to end before it answers.
  int CancelWaitMs;
};

namespace {

constexpr const char* kLogTag = "[PacsHtmlObject] ";
constexpr const char* kCrLf = "\r\n";

const TPacsJobKind kSendJob{"send",
                            false,
                            false,
                            "Added data to send job.",
                            "Failed to add data to send job. Job is already sending data to receiver.",
                            "Send Job",
                            "Send job has started",
                            "Send job has finished",
                            "Unable to find send job. Maybe expired.",
                            "Send job has been canceled.",
                            "The send job has not started: it needs a receiver. Receivers are the active "
                            "nodes and users with an AE title, an IP address and a port.",
                            1500};
const TPacsJobKind kBurnJob{"burn",
                            false,
                            true,
                            "Added data to burn job.",
                            "Failed to add data to burn job. Job is already sending data to burner.",
                            "Burn Job",
                            "Burn job has started",
                            "Burn job has finished",
                            "Unable to find burn job. Maybe expired.",
                            "Burn job has been canceled.",
                            "The burn job has not started: it needs a burner. Burners are the active users "
                            "of the type Dicom Burner with an AE title, an IP address and a port.",
                            1500};
const TPacsJobKind kDownloadJob{"download",
                                true,
                                false,
                                "Added data to download job.",
                                "Failed to add data to download job. Download job has expired.",
                                "Download Job",
                                "Download preparation has started",
                                "Download preparation has finished",
                                "Unable to find download job. Maybe expired.",
                                "Download job has been canceled.",
                                "",
                                1700};

// The level parameters of the add commands, after the kind word.
constexpr struct {
  const char* Suffix;
  TSendListItemType Level;
} kItemParams[] = {{"patid", slitPatID}, {"studuid", slitStudyUID}, {"seruid", slitSeriesUID}};

// The pattern with its first "%d" replaced by the number and "%%" by "%".
std::string FormatNumber(std::string pattern, long long number) {
  const std::size_t at = pattern.find("%d");
  if (at != std::string::npos) pattern.replace(at, 2, std::to_string(number));
  for (std::size_t p = pattern.find("%%"); p != std::string::npos; p = pattern.find("%%", p + 1))
    pattern.erase(p, 1);
  return pattern;
}

std::string Enc(const std::string& value) { return EscapeHtml(EncodeURLElement(value)); }

std::string EscapeJobMessage(const std::string& message) {
  std::string escaped = EscapeHtml(message);
  static const std::string kEscapedBreak = "&lt;br /&gt;";
  for (std::size_t at = escaped.find(kEscapedBreak); at != std::string::npos;
       at = escaped.find(kEscapedBreak, at + 6))
    escaped.replace(at, kEscapedBreak.size(), "<br />");
  return escaped;
}

// The party kind a job's receivers must have; empty for any.
std::string_view ReceiverType(bool burnersOnly) { return burnersOnly ? UserTypeName(utDicomBurner) : ""; }

TDownloadZippedThread* AsDownload(TBasicSendDicomThread& job) {
  return dynamic_cast<TDownloadZippedThread*>(&job);
}

bool DownloadReady(TBasicSendDicomThread& job) {
  TDownloadZippedThread* download = AsDownload(job);
  return download != nullptr && !download->GetZipFileName().empty();
}

// A file name for a header parameter: the session's date format is the
// user's own, but no quote, backslash or control byte may end the value.
std::string HeaderSafe(const std::string& text) {
  std::string safe;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F && c != '"' && c != '\\') safe += c;
  }
  return safe;
}

void RemoveFile(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

TPacsDownloadOptions ReadPacsDownloadOptions(const std::string& format, const std::string& structure,
                                             const std::string& skipPrivate, const std::string& skipError) {
  TPacsDownloadOptions options;
  if (format == "jpeg") {
    options.FileFormat = DZJpeg;
  } else if (format == "png") {
    options.FileFormat = DZPng;
  } else {
    options.FileFormat = DZDicom;
    if (format == "dicomstd") options.TransferSyntax = TExplicitVRLittleEndian;
  }
  options.TreeStructure = structure == "tree";
  options.SkipPrivateElements = skipPrivate == "true";
  options.SkipErrorElements = skipError == "true";
  return options;
}

void TPacsHtmlObject::AddToSendJob() { AddToJob(kSendJob); }
void TPacsHtmlObject::ShowSendJob() { ShowJob(kSendJob); }
void TPacsHtmlObject::StartSendJob() { StartJob(kSendJob); }
void TPacsHtmlObject::CancelSendJob() { CancelJob(kSendJob); }
void TPacsHtmlObject::AddToBurnJob() { AddToJob(kBurnJob); }
void TPacsHtmlObject::ShowBurnJob() { ShowJob(kBurnJob); }
void TPacsHtmlObject::StartBurnJob() { StartJob(kBurnJob); }
void TPacsHtmlObject::CancelBurnJob() { CancelJob(kBurnJob); }
void TPacsHtmlObject::AddToDownloadJob() { AddToJob(kDownloadJob); }
void TPacsHtmlObject::ShowDownloadJob() { ShowJob(kDownloadJob); }
void TPacsHtmlObject::StartDownloadJob() { StartJob(kDownloadJob); }
void TPacsHtmlObject::CancelDownloadJob() { CancelJob(kDownloadJob); }

bool TPacsHtmlObject::IsInSendJob(int level, const std::string& value) const {
  return IsInJob(kSendJob, level, value);
}
bool TPacsHtmlObject::IsInBurnJob(int level, const std::string& value) const {
  return IsInJob(kBurnJob, level, value);
}
bool TPacsHtmlObject::IsInDownloadJob(int level, const std::string& value) const {
  return IsInJob(kDownloadJob, level, value);
}

// ---------------------------------------------------------------------------
// Receivers

std::vector<TPacsReceiver> TPacsHtmlObject::GetReceivers(bool burnersOnly) const {
  return ListJobReceivers(*Request().DB, ReceiverType(burnersOnly));
}

// ---------------------------------------------------------------------------
// The job family

std::string TPacsHtmlObject::JobName(const TPacsJobKind& kind) const {
  // Without an identifier every such session would share one job.
  if (Session == nullptr || Session->SessionID.empty())
    throw EBasicQueryHtml("The session has no identifier.");
  return kind.Word + Session->SessionID;
}

std::shared_ptr<TBasicSendDicomThread> TPacsHtmlObject::FindJob(const TPacsJobKind& kind) const {
  // A session without an identifier can hold no job; only creating one fails.
  if (Session == nullptr || Session->SessionID.empty()) return nullptr;
  return std::dynamic_pointer_cast<TBasicSendDicomThread>(
      MaintenanceThreadManager().FindByName(JobName(kind)));
}

bool TPacsHtmlObject::IsInJob(const TPacsJobKind& kind, int level, const std::string& value) const {
  if (level < slitPatID || level > slitInstnceUID) return false;
  const std::shared_ptr<TBasicSendDicomThread> job = FindJob(kind);
  return job && job->IndexOfSendItem(static_cast<TSendListItemType>(level), value) >= 0;
}

std::shared_ptr<TBasicSendDicomThread> TPacsHtmlObject::FindOrCreateJob(const TPacsJobKind& kind) {
  const std::string name = JobName(kind);
  TMaintenanceThreadManager& registry = MaintenanceThreadManager();
  // Two first adds of one session race here; the registry's add-if-absent
  // lets one of them register its job and the other takes that one. A job
  // that leaves between the two steps makes the loop try again.
  for (;;) {
    if (auto found = std::dynamic_pointer_cast<TBasicSendDicomThread>(registry.FindByName(name)))
      return found;
    std::shared_ptr<TBasicSendDicomThread> job;
    if (kind.Download) {
      auto download = std::make_shared<TDownloadZippedThread>(name);
      download->SetLanguage(Language);
      job = download;
    } else {
      auto send = std::make_shared<TSendDicomThread>(name);
      send->SetCallingAETitle(Settings().GetDicomAETitle());
      job = send;
    }
    job->SetDatabase(Request().DB);
    job->SetStorageController(Request().StorageControler);
    job->SetUserID(Session->UserID);
    job->SetFullReadRight(Session->HasRight("pacs_fullread"));
    job->SetPacsAccessRules(Session->PacsAccessRules);
    job->SetWaitForData(true);
    if (!registry.AddIfAbsent(job)) continue;
    try {
      job->Start();
    } catch (...) {
      registry.Remove(*job);
      throw;
    }
    return job;
  }
}

void TPacsHtmlObject::RedirectWithMessage(const std::string& message) {
  Answer().Kind = 2;
  Answer().RedirectURL = PacsResultRedirect(Request().BaseURL, Param("backurl"), T(message));
}

void TPacsHtmlObject::AddToJob(const TPacsJobKind& kind) {
  const std::shared_ptr<TBasicSendDicomThread> job = FindOrCreateJob(kind);
  if (!job->WaitForData()) {
    RedirectWithMessage(kind.Refused);
    return;
  }
  for (const auto& p : kItemParams) {
    const std::string value = Param(kind.Word + std::string(p.Suffix));
    if (!value.empty()) job->AddSendItem(p.Level, value);
  }
  RedirectWithMessage(kind.Added);
}

void TPacsHtmlObject::ShowJob(const TPacsJobKind& kind) {
  const std::shared_ptr<TBasicSendDicomThread> job = FindJob(kind);
  if (!job) {
    RedirectWithMessage(kind.Gone);
    return;
  }
  if (job->WaitForData()) {
    try {
      RenderCollectingView(kind, *job);
    } catch (const std::exception& e) {
      GlobalLog().Warning(std::string(kLogTag) + "Unable to show the " + kind.Word +
                          " job. Message: " + e.what());
      Answer().Text.clear();
      RedirectWithMessage(kind.Gone);
    }
    return;
  }
  RenderProgressView(kind, *job);
}

void TPacsHtmlObject::RenderCollectingView(const TPacsJobKind& kind, TBasicSendDicomThread& job) {
  const std::string word = kind.Word;
  const std::string back = Param("backurl");
  std::string html;

  if (!kind.Download && Param("refused") == "receiver")
    html += "<div class=\"alert alert-danger\">" + EscapeHtml(T(kind.NoReceiver)) + "</div>\r\n";
  TAdminForm form;
  form.SetAction("start" + word + "job");
  form.SetTitle(T(kind.FormTitle));
  const std::string submit = T(kind.Download ? "Prepare" : "Start");
  form.SetSubmitCaption(submit);
  form.AddHidden("backurl", back);
  form.AddHidden("token", ConfirmToken());
  THtmlFieldSet* first = form.AddFieldSet(std::make_unique<THtmlFieldSet>());
  auto button = std::make_unique<TSubmitButtonHtmlFormField>(EscapeHtml(submit), "", "");
  button->SetSubmitCaption(submit);
  first->AddField(std::move(button));
  if (kind.Download) {
    struct TOptionField {
      const char* Caption;
      const char* Name;
      std::vector<std::pair<const char*, const char*>> Options;
    };
    const TOptionField fields[] = {
        {"Format",
         "downloadformat",
         {{"dicom", "DICOM"}, {"dicomstd", "DICOM Explicit"}, {"jpeg", "JPEG"}, {"png", "PNG"}}},
        {"Sturcture", "downloadstructure", {{"tree", "Tree"}, {"flat", "Flat"}}},
        {"Skip private Fields", "skipprivate", {{"false", "False"}, {"true", "True"}}},
        {"Skip error Fields", "skiperror", {{"false", "False"}, {"true", "True"}}},
    };
    // No option carries the selected mark: the browser shows the first.
    for (const TOptionField& f : fields) {
      auto select = std::make_unique<TSelectHtmlFormField>(EscapeHtml(T(f.Caption)), f.Name, "", "");
      for (const auto& [value, caption] : f.Options)
        select->Options.push_back(value + std::string("=") + T(caption));
      first->AddField(std::move(select));
    }
  } else {
    auto select =
        std::make_unique<TSelectHtmlFormField>(EscapeHtml(T("Receiver")), word + "receiverid", "", "");
    for (const TPacsReceiver& r : GetReceivers(kind.BurnersOnly))
      select->Options.push_back(r.ID + "=" + (r.RealName.empty() ? r.AETitle : r.RealName));
    if (!select->Options.empty()) select->SetSelectedIndex(0);
    first->AddField(std::move(select));
  }

  std::string tree;
  const int count = job.SendItemCount();
  for (int i = 0; i < count; ++i) {
    const std::string item = job.GetSendItem(i);
    if (item.empty()) continue;
    std::unique_ptr<TDatasetList> list = GetSeriesListByKey(item);
    int patients = 0;
    if (list) BuildResultTree(tree, *list, patients, true);
  }
  THtmlFieldSet* second = form.AddFieldSet(std::make_unique<THtmlFieldSet>());
  auto data = std::make_unique<TCustomHtmlFormField>(tree);
  data->SetCaption(EscapeHtml(T("Dicom Data")));
  data->SetName("dicomdata");
  second->AddField(std::move(data));
  form.GetHtml(html);

  TAdminForm cancel;
  cancel.SetAction("cancel" + word + "job");
  cancel.SetTitle(T("Cancel Job"));
  cancel.SetSubmitCaption(T("Cancel"));
  cancel.AddHidden("backurl", back);
  cancel.AddHidden("token", ConfirmToken());
  cancel.GetHtml(html);

  AnswerContent(html);
}

void TPacsHtmlObject::RenderProgressView(const TPacsJobKind& kind, TBasicSendDicomThread& job) {
  // A job whose work ended shows its final status: nothing to wait for,
  // nothing left to cancel. Read before the status: the final status is
  // set before the work is marked ended, so what is shown is that one.
  const bool ended = job.WorkEnded();
  const TMaintenanceThread::TStatus jobStatus = job.Status();
  const std::int32_t progress = jobStatus.Progress;
  const std::string& message = jobStatus.Message;
  std::string html;
  bool ready = false;
  if (kind.Download) ready = DownloadReady(job);
  if (ended) job.MarkOutcomeShown();
  if (!ready && !ended) {
    AddHeadHtml(kind.Download ? "<META HTTP-EQUIV=\"refresh\" CONTENT=\"3\" />"
                              : "<META HTTP-EQUIV=\"refresh\" CONTENT=\"5\" />");
  }
  // The message carries exception texts and IDs from stored files: shown
  // as text, except the line break the download job puts before its count
  // of archived instances.
  const std::string status =
      platform::FormatPercentS(T("<b>Status Message:</b> %s <br />"), {EscapeJobMessage(message)});
  const std::string progressLine = FormatNumber(T("<b>Progress:</b> %d%% <br />"), progress);
  const std::string bar =
      "  <div class=\"progressbar\" id=\"normal\" style=\"width: " + std::to_string(progress) + "%\"></div>" +
      kCrLf;
  if (kind.Download) {
    html += "      <h2>" +
            T(ready   ? "Ready to Download"
              : ended ? kind.Finished
                      : kind.Started) +
            "</h2>" + kCrLf;
    html += "      <div class=\"container\">\r\n";
    html += "      <div class=\"containerheader\">\r\n";
    html += "<div class=\"containeritem\">\r\n";
    html += status + progressLine;
    html += "<p><div class=\"progresscontainer\">\r\n" + bar + "</div></p>\r\n";
    html += "       <div class=\"navlink\">\r\n";
    if (ready)
      html += "          <a href=\"" + Request().BaseURL +
              "pacs/downloadfiledownloadjob?token=" + ConfirmToken() + "\"><button type=\"button\">" +
              T("Download") + "</button></a>\r\n";
    html += "          <a href=\"" + Request().BaseURL + "pacs/canceldownloadjob?token=" + ConfirmToken() +
            "\"><button type=\"button\">" + T("Discard") + "</button></a>\r\n";
    for (int i = 0; i < 4; ++i) html += "      </div>\r\n";
  } else {
    html += "      <h2>" + T(ended ? kind.Finished : kind.Started) + "</h2>" + kCrLf;
    html += "      <div class=\"container\">\r\n";
    html += "      <div class=\"containerheader\">\r\n";
    html += "<div class=\"contentitem\">\r\n";
    html += status + progressLine;
    html += "<div class=\"progresscontainer\">\r\n" + bar + "</div>\r\n</div>\r\n";
    html += "      </div>\r\n      </div>\r\n";
  }
  if (!kind.Download && !ended) {
    TAdminForm cancel;
    cancel.SetAction(std::string("cancel") + kind.Word + "job");
    cancel.SetTitle(T("Cancel Job"));
    cancel.SetSubmitCaption(T("Cancel"));
    cancel.AddHidden("backurl", Param("backurl"));
    cancel.AddHidden("token", ConfirmToken());
    cancel.GetHtml(html);
  }
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  AddContent(html);
  try {
    RenderPage(Answer().Text);
  } catch (const std::exception& e) {
    Answer().Text = EscapeHtml(e.what()) + kCrLf + html;
  }
}

void TPacsHtmlObject::StartJob(const TPacsJobKind& kind) {
  const std::string word = kind.Word;
  const std::shared_ptr<TBasicSendDicomThread> job = FindJob(kind);
  bool refused = false;
  if (job && job->WaitForData()) {
    if (TDownloadZippedThread* download = kind.Download ? AsDownload(*job) : nullptr) {
      const TPacsDownloadOptions options = ReadPacsDownloadOptions(
          Param("downloadformat"), Param("downloadstructure"), Param("skipprivate"), Param("skiperror"));
      download->SetFileFormat(options.FileFormat);
      download->SetTransferSyntax(options.TransferSyntax);
      download->SetTreeStructure(options.TreeStructure);
      download->SetSkipPrivateElements(options.SkipPrivateElements);
      download->SetSkipErrorElements(options.SkipErrorElements);
      job->SetWaitForData(false);
    } else if (!kind.Download) {
      const std::string id = Param(word + "receiverid");
      if (IsJobReceiver(*Request().DB, ReceiverType(kind.BurnersOnly), id)) {
        job->SetReceiverID(id);
        job->SetWaitForData(false);
      } else {
        // Patient data goes only to a node the list offers: an active one,
        // and a burner for a burn job.
        GlobalLog().Warning(std::string(kLogTag) + "Refused to start the " + word +
                            " job: the receiver is not offered. Receiver ID: \"" +
                            platform::LogSafeText(id, 64) + "\". IP: " + Request().RemoteIP);
        refused = true;
      }
    }
  }
  Answer().Kind = 2;
  // The job page says why it is still waiting for a start.
  Answer().RedirectURL =
      Request().BaseURL + "pacs/show" + word + "job" + (refused ? "?refused=receiver" : "");
}

void TPacsHtmlObject::CancelJob(const TPacsJobKind& kind) {
  if (const std::shared_ptr<TBasicSendDicomThread> job = FindJob(kind)) {
    job->Cancel();
    // The next page should find the job gone: wait for its end, but no
    // longer than the job needs to notice the cancel.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kind.CancelWaitMs);
    while (!job->Finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RedirectWithMessage(kind.Canceled);
}

// ---------------------------------------------------------------------------
// Menu

void TPacsHtmlObject::RenderJobMenu() {
  if (!OnRequestPath || !HasPacsAccess()) return;
  try {
    std::string back;
    if (Session->HasRight("web_forward")) {
      back = GetBackUrlParam();
      for (const TPacsJobKind* kind : {&kBurnJob, &kSendJob}) {
        const std::shared_ptr<TBasicSendDicomThread> job = FindJob(*kind);
        if (!job) continue;
        const std::string word = kind->Word;
        const bool active = Command == "show" + word + "job";
        AddSubMenuItem(
            EscapeHtml(FormatNumber(T(std::string(kind->FormTitle) + " (%d)"), job->SendItemCount())), "",
            Request().BaseURL + "pacs/show" + word + "job?" + back, active, {});
        const std::string burner = Setting("pacs.defaultburner");
        if (kind->BurnersOnly && job->WaitForData() && !burner.empty())
          AddSubMenuItem(EscapeHtml(T("Burn Now")), "",
                         Request().BaseURL + "pacs/startburnjob?burnreceiverid=" + Enc(burner) +
                             "&amp;token=" + ConfirmToken(),
                         active, {});
      }
    }
    if (const std::shared_ptr<TBasicSendDicomThread> job = FindJob(kDownloadJob)) {
      AddSubMenuItem(EscapeHtml(FormatNumber(T("Download Job (%d)"), job->SendItemCount())), "",
                     Request().BaseURL + "pacs/showdownloadjob?" + back, Command == "showdownloadjob", {});
    }
  } catch (const std::exception& e) {
    GlobalLog().Error(std::string(kLogTag) + "Exception in RenderAfterChildren. Message: " + e.what());
  }
}

// ---------------------------------------------------------------------------
// The archive

void TPacsHtmlObject::DownloadFileDownloadJob() {
  const std::shared_ptr<TBasicSendDicomThread> found = FindJob(kDownloadJob);
  TDownloadZippedThread* job = found ? AsDownload(*found) : nullptr;
  if (job == nullptr) {
    RedirectWithMessage("Unable to find download job.");
    return;
  }
  // Taken and cleared in one step: from here on the job no longer deletes
  // the file at the end of its wait, and this page owns it.
  const std::string path = job->TakeZipFileName();
  if (path.empty()) throw EBasicQueryHtml("The download archive is not ready.");
  std::shared_ptr<TStream> stream;
  try {
    stream = std::make_shared<TFileStream>(path, TFileMode::OpenRead);
  } catch (...) {
    RemoveFile(path);
    throw;
  }
  // The open descriptor keeps the bytes until the answer is sent; the name
  // goes now, so the archive never outlives the answer, also when the
  // client leaves half-way. The file streams from disk in the connection's
  // pieces, never copied into memory.
  RemoveFile(path);
  const std::string fileName =
      "PACS_Download_(" +
      HeaderSafe(DateTimeToStrBySettings(platform::NowLocalDayCount(), Session->FormatSettings)) + ").zip";
  if (Answer().Header) {
    Answer().Header->ContentDisposition.Clear();
    Answer().Header->ContentDisposition.SetDispositionType(cdtInline);
    Answer().Header->ContentDisposition.Params.push_back("filename=\"" + fileName + "\"");
  }
  Answer().SetStream(stream);
  Answer().ContentType = "application/zip";
  Answer().Kind = 1;
}

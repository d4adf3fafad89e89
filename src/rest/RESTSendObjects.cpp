/*
 * Starts DICOM send jobs from REST requests and answers questions about running jobs. A start
 * command reads the JSON body, checks the receiver, fills a job with the session's user and access
 * rules, enters it in the maintenance thread manager and answers with its name. The client sends
 * that name back as a path segment to get the job's text and progress. The manager is the link
 * between the two requests, so a job has to be entered there before its name is given out.
 */
#include "rest/RESTSendObjects.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "host/Config.h"
#include "host/Log.h"
#include "host/MaintenanceThread.h"
#include "platform/IDGenerator.h"
#include "platform/Text.h"
#include "rest/detail/RESTJobBody.h"
#include "session/DICOMReceiverInfo.h"
#include "session/SessionInfo.h"
#include "web/framework/ValueConversion.h"
#include "web/jobs/WebSendJobs.h"

using archive::detail::RowText;
using webpacs::detail::JobDataset;
using webpacs::detail::ojson;
using webpacs::detail::TextArray;
using webpacs::detail::TextMember;

namespace {

constexpr std::string_view kLogTag = "[REST] ";

// The two parts are joined with nothing in between, so the separator has to be part of the stored
// values.
constexpr const char* kURLSQL =
    "SELECT se.urlpath||i.filename as url FROM DICOMSERIES se inner join DICOMINSTAN i on (i.dcm20000E = "
    "se.dcm20000E) where i.dcm080018 = :1";

// Texts that are not valid UTF-8 are written with replacement characters
// rather than failing the answer.
std::string Dump(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

std::string NewJobID() {
  std::uint8_t bytes[16];
  SecureRandomBytes(bytes, sizeof bytes);
  // A version 4 (random) UUID.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The variant bits: the top two become 10, so the fourth group starts with 8, 9, A or B. 0xFF
  // turns into 0xBF and 0x00 into 0x80.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  text.reserve(36);
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give 32 digits and 4 hyphens, the 36 characters reserved
    // above.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    text += hex;
  }
  return text;
}

// ---------------------------------------------------------------------------
// TRESTCommenSendObject

int TRESTCommenSendObject::AnswerMissingRight(const std::string& /*command*/, std::string_view /*right*/) {
  // The text names the right outright, which fits as long as the command tables use kSendRight as
  // their page right.
  AnswerError(fcUnauthorized, htUnauthorized,
              TranslateIfLoaded("Missing user right: web_forward.", Language));
  return 1;
}

// StartSendJob counts on this: a body that does not parse and a refused receiver leave it as
// exceptions.
int TRESTCommenSendObject::AnswerCommandException(const std::exception& e) {
  AnswerError(fcException, htInternalServerError, e.what());
  return 1;
}

void TRESTCommenSendObject::GetSendStatusOfSegment(const std::string& command) {
  ID = DecodeRestId(command);
  GetSendStatus();
}

void TRESTCommenSendObject::GetSendStatus() {
  BeginAnswer(htNotFound);
  std::int32_t progress = 0;
  std::string message;
  // An unknown name is no error for the client: it still gets status 200 and "ok", with this text.
  // Progress is set again so that the answer does not depend on what the failed call left in it.
  if (!MaintenanceThreadManager().GetStatus(ID, progress, message)) {
    progress = 0;
    message = "Unable to find status for email with ID " + ID + ".";
  }
  ojson answer;
  answer["rsp"]["stat"] = "ok";
  answer["rsp"]["dataset"]["sendstatus"] = message;
  answer["rsp"]["dataset"]["progress"] = progress;
  Answer().Text = Dump(answer);
  Answer().Status = htOK;
}

std::vector<std::string> TRESTCommenSendObject::FindSeriesInstanceUIDs(const std::string& seriesUID) const {
  // Without a session there are no access rules to apply, so the result is empty rather than
  // unfiltered.
  if (Request().DB == nullptr || Session == nullptr) return {};
  return FindLevelInstanceUIDs(*Request().DB, slitSeriesUID, seriesUID, Session->PacsAccessRules,
                               Session->HasRight("pacs_fullread"));
}

std::string TRESTCommenSendObject::GetInstanceURL(const std::string& sopInstanceUID) const {
  if (Request().DB == nullptr) return {};
  std::unique_ptr<TBaseDataList> rows = Request().DB->OpenSQL(kURLSQL, {sopInstanceUID}, 1);
  return rows->GetCount() > 0 ? RowText(rows->GetItem(0), 0) : std::string();
}

// ---------------------------------------------------------------------------
// TRESTCommonDICOMSendObject

void TRESTCommonDICOMSendObject::GetReceivers() {
  BeginAnswer(htNotFound);
  const std::string userType =
      Request().Params != nullptr ? Request().Params->Value("usertype") : std::string();
  ojson answer;
  answer["rsp"]["stat"] = "ok";
  // The explicit array makes an empty list come out as [] and not as null. The reference stays
  // valid because nothing else is added to the answer while the loop runs.
  ojson& list = answer["rsp"]["datasets"] = ojson::array();
  for (const TJobReceiver& r : ListJobReceivers(*Request().DB, userType))
    list.push_back({{"id", r.ID}, {"dispname", r.RealName.empty() ? r.AETitle : r.RealName}});
  Answer().Text = Dump(answer);
  Answer().Status = htOK;
}

// ---------------------------------------------------------------------------
// TRESTDICOMSendObject

TRESTDICOMSendObject::TRESTDICOMSendObject() { Name = "dicomsend"; }

const TPageCommands* TRESTDICOMSendObject::CommandTable() const {
  using P = TRESTDICOMSendObject;
  static constexpr TPageCommand kRows[] = {
      {kGet, "receivers", "", RunMember<&P::GetReceivers>, ""},
      {kGet, kAnySegment, "", RunMember<&P::GetSendStatusOfSegment>, ""},
      {kPost | kPut, "", "", RunMember<&P::StartSendJob>, ""},
  };
  static constexpr TPageCommands kTable{"", kRows, kSendRight};
  return &kTable;
}

void TRESTDICOMSendObject::StartSendJob() {
  BeginAnswer(htNotFound);
  // Everything is read before the job exists: a bad body starts nothing.
  const ojson body = ojson::parse(ReadBody());
  const ojson& dataset = JobDataset(body);
  const std::string receiver = TextMember(dataset, "receiver");
  const std::vector<std::string> instances = TextArray(dataset, "instanceuids");
  const std::vector<std::string> series = TextArray(dataset, "seriesuids");
  // Patient data goes only to a node the receiver list offers.
  if (Request().DB == nullptr || !IsJobReceiver(*Request().DB, "", receiver)) {
    // The receiver is text from the client, so it passes through LogSafeText, cut to 64, before it
    // reaches the log.
    GlobalLog().Warning(std::string(kLogTag) +
                        "Refused to start the send job: the receiver is not an active node. Receiver ID: \"" +
                        platform::LogSafeText(receiver, 64) + "\". IP: " + Request().RemoteIP);
    throw Exception("Refused to start the send job: the receiver is not an active node.");
  }

  auto job = std::make_shared<TSendDicomThread>(NewJobID());
  job->SetDatabase(Request().DB);
  job->SetStorageController(Request().StorageControler);
  job->SetCallingAETitle(Settings().GetDicomAETitle());
  // The job gets the user, the full-read right and the access rules before it starts, as it works
  // apart from this request.
  if (Session != nullptr) {
    job->SetUserID(Session->UserID);
    job->SetFullReadRight(Session->HasRight("pacs_fullread"));
    job->SetPacsAccessRules(Session->PacsAccessRules);
  }
  job->SetReceiverID(receiver);
  for (const std::string& uid : instances) job->AddSendItem(slitInstnceUID, uid);
  // A series goes in as one item; its instances are not looked up here.
  for (const std::string& uid : series) job->AddSendItem(slitSeriesUID, uid);

  TMaintenanceThreadManager& registry = MaintenanceThreadManager();
  // Entered before the start, so that a status request can find the job as soon as it runs. If the
  // start fails the entry is taken out again, or the manager would go on listing a job that never
  // ran.
  registry.Add(job);
  job->SetWaitForData(false);
  try {
    job->Start();
  } catch (...) {
    registry.Remove(*job);
    throw;
  }
  AnswerOkWithID(job->Name(), htCreated);
}

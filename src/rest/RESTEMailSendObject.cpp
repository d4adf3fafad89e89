/*
 * Starts e-mail jobs from a JSON body and answers their status. A POST or PUT collects the
 * instance UIDs first, then fills a job with the mail settings, the message and those UIDs,
 * registers it and starts it. The answer carries the job's name, the ID a later GET asks with.
 */
#include "rest/RESTEMailSendObject.h"

#include <memory>
#include <unordered_set>
#include <vector>

#include "host/Config.h"
#include "host/MaintenanceThread.h"
#include "rest/detail/RESTJobBody.h"
#include "session/SessionInfo.h"
#include "web/jobs/SendEMailJob.h"
#include "web/jobs/WebSendJobs.h"

using webpacs::detail::JobDataset;
using webpacs::detail::ojson;
using webpacs::detail::TextArray;
using webpacs::detail::TextMember;

TRESTEMailSendObject::TRESTEMailSendObject() { Name = "email"; }

const TPageCommands* TRESTEMailSendObject::CommandTable() const {
  using P = TRESTEMailSendObject;
  static constexpr TPageCommand kRows[] = {
      {kGet, kAnySegment, "", RunMember<&P::GetSendStatusOfSegment>, ""},
      {kPost | kPut, "", "", RunMember<&P::StartEMailJob>, ""},
  };
  static constexpr TPageCommands kTable{"", kRows, kSendRight};
  return &kTable;
}

void TRESTEMailSendObject::StartEMailJob() {
  BeginAnswer(htNotFound);
  // Everything is read and looked up before the job exists: a bad body or
  // a failed look-up starts nothing.
  const ojson body = ojson::parse(ReadBody());
  const ojson& dataset = JobDataset(body);
  const std::vector<std::string> instances = TextArray(dataset, "instanceuids");
  const std::vector<std::string> series = TextArray(dataset, "seriesuids");

  // Named instances go through the same access-rule query as the series,
  // so that a UID the user may not see is not mailed out.
  std::vector<std::string> items;
  // Without a database or a session the rules cannot be applied, so no named instance is taken
  // over; only the series can then add items.
  if (Request().DB != nullptr && Session != nullptr) {
    const std::unordered_set<std::string> visible = VisibleInstanceUIDs(
        *Request().DB, instances, Session->PacsAccessRules, Session->HasRight("pacs_fullread"));
    // Walks the request's list, not the set, so the items keep the order asked for.
    for (const std::string& uid : instances)
      if (visible.count(uid) > 0) items.push_back(uid);
  }
  for (const std::string& uid : series) {
    for (const std::string& found : FindSeriesInstanceUIDs(uid)) items.push_back(found);
  }

  TSettings& config = Settings();
  auto job = std::make_shared<TSendEMailThread>(NewJobID());
  job->SetDatabase(Request().DB);
  job->SetStorageController(Request().StorageControler);
  if (Session != nullptr) job->SetSession(*Session);
  job->SetSMTPServer(config.GetSMTPServer());
  job->SetSMTPPort(config.GetSMTPPort());
  job->SetConnectionSecurity(config.GetSMTPConnectionSecurity());
  job->SetSMTPUsername(config.GetSMTPUsername());
  job->SetSMTPPassword(config.GetSMTPPassword());
  // The text members are read while the job is still held only here: an exception from one of them
  // discards the job before it is registered.
  job->SetMailTo(TextMember(dataset, "emailto"));
  const std::string userMail = Session != nullptr ? Session->EMail : std::string();
  // The user's own address is the sender when the session has one; otherwise the configured
  // address is used.
  job->SetMailFrom(!userMail.empty() ? userMail : config.GetSMTPMailFrom());
  job->SetSubject(TextMember(dataset, "subject"));
  job->SetBody(TextMember(dataset, "message"));
  job->SetImageFormat(TextMember(dataset, "imageformat"));
  for (const std::string& uid : items) job->AddItem(uid);

  TMaintenanceThreadManager& registry = MaintenanceThreadManager();
  // Registered before the start so that the job can be found as soon as it runs; a failed start
  // takes the entry out again and passes the error on.
  registry.Add(job);
  try {
    job->Start();
  } catch (...) {
    registry.Remove(*job);
    throw;
  }
  AnswerOkWithID(job->Name(), htCreated);
}

/*
 * Answers the REST calls that mail archived objects: a GET with an id reports on a job, a POST or
 * PUT without one starts a job. Starting turns the JSON body into a list of instance UIDs, fills a
 * send job from the server's SMTP settings and the request's message fields, registers it and
 * starts it. The caller gets the job's name back and can ask for its state later, as the mail is
 * sent by the job and not by the request.
 */
#include "web/pacs/RESTEMailSendObject.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "archive/SessionInfo.h"
#include "host/Config.h"
#include "host/MaintenanceThread.h"
#include "web/pacs/SendEMailJob.h"
#include "web/pacs/WebSendJobs.h"

using ojson = nlohmann::ordered_json;

namespace {

// A member read as text: anything but a JSON string reads as empty.
std::string TextMember(const ojson& object, const char* name) {
  // The type is tested before get, which throws on a mismatch: "subject": 5 reads as an empty text
  // instead of failing the request.
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A required array of texts; members that are not strings are skipped.
std::vector<std::string> TextArray(const ojson& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_array()) {
    throw Exception(std::string("The request has no array \"") + name + "\".");
  }
  std::vector<std::string> texts;
  texts.reserve(it->size());
  for (const ojson& item : *it) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace

TRESTEMailSendObject::TRESTEMailSendObject() { Name = "email"; }

int TRESTEMailSendObject::CallFunctionAndSetResultType(const std::string& command) {
  // The lambda returns true when it handled the call. Other combinations, such as a POST with an
  // id, return false and leave the answer to RunCommand.
  return RunCommand(command, [this, &command] {
    if (Method == "GET" && !command.empty()) {
      ID = DecodeRestId(command);
      GetSendStatus();
      return true;
    }
    if ((Method == "POST" || Method == "PUT") && command.empty()) {
      StartEMailJob();
      return true;
    }
    return false;
  });
}

void TRESTEMailSendObject::StartEMailJob() {
  BeginAnswer(htNotFound);
  // Everything is read and looked up before the job exists: a bad body or
  // a failed look-up starts nothing.
  const ojson body = ojson::parse(ReadBody());
  if (!body.is_object()) throw Exception("The request body is no JSON object.");
  const auto dataset = body.find("dataset");
  if (dataset == body.end() || !dataset->is_object())
    throw Exception("The request has no object \"dataset\".");
  // Both arrays must be present, even when one has nothing to name: a request for series alone
  // still sends "instanceuids": [].
  const std::vector<std::string> instances = TextArray(*dataset, "instanceuids");
  const std::vector<std::string> series = TextArray(*dataset, "seriesuids");

  // Named instances go through the same access-rule query as the series,
  // so that a UID the user may not see is not mailed out.
  std::vector<std::string> items;
  if (DB != nullptr && Session != nullptr) {
    const bool fullRead = Session->HasRight("pacs_fullread");
    for (const std::string& uid : instances) {
      for (const std::string& found :
           FindLevelInstanceUIDs(*DB, slitInstnceUID, uid, Session->PacsAccessRules, fullRead))
        items.push_back(found);
    }
  }
  // Results are appended without merging, so an instance that is both named and part of a named
  // series is added to the job twice.
  for (const std::string& uid : series) {
    for (const std::string& found : FindSeriesInstanceUIDs(uid)) items.push_back(found);
  }

  TSettings& config = Settings();
  auto job = std::make_shared<TSendEMailThread>(NewJobID());
  job->SetDatabase(DB);
  job->SetStorageController(StorageControler);
  if (Session != nullptr) job->SetSession(*Session);
  job->SetSMTPServer(config.GetSMTPServer());
  job->SetSMTPPort(config.GetSMTPPort());
  job->SetConnectionSecurity(config.GetSMTPConnectionSecurity());
  job->SetSMTPUsername(config.GetSMTPUsername());
  job->SetSMTPPassword(config.GetSMTPPassword());
  job->SetMailTo(TextMember(*dataset, "emailto"));
  // The user's own address is the sender when there is one; the configured address is the
  // fallback.
  const std::string userMail = Session != nullptr ? Session->EMail : std::string();
  job->SetMailFrom(!userMail.empty() ? userMail : config.GetSMTPMailFrom());
  job->SetSubject(TextMember(*dataset, "subject"));
  job->SetBody(TextMember(*dataset, "message"));
  job->SetImageFormat(TextMember(*dataset, "imageformat"));
  for (const std::string& uid : items) job->AddItem(uid);

  TMaintenanceThreadManager& registry = MaintenanceThreadManager();
  // The job is registered before it runs. If Start throws, the entry is taken out again, so no job
  // that never ran stays listed, and the exception skips the success answer.
  registry.Add(job);
  try {
    job->Start();
  } catch (...) {
    registry.Remove(*job);
    throw;
  }
  AnswerOkWithID(job->Name(), htCreated);
}

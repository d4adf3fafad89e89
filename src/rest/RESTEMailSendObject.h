#pragma once

#include <string>

#include "rest/RESTSendObjects.h"

/// "email" below "rest/json": starts e-mail jobs and answers their status.
///
///   GET  {job id}     the job's status (of any job)
///   POST or PUT       {"dataset":{"emailto":...,"subject":...,"message":...,
///                     "imageformat":...,"instanceuids":[...],
///                     "seriesuids":[...]}} starts a job; 201 with its ID
///
/// The SMTP settings come from the configuration, the sender from the
/// user's e-mail address (else SMTP/MailFrom). Instances named directly are
/// attached only when the session's PACS access rules let it see them,
/// like the instances of the named series.
class TRESTEMailSendObject : public TRESTCommenSendObject {
 public:
  TRESTEMailSendObject();

  const TPageCommands* CommandTable() const override;
  void StartEMailJob();
};

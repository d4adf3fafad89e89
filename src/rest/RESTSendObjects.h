#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rest/base/CommonDBRESTHtmlObject.h"

/// A new random job name: 128 bits from the system's random source as 36
/// characters, upper-case hexadecimal groups of 8, 4, 4, 4 and 12 digits
/// joined by hyphens.
std::string NewJobID();

/// What the REST objects that start web jobs share: the job status answer
/// and the instance look-ups. Every command needs the right "web_forward".
class TRESTCommenSendObject : public TCommonDBRESTHtmlObject {
 public:
  /// The status of the job named by the record-ID field (ID):
  /// {"rsp":{"stat":"ok","dataset":{"sendstatus":...,"progress":...}}}, also
  /// for a name no job holds (a not-found text and progress 0).
  void GetSendStatus();
  /// The SOP instance UIDs of a series under the session's user, access
  /// rules and full-read right, by Instance Number, at most 10000.
  std::vector<std::string> FindSeriesInstanceUIDs(const std::string& seriesUID) const;
  /// The file-store URL of an instance; empty without a row.
  std::string GetInstanceURL(const std::string& sopInstanceUID) const;

 protected:
  /// The right check, the handler and the failure answers around it; the
  /// handler returns false for a command it does not know.
  int RunCommand(const std::string& command, const std::function<bool()>& handler);
};

/// Adds the list of DICOM nodes a job may send to.
class TRESTCommonDICOMSendObject : public TRESTCommenSendObject {
 public:
  /// {"rsp":{"stat":"ok","datasets":[{"id":...,"dispname":...},...]}}: the
  /// USERS rows with AE title, address and port (of the user type of the
  /// parameter "usertype" when given), by login name.
  void GetReceivers();
};

/// "dicomsend" below "rest/json": lists receivers, starts DICOM send jobs
/// and answers their status.
///
///   GET  receivers    the receivers
///   GET  {job id}     the job's status
///   POST or PUT       {"dataset":{"receiver":id,"instanceuids":[...],
///                     "seriesuids":[...]}} starts a job; 201 with its ID
class TRESTDICOMSendObject : public TRESTCommonDICOMSendObject {
 public:
  TRESTDICOMSendObject();

  int CallFunctionAndSetResultType(const std::string& command) override;
  void StartSendJob();
};

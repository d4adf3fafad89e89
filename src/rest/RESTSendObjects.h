#pragma once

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

  /// Without "web_forward" (every command's right): a failure envelope
  /// with 401.
  int AnswerMissingRight(const std::string& command, std::string_view right) override;
  /// A failure envelope with 500 and the exception's text.
  int AnswerCommandException(const std::exception& e) override;

 protected:
  /// The right every command needs, the command tables' page right.
  static constexpr std::string_view kSendRight = "web_forward";

  /// GET {job id}: the status of the job the segment names.
  void GetSendStatusOfSegment(const std::string& command);
};

/// Adds the list of DICOM nodes a job may send to.
class TRESTCommonDICOMSendObject : public TRESTCommenSendObject {
 public:
  /// {"rsp":{"stat":"ok","datasets":[{"id":...,"dispname":...},...]}}: the
  /// active nodes with AE title, address and port (of the user type of the
  /// parameter "usertype" when given), by login name (ListJobReceivers).
  void GetReceivers();
};

/// "dicomsend" below "rest/json": lists receivers, starts DICOM send jobs
/// and answers their status.
///
///   GET  receivers    the receivers
///   GET  {job id}     the job's status
///   POST or PUT       {"dataset":{"receiver":id,"instanceuids":[...],
///                     "seriesuids":[...]}} starts a job; 201 with its ID.
///                     A receiver that is not one of the active nodes
///                     (IsJobReceiver) starts nothing: a failure with 500.
class TRESTDICOMSendObject : public TRESTCommonDICOMSendObject {
 public:
  TRESTDICOMSendObject();

  const TPageCommands* CommandTable() const override;
  void StartSendJob();
};

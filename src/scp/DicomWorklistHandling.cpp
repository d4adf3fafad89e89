// The radiology side of a DICOM listening instance: modality worklist
// queries, modality performed procedure steps and storage commitment.

#include <ctime>
#include <memory>
#include <string>

#include "archive/DatasetDBMap.h"
#include "archive/DicomDBFind.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "dicom/network/DicomServer.h"
#include "dicom/network/StorageCommitEventReportCache.h"
#include "host/Log.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "scp/AssociationSession.h"
#include "scp/DicomControl.h"
#include "scp/DicomQueryRetrieve.h"
#include "scp/GeneralPurposeSteps.h"
#include "scp/PerformedSteps.h"
#include "scp/StorageCommit.h"
#include "session/SessionInfo.h"

namespace {

// HandleProcedureStep compares a request's SOP class UID with these five texts character by
// character to choose the service. A UID outside this list ends in the warning branch there.
constexpr const char* kMPPSClassUID = "1.2.840.10008.3.1.2.3.3";
constexpr const char* kMPPSRetrieveClassUID = "1.2.840.10008.3.1.2.3.4";
constexpr const char* kMPPSNotificationClassUID = "1.2.840.10008.3.1.2.3.5";
constexpr const char* kGPSPSClassUID = "1.2.840.10008.5.1.4.32.2";
constexpr const char* kGPPPSClassUID = "1.2.840.10008.5.1.4.32.3";
// Compared case-sensitively in three places: a create must carry this value, the newest-step
// search selects by it, and a set is accepted only while the stored row still has it.
constexpr const char* kInProgress = "IN PROGRESS";
// Ends with a dot, unlike the prefix GetMWLEmptySentTags hands to CopyByPrefix, so that what
// follows it in a key is just the tag's digits.
constexpr std::string_view kEmptySentPrefix = "extuser.mwlemptysent.";

// A connection without a session has no rights. The handlers rely on this: once this returns true
// they dereference the session without another null check.
bool HasRight(const TSessionInfo* session, const char* right) {
  return session != nullptr && session->HasRight(right);
}

// Exactly "t" switches an option on; a value such as "true", "T" or "1" leaves it off.
bool Option(const TSessionInfo& session, const char* key) { return session.Settings.GetValue(key) == "t"; }

// Local time for log lines. localtime_r fills the caller's own buffer, so connection threads that
// format a time at once do not overwrite each other's result.
std::string NowText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Today in local time, in the form of a DICOM DA value: 5 March 2024 gives "20240305".
std::string TodayDA() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &local);
  return text;
}

// Finds the element or adds an empty one, so a caller can set a value without checking for it
// first. Using it on a query therefore adds a key that the node did not send.
TDataElement& ElementOf(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr ? *element : *dataset.AddNewElement(tag);
}

// The first item of the Scheduled Procedure Step Sequence, made when
// missing.
TDicomDataset& FirstSPSItem(TDicomDataset& query) {
  TDataElement& sequence = ElementOf(query, tags::ScheduledProcedureStepSequence);
  // An absent sequence was just added without items, and a node may also send an empty one. Both
  // need an item here, as the return below reads item 0.
  if (sequence.GetValueCount() == 0) sequence.AddItem(std::make_unique<TDicomDataset>());
  return sequence.GetItem(0);
}

// The counterpart of FirstSPSItem that leaves the query as it is: an absent and an empty sequence
// both give nullptr.
TDicomDataset* ExistingFirstSPSItem(TDicomDataset& query) {
  TDataElement* sequence = query.FindElement(tags::ScheduledProcedureStepSequence);
  return sequence != nullptr && sequence->GetValueCount() > 0 ? &sequence->GetItem(0) : nullptr;
}

// Passed by address in kMPPSService, so that the common performed-step code can make an MPPS map
// for a database without naming the map's type.
std::unique_ptr<TSingleDatasetDBMap> MakeMPPSMap(TDBInterface& db) {
  return std::make_unique<TMPPSDatasetDBMap>(db);
}

// The modality performed procedure steps on the common performed-step path.
const TPerformedStepService kMPPSService{
    "MPPS",
    &MakeMPPSMap,
    "[DicomControl] HandleMPPSCreate - SOP Instance already exists.",
    false,
    "[DicomControl] MPPS Create: Failed to fill dataset.",
    DSProcessingFailure,
    "[DicomControl] HandleMPPSCreate - Failed to store the MPPS.",
    "[DicomControl] HandleMPPSCreate - Successfully created MPPS.",
    "mppscreate",
    "[DicomControl] HandleMPPSSet: Failed to fill dataset.",
    "[DicomControl] HandleMPPSSet: Failed to store the MPPS for SOP Instance: ",
    false,
    "[DicomControl] HandleMPPSSet - Successfully set MPPS.",
    "mppsset",
    "ris_readfrom",
    "[DicomControl] HandleMPPSGet: User has not the right to get MPPS.",
    false,
    "mppsget",
    "mpps get",
};

// Checks and completes the data set of a new step, then leaves storing it to StorePerformedStep. A
// missing step ID or SOP Instance UID is filled in, while a missing or wrong step status refuses
// the request. sopInstanceUID goes both ways: it brings the UID of the request and takes back one
// generated here.
TDimseStatus HandleMPPSCreate(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset* request,
                              std::string& sopInstanceUID) {
  // The answer for a missing right and for any exception, since status changes only when
  // StorePerformedStep returns.
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    GlobalLog().Debug("[DicomControl] HandleMPPSCreate - Entered HandleMPPSCreate");
    const TSessionInfo* session = SessionOf(sender);
    if (!HasRight(session, "ris_writeto")) {
      GlobalLog().Info("[DicomControl] MPPS Create: User has not the right to create MPPS.");
      return status;
    }
    if (request == nullptr) return DSMissingAttribute;
    TDicomDataset& dataset = *request;
    // Done before any value is read or added, so the whole data set is handled under the forced
    // character set.
    ForceCharacterSet(dataset, session);

    TDataElement* stepID = dataset.FindElement(tags::PerformedProcedureStepID);
    // Absent and empty are treated alike: the step gets a generated ID instead of being refused,
    // because an ID can be made up here, whereas the step's status below cannot.
    if (stepID == nullptr || stepID->GetValueCount() == 0) {
      if (stepID == nullptr) stepID = dataset.AddNewElement(tags::PerformedProcedureStepID);
      stepID->Clear();
      stepID->AddString(NewShortUniqueID());
      GlobalLog().Info(
          "[DicomControl] MPPS Create: Missing required data element \"performed procedure step ID\" was "
          "automatically added.");
    }

    // An absent and an empty status give the same answer; they are told apart just for the log
    // text.
    TDataElement* stepStatus = dataset.FindElement(tags::PerformedProcedureStepStatus);
    if (stepStatus == nullptr) {
      GlobalLog().Debug(
          "[DicomControl] HandleMPPSCreate - Missing attribute (no tag): Performed Procedure Step Status "
          "(0040,0252)");
      return DSMissingAttribute;
    }
    if (stepStatus->GetValueCount() == 0) {
      GlobalLog().Debug(
          "[DicomControl] HandleMPPSCreate - Missing attribute (empty tag): Performed Procedure Step Status "
          "(0040,0252)");
      return DSMissingAttribute;
    }
    // A step has to begin as in progress. A create that already says "COMPLETED" is answered with
    // DSInvalidAttributeValue and nothing is stored.
    if (const std::string value = stepStatus->GetString(0); value != kInProgress) {
      GlobalLog().Debug(
          "[DicomControl] HandleMPPSCreate - Invalid attribute Value: Performed Procedure Step Status "
          "(0040,0252): " +
          platform::LogSafeText(value));
      return DSInvalidAttributeValue;
    }

    // A UID inside the data set is used as it is. Without one, the UID of the request is written
    // into the data set, and if that is empty too, a new one is generated. So the data set has a
    // UID by the time it is stored.
    TDataElement* uid = dataset.FindElement(tags::SOPInstanceUID);
    if (uid == nullptr || uid->GetValueCount() == 0) {
      // The response carries the UID chosen here.
      if (sopInstanceUID.empty()) sopInstanceUID = NewDicomUID();
      if (uid == nullptr) uid = dataset.AddNewElement(tags::SOPInstanceUID);
      uid->Clear();
      uid->AddString(sopInstanceUID);
    }
    status = StorePerformedStep(kMPPSService, context, *session, dataset, uid->GetString(0));
  } catch (const std::exception& e) {
    LogHandlerException("an mpps create request", e);
  }
  return status;
}

// Finds the stored step that a modification belongs to and lets UpdatePerformedStep apply it. The
// search goes from exact to loose: by SOP Instance UID, then by Study Instance UID, then, if
// newestWorkaround is set, the most recently updated step in progress. However the row was found,
// it must still be in progress.
TDimseStatus HandleMPPSSet(const TDicomServiceContext& context, bool newestWorkaround, TDicomThrd& sender,
                           TDicomDataset* request, const std::string& sopInstanceUID) {
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!HasRight(session, "ris_writeto")) {
      GlobalLog().Info("[DicomControl] HandleMPPSSet: User has not the right to set MPPS.");
      return status;
    }
    if (request == nullptr) return DSMissingAttribute;
    TDicomDataset& modification = *request;
    ForceCharacterSet(modification, session);

    // Column names are built from tags: dcm080018 is (0008,0018), the SOP Instance UID, and
    // dcm400252 is (0040,0252), the step status. An underscore leads into a sequence, so
    // dcm400270_20000d below is (0020,000D) within (0040,0270).
    std::unique_ptr<TRepDataset> row = context.DB.SelectFirstByField("MPPS", "dcm080018", sopInstanceUID);
    if (!row) {
      GlobalLog().Info("[DicomControl] HandleMPPSSet - Unable to find a mpps for SOP Instance: " +
                       platform::LogSafeText(sopInstanceUID) + ". Trying to find dataset via Study UID.");
      // Just the first item of the sequence is consulted. An empty study UID is not searched for,
      // as it identifies no study.
      TDataElement* attributes = modification.FindElement(tags::ScheduledStepAttributesSequence);
      if (attributes != nullptr && attributes->GetValueCount() > 0) {
        const std::string studyUID = FirstValue(attributes->GetItem(0).FindElement(tags::StudyInstanceUID));
        if (!studyUID.empty()) {
          // This search does not look at the step's status, so it can return a finished step of
          // the study. The status check further down then refuses the modification.
          row = context.DB.SelectFirstByField("MPPS", "dcm400270_20000d", studyUID);
          GlobalLog().Debug(row ? "[DicomControl] HandleMPPSSet - Found mpps via Study UID"
                                : "[DicomControl] HandleMPPSSet - Unable to find mpps via Study UID");
        }
      }
    }
    // This fallback uses nothing from the request: it takes the one row in progress with the
    // latest lastupdate. With two steps running at once, that is the one updated last, whichever
    // the node meant, which is why it needs its own switch and comes last.
    if (!row && newestWorkaround) {
      GlobalLog().Info("[DicomControl] HandleMPPSSet - WORKAROUND use newest not completed.");
      std::unique_ptr<TBaseDataList> newest =
          context.DB.SelectWhere("MPPS", {"dcm400252"}, {kInProgress}, 1, "lastupdate desc");
      // The row is used after this block, while the list it was found in ends with the block, so a
      // TRepDataset is made from the item.
      if (newest && newest->GetCount() > 0) row = TRepDataset::CreateFromDataset(newest->GetItem(0));
    }
    if (!row) {
      GlobalLog().Debug("[DicomControl] HandleMPPSSet - Unable to find a mpps for SOP Instance: " +
                        platform::LogSafeText(sopInstanceUID));
      return DSNoSuchObjectInstance;
    }
    // The stored status decides, not the one in the modification. A set that carries "COMPLETED"
    // passes while the row says "IN PROGRESS"; once the row says "COMPLETED", each further set is
    // refused. A row without the column counts as not in progress.
    const TRepDataItem* storedStatus = row->FindItem("dcm400252");
    if (storedStatus == nullptr || storedStatus->GetAsString() != kInProgress) {
      GlobalLog().Warning(
          "[DicomControl] HandleMPPSSet: Performed Procedure Step Object may no longer be updated.");
      return DSProcessingFailure;
    }

    // The row identifies the step to change. sopInstanceUID is the one the node sent, which can
    // differ from the row's own after one of the two looser searches.
    status = UpdatePerformedStep(kMPPSService, context, *session, *row, modification, sopInstanceUID);
  } catch (const std::exception& e) {
    LogHandlerException("an mpps set request", e);
  }
  return status;
}

// Checks a commitment request and queues it for the worker. Success tells the node that the
// request was accepted, not that the objects are committed: in DICOM that result follows in a
// separate N-EVENT-REPORT.
TDimseStatus HandleStorageCommitRequest(const TDicomServiceContext& context, TStorageCommitThread& worker,
                                        TDicomThrd& sender, TDicomDataset* request,
                                        std::int32_t actionTypeID) {
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!HasRight(session, "pacs_writeto")) {
      GlobalLog().Info("[DicomControl] Storage commit request: User needs pacs write access.");
      return status;
    }
    // A missing data set is not refused yet: the action type is judged first, and the attribute
    // check below then answers DSMissingAttribute.
    if (request != nullptr) ForceCharacterSet(*request, session);
    // DICOM defines 1 as the action type that requests storage commitment.
    if (actionTypeID != 1) {
      GlobalLog().WarningFmt("[DicomControl] Storage commit request: %s",
                             std::string(DimseStatusText(DSNoSuchActionType)).c_str());
      return DSNoSuchActionType;
    }
    // Without a data set both pointers become null, so the one condition below covers a missing
    // data set, missing elements and empty ones.
    const TDataElement* transaction =
        request != nullptr ? request->FindElement(tags::TransactionUID) : nullptr;
    const TDataElement* references =
        request != nullptr ? request->FindElement(tags::ReferencedSOPSequence) : nullptr;
    if (transaction == nullptr || transaction->GetValueCount() == 0 || references == nullptr ||
        references->GetValueCount() == 0) {
      GlobalLog().Warning("[DicomControl] Storage commit request: Missing Attribute(s).");
      return DSMissingAttribute;
    }
    auto commitRequest = std::make_unique<TSCRequest>();
    commitRequest->Assign(*request);
    // The worker is handed neither the session nor the connection, so the user ID and AE title it
    // may need have to travel with the request.
    commitRequest->PartyID = session->UserID;
    commitRequest->AETitle = session->AETitle;
    worker.AddRequest(std::move(commitRequest));
    // Comes after AddRequest, so a request that could not be queued leaves no access row. The two
    // empty texts are where HandleStore passes a patient ID and a series UID.
    context.AccessLog.AddAccess(session->UserID, session->IPAddress, "", "", "dicom", "storecommitreq",
                                atRead);
    status = DSSuccess;
  } catch (const std::exception& e) {
    LogHandlerException("an storage commit request", e);
  }
  return status;
}

// Keeps the report with its event type in the process-wide cache; the result it carries does not
// influence the answer. Exceptions are left to HandleStorageCommitment, which turns them into a
// failure status.
TDimseStatus HandleStorageCommitEventReport(TDicomDataset* request, std::int32_t eventTypeID) {
  if (request == nullptr) return DSMissingAttribute;
  GlobalStorageCommitEventReportCache().Add(*request, eventTypeID);
  return DSSuccess;
}

}  // namespace

std::vector<std::uint32_t> GetMWLEmptySentTags(const TSessionInfo& session) {
  std::vector<std::string> lines;
  session.Settings.CopyByPrefix("extuser.mwlemptysent", lines);
  std::vector<std::uint32_t> tags;
  for (const std::string& line : lines) {
    // Each line has the form key=value. "extuser.mwlemptysent.00100010=t" yields the rest
    // "00100010" and so the tag (0010,0010); the same key with "=f" is skipped.
    const auto equals = line.find('=');
    if (equals == std::string::npos || line.substr(equals + 1) != "t") continue;
    const std::string key = line.substr(0, equals);
    // substr throws when the start lies beyond the end of the text. The copied prefix has no dot,
    // so a key can be shorter than kEmptySentPrefix; such a key gives an empty rest instead of an
    // exception.
    const std::string rest = key.size() > kEmptySentPrefix.size() ? key.substr(kEmptySentPrefix.size()) : "";
    tags.push_back(TagTextToTag(rest));
  }
  return tags;
}

void ConvertToForcedCharacterSet(TDicomDataset& dataset, const TSessionInfo* session) {
  // Without a session or without the setting the data set stays in UTF-8, unchanged.
  if (session == nullptr) return;
  const std::string charset = session->Settings.GetValue("extuser.forcecharacterset");
  if (charset.empty()) return;
  auto target = std::make_unique<TStringDataElement>(tags::SpecificCharacterSet, VR_CS);
  target->AddString(charset);
  ConvertDatasetFromUTF8(dataset, target.get());
}

// Rewrites the query by the node's options, runs it once, and sends the matches after the whole
// list has been read. The options change the query in place and must all be applied before
// FindDicom, which sees just the final keys.
TDimseStatus TDicomControl::HandleMWLFind(TDicomThrd& sender, TDicomDataset& query) {
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!HasRight(session, "ris_readfrom")) {
      GlobalLog().Info("[DicomControl] HandleMWLFind - Missing user right.");
      return status;
    }
    if (db_ == nullptr) throw Exception("The instance has no database.");
    const std::vector<std::uint32_t> emptySent = GetMWLEmptySentTags(*session);
    TDicomDBMWLFind finder;
    ForceCharacterSet(query, session);
    // Limits the answer to steps scheduled for the calling station. The item and the element are
    // made if the query lacks them, and any station title the node asked for is replaced.
    if (Option(*session, "extuser.usecallingaetinmwl")) {
      TDicomDataset& item = FirstSPSItem(query);
      TDataElement& station = ElementOf(item, tags::ScheduledStationAETitle);
      station.Clear();
      station.AddString(sender.CallingAETitle());
    }
    // The key is added without a value. In DICOM an empty key matches everything and asks for the
    // attribute to be returned, so the answers can carry the study UID without the search being
    // narrowed. A key the node sent itself is kept.
    if (Option(*session, "extuser.mwladdstudyuid") && query.FindElement(tags::StudyInstanceUID) == nullptr) {
      query.AddNewElement(tags::StudyInstanceUID);
    }
    if (Option(*session, "extuser.removezerovalues")) ClearZeroValues(query);
    // Turns whatever start date was asked for into today: a query for 20240301-20240307 that runs
    // on 5 March 2024 searches for 20240305. Unlike the station option it adds no item, so a query
    // without one is not limited by date.
    if (Option(*session, "extuser.mwlreplacedate")) {
      if (TDicomDataset* item = ExistingFirstSPSItem(query)) {
        // The cast also gives null when the element is absent, so a query without a start date
        // does not get one.
        if (auto* date = dynamic_cast<TDateTimeDataElement*>(
                item->FindElement(tags::ScheduledProcedureStepStartDate))) {
          date->Clear();
          date->ParseText(TodayDA());  // a single date: no range any more
        }
        // A start time or an end left over from the node's own range would still narrow today's
        // list. The elements are emptied rather than removed, so they remain in the query as keys
        // to be returned.
        for (std::uint32_t tag : {tags::ScheduledProcedureStepStartTime, tags::ScheduledProcedureStepEndDate,
                                  tags::ScheduledProcedureStepEndTime}) {
          if (TDataElement* element = item->FindElement(tag)) element->Clear();
        }
      }
    }
    std::unique_ptr<TDatasetList> matches = finder.FindDicom(*db_, query, emptySent);
    const int count = matches ? matches->GetCount() : 0;
    GlobalLog().Debug("[DicomControl] Found " + std::to_string(count) +
                      " MWL items. Time before send response: " + NowText());
    // Stays true when there is nothing to send, so an empty worklist ends as Success and not as a
    // failed transfer.
    bool sent = true;
    if (count > 0) {
      sent = sender.SendFindPending(*matches);
      GlobalLog().Debug("[DicomControl] Time after send response: " + NowText());
    }
    // Reached with zero matches too, so a query that found nothing is also recorded as a read.
    status = FinishFind(AccessLog(), sender, *session, sent, "HandleMWLFind", "mwlfind");
  } catch (const std::exception& e) {
    // Sets the status from the kind of exception, where the step and commitment handlers keep
    // their general failure. A node can thus tell a database outage from an empty worklist.
    status = QueryFailed(e, TQueryRequestKind::Find, "an mwl find request");
  }
  return status;
}

// Chooses the handler by SOP class first and by command second. A pair without a handler, such as
// an N-GET on the MPPS class itself, keeps the initial failure status. The get handlers alone
// receive reply, and a create may write the UID it generated into sopInstanceUID, which is why
// that is passed by reference.
TDimseStatus TDicomControl::HandleProcedureStep(TDicomThrd& sender, TDicomDataset* request,
                                                std::unique_ptr<TDicomDataset>& reply,
                                                std::uint32_t commandIndex, const std::string& sopClassUID,
                                                std::string& sopInstanceUID, std::int32_t actionTypeID,
                                                std::int32_t /*eventTypeID*/) {
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    GlobalLog().Debug("[DicomControl] ProcedureStep - New connection. SOPClass: " +
                      platform::LogSafeText(sopClassUID));
    // Must precede ServiceContext, as the context holds the database as a reference and cannot
    // express a missing one.
    if (db_ == nullptr) throw Exception("The instance has no database.");
    const TDicomServiceContext context = ServiceContext();
    if (sopClassUID == kMPPSClassUID) {
      if (commandIndex == dcNCreateRQ) {
        status = HandleMPPSCreate(context, sender, request, sopInstanceUID);
      } else if (commandIndex == dcNSetRQ) {
        status = HandleMPPSSet(context, mppsSetWorkaround_, sender, request, sopInstanceUID);
      }
    } else if (sopClassUID == kMPPSRetrieveClassUID) {
      // DICOM puts reading a step into a SOP class of its own, so N-GET is served here and not
      // beside create and set.
      if (commandIndex == dcNGetRQ)
        status = GetPerformedStep(kMPPSService, context, sender, reply, sopInstanceUID);
    } else if (sopClassUID == kMPPSNotificationClassUID) {
      // Notifications of other systems' steps are not processed.
    } else if (sopClassUID == kGPSPSClassUID || sopClassUID == kGPPPSClassUID) {
      // The two general purpose classes split the commands: the scheduled step is changed by
      // N-ACTION, while the performed step is created, set and read.
      if (sopClassUID == kGPSPSClassUID && commandIndex == dcNActionRQ) {
        status = HandleGPSPSAction(context, sender, request, sopInstanceUID, actionTypeID);
      } else if (sopClassUID == kGPPPSClassUID && commandIndex == dcNCreateRQ) {
        status = HandleGPPPSCreate(context, sender, request, sopInstanceUID);
      } else if (sopClassUID == kGPPPSClassUID && commandIndex == dcNSetRQ) {
        status = HandleGPPPSSet(context, sender, request, sopInstanceUID);
      } else if (sopClassUID == kGPPPSClassUID && commandIndex == dcNGetRQ) {
        status = HandleGPPPSGet(context, sender, reply, sopInstanceUID);
      }
    } else {
      GlobalLog().Warning("[DicomControl] ProcedureStep - Unable to handle SOPClass.");
    }
  } catch (const std::exception& e) {
    LogHandlerException("an procedure step", e);
  }
  return status;
}

// Serves both directions of storage commitment. An N-ACTION is a node asking this instance to
// commit objects; an N-EVENT-REPORT brings the outcome of a commitment and goes into the cache.
// Other commands are answered with the initial failure status.
TDimseStatus TDicomControl::HandleStorageCommitment(TDicomThrd& sender, TDicomDataset* request,
                                                    std::unique_ptr<TDicomDataset>& /*reply*/,
                                                    std::uint32_t commandIndex,
                                                    const std::string& /*sopClassUID*/,
                                                    std::string& /*sopInstanceUID*/,
                                                    std::int32_t actionTypeID, std::int32_t eventTypeID) {
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    if (db_ == nullptr) throw Exception("The instance has no database.");
    const TDicomServiceContext context = ServiceContext();
    if (commandIndex == dcNActionRQ) {
      // The class is taken from the presentation context the message came in on, not from the
      // sopClassUID argument, which is unused. With another class the request is not queued and
      // the failure status stands.
      if (StorageCommitmentSOPClasses().Contains(sender.AbstractSyntax())) {
        status = HandleStorageCommitRequest(context, *storageCommitThread_, sender, request, actionTypeID);
      }
    } else if (commandIndex == dcNEventReportRQ) {
      status = HandleStorageCommitEventReport(request, eventTypeID);
    }
  } catch (const std::exception& e) {
    status = DSFailureUnableToProcess;
    LogHandlerException("a storage commitment", e);
  }
  return status;
}

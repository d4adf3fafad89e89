/*
 * Answers general purpose worklist queries and the N-ACTION, N-CREATE, N-SET and N-GET requests on
 * scheduled and performed procedure steps. The handlers that change a step check the session's
 * right, apply its character set and validate the request before they write. Two requests are
 * linked through the scheduled step: an action that moves it to IN PROGRESS merges its Transaction
 * UID into the stored object, and a performed step that refers to it must later carry the same
 * UID. Create, set and get for performed steps end in functions shared with other performed-step
 * services, steered by the one service record built here.
 */
#include "scp/GeneralPurposeSteps.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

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
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "dicom/network/DicomServer.h"
#include "host/Log.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "scp/AssociationSession.h"
#include "scp/DicomControl.h"
#include "scp/PerformedSteps.h"
#include "session/SessionInfo.h"

namespace {

using archive::detail::CopyItem;
using archive::detail::RowText;
using archive::detail::SetDatasetBlob;

// Compared exactly, after trimming, with statuses from requests, rows and stored objects, so other
// casing does not match.
constexpr const char* kInProgress = "IN PROGRESS";
// Tells only whether a requested status is a known word; which change is allowed from the stored
// status is decided later in HandleGPSPSAction.
constexpr std::array<std::string_view, 5> kGPSPSStatuses = {"SCHEDULED", "IN PROGRESS", "SUSPENDED",
                                                            "COMPLETED", "DISCONTINUED"};
constexpr const char* kSPSLog = "[DicomControl] General Purpose Scheduled Procedure Step: ";

// A null session has no rights, so once this returns true the handlers may dereference the session
// without a further test.
bool HasRight(const TSessionInfo* session, const char* right) {
  return session != nullptr && session->HasRight(right);
}

using platform::Trim;

// False for an absent element as well as for an empty one. Callers that answer the two cases
// differently must test for nullptr themselves.
bool HasValue(TDataElement* element) { return element != nullptr && element->GetValueCount() > 0; }

// The map's row becomes the stored row, so the update hits it and keeps
// its server patient ID.
void TakeStoredRow(TSingleDatasetDBMap& map, const TBaseDataset& stored) {
  // Only these columns are carried over by name; the others come from the merged dataset with
  // which HandleGPSPSAction fills the map afterwards.
  for (const char* name : {"id", "hash", "lastupdate", "serverpatid"}) CopyItem(map.Row(), stored, name);
}

std::unique_ptr<TSingleDatasetDBMap> MakeGPPPSMap(TDBInterface& db) {
  return std::make_unique<TGenPurPerformedDatasetDBMap>(db);
}

// The general purpose performed procedure steps on the common
// performed-step path.
const TPerformedStepService kGPPPSService{
    "GPPPS",
    &MakeGPPPSMap,
    "[DicomControl] GPPPS Create: SOP Instance already exists: ",
    true,
    "[DicomControl] GPPPS Create: Failed to fill dataset.",
    DSDuplicateSOPInstance,
    "",
    "",
    "gpppscreate",
    "[DicomControl] GPPPS Set: Failed to fill dataset.",
    "[DicomControl] GPPPS Set: Failed to store the step of SOP Instance: ",
    true,
    "",
    "gpppsset",
    "ris_readfrom",
    "[DicomControl] GPPPS Get: User has not the right to get GPPPS.",
    true,
    "gpppsget",
    "gppps get",
};

}  // namespace

// Returns nullptr only when the row is missing; a row without a usable object gives an empty
// dataset. HandleGPPPSCreate answers both with DSMissingAttribute, the second because the empty
// dataset has no Transaction UID.
std::unique_ptr<TDicomDataset> LoadGPSPSDataset(TDBInterface& db, const std::string& sopInstanceUID) {
  std::unique_ptr<TRepDataset> row = db.SelectFirstByField("GPSPS", "dcm080018", sopInstanceUID);
  if (!row) return nullptr;
  std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(*row, "dicomdataset");
  return stored ? std::move(stored) : std::make_unique<TDicomDataset>();
}

// Sends each match as a pending response and leaves the final status to FinishFind. The initial
// failure status is what a node without the right gets; an exception is turned into a status by
// QueryFailed instead.
TDimseStatus TDicomControl::HandleGWLFind(TDicomThrd& sender, TDicomDataset& query) {
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!HasRight(session, "ris_readfrom")) {
      GlobalLog().Info("[DicomControl] HandleGWLFind - Missing user right.");
      return status;
    }
    if (db_ == nullptr) throw Exception("The instance has no database.");
    TDicomDBGeneralScheduledWorklistFind finder(*db_);
    ForceCharacterSet(query, session);
    std::unique_ptr<TDatasetList> matches = finder.FindDicom(query);
    // No result list means there is nothing to send and counts as sent, so FinishFind sees false
    // only when SendFindPending returned it.
    const bool sent = !matches || sender.SendFindPending(*matches);
    status = FinishFind(AccessLog(), sender, *session, sent, "HandleGWLFind", "gpspsfind");
  } catch (const std::exception& e) {
    status = QueryFailed(e, TQueryRequestKind::Find, "an gwl find request");
  }
  return status;
}

// The first failing check decides the status, and the database is read only once the request
// itself is well formed. Example: a SCHEDULED step gets an action with IN PROGRESS and UID 1.2.3,
// which is merged and stored. A following COMPLETED with 1.2.3 passes, while with 1.2.4 it is
// answered DSGPSPSWrongTransactionUID.
TDimseStatus HandleGPSPSAction(const TDicomServiceContext& context, TDicomThrd& sender,
                               TDicomDataset* request, const std::string& sopInstanceUID,
                               std::int32_t actionTypeID) {
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!HasRight(session, "ris_writeto")) {
      GlobalLog().Info(std::string(kSPSLog) + "User needs ris write access.");
      return status;
    }
    // Stands in for a null request and must live as long as the reference to it. With action type
    // 1 such a request ends in DSMissingAttribute, since neither element is found.
    TDicomDataset empty;
    TDicomDataset& action = request != nullptr ? *request : empty;
    ForceCharacterSet(action, session);

    if (actionTypeID != 1) {
      GlobalLog().WarningFmt("[DicomControl] General Purpose Scheduled Procedure Step: %s",
                             std::string(DimseStatusText(DSNoSuchActionType)).c_str());
      return DSNoSuchActionType;
    }
    TDataElement* transaction = action.FindElement(tags::TransactionUID);
    TDataElement* requested = action.FindElement(tags::GeneralPurposeScheduledProcedureStepStatus);
    // Absence and emptiness have separate statuses: a missing element is answered here, a
    // Transaction UID without a value by the next check.
    if (transaction == nullptr || requested == nullptr) {
      GlobalLog().Warning(std::string(kSPSLog) + "Missing Attribute(s).");
      return DSMissingAttribute;
    }
    if (!HasValue(transaction) || sopInstanceUID.empty()) {
      GlobalLog().Warning(std::string(kSPSLog) + "Missing Attribute Value(s).");
      return DSMissingAttributeValue;
    }
    // Catches an empty status as well as several values, because the check before it looks only at
    // the Transaction UID's value.
    if (requested->GetValueCount() != 1) {
      GlobalLog().Warning(std::string(kSPSLog) + "Invalid Attribute Value.");
      return DSInvalidAttributeValue;
    }
    // DICOM pads text to an even length, so the nine characters of SUSPENDED arrive with a
    // trailing space that would fail the exact comparison.
    const std::string newStatus(Trim(FirstValue(requested)));
    if (std::find(kGPSPSStatuses.begin(), kGPSPSStatuses.end(), newStatus) == kGPSPSStatuses.end()) {
      GlobalLog().Warning(std::string(kSPSLog) + "Mistyped argument.");
      return DSMistypedArgument;
    }

    TGenPurSchedDatasetDBMap map(context.DB);
    std::unique_ptr<TRepDataset> row = context.DB.SelectFirstByField("GPSPS", "dcm080018", sopInstanceUID);
    if (!row) return DSNoSuchObjectInstance;
    // The current state comes from the row's column, while the Transaction UID is later read from
    // the stored object. The update writes both from one merged dataset, which keeps them in
    // agreement.
    const std::string storedStatus(Trim(RowText(*row, "dcm404001")));
    // These two states are final. A stored SCHEDULED or SUSPENDED step passes on and skips the
    // Transaction UID comparison, which applies to a step in progress.
    if (storedStatus == "COMPLETED" || storedStatus == "DISCONTINUED") {
      GlobalLog().Warning(std::string(kSPSLog) + "Performed Procedure Step Object may no longer be updated.");
      return DSGPSPSNoLongerUpdated;
    }
    std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(*row, "dicomdataset");
    if (storedStatus == kInProgress) {
      // A step in progress is finished, suspended or discontinued by the
      // transaction that started it; starting it again is refused.
      if (newStatus == kInProgress || newStatus == "SCHEDULED") {
        GlobalLog().Warning(
            std::string(kSPSLog) +
            "Refused because the General Purpose Scheduled Procedure Step SOP Instance is already "
            "in the \xE2\x80\x9CIN PROGRESS\xE2\x80\x9D state.");
        return DSGPSPSAlreadyInProgressState;
      }
      // Without a stored object there is no UID to compare with, so the action is refused rather
      // than let through.
      if (!stored ||
          Trim(FirstValue(stored->FindElement(tags::TransactionUID))) != Trim(FirstValue(transaction))) {
        GlobalLog().Warning(std::string(kSPSLog) + "Refused because the wrong Transaction UID is used.");
        return DSGPSPSWrongTransactionUID;
      }
    }

    TakeStoredRow(map, *row);
    // Reached without an object only when the step is not in progress; the merge then starts from
    // an empty dataset.
    if (!stored) stored = std::make_unique<TDicomDataset>();
    // Converting the action before the merge keeps text in another encoding out of the stored
    // object. The merged result is converted too before the columns and the blob are taken from
    // it.
    ConvertDatasetToUTF8(action);
    stored->Merge(action, 1);
    ConvertDatasetToUTF8(*stored);
    if (!map.FillFromDataset(*stored)) {
      GlobalLog().Warning(std::string(kSPSLog) + "Failed to fill dataset.");
      return status;
    }
    SetDatasetBlob(map.Row(), *stored);
    if (!context.DB.UpdateDataset(map.TableName(), map.Row())) {
      GlobalLog().Warning(std::string(kSPSLog) + "Failed to store the step of SOP Instance: " +
                          platform::LogSafeText(sopInstanceUID) + ".");
      return DSProcessingFailure;
    }
    // Logged only after the update succeeded, with the patient ID of the row as it was read, which
    // the update does not change.
    context.AccessLog.AddAccess(session->UserID, session->IPAddress, RowText(*row, "serverpatid"), "",
                                "dicom", "gpspsaction", atWrite);
    status = DSSuccess;
  } catch (const std::exception& e) {
    LogHandlerException("an gpsps action request", e);
  }
  return status;
}

// Every check returns before StorePerformedStep is called, so a refused request stores nothing.
// Unlike the action, an element that is present but empty is answered with
// DSInvalidAttributeValue.
TDimseStatus HandleGPPPSCreate(const TDicomServiceContext& context, TDicomThrd& sender,
                               TDicomDataset* request, std::string& sopInstanceUID) {
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!HasRight(session, "ris_writeto")) {
      GlobalLog().Info("[DicomControl] GPPPS Create: User has not the right to create GPPPS.");
      return status;
    }
    TDicomDataset empty;
    TDicomDataset& dataset = request != nullptr ? *request : empty;
    ForceCharacterSet(dataset, session);

    TDataElement* stepID = dataset.FindElement(tags::PerformedProcedureStepID);
    // Covers a missing and an empty step ID alike. Clearing first leaves exactly one value, and
    // the request dataset itself is changed, so the generated ID is stored with the step.
    if (!HasValue(stepID)) {
      if (stepID == nullptr) stepID = dataset.AddNewElement(tags::PerformedProcedureStepID);
      stepID->Clear();
      stepID->AddString(NewShortUniqueID());
      GlobalLog().Info(
          "[DicomControl] GPPPS Create: Missing required data elemnt \"performed procedure step ID\" was "
          "automatically added.");
    }

    TDataElement* stepStatus = dataset.FindElement(tags::GeneralPurposePerformedProcedureStepStatus);
    if (stepStatus == nullptr) return DSMissingAttribute;
    if (Trim(FirstValue(stepStatus)) != kInProgress) return DSInvalidAttributeValue;
    TDataElement* uid = dataset.FindElement(tags::SOPInstanceUID);
    if (uid == nullptr) return DSMissingAttribute;
    // The UID inside the dataset must equal the one passed with the request, or the object would
    // be stored under a different identity than it states.
    if (!HasValue(uid) || Trim(FirstValue(uid)) != sopInstanceUID) return DSInvalidAttributeValue;
    TDataElement* transaction = dataset.FindElement(tags::TransactionUID);
    if (transaction == nullptr) return DSMissingAttribute;
    if (!HasValue(transaction)) return DSInvalidAttributeValue;

    TDataElement* references =
        dataset.FindElement(tags::ReferencedGeneralPurposeScheduledProcedureStepSequence);
    // A missing or empty sequence stands for a performed step without a scheduled one and skips
    // these checks.
    if (references != nullptr && references->GetValueCount() > 0) {
      TDataElement* reference = references->GetItem(0).FindElement(tags::ReferencedSOPInstanceUID);
      if (!HasValue(reference)) return DSInvalidAttributeValue;
      std::unique_ptr<TDicomDataset> scheduled =
          LoadGPSPSDataset(context.DB, std::string(Trim(FirstValue(reference))));
      if (!scheduled) return DSMissingAttribute;
      TDataElement* scheduledTransaction = scheduled->FindElement(tags::TransactionUID);
      if (!HasValue(scheduledTransaction)) return DSMissingAttribute;
      if (Trim(FirstValue(scheduledTransaction)) != Trim(FirstValue(transaction)))
        return DSTransactionUIDNotMatch;
      // Read from the stored object and not from the row's column. A referenced step that is
      // SUSPENDED, for example, is answered DSGPSPSNotInProgressState even when the Transaction
      // UIDs match.
      TDataElement* scheduledStatus =
          scheduled->FindElement(tags::GeneralPurposeScheduledProcedureStepStatus);
      if (!HasValue(scheduledStatus)) return DSMissingAttribute;
      if (Trim(FirstValue(scheduledStatus)) != kInProgress) return DSGPSPSNotInProgressState;
    }

    status = StorePerformedStep(kGPPPSService, context, *session, dataset, sopInstanceUID);
  } catch (const std::exception& e) {
    LogHandlerException("an gppps create request", e);
  }
  return status;
}

// Loads the row once, checks its state and passes the same row on to UpdatePerformedStep.
TDimseStatus HandleGPPPSSet(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset* request,
                            const std::string& sopInstanceUID) {
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!HasRight(session, "ris_writeto")) {
      GlobalLog().Info("[DicomControl] GPPPS Set: User has not the right to set GPPPS.");
      return status;
    }
    TDicomDataset empty;
    TDicomDataset& modification = request != nullptr ? *request : empty;
    ForceCharacterSet(modification, session);
    std::unique_ptr<TRepDataset> row = context.DB.SelectFirstByField("GPPPS", "dcm080018", sopInstanceUID);
    if (!row) return DSNoSuchObjectInstance;
    // Tests the status stored before this request, so a set that itself carries COMPLETED still
    // passes.
    if (Trim(RowText(*row, "dcm404002")) != kInProgress) {
      GlobalLog().Warning(
          "[DicomControl] GPPPS Set: Performed Procedure Step Object may no longer be updated.");
      return DSGPPPSNotInProgressState;
    }
    status = UpdatePerformedStep(kGPPPSService, context, *session, *row, modification, sopInstanceUID);
  } catch (const std::exception& e) {
    LogHandlerException("an gppps set request", e);
  }
  return status;
}

// Has no check of its own: the required right and the refusal text travel in kGPPPSService.
TDimseStatus HandleGPPPSGet(const TDicomServiceContext& context, TDicomThrd& sender,
                            std::unique_ptr<TDicomDataset>& reply, const std::string& sopInstanceUID) {
  return GetPerformedStep(kGPPPSService, context, sender, reply, sopInstanceUID);
}

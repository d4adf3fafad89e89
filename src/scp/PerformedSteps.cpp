/*
 * Stores, changes and reads back performed procedure steps as one database row per SOP instance,
 * holding both mapped columns and the whole data set as a blob. The caller's TPerformedStepService
 * supplies the table, the row map, the log texts and some statuses, so one path serves several
 * services. Create and update both fill the map's row from a data set, attach the blob, write the
 * row and then record the access. The read answers from the blob alone, so row and blob have to be
 * written together.
 */
#include "scp/PerformedSteps.h"

#include <exception>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/dictionary/Tags.h"
#include "dicom/network/DicomServer.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "scp/AssociationSession.h"
#include "session/SessionInfo.h"

namespace {

using archive::detail::CopyItem;
using archive::detail::RowText;
using archive::detail::SetDatasetBlob;

}  // namespace

TDimseStatus StorePerformedStep(const TPerformedStepService& service, const TDicomServiceContext& context,
                                const TSessionInfo& session, TDicomDataset& dataset,
                                const std::string& sopInstanceUID) {
  // Each insert makes a new row, so a second N-CREATE of one instance
  // must be caught before it.
  if (context.DB.SelectFirstByField(service.table, "dcm080018", sopInstanceUID)) {
    GlobalLog().Warning(std::string(service.duplicate) +
                        (service.duplicateNamesUID ? platform::LogSafeText(sopInstanceUID) : ""));
    return DSDuplicateSOPInstance;
  }
  // The map owns the row being built, so it must live until the insert. A failed fill returns
  // before anything is written.
  std::unique_ptr<TSingleDatasetDBMap> map = service.makeMap(context.DB);
  if (!map->FillFromDataset(dataset)) {
    GlobalLog().Warning(std::string(service.createFillFailed));
    return DSFailureUnableToProcess;
  }
  // The conversion has to come before the blob is taken: GetPerformedStep relies on the stored
  // object being UTF-8 when it copies the character set into a reply.
  ConvertDatasetToUTF8(dataset);
  SetDatasetBlob(map->Row(), dataset);
  TArrayOfPatientID ids;
  GetPatientIDs(dataset, ids);
  std::string serverPatID;
  context.DB.FindServerPatID(serverPatID, ids, true);
  // The item is set only for a patient that was found; otherwise it stays as the map left it and
  // the access entry below carries an empty patient ID. The service's map must provide a
  // "serverpatid" item, as the result of FindItem is used unchecked.
  if (!serverPatID.empty()) map->Row().FindItem("serverpatid")->SetAsString(serverPatID);
  if (!context.DB.InsertDataset(service.table, map->Row())) {
    if (!service.insertFailed.empty()) GlobalLog().Warning(std::string(service.insertFailed));
    return service.insertFailedStatus;
  }
  context.AccessLog.AddAccess(session.UserID, session.IPAddress, serverPatID, "", "dicom",
                              std::string(service.createAccess), atCreate);
  if (!service.created.empty()) GlobalLog().Debug(std::string(service.created));
  return DSSuccess;
}

TDimseStatus UpdatePerformedStep(const TPerformedStepService& service, const TDicomServiceContext& context,
                                 const TSessionInfo& session, const TRepDataset& row,
                                 TDicomDataset& modification, const std::string& sopInstanceUID) {
  // The map's row becomes the stored row, so the update hits it and keeps
  // its server patient ID.
  std::unique_ptr<TSingleDatasetDBMap> map = service.makeMap(context.DB);
  for (const char* name : {"id", "hash", "lastupdate", "serverpatid"}) CopyItem(map->Row(), row, name);
  // A row without a readable blob is treated as an empty step, so the modification alone then
  // makes up the new object.
  std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(row, "dicomdataset");
  if (!stored) stored = std::make_unique<TDicomDataset>();
  // The change is brought to UTF-8 first, so that the merged object holds
  // one character set.
  ConvertDatasetToUTF8(modification);
  stored->Merge(modification, 1);
  // Has to happen before the fill and the blob, so that columns and stored object come from the
  // same text.
  if (service.mergedToUTF8) ConvertDatasetToUTF8(*stored);
  // The columns are derived from the whole merged object, not from the change alone, so attributes
  // the N-SET did not mention are mapped again too.
  if (!map->FillFromDataset(*stored)) {
    GlobalLog().Warning(std::string(service.setFillFailed));
    return DSFailureUnableToProcess;
  }
  SetDatasetBlob(map->Row(), *stored);
  if (!context.DB.UpdateDataset(service.table, map->Row())) {
    GlobalLog().Warning(std::string(service.updateFailed) + platform::LogSafeText(sopInstanceUID) + ".");
    return DSProcessingFailure;
  }
  context.AccessLog.AddAccess(session.UserID, session.IPAddress, RowText(row, "serverpatid"), "", "dicom",
                              std::string(service.setAccess), atWrite);
  if (!service.updated.empty()) GlobalLog().Debug(std::string(service.updated));
  return DSSuccess;
}

TDimseStatus GetPerformedStep(const TPerformedStepService& service, const TDicomServiceContext& context,
                              TDicomThrd& sender, std::unique_ptr<TDicomDataset>& reply,
                              const std::string& sopInstanceUID) {
  // Stays the answer for a refused right and for an exception; only the last step of the try block
  // turns it into success.
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    // A connection without a session is refused just like one whose user lacks the right.
    if (session == nullptr || !session->HasRight(service.readRight)) {
      GlobalLog().Info(std::string(service.getDenied));
      return status;
    }
    std::unique_ptr<TRepDataset> row =
        context.DB.SelectFirstByField(service.table, "dcm080018", sopInstanceUID);
    if (!row) return DSNoSuchObjectInstance;
    std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(*row, "dicomdataset");
    if (!stored) stored = std::make_unique<TDicomDataset>();
    const std::vector<std::uint32_t>& attributes = sender.Message().AttributeIdentifierList();
    // An empty list asks for the whole object, which is then moved into the reply instead of being
    // copied.
    if (!attributes.empty()) {
      auto selected = std::make_unique<TDicomDataset>();
      for (std::uint32_t tag : attributes) {
        // An attribute the step lacks is left out; a tag listed twice once.
        TDataElement* element = stored->FindElement(tag);
        if (element != nullptr && selected->FindElement(tag) == nullptr)
          selected->AddElement(element->Clone());
      }
      // Converting into the node's forced character set needs the reply
      // marked with the stored set (UTF-8).
      const bool needsCharset =
          service.replyCharsetAlways || !session->Settings.GetValue("extuser.forcecharacterset").empty();
      if (needsCharset && selected->FindElement(tags::SpecificCharacterSet) == nullptr &&
          stored->FindElement(tags::SpecificCharacterSet) != nullptr) {
        selected->AddElement(stored->FindElement(tags::SpecificCharacterSet)->Clone());
      }
      reply = std::move(selected);
    } else {
      reply = std::move(stored);
    }
    // Runs on both kinds of reply, after the character set was added above, since the conversion
    // needs to know the set it starts from.
    ConvertToForcedCharacterSet(*reply, session);
    context.AccessLog.AddAccess(session->UserID, session->IPAddress, RowText(*row, "serverpatid"), "",
                                "dicom", std::string(service.getAccess), atWrite);
    status = DSSuccess;
  } catch (const std::exception& e) {
    // The reply may already be filled when the conversion or the access log raises, so it is
    // dropped to keep a failure status from travelling with data.
    reply.reset();
    LogHandlerException("an " + std::string(service.getRequest) + " request", e);
  }
  return status;
}

/*
 * Stores hanging protocols received over DICOM and answers find, move and get requests for them. A
 * store turns the received stream into a table row that also holds the object as a blob, and a
 * retrieve reads that blob back. Queries enter through one dispatcher that chooses the handler by
 * the association's abstract syntax. Move and get have the same shape: find the rows, wrap them in
 * a source with a send callback, and let the retrieve loop pull one protocol after another. They
 * differ in the callback, which opens a connection to the destination for a move and uses the
 * requester's own association for a get.
 */
#include "scp/HangingProtocols.h"

#include <functional>
#include <memory>
#include <string>

#include "archive/DatasetDBMap.h"
#include "archive/DicomDBFind.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "dicom/network/DicomClient.h"
#include "dicom/network/DicomServer.h"
#include "dicom/network/RetrieveLoop.h"
#include "host/Log.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "scp/AssociationSession.h"
#include "scp/DicomControl.h"
#include "session/SessionInfo.h"

namespace {

using archive::detail::RowText;

// The find and move classes of the DICOM hanging protocol information model. The get class needs
// no constant, as the dispatcher treats it as the remaining case.
constexpr const char* kFindHPClassUID = "1.2.840.10008.5.1.4.38.2";
constexpr const char* kMoveHPClassUID = "1.2.840.10008.5.1.4.38.3";

// A null session may not read, so the handlers can use the session freely after this returns true.
bool MayRead(const TSessionInfo* session) {
  return session != nullptr && session->HasRight("pacs_readhangprot");
}

using platform::Trim;

// The stored protocol of a row as a file dataset in explicit VR little
// endian with its own class and instance UIDs; nullptr when the row holds
// none or the object lacks either UID, which then cannot be sent.
std::unique_ptr<TFileDicomDataset> StoredProtocol(const TBaseDataset& row) {
  TRepDataItem* item = row.FindItem("dicomdataset");
  if (item == nullptr || !item->IsSet()) return nullptr;
  auto dataset = std::make_unique<TFileDicomDataset>();
  TStream& blob = item->GetAsBlob();
  // Loading begins at the stream's current position, so the blob has to be rewound first.
  blob.SetPosition(0);
  dataset->LoadFromStream(blob, TExplicitVRLittleEndian);
  // Both UIDs are taken from the object itself, not from the row's columns, so what is announced
  // to the receiver matches what is sent.
  const std::string classUID(Trim(FirstValue(dataset->FindElement(tags::SOPClassUID))));
  const std::string instanceUID(Trim(FirstValue(dataset->FindElement(tags::SOPInstanceUID))));
  if (classUID.empty() || instanceUID.empty()) return nullptr;
  dataset->SetTransferSyntax(TExplicitVRLittleEndian);
  dataset->SetSOPClassUID(classUID);
  dataset->SetSOPInstanceUID(instanceUID);
  return dataset;
}

// The stored protocols of a hanging-protocol retrieve, one sub-operation
// each; `send` sends one, answers its outcome and sets `cancelled` when a
// C-CANCEL-RQ arrived meanwhile.
class TProtocolSource final : public TSubOperationSource {
 public:
  using TSend = std::function<TSubOperationResult(TFileDicomDataset& protocol, bool& cancelled)>;

  // Keeps a reference to the rows and a view of the handler name, so both must outlive the source.
  // The callers pass a string literal and a list declared before the source.
  TProtocolSource(TBaseDataList& rows, std::string_view handler, TSend send)
      : rows_(rows), handler_(handler), send_(std::move(send)) {}

  // Counts rows that cannot be sent as well, because Next reports an outcome for each row it
  // takes. With three rows of which one lacks a UID, the count is 3 and the outcomes are two from
  // the callback and one Failed.
  std::int32_t Count() override { return rows_.GetCount(); }

  // Takes one row per call and returns false only when none are left. The index moves on before
  // the send, so a failed protocol is not tried again.
  bool Next(TRetrieveLoop& loop) override {
    if (index_ >= rows_.GetCount()) return false;
    const TBaseDataset& row = rows_.GetItem(index_++);
    // Remains Failed when the row yields no sendable protocol, as the callback is then not called.
    TSubOperationResult result = TSubOperationResult::Failed;
    bool cancelled = false;
    if (std::unique_ptr<TFileDicomDataset> protocol = StoredProtocol(row)) {
      result = send_(*protocol, cancelled);
    } else {
      GlobalLog().Warning(
          "[DicomControl] " + std::string(handler_) +
          " - A stored hanging protocol lacks its SOP class or instance UID. ID: " + RowText(row, "id"));
    }
    // The outcome counts before a cancel ends the loop.
    loop.Finished(result);
    // The loop learns of the cancel through this call; the return value still says only that a row
    // was handled.
    if (cancelled) loop.Cancel();
    return true;
  }

 private:
  TBaseDataList& rows_;
  int index_ = 0;
  std::string_view handler_;
  TSend send_;
};

}  // namespace

// The initial status answers a missing right and an exception. An unreadable object, a failed fill
// or a failed insert is answered with DSFailureUnableToProcess instead.
TDimseStatus TDicomControl::HandleHangingProtocolStore(TDicomThrd& sender, THugeStream& data) {
  TDimseStatus status = DSFailureOutOfResources;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (session == nullptr || !session->HasRight("pacs_writehangprot")) {
      GlobalLog().Info("[DicomControl] HangingProtStorage - Missing user right.");
      return status;
    }
    if (db_ == nullptr) throw Exception("The instance has no database.");
    TFileDicomDataset protocol;
    data.SetPosition(0);
    // A C-STORE data set travels without file meta information, so the class, instance UID and
    // transfer syntax come from the association and the command message. For the same reason an
    // incomplete meta header is accepted below, along with element warnings.
    protocol.LoadDatasetFromStream(data, sender.AbstractSyntax(), sender.Message().AffectedSOPInstanceUID(),
                                   sender.TransferSyntax());
    if (protocol.Status() != TDicomDataset::kOk && protocol.Status() != TDicomDataset::kElementWarning &&
        protocol.Status() != TFileDicomDataset::kMetaIncomplete) {
      return DSFailureUnableToProcess;
    }
    ForceCharacterSet(protocol, session);
    THangProtDatasetDBMap map(*db_);
    if (!map.FillFromDataset(protocol)) {
      GlobalLog().Warning("[DicomControl] Hanging protocol Create: Failed to fill dataset.");
      return DSFailureUnableToProcess;
    }
    TRepDataItem& uidItem = *map.Row().FindItem("dcm080018");
    // The column is the key of the duplicate check below, so the row must not go there with an
    // empty UID.
    if (!uidItem.IsSet() || uidItem.GetAsString().empty()) uidItem.SetAsString(NewDicomUID());
    const std::string uid = uidItem.GetAsString();
    ConvertDatasetToUTF8(protocol);
    TMemoryStream stream;
    // StoredProtocol reads the blob back as explicit VR little endian, so the two places must keep
    // the same transfer syntax.
    protocol.SaveToStream(stream, TExplicitVRLittleEndian);
    stream.SetPosition(0);
    map.Row().FindItem("dicomdataset")->SetAsBlob(stream);

    // A protocol is kept once: a second store of its SOP instance (also
    // one racing this store) is answered as stored.
    const auto stored = [&] { return db_->SelectFirstByField(map.TableName(), "dcm080018", uid) != nullptr; };
    // The order of the three terms matters. For a known UID the first lookup succeeds and nothing
    // is inserted. For a new one the insert succeeds. If another store wins the race in between,
    // the insert fails but the second lookup finds its row. Only when all three fail is the store
    // refused.
    if (!stored() && !db_->InsertDataset(map.TableName(), map.Row()) && !stored()) {
      GlobalLog().Warning(
          "[DicomControl] Hanging protocol Create: Failed to store the protocol of SOP Instance: " +
          platform::LogSafeText(uid) + ".");
      return DSFailureUnableToProcess;
    }
    // Also reached for a repeated store. The patient field stays empty because a hanging protocol
    // belongs to no patient.
    AccessLog().AddAccess(session->UserID, session->IPAddress, "", "", "dicom", "hangprotcreate", atCreate);
    status = DSSuccess;
  } catch (const std::exception& e) {
    LogHandlerException("an store request", e);
  }
  return status;
}

TDimseStatus TDicomControl::HandleHangingProtocolQuery(TDicomThrd& sender, TDicomDataset& query) {
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const std::string& sopClassUID = sender.AbstractSyntax();
    // This test is what lets the last branch below take anything that is neither find nor move as
    // a get.
    if (!HangingProtocolQRSOPClasses().Contains(sopClassUID)) return status;
    const TDicomServiceContext context = ServiceContext();
    if (sopClassUID == kFindHPClassUID) {
      status = HandleFindHP(context, sender, query);
    } else if (sopClassUID == kMoveHPClassUID) {
      status = HandleMoveHP(context, sender, query);
    } else {
      status = HandleGetHP(context, sender, query);
    }
  } catch (const std::exception& e) {
    LogHandlerException("an query/retrive request", e);
  }
  return status;
}

// Sends the matches as pending responses, then has FinishFind settle the final status. A null list
// means no matches and counts as sent.
TDimseStatus HandleFindHP(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query) {
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!MayRead(session)) {
      GlobalLog().Info("[DicomControl] HandleFindHP - Missing user right.");
      return status;
    }
    TDicomDBHangProtFind finder(context.DB);
    ForceCharacterSet(query, session);
    std::unique_ptr<TDatasetList> matches = finder.FindDicom(query);
    const bool sent = !matches || sender.SendFindPending(*matches);
    status = FinishFind(context.AccessLog, sender, *session, sent, "HandleFindHP", "hangprotfind");
  } catch (const std::exception& e) {
    status = QueryFailed(e, TQueryRequestKind::Find, "an hp find request");
  }
  return status;
}

// Sends the matching protocols to a third node, which must be registered with an address and a
// port and be active. All of this is settled before the search, so an unusable destination costs
// no query.
TDimseStatus HandleMoveHP(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query) {
  // Comes before every early return, so that a refusal does not carry sub-operation counts left
  // from an earlier retrieve on the same association.
  TRetrieveLoop::ResetCounters(sender);
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!MayRead(session)) {
      GlobalLog().Info("[DicomControl] HandleMoveHP - Missing user right.");
      return status;
    }
    const std::string destinationAE(Trim(sender.Message().MoveDestination()));
    // An empty title is not looked up at all and ends in the same answer as an unknown one.
    std::unique_ptr<TRepDataset> destination =
        destinationAE.empty() ? nullptr : context.DB.GetUserByAETitle(destinationAE);
    if (!destination || RowText(*destination, "ipaddress").empty() ||
        RowText(*destination, "ipport").empty()) {
      return DSFailureMoveDestinationUnknown;
    }
    // Only nodes the administrators have activated receive data.
    if (RowText(*destination, "status") != "1") {
      GlobalLog().InfoFmt("[DicomControl] HandleMoveHP - Move destination %s is not active.",
                          destinationAE.c_str());
      return DSFailureMoveDestinationUnknown;
    }
    // Only the exact text "t" turns TLS on; an empty column means a plain connection.
    const bool useTLS = RowText(*destination, "usetls") == "t";
    const std::string authType = RowText(*destination, "dicomauthtype");
    // An empty column means type 0. Text that is not a number makes std::stoi throw, which ends
    // the request through QueryFailed before anything is sent.
    std::uint8_t identityType = static_cast<std::uint8_t>(authType.empty() ? 0 : std::stoi(authType));
    if (identityType == uitUserNameAndPasscode && !useTLS) {
      // A passcode never crosses the network in the clear.
      identityType = uitUserName;
      GlobalLog().WarningFmt(
          "[DicomControl] HandleMoveHP - Move destination %s has no TLS: its user name is sent without "
          "passcode.",
          destinationAE.c_str());
    }

    TDicomDBHangProtFind finder(context.DB);
    std::unique_ptr<TBaseDataList> rows = finder.FindDB(query);
    // The source needs a list to refer to. An empty one gives a count of 0, and the first call of
    // Next ends the loop.
    if (!rows) rows = std::make_unique<TBaseDataList>();
    // Runs once for each sendable protocol, with a new client each time, so a failed connection
    // affects only its own sub-operation. The captures are references to this handler's locals,
    // which is sound because the loop finishes before they go out of scope.
    TProtocolSource source(*rows, "HandleMoveHP", [&](TFileDicomDataset& protocol, bool& /*cancelled*/) {
      ConvertToForcedCharacterSet(protocol, session);
      TDicomClient client;
      client.Host = RowText(*destination, "ipaddress");
      client.Port = RowText(*destination, "ipport");
      client.SetUseTLS(useTLS);
      // Uses the title under which the requester addressed this instance, so the destination sees
      // the same name.
      client.SetCallingAETitle(std::string(Trim(sender.CalledAETitle())));
      client.SetCalledAETitle(destinationAE);
      client.OwnUserInfo.IdentityType = identityType;
      if (identityType == uitUserName || identityType == uitUserNameAndPasscode) {
        client.OwnUserInfo.SetIdentityPrimaryField(RowText(*destination, "loginname"));
      }
      // After the downgrade above, this type can remain only when TLS is on.
      if (identityType == uitUserNameAndPasscode) {
        client.OwnUserInfo.SetIdentitySecondaryField(RowText(*destination, "passwd"));
      }
      bool completed = false;
      if (client.Connect(crkCStore, cfHangingProtocolStorage)) {
        const TDimseStatus stored = client.StoreDataset(protocol);
        context.AccessLog.AddAccess(session->UserID, session->IPAddress, "", "", "dicom", "handprotmode",
                                    atRead);
        // Any status other than DSSuccess counts as a failed sub-operation. The access entry is
        // written once connected, whatever the outcome of the store.
        completed = stored == DSSuccess;
      }
      return completed ? TSubOperationResult::Completed : TSubOperationResult::Failed;
    });
    TRetrieveLoop loop(sender, TRetrieveLoop::TKind::Move);
    // The cancel arrives on the requester's association while the callback talks to the
    // destination, so the loop has to look for it itself.
    loop.SetCheckCancel(true);
    status = loop.Run(source);
  } catch (const std::exception& e) {
    status = QueryFailed(e, TQueryRequestKind::Retrieve, "an hp move request");
  }
  return status;
}

// Differs from the move in needing no destination: the protocols go back over the association that
// asked for them.
TDimseStatus HandleGetHP(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query) {
  TRetrieveLoop::ResetCounters(sender);
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!MayRead(session)) {
      GlobalLog().Info("[DicomControl] HandleGetHP - Missing user right.");
      return status;
    }
    TDicomDBHangProtFind finder(context.DB);
    std::unique_ptr<TBaseDataList> rows = finder.FindDB(query);
    if (!rows) rows = std::make_unique<TBaseDataList>();
    TProtocolSource source(*rows, "HandleGetHP", [&](TFileDicomDataset& protocol, bool& cancelled) {
      ConvertToForcedCharacterSet(protocol, session);
      // Because the store runs on the requester's association, a cancel can show up during it; it
      // is handed through `cancelled` to the source, which stops the loop.
      const bool completed = sender.StoreSubOperation(protocol, cancelled, false) == kSubOperationCompleted;
      context.AccessLog.AddAccess(session->UserID, session->IPAddress, "", "", "dicom", "handprotget",
                                  atRead);
      return completed ? TSubOperationResult::Completed : TSubOperationResult::Failed;
    });
    TRetrieveLoop loop(sender, TRetrieveLoop::TKind::Get);
    status = loop.Run(source);
  } catch (const std::exception& e) {
    status = QueryFailed(e, TQueryRequestKind::Retrieve, "an hp get request");
  }
  return status;
}

/*
 * Runs the requesting side of DICOM messaging over an association. Connect builds the list of
 * proposed contexts and negotiates it; after that each operation looks up an accepted context,
 * sends one command with an optional data set, and blocks until the response is read. The N-
 * operations share BeginRequest, Exchange and ReadReplyDataset and pass a TExchange between them,
 * while Echo and SendCStore send and receive on their own. The outcome is left in lastStatus_ and
 * errorComment_, and stepStatus_ records the progress of connecting, echoing and storing.
 * Operations started without an open association throw EDicomClientException.
 */
#include "dicom/network/DicomClient.h"

#include "dicom/data/DicomConverter.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/data/TagUtils.h"
#include "host/HugeStream.h"
#include "platform/Stream.h"

namespace {

// Connect proposes this UID for crkCEcho and Echo looks its context up by the same UID, so the two
// must stay equal.
constexpr const char* kVerificationSOPClass = "1.2.840.10008.1.1";
// Storage classes proposed for a C-STORE association: the first entries of
// the registry, leaving room for the preferred context within 255 IDs.
constexpr std::size_t kMaxStorageProposals = 127;

// Applies no limit of its own: context IDs are the odd numbers from 1 to 255, so a list must leave
// the association at 128 contexts or fewer.
void ProposeAll(TRQPresantationContextList& contexts, const TSOPClassList& list) {
  for (std::size_t i = 0; i < list.GetCount(); ++i) contexts.Add(list.GetItem(i).UID, 1);
}

// The role item refers to its context by SOP class UID, so each class is added to both lists with
// the same UID. The two flags are the SCU role (off) and the SCP role (on).
void ProposeWithSCPRole(TRQPresantationContextList& contexts, TUserInfo& userInfo,
                        const TSOPClassList& list) {
  for (std::size_t i = 0; i < list.GetCount(); ++i) {
    contexts.Add(list.GetItem(i).UID, 1);
    userInfo.SubItems.AddRoleSelection(list.GetItem(i).UID, false, true);
  }
}

}  // namespace

/// The streams and context of one request and its response.
struct TDicomClient::TExchange {
  std::uint8_t contextID = 0;
  // Set by FindContext; Exchange encodes the request's data set with it and ReadReplyDataset
  // decodes the reply with it.
  TTransferSyntax transferSyntax = TUnkownTS;
  // Holds the outgoing command first and the received one afterwards, so it has to be cleared
  // between the two; the same goes for data.
  TMemoryStream command;
  THugeStream data;
  TDicomMessage response;
  // Kept after sending so that ResponseMatches can tie the response to this request.
  std::uint16_t messageID = 0;
};

TDicomClient::TDicomClient() = default;

// Releases an association that is still open. An exception leaving a destructor would end the
// program, so a failed release is swallowed.
TDicomClient::~TDicomClient() {
  if (Status() != csConnected) return;
  try {
    Release();
  } catch (const std::exception&) {
    // The connection is closed whatever the node answered.
  }
}

// Message IDs are 16 bits wide, so the counter wraps: 65534 is followed by 65535, and that by 1,
// not 0.
std::uint16_t TDicomClient::NextMessageID() {
  messageIDCounter_ = messageIDCounter_ >= 65535 ? 1 : messageIDCounter_ + 1;
  return static_cast<std::uint16_t>(messageIDCounter_);
}

// Throws instead of returning false, so that a call without an association can be told from a
// request that failed.
void TDicomClient::CheckConnected() const {
  if (Status() != csConnected) throw EDicomClientException("Not connected.");
}

// A request that fails before its response is read leaves DSSuccess here, so callers must go by
// the return value first and read the status only for details.
void TDicomClient::ResetStatus() {
  lastStatus_ = DSSuccess;
  errorComment_.clear();
}

// Echo and the N- operations call this only after ResponseMatches, which keeps the status of a
// response to another request from being recorded.
void TDicomClient::TakeStatus(const TDicomMessage& response) {
  lastStatus_ = response.Status();
  errorComment_ = response.ErrorComment();
}

// Gathers the proposals for the kind of request and the SOP class family, then negotiates. With
// propose false only the preferred context is offered. A combination without a case below adds
// nothing, but the association is still attempted.
bool TDicomClient::Connect(int kind, int family, std::unique_ptr<TRQPresantationContext> preferred,
                           bool propose) {
  stepStatus_ = dcssConnecting;
  // -1 means that no preferred context was given; it must not survive from an earlier connection.
  preferredContextID_ = -1;
  ProposedContexts.Clear();
  // Added right after the clearing, so it comes before the proposals of the switch. The list takes
  // ownership of the context.
  if (preferred) preferredContextID_ = ProposedContexts.AddContext(std::move(preferred));
  if (propose) {
    switch (kind) {
      case crkCStore:
        if (family == cfStorage) {
          const TSOPClassList& storage = StorageSOPClasses();
          // A registry of 200 classes gives 127 here; with the preferred context that makes 128,
          // all the odd IDs from 1 to 255. Retired classes are skipped after the cut, so they use
          // up places and fewer than 127 contexts may be offered.
          const std::size_t count = std::min(storage.GetCount(), kMaxStorageProposals);
          for (std::size_t i = 0; i < count; ++i) {
            if (!storage.GetItem(i).IsRetired) ProposedContexts.Add(storage.GetItem(i).UID, 1);
          }
        } else if (family == cfHangingProtocolStorage) {
          ProposeAll(ProposedContexts, HangingProtocolStorageSOPClasses());
        }
        break;
      case crkCEcho:
        ProposedContexts.Add(kVerificationSOPClass, 1);
        break;
      case crkNEventReport:
        // The node sends the report's response as the SCU of these classes,
        // so the request asks for the SCP role on this side.
        if (family == cfProcedureStep) {
          ProposeWithSCPRole(ProposedContexts, OwnUserInfo, ProcedureStepSOPClasses());
        } else if (family == cfStorageCommitment) {
          ProposeWithSCPRole(ProposedContexts, OwnUserInfo, StorageCommitmentSOPClasses());
        }
        break;
      case crkNGet:
      case crkNSet:
        if (family == cfProcedureStep) ProposeAll(ProposedContexts, ProcedureStepSOPClasses());
        break;
      case crkNAction:
        if (family == cfProcedureStep) {
          ProposeAll(ProposedContexts, ProcedureStepSOPClasses());
        } else if (family == cfStorageCommitment) {
          ProposeAll(ProposedContexts, StorageCommitmentSOPClasses());
        }
        break;
      case crkNCreate:
        if (family == cfProcedureStep) {
          ProposeAll(ProposedContexts, ProcedureStepSOPClasses());
        } else if (family == cfInstanceAvailability) {
          ProposeAll(ProposedContexts, InstanceAvailabilitySOPClasses());
        }
        break;
      default:
        break;
    }
  }
  // The contexts and role items must be complete by now, since they are what the association
  // request offers.
  const bool associated = Associate();
  stepStatus_ = associated ? dcssConnected : dcssFailedConnecting;
  return associated;
}

// A non-empty contextSOPClassUID lets a request for one SOP class travel on a context negotiated
// for another, as with meta SOP classes. The result is false when that context has no transfer
// syntax that can be used.
bool TDicomClient::FindContext(const std::string& sopClassUID, const std::string& contextSOPClassUID,
                               TExchange& exchange) {
  exchange.contextID = FindContextID(contextSOPClassUID.empty() ? sopClassUID : contextSOPClassUID);
  exchange.transferSyntax = GetContextTransferSyntax(exchange.contextID);
  return exchange.transferSyntax != TUnkownTS && exchange.transferSyntax != TPrivateUnableToHandleTS;
}

// Common start of the N- operations. On false nothing has been sent and the request is not filled
// in, though a message ID has been used up.
bool TDicomClient::BeginRequest(std::uint32_t command, const std::string& sopClassUID,
                                const std::string& contextSOPClassUID, TExchange& exchange,
                                TDicomMessage& request) {
  CheckConnected();
  ResetStatus();
  exchange.messageID = NextMessageID();
  if (!FindContext(sopClassUID, contextSOPClassUID, exchange)) return false;
  request.SetCommand(command);
  request.SetMessageID(exchange.messageID);
  return true;
}

// Sends the request and reads one response message into the same exchange. A null or empty data
// set is left out unless alwaysWithData is set; a null one is left out even then.
bool TDicomClient::Exchange(TDicomMessage& request, TDicomDataset* dataset, TExchange& exchange,
                            bool alwaysWithData) {
  const bool withData = dataset && (alwaysWithData || dataset->GetCount() > 0);
  // The flag in the command must agree with what is sent below: a node told to expect a data set
  // would wait for one that never comes. It has to be set before the command is serialized.
  request.SetNoDataSet(!withData);
  request.SaveToStream(exchange.command);
  exchange.command.SetPosition(0);
  if (withData) {
    dataset->SaveToStream(exchange.data, exchange.transferSyntax);
    exchange.data.SetPosition(0);
  }
  bool sent = SendPData(exchange.command, withData ? &exchange.data : nullptr, exchange.contextID);
  // The buffers are reused for the response, so the request's bytes must go first or they would
  // stand in front of the answer. This happens before the send result is checked, so they are
  // empty after a failed send too.
  exchange.command.Clear();
  exchange.data.Clear();
  if (!sent) return false;
  std::uint8_t contextID = 0;
  if (!ReceiveMessage(exchange.command, exchange.data, contextID)) return false;
  exchange.command.SetPosition(0);
  exchange.response.LoadFromStream(exchange.command);
  // Left at its start for ReadReplyDataset, as the data set may have arrived with the command.
  exchange.data.SetPosition(0);
  return true;
}

// Fills reply from the data set that belongs to the response already parsed by Exchange. When the
// response announces none, or the further message does not arrive, reply is left as it was.
void TDicomClient::ReadReplyDataset(TExchange& exchange, TDicomDataset& reply) {
  if (exchange.response.NoDataSet()) return;
  // A node may send the data set in the same P-DATA-TF PDU as the command;
  // it is then here already, and waiting for another message would only
  // run into the time-out.
  if (exchange.data.GetSize() == 0) {
    // Only raw bytes are dropped here; exchange.response was parsed before, so callers can still
    // match it and take its status afterwards.
    exchange.command.Clear();
    exchange.data.Clear();
    std::uint8_t contextID = 0;
    if (!ReceiveMessage(exchange.command, exchange.data, contextID)) return;
  }
  exchange.data.SetPosition(0);
  reply.LoadFromStream(exchange.data, exchange.transferSyntax);
}

// Both parts are needed: after a C-ECHO request with ID 7, a C-ECHO response to ID 6 is refused,
// and so is another kind of response to ID 7.
bool TDicomClient::ResponseMatches(const TDicomMessage& response, std::uint32_t command,
                                   std::uint16_t messageID) const {
  return response.Command() == command && response.MessageIDBeingRespondedTo() == messageID;
}

// Does not go through Exchange, whose single false covers both directions; here stepStatus_ tells
// a failed send from a failed receive.
bool TDicomClient::Echo() {
  CheckConnected();
  ResetStatus();
  TExchange exchange;
  exchange.messageID = NextMessageID();
  if (!FindContext(kVerificationSOPClass, {}, exchange)) return false;
  TDicomMessage request;
  request.SetCommand(dcCEchoRQ);
  request.SetMessageID(exchange.messageID);
  request.SetAffectedSOPClassUID(kVerificationSOPClass);
  request.SetNoDataSet(true);
  request.SaveToStream(exchange.command);
  exchange.command.SetPosition(0);
  if (!SendPData(exchange.command, nullptr, exchange.contextID)) {
    stepStatus_ = dcssFailedToSendDUL;
    return false;
  }
  exchange.command.Clear();
  std::uint8_t contextID = 0;
  if (!ReceiveMessage(exchange.command, exchange.data, contextID)) {
    stepStatus_ = dcssFailedToReceiveDUL;
    return false;
  }
  exchange.command.SetPosition(0);
  exchange.response.LoadFromStream(exchange.command);
  if (!ResponseMatches(exchange.response, dcCEchoRSP, exchange.messageID)) return false;
  TakeStatus(exchange.response);
  return lastStatus_ == DSSuccess;
}

// Expects data already encoded in the context's transfer syntax and positioned at its start. A
// broken transfer is reported as DSFailureOutOfResources, a status the node could also send, so
// stepStatus_ is what tells them apart.
TDimseStatus TDicomClient::SendCStore(std::uint8_t contextID, const std::string& sopClassUID,
                                      const std::string& sopInstanceUID, TStream& data) {
  TDicomMessage request;
  request.SetCommand(dcCStoreRQ);
  request.SetMessageID(NextMessageID());
  request.SetAffectedSOPClassUID(sopClassUID);
  request.SetAffectedSOPInstanceUID(sopInstanceUID);
  request.SetPriority(dpMedium);
  request.SetNoDataSet(false);
  TMemoryStream command;
  request.SaveToStream(command);
  command.SetPosition(0);
  if (!SendPData(command, &data, contextID)) {
    stepStatus_ = dcssFailedToSendDUL;
    return DSFailureOutOfResources;
  }
  command.Clear();
  // A separate stream, so that nothing received ends up in the caller's data.
  TMemoryStream responseData;
  std::uint8_t responseContext = 0;
  if (!ReceiveMessage(command, responseData, responseContext)) {
    stepStatus_ = dcssFailedToReceiveDUL;
    return DSFailureOutOfResources;
  }
  TDicomMessage response;
  command.SetPosition(0);
  response.LoadFromStream(command);
  TakeStatus(response);
  return lastStatus_;
}

// Brings the data set into the transfer syntax accepted for its SOP class and sends it. The
// converter works on the caller's object, not on a copy. Failures before sending return a status
// made up on this side, with the cause in stepStatus_.
TDimseStatus TDicomClient::StoreDataset(TFileDicomDataset& dataset) {
  CheckConnected();
  stepStatus_ = dcssStoring;
  lastStatus_ = DSSuccess;
  const std::string sopClassUID = GetSOPClassUID(dataset);
  const std::string sopInstanceUID = GetSOPInstanceUID(dataset);
  const std::uint8_t contextID = FindContextID(sopClassUID);
  const TTransferSyntax contextSyntax = GetContextTransferSyntax(contextID);
  if (contextSyntax == TUnkownTS || contextSyntax == TPrivateUnableToHandleTS) {
    stepStatus_ = dcssFailedUnknownTransferSyntax;
    return DSFailureOutOfResources;
  }
  // Compressed pixel data has to pass through a native form. JPEG to explicit little endian only
  // decodes, native to JPEG only encodes, JPEG to JPEG 2000 does both in this order. Between two
  // native syntaxes neither branch runs, and SaveDatasetToStream writes the data set in the new
  // syntax.
  if (dataset.TransferSyntax() != contextSyntax) {
    if (!IsNativeTransferSyntax(dataset.TransferSyntax())) {
      stepStatus_ = dcssDecoding;
      TDicomConverter converter;
      converter.Decode(dataset);
      if (!converter.Succeeded()) {
        stepStatus_ = dcssFailedDecoding;
        return DSFailureUnableToProcess;
      }
      stepStatus_ = dcssDecoded;
    }
    if (!IsNativeTransferSyntax(contextSyntax)) {
      stepStatus_ = dcssEncoding;
      TDicomConverter converter;
      converter.Encode(dataset, contextSyntax);
      if (!converter.Succeeded()) {
        stepStatus_ = dcssFailedEncoding;
        return DSFailureUnableToProcess;
      }
      stepStatus_ = dcssEndoded;
    }
  }
  THugeStream data;
  dataset.SaveDatasetToStream(data, contextSyntax);
  data.SetPosition(0);
  return SendCStore(contextID, sopClassUID, sopInstanceUID, data);
}

// The event is reported on an instance named by the affected UIDs, and the node's answer may carry
// a data set, which goes to reply.
TDimseStatus TDicomClient::SendNEventReport(const std::string& sopClassUID, const std::string& sopInstanceUID,
                                            std::uint16_t eventTypeID, TDicomDataset* dataset,
                                            TDicomDataset& reply, const std::string& contextSOPClassUID) {
  TExchange exchange;
  TDicomMessage request;
  if (!BeginRequest(dcNEventReportRQ, sopClassUID, contextSOPClassUID, exchange, request))
    return DSProcessingFailure;
  request.SetAffectedSOPClassUID(sopClassUID);
  request.SetAffectedSOPInstanceUID(sopInstanceUID);
  request.SetEventTypeID(eventTypeID);
  Exchange(request, dataset, exchange);
  ReadReplyDataset(exchange, reply);
  if (!ResponseMatches(exchange.response, dcNEventReportRSP, exchange.messageID)) return DSProcessingFailure;
  TakeStatus(exchange.response);
  return lastStatus_;
}

// Asks for the listed attributes of one instance; the request itself has no data set, as the tags
// travel in the command.
bool TDicomClient::SendNGet(const std::string& sopClassUID, const std::string& sopInstanceUID,
                            const std::vector<std::uint32_t>& attributes, TDicomDataset& reply,
                            const std::string& contextSOPClassUID) {
  TExchange exchange;
  TDicomMessage request;
  if (!BeginRequest(dcNGetRQ, sopClassUID, contextSOPClassUID, exchange, request)) return false;
  request.SetRequestedSOPClassUID(sopClassUID);
  request.SetRequestedSOPInstanceUID(sopInstanceUID);
  request.SetAttributeIdentifierCount(static_cast<int>(attributes.size()));
  for (std::size_t i = 0; i < attributes.size(); ++i)
    request.SetAttributeIdentifier(static_cast<int>(i), attributes[i]);
  Exchange(request, nullptr, exchange);
  // Read before the response is matched, so reply may have been filled even when the result is
  // false.
  ReadReplyDataset(exchange, reply);
  if (!ResponseMatches(exchange.response, dcNGetRSP, exchange.messageID)) return false;
  TakeStatus(exchange.response);
  return lastStatus_ == DSSuccess;
}

// A null reply means the caller does not want the attributes the node sends back.
bool TDicomClient::SendNSet(const std::string& sopClassUID, const std::string& sopInstanceUID,
                            TDicomDataset& modification, TDicomDataset* reply,
                            const std::string& contextSOPClassUID) {
  TExchange exchange;
  TDicomMessage request;
  if (!BeginRequest(dcNSetRQ, sopClassUID, contextSOPClassUID, exchange, request)) return false;
  request.SetRequestedSOPClassUID(sopClassUID);
  request.SetRequestedSOPInstanceUID(sopInstanceUID);
  // The modification list goes out even when empty: an N-SET without a
  // data set is malformed.
  Exchange(request, &modification, exchange, /*alwaysWithData=*/true);
  if (reply) ReadReplyDataset(exchange, *reply);
  if (!ResponseMatches(exchange.response, dcNSetRSP, exchange.messageID)) return false;
  TakeStatus(exchange.response);
  return lastStatus_ == DSSuccess;
}

bool TDicomClient::SendNAction(const std::string& sopClassUID, const std::string& sopInstanceUID,
                               std::uint16_t actionTypeID, TDicomDataset* dataset, TDicomDataset* reply,
                               const std::string& contextSOPClassUID) {
  TExchange exchange;
  TDicomMessage request;
  if (!BeginRequest(dcNActionRQ, sopClassUID, contextSOPClassUID, exchange, request)) return false;
  request.SetRequestedSOPClassUID(sopClassUID);
  request.SetRequestedSOPInstanceUID(sopInstanceUID);
  request.SetActionTypeID(actionTypeID);
  Exchange(request, dataset, exchange);
  // Matched before the data set is read, so a response to another request leaves reply untouched.
  if (!ResponseMatches(exchange.response, dcNActionRSP, exchange.messageID)) return false;
  if (reply) ReadReplyDataset(exchange, *reply);
  TakeStatus(exchange.response);
  return lastStatus_ == DSSuccess;
}

// sopInstanceUID works in both directions: it proposes a UID, or leaves the choice to the node
// when empty, and receives the one the node answers with. The result is true for DSSuccess only,
// so after a warning it is false although the UID may have been updated.
bool TDicomClient::SendNCreate(const std::string& sopClassUID, std::string& sopInstanceUID,
                               TDicomDataset* dataset, TDicomDataset* reply,
                               const std::string& contextSOPClassUID) {
  TExchange exchange;
  TDicomMessage request;
  if (!BeginRequest(dcNCreateRQ, sopClassUID, contextSOPClassUID, exchange, request)) return false;
  // Affected UIDs are used because the instance is only being created; N-GET, N-SET, N-ACTION and
  // N-DELETE address an existing one through the requested UIDs.
  request.SetAffectedSOPClassUID(sopClassUID);
  if (!sopInstanceUID.empty()) request.SetAffectedSOPInstanceUID(sopInstanceUID);
  Exchange(request, dataset, exchange);
  if (!ResponseMatches(exchange.response, dcNCreateRSP, exchange.messageID)) return false;
  if (reply) ReadReplyDataset(exchange, *reply);
  TakeStatus(exchange.response);
  // A warning is a success with a remark: the instance exists under the
  // UID the node assigned, and later requests must address it.
  if ((lastStatus_ == DSSuccess || IsDimseWarning(lastStatus_)) &&
      !exchange.response.AffectedSOPInstanceUID().empty())
    sopInstanceUID = exchange.response.AffectedSOPInstanceUID();
  return lastStatus_ == DSSuccess;
}

// Neither request nor response is expected to carry a data set, so no reply is read and the
// command's status alone decides the result.
bool TDicomClient::SendNDelete(const std::string& sopClassUID, const std::string& sopInstanceUID,
                               const std::string& contextSOPClassUID) {
  TExchange exchange;
  TDicomMessage request;
  if (!BeginRequest(dcNDeleteRQ, sopClassUID, contextSOPClassUID, exchange, request)) return false;
  request.SetRequestedSOPClassUID(sopClassUID);
  request.SetRequestedSOPInstanceUID(sopInstanceUID);
  Exchange(request, nullptr, exchange);
  if (!ResponseMatches(exchange.response, dcNDeleteRSP, exchange.messageID)) return false;
  TakeStatus(exchange.response);
  return lastStatus_ == DSSuccess;
}

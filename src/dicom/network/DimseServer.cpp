/*
 * Answers DIMSE requests on accepted associations. HandlePData gathers a command set, and then its
 * data set if it has one, from successive P-DATA PDUs; Dispatch passes the complete request to the
 * matching Handle method and sends the final response with the status that method returns. While
 * it runs, a handler can send pending responses, poll for a cancel and run C-STORE sub-operations
 * over the same association. The request in message_, its presentation context and its transfer
 * syntax are shared state that the response methods read, so they must stay unchanged until the
 * final response is out; ResetCollecting then prepares for the next command.
 */
#include "dicom/network/DimseServer.h"

#include <exception>

#include "dicom/data/DicomConverter.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"

namespace {

// A string_view carries its own length, so the log calls print it with %.*s and pass size and data
// as a pair.
constexpr std::string_view kLogTag = "[DicomServer] ";
constexpr const char* kVerificationSOPClass = "1.2.840.10008.1.1";

// Reason indices of kDULReasons.
constexpr int kAbortUnexpectedParameter = 4;
// Used when the context ID has a valid form but was not accepted for this association; the
// malformed or inconsistent PDUs in HandlePData abort with the index above.
constexpr int kAbortInvalidParameter = 5;

// The sub-operation counters are kept in 32 bits but travel in 16-bit elements, so just the low 16
// bits go out: 65,535 stays as it is and 65,536 becomes 0.
std::uint16_t Counter(std::int32_t value) { return static_cast<std::uint16_t>(value); }

}  // namespace

// ---------------------------------------------------------------------------
// TDimseThrd

TDimseThrd::TDimseThrd() = default;

// Members of a subclass are already destroyed when this body runs. A subclass whose handlers use
// members of its own therefore has to end and join the thread in its own destructor.
TDimseThrd::~TDimseThrd() {
  // Join before the streams and the message go.
  Terminate();
  WaitFor();
}

// Puts the collecting state back to "waiting for a command" for a new association. The value -1
// means that no context is fixed yet; it cannot clash with a real ID, which fits in one unsigned
// byte.
void TDimseThrd::InitConnection() {
  TDULThrd::InitConnection();
  expectCommand_ = true;
  expectDataSet_ = false;
  contextID_ = -1;
  abstractSyntax_.clear();
  transferSyntax_ = TUnkownTS;
}

// The cleanup stands twice so that it also runs when the base class throws, and the exception
// still reaches the caller. A stream added to this class that lives as long as the association
// must be cleared in both places.
void TDimseThrd::DoneConnection() {
  // The data streams drop their temporary files here, whatever ended the
  // association.
  try {
    TDULThrd::DoneConnection();
  } catch (...) {
    command_.Clear();
    data_.Clear();
    responseData_.Clear();
    receivedData_.Clear();
    message_.Clear();
    throw;
  }
  command_.Clear();
  data_.Clear();
  responseData_.Clear();
  receivedData_.Clear();
  message_.Clear();
}

// Makes the next PDU start a new command on whichever accepted context it names. command_ needs no
// clearing here because HandlePData empties it right after parsing; message_ and the syntaxes keep
// their old values until the next request replaces them.
void TDimseThrd::ResetCollecting() {
  contextID_ = -1;
  expectCommand_ = true;
  expectDataSet_ = false;
  data_.Clear();
}

// Takes one P-DATA PDU and moves the collecting state on. A command or data set may span several
// PDUs, so the state lives in members between calls. False means an abort was sent; true means the
// association goes on, whether or not a request was completed. An exception from Dispatch passes
// through after the state is reset.
bool TDimseThrd::HandlePData(TMemoryStream& pdu) {
  if (expectCommand_) {
    // The reader reports the PDU's context through this variable. It starts at 0 for a new
    // command, so if no ID is filled in, the even-number test below rejects it.
    std::uint8_t reported = contextID_ < 0 ? 0 : static_cast<std::uint8_t>(contextID_);
    bool complete = false;
    try {
      // Given only the command stream, the reader stops after the last
      // command fragment and refuses a data fragment.
      complete = Codec().ReadPData(pdu, &command_, nullptr, reported);
    } catch (const EDULException& e) {
      GlobalLog().DebugFmt("%.*sBroken P-DATA-TF from %s. Message: %s", static_cast<int>(kLogTag.size()),
                           kLogTag.data(), RemoteIPAddress().c_str(), e.what());
      SendAbort(kAbortUnexpectedParameter);
      return false;
    }
    // The first PDU of a command fixes the context for the whole message; later PDUs must name the
    // same one. For example, a command begun on context 3 and continued on context 5 ends in an
    // abort.
    if (contextID_ < 0) {
      contextID_ = reported;
      // Presentation context IDs are odd numbers from 1 to 255 in DICOM, so an even one cannot
      // have been negotiated.
      if (reported % 2 == 0) {
        SendAbort(kAbortUnexpectedParameter);
        return false;
      }
      if (!IsContextAccepted(reported)) {
        SendAbort(kAbortInvalidParameter);
        return false;
      }
      abstractSyntax_ = GetAbstractSyntax(reported);
    } else if (reported != contextID_) {
      SendAbort(kAbortUnexpectedParameter);
      return false;
    }
    // An incomplete command leaves expectCommand_ set and expectDataSet_ clear, so the block for
    // the data set below is skipped and the next PDU continues the command.
    if (complete) {
      expectCommand_ = false;
      command_.SetPosition(0);
      // A new request starts from the defaults; nothing of the previous
      // one may show through elements this one lacks.
      message_.Clear();
      message_.LoadFromStream(command_);
      command_.Clear();
      requestMessageID_ = message_.MessageID();
      // A request without a data set is complete at this point and is answered at once. The state
      // is reset on both the normal and the throwing path; otherwise the next command would be
      // measured against the old context ID.
      if (message_.NoDataSet()) {
        // Whatever else the PDU holds is not read.
        try {
          Dispatch();
        } catch (...) {
          ResetCollecting();
          throw;
        }
        ResetCollecting();
        return true;
      }
      expectDataSet_ = true;
      // Set before DataSetStarting so that the syntax of the coming data is already known there.
      // Dispatch sets it again, because requests without a data set never pass this line.
      transferSyntax_ = GetContextTransferSyntax(contextID_);
      DataSetStarting();
    }
  }
  // Deliberately not an else branch: one PDU may hold the end of the command and the beginning of
  // the data set. If the command used up the PDU, the position equals the size and the data set
  // starts with the next PDU.
  if (expectDataSet_ && pdu.GetPosition() < pdu.GetSize()) {
    std::uint8_t reported = static_cast<std::uint8_t>(contextID_);
    bool complete = false;
    try {
      complete = Codec().ReadPData(pdu, nullptr, &data_, reported);
    } catch (const EDULException& e) {
      GlobalLog().DebugFmt("%.*sBroken P-DATA-TF from %s. Message: %s", static_cast<int>(kLogTag.size()),
                           kLogTag.data(), RemoteIPAddress().c_str(), e.what());
      SendAbort(kAbortUnexpectedParameter);
      return false;
    }
    if (reported != contextID_) {
      SendAbort(kAbortUnexpectedParameter);
      return false;
    }
    // Called for each PDU that brings data, after the context check, so a PDU on another context
    // is not announced. The last call has complete set and comes before Dispatch.
    DataSetArriving(data_, complete);
    if (complete) {
      expectDataSet_ = false;
      data_.SetPosition(0);
      try {
        Dispatch();
      } catch (...) {
        ResetCollecting();
        throw;
      }
      ResetCollecting();
    }
  }
  return true;
}

// Runs one handler and sends its final response before returning, so requests are answered one
// after the other in order of arrival. The stream is rewound so that a handler reads the data set
// from its start. The N- handlers, except for N-DELETE, may fill reply, which lives until the
// response has been sent.
void TDimseThrd::Dispatch() {
  transferSyntax_ = GetContextTransferSyntax(contextID_);
  data_.SetPosition(0);
  std::unique_ptr<TDicomDataset> reply;
  switch (message_.Command()) {
    case dcCStoreRQ:
      SendCStoreResponse(HandleCStore());
      break;
    case dcCGetRQ:
      SendCGetResponse(HandleCGet());
      break;
    case dcCFindRQ:
      SendCFindResponse(HandleCFind());
      break;
    case dcCMoveRQ:
      SendCMoveResponse(HandleCMove());
      break;
    case dcCEchoRQ:
      SendCEchoResponse(HandleCEcho());
      break;
    case dcNEventReportRQ: {
      TDimseStatus status = HandleNEventReport(reply);
      SendNEventReportResponse(status, reply.get());
      break;
    }
    case dcNGetRQ: {
      TDimseStatus status = HandleNGet(reply);
      SendNGetResponse(status, reply.get());
      break;
    }
    case dcNSetRQ: {
      TDimseStatus status = HandleNSet(reply);
      SendNSetResponse(status, reply.get());
      break;
    }
    case dcNActionRQ: {
      TDimseStatus status = HandleNAction(reply);
      SendNActionResponse(status, reply.get());
      break;
    }
    case dcNCreateRQ: {
      TDimseStatus status = HandleNCreate(reply);
      SendNCreateResponse(status, reply.get());
      break;
    }
    case dcNDeleteRQ:
      SendNDeleteResponse(HandleNDelete());
      break;
    default:
      // Responses, and a C-CANCEL-RQ with no retrieve running: no answer.
      break;
  }
}

// These defaults report success without looking at the request. A C-FIND thus ends with no
// matches, a C-STORE data set is dropped by ResetCollecting, and the N- services answer without a
// data set because reply stays null.
TDimseStatus TDimseThrd::HandleCEcho() { return DSSuccess; }
TDimseStatus TDimseThrd::HandleCStore() { return DSSuccess; }
TDimseStatus TDimseThrd::HandleCFind() { return DSSuccess; }
TDimseStatus TDimseThrd::HandleCGet() { return DSSuccess; }
TDimseStatus TDimseThrd::HandleCMove() { return DSSuccess; }
TDimseStatus TDimseThrd::HandleNEventReport(std::unique_ptr<TDicomDataset>& /*reply*/) { return DSSuccess; }
TDimseStatus TDimseThrd::HandleNGet(std::unique_ptr<TDicomDataset>& /*reply*/) { return DSSuccess; }
TDimseStatus TDimseThrd::HandleNSet(std::unique_ptr<TDicomDataset>& /*reply*/) { return DSSuccess; }
TDimseStatus TDimseThrd::HandleNAction(std::unique_ptr<TDicomDataset>& /*reply*/) { return DSSuccess; }
TDimseStatus TDimseThrd::HandleNCreate(std::unique_ptr<TDicomDataset>& /*reply*/) { return DSSuccess; }
TDimseStatus TDimseThrd::HandleNDelete() { return DSSuccess; }

// ---------------------------------------------------------------------------
// Responses

TDicomMessage TDimseThrd::NewResponse(TDimseStatus status) const {
  TDicomMessage response;
  response.SetCommand(message_.Command() + 1);
  response.SetMessageIDBeingRespondedTo(requestMessageID_);
  response.SetStatus(status);
  return response;
}

// Writes the command, and the data set if there is one, on the context of the current request. The
// no-data-set mark must be set before the command is saved because it is part of the command. The
// data set is encoded in transferSyntax_, the syntax negotiated for that context.
bool TDimseThrd::SendResponse(TDicomMessage& response, TDicomDataset* data) {
  responseCommand_.Clear();
  responseData_.Clear();
  response.SetNoDataSet(data == nullptr);
  response.SaveToStream(responseCommand_);
  if (data) data->SaveToStream(responseData_, transferSyntax_);
  bool sent =
      SendMessage(responseCommand_, data ? &responseData_ : nullptr, static_cast<std::uint8_t>(contextID_));
  responseData_.Clear();
  return sent;
}

// Names the Verification class from the constant instead of echoing the UID in the request.
void TDimseThrd::SendCEchoResponse(TDimseStatus status) {
  TDicomMessage response = NewResponse(status);
  response.SetAffectedSOPClassUID(kVerificationSOPClass);
  SendResponse(response, nullptr);
}

void TDimseThrd::SendCStoreResponse(TDimseStatus status) {
  TDicomMessage response = NewResponse(status);
  response.SetAffectedSOPClassUID(message_.AffectedSOPClassUID());
  response.SetAffectedSOPInstanceUID(message_.AffectedSOPInstanceUID());
  SendResponse(response, nullptr);
}

// The final response ends the series of matches for the requester, so nothing may follow it. If
// the queued matches cannot be sent, the final response is not attempted either.
void TDimseThrd::SendCFindResponse(TDimseStatus status) {
  // Pending responses a handler left queued go before the final one.
  if (!FlushFindPending()) return;
  TDicomMessage response = NewResponse(status);
  response.SetAffectedSOPClassUID(message_.AffectedSOPClassUID());
  SendResponse(response, nullptr);
}

// Shared by the pending and the final responses of C-GET and C-MOVE. The counters are only read
// here, so a handler has to update them before it sends a pending response or returns.
TDicomMessage TDimseThrd::RetrieveResponse(std::uint32_t command, TDimseStatus status) const {
  TDicomMessage response;
  response.SetCommand(command);
  response.SetMessageIDBeingRespondedTo(requestMessageID_);
  response.SetStatus(status);
  response.SetAffectedSOPClassUID(message_.AffectedSOPClassUID());
  response.SetNumberOfRemainingSubOperations(Counter(remaining_));
  response.SetNumberOfCompletedSubOperations(Counter(completed_));
  response.SetNumberOfFailedSubOperations(Counter(failed_));
  response.SetNumberOfWarningSubOperations(Counter(warning_));
  return response;
}

void TDimseThrd::SendCGetResponse(TDimseStatus status) {
  TDicomMessage response = RetrieveResponse(dcCGetRSP, status);
  SendResponse(response, nullptr);
}

void TDimseThrd::SendCMoveResponse(TDimseStatus status) {
  TDicomMessage response = RetrieveResponse(dcCMoveRSP, status);
  SendResponse(response, nullptr);
}

// The SOP class and instance are echoed whatever the status; the event type and the reply data set
// go out only with DSSuccess.
void TDimseThrd::SendNEventReportResponse(TDimseStatus status, TDicomDataset* reply) {
  TDicomMessage response = NewResponse(status);
  response.SetAffectedSOPClassUID(message_.AffectedSOPClassUID());
  response.SetAffectedSOPInstanceUID(message_.AffectedSOPInstanceUID());
  if (status == DSSuccess) response.SetEventTypeID(message_.EventTypeID());
  SendResponse(response, status == DSSuccess ? reply : nullptr);
}

// An N-GET request names its object in the Requested UIDs, while the response carries the same
// values in the Affected ones. The reply is passed on whatever the status, so a handler that
// returns a failure should leave it null unless it wants it sent.
void TDimseThrd::SendNGetResponse(TDimseStatus status, TDicomDataset* reply) {
  TDicomMessage response = NewResponse(status);
  response.SetAffectedSOPClassUID(message_.RequestedSOPClassUID());
  response.SetAffectedSOPInstanceUID(message_.RequestedSOPInstanceUID());
  SendResponse(response, reply);
}

void TDimseThrd::SendNSetResponse(TDimseStatus status, TDicomDataset* reply) {
  TDicomMessage response = NewResponse(status);
  response.SetAffectedSOPClassUID(message_.RequestedSOPClassUID());
  response.SetAffectedSOPInstanceUID(message_.RequestedSOPInstanceUID());
  SendResponse(response, reply);
}

void TDimseThrd::SendNActionResponse(TDimseStatus status, TDicomDataset* reply) {
  TDicomMessage response = NewResponse(status);
  response.SetAffectedSOPClassUID(message_.RequestedSOPClassUID());
  response.SetAffectedSOPInstanceUID(message_.RequestedSOPInstanceUID());
  if (status == DSSuccess) response.SetActionTypeID(message_.ActionTypeID());
  SendResponse(response, status == DSSuccess ? reply : nullptr);
}

// N-CREATE requests already use the Affected UIDs, so these are copied directly. The instance UID
// is left out unless the object was created.
void TDimseThrd::SendNCreateResponse(TDimseStatus status, TDicomDataset* reply) {
  TDicomMessage response = NewResponse(status);
  response.SetAffectedSOPClassUID(message_.AffectedSOPClassUID());
  if (status == DSSuccess) response.SetAffectedSOPInstanceUID(message_.AffectedSOPInstanceUID());
  SendResponse(response, status == DSSuccess ? reply : nullptr);
}

void TDimseThrd::SendNDeleteResponse(TDimseStatus status) {
  TDicomMessage response = NewResponse(status);
  response.SetAffectedSOPClassUID(message_.RequestedSOPClassUID());
  if (status == DSSuccess) response.SetAffectedSOPInstanceUID(message_.RequestedSOPInstanceUID());
  SendResponse(response, nullptr);
}

// ---------------------------------------------------------------------------
// Operations for handlers

void TDimseThrd::EncodeFindPendingCommand(TMemoryStream& command) const {
  TDicomMessage response;
  response.SetCommand(dcCFindRSP);
  response.SetAffectedSOPClassUID(message_.AffectedSOPClassUID());
  response.SetMessageIDBeingRespondedTo(requestMessageID_);
  response.SetStatus(DSPending);
  response.SetNoDataSet(false);
  command.Clear();
  response.SaveToStream(command);
}

// Sends a whole list of matches in one write. An empty list counts as success even without a
// connection, as there is nothing to send.
bool TDimseThrd::SendFindPending(TDatasetList& datasets) {
  if (datasets.GetCount() == 0) return true;
  if (Status() != csConnected) return false;
  // One command set for every response, one buffer and one write for all.
  EncodeFindPendingCommand(responseCommand_);
  pendingOutput_.Clear();
  const auto contextID = static_cast<std::uint8_t>(contextID_);
  for (int i = 0; i < datasets.GetCount(); ++i) {
    responseData_.Clear();
    datasets.GetItem(i).SaveToStream(responseData_, transferSyntax_);
    AppendMessagePDUs(responseCommand_, &responseData_, pendingOutput_, contextID);
  }
  responseData_.Clear();
  bool sent = SendBuffer(pendingOutput_);
  pendingOutput_.Clear();
  return sent;
}

// Adds one match to the output and sends the batch once it reaches kFindBatchBytes or when flush
// is set. True means queued or sent; false means the connection is gone or the write failed. A
// cancel is looked for only after a batch went out, so a handler may queue more matches before it
// learns of one. The cancelled flag is set but never cleared here, so the caller has to start it
// as false.
bool TDimseThrd::QueueFindPending(TDicomDataset& dataset, bool flush, bool& cancelled) {
  if (Status() != csConnected) return false;
  // Every pending response of a request has the same command set.
  if (pendingOutput_.GetSize() == 0) EncodeFindPendingCommand(findCommand_);
  responseData_.Clear();
  dataset.SaveToStream(responseData_, transferSyntax_);
  AppendMessagePDUs(findCommand_, &responseData_, pendingOutput_, static_cast<std::uint8_t>(contextID_));
  responseData_.Clear();
  if (!flush && pendingOutput_.GetSize() < kFindBatchBytes) return true;
  if (!FlushFindPending()) return false;
  if (CheckCancel()) cancelled = true;
  return true;
}

// The buffer is emptied even if the write failed, so a later flush does not repeat part of these
// bytes.
bool TDimseThrd::FlushFindPending() {
  if (pendingOutput_.GetSize() == 0) return true;
  const bool sent = SendBuffer(pendingOutput_);
  pendingOutput_.Clear();
  return sent;
}

bool TDimseThrd::SendGetPending() {
  TDicomMessage response = RetrieveResponse(dcCGetRSP, DSPending);
  return SendResponse(response, nullptr);
}

bool TDimseThrd::SendMovePending() {
  TDicomMessage response = RetrieveResponse(dcCMoveRSP, DSPending);
  return SendResponse(response, nullptr);
}

// Counts from 1 to 65,535 and then starts again at 1, skipping 0. The counter must be wider than
// 16 bits: 65,535 has to become 65,536 for this comparison to notice it.
std::uint16_t TDimseThrd::NextMessageID() {
  if (++subOperationMessageID_ > 0xFFFF) subOperationMessageID_ = 1;
  return static_cast<std::uint16_t>(subOperationMessageID_);
}

// The meta header of a file takes precedence; the element in the data set is used for datasets
// that are not files or whose header lacks the UID.
std::string TDimseThrd::GetDatasetSOPClassUID(TDicomDataset& dataset) {
  if (auto* file = dynamic_cast<TFileDicomDataset*>(&dataset); file && !file->SOPClassUID().empty())
    return file->SOPClassUID();
  return FirstValue(dataset, tags::SOPClassUID);
}

std::string TDimseThrd::GetDatasetSOPInstanceUID(TDicomDataset& dataset) {
  if (auto* file = dynamic_cast<TFileDicomDataset*>(&dataset); file && !file->SOPInstanceUID().empty())
    return file->SOPInstanceUID();
  return FirstValue(dataset, tags::SOPInstanceUID);
}

// Reads one message and keeps only its command; a data set that comes with it is discarded. It
// uses its own buffers, so the request in message_ and data_ and the outgoing response streams
// stay intact. False covers both a failed receive and a command that cannot be parsed.
bool TDimseThrd::ReceiveCommand(TDicomMessage& message) {
  receivedCommand_.Clear();
  receivedData_.Clear();
  std::uint8_t contextID = 0;
  bool received = ReceiveMessage(receivedCommand_, receivedData_, contextID);
  receivedData_.Clear();
  if (!received) return false;
  try {
    receivedCommand_.SetPosition(0);
    message.LoadFromStream(receivedCommand_);
  } catch (const std::exception& e) {
    GlobalLog().DebugFmt("%.*sUnreadable command from %s. Message: %s", static_cast<int>(kLogTag.size()),
                         kLogTag.data(), RemoteIPAddress().c_str(), e.what());
    return false;
  }
  return true;
}

// Asks for waiting data first, so that a handler can poll between steps without being held up when
// the peer has sent nothing. A waiting message is consumed even if it turns out not to be a
// cancel.
bool TDimseThrd::CheckCancel() {
  if (!DataWaiting()) return false;
  TDicomMessage message;
  return ReceiveCommand(message) && message.Command() == dcCCancelRQ;
}

// Sends one C-STORE request on this association and waits for its answer. Sending starts at
// dataStart: 0 for a freshly encoded data set, or the end of the meta header for a file. The
// caller may pass responseData_ as the data, so that stream must not be cleared in here.
int TDimseThrd::SendStoreRequest(const std::string& sopClassUID, const std::string& sopInstanceUID,
                                 std::uint8_t contextID, TStream& data, std::int64_t dataStart,
                                 bool& cancelled) {
  TDicomMessage request;
  request.SetCommand(dcCStoreRQ);
  request.SetMessageID(NextMessageID());
  request.SetAffectedSOPClassUID(sopClassUID);
  request.SetAffectedSOPInstanceUID(sopInstanceUID);
  request.SetNoDataSet(false);
  request.SetPriority(dpMedium);
  responseCommand_.Clear();
  request.SaveToStream(responseCommand_);
  if (!SendMessage(responseCommand_, &data, contextID, dataStart)) return kSubOperationFailed;

  int result = kSubOperationFailed;
  // Two reads, because a C-CANCEL can arrive ahead of the store response. With a cancel followed
  // by a success, the first pass sets cancelled and the second returns kSubOperationCompleted. A
  // failed receive uses up one of the two reads. A response status other than DSSuccess counts as
  // failed.
  for (int read = 0; read < 2; ++read) {
    TDicomMessage answer;
    if (!ReceiveCommand(answer)) continue;
    if (answer.Command() == dcCStoreRSP) {
      if (answer.Status() == DSSuccess) result = kSubOperationCompleted;
      break;
    }
    if (answer.Command() == dcCCancelRQ) cancelled = true;
  }
  return result;
}

// Sends a loaded dataset, converted if necessary to the syntax accepted for its SOP class.
// Exceptions are logged and turned into a failed result, so one bad instance does not end the
// whole retrieve.
int TDimseThrd::StoreSubOperation(TFileDicomDataset& dataset, bool& cancelled, bool leaveOutUnloaded) {
  int result = kSubOperationFailed;
  try {
    const std::string sopClassUID = GetDatasetSOPClassUID(dataset);
    const std::string sopInstanceUID = GetDatasetSOPInstanceUID(dataset);
    const std::uint8_t contextID = FindContextID(sopClassUID);
    const TTransferSyntax contextSyntax = GetContextTransferSyntax(contextID);
    if (contextSyntax == TUnkownTS) return result;
    // Checked before the conversion, so that a cancelled retrieve does not spend time on decoding
    // and encoding.
    cancelled = CheckCancel();
    if (cancelled) return result;

    // A dataset already in the context's syntax goes as it is: decoding and
    // encoding again would re-compress lossy images. Otherwise a failed
    // conversion must not send pixel data under a syntax they are not in.
    const TTransferSyntax ownSyntax = dataset.TransferSyntax();
    // Conversion goes through a native form in up to two steps. From one compressed syntax to
    // another, both run; from compressed to native, only Decode; between two native syntaxes
    // neither does, and SaveDatasetToStream writes the data set in the new syntax.
    if (ownSyntax != contextSyntax) {
      if (!IsNativeTransferSyntax(ownSyntax)) {
        TDicomConverter converter;
        converter.Decode(dataset);
        if (!converter.Succeeded()) {
          GlobalLog().WarningFmt(
              "%.*sC-STORE sub-operation of %s not sent: its data set cannot be decoded (%d).",
              static_cast<int>(kLogTag.size()), kLogTag.data(), sopInstanceUID.c_str(), converter.Status());
          return result;
        }
      }
      if (!IsNativeTransferSyntax(contextSyntax)) {
        TDicomConverter converter;
        converter.Encode(dataset, contextSyntax);
        if (!converter.Succeeded()) {
          GlobalLog().WarningFmt(
              "%.*sC-STORE sub-operation of %s not sent: its data set cannot be encoded (%d).",
              static_cast<int>(kLogTag.size()), kLogTag.data(), sopInstanceUID.c_str(), converter.Status());
          return result;
        }
      }
    }

    responseData_.Clear();
    dataset.SaveDatasetToStream(responseData_, contextSyntax, leaveOutUnloaded);
    result = SendStoreRequest(sopClassUID, sopInstanceUID, contextID, responseData_, 0, cancelled);
    responseData_.Clear();  // a large data set's temporary file goes at once
  } catch (const std::exception& e) {
    responseData_.Clear();
    GlobalLog().WarningFmt("%.*sC-STORE sub-operation failed. Message: %s", static_cast<int>(kLogTag.size()),
                           kLogTag.data(), e.what());
  }
  return result;
}

// Tries to send the file without loading it: if its own syntax is the one accepted for its class,
// the bytes after the meta header go out unchanged. In the remaining cases the file is loaded and
// handed to the overload above.
int TDimseThrd::StoreSubOperation(TStream& file, bool& cancelled) {
  try {
    TFileDicomDataset meta;
    file.SetPosition(0);
    // A meta header that names the class and instance tells all the
    // request needs; otherwise the data set is read for them.
    if (meta.ReadMetaHeader(file) && meta.TransferSyntax() != TUnkownTS && !meta.SOPClassUID().empty() &&
        !meta.SOPInstanceUID().empty()) {
      const std::string sopClassUID = meta.SOPClassUID();
      const std::uint8_t contextID = FindContextID(sopClassUID);
      const TTransferSyntax contextSyntax = GetContextTransferSyntax(contextID);
      // No context for its class: nothing is sent, and nothing need be read.
      if (contextSyntax == TUnkownTS) return kSubOperationFailed;
      if (contextSyntax == meta.TransferSyntax()) {
        cancelled = CheckCancel();
        if (cancelled) return kSubOperationFailed;
        // ReadMetaHeader has left the stream at the first byte of the data set, so the current
        // position is where sending starts. Nothing may move the stream between the two.
        return SendStoreRequest(sopClassUID, meta.SOPInstanceUID(), contextID, file, file.GetPosition(),
                                cancelled);
      }
    }
    TFileDicomDataset dataset;
    // Reading the meta header moved the position, and the loader needs the file from its
    // beginning.
    file.SetPosition(0);
    dataset.LoadFileFromStream(file);
    return StoreSubOperation(dataset, cancelled, false);
  } catch (const std::exception& e) {
    GlobalLog().WarningFmt("%.*sC-STORE sub-operation failed. Message: %s", static_cast<int>(kLogTag.size()),
                           kLogTag.data(), e.what());
  }
  return kSubOperationFailed;
}

// ---------------------------------------------------------------------------
// TDimseServer

TDimseServer::~TDimseServer() {
  if (GetActive()) Stop();
}

// The index is ignored, so connections get the same kind of thread. ConfigureThread runs before
// the thread is handed over, and the caller owns the result.
std::unique_ptr<TBlockSocketServerThrd> TDimseServer::GetServerThread(int /*index*/) {
  auto thread = std::make_unique<TDimseThrd>();
  ConfigureThread(*thread);
  return thread;
}

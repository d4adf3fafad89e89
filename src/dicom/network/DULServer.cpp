#include "dicom/network/DULServer.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "dicom/data/SOPClasses.h"
#include "dicom/network/DicomMessage.h"
#include "host/Log.h"
#include "net/SslAndTCPBlockSocket.h"
#include "platform/Text.h"

namespace {

constexpr std::string_view kLogTag = "[DicomServer] ";

constexpr int kDefaultReceiveTimeout = 60000;
// The header wait looks at the stop flag this often, so that stopping the
// server does not wait out a silent peer's time-out.
constexpr int kStopPollMs = 250;
constexpr std::uint32_t kPDataSlack = 255;

// Reason indices of kDULReasons.
constexpr int kAbortNotSpecified = 0;
constexpr int kAbortUnrecognizedPDU = 1;
constexpr int kAbortUnexpectedPDU = 2;
constexpr int kAbortInvalidParameter = 5;
constexpr int kRejectCallingAE = 8;
constexpr int kRejectCalledAE = 9;
constexpr int kRejectProviderNoReason = 10;
constexpr int kRejectProtocolVersion = 11;

constexpr std::uint8_t kRejectedPermanent = 1;
constexpr std::uint8_t kSourceUser = 1;
constexpr std::uint8_t kSourceProvider = 2;

std::string TrimBlanks(const std::string& text) {
  auto keep = [](char c) { return static_cast<unsigned char>(c) > 0x20; };
  auto first = std::find_if(text.begin(), text.end(), keep);
  auto last = std::find_if(text.rbegin(), text.rend(), keep).base();
  return first < last ? std::string(first, last) : std::string();
}

template <class... Args>
void LogDebug(const char* format, Args... args) {
  GlobalLog().DebugFmt(format, static_cast<int>(kLogTag.size()), kLogTag.data(), args...);
}

}  // namespace

// ---------------------------------------------------------------------------
// TDULServer

TDULServer::TDULServer() {
  SetThreadTimeout(kDefaultReceiveTimeout);
  const TTransferSyntaxList& registry = TransferSyntaxes();
  for (std::size_t i = 0; i < registry.GetCount(); ++i) {
    const TTransferSyntaxObject& syntax = registry.GetItem(i);
    if (!syntax.UID.empty() && (syntax.Capabilities & CapabilityBit(tcCanDecode)))
      acceptedTransferSyntaxes_.push_back(syntax.UID);
  }
}

TDULServer::~TDULServer() {
  // The connection threads call back into this object's events.
  if (GetActive()) Stop();
}

TDULConnectionStatus TDULServer::DoAssociate(TDULThrd& thread) {
  return onAssociate_ ? onAssociate_(thread) : csConnected;
}

bool TDULServer::DoRelease(TDULThrd& thread) { return onRelease_ ? onRelease_(thread) : false; }

void TDULServer::DoAssociationAccepted(TDULThrd& thread, const TRQPresantationContextList& request,
                                       TACPresantationContextList& answer) {
  if (onAccepted_) onAccepted_(thread, request, answer);
}

void TDULServer::DoConnect(TDULThrd& thread) {
  if (onConnect_) onConnect_(thread);
}

void TDULServer::DoDisconnect(TDULThrd& thread) {
  if (onDisconnect_) onDisconnect_(thread);
}

std::unique_ptr<TBlockSocketServerThrd> TDULServer::GetServerThread(int /*index*/) {
  auto thread = std::make_unique<TDULThrd>();
  ConfigureThread(*thread);
  return thread;
}

void TDULServer::ConfigureThread(TDULThrd& thread) {
  thread.SetMaxPDULength(maxPDULength_);
  thread.SetApplicationContextName(applicationContextName_);
  thread.SetAETitle(aeTitle_);
  thread.SetAETitle2(aeTitle2_);
  thread.SetSupportedAbstractSyntaxes(&supportedAbstractSyntaxes_);
  thread.SetCheckCalledAETitle(checkCalledAETitle_);
  thread.SetPreferredTransferSyntax(preferredTransferSyntax_);
  thread.SetAssociationRequestTimeout(associationRequestTimeout_);
  thread.AcceptedTransferSyntaxes() = acceptedTransferSyntaxes_;
  TDULThreadCallbacks callbacks;
  callbacks.associate = [this](TDULThrd& t) { return DoAssociate(t); };
  callbacks.release = [this](TDULThrd& t) { return DoRelease(t); };
  callbacks.accepted = [this](TDULThrd& t, const TRQPresantationContextList& rq,
                              TACPresantationContextList& ac) { DoAssociationAccepted(t, rq, ac); };
  callbacks.connect = [this](TDULThrd& t) { DoConnect(t); };
  callbacks.disconnect = [this](TDULThrd& t) { DoDisconnect(t); };
  thread.SetCallbacks(std::move(callbacks));
}

// ---------------------------------------------------------------------------
// TDULThrd

TDULThrd::TDULThrd() = default;

TDULThrd::~TDULThrd() {
  // Join while this class's part of the connection work is still whole.
  Terminate();
  WaitFor();
}

void TDULThrd::InitConnection() {
  status_ = csNotConnected;
  codec_.ResetMaxLength();
  codec_.SetReceiveMaxLength(static_cast<std::uint32_t>(kDefaultMaxPDULength));
  requestUserInfo_ = TUserInfo();
  answerUserInfo_ = TUserInfo();
  requestContexts_.Clear();
  answerContexts_.Clear();
  calledAETitle_.clear();
  callingAETitle_.clear();
  remoteIP_.clear();
  input_.Reset();
  abortDone_ = false;
  acceptedAt_ = std::chrono::steady_clock::now();
  if (callbacks_.connect) callbacks_.connect(*this);
}

void TDULThrd::DoneConnection() {
  status_ = csNotConnected;
  if (callbacks_.disconnect) callbacks_.disconnect(*this);
}

bool TDULThrd::HandlePData(TMemoryStream& /*pdu*/) { return true; }

TDULThrd::TPduResult TDULThrd::AwaitAssociateRequest() {
  TSslAndTCPBlockSocket* socket = Socket();
  if (!socket) return TPduResult::Closed;
  // The deadline counts from the accept and covers every byte of the
  // request: a peer that trickles it cannot put it off. The receive time-out
  // still ends a silence sooner.
  const auto deadline = acceptedAt_ + std::chrono::milliseconds(associationRequestTimeout_);
  auto lastBytes = acceptedAt_;
  for (;;) {
    if (GetStopFlag()) return TPduResult::Stopped;
    std::uint8_t header[6];
    if (input_.Peek(header, sizeof header) == sizeof header) {
      const std::uint64_t length = static_cast<std::uint64_t>(header[2]) << 24 |
                                   static_cast<std::uint64_t>(header[3]) << 16 |
                                   static_cast<std::uint64_t>(header[4]) << 8 | header[5];
      // Another PDU type or an absurd length is answered at once by the
      // reader; a PDU larger than the read-ahead is read on from there with
      // the receive time-out once it fills it.
      if (header[0] != ptAssociateRQ || length > 4 * static_cast<std::uint64_t>(maxPDULength_) ||
          input_.Buffered() >= sizeof header + length || input_.Full())
        return TPduResult::Ok;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastBytes >= std::chrono::milliseconds(GetTimeout())) return TPduResult::Timeout;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (left <= 0) return TPduResult::Timeout;
    if (input_.Fill(*socket, static_cast<int>(std::min<long long>(left, kStopPollMs))) > 0) {
      lastBytes = std::chrono::steady_clock::now();
      continue;
    }
    if (socket->IsAborted() || (socket->GetLastError() != 0 && socket->GetLastError() != kSocketTimeout))
      return TPduResult::Closed;
  }
}

TDULThrd::TPduResult TDULThrd::ReadPdu(std::uint8_t& type, TMemoryStream& body) {
  TSslAndTCPBlockSocket* socket = Socket();
  if (!socket) return TPduResult::Closed;
  const int timeout = GetTimeout();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    if (GetStopFlag()) return TPduResult::Stopped;
    if (input_.Buffered() > 0) break;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return TPduResult::Timeout;
    // The first bytes of the next PDU are read, not only waited for: on a
    // busy association they are usually there already, and the same read
    // brings the rest of the PDU and often the next ones.
    if (input_.Fill(*socket, static_cast<int>(std::min<long long>(left, kStopPollMs))) > 0) break;
    if (socket->IsAborted() || (socket->GetLastError() != 0 && socket->GetLastError() != kSocketTimeout))
      return TPduResult::Closed;
  }
  std::uint8_t header[6];
  if (!input_.Read(*socket, header, sizeof header, timeout))
    return socket->GetLastError() == kSocketTimeout ? TPduResult::Timeout : TPduResult::Closed;
  type = header[0];
  std::uint32_t length = static_cast<std::uint32_t>(header[2]) << 24 |
                         static_cast<std::uint32_t>(header[3]) << 16 |
                         static_cast<std::uint32_t>(header[4]) << 8 | header[5];
  if (status_ == csNotConnected && type != ptAssociateRQ) return TPduResult::Ok;  // the caller aborts
  // Bounds before anything is read: no PDU may make this side allocate
  // more than four times its own maximum, and a P-DATA-TF no more than the
  // maximum plus its headers.
  const auto maximum = static_cast<std::uint64_t>(maxPDULength_);
  if (length > 4 * maximum || (type == ptPDataTF && length > maximum + kPDataSlack))
    return TPduResult::TooLong;
  // The peer's address only names it in log lines and for the association
  // check: looked up once per connection, not per PDU.
  if (remoteIP_.empty()) remoteIP_ = socket->GetRemoteSinIP();
  // Appended rather than sized: the reused block is not zero-filled first.
  body.Clear();
  if (!input_.ReadInto(*socket, body, length, timeout))
    return socket->GetLastError() == kSocketTimeout ? TPduResult::Timeout : TPduResult::Closed;
  body.SetPosition(0);
  return TPduResult::Ok;
}

void TDULThrd::HandleConnection() {
  bool associated = false;
  // What the peer is owed when the loop ends with the association open: an
  // A-ABORT after a time-out, a stop or an error of ours; nothing once an
  // A-ABORT went either way or the connection is gone.
  bool abortOwed = false;
  try {
    bool first = true;
    for (;;) {
      std::uint8_t type = 0;
      TPduResult read = TPduResult::Ok;
      if (first) {
        first = false;
        read = AwaitAssociateRequest();
        if (read == TPduResult::Timeout) {
          // No association yet, so nothing is owed: the connection is closed.
          LogDebug("%.*sNo whole association request from %s in time; connection closed.",
                   Socket()->GetRemoteSinIP().c_str());
          break;
        }
        if (read == TPduResult::Stopped || read == TPduResult::Closed) break;
      }
      read = ReadPdu(type, pdu_);
      if (read == TPduResult::Timeout || read == TPduResult::Stopped) {
        if (read == TPduResult::Timeout)
          LogDebug("%.*sNo PDU from %s within the time-out.", remoteIP_.c_str());
        abortOwed = true;
        break;
      }
      if (read == TPduResult::Closed) break;
      if (status_ == csNotConnected && type != ptAssociateRQ) {
        SendAbort(kAbortUnexpectedPDU);
        break;
      }
      if (read == TPduResult::TooLong) {
        SendAbort(kAbortInvalidParameter);
        break;
      }
      if (type == ptAssociateRQ) {
        if (associated) {
          SendAbort(kAbortUnrecognizedPDU);
          break;
        }
        if (!Associate(pdu_)) break;
        associated = true;
      } else if (type == ptPDataTF) {
        if (!associated) break;
        if (!HandlePData(pdu_)) break;
      } else if (type == ptReleaseRQ) {
        if (associated) {
          FireRelease();
          associated = false;
          SendReleaseRP();
        }
        break;
      } else if (type == ptAbort) {
        abortDone_ = true;
        if (associated) TDULCommon::ReadReleaseBody(pdu_);  // the 4 bytes of source and reason
        break;
      } else {
        SendAbort(kAbortUnrecognizedPDU);
        break;
      }
      if (abortDone_) break;  // an A-ABORT went either way inside the DIMSE layer
    }
  } catch (const std::exception& e) {
    LogDebug("%.*sAssociation with %s ended by an error. Message: %s", remoteIP_.c_str(), e.what());
    abortOwed = associated;
  }
  if (associated) {
    // The association ends here without a release: the release event still
    // fires so that what the association check attached is given back.
    FireRelease();
    if (abortOwed && !abortDone_) SendAbort(kAbortNotSpecified);
  }
  status_ = csNotConnected;
}

void TDULThrd::FireRelease() {
  try {
    if (callbacks_.release) callbacks_.release(*this);
  } catch (const std::exception& e) {
    GlobalLog().ErrorFmt("%.*sRelease handling failed. Message: %s", static_cast<int>(kLogTag.size()),
                         kLogTag.data(), e.what());
  }
}

bool TDULThrd::Associate(TMemoryStream& body) {
  codec_.ReadAssociateRQ(body, requestContexts_, requestUserInfo_, calledAETitle_, callingAETitle_);

  if (checkCalledAETitle_ && !aeTitle_.empty() && calledAETitle_ != aeTitle_ && calledAETitle_ != aeTitle2_) {
    status_ = csConnectionFailedUnknownCalledAE;
    SendReject(kSourceUser, kRejectCalledAE);
    return false;
  }
  if ((codec_.GetProtocolVersion() & 1) == 0) {
    status_ = csConnectionFailedNoReason;
    SendReject(kSourceProvider, kRejectProtocolVersion);
    return false;
  }
  if (TrimBlanks(codec_.GetApplicationContextName()) != applicationContextName_) {
    status_ = csConnectionFailedAppContextNotSup;
    SendReject(kSourceProvider, kRejectProviderNoReason);
    return false;
  }
  // The request must propose at least one presentation context and carry
  // the user information item; without them there is nothing to negotiate,
  // so the request is refused before the association check sees it.
  if (requestContexts_.GetCount() == 0 || !codec_.GetUserInfoReceived()) {
    LogDebug("%.*sAssociation request from %s without %s refused.", remoteIP_.c_str(),
             requestContexts_.GetCount() == 0 ? "presentation contexts" : "user information");
    status_ = csConnectionFailedNoReason;
    SendReject(kSourceProvider, kRejectProviderNoReason);
    return false;
  }

  status_ = callbacks_.associate ? callbacks_.associate(*this) : csConnected;
  answerUserInfo_.SetMaxLength(static_cast<std::uint32_t>(codec_.GetMaxLength()));

  switch (status_) {
    case csConnected: {
      BuildAnswerContexts();
      // A requestor that proposed a role for a SOP class it may use gets the
      // roles confirmed; without the answer, C-GET requestors refuse the
      // C-STORE sub-operations this side sends.
      for (std::size_t i = 0; i < requestUserInfo_.SubItems.GetCount(); ++i) {
        const auto* role = dynamic_cast<const TRoleSubItem*>(&requestUserInfo_.SubItems.GetItem(i));
        if (role && FindContextID(TrimBlanks(role->SOPClassUID)) != 0)
          answerUserInfo_.SubItems.AddRoleSelection(role->SOPClassUID, role->SCURole, role->SCPRole);
      }
      if (callbacks_.accepted) callbacks_.accepted(*this, requestContexts_, answerContexts_);
      output_.Clear();
      codec_.WriteAssociateAC(calledAETitle_, callingAETitle_, answerContexts_, answerUserInfo_, output_);
      SendBuffer(output_);
      return true;
    }
    case csConnectionFailedNoReason:
      SendReject(kSourceProvider, kRejectProviderNoReason);
      return false;
    case csConnectionFailedUnknownCallingAE:
      SendReject(kSourceUser, kRejectCallingAE);
      return false;
    case csConnectionFailedUnknownCalledAE:
      SendReject(kSourceUser, kRejectCalledAE);
      return false;
    default:
      return false;
  }
}

void TDULThrd::BuildAnswerContexts() {
  answerContexts_.Clear();
  const TSOPClassList& storage = StorageSOPClasses();
  const TTransferSyntaxList& registry = TransferSyntaxes();
  for (std::size_t i = 0; i < requestContexts_.GetCount(); ++i) {
    const TRQPresantationContext& request = requestContexts_.GetItem(i);
    const bool supported = supportedAbstractSyntaxes_ &&
                           std::find(supportedAbstractSyntaxes_->begin(), supportedAbstractSyntaxes_->end(),
                                     request.AbstractSyntax) != supportedAbstractSyntaxes_->end();
    if (!supported) {
      answerContexts_.Add(
          std::make_unique<TACPresantationContext>(request.ID, pcrAbstractSyntaxNotSupported, ""));
      continue;
    }
    const std::string& preferred = registry.GetUID(
        storage.Contains(request.AbstractSyntax) ? preferredTransferSyntax_ : TExplicitVRLittleEndian);
    const auto& proposed = request.TransferSyntaxes;
    std::string chosen;
    if (!preferred.empty() && std::find(proposed.begin(), proposed.end(), preferred) != proposed.end() &&
        std::find(acceptedTransferSyntaxes_.begin(), acceptedTransferSyntaxes_.end(), preferred) !=
            acceptedTransferSyntaxes_.end()) {
      chosen = preferred;
    } else {
      for (const std::string& syntax : proposed) {
        if (std::find(acceptedTransferSyntaxes_.begin(), acceptedTransferSyntaxes_.end(), syntax) !=
            acceptedTransferSyntaxes_.end()) {
          chosen = syntax;
          break;
        }
      }
    }
    if (chosen.empty()) {
      // Usually a sender offering only compressed syntaxes, which this
      // server cannot decode: one line tells the site what to change.
      std::string list;
      for (const std::string& syntax : proposed) list += (list.empty() ? "" : ", ") + syntax;
      GlobalLog().InfoFmt(
          "%.*sPresentation context %d (%s) from %s refused: none of the proposed transfer syntaxes can be "
          "received (%s).",
          static_cast<int>(kLogTag.size()), kLogTag.data(), request.ID,
          platform::LogSafeText(request.AbstractSyntax).c_str(), remoteIP_.c_str(),
          platform::LogSafeText(list, platform::kLogTextLimit).c_str());
      answerContexts_.Add(
          std::make_unique<TACPresantationContext>(request.ID, pcrTransferSyntaxesNotSupported, ""));
    } else {
      answerContexts_.Add(std::make_unique<TACPresantationContext>(request.ID, pcrAcceptance, chosen));
    }
  }
}

void TDULThrd::SendReject(std::uint8_t source, int reasonIndex) {
  output_.Clear();
  TDULCommon::WriteAssociateRJ(kRejectedPermanent, source, reasonIndex, output_);
  SendBuffer(output_);
}

void TDULThrd::SendReleaseRP() {
  output_.Clear();
  TDULCommon::WriteReleaseRP(output_);
  SendBuffer(output_);
}

void TDULThrd::SendAbort(int reasonIndex) {
  TMemoryStream abort;
  TDULCommon::WriteAbort(kSourceProvider, reasonIndex, abort);
  SendBuffer(abort);
}

bool TDULThrd::SendBuffer(const TMemoryStream& buffer) {
  TSslAndTCPBlockSocket* socket = Socket();
  if (!socket) return false;
  auto bytes = buffer.Bytes();
  if (bytes.empty()) return true;
  int sent = socket->SendBuffer(bytes.data(), static_cast<int>(bytes.size()));
  return sent == static_cast<int>(bytes.size()) && socket->GetLastError() == 0;
}

void TDULThrd::AppendMessagePDUs(TStream& command, TStream* dataset, TMemoryStream& output,
                                 std::uint8_t contextID) {
  command.SetPosition(0);
  if (dataset) dataset->SetPosition(0);
  output.Seek(0, TSeekOrigin::End);
  for (bool done = false; !done;) {
    onePdu_.Clear();
    done = codec_.WriteNextPDU(&command, dataset, onePdu_, contextID);
    output.WriteBuffer(onePdu_.Bytes());
  }
}

bool TDULThrd::SendMessage(TStream& command, TStream* dataset, std::uint8_t contextID,
                           std::int64_t datasetStart) {
  if (status_ != csConnected) return false;
  command.SetPosition(0);
  if (dataset) dataset->SetPosition(datasetStart);
  output_.Clear();
  bool ok = true;
  // PDU by PDU into a buffer that goes out whenever it holds a piece's
  // worth: a large data set never has a second copy in memory.
  for (bool done = false; !done;) {
    onePdu_.Clear();
    done = codec_.WriteNextPDU(&command, dataset, onePdu_, contextID);
    output_.WriteBuffer(onePdu_.Bytes());
    if (output_.GetSize() >= kSendPieceSize) {
      ok = SendBuffer(output_);
      output_.Clear();
      if (!ok) break;
    }
  }
  if (ok && output_.GetSize() > 0) ok = SendBuffer(output_);
  output_.Clear();
  return ok;
}

bool TDULThrd::ReceiveMessage(TStream& command, TStream& dataset, std::uint8_t& contextID) {
  const std::int64_t commandStart = command.GetPosition();
  const std::int64_t datasetStart = dataset.GetPosition();
  auto finish = [&](bool result) {
    command.SetPosition(commandStart);
    dataset.SetPosition(datasetStart);
    return result;
  };
  if (status_ != csConnected) return finish(false);
  bool commandDone = false;
  bool expectData = false;
  TMemoryStream& body = receivePdu_;
  try {
    for (;;) {
      std::uint8_t type = 0;
      TPduResult read = ReadPdu(type, body);
      if (read == TPduResult::TooLong) {
        SendAbort(kAbortInvalidParameter);
        status_ = csNotConnected;  // nothing more may be sent on it
        abortDone_ = true;
        return finish(false);
      }
      if (read != TPduResult::Ok) return finish(false);
      if (type != ptPDataTF) {
        if (type == ptAbort) {
          status_ = csNotConnected;
          abortDone_ = true;
        }
        return finish(false);
      }
      if (!commandDone) {
        const std::int64_t before = command.GetSize();
        bool complete = codec_.ReadPData(body, &command, nullptr, contextID);
        if (!complete || command.GetSize() == before) continue;
        commandDone = true;
        TDicomMessage message;
        command.SetPosition(commandStart);
        message.LoadFromStream(command);
        expectData = !message.NoDataSet();
        if (!expectData) return finish(true);
        if (body.GetPosition() >= body.GetSize()) continue;
      }
      if (expectData && body.GetPosition() < body.GetSize()) {
        std::uint8_t dataID = 0;
        if (codec_.ReadPData(body, nullptr, &dataset, dataID)) return finish(true);
      }
    }
  } catch (const std::exception& e) {
    LogDebug("%.*sA message from %s could not be read. Message: %s", remoteIP_.c_str(), e.what());
    return finish(false);
  }
}

TTransferSyntax TDULThrd::GetContextTransferSyntax(int contextID) const {
  if (contextID < 0 || contextID > 255) return TUnkownTS;
  const TACPresantationContext* context = answerContexts_.FindByID(static_cast<std::uint8_t>(contextID));
  if (!context || context->Result != pcrAcceptance || context->TransferSyntax.empty()) return TUnkownTS;
  return TransferSyntaxes().GetTransferSyntax(TrimBlanks(context->TransferSyntax));
}

std::uint8_t TDULThrd::FindContextID(const std::string& sopClassUID) const {
  for (std::size_t i = 0; i < requestContexts_.GetCount(); ++i) {
    const TRQPresantationContext& request = requestContexts_.GetItem(i);
    if (request.AbstractSyntax == sopClassUID && IsContextAccepted(request.ID)) return request.ID;
  }
  return 0;
}

std::string TDULThrd::GetAbstractSyntax(int contextID) const {
  if (contextID < 0 || contextID > 255) return {};
  const TRQPresantationContext* request = requestContexts_.FindByID(static_cast<std::uint8_t>(contextID));
  return request ? request->AbstractSyntax : std::string();
}

bool TDULThrd::IsContextAccepted(int contextID) const {
  if (contextID < 0 || contextID > 255) return false;
  const TACPresantationContext* context = answerContexts_.FindByID(static_cast<std::uint8_t>(contextID));
  return context && !context->TransferSyntax.empty();
}

bool TDULThrd::DataWaiting() {
  TSslAndTCPBlockSocket* socket = Socket();
  return socket && input_.Buffered() + static_cast<std::size_t>(socket->WaitingData()) > 5;
}

/*
 * Runs the requesting side of a DICOM association over one socket. Associate connects, starts TLS
 * if asked, and negotiates; only its success sets the connected state that SendPData and
 * ReceiveMessage require, and Release or Disconnect ends it. An incoming PDU is read as a six-byte
 * header and then a body of the announced length. Sending and receiving share the buffer pdu_, so
 * each step overwrites the last one's content and calls on one object must not overlap.
 */
#include "dicom/network/DULClient.h"

#include "dicom/data/TransferSyntax.h"
#include "platform/Stream.h"
#include "platform/TlsClientSocket.h"

namespace {

constexpr int kHeaderSize = 6;
constexpr int kSocketBufferSize = 65536;

// Fills up to the 16 characters of an AE title field with blanks: "STORE" gets 11.
std::string PadTitle(const std::string& value) {
  std::string title = value;
  if (title.size() < 16) title.append(16 - title.size(), ' ');
  return title;
}

}  // namespace

TDULClient::TDULClient()
    : socket_(std::make_unique<TTlsClientSocket>()), pdu_(std::make_unique<TMemoryStream>()) {}

TDULClient::~TDULClient() = default;

void TDULClient::SetCalledAETitle(const std::string& value) { calledAETitle_ = PadTitle(value); }

void TDULClient::SetCallingAETitle(const std::string& value) { callingAETitle_ = PadTitle(value); }

void TDULClient::RaiseSocketError() { throw EDULException("Socket error: " + socket_->GetLastErrorDesc()); }

bool TDULClient::SendStream(TMemoryStream& stream) {
  const int size = static_cast<int>(stream.GetSize());
  return socket_->SendBuffer(stream.Bytes().data(), size) == size;
}

bool TDULClient::ReadHeader(std::uint8_t& type, std::uint32_t& length) {
  std::uint8_t header[kHeaderSize];
  if (socket_->RecvBufferEx(header, kHeaderSize, TimeOut) != kHeaderSize) return false;
  type = header[0];
  // Byte 1 is reserved; the length is big-endian, so 00 00 01 02 reads as 258.
  length = (std::uint32_t{header[2]} << 24) | (std::uint32_t{header[3]} << 16) |
           (std::uint32_t{header[4]} << 8) | header[5];
  return true;
}

bool TDULClient::ReadBody(std::uint32_t length, TMemoryStream& body) {
  body.SetSize(0);
  // Read as it arrives: a length announced by the node is never allocated
  // before its bytes are there.
  socket_->RecvStreamSize(body, TimeOut, length);
  body.SetPosition(0);
  return body.GetSize() == length;
}

bool TDULClient::Associate() {
  TMemoryStream request;
  WriteAssociateRQ(calledAETitle_, callingAETitle_, ProposedContexts, OwnUserInfo, request);

  socket_->Close();
  socket_->SetSendBufferSize(kSocketBufferSize);
  if (!socket_->Connect(Host, Port, TimeOut, BindAddress)) return false;
  socket_->SetSendBufferSize(kSocketBufferSize);
  socket_->SetRecvBufferSize(kSocketBufferSize);
  // Messages go out PDU by PDU; without this every small PDU after a large
  // one would wait for the node's delayed acknowledgement.
  socket_->SetNoDelay(true);
  // TLS has to stand before the request goes out, because the first PDU already belongs inside the
  // encrypted channel.
  if (useTLS_ && !socket_->StartTls(Host, TimeOut)) {
    socket_->Close();
    return false;
  }
  if (!SendStream(request)) {
    socket_->Close();
    return false;
  }
  std::uint8_t type = 0;
  std::uint32_t length = 0;
  if (!ReadHeader(type, length)) {
    socket_->Close();
    return false;
  }
  switch (type) {
    case ptAssociateAC: {
      if (!ReadBody(length, *pdu_)) {
        socket_->Close();
        return false;
      }
      // Answers of an earlier association must not mix with the new ones.
      AnsweredContexts.Clear();
      PeerUserInfo.Clear();
      // The send limit starts from what this side accepts and is lowered by
      // the node's own (non-zero) limit while the answer is read.
      SetMaxLength(OwnUserInfo.MaxLength != 0 ? static_cast<std::int32_t>(OwnUserInfo.MaxLength)
                                              : kDefaultMaxPDULength);
      std::string called, calling;
      ReadAssociateAC(*pdu_, AnsweredContexts, PeerUserInfo, called, calling);
      // This looks at the number of answers, not at their Result; FindContextID and
      // GetContextTransferSyntax check acceptance for each context.
      if (AnsweredContexts.GetCount() == 0) {
        socket_->Close();
        throw EDULException("No valid presentation context item!");
      }
      status_ = csConnected;
      return true;
    }
    case ptAssociateRJ: {
      // Zeroed so that a reason byte that never arrives falls to the default case.
      std::uint8_t body[4] = {};
      socket_->RecvBufferEx(body, sizeof body, TimeOut);
      switch (body[3]) {
        case 2:
          status_ = csConnectionFailedAppContextNotSup;
          break;
        case 3:
          status_ = csConnectionFailedUnknownCallingAE;
          break;
        case 7:
          status_ = csConnectionFailedUnknownCalledAE;
          break;
        default:
          status_ = csConnectionFailedNoReason;
      }
      socket_->Close();
      return false;
    }
    default:
      status_ = csConnectionFailedNoReason;
      socket_->Close();
      return false;
  }
}

bool TDULClient::SendPData(TStream& command, TStream* dataset, std::uint8_t contextID) {
  if (status_ != csConnected) return false;
  // Each round builds and sends one PDU, so the encoded message is not held here as a whole; a
  // round that writes nothing sends nothing.
  for (bool done = false; !done;) {
    pdu_->SetSize(0);
    done = WriteNextPDU(&command, dataset, *pdu_, contextID);
    if (pdu_->GetSize() > 0) SendStream(*pdu_);
  }
  return true;
}

bool TDULClient::ReceiveMessage(TStream& command, TStream& dataset, std::uint8_t& contextID) {
  if (status_ != csConnected) return false;
  // The starting positions are restored once the message is complete, so the caller can read it
  // from where it begins.
  const std::int64_t commandStart = command.GetPosition();
  const std::int64_t datasetStart = dataset.GetPosition();
  for (;;) {
    std::uint8_t type = 0;
    std::uint32_t length = 0;
    if (!ReadHeader(type, length)) RaiseSocketError();
    if (type == ptPDataTF) {
      if (!ReadBody(length, *pdu_)) RaiseSocketError();
      // A message can span several PDUs; the loop goes on until ReadPData reports it complete.
      if (ReadPData(*pdu_, &command, &dataset, contextID)) break;
    } else if (type == ptAbort) {
      ReadBody(length, *pdu_);
      // An abort by the node is answered with false, while a broken connection raises.
      return false;
    } else {
      throw EDULException("Unexpected PDU Type");
    }
  }
  command.SetPosition(commandStart);
  dataset.SetPosition(datasetStart);
  return true;
}

void TDULClient::Release() {
  pdu_->SetSize(0);
  WriteReleaseRQ(*pdu_);
  SendStream(*pdu_);
  std::uint8_t type = 0;
  std::uint32_t length = 0;
  const bool answered = ReadHeader(type, length);
  if (answered && type == ptReleaseRP) ReadBody(length, *pdu_);
  // Fetched before Close, so the text still belongs to the read above.
  const std::string error = socket_->GetLastErrorDesc();
  socket_->Close();
  status_ = csNotConnected;
  // Thrown after the socket is closed and the state reset. Only an answered release goes on to
  // clear the proposals and user information, which must then be set again before the next
  // Associate.
  if (!answered) throw EDULException("Socket error: " + error);
  OwnUserInfo.Clear();
  PeerUserInfo.Clear();
  ProposedContexts.Clear();
  AnsweredContexts.Clear();
}

void TDULClient::Disconnect() {
  socket_->Close();
  status_ = csNotConnected;
}

TTransferSyntax TDULClient::GetContextTransferSyntax(std::uint8_t contextID) const {
  const TACPresantationContext* context = AnsweredContexts.FindByID(contextID);
  if (!context || context->Result != pcrAcceptance) return TUnkownTS;
  return TransferSyntaxes().GetTransferSyntax(context->TransferSyntax);
}

std::uint8_t TDULClient::FindContextID(const std::string& abstractSyntax) const {
  for (std::size_t i = 0; i < ProposedContexts.GetCount(); ++i) {
    const TRQPresantationContext& proposed = ProposedContexts.GetItem(i);
    if (proposed.AbstractSyntax != abstractSyntax) continue;
    // The same abstract syntax may be proposed under several IDs: with ID 1 refused and ID 3
    // accepted, the result is 3.
    const TACPresantationContext* answer = AnsweredContexts.FindByID(proposed.ID);
    if (answer && answer->Result == pcrAcceptance) return proposed.ID;
  }
  // Valid context IDs are odd numbers from 1 to 255, so 0 can mean none.
  return 0;
}

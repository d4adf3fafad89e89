#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dicom/data/TransferSyntax.h"
#include "dicom/network/DULCommon.h"
#include "dicom/network/detail/ReceiveBuffer.h"
#include "net/TCPServer.h"
#include "platform/Stream.h"

class TDULThrd;

/// Association check: reads the request from the thread (AE titles, request
/// contexts, user information, remote IP) and may attach a connection context
/// (SetContext); answers csConnected to accept or the reason to reject.
using TDULAssociateEvent = std::function<TDULConnectionStatus(TDULThrd& thread)>;
/// Fired after the answer contexts were built, before the A-ASSOCIATE-AC goes
/// out; the handler may still change the answer contexts.
using TDULAcceptedEvent = std::function<void(TDULThrd& thread, const TRQPresantationContextList& request,
                                             TACPresantationContextList& answer)>;
/// End of an association (released, aborted, timed out or broken).
using TDULReleaseEvent = std::function<bool(TDULThrd& thread)>;
/// Start and end of a connection.
using TDULConnectionEvent = std::function<void(TDULThrd& thread)>;

/// The callbacks a connection thread calls; the server binds them to its
/// Do... operations, so handlers bound to the server later are still seen.
struct TDULThreadCallbacks {
  TDULAssociateEvent associate;
  TDULReleaseEvent release;
  TDULAcceptedEvent accepted;
  TDULConnectionEvent connect;
  TDULConnectionEvent disconnect;
};

/// The DICOM listener: a TCP server whose connection threads each run the
/// upper-layer state machine of one association at a time. Configure before
/// Start; the events are read by the connection threads without a lock.
class TDULServer : public TTCPServer {
 public:
  /// Time a new connection has to deliver its whole A-ASSOCIATE-RQ (the
  /// association request timer, ARTIM), in milliseconds.
  static constexpr int kDefaultAssociationRequestTimeout = 30000;

  TDULServer();
  ~TDULServer() override;

  void SetAETitle(const std::string& value) { aeTitle_ = value; }
  const std::string& GetAETitle() const { return aeTitle_; }
  void SetAETitle2(const std::string& value) { aeTitle2_ = value; }
  const std::string& GetAETitle2() const { return aeTitle2_; }
  void SetApplicationContextName(const std::string& value) { applicationContextName_ = value; }
  const std::string& GetApplicationContextName() const { return applicationContextName_; }
  void SetMaxPDULength(std::int32_t value) { maxPDULength_ = value; }
  std::int32_t GetMaxPDULength() const { return maxPDULength_; }
  void SetPreferredTransferSyntax(TTransferSyntax value) { preferredTransferSyntax_ = value; }
  TTransferSyntax GetPreferredTransferSyntax() const { return preferredTransferSyntax_; }
  /// On: a request whose called AE title is neither AE title (while the
  /// first is not empty) is rejected before the association check.
  void SetCheckCalledAETitle(bool value) { checkCalledAETitle_ = value; }
  bool GetCheckCalledAETitle() const { return checkCalledAETitle_; }
  /// A connection that has not delivered a whole A-ASSOCIATE-RQ this many
  /// milliseconds after it was accepted is closed. Set before Start.
  void SetAssociationRequestTimeout(int milliseconds) { associationRequestTimeout_ = milliseconds; }
  int GetAssociationRequestTimeout() const { return associationRequestTimeout_; }

  /// SOP class UIDs whose contexts are accepted; shared by every connection
  /// thread, so change it only while the server is stopped.
  std::vector<std::string>& SupportedAbstractSyntaxes() { return supportedAbstractSyntaxes_; }
  /// Transfer syntax UIDs a context may be accepted with; each connection
  /// thread starts from a copy. Filled with the decodable syntaxes of the
  /// registry at creation.
  std::vector<std::string>& AcceptedTransferSyntaxes() { return acceptedTransferSyntaxes_; }

  void SetOnAssociate(TDULAssociateEvent handler) { onAssociate_ = std::move(handler); }
  void SetOnRelease(TDULReleaseEvent handler) { onRelease_ = std::move(handler); }
  void SetOnAssociationAccepted(TDULAcceptedEvent handler) { onAccepted_ = std::move(handler); }
  void SetOnConnect(TDULConnectionEvent handler) { onConnect_ = std::move(handler); }
  void SetOnDisconnect(TDULConnectionEvent handler) { onDisconnect_ = std::move(handler); }

  /// The events as the threads reach them. DoAssociate answers csConnected
  /// and DoRelease false when no handler is bound.
  virtual TDULConnectionStatus DoAssociate(TDULThrd& thread);
  virtual bool DoRelease(TDULThrd& thread);
  virtual void DoAssociationAccepted(TDULThrd& thread, const TRQPresantationContextList& request,
                                     TACPresantationContextList& answer);
  virtual void DoConnect(TDULThrd& thread);
  virtual void DoDisconnect(TDULThrd& thread);

  std::unique_ptr<TBlockSocketServerThrd> GetServerThread(int index) override;

 protected:
  /// Gives a new connection thread the acceptor settings and binds its
  /// callbacks to this server's Do... operations.
  void ConfigureThread(TDULThrd& thread);

 private:
  std::string aeTitle_;
  std::string aeTitle2_;
  std::string applicationContextName_{kApplicationContextName};
  std::int32_t maxPDULength_ = kDefaultMaxPDULength;
  TDULAcceptedEvent onAccepted_;
  TDULAssociateEvent onAssociate_;
  TDULConnectionEvent onDisconnect_;
  TDULConnectionEvent onConnect_;
  TDULReleaseEvent onRelease_;
  TTransferSyntax preferredTransferSyntax_ = TExplicitVRLittleEndian;
  bool checkCalledAETitle_ = false;
  int associationRequestTimeout_ = kDefaultAssociationRequestTimeout;
  std::vector<std::string> supportedAbstractSyntaxes_;
  std::vector<std::string> acceptedTransferSyntaxes_;
};

/// The connection thread of a TDULServer: reads the A-ASSOCIATE-RQ, decides
/// and answers it, hands every P-DATA-TF PDU to HandlePData and handles
/// release, abort and time-out. The operations for the DIMSE layer run on
/// this thread only.
class TDULThrd : public TTCPServerThrd {
 public:
  /// Largest piece of an outgoing message handed to one send call.
  static constexpr std::int64_t kSendPieceSize = 1 << 20;

  TDULThrd();
  ~TDULThrd() override;

  // Settings, given by the server before the thread starts.
  void SetCallbacks(TDULThreadCallbacks callbacks) { callbacks_ = std::move(callbacks); }
  void SetApplicationContextName(const std::string& value) { applicationContextName_ = value; }
  void SetMaxPDULength(std::int32_t value) { maxPDULength_ = value; }
  void SetAETitle(const std::string& value) { aeTitle_ = value; }
  void SetAETitle2(const std::string& value) { aeTitle2_ = value; }
  void SetCheckCalledAETitle(bool value) { checkCalledAETitle_ = value; }
  void SetPreferredTransferSyntax(TTransferSyntax value) { preferredTransferSyntax_ = value; }
  void SetAssociationRequestTimeout(int milliseconds) { associationRequestTimeout_ = milliseconds; }
  /// The server's list; not owned, read at each association.
  void SetSupportedAbstractSyntaxes(const std::vector<std::string>* list) {
    supportedAbstractSyntaxes_ = list;
  }
  /// This thread's own list of acceptable transfer syntaxes; the association
  /// check may narrow it and the release handler restore it.
  std::vector<std::string>& AcceptedTransferSyntaxes() { return acceptedTransferSyntaxes_; }

  // The association, for the events and the DIMSE layer.
  TDULConnectionStatus Status() const { return status_; }
  const std::string& CalledAETitle() const { return calledAETitle_; }
  const std::string& CallingAETitle() const { return callingAETitle_; }
  const std::string& AETitle() const { return aeTitle_; }
  const std::string& AETitle2() const { return aeTitle2_; }
  const std::string& RemoteIPAddress() const { return remoteIP_; }
  std::int32_t MaxPDULength() const { return maxPDULength_; }
  const TRQPresantationContextList& RequestContexts() const { return requestContexts_; }
  const TACPresantationContextList& AnswerContexts() const { return answerContexts_; }
  const TUserInfo& RequestUserInfo() const { return requestUserInfo_; }
  const TUserInfo& AnswerUserInfo() const { return answerUserInfo_; }
  /// Sends a whole message (command, then the data set when given and not
  /// empty) as P-DATA-TF PDUs, in pieces of at most kSendPieceSize bytes.
  /// The data set is the rest of `dataset` from `datasetStart` (a stored
  /// file's, behind its meta information), read as it is sent.
  /// False when not associated or when the socket failed.
  bool SendMessage(TStream& command, TStream* dataset, std::uint8_t contextID, std::int64_t datasetStart = 0);
  /// Reads PDUs until a whole message has arrived, appending its command
  /// and data set to the streams; false on a socket error, a time-out, a
  /// broken P-DATA-TF or any other PDU (which is consumed; a received
  /// A-ABORT ends the association). Both streams are put back to their
  /// starting positions.
  bool ReceiveMessage(TStream& command, TStream& dataset, std::uint8_t& contextID);
  /// Sends an A-ABORT with source 2 and the reason of kDULReasons.
  void SendAbort(int reasonIndex);
  /// The accepted transfer syntax of an answer context, or TUnkownTS.
  TTransferSyntax GetContextTransferSyntax(int contextID) const;
  /// The first request context for the SOP class that was accepted, or 0.
  std::uint8_t FindContextID(const std::string& sopClassUID) const;
  /// The abstract syntax of a request context, or empty.
  std::string GetAbstractSyntax(int contextID) const;
  bool IsContextAccepted(int contextID) const;
  /// True when more than 5 bytes (a PDU header) wait on the connection,
  /// counting those already read ahead.
  bool DataWaiting();

 protected:
  void InitConnection() override;
  void DoneConnection() override;
  void HandleConnection() override;
  /// One P-DATA-TF body of the open association, positioned at its start;
  /// answers whether to go on (false after an A-ABORT was sent). The base
  /// accepts and ignores it.
  virtual bool HandlePData(TMemoryStream& pdu);

  TDULCommon& Codec() { return codec_; }
  /// Appends the PDUs of a message to `output`, the PDU-by-PDU writer
  /// taking each from where the streams stand (both rewound first).
  void AppendMessagePDUs(TStream& command, TStream* dataset, TMemoryStream& output, std::uint8_t contextID);
  /// Sends the whole buffer in one call; false when the socket failed.
  bool SendBuffer(const TMemoryStream& buffer);

 private:
  enum class TPduResult { Ok, Timeout, Closed, Stopped, TooLong };
  /// Receives until the read-ahead holds the first PDU whole (or as much of
  /// it as fits), by the association request deadline; Timeout when the
  /// deadline passed first.
  TPduResult AwaitAssociateRequest();
  /// Reads the next PDU: the header within the time-out (watching the stop
  /// flag), then the body into `body`.
  TPduResult ReadPdu(std::uint8_t& type, TMemoryStream& body);
  /// Association decision on an A-ASSOCIATE-RQ body; true when accepted.
  bool Associate(TMemoryStream& body);
  void BuildAnswerContexts();
  void SendReject(std::uint8_t source, int reasonIndex);
  void SendReleaseRP();
  void FireRelease();
  bool SendWhole(TMemoryStream& buffer, std::int64_t& pending);

  TDULThreadCallbacks callbacks_;
  std::string applicationContextName_{kApplicationContextName};
  TDULConnectionStatus status_ = csNotConnected;
  std::string remoteIP_;
  std::int32_t maxPDULength_ = kDefaultMaxPDULength;
  std::string calledAETitle_;
  std::string callingAETitle_;
  TTransferSyntax preferredTransferSyntax_ = TExplicitVRLittleEndian;
  std::string aeTitle2_;
  bool checkCalledAETitle_ = false;
  int associationRequestTimeout_ = TDULServer::kDefaultAssociationRequestTimeout;
  std::chrono::steady_clock::time_point acceptedAt_;  // when the connection was handed over
  std::string aeTitle_;
  const std::vector<std::string>* supportedAbstractSyntaxes_ = nullptr;
  std::vector<std::string> acceptedTransferSyntaxes_;
  TDULCommon codec_;
  TUserInfo requestUserInfo_;
  TUserInfo answerUserInfo_;
  TRQPresantationContextList requestContexts_;
  TACPresantationContextList answerContexts_;

  TMemoryStream pdu_;         // the PDU being handled; reused
  TMemoryStream output_;      // outgoing PDUs; reused
  TMemoryStream onePdu_;      // one PDU from the PDU-by-PDU writer
  TMemoryStream receivePdu_;  // PDUs read while a handler waits for an answer
  bool abortDone_ = false;    // an A-ABORT was sent or received
  // Read-ahead of the connection; emptied for each new connection.
  dul::detail::TReceiveBuffer input_;
};

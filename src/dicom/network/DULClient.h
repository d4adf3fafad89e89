#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dicom/data/TransferSyntax.h"
#include "dicom/network/DULCommon.h"

class TStream;
class TMemoryStream;
class TTlsClientSocket;

/// The requesting side of an association: connects to a node over TCP
/// (TLS optional), negotiates the proposed contexts, sends messages as
/// P-DATA-TF PDUs one PDU at a time, receives whole messages and releases.
/// Everything the server sends as a DICOM requestor goes through it.
///
/// One thread uses an object at a time. TLS connections verify the node's
/// certificate chain against the system trust store and its host name or
/// address; a node that fails either is not associated.
class TDULClient : public TDULCommon {
 public:
  TDULClient();
  ~TDULClient() override;
  TDULClient(const TDULClient&) = delete;
  TDULClient& operator=(const TDULClient&) = delete;

  /// Store the title padded with spaces to 16 characters; the request
  /// carries at most its first 16.
  void SetCalledAETitle(const std::string& value);
  void SetCallingAETitle(const std::string& value);
  const std::string& GetCalledAETitle() const { return calledAETitle_; }
  const std::string& GetCallingAETitle() const { return callingAETitle_; }
  void SetUseTLS(bool value) { useTLS_ = value; }
  bool GetUseTLS() const { return useTLS_; }

  /// Connects, sends the A-ASSOCIATE-RQ and reads the answer. True when the
  /// node accepted (status csConnected, also when it rejected every
  /// context); false after a rejection (the reason in the status) or an
  /// answer of another type. A connection, TLS or time-out failure answers
  /// false and leaves the status as it was. An acceptance without any
  /// context item raises EDULException "No valid presentation context
  /// item!".
  bool Associate();
  /// Sends command and data set (either from its position; the data set may
  /// be nullptr or empty) on the context. False when not associated. Send
  /// errors surface at the next receive.
  bool SendPData(TStream& command, TStream* dataset, std::uint8_t contextID);
  /// Appends the next whole message to the streams (both put back to where
  /// they stood) and gives its context ID. False when not associated or the
  /// node aborted. A socket error or time-out raises EDULException "Socket
  /// error: " with the socket's text; a PDU other than P-DATA-TF or
  /// A-ABORT raises "Unexpected PDU Type".
  bool ReceiveMessage(TStream& command, TStream& dataset, std::uint8_t& contextID);
  /// Sends A-RELEASE-RQ and waits for the answer; the connection is closed
  /// and the status csNotConnected in every case. After an answer the user
  /// information and both context lists are cleared, so the next
  /// association proposes from ID 1 again. A socket error or time-out while
  /// waiting raises EDULException "Socket error: ..." (after closing).
  void Release();
  /// Closes the connection without release; the status becomes
  /// csNotConnected.
  void Disconnect();

  /// The accepted transfer syntax of a context, TUnkownTS when the context
  /// is unknown or was not accepted.
  TTransferSyntax GetContextTransferSyntax(std::uint8_t contextID) const;
  /// The first proposed context of the abstract syntax that was accepted,
  /// or 0.
  std::uint8_t FindContextID(const std::string& abstractSyntax) const;

  TDULConnectionStatus Status() const { return status_; }

  // Set directly before Associate.
  std::int32_t TimeOut = 60000;  ///< every receive, in milliseconds
  std::string Host;
  std::string Port;
  std::string BindAddress = "0.0.0.0";
  TUserInfo OwnUserInfo;   ///< sent in the request
  TUserInfo PeerUserInfo;  ///< read from the answer
  TRQPresantationContextList ProposedContexts;
  TACPresantationContextList AnsweredContexts;

 protected:
  void SetStatus(TDULConnectionStatus value) { status_ = value; }

 private:
  [[noreturn]] void RaiseSocketError();
  /// Reads a 6-byte PDU header; false with the socket's error set on failure.
  bool ReadHeader(std::uint8_t& type, std::uint32_t& length);
  /// Reads a PDU body of `length` bytes into `body` (emptied first).
  bool ReadBody(std::uint32_t length, TMemoryStream& body);
  bool SendStream(TMemoryStream& stream);

  std::string calledAETitle_;
  std::string callingAETitle_;
  TDULConnectionStatus status_ = csNotConnected;
  bool useTLS_ = false;
  std::unique_ptr<TTlsClientSocket> socket_;
  std::unique_ptr<TMemoryStream> pdu_;  // one outgoing PDU or incoming body; reused
};

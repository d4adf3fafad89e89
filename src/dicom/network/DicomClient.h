#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dicom/data/DataElement.h"
#include "dicom/network/DULClient.h"
#include "dicom/network/DicomMessage.h"
#include "dicom/network/DimseStatus.h"

class TDicomDataset;
class TFileDicomDataset;
class TStream;

/// A request made without an association ("Not connected.").
VR_DECLARE_EXCEPTION(EDicomClientException, EDicomException);

/// How far the client's last operation got; callers put it in log lines.
enum TDicomClientStepStatus {
  dcssStarted,
  dcssFailedToSendDUL,
  dcssFailedToReceiveDUL,
  dcssConnecting,
  dcssConnected,
  dcssFailedConnecting,
  dcssFailedUnknownTransferSyntax,
  dcssStoring,
  dcssDecoding,
  dcssFailedDecoding,
  dcssDecoded,
  dcssEncoding,
  dcssFailedEncoding,
  dcssEndoded,
};

/// SOP-class families a client proposes contexts for (the client's own
/// numbers, apart from the service provider's families).
enum TDicomClientFamily : int {
  cfNone = 0,
  cfStorage = 1,
  cfProcedureStep = 3,
  cfHangingProtocolStorage = 5,
  cfStorageCommitment = 9,
  cfInstanceAvailability = 10,
};

/// Kinds of request for Connect: the request's command index divided by 2.
enum TDicomClientRequestKind : int {
  crkCStore = dcCStoreRQ / 2,
  crkCEcho = dcCEchoRQ / 2,
  crkNEventReport = dcNEventReportRQ / 2,
  crkNGet = dcNGetRQ / 2,
  crkNSet = dcNSetRQ / 2,
  crkNAction = dcNActionRQ / 2,
  crkNCreate = dcNCreateRQ / 2,
  crkNDelete = dcNDeleteRQ / 2,
};

/// Events a subclass may raise; the client itself raises none.
using TDicomMessageEvent = std::function<void(TDicomMessage& message, bool& cancel)>;
using TCStoreNotifyEvent =
    std::function<void(TStream& data, TTransferSyntax transferSyntax, const std::string& sopClassUID,
                       const std::string& sopInstanceUID, bool& saved)>;
using TDicomFindEvent = std::function<void(TDicomDataset& dataset, bool& cancel)>;
using TStatusInfoEvent =
    std::function<void(const std::string& message, TDicomDataset* dataset, void* sender)>;

/// The server's DICOM requestor: proposes the contexts of one kind of
/// request and one SOP-class family, associates, sends C-ECHO, C-STORE and
/// the N-requests, reads their responses and keeps the last status. A
/// stored dataset is converted into the transfer syntax the node accepted.
///
/// Calling order: AE titles, host, port, TLS and user identity, Connect,
/// requests, then Release (or destruction, which releases). One thread
/// uses a client at a time; the client logs nothing, its callers decide
/// what a status means. Socket failures while waiting for a response
/// raise EDULException.
class TDicomClient : public TDULClient {
 public:
  TDicomClient();
  /// Releases a live association first (errors of the release are
  /// swallowed: the connection closes in any case).
  ~TDicomClient() override;

  /// Proposes the contexts of the kind and family (after `preferred`, which
  /// becomes context 1 when given) and associates. With `propose` false
  /// only the preferred context is proposed.
  bool Connect(int kind, int family, std::unique_ptr<TRQPresantationContext> preferred = nullptr,
               bool propose = true);

  /// True when the node answered the C-ECHO with success.
  bool Echo();
  /// C-STORE of a data set already in the context's transfer syntax, sent
  /// from the stream's position.
  [[nodiscard]] TDimseStatus SendCStore(std::uint8_t contextID, const std::string& sopClassUID,
                                        const std::string& sopInstanceUID, TStream& data);
  /// C-STORE of a dataset, converted into the accepted transfer syntax
  /// where it differs (the dataset changes in place).
  [[nodiscard]] virtual TDimseStatus StoreDataset(TFileDicomDataset& dataset);
  /// `contextSOPClassUID` (when not empty) chooses the presentation
  /// context instead of the SOP class, e.g. a meta SOP class.
  [[nodiscard]] TDimseStatus SendNEventReport(const std::string& sopClassUID,
                                              const std::string& sopInstanceUID, std::uint16_t eventTypeID,
                                              TDicomDataset* dataset, TDicomDataset& reply,
                                              const std::string& contextSOPClassUID = {});
  /// Without an accepted context nothing is sent and the answer is false.
  bool SendNGet(const std::string& sopClassUID, const std::string& sopInstanceUID,
                const std::vector<std::uint32_t>& attributes, TDicomDataset& reply,
                const std::string& contextSOPClassUID = {});
  bool SendNSet(const std::string& sopClassUID, const std::string& sopInstanceUID,
                TDicomDataset& modification, TDicomDataset* reply,
                const std::string& contextSOPClassUID = {});
  bool SendNAction(const std::string& sopClassUID, const std::string& sopInstanceUID,
                   std::uint16_t actionTypeID, TDicomDataset* dataset, TDicomDataset* reply,
                   const std::string& contextSOPClassUID = {});
  /// An empty `sopInstanceUID` is left out of the request and receives the
  /// UID the node assigned, on success and on a warning (IsDimseWarning of
  /// LastStatus), which answers false like any other status.
  bool SendNCreate(const std::string& sopClassUID, std::string& sopInstanceUID, TDicomDataset* dataset,
                   TDicomDataset* reply, const std::string& contextSOPClassUID = {});
  bool SendNDelete(const std::string& sopClassUID, const std::string& sopInstanceUID,
                   const std::string& contextSOPClassUID = {});

  TDimseStatus LastStatus() const { return lastStatus_; }
  const std::string& ErrorComment() const { return errorComment_; }
  TDicomClientStepStatus StepStatus() const { return stepStatus_; }
  /// The ID given to the preferred context of the last Connect, -1 without.
  std::int32_t PreferredContextID() const { return preferredContextID_; }

  TDicomMessageEvent OnProgress;
  TCStoreNotifyEvent OnStoreData;
  TDicomFindEvent OnFindData;
  TStatusInfoEvent OnStatusInfo;

 protected:
  void SetStepStatus(TDicomClientStepStatus value) { stepStatus_ = value; }
  /// The next Message ID: 1 ... 65535, then 1 again.
  std::uint16_t NextMessageID();

 private:
  struct TExchange;
  void CheckConnected() const;
  /// Finds the context of the (context) SOP class; false when none was
  /// accepted.
  bool FindContext(const std::string& sopClassUID, const std::string& contextSOPClassUID,
                   TExchange& exchange);
  /// Starts an N request: resets the status, gives the exchange its message
  /// ID and context and the request its command and message ID. False when
  /// no context fits.
  bool BeginRequest(std::uint32_t command, const std::string& sopClassUID,
                    const std::string& contextSOPClassUID, TExchange& exchange, TDicomMessage& request);
  /// Encodes and sends the request with the dataset (when it has elements,
  /// or always with `alwaysWithData`), then reads the response's command.
  /// The N operations do not look at send and receive failures: an empty
  /// command fails the response check.
  bool Exchange(TDicomMessage& request, TDicomDataset* dataset, TExchange& exchange,
                bool alwaysWithData = false);
  /// Reads the data set the response announced into `reply`, reading a
  /// further message only when it did not come with the command.
  void ReadReplyDataset(TExchange& exchange, TDicomDataset& reply);
  bool ResponseMatches(const TDicomMessage& response, std::uint32_t command, std::uint16_t messageID) const;
  void TakeStatus(const TDicomMessage& response);
  void ResetStatus();

  std::uint32_t messageIDCounter_ = 0;
  std::int32_t preferredContextID_ = -1;
  std::string errorComment_;
  TDimseStatus lastStatus_ = DSSuccess;
  TDicomClientStepStatus stepStatus_ = dcssStarted;
};

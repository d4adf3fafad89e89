#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dicom/network/DULServer.h"
#include "dicom/network/DicomMessage.h"
#include "host/HugeStream.h"

class TDicomDataset;
class TFileDicomDataset;
class TDatasetList;

/// Results of StoreSubOperation, the failed and completed outcomes a
/// retrieve counts.
inline constexpr int kSubOperationFailed = 0;
inline constexpr int kSubOperationCompleted = 2;

/// The connection thread of the DICOM acceptor once an association is open:
/// assembles the command and data set of each DIMSE message from the P-DATA
/// fragments, decodes the command, runs the request's handler and sends the
/// response its status calls for. Handlers run on this thread and use the
/// operations below while they work (pending responses, C-STORE
/// sub-operations, cancel checks). Nothing here is shared between threads.
class TDimseThrd : public TDULThrd {
 public:
  TDimseThrd();
  ~TDimseThrd() override;

  /// The decoded command set of the current request.
  TDicomMessage& Message() { return message_; }
  /// The request's data set as received, positioned at 0 while a handler
  /// runs; in memory up to kReceiveMemoryLimit, in a temporary file beyond.
  THugeStream& DataStream() { return data_; }
  /// The SOP class proposed for the current message's context.
  const std::string& AbstractSyntax() const { return abstractSyntax_; }
  /// The accepted transfer syntax of that context, set before dispatch.
  TTransferSyntax TransferSyntax() const { return transferSyntax_; }
  int ContextID() const { return contextID_; }

  /// Sub-operation counters of C-GET and C-MOVE; kept from one association
  /// to the next, set by the retrieve handlers.
  std::int32_t Completed() const { return completed_; }
  void SetCompleted(std::int32_t value) { completed_ = value; }
  std::int32_t Failed() const { return failed_; }
  void SetFailed(std::int32_t value) { failed_ = value; }
  std::int32_t Warning() const { return warning_; }
  void SetWarning(std::int32_t value) { warning_ = value; }
  std::int32_t Remaining() const { return remaining_; }
  void SetRemaining(std::int32_t value) { remaining_ = value; }

  /// One C-FIND-RSP with status Pending and a data set per dataset of the
  /// list (which stays the caller's), all in one socket write; nothing for
  /// an empty list. False when the write failed or the association is gone.
  [[nodiscard]] bool SendFindPending(TDatasetList& datasets);
  /// Queues one C-FIND-RSP with status Pending and the dataset, encoded at
  /// once (the caller may change or reuse the dataset afterwards). The
  /// queue is written when `flush` is set or it holds kFindBatchBytes;
  /// after each write a waiting C-CANCEL-RQ sets `cancelled`. False when
  /// the write failed or the association is gone.
  [[nodiscard]] bool QueueFindPending(TDicomDataset& dataset, bool flush, bool& cancelled);
  /// Writes the queued pending responses; true when none were queued.
  [[nodiscard]] bool FlushFindPending();
  /// Queued pending responses are written once they reach this size: large
  /// enough to spread a write over a hundred small responses, small enough
  /// that a cancel is seen soon and memory stays flat.
  static constexpr std::int64_t kFindBatchBytes = 64 * 1024;
  /// A pending C-GET-RSP or C-MOVE-RSP with the four counters.
  bool SendGetPending();
  bool SendMovePending();

  /// C-STORE of the dataset to the requesting node over this association
  /// (C-GET). Sent unchanged when its transfer syntax is the one the
  /// context accepted; otherwise converted first, and not sent when the
  /// conversion fails. Answers kSubOperationCompleted when the node
  /// answered Success, else kSubOperationFailed; `cancelled` is set when a
  /// C-CANCEL-RQ was seen. `leaveOutUnloaded` leaves out bulk data a lazy
  /// read left in its file. Never raises for a missing context or a broken
  /// connection.
  int StoreSubOperation(TFileDicomDataset& dataset, bool& cancelled, bool leaveOutUnloaded);
  /// As above for a stored file (a Part 10 stream, which stays the
  /// caller's): when the context accepted the file's own transfer syntax,
  /// its data set goes out as it lies in the file, read piece by piece as
  /// it is sent, so a large object never sits in memory. Otherwise the
  /// file is read whole and converted as above.
  int StoreSubOperation(TStream& file, bool& cancelled);
  /// True when a C-CANCEL-RQ was waiting; reads only when a whole PDU
  /// header is already waiting, so it never blocks on an idle peer.
  bool CheckCancel();
  /// The next message ID of a request this thread sends: 1 ... 65535, then
  /// 1 again.
  std::uint16_t NextMessageID();

  /// The media-storage SOP class (instance) UID of a file dataset, or else
  /// the first value of (0008,0016) (respectively (0008,0018)); empty when
  /// neither exists.
  static std::string GetDatasetSOPClassUID(TDicomDataset& dataset);
  static std::string GetDatasetSOPInstanceUID(TDicomDataset& dataset);

 protected:
  bool HandlePData(TMemoryStream& pdu) override;
  void InitConnection() override;
  void DoneConnection() override;

  /// The request handlers. HandleCEcho answers DSSuccess, the others do
  /// nothing and answer DSSuccess. A reply dataset a handler sets is sent
  /// where the response carries one and is freed afterwards.
  virtual TDimseStatus HandleCEcho();
  virtual TDimseStatus HandleCStore();
  virtual TDimseStatus HandleCFind();
  virtual TDimseStatus HandleCGet();
  virtual TDimseStatus HandleCMove();
  virtual TDimseStatus HandleNEventReport(std::unique_ptr<TDicomDataset>& reply);
  virtual TDimseStatus HandleNGet(std::unique_ptr<TDicomDataset>& reply);
  virtual TDimseStatus HandleNSet(std::unique_ptr<TDicomDataset>& reply);
  virtual TDimseStatus HandleNAction(std::unique_ptr<TDicomDataset>& reply);
  virtual TDimseStatus HandleNCreate(std::unique_ptr<TDicomDataset>& reply);
  virtual TDimseStatus HandleNDelete();

  /// A request's command announced a data set, which arrives next; the
  /// request's message, abstract and transfer syntax are known.
  virtual void DataSetStarting() {}
  /// More of the announced data set has arrived: `data` holds all of it so
  /// far, all of the data set when `complete`. Called on the receiving
  /// thread for every P-DATA-TF, before the request is handled; must not
  /// raise.
  virtual void DataSetArriving(THugeStream& /*data*/, bool /*complete*/) {}

 private:
  void Dispatch();
  void ResetCollecting();
  /// Encodes the response, writes the data set (when given) in the
  /// context's syntax and sends both on the request's context.
  bool SendResponse(TDicomMessage& response, TDicomDataset* data);
  /// The response to the current request: command index + 1, Message ID
  /// Being Responded To and the status.
  TDicomMessage NewResponse(TDimseStatus status) const;
  void SendCEchoResponse(TDimseStatus status);
  void SendCStoreResponse(TDimseStatus status);
  void SendCFindResponse(TDimseStatus status);
  void SendCGetResponse(TDimseStatus status);
  void SendCMoveResponse(TDimseStatus status);
  void SendNEventReportResponse(TDimseStatus status, TDicomDataset* reply);
  void SendNGetResponse(TDimseStatus status, TDicomDataset* reply);
  void SendNSetResponse(TDimseStatus status, TDicomDataset* reply);
  void SendNActionResponse(TDimseStatus status, TDicomDataset* reply);
  void SendNCreateResponse(TDimseStatus status, TDicomDataset* reply);
  void SendNDeleteResponse(TDimseStatus status);
  TDicomMessage RetrieveResponse(std::uint32_t command, TDimseStatus status) const;
  /// The command set of a pending C-FIND-RSP to the current request.
  void EncodeFindPendingCommand(TMemoryStream& command) const;
  /// Reads one whole message into the scratch streams and decodes its
  /// command; false when none arrived or it does not decode.
  bool ReceiveCommand(TDicomMessage& message);
  /// Sends the C-STORE-RQ of a sub-operation with the data set `data`
  /// holds from `dataStart`, and waits for its C-STORE-RSP (a C-CANCEL-RQ
  /// on the way sets `cancelled`). Raises when the connection breaks.
  int SendStoreRequest(const std::string& sopClassUID, const std::string& sopInstanceUID,
                       std::uint8_t contextID, TStream& data, std::int64_t dataStart, bool& cancelled);

  std::int32_t completed_ = 0;
  std::int32_t failed_ = 0;
  std::int32_t warning_ = 0;
  std::uint32_t subOperationMessageID_ = 0;
  TMemoryStream command_;
  std::int32_t remaining_ = 0;
  bool expectCommand_ = true;
  bool expectDataSet_ = false;
  TDicomMessage message_;
  // An ordinary image (a CT slice, a radiograph of a few MiB) is received
  // in memory; a larger object goes to its temporary file early, so that a
  // few received at once cost little memory.
  static constexpr std::int32_t kReceiveMemoryLimit = 4 << 20;
  THugeStream data_{kReceiveMemoryLimit};
  std::string abstractSyntax_;
  std::int32_t contextID_ = -1;
  TTransferSyntax transferSyntax_ = TUnkownTS;
  std::uint16_t requestMessageID_ = 0;

  // Scratch streams for what this thread sends and reads while a handler
  // runs; reused across messages.
  TMemoryStream responseCommand_;
  THugeStream responseData_;
  TMemoryStream pendingOutput_;
  // The command set of the queued pending C-FIND responses.
  TMemoryStream findCommand_;
  TMemoryStream receivedCommand_;
  THugeStream receivedData_;
};

/// The DIMSE acceptor: a TDULServer whose connection threads are
/// TDimseThrd objects.
class TDimseServer : public TDULServer {
 public:
  TDimseServer() = default;
  ~TDimseServer() override;

  std::unique_ptr<TBlockSocketServerThrd> GetServerThread(int index) override;
};

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "dicom/network/DimseServer.h"

class TDicomThrd;

/// C-STORE: the request's data set in the context's transfer syntax,
/// positioned at 0.
using TDicomStoreEvent = std::function<TDimseStatus(TDicomThrd& sender, THugeStream& data)>;
/// Follows a C-STORE data set on the connection's thread while its PDUs
/// arrive, so work on the bytes can start before the last one is in. It is
/// called only while the thread would otherwise wait for the peer, never
/// for the last PDU, and stays with the thread until the request has been
/// handled.
class TDataSetFollower {
 public:
  virtual ~TDataSetFollower() = default;
  /// `received` holds all bytes of the data set so far; the bytes of an
  /// earlier call are again its first bytes. Must not raise.
  virtual void Arrived(std::span<const std::uint8_t> received) = 0;
};
/// A C-STORE request's data set starts to arrive: a follower for it, or
/// nullptr for none. The request's message, abstract syntax and transfer
/// syntax are known; nothing is checked yet.
using TDicomStoreStartEvent = std::function<std::unique_ptr<TDataSetFollower>(TDicomThrd& sender)>;
/// C-FIND, C-GET, C-MOVE: the query read from the request's data set; the
/// thread owns it and frees it after the call.
using TDicomQueryEvent = std::function<TDimseStatus(TDicomThrd& sender, TDicomDataset& query)>;
/// N-services: the request's data set (owned by the thread, or nullptr), a
/// reply the handler may create (sent where the response carries one, then
/// freed by the thread), the request's command index, the SOP class UID and
/// the SOP instance UID (the handler may change it; the response carries
/// the changed one), and the Action and Event Type IDs (-1 when not
/// applicable).
using TDicomNServiceEvent = std::function<TDimseStatus(
    TDicomThrd& sender, TDicomDataset* request, std::unique_ptr<TDicomDataset>& reply,
    std::uint32_t commandIndex, const std::string& sopClassUID, std::string& sopInstanceUID,
    std::int32_t actionTypeID, std::int32_t eventTypeID)>;
/// As TDicomNServiceEvent without the two type IDs.
using TDicomNBasicEvent = std::function<TDimseStatus(
    TDicomThrd& sender, TDicomDataset* request, std::unique_ptr<TDicomDataset>& reply,
    std::uint32_t commandIndex, const std::string& sopClassUID, std::string& sopInstanceUID)>;

/// SOP-class families of the service provider; bit n of the service mask
/// enables family n.
enum TDicomServiceFamily : int {
  sfNone = 0,
  sfStorage = 1,
  sfQueryRetrieve = 2,
  sfVerification = 3,
  sfProcedureStep = 4,
  sfPrint = 5,
  sfStorageCommitment = 6,
  sfModalityWorklist = 7,
  sfGeneralWorklist = 8,
  sfEventLogging = 9,
  sfRelevantPatientQuery = 10,
  sfInstanceAvailability = 11,
  sfMediaCreation = 12,
  sfHangingProtocolStorage = 13,
  sfHangingProtocolQuery = 14,
};

/// The family events of a connection thread, one per family 1, 2, 4 ... 14.
struct TDicomFamilyEvents {
  TDicomStoreEvent store;
  TDicomStoreStartEvent storeStart;
  TDicomQueryEvent queryRetrieve;
  TDicomNServiceEvent procedureStep;
  TDicomNBasicEvent print;
  TDicomNServiceEvent storageCommitment;
  TDicomQueryEvent worklist;
  TDicomQueryEvent gpWorklist;
  TDicomNBasicEvent eventLogging;
  TDicomQueryEvent relevantPatientQuery;
  TDicomNBasicEvent instanceAvailability;
  TDicomNBasicEvent mediaCreation;
  TDicomStoreEvent hangingProtocolStore;
  TDicomQueryEvent hangingProtocolQuery;
};

/// The DICOM service provider of one listening instance: accepts the SOP
/// classes of the enabled families and turns each DIMSE request into a call
/// of its family's event. Bind the handlers and set the mask before Start;
/// the connection threads read them without a lock, and several handlers
/// run at once on different associations.
class TDicomServer : public TDimseServer {
 public:
  /// Verification only.
  TDicomServer();
  ~TDicomServer() override;

  /// Replaces the service mask and, when it changed, rebuilds the supported
  /// abstract syntaxes: the registry list of each enabled family in family
  /// order, Verification for bit 3.
  void SetServices(std::uint32_t mask);
  std::uint32_t Services() const { return services_; }

  /// Bind a handler and enable its family.
  void SetOnStore(TDicomStoreEvent handler);
  /// Optional: called when a storage data set starts to arrive.
  void SetOnStoreStart(TDicomStoreStartEvent handler);
  void SetOnQueryRetrieve(TDicomQueryEvent handler);
  void SetOnProcedureStep(TDicomNServiceEvent handler);
  void SetOnStorageCommitment(TDicomNServiceEvent handler);
  void SetOnWorklist(TDicomQueryEvent handler);
  void SetOnGPWorklist(TDicomQueryEvent handler);
  void SetOnHangingProtocolStore(TDicomStoreEvent handler);
  void SetOnHangingProtocolQuery(TDicomQueryEvent handler);

  /// The family events as the threads reach them. Without a bound handler
  /// DoStore answers DSCancel and the others DSFailureUnableToProcess.
  virtual TDimseStatus DoStore(TDicomThrd& sender, THugeStream& data);
  virtual std::unique_ptr<TDataSetFollower> DoStoreStart(TDicomThrd& sender);
  virtual TDimseStatus DoQueryRetrieve(TDicomThrd& sender, TDicomDataset& query);
  virtual TDimseStatus DoProcedureStep(TDicomThrd& sender, TDicomDataset* request,
                                       std::unique_ptr<TDicomDataset>& reply, std::uint32_t commandIndex,
                                       const std::string& sopClassUID, std::string& sopInstanceUID,
                                       std::int32_t actionTypeID, std::int32_t eventTypeID);
  virtual TDimseStatus DoPrint(TDicomThrd& sender, TDicomDataset* request,
                               std::unique_ptr<TDicomDataset>& reply, std::uint32_t commandIndex,
                               const std::string& sopClassUID, std::string& sopInstanceUID);
  virtual TDimseStatus DoStorageCommitment(TDicomThrd& sender, TDicomDataset* request,
                                           std::unique_ptr<TDicomDataset>& reply, std::uint32_t commandIndex,
                                           const std::string& sopClassUID, std::string& sopInstanceUID,
                                           std::int32_t actionTypeID, std::int32_t eventTypeID);
  virtual TDimseStatus DoWorklist(TDicomThrd& sender, TDicomDataset& query);
  virtual TDimseStatus DoGPWorklist(TDicomThrd& sender, TDicomDataset& query);
  virtual TDimseStatus DoEventLogging(TDicomThrd& sender, TDicomDataset* request,
                                      std::unique_ptr<TDicomDataset>& reply, std::uint32_t commandIndex,
                                      const std::string& sopClassUID, std::string& sopInstanceUID);
  virtual TDimseStatus DoRelevantPatientQuery(TDicomThrd& sender, TDicomDataset& query);
  virtual TDimseStatus DoInstanceAvailability(TDicomThrd& sender, TDicomDataset* request,
                                              std::unique_ptr<TDicomDataset>& reply,
                                              std::uint32_t commandIndex, const std::string& sopClassUID,
                                              std::string& sopInstanceUID);
  virtual TDimseStatus DoMediaCreation(TDicomThrd& sender, TDicomDataset* request,
                                       std::unique_ptr<TDicomDataset>& reply, std::uint32_t commandIndex,
                                       const std::string& sopClassUID, std::string& sopInstanceUID);
  virtual TDimseStatus DoHangingProtocolStore(TDicomThrd& sender, THugeStream& data);
  virtual TDimseStatus DoHangingProtocolQuery(TDicomThrd& sender, TDicomDataset& query);

  std::unique_ptr<TBlockSocketServerThrd> GetServerThread(int index) override;

 private:
  void AddService(int family);

  TDicomQueryEvent onWorklist_;
  TDicomQueryEvent onGPWorklist_;
  TDicomNBasicEvent onEventLogging_;
  TDicomStoreEvent onHangingProtocolStore_;
  TDicomQueryEvent onHangingProtocolQuery_;
  TDicomNBasicEvent onInstanceAvailability_;
  TDicomNBasicEvent onMediaCreation_;
  TDicomNBasicEvent onPrint_;
  TDicomNServiceEvent onProcedureStep_;
  TDicomQueryEvent onQueryRetrieve_;
  TDicomQueryEvent onRelevantPatientQuery_;
  TDicomNServiceEvent onStorageCommitment_;
  TDicomStoreEvent onStore_;
  TDicomStoreStartEvent onStoreStart_;
  std::uint32_t services_ = 0;
};

/// The connection thread of TDicomServer: classifies each request's
/// presentation context into a family, reads the request's data set where
/// the family needs it and calls the family's event. A request whose
/// family has no branch in its handler is answered DSFailureUnableToProcess.
class TDicomThrd : public TDimseThrd {
 public:
  TDicomThrd() = default;
  ~TDicomThrd() override;

  void SetFamilyEvents(TDicomFamilyEvents events) { events_ = std::move(events); }
  /// The family of the current abstract syntax; 0 for none (Verification
  /// included).
  int GetServiceFamily() const;
  /// The follower of the storage data set being received or handled, or
  /// nullptr.
  TDataSetFollower* StoreFollower() const { return storeFollower_.get(); }

 protected:
  void DataSetStarting() override;
  void DataSetArriving(THugeStream& data, bool complete) override;
  TDimseStatus HandleCStore() override;
  TDimseStatus HandleCFind() override;
  TDimseStatus HandleCGet() override;
  TDimseStatus HandleCMove() override;
  TDimseStatus HandleNEventReport(std::unique_ptr<TDicomDataset>& reply) override;
  TDimseStatus HandleNGet(std::unique_ptr<TDicomDataset>& reply) override;
  TDimseStatus HandleNSet(std::unique_ptr<TDicomDataset>& reply) override;
  TDimseStatus HandleNAction(std::unique_ptr<TDicomDataset>& reply) override;
  TDimseStatus HandleNCreate(std::unique_ptr<TDicomDataset>& reply) override;
  TDimseStatus HandleNDelete() override;

 private:
  /// A new dataset read from the data stream in the context's syntax.
  std::unique_ptr<TDicomDataset> ReadRequestDataset(bool queryMode);
  TDimseStatus Retrieve();

  TDicomFamilyEvents events_;
  std::unique_ptr<TDataSetFollower> storeFollower_;
};

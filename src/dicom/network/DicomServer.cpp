/*
 * Serves DICOM requests by sorting them into families of SOP classes and passing them to callbacks
 * bound on the server. The server holds those callbacks and a bit mask of enabled families, from
 * which it builds its supported abstract syntaxes. A connection thread gets events that lead back
 * into the server's virtual Do methods, which call the bound callback or return a fixed status. On
 * the thread, a Handle method finds the family from the current abstract syntax, reads the data
 * set where needed and fires the event. Callbacks are read without a lock, so they must be bound
 * before the server starts.
 */
#include "dicom/network/DicomServer.h"

#include <exception>
#include <utility>

#include "dicom/data/DicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "host/Log.h"

namespace {

// FamilyList has no registry list for Verification, so SetServices adds this single UID itself.
constexpr const char* kVerificationSOPClass = "1.2.840.10008.1.1";
// Fills the Action or Event Type ID argument where the command carries none: both in N-GET, but
// just the Action one in N-EVENT-REPORT.
constexpr std::int32_t kNotApplicable = -1;

// The registry list of a family; nullptr for Verification and numbers
// outside 1 to 14.
const TSOPClassList* FamilyList(int family) {
  switch (family) {
    case sfStorage:
      return &StorageSOPClasses();
    case sfQueryRetrieve:
      return &QueryRetrieveSOPClasses();
    case sfProcedureStep:
      return &ProcedureStepSOPClasses();
    case sfPrint:
      return &PrintManagementSOPClasses();
    case sfStorageCommitment:
      return &StorageCommitmentSOPClasses();
    case sfModalityWorklist:
      return &ModalityWorklistSOPClasses();
    case sfGeneralWorklist:
      return &GeneralWorklistSOPClasses();
    case sfEventLogging:
      return &EventLoggingSOPClasses();
    case sfRelevantPatientQuery:
      return &RelevantPatientInfoSOPClasses();
    case sfInstanceAvailability:
      return &InstanceAvailabilitySOPClasses();
    case sfMediaCreation:
      return &MediaCreationSOPClasses();
    case sfHangingProtocolStorage:
      return &HangingProtocolStorageSOPClasses();
    case sfHangingProtocolQuery:
      return &HangingProtocolQRSOPClasses();
    // Verification (3) ends up here too, so a caller must rule it out before it dereferences the
    // result.
    default:
      return nullptr;
  }
}

// Family 1 gives 2 and family 3 gives 8. Bit 0 would be sfNone, which SetServices does not look
// at.
constexpr std::uint32_t Bit(int family) { return 1u << family; }

}  // namespace

// ---------------------------------------------------------------------------
// TDicomServer

TDicomServer::TDicomServer() { SetServices(Bit(sfVerification)); }

TDicomServer::~TDicomServer() {
  // Stop while the events the threads call are still here.
  if (GetActive()) Stop();
}

// The list is rebuilt from scratch on a change, so entries put into it by other means are lost.
// Bits outside families 1 to 14 are stored in the mask but add nothing to the list.
void TDicomServer::SetServices(std::uint32_t mask) {
  // Binding a second handler for an enabled family ends here and leaves the list as it is. The
  // constructor gets past this test because services_ starts at 0 and the Verification bit makes
  // the mask 8.
  if (mask == services_) return;
  services_ = mask;
  std::vector<std::string>& supported = SupportedAbstractSyntaxes();
  supported.clear();
  // With mask 10 (binary 1010) families 1 and 3 pass the test below: the storage UIDs go in first,
  // then the Verification UID.
  for (int family = sfStorage; family <= sfHangingProtocolQuery; ++family) {
    if (!(mask & Bit(family))) continue;
    // Must come before the FamilyList call, which returns nullptr for this family and would be
    // dereferenced in the loop below.
    if (family == sfVerification) {
      supported.emplace_back(kVerificationSOPClass);
      continue;
    }
    const TSOPClassList* list = FamilyList(family);
    for (std::size_t i = 0; i < list->GetCount(); ++i) supported.push_back(list->GetItem(i).UID);
  }
}

// Adds to the mask and never clears a bit; to switch a family off, call SetServices with a mask
// that lacks it.
void TDicomServer::AddService(int family) { SetServices(services_ | Bit(family)); }

// On a new server the mask goes from 8 to 8 | 2 = 10, so Verification stays enabled next to
// Storage. An empty handler enables the family just the same, and DoStore then answers with its
// fallback status.
void TDicomServer::SetOnStore(TDicomStoreEvent handler) {
  onStore_ = std::move(handler);
  AddService(sfStorage);
}

// Leaves the mask alone, since a follower is an extra to the store handler: Storage has to be
// enabled through SetOnStore or SetServices.
void TDicomServer::SetOnStoreStart(TDicomStoreStartEvent handler) { onStoreStart_ = std::move(handler); }

void TDicomServer::SetOnQueryRetrieve(TDicomQueryEvent handler) {
  onQueryRetrieve_ = std::move(handler);
  AddService(sfQueryRetrieve);
}

void TDicomServer::SetOnProcedureStep(TDicomNServiceEvent handler) {
  onProcedureStep_ = std::move(handler);
  AddService(sfProcedureStep);
}

void TDicomServer::SetOnStorageCommitment(TDicomNServiceEvent handler) {
  onStorageCommitment_ = std::move(handler);
  AddService(sfStorageCommitment);
}

void TDicomServer::SetOnWorklist(TDicomQueryEvent handler) {
  onWorklist_ = std::move(handler);
  AddService(sfModalityWorklist);
}

void TDicomServer::SetOnGPWorklist(TDicomQueryEvent handler) {
  onGPWorklist_ = std::move(handler);
  AddService(sfGeneralWorklist);
}

void TDicomServer::SetOnHangingProtocolStore(TDicomStoreEvent handler) {
  onHangingProtocolStore_ = std::move(handler);
  AddService(sfHangingProtocolStorage);
}

void TDicomServer::SetOnHangingProtocolQuery(TDicomQueryEvent handler) {
  onHangingProtocolQuery_ = std::move(handler);
  AddService(sfHangingProtocolQuery);
}

// The fallback is DSCancel here, unlike DoHangingProtocolStore, which answers
// DSFailureUnableToProcess. Threads made by GetServerThread always have their store event set, so
// an unbound handler shows up as this status and not as an empty event.
TDimseStatus TDicomServer::DoStore(TDicomThrd& sender, THugeStream& data) {
  return onStore_ ? onStore_(sender, data) : DSCancel;
}

// A null result is a normal answer and means that the data set is received without a follower.
std::unique_ptr<TDataSetFollower> TDicomServer::DoStoreStart(TDicomThrd& sender) {
  return onStoreStart_ ? onStoreStart_(sender) : nullptr;
}

// C-FIND, C-GET and C-MOVE for this family all arrive here, and the arguments do not say which of
// them it was.
TDimseStatus TDicomServer::DoQueryRetrieve(TDicomThrd& sender, TDicomDataset& query) {
  return onQueryRetrieve_ ? onQueryRetrieve_(sender, query) : DSFailureUnableToProcess;
}

// Serves N-EVENT-REPORT, N-GET, N-SET, N-ACTION and N-CREATE; commandIndex tells the handler which
// one. The request is nullptr for N-GET, so a handler must look at the command before using it.
TDimseStatus TDicomServer::DoProcedureStep(TDicomThrd& sender, TDicomDataset* request,
                                           std::unique_ptr<TDicomDataset>& reply, std::uint32_t commandIndex,
                                           const std::string& sopClassUID, std::string& sopInstanceUID,
                                           std::int32_t actionTypeID, std::int32_t eventTypeID) {
  return onProcedureStep_ ? onProcedureStep_(sender, request, reply, commandIndex, sopClassUID,
                                             sopInstanceUID, actionTypeID, eventTypeID)
                          : DSFailureUnableToProcess;
}

// Carries no type IDs, so for N-ACTION and N-EVENT-REPORT the handler does not get them as
// arguments. The request is nullptr for N-GET and N-DELETE.
TDimseStatus TDicomServer::DoPrint(TDicomThrd& sender, TDicomDataset* request,
                                   std::unique_ptr<TDicomDataset>& reply, std::uint32_t commandIndex,
                                   const std::string& sopClassUID, std::string& sopInstanceUID) {
  return onPrint_ ? onPrint_(sender, request, reply, commandIndex, sopClassUID, sopInstanceUID)
                  : DSFailureUnableToProcess;
}

// Reached by N-ACTION, with eventTypeID at -1, and by N-EVENT-REPORT, with actionTypeID at -1.
TDimseStatus TDicomServer::DoStorageCommitment(TDicomThrd& sender, TDicomDataset* request,
                                               std::unique_ptr<TDicomDataset>& reply,
                                               std::uint32_t commandIndex, const std::string& sopClassUID,
                                               std::string& sopInstanceUID, std::int32_t actionTypeID,
                                               std::int32_t eventTypeID) {
  return onStorageCommitment_ ? onStorageCommitment_(sender, request, reply, commandIndex, sopClassUID,
                                                     sopInstanceUID, actionTypeID, eventTypeID)
                              : DSFailureUnableToProcess;
}

TDimseStatus TDicomServer::DoWorklist(TDicomThrd& sender, TDicomDataset& query) {
  return onWorklist_ ? onWorklist_(sender, query) : DSFailureUnableToProcess;
}

TDimseStatus TDicomServer::DoGPWorklist(TDicomThrd& sender, TDicomDataset& query) {
  return onGPWorklist_ ? onGPWorklist_(sender, query) : DSFailureUnableToProcess;
}

TDimseStatus TDicomServer::DoEventLogging(TDicomThrd& sender, TDicomDataset* request,
                                          std::unique_ptr<TDicomDataset>& reply, std::uint32_t commandIndex,
                                          const std::string& sopClassUID, std::string& sopInstanceUID) {
  return onEventLogging_ ? onEventLogging_(sender, request, reply, commandIndex, sopClassUID, sopInstanceUID)
                         : DSFailureUnableToProcess;
}

TDimseStatus TDicomServer::DoRelevantPatientQuery(TDicomThrd& sender, TDicomDataset& query) {
  return onRelevantPatientQuery_ ? onRelevantPatientQuery_(sender, query) : DSFailureUnableToProcess;
}

TDimseStatus TDicomServer::DoInstanceAvailability(TDicomThrd& sender, TDicomDataset* request,
                                                  std::unique_ptr<TDicomDataset>& reply,
                                                  std::uint32_t commandIndex, const std::string& sopClassUID,
                                                  std::string& sopInstanceUID) {
  return onInstanceAvailability_
             ? onInstanceAvailability_(sender, request, reply, commandIndex, sopClassUID, sopInstanceUID)
             : DSFailureUnableToProcess;
}

// Reached by N-CREATE, N-ACTION and N-GET; for N-GET the request is nullptr.
TDimseStatus TDicomServer::DoMediaCreation(TDicomThrd& sender, TDicomDataset* request,
                                           std::unique_ptr<TDicomDataset>& reply, std::uint32_t commandIndex,
                                           const std::string& sopClassUID, std::string& sopInstanceUID) {
  return onMediaCreation_
             ? onMediaCreation_(sender, request, reply, commandIndex, sopClassUID, sopInstanceUID)
             : DSFailureUnableToProcess;
}

TDimseStatus TDicomServer::DoHangingProtocolStore(TDicomThrd& sender, THugeStream& data) {
  return onHangingProtocolStore_ ? onHangingProtocolStore_(sender, data) : DSFailureUnableToProcess;
}

TDimseStatus TDicomServer::DoHangingProtocolQuery(TDicomThrd& sender, TDicomDataset& query) {
  return onHangingProtocolQuery_ ? onHangingProtocolQuery_(sender, query) : DSFailureUnableToProcess;
}

// Every event is filled in, whether or not a handler is bound, so the thread's own tests for an
// empty event pass and the Do methods decide the fallback status. The events hold a plain pointer
// to this server, which must therefore outlive the thread's work.
std::unique_ptr<TBlockSocketServerThrd> TDicomServer::GetServerThread(int /*index*/) {
  auto thread = std::make_unique<TDicomThrd>();
  ConfigureThread(*thread);
  // Bound to this server's operations, so handlers bound later reach
  // threads made earlier.
  using namespace std::placeholders;
  TDicomFamilyEvents events;
  events.store = [this](TDicomThrd& t, THugeStream& d) { return DoStore(t, d); };
  events.storeStart = [this](TDicomThrd& t) { return DoStoreStart(t); };
  events.queryRetrieve = [this](TDicomThrd& t, TDicomDataset& q) { return DoQueryRetrieve(t, q); };
  // A bound pointer to a virtual member still dispatches virtually, so an override of a Do method
  // in a derived server is reached. The placeholders forward their arguments, so reply and
  // sopInstanceUID stay references and the handler's changes get back to the thread.
  events.procedureStep = std::bind(&TDicomServer::DoProcedureStep, this, _1, _2, _3, _4, _5, _6, _7, _8);
  events.print = std::bind(&TDicomServer::DoPrint, this, _1, _2, _3, _4, _5, _6);
  events.storageCommitment =
      std::bind(&TDicomServer::DoStorageCommitment, this, _1, _2, _3, _4, _5, _6, _7, _8);
  events.worklist = [this](TDicomThrd& t, TDicomDataset& q) { return DoWorklist(t, q); };
  events.gpWorklist = [this](TDicomThrd& t, TDicomDataset& q) { return DoGPWorklist(t, q); };
  events.eventLogging = std::bind(&TDicomServer::DoEventLogging, this, _1, _2, _3, _4, _5, _6);
  events.relevantPatientQuery = [this](TDicomThrd& t, TDicomDataset& q) {
    return DoRelevantPatientQuery(t, q);
  };
  events.instanceAvailability =
      std::bind(&TDicomServer::DoInstanceAvailability, this, _1, _2, _3, _4, _5, _6);
  events.mediaCreation = std::bind(&TDicomServer::DoMediaCreation, this, _1, _2, _3, _4, _5, _6);
  events.hangingProtocolStore = [this](TDicomThrd& t, THugeStream& d) {
    return DoHangingProtocolStore(t, d);
  };
  events.hangingProtocolQuery = [this](TDicomThrd& t, TDicomDataset& q) {
    return DoHangingProtocolQuery(t, q);
  };
  // Done before the thread is handed out, so the caller receives it with its events in place.
  thread->SetFamilyEvents(std::move(events));
  return thread;
}

// ---------------------------------------------------------------------------
// TDicomThrd

TDicomThrd::~TDicomThrd() {
  // The wait has to happen in this destructor: once it ends, events_ and storeFollower_ are
  // destroyed and the Handle overrides can no longer be reached, while a running thread would
  // still use them.
  Terminate();
  WaitFor();
}

int TDicomThrd::GetServiceFamily() const {
  // The first list that contains the UID wins, so this order would decide if a UID stood in two
  // lists. Verification is left out because its list is nullptr and the loop dereferences the
  // result without a test.
  static constexpr int kOrder[] = {sfStorage,
                                   sfQueryRetrieve,
                                   sfProcedureStep,
                                   sfPrint,
                                   sfStorageCommitment,
                                   sfModalityWorklist,
                                   sfGeneralWorklist,
                                   sfEventLogging,
                                   sfRelevantPatientQuery,
                                   sfInstanceAvailability,
                                   sfMediaCreation,
                                   sfHangingProtocolStorage,
                                   sfHangingProtocolQuery};
  for (int family : kOrder) {
    if (FamilyList(family)->Contains(AbstractSyntax())) return family;
  }
  return sfNone;
}

// Query mode is set before loading because it affects how values such as date ranges are read.
std::unique_ptr<TDicomDataset> TDicomThrd::ReadRequestDataset(bool queryMode) {
  auto dataset = std::make_unique<TDicomDataset>();
  dataset->SetQueryMode(queryMode);
  // Receiving can leave the position anywhere, so loading starts from an explicit 0. The second
  // rewind lets a handler that reads the raw stream begin at its first byte again.
  DataStream().SetPosition(0);
  dataset->LoadFromStream(DataStream(), TransferSyntax());
  DataStream().SetPosition(0);
  return dataset;
}

void TDicomThrd::DataSetStarting() {
  // Drops a follower left from an earlier request, for example one whose handler never ran. It
  // comes before the test below so that a request of another kind cannot inherit it.
  storeFollower_.reset();
  if (Message().Command() != dcCStoreRQ || GetServiceFamily() != sfStorage || !events_.storeStart) return;
  try {
    // If this throws, the assignment does not take place and storeFollower_ stays null from the
    // reset above. Exceptions not derived from std::exception are not caught here.
    storeFollower_ = events_.storeStart(*this);
  } catch (const std::exception& e) {
    // Following is only a head start: the store goes on without it.
    GlobalLog().DebugFmt("[DicomServer] No follower for a data set. Message: %s", e.what());
  }
}

void TDicomThrd::DataSetArriving(THugeStream& data, bool complete) {
  // Bytes already waiting are received first: the follower only fills the
  // time the thread would spend waiting for the peer, and the rest of its
  // work is left to the handler.
  if (!storeFollower_ || complete || DataWaiting()) return;
  // A null result means the bytes are not held in memory as one block. Dropping the follower makes
  // later calls for this data set return at the first test, and StoreFollower then gives the
  // handler nullptr.
  if (TMemoryStream* memory = data.MemoryBacking()) {
    // No try block guards this call, which is why Arrived must not raise. The span is a view into
    // the receive buffer, so a follower should not count on it after the call, as the buffer can
    // move while it grows.
    storeFollower_->Arrived(std::as_const(*memory).Bytes());
  } else {
    // A data set too large for memory is not followed.
    storeFollower_.reset();
  }
}

TDimseStatus TDicomThrd::HandleCStore() {
  switch (GetServiceFamily()) {
    case sfStorage: {
      // The follower belongs to this request only.
      struct TDrop {
        std::unique_ptr<TDataSetFollower>& follower;
        // Runs after the handler has returned its status, and also when it throws, so the handler
        // can use StoreFollower during the whole call and the next request starts without one.
        ~TDrop() { follower.reset(); }
      } drop{storeFollower_};
      return events_.store ? events_.store(*this, DataStream()) : DSCancel;
    }
    case sfHangingProtocolStorage:
      return events_.hangingProtocolStore ? events_.hangingProtocolStore(*this, DataStream())
                                          : DSFailureUnableToProcess;
    default:
      // Reached when a C-STORE arrives on a context of a family that does not store, such as a
      // worklist, or of no family.
      return DSFailureUnableToProcess;
  }
}

TDimseStatus TDicomThrd::HandleCFind() {
  const int family = GetServiceFamily();
  // Points into events_ to avoid copying a std::function; it is set on every path that gets past
  // the switch.
  TDicomQueryEvent* event = nullptr;
  switch (family) {
    case sfQueryRetrieve:
      event = &events_.queryRetrieve;
      break;
    case sfModalityWorklist:
      event = &events_.worklist;
      break;
    case sfGeneralWorklist:
      event = &events_.gpWorklist;
      break;
    case sfRelevantPatientQuery:
      event = &events_.relevantPatientQuery;
      break;
    case sfHangingProtocolQuery:
      event = &events_.hangingProtocolQuery;
      break;
    default:
      return DSFailureUnableToProcess;
  }
  // Tests the std::function behind the pointer, not the pointer. It comes before the read so that
  // no data set is parsed without a receiver.
  if (!*event) return DSFailureUnableToProcess;
  // Date ranges are read as ranges only in the archive and worklist keys.
  std::unique_ptr<TDicomDataset> query =
      ReadRequestDataset(family == sfQueryRetrieve || family == sfModalityWorklist);
  // The query lives until this method returns, so a handler must not keep a reference to it.
  return (*event)(*this, *query);
}

// Shared by C-GET and C-MOVE, which differ in nothing here. The events are the same ones
// HandleCFind fires for these two families, but the keys are read with query mode off.
TDimseStatus TDicomThrd::Retrieve() {
  TDicomQueryEvent* event = nullptr;
  switch (GetServiceFamily()) {
    case sfQueryRetrieve:
      event = &events_.queryRetrieve;
      break;
    case sfHangingProtocolQuery:
      event = &events_.hangingProtocolQuery;
      break;
    default:
      return DSFailureUnableToProcess;
  }
  if (!*event) return DSFailureUnableToProcess;
  std::unique_ptr<TDicomDataset> query = ReadRequestDataset(false);
  return (*event)(*this, *query);
}

TDimseStatus TDicomThrd::HandleCGet() { return Retrieve(); }

TDimseStatus TDicomThrd::HandleCMove() { return Retrieve(); }

TDimseStatus TDicomThrd::HandleNEventReport(std::unique_ptr<TDicomDataset>& reply) {
  const int family = GetServiceFamily();
  // Refused families leave before the data set is parsed and before the message is touched.
  if (family != sfProcedureStep && family != sfPrint && family != sfStorageCommitment)
    return DSFailureUnableToProcess;
  std::unique_ptr<TDicomDataset> request = ReadRequestDataset(false);
  TDicomMessage& message = Message();
  // A copy that is not const, since the handler gets it by reference and may replace it.
  // N-EVENT-REPORT and N-CREATE use the Affected UIDs; the other N-services here use the Requested
  // ones.
  std::string instance = message.AffectedSOPInstanceUID();
  const std::string sopClass = message.AffectedSOPClassUID();
  const std::int32_t eventType = message.EventTypeID();
  // Stays the answer when the family is accepted but its event is empty; the UID is then written
  // back unchanged.
  TDimseStatus status = DSFailureUnableToProcess;
  if (family == sfProcedureStep && events_.procedureStep) {
    status = events_.procedureStep(*this, request.get(), reply, dcNEventReportRQ, sopClass, instance,
                                   kNotApplicable, eventType);
  } else if (family == sfPrint && events_.print) {
    status = events_.print(*this, request.get(), reply, dcNEventReportRQ, sopClass, instance);
  } else if (family == sfStorageCommitment && events_.storageCommitment) {
    status = events_.storageCommitment(*this, request.get(), reply, dcNEventReportRQ, sopClass, instance,
                                       kNotApplicable, eventType);
  }
  // Has to follow the handler call, as it carries a changed instance UID back into the message,
  // from which the response takes it. If the handler throws, the message keeps the old UID.
  message.SetAffectedSOPInstanceUID(instance);
  return status;
}

TDimseStatus TDicomThrd::HandleNGet(std::unique_ptr<TDicomDataset>& reply) {
  const int family = GetServiceFamily();
  TDicomMessage& message = Message();
  std::string instance = message.RequestedSOPInstanceUID();
  const std::string sopClass = message.RequestedSOPClassUID();
  TDimseStatus status = DSFailureUnableToProcess;
  if (family == sfProcedureStep && events_.procedureStep) {
    // N-GET has no data set to read, so the request is nullptr and the handler works from the two
    // UIDs and fills reply.
    status = events_.procedureStep(*this, nullptr, reply, dcNGetRQ, sopClass, instance, kNotApplicable,
                                   kNotApplicable);
  } else if (family == sfPrint && events_.print) {
    status = events_.print(*this, nullptr, reply, dcNGetRQ, sopClass, instance);
  } else if (family == sfMediaCreation && events_.mediaCreation) {
    status = events_.mediaCreation(*this, nullptr, reply, dcNGetRQ, sopClass, instance);
  } else {
    // Covers both an unsuitable family and an empty event, and leaves the message as it was.
    return DSFailureUnableToProcess;
  }
  message.SetRequestedSOPInstanceUID(instance);
  return status;
}

TDimseStatus TDicomThrd::HandleNSet(std::unique_ptr<TDicomDataset>& reply) {
  const int family = GetServiceFamily();
  if (family != sfProcedureStep && family != sfPrint) return DSFailureUnableToProcess;
  std::unique_ptr<TDicomDataset> request = ReadRequestDataset(false);
  TDicomMessage& message = Message();
  std::string instance = message.RequestedSOPInstanceUID();
  const std::string sopClass = message.RequestedSOPClassUID();
  TDimseStatus status = DSFailureUnableToProcess;
  if (family == sfProcedureStep && events_.procedureStep) {
    status = events_.procedureStep(*this, request.get(), reply, dcNSetRQ, sopClass, instance, kNotApplicable,
                                   kNotApplicable);
  } else if (family == sfPrint && events_.print) {
    status = events_.print(*this, request.get(), reply, dcNSetRQ, sopClass, instance);
  }
  message.SetRequestedSOPInstanceUID(instance);
  return status;
}

TDimseStatus TDicomThrd::HandleNAction(std::unique_ptr<TDicomDataset>& reply) {
  const int family = GetServiceFamily();
  if (family != sfProcedureStep && family != sfPrint && family != sfStorageCommitment &&
      family != sfEventLogging && family != sfMediaCreation)
    return DSFailureUnableToProcess;
  std::unique_ptr<TDicomDataset> request = ReadRequestDataset(false);
  TDicomMessage& message = Message();
  std::string instance = message.RequestedSOPInstanceUID();
  const std::string sopClass = message.RequestedSOPClassUID();
  // Goes to the procedure step and storage commitment events; the event types of the other three
  // families have no parameter for it.
  const std::int32_t actionType = message.ActionTypeID();
  TDimseStatus status = DSFailureUnableToProcess;
  if (family == sfProcedureStep && events_.procedureStep) {
    status = events_.procedureStep(*this, request.get(), reply, dcNActionRQ, sopClass, instance, actionType,
                                   kNotApplicable);
  } else if (family == sfPrint && events_.print) {
    status = events_.print(*this, request.get(), reply, dcNActionRQ, sopClass, instance);
  } else if (family == sfStorageCommitment && events_.storageCommitment) {
    status = events_.storageCommitment(*this, request.get(), reply, dcNActionRQ, sopClass, instance,
                                       actionType, kNotApplicable);
  } else if (family == sfEventLogging && events_.eventLogging) {
    status = events_.eventLogging(*this, request.get(), reply, dcNActionRQ, sopClass, instance);
  } else if (family == sfMediaCreation && events_.mediaCreation) {
    status = events_.mediaCreation(*this, request.get(), reply, dcNActionRQ, sopClass, instance);
  }
  message.SetRequestedSOPInstanceUID(instance);
  return status;
}

TDimseStatus TDicomThrd::HandleNCreate(std::unique_ptr<TDicomDataset>& reply) {
  const int family = GetServiceFamily();
  if (family != sfProcedureStep && family != sfPrint && family != sfInstanceAvailability &&
      family != sfMediaCreation)
    return DSFailureUnableToProcess;
  std::unique_ptr<TDicomDataset> request = ReadRequestDataset(false);
  TDicomMessage& message = Message();
  // May be empty if the requester leaves the choice of UID to the provider; a handler that assigns
  // one puts it here, and the write-back below places it in the message.
  std::string instance = message.AffectedSOPInstanceUID();
  const std::string sopClass = message.AffectedSOPClassUID();
  TDimseStatus status = DSFailureUnableToProcess;
  if (family == sfProcedureStep && events_.procedureStep) {
    status = events_.procedureStep(*this, request.get(), reply, dcNCreateRQ, sopClass, instance,
                                   kNotApplicable, kNotApplicable);
  } else if (family == sfPrint && events_.print) {
    status = events_.print(*this, request.get(), reply, dcNCreateRQ, sopClass, instance);
  } else if (family == sfInstanceAvailability && events_.instanceAvailability) {
    status = events_.instanceAvailability(*this, request.get(), reply, dcNCreateRQ, sopClass, instance);
  } else if (family == sfMediaCreation && events_.mediaCreation) {
    status = events_.mediaCreation(*this, request.get(), reply, dcNCreateRQ, sopClass, instance);
  }
  message.SetAffectedSOPInstanceUID(instance);
  return status;
}

TDimseStatus TDicomThrd::HandleNDelete() {
  // Print is the one family with deletable instances here, so no further dispatch by family is
  // needed.
  if (GetServiceFamily() != sfPrint) return DSFailureUnableToProcess;
  TDicomMessage& message = Message();
  std::string instance = message.RequestedSOPInstanceUID();
  const std::string sopClass = message.RequestedSOPClassUID();
  TDimseStatus status = DSFailureUnableToProcess;
  // A reply the handler makes is not sent; it goes with this scope.
  std::unique_ptr<TDicomDataset> reply;
  if (events_.print) status = events_.print(*this, nullptr, reply, dcNDeleteRQ, sopClass, instance);
  message.SetRequestedSOPInstanceUID(instance);
  return status;
}

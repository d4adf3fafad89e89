/*
 * Builds DICOM messages from database rows and sends them to the subscribed receivers. AddData
 * fills or replaces a handler's dataset; Fire encodes it once and starts one worker for each
 * receiver; each worker decodes its own copy and sends it through Deliver. Instance availability
 * gathers many rows of one series into a single message, while a procedure step job forwards the
 * dataset stored in its row. The outcome goes back as a worker status, which the notifier uses to
 * log failures and block unreachable receivers.
 */
#include "services/UserNotifierDicom.h"

#include <algorithm>
#include <array>
#include <functional>

#include "db/DBInterface.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "dicom/network/DicomClient.h"
#include "host/Log.h"
#include "platform/Stream.h"

namespace {

// A missing column and a null one both come back as an empty string, so callers test for emptiness
// only.
std::string Column(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item && item->IsSet() ? item->GetAsString() : std::string();
}

// Overwrites the first value or adds one. An empty text on an element without values adds nothing,
// so the element is present but has no value.
void SetText(TDicomDataset& dataset, std::uint32_t tag, std::string_view value) {
  TDataElement* element = FindOrAdd(dataset, tag);
  if (!element) return;
  if (element->GetValueCount() > 0) {
    element->SetString(0, value);
  } else if (!value.empty()) {
    element->AddString(value);
  }
}

// Decode reads the same transfer syntax; the two must be changed together. Stored procedure step
// datasets are read with it as well.
std::string Encode(TDicomDataset& dataset) {
  TMemoryStream stream;
  dataset.SaveToStream(stream, TExplicitVRLittleEndian);
  return std::string(stream.View());
}

std::unique_ptr<TDicomDataset> Decode(const std::string& bytes) {
  auto dataset = std::make_unique<TDicomDataset>();
  // Empty input is a valid case and gives an empty dataset: a procedure step row without a stored
  // dataset ends up here.
  if (bytes.empty()) return dataset;
  // The braces matter: with round brackets C++ would read this line as a function declaration.
  TMemoryStream stream{std::string_view(bytes)};
  dataset->LoadFromStream(stream, TExplicitVRLittleEndian);
  return dataset;
}

struct TDelivery {
  // Starts as failed, so only an explicit success turns it into a delivery.
  int status = wsFailed;
  std::string message;
};

// Associates with the receiver as the server's AE title, with the user
// identity its party asks for, and sends one request.
TDelivery Deliver(const TReceiver& receiver, const std::string& aeTitle, int requestKind, int family,
                  std::string_view workerName, const std::string& unknownAuthText,
                  const std::function<bool(TDicomClient&)>& send) {
  TDicomClient client;
  client.Host = receiver.IPAddress;
  client.Port = receiver.IPPort;
  client.SetUseTLS(receiver.UseTLS);
  client.SetCallingAETitle(aeTitle);
  client.SetCalledAETitle(receiver.AETitle);
  // The receiver's type selects the identity sent with the association: 0 none, 1 the user name, 2
  // the user name with passcode.
  switch (receiver.DicomAuthType) {
    case 0:
      break;
    case 2:
      // The passcode is set only on this branch. Type 2 without TLS logs a warning and falls
      // through to type 1, so the receiver gets the name alone.
      if (receiver.UseTLS) {
        client.OwnUserInfo.IdentityType = uitUserNameAndPasscode;
        client.OwnUserInfo.SetIdentityPrimaryField(receiver.LoginName);
        client.OwnUserInfo.SetIdentitySecondaryField(receiver.Password);
        break;
      }
      // The password column never crosses the network in the clear.
      GlobalLog().Warning("[UserNotifier] [" + std::string(workerName) +
                          "] The receiver has no TLS: its user name is sent without passcode. Receiver: " +
                          receiver.GetDescription());
      [[fallthrough]];
    case 1:
      client.OwnUserInfo.IdentityType = uitUserName;
      client.OwnUserInfo.SetIdentityPrimaryField(receiver.LoginName);
      break;
    default:
      // Returns before a connection is tried. The status is wsFailed and not wsNoConnection, so
      // the notifier does not block the receiver for it.
      return {wsFailed, unknownAuthText};
  }
  bool connected = false;
  std::string reason;
  // Connect can fail by returning false or by raising. Both end as wsNoConnection, the status on
  // which the notifier blocks the receiver for a while; an exception also adds its text to the
  // message.
  try {
    connected = client.Connect(requestKind, family);
  } catch (const std::exception& e) {
    reason = std::string(" Message: ") + e.what();
  }
  if (!connected)
    return {wsNoConnection, "Unable to connect. Receiver: " + receiver.GetDescription() + reason};
  TDelivery result;
  // A refused request is wsFailed: the receiver was reached, so it is not blocked.
  if (send(client)) {
    result.status = wsDelivered;
  } else {
    result.message = "Failed to send data. Receiver: " + receiver.GetDescription();
  }
  // The result is already settled here, so an error while releasing must not turn a delivered
  // message into a failure.
  try {
    client.Release();
  } catch (const std::exception&) {
    // The connection is closed either way; the request was answered.
  }
  return result;
}

}  // namespace

// --- Instance availability ---------------------------------------------------

TInstanceAvailableEventHandler::TInstanceAvailableEventHandler()
    : dataset_(std::make_unique<TDicomDataset>()) {
  // These fields tell the notifier which tables and change kinds concern this type. Only inserts
  // count, so updating or deleting an instance row sends nothing.
  name_ = "Instance Available";
  transactionIDs_ = {"RAD-49"};
  transactionNames_ = {"Instance Availability Notification"};
  triggerTables_ = {"dicominstan"};
  watchedTables_ = {"dicominstan"};
  changeKinds_ = kChangeInsert;
  receiverType_ = ertDicom;
  // Creates the element without a value; Fire fills it with a fresh UID for each notification.
  FindOrAdd(*dataset_, tags::SOPInstanceUID);
  SetText(*dataset_, tags::SOPClassUID, kInstanceAvailabilitySOPClass);
  FindOrAdd(*dataset_, tags::StudyInstanceUID);
  FindOrAdd(*dataset_, tags::ReferencedSeriesSequence);
}

TInstanceAvailableEventHandler::~TInstanceAvailableEventHandler() = default;

// The registered prototype stays empty; every job is a new object with its own dataset and series
// list.
std::shared_ptr<TCustomEventHandler> TInstanceAvailableEventHandler::Create() const {
  return std::make_shared<TInstanceAvailableEventHandler>();
}

bool TInstanceAvailableEventHandler::HasData(const TBaseDataset& row) const {
  const std::string series = Column(row, "dcm20000e");
  return std::find(seriesList_.begin(), seriesList_.end(), series) != seriesList_.end();
}

// The series UID is the key, so instances of one series collect in one waiting job. A row without
// a series UID gives an empty key and its job does not merge.
std::string TInstanceAvailableEventHandler::MergeKey(const TBaseDataset& row) const {
  return Column(row, "dcm20000e");
}

std::string TInstanceAvailableEventHandler::GetTransactionID(const TBaseDataset& /*row*/) { return "RAD-49"; }

// Adds one instance to the message under its series. Each complete row also sets the due time
// anew, so a job waits until its series has been quiet: with 10000 ms that is 10000 / 86400000,
// about 0.000116 of a day, from now.
void TInstanceAvailableEventHandler::AddData(const TBaseDataset& row) {
  const std::string series = Column(row, "dcm20000e");
  // The study UID is looked up in the series table only until it is found, which saves a query for
  // each further instance of the job.
  if (studyUID_.empty() && db_ && !series.empty()) {
    if (std::unique_ptr<TRepDataset> seriesRow = db_->SelectFirst("dicomseries", {"dcm20000E"}, {series})) {
      studyUID_ = Column(*seriesRow, "dcm20000d");
    }
  }
  SetText(*dataset_, tags::StudyInstanceUID, studyUID_);
  const std::string instance = Column(row, "dcm080018");
  const std::string sopClass = Column(row, "dcm080016");
  if (std::find(seriesList_.begin(), seriesList_.end(), series) == seriesList_.end())
    seriesList_.push_back(series);
  // An incomplete row adds no item and leaves the due time as it was, though its series is already
  // in seriesList_ and the study UID has been written.
  if (series.empty() || instance.empty() || sopClass.empty()) return;

  TDataElement* seriesSequence = FindOrAdd(*dataset_, tags::ReferencedSeriesSequence);
  // Reuses the item of a series already in the message, so all its instances are listed under one
  // item.
  TDicomDataset* seriesItem = FindSequenceItemByValue(*seriesSequence, tags::SeriesInstanceUID, series);
  if (!seriesItem) {
    auto item = std::make_unique<TDicomDataset>();
    SetText(*item, tags::SeriesInstanceUID, series);
    FindOrAdd(*item, tags::ReferencedSOPSequence);
    const int index = seriesSequence->AddItem(std::move(item));
    // The sequence owns the item after the move, so the pointer has to be fetched from there.
    seriesItem = &seriesSequence->GetItem(index);
  }
  TDataElement* sopSequence = FindOrAdd(*seriesItem, tags::ReferencedSOPSequence);
  auto sop = std::make_unique<TDicomDataset>();
  SetText(*sop, tags::ReferencedSOPClassUID, sopClass);
  SetText(*sop, tags::ReferencedSOPInstanceUID, instance);
  SetText(*sop, tags::InstanceAvailability, "ONLINE");
  // Names this server as the place to retrieve the instance from; aeTitle_ must therefore be set
  // before the first row is added.
  SetText(*sop, tags::RetrieveAETitle, aeTitle_);
  sopSequence->AddItem(std::move(sop));
  // A notification leaves the quiet time (10 seconds) after the last
  // instance of its series; due times are day counts.
  dueTime_ = Now() + static_cast<double>(quietTime_.count()) / 86400000.0;
}

void TInstanceAvailableEventHandler::Fire() {
  // One UID for the whole notification: it goes into the dataset and to every worker, so all
  // receivers are told of the same SOP instance.
  const std::string uid = NewDicomUID();
  SetText(*dataset_, tags::SOPInstanceUID, uid);
  // The workers share these constant bytes and not the dataset, so no thread touches an object
  // that another one is using.
  auto encoded = std::make_shared<const std::string>(Encode(*dataset_));
  std::vector<std::unique_ptr<TEventHandlerWorkerThread>> workers;
  for (const auto& receiver : receivers_) {
    auto worker = std::make_unique<TInstanceAvailableThread>(encoded, aeTitle_, uid);
    // The worker gets a plain pointer to a receiver the job owns, so the job must outlive its
    // workers. The notifier's working list keeps it alive meanwhile.
    worker->SetReceiver(receiver.get());
    workers.push_back(std::move(worker));
  }
  StartWorkers(std::move(workers));
}

void TInstanceAvailableThread::DoWork() {
  std::unique_ptr<TDicomDataset> dataset = Decode(*encoded_);
  const TDelivery result =
      Deliver(Receiver(), aeTitle_, crkNCreate, cfInstanceAvailability, ClassName(),
              "Unknown user authentification type.", [&](TDicomClient& client) {
                // Passes a local copy, so the member keeps its value whatever the call does with
                // its argument.
                std::string uid = sopInstanceUID_;
                return client.SendNCreate(kInstanceAvailabilitySOPClass, uid, dataset.get(), nullptr);
              });
  SetStatus(result.status, result.message);
}

// --- Procedure steps ----------------------------------------------------------

TProcedureStepEventHandler::TProcedureStepEventHandler() : dataset_(std::make_unique<TDicomDataset>()) {
  // Inserts and updates are forwarded, as create and set requests; deletions are not among the
  // kinds listened to.
  changeKinds_ = kChangeInsert | kChangeUpdate;
  receiverType_ = ertDicom;
}

TProcedureStepEventHandler::~TProcedureStepEventHandler() = default;

// Replaces the dataset instead of adding to it, so the job carries the state of the last row
// given.
void TProcedureStepEventHandler::AddData(const TBaseDataset& row) {
  const TRepDataItem* stored = row.FindItem("dicomdataset");
  dataset_ = Decode(stored && stored->IsSet() ? stored->GetAsString() : std::string());
  // The UID inside the dataset wins over the one in the column. If both are empty, sopInstanceUID_
  // keeps its earlier value.
  std::string uid = FirstValue(*dataset_, tags::SOPInstanceUID);
  if (uid.empty()) uid = Column(row, "dcm080018");
  if (!uid.empty()) sopInstanceUID_ = uid;
}

// Here the SOP instance UID comes from the row and is not made anew, because the receiver must see
// the same procedure step in the create and in later set requests.
void TProcedureStepEventHandler::Fire() {
  auto encoded = std::make_shared<const std::string>(Encode(*dataset_));
  std::vector<std::unique_ptr<TEventHandlerWorkerThread>> workers;
  for (const auto& receiver : receivers_) {
    // The change kind goes along as the event mode, from which DoWork chooses the request: 0
    // creates, 1 sets.
    auto worker =
        std::make_unique<TProcedureStepThread>(encoded, kind_, aeTitle_, sopClassUID_, sopInstanceUID_);
    worker->SetReceiver(receiver.get());
    workers.push_back(std::move(worker));
  }
  StartWorkers(std::move(workers));
}

TMPPSEventHandler::TMPPSEventHandler() {
  name_ = "MPPS Forwarder";
  // The names below are in the same order as these IDs, so an entry added to one list needs its
  // counterpart in the other.
  transactionIDs_ = {"RAD-6", "RAD-7", "RAD-20", "RAD-21"};
  transactionNames_ = {"Modality Procedure Step In Progress",
                       "Modality Procedure Step Completed/Discontinued", "Creator Procedure Step In Progress",
                       "Creator Procedure Step Completed"};
  triggerTables_ = {"mpps"};
  watchedTables_ = {"mpps"};
  sopClassUID_ = kMPPSSOPClass;
}

std::shared_ptr<TCustomEventHandler> TMPPSEventHandler::Create() const {
  return std::make_shared<TMPPSEventHandler>();
}

// Chooses the transaction by who performed the step, found through the station's AE title in the
// users table, and by insert or update. Example: an update from a station of type "DicomBurner" is
// at position 2, counts as creator and gives "RAD-21".
std::string TMPPSEventHandler::GetTransactionID(const TBaseDataset& row) {
  // The modality is assumed when there is no station, no database, no matching user or a type that
  // is not in the list.
  enum { kModality, kCreator, kNone } node = kModality;
  const std::string station = Column(row, "dcm400241");
  if (!station.empty() && db_) {
    if (std::unique_ptr<TRepDataset> party = db_->SelectFirst("users", {"aetitle"}, {station})) {
      // The order carries meaning, because the position decides below: 0 to 3 are creators, 4 is
      // the modality, 5 and 6 give no transaction. A type inserted in the middle would shift the
      // others into the wrong group.
      static constexpr std::array<std::string_view, 7> kUserTypes = {
          "CommonUser",    "DicomPrinter",   "DicomBurner", "Physician",
          "DICOMModality", "HL7Application", "Patient"};
      const std::string type = Column(*party, "usertype");
      const auto found = std::find(kUserTypes.begin(), kUserTypes.end(), type);
      if (found != kUserTypes.end()) {
        const auto position = found - kUserTypes.begin();
        node = position <= 3 ? kCreator : position == 4 ? kModality : kNone;
      }
    }
  }
  // Relies on the notifier having set the kind before asking for the transaction.
  const bool inserted = kind_ == 0;
  switch (node) {
    case kModality:
      return inserted ? "RAD-6" : "RAD-7";
    case kCreator:
      return inserted ? "RAD-20" : "RAD-21";
    default:
      // An empty ID makes the notifier skip the row for this handler, so a step whose station is a
      // "Patient" or "HL7Application" user is not forwarded.
      return {};
  }
}

TGPSPSEventHandler::TGPSPSEventHandler() {
  name_ = "GPSPS Forwarder";
  triggerTables_ = {"gpsps"};
  watchedTables_ = {"gpsps"};
  // The workers send under this class; the rest of the work, from reading the row to firing, is
  // done by the shared procedure step base.
  sopClassUID_ = kGPSPSSOPClass;
}

std::shared_ptr<TCustomEventHandler> TGPSPSEventHandler::Create() const {
  return std::make_shared<TGPSPSEventHandler>();
}

TGPPPSEventHandler::TGPPPSEventHandler() {
  name_ = "GPPPS Forwarder";
  transactionIDs_ = {"RAD-42"};
  transactionNames_ = {"Performed Work Status Update"};
  triggerTables_ = {"gppps"};
  watchedTables_ = {"gppps"};
  sopClassUID_ = kGPPPSSOPClass;
}

std::shared_ptr<TCustomEventHandler> TGPPPSEventHandler::Create() const {
  return std::make_shared<TGPPPSEventHandler>();
}

// Creation and update share one transaction, so a receiver subscribed to it gets both.
std::string TGPPPSEventHandler::GetTransactionID(const TBaseDataset& /*row*/) { return "RAD-42"; }

void TProcedureStepThread::DoWork() {
  const std::string unknownAuth = "Unknown user authentification type. " + Receiver().GetDescription();
  // The same range that Deliver handles, tested early so that nothing is decoded for a receiver
  // that cannot be served.
  if (Receiver().DicomAuthType < 0 || Receiver().DicomAuthType > 2) {
    SetStatus(wsFailed, unknownAuth);
    return;
  }
  // Only insert (0) and update (1) have a matching request. A deletion would be 2 and ends here as
  // a failure, without a connection.
  if (eventMode_ > 1) {
    SetStatus(wsFailed, "Unsupported event mode.");
    return;
  }
  std::unique_ptr<TDicomDataset> dataset = Decode(*encoded_);
  // The request kind proposed on connecting must match the call made in the lambda below; both
  // depend on eventMode_.
  const TDelivery result = Deliver(Receiver(), aeTitle_, eventMode_ == 0 ? crkNCreate : crkNSet,
                                   cfProcedureStep, ClassName(), unknownAuth, [&](TDicomClient& client) {
                                     if (eventMode_ == 0) {
                                       std::string uid = sopInstanceUID_;
                                       return client.SendNCreate(sopClassUID_, uid, dataset.get(), nullptr);
                                     }
                                     // An update sends the whole stored dataset, not just the
                                     // attributes that changed.
                                     return client.SendNSet(sopClassUID_, sopInstanceUID_, *dataset, nullptr);
                                   });
  SetStatus(result.status, result.message);
}

// Must have been called on the registry the notifier uses before changes are reported; for a type
// that is not registered the notifier makes no jobs.
void RegisterDicomEventHandlers(TEventHandlersManager& manager) {
  manager.RegisterHandler<TInstanceAvailableEventHandler>();
  manager.RegisterHandler<TMPPSEventHandler>();
  manager.RegisterHandler<TGPSPSEventHandler>();
  manager.RegisterHandler<TGPPPSEventHandler>();
}

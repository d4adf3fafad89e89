/*
 * Turns changes of scheduled steps and performed steps into HL7 order messages and sends them to
 * the receivers. AddData sets orderMode_, which decides the segments and the order control code;
 * new and cancelled orders are gathered from the database and mapped from DICOM, while status
 * changes fill the ORC segment directly. Only a complete message sets hasData_, without which Fire
 * does nothing. Fire encodes the message once and starts one worker per receiver. For a new order
 * the worker also reads the placer order number from the reply and stores it.
 */
#include "services/HL7FillerOrderManagment.h"

#include <algorithm>
#include <cctype>

#include "archive/DatasetDBMap.h"
#include "archive/OrderStore.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "hl7/DICOM2HL7Mapper.h"
#include "hl7/HL7DataTypes.h"
#include "hl7/HL7NetClient.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "services/detail/HL7Sending.h"

using archive::detail::RowText;
using services::detail::THL7Delivery;

namespace {

// HL7 item numbers, by which FindElement looks fields up; 216 is the 00216 in the worker's error
// text.
constexpr std::int32_t kPV1PatientClass = 132;
constexpr std::int32_t kORCOrderControl = 215;
constexpr std::int32_t kORCPlacerOrderNumber = 216;
constexpr std::int32_t kORCFillerOrderNumber = 217;
constexpr std::int32_t kORCOrderStatus = 219;
constexpr std::int32_t kORCTransactionDateTime = 223;

// TDicomDataset::Merge: only the elements the order lacks.
constexpr int kMergeMissing = 2;
constexpr int kAccessWrite = 4;

using platform::LowerAscii;

// Since elements already present are kept, the dataset merged first wins, and the order of the
// calls in GatherOrder sets the precedence. A row without a stored dataset adds nothing.
void MergeStored(TDicomDataset& order, const TBaseDataset& row) {
  if (std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(row, "dicomdataset"))
    order.Merge(*stored, kMergeMissing);
}

void Append(THL7Segment& segment, std::int32_t item, const std::string& value) {
  if (TCommonHL7FieldElement* element = segment.FindElement(item)) element->AddValue(value);
}

}  // namespace

THL7FillerOrderManagmentEventHandler::THL7FillerOrderManagmentEventHandler()
    : message_(std::make_unique<THL7Message>()) {
  name_ = "HL7 Filler Order Managment";
  transactionIDs_ = {"RAD-3"};
  transactionNames_ = {"Filler Order Management"};
  triggerTables_ = {"imagservrequ", "requesproced", "scheprocstep", "mpps"};
  watchedTables_ = {"imagservrequ", "requesproced", "scheprocstep", "mpps"};
  changeKinds_ = kChangeInsert | kChangeUpdate | kChangeDelete;
  receiverType_ = ertHL7;
}

THL7FillerOrderManagmentEventHandler::~THL7FillerOrderManagmentEventHandler() = default;

std::shared_ptr<TCustomEventHandler> THL7FillerOrderManagmentEventHandler::Create() const {
  return std::make_shared<THL7FillerOrderManagmentEventHandler>();
}

std::string THL7FillerOrderManagmentEventHandler::GetTransactionID(const TBaseDataset& /*row*/) {
  return "RAD-3";
}

std::string THL7FillerOrderManagmentEventHandler::GetDeleteTransactionID() { return "RAD-3"; }

void THL7FillerOrderManagmentEventHandler::AddData(const TBaseDataset& row) {
  // The maps and the pages name the tables in differing case.
  const std::string table = LowerAscii(row.TableName());
  if (table == "mpps" && (kind_ == dckInsert || kind_ == dckUpdate)) {
    AddStatusChange(row);
    return;
  }
  // Updates of a scheduled step and deletions of a performed step end here, as do all rows of the
  // other two registered tables.
  if (table != "scheprocstep" || (kind_ != dckInsert && kind_ != dckDelete)) return;
  orderMode_ = kind_ == dckInsert ? kNewOrder : kCancelledOrder;
  TDicomDataset order;
  // Cancellations need the complete chain up to the patient as well, and raise without it.
  if (!GatherOrder(row, order)) throw ENotifyHL7Exception("Failed to get Modality Worklist Dataset.");
  // An order its placer sent with a number stays known to it by that
  // number: only an order scheduled here without one asks for one.
  if (orderMode_ == kNewOrder && !placerNumber_.empty()) return;
  // Must come before Map, because it clears the message and would wipe the mapped values.
  BuildTemplate();
  if (!DICOMToHL7Mapper().Map(order, *message_))
    throw ENotifyHL7Exception("Failed to map DICOM data to HL7 data.");
  hasData_ = true;
}

// Follows the keys from the scheduled step to its requested procedure, from there by accession
// number to the service request, and on to the patient. The result is true only when the patient
// row was found; the visit is optional. On the way it sets accessionNumber_, which the workers
// need to store a reply, and placerNumber_, which AddData tests.
bool THL7FillerOrderManagmentEventHandler::GatherOrder(const TBaseDataset& row, TDicomDataset& order) {
  MergeStored(order, row);
  bool found = false;
  const std::string procedureId = RowText(row, "dcm401001");
  if (procedureId.empty()) return false;
  std::unique_ptr<TRepDataset> procedure = db_->SelectFirst("requesproced", {"dcm401001"}, {procedureId});
  if (!procedure) return false;
  MergeStored(order, *procedure);
  const std::string accession = RowText(*procedure, "dcm080050");
  if (!accession.empty()) {
    accessionNumber_ = accession;
    if (std::unique_ptr<TRepDataset> request = db_->SelectFirst("imagservrequ", {"dcm080050"}, {accession})) {
      MergeStored(order, *request);
      placerNumber_ = RowText(*request, "dcm402016");
      const std::string serverPatId = RowText(*request, "serverpatid");
      if (!serverPatId.empty()) {
        if (std::unique_ptr<TRepDataset> patient = db_->GetDatasetByID("patients", serverPatId)) {
          MergeStored(order, *patient);
          found = true;
        }
      }
    }
  }
  const std::string admissionId = RowText(*procedure, "dcm380010");
  if (!admissionId.empty()) {
    if (std::unique_ptr<TRepDataset> visit = db_->SelectFirst("visit", {"dcm380010"}, {admissionId}))
      MergeStored(order, *visit);
  }
  return found;
}

// Reads orderMode_, so that must be set before. A new order gets PID, PV1, ORC and OBR after the
// header, a cancelled one the same without OBR, and a status change ORC alone.
void THL7FillerOrderManagmentEventHandler::BuildTemplate() {
  message_->Clear();
  services::detail::AddOrderMessageHeader(*message_, hl7Application_, hl7Facility_);
  if (orderMode_ != kStatusChange) {
    message_->AddSegment(services::detail::NewHL7Segment("PID"));
    std::unique_ptr<THL7Segment> pv1 = services::detail::NewHL7Segment("PV1");
    Append(*pv1, kPV1PatientClass, "U");
    message_->AddSegment(std::move(pv1));
  }
  std::unique_ptr<THL7Segment> orc = services::detail::NewHL7Segment("ORC");
  // In HL7, SN asks the receiver for an order number, OC reports a cancelled order and SC a
  // changed status.
  Append(*orc, kORCOrderControl,
         orderMode_ == kNewOrder         ? "SN"
         : orderMode_ == kCancelledOrder ? "OC"
                                         : "SC");
  Append(*orc, kORCTransactionDateTime, DateTimeToHL7TS(platform::NowLocalDayCount()));
  message_->AddSegment(std::move(orc));
  if (orderMode_ == kNewOrder) message_->AddSegment(services::detail::NewHL7Segment("OBR"));
}

void THL7FillerOrderManagmentEventHandler::AddStatusChange(const TBaseDataset& row) {
  orderMode_ = kStatusChange;
  std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(row, "dicomdataset");
  if (!stored) return;
  const std::string status = platform::UpperAscii(FirstValue(*stored, tags::PerformedProcedureStepStatus));
  if (status.empty()) return;
  // Stays empty for any other status; the message then goes out without an order status.
  std::string orderStatus;
  if (status == "IN PROGRESS") {
    orderStatus = "IP";
  } else if (status == "COMPLETED") {
    orderStatus = "CM";
  } else if (status == "DISCONTINUED") {
    orderStatus = "OD";
  }
  std::string placer;
  std::string filler;
  const TDicomDataset* item = nullptr;
  TDataElement* sequence = stored->FindElement(tags::ScheduledStepAttributesSequence);
  // Only the first item is read, so a performed step yields one message however many scheduled
  // steps it refers to.
  if (sequence != nullptr && sequence->GetValueRep() == VR_SQ && sequence->GetValueCount() > 0) {
    item = &sequence->GetItem(0);
    placer = FirstValue(*item, tags::PlacerOrderNumberImagingServiceRequest);
    filler = FirstValue(*item, tags::FillerOrderNumberImagingServiceRequest);
  }
  // The numbers in the performed step come first; the database, reached through the study UID,
  // fills only the empty ones. If the step names filler F1 but no placer, F1 stays and only the
  // placer is looked up.
  if ((placer.empty() || filler.empty()) && item != nullptr) {
    const std::string study = FirstValue(*item, tags::StudyInstanceUID);
    std::unique_ptr<TRepDataset> procedure;
    if (!study.empty()) procedure = db_->SelectFirst("requesproced", {"dcm20000D"}, {study});
    const std::string accession = procedure ? RowText(*procedure, "dcm080050") : std::string();
    if (!accession.empty()) {
      if (std::unique_ptr<TRepDataset> request =
              db_->SelectFirst("imagservrequ", {"dcm080050"}, {accession})) {
        if (filler.empty()) filler = RowText(*request, "dcm402017");
        if (placer.empty()) placer = RowText(*request, "dcm402016");
      }
    }
  }
  // One of the two numbers is enough to name the order; with neither, no message is sent.
  if (placer.empty() && filler.empty()) return;
  BuildTemplate();
  if (filler.empty())
    Log().Warning("[DicomToDB] No Filler Order Number found! Sending user notification any way.");
  if (placer.empty())
    Log().Warning("[DicomToDB] No Placer Order Number found! Sending user notification any way.");
  // BuildTemplate adds an ORC in every mode, so it is found here.
  THL7Segment* orc = message_->FindSegment("ORC");
  if (!placer.empty()) Append(*orc, kORCPlacerOrderNumber, placer);
  if (!filler.empty()) Append(*orc, kORCFillerOrderNumber, filler);
  if (!orderStatus.empty()) Append(*orc, kORCOrderStatus, orderStatus);
  hasData_ = true;
}

void THL7FillerOrderManagmentEventHandler::Fire() {
  if (!hasData_) return;
  std::string text;
  // An empty text tells each worker that the message could not be written.
  if (!services::detail::EncodeHL7(*message_, text)) text.clear();
  std::vector<std::unique_ptr<TEventHandlerWorkerThread>> workers;
  for (const auto& receiver : receivers_) {
    auto worker = std::make_unique<THL7FillerOrderManagmentThread>(text, db_, orderMode_, accessionNumber_);
    worker->SetReceiver(receiver.get());
    workers.push_back(std::move(worker));
  }
  StartWorkers(std::move(workers));
}

void THL7FillerOrderManagmentThread::DoWork() {
  if (text_.empty()) {
    SetStatus(wsFailed, "Error while writing message.");
    return;
  }
  // Stays empty for cancellations and status changes, which expect no number back. For a new
  // order, a reply without a placer number, or one that cannot be stored, gives wsFailed.
  std::function<THL7Delivery(THL7NetClient&)> onReply;
  if (orderMode_ == THL7FillerOrderManagmentEventHandler::kNewOrder) {
    onReply = [this](THL7NetClient& client) -> THL7Delivery {
      const THL7Segment* orc = client.Response().FindSegment("ORC");
      if (orc == nullptr) return {wsFailed, "Segment ORC not found in response."};
      const TCommonHL7FieldElement* placer = orc->FindElement(kORCPlacerOrderNumber);
      if (placer == nullptr || placer->RepetitionCount() == 0)
        return {wsFailed, "Missing value for ORC item 00216."};
      if (!WritePlacerNumber(placer->GetRepetition(0)->GetText()))
        return {wsFailed, "Failed to insert new order placer number into database."};
      return {wsDelivered, {}};
    };
  }
  const THL7Delivery result = services::detail::DeliverHL7(
      text_, Receiver(), services::detail::ReceiverHL7Charset(db_, Receiver()), "RAD-3", onReply);
  SetStatus(result.Status, result.Message);
}

// Several receivers may answer the same new order, and the first number stored stays. If one
// answers P1 and another then P2, P1 is written and entered in the access log; the second call
// gets P1 in kept, logs a warning and still returns true, so that delivery is not failed. An
// answer equal to the kept number passes silently.
bool THL7FillerOrderManagmentThread::WritePlacerNumber(const std::string& placerNumber) {
  if (accessionNumber_.empty() || db_ == nullptr) return false;
  std::string kept;
  if (!TOrderStore(*db_).SetPlacerOrderNumber(accessionNumber_, placerNumber, &kept)) return false;
  if (!kept.empty()) {
    if (kept != placerNumber) {
      try {
        GlobalLog().Warning("[HL7FillerOrderManagment] The order " + accessionNumber_ +
                            " keeps its placer order number " + kept + "; the number " +
                            platform::LogSafeText(placerNumber) + " answered by " +
                            Receiver().GetDescription() + " is not taken.");
      } catch (const std::exception&) {
        // A process without a log records nothing.
      }
    }
    return true;
  }
  // Reached only when the number was newly written. The number is already stored, so a failing log
  // must not turn the result into a failure.
  try {
    GlobalAccessLog().AddAccess(Receiver().ID, Receiver().IPAddress, std::string(), accessionNumber_, "hl7",
                                "placernumset", kAccessWrite);
  } catch (const std::exception&) {
    // A process without an access log records nothing.
  }
  return true;
}

// The ORM handlers: orders become worklist input rows for the worklist
// broker (broker mode) or, through the order store, the RIS rows of an
// order (direct mode), which a cancel deletes again.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/OrderStore.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/dictionary/Tags.h"
#include "hl7/HL7Control.h"
#include "hl7/HL7DICOMMapper.h"
#include "hl7/OrderManagmentMessage.h"
#include "hl7/detail/HL7MessageHandlers.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"

using archive::detail::Column;
using archive::detail::SetDatasetBlob;

namespace {

// The same number heads the ORC list that NewPlacerOrder and CancelPlacerOrder hand to
// CheckRequired, so the three places must stay in step.
constexpr std::int32_t kOrderControl = 215;  // ORC-1
// Both modes map into a newly made dataset, so no update mode is needed here.
constexpr int kMapAdd = 0;

constexpr std::string_view kLogTag = "[HL7Control] ";

// Sets the error text and logs it as a warning.
void Fail(std::string& errorText, std::string text) {
  // The text is moved first, so the log line must read errorText: `text` no longer holds it. The
  // caller gets the full text, and only the logged copy passes through LogSafeText with its limit.
  errorText = std::move(text);
  GlobalLog().Warning(std::string(kLogTag) + platform::LogSafeText(errorText, platform::kLogTextLimit));
}

// This text and the next two take their values in the order placer order number, patient ID,
// issuer. The value lists in NewPlacerOrder and CancelPlacerOrder must keep that order, or the
// numbers appear under the wrong names.
constexpr std::string_view kDuplicateOrderText =
    "Order with Placer Order Number \"%s\", Patient ID \"%s\" and Issuer of Patietn ID \"%s\" already "
    "exists.";
constexpr std::string_view kUnknownOrderText =
    "Unable to find order with Placer Order Number \"%s\", Patient ID \"%s\" and Issuer of Patietn ID "
    "\"%s\".";
constexpr std::string_view kSeveralOrdersText =
    "Found more then one order with Placer Order Number \"%s\", Patient ID \"%s\" and Issuer of Patietn ID "
    "\"%s\".";
constexpr std::string_view kNewOrderFailedText =
    "Unable to save data for New Placer Order with Placer Order Number: \"%s\".";

// The element of the tag, added when the dataset lacks it.
TDataElement& Element(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr) element = dataset.AddNewElement(tag);
  // Throwing instead of returning null is what lets the callers use the reference without a test.
  // The tag is printed as a decimal number: 0x00100020 would read 1048608.
  if (element == nullptr) throw EHL7Exception("Unable to add the DICOM element " + std::to_string(tag) + ".");
  return *element;
}

// A missing element and one present without values count alike. Only the number of values is
// tested, not their text.
bool Empty(TDicomDataset& dataset, std::uint32_t tag) {
  const TDataElement* element = dataset.FindElement(tag);
  return element == nullptr || element->GetValueCount() == 0;
}

// Gives an empty string when there is no value, so the result can go straight into an error text.
std::string FirstText(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr && element->GetValueCount() > 0 ? element->GetString(0) : std::string();
}

void SetText(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  TDataElement& element = Element(dataset, tag);
  // Without the clear, the new value would be added behind the old ones and the element would hold
  // several.
  element.Clear();
  element.AddString(value);
}

// The argument is evaluated before the test, so a caller passing NewShortUniqueID() makes an ID
// even when the message's own value is kept and the new one is dropped.
void SetTextIfEmpty(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  if (Empty(dataset, tag)) SetText(dataset, tag, value);
}

// A date or time element: `value` in days since the epoch of the date type.
void SetDateTimeIfEmpty(TDicomDataset& dataset, std::uint32_t tag, double value) {
  if (!Empty(dataset, tag)) return;
  TDataElement& element = Element(dataset, tag);
  element.Clear();
  element.AddDateTime(value);
}

// The first item of a sequence, made when the sequence has none.
TDicomDataset& FirstItem(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement& sequence = Element(dataset, tag);
  // An item the mapping already made is kept and completed, not replaced. The sequence owns the
  // new item, so the returned reference is good only as long as the dataset and that item exist.
  if (sequence.GetValueCount() == 0) sequence.AddItem(std::make_unique<TDicomDataset>());
  return sequence.GetItem(0);
}

// ISO_IR 192 is the DICOM term for UTF-8. A value already in the element is replaced.
void SetUTF8(TDicomDataset& dataset) { SetText(dataset, tags::SpecificCharacterSet, "ISO_IR 192"); }

// The order's defaults shared by the broker dataset and the imaging
// service request: Accession Number with its issuer, a new Filler Order
// Number, and the issue date and time.
void FillOrderDefaults(TDicomDataset& dataset, const std::string& applicationName) {
  // Number and issuer are decided together: when the message gives an Accession Number, the issuer
  // is left as mapped, since this server did not assign that number.
  if (Empty(dataset, tags::AccessionNumber)) {
    SetText(dataset, tags::AccessionNumber, NewShortUniqueID());
    // The generated number is this server's: it names itself as issuer.
    TDicomDataset& issuer = FirstItem(dataset, tags::IssuerOfAccessionNumberSequence);
    // An issuer the message names without giving a number is kept; the application name only fills
    // the gap.
    SetTextIfEmpty(issuer, tags::LocalNamespaceEntityID, applicationName);
  }
  // Unlike the other defaults this one is not conditional: a Filler Order Number that the mapping
  // brought in is overwritten with a new one.
  SetText(dataset, tags::FillerOrderNumberImagingServiceRequest, NewShortUniqueID());
  // Date and time come from one reading of the clock. A reading of 45000.75 gives the date 45000
  // and a time of 18:00; with two readings around midnight, the old date could be paired with a
  // time just after 00:00.
  const double now = platform::NowLocalDayCount();
  SetDateTimeIfEmpty(dataset, tags::IssueDateOfImagingServiceRequest, std::floor(now));
  SetDateTimeIfEmpty(dataset, tags::IssueTimeOfImagingServiceRequest, now);
}

// The kind of worklist input an order control code (upper case) makes.
TOrderManagmentMessage MessageKind(const std::string& orderControl) {
  // The comparison is exact, so "nw" would fall through to ommAddOrUpdate. HandleORM converts the
  // code to upper case before it gets here; another caller of AddWorklistInputData has to do the
  // same.
  if (orderControl == "NW") return TOrderManagmentMessage::ommAdd;
  if (orderControl == "OC" || orderControl == "CA" || orderControl == "DC")
    return TOrderManagmentMessage::ommDelete;
  // Every other code ends here, an empty one included, so broker mode refuses no order control
  // code, while direct mode refuses the ones it does not list.
  return TOrderManagmentMessage::ommAddOrUpdate;
}

void SetRowText(TBaseDataset& row, std::string_view name, const std::string& value) {
  Column(row, name).SetAsString(value);
}

// The order of the message as one dataset, as both modes hand it on: the
// mapped attributes in UTF-8, the order's defaults, and a Requested
// Procedure ID, Study Instance UID, step ID and step start where the
// message gives none; without empty elements.
void MapOrder(const THL7Message& message, const THL7ToDICOMMapper& mapper, const std::string& applicationName,
              TModalityWorklistBrokerDataset& dataset) {
  SetUTF8(dataset);
  (void)mapper.MapLoaded(message, dataset, kMapAdd);
  // Must follow the mapping, because the defaults fill what the message left empty. The same holds
  // for the IDs and dates below.
  FillOrderDefaults(dataset, applicationName);
  SetTextIfEmpty(dataset, tags::RequestedProcedureID, NewShortUniqueID());
  SetTextIfEmpty(dataset, tags::StudyInstanceUID, NewDicomUID());
  // Only the first step gets an ID and a start. If the mapping made further steps, they keep just
  // what the message gave them.
  TDicomDataset& step = FirstItem(dataset, tags::ScheduledProcedureStepSequence);
  SetTextIfEmpty(step, tags::ScheduledProcedureStepID, NewShortUniqueID());
  const double now = platform::NowLocalDayCount();
  SetDateTimeIfEmpty(step, tags::ScheduledProcedureStepStartDate, std::floor(now));
  SetDateTimeIfEmpty(step, tags::ScheduledProcedureStepStartTime, now);
  // Comes last, so that an element the mapping left without a value can still be filled by a
  // default before the empty ones are dropped.
  dataset.RemoveEmptyElements();
}

}  // namespace

// --- Dispatch -------------------------------------------------------------------

void THL7ORMHandler::Register(THL7MessageRouter& router) {
  // The lambda keeps `this`, so the handler has to outlive the routes it adds. The text is copied
  // into a string because HandleORM takes one by reference; the copy lives until the call returns.
  router.Add("ORM", "O01", [this](const THL7Request& request, std::string& errorText) {
    return control_.HandleORM(request.message, std::string(request.text), request.context, errorText);
  });
  router.SetOtherEvents("ORM", [](const THL7Request& request, std::string& errorText) {
    Fail(errorText, "Unsupported trigger event: " + request.message.GetTriggerEvent() + ".");
    return mecUnsupportedEventCode;
  });
}

THL7MessageErrorCodes THL7Control::AddWorklistInputData(const THL7Message& message,
                                                        const std::string& messageText, TSessionInfo* session,
                                                        const std::string& orderControl,
                                                        std::string& errorText) {
  // The overloads that take a session build a context for this one call and pass it on. The
  // temporary lives until the call returns, so the reference the handler receives stays valid
  // throughout.
  return AddWorklistInputData(message, messageText, NewContext(session), orderControl, errorText);
}

THL7MessageErrorCodes THL7Control::NewPlacerOrder(const THL7Message& message, TSessionInfo* session,
                                                  std::string& errorText) {
  return NewPlacerOrder(message, NewContext(session), errorText);
}

THL7MessageErrorCodes THL7Control::CancelPlacerOrder(const THL7Message& message, TSessionInfo* session,
                                                     std::string& errorText) {
  return CancelPlacerOrder(message, NewContext(session), errorText);
}

THL7MessageErrorCodes THL7Control::HandleORM(const THL7Message& message, const std::string& messageText,
                                             const TMessageContext& context, std::string& errorText) {
  // The checks run from the structure of the message to its content: an ORC must exist, it must be
  // the only one, and it must carry a control code. Only then is the mode looked at, so both modes
  // refuse the same malformed messages, and nothing has been written by then.
  const THL7Segment* orc = message.FindSegment("ORC");
  if (orc == nullptr) {
    Fail(errorText, "Unable to find segment ORC.");
    return mecRequiredFieldMissing;
  }
  // The handlers read every value through the mapping, which takes the
  // first order group only: the orders of further groups would be lost
  // under an acceptance.
  int orderGroups = 0;
  // Each ORC counts as one order group. A message with two is refused as a whole, so its first
  // order is not stored either.
  for (int i = 0; i < message.SegmentCount(); ++i) {
    if (message.GetSegment(i).SegmentID() == "ORC") ++orderGroups;
  }
  if (orderGroups > 1) {
    Fail(errorText, "Only one order per message is supported.");
    return mecApplicationInternalError;
  }
  const TCommonHL7FieldElement* control = orc->FindElement(kOrderControl);
  // This tests only that the field is there. Should its value be empty, direct mode refuses it
  // below as an unknown code, and broker mode makes an add-or-update of it.
  if (control == nullptr || control->RepetitionCount() == 0) {
    Fail(errorText, "Unable to find field \"Order Control\".");
    return mecRequiredFieldMissing;
  }
  // The code is kept as received for the error text, while the upper case copy is used for
  // comparing: "nw" is handled as NW, and an unknown "xx" is reported as "xx".
  const std::string received = control->GetValue();
  const std::string code = platform::UpperAscii(received);
  // Broker mode leaves before the codes are told apart, as MessageKind turns the code into the
  // message type of the row.
  if (worklistBrokerMode_) return AddWorklistInputData(message, messageText, context, code, errorText);
  if (code == "NW") return NewPlacerOrder(message, context, errorText);
  // These are the codes that MessageKind maps to ommDelete. A code added to one list belongs in
  // the other, or the two modes will treat the same cancel differently.
  if (code == "OC" || code == "CA" || code == "DC") return CancelPlacerOrder(message, context, errorText);
  // Direct mode has no update path: anything but a new order or a cancel is refused here with
  // nothing written.
  Fail(errorText, "Unable to process Order Control Code \"" + received + "\".");
  return mecTableValueNotFound;
}

// --- Broker mode ------------------------------------------------------------------

THL7MessageErrorCodes THL7Control::AddWorklistInputData(const THL7Message& message,
                                                        const std::string& messageText,
                                                        const TMessageContext& context,
                                                        const std::string& orderControl,
                                                        std::string& errorText) {
  // Asks for less than direct mode does: PV1, OBR and the placer order number are not required
  // here. HandleORM has already seen to the ORC.
  if (!CheckRequired(message, {"PID"}, {{106, 108}}, errorText)) return mecRequiredFieldMissing;
  // One slot for each tag in the list below, in the same order; the indexes further down depend on
  // it.
  std::vector<std::string> values(4);
  GetMappedValues(message, *context.mapper,
                  {tags::PatientID, tags::IssuerOfPatientID, tags::PatientName,
                   tags::PlacerOrderNumberImagingServiceRequest},
                  values);
  const std::string& patientId = values[0];
  const std::string& patientName = values[2];
  const std::string& placerOrderNumber = values[3];
  // Still needed after CheckRequired, which looks at the message's fields, while this value comes
  // out of the mapping and can be empty all the same.
  if (patientId.empty()) {
    Fail(errorText, "No patient ID found.");
    return mecApplicationInternalError;
  }

  TModalityWorklistBrokerDataset dataset;
  // A cancel is mapped like a new order, so its dataset also carries freshly made numbers where
  // the message gives none. What tells the two apart is MESSAGETYPE, not the dataset.
  MapOrder(message, *context.mapper, applicationName_, dataset);

  std::unique_ptr<TRepDataset> row = db_->NewDataset("WORKLISTINPUTDATA");
  // A missing table is a fault of the installation and not of the message, so it is thrown instead
  // of being returned as an error code.
  if (!row) throw EHL7Exception("Unable to find database table WORKLISTINPUTDATA.");
  // A context may come without a session; the row then has an empty creator.
  const std::string creatorId = context.session != nullptr ? context.session->UserID : std::string();
  SetRowText(*row, "CREATORID", creatorId);
  SetRowText(*row, "DICOMHL7ID", placerOrderNumber);
  SetRowText(*row, "DATATYPE", "dicom");
  SetRowText(*row, "MESSAGETYPE", std::string(OrderManagmentMessageText(MessageKind(orderControl))));
  SetRowText(*row, "dcm100010", patientName);
  SetRowText(*row, "STATUS", "n");
  // The dataset holds the whole order. The columns set above repeat only the patient name and the
  // placer order number from it.
  SetDatasetBlob(*row, dataset);
  // The message text is stored as received, beside the mapped dataset, and only when the setting
  // asks for it.
  if (saveIncomingMessage_) {
    TMemoryStream text(messageText);
    Column(*row, "HL7DATASET").SetAsBlob(text);
  }
  // A lost row would be a lost order under an acceptance: the partner is
  // told, and may send it again.
  TWriteUnit unit = db_->WriteUnit();
  unit.Insert("WORKLISTINPUTDATA", *row);
  // The row counts as stored only once the commit succeeds, so acceptance must not be returned
  // before this point.
  if (!unit.CommitLocally()) {
    Fail(errorText,
         platform::FormatPercentS("Unable to save worklist input data for Placer Order Number: \"%s\".",
                                  {placerOrderNumber}));
    return mecApplicationInternalError;
  }
  // No access entry is added in this mode, in contrast to the direct handlers, which call
  // AddAccess after their store has succeeded.
  return mecMessageAccepted;
}

// --- Direct mode: new order -------------------------------------------------------

THL7MessageErrorCodes THL7Control::NewPlacerOrder(const THL7Message& message, const TMessageContext& context,
                                                  std::string& errorText) {
  // The second list runs parallel to the first: each inner list belongs to the segment at the same
  // position. Numbers 216 and 226 stand under both ORC and OBR, so each is required in both
  // segments.
  if (!CheckRequired(message, {"PID", "PV1", "ORC", "OBR"},
                     {{106, 108}, {132}, {215, 216, 223, 226, 231}, {216, 238, 226}}, errorText))
    return mecRequiredFieldMissing;
  std::vector<std::string> values(3);
  GetMappedValues(message, *context.mapper,
                  {tags::PatientID, tags::IssuerOfPatientID, tags::PlacerOrderNumberImagingServiceRequest},
                  values);
  const std::string& patientId = values[0];
  const std::string& issuer = values[1];
  const std::string& placerOrderNumber = values[2];
  if (patientId.empty()) {
    Fail(errorText, "No patient ID found.");
    return mecApplicationInternalError;
  }

  // The same order the broker mode hands to the worklist broker, written
  // by the same store: both modes give one order the same rows. A patient
  // no admission made keeps no patient row; the order is written without.
  TModalityWorklistBrokerDataset order;
  MapOrder(message, *context.mapper, applicationName_, order);
  TNewOrder request;
  // The request only points to the order, so `order` must outlive the AddOrder call. It is also
  // read again below for the failure text.
  request.Order = &order;
  const TNewOrderResult result = TOrderStore(*db_).AddOrder(request);
  // Of the outcomes listed, only Written leaves the switch; the others return. There is no
  // default, so a compiler that checks enum switches can report a new outcome that is not handled
  // here.
  switch (result.Outcome) {
    case TNewOrderResult::TOutcome::Written:
      break;
    case TNewOrderResult::TOutcome::Duplicate:
      Fail(errorText, platform::FormatPercentS(kDuplicateOrderText, {placerOrderNumber, patientId, issuer}));
      return mecDuplicateKeyIdentifier;
    // The sender gets the same text and code for both, so the answer does not show whether the
    // order was rejected or the writing failed.
    case TNewOrderResult::TOutcome::Invalid:
    case TNewOrderResult::TOutcome::Failed:
      Fail(errorText,
           platform::FormatPercentS(kNewOrderFailedText,
                                    {FirstText(order, tags::PlacerOrderNumberImagingServiceRequest)}));
      return mecApplicationInternalError;
  }
  // Logged only after the order was written. The server patient ID comes from the store's result,
  // since this handler does not look the patient up itself.
  AddAccess(context, result.ServerPatID, "newfillerorderisr", atCreate);
  return mecMessageAccepted;
}

// --- Direct mode: cancel ----------------------------------------------------------

THL7MessageErrorCodes THL7Control::CancelPlacerOrder(const THL7Message& message,
                                                     const TMessageContext& context, std::string& errorText) {
  // A cancel needs only enough to find the order: no OBR, and of the ORC just the control code and
  // field 216.
  if (!CheckRequired(message, {"PID", "PV1", "ORC"}, {{106, 108}, {132}, {215, 216}}, errorText))
    return mecRequiredFieldMissing;
  std::vector<std::string> values(3);
  GetMappedValues(message, *context.mapper,
                  {tags::PatientID, tags::IssuerOfPatientID, tags::PlacerOrderNumberImagingServiceRequest},
                  values);
  const std::string& patientId = values[0];
  const std::string& issuer = values[1];
  const std::string& placerOrderNumber = values[2];
  // Empty values match NULL columns: they would cancel some other
  // patient's order.
  if (patientId.empty()) {
    // An empty issuer is not refused, here or below: it goes to the store as part of the pair.
    Fail(errorText, "No patient ID found.");
    return mecApplicationInternalError;
  }
  if (placerOrderNumber.empty()) {
    Fail(errorText, "No Placer Order Number found.");
    return mecRequiredFieldMissing;
  }

  // The store finds the order, decides whether it may go and deletes it. This handler only turns
  // the outcome into an answer for the sender.
  const TOrderCancelResult result = TOrderStore(*db_).CancelOrder({patientId, issuer}, placerOrderNumber);
  switch (result.Outcome) {
    case TOrderCancelOutcome::Cancelled:
      break;
    // The one outcome with a code of its own. The other refusals below share
    // mecApplicationInternalError, so the sender can tell them apart by the text alone.
    case TOrderCancelOutcome::Unknown:
      Fail(errorText, platform::FormatPercentS(kUnknownOrderText, {placerOrderNumber, patientId, issuer}));
      return mecUnknownKeyIdentifier;
    case TOrderCancelOutcome::SeveralOrders:
      Fail(errorText, platform::FormatPercentS(kSeveralOrdersText, {placerOrderNumber, patientId, issuer}));
      return mecApplicationInternalError;
    case TOrderCancelOutcome::SeveralProcedures:
      Fail(errorText, "Found more then one requested procedure.");
      return mecApplicationInternalError;
    case TOrderCancelOutcome::InProcess:
      Fail(errorText, "Order already in process.");
      return mecApplicationInternalError;
    case TOrderCancelOutcome::SeveralSteps:
      Fail(errorText, "Found more then one scheduled procedure steps.");
      return mecApplicationInternalError;
    case TOrderCancelOutcome::Failed:
      Fail(errorText, platform::FormatPercentS("Unable to delete order with Placer Order Number \"%s\".",
                                               {placerOrderNumber}));
      return mecApplicationInternalError;
  }
  // Reached only when the order was cancelled, so a refused cancel leaves no access entry from
  // here.
  AddAccess(context, result.ServerPatID, "cancelplacerorderisr", atDelete);
  return mecMessageAccepted;
}

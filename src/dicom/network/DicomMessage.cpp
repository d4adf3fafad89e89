/*
 * Translates the command part of a DIMSE message between plain fields and a group-0000 dataset.
 * Outgoing, SaveToStream has Encode build a temporary dataset, where the command index decides
 * which elements go in, and then writes it. Incoming, LoadFromStream reads a temporary dataset,
 * checks the outcome of the read and hands it to Decode. Both directions share kCommandFields,
 * whose order must match TDimseCommand because a command is its index in that table. Decode
 * overwrites only the fields it finds values for, so a reused message needs Clear before the next
 * load.
 */
#include "dicom/network/DicomMessage.h"

#include <array>
#include <cstdio>

#include "dicom/data/DicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Stream.h"

namespace {

constexpr std::uint16_t kNoDataSet = 0x0101;
// Written when a data set follows. Decode compares with kNoDataSet alone, so a peer's 0000H or
// 0001H also reads as "data set present".
constexpr std::uint16_t kDataSetPresent = 0xFFFF;

// Command Field values by command index; dcNotSet is 0000H.
constexpr std::array<std::uint16_t, dcNotSet + 1> kCommandFields = {
    0x0001, 0x8001, 0x0010, 0x8010, 0x0020, 0x8020, 0x0021, 0x8021, 0x0030, 0x8030, 0x0100, 0x8100,
    0x0110, 0x8110, 0x0120, 0x8120, 0x0130, 0x8130, 0x0140, 0x8140, 0x0150, 0x8150, 0x0FFF, 0x0000};

// Sixteen bits give at most four digits, so the buffer holds them with the terminator; 21H becomes
// "0021".
std::string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

// Turns a null from AddNewElement into an exception, so the callers can use the element without a
// check.
TDataElement& NewElement(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.AddNewElement(tag);
  if (!element) throw EDMException("Command element without dictionary entry.");
  return *element;
}

void AddText(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  NewElement(dataset, tag).AddString(value);
}

void AddNumber(TDicomDataset& dataset, std::uint32_t tag, std::int64_t value) {
  NewElement(dataset, tag).AddInteger(value);
}

// The element when it holds at least one value.
TDataElement* Valued(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element && element->GetValueCount() > 0 ? element : nullptr;
}

void ReadText(TDicomDataset& dataset, std::uint32_t tag, std::string& field) {
  if (TDataElement* element = Valued(dataset, tag)) field = element->GetString(0);
}

// The cast narrows to the field's own type: for the signed errorID_, FFFFH becomes -1.
template <class T>
void ReadNumber(TDicomDataset& dataset, std::uint32_t tag, T& field) {
  if (TDataElement* element = Valued(dataset, tag)) field = static_cast<T>(element->GetInteger(0));
}

// A list that is present replaces the old one instead of extending it; the early return keeps the
// old one when the element has no value.
void ReadTags(TDicomDataset& dataset, std::uint32_t tag, std::vector<std::uint32_t>& field) {
  TDataElement* element = Valued(dataset, tag);
  if (!element) return;
  field.clear();
  for (int i = 0; i < element->GetValueCount(); ++i)
    field.push_back(static_cast<std::uint32_t>(element->GetInteger(i)));
}

bool IsOneOf(std::uint32_t command, std::initializer_list<std::uint32_t> commands) {
  for (std::uint32_t c : commands) {
    if (c == command) return true;
  }
  return false;
}

// The enum order is not the wire order: dpLow is 0 but goes out as 2, dpHigh is 2 but goes out as
// 1. A number outside the enum goes out as medium.
std::uint16_t WirePriority(std::uint32_t priority) {
  switch (priority) {
    case dpLow:
      return 0x0002;
    case dpHigh:
      return 0x0001;
    default:
      return 0x0000;
  }
}

// Inverse of WirePriority; an unknown wire value reads as medium instead of failing the message.
std::uint32_t PriorityFromWire(std::int64_t value) {
  switch (value) {
    case 0x0001:
      return dpHigh;
    case 0x0002:
      return dpLow;
    default:
      return dpMedium;
  }
}

}  // namespace

// Assigning a fresh object takes the defaults from the member initialisers, so a new field is
// reset here as long as it has one.
void TCustomDicomMessage::Clear() { *this = TCustomDicomMessage(); }

void TCustomDicomMessage::SetStatus(TDimseStatus value) {
  status_ = value;
  statusCode_ = DimseStatusCode(value);
}

std::uint32_t TCustomDicomMessage::AttributeIdentifier(int index) const {
  if (index < 0 || index >= AttributeIdentifierCount()) {
    char text[64];
    std::snprintf(text, sizeof text, "List index (%d) out of bounds", index);
    throw EListError(text);
  }
  return attributeIdentifiers_[static_cast<std::size_t>(index)];
}

void TCustomDicomMessage::SetAttributeIdentifier(int index, std::uint32_t tag) {
  AttributeIdentifier(index);  // bounds check
  attributeIdentifiers_[static_cast<std::size_t>(index)] = tag;
}

// The sign is checked before the cast, because -1 as size_t would ask for an enormous list.
// Existing tags up to the new count are kept.
void TCustomDicomMessage::SetAttributeIdentifierCount(int count) {
  if (count < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "List index (%d) out of bounds", count);
    throw EListError(text);
  }
  attributeIdentifiers_.resize(static_cast<std::size_t>(count), 0);
}

// The position of the match is the command: 8030H stands at index 9, which is dcCEchoRSP.
std::uint32_t TCustomDicomMessage::CommandIndex(std::uint16_t commandField) {
  for (std::size_t i = 0; i < kCommandFields.size(); ++i) {
    if (kCommandFields[i] == commandField) return static_cast<std::uint32_t>(i);
  }
  throw EDMException("Unsupported dimse command field found: " + Hex4(commandField));
}

std::uint16_t TCustomDicomMessage::CommandField(std::uint32_t commandIndex) {
  return commandIndex < kCommandFields.size() ? kCommandFields[commandIndex] : std::uint16_t{0};
}

// Elements are added in ascending tag order, the order DICOM prescribes for a data set; a new
// element belongs at its tag's place.
void TCustomDicomMessage::Encode(TDicomDataset& dataset) const {
  const std::uint32_t c = command_;
  // Besides the unset command this stops larger numbers, which keeps the kCommandFields[c] lookup
  // below inside the table.
  if (c >= dcNotSet) throw EDMException("Command filed not set.");
  const bool request = IsRequest(c);
  const bool response = IsResponse(c);
  if (request && c != dcCCancelRQ && messageID_ == 0) throw EDMException("Wrong message id.");

  // The writer fills the group length from the elements that follow.
  NewElement(dataset, tags::CommandGroupLength);

  // These requests carry the class UID even when it is empty; a response carries it only when it
  // was set.
  if (IsOneOf(c, {dcCStoreRQ, dcCGetRQ, dcCFindRQ, dcCMoveRQ, dcCEchoRQ, dcNEventReportRQ, dcNCreateRQ}) ||
      (response && !affectedSOPClassUID_.empty()))
    AddText(dataset, tags::AffectedSOPClassUID, affectedSOPClassUID_);
  if (IsOneOf(c, {dcNGetRQ, dcNSetRQ, dcNActionRQ, dcNDeleteRQ}))
    AddText(dataset, tags::RequestedSOPClassUID, requestedSOPClassUID_);
  AddNumber(dataset, tags::CommandField, kCommandFields[c]);
  if (request && c != dcCCancelRQ) AddNumber(dataset, tags::MessageID, messageID_);
  // C-CANCEL-RQ has no message ID of its own and names the request it stops: cancelling request 7
  // writes 7 here.
  if (response || c == dcCCancelRQ)
    AddNumber(dataset, tags::MessageIDBeingRespondedTo, messageIDBeingRespondedTo_);
  if (c == dcCMoveRQ) AddText(dataset, tags::MoveDestination, moveDestination_);
  if (IsOneOf(c, {dcCStoreRQ, dcCGetRQ, dcCFindRQ, dcCMoveRQ}))
    AddNumber(dataset, tags::Priority, WirePriority(priority_));
  AddNumber(dataset, tags::CommandDataSetType, noDataSet_ ? kNoDataSet : kDataSetPresent);
  // Taken from status_, not from the raw statusCode_: a decoded code that the table lacks goes out
  // again as the code of the status it was mapped to.
  if (response) AddNumber(dataset, tags::Status, DimseStatusCode(status_));
  // C-STORE-RQ must name its instance. For the others the UID is optional; an N-CREATE-RQ without
  // one leaves the choice of UID to the peer.
  if (c == dcCStoreRQ || (IsOneOf(c, {dcCStoreRSP, dcNEventReportRQ, dcNEventReportRSP, dcNGetRSP, dcNSetRSP,
                                      dcNActionRSP, dcNCreateRQ, dcNCreateRSP, dcNDeleteRSP}) &&
                          !affectedSOPInstanceUID_.empty()))
    AddText(dataset, tags::AffectedSOPInstanceUID, affectedSOPInstanceUID_);
  if (IsOneOf(c, {dcNGetRQ, dcNSetRQ, dcNActionRQ, dcNDeleteRQ}))
    AddText(dataset, tags::RequestedSOPInstanceUID, requestedSOPInstanceUID_);
  // A request states its event type even when it is 0; in a response 0 counts as not set and is
  // left out.
  if (c == dcNEventReportRQ || (c == dcNEventReportRSP && eventTypeID_ != 0))
    AddNumber(dataset, tags::EventTypeID, eventTypeID_);
  // Without this list an N-GET asks for all attributes, so an empty list is omitted rather than
  // sent without values.
  if (c == dcNGetRQ && !attributeIdentifiers_.empty()) {
    TDataElement& list = NewElement(dataset, tags::AttributeIdentifierList);
    for (std::uint32_t tag : attributeIdentifiers_) list.AddInteger(tag);
  }
  if (c == dcNActionRQ || (c == dcNActionRSP && actionTypeID_ != 0))
    AddNumber(dataset, tags::ActionTypeID, actionTypeID_);
  // All four counters go out, zeros included, whatever the status of the response.
  if (c == dcCGetRSP || c == dcCMoveRSP) {
    AddNumber(dataset, tags::NumberOfRemainingSuboperations, remaining_);
    AddNumber(dataset, tags::NumberOfCompletedSuboperations, completed_);
    AddNumber(dataset, tags::NumberOfFailedSuboperations, failed_);
    AddNumber(dataset, tags::NumberOfWarningSuboperations, warning_);
  }
  if (c == dcCStoreRQ && !moveOriginatorAETitle_.empty())
    AddText(dataset, tags::MoveOriginatorApplicationEntityTitle, moveOriginatorAETitle_);
  if (c == dcCStoreRQ && moveOriginatorMessageID_ != 0)
    AddNumber(dataset, tags::MoveOriginatorMessageID, moveOriginatorMessageID_);
}

// The command set is implicit VR little endian whatever transfer syntax was negotiated for the
// data set. Encode fills a local dataset first, so when it raises, nothing has reached the stream.
void TCustomDicomMessage::SaveToStream(TStream& stream) const {
  TDicomDataset dataset;
  Encode(dataset);
  dataset.SaveToStream(stream, TImplicitVRLittleEndian);
}

void TCustomDicomMessage::Decode(TDicomDataset& dataset) {
  // Comes first so that an unknown Command Field raises before another field has changed.
  if (TDataElement* element = Valued(dataset, tags::CommandField))
    command_ = CommandIndex(static_cast<std::uint16_t>(element->GetInteger(0)));
  ReadText(dataset, tags::AffectedSOPClassUID, affectedSOPClassUID_);
  ReadText(dataset, tags::RequestedSOPClassUID, requestedSOPClassUID_);
  ReadNumber(dataset, tags::MessageID, messageID_);
  ReadNumber(dataset, tags::MessageIDBeingRespondedTo, messageIDBeingRespondedTo_);
  ReadText(dataset, tags::MoveDestination, moveDestination_);
  if (TDataElement* element = Valued(dataset, tags::Priority))
    priority_ = PriorityFromWire(element->GetInteger(0));
  if (TDataElement* element = Valued(dataset, tags::CommandDataSetType))
    noDataSet_ = element->GetInteger(0) == kNoDataSet;
  if (TDataElement* element = Valued(dataset, tags::Status)) {
    // The raw code is stored before the mapping, which may fold several codes into one status.
    statusCode_ = static_cast<std::uint16_t>(element->GetInteger(0));
    status_ = StatusIndex(statusCode_);
  }
  ReadTags(dataset, tags::OffendingElement, offendingElement_);
  ReadText(dataset, tags::ErrorComment, errorComment_);
  ReadNumber(dataset, tags::ErrorID, errorID_);
  ReadText(dataset, tags::AffectedSOPInstanceUID, affectedSOPInstanceUID_);
  ReadText(dataset, tags::RequestedSOPInstanceUID, requestedSOPInstanceUID_);
  ReadNumber(dataset, tags::EventTypeID, eventTypeID_);
  ReadTags(dataset, tags::AttributeIdentifierList, attributeIdentifiers_);
  ReadNumber(dataset, tags::ActionTypeID, actionTypeID_);
  ReadNumber(dataset, tags::NumberOfRemainingSuboperations, remaining_);
  ReadNumber(dataset, tags::NumberOfCompletedSuboperations, completed_);
  ReadNumber(dataset, tags::NumberOfFailedSuboperations, failed_);
  ReadNumber(dataset, tags::NumberOfWarningSuboperations, warning_);
  ReadText(dataset, tags::MoveOriginatorApplicationEntityTitle, moveOriginatorAETitle_);
  ReadNumber(dataset, tags::MoveOriginatorMessageID, moveOriginatorMessageID_);
}

void TCustomDicomMessage::LoadFromStream(TStream& stream) {
  TDicomDataset dataset;
  dataset.LoadFromStream(stream, TImplicitVRLittleEndian);
  // The reader reports damage instead of raising; a command set that did
  // not read whole must not be acted on.
  if (dataset.Status() == TDicomDataset::kReadStopped || dataset.Status() == TDicomDataset::kElementError)
    throw EDMException("Command set cannot be read: " + dataset.ErrorText());
  // The fields are first touched here, so a failed read above leaves the message as it was.
  Decode(dataset);
}

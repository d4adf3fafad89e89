#include "dicom/network/DicomMessage.h"

#include <array>
#include <cstdio>

#include "dicom/data/DicomDataset.h"
#include "platform/Stream.h"

namespace {

constexpr std::uint32_t kCommandGroupLength = 0x00000000;
constexpr std::uint32_t kAffectedSOPClassUID = 0x00000002;
constexpr std::uint32_t kRequestedSOPClassUID = 0x00000003;
constexpr std::uint32_t kCommandField = 0x00000100;
constexpr std::uint32_t kMessageID = 0x00000110;
constexpr std::uint32_t kMessageIDBeingRespondedTo = 0x00000120;
constexpr std::uint32_t kMoveDestination = 0x00000600;
constexpr std::uint32_t kPriority = 0x00000700;
constexpr std::uint32_t kCommandDataSetType = 0x00000800;
constexpr std::uint32_t kStatus = 0x00000900;
constexpr std::uint32_t kOffendingElement = 0x00000901;
constexpr std::uint32_t kErrorComment = 0x00000902;
constexpr std::uint32_t kErrorID = 0x00000903;
constexpr std::uint32_t kAffectedSOPInstanceUID = 0x00001000;
constexpr std::uint32_t kRequestedSOPInstanceUID = 0x00001001;
constexpr std::uint32_t kEventTypeID = 0x00001002;
constexpr std::uint32_t kAttributeIdentifierList = 0x00001005;
constexpr std::uint32_t kActionTypeID = 0x00001008;
constexpr std::uint32_t kRemaining = 0x00001020;
constexpr std::uint32_t kCompleted = 0x00001021;
constexpr std::uint32_t kFailed = 0x00001022;
constexpr std::uint32_t kWarning = 0x00001023;
constexpr std::uint32_t kMoveOriginatorAETitle = 0x00001030;
constexpr std::uint32_t kMoveOriginatorMessageID = 0x00001031;

constexpr std::uint16_t kNoDataSet = 0x0101;
constexpr std::uint16_t kDataSetPresent = 0xFFFF;

// Command Field values by command index; dcNotSet is 0000H.
constexpr std::array<std::uint16_t, dcNotSet + 1> kCommandFields = {
    0x0001, 0x8001, 0x0010, 0x8010, 0x0020, 0x8020, 0x0021, 0x8021, 0x0030, 0x8030, 0x0100, 0x8100,
    0x0110, 0x8110, 0x0120, 0x8120, 0x0130, 0x8130, 0x0140, 0x8140, 0x0150, 0x8150, 0x0FFF, 0x0000};

std::string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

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

template <class T>
void ReadNumber(TDicomDataset& dataset, std::uint32_t tag, T& field) {
  if (TDataElement* element = Valued(dataset, tag)) field = static_cast<T>(element->GetInteger(0));
}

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

void TCustomDicomMessage::SetAttributeIdentifierCount(int count) {
  if (count < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "List index (%d) out of bounds", count);
    throw EListError(text);
  }
  attributeIdentifiers_.resize(static_cast<std::size_t>(count), 0);
}

std::uint32_t TCustomDicomMessage::CommandIndex(std::uint16_t commandField) {
  for (std::size_t i = 0; i < kCommandFields.size(); ++i) {
    if (kCommandFields[i] == commandField) return static_cast<std::uint32_t>(i);
  }
  throw EDMException("Unsupported dimse command field found: " + Hex4(commandField));
}

std::uint16_t TCustomDicomMessage::CommandField(std::uint32_t commandIndex) {
  return commandIndex < kCommandFields.size() ? kCommandFields[commandIndex] : std::uint16_t{0};
}

void TCustomDicomMessage::Encode(TDicomDataset& dataset) const {
  const std::uint32_t c = command_;
  if (c >= dcNotSet) throw EDMException("Command filed not set.");
  const bool request = IsRequest(c);
  const bool response = IsResponse(c);
  if (request && c != dcCCancelRQ && messageID_ == 0) throw EDMException("Wrong message id.");

  // The writer fills the group length from the elements that follow.
  NewElement(dataset, kCommandGroupLength);

  if (IsOneOf(c, {dcCStoreRQ, dcCGetRQ, dcCFindRQ, dcCMoveRQ, dcCEchoRQ, dcNEventReportRQ, dcNCreateRQ}) ||
      (response && !affectedSOPClassUID_.empty()))
    AddText(dataset, kAffectedSOPClassUID, affectedSOPClassUID_);
  if (IsOneOf(c, {dcNGetRQ, dcNSetRQ, dcNActionRQ, dcNDeleteRQ}))
    AddText(dataset, kRequestedSOPClassUID, requestedSOPClassUID_);
  AddNumber(dataset, kCommandField, kCommandFields[c]);
  if (request && c != dcCCancelRQ) AddNumber(dataset, kMessageID, messageID_);
  if (response || c == dcCCancelRQ)
    AddNumber(dataset, kMessageIDBeingRespondedTo, messageIDBeingRespondedTo_);
  if (c == dcCMoveRQ) AddText(dataset, kMoveDestination, moveDestination_);
  if (IsOneOf(c, {dcCStoreRQ, dcCGetRQ, dcCFindRQ, dcCMoveRQ}))
    AddNumber(dataset, kPriority, WirePriority(priority_));
  AddNumber(dataset, kCommandDataSetType, noDataSet_ ? kNoDataSet : kDataSetPresent);
  if (response) AddNumber(dataset, kStatus, DimseStatusCode(status_));
  if (c == dcCStoreRQ || (IsOneOf(c, {dcCStoreRSP, dcNEventReportRQ, dcNEventReportRSP, dcNGetRSP, dcNSetRSP,
                                      dcNActionRSP, dcNCreateRQ, dcNCreateRSP, dcNDeleteRSP}) &&
                          !affectedSOPInstanceUID_.empty()))
    AddText(dataset, kAffectedSOPInstanceUID, affectedSOPInstanceUID_);
  if (IsOneOf(c, {dcNGetRQ, dcNSetRQ, dcNActionRQ, dcNDeleteRQ}))
    AddText(dataset, kRequestedSOPInstanceUID, requestedSOPInstanceUID_);
  if (c == dcNEventReportRQ || (c == dcNEventReportRSP && eventTypeID_ != 0))
    AddNumber(dataset, kEventTypeID, eventTypeID_);
  if (c == dcNGetRQ && !attributeIdentifiers_.empty()) {
    TDataElement& list = NewElement(dataset, kAttributeIdentifierList);
    for (std::uint32_t tag : attributeIdentifiers_) list.AddInteger(tag);
  }
  if (c == dcNActionRQ || (c == dcNActionRSP && actionTypeID_ != 0))
    AddNumber(dataset, kActionTypeID, actionTypeID_);
  if (c == dcCGetRSP || c == dcCMoveRSP) {
    AddNumber(dataset, kRemaining, remaining_);
    AddNumber(dataset, kCompleted, completed_);
    AddNumber(dataset, kFailed, failed_);
    AddNumber(dataset, kWarning, warning_);
  }
  if (c == dcCStoreRQ && !moveOriginatorAETitle_.empty())
    AddText(dataset, kMoveOriginatorAETitle, moveOriginatorAETitle_);
  if (c == dcCStoreRQ && moveOriginatorMessageID_ != 0)
    AddNumber(dataset, kMoveOriginatorMessageID, moveOriginatorMessageID_);
}

void TCustomDicomMessage::SaveToStream(TStream& stream) const {
  TDicomDataset dataset;
  Encode(dataset);
  dataset.SaveToStream(stream, TImplicitVRLittleEndian);
}

void TCustomDicomMessage::Decode(TDicomDataset& dataset) {
  if (TDataElement* element = Valued(dataset, kCommandField))
    command_ = CommandIndex(static_cast<std::uint16_t>(element->GetInteger(0)));
  ReadText(dataset, kAffectedSOPClassUID, affectedSOPClassUID_);
  ReadText(dataset, kRequestedSOPClassUID, requestedSOPClassUID_);
  ReadNumber(dataset, kMessageID, messageID_);
  ReadNumber(dataset, kMessageIDBeingRespondedTo, messageIDBeingRespondedTo_);
  ReadText(dataset, kMoveDestination, moveDestination_);
  if (TDataElement* element = Valued(dataset, kPriority))
    priority_ = PriorityFromWire(element->GetInteger(0));
  if (TDataElement* element = Valued(dataset, kCommandDataSetType))
    noDataSet_ = element->GetInteger(0) == kNoDataSet;
  if (TDataElement* element = Valued(dataset, kStatus)) {
    statusCode_ = static_cast<std::uint16_t>(element->GetInteger(0));
    status_ = StatusIndex(statusCode_);
  }
  ReadTags(dataset, kOffendingElement, offendingElement_);
  ReadText(dataset, kErrorComment, errorComment_);
  ReadNumber(dataset, kErrorID, errorID_);
  ReadText(dataset, kAffectedSOPInstanceUID, affectedSOPInstanceUID_);
  ReadText(dataset, kRequestedSOPInstanceUID, requestedSOPInstanceUID_);
  ReadNumber(dataset, kEventTypeID, eventTypeID_);
  ReadTags(dataset, kAttributeIdentifierList, attributeIdentifiers_);
  ReadNumber(dataset, kActionTypeID, actionTypeID_);
  ReadNumber(dataset, kRemaining, remaining_);
  ReadNumber(dataset, kCompleted, completed_);
  ReadNumber(dataset, kFailed, failed_);
  ReadNumber(dataset, kWarning, warning_);
  ReadText(dataset, kMoveOriginatorAETitle, moveOriginatorAETitle_);
  ReadNumber(dataset, kMoveOriginatorMessageID, moveOriginatorMessageID_);
}

void TCustomDicomMessage::LoadFromStream(TStream& stream) {
  TDicomDataset dataset;
  dataset.LoadFromStream(stream, TImplicitVRLittleEndian);
  // The reader reports damage instead of raising; a command set that did
  // not read whole must not be acted on.
  if (dataset.Status() == TDicomDataset::kReadStopped || dataset.Status() == TDicomDataset::kElementError)
    throw EDMException("Command set cannot be read: " + dataset.ErrorText());
  Decode(dataset);
}

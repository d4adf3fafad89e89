#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dicom/data/DataElement.h"
#include "dicom/network/DimseStatus.h"

class TDicomDataset;
class TStream;

/// Command-set coding errors: a command that cannot be encoded, a Command
/// Field outside the table, a command set that does not read.
VR_DECLARE_EXCEPTION(EDMException, EDicomException);

/// An index outside a list ("List index (%d) out of bounds").
VR_DECLARE_EXCEPTION(EListError, Exception);

/// DIMSE commands by their row of the command table; callers pass and
/// store these numbers (a client names a kind of request as index / 2).
enum TDimseCommand : std::uint32_t {
  dcCStoreRQ,
  dcCStoreRSP,
  dcCGetRQ,
  dcCGetRSP,
  dcCFindRQ,
  dcCFindRSP,
  dcCMoveRQ,
  dcCMoveRSP,
  dcCEchoRQ,
  dcCEchoRSP,
  dcNEventReportRQ,
  dcNEventReportRSP,
  dcNGetRQ,
  dcNGetRSP,
  dcNSetRQ,
  dcNSetRSP,
  dcNActionRQ,
  dcNActionRSP,
  dcNCreateRQ,
  dcNCreateRSP,
  dcNDeleteRQ,
  dcNDeleteRSP,
  dcCCancelRQ,
  dcNotSet,
};

/// Priority of a request (not the wire values: those are medium 0, high 1,
/// low 2).
enum TDimsePriority : std::uint32_t { dpLow, dpMedium, dpHigh };

/// The command set of one DIMSE message as plain fields, encoded into and
/// decoded from a group-0000 dataset (implicit VR little endian on the
/// wire). Used by one thread at a time.
class TCustomDicomMessage {
 public:
  TCustomDicomMessage() = default;
  virtual ~TCustomDicomMessage() = default;

  /// Back to the defaults: command not set, no data set, priority medium,
  /// status DSSuccess, every number 0 and every text and list empty.
  void Clear();

  /// Fills an empty dataset with the elements the command carries, each
  /// with its dictionary VR; (0000,0000) is filled in when the dataset is
  /// written. Raises EDMException "Command filed not set." for no command
  /// and "Wrong message id." for a request (other than C-CANCEL-RQ) with
  /// message ID 0.
  void Encode(TDicomDataset& dataset) const;
  /// Encodes and writes the command set at the stream's position.
  void SaveToStream(TStream& stream) const;
  /// Reads the command-group elements of the dataset into the fields; an
  /// element missing or without value leaves its field as it was. A Command
  /// Field outside the table raises EDMException.
  void Decode(TDicomDataset& dataset);
  /// Reads a command set from the stream's position and decodes it. A set
  /// that does not read as a dataset raises EDMException.
  void LoadFromStream(TStream& stream);

  /// The command index of a Command Field value; raises EDMException
  /// "Unsupported dimse command field found: " and the value in four
  /// upper-case hexadecimal digits for a value outside the table (0000H
  /// gives dcNotSet).
  static std::uint32_t CommandIndex(std::uint16_t commandField);
  /// The Command Field value of a command index (0000H for dcNotSet and
  /// anything outside the table).
  static std::uint16_t CommandField(std::uint32_t commandIndex);
  /// The status of a Status value; codes outside the table map by class
  /// (see DimseStatusFromCode).
  static TDimseStatus StatusIndex(std::uint16_t status) { return DimseStatusFromCode(status); }

  static bool IsRequest(std::uint32_t command) { return command < dcNotSet && (command % 2 == 0); }
  static bool IsResponse(std::uint32_t command) { return command < dcCCancelRQ && (command % 2 == 1); }

  // Fields.
  std::uint16_t ActionTypeID() const { return actionTypeID_; }
  void SetActionTypeID(std::uint16_t value) { actionTypeID_ = value; }
  const std::string& AffectedSOPClassUID() const { return affectedSOPClassUID_; }
  void SetAffectedSOPClassUID(const std::string& value) { affectedSOPClassUID_ = value; }
  const std::string& AffectedSOPInstanceUID() const { return affectedSOPInstanceUID_; }
  void SetAffectedSOPInstanceUID(const std::string& value) { affectedSOPInstanceUID_ = value; }
  /// A TDimseCommand value; dcNotSet (23) when not set.
  std::uint32_t Command() const { return command_; }
  void SetCommand(std::uint32_t value) { command_ = value; }
  bool NoDataSet() const { return noDataSet_; }
  void SetNoDataSet(bool value) { noDataSet_ = value; }
  const std::string& ErrorComment() const { return errorComment_; }
  void SetErrorComment(const std::string& value) { errorComment_ = value; }
  std::int16_t ErrorID() const { return errorID_; }
  void SetErrorID(std::int16_t value) { errorID_ = value; }
  std::uint16_t EventTypeID() const { return eventTypeID_; }
  void SetEventTypeID(std::uint16_t value) { eventTypeID_ = value; }
  std::uint16_t MessageID() const { return messageID_; }
  void SetMessageID(std::uint16_t value) { messageID_ = value; }
  std::uint16_t MessageIDBeingRespondedTo() const { return messageIDBeingRespondedTo_; }
  void SetMessageIDBeingRespondedTo(std::uint16_t value) { messageIDBeingRespondedTo_ = value; }
  const std::string& MoveDestination() const { return moveDestination_; }
  void SetMoveDestination(const std::string& value) { moveDestination_ = value; }
  const std::string& MoveOriginatorAETitle() const { return moveOriginatorAETitle_; }
  void SetMoveOriginatorAETitle(const std::string& value) { moveOriginatorAETitle_ = value; }
  std::uint16_t MoveOriginatorMessageID() const { return moveOriginatorMessageID_; }
  void SetMoveOriginatorMessageID(std::uint16_t value) { moveOriginatorMessageID_ = value; }
  std::uint16_t NumberOfCompletedSubOperations() const { return completed_; }
  void SetNumberOfCompletedSubOperations(std::uint16_t value) { completed_ = value; }
  std::uint16_t NumberOfFailedSubOperations() const { return failed_; }
  void SetNumberOfFailedSubOperations(std::uint16_t value) { failed_ = value; }
  std::uint16_t NumberOfRemainingSubOperations() const { return remaining_; }
  void SetNumberOfRemainingSubOperations(std::uint16_t value) { remaining_ = value; }
  std::uint16_t NumberOfWarningSubOperations() const { return warning_; }
  void SetNumberOfWarningSubOperations(std::uint16_t value) { warning_ = value; }
  /// A TDimsePriority value.
  std::uint32_t Priority() const { return priority_; }
  void SetPriority(std::uint32_t value) { priority_ = value; }
  const std::string& RequestedSOPClassUID() const { return requestedSOPClassUID_; }
  void SetRequestedSOPClassUID(const std::string& value) { requestedSOPClassUID_ = value; }
  const std::string& RequestedSOPInstanceUID() const { return requestedSOPInstanceUID_; }
  void SetRequestedSOPInstanceUID(const std::string& value) { requestedSOPInstanceUID_ = value; }
  TDimseStatus Status() const { return status_; }
  /// Also sets the raw status code to the status's code.
  void SetStatus(TDimseStatus value);
  /// The Status code as it was decoded (or as SetStatus gave it): a peer's
  /// code the table lacks stays visible here for logs.
  std::uint16_t StatusCode() const { return statusCode_; }

  /// Attribute Identifier List (0000,1005): tags, group in the high half.
  int AttributeIdentifierCount() const { return static_cast<int>(attributeIdentifiers_.size()); }
  /// Raise EListError for an index outside the list.
  std::uint32_t AttributeIdentifier(int index) const;
  void SetAttributeIdentifier(int index, std::uint32_t tag);
  /// Grows (with 0 tags) or cuts the list.
  void SetAttributeIdentifierCount(int count);
  const std::vector<std::uint32_t>& AttributeIdentifierList() const { return attributeIdentifiers_; }
  /// Offending Element (0000,0901), as decoded.
  const std::vector<std::uint32_t>& OffendingElement() const { return offendingElement_; }
  void SetOffendingElement(std::vector<std::uint32_t> tags) { offendingElement_ = std::move(tags); }

 private:
  std::uint16_t actionTypeID_ = 0;
  std::string affectedSOPClassUID_;
  std::string affectedSOPInstanceUID_;
  std::uint32_t command_ = dcNotSet;
  bool noDataSet_ = true;
  std::string errorComment_;
  std::int16_t errorID_ = 0;
  std::uint16_t eventTypeID_ = 0;
  std::uint16_t messageID_ = 0;
  std::uint16_t messageIDBeingRespondedTo_ = 0;
  std::string moveDestination_;
  std::string moveOriginatorAETitle_;
  std::uint16_t moveOriginatorMessageID_ = 0;
  std::uint16_t completed_ = 0;
  std::uint16_t failed_ = 0;
  std::uint16_t remaining_ = 0;
  std::uint16_t warning_ = 0;
  std::uint32_t priority_ = dpMedium;
  std::string requestedSOPClassUID_;
  std::string requestedSOPInstanceUID_;
  TDimseStatus status_ = DSSuccess;
  std::uint16_t statusCode_ = 0;
  std::vector<std::uint32_t> attributeIdentifiers_;
  std::vector<std::uint32_t> offendingElement_;
};

/// The message class every component uses.
class TDicomMessage : public TCustomDicomMessage {};

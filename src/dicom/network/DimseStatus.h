#pragma once

#include <cstdint>
#include <string_view>

/// Outcome of a DIMSE operation. Callers store and pass these values as
/// numbers (the storing path answers them by index), so the order is an
/// interface: append only, never insert.
enum TDimseStatus : std::int32_t {
  DSSuccess,
  DSFailureOutOfResources,
  DSFailureIdentifierNotMatchSOPClass,
  DSCancel,
  DSPending,
  DSPendingWarn,
  DSFailureOutOfResourcesCalculate,
  DSFailureOutOfResourcesSubOperations,
  DSFailureMoveDestinationUnknown,
  DSWarningSubOperationsCompleteWithFailures,
  DSFailureUnableToProcess,
  DSFailureUnableToProcessQuery,
  DSEmptyDestinationAESpecified,
  DSDestinationNotFoundOrAllowed,
  DSSearchError,
  DSDestinationNotAvailable,
  DSFailureMoreThanOneMatchFound,
  DSFailureUnableToSupportRequestedTemplate,
  DSAttributeFistError,
  DSAttributeValueOutOfRange,
  DSRefusedSOPClassNotSupported,
  DSClassInstanceConflict,
  DSDuplicateSOPInstance,
  DSDuplicateInvocation,
  DSInvalidArgumentValue,
  DSInvalidAttributeValue,
  DSInvalidObjectInstance,
  DSMissingAttribute,
  DSMissingAttributeValue,
  DSMistypedArgument,
  DSNoSuchArgument,
  DSNoSuchAttribute,
  DSNoSuchEventType,
  DSNoSuchObjectInstance,
  DSNoSuchSOPClass,
  DSProcessingFailure,
  DSResourceLimitation,
  DSUnrecognizedOperation,
  DSNoSuchActionType,
  DSGPSPSNoLongerUpdated,
  DSGPSPSWrongTransactionUID,
  DSGPSPSAlreadyInProgressState,
  DSGPSPSNotInProgressState,
  DSTransactionUIDNotMatch,
  DSGPPPSNotInProgressState,
  DSCSTOREDuplicateSOPInstance,
};

/// Number of TDimseStatus values.
inline constexpr int kDimseStatusCount = DSCSTOREDuplicateSOPInstance + 1;

/// The Status (0000,0900) code of a status; 0xC000 for a value outside the
/// enumeration.
std::uint16_t DimseStatusCode(TDimseStatus status) noexcept;

/// The status's text (UTF-8), the one every log line and report uses; empty
/// for a value outside the enumeration.
std::string_view DimseStatusText(TDimseStatus status) noexcept;

/// The status whose code this is. A code the table lacks maps by its class
/// so that a peer's valid status is never an error: 0001H and Bxxx to a
/// warning (DSAttributeFistError, DSWarningSubOperationsCompleteWithFailures),
/// every other code to DSFailureUnableToProcess. `known` tells whether the
/// code was in the table.
TDimseStatus DimseStatusFromCode(std::uint16_t code, bool* known = nullptr) noexcept;

/// True for a success with warning: 0001H, 0107H, 0116H and every Bxxx
/// code. The operation was carried out; the peer only remarks on it.
bool IsDimseWarning(TDimseStatus status) noexcept;

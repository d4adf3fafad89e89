#include "scp/StoreStatus.h"

TDimseStatus StoreStatus(TStoreOutcome outcome) noexcept {
  switch (outcome) {
    case TStoreOutcome::kStored:
    case TStoreOutcome::kAlreadyStored:
      // A sender sending again what it sent before is told it is stored.
      return DSSuccess;
    case TStoreOutcome::kDuplicate:
      return DSCSTOREDuplicateSOPInstance;
    case TStoreOutcome::kUnreadable:
    case TStoreOutcome::kConflict:
      return DSFailureUnableToProcess;
    case TStoreOutcome::kInvalid:
    case TStoreOutcome::kMismatch:
      return DSFailureIdentifierNotMatchSOPClass;
    case TStoreOutcome::kFailed:
      break;
  }
  return DSFailureOutOfResources;
}

/*
 * Gives the log text of a storing outcome through one switch, in which several outcomes share a
 * text.
 */
#include "archive/StoreOutcome.h"

std::string_view StoreOutcomeText(TStoreOutcome outcome) noexcept {
  switch (outcome) {
    case TStoreOutcome::kStored:
    case TStoreOutcome::kAlreadyStored:
      return "Success";
    case TStoreOutcome::kDuplicate:
      return "Failure - CStore Duplicate SOP instance";
    case TStoreOutcome::kUnreadable:
    case TStoreOutcome::kConflict:
      return "Failure - Unable to process";
    case TStoreOutcome::kInvalid:
    case TStoreOutcome::kMismatch:
      return "Failure - Identifier does not match SOP Class";
    case TStoreOutcome::kFailed:
      break;
  }
  // Placed after the switch so that a value outside the enumeration also gets a text.
  return "Failure - Refused: Out of Resources";
}

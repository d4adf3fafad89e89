#pragma once

#include <cstdint>
#include <string_view>

/// What became of one object handed to the storing path (TSaveDicomData).
/// Each way in (C-STORE, REST, HL7, the importers, the pages) chooses its
/// own answer from it; the archive itself speaks no protocol.
enum class TStoreOutcome {
  kStored,         ///< filed now (with fast storage: left for the importer)
  kAlreadyStored,  ///< the archive holds this very object (same UIDs, same
                   ///< file digest); nothing was written
  kDuplicate,      ///< another object is stored under its SOP Instance UID
  kUnreadable,     ///< the data set does not read whole, or is in a transfer
                   ///< syntax the server cannot decode
  kInvalid,        ///< a missing or malformed UID or value
  kMismatch,       ///< the data set names another SOP class or instance than
                   ///< the request that brought it
  kConflict,       ///< its series or study is stored under another study or
                   ///< patient
  kFailed,         ///< disk, database or memory failed: it may be sent again
};

/// The answer of one storing call.
struct TStoreResult {
  TStoreOutcome outcome = TStoreOutcome::kFailed;
  /// For an object turned away for one attribute's value (a UID that is
  /// missing, malformed, stored elsewhere or contradicts the request; an
  /// element that does not read): that attribute's tag, else 0.
  std::uint32_t offendingTag = 0;

  /// True when the archive holds the object after the call.
  [[nodiscard]] bool Stored() const noexcept {
    return outcome == TStoreOutcome::kStored || outcome == TStoreOutcome::kAlreadyStored;
  }
};

/// The text log lines name an outcome by, the same whichever way the object
/// came: those of the C-STORE statuses the outcomes answer, which operators
/// already search the log for.
std::string_view StoreOutcomeText(TStoreOutcome outcome) noexcept;

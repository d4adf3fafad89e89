// The C-STORE status each outcome of the storing path answers, and the
// text the other ways in log for it, which must read as that status does.
#include <gtest/gtest.h>

#include <string>

#include "archive/StoreOutcome.h"
#include "scp/StoreStatus.h"

namespace {

TEST(StoreStatusTest, EachOutcomeAnswersItsStatus) {
  struct Case {
    const char* name;
    TStoreOutcome outcome;
    std::uint16_t code;
    const char* text;
  };
  const Case cases[] = {
      {"stored", TStoreOutcome::kStored, 0x0000, "Success"},
      {"already stored", TStoreOutcome::kAlreadyStored, 0x0000, "Success"},
      {"duplicate", TStoreOutcome::kDuplicate, 0xA705, "Failure - CStore Duplicate SOP instance"},
      {"unreadable", TStoreOutcome::kUnreadable, 0xC000, "Failure - Unable to process"},
      {"invalid", TStoreOutcome::kInvalid, 0xA900, "Failure - Identifier does not match SOP Class"},
      {"mismatch", TStoreOutcome::kMismatch, 0xA900, "Failure - Identifier does not match SOP Class"},
      {"conflict", TStoreOutcome::kConflict, 0xC000, "Failure - Unable to process"},
      {"failed", TStoreOutcome::kFailed, 0xA700, "Failure - Refused: Out of Resources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TDimseStatus status = StoreStatus(c.outcome);
    EXPECT_EQ(DimseStatusCode(status), c.code);
    EXPECT_EQ(DimseStatusText(status), c.text);
    // HL7, the importers and the pages log the outcome by this text.
    EXPECT_EQ(StoreOutcomeText(c.outcome), DimseStatusText(status));
  }
}

}  // namespace

/*
 * Translates between the status values handlers return and the 16-bit codes that travel in DIMSE
 * responses, with a text for each. A single constant table serves both directions: a status is the
 * index of its row, so code and text are direct lookups, while a received code is searched for row
 * by row. Codes without a row fall back to a status of similar class, so a code that goes in and
 * comes out again may differ. The functions share no changing state and can be called in any
 * order.
 */
#include "dicom/network/DimseStatus.h"

#include <array>

namespace {

// A row's position is its key, so a new enumerator needs its row at the same index. Too many rows
// fail to compile, but a missing last row would silently become code 0 with an empty text.
struct TStatusRow {
  std::uint16_t code;
  std::string_view text;
};

// In enumeration order. The dashes after "Resources", "continuing" and
// "Complete" are en dashes, and IN PROGRESS has typographic quotes: other
// components quote these texts in their log lines.
constexpr std::array<TStatusRow, kDimseStatusCount> kStatusRows = {{
    {0x0000, "Success"},
    {0xA700, "Failure - Refused: Out of Resources"},
    {0xA900, "Failure - Identifier does not match SOP Class"},
    {0xFE00, "Cancel - Terminated due to Cancel request"},
    {0xFF00, "Pending"},
    {0xFF01,
     "Pending - Matches are continuing \u2013 Warning that one or more Optional Keys were not supported for "
     "existence and/or matching for this Identifier."},
    {0xA701, "Failure - Refused: Out of Resources \u2013 Unable to calculaten umber of matches"},
    {0xA702, "Failure - Refused: Out of Resources \u2013 Unable to perform sub-operations"},
    {0xA801, "Failure - Refused: Move Destination unknown"},
    {0xB000, "Warning - Sub-operations Complete \u2013 One or more Failures"},
    {0xC000, "Failure - Unable to process"},
    {0xC001, "Failure - Unable to process - Query identifier cannot be used to query the database"},
    {0xC002, "Failure - Empty Destination AE specified"},
    {0xC003, "Failure - Destination not found or allowed"},
    {0xC004, "Failure - Search Error"},
    {0xC005, "Failure - Destination not available"},
    {0xC100, "Failure - More than one match found"},
    {0xC200, "Failure - Unable to support requested template"},
    {0x0107, "Warning - Attribute list error"},
    {0x0116, "Warning - Attribute Value Out of Range"},
    {0x0122, "Failure - Refused: SOP class not supported"},
    {0x0119, "Failure - Class-instance conflict"},
    {0x0111, "Failure - Duplicate SOP instance"},
    {0x0210, "Failure - Duplicate invocation"},
    {0x0115, "Failure - Invalid argument value"},
    {0x0106, "Failure - Invalid attribute value"},
    {0x0117, "Failure - Invalid object instance"},
    {0x0120, "Failure - Missing attribute"},
    {0x0121, "Failure - Missing attribute value"},
    {0x0212, "Failure - Mistyped argument"},
    {0x0114, "Failure - No such argument"},
    {0x0105, "Failure - No such attribute"},
    {0x0113, "Failure - No such event type"},
    {0x0112, "Failure - No such object instance"},
    {0x0118, "Failure - No such SOP class"},
    {0x0110, "Failure - Processing failure"},
    {0x0213, "Failure - Resource limitation"},
    {0x0211, "Failure - Unrecognized operation"},
    {0x0123, "Failure - No such action type"},
    {0xA501,
     "Failure - Refused because General Purpose Scheduled Procedure Step Object may no longer be updated"},
    {0xA502, "Failure - Refused because the wrong Transaction UID is used."},
    {0xA503,
     "Failure - Refused because the General Purpose Scheduled Procedure Step SOP Instance is already in the "
     "\u201CIN PROGRESS\u201D state"},
    {0xA504,
     "Failure - Refused because the related General Purpose Scheduled Procedure Step SOP Instance is not in "
     "the \u201CIN PROGRESS\u201D state."},
    {0xA505,
     "Failure - Refused because Referenced General Purpose Scheduled Procedure Step Transaction UID does not "
     "match the Transaction UID of the N-ACTION request."},
    {0xA506,
     "Failure - Refused because the General Purpose Performed Procedure Step SOP Instance is not in the "
     "\u201CIN PROGRESS\u201D state"},
    {0xA705, "Failure - CStore Duplicate SOP instance"},
}};

// The enumeration has a fixed 32-bit base and callers pass plain numbers, so a value such as -1 or
// 46 can arrive here; both are rejected before they index the table.
bool InRange(TDimseStatus status) { return status >= 0 && status < kDimseStatusCount; }

}  // namespace

// The fallback equals the code of DSFailureUnableToProcess, so a stray value is reported as a
// failure and not as success.
std::uint16_t DimseStatusCode(TDimseStatus status) noexcept {
  return InRange(status) ? kStatusRows[static_cast<std::size_t>(status)].code : std::uint16_t{0xC000};
}

// The view points at a string literal and stays valid for the whole run; the empty view has a null
// data pointer.
std::string_view DimseStatusText(TDimseStatus status) noexcept {
  return InRange(status) ? kStatusRows[static_cast<std::size_t>(status)].text : std::string_view();
}

TDimseStatus DimseStatusFromCode(std::uint16_t code, bool* known) noexcept {
  // Codes in the table are distinct, so the first match is the only one.
  for (std::size_t i = 0; i < kStatusRows.size(); ++i) {
    if (kStatusRows[i].code == code) {
      if (known) *known = true;
      return static_cast<TDimseStatus>(i);
    }
  }
  // Set before the fallbacks below, so each of them reports an unlisted code.
  if (known) *known = false;
  // Warnings are 0001H and the Bxxx range; everything else the table lacks
  // (Axxx, Cxxx, unknown pending or service-specific codes) is a failure.
  if (code == 0x0001) return DSAttributeFistError;
  // Keeps the top hex digit only: 0xB007 gives 0xB000 and becomes the warning, whose own code is
  // 0xB000, so the original detail is lost.
  if ((code & 0xF000) == 0xB000) return DSWarningSubOperationsCompleteWithFailures;
  return DSFailureUnableToProcess;
}

// Judges the table's code, so a value outside the enumeration counts as 0xC000 and is no warning;
// DSPendingWarn (0xFF01) is none either.
bool IsDimseWarning(TDimseStatus status) noexcept {
  const std::uint16_t code = DimseStatusCode(status);
  return code == 0x0001 || code == 0x0107 || code == 0x0116 || (code & 0xF000) == 0xB000;
}

#pragma once

#include "archive/StoreOutcome.h"
#include "dicom/network/DimseStatus.h"

/// The C-STORE status an outcome of the storing path answers. A sender
/// reads the status class: A7xx asks it to try again later, A9xx and Cxxx
/// say the object is never taken as it is, so only a failure of disk,
/// database or memory answers A700H. The answer names no error comment and
/// no offending element (TStoreResult::offendingTag stays inside).
[[nodiscard]] TDimseStatus StoreStatus(TStoreOutcome outcome) noexcept;

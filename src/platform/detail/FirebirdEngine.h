#pragma once

#include <string_view>

namespace platform::detail {

// Settings of the engine for a database this process opens itself (a
// server keeps its own). Old record versions are removed by the transaction
// that meets them: handing them to the engine's collector thread instead
// costs every update of a row that changed in an earlier transaction (the
// patient, study and series counters at each stored object) about 100 us
// of waiting for that thread, against some 15 us done in place.
//
// The page cache holds 16,384 pages (256 MB of 16 KB pages) instead of the
// engine's 2,048: the pages a look-up of one object reads (its instance,
// series, study and patient rows, the patient's record and identifiers,
// and the indexes to them) outgrow 32 MB at some 20,000 patients, and each
// look-up then waits for pages read again from the file, about a tenth of
// the time of a WADO request. The engine reserves the pages' memory at the
// first attachment but uses it only as pages are read: a small database
// costs some 8 MB more.
inline constexpr std::string_view kEmbeddedEngineConfig =
    "GCPolicy = cooperative\n"
    "DefaultDbCachePages = 16384";

}  // namespace platform::detail

#pragma once

#include <string_view>

namespace platform::detail {

// Settings of the engine for a database this process opens itself (a
// server keeps its own). Old record versions are removed by the transaction
// that meets them: handing them to the engine's collector thread instead
// costs every update of a row that changed in an earlier transaction (the
// patient, study and series counters at each stored object) about 100 us
// of waiting for that thread, against some 15 us done in place.
inline constexpr std::string_view kEmbeddedEngineConfig = "GCPolicy = cooperative";

}  // namespace platform::detail

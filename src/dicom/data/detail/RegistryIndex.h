#pragma once

#include <cstddef>

namespace registry::detail {

/// Raises ERegistryException for an index outside a registry list.
[[noreturn]] void RaiseIndexError(std::size_t index, std::size_t count);

}  // namespace registry::detail

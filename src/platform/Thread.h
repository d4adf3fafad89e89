#pragma once

#include <string_view>

namespace platform {

/// Names the calling thread for debuggers and `top -H` (cut to 15 bytes).
void SetCurrentThreadName(std::string_view name);

}  // namespace platform

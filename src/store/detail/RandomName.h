#pragma once

#include <string>

namespace store::detail {

/// 16 random lower-case hexadecimal digits, for names of files the store
/// makes for itself (temporary files, journals); a fresh generator per
/// thread, so any thread may call it.
std::string RandomHexName();

}  // namespace store::detail

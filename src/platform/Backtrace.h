#pragma once

#include <span>
#include <string>
#include <typeinfo>
#include <vector>

namespace platform {

/// One text line per code address, in order: module, function with its
/// offset and the address ("viderivoza(TServer::Start()+0x1c) [0x55d0c4a1b2c3]"),
/// the function name demangled. Addresses the run time cannot name keep
/// their module and offset. Slow (reads symbol tables): meant for error dumps.
std::vector<std::string> BacktraceLines(std::span<void* const> frames);

/// The lines of the stack an exception of class `raised` recorded when it
/// was made, beginning at the place that raised it: the leading frames that
/// are constructors of that class or of its bases (there wherever the
/// compiler did not inline them, which depends on the optimisation level)
/// are left out. Frames the run time cannot name end the skipping.
std::vector<std::string> RaisedBacktraceLines(const std::type_info& raised, std::span<void* const> frames);

/// The readable name of a mangled C++ type or function name; the name
/// itself when it cannot be demangled.
std::string Demangle(const char* name);

}  // namespace platform

#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace dicomid {

/// The UID of a root, a local time and a record ID: the root, "YYYYMMDD",
/// ".", "HHNNSS", "." and the first ten bytes of the record ID's SHA-1 as
/// decimal numbers; a leading "0" of each generated part becomes "9"; cut
/// to 64 characters.
std::string MakeDicomUID(std::string_view root, const std::tm& local, std::string_view recordID);

}  // namespace dicomid

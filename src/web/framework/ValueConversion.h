#pragma once

#include <string>
#include <string_view>

/// The one HTML escaping routine: "&" first, then "<", ">", "'" and the
/// double quote become entities, so that any text can stand in element
/// content and in quoted attribute values.
std::string EscapeHtml(std::string_view text);

#pragma once

#include <initializer_list>
#include <string>

namespace webadmin::detail {

/// The translated format with each "%s" or "%d" replaced by the next value
/// in order; every other "%" stays as it is. Formats come from the
/// translator, so a conversion beyond the last value is left out rather
/// than read past the list.
std::string FormatText(const std::string& format, std::initializer_list<std::string> values);

}  // namespace webadmin::detail

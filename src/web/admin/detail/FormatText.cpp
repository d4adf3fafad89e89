/*
 * Fills translated message formats in a single pass, so text that comes in with a value is never
 * scanned for conversions of its own.
 */
#include "web/admin/detail/FormatText.h"

namespace webadmin::detail {

std::string FormatText(const std::string& format, std::initializer_list<std::string> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'd')) {
      if (next != values.end()) out += *next++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace webadmin::detail

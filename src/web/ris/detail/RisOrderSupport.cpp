#include "web/ris/detail/RisOrderSupport.h"

namespace risdetail {

bool IsRelativeBackURL(std::string_view backURL) {
  if (backURL.empty() || backURL.front() == '/' || backURL.front() == '\\') return false;
  if (backURL.find("//") != std::string_view::npos) return false;
  for (unsigned char c : backURL) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  // A scheme is letters, digits, "+", "-" and "." before the first ":";
  // a ":" after a "/", "?" or "#" belongs to the path or query.
  const std::size_t colon = backURL.find(':');
  const std::size_t end = backURL.find_first_of("/?#");
  return colon == std::string_view::npos || (end != std::string_view::npos && end < colon);
}

}  // namespace risdetail

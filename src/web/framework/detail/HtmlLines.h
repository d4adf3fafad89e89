#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace web::detail {

/// The line end of the markup the form fields and forms write.
inline constexpr std::string_view kCrLf = "\r\n";

/// Appends the text and a line end.
inline void Line(std::string& html, std::string_view text) {
  html.append(text);
  html.append(kCrLf);
}

/// The smallest whole number not below a / b; 0 when b is not above 0.
inline std::int32_t CeilDiv(std::int32_t a, std::int32_t b) { return b <= 0 ? 0 : (a + b - 1) / b; }

}  // namespace web::detail

#pragma once

#include <cstddef>
#include <string_view>

/// UTF-8 walking for the text drawing of rendered pictures.
namespace imagingdetail {

/// The code point that starts at byte `position` of `text`, and the
/// position after it. A byte that does not start a valid sequence (a stray
/// continuation byte, a truncated, overlong or surrogate sequence, a value
/// above U+10FFFF) gives U+FFFD and moves one byte on.
std::size_t NextCodePoint(std::string_view text, std::size_t position, char32_t& codePoint);
/// The number of code points NextCodePoint finds in `text`.
std::size_t CountCodePoints(std::string_view text);
/// The first `count` code points of `text` (all of it when it has fewer).
std::string_view FirstCodePoints(std::string_view text, std::size_t count);

}  // namespace imagingdetail

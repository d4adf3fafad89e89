#pragma once

#include <cstddef>
#include <string_view>

/// The one reading of UTF-8 that every layer shares: what is well-formed,
/// and the code point it stands for.
namespace platform {

/// The length (1 to 4) of the well-formed UTF-8 character that starts at
/// byte `pos` of `text`, with its code point in `codePoint`; 0, and
/// `codePoint` unchanged, when the bytes there start none: a stray
/// continuation byte, a truncated or overlong sequence, a surrogate, a value
/// above U+10FFFF. `pos` must be inside `text`.
std::size_t UTF8SequenceAt(std::string_view text, std::size_t pos, char32_t& codePoint);

/// True when every byte of the text belongs to a well-formed UTF-8
/// character.
bool IsValidUTF8(std::string_view text);

/// The number of characters of UTF-8 text: every byte but a continuation
/// byte starts one. Database text columns count their length so.
std::size_t CountUTF8Characters(std::string_view text);

/// The first `count` characters of UTF-8 text (all of it when shorter),
/// never cut inside a character.
std::string_view FirstUTF8Characters(std::string_view text, std::size_t count);

}  // namespace platform

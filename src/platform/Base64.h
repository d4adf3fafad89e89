#pragma once

#include <string>
#include <string_view>

class TMemoryStream;

namespace platform {

/// Appends the Base64 text (RFC 4648 alphabet, "=" padding, no line
/// breaks) of `bytes` to `out`.
void AppendBase64(std::string& out, std::string_view bytes);

/// Decodes Base64 text in the manner of MIME (RFC 2045): every character
/// outside the alphabet (line breaks, blanks, anything else) is skipped, and
/// "=" ends the data. The bytes replace the content of `target`, which is
/// sized once from the text's length and left at position 0. A tail of one
/// to three characters that does not make a whole group is decoded as far
/// as it carries whole bytes (one character alone carries none), so a text
/// cut short gives the bytes decoded so far. One pass, never reads past the
/// text's end.
void DecodeBase64Mime(std::string_view text, TMemoryStream& target);

}  // namespace platform

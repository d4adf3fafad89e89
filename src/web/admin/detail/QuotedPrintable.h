#pragma once

#include <string>
#include <string_view>

#include "platform/Exception.h"

namespace webadmin::detail {

/// A backup value that is not quoted-printable as the backup writes it.
VR_DECLARE_EXCEPTION(EQuotedPrintableError, Exception);

/// The backup's quoted-printable form: every byte below 32, every byte of
/// 127 and above, and "=" become "=" and two upper-case hexadecimal digits;
/// no line breaks. The result is plain ASCII. Appends to `out`.
void AppendQuotedPrintable(std::string& out, std::string_view bytes);
/// The bytes of a quoted-printable text. Raises EQuotedPrintableError for
/// "=" not followed by two hexadecimal digits (either case); every other
/// byte stands for itself.
std::string DecodeQuotedPrintable(std::string_view text);

}  // namespace webadmin::detail

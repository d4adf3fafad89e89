#pragma once

#include <string>
#include <string_view>

namespace platform {

/// What AppendXMLEscaped does beyond the markup characters & < > and the
/// quotation mark, which it always writes as &amp; &lt; &gt; &quot; so the
/// text may stand in an element or in an attribute value in double quotes.
enum class TXMLEscape {
  /// Nothing more: every other byte passes as it is.
  Markup,
  /// Also the apostrophe, as &apos;, for HTML attribute values in single
  /// quotes.
  Html,
  /// A text every XML 1.0 parser takes: tab, line feed and carriage return
  /// as character references (an attribute value keeps them), and invalid
  /// UTF-8, the other control characters, U+FFFE and U+FFFF as U+FFFD, as
  /// XML 1.0 cannot carry them even as references.
  Valid,
};

/// Appends `text` escaped for XML or HTML, as `mode` says. Works on bytes,
/// one pass, no allocation beyond `out`'s growth.
void AppendXMLEscaped(std::string& out, std::string_view text, TXMLEscape mode = TXMLEscape::Valid);

}  // namespace platform

#pragma once

#include <string>
#include <vector>

#include "platform/FormatSettings.h"
#include "web/framework/WebPage.h"

/// The common ground of the tool pages: translation into the session's
/// language, request parameters and the heading block.
class TToolPage : public TWebPage {
 public:
  explicit TToolPage(TDynamicHtmlObject* parent);

 protected:
  std::string Param(const std::string& name) const;
  /// The "adminwelcome" heading block with the translated title.
  std::string Heading(const std::string& title) const;
  /// The session's date, time and number formats; the defaults without a
  /// session.
  TFormatSettings FormatRecord() const;
};

namespace webtools::detail {

/// The text with each "%s" and "%d" replaced by the next argument, in
/// one pass (an argument that holds a marker is not expanded again), and
/// "%%" by "%".
std::string Format(const std::string& pattern, const std::vector<std::string>& args);

/// The information box of the job pages around the given paragraphs
/// (each a whole "<p>…</p>" line without its line break).
std::string JobInfoBox(const std::vector<std::string>& paragraphs);

/// A navigation link box.
std::string NavLink(const std::string& url, const std::string& caption);

}  // namespace webtools::detail

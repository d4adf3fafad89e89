#pragma once

#include <string>
#include <vector>

#include "platform/FormatSettings.h"
#include "web/framework/HtmlObject.h"

/// The common ground of the tool pages: translation into the session's
/// language, request parameters, the heading block and the whole-page
/// answer.
class TToolPage : public TDualMenuHtmlObject {
 public:
  using TDualMenuHtmlObject::TDualMenuHtmlObject;

 protected:
  std::string T(const std::string& text) const;
  std::string Param(const std::string& name) const;
  /// The "adminwelcome" heading block with the translated title.
  std::string Heading(const std::string& title) const;
  /// Adds the HTML to the content section and answers the whole page.
  void AnswerContent(const std::string& html);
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

/// The confirmation token of the page's session, which the links and forms
/// that start, stop or run a job carry as "token".
std::string ConfirmToken(const THtmlObject& page);

}  // namespace webtools::detail

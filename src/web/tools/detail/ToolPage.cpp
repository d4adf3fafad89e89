/*
 * Gives the tool pages their shared helpers: parameter access, heading, formats and small HTML
 * pieces. The methods read the current request and session and cope with either being incomplete,
 * while the free functions work on their arguments alone.
 */
#include "web/tools/detail/ToolPage.h"

#include "session/SessionInfo.h"
#include "web/framework/ValueConversion.h"

// The tools speak the session's language.
TToolPage::TToolPage(TDynamicHtmlObject* parent) : TWebPage(parent) { TextLanguage = kSessionLanguage; }

std::string TToolPage::Param(const std::string& name) const {
  return Request().Params ? Request().Params->Value(name) : std::string();
}

std::string TToolPage::Heading(const std::string& title) const {
  return "      <div class=\"adminwelcome\">\r\n      <h1>" + T(title) + "</h1>\r\n      </div>\r\n";
}

TFormatSettings TToolPage::FormatRecord() const {
  return Session ? Session->FormatSettings : TFormatSettings();
}

namespace webtools::detail {

// Copies the pattern character by character and takes arguments in order. "%s of %d" with only "3"
// gives "3 of ", because a marker without an argument is dropped; surplus arguments are ignored. A
// "%" at the end or before another letter stays as it is.
std::string Format(const std::string& pattern, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(pattern.size() + 64);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      const char kind = pattern[i + 1];
      if (kind == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (kind == 's' || kind == 'd') {
        if (next < args.size()) out += args[next++];
        ++i;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

std::string JobInfoBox(const std::vector<std::string>& paragraphs) {
  std::string html = "      <div class=\"alert alert-info\" style=\"min-width: 80%\">\r\n";
  for (const std::string& p : paragraphs) html += "         " + p + "\r\n";
  html += "      </div>\r\n";
  return html;
}

std::string NavLink(const std::string& url, const std::string& caption) {
  // The address and the caption go in unchanged, so the caller escapes and translates them.
  return "      <div class=\"navlink\"><a href=\"" + url + "\">" + caption + "</a></div>\r\n";
}

}  // namespace webtools::detail

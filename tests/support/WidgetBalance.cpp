/*
 * Checks tag nesting in one pass over the HTML with a stack of open element names. Start tags are
 * pushed, end tags must match the top, and the first mismatch or a leftover element is returned as
 * text.
 */
#include "support/WidgetBalance.h"

#include <cctype>
#include <set>
#include <vector>

#include "platform/Text.h"

namespace webtest {

std::string UnbalancedTags(const std::string& html) {
  static const std::set<std::string> kTags = {
      "div",    "form",   "fieldset", "table",  "thead",    "tbody",    "tr", "td", "th",
      "select", "option", "label",    "legend", "datalist", "textarea", "h2", "h3", "p",
      "small",  "strong", "a",        "button", "dl",       "dt",       "dd"};
  // The elements open at this point, innermost last.
  std::vector<std::string> open;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string::npos) {
    std::size_t start = at + 1;
    const bool closing = start < html.size() && html[start] == '/';
    if (closing) ++start;
    std::size_t end = start;
    while (end < html.size() && std::isalnum(static_cast<unsigned char>(html[end]))) ++end;
    // Comments and doctypes give an empty name here, which is not in the set and so is skipped.
    const std::string name = platform::LowerAscii(html.substr(start, end - start));
    const std::size_t close = html.find('>', end);
    const bool selfClosing = close != std::string::npos && close > 0 && html[close - 1] == '/';
    // The scan goes on behind the name, so even a tag without ">" moves it forward.
    at = end;
    if (kTags.count(name) == 0 || selfClosing) continue;
    if (!closing) {
      open.push_back(name);
      continue;
    }
    if (open.empty()) return "</" + name + "> before its start tag";
    // For "<div><a></div>" the stack holds div and a, so "</div>" meets a on top.
    if (open.back() != name) return "</" + name + "> while <" + open.back() + "> is still open";
    open.pop_back();
  }
  if (!open.empty()) return "<" + open.back() + "> never closed (" + std::to_string(open.size()) + " open)";
  return std::string();
}

}  // namespace webtest

/*
 * Walks the markup from one "<" to the next, keeping a running count for a fixed set of element
 * names. An end tag that takes its count below zero stops the scan, and leftovers are reported
 * afterwards. Only counts are compared, so crossed nesting such as "<div><p></div></p>" passes.
 */
#include "web/framework/WidgetBalance.h"

#include <cctype>
#include <map>
#include <vector>

#include "platform/Text.h"

namespace webtest {

std::string UnbalancedTags(const std::string& html) {
  static const char* const kTags[] = {"div",      "form",   "fieldset", "table", "tr",     "td",
                                      "th",       "select", "option",   "label", "legend", "datalist",
                                      "textarea", "h2",     "h3",       "p",     "small",  "strong",
                                      "a",        "button", "dl",       "dt",    "dd"};
  std::map<std::string, int> open;
  for (const char* tag : kTags) open[tag] = 0;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string::npos) {
    std::size_t start = at + 1;
    const bool closing = start < html.size() && html[start] == '/';
    if (closing) ++start;
    std::size_t end = start;
    while (end < html.size() && std::isalnum(static_cast<unsigned char>(html[end]))) ++end;
    const std::string name = platform::LowerAscii(html.substr(start, end - start));
    const std::size_t close = html.find('>', end);
    const bool selfClosing = close != std::string::npos && close > 0 && html[close - 1] == '/';
    at = end;
    // The name was read whole, so "<thead>" does not count as "th"; "<!--" yields an empty name
    // and is skipped.
    auto it = open.find(name);
    if (it == open.end() || selfClosing) continue;
    if (closing) {
      if (--it->second < 0) return "</" + name + "> before its start tag";
    } else {
      ++it->second;
    }
  }
  // Counts here are zero or more, and the map's order makes the alphabetically first leftover the
  // one reported.
  for (const auto& [name, count] : open) {
    if (count != 0) return "<" + name + "> opened " + std::to_string(count) + " more times than closed";
  }
  return std::string();
}

}  // namespace webtest

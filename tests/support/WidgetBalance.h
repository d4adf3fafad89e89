#pragma once

#include <string>

namespace webtest {

/// "" when every element of the widgets and calendars that has an end tag
/// (div, form, fieldset, table, thead, tbody, tr, td, th, select, option,
/// label, legend, datalist, textarea, h2, h3, p, small, strong, a, button,
/// dl, dt, dd) closes, and closes in the reverse order of opening (the
/// innermost open element first); else a note naming the first fault.
/// Self-closing forms ("<br/>") and other elements are not counted.
std::string UnbalancedTags(const std::string& html);

}  // namespace webtest

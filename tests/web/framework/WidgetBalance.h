#pragma once

#include <string>

namespace webtest {

/// "" when every element of the form and table widgets that has an end tag
/// (div, form, fieldset, table, tr, td, th, select, option, label, legend,
/// datalist, textarea, h2, h3, p, small, strong, a, button, dl, dt, dd)
/// opens as often as it closes and never closes before it opened; else a
/// note naming the first unbalanced element.
std::string UnbalancedTags(const std::string& html);

}  // namespace webtest

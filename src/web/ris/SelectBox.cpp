/*
 * Builds the HTML of a small self-submitting form as text, line by line. The markup is cut into a
 * head, which stops inside an open table, and a tail, which adds the hidden inputs and closes the
 * form and the box. Each GetHtml joins the two and must itself end the table row and the table in
 * between. The physician variant uses that gap to add rows of radio buttons to the same form.
 */
#include "web/ris/SelectBox.h"

#include "web/framework/ValueConversion.h"

namespace {

constexpr const char* kLineBreak = "\r";

struct TEntry {
  std::string Name;
  std::string Value;
};

// "12=A=B" gives the name "12" and the value "A=B", so a value may contain "=" but a name cannot.
TEntry Split(const std::string& entry) {
  std::size_t eq = entry.find('=');
  if (eq == std::string::npos) return {std::string(), entry};
  return {entry.substr(0, eq), entry.substr(eq + 1)};
}

}  // namespace

// Leaves the row, the table, the form and two "div" elements open; the caller closes the first
// two.
std::string TSelectBox::GetHeadHtml() const {
  std::string html;
  html += "<div class=\"calendarselectbox\">";
  html += kLineBreak;
  html += " <div class=\"\">" + Caption + "</div>" + kLineBreak;
  html += " <div class=\"\">";
  html += kLineBreak;
  html +=
      "  <form name=\"" + FormName + "\" action=\"" + Action + "\" method=\"" + Method + "\">" + kLineBreak;
  html += "   <table>";
  html += kLineBreak;
  html += "    <tr>";
  html += kLineBreak;
  html += "     <td>";
  html += kLineBreak;
  html += "      <select name=\"" + SelectName + "\" id=\"" + SelectName +
          "\" onchange=\"this.form.submit()\">" + kLineBreak;
  for (const std::string& option : Options) {
    TEntry entry = Split(option);
    html += "       <option value=\"" + EscapeHtml(entry.Name) + "\"";
    // An empty `Selected` marks an option whose name is empty, such as an entry without "=".
    if (entry.Name == Selected) html += " selected=\"selected\"";
    html += ">" + EscapeHtml(entry.Value) + "</option>" + kLineBreak;
  }
  html += "      </select>";
  html += kLineBreak;
  html += "     </td>";
  html += kLineBreak;
  html += "     <td>";
  html += kLineBreak;
  html += "      <input type=\"submit\" value=\"" + SubmitCaption + "\" />" + kLineBreak;
  html += "     </td>";
  html += kLineBreak;
  return html;
}

// The inputs stand behind the table but still inside the form, so they are sent along with the
// choice.
std::string TSelectBox::GetTailHtml() const {
  std::string html;
  for (const std::string& hidden : HiddenFields) {
    TEntry entry = Split(hidden);
    html += "   <input name=\"" + entry.Name + "\" type=\"hidden\" value=\"" + EscapeHtml(entry.Value) +
            "\" />" + kLineBreak;
  }
  html += "  </form>";
  html += kLineBreak;
  html += " </div>";
  html += kLineBreak;
  html += "</div>";
  html += kLineBreak;
  return html;
}

std::string TSelectBox::GetHtml() const {
  return GetHeadHtml() + "    </tr></table>" + kLineBreak + GetTailHtml();
}

std::string TPhysicianSelectBox::GetHtml() const {
  std::string html = GetHeadHtml();
  html += "    </tr>";
  html += kLineBreak;
  for (std::size_t i = 0; i < Radios.size(); ++i) {
    TEntry radio = Split(Radios[i]);
    // The pages fill both lists together; a missing state leaves the
    // button unset rather than reading past the list.
    TEntry state = i < RadioStates.size() ? Split(RadioStates[i]) : TEntry{};
    html += "    <tr>";
    html += kLineBreak;
    html += "     <td><input type=\"radio\" name=\"" + RadioName + "\" id=\"" + radio.Name + "\" value=\"" +
            EscapeHtml(state.Name) + "\"";
    // Only the exact text "t" checks the button; the name part of the state is what the button
    // submits.
    if (state.Value == "t") html += " checked=\"checked\"";
    html += " onchange=\"this.form.submit()\" /> <label for=\"" + EscapeHtml(radio.Name) + "\">" +
            EscapeHtml(radio.Value) + "</label></td>" + kLineBreak;
    html += "     <td></td>";
    html += kLineBreak;
    html += "    </tr>";
    html += kLineBreak;
  }
  html += "   </table>";
  html += kLineBreak;
  return html + GetTailHtml();
}

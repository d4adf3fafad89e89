/*
 * Renders the controls of HTML forms: each field appends its markup to the string passed to
 * GetHtml, mostly in Bootstrap's grid or floating-label layout. Choices travel as "value=caption"
 * lines split at the first "="; only the display-field editor reads its list as caption=key.
 * Composite fields post several inputs whose names add a suffix or number to Name, so the code
 * that reads the post depends on the names built here. Some fields hold pointers to the caller's
 * lists, which must live until rendering is done. Name, Caption, Hint and Description are written
 * as markup, so callers pass them ready for HTML.
 */
#include "web/framework/FormFields.h"

#include <algorithm>
#include <charconv>

#include "dicom/data/PersonName.h"
#include "platform/Text.h"
#include "web/framework/ValueConversion.h"
#include "web/framework/detail/HtmlLines.h"

using web::detail::CeilDiv;
using web::detail::kCrLf;
using web::detail::Line;

namespace {

std::string ToStr(std::int64_t value) { return std::to_string(value); }

using platform::SameTextAscii;

// The value of `key` in key=value lines (first line of that name), and
// whether it was there.
bool LookupValue(const std::vector<std::string>& lines, std::string_view key, std::string& value) {
  for (const std::string& line : lines) {
    std::size_t eq = line.find('=');
    // A line without "=" is a name with an empty value and still counts as found. The
    // display-field editor relies on the difference: a key that is listed without a count gets a
    // count select, a key that is not listed gets none.
    std::string_view name = std::string_view(line).substr(0, eq);
    if (name == key) {
      value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

// A caption may contain "=" but a value cannot: "2=a=b" gives value "2" and caption "a=b". A line
// without "=" is all caption with an empty value, so a plain word works as a choice that posts
// nothing.
void SplitValueCaption(const std::string& line, std::string& value, std::string& caption) {
  std::size_t eq = line.find('=');
  if (eq == std::string::npos) {
    value.clear();
    caption = line;
    return;
  }
  value = line.substr(0, eq);
  caption = line.substr(eq + 1);
}

// ---------------------------------------------------------------------------
// TBasicHtmlFormField

TBasicHtmlFormField::TBasicHtmlFormField(std::string caption, std::string name, std::string description)
    : Description(std::move(description)), Caption(std::move(caption)), Name(std::move(name)) {}

// Starts with an empty InputType, whatever default the member's declaration gives.
TBasicHtmlFormField::TBasicHtmlFormField() : InputType() {}

void TBasicHtmlFormField::GetHtml(std::string& /*html*/) {}

// Each entry is attribute text that goes into the tag as it stands. An entry with a space in it
// gets all its spaces doubled and one more at either end, so "required" and "min=1 max=9" give
// "required", two spaces, "min=1", two spaces, "max=9" and a final space.
void TBasicHtmlFormField::AppendAttributes(std::string& html) const {
  bool first = true;
  for (const std::string& entry : Attributes) {
    if (!first) html += ' ';
    first = false;
    if (entry.find(' ') == std::string::npos) {
      html += entry;
      continue;
    }
    html += ' ';
    for (char c : entry) {
      html += c;
      if (c == ' ') html += ' ';
    }
    html += ' ';
  }
}

// Writes only the label, which takes 4 of the grid's 12 columns. The callers open the row before
// it and follow with a block of 8 columns, so changing the width here means changing it in each of
// them.
void TBasicHtmlFormField::AppendRowLabel(std::string& html, bool labelId) const {
  html += "<label for=\"";
  html += Name;
  html += '"';
  if (labelId) {
    html += " id=\"label_";
    html += Name;
    html += '"';
  }
  html += " title=\"";
  html += Hint;
  html += "\" class=\"col-sm-4 col-form-label\">";
  html += Caption;
  Line(html, ":</label>");
}

// The offset of 4 columns matches the label's width and puts the text in line with the controls.
// It brings its own row, so callers write it before they open theirs.
void TBasicHtmlFormField::AppendCheckboxDescription(std::string& html) const {
  if (Description.empty()) return;
  html += "<row><small id=\"";
  html += Name;
  html += "\" class=\"col-md-8 offset-md-4 form-text text-muted\">";
  html += Description;
  html += "</small></row>";
}

void TBasicHtmlFormField::AppendSmallBlock(std::string& html, const std::string& text) {
  if (text.empty()) return;
  Line(html, "<p style=\"font-size: smaller\">");
  Line(html, text);
  Line(html, "</p>");
}

namespace {

// The floating layout of one-line inputs, selects and text areas around a
// control that `control` appends.
template <typename F>
void Floating(std::string& html, const TBasicHtmlFormField& field, const std::string& description,
              F control) {
  Line(html, "<div class=\"form-floating mb-3\">");
  // The control has to come before its label, because Bootstrap's floating labels are styled as a
  // sibling that follows the control.
  control();
  html += kCrLf;
  html += "<label for=\"";
  html += field.Name;
  html += "\">";
  html += field.Caption;
  Line(html, "</label>");
  if (!description.empty()) {
    Line(html, "<p style=\"font-size: smaller\">");
    Line(html, description);
    Line(html, "</p>");
  }
  html += "</div>";
}

}  // namespace

// ---------------------------------------------------------------------------
// Simple kinds

TSingleHtmlFormField::TSingleHtmlFormField(std::string caption, std::string name, std::string description,
                                           std::string value)
    : TBasicHtmlFormField(std::move(caption), std::move(name), std::move(description)),
      Value(std::move(value)) {}

void TSingleHtmlFormField::GetHtml(std::string& html) {
  Floating(html, *this, Description, [&] {
    html += "<input type=\"";
    html += InputType;
    html += "\" class=\"form-control\"  name=\"";
    html += Name;
    html += "\" id=\"";
    html += Name;
    // Bootstrap's floating labels use the placeholder to tell an empty input from a filled one, so
    // the attribute belongs to this layout.
    html += "\" placeholder=\"";
    html += Placeholder;
    html += "\" ";
    AppendAttributes(html);
    html += " value=\"";
    html += EscapeHtml(Value);
    html += "\" /> ";
    // This is markup that follows the input and is not escaped, unlike the value.
    html += AfterInputHtml;
  });
}

void TSubmitButtonHtmlFormField::GetHtml(std::string& html) {
  Line(html, "<div class=\"htmlformfield form-group col-sm-12\">");
  Line(html, "<div class=\"col-sm-4 offset-sm-4\">");
  Line(html,
       "<input type=\"submit\" class=\"btn btn-primary\" value=\"" + EscapeHtml(SubmitCaption) + "\" />");
  Line(html, "</div>");
  Line(html, "</div>");
}

// Captions and Actions run in parallel and GetHtml reads both with one index, so nothing may be
// added to one list alone.
void TMultiSubmitButtonHtmlFormField::AddButton(const std::string& caption, const std::string& action) {
  Captions.push_back(caption);
  Actions.push_back(action);
}

// Without buttons nothing is written, and a single button stands without the group block around
// it.
void TMultiSubmitButtonHtmlFormField::GetHtml(std::string& html) {
  if (Captions.empty()) return;
  const bool group = Captions.size() > 1;
  if (group) Line(html, "<div class=\"d-grid gap-2 d-md-block\">");
  for (std::size_t i = 0; i < Captions.size(); ++i) {
    // A button without an action posts to the address of the form itself. The formaction attribute
    // overrides that address for its own button, so one form can offer several operations on the
    // same fields.
    if (Actions[i].empty()) {
      Line(html, "<button type=\"submit\" class=\"btn btn-lg btn-primary\" >" + EscapeHtml(Captions[i]) +
                     "</button>");
    } else {
      Line(html, "<button type=\"submit\" class=\"btn btn-primary\" formaction=\"" + Actions[i] + "\">" +
                     EscapeHtml(Captions[i]) + "</button>");
    }
  }
  if (group) Line(html, "</div>");
}

TSelectHtmlFormField::TSelectHtmlFormField(std::string caption, std::string name, std::string description,
                                           const std::string& firstOption)
    : TBasicHtmlFormField(std::move(caption), std::move(name), std::move(description)) {
  // An empty first option adds no line, so index 0 then belongs to the first option the caller
  // adds.
  if (!firstOption.empty()) Options.push_back(firstOption);
}

// Works on the options present at the time of the call, so they have to be added first. With
// "Default", "1=On" and "2=Off" the value "2" sets index 2. The first of several equal values
// wins, while an empty or unknown value leaves SelectedIndex as it was.
void TSelectHtmlFormField::SelectValue(const std::string& value) {
  if (value.empty()) return;
  std::string v, caption;
  for (std::size_t i = 0; i < Options.size(); ++i) {
    SplitValueCaption(Options[i], v, caption);
    if (v == value) {
      SelectedIndex = static_cast<std::int32_t>(i);
      return;
    }
  }
}

void TSelectHtmlFormField::GetHtml(std::string& html) {
  Floating(html, *this, Description, [&] {
    html += "<select name=\"";
    html += Name;
    html += "\" id=\"";
    html += Name;
    html += "\" class=\"form-select\" ";
    AppendAttributes(html);
    Line(html, ">");
    std::string value, caption;
    for (std::size_t i = 0; i < Options.size(); ++i) {
      SplitValueCaption(Options[i], value, caption);
      html += "<option value=\"";
      html += EscapeHtml(value);
      // An index outside the list, such as -1, marks no option, and the browser then shows the
      // first one.
      html += static_cast<std::int32_t>(i) == SelectedIndex ? "\" selected=\"selected\">" : "\">";
      html += EscapeHtml(caption);
      Line(html, "</option>");
    }
    html += "</select>";
  });
}

TDataListHtmlFormField::TDataListHtmlFormField(std::string caption, std::string name, std::string description,
                                               std::string value)
    : TBasicHtmlFormField(std::move(caption), std::move(name), std::move(description)),
      Value(std::move(value)) {}

// Turns the field name into an id by writing awkward bytes as "=" and two hexadecimal digits: "a
// b" gives "list_a=20b". Since "=" is escaped as well, two different names never share an id and
// so never share suggestions.
std::string TDataListHtmlFormField::ListId() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id = "list_";
  // Read as unsigned, the bytes of a UTF-8 letter lie above 126 and are escaped one by one, and
  // the shift gives a table index from 0 to 15.
  for (unsigned char c : Name) {
    // The id stands unquoted in the list attribute, so nothing that ends
    // or quotes an attribute value may pass.
    if (c <= 32 || c > 126 || c == '=' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') {
      id += '=';
      id += kHex[c >> 4];
      id += kHex[c & 0x0F];
    } else {
      id += static_cast<char>(c);
    }
  }
  return id;
}

void TDataListHtmlFormField::GetHtml(std::string& html) {
  Line(html, "<div class=\"row\">");
  if (Caption.empty()) {
    // An empty block takes the label's place, so the input stays in line with those of the other
    // rows.
    Line(html, "<div class=\"col-sm-4\"></div>");
  } else {
    AppendRowLabel(html, false);
  }
  Line(html, "<div class=\"col-sm-8\">");
  const std::string listId = ListId();
  html += "<input list=";
  html += listId;
  html += " name=\"";
  html += Name;
  html += "\" id=\"";
  html += Name;
  html += "\" class=\"form-control\" ";
  AppendAttributes(html);
  html += " value=\"";
  html += EscapeHtml(Value);
  Line(html, "\">");
  // The id must equal the list attribute above, or the browser shows no suggestions. The entries
  // are only proposals: the user can still type and post another text.
  Line(html, "<datalist id=" + listId + ">");
  std::string value, caption;
  for (const std::string& line : Suggestions) {
    SplitValueCaption(line, value, caption);
    Line(html, "<option value=\"" + EscapeHtml(value) + "\">" + EscapeHtml(caption) + "</option>");
  }
  Line(html, "</datalist>");
  if (!Description.empty())
    Line(html, "<small id=\"" + Name + "\" class=\"form-text text-muted\">" + Description + "</small>");
  Line(html, "</div>");
  Line(html, "</div>");
}

// The value must not contain "=". GetHtml splits the line at the first one and would then build
// the box's name from a shortened value, which no longer matches the entry in CheckedValues.
void TCheckboxHtmlFormField::AddItem(const std::string& caption, const std::string& value, bool checked) {
  Items.push_back(value + "=" + caption);
  if (checked) CheckedValues.push_back(value);
}

void TCheckboxHtmlFormField::GetHtml(std::string& html) {
  AppendCheckboxDescription(html);
  Line(html, "<div class=\"row\">");
  AppendRowLabel(html, false);
  Line(html, "<div class=\"checkboxes col-sm-8\">");
  std::string value, caption;
  for (const std::string& line : Items) {
    SplitValueCaption(line, value, caption);
    // Each box is a field of its own: Name "days" and value "mo" post "days.mo" with "t". Browsers
    // do not post a box that is not checked, so the reader of the post has to take a missing name
    // as off.
    const std::string id = Name + "." + value;
    Line(html, "<div class=\"form-check\">");
    html += "<input class=\"form-check-input\" type=\"checkbox\" name=\"";
    html += id;
    html += "\" id=\"";
    html += id;
    html += "\" value=\"t\" ";
    AppendAttributes(html);
    if (std::find(CheckedValues.begin(), CheckedValues.end(), value) != CheckedValues.end())
      html += " checked=\"checked\"";
    Line(html, " />");
    Line(html, "<label class=\"form-check-label\" for=\"" + id + "\" id=\"label_" + id + "\">" + caption +
                   "</label>");
    Line(html, "</div>");
  }
  Line(html, "</div>");
  Line(html, "</div>");
}

TPasswordHtmlFormField::TPasswordHtmlFormField(std::string caption, std::string name, std::string description,
                                               std::string value)
    : TBasicHtmlFormField(std::move(caption), std::move(name), std::move(description)),
      Value(std::move(value)) {
  InputType = "password";
}

void TPasswordHtmlFormField::GetHtml(std::string& html) {
  Line(html, "<div class=\"row\">");
  AppendRowLabel(html, true);
  Line(html, "<div class=\"col-sm-8\">");
  html += "<input name=\"";
  html += Name;
  html += "\" id=\"";
  html += Name;
  html += "\" type=\"";
  html += InputType;
  html += "\" class=\"form-control\"";
  // Escaped like every other value: a stored text must not end the
  // attribute.
  if (!Value.empty()) html += " value=\"" + EscapeHtml(Value) + "\"";
  html += ' ';
  AppendAttributes(html);
  Line(html, "/>");
  Line(html, "</div>");
  Line(html, "</div>");
}

// Caption is the body of the field here, written across the full width without a label.
void TSingleColumnHtmlFormField::GetHtml(std::string& html) {
  if (!Description.empty()) {
    Line(html, "<div class=\"htmlformdescrow\">");
    Line(html, Description);
    Line(html, "</div>");
  }
  html += Caption;
}

void TSubHeaderHtmlFormField::GetHtml(std::string& html) {
  html += "<h3>" + Caption + "</h3>";
  if (!Description.empty()) {
    Line(html, "<div class=\"htmlformdescrow\">");
    Line(html, Description);
    Line(html, "</div>");
  }
}

// Keeps the addresses of both lists and copies neither, so a temporary must not be passed, and the
// caller has to keep the lists alive until GetHtml has run.
TMulitFieldSelectHtmlFormField::TMulitFieldSelectHtmlFormField(std::string caption, std::string name,
                                                               std::string description,
                                                               const std::vector<std::string>& choices,
                                                               const std::vector<std::string>& selectedValues)
    : TBasicHtmlFormField(std::move(caption), std::move(name), std::move(description)),
      Choices(&choices),
      SelectedValues(&selectedValues) {}

void TMulitFieldSelectHtmlFormField::GetHtml(std::string& html) {
  AppendCheckboxDescription(html);
  Line(html, "<div class=\"row\">");
  AppendRowLabel(html, false);
  Line(html, "<div class=\"input col-sm-8\">");
  Line(html, "<table class=\"multifield col-sm-12\">");
  // Rounds up so that the last fields get a row of their own: 8 fields in 3 columns need 3 rows,
  // and the ninth cell is written empty to keep the table rectangular.
  const std::int32_t rows = CeilDiv(FieldCount, ColumnsPerRow);
  std::string value, caption;
  for (std::int32_t row = 0; row < rows; ++row) {
    Line(html, "<tr>");
    for (std::int32_t column = 0; column < ColumnsPerRow; ++column) {
      const std::int32_t k = row * ColumnsPerRow + column;
      html += "<td nowrap=\"nowrap col-sm-12\">";
      if (k < FieldCount) {
        // The posted slots count from 1 and the selected values from 0, so the slot ending in ".3"
        // shows entry 2 of SelectedValues.
        const std::string slot = Name + "." + ToStr(k + 1);
        // The list may be shorter than the number of slots. A slot beyond its end marks nothing,
        // and the browser shows the first choice.
        const std::string* selected = static_cast<std::size_t>(k) < SelectedValues->size()
                                          ? &(*SelectedValues)[static_cast<std::size_t>(k)]
                                          : nullptr;
        Line(html, "<div class=\"row no-gutters\">");
        Line(html,
             "<label for=\"" + slot + "\" class=\"col-sm-2 col-form-label\">" + ToStr(k + 1) + ":</label>");
        Line(html, "<div class=\"col-sm-10\">");
        html += "<select class=\"form-control\" name=\"" + slot + "\"";
        AppendAttributes(html);
        Line(html, ">");
        for (const std::string& line : *Choices) {
          SplitValueCaption(line, value, caption);
          Line(html, "<option value=\"" + value + "\"" +
                         (selected && *selected == value ? " selected=\"selected\"" : "") + ">" + caption +
                         "</option>");
        }
        html += "</select></div></div>";
      }
      Line(html, "</td>");
    }
    Line(html, "</tr>");
  }
  Line(html, "</table>");
  Line(html, "</div>");
  Line(html, "</div>");
}

TMultiLineHtmlFormField::TMultiLineHtmlFormField(std::string caption, std::string name,
                                                 std::string description, std::string value)
    : TBasicHtmlFormField(std::move(caption), std::move(name), std::move(description)),
      Value(std::move(value)) {}

void TMultiLineHtmlFormField::GetHtml(std::string& html) {
  Floating(html, *this, Description, [&] {
    html += "<textarea class=\"form-control\" name=\"";
    html += Name;
    html += "\" id=\"";
    html += Name;
    html += "\" rows=\"";
    html += ToStr(Rows);
    html += "\" ";
    AppendAttributes(html);
    html += " >";
    // Escaping keeps a text that contains "</textarea>" from ending the control early.
    html += EscapeHtml(Value);
    html += "</textarea>";
  });
}

// Browsers send the file's content only when the enclosing form is encoded as multipart/form-data,
// which this field cannot arrange itself.
void TFileUploadHtmlFormField::GetHtml(std::string& html) {
  Line(html, "<div class=\"mb-3\">");
  Line(html, "<label for=\"" + Name + "\" class=\"form-label\">" + Caption + "</label>");
  Line(html, "<input class=\"form-control\" type=\"file\" id=\"" + Name + "\" name=\"" + Name + "\">");
  AppendSmallBlock(html, Description);
  Line(html, "</div>");
}

// Starts without caption and name, yet GetHtml writes a label from both, so a caller that wants a
// labelled row sets them afterwards.
TCustomHtmlFormField::TCustomHtmlFormField(std::string html)
    : TBasicHtmlFormField("", "", ""), Html(std::move(html)) {}

void TCustomHtmlFormField::GetHtml(std::string& html) {
  Line(html, "          <div class=\"row\">");
  html += "          <label for=\"" + Name + "\" id=\"label_" + Name + "\" title=\"" + Hint + "\" " +
          "            class=\"col-sm-4 col-form-label\">" + Caption + ":</label>";
  html += kCrLf;
  Line(html, "          <div class=\"col-sm-8\">");
  // The caller's markup goes in unescaped and has to close its own elements, because the two
  // closing tags after it belong to the blocks opened above.
  html += Html;
  html += "</div></div>";
}

// ---------------------------------------------------------------------------
// Composite fields

TDisplayFieldsCheckedHtmlFormField::TDisplayFieldsCheckedHtmlFormField(
    std::string caption, std::string name, std::string description, const std::vector<std::string>& fieldList,
    const std::vector<std::string>& currentSettings, const std::vector<std::string>& requiredKeys,
    const std::vector<std::string>& multiplicityList)
    : TBasicHtmlFormField(std::move(caption), std::move(name), std::move(description)),
      FieldList(&fieldList),
      CurrentSettings(&currentSettings),
      RequiredKeys(&requiredKeys),
      MultiplicityList(&multiplicityList) {}

namespace {

// Nesting level of a display-field key: its "_"-separated parts, one more
// when it ends with "_".
int KeyLevel(const std::string& key) {
  // "a" is level 1 and "a_b" level 2. "a_" is level 3: one "_" makes two parts, and the ending
  // adds one more. An empty key stays at level 1.
  int level = 1 + static_cast<int>(std::count(key.begin(), key.end(), '_'));
  if (!key.empty() && key.back() == '_') ++level;
  return level;
}

}  // namespace

// Writes one row per key: a select for hiding or placing the field, a second select for its count
// where MultiplicityList names the key, and the caption. The rows follow the order of FieldList,
// not the stored positions. All four lists belong to the caller and are read through pointers.
void TDisplayFieldsCheckedHtmlFormField::GetHtml(std::string& html) {
  Line(html, "<div class=\"displayfields\">");
  AppendCheckboxDescription(html);
  Line(html, "<div class=\"row\">");
  Line(html, "<label for=\"" + Name + ".displayfields\" title=\"" + Hint +
                 "\"  class=\"col-sm-4 col-form-label\">" + Caption + ":</label>");
  Line(html, "<div class=\"col-sm-8\">");

  const std::vector<std::string>& lines = *FieldList;
  // Keys and levels of all lines are worked out before the first row is written, since counting
  // siblings looks ahead as well as back.
  std::vector<std::string> keys(lines.size()), captions(lines.size());
  std::vector<int> levels(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // caption=key lines: the key is what follows the first "=".
    SplitValueCaption(lines[i], captions[i], keys[i]);
    levels[i] = KeyLevel(keys[i]);
  }
  int previousLevel = -1;
  int siblings = 0;
  std::string setting, count;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int level = levels[i];
    // Neighbouring lines of one level share the same run, so the count is renewed only when the
    // level changes. For the levels 1, 2, 2, 1, 2 the first line counts 2 siblings, the second and
    // third 2, the fourth 2 and the last 1. Levels start at 1, so the initial -1 forces a count
    // for the first line.
    if (level != previousLevel) {
      // Lines of this level in the contiguous run around i: deeper lines
      // are skipped, a shallower one ends the run.
      siblings = 1;
      for (std::size_t j = i + 1; j < lines.size() && levels[j] >= level; ++j)
        if (levels[j] == level) ++siblings;
      for (std::size_t j = i; j-- > 0 && levels[j] >= level;)
        if (levels[j] == level) ++siblings;
    }
    previousLevel = level;
    const std::string& key = keys[i];
    const bool required = std::find(RequiredKeys->begin(), RequiredKeys->end(), key) != RequiredKeys->end();
    // LookupValue leaves its output alone when the key is missing, so without this the row would
    // show the setting of the row before.
    setting.clear();
    LookupValue(*CurrentSettings, key, setting);

    // The indent shows the nesting: level 1 stands at 0em and level 3 at 2em.
    Line(html, "<div class=\"dispfieldrow row\" style=\"margin-left: " + ToStr(level - 1) + "em;\">");
    html += "<div class=\"col-sm-3\"><select class=\"displayfield form-control\" name=\"" + Name +
            ".displayfields." + key + "\"";
    AppendAttributes(html);
    Line(html, ">");
    Line(html, std::string("<option value=\"\"") + (setting.empty() ? " selected=\"selected\"" : "") + ">" +
                   ShowCaption + "</option>");
    // A required field cannot be hidden. If "hide" is stored for it all the same, no option is
    // marked and the browser shows the first one.
    if (!required)
      Line(html, std::string("<option value=\"hide\"") + (setting == "hide" ? " selected=\"selected\"" : "") +
                     ">" + HideCaption + "</option>");
    // Positions run only up to the number of siblings. A stored position beyond that, for instance
    // after the list became shorter, marks no option.
    for (int p = 1; p <= siblings; ++p) {
      const std::string number = ToStr(p);
      Line(html, "<option value=\"" + number + "\"" + (setting == number ? " selected=\"selected\"" : "") +
                     ">" + number + "</option>");
    }
    Line(html, "</select></div>");

    if (LookupValue(*MultiplicityList, key, count)) {
      // The count is used only if the whole text is a number: "3" marks 3, while "3x" falls back
      // to 1. An empty count marks the first option instead, and a number outside 1 to 5 marks
      // none.
      int wanted = 1;
      const std::string_view text = count;
      int parsed = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (error == std::errc() && end == text.data() + text.size()) wanted = parsed;
      html += "<div class=\"col-sm-2\"><select class=\"displayfield form-control\" name=\"" + Name +
              ".fieldmulti." + key + "\"";
      AppendAttributes(html);
      Line(html, ">");
      Line(html, std::string("<option value=\"\"") + (count.empty() ? " selected=\"selected\"" : "") + ">" +
                     ShowCaption + "</option>");
      for (int n = 1; n <= 5; ++n) {
        const std::string number = ToStr(n);
        Line(html, "<option value=\"" + number + "\"" +
                       (!count.empty() && wanted == n ? " selected=\"selected\"" : "") + ">" + number +
                       "</option>");
      }
      Line(html, "</select></div>");
    }
    const std::string shown = required ? "<strong>" + captions[i] + "</strong>" : captions[i];
    Line(html, "<div class=\"col-form-label col-sm\">" + shown + "</div>");
    Line(html, "</div>");
  }
  Line(html, "</div></div></div>");
}

namespace {

void AppendPropertySelect(std::string& html, const std::string& name, const std::string& attributes,
                          const std::vector<std::string>& properties, const std::string& selected) {
  Line(html, "<div class=\"col-sm-4\">");
  Line(html, "<select class=\"form-control\" name=\"" + name + ".tag\" id=\"" + name + ".tag\" " +
                 attributes + ">");
  std::string value, caption;
  for (const std::string& line : properties) {
    SplitValueCaption(line, value, caption);
    // The comparison uses the plain value and only the output is escaped, so a value such as "a&b"
    // still matches the selected one.
    Line(html, "<option value=\"" + EscapeHtml(value) + "\"" +
                   (value == selected ? " selected=\"selected\"" : "") + ">" + EscapeHtml(caption) +
                   "</option>");
  }
  Line(html, "</select>");
  Line(html, "</div>");
}

void AppendEditValue(std::string& html, const std::string& name, const std::string& inputType,
                     const std::string& attributes, const std::string& value) {
  Line(html, "<div class=\"col-sm-4\">");
  Line(html, "<input class=\"form-control\" name=\"" + name + ".val\" id=\"" + name + ".val\" type=\"" +
                 inputType + "\" value=\"" + EscapeHtml(value) + "\" " + attributes + " />");
  Line(html, "</div>");
}

}  // namespace

// Takes over the edit value but only points to the property list, which the caller has to keep
// until the field is rendered.
TPropertyListWithEditAndPercentageHtmlFormField::TPropertyListWithEditAndPercentageHtmlFormField(
    std::string caption, std::string name, std::string description,
    const std::vector<std::string>& properties, std::string editValue)
    : TBasicHtmlFormField(std::move(caption), std::move(name), std::move(description)),
      EditValue(std::move(editValue)),
      Properties(&properties) {}

void TPropertyListWithEditAndPercentageHtmlFormField::GetHtml(std::string& html) {
  // Rendered once into a string, because the property select, the edit field and the percentage
  // select all carry the same attributes.
  std::string attributes;
  AppendAttributes(attributes);
  AppendCheckboxDescription(html);
  Line(html, "<div class=\"row\">");
  AppendRowLabel(html, false);
  Line(html, "<div class=\"propertyinput col-sm-8\">");
  Line(html, "<div class=\"row\">");
  AppendPropertySelect(html, Name, attributes, *Properties, SelectedProperty);
  AppendEditValue(html, Name, InputType, attributes, EditValue);
  Line(html, "<div class=\"col-sm-4\">");
  Line(html, "<select class=\"form-control\" name=\"" + Name + ".per\" id=\"" + Name + ".per\" " +
                 attributes + ">");
  // -1 stands for no percentage and is posted as such, so the reader has to expect it next to the
  // numbers below.
  Line(html, std::string("<option value=\"-1\"") +
                 (SelectedPercentage == -1 ? " selected=\"selected\"" : "") + ">" +
                 EscapeHtml(NoPercentageCaption) + "</option>");
  // Offers 19 steps from 95 down to 5. Another selected number, such as 42 or 100, marks none of
  // them, and the browser then shows the entry without a percentage.
  for (int p = 95; p >= 5; p -= 5) {
    Line(html, "<option value=\"" + ToStr(p) + "\"" +
                   (SelectedPercentage == p ? " selected=\"selected\"" : "") + ">" + ToStr(p) + "%</option>");
  }
  Line(html, "</select>");
  Line(html, "</div>");
  Line(html, "</div>");
  Line(html, "</div>");
  Line(html, "</div>");
}

TPropertyListWithEditAndComparisonOperatorHtmlFormField::
    TPropertyListWithEditAndComparisonOperatorHtmlFormField(std::string caption, std::string name,
                                                            std::string description,
                                                            const std::vector<std::string>& properties,
                                                            std::string editValue)
    : TBasicHtmlFormField(std::move(caption), std::move(name), std::move(description)),
      EditValue(std::move(editValue)),
      Properties(&properties) {}

void TPropertyListWithEditAndComparisonOperatorHtmlFormField::GetHtml(std::string& html) {
  // These texts are both what is posted and what SelectedOperator must equal exactly; any other
  // text marks no option.
  static const char* const kOperators[] = {"=", "<", ">", "<=", ">=", "!="};
  std::string attributes;
  AppendAttributes(attributes);
  AppendCheckboxDescription(html);
  Line(html, "<div class=\"row\">");
  AppendRowLabel(html, false);
  Line(html, "<div class=\"propertyinput col-sm-8\">");
  Line(html, "<div class=\"row\">");
  AppendPropertySelect(html, Name, attributes, *Properties, SelectedProperty);
  AppendEditValue(html, Name, InputType, attributes, EditValue);
  Line(html, "<div class=\"col-sm-4\">");
  Line(html,
       "<select class=\"form-control\" name=\"" + Name + ".co\" id=\"" + Name + ".co\" " + attributes + ">");
  for (const char* op : kOperators) {
    // Only the markup is escaped: "<=" is written as "&lt;=", and the browser turns it back before
    // it posts the value.
    const std::string escaped = EscapeHtml(op);
    Line(html, "<option value=\"" + escaped + "\"" +
                   (SelectedOperator == op ? " selected=\"selected\"" : "") + ">" + escaped + "</option>");
  }
  Line(html, "</select>");
  Line(html, "</div>");
  Line(html, "</div>");
  Line(html, "</div>");
  Line(html, "</div>");
}

TMuiltCheckboxItem::TMuiltCheckboxItem(std::string caption, std::string name, bool checked, std::string hint)
    : Caption(std::move(caption)), Name(std::move(name)), Checked(checked), Hint(std::move(hint)) {}

// Creates a group when it is first named, so groups appear in the order of their first item. A
// later caption that SameTextAscii takes as equal joins the group, and the first spelling stays as
// the legend.
void TGroupedMultiCheckboxHtmlFormField::AddItem(const std::string& caption, const std::string& name,
                                                 const std::string& group, bool checked,
                                                 const std::string& hint) {
  auto it = std::find_if(Groups.begin(), Groups.end(),
                         [&](const TGroup& g) { return SameTextAscii(g.Caption, group); });
  if (it == Groups.end()) {
    Groups.push_back(TGroup{group, {}});
    // Adding to the vector may move its elements, so the iterator from the search is replaced
    // before it is used.
    it = Groups.end() - 1;
  }
  it->Items.push_back(std::make_unique<TMuiltCheckboxItem>(caption, name, checked, hint));
}

void TGroupedMultiCheckboxHtmlFormField::GetHtml(std::string& html) {
  AppendCheckboxDescription(html);
  Line(html, "<div class=\"row\">");
  AppendRowLabel(html, false);
  Line(html, "<div class=\"multicheckboxes col-sm-8\">");
  for (const TGroup& group : Groups) {
    Line(html, "<fieldset>");
    Line(html, "<legend>" + group.Caption + "</legend>");
    Line(html, "<table class=\"\">");
    const auto count = static_cast<std::int32_t>(group.Items.size());
    // Each group has its own table: 7 items in 3 columns take 3 rows, and the last two cells stay
    // empty.
    const std::int32_t rows = CeilDiv(count, ColumnCount);
    for (std::int32_t row = 0; row < rows; ++row) {
      Line(html, "<tr>");
      for (std::int32_t column = 0; column < ColumnCount; ++column) {
        const std::int32_t k = row * ColumnCount + column;
        html += "<td nowrap=\"nowrap\">";
        if (k < count) {
          const TMuiltCheckboxItem& item = *group.Items[static_cast<std::size_t>(k)];
          Line(html, "<div class=\"col-sm-12\">");
          // The item's name is posted as it is, without the name of this field in front, so it has
          // to be unique within the form. As with other checkboxes, an item that is not checked is
          // not posted.
          Line(html, "<div class=\"form-check\"><input class=\"form-check-input\" type=\"checkbox\" name=\"" +
                         item.Name + "\" id=\"" + item.Name + "\" title=\"" + item.Hint + "\" value=\"t\" " +
                         (item.Checked ? "checked=\"checked\"" : "") +
                         " /><label class=\"form-check-label\" for=\"" + item.Name + "\">" + item.Caption +
                         "</label></div>");
          html += "</div>";
        }
        Line(html, "</td>");
      }
      Line(html, "</tr>");
    }
    Line(html, "</table>");
    Line(html, "</fieldset>");
  }
  Line(html, "</div>");
  Line(html, "</div>");
}

TCommonDCMPersonNameHtmlFormField::TCommonDCMPersonNameHtmlFormField(std::string caption, std::string name,
                                                                     std::string description,
                                                                     std::string value,
                                                                     std::int32_t minGroups)
    : TBasicHtmlFormField(std::move(caption), std::move(name), std::move(description)),
      Value(std::move(value)),
      MinGroups(minGroups) {}

// An empty format is ignored and the current one stays. The text is not checked here; a bad
// pattern raises only when the field is rendered.
void TCommonDCMPersonNameHtmlFormField::SetDisplayFormat(const std::string& value) {
  if (!value.empty()) DisplayFormat = value;
}

// The order is fixed by the part numbers of the pattern: family name, given name, middle name,
// prefix, suffix.
void TCommonDCMPersonNameHtmlFormField::SetPartCaptions(const std::string& part1, const std::string& part2,
                                                        const std::string& part3, const std::string& part4,
                                                        const std::string& part5) {
  PartCaptions[0] = part1;
  PartCaptions[1] = part2;
  PartCaptions[2] = part3;
  PartCaptions[3] = part4;
  PartCaptions[4] = part5;
}

void TCommonDCMPersonNameHtmlFormField::GetPartHtml(std::string& /*html*/, int /*part*/,
                                                    const std::string& /*component*/, int /*partsPerRow*/,
                                                    int /*group*/) {}

namespace {

// Indexed by part number minus one, in the same order as PartCaptions and the components in
// GetHtml. The codes become part of the posted names, so changing one changes what the form sends.
constexpr const char* kPartCodes[] = {"fn", "gn", "mn", "pr", "su"};

// The part numbers of a person-name pattern in order; raises for anything
// but 1 to 5 in braces.
std::vector<int> PatternParts(const std::string& pattern) {
  // The numbers keep the pattern's order and text outside braces is skipped: "{2}, {1}" gives 2
  // and 1. "{}", "{6}", "{1a}" and a brace that is not closed raise.
  std::vector<int> parts;
  std::size_t at = 0;
  while ((at = pattern.find('{', at)) != std::string::npos) {
    const std::size_t close = pattern.find('}', at);
    if (close == std::string::npos)
      throw EHtmlElementException("Invalid person name format: \"" + pattern + "\"");
    const std::string_view inside = std::string_view(pattern).substr(at + 1, close - at - 1);
    int number = 0;
    auto [end, error] = std::from_chars(inside.data(), inside.data() + inside.size(), number);
    if (inside.empty() || error != std::errc() || end != inside.data() + inside.size() || number < 1 ||
        number > 5)
      throw EHtmlElementException("Invalid person name format: \"" + pattern + "\"");
    parts.push_back(number);
    at = close + 1;
  }
  return parts;
}

}  // namespace

void TDCMPersonNameHtmlFormField::GetHtml(std::string& html) {
  // Checked before anything is written, so a bad pattern leaves no half
  // field behind.
  const std::vector<int> parts = PatternParts(DisplayFormat);
  // Sets the width of the inputs. With all parts shown, each brace of the pattern takes a place in
  // the row; otherwise the loop below writes only parts 1 and 2, so two places are enough.
  const int partsPerRow =
      ShowAllParts ? static_cast<int>(std::count(DisplayFormat.begin(), DisplayFormat.end(), '{')) : 2;
  // "=" separates the groups of a DICOM person name, so one "=" means two groups. MinGroups can
  // raise the number, which adds rows of empty inputs for groups the value does not have yet.
  int groups = static_cast<int>(std::count(Value.begin(), Value.end(), '=')) + 1;
  groups = std::max(groups, MinGroups);

  Line(html, "<div class=\"form-floating mb-3\">");
  std::size_t next = 0;
  for (int g = 1; g <= groups; ++g) {
    std::string group;
    // After the last group `next` lies one past the end, where substr would raise. For "A=B" with
    // three groups, the first two take "A" and "B" and set `next` to 2 and then 4; as 4 exceeds
    // the length 3, the third group stays empty.
    if (next <= Value.size()) {
      const std::size_t eq = Value.find('=', next);
      group = Value.substr(next, eq == std::string::npos ? std::string::npos : eq - next);
      next = eq == std::string::npos ? Value.size() + 1 : eq + 1;
    }
    const TPersonNameParts split = SplitPersonName(group);
    const std::string* components[] = {&split.FamilyName, &split.GivenName, &split.MiddleName, &split.Prefix,
                                       &split.Suffix};
    Line(html, "<div class=\"row g-2 personname\">");
    for (int k : parts) {
      // PatternParts let only 1 to 5 through, so the index stays within the five components.
      if (ShowAllParts || k <= 2) GetPartHtml(html, k, *components[k - 1], partsPerRow, g);
    }
    Line(html, "</div>");
  }
  AppendSmallBlock(html, Caption);
  AppendSmallBlock(html, Description);
  Line(html, "</div>");
}

void TDCMPersonNameHtmlFormField::GetPartHtml(std::string& html, int part, const std::string& component,
                                              int partsPerRow, int group) {
  // Shares out the 12 grid columns and gives what is left over to the family and given names. Five
  // parts get 12 / 5 = 2 columns each, and the first two get 2 + 2 / 2 = 3, which makes 3 + 3 + 2
  // + 2 + 2 = 12. The test for zero avoids a division by zero.
  const int narrow = partsPerRow > 0 ? 12 / partsPerRow : 12;
  const int wide = partsPerRow > 0 ? narrow + (12 % partsPerRow) / 2 : 12;
  const int width = part <= 2 ? wide : narrow;
  const std::string code = kPartCodes[part - 1];
  // The id and the posted name are built differently: for Name "pn" the family name of group 1 has
  // the id "fn.pn.1" but is posted as "pn.fn:1". The label has to use the id.
  const std::string id = code + "." + Name + "." + ToStr(group);
  Line(html, "<div id=\"" + code + "\" class=\"form-floating col-" + ToStr(width) + "\">");
  html += "<input type=\"text\" class=\"form-control\"  name=\"" + Name + "." + code + ":" + ToStr(group) +
          "\" id=\"" + id + "\" placeholder=\"" + Placeholder + "\" value=\"" + EscapeHtml(component) + "\" ";
  AppendAttributes(html);
  Line(html, " />");
  Line(html, "<label for=\"" + id + "\">" + PartCaptions[part - 1] + "</label>");
  Line(html, "</div>");
}

TAgeHtmlFormField::TAgeHtmlFormField(std::string caption, std::string name, std::string description,
                                     std::string value)
    : TBasicHtmlFormField(std::move(caption), std::move(name), std::move(description)),
      Value(std::move(value)) {}

// Splits a DICOM age into number and unit: "045Y" gives "045" and unit 0. Without one of the four
// upper-case letters at the end, the whole text becomes the number and the unit stays as set. An
// empty value leaves both members as the caller set them.
void TAgeHtmlFormField::GetHtml(std::string& html) {
  if (!Value.empty()) {
    Number = Value;
    switch (Value.back()) {
      case 'Y':
        // The numbers set in this switch index Units, so that list has to keep the order years,
        // months, weeks, days.
        UnitIndex = 0;
        Number.pop_back();
        break;
      case 'M':
        UnitIndex = 1;
        Number.pop_back();
        break;
      case 'W':
        UnitIndex = 2;
        Number.pop_back();
        break;
      case 'D':
        UnitIndex = 3;
        Number.pop_back();
        break;
      default:
        break;
    }
  }
  Line(html, "<div class=\"form-floating mb-3\">");
  Line(html, "<div class=\"row g-2 personname\">");
  Line(html, "<div class=\"form-floating col-8\">");
  // Number and unit are posted as two fields, ".num" and ".ran", and the extra attributes go to
  // the number only.
  html += "<input type=\"text\" class=\"form-control\"  name=\"" + Name + ".num\" id=\"" + Name +
          ".num\" placeholder=\"" + Placeholder + "\" value=\"" + EscapeHtml(Number) + "\" ";
  AppendAttributes(html);
  Line(html, " />");
  Line(html, "<label for=\"" + Name + ".num\">" + Caption + "</label>");
  Line(html, "</div>");
  Line(html, "<div class=\"form-floating col-4\">");
  Line(html, "<select class=\"form-select\" name=\"" + Name + ".ran\" id=\"" + Name + ".ran\">");
  std::string value, caption;
  for (std::size_t i = 0; i < Units.size(); ++i) {
    SplitValueCaption(Units[i], value, caption);
    Line(html, std::string(static_cast<std::int32_t>(i) == UnitIndex ? "<option selected value=\""
                                                                     : "<option value=\"") +
                   EscapeHtml(value) + "\">" + EscapeHtml(caption) + "</option>");
  }
  Line(html, "</select>");
  Line(html, "</div>");
  Line(html, "</div>");
  AppendSmallBlock(html, Description);
  Line(html, "</div>");
}

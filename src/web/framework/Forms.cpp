/*
 * Writes forms as Bootstrap markup by appending to one string that the caller passes through every
 * level. A form renders its field sets, each set renders its own fields, and hidden inputs and
 * submit buttons follow before the form element closes. Field sets own their fields and forms own
 * their field sets, so pointers handed out stay usable only while the form lives. The multi-column
 * form uses only the first field set and lays its fields out in rows itself. Rendering the
 * standard form changes its button list, so all setup must be finished before it.
 */
#include "web/framework/Forms.h"

#include "web/framework/ValueConversion.h"
#include "web/framework/detail/HtmlLines.h"

using web::detail::CeilDiv;
using web::detail::kCrLf;
using web::detail::Line;

THtmlFieldSet::THtmlFieldSet() = default;

int THtmlFieldSet::AddField(std::unique_ptr<TBasicHtmlFormField> field) {
  Fields.push_back(std::move(field));
  return static_cast<int>(Fields.size()) - 1;
}

namespace {

// The line break after the field keeps the closing div on its own line when a field's markup does
// not end with one.
void WrapField(std::string& html, TBasicHtmlFormField& field) {
  Line(html, "<div class=\"htmlformfield form-group col-sm-12\">");
  field.GetHtml(html);
  html += kCrLf;
  Line(html, "</div>");
}

}  // namespace

void THtmlFieldSet::GetHtml(std::string& html) {
  if (!CssClass.empty() || Switchable) {
    std::string classes = CssClass;
    if (Switchable) {
      if (!CssClass.empty()) classes += ' ';
      classes += "switchable";
    }
    Line(html, "<fieldset class=\"form-group row " + classes + "\" id=\"" + Name + "\">");
  } else {
    Line(html, "<fieldset class=\"form-group row\" id=\"" + Name + "\">");
  }
  if (Switchable) Line(html, "<div class=\"togglesymbol\" title=\"" + ToggleTitle + "\"></div>");
  if (!Legend.empty()) Line(html, "<legend>" + Legend + "</legend>");
  if (!Description.empty()) Line(html, "<div class=\"description\">" + Description + "</div>");
  if (!Switchable) {
    for (auto& field : Fields) WrapField(html, *field);
  } else if (!Fields.empty()) {
    std::size_t first = 0;
    // A leading sub-header stays outside the toggled block, so it remains visible as the heading
    // when the rest is folded away. With a sub-header and two inputs, the sub-header is written
    // first and only the inputs go into "toggleelements"; without one, all fields do.
    if (dynamic_cast<TSubHeaderHtmlFormField*>(Fields[0].get())) {
      WrapField(html, *Fields[0]);
      first = 1;
    }
    Line(html, "<div class=\"toggleelements\">");
    for (std::size_t i = first; i < Fields.size(); ++i) WrapField(html, *Fields[i]);
    html += "</div>";
  }
  Line(html, "</fieldset>");
}

// The button field exists from construction on, so a page can add its own buttons before
// rendering; they then stand before the submit and second buttons.
THtmlForm::THtmlForm() : Buttons(std::make_unique<TMultiSubmitButtonHtmlFormField>("", "", "")) {}

THtmlFieldSet* THtmlForm::AddFieldSet(std::unique_ptr<THtmlFieldSet> fieldSet) {
  FieldSets.push_back(std::move(fieldSet));
  return FieldSets.back().get();
}

int THtmlForm::AddField(std::unique_ptr<TBasicHtmlFormField> field) {
  // The set made here has no name or legend; a set added later comes after it and does not receive
  // fields from this method.
  if (FieldSets.empty()) FieldSets.push_back(std::make_unique<THtmlFieldSet>());
  return FieldSets.front()->AddField(std::move(field));
}

void THtmlForm::AddHidden(const std::string& name, const std::string& value) {
  HiddenFields.push_back(name + "=" + value);
}

TBasicHtmlFormField* THtmlForm::GetField(int index) const {
  if (FieldSets.empty()) return nullptr;
  return FieldSets.front()->GetField(index);
}

void THtmlForm::AppendHiddenFields(std::string& html) const {
  for (const std::string& line : HiddenFields) {
    // Only the first "=" separates, so a value may contain the sign while a name must not:
    // "filter=a=b" posts filter with the value "a=b".
    const std::size_t eq = line.find('=');
    const std::string name = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    Line(html,
         "<input name=\"" + EscapeHtml(name) + "\" type=\"hidden\" value=\"" + EscapeHtml(value) + "\" />");
  }
}

void THtmlForm::GetHtml(std::string& html) {
  Line(html, "<div class=\"" + ContainerClass + "\" id=\"" + Id + "\">");
  Line(html, "<div class=\"container\">");
  Line(html, "<div class=\"row\">");
  Line(html, "<div class=\"" + ColumnClass + "\">");
  html += "<form class=\"form-horizontal\" name=\"" + Name + "\" action=\"" + Action + "\" method=\"" +
          Method + "\"";
  if (!Enctype.empty()) html += " enctype=\"" + Enctype + "\"";
  Line(html, ">");
  Line(html, "<div class=\"htmlform\">");
  if (!Title.empty()) Line(html, "<h2>" + Title + "</h2>");
  if (!Description.empty()) Line(html, "<div class=\"description\">" + Description + "</div>");
  for (auto& fieldSet : FieldSets) fieldSet->GetHtml(html);
  AppendHiddenFields(html);
  // Captions are turned into buttons only now, so they can be set in any order before rendering.
  // An empty caption adds no button.
  if (!SubmitCaption.empty()) Buttons->AddButton(SubmitCaption, "");
  if (!SecondButtonCaption.empty()) Buttons->AddButton(SecondButtonCaption, SecondButtonAction);
  Buttons->GetHtml(html);
  Line(html, "</div>");
  Line(html, "</form>");
  // Closes the four divs opened before the form element; the "htmlform" div inside the form is
  // already closed.
  for (int i = 0; i < 4; ++i) Line(html, "</div>");
}

TAdminForm::TAdminForm() {
  Name = "adminform";
  ContainerClass.clear();
}

TRISForm::TRISForm() {
  Name = "risform";
  ContainerClass = "risform";
  Method = "post";
}

TMultiColumnsHtmlForm::TMultiColumnsHtmlForm() { Method = "get"; }

void TMultiColumnsHtmlForm::GetHtml(std::string& html) {
  if (!Title.empty()) Line(html, "<h2>" + Title + "</h2>");
  Line(html, "<div class=\"" + ContainerClass + "\">");
  Line(html, "<form class=\"\" action=\"" + Action + "\" method=\"" + Method + "\">");
  if (!ErrorMessage.empty()) {
    Line(html, "<div class=\"row\">");
    Line(html, "<div class=\"alert alert-danger\">" + ErrorMessage + "</div>");
    html += "</div>";
  }
  const THtmlFieldSet* set = FieldSets.empty() ? nullptr : FieldSets.front().get();
  const std::int32_t count = set ? set->FieldCount() : 0;
  // Rounded up, so a partly filled last row still counts: 5 fields in 2 columns make 3 rows, and
  // the sixth cell stays empty but keeps its place in the grid.
  const std::int32_t rows = CeilDiv(count, ColumnCount);
  for (std::int32_t row = 0; row < rows; ++row) {
    Line(html, "<div class=\"row\">");
    for (std::int32_t column = 0; column < ColumnCount; ++column) {
      const std::int32_t k = row * ColumnCount + column;
      html += "<div class=\"col-sm-5\"><div class=\"htmlformrow\">";
      if (k < count) set->GetField(k)->GetHtml(html);
      Line(html, "</div></div>");
    }
    // The button belongs to the last row, so the form needs at least one field to show it; the
    // other rows get an empty column of the same width.
    if (row == rows - 1) {
      Line(html, "<div class=\"col-sm-2\"><button type=\"submit\" class=\"btn btn-primary\">" +
                     SubmitCaption + "</button></div>");
    } else {
      Line(html, "<div class=\"col-sm-2\"></div>");
    }
    Line(html, "</div>");
  }
  AppendHiddenFields(html);
  Line(html, "</form>");
  Line(html, "</div>");
}

TPACSOrderByForm::TPACSOrderByForm() {
  Name = "pacsorderbyform";
  ContainerClass = "pacsorderbyform";
  ColumnClass.clear();
}

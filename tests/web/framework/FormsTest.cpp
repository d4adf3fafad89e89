// The form fields and forms: the fragments and parameter names of each
// field kind, the forms around them, the composite fields, escaping of
// values, and the balance of everything rendered.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/WidgetBalance.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"

namespace {

// Builds form fields, field sets and whole forms, renders them into a string and compares the
// markup with expected fragments. Two Render overloads wrap GetHtml for fields and forms, Count
// tallies repeated fragments, and webtest::UnbalancedTags checks that opened elements are closed
// again. Most tests walk a table of cases under SCOPED_TRACE, so a failure names its case.
// Fragments are compared byte for byte, including doubled blanks and line ends, so a change of
// spacing in the rendering shows up here as a failure.
std::string Render(TBasicHtmlFormField& field) {
  std::string html;
  field.GetHtml(html);
  return html;
}

std::string Render(THtmlForm& form) {
  std::string html;
  form.GetHtml(html);
  return html;
}

// Counts matches that don't overlap, since the search resumes behind each hit: "aa" occurs twice
// in "aaaa". The part must not be empty, because its length is what moves the search on. Longer
// words that contain the part count too.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// One rendering case. The field comes from a factory, so it is created inside the loop under the
// case's trace. Every entry of contains must occur somewhere in the markup, in no particular
// order, and no entry of lacks may occur.
struct TFieldCase {
  const char* name;
  std::function<std::unique_ptr<TBasicHtmlFormField>()> make;
  std::vector<std::string> contains;
  std::vector<std::string> lacks;
};

// Choices are written as value=caption. The first has an empty value, so "nothing chosen" is
// itself a selectable option.
const std::vector<std::string> kChoices = {"=(none)", "CT=Computed tomography", "MR=Magnetic resonance"};
// Entries go to the slots by position: the first to slot 1, the second to slot 2 and so on.
const std::vector<std::string> kSelected = {"MR", "", "CT"};

TEST(HtmlFormFieldTest, SimpleKindsWriteTheirFragments) {
  const TFieldCase cases[] = {
      {"one-line value escaped, caption as given",
       [] {
         // The caption is written as HTML while the value is escaped, so callers must escape any
         // plain text they pass as a caption. The description is empty, which must drop its
         // paragraph.
         auto f = std::make_unique<TSingleHtmlFormField>("<b>Login</b>", "loginname", "", "a<b");
         f->SetPlaceholder("name");
         f->AddAttribute("readonly");
         f->SetAfterInputHtml("<span>after</span>");
         return f;
       },
       {"<div class=\"form-floating mb-3\">\r\n<input type=\"text\" class=\"form-control\"  "
        "name=\"loginname\" "
        "id=\"loginname\" placeholder=\"name\" readonly value=\"a&lt;b\" /> <span>after</span>\r\n"
        "<label for=\"loginname\"><b>Login</b></label>\r\n</div>"},
       {"<p style"}},
      {"one-line description block",
       [] { return std::make_unique<TSingleHtmlFormField>("C", "n", "Some help", ""); },
       {"<p style=\"font-size: smaller\">\r\nSome help\r\n</p>\r\n</div>"},
       {}},
      {"select: value and caption escaped, selected index",
       [] {
         // The last constructor argument becomes option 0, so the entry pushed next is option 1,
         // the one selected. Each entry splits at the equals sign into value and caption, and both
         // are escaped.
         auto f = std::make_unique<TSelectHtmlFormField>("Kind", "kind", "", "a\"b=x<y");
         f->Options.push_back("none=None");
         f->SetSelectedIndex(1);
         return f;
       },
       {"<select name=\"kind\" id=\"kind\" class=\"form-select\" >",
        "<option value=\"a&quot;b\">x&lt;y</option>",
        "<option value=\"none\" selected=\"selected\">None</option>"},
       {}},
      {"select: an index outside the options selects nothing",
       [] {
         // With a single option, index 5 is out of range. Rendering must ignore it and mark
         // nothing as selected.
         auto f = std::make_unique<TSelectHtmlFormField>("Kind", "kind", "", "a=A");
         f->SetSelectedIndex(5);
         return f;
       },
       {"<option value=\"a\">A</option>"},
       {"selected"}},
      {"textarea: rows and escaped value",
       [] {
         // The value contains a closing textarea tag. Unescaped, it would end the element early
         // and turn the rest into markup.
         auto f = std::make_unique<TMultiLineHtmlFormField>("Text", "ta", "", "</textarea><b>");
         f->SetRows(3);
         return f;
       },
       {"<textarea class=\"form-control\" name=\"ta\" id=\"ta\" rows=\"3\"  "
        ">&lt;/textarea&gt;&lt;b&gt;</textarea>"},
       {}},
      {"file upload",
       [] { return std::make_unique<TFileUploadHtmlFormField>("File", "upload", "Max 1 MB"); },
       {"<div class=\"mb-3\">\r\n<label for=\"upload\" class=\"form-label\">File</label>\r\n"
        "<input class=\"form-control\" type=\"file\" id=\"upload\" name=\"upload\">\r\n"
        "<p style=\"font-size: smaller\">\r\nMax 1 MB\r\n</p>\r\n</div>"},
       {}},
      {"password: row layout, no value attribute when empty, no description",
       [] { return std::make_unique<TPasswordHtmlFormField>("Password", "pw", "never shown", ""); },
       {"<label for=\"pw\" id=\"label_pw\" title=\"\" class=\"col-sm-4 col-form-label\">Password:</label>",
        "<input name=\"pw\" id=\"pw\" type=\"password\" class=\"form-control\" />"},
       {"value=", "never shown"}},
      {"password value escaped",
       [] { return std::make_unique<TPasswordHtmlFormField>("Password", "pw", "", "\"><script>"); },
       {"value=\"&quot;&gt;&lt;script&gt;\""},
       {"<script>"}},
      {"check-box group",
       [] {
         // Item names are the field name, a dot and the item's own key, as in "rights.1". A
         // checked item gains the checked attribute, while the submitted value is "t" for both.
         // Item captions are HTML and stay unescaped.
         auto f = std::make_unique<TCheckboxHtmlFormField>("Rights", "rights", "Pick");
         f->AddItem("Read <b>all</b>", "1", true);
         f->AddItem("Write", "2", false);
         return f;
       },
       {"<row><small id=\"rights\" class=\"col-md-8 offset-md-4 form-text "
        "text-muted\">Pick</small></row><div "
        "class=\"row\">",
        "<div class=\"checkboxes col-sm-8\">",
        "name=\"rights.1\" id=\"rights.1\" value=\"t\"  checked=\"checked\" />",
        "name=\"rights.2\" id=\"rights.2\" value=\"t\"  />",
        "<label class=\"form-check-label\" for=\"rights.1\" id=\"label_rights.1\">Read <b>all</b></label>"},
       {}},
      {"multi-field select, 5 slots 2 per row",
       [] {
         // Slots are numbered from 1, so "mod.0" and "mod.6" must both be absent. Five slots in
         // rows of two leave the sixth cell empty, but it is still written to complete the row.
         auto f =
             std::make_unique<TMulitFieldSelectHtmlFormField>("Modalities", "mod", "", kChoices, kSelected);
         f->SetFieldCount(5);
         return f;
       },
       {"name=\"mod.1\"", "name=\"mod.5\"",
        "<label for=\"mod.3\" class=\"col-sm-2 col-form-label\">3:</label>",
        "<td nowrap=\"nowrap col-sm-12\"></td>"},
       {"mod.6", "mod.0"}},
      {"data list: bound list, escaped value and suggestions",
       [] {
         // The input points at its suggestions through the list id, which is derived from the
         // field name. A suggestion splits into value and caption like a select option, and both
         // halves are escaped.
         auto f = std::make_unique<TDataListHtmlFormField>("Station", "station", "Where", "<x>");
         f->Suggestions.push_back("a&b=A & B");
         return f;
       },
       {"<input list=list_station name=\"station\" id=\"station\" class=\"form-control\"  "
        "value=\"&lt;x&gt;\">",
        "<datalist id=list_station>", "<option value=\"a&amp;b\">A &amp; B</option>",
        "<small id=\"station\" class=\"form-text text-muted\">Where</small>",
        "<label for=\"station\" title=\"\" class=\"col-sm-4 col-form-label\">Station:</label>"},
       {}},
      {"data list without caption",
       [] { return std::make_unique<TDataListHtmlFormField>("", "s", "", ""); },
       {"<div class=\"row\">\r\n<div class=\"col-sm-4\"></div>"},
       {"<label"}},
      {"submit button",
       [] {
         // The caption of this button is plain text and gets escaped, unlike the field captions
         // above.
         auto f = std::make_unique<TSubmitButtonHtmlFormField>("", "", "");
         f->SetSubmitCaption("Save & go");
         return f;
       },
       {"<input type=\"submit\" class=\"btn btn-primary\" value=\"Save &amp; go\" />"},
       {}},
      {"single column: description, then the caption's HTML",
       [] { return std::make_unique<TSingleColumnHtmlFormField>("<h3>T</h3><table></table>", "", "D"); },
       {"<div class=\"htmlformdescrow\">\r\nD\r\n</div>\r\n<h3>T</h3><table></table>"},
       {}},
      {"sub-header",
       [] { return std::make_unique<TSubHeaderHtmlFormField>("Part", "", ""); },
       {"<h3>Part</h3>"},
       {}},
      {"custom field",
       [] {
         // The constructor takes just the inner HTML; the caption is set afterwards. As the field
         // has no name, the label's for attribute is empty and its id is "label_".
         auto f = std::make_unique<TCustomHtmlFormField>("<em>x</em>");
         f->SetCaption("Job");
         return f;
       },
       {"          <div class=\"row\">\r\n          <label for=\"\" id=\"label_\" title=\"\"             "
        "class=\"col-sm-4 col-form-label\">Job:</label>\r\n          <div "
        "class=\"col-sm-8\">\r\n<em>x</em></div></div>"},
       {}},
  };
  for (const TFieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto field = c.make();
    const std::string html = Render(*field);
    for (const std::string& part : c.contains)
      EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
    for (const std::string& part : c.lacks)
      EXPECT_EQ(html.find(part), std::string::npos) << part << "\n" << html;
    // An empty result means that the tags balance, and otherwise the text helps to name the
    // offender.
    EXPECT_EQ(webtest::UnbalancedTags(html), "") << html;
  }
}

// Covers how a select finds its option by value, and how extra attributes are spaced in the tag.
TEST(HtmlFormFieldTest, SelectValueAndAttributesFollowTheirRules) {
  TSelectHtmlFormField select("S", "s", "", "=Default");
  select.Options.push_back("none=None");
  // Option 0 has an empty value, yet selecting the empty string leaves the index at -1 instead of
  // choosing it.
  select.SelectValue("");
  EXPECT_EQ(select.SelectedIndex, -1);
  select.SelectValue("NONE");  // letter case counts
  EXPECT_EQ(select.SelectedIndex, -1);
  select.SelectValue("none");
  EXPECT_EQ(select.SelectedIndex, 1);
  // A value without a match keeps the earlier selection, so the index stays at 1 from the call
  // before.
  select.SelectValue("unknown");
  EXPECT_EQ(select.SelectedIndex, 1);

  // The expected strings pin the blanks exactly. An entry containing a blank gets its inner blanks
  // doubled and one more blank on either side. Joined to "readonly" and followed by the value
  // attribute, that gives two blanks before "onchange", two inside the script and two before
  // "value".
  struct {
    const char* name;
    std::vector<std::string> attributes;
    const char* expected;
  } cases[] = {
      {"none", {}, "placeholder=\"\"  value="},
      {"plain entries joined by one blank",
       {"readonly", "required"},
       "placeholder=\"\" readonly required value="},
      {"an entry with a blank is doubled and padded",
       {"readonly", "onchange=\"a(); b()\""},
       "placeholder=\"\" readonly  onchange=\"a();  b()\"  value="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSingleHtmlFormField field("C", "n", "", "");
    // Assigns the whole list at once, where the earlier case went through AddAttribute.
    field.Attributes = c.attributes;
    EXPECT_NE(Render(field).find(c.expected), std::string::npos) << Render(field);
  }
}

// The row count is the number of slots divided by the slots per row, rounded up: 5 slots in rows
// of 2 make 3 rows. Zero slots make no row at all.
TEST(HtmlFormFieldTest, MultiFieldSelectRowsFollowSlotsAndSelections) {
  struct {
    int slots;
    int perRow;
    std::size_t rows;
  } cases[] = {{8, 2, 4}, {5, 2, 3}, {1, 3, 1}, {0, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.slots) + "/" + std::to_string(c.perRow));
    TMulitFieldSelectHtmlFormField field("M", "m", "", kChoices, kSelected);
    field.SetFieldCount(c.slots);
    field.SetColumnsPerRow(c.perRow);
    const std::string html = Render(field);
    EXPECT_EQ(Count(html, "<tr>"), c.rows);
    // Rows are filled up with empty cells, so 5 slots in rows of 2 give 6 cells, and 1 slot in a
    // row of 3 gives 3. The blank in the search text works because the cells carry attributes.
    EXPECT_EQ(Count(html, "<td "), c.rows * static_cast<std::size_t>(c.perRow));
  }
  TMulitFieldSelectHtmlFormField field("M", "m", "", kChoices, kSelected);
  // One slot more than kSelected has entries, so the last slot must cope with a missing selection.
  field.SetFieldCount(4);
  const std::string html = Render(field);
  // Slot 1 selects MR, slot 2 the empty choice, slot 3 CT, slot 4 nothing.
  EXPECT_EQ(Count(html, "selected=\"selected\""), 3u);
  EXPECT_NE(html.find("<option value=\"MR\" selected=\"selected\">Magnetic resonance</option>"),
            std::string::npos);
}

// The surrounding grid appears from two buttons on; a single button stands alone and no buttons
// render as an empty string. Whole strings are compared here, so stray markup would be noticed as
// well.
TEST(HtmlFormFieldTest, MultiSubmitButtonsFollowTheirCount) {
  TMultiSubmitButtonHtmlFormField none("", "", "");
  EXPECT_EQ(Render(none), "");

  TMultiSubmitButtonHtmlFormField one("", "", "");
  // An empty action writes no formaction attribute, but the blank ahead of it remains before the
  // closing bracket.
  one.AddButton("Go <now>", "");
  EXPECT_EQ(Render(one),
            "<button type=\"submit\" class=\"btn btn-lg btn-primary\" >Go &lt;now&gt;</button>\r\n");

  TMultiSubmitButtonHtmlFormField two("", "", "");
  two.AddButton("Save", "");
  // The second button loses the large style and, through formaction, sends the same form to
  // another address.
  two.AddButton("Test", "admin/test");
  EXPECT_EQ(Render(two),
            "<div class=\"d-grid gap-2 d-md-block\">\r\n"
            "<button type=\"submit\" class=\"btn btn-lg btn-primary\" >Save</button>\r\n"
            "<button type=\"submit\" class=\"btn btn-primary\" "
            "formaction=\"admin/test\">Test</button>\r\n</div>\r\n");
}

// ---------------------------------------------------------------------------
// Forms

TEST(HtmlFormTest, AdminFormWrapsItsFieldAndButton) {
  // No field set is added by hand, so the form has to supply one for its field. That set has no
  // name, hence the empty id in the expected fieldset tag.
  TAdminForm form;
  form.SetSubmitCaption("Save");
  form.SetAction("admin/users");
  form.AddField(std::make_unique<TSingleHtmlFormField>("Name", "name", "", "x"));
  // Hidden values are escaped too: the ampersand becomes an entity while the equals sign stays
  // part of the value.
  form.AddHidden("cmd", "a&b=c");
  const std::string html = Render(form);
  EXPECT_NE(
      html.find("<form class=\"form-horizontal\" name=\"adminform\" action=\"admin/users\" method=\"post\">"),
      std::string::npos);
  EXPECT_NE(html.find("<fieldset class=\"form-group row\" id=\"\">\r\n<div class=\"htmlformfield form-group "
                      "col-sm-12\">\r\n<div class=\"form-floating mb-3\">"),
            std::string::npos);
  EXPECT_NE(html.find("<input name=\"cmd\" type=\"hidden\" value=\"a&amp;b=c\" />"), std::string::npos);
  // One submit caption gives one large button without the grid used for several. No encoding type
  // was set either, so the attribute must be missing.
  EXPECT_EQ(Count(html, "btn-lg"), 1u);
  EXPECT_EQ(html.find("d-grid"), std::string::npos);
  EXPECT_EQ(html.find("enctype"), std::string::npos);
  EXPECT_EQ(webtest::UnbalancedTags(html), "");
}

TEST(HtmlFormTest, FormKindsSetNamesClassesAndButtons) {
  // Sets a second button, an encoding type, a title and a description, which the admin form test
  // leaves out. The title is written as HTML.
  TRISForm ris;
  ris.SetSubmitCaption("Save");
  ris.SetSecondButtonCaption("Test");
  ris.SetSecondButtonAction("ris/test");
  ris.SetEnctype("multipart/form-data");
  ris.SetTitle("<i>T</i>");
  ris.SetDescription("D");
  const std::string html = Render(ris);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the markup begins with this text.
  EXPECT_EQ(
      html.rfind("<div class=\"risform\" id=\"\">\r\n<div class=\"container\">\r\n<div class=\"row\">\r\n"
                 "<div class=\"mx-auto col-10 col-md-8 col-lg-6\">\r\n",
                 0),
      0u);
  EXPECT_NE(html.find("name=\"risform\" action=\"\" method=\"post\" enctype=\"multipart/form-data\">"),
            std::string::npos);
  EXPECT_NE(html.find("<h2><i>T</i></h2>\r\n<div class=\"description\">D</div>"), std::string::npos);
  const std::size_t main = html.find("btn-lg btn-primary\" >Save");
  const std::size_t second = html.find("formaction=\"ris/test\">Test");
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // second button would otherwise pass as coming later.
  ASSERT_NE(main, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(main, second);
  EXPECT_NE(html.find("d-grid gap-2 d-md-block"), std::string::npos);
  EXPECT_EQ(webtest::UnbalancedTags(html), "");

  // The order-by form uses the same container nesting, but its column has an empty class where the
  // RIS form sets widths.
  TPACSOrderByForm order;
  EXPECT_EQ(order.Name, "pacsorderbyform");
  EXPECT_EQ(
      Render(order).rfind("<div class=\"pacsorderbyform\" id=\"\">\r\n<div class=\"container\">\r\n<div "
                          "class=\"row\">\r\n<div class=\"\">",
                          0),
      0u);
}

// Checks how class and switchable state combine in the opening tag, and where the folding block
// starts. A leading sub-header must stay in front of that block, so that the heading isn't folded
// away with the fields.
TEST(HtmlFormTest, FieldSetsFoldAndOrderTheirFields) {
  struct {
    const char* name;
    const char* cssClass;
    bool switchable;
    bool subHeaderFirst;
    const char* opening;
  } cases[] = {
      {"plain", "", false, false, "<fieldset class=\"form-group row\" id=\"fs\">"},
      {"class", "wide", false, false, "<fieldset class=\"form-group row wide\" id=\"fs\">"},
      {"switchable with class", "wide", true, false,
       "<fieldset class=\"form-group row wide switchable\" id=\"fs\">"},
      {"switchable", "", true, true, "<fieldset class=\"form-group row switchable\" id=\"fs\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THtmlFieldSet set;
    set.SetName("fs");
    set.SetCssClass(c.cssClass);
    set.SetSwitchable(c.switchable);
    set.SetToggleTitle("Fold");
    set.SetLegend("Legend");
    if (c.subHeaderFirst) set.AddField(std::make_unique<TSubHeaderHtmlFormField>("Head", "", ""));
    set.AddField(std::make_unique<TSingleHtmlFormField>("A", "a", "", ""));
    set.AddField(std::make_unique<TSingleHtmlFormField>("B", "b", "", ""));
    std::string html;
    set.GetHtml(html);
    EXPECT_EQ(html.rfind(c.opening, 0), 0u) << html;
    EXPECT_NE(html.find("<legend>Legend</legend>"), std::string::npos);
    // Each field gets one wrapper whose class contains this word. Two inputs make 2, and the
    // sub-header, being a field as well, makes 3.
    EXPECT_EQ(Count(html, "htmlformfield"), c.subHeaderFirst ? 3u : 2u);
    if (c.switchable) {
      EXPECT_NE(html.find("<div class=\"togglesymbol\" title=\"Fold\"></div>"), std::string::npos);
      const std::size_t toggle = html.find("<div class=\"toggleelements\">");
      ASSERT_NE(toggle, std::string::npos);
      EXPECT_GT(html.find("name=\"a\""), toggle);
      if (c.subHeaderFirst) {
        // The heading has to come before the toggled block. A missing heading fails here too,
        // because npos is not less than the block's position.
        EXPECT_LT(html.find("<h3>Head</h3>"), toggle);
      }
    } else {
      // Without switching, neither the symbol nor the block may appear, even though a toggle title
      // was set.
      EXPECT_EQ(html.find("toggle"), std::string::npos);
    }
    EXPECT_EQ(webtest::UnbalancedTags(html), "") << html;
  }
  THtmlFieldSet empty;
  // With no fields there is nothing to fold, so a switchable set must leave out the block.
  empty.SetSwitchable(true);
  std::string html;
  empty.GetHtml(html);
  EXPECT_EQ(html.find("toggleelements"), std::string::npos);
}

TEST(HtmlFormTest, AddFieldUsesTheFirstFieldSet) {
  THtmlForm form;
  // The form starts without a field set, so this call creates one and returns index 0.
  EXPECT_EQ(form.AddField(std::make_unique<TSingleHtmlFormField>("A", "a", "", "")), 0);
  form.AddFieldSet(std::make_unique<THtmlFieldSet>());
  // A second set exists by now, but the field still joins the first one. The result 1 is its index
  // there, and GetField(1) finds it through the form.
  EXPECT_EQ(form.AddField(std::make_unique<TSingleHtmlFormField>("B", "b", "", "")), 1);
  EXPECT_EQ(form.FieldSetCount(), 2);
  EXPECT_EQ(form.GetFieldSet(0)->FieldCount(), 2);
  EXPECT_EQ(form.GetFieldSet(1)->FieldCount(), 0);
  EXPECT_EQ(form.GetField(1)->Name, "b");
}

// Two fields share a row, so the number of rows is half the fields, rounded up: 5 fields need 3
// rows and 4 need 2.
TEST(HtmlFormTest, MultiColumnFormLaysFieldsOutInRows) {
  struct {
    int fields;
    std::size_t rows;
  } cases[] = {{5, 3}, {4, 2}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    TMultiColumnsHtmlForm form;
    // This form writes the submit caption as HTML, so the bold tags must come through unescaped.
    form.SetSubmitCaption("<b>Search</b>");
    form.SetErrorMessage(c.fields == 0 ? "" : "Bad date");
    form.AddHidden("q", "1");
    for (int i = 0; i < c.fields; ++i)
      form.AddField(std::make_unique<TSingleHtmlFormField>("F", "f" + std::to_string(i), "", ""));
    const std::string html = Render(form);
    EXPECT_NE(html.find("<form class=\"\" action=\"\" method=\"get\">"), std::string::npos);
    // Every row has two field cells even when the last field stands alone: 5 fields give 3 rows
    // and 6 cells.
    EXPECT_EQ(Count(html, "<div class=\"col-sm-5\"><div class=\"htmlformrow\">"), c.rows * 2);
    // The button sits in a row of its own fields, once per form. A form without fields has no row
    // and therefore no button.
    EXPECT_EQ(Count(html, "<b>Search</b></button>"), c.rows > 0 ? 1u : 0u);
    // Fields are wrapped in the row class here and not in the field wrapper that ordinary field
    // sets use.
    EXPECT_EQ(html.find("htmlformfield"), std::string::npos);
    if (c.fields == 5) {
      EXPECT_NE(html.find("<div class=\"alert alert-danger\">Bad date</div>"), std::string::npos);
      // The last row: one field, one empty cell, then the button.
      EXPECT_NE(html.find("name=\"f4\""), std::string::npos);
      // The empty cell keeps the button in its own column: widths 5, 5 and 2 fill the twelve
      // columns of the grid.
      EXPECT_NE(html.find("<div class=\"col-sm-5\"><div class=\"htmlformrow\"></div></div>\r\n<div "
                          "class=\"col-sm-2\"><button"),
                std::string::npos);
    }
    EXPECT_EQ(webtest::UnbalancedTags(html), "") << html;
  }
}

// ---------------------------------------------------------------------------
// Composite fields

TEST(HtmlCompositeFieldTest, DisplayFieldChooserCountsSiblingsAndLevels) {
  // Entries here are caption=path, with the caption first. An underscore in the path separates
  // levels, so the third field lies one level below "00400100".
  const std::vector<std::string> fields = {"Name=00100010", "ID=00100020", "Code=00400100_00400001"};
  // Settings map a path to "hide" or to a place number; a field without an entry keeps the default
  // place.
  const std::vector<std::string> settings = {"00100020=hide", "00400100_00400001=1"};
  const std::vector<std::string> required = {"00100010"};
  // Gives one field a multi-value setting of 3. The other two have none, and the third row is
  // checked to be without that select.
  const std::vector<std::string> multi = {"00100020=3"};
  TDisplayFieldsCheckedHtmlFormField field("Columns", "N", "", fields, settings, required, multi);
  field.SetShowCaption("Default");
  field.SetHideCaption("Hide");
  const std::string html = Render(field);

  const std::size_t first = html.find("name=\"N.displayfields.00100010\"");
  const std::size_t second = html.find("name=\"N.displayfields.00100020\"");
  const std::size_t third = html.find("name=\"N.displayfields.00400100_00400001\"");
  // The positions are used to cut the markup below, so a missing select must stop the test first.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  // Each slice runs from one select's name to the next, so it holds that select's options and what
  // follows them. Markup written ahead of a name falls into the slice before.
  const std::string row1 = html.substr(first, second - first);
  const std::string row2 = html.substr(second, third - second);
  const std::string row3 = html.substr(third);
  // The indent follows the depth: two top-level fields at 0em and one nested field at 1em.
  EXPECT_EQ(Count(html, "style=\"margin-left: 0em;\""), 2u);
  EXPECT_EQ(Count(html, "style=\"margin-left: 1em;\""), 1u);
  // Required: no hide option, bold caption; default place selected.
  EXPECT_EQ(row1.find("value=\"hide\""), std::string::npos);
  EXPECT_NE(row1.find("<option value=\"\" selected=\"selected\">Default</option>"), std::string::npos);
  // Places are offered up to the number of siblings on the same level. The two top-level fields
  // offer 1 and 2 but not 3, while the nested field has no sibling and offers just 1.
  EXPECT_NE(row1.find("<option value=\"2\">2</option>"), std::string::npos);
  EXPECT_EQ(row1.find("value=\"3\""), std::string::npos);
  EXPECT_NE(row1.find("<strong>Name</strong>"), std::string::npos);
  EXPECT_NE(row2.find("<option value=\"hide\" selected=\"selected\">Hide</option>"), std::string::npos);
  EXPECT_NE(row2.find("name=\"N.fieldmulti.00100020\""), std::string::npos);
  EXPECT_NE(row2.find("<option value=\"3\" selected=\"selected\">3</option>"), std::string::npos);
  EXPECT_EQ(row3.find("fieldmulti"), std::string::npos);
  EXPECT_NE(row3.find("<option value=\"1\" selected=\"selected\">1</option>"), std::string::npos);
  EXPECT_EQ(row3.find("value=\"2\""), std::string::npos);
  EXPECT_EQ(webtest::UnbalancedTags(html), "") << html;
}

TEST(HtmlCompositeFieldTest, PropertyListsSelectTheirChoices) {
  // Here the value comes before the caption, the reverse of the chooser's field list in the
  // preceding test.
  const std::vector<std::string> properties = {"00100010=Patient's name", "00080060=Modality"};
  // The value -1 selects the extra option that carries the no-percentage caption. 100 is not among
  // the offered values, so no percentage is selected, which the null pointer marks.
  struct {
    int percentage;
    const char* selected;
  } cases[] = {{-1, "<option value=\"-1\" selected=\"selected\">Exact &amp; only</option>"},
               {50, "<option value=\"50\" selected=\"selected\">50%</option>"},
               {100, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percentage);
    TPropertyListWithEditAndPercentageHtmlFormField field("Rule", "N", "", properties, "\"x\"");
    field.SetNoPercentageCaption("Exact & only");
    field.SetSelectedPercentage(c.percentage);
    field.SetSelectedProperty("00080060");
    const std::string html = Render(field);
    EXPECT_NE(html.find("<select class=\"form-control\" name=\"N.tag\" id=\"N.tag\" >"), std::string::npos);
    EXPECT_NE(html.find("<option value=\"00100010\">Patient&apos;s name</option>"), std::string::npos)
        << html;
    EXPECT_NE(html.find("<option value=\"00080060\" selected=\"selected\">Modality</option>"),
              std::string::npos);
    EXPECT_NE(html.find("name=\"N.val\" id=\"N.val\" type=\"text\" value=\"&quot;x&quot;\""),
              std::string::npos);
    EXPECT_NE(html.find("name=\"N.per\" id=\"N.per\""), std::string::npos);
    EXPECT_EQ(html.find("value=\"100\""), std::string::npos);
    EXPECT_NE(html.find("<option value=\"5\""), std::string::npos);
    // Two properties, one no-percentage option and 19 percentages, which fits steps of 5 from 5 to
    // 95.
    EXPECT_EQ(Count(html, "<option"), 2u + 1u + 19u);
    if (c.selected) {
      EXPECT_NE(html.find(c.selected), std::string::npos) << html;
      // One selection belongs to the property list and the other to the percentage list. With 100
      // just the property remains selected.
      EXPECT_EQ(Count(html, "selected=\"selected\""), 2u);
    } else {
      EXPECT_EQ(Count(html, "selected=\"selected\""), 1u);
    }
    EXPECT_EQ(webtest::UnbalancedTags(html), "") << html;
  }
  // The sibling with an operator list uses the suffix "co" where the percentage variant uses
  // "per". The operator is chosen by its raw text, and it is escaped in both the value and the
  // caption.
  TPropertyListWithEditAndComparisonOperatorHtmlFormField op("Rule", "N", "", properties, "");
  op.SetSelectedOperator("<=");
  const std::string html = Render(op);
  EXPECT_NE(html.find("name=\"N.co\" id=\"N.co\""), std::string::npos);
  EXPECT_NE(html.find("<option value=\"&lt;=\" selected=\"selected\">&lt;=</option>"), std::string::npos);
  EXPECT_NE(html.find("<option value=\"!=\">!=</option>"), std::string::npos);
  EXPECT_EQ(webtest::UnbalancedTags(html), "") << html;
}

// Items are sorted into groups by the third argument, ignoring letter case: "ct" joins "CT", whose
// first spelling remains the legend. That puts A, C and D in one group and B in the other.
TEST(HtmlCompositeFieldTest, GroupedCheckBoxesFillTableRows) {
  TGroupedMultiCheckboxHtmlFormField field("Options", "opt", "");
  field.SetColumnCount(2);
  field.AddItem("A", "opt.a", "CT", true, "hint a");
  field.AddItem("B", "opt.b", "MR", false, "");
  field.AddItem("C", "opt.c", "ct", false, "");
  field.AddItem("D", "opt.d", "CT", false, "");
  ASSERT_EQ(field.Groups.size(), 2u);
  EXPECT_EQ(field.Groups[0].Items.size(), 3u);
  const std::string html = Render(field);
  // Groups keep the order in which they first appeared, and the slice below relies on this.
  EXPECT_LT(html.find("<legend>CT</legend>"), html.find("<legend>MR</legend>"));
  const std::string ct = html.substr(0, html.find("<legend>MR</legend>"));
  // Three items in two columns fill one row and half of another, so the second row ends with one
  // empty cell.
  EXPECT_EQ(Count(ct, "<tr>"), 2u);
  EXPECT_EQ(Count(ct, "<td nowrap=\"nowrap\"></td>"), 1u);
  EXPECT_NE(
      html.find(
          "<div class=\"form-check\"><input class=\"form-check-input\" type=\"checkbox\" name=\"opt.a\" "
          "id=\"opt.a\" title=\"hint a\" value=\"t\" checked=\"checked\" /><label "
          "class=\"form-check-label\" for=\"opt.a\">A</label></div>"),
      std::string::npos);
  EXPECT_EQ(webtest::UnbalancedTags(html), "") << html;
}

// A caret separates the parts of a name and an equals sign separates its groups. Input names end
// in the group number, as in "N.fn:1", while the ids put the part first, as in "fn.N.1".
TEST(HtmlCompositeFieldTest, PersonNameRendersGroupsAndParts) {
  TDCMPersonNameHtmlFormField one("Patient", "N", "", "Doe^John", 1);
  std::string html = Render(one);
  EXPECT_EQ(Count(html, "<div class=\"row g-2 personname\">"), 1u);
  // All five parts get an input, although the value fills just the first two.
  EXPECT_EQ(Count(html, "<input"), 5u);
  EXPECT_NE(
      html.find(
          "<div id=\"fn\" class=\"form-floating col-3\">\r\n<input type=\"text\" class=\"form-control\"  "
          "name=\"N.fn:1\" id=\"fn.N.1\" placeholder=\"\" value=\"Doe\"  />\r\n<label "
          "for=\"fn.N.1\">Family name</label>\r\n</div>"),
      std::string::npos)
      << html;
  EXPECT_NE(html.find("name=\"N.gn:1\" id=\"gn.N.1\" placeholder=\"\" value=\"John\""), std::string::npos);
  EXPECT_NE(html.find("<div id=\"su\" class=\"form-floating col-2\">"), std::string::npos);
  EXPECT_NE(html.find("<p style=\"font-size: smaller\">\r\nPatient\r\n</p>"), std::string::npos);

  // Asks for two groups while the value holds one. The second is rendered with empty inputs, and
  // both share a single outer wrapper.
  TDCMPersonNameHtmlFormField two("Patient", "N", "", "Doe^John", 2);
  html = Render(two);
  EXPECT_EQ(Count(html, "<div class=\"row g-2 personname\">"), 2u);
  EXPECT_NE(html.find("name=\"N.fn:2\" id=\"fn.N.2\" placeholder=\"\" value=\"\""), std::string::npos);
  EXPECT_EQ(Count(html, "<div class=\"form-floating mb-3\">"), 1u);
  EXPECT_EQ(webtest::UnbalancedTags(html), "") << html;

  // The value brings two groups although one was requested, so the value's own count wins and the
  // second group isn't lost.
  TDCMPersonNameHtmlFormField search("Patient", "N", "", "D&ughnut^Jo=Roe", 1);
  search.SetShowAllParts(false);
  // The numbers in braces refer to parts and their order sets the order of the inputs, so the
  // given name comes before the family name. Part 3 is named here but gets no input while the full
  // set is switched off.
  search.SetDisplayFormat("{2} {1} {3}");
  html = Render(search);
  EXPECT_EQ(Count(html, "<input"), 4u);  // two groups of parts 1 and 2
  EXPECT_LT(html.find("N.gn:1"), html.find("N.fn:1"));
  EXPECT_NE(html.find("value=\"D&amp;ughnut\""), std::string::npos);
  EXPECT_NE(html.find("name=\"N.fn:2\" id=\"fn.N.2\" placeholder=\"\" value=\"Roe\""), std::string::npos);
  // Two inputs per group share the width, 6 columns each, where the five-part layout used narrower
  // ones.
  EXPECT_NE(html.find("class=\"form-floating col-6\""), std::string::npos);

  // Part numbers must be digits from 1 to 5 inside closed braces. These formats break that in
  // turn: a letter, 0, 6, a missing brace and an empty pair.
  for (const char* bad : {"{1} {x}", "{0}", "{6}", "{1", "{}"}) {
    SCOPED_TRACE(bad);
    TDCMPersonNameHtmlFormField field("P", "N", "", "Doe", 1);
    field.SetDisplayFormat(bad);
    std::string out;
    // The format is judged during rendering. SetDisplayFormat accepts it and stands outside the
    // expectation, so it must not throw.
    EXPECT_THROW(field.GetHtml(out), EHtmlElementException);
  }
}

// The last character becomes the unit if it is an upper-case Y, M, W or D, and the rest is the
// number with its leading zeros kept. Otherwise the whole text stays in the number field and the
// unit falls back to years: "045w" is shown unchanged, and an empty value gives an empty number.
TEST(HtmlCompositeFieldTest, AgeSplitsNumberAndUnit) {
  struct {
    const char* value;
    const char* number;
    const char* selected;
  } cases[] = {
      {"045Y", "045", "<option selected value=\"Y\">Years</option>"},
      {"012M", "012", "<option selected value=\"M\">Months</option>"},
      {"003W", "003", "<option selected value=\"W\">Weeks</option>"},
      {"010D", "010", "<option selected value=\"D\">Days</option>"},
      {"045w", "045w", "<option selected value=\"Y\">Years</option>"},
      {"", "", "<option selected value=\"Y\">Years</option>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TAgeHtmlFormField age("Age", "N", "", c.value);
    const std::string html = Render(age);
    EXPECT_NE(
        html.find(std::string("name=\"N.num\" id=\"N.num\" placeholder=\"\" value=\"") + c.number + "\""),
        std::string::npos)
        << html;
    EXPECT_NE(html.find(c.selected), std::string::npos) << html;
    EXPECT_NE(html.find("<select class=\"form-select\" name=\"N.ran\" id=\"N.ran\">"), std::string::npos);
    EXPECT_EQ(webtest::UnbalancedTags(html), "") << html;
  }
}

}  // namespace

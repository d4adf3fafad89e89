/*
 * Serves two pages that exercise the form and table widgets: one filled with ordinary, predictable
 * values, the other placing a single hostile string in many widgets. Registration supplies a
 * factory for the page class; a request's command then picks the builder, which gathers its markup
 * in one string, and the page frame is rendered around that. The values chosen here decide what a
 * browser posts back, so changing one also means changing the browser test's expected lines.
 */
#include "web/framework/WidgetTestPages.h"

#include <memory>
#include <string>
#include <vector>

#include "db/RepDataset.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlObject.h"
#include "web/framework/HtmlTables.h"

namespace webtest {

namespace {

// Entries split at the first "=" into value and caption, so "=(none)" is the choice that posts an
// empty value.
const std::vector<std::string> kChoices = {"=(none)", "CT=CT", "MR=MR"};
const std::vector<std::string> kSelected = {"CT"};
// Here the caption comes first and the tag second, the reverse of kChoices and kProperties.
const std::vector<std::string> kDisplayFields = {"Patient's name=00100010", "Patient ID=00100020",
                                                 "Code value=00400100_00400001"};
// Keyed by tag: this entry makes the form post N.displayfields.00100020=hide, while the two
// columns without a setting post an empty value.
const std::vector<std::string> kDisplaySettings = {"00100020=hide"};
const std::vector<std::string> kRequired = {"00100010"};
const std::vector<std::string> kMultiplicity = {"00100020=2"};
const std::vector<std::string> kProperties = {"00100010=Patient's name", "00080060=Modality"};

class TTestWidgetPage : public TDualMenuHtmlObject {
 public:
  explicit TTestWidgetPage(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) { Name = "widgets"; }

  // Returns 1 once a page has been rendered into the answer, and 2 with only an error message set
  // when the command is unknown.
  int CallFunctionAndSetResultType(const std::string& command) override {
    std::string html;
    if (command == "form") {
      Form(html);
    } else if (command == "xss") {
      Hostile(html);
    } else {
      Answer().ErrorMessage = "Function not found: " + command;
      return 2;
    }
    // The content has to be added before RenderPage, which writes the finished page into the
    // answer's text.
    AddContent(html);
    RenderPage(Answer().Text);
    Answer().ContentType = "text/html; charset=utf-8";
    return 1;
  }

 private:
  void Form(std::string& html) {
    TAdminForm form;
    form.SetTitle("Every widget");
    form.SetAction(Request().BaseURL + "echo");
    // Without multipart encoding a browser would send only the chosen file's name, not its bytes.
    form.SetEnctype("multipart/form-data");
    form.SetSubmitCaption("Send");
    form.SetSecondButtonCaption("Upload");
    form.SetSecondButtonAction(Request().BaseURL + "upload");
    // The ampersand must be escaped in the markup for the browser to post back exactly "h&v".
    form.AddHidden("hidden", "h&v");

    auto simple = std::make_unique<THtmlFieldSet>();
    simple->SetLegend("Simple kinds");
    simple->SetName("simple");
    simple->AddField(std::make_unique<TSubHeaderHtmlFormField>("Text", "", "Plain inputs"));
    simple->AddField(std::make_unique<TSingleHtmlFormField>("One line", "one", "", "first"));
    auto select = std::make_unique<TSelectHtmlFormField>("Select", "sel", "", "=Default");
    select->Options.push_back("none=None");
    select->SelectValue("none");
    // Options and selection are set before the move, because the pointer is null afterwards; the
    // other widgets configured through a local pointer follow the same order.
    simple->AddField(std::move(select));
    auto list = std::make_unique<TDataListHtmlFormField>("Data list", "dl", "Pick or type", "");
    list->Suggestions = {"CT=Computed tomography", "MR=Magnetic resonance"};
    simple->AddField(std::move(list));
    // A browser posts only ticked boxes, so rights.1=t arrives and rights.2 is absent.
    auto boxes = std::make_unique<TCheckboxHtmlFormField>("Rights", "rights", "");
    boxes->AddItem("Read", "1", true);
    boxes->AddItem("Write", "2", false);
    simple->AddField(std::move(boxes));
    simple->AddField(std::make_unique<TPasswordHtmlFormField>("Password", "pw", "", ""));
    simple->AddField(std::make_unique<TSingleColumnHtmlFormField>("<p>A column of its own</p>", "", "Note"));
    // Three slots but one selected value: mf.1 posts CT and mf.2 posts an empty value.
    auto slots = std::make_unique<TMulitFieldSelectHtmlFormField>("Slots", "mf", "", kChoices, kSelected);
    slots->SetFieldCount(3);
    simple->AddField(std::move(slots));
    simple->AddField(std::make_unique<TMultiLineHtmlFormField>("Text area", "ta", "", "line"));
    simple->AddField(std::make_unique<TFileUploadHtmlFormField>("File", "file", "Any file"));
    auto submit = std::make_unique<TSubmitButtonHtmlFormField>("", "", "");
    submit->SetSubmitCaption("Also send");
    simple->AddField(std::move(submit));
    auto custom = std::make_unique<TCustomHtmlFormField>("<em>custom</em>");
    custom->SetCaption("Custom");
    simple->AddField(std::move(custom));
    form.AddFieldSet(std::move(simple));

    auto composite = std::make_unique<THtmlFieldSet>();
    composite->SetLegend("Composite kinds");
    composite->SetName("composite");
    composite->SetSwitchable(true);
    // "=" separates the two name groups and "^" the parts within one, so the fields post
    // N.fn:1=Doe, N.gn:1=John, N.fn:2=Roe and N.gn:2=Jane.
    auto person = std::make_unique<TDCMPersonNameHtmlFormField>("Patient", "N", "", "Doe^John=Roe^Jane", 2);
    composite->AddField(std::move(person));
    // The age is split into number and unit: "045Y" posts N.num=045 and N.ran=Y.
    composite->AddField(std::make_unique<TAgeHtmlFormField>("Age", "N", "", "045Y"));
    auto display = std::make_unique<TDisplayFieldsCheckedHtmlFormField>(
        "Columns", "N", "", kDisplayFields, kDisplaySettings, kRequired, kMultiplicity);
    display->SetShowCaption("Default");
    display->SetHideCaption("Hide");
    composite->AddField(std::move(display));
    auto percentage = std::make_unique<TPropertyListWithEditAndPercentageHtmlFormField>("Fuzzy", "N", "",
                                                                                        kProperties, "Doe");
    percentage->SetNoPercentageCaption("Exact match");
    composite->AddField(std::move(percentage));
    auto comparison = std::make_unique<TPropertyListWithEditAndComparisonOperatorHtmlFormField>(
        "Compare", "N", "", kProperties, "CT");
    // The operator is itself an equals sign, so the posted pair reads N.co==, with "=" as the
    // value.
    comparison->SetSelectedOperator("=");
    comparison->SetSelectedProperty("00080060");
    composite->AddField(std::move(comparison));
    // Items carry their full parameter names, which lets "Cine" appear under both CT and MR
    // without the two boxes sharing a parameter.
    auto grouped = std::make_unique<TGroupedMultiCheckboxHtmlFormField>("Viewer", "g", "");
    grouped->SetColumnCount(2);
    grouped->AddItem("Cine", "g.cine", "CT", true, "Play frames");
    grouped->AddItem("Sync", "g.sync", "CT", false, "");
    grouped->AddItem("Cine", "g.mrcine", "MR", false, "");
    composite->AddField(std::move(grouped));
    form.AddFieldSet(std::move(composite));
    form.GetHtml(html);

    // A separate form after the first one: its fields are not sent when the first is submitted.
    TMultiColumnsHtmlForm search;
    search.SetTitle("Search");
    search.SetErrorMessage("Example error");
    search.SetSubmitCaption("Search");
    for (const char* name : {"s1", "s2", "s3"})
      search.AddField(std::make_unique<TSingleHtmlFormField>(name, name, "", ""));
    search.GetHtml(html);
  }

  void Hostile(std::string& html) {
    const std::string v = kHostileValue;
    TAdminForm form;
    form.SetAction(Request().BaseURL + "echo");
    form.SetSubmitCaption("Send");
    form.AddHidden("hidden", v);
    form.AddField(std::make_unique<TSingleHtmlFormField>("One line", "one", "", v));
    // Lines split at their first "=", and the text holds one: it stands
    // in the captions.
    auto select = std::make_unique<TSelectHtmlFormField>("Select", "sel", "", "k=" + v);
    // Chosen by position; the only option's value is "k", and the hostile text after the first "="
    // is its caption.
    select->SetSelectedIndex(0);
    form.AddField(std::move(select));
    auto list = std::make_unique<TDataListHtmlFormField>("Data list", "dl", "", v);
    list->Suggestions = {"k=" + v};
    form.AddField(std::move(list));
    form.AddField(std::make_unique<TMultiLineHtmlFormField>("Text area", "ta", "", v));
    form.AddField(std::make_unique<TPasswordHtmlFormField>("Password", "pw", "", v));
    form.AddField(std::make_unique<TAgeHtmlFormField>("Age", "age", "", v));
    form.AddField(std::make_unique<TDCMPersonNameHtmlFormField>("Name", "pn", "", v, 1));
    form.GetHtml(html);

    THtmlRawTable raw;
    raw.SetCssClass("rawtable");
    raw.AddColumn("Value", "", false, false);
    // One cell for the one column declared above.
    raw.AddRow("1", {v});
    raw.GetHtml(html);

    TBaseDataList rows;
    // The row is built in memory, so the table can be drawn without running a query. Only
    // LOGINNAME is given a column below; ID is part of the row but has no column.
    auto row = std::make_unique<TBaseDataset>("users");
    row->AddItem("ID", ftString, 40).SetAsString("ID1");
    row->AddItem("LOGINNAME", ftString, 64).SetAsString(v);
    rows.Add(std::move(row));
    TAdminTable table(rows);
    table.SetCssClass("dbtable");
    table.SetEditUrl("edit");
    table.AddColumn("Login", "LOGINNAME", false, false, "");
    table.GetHtml(html);
  }
};

}  // namespace

// Call this before requesting either page. The registry is created before it is used, and the
// factory builds a new page object, owned by the caller, on each call.
void RegisterWidgetTestPages() {
  CreatePageClassRegistry();
  PageClassRegistry().Register("TTestWidgetPage", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TTestWidgetPage>(parent);
  });
}

}  // namespace webtest

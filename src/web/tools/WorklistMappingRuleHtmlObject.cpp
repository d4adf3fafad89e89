/*
 * Shows, checks and stores the worklist mapping rule and starts the restart that makes it
 * effective. Show renders the form with the row's id in a hidden field; Save tries the posted text
 * on a throwaway mapper and then updates that row, or inserts a new one when there is no id.
 * Successful steps answer with a redirect whose parameters tell the next Show what to display, so
 * nothing is kept between requests. Failed steps call Show directly and keep the user's text.
 */
#include "web/tools/WorklistMappingRuleHtmlObject.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "db/DBInterface.h"
#include "hl7/HL7DICOMMapper.h"
#include "store/ArchivePath.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"

using webtools::detail::Format;

namespace {

// Cuts blanks, tabs, line breaks and other control characters from both ends. The cast matters:
// where char is signed, a UTF-8 byte such as 0xC3 would be negative and would be cut as well. The
// result points into the caller's text.
std::string_view TrimControls(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// The mapper kinds a rule may name, made once: the test needs no running
// HL7 server.
const TMapperClassManager& RuleMapperKinds() {
  // Filled inside the initialiser, which C++ runs once even with several threads, and only read
  // afterwards.
  static const TMapperClassManager kinds = [] {
    TMapperClassManager manager;
    RegisterHL7ToDICOMMappers(manager);
    return manager;
  }();
  return kinds;
}

}  // namespace

TEditWorklistMappingRuleHtmlObject::TEditWorklistMappingRuleHtmlObject(TDynamicHtmlObject* parent)
    : TToolPage(parent) {
  Name = "worklistmappingrule";
}

const TPageCommands* TEditWorklistMappingRuleHtmlObject::CommandTable() const {
  using P = TEditWorklistMappingRuleHtmlObject;
  // The two rows marked kChanges are the ones to which Show passes a ConfirmToken, one through the
  // form and one through the restart link.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowMain>, ""},
      {kAnyMethod, "showmain", "", RunMember<&P::ShowMain>, ""},
      {kPost, "insert", "", RunMember<&P::Save>, "", kChanges},
      {kAnyMethod, "restart", "", RunMember<&P::Restart>, "", kChanges},
  };
  static constexpr TPageCommands kTable{"TEditWorklistMappingRuleHtmlObject", kRows, ""};
  return &kTable;
}

std::string TEditWorklistMappingRuleHtmlObject::PageUrl() const {
  return Request().BaseURL + "admin/tools/" + Name;
}

void TEditWorklistMappingRuleHtmlObject::ShowMain() { Show("", "", ""); }

void TEditWorklistMappingRuleHtmlObject::Show(const std::string& error, std::string id, std::string rule) {
  // After a failed save the caller passes the user's input, which must not be replaced by the
  // stored rule. Only when both values are empty is the row read.
  if (id.empty() && rule.empty()) {
    if (auto row = Request().DB->SelectFirst("UserData", {"MODULE", "NAME"}, {"worklist", "mappingrule"})) {
      const TRepDataItem* idItem = row->FindItem("id");
      const TRepDataItem* data = row->FindItem("data");
      id = idItem && idItem->IsSet() ? idItem->GetAsString() : std::string();
      rule = data && data->IsSet() ? data->GetAsString() : std::string();
    }
  }
  TAdminForm form;
  form.SetAction(PageUrl() + "/insert");
  form.SetSubmitCaption(T("Save"));
  form.SetTitle(T("Edit worklist mapping rule"));
  // Save uses this value to choose between updating and inserting.
  form.AddHidden("id", id);
  form.AddHidden("token", ConfirmToken());
  auto area = std::make_unique<TMultiLineHtmlFormField>("", "rule", "", rule);
  area->SetRows(20);
  form.AddField(std::move(area));

  std::string html;
  // The message comes back through the address, so it is shown as text.
  if (const std::string message = Param("message"); !message.empty())
    html += "<div class=\"alert alert-info\">" + EscapeHtml(message) + "</div>\r\n";
  // The text goes into the page as markup, so callers have to escape foreign parts first, as Save
  // does with the exception's message.
  if (!error.empty()) html += "<div class=\"alert alert-danger\">" + error + "</div>\r\n";
  if (Param("restart") == "t")
    html += GetAlertBoxHtml(T("In order to apply any changes made, the server needed to be restarted!"),
                            PageUrl() + "/restart?token=" + ConfirmToken(), "", T("Restart"), 1);
  form.GetHtml(html);
  AnswerContent(html);
}

void TEditWorklistMappingRuleHtmlObject::Save() {
  std::string error;
  const std::string id = Param("id");
  // The string is copied within this statement because the view points into the temporary that
  // Param returns. An empty rule skips the test below and is stored as it is.
  const std::string rule(TrimControls(Param("rule")));
  if (!rule.empty()) {
    try {
      THL7ToDICOMMapper mapper;
      // Only whether this throws matters; the mapper is dropped at the end of the block.
      mapper.LoadFromJSON(rule, RuleMapperKinds());
    } catch (const std::exception& e) {
      error += Format(T("Exception while testing rule. Message: \"%s\""), {EscapeHtml(e.what())});
    }
  }
  if (!error.empty()) return Show(error, id, rule);
  if (!id.empty()) {
    auto row = Request().DB->GetDatasetByID("userdata", id);
    if (row) {
      row->FindItem("data")->SetAsString(rule);
      if (Request().DB->UpdateDataset("userdata", *row)) {
        // Answering with an address instead of a page means that reloading the result does not
        // post the form again.
        Answer().Kind = 2;
        Answer().RedirectURL = PageUrl() + "?restart=t";
        return;
      }
    }
    return Show(EscapeHtml(T("Unable to update data in database. Maybe rule already exists.")), id, rule);
  }
  // Module and name must be the values Show searches for, or the stored rule would not be found
  // again.
  auto row = Request().DB->NewDataset("userdata");
  row->FindItem("datatype")->SetAsString("template");
  row->FindItem("module")->SetAsString("worklist");
  row->FindItem("name")->SetAsString("mappingrule");
  row->FindItem("data")->SetAsString(rule);
  if (Request().DB->InsertDataset("userdata", *row)) {
    Answer().Kind = 2;
    Answer().RedirectURL = PageUrl() + "?restart=t";
    return;
  }
  Show(EscapeHtml(T("Unable to insert data in database. Maybe rule already exists.")), id, rule);
}

void TEditWorklistMappingRuleHtmlObject::Restart() {
  const std::string message = T("Performing restart...");
  Answer().Kind = 2;
  Answer().RedirectURL = PageUrl() + "?message=" + EncodeURLElement(message);
  // The redirect is set before the handler runs. Without a handler the user still gets the
  // message, but nothing is restarted.
  if (Request().OnReload) Request().OnReload(this, 0);
}

/*
 * Serves the administration pages for worklist rules: listing, editing, starting, stopping and
 * deleting them, and showing what became of the data they handled. CommandTable maps each command
 * to its handler; the handlers work on the database and answer with a page or a redirect. A rule
 * is edited in a loop: ShowRuleForm renders it, and SaveRule has ReadRuleForm check the input and
 * either writes the row or shows the form again with the messages. Toggling and deleting compare
 * whether any rule runs before and after the change, and ask for a server reload when that
 * differs.
 */
#include "web/ris/WorklistAdminHtmlObject.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "services/WorklistBroker.h"
#include "services/WorklistRule.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/WorklistFieldDefs.h"
#include "web/ris/detail/RisFormSupport.h"

using archive::detail::RowText;

namespace {

constexpr std::string_view kLogTag = "[WorklistAdmin] ";
constexpr const char* kLineEnd = "<br />\r\n";
constexpr int kMaxListRows = 10000;
// The status query sorts by date, newest first, so the limit cuts off the oldest entries.
constexpr int kMaxStatusRows = 300;
// ShowRuleForm writes this many condition rows and ReadRuleForm reads the same number back, so
// both loops have to use it.
constexpr int kConditionRows = 3;

// The running/stopped state the broker follows.
constexpr const char* kRunning = "t";
// Stored in the rule's "status" column. ToggleRule compares with this value alone, so any other
// content counts as running there.
constexpr const char* kStopped = "f";

void SetText(TBaseDataset& row, std::string_view column, const std::string& value) {
  archive::detail::Column(row, column).SetAsString(value);
}

// Whether a condition value would read back other than typed: an exact
// value whose third character from the end is "." looks like a fuzzy
// suffix to the rule reader.
bool LooksFuzzy(const std::string& value) { return value.size() > 3 && value[value.size() - 3] == '.'; }

// Accepts exactly eight hex digits in either case; the caller upper-cases the tag before it goes
// into the rule. A path of several tags joined by "_" is refused.
bool IsTagKey(const std::string& key) {
  return key.size() == 8 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// The position in the code list is the enum value, so WorklistTypeCodes must keep the order of
// TWorklistType. The comparison is case-sensitive, and a code that is not listed gives wtUnknown.
TWorklistType StrToWorklistType(std::string_view code) {
  for (std::size_t i = 0; i < WorklistTypeCodes.size(); ++i)
    if (WorklistTypeCodes[i] == code) return static_cast<TWorklistType>(i);
  return wtUnknown;
}

// Relies on the same agreement between list order and enum values as StrToWorklistType.
TWorklistMappingType StrToWorklistMappingType(std::string_view code) {
  for (std::size_t i = 0; i < WorklistMappingTypeCodes.size(); ++i)
    if (WorklistMappingTypeCodes[i] == code) return static_cast<TWorklistMappingType>(i);
  return wmtUnknown;
}

std::string WorklistStatusText(std::string_view letter) {
  // The broker's own letters come from its table; "r" and "e" are the
  // page's (a retry, and a rule without any status row).
  for (TWorklistRuleHandlerStatus status : {wrsSuccess, wrsFailed, wrsNoMatch, wrsDuplicate})
    if (WorklistRuleHandlerStatusLetter(status) == letter)
      return std::string(WorklistRuleHandlerStatusDisplayName(status));
  if (letter == "r") return "Retry";
  if (letter == "e") return "Empty";
  // An unknown letter is shown as it is rather than dropped.
  return std::string(letter);
}

// ---------------------------------------------------------------------------
// The page

TWorklistAdminHtmlObject::TWorklistAdminHtmlObject(TDynamicHtmlObject* parent)
    : TCommonRisHtmlObject(parent) {
  Name = "worklist";
  // This is the table of the incoming orders. The rules live in WORKLISTRULE, which the rule
  // handlers name explicitly in each database call.
  TableName = "worklistinputdata";
  KeyFields = {"id"};
}

void TWorklistAdminHtmlObject::BeforeCommand(const std::string& command) {
  // RenderBeforeChildren reads this flag to decide whether the submenu is open and which entry is
  // the current one.
  CommandHandled = true;
  CommandName = command;
  // The RIS base would record a read access for every command; this page
  // records only the save of an order.
}

// The commands marked kChanges are the ones that write. Deleting takes two steps, "del" to ask and
// "realdel" to act, and the links and the form that lead to "toggle", "realdel" and "insert" carry
// the token from ConfirmToken. A new command that writes needs the same mark and a token in its
// links.
const TPageCommands* TWorklistAdminHtmlObject::CommandTable() const {
  using P = TWorklistAdminHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ListRules>, ""},
      {kAnyMethod, "edit", "", RunMember<&P::EditRule>, ""},
      {kAnyMethod, "del", "", RunMember<&P::AskDeleteRule>, ""},
      {kAnyMethod, "realdel", "", RunMember<&P::DeleteRule>, "", kChanges},
      {kAnyMethod, "add", "", RunMember<&P::AddRule>, ""},
      {kPost, "insert", "", RunMember<&P::SaveRule>, "", kChanges},
      {kAnyMethod, "toggle", "", RunMember<&P::ToggleRule>, "", kChanges},
      {kAnyMethod, "list", "", RunMember<&P::ListRuleStatus>, ""},
      {kAnyMethod, "editinputdata", "", RunMember<&P::EditInputData>, ""},
      {kPost, "insertworklistinput", "", RunMember<&P::SaveInputData>, "", kChanges},
      {kAnyMethod, "listincomingdata", "", RunMember<&P::ListIncomingData>, ""},
      {kAnyMethod, "delinputdata", "", RunMember<&P::AskDeleteInputData>, ""},
      {kAnyMethod, "realdelinputdata", "", RunMember<&P::DeleteInputData>, "", kChanges},
  };
  // Static, because the caller gets a pointer that has to stay valid after the return.
  static constexpr TPageCommands kTable{"TWorklistAdminHtmlObject", kRows, "admin_isadmin"};
  return &kTable;
}

void TWorklistAdminHtmlObject::RenderBeforeChildren() {
  // The entries show on every administration page, not only on this one's.
  if (!OnRequestPath && (Parent == nullptr || !Parent->OnRequestPath)) return;
  const std::string top = T("Worklist");
  AddSubMenuItem(top, "", "", CommandHandled, {});
  // An empty command is the rule list, but it may also mean that this page handled nothing.
  // Testing CommandHandled as well keeps the entry from being marked on the other administration
  // pages.
  AddSubMenuItem(T("List Worklist Rules"), "", Request().BaseURL + "admin/worklist",
                 CommandHandled && Command.empty(), {top});
  AddSubMenuItem(T("Add Worklist Rule"), "", Request().BaseURL + "admin/worklist/add",
                 CommandHandled && Command == "add", {top});
  AddSubMenuItem(T("List Incoming Data"), "", Request().BaseURL + "admin/worklist/listincomingdata",
                 CommandHandled && Command == "listincomingdata", {top});
}

// `path` is appended directly to BaseURL, so callers pass it without a leading slash. Handlers
// leave early with "return Redirect(...)", which is valid because both return void.
void TWorklistAdminHtmlObject::Redirect(const std::string& path) {
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + path;
}

// Asks the database on each call and keeps no copy; the comparison before and after a change
// depends on that.
bool TWorklistAdminHtmlObject::AnyRuleRunning() const {
  return Request().DB->RecordExists("WORKLISTRULE", {"status"}, {kRunning});
}

// `before` must have been read ahead of the database change. Stopping one of two running rules
// leaves the answer at true and does nothing; stopping the last one turns it to false and asks for
// the reload.
void TWorklistAdminHtmlObject::ReloadWhenRunningChanged(bool before) {
  if (AnyRuleRunning() == before) return;
  // The server starts the broker only while a rule runs, and fixes that at
  // each start: the first running rule, or the end of the last, needs one.
  ReloadRequested = true;
  GlobalLog().Info(std::string(kLogTag) +
                   (before ? "No worklist rule runs any more" : "A worklist rule runs now") +
                   "; reloading the server to " + (before ? "stop" : "start") + " the worklist broker.");
  // The callback may be unset. ReloadRequested is set in either case, and the callers choose their
  // redirect by it.
  if (Request().OnReload) Request().OnReload(this, 0);
}

// ---------------------------------------------------------------------------
// Rule list and status

void TWorklistAdminHtmlObject::ListRules() {
  // One statement takes each rule's newest status.
  std::unique_ptr<TBaseDataList> rules = Request().DB->OpenSQL(
      "select r.*, (select first 1 ws.worklistdatastatus from workliststatus ws where ws.worklistruleid = "
      "r.id "
      "order by ws.lastupdate desc) as worklistdatastatus from worklistrule r",
      {}, kMaxListRows);
  for (int i = 0; i < rules->GetCount(); ++i) {
    TBaseDataset& row = rules->GetItem(i);
    TRepDataItem* status = row.FindItem("worklistdatastatus");
    // Should the result lack the column, it is added, so that the loop can fill it and the table
    // below finds it in each row.
    if (status == nullptr) status = &row.AddItem("worklistdatastatus", ftString, 64);
    // A rule that has no status row yet gets the page's own letter "e", which is shown as "Empty".
    if (!status->IsSet() || status->GetAsString().empty()) status->SetAsString("e");
  }
  // The table is built on the list itself, so `rules` has to live until GetHtml has run.
  THtmlDBStatusTable table(*rules);
  table.SetLanguage(Language);
  table.SetBaseUrl(Request().BaseURL);
  table.SetFormatSettings(Formats());
  table.SetCssClass("managetable");
  table.SetTitle(EscapeHtml(T("Worklist Rules")));
  table.SetEditUrl("admin/worklist/edit");
  table.SetDeleteUrl("admin/worklist/del");
  table.SetStatusField("status");
  // Toggling writes to the database from a plain link, hence the token in its address.
  const std::string toggle = "admin/worklist/toggle?token=" + ConfirmToken();
  // The table serves pictures below "web/"; the layout folder is relative
  // to it.
  const std::string layout = CurrentLayout();
  // The first text names the state and the last one the action of the click, so the running state
  // carries "Stop Worklist Rule" and the stopped one "Start Worklist Rule".
  table.AddStatus(EscapeHtml(T("Running")), kRunning, layout + "roundgreen.png", toggle,
                  EscapeHtml(T("Stop Worklist Rule")), false);
  table.AddStatus(EscapeHtml(T("Stopped")), kStopped, layout + "roundred.png", toggle,
                  EscapeHtml(T("Start Worklist Rule")), true);
  table.RowLinks.push_back("<a href=\"" + Request().BaseURL +
                           "admin/worklist/list?id=<!--id-->\" title=\"\">" + EscapeHtml(T("List")) + "</a>");
  table.AddColumn("Name", "name", false, false, "");
  table.AddColumn("Description", "description", false, false, "");
  THtmlTableColumn* status = table.AddColumn("Worklist Job Status", "worklistdatastatus", false, true, "");
  // The list includes "r" and "e", which the broker's own table does not supply. A new status
  // letter has to be added here and in ListRuleStatus.
  for (const char* letter : {"s", "r", "f", "n", "d", "e"})
    status->AddValueText(letter, WorklistStatusText(letter));
  std::string html;
  // ToggleRule and DeleteRule add this parameter to their redirect when the change led to a
  // reload.
  if (Param("reload") == "t")
    html += "<div class=\"alert alert-info\">" +
            EscapeHtml(T("The server reloads, so that the worklist broker follows the running rules.")) +
            "</div>\r\n";
  table.GetHtml(html);
  AnswerContent(html);
}

void TWorklistAdminHtmlObject::ListRuleStatus() {
  std::unique_ptr<TRepDataset> rule = Request().DB->GetDatasetByID("WORKLISTRULE", Param("id"));
  // An id that no longer exists, for instance from an old link, leads back to the list.
  if (!rule) return Redirect("admin/worklist");
  std::string html = "<h2>" + EscapeHtml(T("Worklist") + " " + RowText(*rule, "name")) + "</h2>\r\n";
  // The left join keeps status entries whose incoming data has been deleted since; their name
  // column is then empty.
  std::unique_ptr<TBaseDataList> rows = Request().DB->OpenSQL(
      "SELECT ws.ID, ws.lastupdate, ws.WORKLISTDATAID, ws.LASTWORKLISTDATE, ws.WORKLISTDATASTATUS, "
      "wid.dcm100010 FROM WorklistStatus ws left join WorklistInputData wid on (ws.worklistdataid = wid.id) "
      "where ws.WORKLISTRULEID = :0 order by ws.lastupdate desc",
      {Param("id")}, kMaxStatusRows);
  const std::string pattern = Setting("global.personname");
  for (int i = 0; i < rows->GetCount(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    for (const char* column : {"lastupdate", "lastworklistdate"}) {
      if (TRepDataItem* item = row.FindItem(column); item != nullptr && item->IsSet())
        item->SetAsDateTime(platform::UtcToLocalDayCount(item->GetAsDateTime()));
    }
    // Replaces the stored DICOM form of the name by the display pattern of the settings, before
    // the table reads the column.
    if (TRepDataItem* item = row.FindItem("dcm100010"); item != nullptr && item->IsSet())
      item->SetAsString(FormatPersonName(item->GetAsString(), pattern));
  }
  THtmlDBTable table(*rows);
  table.SetLanguage(Language);
  table.SetBaseUrl(Request().BaseURL);
  table.SetFormatSettings(Formats());
  table.SetCssClass("managetable");
  table.RowLinks.push_back("<a href=\"" + Request().BaseURL +
                           "admin/worklist/editinputdata?id=<!--worklistdataid-->\" title=\"\">" +
                           EscapeHtml(T("Edit Input Data")) + "</a>");
  table.AddColumn("Date", "lastupdate", false, false, "");
  table.AddColumn("Received Date", "lastworklistdate", false, false, "");
  table.AddColumn("Patient's Name", "dcm100010", false, false, "");
  THtmlTableColumn* status = table.AddColumn("Status", "worklistdatastatus", false, true, "");
  for (const char* letter : {"s", "r", "f", "n", "d", "e"})
    status->AddValueText(letter, WorklistStatusText(letter));
  table.GetHtml(html);
  AnswerContent(html);
}

// ---------------------------------------------------------------------------
// Rule editor

void TWorklistAdminHtmlObject::AddRule() {
  // Opens the form empty. The address of "add" has no id, and that is what makes ShowRuleForm
  // offer an insert.
  ShowRuleForm("", "", "", wtUnknown, "", wmtUnknown, "", "", "", "");
}

// Loads the stored rule and turns its codes into enum values, the form ShowRuleForm expects. The
// message stays empty because nothing has been checked yet.
void TWorklistAdminHtmlObject::EditRule() {
  std::unique_ptr<TRepDataset> rule = Request().DB->GetDatasetByID("WORKLISTRULE", Param("id"));
  if (!rule) return Redirect("admin/worklist");
  ShowRuleForm("", RowText(*rule, "name"), RowText(*rule, "description"),
               StrToWorklistType(RowText(*rule, "incomingdatatype")), RowText(*rule, "userid"),
               StrToWorklistMappingType(RowText(*rule, "mappingtype")), RowText(*rule, "modalityid"),
               RowText(*rule, "groupid"), RowText(*rule, "modalitytype"), RowText(*rule, "rule"));
}

// Shared by adding, editing and the return after a failed save. `message` is HTML and is written
// as it comes, so callers escape its parts. Whether the form updates or inserts depends on the
// request's "id", not on the arguments. The rule's conditions are not passed singly: they are
// decoded from `ruleText`.
void TWorklistAdminHtmlObject::ShowRuleForm(const std::string& message, const std::string& name,
                                            const std::string& description, TWorklistType worklistType,
                                            const std::string& userId, TWorklistMappingType mappingType,
                                            const std::string& targetModality, const std::string& targetGroup,
                                            const std::string& targetModalityType,
                                            const std::string& ruleText) {
  // Has to come before the script below, which uses "$" as soon as it runs.
  AddHeadHtml("<script src=\"" + Request().BaseURL + "file?name=web/jquery.js\"></script>\r\n");
  // The script depends on names given further down: the ids of the selects, the classes "user",
  // "worklistdirect" and "worklistrules" of the field sets, and the option codes "d" and "r".
  // Choosing one target clears the other two. The two toggle functions also run once on load, so
  // that a form with preselected values starts with the right sets visible.
  AddHeadHtml(
      "<script>\r\n"
      "$(function() { togglemappingtype(); toggleworklisttype(); });\r\n"
      "function toggleworklisttype() { $('.user').hide(); if ($('#worklisttype').val() == 'd') "
      "$('.user').show(); }\r\n"
      "function togglemappingtype() { $('.worklistdirect').hide(); $('.worklistrules').hide();\r\n"
      "  if ($('#mappingtype').val() == 'd') $('.worklistdirect').show();\r\n"
      "  if ($('#mappingtype').val() == 'r') $('.worklistrules').show(); }\r\n"
      "function nulltagetmodalityandmodalitytype() { if ($('#worklisttargetgroup').val() != '') {\r\n"
      "  $('#worklisttargetmodality').val(''); $('#worklisttargetmodalitytype').val(''); } }\r\n"
      "function nulltagetgroupandmodalitytype() { if ($('#worklisttargetmodality').val() != '') {\r\n"
      "  $('#worklisttargetgroup').val(''); $('#worklisttargetmodalitytype').val(''); } }\r\n"
      "function nulltagetmodalityandgroup() { if ($('#worklisttargetmodalitytype').val() != '') {\r\n"
      "  $('#worklisttargetmodality').val(''); $('#worklisttargetgroup').val(''); } }\r\n"
      "</script>\r\n");

  // Also true when a failed update is shown again, since the hidden "id" input brings the value
  // back with each submit.
  const bool update = !Param("id").empty();
  TAdminForm form;
  form.SetAction("insert");
  form.SetSubmitCaption(T(update ? "Update" : "Insert"));
  form.SetTitle(EscapeHtml(T(update ? "Edit Worklist Rule." : "Add Worklist")));
  form.AddHidden("id", Param("id"));
  form.AddHidden("oldrule", ruleText);
  form.AddHidden("token", ConfirmToken());

  // A text that does not decode shows as far as it decoded.
  TWorklistRule rule;
  std::string ignored;
  (void)rule.DecodeRule(ruleText, ignored, &Formats(), Language);

  // Select options are escaped by their widgets.
  const std::string none = "=" + T("None");
  form.AddField(std::make_unique<TSingleHtmlFormField>(EscapeHtml(T("Name")), "name", "", name));
  form.AddField(
      std::make_unique<TSingleHtmlFormField>(EscapeHtml(T("Description")), "desc", "", description));
  {
    auto field =
        std::make_unique<TSelectHtmlFormField>(EscapeHtml(T("Worklist Type")), "worklisttype", "", "");
    field->AddAttribute("onchange=\"toggleworklisttype()\"");
    for (std::size_t i = 0; i < WorklistTypeCodes.size(); ++i)
      field->Options.push_back(std::string(WorklistTypeCodes[i]) + "=" + std::string(WorklistTypeNames[i]));
    // The options were added in the order of the codes, so the enum value is also the index of its
    // option.
    field->SetSelectedIndex(static_cast<int>(worklistType));
    form.AddField(std::move(field));
  }
  {
    auto field = std::make_unique<TSelectHtmlFormField>(EscapeHtml(T("Mapping Type")), "mappingtype", "", "");
    field->AddAttribute("onchange=\"togglemappingtype()\"");
    // An empty name stays empty and is not sent through the translation.
    for (std::size_t i = 0; i < WorklistMappingTypeCodes.size(); ++i)
      field->Options.push_back(std::string(WorklistMappingTypeCodes[i]) + "=" +
                               (WorklistMappingTypeNames[i].empty()
                                    ? std::string()
                                    : T(std::string(WorklistMappingTypeNames[i]))));
    field->SetSelectedIndex(static_cast<int>(mappingType));
    form.AddField(std::move(field));
  }
  // Makes a select from a query, with "None" and its empty value as the first entry. That entry is
  // chosen first and the stored value after it. A row with id 7 and title "CT1" becomes the option
  // "7=CT1".
  auto selectOf = [&](const std::string& caption, const std::string& fieldName, const std::string& sql,
                      const char* valueColumn, const char* captionColumn, const std::string& selected) {
    auto field = std::make_unique<TSelectHtmlFormField>(EscapeHtml(T(caption)), fieldName, "", none);
    std::unique_ptr<TBaseDataList> rows = Request().DB->OpenSQL(sql, {}, kMaxListRows);
    for (int i = 0; i < rows->GetCount(); ++i)
      field->Options.push_back(RowText(rows->GetItem(i), valueColumn) + "=" +
                               RowText(rows->GetItem(i), captionColumn));
    field->SetSelectedIndex(0);
    field->SelectValue(selected);
    return field;
  };
  {
    auto set = std::make_unique<THtmlFieldSet>();
    set->SetCssClass("user");
    // Offers only users that have both an AE title and an IP address. SaveRule stores the chosen
    // id, not the title.
    set->AddField(
        selectOf("User", "userid",
                 "SELECT * FROM USERS u where (not (u.AETITLE is null)) and (not (u.IPADDRESS is null))",
                 "id", "aetitle", userId));
    form.AddFieldSet(std::move(set));
  }
  {
    // The script only hides this set; the browser still sends its fields. ReadRuleForm therefore
    // takes the incoming name into the rule for direct mapping alone.
    auto set = std::make_unique<THtmlFieldSet>();
    set->SetCssClass("worklistdirect");
    set->AddField(std::make_unique<TSubHeaderHtmlFormField>(EscapeHtml(T("Direct Mapping")), "", ""));
    set->AddField(std::make_unique<TSingleHtmlFormField>(EscapeHtml(T("Incoming Name")), "incomingname", "",
                                                         rule.AETitle()));
    form.AddFieldSet(std::move(set));
  }
  // The catalogue lives until the form is rendered: the rows keep a
  // pointer to its lines.
  TRISModalityWorklisthFieldDefs defs(Language);
  defs.LoadFieldDefs();
  // The empty entry goes in front so that an unused condition row has something to show. Its tag
  // is empty, and ReadRuleForm skips rows without a tag. The insertion has to happen before the
  // rows below receive the lines.
  defs.Lines.insert(defs.Lines.begin(), none);
  {
    auto set = std::make_unique<THtmlFieldSet>();
    set->SetCssClass("worklistrules");
    set->AddField(std::make_unique<TSubHeaderHtmlFormField>(EscapeHtml(T("Rules")), "", ""));
    set->AddField(std::make_unique<TSingleHtmlFormField>(EscapeHtml(T("Activity Time")), "activetime", "",
                                                         rule.ActiveTime()));
    auto days = std::make_unique<TGroupedMultiCheckboxHtmlFormField>(
        EscapeHtml(T("Week days")), "weekdays",
        EscapeHtml(T("Restrict rule to certain week days.") + " " +
                   T("None selected and all select mean both that the rule is active every day.")));
    days->SetColumnCount(7);
    const std::vector<std::string>& ruleDays = rule.Weekdays();
    // Monday first; the digits count from Sunday (1) to Saturday (7).
    for (int d : {2, 3, 4, 5, 6, 7, 1}) {
      const std::string digit = std::to_string(d);
      // The day names start with Sunday at index 0, hence the subtraction: digit 2 reads index 1,
      // Monday, and posts "weekdays.2". ReadRuleForm builds the same parameter names from the
      // digits 1 to 7.
      days->AddItem(EscapeHtml(Formats().ShortDayNames[static_cast<std::size_t>(d - 1)]), "weekdays." + digit,
                    "", std::find(ruleDays.begin(), ruleDays.end(), digit) != ruleDays.end(), "");
    }
    set->AddField(std::move(days));
    for (int i = 0; i < kConditionRows; ++i) {
      // Rows beyond the decoded conditions stay blank: a rule with one condition fills row 0 and
      // leaves rows 1 and 2 free for input.
      const bool has = i < rule.GetDicomFieldCount();
      auto row = std::make_unique<TPropertyListWithEditAndPercentageHtmlFormField>(
          EscapeHtml(T("DICOM Field")), "df." + std::to_string(i), "", defs.Lines,
          has ? rule.GetDicomFieldValue(i) : std::string());
      row->SetNoPercentageCaption(T("Exact match (no fuzzy search)"));
      if (has) {
        row->SetSelectedProperty(rule.GetDicomFieldTag(i));
        row->SetSelectedPercentage(rule.GetDicomFieldPercent(i));
      }
      set->AddField(std::move(row));
    }
    form.AddFieldSet(std::move(set));
  }
  {
    auto set = std::make_unique<THtmlFieldSet>();
    set->SetCssClass("worklisttargets");
    set->AddField(std::make_unique<TSubHeaderHtmlFormField>(EscapeHtml(T("Targets")), "", ""));
    const std::string hint = EscapeHtml(T("Leave empty if an other target is seletced"));
    // Limited to the users of type "DICOMModality", unlike the "User" list above, which goes by
    // title and address.
    auto modality =
        selectOf("Modality (AE Title)", "worklisttargetmodality",
                 "SELECT * FROM USERS u where u.usertype = 'DICOMModality'", "id", "aetitle", targetModality);
    // Each of the three target selects names the function that clears the other two, so the
    // attribute must match its own field.
    modality->AddAttribute("onchange=\"nulltagetgroupandmodalitytype()\"");
    modality->SetDescription(hint);
    set->AddField(std::move(modality));
    auto group =
        selectOf("Group Name", "worklisttargetgroup", "SELECT * FROM UserGroups", "id", "name", targetGroup);
    group->AddAttribute("onchange=\"nulltagetmodalityandmodalitytype()\"");
    group->SetDescription(hint);
    set->AddField(std::move(group));
    auto type = std::make_unique<TSelectHtmlFormField>(EscapeHtml(T("Modality Type")),
                                                       "worklisttargetmodalitytype", hint, none);
    type->AddAttribute("onchange=\"nulltagetmodalityandgroup()\"");
    const TModalityList& modalities = Modalities();
    for (std::size_t i = 0; i < modalities.GetCount(); ++i) {
      const std::string code(modalities.GetName(i));
      // The code is both the submitted value and the start of the shown text: code "CT" with the
      // name "X" gives "CT=CT (X)".
      type->Options.push_back(code + "=" + code + " (" + std::string(modalities.GetValueFromIndex(i)) + ")");
    }
    type->SetSelectedIndex(0);
    type->SelectValue(targetModalityType);
    set->AddField(std::move(type));
    form.AddFieldSet(std::move(set));
  }
  std::string html;
  // Written without escaping, because the message already contains line breaks as markup and its
  // texts were escaped when they were added.
  if (!message.empty()) html += "<div class=\"alert alert-danger\">" + message + "</div>\r\n";
  form.GetHtml(html);
  AnswerContent(html);
}

// Checks the posted form and encodes the rule. Problems are collected in `message`, so that the
// user sees them together; an empty message means the input can be stored. `ruleText` is set in
// either case, since SaveRule needs it to fill the form again. Nothing is written to the database
// here.
void TWorklistAdminHtmlObject::ReadRuleForm(std::string& message, std::string& ruleText) {
  auto add = [&message, this](const std::string& text) { message += EscapeHtml(T(text)) + kLineEnd; };
  TWorklistRule rule;
  const std::string name = Param("name");
  // The length is counted in bytes, not in characters.
  if (name.size() < 2) add("Worklist rule name is too short!");
  const std::string description = Param("desc");
  const std::string typeCode = Param("worklisttype");
  const TWorklistType type = typeCode.empty() ? wtUnknown : StrToWorklistType(typeCode);
  if (typeCode.empty()) add("Worklist type is missing!");
  const std::string userId = Param("userid");
  const std::string mappingCode = Param("mappingtype");
  const TWorklistMappingType mapping =
      mappingCode.empty() ? wmtUnknown : StrToWorklistMappingType(mappingCode);
  if (mappingCode.empty()) add("Mapping type is missing!");
  const std::string incomingName = Param("incomingname");
  // For the other mapping types the field is hidden by the page script, so it may be empty.
  if (incomingName.empty() && mapping == wmtDirect) add("Incoming name is missing!");
  if (Param("worklisttargetmodality").empty() && Param("worklisttargetgroup").empty() &&
      Param("worklisttargetmodalitytype").empty())
    add("No target defined!");
  // Only this type needs a user.
  if (type == wtDicomMLW && userId.empty()) add("User not set.");
  // The rule text separates its items by "," and cannot quote one.
  const std::string commaMessage = "A value of a worklist rule must not contain a comma.";
  // The comma message appears once, however many values contain one.
  bool commaReported = false;
  auto refuseComma = [&](const std::string& value) {
    // The result tells whether this value has a comma, even when the message was already given, so
    // that a second bad value is also kept out of the rule.
    if (value.find(',') == std::string::npos || commaReported) return value.find(',') != std::string::npos;
    add(commaMessage);
    commaReported = true;
    return true;
  };
  if (mapping == wmtDirect && !refuseComma(incomingName)) rule.SetAETitle(incomingName);
  const std::string activeTime = Param("activetime");
  // An empty time is no error; the rule is then left without one.
  if (!activeTime.empty() && !refuseComma(activeTime)) {
    std::string error;
    if (!rule.SetActiveTime(activeTime, error, &Formats(), Language)) message += EscapeHtml(error) + kLineEnd;
  }
  // Days are collected in digit order, from "1" for Sunday on. With none ticked the list stays
  // empty, which the form describes as active every day.
  for (int d = 1; d <= 7; ++d)
    if (Param("weekdays." + std::to_string(d)) == "t") rule.Weekdays().push_back(std::to_string(d));
  for (int i = 0; i < kConditionRows; ++i) {
    const std::string prefix = "df." + std::to_string(i);
    const std::string tag = Param(prefix + ".tag");
    const std::string value = Param(prefix + ".val");
    // A row with only a field or only a value is treated as unused and dropped without a message.
    if (tag.empty() || value.empty()) continue;
    const std::string perText = Param(prefix + ".per");
    // -1 stands for an exact match and is also what an empty percentage means.
    int percent = -1;
    if (!perText.empty()) {
      const std::optional<long long> number = risdetail::ParseWholeNumber(perText);
      // Two places is all the rule text holds for a percentage.
      if (!number || (*number != -1 && (*number < 0 || *number > 99))) {
        add("Worng fuzzy search percentage.");
        // A refused condition is left out of the rule text. When the form is shown again it is
        // missing, and the conditions after it move up a row.
        continue;
      }
      percent = static_cast<int>(*number);
    }
    if (!IsTagKey(tag)) {
      add("Unknown DICOM field.");
      continue;
    }
    if (refuseComma(value)) continue;
    // "AB.50" is refused here as an exact value because its third character from the end is a dot,
    // while "AB.5" passes. The test does not apply once a percentage has been given.
    if (percent < 0 && LooksFuzzy(value)) {
      message +=
          EscapeHtml(platform::FormatPercentS(
              T("The value %s cannot be stored as an exact match, since it reads back as a fuzzy one."),
              {value})) +
          kLineEnd;
      continue;
    }
    rule.AddDicomField(platform::UpperAscii(tag), value, percent);
  }
  // Encoded before the length checks, because the column holds the encoded text and not the single
  // inputs.
  ruleText = rule.EncodeRule();

  // This row is never stored; it only supplies the column sizes of the table.
  std::unique_ptr<TRepDataset> shape = Request().DB->NewDataset("WORKLISTRULE");
  auto checkLength = [&](const char* column, const char* caption, const std::string& value) {
    const TRepDataItem* item = shape ? shape->FindItem(column) : nullptr;
    // No limit is applied when the row or the column is missing or the column reports no size. The
    // comparison counts bytes; a value of exactly the column's size is accepted.
    if (item == nullptr || item->Size() <= 0 || static_cast<std::int64_t>(value.size()) <= item->Size())
      return;
    std::string tail = T(" (%s) is too long. Maximum length of this field is %d");
    // The number is put into the pattern before the value is, so a "%d" typed by the user cannot
    // be mistaken for the placeholder.
    if (const std::size_t d = tail.find("%d"); d != std::string::npos)
      tail.replace(d, 2, std::to_string(item->Size()));
    message += EscapeHtml(T("The input for the field ") + "\"" + T(caption) + "\"" +
                          platform::FormatPercentS(tail, {value}));
  };
  checkLength("name", "Name", name);
  checkLength("rule", "Rule", ruleText);
  checkLength("description", "Description", description);
}

// Stores the form as a new rule or over an existing one. If the checks or the database refuse it,
// the form comes back with the user's input; after a successful save the browser is redirected, so
// that reloading the page does not post the form again.
void TWorklistAdminHtmlObject::SaveRule() {
  std::string message, ruleText;
  ReadRuleForm(message, ruleText);
  const std::string name = Param("name");
  const std::string description = Param("desc");
  const TWorklistType type = StrToWorklistType(Param("worklisttype"));
  const TWorklistMappingType mapping = StrToWorklistMappingType(Param("mappingtype"));
  // Uses the values of the request and the freshly encoded rule, not the stored row, so that
  // changes survive a failed save.
  auto showAgain = [&](const std::string& text) {
    ShowRuleForm(text, name, description, type, Param("userid"), mapping, Param("worklisttargetmodality"),
                 Param("worklisttargetgroup"), Param("worklisttargetmodalitytype"), ruleText);
  };
  if (!message.empty()) return showAgain(message);

  // Serves both the update and the insert. The status is deliberately not among the columns:
  // saving a running rule leaves it running.
  auto fill = [&](TRepDataset& row) {
    SetText(row, "name", name);
    SetText(row, "description", description);
    // The reverse of StrToWorklistType: the enum value is the index of its code.
    SetText(row, "incomingdatatype", std::string(WorklistTypeCodes[type]));
    SetText(row, "userid", Param("userid"));
    SetText(row, "mappingtype", std::string(WorklistMappingTypeCodes[mapping]));
    SetText(row, "modalityid", Param("worklisttargetmodality"));
    SetText(row, "groupid", Param("worklisttargetgroup"));
    SetText(row, "modalitytype", Param("worklisttargetmodalitytype"));
    SetText(row, "rule", ruleText);
  };
  if (const std::string id = Param("id"); !id.empty()) {
    std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("WORKLISTRULE", id);
    // If the rule was deleted in the meantime, the user returns to the list; it is not inserted
    // anew.
    if (!row) return Redirect("admin/worklist");
    fill(*row);
    // A refused write does not raise an error page; the form is shown once more with a message.
    if (!Request().DB->UpdateDataset("WORKLISTRULE", *row))
      return showAgain(
          EscapeHtml(T("Unable to update data in database. Maybe worklist rule already exists.")) + kLineEnd);
  } else {
    std::unique_ptr<TRepDataset> row = Request().DB->NewDataset("WORKLISTRULE");
    fill(*row);
    // A new rule starts out stopped, and an update keeps its status. Saving can thus not change
    // whether any rule runs, which is why no reload check is needed here.
    SetText(*row, "status", kStopped);
    if (!Request().DB->InsertDataset("WORKLISTRULE", *row))
      return showAgain(
          EscapeHtml(T("Unable to insert data in database. Maybe worklist rule already exists.")) + kLineEnd);
  }
  Redirect("admin/worklist");
}

// Reads the running state first, then flips the rule, then lets ReloadWhenRunningChanged compare.
// An unknown id changes nothing and just returns to the list.
void TWorklistAdminHtmlObject::ToggleRule() {
  const bool before = AnyRuleRunning();
  if (std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("WORKLISTRULE", Param("id"))) {
    // "f" becomes "t"; any other content, including an empty one, becomes "f".
    SetText(*row, "status", RowText(*row, "status") == kStopped ? kRunning : kStopped);
    // The exception leaves the method before the reload check and the redirect, so a failed write
    // never triggers a reload.
    if (!Request().DB->UpdateDataset("WORKLISTRULE", *row))
      throw EBasicQueryHtml("Unable to update data in database.");
  }
  ReloadWhenRunningChanged(before);
  // Depends on ReloadWhenRunningChanged having run just before. The parameter makes ListRules show
  // the notice about the reload.
  Redirect(ReloadRequested ? "admin/worklist?reload=t" : "admin/worklist");
}

// Only asks and changes nothing; the link of the box leads to DeleteRule. The rule is loaded first
// so that the question can show its name.
void TWorklistAdminHtmlObject::AskDeleteRule() {
  std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("WORKLISTRULE", Param("id"));
  if (!row) return Redirect("admin/worklist");
  const std::string id = RowText(*row, "id");
  // The name is escaped before it goes into the text, because the pattern itself contains markup.
  // The address is written into HTML as well, hence "&amp;" between its parameters.
  AnswerContent(GetConfirmBoxHtml(platform::FormatPercentS(T("Should worklist rule: <b>%s</b> be deleted?"),
                                                           {EscapeHtml(RowText(*row, "name"))}),
                                  Request().BaseURL + "admin/worklist/realdel?id=" + EncodeURLElement(id) +
                                      "&amp;token=" + ConfirmToken(),
                                  Request().BaseURL + "admin/worklist", EscapeHtml(T("Worklist")), Language));
}

// Follows the same order as ToggleRule, since deleting the last running rule also ends the need
// for the broker. An empty id deletes nothing and leads back to the list.
void TWorklistAdminHtmlObject::DeleteRule() {
  const bool before = AnyRuleRunning();
  if (const std::string id = Param("id"); !id.empty()) {
    if (!Request().DB->DeleteDataset("WORKLISTRULE", id))
      throw EBasicQueryHtml("Unable to delete data in database.");
  }
  ReloadWhenRunningChanged(before);
  Redirect(ReloadRequested ? "admin/worklist?reload=t" : "admin/worklist");
}

// Makes the page known under its class name through a factory that creates one object per call
// with the given parent. Both calls must use the same name, as the family entry refers to the
// registered class by it.
void RegisterWorklistAdminPage() {
  PageClassRegistry().Register("TWorklistAdminHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TWorklistAdminHtmlObject>(parent);
  });
  PageClassRegistry().JoinFamily(kAdminPages, "TWorklistAdminHtmlObject", 70);
}

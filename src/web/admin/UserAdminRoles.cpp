// The role, PACS access rule and user group pages of the user
// administration: catalogues of named rows and the link rows that tie
// rights, rules and members to them.
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string_view>

#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/admin/UserAdminHtmlObject.h"
#include "web/admin/detail/FormatText.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/Http.h"
#include "web/framework/PageCommands.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ValueConversion.h"

using webadmin::detail::FormatText;

namespace {

constexpr const char* kCrLf = "\r\n";
// This cap goes with the row queries below, apart from the two existence checks that ask for a
// single row. Rows beyond it are not seen, so a right past the cap would get no box and would not
// be recognised when the form comes back.
constexpr int kMaxRows = 10000;
// The prefix puts rules and rights into one key space without a clash: a right "view" keeps the
// key "view", while a rule "view" becomes "par.view". This works as long as no right has a name
// starting with the prefix.
constexpr std::string_view kRulePrefix = "par.";

// The id column is that of the link row, not of the right, because the update of a role deletes
// links by it. The left join also keeps a link whose right no longer exists; its name then comes
// back empty.
const char* const kRightLinksSql =
    "SELECT ri.name, rel.id FROM relrolesrights rel left join rights ri on (ri.id = rel.RIGHTID) where "
    "rel.roleid = :0";
// Same shape as the query for rights: name first, then the ID of the link row. The caller adds the
// rule prefix to the name.
const char* const kRuleLinksSql =
    "SELECT par.name, rel.id FROM relrolespacsaccessrules rel left join pacsaccessruleS par on (par.id = "
    "rel.pacsaccessruleID) where rel.roleid = :0";

// A column the row does not have reads as an empty string, so callers can't tell a missing column
// from an empty value.
std::string Text(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item ? item->GetAsString() : std::string();
}

// A column the row does not have is skipped silently, so a misspelt column name shows up as a
// value that was not stored, not as an error.
void SetText(TBaseDataset& row, std::string_view name, const std::string& value) {
  if (TRepDataItem* item = row.FindItem(name)) item->SetAsString(value);
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The group caption of a right's module: the acronyms in capitals, any
// other word with a capital first letter.
std::string ModuleCaption(const std::string& module) {
  const std::string upper = platform::UpperAscii(module);
  if (upper == "PACS" || upper == "RIS" || upper == "HL7") return upper;
  // Other words change in their first letter alone: "admin" gives "Admin", and capitals further on
  // stay as they are. An empty module stays empty.
  std::string out = module;
  if (!out.empty()) out[0] = platform::UpperAscii(out[0]);
  return out;
}

// The message goes in as HTML, because the callers join their lines with br tags. Text that a user
// typed must therefore be escaped before it becomes part of a message, as LengthMessage does.
std::string ErrorBox(const std::string& message) {
  return message.empty() ? std::string() : "<div class=\"alert alert-danger\">" + message + "</div>";
}

// A granted item of a role: its key (right name or "par." + rule name),
// and the row ID of the right or rule, or of the link row.
struct TKeyedId {
  std::string Key;
  std::string Id;
};

// Decides which of the two link tables an entry belongs to. Comparing from position 0 is fine for
// keys shorter than the prefix, even the empty key of a dangling right link, which counts as a
// right.
bool IsRuleKey(const std::string& key) { return key.compare(0, kRulePrefix.size(), kRulePrefix) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// TCatalogueAdminHtmlObject

TCatalogueAdminHtmlObject::TCatalogueAdminHtmlObject(TDynamicHtmlObject* parent) : TWebPage(parent) {}

// A request without a parameter list gives an empty string, which the pages treat like a field
// left blank. An empty "id" is what makes a form or a save stand for a new row.
std::string TCatalogueAdminHtmlObject::Param(const std::string& name) const {
  return Request().Params ? Request().Params->Value(name) : std::string();
}

// The target is the page address without a command, which the command tables below map to the
// list. Name comes from the constructor of the concrete page, so one method serves the three
// catalogues.
void TCatalogueAdminHtmlObject::RedirectToList() {
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "admin/" + Name;
}

// Returns an empty string when the value fits, so callers can append the result unconditionally.
// The layout is an empty dataset of the table and serves only for its column sizes.
std::string TCatalogueAdminHtmlObject::LengthMessage(const TRepDataset& layout, const std::string& column,
                                                     const std::string& caption,
                                                     const std::string& value) const {
  const TRepDataItem* item = layout.FindItem(column);
  // An unknown column or a size of zero or less means no limit is checked. The value is measured
  // in bytes: with a size of 64, a value of 64 bytes passes and one of 65 gives a message. A
  // non-ASCII character in UTF-8 counts more than once.
  if (!item || item->Size() <= 0 || static_cast<std::int64_t>(value.size()) <= item->Size()) return {};
  // The caption is part of the text handed to T, so callers pass the plain English word and not a
  // translated one; otherwise the lookup text would change with the language. Both arguments are
  // strings, the one for %d included.
  return FormatText(
      T("The input for the field \"" + caption + "\" (%s) is too long. Maximum length of this field is %d"),
      {EscapeHtml(value), std::to_string(item->Size())});
}

// The result is non-null and has an ID, so callers use it without a check; the caller owns it.
std::unique_ptr<TRepDataset> TCatalogueAdminHtmlObject::ReadRow(const std::string& table,
                                                                const std::string& id) const {
  std::unique_ptr<TRepDataset> row = id.empty() ? nullptr : Request().DB->GetDatasetByID(table, id);
  // The exception covers three cases at once: an empty ID, no dataset, and a dataset whose id
  // column is empty. The save methods rely on it to stop before they write when the ID is unknown.
  if (!row || Text(*row, "id").empty()) throw EHtmlObjectException("No row with this ID.");
  return row;
}

void TCatalogueAdminHtmlObject::AddCatalogueMenu(const std::string& caption, const std::string& listCaption,
                                                 const std::string& addCaption) {
  // Menu entries are added even when another page is the target, but they are marked as current
  // only for this one. On "edit" or "del" the group caption is marked and neither of the two
  // entries under it.
  const bool own = TargetObject == this;
  const std::string users = T("Users");
  AddSubMenuItem(caption, "", "", own, {users});
  // The last argument is the path of parent captions. It must repeat the translated captions used
  // for the parents, hence the shared variable for "Users".
  AddSubMenuItem(listCaption, "", Request().BaseURL + "admin/" + Name, own && Command.empty(),
                 {users, caption});
  AddSubMenuItem(addCaption, "", Request().BaseURL + "admin/" + Name + "/add", own && Command == "add",
                 {users, caption});
}

void TCatalogueAdminHtmlObject::AnswerCatalogueList(
    const std::string& table, const std::string& title,
    const std::vector<std::pair<std::string, std::string>>& extraColumns) {
  auto rows = Request().DB->SelectTable(table, kMaxRows);
  TAdminTable list(*rows);
  list.SetLanguage(Language);
  list.SetBaseUrl(Request().BaseURL);
  list.SetTitle(title);
  list.SetEditUrl("admin/" + Name + "/edit");
  list.SetDeleteUrl("admin/" + Name + "/del");
  list.AddColumn(T("Name"), "name", false, false, "");
  list.AddColumn(T("Description"), "description", false, false, "");
  // Extra columns are pairs of a translated caption and a database column, in that order, and
  // follow the name and description. The rule page uses this to show the rule text.
  for (const auto& [caption, column] : extraColumns) list.AddColumn(caption, column, false, false, "");
  std::string html;
  list.GetHtml(html);
  AnswerContent(html);
}

// ---------------------------------------------------------------------------
// TRoleAdminHtmlObject

TRoleAdminHtmlObject::TRoleAdminHtmlObject(TDynamicHtmlObject* parent) : TCatalogueAdminHtmlObject(parent) {
  Name = "roles";
}

const TPageCommands* TRoleAdminHtmlObject::CommandTable() const {
  using P = TRoleAdminHtmlObject;
  // The rows are static because the returned table refers to them after this method has ended.
  // "del" only asks, while "realdel" and "insert" write and therefore carry kChanges; "insert"
  // serves both new and edited roles and takes POST alone.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowRoleList>, ""},
      {kAnyMethod, "edit", "", RunMember<&P::EditRole>, ""},
      {kAnyMethod, "del", "", RunMember<&P::AskDeleteRole>, ""},
      {kAnyMethod, "realdel", "", RunMember<&P::DeleteRole>, "", kChanges},
      {kAnyMethod, "add", "", RunMember<&P::AddRole>, ""},
      {kPost, "insert", "", RunMember<&P::SaveRole>, "", kChanges},
  };
  static constexpr TPageCommands kTable{"TRoleAdminHtmlObject", kRows, "admin_isadmin"};
  return &kTable;
}

void TRoleAdminHtmlObject::RenderBeforeChildren() {
  AddCatalogueMenu(T("Roles"), T("List Roles"), T("Add role"));
}

void TRoleAdminHtmlObject::ShowRoleList() { AnswerCatalogueList("roles", T("Roles")); }

// Draws the form for adding, for editing and for a failed save. The values come from the caller so
// that a rejected input is shown again as typed, while the ID comes from the request and decides
// between the insert and update captions.
void TRoleAdminHtmlObject::ShowRoleForm(const std::string& message, const std::string& name,
                                        const std::string& description,
                                        const std::vector<std::string>& keys) {
  const std::string id = Param("id");
  // The order by module is needed for more than looks: the loop below finds the end of the PACS
  // rights by comparing a row with its successor.
  auto rights = Request().DB->OpenSQL("select * from rights order by module, name", {}, kMaxRows);
  auto rules = Request().DB->OpenSQL("select * from pacsaccessrules order by name", {}, kMaxRows);

  TAdminForm form;
  form.SetAction("insert");
  form.SetSubmitCaption(T(id.empty() ? "Insert" : "Update"));
  form.SetTitle(T(id.empty() ? "Add role." : "Edit role."));
  // The hidden ID returns with the post and tells SaveRole whether to insert or to update.
  form.AddHidden("id", id);
  form.AddHidden("token", ConfirmToken());
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Name"), "name", "", name));
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Description"), "desc", "", description));
  auto boxes = std::make_unique<TGroupedMultiCheckboxHtmlFormField>(T("Rights"), "rights", "");
  const std::string rulesGroup = T("Restricted PACS access groups");
  for (int i = 0; i < rights->GetCount(); ++i) {
    const TBaseDataset& right = rights->GetItem(i);
    const std::string module = Text(right, "module");
    const std::string key = Text(right, "name");
    boxes->AddItem(EscapeHtml(T(Text(right, "displayname"))), EscapeHtml(key),
                   EscapeHtml(T(ModuleCaption(module))), Contains(keys, key), "");
    // The rules form their own group right after the PACS rights.
    if (module == "pacs" && i + 1 < rights->GetCount() && Text(rights->GetItem(i + 1), "module") != "pacs") {
      for (int r = 0; r < rules->GetCount(); ++r) {
        const std::string ruleKey = std::string(kRulePrefix) + Text(rules->GetItem(r), "name");
        // The key is a name attribute: a browser posts it unescaped.
        boxes->AddItem(EscapeHtml(Text(rules->GetItem(r), "name")), EscapeHtml(ruleKey),
                       EscapeHtml(rulesGroup), Contains(keys, ruleKey), "");
      }
    }
  }
  form.AddField(std::move(boxes));
  std::string html = ErrorBox(message);
  form.GetHtml(html);
  AnswerContent(html);
}

void TRoleAdminHtmlObject::AddRole() { ShowRoleForm("", "", "", {}); }

// Collects the keys of the granted rights and rules in the same form that the boxes use, so that
// ShowRoleForm can tick them by plain comparison.
void TRoleAdminHtmlObject::EditRole() {
  std::unique_ptr<TRepDataset> row = ReadRow("roles", Param("id"));
  const std::string id = Text(*row, "id");
  std::vector<std::string> keys;
  auto rights = Request().DB->OpenSQL(kRightLinksSql, {id}, kMaxRows);
  for (int i = 0; i < rights->GetCount(); ++i) keys.push_back(Text(rights->GetItem(i), "name"));
  auto rules = Request().DB->OpenSQL(kRuleLinksSql, {id}, kMaxRows);
  for (int i = 0; i < rules->GetCount(); ++i)
    keys.push_back(std::string(kRulePrefix) + Text(rules->GetItem(i), "name"));
  ShowRoleForm("", Text(*row, "name"), Text(*row, "description"), keys);
}

// Shows either a refusal or a confirmation and changes nothing itself. The confirmed link leads to
// DeleteRole.
void TRoleAdminHtmlObject::AskDeleteRole() {
  const std::string id = Param("id");
  // Holders are looked up before the role is read, so a role in use gets the refusal without the
  // row being loaded.
  auto holders = Request().DB->SelectByField("users", "roleid", id, kMaxRows);
  if (holders->GetCount() > 0) {
    AnswerContent(GetAlertBoxHtml(T("Unable to delete role. The role is used by one or more users."),
                                  Request().BaseURL + "admin/roles", T("Roles"), T("OK"), 1));
    return;
  }
  std::unique_ptr<TRepDataset> row = ReadRow("roles", id);
  // The name is escaped for HTML and the ID is encoded for the URL, since the two end up in
  // different places. The ampersand is written as an entity because the address becomes part of
  // the page.
  AnswerContent(
      GetConfirmBoxHtml(FormatText(T("Should role: <b>%s</b> be deleted?"), {EscapeHtml(Text(*row, "name"))}),
                        Request().BaseURL + "admin/roles/realdel?id=" + EncodeURLElement(Text(*row, "id")) +
                            "&amp;token=" + ConfirmToken(),
                        Request().BaseURL + "admin/roles", T("Roles"), Language));
}

void TRoleAdminHtmlObject::DeleteRole() {
  const std::string id = Param("id");
  if (id.empty()) {
    RedirectToList();
    return;
  }
  // A role that parties hold stays: deleting it would leave them with a
  // dangling role and no rights, whichever link led here.
  if (Request().DB->SelectByField("users", "roleid", id, 1)->GetCount() > 0) {
    AskDeleteRole();
    return;
  }
  // Link rows go before the role itself. If the work stops halfway, a role with fewer rights is
  // left, not links that point to a role that is gone.
  auto rights = Request().DB->OpenSQL(
      "SELECT rel.id FROM relrolesrights rel left join rights ri on (ri.id = rel.RIGHTID) where "
      "rel.roleid = :0",
      {id}, kMaxRows);
  for (int i = 0; i < rights->GetCount(); ++i)
    (void)Request().DB->DeleteDataset("relrolesrights", Text(rights->GetItem(i), "id"));
  auto rules = Request().DB->OpenSQL(
      "SELECT rel.id FROM relrolespacsaccessrules rel left join pacsaccessruleS par on (par.id = "
      "rel.pacsaccessruleID) where rel.roleid = :0",
      {id}, kMaxRows);
  for (int i = 0; i < rules->GetCount(); ++i)
    (void)Request().DB->DeleteDataset("relrolespacsaccessrules", Text(rules->GetItem(i), "id"));
  (void)Request().DB->DeleteDataset("roles", id);
  // Sessions are refreshed after the last delete; an earlier refresh could load links that are
  // about to disappear.
  GlobalSessionCache().ReloadAllSessions();
  RedirectToList();
}

// Runs in a fixed order: check the input, work out the ticked items, write the role row, then
// write the links. Input errors end the method before any write, while link errors are collected
// and shown at the end, when the role row is already stored.
void TRoleAdminHtmlObject::SaveRole() {
  const std::string id = Param("id");
  const std::string name = Param("name");
  const std::string description = Param("desc");
  std::string message;
  if (name.empty()) message += T("A role name is required.") + "<br />" + kCrLf;
  std::unique_ptr<TRepDataset> layout = Request().DB->NewDataset("roles");
  message += LengthMessage(*layout, "name", "Name", name);
  message += LengthMessage(*layout, "description", "Description", description);

  // Only boxes that name a right or rule of the catalogue count.
  std::vector<TKeyedId> chosen;
  // The posted boxes are found by asking for the key of each catalogue row, so a posted key that
  // matches no row is ignored. A ticked box arrives as the value "t".
  auto rights = Request().DB->OpenSQL("select * from rights order by module, name", {}, kMaxRows);
  for (int i = 0; i < rights->GetCount(); ++i) {
    const std::string key = Text(rights->GetItem(i), "name");
    if (Param(key) == "t") chosen.push_back({key, Text(rights->GetItem(i), "id")});
  }
  auto rules = Request().DB->OpenSQL("select * from pacsaccessrules order by name", {}, kMaxRows);
  for (int i = 0; i < rules->GetCount(); ++i) {
    const std::string key = std::string(kRulePrefix) + Text(rules->GetItem(i), "name");
    if (Param(key) == "t") chosen.push_back({key, Text(rules->GetItem(i), "id")});
  }
  // The keys are gathered before the error check because the form needs them to keep the ticks
  // when it is shown again.
  std::vector<std::string> chosenKeys;
  for (const TKeyedId& item : chosen) chosenKeys.push_back(item.Key);
  if (!message.empty()) {
    ShowRoleForm(message, name, description, chosenKeys);
    return;
  }

  // Works for rights and rules alike: the key selects the link table and its column, and the ID
  // fills it. A failure adds a line to the message and lets the remaining links go on.
  auto insertLink = [&](const std::string& roleId, const TKeyedId& item) {
    const bool rule = IsRuleKey(item.Key);
    const char* table = rule ? "relrolespacsaccessrules" : "relrolesrights";
    std::unique_ptr<TRepDataset> link = Request().DB->NewDataset(table);
    SetText(*link, "roleid", roleId);
    SetText(*link, rule ? "pacsaccessruleid" : "rightid", item.Id);
    // not an order or patient table: one of the two role link tables
    if (!Request().DB->InsertDataset(table, *link)) message += T("Unable to add right.") + "<br />" + kCrLf;
  };

  if (id.empty()) {
    std::unique_ptr<TRepDataset> row = Request().DB->NewDataset("roles");
    SetText(*row, "name", name);
    SetText(*row, "description", description);
    const bool inserted = Request().DB->InsertDataset("roles", *row);
    GlobalSessionCache().ReloadAllSessions();
    // Without a stored role there is no ID for the links, so the method ends here with the form
    // still in its insert state.
    if (!inserted) {
      ShowRoleForm(T("Unable to insert data in database. Maybe dataset already exists."), name, description,
                   chosenKeys);
      return;
    }
    // The insert's own ID: names are not unique, and another role of the
    // same name must not receive these rights.
    const std::string roleId = row->GetItem(0).GetAsString();
    // ShowRoleForm takes the ID from the request. If a link fails below, the form needs the new ID
    // there so that the next submit updates this role and does not insert a second one.
    if (Request().Params) Request().Params->Add("id=" + roleId);
    for (const TKeyedId& item : chosen) insertLink(roleId, item);
  } else {
    // The stored row is read first and then changed in two columns, so the others go into the
    // update with the values they had. An unknown ID throws here, before any write.
    std::unique_ptr<TRepDataset> row = ReadRow("roles", id);
    SetText(*row, "name", name);
    SetText(*row, "description", description);
    const bool updated = Request().DB->UpdateDataset("roles", *row);
    if (!updated) {
      GlobalSessionCache().ReloadAllSessions();
      ShowRoleForm(T("Unable to insert data in database. Maybe dataset already exists."), name, description,
                   chosenKeys);
      return;
    }
    // Here Id is the ID of the link row, whereas in the chosen list it is that of the right or
    // rule. An entry from this list must not be passed to insertLink.
    std::vector<TKeyedId> current;
    auto rightLinks = Request().DB->OpenSQL(kRightLinksSql, {id}, kMaxRows);
    for (int i = 0; i < rightLinks->GetCount(); ++i)
      current.push_back({Text(rightLinks->GetItem(i), "name"), Text(rightLinks->GetItem(i), "id")});
    auto ruleLinks = Request().DB->OpenSQL(kRuleLinksSql, {id}, kMaxRows);
    for (int i = 0; i < ruleLinks->GetCount(); ++i)
      current.push_back({std::string(kRulePrefix) + Text(ruleLinks->GetItem(i), "name"),
                         Text(ruleLinks->GetItem(i), "id")});
    // Compares both lists so that unchanged links keep their rows. With links A and B and boxes B
    // and C ticked, B is taken out of the current list, C is inserted, and A remains for the
    // delete loop below.
    for (const TKeyedId& item : chosen) {
      auto kept = std::find_if(current.begin(), current.end(),
                               [&](const TKeyedId& link) { return link.Key == item.Key; });
      if (kept != current.end()) {
        // One link is taken off for one ticked item. If the same right is linked twice, the second
        // link stays in the list and is deleted as surplus.
        current.erase(kept);
      } else {
        insertLink(id, item);
      }
    }
    // What is left was unticked, was a duplicate, or points to a right that no longer exists: its
    // empty name matches no catalogue right with a name.
    for (const TKeyedId& link : current) {
      const char* table = IsRuleKey(link.Key) ? "relrolespacsaccessrules" : "relrolesrights";
      // not an order or patient table: one of the two role link tables
      if (!Request().DB->DeleteDataset(table, link.Id))
        message += T("Unable to delete right.") + "<br />" + kCrLf;
    }
    // The refresh follows the link changes so that sessions pick up the final set. It also runs
    // when single links failed, since others may have been written.
    GlobalSessionCache().ReloadAllSessions();
  }
  if (message.empty()) {
    RedirectToList();
  } else {
    ShowRoleForm(message, name, description, chosenKeys);
  }
}

// ---------------------------------------------------------------------------
// TPacsAccessRulesAdminHtmlObject

TPacsAccessRulesAdminHtmlObject::TPacsAccessRulesAdminHtmlObject(TDynamicHtmlObject* parent)
    : TCatalogueAdminHtmlObject(parent) {
  Name = "pacsaccess";
}

const TPageCommands* TPacsAccessRulesAdminHtmlObject::CommandTable() const {
  using P = TPacsAccessRulesAdminHtmlObject;
  // Same pattern as the role page: the "del" row asks, the "realdel" and "insert" rows write.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowRuleList>, ""},
      {kAnyMethod, "edit", "", RunMember<&P::EditRule>, ""},
      {kAnyMethod, "del", "", RunMember<&P::AskDeleteRule>, ""},
      {kAnyMethod, "realdel", "", RunMember<&P::DeleteRule>, "", kChanges},
      {kAnyMethod, "add", "", RunMember<&P::AddRule>, ""},
      {kPost, "insert", "", RunMember<&P::SaveRule>, "", kChanges},
  };
  static constexpr TPageCommands kTable{"TPacsAccessRulesAdminHtmlObject", kRows, "admin_isadmin"};
  return &kTable;
}

void TPacsAccessRulesAdminHtmlObject::RenderBeforeChildren() {
  AddCatalogueMenu(T("PACS access"), T("List Rules"), T("Add Rule"));
}

void TPacsAccessRulesAdminHtmlObject::ShowRuleList() {
  AnswerCatalogueList("pacsaccessrules", T("PACS Access Rules"), {{T("Rule"), "rule"}});
}

// Like the role form, it shows the caller's values and takes the ID from the request, so SaveRule
// can return rejected input without losing what was typed.
void TPacsAccessRulesAdminHtmlObject::ShowRuleForm(const std::string& message, const std::string& name,
                                                   const std::string& description, const std::string& rule) {
  const std::string id = Param("id");
  TAdminForm form;
  form.SetAction("insert");
  form.SetSubmitCaption(T(id.empty() ? "Insert" : "Update"));
  form.SetTitle(T(id.empty() ? "Add rule" : "Edit rule."));
  form.AddHidden("id", id);
  form.AddHidden("token", ConfirmToken());
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Name"), "name", "", name));
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Description"), "desc", "", description));
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Rule"), "rule", "", rule));
  std::string html = ErrorBox(message);
  form.GetHtml(html);
  AnswerContent(html);
}

void TPacsAccessRulesAdminHtmlObject::AddRule() { ShowRuleForm("", "", "", ""); }

void TPacsAccessRulesAdminHtmlObject::EditRule() {
  std::unique_ptr<TRepDataset> row = ReadRow("pacsaccessrules", Param("id"));
  ShowRuleForm("", Text(*row, "name"), Text(*row, "description"), Text(*row, "rule"));
}

// Looks at the role links, not at users: a rule counts as used as soon as one role refers to it,
// even if nobody holds that role.
void TPacsAccessRulesAdminHtmlObject::AskDeleteRule() {
  const std::string id = Param("id");
  if (Request().DB->SelectByField("relrolespacsaccessrules", "pacsaccessruleid", id, kMaxRows)->GetCount() >
      0) {
    AnswerContent(
        GetAlertBoxHtml(T("Unable to delete PACS access rule. The rule is used by one or more roles."),
                        Request().BaseURL + "admin/pacsaccess", T("PACS Access Rules"), T("OK"), 1));
    return;
  }
  std::unique_ptr<TRepDataset> row = ReadRow("pacsaccessrules", id);
  AnswerContent(GetConfirmBoxHtml(
      FormatText(T("Should PACS access rule: <b>%s</b> be deleted?"), {EscapeHtml(Text(*row, "name"))}),
      Request().BaseURL + "admin/pacsaccess/realdel?id=" + EncodeURLElement(Text(*row, "id")) +
          "&amp;token=" + ConfirmToken(),
      Request().BaseURL + "admin/pacsaccess", T("PACS Access Rules"), Language));
}

void TPacsAccessRulesAdminHtmlObject::DeleteRule() {
  const std::string id = Param("id");
  if (id.empty()) {
    RedirectToList();
    return;
  }
  // A rule a role uses stays: deleting it would lift the restriction of
  // every party of that role.
  if (Request().DB->SelectByField("relrolespacsaccessrules", "pacsaccessruleid", id, 1)->GetCount() > 0) {
    AskDeleteRule();
    return;
  }
  (void)Request().DB->DeleteDataset("pacsaccessrules", id);
  // No session refresh is needed: rules reach a session through its role, and at this point no
  // role was found that links to this one.
  RedirectToList();
}

void TPacsAccessRulesAdminHtmlObject::SaveRule() {
  const std::string id = Param("id");
  const std::string name = Param("name");
  const std::string description = Param("desc");
  const std::string rule = Param("rule");
  std::string message;
  // The length counts bytes, so an empty name and a single ASCII letter are refused and "ab"
  // passes. The checks add up, so the user sees the problems together.
  if (name.size() < 2) message += T("Filter name is too short!") + "<br />" + kCrLf;
  if (rule.empty()) message += T("No Rule defined!") + "<br />" + kCrLf;
  std::unique_ptr<TRepDataset> layout = Request().DB->NewDataset("pacsaccessrules");
  message += LengthMessage(*layout, "name", "Name", name);
  message += LengthMessage(*layout, "rule", "Rule", rule);
  message += LengthMessage(*layout, "description", "Description", description);
  if (!message.empty()) {
    ShowRuleForm(message, name, description, rule);
    return;
  }
  // A new row starts empty and an existing one starts from its stored values. The same three
  // assignments then serve both cases.
  std::unique_ptr<TRepDataset> row =
      id.empty() ? Request().DB->NewDataset("pacsaccessrules") : ReadRow("pacsaccessrules", id);
  SetText(*row, "name", name);
  SetText(*row, "rule", rule);
  SetText(*row, "description", description);
  // The same test on the ID picks insert or update here and the matching error text below; the two
  // must stay in step.
  if (id.empty() ? !Request().DB->InsertDataset("pacsaccessrules", *row)
                 : !Request().DB->UpdateDataset("pacsaccessrules", *row)) {
    ShowRuleForm(T(id.empty() ? "Unable to insert data in database. Maybe rule already exists."
                              : "Unable to update data in database. Maybe rule already exists."),
                 name, description, rule);
    return;
  }
  // Sessions load the rule texts of their role when they are filled.
  GlobalSessionCache().ReloadAllSessions();
  RedirectToList();
}

// ---------------------------------------------------------------------------
// TGroupsAdminHtmlObject

TGroupsAdminHtmlObject::TGroupsAdminHtmlObject(TDynamicHtmlObject* parent)
    : TCatalogueAdminHtmlObject(parent) {
  Name = "groups";
}

const TPageCommands* TGroupsAdminHtmlObject::CommandTable() const {
  using P = TGroupsAdminHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowGroupList>, ""},
      {kAnyMethod, "edit", "", RunMember<&P::EditGroup>, ""},
      {kAnyMethod, "del", "", RunMember<&P::AskDeleteGroup>, ""},
      {kAnyMethod, "realdel", "", RunMember<&P::DeleteGroup>, "", kChanges},
      {kAnyMethod, "add", "", RunMember<&P::AddGroup>, ""},
      {kPost, "insert", "", RunMember<&P::SaveGroup>, "", kChanges},
  };
  static constexpr TPageCommands kTable{"TGroupsAdminHtmlObject", kRows, "admin_isadmin"};
  return &kTable;
}

void TGroupsAdminHtmlObject::RenderBeforeChildren() {
  AddCatalogueMenu(T("Groups"), T("List Groups"), T("Add Group"));
}

void TGroupsAdminHtmlObject::ShowGroupList() { AnswerCatalogueList("usergroups", T("User Groups")); }

// Draws the form for new, stored and rejected groups. Members are passed as user IDs, which are
// compared with the IDs of the listed users to set the ticks.
void TGroupsAdminHtmlObject::ShowGroupForm(const std::string& errorText, const std::string& name,
                                           const std::string& description,
                                           const std::vector<std::string>& memberIds) {
  const std::string id = Param("id");
  // The boxes offer only users of this type, although the column is captioned as users in general.
  auto modalities = Request().DB->SelectByField("users", "usertype", "DICOMModality", kMaxRows);
  TAdminForm form;
  form.SetAction("insert");
  form.SetSubmitCaption(T(id.empty() ? "Insert" : "Update"));
  form.SetTitle(T(id.empty() ? "Add User Group." : "Edit User Group."));
  form.AddHidden("id", id);
  form.AddHidden("token", ConfirmToken());
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Name"), "name", "", name));
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Description"), "desc", "", description));
  auto boxes = std::make_unique<TCheckboxHtmlFormField>(T("Users"), "readers", "");
  for (int i = 0; i < modalities->GetCount(); ++i) {
    const TBaseDataset& party = modalities->GetItem(i);
    std::string caption = Text(party, "realname");
    // Users without a real name are listed by their AE title, so that the box still has a caption.
    if (caption.empty()) caption = Text(party, "aetitle");
    const std::string partyId = Text(party, "id");
    // The box is keyed by the user's row ID. Together with the field name it comes back as
    // "readers.17" for user 17, which is the name SaveGroup looks for.
    boxes->AddItem(EscapeHtml(caption), partyId, Contains(memberIds, partyId));
  }
  form.AddField(std::move(boxes));
  std::string html = ErrorBox(errorText);
  form.GetHtml(html);
  AnswerContent(html);
}

void TGroupsAdminHtmlObject::AddGroup() { ShowGroupForm("", "", "", {}); }

void TGroupsAdminHtmlObject::EditGroup() {
  std::unique_ptr<TRepDataset> row = ReadRow("usergroups", Param("id"));
  std::vector<std::string> members;
  // The ID of the row just read is used for the lookup, so an unknown group has already thrown
  // before the links are queried.
  auto links = Request().DB->SelectByField("relusersgroups", "groupid", Text(*row, "id"), kMaxRows);
  for (int i = 0; i < links->GetCount(); ++i) members.push_back(Text(links->GetItem(i), "userid"));
  ShowGroupForm("", Text(*row, "name"), Text(*row, "description"), members);
}

// Unlike roles and rules, a group may be deleted while it has members, so there is no usage check;
// DeleteGroup removes the memberships along with it.
void TGroupsAdminHtmlObject::AskDeleteGroup() {
  std::unique_ptr<TRepDataset> row = ReadRow("usergroups", Param("id"));
  AnswerContent(GetConfirmBoxHtml(
      FormatText(T("Should group: <b>%s</b> be deleted?"), {EscapeHtml(Text(*row, "name"))}),
      Request().BaseURL + "admin/groups/realdel?id=" + EncodeURLElement(Text(*row, "id")) +
          "&amp;token=" + ConfirmToken(),
      Request().BaseURL + "admin/groups", T("Groups"), Language));
}

void TGroupsAdminHtmlObject::DeleteGroup() {
  const std::string id = Param("id");
  // An empty ID skips the work and goes straight to the list. Otherwise memberships are removed
  // before the group, so that none is left pointing to a missing group.
  if (!id.empty()) {
    auto links = Request().DB->SelectByField("relusersgroups", "groupid", id, kMaxRows);
    for (int i = 0; i < links->GetCount(); ++i)
      (void)Request().DB->DeleteDataset("relusersgroups", Text(links->GetItem(i), "id"));
    (void)Request().DB->DeleteDataset("usergroups", id);
    GlobalSessionCache().ReloadAllSessions();
  }
  RedirectToList();
}

// Checks the input, stores the group row, then writes the memberships. Where SaveRole compares old
// and new links, this method drops the old ones and inserts the ticked ones again, so membership
// rows get new IDs with each update.
void TGroupsAdminHtmlObject::SaveGroup() {
  const std::string id = Param("id");
  const std::string name = Param("name");
  const std::string description = Param("desc");
  auto parties = Request().DB->OpenSQL("select * from users order by usertype", {}, kMaxRows);
  std::string errors;
  if (name.empty()) errors += T("A role name is required.") + "<br />" + kCrLf;
  std::unique_ptr<TRepDataset> layout = Request().DB->NewDataset("usergroups");
  errors += LengthMessage(*layout, "name", "Name", name);
  errors += LengthMessage(*layout, "description", "Description", description);
  // The members are worked out before the error check so that a rejected form keeps its ticks.
  std::vector<std::string> members;
  for (int i = 0; i < parties->GetCount(); ++i) {
    const std::string partyId = Text(parties->GetItem(i), "id");
    if (Param("readers." + partyId) == "t") members.push_back(partyId);
  }
  if (!errors.empty()) {
    ShowGroupForm(errors, name, description, members);
    return;
  }

  // From here on the group ID is the posted one or, for a new group, the one replaced after the
  // insert; the membership loop needs no further distinction.
  std::string groupId = id;
  if (id.empty()) {
    std::unique_ptr<TRepDataset> row = Request().DB->NewDataset("usergroups");
    SetText(*row, "name", name);
    SetText(*row, "description", description);
    if (!Request().DB->InsertDataset("usergroups", *row)) {
      // No group, so no memberships without a group ID.
      GlobalSessionCache().ReloadAllSessions();
      ShowGroupForm(T("Unable to insert data in database. Maybe dataset already exists."), name, description,
                    members);
      return;
    }
    // The insert's own ID: another group of the same name keeps its members.
    groupId = row->GetItem(0).GetAsString();
    // Lets ShowGroupForm find the new ID if a membership fails below, so that the form comes back
    // for an update of this group.
    if (Request().Params) Request().Params->Add("id=" + groupId);
  } else {
    // The group is read before its memberships are deleted. With an unknown ID this throws while
    // the links are still untouched.
    std::unique_ptr<TRepDataset> row = ReadRow("usergroups", id);
    auto links = Request().DB->SelectByField("relusersgroups", "groupid", id, kMaxRows);
    for (int i = 0; i < links->GetCount(); ++i)
      (void)Request().DB->DeleteDataset("relusersgroups", Text(links->GetItem(i), "id"));
    SetText(*row, "name", name);
    SetText(*row, "description", description);
    // A failed update does not end the method, unlike a failed insert: the group exists and its
    // old links are already gone, so the ticked members must still be written back.
    if (!Request().DB->UpdateDataset("usergroups", *row))
      errors += T("Unable to update data in database. Maybe dataset already exists.") + "<br />" + kCrLf;
  }
  for (const std::string& member : members) {
    std::unique_ptr<TRepDataset> link = Request().DB->NewDataset("relusersgroups");
    SetText(*link, "groupid", groupId);
    SetText(*link, "userid", member);
    if (!Request().DB->InsertDataset("relusersgroups", *link))
      errors += T("Unable to add right.") + "<br />" + kCrLf;
  }
  if (errors.empty()) {
    RedirectToList();
  } else {
    ShowGroupForm(errors, name, description, members);
  }
  // The refresh comes last and runs for both outcomes, because memberships may have changed even
  // when the form is shown with errors.
  GlobalSessionCache().ReloadAllSessions();
}

// ---------------------------------------------------------------------------
// Registration

void RegisterRoleAdminPages() {
  // Each page is registered under its class name with a function that builds it for a given
  // parent. The same string stands in the page's command table and in the JoinFamily call below,
  // so a rename has to cover all three places.
  PageClassRegistry().Register("TRoleAdminHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TRoleAdminHtmlObject>(parent);
  });
  PageClassRegistry().Register("TPacsAccessRulesAdminHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TPacsAccessRulesAdminHtmlObject>(parent);
  });
  PageClassRegistry().Register("TGroupsAdminHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TGroupsAdminHtmlObject>(parent);
  });
  PageClassRegistry().JoinFamily(kAdminPages, "TGroupsAdminHtmlObject", 30);
  PageClassRegistry().JoinFamily(kAdminPages, "TRoleAdminHtmlObject", 40);
  PageClassRegistry().JoinFamily(kAdminPages, "TPacsAccessRulesAdminHtmlObject", 50);
}

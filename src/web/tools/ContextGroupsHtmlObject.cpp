/*
 * Maintains DICOM context groups, the coded items in them and the tags mapped to them, in three
 * database tables joined by the group ID. Each kind follows the same path: a list, a form, a save
 * that returns to the list or shows the form again with its errors, and a question before
 * deletion. Two uploads add items and tag maps in bulk from text files with one record per line.
 * The form builders read the group from groupId_ and groupName_, so handlers set these first.
 * Stored changes are followed by clearing the coded value cache.
 */
#include "web/tools/ContextGroupsHtmlObject.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "db/DBInterface.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "host/HugeStream.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/DicomContentMappingResource.h"

using webtools::detail::Format;

namespace {

// Passed as the row limit of the list queries and also of the two counting queries in
// AskDeleteGroup, so a count shown there goes no higher than this.
constexpr int kMaxRows = 10000;
// Ends with "/" so that a command name can be appended directly; used alone, it leads to the group
// list.
constexpr const char* kPage = "admin/tools/contextgroups/";

// The item fields in form and file order.
constexpr const char* kItemFields[] = {"codingschemedesignator",
                                       "codingschemeversion",
                                       "codevalue",
                                       "codemeaning",
                                       "equivalentvalue",
                                       "tradename"};

// A column that is absent and one that is null both read as an empty text, so callers cannot tell
// them apart.
std::string Text(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

// Empty texts stay unset (null), as the existence checks compare them.
void Set(TRepDataset& row, std::string_view name, const std::string& value) {
  // A column the table does not have raises an exception, so a misspelled name cannot silently
  // lose a value.
  TRepDataItem* item = row.FindItem(name);
  if (item == nullptr)
    throw EHtmlObjectException("Table " + row.TableName() + " has no column " + std::string(name));
  if (value.empty()) {
    item->Clear();
  } else {
    item->SetAsString(value);
  }
}

// Accepts a decimal number only if it fills the whole text and fits 32 bits. "12" and "+12" give
// 12; "", " 12", "12a" and "2147483648" are refused. For "12a" the value has already been set to
// 12 when the function returns false, so callers must go by the result alone.
bool ToInt32(std::string_view text, std::int32_t& value) {
  // from_chars does not accept a plus sign, so one is removed beforehand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// An empty text is not a number, hence the last test. The cast is needed because isxdigit is
// undefined for negative char values, which bytes above 127 can be.
bool IsHexDigits(std::string_view text) {
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return !text.empty();
}

// Group and element written together, without comma or brackets: "00080060" passes, while
// "0008,0060" has nine characters and fails.
bool IsTagText(std::string_view text) { return text.size() == 8 && IsHexDigits(text); }

// The text goes into the page as HTML, so callers escape it first. An empty text gives no box at
// all, which lets the form builders call this unconditionally.
std::string Alert(const std::string& kind, const std::string& text) {
  return text.empty() ? std::string() : "<div class=\"alert alert-" + kind + "\">" + text + "</div>\r\n";
}

// Coded values looked up earlier would otherwise still reflect the old rows. Any new code that
// writes groups, items or maps has to call this after storing.
void ClearCodedValueCache() { DicomContentMappingResource().Clear(); }

// Raised inside an upload to stop at a line without a message, as a line
// with too few values or a group ID that is no number does.
struct TStopUpload {};

// Guards the access to a line's values: a line that is too short ends the upload through
// TStopUpload instead of reading past the vector.
const std::string& ValueAt(const std::vector<std::string>& values, std::size_t index) {
  if (index >= values.size()) throw TStopUpload{};
  return values[index];
}

}  // namespace

namespace webtools {

// Splits one line at semicolons and also at blanks, where every character up to the space counts
// as blank. Unquoted text therefore breaks at spaces: "a b;c" gives three values, while "\"a
// b\";c" gives two. Neighbouring semicolons keep an empty value between them, so "a;;b" gives "a",
// "" and "b". A line without content gives no values.
std::vector<std::string> SplitContextGroupValues(std::string_view line) {
  std::vector<std::string> values;
  std::size_t p = 0;
  const std::size_t n = line.size();
  auto blank = [&](std::size_t at) { return at < n && static_cast<unsigned char>(line[at]) <= ' '; };
  while (blank(p)) ++p;
  while (p < n) {
    std::string value;
    if (line[p] == '"') {
      ++p;
      while (p < n) {
        if (line[p] == '"') {
          // Inside quotes, a doubled quote stands for one quote character, so "\"5\"\" disc\""
          // yields 5" disc. A single quote ends the value; if none follows, the value runs to the
          // end of the line.
          if (p + 1 < n && line[p + 1] == '"') {
            value += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        value += line[p++];
      }
    } else {
      // The scan stops at once when it stands on a semicolon, and the empty text it then stores is
      // how a field left blank keeps its position.
      const std::size_t start = p;
      while (p<n&& static_cast<unsigned char>(line[p])> ' ' && line[p] != ';') ++p;
      value.assign(line.substr(start, p - start));
    }
    values.push_back(std::move(value));
    while (blank(p)) ++p;
    if (p < n && line[p] == ';') {
      // After a semicolon at the very end the loop stops, so the empty last value has to be added
      // here: "a;" gives "a" and "".
      if (p + 1 == n) values.emplace_back();
      do {
        ++p;
      } while (blank(p));
    }
  }
  return values;
}

// Accepts CR, LF and CR LF as line ends, even mixed in one file. Empty lines are kept, so an index
// plus one is the line number in the user's file: "a\n\nb" gives "a", "" and "b". A line end at
// the end of the text adds no further line.
std::vector<std::string> SplitTextLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    // The LF of a CR LF pair is skipped; otherwise each such line end would produce an extra empty
    // line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace webtools

TContextGroupsHtmlObject::TContextGroupsHtmlObject(TDynamicHtmlObject* parent) : TToolPage(parent) {
  // The same word closes the path in kPage, so the two have to be changed together.
  Name = "contextgroups";
}

// Each changing command carries kChanges, and the form or question page leading to it supplies the
// ConfirmToken() value. The static table outlives the call, as the returned pointer requires.
const TPageCommands* TContextGroupsHtmlObject::CommandTable() const {
  using P = TContextGroupsHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowGroups>, ""},
      {kAnyMethod, "groupitem", "", RunMember<&P::ShowItems>, ""},
      {kAnyMethod, "groupmap", "", RunMember<&P::ShowMaps>, ""},
      {kAnyMethod, "addgroup", "", RunMember<&P::AddGroup>, ""},
      {kAnyMethod, "editgroup", "", RunMember<&P::EditGroup>, ""},
      {kPost, "insertgroup", "", RunMember<&P::SaveGroup>, "", kChanges},
      {kAnyMethod, "delgroup", "", RunMember<&P::AskDeleteGroup>, ""},
      {kAnyMethod, "realdelgroup", "", RunMember<&P::DeleteGroup>, "", kChanges},
      {kAnyMethod, "addgroupitem", "", RunMember<&P::AddItem>, ""},
      {kAnyMethod, "editgroupitem", "", RunMember<&P::EditItem>, ""},
      {kPost, "insert", "", RunMember<&P::SaveItem>, "", kChanges},
      {kAnyMethod, "del", "", RunMember<&P::AskDeleteItem>, ""},
      {kAnyMethod, "realdel", "", RunMember<&P::DeleteItem>, "", kChanges},
      {kAnyMethod, "addgroupmap", "", RunMember<&P::AddMap>, ""},
      {kAnyMethod, "editgroupmap", "", RunMember<&P::EditMap>, ""},
      {kPost, "insertgroupmap", "", RunMember<&P::SaveMap>, "", kChanges},
      {kAnyMethod, "delgroupmap", "", RunMember<&P::AskDeleteMap>, ""},
      {kAnyMethod, "realdelgroupmap", "", RunMember<&P::DeleteMap>, "", kChanges},
      {kAnyMethod, "upload", "", RunMember<&P::ShowGroupUpload>, ""},
      {kPost, "update", "", RunMember<&P::UploadGroupList>, "", kChanges},
      {kAnyMethod, "uploadtagmap", "", RunMember<&P::ShowTagMapUpload>, ""},
      {kPost, "updatetagmap", "", RunMember<&P::UploadTagMapList>, "", kChanges},
  };
  static constexpr TPageCommands kTable{"TContextGroupsHtmlObject", kRows, ""};
  return &kTable;
}

// The target is a command with its query, relative to this page; an empty one leads to the group
// list.
void TContextGroupsHtmlObject::Redirect(const std::string& target) {
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + kPage + target;
}

// Answers the request completely, so callers return right after it. It is reached when an id
// matches no row, for example because someone else deleted the row while the page was open.
void TContextGroupsHtmlObject::AnswerMissingRow() {
  AnswerContent(Alert("danger", EscapeHtml(T("The dataset was not found."))) +
                webtools::detail::NavLink(Request().BaseURL + kPage, T("Back")));
}

// ------------------------------------------------------------------ lists

void TContextGroupsHtmlObject::ShowGroups() {
  // The ID is selected although no column shows it, because the edit and delete commands find
  // their row by it. The other two commands linked from each row go by the group ID instead.
  auto rows = Request().DB->OpenSQL(
      "SELECT a.ID, a.GROUPID, a.GROUPNAME FROM CONTEXTGROUP a order by a.groupname", {}, kMaxRows);
  std::string html =
      "<p>" + webtools::detail::NavLink(Request().BaseURL + kPage + "addgroup", T("Add Context Group")) +
      webtools::detail::NavLink(Request().BaseURL + kPage + "upload", T("Upload Context Group List")) +
      webtools::detail::NavLink(Request().BaseURL + kPage + "uploadtagmap", T("Upload Tag Map List")) +
      "</p>\r\n";
  TAdminTable table(*rows);
  table.SetLanguage(Session ? Session->Language : Language);
  table.SetBaseUrl(Request().BaseURL);
  table.SetTitle(T("DICOM Context Groups"));
  table.SetEditUrl("admin/tools/contextgroups/editgroup");
  table.SetDeleteUrl("admin/tools/contextgroups/delgroup");
  table.AddColumn("Context group name", "groupname", false, false, "");
  table.AddColumn("Context group ID", "groupid", false, false, "");
  table.RowLinks.push_back(
      "<a href=\"/admin/tools/contextgroups/groupitem?groupid=<!--groupid-->\" title=\"\">" +
      T("Group Items") + "</a>");
  table.RowLinks.push_back(
      "<a href=\"/admin/tools/contextgroups/groupmap?groupid=<!--groupid-->\" title=\"\">" + T("Group Map") +
      "</a>");
  table.GetHtml(html);
  AnswerContent(html);
}

std::string TContextGroupsHtmlObject::ListGroupName(const std::vector<std::string>& firstRowName,
                                                    const std::string& groupId) const {
  // The joined group name is present in each list row, so the first one is enough. Only a group
  // without any rows needs its own query, and an unknown group ends up with an empty name. The
  // vector serves as an optional value with no element or one.
  if (!firstRowName.empty()) return firstRowName.front();
  auto group = Request().DB->SelectFirst("contextgroup", {"groupid"}, {groupId});
  return group ? Text(*group, "groupname") : std::string();
}

void TContextGroupsHtmlObject::ShowGroupRows(const TGroupRowList& list) {
  // Common body of ShowItems and ShowMaps, which differ only in the query, the commands and the
  // columns they pass. A group ID that is missing or not a number, such as "abc", runs no query
  // and answers with an empty page.
  groupId_ = Param("groupid");
  std::string html;
  std::int32_t number = 0;
  if (!groupId_.empty() && ToInt32(groupId_, number)) {
    auto rows = Request().DB->OpenSQL(list.Sql, {groupId_}, kMaxRows);
    std::vector<std::string> first;
    if (rows->GetCount() > 0) first.push_back(Text(rows->GetItem(0), "groupname"));
    groupName_ = ListGroupName(first, groupId_);
    // The group ID and name travel in the link, because AddItem and AddMap take both from the
    // request and do not query the group.
    html += "<p>" +
            webtools::detail::NavLink(Request().BaseURL + kPage + list.AddCommand +
                                          "?groupid=" + EncodeURLElement(groupId_) +
                                          "&amp;groupname=" + EncodeURLElement(groupName_),
                                      T(list.AddCaption)) +
            "</p>\r\n";
    TAdminTable table(*rows);
    table.SetLanguage(Session ? Session->Language : Language);
    table.SetBaseUrl(Request().BaseURL);
    table.SetTitle(Format(T("Context Group \"%s\""), {EscapeHtml(groupName_)}));
    table.SetEditUrl(std::string("admin/tools/contextgroups/") + list.EditCommand);
    // The delete links carry the group ID as well, so that the question page and the redirect
    // after deletion can return to this group's list.
    table.SetDeleteUrl(std::string("admin/tools/contextgroups/") + list.DeleteCommand +
                       "?groupid=" + EncodeURLElement(groupId_));
    for (const auto& [caption, field, translate] : list.Columns)
      table.AddColumn(caption, field, false, translate, "");
    table.GetHtml(html);
  }
  AnswerContent(html);
}

// The left join keeps items listed even if their group row does not exist; only the group name is
// then empty. The marker ":0" takes the group ID that ShowGroupRows passes as the first parameter.
void TContextGroupsHtmlObject::ShowItems() {
  ShowGroupRows(
      {"SELECT a.ID, b.groupname, a.GROUPID, a.CODINGSCHEMEDESIGNATOR, a.CODINGSCHEMEVERSION, "
       "a.CODEVALUE,        "
       "a.CODEMEANING, a.EQUIVALENTVALUE, a.TRADENAME FROM CONTEXTGROUPITEM a left JOIN CONTEXTGroup b "
       "on (a.GroupID = b.GroupID) where a.GROUPID = :0",
       "addgroupitem",
       "Add Item",
       "editgroupitem",
       "del",
       {{"Coding Scheme Designator", "codingschemedesignator", false},
        {"Coding Scheme Version", "codingschemeversion", false},
        {"Code Value", "codevalue", false},
        {"Code Meaning", "codemeaning", false},
        {"Equivalent Value", "equivalentvalue", false},
        {"Trade Name", "tradename", false}}});
}

// The tag name is stored as the data dictionary gives it and translated only when shown, hence the
// flag on that column. AskDeleteMap does the same for its question.
void TContextGroupsHtmlObject::ShowMaps() {
  ShowGroupRows(
      {"SELECT a.ID, b.groupname, a.GROUPID, a.TAG, a.TAGNAME FROM CONTEXTGROUPMAP a left JOIN "
       "CONTEXTGROUP b on (a.GroupID = b.GroupID) where a.GROUPID = :0",
       "addgroupmap",
       "Add Mapping",
       "editgroupmap",
       "delgroupmap",
       {{"Tag", "tag", false}, {"Tag Name", "tagname", true}}});
}

// ------------------------------------------------------------------ groups

std::string TContextGroupsHtmlObject::GetGroupForm(const std::string& error) {
  // An id in the request means that a row is being edited, and without one a new row is added;
  // SaveGroup makes the same distinction from the hidden field. The error arrives as HTML, already
  // escaped.
  const std::string id = Param("id");
  std::string html = Alert("danger", error);
  TAdminForm form;
  form.SetAction("insertgroup");
  if (!id.empty()) {
    form.SetSubmitCaption(T("Update"));
    form.SetTitle(Format(T("Edit Context Group \"%s\"."), {EscapeHtml(groupName_)}));
  } else {
    form.SetSubmitCaption(T("Insert"));
    form.SetTitle(T("Add Context Group."));
  }
  form.AddField(std::make_unique<TSingleHtmlFormField>("<strong>" + T("Group ID") + "</strong>", "groupid",
                                                       "", groupId_));
  form.AddField(std::make_unique<TSingleHtmlFormField>("<strong>" + T("Group name") + "</strong>",
                                                       "groupname", "", groupName_));
  form.AddHidden("id", id);
  form.AddHidden("groupid", groupId_);
  form.AddHidden("groupname", groupName_);
  form.AddHidden("token", ConfirmToken());
  form.GetHtml(html);
  return html;
}

void TContextGroupsHtmlObject::AddGroup() {
  groupId_.clear();
  groupName_.clear();
  AnswerContent(GetGroupForm(""));
}

void TContextGroupsHtmlObject::EditGroup() {
  auto row = Request().DB->GetDatasetByID("contextgroup", Param("id"));
  if (!row) return AnswerMissingRow();
  groupName_ = Text(*row, "groupname");
  groupId_ = Text(*row, "groupid");
  AnswerContent(GetGroupForm(""));
}

// Inserts without an id and updates with one. When validation or the database refuses the data,
// the form is shown again with the entered values, which is why they are kept in the members.
void TContextGroupsHtmlObject::SaveGroup() {
  const std::string id = Param("id");
  groupId_ = Param("groupid");
  groupName_ = Param("groupname");
  std::string error;
  std::int32_t number = 0;
  if (!ToInt32(groupId_, number)) error += Format(T("Unable to process field \"%s\"."), {T("Group ID")});
  if (groupName_.empty()) error += Format(T("Required field \"%s\" is missing."), {T("Group name")});
  std::unique_ptr<TRepDataset> row = id.empty() ? Request().DB->NewDataset("contextgroup")
                                                : Request().DB->GetDatasetByID("contextgroup", id);
  // An update of a row that has vanished is answered here, even if the entered values have errors
  // too, since correcting them would not help.
  if (!row) return AnswerMissingRow();
  if (error.empty()) {
    Set(*row, "groupname", groupName_);
    // The parsed number is stored, not the typed text, so "007" and "+7" both become "7". Items
    // and maps store their group ID in the same way, which keeps the joins matching.
    Set(*row, "groupid", std::to_string(number));
    const bool ok = id.empty() ? Request().DB->InsertDataset("contextgroup", *row)
                               : Request().DB->UpdateDataset("contextgroup", *row);
    if (ok) {
      ClearCodedValueCache();
      return Redirect("");
    }
    error = id.empty() ? T("Unable to insert data in database. Maybe dataset already exists.")
                       : T("Unable to update data in database.");
  }
  AnswerContent(GetGroupForm(EscapeHtml(error)));
}

// A group is offered for deletion only while nothing refers to it. Items and maps point to the
// group ID, but the request names the row ID, so both queries go through the group table. With
// three items and no maps, the user gets the alert with the two counts and no delete link.
void TContextGroupsHtmlObject::AskDeleteGroup() {
  const std::string id = Param("id");
  const std::string language = Session ? Session->Language : Language;
  const int items = Request()
                        .DB
                        ->OpenSQL(
                            "select * from contextgroupitem i left join contextgroup c on (c.groupid = "
                            "i.groupid) where c.id = :0",
                            {id}, kMaxRows)
                        ->GetCount();
  const int maps = Request()
                       .DB
                       ->OpenSQL(
                           "select * from contextgroupmap m left join contextgroup c on (c.groupid = "
                           "m.groupid) where c.id = :0",
                           {id}, kMaxRows)
                       ->GetCount();
  if (items > 0 || maps > 0) {
    const std::string text =
        T(Format("Unable to delete context group. The context group has %d context group items and %d "
                 "context group maps.",
                 {std::to_string(items), std::to_string(maps)}));
    return AnswerContent(
        GetAlertBoxHtml(EscapeHtml(text), Request().BaseURL + kPage, T("Context Groups"), T("OK"), 1));
  }
  auto row = Request().DB->GetDatasetByID("contextgroup", id);
  if (!row) return AnswerMissingRow();
  // The database texts are escaped here because the question below inserts this string into its
  // markup unchanged.
  const std::string what = T("Group Name") + ": " + EscapeHtml(Text(*row, "groupname")) + ", " +
                           T("Group ID") + ": " + EscapeHtml(Text(*row, "groupid")) + ".";
  AnswerContent(GetConfirmBoxHtml(Format(T("Should context group (<b>%s</b>) be deleted?"), {what}),
                                  Request().BaseURL + kPage + "realdelgroup?id=" + EncodeURLElement(id) +
                                      "&amp;groupid=" + EncodeURLElement(Param("groupid")) +
                                      "&amp;token=" + ConfirmToken(),
                                  Request().BaseURL + kPage, T("Context Group Item"), language));
}

void TContextGroupsHtmlObject::DeleteGroup() {
  const std::string id = Param("id");
  // The cache is dropped only if a row was really deleted, while the redirect follows in either
  // case. An empty id never reaches the database.
  if (!id.empty() && Request().DB->DeleteDataset("contextgroup", id)) ClearCodedValueCache();
  Redirect("");
}

// ------------------------------------------------------------------ items

std::string TContextGroupsHtmlObject::GetItemForm(const std::string& error,
                                                  const std::vector<std::string>& values) {
  // The values are expected in the order of kItemFields. A shorter list is allowed and leaves the
  // remaining fields blank, so AddItem can pass an empty one.
  const std::string id = Param("id");
  std::string html = Alert("danger", error);
  TAdminForm form;
  form.SetAction("insert");
  if (!id.empty()) {
    form.SetSubmitCaption(T("Update"));
    form.SetTitle(Format(T("Edit Item from Context Group \"%s\"."), {EscapeHtml(groupName_)}));
  } else {
    form.SetSubmitCaption(T("Insert"));
    form.SetTitle(Format(T("Add Item to Context Group \"%s\"."), {EscapeHtml(groupName_)}));
  }
  form.AddHidden("id", id);
  form.AddHidden("groupid", groupId_);
  form.AddHidden("groupname", groupName_);
  form.AddHidden("token", ConfirmToken());
  // Captions and bold flags run parallel to kItemFields, so a new field means extending all three
  // arrays and the loop bounds here, in SaveItem and in UploadGroupList.
  static constexpr const char* kCaptions[] = {"Coding Scheme Designator",
                                              "Coding Scheme Version",
                                              "Code Value",
                                              "Code Meaning",
                                              "Equivalent Value",
                                              "Trade Name"};
  // Bold marks the required fields, at positions 0, 2 and 3; SaveItem checks exactly these.
  static constexpr bool kBold[] = {true, false, true, true, false, false};
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string caption = kBold[i] ? "<strong>" + T(kCaptions[i]) + "</strong>" : T(kCaptions[i]);
    form.AddField(std::make_unique<TSingleHtmlFormField>(caption, kItemFields[i], "",
                                                         i < values.size() ? values[i] : std::string()));
  }
  form.GetHtml(html);
  return html;
}

void TContextGroupsHtmlObject::AddItem() {
  groupId_ = Param("groupid");
  groupName_ = Param("groupname");
  AnswerContent(GetItemForm("", {}));
}

// The form needs the group's name besides the item, so one joined query fetches both. The ID
// selects a single row, hence the limit of 1.
void TContextGroupsHtmlObject::EditItem() {
  auto rows = Request().DB->OpenSQL(
      "SELECT a.ID, b.groupname, a.GROUPID, a.CODINGSCHEMEDESIGNATOR, a.CODINGSCHEMEVERSION, a.CODEVALUE,    "
      "    "
      "a.CODEMEANING, a.EQUIVALENTVALUE, a.TRADENAME FROM CONTEXTGROUPITEM a left JOIN CONTEXTGroup b on "
      "(a.GroupID = b.GroupID) where a.ID = :0",
      {Param("id")}, 1);
  if (rows->GetCount() == 0) return AnswerMissingRow();
  const TBaseDataset& row = rows->GetItem(0);
  groupId_ = Text(row, "groupid");
  groupName_ = Text(row, "groupname");
  std::vector<std::string> values;
  for (const char* field : kItemFields) values.push_back(Text(row, field));
  AnswerContent(GetItemForm("", values));
}

// The entered values are collected first, in kItemFields order, so that each failure can show the
// form with them again. An optional field left blank is stored as null by Set.
void TContextGroupsHtmlObject::SaveItem() {
  const std::string id = Param("id");
  groupId_ = Param("groupid");
  groupName_ = Param("groupname");
  std::vector<std::string> values;
  for (const char* field : kItemFields) values.push_back(Param(field));
  std::string error;
  if (values[0].empty())
    error += Format(T("Required field \"%s\" is missing."), {"Coding Scheme Designator"});
  if (values[2].empty()) error += Format(T("Required field \"%s\" is missing."), {"Code Value"});
  if (values[3].empty()) error += Format(T("Required field \"%s\" is missing."), {"Code Meaning"});
  std::unique_ptr<TRepDataset> row = id.empty() ? Request().DB->NewDataset("contextgroupitem")
                                                : Request().DB->GetDatasetByID("contextgroupitem", id);
  if (!row) return AnswerMissingRow();
  std::int32_t number = 0;
  // The group ID comes from a hidden field and not from the user's typing, but it is still parsed,
  // because the column takes a number.
  if (error.empty() && !ToInt32(groupId_, number))
    error += Format(T("Unable to process field \"%s\"."), {T("Group ID")});
  if (error.empty()) {
    Set(*row, "groupid", std::to_string(number));
    for (std::size_t i = 0; i < 6; ++i) Set(*row, kItemFields[i], values[i]);
    const bool ok = id.empty() ? Request().DB->InsertDataset("contextgroupitem", *row)
                               : Request().DB->UpdateDataset("contextgroupitem", *row);
    if (ok) {
      ClearCodedValueCache();
      // Returns to the list of the same group, where the new or changed item can be seen at once.
      return Redirect("groupitem?groupid=" + EncodeURLElement(groupId_));
    }
    error = id.empty() ? T("Unable to insert data in database. Maybe dataset already exists.")
                       : T("Unable to update data in database.");
  }
  AnswerContent(GetItemForm(EscapeHtml(error), values));
}

// The group ID is taken from the link and passed on, so both answers to the question lead back to
// the same group's items.
void TContextGroupsHtmlObject::AskDeleteItem() {
  const std::string id = Param("id");
  const std::string groupId = Param("groupid");
  auto row = Request().DB->GetDatasetByID("contextgroupitem", id);
  if (!row) return AnswerMissingRow();
  const std::string what = T("Coding Scheme Designator") + ": " +
                           EscapeHtml(Text(*row, "codingschemedesignator")) + ", " + T("Code Value") + ": " +
                           EscapeHtml(Text(*row, "codevalue")) + ", " + T("Code Meaning") + ": " +
                           EscapeHtml(Text(*row, "codemeaning")) + ".";
  AnswerContent(
      GetConfirmBoxHtml(Format(T("Should context group item (<b>%s</b>) be deleted?"), {what}),
                        Request().BaseURL + kPage + "realdel?id=" + EncodeURLElement(id) +
                            "&amp;groupid=" + EncodeURLElement(groupId) + "&amp;token=" + ConfirmToken(),
                        Request().BaseURL + kPage + "groupitem?groupid=" + EncodeURLElement(groupId),
                        T("Context Group Item"), Session ? Session->Language : Language));
}

void TContextGroupsHtmlObject::DeleteItem() {
  const std::string id = Param("id");
  if (!id.empty() && Request().DB->DeleteDataset("contextgroupitem", id)) ClearCodedValueCache();
  Redirect("groupitem?groupid=" + EncodeURLElement(Param("groupid")));
}

// ------------------------------------------------------------------ maps

std::string TContextGroupsHtmlObject::GetMapForm(const std::string& error, const std::string& tag) {
  // Offers two ways to name a tag, a text field and a list; SaveMap gives the text field
  // precedence.
  const std::string id = Param("id");
  std::string html = Alert("danger", error);
  TAdminForm form;
  form.SetAction("insertgroupmap");
  if (!id.empty()) {
    form.SetSubmitCaption(T("Update"));
    form.SetTitle(Format(T("Edit Mapping for Context Group \"%s\"."), {EscapeHtml(groupName_)}));
  } else {
    form.SetSubmitCaption(T("Insert"));
    form.SetTitle(Format(T("Add Mapping to Context Group \"%s\"."), {EscapeHtml(groupName_)}));
  }
  form.AddHidden("id", id);
  form.AddHidden("groupid", groupId_);
  form.AddHidden("groupname", groupName_);
  form.AddHidden("token", ConfirmToken());
  form.AddField(std::make_unique<TSingleHtmlFormField>("<strong>" + T("Tag") + "</strong>", "tag_direct",
                                                       T("Enter DICOM tag manually"), ""));
  // Only "None" is offered: tags are typed into the field above.
  auto select =
      std::make_unique<TSelectHtmlFormField>("<strong>" + T("Tag") + "</strong>", "tag_select",
                                             T("or select DICOM tag from list."), "-1=" + T("None"));
  select->SelectValue(tag);
  select->AddAttribute("onChange=\"TagListChanged();\"");
  form.AddField(std::move(select));
  form.GetHtml(html);
  // Choosing a list entry copies its value into the text field, and "-1" clears the field again.
  // The functions $ and $F come from prototype.js, so that script has to be loaded before this one
  // is used.
  AddHeadHtml(
      "<script src=\"/file?name=web/prototype.js\"></script>\r\n"
      "<script>\r\nfunction TagListChanged() {\r\n"
      "  var value = $F('tag_select');\r\n"
      "  $('tag_direct').value = (value == '-1') ? '' : value;\r\n"
      "}\r\n</script>\r\n");
  return html;
}

void TContextGroupsHtmlObject::AddMap() {
  groupId_ = Param("groupid");
  groupName_ = Param("groupname");
  AnswerContent(GetMapForm("", ""));
}

void TContextGroupsHtmlObject::EditMap() {
  auto rows = Request().DB->OpenSQL(
      "SELECT a.ID, b.groupname, a.GROUPID, a.TAG FROM CONTEXTGROUPMAP a left JOIN CONTEXTGROUP b on "
      "(a.GroupID = "
      "b.GroupID) where a.ID = :0",
      {Param("id")}, 1);
  if (rows->GetCount() == 0) return AnswerMissingRow();
  const TBaseDataset& row = rows->GetItem(0);
  groupId_ = Text(row, "groupid");
  groupName_ = Text(row, "groupname");
  AnswerContent(GetMapForm("", Text(row, "tag")));
}

// Typed text wins over the list. With "00080060" typed, the list is ignored; with nothing typed, a
// list value other than "-1" is taken. "0008006" fails on its length, and "0008006G" has the right
// length but fails as a hexadecimal number.
void TContextGroupsHtmlObject::SaveMap() {
  const std::string id = Param("id");
  groupId_ = Param("groupid");
  groupName_ = Param("groupname");
  const std::string direct = Param("tag_direct");
  const std::string selected = Param("tag_select");
  std::string error;
  if (direct.empty() && selected == "-1") error += T("No tag selected.");
  if (!direct.empty() && direct.size() != 8) error += T("Tag must be 8 chars long.");
  const std::string tagText = !direct.empty() ? direct : (selected != "-1" ? selected : std::string());
  if (!tagText.empty() && !IsHexDigits(tagText))
    error += Format(T("Unable to convert tag \"%s\". Tag must be written as hexadecimal number"), {tagText});
  // Catches a request in which both fields are empty. The test on the error keeps the message from
  // appearing twice when the list stood at "-1", which was reported above.
  if (tagText.empty() && error.empty()) error += T("No tag selected.");
  std::unique_ptr<TRepDataset> row = id.empty() ? Request().DB->NewDataset("contextgroupmap")
                                                : Request().DB->GetDatasetByID("contextgroupmap", id);
  if (!row) return AnswerMissingRow();
  std::int32_t number = 0;
  if (error.empty() && !ToInt32(groupId_, number))
    error += Format(T("Unable to process field \"%s\"."), {T("Group ID")});
  if (error.empty()) {
    const std::uint32_t tag = TagTextToTag(tagText);
    Set(*row, "groupid", std::to_string(number));
    // Converting to a number and back gives each tag one spelling, so "7fe00010" is stored as
    // "7FE00010". The cache looks up that form, and the duplicate check of the tag map upload
    // compares with it.
    Set(*row, "tag", TagToTagText(tag));
    Set(*row, "tagname", DataDictionary().GetName(tag));
    const bool ok = id.empty() ? Request().DB->InsertDataset("contextgroupmap", *row)
                               : Request().DB->UpdateDataset("contextgroupmap", *row);
    if (ok) {
      ClearCodedValueCache();
      return Redirect("groupmap?groupid=" + EncodeURLElement(groupId_));
    }
    error = id.empty() ? T("Unable to insert data in database. Maybe dataset already exists.")
                       : T("Unable to update data in database.");
  }
  AnswerContent(GetMapForm(EscapeHtml(error), ""));
}

// Shows the stored tag with its translated name. Nothing is deleted before the confirmed link
// calls DeleteMap.
void TContextGroupsHtmlObject::AskDeleteMap() {
  const std::string id = Param("id");
  const std::string groupId = Param("groupid");
  auto row = Request().DB->GetDatasetByID("contextgroupmap", id);
  if (!row) return AnswerMissingRow();
  const std::string what = T("Tag") + ": " + EscapeHtml(Text(*row, "tag")) + ", " + T("Tag Name") + ": " +
                           EscapeHtml(T(Text(*row, "tagname"))) + ".";
  AnswerContent(GetConfirmBoxHtml(Format(T("Should context group map (<b>%s</b>) be deleted?"), {what}),
                                  Request().BaseURL + kPage + "realdelgroupmap?id=" + EncodeURLElement(id) +
                                      "&amp;groupid=" + EncodeURLElement(groupId) +
                                      "&amp;token=" + ConfirmToken(),
                                  Request().BaseURL + kPage + "groupmap?groupid=" + EncodeURLElement(groupId),
                                  T("Context Group Map"), Session ? Session->Language : Language));
}

void TContextGroupsHtmlObject::DeleteMap() {
  const std::string id = Param("id");
  if (!id.empty() && Request().DB->DeleteDataset("contextgroupmap", id)) ClearCodedValueCache();
  // The row may be gone by now, so the group to return to comes from the link and not from the
  // database.
  Redirect("groupmap?groupid=" + EncodeURLElement(Param("groupid")));
}

// ------------------------------------------------------------------ uploads

std::string TContextGroupsHtmlObject::GetUploadForm(bool tagMap, const std::string& error,
                                                    const std::string& info) const {
  // One form serves both uploads; the flag picks the title and the command that receives the file.
  // Error and info are placed as HTML, so callers pass them escaped. The field name "file" is the
  // one ReadUpload asks for.
  std::string html = Alert("danger", error) + Alert("info", info);
  TAdminForm form;
  form.SetMethod("post");
  form.SetEnctype("multipart/form-data");
  form.SetSubmitCaption(T("Upload"));
  form.SetTitle(tagMap ? T("Upload Tag Map List") : T("Upload Context Group List"));
  form.SetAction(tagMap ? "updatetagmap" : "update");
  form.AddHidden("token", ConfirmToken());
  form.AddField(std::make_unique<TFileUploadHtmlFormField>(T("Filename"), "file", ""));
  form.GetHtml(html);
  return html;
}

void TContextGroupsHtmlObject::ShowGroupUpload() { AnswerContent(GetUploadForm(false, "", "")); }

void TContextGroupsHtmlObject::ShowTagMapUpload() { AnswerContent(GetUploadForm(true, "", "")); }

// On failure it returns false with a plain text message, which callers escape. An empty file
// counts as success with an empty text; the callers then find no lines and report that there is no
// data.
bool TContextGroupsHtmlObject::ReadUpload(std::string& text, std::string& error) const {
  TDataFormParamItem* file = Request().Params ? Request().Params->Item("file") : nullptr;
  if (file == nullptr || !file->Data) {
    error = T("No data found.");
    return false;
  }
  const std::int64_t size = file->Data->GetSize();
  // The size is checked before the buffer is allocated, so an oversized file costs no memory here.
  if (size > kMaxUploadSize) {
    error = Format(T("The file is too large (at most %d bytes)."), {std::to_string(kMaxUploadSize)});
    return false;
  }
  text.resize(static_cast<std::size_t>(size));
  file->Data->SetPosition(0);
  std::size_t got = 0;
  // One Read may deliver less than requested, so reading continues until the buffer is full or
  // nothing more comes.
  while (got < text.size()) {
    const std::size_t n = file->Data->Read(text.data() + got, text.size() - got);
    if (n == 0) break;
    got += n;
  }
  // Cuts off the part that was never filled. If 100 bytes were announced and 80 arrived, the text
  // has 80 and no trailing zero bytes.
  text.resize(got);
  return true;
}

namespace {

// The wrong-number message of a first line, or empty when it has `wanted`
// values.
std::string CheckFirstLine(const std::function<std::string(const std::string&)>& t, const std::string& line,
                           std::size_t wanted) {
  // Only the first line is counted, which catches a file of the wrong kind or with another
  // separator before anything is stored. Later lines are checked value by value as they are used.
  // The result is HTML with the file's own text escaped, so callers must not escape it again.
  const std::vector<std::string> values = webtools::SplitContextGroupValues(line);
  if (values.size() == wanted) return {};
  return Format(
      t("Wrong number of fields (%d instead of %d). First line of received data: %s; First field: %s; "
        "Last field: %s."),
      {std::to_string(values.size()), std::to_string(wanted), EscapeHtml(line),
       EscapeHtml(values.empty() ? std::string() : values.front()),
       EscapeHtml(values.empty() ? std::string() : values.back())});
}

}  // namespace

// Each line holds the group name, the group ID and the six item fields:
// "Side;42;99LOCAL;;L;Left;;" gives eight values, with version, equivalent value and trade name
// empty. The group is created when its ID first occurs and reused afterwards, so the name in later
// lines has no effect. Rows are stored one by one, and a problem further down does not take the
// earlier ones back.
void TContextGroupsHtmlObject::UploadGroupList() {
  std::string text;
  std::string error;
  std::string info;
  if (!ReadUpload(text, error)) return AnswerContent(GetUploadForm(false, EscapeHtml(error), ""));
  const std::vector<std::string> lines = webtools::SplitTextLines(text);
  // T is a member and CheckFirstLine is a free function, so the translation is handed over as a
  // callable.
  auto t = [this](const std::string& s) { return T(s); };
  if (lines.empty()) {
    error = T("No data found.");
  } else if (error = CheckFirstLine(t, lines.front(), 8); error.empty()) {
    // Both datasets are created once and reused for all lines, which is why ClearValues must run
    // before each row is filled.
    auto group = Request().DB->NewDataset("contextgroup");
    auto item = Request().DB->NewDataset("contextgroupitem");
    int added = 0;
    try {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string lineNo = std::to_string(i + 1);
        const std::vector<std::string> v = webtools::SplitContextGroupValues(lines[i]);
        // Reading value 4 through ValueAt also proves that values 0 to 3 exist, so the plain
        // indexing of these below stays inside the vector. An empty line has no values and ends
        // the upload here.
        if (ValueAt(v, 1).empty() || ValueAt(v, 4).empty()) {
          error = Format(T("Missing required fields in line %d."), {lineNo});
          break;
        }
        std::int32_t number = 0;
        if (!ToInt32(v[1], number)) throw TStopUpload{};
        const std::string groupId = std::to_string(number);
        if (!Request().DB->RecordExists("contextgroup", {"groupid"}, {groupId})) {
          group->ClearValues();
          Set(*group, "groupname", v[0]);
          Set(*group, "groupid", groupId);
          if (!Request().DB->InsertDataset("contextgroup", *group))
            error += Format(T("Failed to add dataset from line %d."), {lineNo});
        }
        // Group, scheme designator, scheme version and code value together identify an item. A
        // match is reported and skipped, and it is not counted as added. A line repeated within
        // the file is found too, because its first occurrence is already stored.
        if (Request().DB->RecordExists(
                "contextgroupitem", {"groupid", "codingschemedesignator", "codingschemeversion", "codevalue"},
                {groupId, ValueAt(v, 2), ValueAt(v, 3), v[4]})) {
          error += Format(T("Dataset already exists: (GroupID: %s, CSD: %s, CSV: %s, CV: %s, CM: %s)"),
                          {EscapeHtml(v[1]), EscapeHtml(v[2]), EscapeHtml(v[3]), EscapeHtml(v[4]),
                           EscapeHtml(ValueAt(v, 5))}) +
                   "<br />";
          continue;
        }
        item->ClearValues();
        Set(*item, "groupid", groupId);
        // Item fields start at position 2, after the group name and ID, so field 0 takes value 2
        // and field 5 takes value 7.
        for (std::size_t f = 0; f < 6; ++f) Set(*item, kItemFields[f], ValueAt(v, 2 + f));
        if (Request().DB->InsertDataset("contextgroupitem", *item)) {
          ++added;
        } else {
          error += Format(T("Failed to add dataset from line %d."), {lineNo});
        }
      }
      // Reached after the last line and also after the break for missing fields, but not when an
      // exception ended the loop. The total counts all lines of the file, so five lines with two
      // duplicates give "Added 3 of 5".
      info = Format(T("Added %d of %d datasets to database."),
                    {std::to_string(added), std::to_string(lines.size())});
    } catch (const TStopUpload&) {
    } catch (const std::exception&) {
      // A database error ends the upload at this line, as a bad value does;
      // the rows inserted before stay.
    }
  }
  // Runs even after an upload that stopped early, because lines before the stop may have been
  // stored.
  ClearCodedValueCache();
  // The error was put together as HTML with its parts escaped on the way, while the info is still
  // plain text, so only the info is escaped here.
  AnswerContent(GetUploadForm(false, error, EscapeHtml(info)));
}

// Each line holds a group ID and a tag, as in "42;00080060". The group itself is neither checked
// nor created here, and the tag's name is not read from the file but taken from the data
// dictionary.
void TContextGroupsHtmlObject::UploadTagMapList() {
  std::string text;
  std::string error;
  std::string info;
  if (!ReadUpload(text, error)) return AnswerContent(GetUploadForm(true, EscapeHtml(error), ""));
  const std::vector<std::string> lines = webtools::SplitTextLines(text);
  auto t = [this](const std::string& s) { return T(s); };
  if (lines.empty()) {
    error = T("No data found.");
  } else if (error = CheckFirstLine(t, lines.front(), 2); error.empty()) {
    auto map = Request().DB->NewDataset("contextgroupmap");
    int added = 0;
    try {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string lineNo = std::to_string(i + 1);
        const std::vector<std::string> v = webtools::SplitContextGroupValues(lines[i]);
        if (ValueAt(v, 0).empty() || ValueAt(v, 1).empty()) {
          error = Format(T("Missing required fields in line %d."), {lineNo});
          break;
        }
        std::int32_t number = 0;
        // The cache looks maps up by the upper-case tag text, so a tag is
        // stored in that form and anything but 8 hexadecimal digits is
        // refused.
        if (!ToInt32(v[0], number) || !IsTagText(v[1])) {
          // Unlike the group list, a group ID that is no number does not end this upload: the line
          // is reported and the next one follows.
          error += Format(T("Failed to add dataset from line %d."), {lineNo});
          continue;
        }
        const std::uint32_t tag = TagTextToTag(v[1]);
        const std::string groupId = std::to_string(number);
        const std::string tagText = TagToTagText(tag);
        // A mapping that already exists is passed over without a message; it shows only as a
        // difference between the two counts in the info text.
        if (Request().DB->RecordExists("contextgroupmap", {"groupid", "tag"}, {groupId, tagText})) continue;
        map->ClearValues();
        Set(*map, "groupid", groupId);
        Set(*map, "tag", tagText);
        Set(*map, "tagname", DataDictionary().GetName(tag));
        if (Request().DB->InsertDataset("contextgroupmap", *map)) {
          ++added;
        } else {
          error += Format(T("Failed to add dataset from line %d."), {lineNo});
        }
      }
      info = Format(T("Added %d of %d datasets to database."),
                    {std::to_string(added), std::to_string(lines.size())});
    } catch (const TStopUpload&) {
    } catch (const std::exception&) {
    }
  }
  // As with the group list, the cache is cleared whatever the outcome, since some lines may
  // already be stored.
  ClearCodedValueCache();
  AnswerContent(GetUploadForm(true, error, EscapeHtml(info)));
}

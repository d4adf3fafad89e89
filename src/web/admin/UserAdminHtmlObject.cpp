/*
 * Serves the web pages on which an administrator lists, adds, edits, deletes, activates and pings
 * the parties kept in the users table, and the page on which a logged-in user opens their own
 * entry. Both page classes map command words to member methods through a static table, and the
 * methods build HTML for AnswerContent or set a redirect. Pages about one party load it with
 * ReadParty, which throws for an unknown id; the form is filled by ReadPartyValues from users,
 * usernotify and usersettings. Deleting takes two requests: a question page, then a confirmed link
 * carrying a ConfirmToken to the method that writes.
 */
#include "web/admin/UserAdminHtmlObject.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <string_view>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/network/DicomClient.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "services/EventHandler.h"
#include "session/DICOMReceiverInfo.h"
#include "session/SessionInfo.h"
#include "session/UserType.h"
#include "store/ArchivePath.h"
#include "web/admin/detail/FormatText.h"
#include "web/admin/detail/UserParties.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ValueConversion.h"
#include "web/jobs/WebSendJobs.h"

using webadmin::detail::FormatText;
using webadmin::detail::Integer;
using webadmin::detail::kAdminLogin;
using webadmin::detail::kHL7Index;
using webadmin::detail::kMaxRows;
using webadmin::detail::kModalityIndex;
using webadmin::detail::kPatientIndex;
using webadmin::detail::Text;
using webadmin::detail::TypeText;

namespace {

constexpr std::string_view kLogTag = "[UserAdminHtmlObject] ";

// The details page compares the web, node and HL7 kinds only; anything
// else (also an empty text) shows as a patient.
int DetailsTypeIndex(const std::string& text) {
  // Only the indexes below kPatientIndex are compared, so a new kind has to be numbered below it
  // to be recognised here.
  for (int i = 0; i < kPatientIndex; ++i) {
    if (text == TypeText(i)) return i;
  }
  return kPatientIndex;
}

// Strips spaces only, not tabs or other white space. For "  PACS " first is 2 and the last
// non-space is 5, so 5 - 2 + 1 = 4 characters are kept. An empty or all-space text returns early,
// because the length could not be computed from npos.
std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Exact, case-sensitive comparison by linear search.
bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Box frame of the details page.
std::string BoxHtml(const std::string& title, const std::string& links, const std::string& content) {
  // Title, links and content go in as they come, since links and content are markup. Callers have
  // to escape stored values before they get here.
  return std::string("<div class=\"containeritem\">\r\n<div class=\"header\">\r\n<h3>") + title +
         "</h3>\r\n" + links + "</div>\r\n<div class=\"containeritemcontent\">\r\n" + content +
         "</div>\r\n</div>\r\n";
}

// The 35 patient attributes a worklist answer may carry empty.
const std::vector<std::string>& PatientSentEmptyPaths() {
  // Built on the first call and then shared, so the returned reference stays valid until the
  // program ends.
  static const std::vector<std::string> kPaths = {
      "(0010,1001)", "(0010,1005)", "(0010,1060)", "(0010,1090)", "(0010,1010)", "(0010,2180)",
      "(0040,3001)", "(0010,0030)", "(0010,0032)", "(0010,0040)", "(0010,1020)", "(0010,1030)",
      "(0010,1040)", "(0010,1080)", "(0010,1081)", "(0010,2150)", "(0010,2152)", "(0010,2154)",
      "(0010,2160)", "(0010,21F0)", "(0010,4000)", "(0010,2297)", "(0010,2298)", "(0010,2299)",
      "(0010,2201)", "(0010,2292)", "(0010,2000)", "(0010,2110)", "(0010,21A0)", "(0010,21B0)",
      "(0010,21C0)", "(0010,21D0)", "(0010,2203)", "(0038,0050)", "(0038,0500)"};
  return kPaths;
}

}  // namespace

// ---------------------------------------------------------------------------
// TPatientSentEmptyDefDataset

TPatientSentEmptyDefDataset::TPatientSentEmptyDefDataset() {
  // Kept in the listed order: the form shows the boxes in element order.
  SetSorted(false);
  // Has to follow SetSorted(false), so that sorting is already off while the elements are added.
  // In the list (0010,1001) comes before (0010,0030), which a sort by tag would turn round.
  BuildDatasetFromTagPaths(PatientSentEmptyPaths(), *this);
}

// ---------------------------------------------------------------------------
// TBaseUserAdminHtmlObject

TBaseUserAdminHtmlObject::TBaseUserAdminHtmlObject(TDynamicHtmlObject* parent) : TWebPage(parent) {}

// A missing parameter and an empty one both give an empty text. Code that has to tell them apart
// asks Params itself, as ShowUserList does for "message".
std::string TBaseUserAdminHtmlObject::Param(const std::string& name) const {
  return Request().Params ? Request().Params->Value(name) : std::string();
}

// Without a session the answer is false, so an anonymous request does not count as an
// administrator.
bool TBaseUserAdminHtmlObject::IsAdmin() const { return Session && Session->HasRight("admin_isadmin"); }

// Gives the pattern that the pages hand to FormatPersonName; without a session it is empty.
std::string TBaseUserAdminHtmlObject::PersonNamePattern() const {
  return Session ? Session->Settings.GetValue("global.personname") : std::string();
}

// Joins the base URL, the parent's name if there is a parent, and this page's name. With base "/",
// parent "admin" and name "users" the result is "/admin/users/". The base URL must end with a
// slash, as none is added after it, and only one parent level is included.
std::string TBaseUserAdminHtmlObject::ListURL() const {
  return Request().BaseURL + (Parent ? Parent->Name + "/" : std::string()) + Name + "/";
}

// Never returns null: an empty id, an unknown id and a row without an id all end in the exception.
// Callers rely on this and use the row without a check. An empty id is settled before the database
// is asked.
std::unique_ptr<TRepDataset> TBaseUserAdminHtmlObject::ReadParty(const std::string& id) const {
  std::unique_ptr<TRepDataset> row = id.empty() ? nullptr : Request().DB->GetDatasetByID("users", id);
  if (!row || Text(*row, "id").empty()) throw EHtmlObjectException("Unable to find the party.");
  return row;
}

// Collects one party from three tables: its users row, its usernotify rows and its usersettings
// rows of module "extuser". A setting without a stored row leaves its field as it was, so callers
// pass a newly made TUserFormValues; reusing one would carry values over from another party.
void TBaseUserAdminHtmlObject::ReadPartyValues(const TBaseDataset& row, TUserFormValues& values) const {
  values.ID = Text(row, "id");
  values.LoginName = Text(row, "loginname");
  values.RealName = Text(row, "realname");
  values.Address = Text(row, "address");
  values.TelephoneNumbers = Text(row, "telephonenumbers");
  values.Email = Text(row, "email");
  values.AETitle = Text(row, "aetitle");
  values.IPAddress = Text(row, "ipaddress");
  values.IPPort = Text(row, "ipport");
  // Flags are stored as text, and only "t" counts as true; an empty or missing value reads as
  // false.
  values.UseTLS = Text(row, "usetls") == "t";
  values.DicomAuthType = Integer(Text(row, "dicomauthtype"), datNone);
  values.Modality = Text(row, "modality");
  values.UserType = Text(row, "usertype");
  values.HL7SendApplication = Text(row, "hl7sendapplication");
  values.HL7SendFacility = Text(row, "hl7sendfacility");
  values.UseInRIS = Text(row, "useinris") == "t";
  values.RoleID = Text(row, "roleid");
  values.Status = Integer(Text(row, "status"), 0);

  // Set even if no row follows, so it says that the list was loaded and not that it has entries.
  // AddParty sets it too, with an empty list.
  values.HasTransactions = true;
  values.Transactions.clear();
  auto notify = Request().DB->SelectWhere("usernotify", {"userid"}, {values.ID}, kMaxRows);
  for (int i = 0; i < notify->GetCount(); ++i)
    values.Transactions.push_back(Text(notify->GetItem(i), "iheid"));

  // Cleared first because the loop below appends; without this a second fill would double the
  // entries.
  values.MwlSendEmpty.clear();
  auto settings =
      Request().DB->SelectWhere("usersettings", {"userid", "module"}, {values.ID, "extuser"}, kMaxRows);
  // The rows come in no stated order and are matched by name. Names not listed in the chain are
  // passed over, so a new form setting needs its own branch here.
  for (int i = 0; i < settings->GetCount(); ++i) {
    const TBaseDataset& setting = settings->GetItem(i);
    const std::string name = Text(setting, "name");
    const std::string value = Text(setting, "setting");
    // Meaningful for the yes/no settings only; the text settings in the chain take value as
    // stored.
    const bool on = value == "t";
    if (name == "forcecharacterset") {
      values.CharsetHandling = value;
    } else if (name == "prefsendtransfersyntax") {
      values.PrefSendTransferSyntax = value;
    } else if (name == "pacsstoreoverride") {
      values.OverrideRISPatient = on;
    } else if (name == "mwlreplacedate") {
      values.MwlReplaceDate = on;
    } else if (name == "mwladdstudyuid") {
      values.MwlAddStudyUID = on;
    } else if (name == "usecallingaetinmwl") {
      values.UseCallingAETInMWL = on;
    } else if (name == "issuerofpatid") {
      values.IssuerOfPatID = value;
    } else if (name == "sendstoragecommitonsame") {
      values.SendStorageCommitOnSame = on;
    } else if (name.rfind("mwlemptysent", 0) == 0 && on) {
      // One row stands for one attribute, and the part after the first dot names it:
      // "mwlemptysent.abc" adds "abc". A name without a dot adds an empty entry. Rows whose value
      // is not "t" do not reach this branch, so a switched-off attribute is simply absent from the
      // list.
      const std::size_t dot = name.find('.');
      values.MwlSendEmpty.push_back(dot == std::string::npos ? std::string() : name.substr(dot + 1));
    }
  }
}

// ---------------------------------------------------------------------------
// TUserAdminHtmlObject

TUserAdminHtmlObject::TUserAdminHtmlObject(TDynamicHtmlObject* parent)
    : TBaseUserAdminHtmlObject(parent), Clock(&platform::NowLocalDayCount) {
  // The name becomes the last part of ListURL. The links in this class spell out "admin/users"
  // themselves, so a change here has to be made there as well.
  Name = "users";
}

// Ties the command word of the URL to the method that answers it; the empty word is the list. The
// links built in this class to realdel, realdelusersettings and activate, which are marked
// kChanges, carry a ConfirmToken, so a new link to such a command should carry one too. The insert
// command is the one limited to POST.
const TPageCommands* TUserAdminHtmlObject::CommandTable() const {
  using P = TUserAdminHtmlObject;
  // Static, like the table below, because the caller receives a pointer that has to outlive this
  // call.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowUserList>, "GetFile"},
      {kAnyMethod, "edit", "", RunMember<&P::EditUser>, "GetFile"},
      {kAnyMethod, "details", "", RunMember<&P::ShowUserDetails>, "GetFile"},
      {kAnyMethod, "del", "", RunMember<&P::AskDeleteUser>, "GetFile"},
      {kAnyMethod, "realdel", "", RunMember<&P::DeleteUser>, "GetFile", kChanges},
      {kAnyMethod, "add", "", RunMember<&P::AddUser>, "GetFile"},
      {kAnyMethod, "delmod", "", RunMember<&P::AskDeleteModality>, "GetFile"},
      {kAnyMethod, "addmod", "", RunMember<&P::AddModality>, "GetFile"},
      {kAnyMethod, "delhl7", "", RunMember<&P::AskDeleteHL7Application>, "GetFile"},
      {kAnyMethod, "addhl7", "", RunMember<&P::AddHL7Application>, "GetFile"},
      {kPost, "insert", "", RunMember<&P::SaveUser>, "GetFile", kChanges},
      {kAnyMethod, "clearusersettings", "", RunMember<&P::AskClearUserSettings>, "GetFile"},
      {kAnyMethod, "realdelusersettings", "", RunMember<&P::DeleteUserSettings>, "GetFile", kChanges},
      {kAnyMethod, "addpat", "", RunMember<&P::AddPatient>, "GetFile"},
      {kAnyMethod, "managepat", "", RunMember<&P::ShowPatientList>, "GetFile"},
      {kAnyMethod, "activate", "", RunMember<&P::ActivateUser>, "GetFile", kChanges},
      {kAnyMethod, "ping", "", RunMember<&P::PingModality>, "GetFile"},
  };
  // The right named here belongs to the table as a whole, so the rows do not repeat it.
  static constexpr TPageCommands kTable{"TUserAdminHtmlObject", kRows, "admin_isadmin"};
  return &kTable;
}

// Builds the submenu. The last argument of each entry lists the captions above it, so "List
// Patient Access" hangs under "Manage Patient Access", which hangs under "Users". The captions
// must match the translated parent captions exactly, which is why users and manage are kept in
// variables.
void TUserAdminHtmlObject::RenderBeforeChildren() {
  const bool own = TargetObject == this;
  const std::string users = T("Users");
  const std::string manage = T("Manage Patient Access");
  // True for each command of this page that has no menu entry of its own. Besides managepat this
  // covers edit, details, del and ping, so those pages mark the patient entries whichever kind of
  // party they show.
  const bool other = own && Command != "" && Command != "add" && Command != "addmod" && Command != "addhl7";
  AddSubMenuItem(users, "", "", own, {});
  AddSubMenuItem(T("List Users"), "", Request().BaseURL + "admin/users/", own && Command.empty(), {users});
  AddSubMenuItem(T("Add User"), "", Request().BaseURL + "admin/users/add", own && Command == "add", {users});
  AddSubMenuItem(T("Add Modality"), "", Request().BaseURL + "admin/users/addmod", own && Command == "addmod",
                 {users});
  AddSubMenuItem(T("Add HL7 Application"), "", Request().BaseURL + "admin/users/addhl7",
                 own && Command == "addhl7", {users});
  AddSubMenuItem(manage, "", "", other, {users});
  AddSubMenuItem(T("List Patient Access"), "", Request().BaseURL + "admin/users/managepat", other,
                 {users, manage});
}

// Builds up to four tables into one text: pending requests, users, modalities and HL7
// applications. Patients that are not pending are left out here and have their own page in
// ShowPatientList.
void TUserAdminHtmlObject::ShowUserList() {
  const TFormatSettings format = Session ? Session->FormatSettings : TFormatSettings{};
  const std::string pattern = PersonNamePattern();
  // Status 2 marks a pending request. The three queries below ask for status < 2, so a pending
  // party appears in the first table only. This query does not look at the user type.
  auto pending = Request().DB->SelectWhere("users", {"status"}, {"2"}, kMaxRows);
  auto users = Request().DB->OpenSQL(
      "select * from users where   ((usertype = :1) or   (usertype = :2) or   (usertype = :3) or   (usertype "
      "= "
      ":4)) and   (status < 2)  order by loginname",
      {"CommonUser", "DicomPrinter", "DicomBurner", "Physician"}, kMaxRows);
  auto modalities = Request().DB->OpenSQL(
      "select * from users where   (usertype = :1) and   (status < 2)  order by aetitle", {"DICOMModality"},
      kMaxRows);
  auto hl7 = Request().DB->OpenSQL(
      "select * from users where   (usertype = :1) and   (status < 2)  order by hl7sendfacility",
      {"HL7Application"}, kMaxRows);
  // Common set-up for the tables. The title is translated in here, so callers pass the
  // untranslated text; passing T(...) would translate it twice.
  auto setUp = [&](TAdminTable& table, const std::string& title) {
    table.SetLanguage(Language);
    table.SetFormatSettings(format);
    table.SetBaseUrl(Request().BaseURL);
    table.SetTitle(T(title));
  };
  // The <!--id--> mark stays in the link text, to be replaced by the id of the row being drawn.
  // Three tables share this one link.
  const std::string details = "<a href=\"" + Request().BaseURL +
                              "admin/users/details?id=<!--id-->\" title=\"\">" + T("Details") + "</a>";
  // Two texts are enough, because the tables that use this column hold only rows with a status
  // below 2.
  auto statusColumn = [&](TAdminTable& table) {
    THtmlTableColumn* column = table.AddColumn(T("Status"), "status", false, true, "");
    column->AddValueText("0", "Disabled");
    column->AddValueText("1", "Active");
  };

  std::string html;
  // The confirmation a save redirects with.
  if (Request().Params && Request().Params->IndexOfName("message") >= 0)
    html += "<div class=\"alert alert-info\">" + EscapeHtml(Param("message")) + "</div>";
  // The box for requests is left out when nobody is waiting, while the three tables below are
  // drawn even if they are empty.
  if (pending->GetCount() > 0) {
    TAdminTable table(*pending);
    setUp(table, "Requests of New User");
    table.SetDeleteUrl("admin/users/delmod");
    // Activation changes the row straight from this link, with no question page between, so the
    // link itself carries the token. The ampersand is written as &amp; because it stands inside an
    // attribute.
    table.RowLinks.push_back("<a href=\"" + Request().BaseURL +
                             "admin/users/activate?id=<!--id-->&amp;token=" + ConfirmToken() +
                             "\" title=\"\">" + T("Activate") + "</a>");
    table.AddColumn(T("AE Title"), "aetitle", false, false, "");
    table.AddColumn(T("HL7 Application"), "hl7sendapplication", false, false, "");
    table.AddColumn(T("Login name"), "loginname", false, false, "");
    table.AddColumn(T("IP Address"), "ipaddress", false, false, "");
    table.GetHtml(html);
  }
  // The names are rewritten in the loaded rows before the table reads them. This changes the copy
  // in memory; nothing is written back to the database here.
  for (int i = 0; i < users->GetCount(); ++i) {
    if (TRepDataItem* name = users->GetItem(i).FindItem("realname"))
      name->SetAsString(FormatPersonName(name->GetAsString(), pattern));
  }
  // Role names read once for the whole list.
  auto roles = Request().DB->SelectTable("roles", kMaxRows);
  {
    TAdminTable table(*users);
    setUp(table, "Users");
    table.SetEditUrl("admin/users/edit");
    table.SetDeleteUrl("admin/users/del");
    table.RowLinks.push_back(details);
    table.AddColumn(T("Login name"), "loginname", false, false, "");
    table.AddColumn(T("Real name"), "realname", false, false, "");
    // The column holds a role id, and the value texts added below turn it into the role's name,
    // which saves a lookup per row.
    THtmlTableColumn* role = table.AddColumn(T("Role"), "roleid", false, true, "");
    for (int i = 0; i < roles->GetCount(); ++i)
      role->AddValueText(Text(roles->GetItem(i), "id"), Text(roles->GetItem(i), "name"));
    table.AddColumn(T("AE Title"), "aetitle", false, false, "");
    table.AddColumn(T("IP Address"), "ipaddress", false, false, "");
    statusColumn(table);
    table.GetHtml(html);
  }
  {
    TAdminTable table(*modalities);
    setUp(table, "DICOM Modalities");
    table.SetEditUrl("admin/users/edit");
    // Each kind has its own question page, since the wording names different fields, but all of
    // them lead on to the same realdel command.
    table.SetDeleteUrl("admin/users/delmod");
    table.RowLinks.push_back(details);
    table.AddColumn(T("AE Title"), "aetitle", false, false, "");
    table.AddColumn(T("Modality"), "modality", false, false, "");
    table.AddColumn(T("Station name"), "realname", false, false, "");
    table.AddColumn(T("IP Address"), "ipaddress", false, false, "");
    table.AddColumn(T("Port"), "ipport", false, false, "");
    statusColumn(table);
    table.GetHtml(html);
  }
  {
    TAdminTable table(*hl7);
    setUp(table, "HL7 Applications");
    table.SetEditUrl("admin/users/edit");
    table.SetDeleteUrl("admin/users/delhl7");
    table.RowLinks.push_back(details);
    table.AddColumn(T("Application"), "hl7sendapplication", false, false, "");
    table.AddColumn(T("Facility"), "hl7sendfacility", false, false, "");
    table.AddColumn(T("IP Address"), "ipaddress", false, false, "");
    statusColumn(table);
    table.GetHtml(html);
  }
  AnswerContent(html);
}

// Selects by user type alone, so unlike the tables of ShowUserList it also shows patients whose
// status is pending, and it has no status column.
void TUserAdminHtmlObject::ShowPatientList() {
  auto patients = Request().DB->SelectByField("users", "usertype", "Patient", kMaxRows, "loginname");
  const std::string pattern = PersonNamePattern();
  for (int i = 0; i < patients->GetCount(); ++i) {
    if (TRepDataItem* name = patients->GetItem(i).FindItem("realname"))
      name->SetAsString(FormatPersonName(name->GetAsString(), pattern));
  }
  TAdminTable table(*patients);
  table.SetLanguage(Language);
  if (Session) table.SetFormatSettings(Session->FormatSettings);
  table.SetBaseUrl(Request().BaseURL);
  table.SetTitle(T("Patients"));
  table.SetEditUrl("admin/users/edit");
  table.SetDeleteUrl("admin/users/del");
  table.RowLinks.push_back("<a href=\"" + Request().BaseURL +
                           "admin/users/details?id=<!--id-->\" title=\"\">" + T("Details") + "</a>");
  table.AddColumn(T("Login name"), "loginname", false, false, "");
  table.AddColumn(T("Real name"), "realname", false, false, "");
  table.AddColumn(T("Email"), "email", false, false, "");
  std::string html;
  table.GetHtml(html);
  AnswerContent(html);
}

// Opens the same form as the add commands. Here the ID is filled from the row, while AddParty
// leaves it untouched.
void TUserAdminHtmlObject::EditUser() {
  std::unique_ptr<TRepDataset> row = ReadParty(Param("id"));
  TUserFormValues values;
  ReadPartyValues(*row, values);
  ShowUserForm(values);
}

// Shows the form for a party that does not exist yet. Nothing is written here; the values are only
// presets, with status 1 (active) and no authentication chosen.
void TUserAdminHtmlObject::AddParty(const std::string& userType, const std::string& modality,
                                    const std::string& port, bool storageCommitOnSame) {
  TUserFormValues values;
  values.UserType = userType;
  values.Modality = modality;
  values.IPPort = port;
  values.DicomAuthType = datNone;
  values.Status = 1;
  values.HasTransactions = true;
  values.SendStorageCommitOnSame = storageCommitOnSame;
  ShowUserForm(values);
}

// The four add commands differ only in their presets. Users and patients start with modality
// "NONE", while a new modality leaves that field empty, starts on the usual DICOM port 104 and has
// storage commitment on the same connection switched on.
void TUserAdminHtmlObject::AddUser() { AddParty("CommonUser", "NONE", "", false); }
void TUserAdminHtmlObject::AddModality() { AddParty("DICOMModality", "", "104", true); }
void TUserAdminHtmlObject::AddHL7Application() { AddParty("HL7Application", "", "", false); }
void TUserAdminHtmlObject::AddPatient() { AddParty("Patient", "NONE", "", false); }

// The caption is passed untranslated with Language beside it, and the value is taken as markup.
// Callers escape stored texts themselves.
std::string TUserAdminHtmlObject::AddInfoRow(const std::string& caption, const std::string& value) const {
  return GetDescriptionRowHtml(caption, value, "", Language);
}

// Builds the box with the party's main data; the groups shown depend on the kind. For a patient
// none of the branches applies, so the box has its title and links but no rows.
std::string TUserAdminHtmlObject::GetUserInfoHtml(const TBaseDataset& row,
                                                  const std::vector<std::string>& notifications) {
  // The position is the stored number: 1 shows "Name" and 5 shows "None". The order must therefore
  // follow the values of dicomauthtype, and a new entry also needs the upper bound of 5 below
  // raised.
  static const char* const kAuthTexts[] = {"Dicom", "Name", "Name and Password", "Kerberos", "Saml", "None"};
  // Shorthand for a stored field made ready for markup.
  auto e = [&](std::string_view name) { return EscapeHtml(Text(row, name)); };
  const std::string id = Text(row, "id");
  // An unreadable type becomes -1, which fails the range test below, so the stored text itself is
  // shown, escaped.
  const int authType = Integer(Text(row, "dicomauthtype"), -1);
  const int status = Integer(Text(row, "status"), 0);
  const int index = DetailsTypeIndex(Text(row, "usertype"));
  const std::string authText =
      authType >= 0 && authType <= 5 ? T(kAuthTexts[authType]) : EscapeHtml(Text(row, "dicomauthtype"));
  // Anything other than 1 or 2 reads as disabled, including 0 and a status that is not a number.
  const std::string statusText = T(status == 1 ? "Active" : status == 2 ? "Pending" : "Disabled");

  // Goes through the registered handlers and keeps the transactions the party has subscribed to.
  // The result therefore follows the order of the handlers, and a stored id that no handler offers
  // is not shown.
  std::string notifyText;
  TEventHandlersManager& handlers = EventHandlersManager();
  for (int h = 0; h < handlers.GetHandlerCount(); ++h) {
    const std::vector<std::string> ids = handlers.GetHandlerTransactionIDs(h);
    const std::vector<std::string> names = handlers.GetHandlerTransactionNames(h);
    // Ids and names are parallel lists; stopping at the shorter one prevents reading past the end
    // if their lengths differ.
    for (std::size_t t = 0; t < ids.size() && t < names.size(); ++t) {
      if (!Contains(notifications, ids[t])) continue;
      if (!notifyText.empty()) notifyText += "; ";
      // The placeholder is part of the text handed to T, so a translation can move it. A name
      // "Report" with id "R-1" gives "Report (R-1)" where the text stays untranslated. Escaping
      // comes last and covers both parts.
      notifyText += EscapeHtml(FormatText(T(names[t] + " (%s)"), {ids[t]}));
    }
  }

  // Relative links: from admin/users/details they resolve to admin/users/edit and
  // admin/users/ping. The ping link is offered only if AE title, address and port are all filled,
  // as a connection needs the three of them.
  std::string links = "<a href=\"edit?id=" + id + "\">" + T("Edit") + "</a>\r\n";
  if (!Text(row, "aetitle").empty() && !Text(row, "ipaddress").empty() && !Text(row, "ipport").empty())
    links += "<a href=\"ping?id=" + id + "\">" + T("DICOM Ping") + "</a>\r\n";

  // Stays empty when the role id finds no row; the role group is then drawn with its heading
  // alone.
  std::string roleRow;
  if (auto role = Request().DB->GetDatasetByID("roles", Text(row, "roleid"));
      role && !Text(*role, "id").empty())
    roleRow = AddInfoRow("Role", EscapeHtml(Text(*role, "name")));

  auto group = [](const std::string& heading, const std::string& rows) {
    return heading + "<dl class=\"row\">\r\n" + rows + "</dl>\r\n";
  };
  auto h3 = [&](const std::string& title) { return "<h3>" + T(title) + "</h3>\r\n"; };
  auto infoH3 = [&](const std::string& title) {
    return "<div class=\"inforow\"><h3>" + T(title) + "</h3></div>\r\n";
  };

  std::string content;
  if (index == kModalityIndex) {
    const std::string modality(Modalities().GetValue(Text(row, "modality")));
    // For a modality the realname column holds the station name, so it is shown here as stored and
    // not put through FormatPersonName.
    content +=
        group(h3("DICOM Settings"),
              AddInfoRow("AE Title", e("aetitle")) + AddInfoRow("IP Address", e("ipaddress")) +
                  AddInfoRow("IP Port", e("ipport")) + AddInfoRow("DICOM Authentication type", authText) +
                  AddInfoRow("Modality", EscapeHtml(modality)) + AddInfoRow("Station name", e("realname")) +
                  AddInfoRow("Status", statusText));
    content += group(h3("Role"), roleRow);
    content += group(h3("Authentication settings"), AddInfoRow("Login name", e("loginname")));
  } else if (index == kHL7Index) {
    content +=
        group(h3("HL7 settings"), AddInfoRow("Sending application", e("hl7sendapplication")) +
                                      AddInfoRow("Sending facility", e("hl7sendfacility")) +
                                      AddInfoRow("IP Address", e("ipaddress")) +
                                      AddInfoRow("IP Port", e("ipport")) + AddInfoRow("Status", statusText));
    content += group(h3("Role"), roleRow);
    content += group(infoH3("Notification Settings"), AddInfoRow("Notifications", notifyText));
  } else if (index != kPatientIndex) {
    // Reached by a kind that is neither modality, HL7 application nor patient, that is by a web
    // user. Here realname is a person's name and is formatted as one.
    content += group(
        infoH3("Common User Setting"),
        AddInfoRow("Login name", e("loginname")) +
            AddInfoRow("Real name",
                       EscapeHtml(FormatPersonName(Text(row, "realname"), PersonNamePattern()))) +
            AddInfoRow("Address", e("address")) + AddInfoRow("Telephone number", e("telephonenumbers")) +
            AddInfoRow("Email", e("email")) + AddInfoRow("Status", statusText));
    content += group(infoH3("Role"), roleRow);
    content +=
        group(infoH3("DICOM Settings"),
              AddInfoRow("AE Title", e("aetitle")) + AddInfoRow("IP Address", e("ipaddress")) +
                  AddInfoRow("IP Port", e("ipport")) + AddInfoRow("DICOM Authentication type", authText) +
                  AddInfoRow("Use in RIS", T(Text(row, "useinris") == "t" ? "True" : "False")));
    content += group(infoH3("Notification Settings"), AddInfoRow("Notifications", notifyText));
  }
  return BoxHtml(T("User Info"), links, content);
}

// Shows the module beside each setting, as the list is not narrowed to the "extuser" module that
// ReadPartyValues reads. The Clear link leads to the question page first, so it needs no token.
std::string TUserAdminHtmlObject::GetUserSettingsHtml(const TBaseDataset& row) {
  const std::string id = Text(row, "id");
  auto settings = Request().DB->GetUserSettings(id);
  std::string content;
  for (int i = 0; i < settings->GetCount(); ++i) {
    const TBaseDataset& setting = settings->GetItem(i);
    content += "<div class=\"contentitem\">" + T("Module:") + " <strong>" +
               EscapeHtml(Text(setting, "module")) + "</strong> " + T("Name:") + " <strong>" +
               EscapeHtml(Text(setting, "name")) + "</strong> " + T("Value:") + " <strong>" +
               EscapeHtml(Text(setting, "setting")) + "</strong> </div>";
  }
  return BoxHtml(T("User Settings"), "<a href=\"clearusersettings?id=" + id + "\">" + T("Clear") + "</a>\r\n",
                 content);
}

// Shows one line per day for ten days, starting with today and counting back to nine days ago.
std::string TUserAdminHtmlObject::GetUserSessionInfoHtml(const TBaseDataset& row) {
  const std::string id = Text(row, "id");
  const TFormatSettings format = Session ? Session->FormatSettings : TFormatSettings{};
  // Day counts carry the time of day as their fraction. Cutting it off makes today - d a whole day
  // for both the lookup and the printed date.
  const double today = std::floor(Clock());
  std::string content;
  for (int d = 0; d < 10; ++d) {
    const double day = today - d;
    const double activity = GlobalSessionCache().GetUserActivityTime(id, day, *Request().DB);
    // The hour and minute of the activity taken as a time of day.
    const double minutesOfDay = std::floor((activity - std::floor(activity)) * 24.0 * 60.0 + 1e-6);
    const int hours = static_cast<int>(minutesOfDay / 60);
    const int minutes = static_cast<int>(minutesOfDay) % 60;
    content += "<div class=\"contentitem\">" + T("Date:") + " <strong>" +
               DateTimeToStrBySettings(day, format) + "</strong> " + T("User activity total:") + " <strong>" +
               FormatText(T("%d hour(s), %d minute(s)"), {std::to_string(hours), std::to_string(minutes)}) +
               "</strong> </div>";
  }
  return BoxHtml(T("User Session Info"), "", content);
}

// Shows the latest accesses of one party, at most 100, newest first; the Show All link opens the
// separate access log page for the same user.
std::string TUserAdminHtmlObject::GetUserAccessLogHtml(const TBaseDataset& row) {
  static const char* const kAccessTexts[] = {"None", "Create", "Delete", "Read", "Write"};
  const std::string id = Text(row, "id");
  const TFormatSettings format = Session ? Session->FormatSettings : TFormatSettings{};
  const std::string pattern = PersonNamePattern();
  std::string content;
  // The rows of accesses answered before this page was asked for.
  WaitForAccessRows();
  // Left joins keep an access that has no matching patient; with inner joins such rows would
  // vanish from the log. The callback turns each record into one line and appends it to content,
  // which it captures by reference.
  Request().DB->ForEachRow(
      "SELECT u.loginname, a.DCM20000E, p.DCM100010, a.ACCESSDATE, a.MODULE, a.SUBMODULE, a.ACCESSTYPE FROM "
      "ACCESSLIST a left join PATIENTS p on (p.id = a.SERVERPATID) left join USERS u on (u.id = a.USERID) "
      "where "
      "(a.USERID=:0) order by a.accessdate DESC rows 100 ",
      {id}, kMaxRows, [&](const TBaseDataset& record) {
        const TRepDataItem* date = record.FindItem("accessdate");
        // As with the authentication type, -1 marks an unreadable number and leads to the stored
        // text being shown.
        const int type = Integer(Text(record, "accesstype"), -1);
        std::string line =
            date && date->IsSet() ? DateTimeToStrBySettings(date->GetAsDateTime(), format) : "";
        line += " " + T("Module:") + " <strong>" + EscapeHtml(Text(record, "module")) + "</strong> " +
                T("Submodule:") + " <strong>" + EscapeHtml(Text(record, "submodule")) + "</strong> " +
                T("Type:") + " <strong>" +
                (type >= 0 && type <= 4 ? T(kAccessTexts[type]) : EscapeHtml(Text(record, "accesstype"))) +
                "</strong> ";
        // Empty when the access concerns no patient, and the name part is then left out of the
        // line.
        const std::string patient = Text(record, "dcm100010");
        if (!patient.empty())
          line += T("Patient's Name:") + " <strong>" + EscapeHtml(FormatPersonName(patient, pattern)) +
                  "</strong>";
        content += "<div class=\"contentitem\">" + line + "</div>\r\n";
      });
  return BoxHtml(
      T("User Access Log"),
      "<a href=\"" + Request().BaseURL + "admin/accesslog?userid=" + id + "\">" + T("Show All") + "</a>\r\n",
      content);
}

// Reads the party once and passes the same row to the four boxes, so they all describe the same
// state of it. An unknown id throws in ReadParty before any HTML is built.
void TUserAdminHtmlObject::ShowUserDetails() {
  std::unique_ptr<TRepDataset> row = ReadParty(Param("id"));
  const std::string id = Text(*row, "id");
  std::vector<std::string> notifications;
  auto notify = Request().DB->SelectWhere("usernotify", {"userid"}, {id}, kMaxRows);
  for (int i = 0; i < notify->GetCount(); ++i) notifications.push_back(Text(notify->GetItem(i), "iheid"));

  const int index = DetailsTypeIndex(Text(*row, "usertype"));
  const std::string realName = Text(*row, "realname");
  // A modality without a real name is headed by its AE title, and a user without one by the login
  // name. It stays empty for a patient, for whom no heading is written.
  std::string name;
  if (index == kModalityIndex) {
    name = realName.empty() ? Text(*row, "aetitle") : FormatPersonName(realName, PersonNamePattern());
  } else if (index == kHL7Index) {
    name = Text(*row, "hl7sendapplication");
  } else if (index != kPatientIndex) {
    name = realName.empty() ? Text(*row, "loginname") : FormatPersonName(realName, PersonNamePattern());
  }
  std::string html;
  if (index != kPatientIndex)
    html += "      <h2>" + FormatText(T("Details for %s"), {EscapeHtml(name)}) + "</h2>\r\n";
  // Two columns: data and settings on the left, sessions and access log on the right.
  html += "      <div class=\"row nubocontainer\">\r\n      <div class=\"col-md-6\">\r\n";
  html += GetUserInfoHtml(*row, notifications);
  html += GetUserSettingsHtml(*row);
  html += "      </div>\r\n      <div class=\"col-md-6\">\r\n";
  html += GetUserSessionInfoHtml(*row);
  html += GetUserAccessLogHtml(*row);
  html += "      </div>\r\n      </div>\r\n";
  AnswerContent(html);
}

// First of the two steps of a deletion; nothing is removed here. The main administrator gets a
// refusal instead of the question, and DeleteUser checks this again because its command can be
// reached without passing through this page.
void TUserAdminHtmlObject::AskDeleteUser() {
  std::unique_ptr<TRepDataset> row = ReadParty(Param("id"));
  const std::string login = Text(*row, "loginname");
  if (login == kAdminLogin) {
    AnswerContent(
        GetAlertBoxHtml(T("Unable to delete user <b>admin</b>. This user is the main administrator."),
                        Request().BaseURL + "admin/users", T("User"), T("OK"), 1));
    return;
  }
  // Deleting oneself is allowed, but the question then opens with a warning. Without a session
  // nobody counts as oneself.
  const bool self = Session && login == Session->LoginName;
  // Both wordings take the login and then the name, so one argument list serves either. The text
  // contains tags and is used as markup, which is why the two values are escaped.
  const std::string text = FormatText(
      T(self
            ? "<b>Warning!</b> The user you are trying to delete is you. Should user: <b>%s</b>, name: %s be "
              "deleted?"
            : "Should user: <b>%s</b>, name: %s be deleted?"),
      {EscapeHtml(login), EscapeHtml(FormatPersonName(Text(*row, "realname"), PersonNamePattern()))});
  // The first address is followed on yes and carries the token; the second leads back to the list
  // without a change.
  AnswerContent(GetConfirmBoxHtml(
      text, Request().BaseURL + "admin/users/realdel?id=" + Text(*row, "id") + "&amp;token=" + ConfirmToken(),
      Request().BaseURL + "admin/users", T("User"), Language));
}

// Differs from AskDeleteUser in its wording and makes no check for the main administrator. That
// rule is kept in DeleteUser, where this link ends too.
void TUserAdminHtmlObject::AskDeleteModality() {
  std::unique_ptr<TRepDataset> row = ReadParty(Param("id"));
  const std::string text =
      FormatText(T("Should the modality with the AE Title: <b>%s</b>, and the station name: %s be deleted?"),
                 {EscapeHtml(Text(*row, "aetitle")), EscapeHtml(Text(*row, "realname"))});
  AnswerContent(GetConfirmBoxHtml(
      text, Request().BaseURL + "admin/users/realdel?id=" + Text(*row, "id") + "&amp;token=" + ConfirmToken(),
      Request().BaseURL + "admin/users", T("User"), Language));
}

// The same step for an HL7 application, which is named by application and address because it may
// have no AE title.
void TUserAdminHtmlObject::AskDeleteHL7Application() {
  std::unique_ptr<TRepDataset> row = ReadParty(Param("id"));
  const std::string text =
      FormatText(T("Should the HL7 application <b>%s</b> with the IP address: <b>%s</b> be deleted?"),
                 {EscapeHtml(Text(*row, "hl7sendapplication")), EscapeHtml(Text(*row, "ipaddress"))});
  AnswerContent(GetConfirmBoxHtml(
      text, Request().BaseURL + "admin/users/realdel?id=" + Text(*row, "id") + "&amp;token=" + ConfirmToken(),
      Request().BaseURL + "admin/users", T("User"), Language));
}

void TUserAdminHtmlObject::DeleteUser() {
  // The redirect is set before any test, so the early returns below also send the browser back to
  // the list.
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "admin/users";
  const std::string id = Param("id");
  if (id.empty()) return;
  // The main administrator cannot be deleted, whichever link leads here.
  if (auto row = Request().DB->GetDatasetByID("users", id); row && Text(*row, "loginname") == kAdminLogin) {
    GlobalLog().Warning(std::string(kLogTag) + "Refused to delete the main administrator.");
    return;
  }
  // Rows that refer to the party by userid go first and the users row last. If the work stops
  // halfway, the party is still listed and can be deleted again; the other order would leave rows
  // pointing to nobody.
  auto notify = Request().DB->SelectWhere("usernotify", {"userid"}, {id}, kMaxRows);
  for (int i = 0; i < notify->GetCount(); ++i)
    (void)Request().DB->DeleteDataset("usernotify", Text(notify->GetItem(i), "id"));
  auto settings = Request().DB->SelectWhere("usersettings", {"userid"}, {id}, kMaxRows);
  for (int i = 0; i < settings->GetCount(); ++i)
    (void)Request().DB->DeleteDataset("usersettings", Text(settings->GetItem(i), "id"));
  (void)Request().DB->DeleteDataset("users", id);
}

// Sets the status to 1, which moves the party from the table of requests to the table of its kind.
// The former status is not looked at, so a disabled party becomes active as well. An empty id just
// returns to the list, while an unknown one throws in ReadParty.
void TUserAdminHtmlObject::ActivateUser() {
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "admin/users";
  const std::string id = Param("id");
  if (id.empty()) return;
  std::unique_ptr<TRepDataset> row = ReadParty(id);
  row->FindItem("status")->SetAsInteger(1);
  (void)Request().DB->UpdateDataset("users", *row);
}

// Asks before the settings are removed. Refusing leads back to the details page of the same party
// and not to the list.
void TUserAdminHtmlObject::AskClearUserSettings() {
  std::unique_ptr<TRepDataset> row = ReadParty(Param("id"));
  const std::string text =
      FormatText(T("Should the personal settings for the user <b>%s, %s</b> be deleted?"),
                 {EscapeHtml(Text(*row, "loginname")),
                  EscapeHtml(FormatPersonName(Text(*row, "realname"), PersonNamePattern()))});
  AnswerContent(GetConfirmBoxHtml(
      text,
      Request().BaseURL + "admin/users/realdelusersettings?id=" + Text(*row, "id") +
          "&amp;token=" + ConfirmToken(),
      Request().BaseURL + "admin/users/details?id=" + EncodeURLElement(Param("id")), T("User"), Language));
}

// Removes the settings of all modules, not only personal ones: the "extuser" rows that
// ReadPartyValues reads, such as "forcecharacterset", go with them. The users row and the
// notifications stay.
void TUserAdminHtmlObject::DeleteUserSettings() {
  const std::string id = Param("id");
  if (!id.empty()) {
    auto settings = Request().DB->SelectWhere("usersettings", {"userid"}, {id}, kMaxRows);
    for (int i = 0; i < settings->GetCount(); ++i)
      (void)Request().DB->DeleteDataset("usersettings", Text(settings->GetItem(i), "id"));
  }
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "admin/users/details?id=" + EncodeURLElement(id);
  // Comes after the deletes, so that a reload finds the settings already gone. With an empty id
  // there is no session to reload.
  if (!id.empty()) GlobalSessionCache().ReloadUserSession(id);
}

// The result is not a success flag: PingModality takes true to mean that the passcode is held back
// because the connection has no TLS. An unknown party throws in ReadParty.
bool TUserAdminHtmlObject::SetupPingClient(TDicomClient& client, const std::string& id) {
  std::unique_ptr<TRepDataset> row = ReadParty(id);
  TDICOMReceiverInfo node;
  node.ReadUserRow(*row);
  // CallingAETitle, if set, takes precedence over the configured AE title.
  const std::string calling = CallingAETitle.empty() ? Settings().GetDicomAETitle() : CallingAETitle;
  return AddressClientToNode(client, node, calling);
}

// Opens a connection to the party and sends a C-ECHO. A failure to connect or to echo becomes a
// message on the page, so title and message are filled on the way and rendered at the end.
void TUserAdminHtmlObject::PingModality() {
  const std::string id = Param("id");
  std::string title;
  std::string message;
  {
    // Lives in an inner block, so the client is destroyed before the answer is built.
    TDicomClient client;
    if (SetupPingClient(client, id)) {
      GlobalLog().Warning(std::string(kLogTag) + "The passcode of " + client.Host + ":" + client.Port +
                          " is not sent without TLS; the ping names the user only.");
    }
    // A refused connection, a failed TLS handshake or a time-out answers
    // false; an acceptance without any context raises to the dispatcher.
    if (client.Connect(crkCEcho, cfNone)) {
      if (client.Echo()) {
        title = T("Success!");
        // DICOM pads AE titles with spaces to a fixed width, so the name is trimmed before it is
        // shown between quotes.
        message = FormatText(T("Ping was replied by \"%s\"."), {EscapeHtml(Trim(client.GetCalledAETitle()))});
      } else {
        title = T("Error - CEcho failed!");
      }
      // Reached after a good and after a failed echo, so an association that was opened is
      // released in both cases.
      client.Release();
    } else {
      title = T("Error - CEcho failed!");
      // Status is read only after a failed Connect, to tell an unreachable host from a refusal by
      // the other side. Reasons without a case of their own get the general text.
      switch (client.Status()) {
        case csNotConnected:
          message = FormatText(T("Connection to %s:%s failed."),
                               {EscapeHtml(client.Host), EscapeHtml(client.Port)});
          break;
        case csConnectionFailedNoReason:
          message = T("Unable to connect.");
          break;
        case csConnectionFailedAppContextNotSup:
          message = T("Wrong DICOM Application Context Name.");
          break;
        case csConnectionFailedUnknownCallingAE:
          message = T("Wrong calling AE Title (Receiver's AE Title).");
          break;
        case csConnectionFailedUnknownCalledAE:
          message = T("Wrong called AE Title (Own AE Titile).");
          break;
        default:
          message = T("Connection failed.");
          break;
      }
    }
  }
  AnswerContent("      <h2>" + T("Server Settings") + "</h2>\r\n" +
                GetAlertBoxHtml(message, "", title, "", 1));
}

// ---------------------------------------------------------------------------
// TUserAccountHtmlObject

TUserAccountHtmlObject::TUserAccountHtmlObject(TDynamicHtmlObject* parent)
    : TBaseUserAdminHtmlObject(parent) {
  // Singular, unlike the "users" of the administrator's page, so the two pages have different
  // addresses.
  Name = "user";
}

// The empty command and "account" open the same form. The table names no right, in contrast to the
// administrator's; the right "web_changeuserdata" is given when the page joins its family at the
// end of the file.
const TPageCommands* TUserAccountHtmlObject::CommandTable() const {
  using P = TUserAccountHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowAccountForm>, ""},
      {kAnyMethod, "account", "", RunMember<&P::ShowAccountForm>, ""},
      {kPost, "insert", "", RunMember<&P::SaveUser>, "", kChanges},
  };
  static constexpr TPageCommands kTable{"TUserAccountHtmlObject", kRows, ""};
  return &kTable;
}

void TUserAccountHtmlObject::RenderBeforeChildren() {
  // Without a session or without the right the entry is not shown. The right has to be the same
  // one the page is registered with, or the menu would offer a page that cannot be opened, or hide
  // one that can.
  if (!Session || !Session->HasRight("web_changeuserdata")) return;
  AddSubMenuItem(T("Account"), "", ListURL(), TargetObject == this, {});
}

// The id comes from the session and not from the request, so a parameter in the URL cannot open
// another party's entry.
void TUserAccountHtmlObject::ShowAccountForm() {
  // A party deleted while its session lived ends here with the
  // dispatcher's error answer.
  std::unique_ptr<TRepDataset> row = ReadParty(Session ? Session->UserID : std::string());
  TUserFormValues values;
  ReadPartyValues(*row, values);
  // Session is used unchecked here because a missing one has already led to an empty id above, for
  // which ReadParty throws.
  values.ID = Session->UserID;
  // Has to come after ReadPartyValues, which would otherwise fill the field again from the row.
  values.Modality.clear();
  ShowUserForm(values);
}

// ---------------------------------------------------------------------------
// Registration

void RegisterUserAdminPages() {
  // The makers capture nothing and return a new page on each call, owned by the caller. The class
  // names are plain texts and must match those in the JoinFamily calls below.
  PageClassRegistry().Register("TUserAdminHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TUserAdminHtmlObject>(parent);
  });
  PageClassRegistry().Register("TUserAccountHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TUserAccountHtmlObject>(parent);
  });
  PageClassRegistry().JoinFamily(kAdminPages, "TUserAdminHtmlObject", 20);
  PageClassRegistry().JoinFamily(kAccountPages, "TUserAccountHtmlObject", 10, "web_changeuserdata");
}

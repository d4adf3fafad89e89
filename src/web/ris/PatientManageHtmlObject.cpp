/*
 * Serves the pages on which a user with the invitation right invites patients to upload data: a
 * list, a form to add or edit an invitation, and a page that prepares and sends the e-mail. An
 * invitation ties a PATIENTS row to a portal user in USERS and to a physician, so saving one
 * touches several tables. The command table picks the handler, and a posted form becomes one set
 * of values that is checked as a whole before it is inserted or applied to the stored rows. A new
 * invitation redirects to the e-mail page, which renews the portal login before it shows the
 * message. A sent e-mail moves the status to invited, and the list then shows the outcome carried
 * in its URL.
 */
#include "web/ris/PatientManageHtmlObject.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/PatientStore.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/PersonName.h"
#include "dicom/dictionary/Tags.h"
#include "host/Config.h"
#include "host/Log.h"
#include "host/SmtpClient.h"
#include "platform/IDGenerator.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "session/UserType.h"
#include "store/ArchivePath.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"
#include "web/framework/WebServer.h"
#include "web/jobs/SendEMailJob.h"
#include "web/ris/EMailTemplate.h"

using archive::detail::Column;
using archive::detail::RowText;

namespace {

constexpr std::string_view kLogTag = "[PatientManage] ";
// The same right guards the page's commands and its menu items. The access record in HandleRequest
// accepts it too, besides sessions of patient users.
constexpr std::string_view kRight = "web_patinvite";
// The list query sorts by last update, newest first, so beyond 200 invitations it is the longest
// untouched ones that are not listed.
constexpr int kMaxListRows = 200;
constexpr int kMaxPhysicians = 10000;
constexpr std::size_t kPasswordLength = 8;

// Indexed by the numeric value of TInvitationStatus, so the order must follow that enum. These
// texts are also what is stored in the status column: rewording one makes rows already written
// differ from new ones.
constexpr const char* kStatusTexts[] = {"Created", "Invited", "LockedIn", "UploadedData"};

// The five patient attributes of an invitation, in form order.
struct TPatientField {
  // Tag finds the attribute in the DICOM dataset, Column finds the same attribute in the PATIENTS
  // row. The column name is "dcm" plus the tag in hex without leading zeros: (0010,1040) becomes
  // dcm101040.
  std::uint32_t Tag;
  const char* Column;
  const char* Caption;
};
// SetPatientAttributes pairs entry i with the i-th text of its own array. An entry added, removed
// or moved here needs the same change there, or a value is parsed and stored under the wrong
// attribute.
constexpr TPatientField kPatientFields[] = {
    {tags::PatientName, "dcm100010", "Name"},
    {tags::PatientBirthDate, "dcm100030", "Birthdate"},
    {tags::PatientAddress, "dcm101040", "Address"},
    {tags::PatientTelephoneNumbers, "dcm102154", "Telephone number"},
    {tags::PatientSex, "dcm100040", "Sex"},
};

// Either character alone counts, so a lone carriage return is caught as well as a full line end.
bool HasCrOrLf(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// The status is used directly as an array index, so it must be one of the values that have a text
// in kStatusTexts.
std::string_view InvitationStatusText(TInvitationStatus status) { return kStatusTexts[status]; }

// Reads the stored row, changes its status and writes the row back. The result is false for an
// empty ID, an ID without a row and a failed write alike, so a caller cannot tell these apart.
bool SetInvitationStatus(TDBInterface& db, const std::string& invitationId, TInvitationStatus status) {
  if (invitationId.empty()) return false;
  std::unique_ptr<TRepDataset> row = db.GetDatasetByID("PATIENTINVITATION", invitationId);
  if (!row) return false;
  Column(*row, "status").SetAsString(InvitationStatusText(status));
  return db.UpdateDataset("PATIENTINVITATION", *row);
}

// Splits at the first colon and trims both halves. With default port "25", "mailhost : 587" gives
// host "mailhost" and port "587", while "mailhost" and "mailhost:" both give port "25".
TSmtpServerAddress SplitSmtpServer(std::string_view server, const std::string& defaultPort) {
  TSmtpServerAddress address;
  const std::size_t colon = server.find(':');
  // Without a colon the position is npos, and substr(0, npos) takes the whole text as the host.
  address.Host = std::string(platform::Trim(server.substr(0, colon)));
  // The npos case needs its own branch: npos + 1 wraps to 0, and the host name would be taken as
  // the port too.
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view() : platform::Trim(server.substr(colon + 1));
  address.Port = port.empty() ? defaultPort : std::string(port);
  return address;
}

// ---------------------------------------------------------------------------
// TPatientManageHTMLObject

TPatientManageHTMLObject::TPatientManageHTMLObject(TDynamicHtmlObject* parent) : TWebPage(parent) {
  // The same word is the path segment in the page's own links, form actions and redirects, so they
  // have to change together.
  Name = "patientmanage";
}

TPatientManageHTMLObject::~TPatientManageHTMLObject() = default;

// A request without parameters reads as empty, the same as a parameter that was left blank. The
// handlers therefore test for empty text only.
std::string TPatientManageHTMLObject::Param(const std::string& name) const {
  return Request().Params ? Request().Params->Value(name) : std::string();
}

const TPageCommands* TPatientManageHTMLObject::CommandTable() const {
  using P = TPatientManageHTMLObject;
  // Saving and sending accept POST only. The e-mail page accepts any method because it is opened
  // by a link in the list and by the redirect after an insert, yet it is marked kChanges since
  // showing it writes new credentials. "edit" and "details" open the same form.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", kRight, RunMember<&P::ShowInvitationList>, ""},
      {kAnyMethod, "patlist", kRight, RunMember<&P::ShowInvitationList>, ""},
      {kAnyMethod, "add", kRight, RunMember<&P::ShowAddInvitationForm>, ""},
      {kAnyMethod, "edit", kRight, RunMember<&P::ShowEditInvitationForm>, ""},
      {kAnyMethod, "details", kRight, RunMember<&P::ShowEditInvitationForm>, ""},
      {kPost, "insert", kRight, RunMember<&P::SaveInvitation>, "", kChanges},
      {kAnyMethod, "email", kRight, RunMember<&P::ShowEMailForm>, "", kChanges},
      {kPost, "sendemail", kRight, RunMember<&P::SendInvitationEMail>, "", kChanges},
  };
  // The exception text names the administration page, as the other pages
  // of this family do.
  static constexpr TPageCommands kTable{"TAdminHtmlObject", kRows, kRight};
  return &kTable;
}

// The access is recorded before the base class handles the request, so the entry exists whatever
// the command does afterwards. Requests without a session, or from a user who is neither a patient
// nor holds the right, leave no entry here.
int TPatientManageHTMLObject::HandleRequest(THttpThrd* thread) {
  if (Session && (Session->UserType == utPatient || Session->HasRight(kRight)))
    RecordAccess(kLogTag, "", "", "patientmanage", "main", atRead);
  return TWebPage::HandleRequest(thread);
}

void TPatientManageHTMLObject::RenderBeforeChildren() {
  // The session can be null, so it is tested before the right is asked for. Without the right no
  // menu entry appears at all.
  if (!Session || !Session->HasRight(kRight)) return;
  AddMainMenuItem("patient", T("Invite Patient"), Request().BaseURL + "patientmanage",
                  T("Invite Patient for Upload"), OnRequestPath);
  // The main entry is added on other pages too; the sub-entries only when this page is the one
  // requested.
  if (!OnRequestPath) return;
  AddSubMenuItem(T("Home"), "", Request().BaseURL + "patientmanage", Command.empty() || Command == "patlist",
                 {});
  // Editing has no entry of its own, so "edit" and "details" highlight the Add Patient entry.
  AddSubMenuItem(T("Add Patient"), "", Request().BaseURL + "patientmanage/add",
                 Command == "add" || Command == "edit" || Command == "details", {});
}

// Carries the outcome to the list in the URL, since the redirect starts a new request. Both texts
// are passed plain and only URL-encoded here; ShowInvitationList escapes them for HTML. An empty
// text shows no box.
void TPatientManageHTMLObject::RedirectToList(const std::string& message, const std::string& error) {
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "patientmanage?message=" + EncodeURLElement(message) +
                         "&error=" + EncodeURLElement(error);
}

// ---------------------------------------------------------------------------
// The list

void TPatientManageHTMLObject::ShowInvitationList() {
  // The joins are left joins, so an invitation stays listed even when its user, physician or
  // patient row no longer exists. USERS is joined twice, once for the portal user and once for the
  // physician.
  std::unique_ptr<TBaseDataList> rows = Request().DB->OpenSQL(
      "SELECT r.ID, r.SERVERPATID, r.LASTUPDATE, p.DCM100010, upat.EMAIL, uphys.REALNAME, r.STATUS, "
      "r.PASSWORDCHANGED FROM PATIENTINVITATION r left join USERS upat on (r.USERID = upat.id) left join "
      "USERS uphys on (r.PHYSICIANID = uphys.ID) left join PATIENTS p on (r.SERVERPATID = p.ID) order by "
      "r.LASTUPDATE desc",
      {}, kMaxListRows);
  // Names are rewritten to the display pattern inside the fetched rows, before the table is built
  // over them. Nothing is written back to the database.
  const std::string pattern = Session->Settings.GetValue("global.personname");
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    for (const char* column : {"dcm100010", "realname"}) {
      TRepDataItem* item = row.FindItem(column);
      if (item != nullptr && item->IsSet()) item->SetAsString(FormatPersonName(item->GetAsString(), pattern));
    }
  }
  TAdminTable table(*rows);
  table.SetTitle(EscapeHtml(T("Invitations")));
  table.SetFormatSettings(Session->FormatSettings);
  table.SetLanguage(Language);
  table.SetBaseUrl(Request().BaseURL);
  table.SetEditUrl("patientmanage/edit");
  table.RowLinks.push_back("<a href=\"" + Request().BaseURL + "patientmanage/details?id=<!--id-->\">" +
                           EscapeHtml(T("Details")) + "</a>");
  // This link leads to a command marked kChanges, so it carries the confirm token; the details
  // link only shows data and has none.
  table.RowLinks.push_back("<a href=\"" + Request().BaseURL + "patientmanage/email?id=<!--id-->&amp;token=" +
                           ConfirmToken() + "\">" + EscapeHtml(T("Re-Send Email")) + "</a>");
  table.AddColumn("Date", "LASTUPDATE", false, false, "");
  table.AddColumn("Name", "DCM100010", false, false, "");
  table.AddColumn("Email Address", "EMAIL", false, false, "");
  table.AddColumn("Physician", "REALNAME", false, false, "");
  table.AddColumn("Status", "STATUS", false, true, "");

  std::string html;
  // Both texts come from the request's URL and could hold anything, so they are escaped before
  // they go into the page.
  const std::string error = Param("error");
  const std::string message = Param("message");
  if (!error.empty()) html += "<div class=\"alert alert-danger\">" + EscapeHtml(error) + "</div>\r\n";
  if (!message.empty()) html += "<div class=\"alert alert-info\">" + EscapeHtml(message) + "</div>\r\n";
  table.GetHtml(html);
  Answer().ContentType = "text/html";
  AddContent(html);
  RenderPage(Answer().Text);
}

// ---------------------------------------------------------------------------
// The form

void TPatientManageHTMLObject::ShowAddInvitationForm() { ShowInvitationForm({}, ""); }

// Loads one invitation with its joined rows and fills the same value set a posted form yields, so
// that adding, editing and showing an error all use ShowInvitationForm. An unknown ID returns
// without producing a page body.
void TPatientManageHTMLObject::ShowEditInvitationForm() {
  std::unique_ptr<TBaseDataList> rows = Request().DB->OpenSQL(
      "SELECT r.ID, r.SERVERPATID, r.USERID, p.DCM100010, p.DCM101040, p.DCM102154, upat.EMAIL, "
      "p.DCM100030, p.DCM100040, uphys.ID as physid FROM PATIENTINVITATION r left join USERS upat on "
      "(r.USERID = upat.id) left join USERS uphys on (r.PHYSICIANID = uphys.ID) left join PATIENTS p on "
      "(r.SERVERPATID = p.ID) where r.ID = :1 order by r.LASTUPDATE",
      {Param("id")}, 1);
  if (rows->GetCount() == 0) return;
  const TBaseDataset& row = rows->GetItem(0);
  TInvitationValues values;
  values.Name = RowText(row, "dcm100010");
  values.Address = RowText(row, "dcm101040");
  values.TelephoneNumber = RowText(row, "dcm102154");
  values.Email = RowText(row, "email");
  // The stored date is turned into text in the session's own format, because Validate parses the
  // posted text with those same settings.
  const TRepDataItem* birth = row.FindItem("dcm100030");
  if (birth != nullptr && birth->IsSet())
    values.BirthDate = DateToStrBySettings(birth->GetAsDateTime(), Session->FormatSettings);
  values.Sex = RowText(row, "dcm100040");
  // This is the ID from the joined USERS row, not the one stored in the invitation, so a physician
  // whose user row is gone is not carried into the form.
  values.PhysicianID = RowText(row, "physid");
  values.ServerPatID = RowText(row, "serverpatid");
  values.UserID = RowText(row, "userid");
  ShowInvitationForm(values, "");
}

// Draws the form for a new invitation, a stored one or a rejected input. The error is inserted as
// markup because it can hold several lines parted by break tags, so a caller must escape plain
// text before passing it in.
void TPatientManageHTMLObject::ShowInvitationForm(const TInvitationValues& values, const std::string& error) {
  // The frame loads no jQuery: plain script marks the labels of the two
  // required fields (name and e-mail) and gives the focus to the first field.
  std::string focus;
  GetFocusScript(focus);
  AddHeadHtml(focus);
  AddHeadHtml(
      "<script>\r\ndocument.addEventListener('DOMContentLoaded', function () {\r\n"
      "  sf();\r\n"
      "  var labels = document.querySelectorAll('label[for=\"email\"], label[for^=\"fn.name.\"]');\r\n"
      "  labels.forEach(function (label) { label.setAttribute('style', 'font-weight: bold;'); });\r\n"
      "});\r\n</script>\r\n");
  // The ID comes from the request rather than from the values. A form shown again after a failed
  // save therefore still knows whether it inserts or updates.
  const std::string id = Param("id");
  TAdminForm form;
  form.SetAction(Request().BaseURL + "patientmanage/insert");
  form.SetSubmitCaption(T(id.empty() ? "Insert" : "Update"));  // the button escapes it
  form.SetTitle(EscapeHtml(T(id.empty() ? "Add Invitation." : "Edit Invitation.")));
  form.AddHidden("id", id);
  // These two only travel along with the form; SaveInvitation takes both IDs from the stored
  // invitation instead.
  form.AddHidden("serverpatid", values.ServerPatID);
  form.AddHidden("userid", values.UserID);
  // Saving is marked kChanges in the command table, so the form has to send the token back.
  form.AddHidden("token", ConfirmToken());

  // The field posts the parts of the name separately, and PostedName puts them together again.
  auto name = std::make_unique<TDCMPersonNameHtmlFormField>(EscapeHtml(T("Patients Name")), "name", "",
                                                            values.Name, 1);
  name->SetPartCaptions(EscapeHtml(T("Family name")), EscapeHtml(T("Given name")),
                        EscapeHtml(T("Middle name")), EscapeHtml(T("Prefix")), EscapeHtml(T("Suffix")));
  form.AddField(std::move(name));
  form.AddField(
      std::make_unique<TSingleHtmlFormField>(EscapeHtml(T("Address")), "address", "", values.Address));
  form.AddField(std::make_unique<TSingleHtmlFormField>(EscapeHtml(T("Telephone number")), "telephonenumber",
                                                       "", values.TelephoneNumber));
  form.AddField(std::make_unique<TSingleHtmlFormField>(EscapeHtml(T("Email")), "email", "", values.Email));
  form.AddField(
      std::make_unique<TSingleHtmlFormField>(EscapeHtml(T("Birthdate")), "birthdate", "", values.BirthDate));

  auto sex = std::make_unique<TSelectHtmlFormField>(EscapeHtml(T("Sex")), "sex", "", "");
  // Each option is "value=caption". The first has neither, so an unknown or missing sex can stay
  // unselected; it posts an empty text, which leaves the stored value as it is.
  sex->Options = {"=", "U=" + T("Unknown sex"), "M=" + T("Male"), "F=" + T("Female"), "O=" + T("Other")};
  // The options use capital letters, so a stored "m" is raised to "M" to find its entry. The
  // choice is made after the options are in place.
  sex->SelectValue(platform::UpperAscii(values.Sex));
  form.AddField(std::move(sex));

  auto physician = std::make_unique<TSelectHtmlFormField>(EscapeHtml(T("Physician")), "physician", "", "");
  const std::string pattern = Session->Settings.GetValue("global.personname");
  // Only users of the physician type are offered, and the user's ID is the option's value, which
  // ends up in the physicianid column.
  std::unique_ptr<TBaseDataList> physicians = Request().DB->SelectWhere(
      "users", {"usertype"}, {std::string(UserTypeName(utPhysician))}, kMaxPhysicians);
  for (int i = 0; i < physicians->GetCount(); ++i) {
    const TBaseDataset& row = physicians->GetItem(i);
    physician->Options.push_back(RowText(row, "id") + "=" +
                                 FormatPersonName(RowText(row, "realname"), pattern));
  }
  physician->SelectValue(values.PhysicianID);
  form.AddField(std::move(physician));

  std::string html;
  if (!error.empty()) html += "<div class=\"alert alert-danger\">" + error + "</div>\r\n";
  form.GetHtml(html);
  Answer().ContentType = "text/html";
  AddContent(html);
  RenderPage(Answer().Text);
}

// ---------------------------------------------------------------------------
// Saving

std::string TPatientManageHTMLObject::PostedName() const {
  // Rebuilds the DICOM person name from the posted parts, one component group per number. Groups
  // are joined with "=", so "Doe^John" in group 1 and a second spelling in group 2 give
  // "Doe^John=" followed by that spelling. With no name at all the result is empty, which Validate
  // reports.
  std::vector<std::string> groups;
  for (int group = 1;; ++group) {
    const std::string n = std::to_string(group);
    const std::string value =
        BuildPersonName(Param("name.fn:" + n), Param("name.gn:" + n), Param("name.mn:" + n),
                        Param("name.pr:" + n), Param("name.su:" + n));
    // Numbering has to be gapless: the first empty group ends the loop, and a later one is not
    // read.
    if (value.empty()) break;
    groups.push_back(value);
  }
  return platform::Join(groups, "=");
}

// Collects all complaints instead of stopping at the first, so the user sees them together. The
// result is ready HTML with its texts escaped, and an empty result means the values passed.
// Nothing is written to the database.
std::string TPatientManageHTMLObject::Validate(const TInvitationValues& values) const {
  const std::string lineEnd = "<br />\r\n";
  std::string error;
  if (values.Name.empty()) error += EscapeHtml(T("Patients name is missing!")) + lineEnd;
  if (values.Email.empty())
    error += EscapeHtml(T("Email address is missing!")) + lineEnd;
  else if (values.Email.find('@') == std::string::npos)
    error += EscapeHtml(T("Wrong Emain address format!")) + lineEnd;
  if (!values.BirthDate.empty()) {
    // Parsing is done only for the exception it throws on bad text; the date itself is thrown away
    // and parsed again when the patient attributes are set.
    try {
      (void)StrToDateBySettings(values.BirthDate, Session->FormatSettings);
    } catch (const std::exception&) {
      error += EscapeHtml(T("Birthdate has worng format!")) + lineEnd;
    }
  }
  // These new rows are never stored. They serve only to ask for the column sizes, so the limits
  // follow the database and are not repeated in code.
  std::unique_ptr<TRepDataset> patient = Request().DB->NewDataset("PATIENTS");
  std::unique_ptr<TRepDataset> user = Request().DB->NewDataset("USERS");
  auto checkLength = [&](const TRepDataset* row, const char* column, const char* field,
                         const std::string& value) {
    const TRepDataItem* item = row ? row->FindItem(column) : nullptr;
    // A table or column that is not found, or a size of zero or less, means no limit is checked.
    // The comparison counts bytes: a letter that takes two bytes in UTF-8 uses up two of the
    // column's size.
    if (item == nullptr || item->Size() <= 0 || static_cast<std::int64_t>(value.size()) <= item->Size())
      return;
    std::string tail = T(" (%s) is too long. Maximum length of this field is %d");
    // The number is filled in before the value. The other way round, a posted text containing "%d"
    // would have its own characters replaced.
    const std::size_t d = tail.find("%d");
    if (d != std::string::npos) tail.replace(d, 2, std::to_string(item->Size()));
    // The message quotes what the user typed, so it is escaped as a whole after everything has
    // been put in.
    error += EscapeHtml(T("The input for the field ") + "\"" + T(field) + "\"" +
                        platform::FormatPercentS(tail, {value}));
  };
  checkLength(patient.get(), "dcm100010", "Name", values.Name);
  checkLength(patient.get(), "dcm101040", "Address", values.Address);
  checkLength(patient.get(), "dcm102154", "Telephone number", values.TelephoneNumber);
  checkLength(patient.get(), "dcm100040", "Sex", values.Sex);
  checkLength(user.get(), "email", "Email", values.Email);
  return error;
}

// Writes each filled field twice, first into the DICOM dataset and then from the parsed element
// into the matching column, so that the two copies agree. Parse errors are appended to the error
// text and the remaining fields are still handled.
void TPatientManageHTMLObject::SetPatientAttributes(TRepDataset& row, TDicomDataset& dataset,
                                                    const TInvitationValues& values,
                                                    std::string& error) const {
  // The order must be that of kPatientFields, since both are walked with one index.
  const std::string texts[] = {values.Name, values.BirthDate, values.Address, values.TelephoneNumber,
                               platform::UpperAscii(values.Sex)};
  for (std::size_t i = 0; i < std::size(kPatientFields); ++i) {
    const std::string& text = texts[i];
    if (text.empty()) continue;  // an empty field leaves the stored value
    const TPatientField& field = kPatientFields[i];
    TDataElement* element = dataset.FindElement(field.Tag);
    if (element == nullptr) element = dataset.AddNewElement(field.Tag);
    // An existing element still holds the old value; it is emptied so that the new text replaces
    // it.
    element->Clear();
    std::string message;
    SetDataElementFromString(*element, text, message, Session->FormatSettings, Language);
    // A field that failed to parse skips the column, which keeps the value it had.
    if (!message.empty()) {
      error += message + "<br />\r\n";
      continue;
    }
    TRepDataItem* item = row.FindItem(field.Column);
    if (item == nullptr || element->GetValueCount() == 0) continue;
    // The column's type decides how the element is read back, so a birth date goes into a date
    // column as a date and not as text.
    switch (item->Kind()) {
      case ftInteger:
        item->SetAsInteger(element->GetInteger(0));
        break;
      case ftFloat:
        item->SetAsDouble(element->GetFloat(0));
        break;
      case ftDateTime:
        item->SetAsDateTime(element->GetDateTime(0));
        break;
      case ftString: {
        // The backslash is DICOM's separator between values, so an element with the values "A" and
        // "B" is stored in its column as "A\B".
        std::vector<std::string> parts;
        for (int v = 0; v < element->GetValueCount(); ++v) parts.push_back(element->GetString(v));
        item->SetAsString(platform::Join(parts, "\\"));
        break;
      }
      default:
        break;
    }
  }
}

// Turns the posted form into values, checks them, and hands them to the insert or the update. On a
// failed check the form comes back with the input still filled in, and the database is untouched.
void TPatientManageHTMLObject::SaveInvitation() {
  TInvitationValues values;
  values.Name = PostedName();
  values.Address = Param("address");
  values.TelephoneNumber = Param("telephonenumber");
  values.Email = Param("email");
  values.BirthDate = Param("birthdate");
  values.Sex = Param("sex");
  values.PhysicianID = Param("physician");

  // The rows an invitation binds are those stored in it; the hidden
  // "serverpatid" and "userid" are never read, so a forged form cannot
  // rewrite another account.
  const std::string id = Param("id");
  std::unique_ptr<TRepDataset> invitation;
  if (!id.empty()) {
    // An ID that matches no row leaves the pointer null. The input is still checked first, and the
    // error about the update comes afterwards.
    invitation = Request().DB->GetDatasetByID("PATIENTINVITATION", id);
    if (invitation) {
      values.ServerPatID = RowText(*invitation, "serverpatid");
      values.UserID = RowText(*invitation, "userid");
    }
  }

  // Everything is checked before anything is written.
  std::string error = Validate(values);
  if (error.empty()) {
    // A trial run on a throwaway dataset and row finds the errors that only the conversion to
    // DICOM elements reports, such as a value it cannot parse. It is skipped when Validate has
    // already complained.
    TRISPatientDefDataset probe;
    std::unique_ptr<TRepDataset> row = Request().DB->NewDataset("PATIENTS");
    if (row) SetPatientAttributes(*row, probe, values, error);
  }
  if (!error.empty()) {
    ShowInvitationForm(values, error);
    return;
  }
  // The ID, not the loaded row, decides between insert and update. Otherwise an unknown ID would
  // create a second invitation instead of an error.
  if (id.empty()) {
    InsertInvitation(values);
  } else if (!invitation) {
    ShowInvitationForm(values, EscapeHtml(T("Unable to update data in database.")));
  } else {
    UpdateInvitation(*invitation, values);
  }
}

// Creates the portal user, then the patient together with the invitation, and goes on to the
// e-mail page. No login name or password is set here; RenewPatientCredentials supplies both when
// that page is shown.
void TPatientManageHTMLObject::InsertInvitation(const TInvitationValues& values) {
  TInvitationValues shown = values;
  // The portal user first: its ID goes into the invitation row.
  TUserDetails user;
  user.UserType = std::string(UserTypeName(utPatient));
  user.RealName = values.Name;
  user.Address = values.Address;
  user.TelephoneNumbers = values.TelephoneNumber;
  user.Email = values.Email;
  std::string userId;
  // Success without an ID counts as failure too, because the invitation row could not refer to the
  // user.
  if (!Request().DB->AddUser(user, {}, {}, &userId) || userId.empty()) {
    ShowInvitationForm(shown,
                       EscapeHtml(T("Unable to insert user data in database. Maybe user already exists.")));
    return;
  }

  std::unique_ptr<TRepDataset> patient = Request().DB->NewDataset("PATIENTS");
  std::unique_ptr<TRepDataset> invitation = Request().DB->NewDataset("PATIENTINVITATION");
  if (!patient || !invitation) throw EPatientPortalException("Unable to find database table PATIENTS.");
  TRISPatientDefDataset dataset;
  // ISO_IR 192 declares the dataset's texts as UTF-8, and it is set before any name or address is
  // added.
  dataset.AddNewElement(tags::SpecificCharacterSet)->AddString("ISO_IR 192");
  std::string error;
  SetPatientAttributes(*patient, dataset, values, error);
  // Empty elements are removed before the dataset is packed into the row, so the stored copy holds
  // only attributes with a value.
  dataset.RemoveEmptyElements();
  archive::detail::SetDatasetBlob(*patient, dataset);
  Column(*invitation, "userid").SetAsString(userId);
  Column(*invitation, "physicianid").SetAsString(values.PhysicianID);
  Column(*invitation, "status").SetAsString(InvitationStatusText(isCreated));
  Column(*invitation, "passwordchanged").SetAsString("f");

  // Patient, its ID pair and the invitation go in one unit: all or none.
  const std::string serverPatId =
      TPatientStore(*Request().DB)
          .InsertPatient(*patient, {{NewShortUniqueID(), Settings().GetDicomAETitle()}},
                         [&](TWriteUnit& unit, const std::string& id) {
                           // The patient's ID is known only inside the insert, so the link to it
                           // is set here, just before the invitation joins the same unit.
                           Column(*invitation, "serverpatid").SetAsString(id);
                           unit.Insert("PATIENTINVITATION", *invitation);
                         });
  if (serverPatId.empty()) {
    // The user made for this invitation would be left without one.
    (void)Request().DB->DeleteDataset("USERS", userId);
    ShowInvitationForm(shown,
                       EscapeHtml(T("Unable to insert data in database. Maybe invitation already exists.")));
    return;
  }
  // The row's first item is read as the invitation's ID. This has to happen after the insert,
  // since nothing here sets the ID beforehand.
  const std::string invitationId = invitation->GetItem(0).GetAsString();
  RecordAccess(kLogTag, serverPatId, "", "patient", "invitation", atCreate);
  Answer().Kind = 2;
  // The e-mail page renews the portal credentials: it takes the token too.
  Answer().RedirectURL = Request().BaseURL + "patientmanage/email?id=" + EncodeURLElement(invitationId) +
                         "&token=" + ConfirmToken();
}

// Changes the patient, the portal user and the invitation in that order, each with its own write.
// An error from the first two shows the form again and leaves the invitation row unwritten.
void TPatientManageHTMLObject::UpdateInvitation(TRepDataset& invitation, const TInvitationValues& values) {
  std::string error;
  if (!values.ServerPatID.empty()) {
    // The patient row is changed under the hold that the storing path and
    // the HL7 writers take for it.
    TKeyHolds::THold hold = Request().DB->HoldKeys({PatientRowHoldKey(values.ServerPatID)});
    // The row is read only after the hold is taken. Read earlier, it could be out of date by the
    // time it is written, and another writer's change would be lost.
    std::unique_ptr<TRepDataset> patient = Request().DB->GetDatasetByID("PATIENTS", values.ServerPatID);
    if (patient) {
      // The stored dataset is the starting point, so attributes the form does not show survive the
      // update. Only a row without a usable dataset starts from a fresh one.
      std::unique_ptr<TDicomDataset> dataset = DicomDatasetFromBlob(*patient, "dicomdataset");
      if (!dataset) dataset = std::make_unique<TRISPatientDefDataset>();
      SetPatientAttributes(*patient, *dataset, values, error);
      archive::detail::SetDatasetBlob(*patient, *dataset);
      if (!TPatientStore(*Request().DB).UpdatePatient(*patient))
        error += EscapeHtml(T("Unable to update patient data in database."));
    }
  }
  // The null login name keeps the stored one: an edit changes contact data and does not rename the
  // login.
  if (!values.UserID.empty()) error += UpdatePatientUser(values.UserID, &values, nullptr, "");
  if (!error.empty()) {
    ShowInvitationForm(values, error);
    return;
  }
  Column(invitation, "physicianid").SetAsString(values.PhysicianID);
  if (!Request().DB->UpdateDataset("PATIENTINVITATION", invitation)) {
    ShowInvitationForm(values, EscapeHtml(T("Unable to update data in database.")));
    return;
  }
  RecordAccess(kLogTag, values.ServerPatID, "", "patient", "invitation", atWrite);
  Answer().Kind = 2;
  Answer().RedirectURL =
      Request().BaseURL + "patientmanage?message=" + EncodeURLElement(T("Updated patient"));
}

// Writes a whole user record of which the caller changes only a part. Null values keep the stored
// contact data, and a null login name keeps the stored one. Returns an escaped message when the
// write fails and an empty text on success; a user that does not exist is thrown as an exception.
std::string TPatientManageHTMLObject::UpdatePatientUser(const std::string& userId,
                                                        const TInvitationValues* values,
                                                        const std::string* loginName,
                                                        const std::string& password) {
  std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("USERS", userId);
  if (!row) throw EPatientPortalException("The portal user of the invitation does not exist.");
  // Every column the invitation does not set keeps its stored value.
  TUserDetails user;
  // A column added to TUserDetails must be copied here as well, or UpdateUser receives the default
  // in place of the stored value.
  user.LoginName = loginName ? *loginName : RowText(*row, "loginname");
  user.Password = password;
  user.RealName = values ? values->Name : RowText(*row, "realname");
  user.Address = values ? values->Address : RowText(*row, "address");
  user.TelephoneNumbers = values ? values->TelephoneNumber : RowText(*row, "telephonenumbers");
  user.Email = values ? values->Email : RowText(*row, "email");
  user.AETitle = RowText(*row, "aetitle");
  user.IPAddress = RowText(*row, "ipaddress");
  user.IPPort = RowText(*row, "ipport");
  user.UseTLS = RowText(*row, "usetls") == "t";
  user.Modality = RowText(*row, "modality");
  user.RoleID = RowText(*row, "roleid");
  // The type is set and not copied: a user reached through an invitation is written as a patient.
  user.UserType = std::string(UserTypeName(utPatient));
  user.HL7SendApplication = RowText(*row, "hl7sendapplication");
  user.HL7SendFacility = RowText(*row, "hl7sendfacility");
  user.UseInRIS = RowText(*row, "useinris") == "t";
  // An unset column leaves the field at the default of TUserDetails instead of forcing a zero into
  // it. The status below is treated the same way.
  const TRepDataItem* authType = row->FindItem("dicomauthtype");
  if (authType != nullptr && authType->IsSet())
    user.DicomAuthType = static_cast<std::int32_t>(authType->GetAsInteger());
  const TRepDataItem* status = row->FindItem("status");
  if (status != nullptr && status->IsSet()) user.Status = static_cast<std::int32_t>(status->GetAsInteger());
  // The user's notifications are kept in a table of their own. They are read and passed back so
  // that the update does not get an empty list.
  std::vector<std::string> notifications;
  std::unique_ptr<TBaseDataList> notify =
      Request().DB->SelectWhere("usernotify", {"userid"}, {userId}, TDBInterface::kMaxRows);
  for (int i = 0; i < notify->GetCount(); ++i) notifications.push_back(RowText(notify->GetItem(i), "iheid"));
  if (!Request().DB->UpdateUser(userId, user, notifications, {}))
    return EscapeHtml(T("Unable to update user data in database."));
  return {};
}

// ---------------------------------------------------------------------------
// Credentials and the e-mail

std::string TPatientManageHTMLObject::FreeLoginName(const std::string& base) const {
  // Tries the plain name first and then appends 0, 1, 2 and so on: with "DoeJohn" and "DoeJohn0"
  // taken, the result is "DoeJohn1". The answer holds only while the caller keeps the login name
  // hold, since nothing is reserved here.
  if (!Request().DB->RecordExists("users", {"loginname"}, {base})) return base;
  for (long long n = 0;; ++n) {
    const std::string candidate = base + std::to_string(n);
    if (!Request().DB->RecordExists("users", {"loginname"}, {candidate})) return candidate;
  }
}

// Gives the user a new password and a free login name built from family and given name, so
// "Doe^John" starts from "DoeJohn". The password is returned as plain text because the e-mail has
// to quote it, and it is returned even when the error text is set, so callers must look at both.
std::string TPatientManageHTMLObject::RenewPatientCredentials(const std::string& userId, std::string& error) {
  const std::string password = GlobalIDGenerator().NewID().substr(0, kPasswordLength);
  std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("USERS", userId);
  if (!row) throw EPatientPortalException("The portal user of the invitation does not exist.");
  const TPersonNameParts parts = SplitPersonName(RowText(*row, "realname"));
  // The look-up and the write run under one hold, which other processes
  // writing the database respect too: two pages shown at once get two
  // names.
  TKeyHolds::THold hold = Request().DB->HoldKeys({std::string(kLoginNameHoldKey)});
  const std::string loginName = FreeLoginName(parts.FamilyName + parts.GivenName);
  // The hold lasts until the function returns, so the name is written before another holder of the
  // key can look for one.
  error = UpdatePatientUser(userId, nullptr, &loginName, password);
  return password;
}

void TPatientManageHTMLObject::ShowEMailForm() {
  // Showing the message renews the portal user's login and password.
  std::unique_ptr<TRepDataset> invitation = Request().DB->GetDatasetByID("PATIENTINVITATION", Param("id"));
  if (!invitation) return;
  // The data directory of the request wins; the server's setting is used only when the request has
  // none.
  const std::string dataDir = Request().DataDir.empty() ? Settings().GetDataDir() : Request().DataDir;
  const std::string body = LoadEMailTemplate(etPatientEmail, dataDir);
  // A subject is one line: the line end a text editor leaves is dropped.
  const std::string subject =
      MailHeaderValue(platform::Trim(LoadEMailTemplate(etPatientEmailSubject, dataDir)));
  const std::string serverPatId = RowText(*invitation, "serverpatid");
  const std::string userId = RowText(*invitation, "userid");
  // Patient and user are both looked up before the credentials change. If either is missing, the
  // page fails while the old login still works.
  std::unique_ptr<TRepDataset> patient = Request().DB->GetDatasetByID("PATIENTS", serverPatId);
  if (!patient) throw EPatientPortalException("The patient of the invitation does not exist.");
  if (!Request().DB->GetDatasetByID("USERS", userId))
    throw EPatientPortalException("The portal user of the invitation does not exist.");

  std::string error;
  const std::string password = RenewPatientCredentials(userId, error);
  if (!error.empty())
    GlobalLog().Warning(std::string(kLogTag) + "Unable to write the new portal credentials.");
  // Read again: the template shows the login name just written.
  std::unique_ptr<TRepDataset> user = Request().DB->GetDatasetByID("USERS", userId);
  if (!user) throw EPatientPortalException("The portal user of the invitation does not exist.");

  // The decoder is given plain pointers to the rows, so the rows must live until Decode has run
  // further down.
  TEMailTemplateDecoder decoder;
  decoder.SetInvitation(invitation.get());
  decoder.SetPatient(patient.get());
  decoder.SetUser(user.get());
  decoder.SetPassword(password);
  decoder.SetSession(Session);
  // The session cache belongs to the root page. If the root is of another type or has no cache,
  // the message is decoded without a portal session ID.
  auto* main = dynamic_cast<TMainHtmlObject*>(Root());
  if (main != nullptr && main->Cache != nullptr) {
    TSessionInfo* portal = main->Cache->GetSessionForUser(userId, "", *Request().DB);
    if (portal != nullptr) {
      // The ID is handed over before the session is released, since the pointer must not be used
      // after that.
      decoder.SetSessionID(portal->SessionID);
      main->Cache->ReleaseSession(portal, *Request().DB);
    }
  }

  TAdminForm form;
  form.SetTitle(EscapeHtml(T("Email")));
  form.SetAction(Request().BaseURL + "patientmanage/sendemail");
  form.SetSubmitCaption(T("Send"));
  form.AddHidden("id", RowText(*invitation, "id"));
  form.AddHidden("token", ConfirmToken());
  // The sender is shown as a field, but SendInvitationEMail refuses the message when it differs
  // from the configured address by more than surrounding blanks.
  form.AddField(std::make_unique<TSingleHtmlFormField>(EscapeHtml(T("From")), "from", "",
                                                       Settings().GetSMTPMailFrom()));
  form.AddField(
      std::make_unique<TSingleHtmlFormField>(EscapeHtml(T("To")), "to", "", RowText(*user, "email")));
  form.AddField(std::make_unique<TSingleHtmlFormField>(EscapeHtml(T("Subject")), "subject", "", subject));
  // The placeholders are already resolved in this text, so what the user sees and may edit is what
  // gets sent.
  auto message = std::make_unique<TMultiLineHtmlFormField>(EscapeHtml(T("Message")), "message", "",
                                                           decoder.Decode(body));
  message->AddAttribute("style=\"width: 100%; height: 20em;\"");
  form.AddField(std::move(message));
  std::string html;
  form.GetHtml(html);
  Answer().ContentType = "text/html";
  AddContent(html);
  RenderPage(Answer().Text);
}

void TPatientManageHTMLObject::SendInvitationEMail() {
  const std::string id = Param("id");
  const std::string from = Param("from");
  const std::string to = Param("to");
  const std::string subject = Param("subject");
  const std::string text = Param("message");
  GlobalLog().Debug(std::string(kLogTag) + "Revieved params");

  // The sender is the server's own address, and no posted text may end a
  // header line: the page must not send mail in someone else's name or
  // with headers of the browser's making.
  const std::string mailFrom = Settings().GetSMTPMailFrom();
  std::vector<std::string> recipients;
  // Entries that yield no address are dropped, so a trailing separator does no harm. If none is
  // left, the check below refuses the message.
  for (std::string_view item : SplitMailList(to)) {
    const std::string address = ExtractMailAddress(platform::Trim(item));
    if (!address.empty()) recipients.push_back(address);
  }
  // The line break test looks at the whole recipient text and not at the split addresses, because
  // the To header is built from that whole text.
  if (platform::Trim(from) != platform::Trim(mailFrom) || HasCrOrLf(to) || HasCrOrLf(subject) ||
      recipients.empty()) {
    GlobalLog().Warning(std::string(kLogTag) +
                        "Refused to send an invitation e-mail with a changed sender, " +
                        "no recipient or a line break in recipient or subject.");
    RedirectToList("", T("Failed to send email. Sender, recipient or subject are not allowed."));
    return;
  }

  const TSmtpServerAddress server = SplitSmtpServer(Settings().GetSMTPServer(), Settings().GetSMTPPort());
  TSmtpDelivery delivery;
  delivery.server = server.Host;
  delivery.port = server.Port;
  delivery.connectionSecurity = Settings().GetSMTPConnectionSecurity();
  delivery.username = Settings().GetSMTPUsername();
  delivery.password = Settings().GetSMTPPassword();
  // The envelope takes the bare addresses, while the From and To headers below are built from the
  // full texts and can keep display names.
  delivery.from = ExtractMailAddress(mailFrom);
  delivery.recipients = recipients;
  delivery.headers = {"From: " + EncodeMailAddressList(mailFrom), "To: " + EncodeMailAddressList(to),
                      "Subject: " + EncodeMailHeaderText(subject)};
  delivery.textBody = text;
  GlobalLog().Debug(std::string(kLogTag) + "Build Message");
  GlobalLog().Debug(std::string(kLogTag) + "Trying to send email");
  // The status changes only after the server has accepted the message. A failure leaves it as it
  // was and shows the SMTP error on the list, from where the e-mail can be started again.
  const TSmtpResult result = SendSmtpMail(delivery);
  if (result.sent) {
    (void)SetInvitationStatus(*Request().DB, id, isInvited);
    RedirectToList(T("Successfully send email."), "");
  } else {
    RedirectToList("",
                   platform::FormatPercentS(T("Failed to send email. SMTP Message: %s."), {result.error}));
  }
}

/*
 * Serves the admin pages that show and change the server settings. CommandTable maps a command to
 * a member: the overview draws a box per section, a Show command fills a form from the settings
 * store, and the matching Insert command reads the posted fields. It either writes the store and
 * redirects to the overview or, after a failed check, shows the form again with the posted values.
 * Web and DICOM instances share helpers that take texts and field names from a table. Results
 * leave through Answer() as a rendered page or a redirect, and the overview offers a restart while
 * the store reports changes.
 */
#include "web/admin/SettingsAdminHtmlObject.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "db/RepDataset.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/FormatSettings.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ValueConversion.h"

namespace {

// The configuration numbers instances 0 to 63.
constexpr int kMaxInstances = 64;
// Counts are in days, so one hour is 1/24, about 0.0416667.
constexpr double kOneHour = 1.0 / 24.0;

// A decimal integer: optional sign, digits, within 32 bits; blanks around it
// are allowed.
bool ReadInteger(std::string_view text, int& value) {
  text = platform::Trim(text);
  // from_chars accepts a leading minus but no plus, so the plus is taken off by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  // The variable can change even when the result is false: for "90x" from_chars stores 90 and
  // stops at the x, and the end test then rejects the text. A caller that goes on using the
  // variable after a failure must reset it. A number beyond 32 bits leaves it as it was.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// A day count written with the session's decimal separator, whatever the
// process locale: the separator becomes a point before from_chars reads
// the whole text. A point in a text of a comma session is no number.
bool ReadDays(std::string_view text, char separator, double& value) {
  std::string plain(platform::Trim(text));
  if (!plain.empty() && plain.front() == '+') plain.erase(0, 1);
  if (plain.empty()) return false;
  if (separator != '.') {
    if (plain.find('.') != std::string::npos) return false;
    // With a comma session "1,5" becomes "1.5" and reads as 1.5. "1,5,2" becomes "1.5.2", where
    // from_chars stops at the second point, so the end test below rejects it.
    std::replace(plain.begin(), plain.end(), separator, '.');
  }
  const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  // from_chars also reads words such as "inf" and "nan"; isfinite turns them down, so no such
  // value reaches the settings.
  return ec == std::errc() && end == plain.data() + plain.size() && std::isfinite(value);
}

// -1 (off) for a text that is no number; a positive count below one hour
// becomes one hour.
double NormalisedDays(std::string_view text, char separator) {
  double days = 0.0;
  if (!ReadDays(text, separator, days)) return -1.0;
  // "0.01" days, about 14 minutes, becomes 1/24, while "0.5" stays 0.5. Zero and negative counts
  // pass unchanged, so a typed -1 stays -1.
  if (days > 0.0 && days < kOneHour) return kOneHour;
  return days;
}

// Counterpart of the select fields, which post the fixed words "True" and "False" in every page
// language. Other text, and a field that was not sent, reads as false.
bool ReadBool(const std::string& text) { return platform::UpperAscii(text) == "TRUE"; }

// Gives the English word, which also serves as the key when a caller translates it with T.
std::string BoolText(bool value) { return value ? "True" : "False"; }

// The stored certificate name without its extension (from the last point of
// its last path part on); a name without one stays whole.
std::string WithoutExtension(const std::string& name) {
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  // "server.crt" gives "server". In "certs.d/server" the last point lies before the slash and
  // belongs to the folder, so the name stays whole.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

// The names of a folder's entries (files and folders) that do not begin with
// ".", sorted: listings come in no particular order.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The overload with an error code reports a missing or unreadable folder through ec instead of
  // throwing. Such a folder counts as empty, and CertificateNames goes on to the next one.
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return names;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.empty() && name.front() != '.') names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The pattern with its first "%d" (or "%s") replaced by the number.
std::string Format1(const std::string& pattern, int value) {
  std::size_t at = pattern.find("%d");
  if (at == std::string::npos) at = pattern.find("%s");
  // Patterns arrive translated, so a translation without a placeholder is possible; it is returned
  // unchanged and the number does not appear. Both placeholders are two characters long, which is
  // the 2 skipped in the next step.
  if (at == std::string::npos) return pattern;
  return pattern.substr(0, at) + std::to_string(value) + pattern.substr(at + 2);
}

// The instance forms of both kinds differ only in these texts.
struct TInstanceTexts {
  const char* Prefix;  // of the field names
  // Holds a placeholder for the instance number, which Format1 fills after translation; AskText
  // works the same way.
  const char* Title;
  // The command the form is posted to. It has to be a row of CommandTable, as does DeleteCommand.
  const char* Action;
  const char* BindHint;
  const char* PortHint;
  const char* TlsHint;
  const char* TlsMessage;
  // Used twice: in the notice of the asking step and as the message when the delete command itself
  // refuses.
  const char* OnlyOneMessage;
  const char* AskText;
  const char* DeleteCommand;
};

// Filled by position, so the strings must keep the order in which TInstanceTexts declares its
// fields. They all have the same type, so two swapped texts would still compile.
constexpr TInstanceTexts kWebTexts{
    "web_",
    "Web instance %d settings",
    "insertwebinstance",
    "The interface the web server is listening on.",
    "The port the web server is listening on.",
    "Enable the https protocol.",
    "When the SSL Engine is enabled, both SSL Certificate File and SSL Certificate Key File must be set.",
    "Unable to delete the web server instance. At least one web server must exist.",
    "Should the web server instance <b>%d</b> be deleted?",
    "realdelwebinst"};

constexpr TInstanceTexts kDicomTexts{
    "dicom_",
    "DICOM instance %d settings",
    "insertdicominstance",
    "The interface the DICOM server is listening on.",
    "The port the DICOM server is listening on.",
    "Enable the TLS protocol.",
    "When the TLS Engine is enabled, both TLS Certificate File and TLS Certificate Key File must be set.",
    "Unable to delete the DICOM server instance. At least one web server must exist.",
    "Should then DICOM server instance <b>%d</b> be deleted?",
    "realdeldicominst"};

// One instance as passed between store, form and save. The port is text and is stored as typed.
// StoredInstance and the two instance saves fill this by position, so a new or moved field must be
// followed there.
struct TInstanceValues {
  std::string Bind;
  std::string Port;
  bool Tls = false;
  std::string CertificateFile;
  std::string KeyFile;
};

// Reads one instance through the getters of its kind. When a form opens for a new instance, n
// equals the count, and the form starts with whatever the store returns for that number.
TInstanceValues StoredInstance(bool web, int n) {
  TSettings& s = Settings();
  if (web)
    return {s.GetWebServerBind(n), s.GetWebServerPort(n), s.GetWebServerSSLEngine(n),
            s.GetWebServerSSLCertificateFile(n), s.GetWebServerSSLCertificateKeyFile(n)};
  return {s.GetDicomServerBind(n), s.GetDicomServerPort(n), s.GetDicomServerSSLEngine(n),
          s.GetDicomServerSSLCertificateFile(n), s.GetDicomServerSSLCertificateKeyFile(n)};
}

// Instances are numbered from 0, so the count is also the number the next new instance gets.
int InstanceCount(bool web) {
  return web ? Settings().GetWebServerCount() : Settings().GetDicomServerCount();
}

// The form's fields, in the order they are added.
class TFormBuilder {
 public:
  // Sets up what the forms here share: the Save caption, the command they are posted to and the
  // hidden token. The title is used as given, so the caller translates it and fills in a number
  // first.
  TFormBuilder(const std::string& language, const std::string& title, const std::string& action,
               const std::string& token)
      : language_(language) {
    form_.SetSubmitCaption(T("Save"));
    form_.SetAction(action);
    form_.SetTitle(title);
    form_.AddHidden("token", token);
  }

  std::string T(const std::string& text) const { return TranslateIfLoaded(text, language_); }

  // The label is translated here, but the description and value are handed on as given. Callers
  // translate the description themselves and escape it where its text contains quotes.
  void Text(const char* label, const std::string& name, const std::string& description,
            const std::string& value) {
    form_.AddField(std::make_unique<TSingleHtmlFormField>(T(label), name, description, value));
  }
  // Always empty: a stored password never reaches the page.
  void Password(const char* label, const std::string& name, const std::string& description) {
    auto field = std::make_unique<TSingleHtmlFormField>(T(label), name, description, "");
    field->SetInputType("password");
    field->AddAttribute("autocomplete=\"new-password\"");
    form_.AddField(std::move(field));
  }
  // Just the captions are translated; the posted values stay "True" and "False" for ReadBool. The
  // selection goes by position, so True must remain the first option and False the second.
  void YesNo(const char* label, const std::string& name, const std::string& description, bool value) {
    auto field = Select(label, name, description);
    field->Options = {"True=" + T("True"), "False=" + T("False")};
    field->SetSelectedIndex(value ? 0 : 1);
    form_.AddField(std::move(field));
  }
  // The options are "value=caption" lines, and the selection names a value, not a caption: "110"
  // picks "110=Never".
  void Choice(const char* label, const std::string& name, const std::string& description,
              std::vector<std::string> options, const std::string& selected) {
    auto field = Select(label, name, description);
    field->Options = std::move(options);
    field->SelectValue(selected);
    form_.AddField(std::move(field));
  }
  void Hidden(const std::string& name, const std::string& value) { form_.AddHidden(name, value); }

  std::string Html() {
    std::string html;
    form_.GetHtml(html);
    return html;
  }

 private:
  // The field starts without a value; YesNo and Choice set the selection after they have filled in
  // the options.
  std::unique_ptr<TSelectHtmlFormField> Select(const char* label, const std::string& name,
                                               const std::string& description) {
    return std::make_unique<TSelectHtmlFormField>(T(label), name, description, "");
  }

  std::string language_;
  TAdminForm form_;
};

// The box frame of the overview: title, links (path, caption) and rows.
std::string BoxHtml(const std::string& title, const std::vector<std::pair<std::string, std::string>>& links,
                    const std::string& rows, const std::string& after = {}) {
  // The parts are joined without escaping, so the title, captions, rows and links must already be
  // fit for HTML. The last argument lands inside the content area below the rows, which is how the
  // instance boxes come to sit within the box of their section.
  std::string html = "<div class=\"containeritem\">\r\n<div class=\"header\"><h3>" + title + "</h3>\r\n";
  for (const auto& [url, caption] : links) html += "<a href=\"" + url + "\">" + caption + "</a> ";
  html += "</div>\r\n<div class=\"containeritemcontent\">\r\n<dl class=\"row\">\r\n";
  html += rows;
  html += "</dl>\r\n";
  html += after;
  html += "</div>\r\n</div>\r\n";
  return html;
}

}  // namespace

// The order of the two folders is a priority: CertificateNames takes its list from the first one
// that has entries, so GetAppDataCertsDir() wins over GetExeCertsDir().
TSettingsAdminHtmlObject::TSettingsAdminHtmlObject(TDynamicHtmlObject* parent)
    : TWebPage(parent), CertificateFolders{GetAppDataCertsDir(), GetExeCertsDir()} {
  Name = "settings";
}

const TPageCommands* TSettingsAdminHtmlObject::CommandTable() const {
  using P = TSettingsAdminHtmlObject;
  // Every failure is reported under one operation name, whatever ran.
  static constexpr std::string_view kOp = "ShowCommon";
  // The command names must match the form actions and links built further down. Saves are bound to
  // POST. Rows marked kChanges write settings, delete an instance or write the test log entry;
  // those among them that accept any method are reached by links that carry the token, and the
  // saves get it as a hidden field.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowOverview>, kOp},
      {kAnyMethod, "common", "", RunMember<&P::ShowCommon>, kOp},
      {kAnyMethod, "dicom", "", RunMember<&P::ShowDicom>, kOp},
      {kAnyMethod, "dicominstance", "", RunMember<&P::ShowDicomInstance>, kOp},
      {kAnyMethod, "web", "", RunMember<&P::ShowWeb>, kOp},
      {kAnyMethod, "webinstance", "", RunMember<&P::ShowWebInstance>, kOp},
      {kAnyMethod, "db", "", RunMember<&P::ShowDB>, kOp},
      {kAnyMethod, "storage", "", RunMember<&P::ShowStorage>, kOp},
      {kAnyMethod, "hl7", "", RunMember<&P::ShowHL7>, kOp},
      {kAnyMethod, "smtp", "", RunMember<&P::ShowSMTP>, kOp},
      {kAnyMethod, "smtptest", "", RunMember<&P::TestSMTP>, kOp, kChanges},
      {kPost, "insertcommon", "", RunMember<&P::InsertCommon>, kOp, kChanges},
      {kPost, "insertdicom", "", RunMember<&P::InsertDicom>, kOp, kChanges},
      {kPost, "insertdicominstance", "", RunMember<&P::InsertDicomInstance>, kOp, kChanges},
      {kPost, "insertweb", "", RunMember<&P::InsertWeb>, kOp, kChanges},
      {kPost, "insertwebinstance", "", RunMember<&P::InsertWebInstance>, kOp, kChanges},
      {kPost, "insertdb", "", RunMember<&P::InsertDB>, kOp, kChanges},
      {kPost, "insertstorage", "", RunMember<&P::InsertStorage>, kOp, kChanges},
      {kPost, "inserthl7", "", RunMember<&P::InsertHL7>, kOp, kChanges},
      {kPost, "insertsmtp", "", RunMember<&P::InsertSMTP>, kOp, kChanges},
      {kAnyMethod, "delwebinst", "", RunMember<&P::AskDeleteWebInstance>, kOp},
      {kAnyMethod, "realdelwebinst", "", RunMember<&P::DeleteWebInstance>, kOp, kChanges},
      {kAnyMethod, "deldicominst", "", RunMember<&P::AskDeleteDicomInstance>, kOp},
      {kAnyMethod, "realdeldicominst", "", RunMember<&P::DeleteDicomInstance>, kOp, kChanges},
  };
  static constexpr TPageCommands kTable{"TSettingsAdminHtmlObject", kRows, "admin_isadmin"};
  // The tables are static, so the pointer stays valid after the call.
  return &kTable;
}

void TSettingsAdminHtmlObject::RenderBeforeChildren() {
  AddSubMenuItem(T("Settings"), "", Request().BaseURL + "admin/settings", Handled, {});
}

std::string TSettingsAdminHtmlObject::Param(const std::string& name) const {
  // A field that was not sent, a field sent empty and a request without parameters all give an
  // empty string. Code that must tell a missing number from a wrong one therefore tests for empty
  // first.
  return Request().Params ? Request().Params->Value(name) : std::string();
}

void TSettingsAdminHtmlObject::RedirectToOverview(const std::string& message) {
  // Encoded, a message can neither split the Location header nor end the
  // parameter early; the overview shows it escaped.
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "admin/settings";
  if (!message.empty()) Answer().RedirectURL += "?message=" + EncodeURLElement(message);
}

// Ends a form command with a page. The error text goes in as HTML, because the checks join their
// messages with "<br />"; posted values must therefore not be put into it unescaped. The message
// parameter comes from the address and is escaped. The notices are added before the form so that
// they stand above it, and RenderPage must come last to include them.
void TSettingsAdminHtmlObject::AnswerForm(const std::string& error, const std::string& formHtml) {
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  if (!error.empty()) AddContent("<div class=\"alert alert-danger\">" + error + "</div>\r\n");
  const std::string message = Param("message");
  if (!message.empty()) AddContent("<div class=\"alert alert-info\">" + EscapeHtml(message) + "</div>\r\n");
  AddContent(formHtml);
  RenderPage(Answer().Text);
}

// The folders are not merged. If the first holds "a.crt" and the second "b.crt", the list is just
// "a.crt"; the second folder is read only when the first gives no names. With no entries anywhere,
// the selects offer their empty option alone.
std::vector<std::string> TSettingsAdminHtmlObject::CertificateNames() const {
  for (const std::string& folder : CertificateFolders) {
    std::vector<std::string> names = FolderEntries(folder);
    if (!names.empty()) return names;
  }
  return {};
}

// Throws EConvertError when the parameter is no integer, and a missing one counts as that. The two
// show commands for instances test for an empty parameter before calling this; saves and deletions
// need the number. The range is left to the two Check methods.
int TSettingsAdminHtmlObject::InstanceNumber() const {
  const std::string text = Param("instanceno");
  int value = 0;
  if (!ReadInteger(text, value)) throw EConvertError("'" + text + "' is not a valid integer value");
  return value;
}

// Accepts the listed numbers and the count itself, which means a new instance: with two instances,
// 0 and 1 edit, 2 adds and 3 is refused. On false the redirect is already set, so the caller must
// return at once.
bool TSettingsAdminHtmlObject::CheckNewOrListedInstance(int instance, int count) {
  // Tested first so that a full list gets its own message. With 64 instances, number 64 would
  // otherwise be caught by the next test and reported as an instance that does not exist.
  if (instance >= kMaxInstances && instance == count) {
    RedirectToOverview(Format1(T("No more than %s instances of a kind are possible."), kMaxInstances));
    return false;
  }
  if (instance < 0 || instance > count || instance >= kMaxInstances) {
    RedirectToOverview(Format1(T("There is no instance %s."), instance));
    return false;
  }
  return true;
}

// The stricter test for deletions, where the number after the last instance makes no sense: with
// two instances, 2 is refused here although a save would accept it. As above, the redirect is set
// before false is returned.
bool TSettingsAdminHtmlObject::CheckListedInstance(int instance, int count) {
  if (instance < 0 || instance >= count) {
    RedirectToOverview(Format1(T("There is no instance %s."), instance));
    return false;
  }
  return true;
}

// Counterpart of ReadDays: the form shows the count with the separator that the save expects. In a
// comma session 1.5 becomes "1,5". One hour becomes 0.0416667, slightly above 1/24, so
// NormalisedDays leaves it alone when the form is saved unchanged.
std::string TSettingsAdminHtmlObject::DayCountText(double days) const {
  const char separator =
      Session ? Session->FormatSettings.DecimalSeparator : TFormatSettings{}.DecimalSeparator;
  char buffer[64];
  // to_chars writes a point whatever the process locale, which the replacement below relies on.
  // Six significant digits need far fewer than 64 characters; should the conversion fail, the text
  // is empty.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, days, std::chars_format::general, 6);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  std::replace(text.begin(), text.end(), '.', separator);
  return text;
}

// ---------------------------------------------------------------------------
// Show commands

void TSettingsAdminHtmlObject::ShowCommon() {
  TSettings& s = Settings();
  // The empty first argument means no error box. InsertCommon calls the same builder with its
  // messages and the posted values, so a new setting has to be added to both calls.
  ShowCommonForm("", s.GetDataDir(), s.GetImporterPath(), s.GetImporterStoreFailed(), s.GetAutoAddUsers());
}

void TSettingsAdminHtmlObject::ShowDicom() {
  TSettings& s = Settings();
  // The cache size is passed as text because the builder must also be able to show a rejected
  // entry again, and that need not be a number.
  ShowDicomForm("", s.GetDicomAETitle(), s.GetDicomAETitle2(), s.GetDicomPreview(), s.GetDicomCompress(),
                s.GetDicomInsertDates(), s.GetDicomAcceptDuplicatedInstances(),
                s.GetDicomRemoveOldDataThreshold(), s.GetDicomRemoveDataOlderThanDays(),
                std::to_string(s.GetDicomMaxImageCacheSize()), s.GetDicomTestPatientsNameAndBirthdate(),
                s.GetDicomVideoConverter(), s.GetDicomFastStorage());
}

void TSettingsAdminHtmlObject::ShowDicomInstance() {
  const int count = InstanceCount(false);
  // Without a number the form opens for a new instance, numbered with the current count: with two
  // instances listed, that is 2. A number that is present but unreadable throws.
  const int n = Param("instanceno").empty() ? count : InstanceNumber();
  if (!CheckNewOrListedInstance(n, count)) return;
  const TInstanceValues v = StoredInstance(false, n);
  ShowDicomInstanceForm("", n, v.Bind, v.Port, v.Tls, v.CertificateFile, v.KeyFile);
}

void TSettingsAdminHtmlObject::ShowWeb() {
  TSettings& s = Settings();
  // The timeout is passed as text for the same reason as the cache size in ShowDicom.
  ShowWebForm("", std::to_string(s.GetWebSessionTimeoutDelta()), s.GetWebLoginLayout());
}

void TSettingsAdminHtmlObject::ShowWebInstance() {
  const int count = InstanceCount(true);
  // A missing number stands for a new instance, as in ShowDicomInstance.
  const int n = Param("instanceno").empty() ? count : InstanceNumber();
  if (!CheckNewOrListedInstance(n, count)) return;
  const TInstanceValues v = StoredInstance(true, n);
  ShowWebInstanceForm("", n, v.Bind, v.Port, v.Tls, v.CertificateFile, v.KeyFile);
}

void TSettingsAdminHtmlObject::ShowDB() {
  TSettings& s = Settings();
  // The password is not handed over. The form has an empty input for it, and InsertDB takes an
  // empty one as no change.
  ShowDBForm("", s.GetDBHost(), s.GetDBDatabase(), s.GetDBUser());
}

void TSettingsAdminHtmlObject::ShowStorage() { ShowStorageForm("", Settings().GetStorageMoveToSecondary()); }

void TSettingsAdminHtmlObject::ShowHL7() {
  TSettings& s = Settings();
  ShowHL7Form("", s.GetHL7Enabled(), s.GetHL7Bind(), s.GetHL7Port(), s.GetHL7ApplicationName(),
              s.GetHL7FacilityName());
}

void TSettingsAdminHtmlObject::ShowSMTP() {
  TSettings& s = Settings();
  ShowSMTPForm("", s.GetSMTPServer(), s.GetSMTPPort(), s.GetSMTPMailFrom(), s.GetSMTPMailTo(),
               s.GetSMTPUsername(), s.GetSMTPConnectionSecurity(), s.GetSMTPSubject(), s.GetSMTPOnError());
}

// ---------------------------------------------------------------------------
// Form builders

void TSettingsAdminHtmlObject::ShowCommonForm(const std::string& error, const std::string& dataDir,
                                              const std::string& importerPath, bool storeFailed,
                                              bool autoAddUsers) {
  // The field names are the link to InsertCommon, which reads them back by the same strings. A
  // name changed on one side alone would reach the save as an empty value, and a flag as false.
  TFormBuilder f(Language, T("Common settings"), "insertcommon", ConfirmToken());
  f.Text("Internal Data Directory", "default_datadir",
         T("The internal data directory of the server. Static files for the web application are stored here. "
           "E.g.: Translations, java script files, ..."),
         dataDir);
  f.Text("Auto Importer Directory", "autoimporter_path",
         T("The directory from where the server will automatically import dicom files."), importerPath);
  // The description contains double quotes, so it is escaped before it goes into the form.
  f.YesNo(
      "Auto Importer Store Failed Files", "autoimporter_storefailed",
      EscapeHtml(T("Should the server store files, which he could not import, in the \"FAILED\" dircetory?")),
      storeFailed);
  f.YesNo("Auto Add New Users", "autoaddusers", T("Add unknown DICOM and HL7 clients as new pending users?"),
          autoAddUsers);
  AnswerForm(error, f.Html());
}

void TSettingsAdminHtmlObject::ShowDicomForm(const std::string& error, const std::string& aeTitle,
                                             const std::string& aeTitle2, bool preview, bool compress,
                                             bool insertDates, bool acceptDuplicates, int threshold,
                                             double removeOlderThanDays, const std::string& cacheSize,
                                             bool testNameAndBirthdate, const std::string& videoConverter,
                                             bool fastStorage) {
  // Called with stored values by ShowDicom and with posted ones by InsertDicom after a failed
  // check, so the arguments need not match what is in the store.
  TFormBuilder f(Language, T("DICOM Settings"), "insertdicom", ConfirmToken());
  f.Text("AE Title", "dicom_aetitle", T("The AE Title of the server."), aeTitle);
  f.Text("Second AE Title", "dicom_aetitle2", T("The second AE Title of the server."), aeTitle2);
  f.YesNo("Preview", "dicom_preview", T("Create preview images while storing."), preview);
  f.YesNo("Compress", "dicom_compress", T("Compress data while storing."), compress);
  f.YesNo("Insert Dates", "dicom_insertdates",
          T("Insert missing dates to study and series level while storing."), insertDates);
  f.YesNo(
      "Accept Duplicated Instances", "dicom_acceptduplicatedinstances",
      T("Accept instances which have an SOP Instance UID that already exists. A new SOP Instances UID will "
        "be created for the incoming instance."),
      acceptDuplicates);
  f.YesNo("Test Patients Name and Birthdate", "dicom_testpatientsnameandbirthdate",
          T("If no matching patient id was found, then try also to find a patient by searching for his name "
            "and birthdate."),
          testNameAndBirthdate);
  f.Text("Video Converter", "dicom_videoconverter",
         T("Name of the video converter executable. When use windows the full path is needed."),
         videoConverter);
  f.Text("Max Image Cache Size", "dicom_maxcachesize", T("The maximum size of the DICOM image cache in MB."),
         cacheSize);
  f.YesNo("Fast Storage", "dicom_faststorage",
          T("Send fast response to c-store message. Importing database information will be performed by a "
            "seperate thread."),
          fastStorage);
  // The select has four values, and a threshold other than 95, 90 or 85 falls back to 110, the one
  // captioned "Never". A stored 100, for example, is shown as "Never".
  const int shown = threshold == 95 || threshold == 90 || threshold == 85 ? threshold : 110;
  f.Choice(
      "Remove Data by Storage Threshold", "dicom_removedatathreshold",
      EscapeHtml(T("Warning: This setting is potential dangerous. ") + " " +
                 T("Always select \"Never\" if you want to opperate this software as a DICOM server or a "
                   "DICOM archive. This defines a theshold for the storage usage level, after which the "
                   "server will remove the oldest Dicom series stored.")),
      {"110=" + T("Never"), "95=95%", "90=90%", "85=85%"}, std::to_string(shown));
  // The count carries the session's decimal separator, the one InsertDicom uses when it reads this
  // field back.
  f.Text(
      "Remove Data Older Than", "common_removedataolderthandays",
      EscapeHtml(T("Warning: This setting is potential dangerous.") + " " +
                 T("Always select \"-1\" if you want to opperate this software as a DICOM server or a DICOM "
                   "archive.") +
                 " " +
                 T("This defines the max number of days, after which the server will remove the Dicom series "
                   "stored.")),
      DayCountText(removeOlderThanDays));
  AnswerForm(error, f.Html());
}

namespace {

// Adds the fields that both kinds of instance have. The names are put together from the prefix,
// for example "dicom_" and "port" to "dicom_port", and must equal the names that
// InsertDicomInstance and InsertWebInstance read. The hints in the table are English and are
// translated through the builder.
void AddInstanceFields(TFormBuilder& f, const TInstanceTexts& texts,
                       const std::vector<std::string>& certificates, const std::string& bind,
                       const std::string& port, bool tls, const std::string& certificateFile,
                       const std::string& keyFile) {
  const std::string prefix = texts.Prefix;
  const auto name = [&](const char* field) { return prefix + field; };
  f.Text("Bind", name("bind"), f.T(texts.BindHint), bind);
  f.Text("Port", name("port"), f.T(texts.PortHint), port);
  f.YesNo("Enable TLS Engine", name("sslengine"), f.T(texts.TlsHint), tls);
  // The first option is empty: no file chosen.
  std::vector<std::string> options{"="};
  // A file name is value and caption at once. The same list serves the certificate and the key, so
  // both selects offer all the names; Choice takes its options by value, so the first call leaves
  // the list intact for the second.
  for (const std::string& c : certificates) options.push_back(c + "=" + c);
  f.Choice("TLS Certificate File", name("sslcertificatefile"),
           f.T("The TLS Certificate File. Only needed when TLS Engine is enabled."), options,
           certificateFile);
  f.Choice("TLS Certificate Key File", name("sslcertificatekeyfile"),
           f.T("The TLS Certificate Key File. Only needed when TLS Engine is enabled."), options, keyFile);
}

}  // namespace

void TSettingsAdminHtmlObject::ShowDicomInstanceForm(const std::string& error, int instance,
                                                     const std::string& bind, const std::string& port,
                                                     bool tls, const std::string& certificateFile,
                                                     const std::string& keyFile) {
  TFormBuilder f(Language, Format1(T(kDicomTexts.Title), instance), kDicomTexts.Action, ConfirmToken());
  // The save has no other way to know which instance is meant: InstanceNumber throws there when
  // this field is missing.
  f.Hidden("instanceno", std::to_string(instance));
  AddInstanceFields(f, kDicomTexts, CertificateNames(), bind, port, tls, certificateFile, keyFile);
  AnswerForm(error, f.Html());
}

void TSettingsAdminHtmlObject::ShowWebForm(const std::string& error, const std::string& timeout,
                                           const std::string& loginLayout) {
  TFormBuilder f(Language, T("Web settings"), "insertweb", ConfirmToken());
  f.Text("Session Timeout", "web_timeout", T("Min user inactivity before logout (in seconds)."), timeout);
  std::vector<std::string> options;
  for (const std::string& line : GetLayoutList()) {
    // A line "a=b" becomes the option "b=a". For a line without "=", eq + 1 wraps round to 0 and
    // both substr calls return the whole line, which then is value and caption.
    const std::size_t eq = line.find('=');
    // The folder name is the caption; value and caption swap places.
    options.push_back(line.substr(eq + 1) + "=" + line.substr(0, eq));
  }
  f.Choice("Login Layout", "web_loginlayout", T("The web layout to be shown at the login page."), options,
           loginLayout);
  AnswerForm(error, f.Html());
}

void TSettingsAdminHtmlObject::ShowWebInstanceForm(const std::string& error, int instance,
                                                   const std::string& bind, const std::string& port, bool tls,
                                                   const std::string& certificateFile,
                                                   const std::string& keyFile) {
  TFormBuilder f(Language, Format1(T(kWebTexts.Title), instance), kWebTexts.Action, ConfirmToken());
  f.Hidden("instanceno", std::to_string(instance));
  AddInstanceFields(f, kWebTexts, CertificateNames(), bind, port, tls, certificateFile, keyFile);
  AnswerForm(error, f.Html());
}

void TSettingsAdminHtmlObject::ShowDBForm(const std::string& error, const std::string& host,
                                          const std::string& database, const std::string& user) {
  // There is no argument for the password: when the form is shown again after a failed check, the
  // input is empty and a new password has to be typed once more.
  TFormBuilder f(Language, T("Database settings"), "insertdb", ConfirmToken());
  f.Text("Host", "db_host", T("The host on which the db server is running."), host);
  f.Text("Database", "db_database", T("The database."), database);
  f.Text("User", "db_user", EscapeHtml(T("The database user's name.")), user);
  f.Password("Password", "db_password", EscapeHtml(T("The database user's password.")));
  AnswerForm(error, f.Html());
}

void TSettingsAdminHtmlObject::ShowStorageForm(const std::string& error, double moveToSecondaryDays) {
  // InsertStorage does not come back to this form, because it turns unreadable text into -1
  // instead of reporting an error.
  TFormBuilder f(Language, T("Storage settings"), "insertstorage", ConfirmToken());
  f.Text(
      "Move to Secondary Time", "store_movetosecondray",
      EscapeHtml(T("Always select \"-1\" if you don't have configured a secondary storage.") + " " +
                 T("This defines how many days the DICOM files are kept on the primary storage before moving "
                   "them to the secondary storage.")),
      DayCountText(moveToSecondaryDays));
  AnswerForm(error, f.Html());
}

void TSettingsAdminHtmlObject::ShowHL7Form(const std::string& error, bool enabled, const std::string& bind,
                                           const std::string& port, const std::string& applicationName,
                                           const std::string& facilityName) {
  // The port is text and is shown as stored or posted; InsertHL7 checks that it is not empty, not
  // that it is a number.
  TFormBuilder f(Language, T("HL7 settings"), "inserthl7", ConfirmToken());
  f.YesNo("Enabled", "hl7_enabled", T("Should the HL7 Server been started."), enabled);
  f.Text("Bind", "hl7_bind", T("The HL7 interface the server is listening on."), bind);
  f.Text("Port", "hl7_port", T("The HL7 port the server is listening on."), port);
  f.Text("Application Name", "hl7_appname", T("The HL7 application name."), applicationName);
  f.Text("Facility Name", "hl7_facilityname", T("The HL7 facility name."), facilityName);
  AnswerForm(error, f.Html());
}

void TSettingsAdminHtmlObject::ShowSMTPForm(const std::string& error, const std::string& server,
                                            const std::string& port, const std::string& mailFrom,
                                            const std::string& mailTo, const std::string& user,
                                            const std::string& connectionSecurity, const std::string& subject,
                                            bool onError) {
  TFormBuilder f(Language, T("SMTP Server"), "insertsmtp", ConfirmToken());
  f.Text("Server", "smtp_server", T("The name or ip address of the smtp server."), server);
  f.Text("Port", "smtp_port", T("The port of the smtp server."), port);
  f.Text("Sender Email Address", "smtp_address", T("The email address associated with the account."),
         mailFrom);
  f.Text("User", "smtp_user", EscapeHtml(T("The user's name.")), user);
  f.Password("Password", "smtp_password", EscapeHtml(T("The user's password.")));
  // The values before "=" stay English and are what gets stored; the translation affects the
  // captions alone. "None" is also the value InsertSMTP uses when no selection arrives.
  f.Choice("Connection Security", "smtp_connectionsecurity", T("Connection security."),
           {"None=" + T("None"), "StartTLS=" + T("StartTLS"), "SSL/TLS=" + T("SSL/TLS")}, connectionSecurity);
  f.Text("Receiver Email Address", "smtp_toaddress", T("The receivers email address."), mailTo);
  f.Text("Email Subject", "smtp_subject", T("Email Subject"), subject);
  f.YesNo("Email Error Messages", "smtp_onerror",
          EscapeHtml(T("Send e-mail, when a log message has the level \"error\".")), onError);
  AnswerForm(error, f.Html());
}

// ---------------------------------------------------------------------------
// Saves: every check runs and adds its message; only a save without any
// message writes, and then all of its values.

void TSettingsAdminHtmlObject::InsertCommon() {
  const std::string dataDir = Param("default_datadir");
  const std::string importerPath = Param("autoimporter_path");
  const bool storeFailed = ReadBool(Param("autoimporter_storefailed"));
  const bool autoAddUsers = ReadBool(Param("autoaddusers"));
  std::error_code ec;
  std::string error;
  // With an error code, is_directory returns false for a path it cannot examine instead of
  // throwing, so such a path gets the same message as a missing directory. An empty text is no
  // directory either.
  if (!std::filesystem::is_directory(dataDir, ec)) error += T("Data directory doesn't exist!") + "<br />";
  if (importerPath.empty() || !std::filesystem::is_directory(importerPath, ec))
    error += T("Auto importer directory doesn't exist!") + "<br />";
  // The form is built from the posted values, so the administrator corrects what was typed.
  // Nothing has been written at this point.
  if (!error.empty()) return ShowCommonForm(error, dataDir, importerPath, storeFailed, autoAddUsers);
  TSettings& s = Settings();
  s.SetDataDir(dataDir);
  s.SetImporterPath(importerPath);
  s.SetImporterStoreFailed(storeFailed);
  s.SetAutoAddUsers(autoAddUsers);
  RedirectToOverview(T("Settings saved."));
}

void TSettingsAdminHtmlObject::InsertDicom() {
  const std::string aeTitle = Param("dicom_aetitle");
  const std::string aeTitle2 = Param("dicom_aetitle2");
  const bool preview = ReadBool(Param("dicom_preview"));
  const bool compress = ReadBool(Param("dicom_compress"));
  const bool insertDates = ReadBool(Param("dicom_insertdates"));
  const bool acceptDuplicates = ReadBool(Param("dicom_acceptduplicatedinstances"));
  const bool testNameAndBirthdate = ReadBool(Param("dicom_testpatientsnameandbirthdate"));
  const std::string cacheText = Param("dicom_maxcachesize");
  const std::string thresholdText = Param("dicom_removedatathreshold");
  const char separator =
      Session ? Session->FormatSettings.DecimalSeparator : TFormatSettings{}.DecimalSeparator;
  // Adjusted before the checks, without a message of its own. If another field fails, the form
  // already shows the adjusted count: "abc" comes back as -1.
  const double olderThan = NormalisedDays(Param("common_removedataolderthandays"), separator);
  const std::string videoConverter = Param("dicom_videoconverter");
  const bool fastStorage = ReadBool(Param("dicom_faststorage"));

  std::string error;
  if (aeTitle.empty()) error += T("AE Title not set!") + "<br />";
  // 128 is both the default and the lower limit: an empty field gives 128, "64" is raised to 128
  // and "512" is kept.
  int cacheSize = 128;
  if (!cacheText.empty() && !ReadInteger(cacheText, cacheSize))
    error += T("Max cache size is not a number!") + "<br />";
  cacheSize = std::max(cacheSize, 128);
  // 110 is the value captioned "Never" in the form, so a missing field does not switch the removal
  // on.
  int threshold = 110;
  if (!thresholdText.empty() && !ReadInteger(thresholdText, threshold)) {
    error += T("Remove data threshold is not a number!") + "<br />";
    // Text such as "90x" has already put 90 into the variable although the read failed. Restoring
    // 110 keeps the form from preselecting a limit that was not properly given.
    threshold = 110;
  }
  // Values below the lowest choice of the form are raised to it: 50 becomes 85. Higher ones, 110
  // included, pass unchanged.
  threshold = std::max(threshold, 85);
  // The cache size goes back as the text that was typed, not as the adjusted number, so a wrong
  // entry can be corrected. The threshold goes back as a number, from which the form picks its
  // option.
  if (!error.empty())
    return ShowDicomForm(error, aeTitle, aeTitle2, preview, compress, insertDates, acceptDuplicates,
                         threshold, olderThan, cacheText, testNameAndBirthdate, videoConverter, fastStorage);
  TSettings& s = Settings();
  s.SetDicomAETitle(aeTitle);
  s.SetDicomAETitle2(aeTitle2);
  s.SetDicomPreview(preview);
  s.SetDicomCompress(compress);
  s.SetDicomInsertDates(insertDates);
  s.SetDicomAcceptDuplicatedInstances(acceptDuplicates);
  s.SetDicomTestPatientsNameAndBirthdate(testNameAndBirthdate);
  s.SetDicomMaxImageCacheSize(cacheSize);
  s.SetDicomRemoveOldDataThreshold(threshold);
  s.SetDicomRemoveDataOlderThanDays(olderThan);
  s.SetDicomVideoConverter(videoConverter);
  s.SetDicomFastStorage(fastStorage);
  RedirectToOverview(T("Settings saved."));
}

void TSettingsAdminHtmlObject::InsertDicomInstance() {
  const int n = InstanceNumber();
  // The count is read afresh, since instances may have been added or deleted after the form was
  // shown. A number that no longer fits ends in a redirect, before a field is checked or written.
  if (!CheckNewOrListedInstance(n, InstanceCount(false))) return;
  // The order follows the fields of TInstanceValues: interface, port, TLS switch, certificate,
  // key.
  TInstanceValues v{Param("dicom_bind"), Param("dicom_port"), ReadBool(Param("dicom_sslengine")),
                    Param("dicom_sslcertificatefile"), Param("dicom_sslcertificatekeyfile")};
  std::string error;
  if (v.Port.empty()) error += T("Port not set!") + "<br />";
  if (v.Bind.empty()) error += T("Interface not set!") + "<br />";
  // The two files are required with TLS switched on. With it off they may be empty, and whatever
  // was posted is still stored. This message comes last and so needs no line break after it.
  if (v.Tls && (v.CertificateFile.empty() || v.KeyFile.empty())) error += T(kDicomTexts.TlsMessage);
  if (!error.empty())
    return ShowDicomInstanceForm(error, n, v.Bind, v.Port, v.Tls, v.CertificateFile, v.KeyFile);
  TSettings& s = Settings();
  // The same five setters serve an edit and a new instance; for a new one, n is the count before
  // the save.
  s.SetDicomServerBind(n, v.Bind);
  s.SetDicomServerPort(n, v.Port);
  s.SetDicomServerSSLEngine(n, v.Tls);
  s.SetDicomServerSSLCertificateFile(n, v.CertificateFile);
  s.SetDicomServerSSLCertificateKeyFile(n, v.KeyFile);
  RedirectToOverview(T("Settings saved."));
}

void TSettingsAdminHtmlObject::InsertWeb() {
  const std::string timeoutText = Param("web_timeout");
  const std::string layout = Param("web_loginlayout");
  int timeout = 0;
  // An empty field fails as well, since ReadInteger wants at least one digit. The form gets the
  // typed text back, not the 0 the variable started with.
  if (!ReadInteger(timeoutText, timeout))
    return ShowWebForm(T("Unable to convert session timeout!") + "<br />", timeoutText, layout);
  Settings().SetWebSessionTimeoutDelta(timeout);
  Settings().SetWebLoginLayout(layout);
  RedirectToOverview(T("Settings saved."));
}

void TSettingsAdminHtmlObject::InsertWebInstance() {
  const int n = InstanceNumber();
  // Runs like InsertDicomInstance, with the "web_" field names and the web setters. The checks are
  // written out in both, so a new rule for instances has to be added twice.
  if (!CheckNewOrListedInstance(n, InstanceCount(true))) return;
  TInstanceValues v{Param("web_bind"), Param("web_port"), ReadBool(Param("web_sslengine")),
                    Param("web_sslcertificatefile"), Param("web_sslcertificatekeyfile")};
  std::string error;
  if (v.Port.empty()) error += T("Port not set!") + "<br />";
  if (v.Bind.empty()) error += T("Interface not set!") + "<br />";
  if (v.Tls && (v.CertificateFile.empty() || v.KeyFile.empty())) error += T(kWebTexts.TlsMessage);
  if (!error.empty())
    return ShowWebInstanceForm(error, n, v.Bind, v.Port, v.Tls, v.CertificateFile, v.KeyFile);
  TSettings& s = Settings();
  s.SetWebServerBind(n, v.Bind);
  s.SetWebServerPort(n, v.Port);
  s.SetWebServerSSLEngine(n, v.Tls);
  s.SetWebServerSSLCertificateFile(n, v.CertificateFile);
  s.SetWebServerSSLCertificateKeyFile(n, v.KeyFile);
  RedirectToOverview(T("Settings saved."));
}

void TSettingsAdminHtmlObject::InsertDB() {
  const std::string host = Param("db_host");
  const std::string database = Param("db_database");
  const std::string user = Param("db_user");
  // The password input comes empty: an empty one keeps the stored password.
  const std::string password = Param("db_password");
  TSettings& s = Settings();
  std::string error;
  // An empty host is the embedded engine.
  if (database.empty()) error += T("Database not set!") + "<br />";
  if (user.empty()) error += T("Database user not set!") + "<br />";
  // An empty input is an error only while no password is stored, as on a first setup. Once there
  // is one, the other database settings can be changed without typing it again.
  if (password.empty() && s.GetDBPassword().empty()) error += T("Database password not set!") + "<br />";
  if (!error.empty()) return ShowDBForm(error, host, database, user);
  s.SetDBHost(host);
  s.SetDBDatabase(database);
  s.SetDBUser(user);
  // An unconditional write would erase the stored password whenever the form is saved with its
  // empty input.
  if (!password.empty()) s.SetDBPassword(password);
  RedirectToOverview(T("Settings saved."));
}

void TSettingsAdminHtmlObject::InsertStorage() {
  const char separator =
      Session ? Session->FormatSettings.DecimalSeparator : TFormatSettings{}.DecimalSeparator;
  // This save has no error path: an empty or unreadable field is stored as -1, and a positive
  // count below one hour as one hour.
  Settings().SetStorageMoveToSecondary(NormalisedDays(Param("store_movetosecondray"), separator));
  RedirectToOverview(T("Settings saved."));
}

void TSettingsAdminHtmlObject::InsertHL7() {
  const bool enabled = ReadBool(Param("hl7_enabled"));
  const std::string bind = Param("hl7_bind");
  const std::string port = Param("hl7_port");
  const std::string applicationName = Param("hl7_appname");
  const std::string facilityName = Param("hl7_facilityname");
  std::string error;
  // Port and interface are required even when the HL7 server is being switched off, because they
  // are written together with the switch.
  if (port.empty()) error += T("Port not set!") + "<br />";
  if (bind.empty()) error += T("Interface not set!") + "<br />";
  if (!error.empty()) return ShowHL7Form(error, enabled, bind, port, applicationName, facilityName);
  TSettings& s = Settings();
  s.SetHL7Enabled(enabled);
  s.SetHL7Bind(bind);
  s.SetHL7Port(port);
  s.SetHL7ApplicationName(applicationName);
  s.SetHL7FacilityName(facilityName);
  RedirectToOverview(T("Settings saved."));
}

void TSettingsAdminHtmlObject::InsertSMTP() {
  const std::string server = Param("smtp_server");
  const std::string port = Param("smtp_port");
  const std::string mailFrom = Param("smtp_address");
  const std::string mailTo = Param("smtp_toaddress");
  const std::string user = Param("smtp_user");
  const std::string password = Param("smtp_password");
  std::string security = Param("smtp_connectionsecurity");
  // A missing selection becomes one of the form's own values, so the select can show it again
  // after a failed check.
  if (security.empty()) security = "None";
  const std::string subject = Param("smtp_subject");
  const bool onError = ReadBool(Param("smtp_onerror"));
  std::string error;
  // Just the port and the server are required; the addresses, the user and the subject may be
  // empty.
  if (port.empty()) error += T("Port not set!") + "<br />";
  if (server.empty()) error += T("Server not set!") + "<br />";
  if (!error.empty())
    return ShowSMTPForm(error, server, port, mailFrom, mailTo, user, security, subject, onError);
  TSettings& s = Settings();
  s.SetSMTPServer(server);
  s.SetSMTPPort(port);
  s.SetSMTPMailFrom(mailFrom);
  s.SetSMTPMailTo(mailTo);
  s.SetSMTPUsername(user);
  // Without a user name the mail goes without authentication: no password
  // is kept for it. Otherwise an empty input keeps the stored password.
  if (user.empty())
    s.SetSMTPPassword("");
  else if (!password.empty())
    s.SetSMTPPassword(password);
  s.SetSMTPConnectionSecurity(security);
  s.SetSMTPSubject(subject);
  s.SetSMTPOnError(onError);
  RedirectToOverview(T("Settings saved."));
}

// ---------------------------------------------------------------------------
// Instance deletion

namespace {

// Answers with a page and deletes nothing: a notice when a single instance is left, otherwise a
// question whose link runs the deletion. The number must have passed CheckListedInstance, because
// it goes into the question and the link as it is.
void AskDelete(TSettingsAdminHtmlObject& page, bool web, int n, const std::string& language) {
  const TInstanceTexts& texts = web ? kWebTexts : kDicomTexts;
  const auto t = [&](const char* text) { return TranslateIfLoaded(text, language); };
  page.Answer().Kind = 0;
  page.Answer().ContentType = "text/html";
  const std::string overview = page.Request().BaseURL + "admin/settings";
  // The last instance gets a notice with a link back to the overview, so no delete link is offered
  // for it.
  if (InstanceCount(web) == 1) {
    page.AddContent(GetAlertBoxHtml(t(texts.OnlyOneMessage), overview, t("Server Settings"), t("OK"), 1));
  } else {
    // The address ends up in HTML, so its "&" is written as "&amp;". The token goes along because
    // the delete commands are marked kChanges in CommandTable.
    page.AddContent(GetConfirmBoxHtml(Format1(t(texts.AskText), n),
                                      page.Request().BaseURL + "admin/settings/" + texts.DeleteCommand +
                                          "?instanceno=" + std::to_string(n) +
                                          "&amp;token=" + page.ConfirmToken(),
                                      overview, t("Server Settings"), language));
  }
  page.RenderPage(page.Answer().Text);
}

}  // namespace

void TSettingsAdminHtmlObject::AskDeleteWebInstance() {
  const int n = InstanceNumber();
  // Checked before asking, so the question cannot name an instance that is not listed.
  if (!CheckListedInstance(n, InstanceCount(true))) return;
  AskDelete(*this, true, n, Language);
}

void TSettingsAdminHtmlObject::AskDeleteDicomInstance() {
  const int n = InstanceNumber();
  // The DICOM count goes with the false passed below; both must name the same kind, or the number
  // would be checked against the wrong list.
  if (!CheckListedInstance(n, InstanceCount(false))) return;
  AskDelete(*this, false, n, Language);
}

void TSettingsAdminHtmlObject::DeleteWebInstance() {
  const int n = InstanceNumber();
  // Read once before the deletion, for the range test and for the last-instance test.
  const int count = InstanceCount(true);
  if (!CheckListedInstance(n, count)) return;
  // The asking step guards the last instance only for pages that use it.
  if (count == 1) return RedirectToOverview(T(kWebTexts.OnlyOneMessage));
  Settings().DeleteWebServer(n);
  // An empty message leaves the parameter off the address, so the overview opens without a notice;
  // the missing box shows the result.
  RedirectToOverview("");
}

void TSettingsAdminHtmlObject::DeleteDicomInstance() {
  const int n = InstanceNumber();
  const int count = InstanceCount(false);
  if (!CheckListedInstance(n, count)) return;
  // Keeps one DICOM instance even when this command is called without the asking step before it.
  if (count == 1) return RedirectToOverview(T(kDicomTexts.OnlyOneMessage));
  Settings().DeleteDicomServer(n);
  RedirectToOverview("");
}

void TSettingsAdminHtmlObject::TestSMTP() {
  // The log's error mail sends it with the mail settings of the last start.
  GlobalLog().Error("[UserNotifier] This is a test for e-mail error messages.");
  // The text confirms that the log entry was written, not that a mail was delivered.
  RedirectToOverview(T("Test error message generated."));
}

// ---------------------------------------------------------------------------
// Overview: reads the store only.

void TSettingsAdminHtmlObject::ShowOverview() {
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  std::string html = "<h2>" + T("Server Settings") + "</h2>\r\n";
  html += "<div class=\"row nubocontainer\">\r\n<div class=\"col-md-6\">\r\n";
  // The sections are collected in a local string and added to the page last, so the notices below
  // stand above them although they are built later.
  html += GetDicomSectionHtml();
  html += GetStorageSectionHtml();
  html += GetCommonSectionHtml();
  html += "</div>\r\n<div class=\"col-md-6\">\r\n";
  html += GetWebSectionHtml();
  html += GetDBSectionHtml();
  html += GetHL7SectionHtml();
  html += GetSMTPSectionHtml();
  html += "</div>\r\n</div>\r\n";
  // Any link can carry a message: shown as text.
  const std::string message = Param("message");
  if (!message.empty()) AddContent("<div class=\"alert alert-info\">" + EscapeHtml(message) + "</div>\r\n");
  // Appears while the store reports a change, since saved settings take effect with a restart. The
  // restart link carries the token, like the other links here that have an effect.
  if (Settings().GetModified())
    AddContent(
        GetAlertBoxHtml(T("The settings have been changed. In order to become effective the program "
                          "must be restarted. Please make sure that no data are incoming. Click the link "
                          "to restart."),
                        Request().BaseURL + "admin/restart?token=" + ConfirmToken(), "", T("Restart"), 1));
  AddContent(html);
  RenderPage(Answer().Text);
}

std::string TSettingsAdminHtmlObject::GetSettingRowHtml(const std::string& caption, const std::string& value,
                                                        const std::string& hint) const {
  // Callers hand over the value as finished HTML: stored texts go through EscapeHtml first, while
  // the removal threshold arrives as a span with a colour. A new row that shows stored text has to
  // escape it as well. The caption is passed in English together with the page language.
  return GetDescriptionRowHtml(caption, value, hint, Language);
}

namespace {

// One "●" per byte: the length shows, the password does not.
std::string Dots(const std::string& password) {
  std::string dots;
  for (std::size_t i = 0; i < password.size(); ++i) dots += "\xE2\x97\x8F";
  return dots;
}

}  // namespace

std::string TSettingsAdminHtmlObject::InstanceBlockHtml(bool web, int instance) {
  const TInstanceValues v = StoredInstance(web, instance);
  const std::string number = std::to_string(instance);
  // Completes the command names in the links: "web" gives "webinstance" and "delwebinst", "dicom"
  // gives "dicominstance" and "deldicominst". These must stay rows of CommandTable.
  const std::string kind = web ? "web" : "dicom";
  // With TLS on, the certificate is named without its extension: "server.crt" gives "On - server".
  // The extension is removed before escaping, so the escaped text is not cut.
  const std::string tls =
      v.Tls ? T("On -") + " " + EscapeHtml(WithoutExtension(v.CertificateFile)) : T("Off");
  std::string rows;
  rows += GetSettingRowHtml("Bind", EscapeHtml(v.Bind),
                            T(web ? "The interface the web server is listening on."
                                  : "The DICOM interface the server is listening on."));
  rows += GetSettingRowHtml(
      "Port", EscapeHtml(v.Port),
      T(web ? "The port the web server is listening on." : "The DICOM port the server is listening on."));
  rows += GetSettingRowHtml("TLS", tls, T("Enable Transport Layer Security for HTTP."));
  // Delete leads to the asking command, which changes nothing, so neither link carries a token.
  return BoxHtml(
      Format1(T("Server Instance %d"), instance),
      {{Request().BaseURL + "admin/settings/" + kind + "instance?instanceno=" + number, T("Edit")},
       {Request().BaseURL + "admin/settings/del" + kind + "inst?instanceno=" + number, T("Delete")}},
      rows);
}

std::string TSettingsAdminHtmlObject::GetDicomSectionHtml() {
  TSettings& s = Settings();
  const auto yes = [&](bool value) { return T(BoolText(value)); };
  std::string rows;
  rows += GetSettingRowHtml("AE Title", EscapeHtml(s.GetDicomAETitle()), T("The AE Title of the server."));
  rows += GetSettingRowHtml("Second AE Title", EscapeHtml(s.GetDicomAETitle2()),
                            T("The second AE Title of the server."));
  rows += GetSettingRowHtml("Preview", yes(s.GetDicomPreview()), T("Create preview images while storing."));
  rows += GetSettingRowHtml("Compress", yes(s.GetDicomCompress()), T("Compress data while storing."));
  rows += GetSettingRowHtml("Insert Dates", yes(s.GetDicomInsertDates()),
                            T("Insert missing dates to study and series level while storing."));
  rows +=
      GetSettingRowHtml("Accept Duplicated Instances", yes(s.GetDicomAcceptDuplicatedInstances()),
                        T("Accept instances which have an SOP Instance UID that already exists. A new SOP "
                          "Instances UID will be created for the incoming instance."));
  rows +=
      GetSettingRowHtml("Test Patients Name and Birthdate", yes(s.GetDicomTestPatientsNameAndBirthdate()),
                        T("If no matching patient id was found, then try also to find a patient by searching "
                          "for his name and birthdate."));
  rows += GetSettingRowHtml(
      "Video Converter", EscapeHtml(s.GetDicomVideoConverter()),
      T("Name of the video converter executable. When use windows the full path is needed."));
  rows += GetSettingRowHtml("Max Image Cache Size", std::to_string(s.GetDicomMaxImageCacheSize()) + " MB",
                            T("The maximum size of the DICOM image cache in MB."));
  rows += GetSettingRowHtml("Fast Storage", yes(s.GetDicomFastStorage()),
                            T("Send fast response to c-store message. Importing database information will be "
                              "performed by a seperate thread."));
  // From 100 on the row reads "Never", which covers the stored 110. A lower value such as 90 is
  // shown as "90%" on red, because the server may then remove stored series.
  const int threshold = s.GetDicomRemoveOldDataThreshold();
  rows += GetSettingRowHtml(
      "Remove Data by Threshold",
      threshold >= 100 ? T("Never")
                       : "<span style=\"background-color: red\">" + std::to_string(threshold) + "%</span>",
      T("Warning: This setting is potential dangerous. Always select \"Never\" if you want "
        "to opperate this software as a DICOM server or a DICOM archive. This defines a "
        "theshold for the storage usage level, after which the server will remove the "
        "oldest Dicom series stored."));
  rows += GetSettingRowHtml("Remove Data Older Than",
                            DayCountText(s.GetDicomRemoveDataOlderThanDays()) + " " + T("Days"),
                            T("Warning: This setting is potential dangerous.") + " " +
                                T("Always select \"-1\" if you want to opperate this software as a DICOM "
                                  "server or a DICOM archive.") +
                                " " +
                                T("This defines the max number of days, after which the server will remove "
                                  "the Dicom series stored."));
  // The count ends the list and numbers the link for a new instance. With two instances, boxes 0
  // and 1 are drawn and the link asks for number 2, which CheckNewOrListedInstance accepts as new.
  const int count = s.GetDicomServerCount();
  std::string instances;
  for (int i = 0; i < count; ++i) instances += InstanceBlockHtml(false, i);
  return BoxHtml(T("DICOM Settings"),
                 {{Request().BaseURL + "admin/settings/dicom", T("Edit")},
                  {Request().BaseURL + "admin/settings/dicominstance?instanceno=" + std::to_string(count),
                   T("Add Instance")}},
                 rows, instances);
}

std::string TSettingsAdminHtmlObject::GetStorageSectionHtml() {
  // Shown through DayCountText like the form field, so the overview and the form have the same
  // separator and the same six digits. A stored -1 appears as "-1" followed by the translated
  // "Days".
  const std::string rows = GetSettingRowHtml(
      "Move to Secondary Time", DayCountText(Settings().GetStorageMoveToSecondary()) + " " + T("Days"),
      T("Always select \"-1\" if you don't have configured a secondary storage.") + " " +
          T("This defines how many days the DICOM files are kept on the primary storage before moving them "
            "to the "
            "secondary storage."));
  return BoxHtml(T("Storage settings"), {{Request().BaseURL + "admin/settings/storage", T("Edit")}}, rows);
}

std::string TSettingsAdminHtmlObject::GetCommonSectionHtml() {
  TSettings& s = Settings();
  std::string rows;
  // The directories are free text and are escaped; the flags below are fixed words and need just
  // the translation.
  rows +=
      GetSettingRowHtml("Data Directory", EscapeHtml(s.GetDataDir()), T("The data directory of the server."));
  rows += GetSettingRowHtml("Auto Importer Directory", EscapeHtml(s.GetImporterPath()),
                            T("The directory from where the server will automatically import dicom files."));
  rows += GetSettingRowHtml("Auto Importer Store Failed Files", T(BoolText(s.GetImporterStoreFailed())),
                            T("Should the server store files, which he could not import, in the \"FAILED\" "
                              "dircetory?"));
  rows += GetSettingRowHtml("Auto Add New Users", T(BoolText(s.GetAutoAddUsers())),
                            T("Add unknown DICOM and HL7 clients as new pending users?"));
  return BoxHtml(T("Common settings"), {{Request().BaseURL + "admin/settings/common", T("Edit")}}, rows);
}

std::string TSettingsAdminHtmlObject::GetWebSectionHtml() {
  TSettings& s = Settings();
  std::string rows;
  rows += GetSettingRowHtml("Session Timeout", std::to_string(s.GetWebSessionTimeoutDelta()),
                            T("Min user inactivity before logout (in seconds)."));
  rows += GetSettingRowHtml("Login Layout", EscapeHtml(s.GetWebLoginLayout()),
                            T("The web layout to be shown at the login page."));
  // Same numbering as in the DICOM box: the instances run from 0 to count - 1, and the link for a
  // new one uses the count.
  const int count = s.GetWebServerCount();
  std::string instances;
  for (int i = 0; i < count; ++i) instances += InstanceBlockHtml(true, i);
  return BoxHtml(T("Web settings"),
                 {{Request().BaseURL + "admin/settings/web", T("Edit")},
                  {Request().BaseURL + "admin/settings/webinstance?instanceno=" + std::to_string(count),
                   T("Add Instance")}},
                 rows, instances);
}

std::string TSettingsAdminHtmlObject::GetDBSectionHtml() {
  TSettings& s = Settings();
  std::string rows;
  rows +=
      GetSettingRowHtml("Host", EscapeHtml(s.GetDBHost()), T("The host on which the db server is running."));
  rows += GetSettingRowHtml("Database", EscapeHtml(s.GetDBDatabase()), T("The database."));
  rows += GetSettingRowHtml("User", EscapeHtml(s.GetDBUser()), T("The database user's name."));
  // The dots contain nothing that needs escaping, and an empty password gives an empty value, so
  // the row also tells whether one is stored.
  rows += GetSettingRowHtml("Password", Dots(s.GetDBPassword()), T("The database user's password."));
  return BoxHtml(T("Database settings"), {{Request().BaseURL + "admin/settings/db", T("Edit")}}, rows);
}

std::string TSettingsAdminHtmlObject::GetHL7SectionHtml() {
  // The HL7 server has one interface and one port instead of numbered instances, so its box has an
  // Edit link and no link to add one.
  TSettings& s = Settings();
  std::string rows;
  rows += GetSettingRowHtml("Enabled", BoolText(s.GetHL7Enabled()), T("Should the HL7 Server been started."));
  rows += GetSettingRowHtml("Bind", EscapeHtml(s.GetHL7Bind()),
                            T("The HL7 interface the server is listening on."));
  rows +=
      GetSettingRowHtml("Port", EscapeHtml(s.GetHL7Port()), T("The HL7 port the server is listening on."));
  rows += GetSettingRowHtml("Application Name", EscapeHtml(s.GetHL7ApplicationName()),
                            T("The HL7 application name."));
  rows += GetSettingRowHtml("Facility Name", EscapeHtml(s.GetHL7FacilityName()), T("The HL7 facility name."));
  return BoxHtml(T("HL7 settings"), {{Request().BaseURL + "admin/settings/hl7", T("Edit")}}, rows);
}

std::string TSettingsAdminHtmlObject::GetSMTPSectionHtml() {
  TSettings& s = Settings();
  std::string rows;
  rows += GetSettingRowHtml("Server", EscapeHtml(s.GetSMTPServer()),
                            T("The name or ip address of the smtp server."));
  rows += GetSettingRowHtml("Port", EscapeHtml(s.GetSMTPPort()), T("The port of the smtp server."));
  rows += GetSettingRowHtml("Sender Email Address", EscapeHtml(s.GetSMTPMailFrom()),
                            T("The senders email address associated with the account."));
  rows += GetSettingRowHtml("User", EscapeHtml(s.GetSMTPUsername()), T("The user's name."));
  // As in the database box, the row gives away the length and not the password.
  rows += GetSettingRowHtml("Password", Dots(s.GetSMTPPassword()), T("The user's password."));
  rows += GetSettingRowHtml("Connection Security", EscapeHtml(s.GetSMTPConnectionSecurity()),
                            T("Connection security."));
  rows += GetSettingRowHtml("Receiver Email Address", EscapeHtml(s.GetSMTPMailTo()),
                            T("The receivers email address."));
  rows += GetSettingRowHtml("Email Subject", EscapeHtml(s.GetSMTPSubject()), T("The subject of the email."));
  rows += GetSettingRowHtml("Email Error Messages", BoolText(s.GetSMTPOnError()),
                            T("Send e-mail, when a log message has the level \"error\"."));
  // The test is started by a plain link, which is why its row in CommandTable accepts any method;
  // the token is added because that row is marked kChanges.
  return BoxHtml(T("SMTP Server settings"),
                 {{Request().BaseURL + "admin/settings/smtp", T("Edit")},
                  {Request().BaseURL + "admin/settings/smtptest?token=" + ConfirmToken(), T("Test")}},
                 rows);
}

// ---------------------------------------------------------------------------

void RegisterSettingsAdminPage() {
  // The class name is the key that ties the parts together: the same string stands in Register, in
  // JoinFamily and in CommandTable, and a new name has to go into all three.
  PageClassRegistry().Register("TSettingsAdminHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TSettingsAdminHtmlObject>(parent);
  });
  PageClassRegistry().JoinFamily(kAdminPages, "TSettingsAdminHtmlObject", 10);
}

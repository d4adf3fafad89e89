/*
 * Serves the pages that list, upload, create and delete TLS certificate files in a folder on disk.
 * CommandTable maps each URL command to a member; the form and question pages only build HTML, and
 * the commands behind them change the files and, when they succeed, answer through RedirectToList.
 * The outcome travels in the redirect's query: ShowList prints "message" and offers a restart when
 * "u" is "t", which is set if a web or DICOM server setting names the changed file. A certificate
 * and its key belong together only by sharing the name before the extension.
 */
#include "web/tools/CertificatesManagerHtmlObject.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <memory>
#include <utility>

#include "host/Config.h"
#include "host/HugeStream.h"
#include "host/X509Certificate.h"
#include "platform/ChildProcess.h"
#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"

using webtools::detail::Format;

namespace {

// The file name of a path (after the last "/").
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name without its extension (up to the last ".").
std::string Stem(const std::string& name) {
  // Only the last extension goes: "site.example.cert" gives "site.example", and a name without a
  // dot comes back unchanged.
  const std::size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The folder text is joined directly to each entry name, so it must end with "/". A folder that
// cannot be opened gives an empty list, just like an empty one. The order is whatever readdir
// delivers; nothing is sorted here.
std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> paths;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return paths;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Skipping names with a leading dot also drops the "." and ".." entries that readdir returns.
    if (!name.empty() && name[0] != '.') paths.push_back(folder + name);
  }
  ::closedir(dir);
  return paths;
}

// Writes the uploaded bytes to the file; raises EFCreateError when the file
// cannot be written.
void SaveUpload(TDataFormParamItem& item, const std::string& target) {
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw EFCreateError("Cannot create file \"" + target + "\".");
  // The stream may have been read before, so copying starts from its beginning explicitly.
  item.Data->Seek(0, TSeekOrigin::Beginning);
  char buffer[65536];
  for (std::size_t n; (n = item.Data->Read(buffer, sizeof buffer)) > 0;)
    out.write(buffer, static_cast<std::streamsize>(n));
  // A failed write leaves the stream in an error state, so this one test after the flush covers
  // the whole copy, for example when the disk fills up.
  if (!out.flush()) throw EFCreateError("Cannot write file \"" + target + "\".");
}

}  // namespace

TCertificatesManagerHtmlObject::TCertificatesManagerHtmlObject(TDynamicHtmlObject* parent)
    : TToolPage(parent) {
  // This spelling also appears in the links and the redirect built below, so a change here has to
  // be made there too.
  Name = "ceritficates";
}

// Forms and links that lead to a kChanges row carry the ConfirmToken() value; a new changing
// command needs both the mark and the token. The table is static because the caller receives a
// pointer to it that must outlive this call.
const TPageCommands* TCertificatesManagerHtmlObject::CommandTable() const {
  using P = TCertificatesManagerHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowList>, ""},
      {kAnyMethod, "showupload", "", RunMember<&P::ShowUpload>, ""},
      {kPost, "upload", "", RunMember<&P::Upload>, "", kChanges},
      {kAnyMethod, "selfsigned", "", RunMember<&P::ShowSelfSigned>, ""},
      {kPost, "createselfsigned", "", RunMember<&P::CreateSelfSigned>, "", kChanges},
      {kAnyMethod, "askdelcert", "", RunMember<&P::AskDelete>, ""},
      {kAnyMethod, "realdelcert", "", RunMember<&P::RealDelete>, "", kChanges},
      {kAnyMethod, "restart", "", RunMember<&P::Restart>, "", kChanges},
  };
  static constexpr TPageCommands kTable{"TCertificatesManagerHtmlObject", kRows, ""};
  return &kTable;
}

// The fallback works on whole folders and never merges them: as soon as one file is stored in the
// application-data folder, the entries beside the executable no longer appear here. Key files are
// returned too, and callers that want certificates filter them out.
std::vector<std::string> TCertificatesManagerHtmlObject::ListCertificates() {
  std::vector<std::string> paths = ListFolder(GetAppDataCertsDir());
  if (paths.empty()) paths = ListFolder(GetExeCertsDir());
  return paths;
}

// The comparison is exact text against the configured value, so pass the file name with its
// extension and without a folder, such as "site.cert".
bool TCertificatesManagerHtmlObject::IsCertificateInUse(const std::string& fileName) {
  const TSettings& settings = Settings();
  for (int n = 0; n < settings.GetWebServerCount(); ++n)
    if (settings.GetWebServerSSLCertificateFile(n) == fileName) return true;
  for (int n = 0; n < settings.GetDicomServerCount(); ++n)
    if (settings.GetDicomServerSSLCertificateFile(n) == fileName) return true;
  return false;
}

bool TCertificatesManagerHtmlObject::IsValidName(const std::string& name) {
  // A leading dot would give a hidden file that ListFolder skips, and refusing it also rules out
  // "..". Since "/" is not among the allowed characters, a valid name stays one path component.
  if (name.empty() || name[0] == '.' || name[0] == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The subject is one string in which "/" starts the next field. An organization "A/B" becomes
// "A\/B" and stays one value; without the backslash, "B" would be read as the start of another
// field.
std::string TCertificatesManagerHtmlObject::EscapeSubjectValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '/' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The query is appended as it stands, so it brings its own leading "?" or is empty, and its values
// must already be URL encoded.
void TCertificatesManagerHtmlObject::RedirectToList(const std::string& query) {
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "admin/tools/ceritficates" + query;
}

void TCertificatesManagerHtmlObject::ShowList() {
  std::string html;
  // The text comes from the URL, so it is escaped before it enters the page.
  if (const std::string message = Param("message"); !message.empty())
    html += "<div class=\"alert alert-info\">" + EscapeHtml(message) + "</div>";
  if (Param("u") == "t")
    html += GetAlertBoxHtml(T("In order to apply any changes made, the server needed to be restarted!"),
                            Request().BaseURL + "admin/tools/ceritficates/restart?token=" + ConfirmToken(),
                            "", T("Restart"), 1);
  THtmlRawTable table;
  table.SetCssClass("managetable");
  table.SetLanguage(Session ? Session->Language : Language);
  table.SetBaseUrl(Request().BaseURL);
  table.SetTitle(T("Certificate Manager"));
  table.SetDeleteUrl("admin/tools/ceritficates/askdelcert");
  table.TableLinks.push_back("<a href=\"" + Request().BaseURL + "admin/tools/ceritficates/showupload\">" +
                             T("Upload Certificate") + "</a>");
  table.TableLinks.push_back("<a href=\"" + Request().BaseURL + "admin/tools/ceritficates/selfsigned\">" +
                             T("Self Signed Certificate") + "</a>");
  table.AddColumn("Name", "name", false, false);
  table.AddColumn("Expire Date", "expdate", false, false);
  table.AddColumn("Issuer", "issuername", false, false);
  // Load errors are gathered apart from the table so that they appear above it, although both come
  // out of the same loop.
  std::string boxes;
  for (const std::string& path : ListCertificates()) {
    const std::string file = BaseName(path);
    // "cer" covers both .cer and .cert files. A key stored as "site.key" fails both tests and gets
    // no row.
    if (file.find("cer") == std::string::npos && file.find("crt") == std::string::npos) continue;
    const std::string name = Stem(file);
    // The try block encloses a single file, so one unreadable certificate does not hide the
    // others. It still gets a row and can therefore be deleted from the page.
    try {
      TX509Certificate certificate;
      certificate.LoadFromFile(path);
      if (!certificate.IsLoaded()) throw Exception("No PEM certificate found");
      const std::string dump = certificate.GetAsText();
      std::string expiry;
      // The expiry date is cut out of the text dump. The label "Not After :" has 11 characters,
      // hence the offset, and the +3 keeps "GMT" in the result. If either mark is missing, the
      // cell stays empty.
      if (const std::size_t after = dump.find("Not After :"); after != std::string::npos) {
        const std::string rest = dump.substr(after + 11);
        if (const std::size_t gmt = rest.find("GMT"); gmt != std::string::npos)
          expiry = rest.substr(0, gmt + 3);
      }
      table.AddRow(name, {name, expiry, certificate.GetIssuerText()});
    } catch (const std::exception& e) {
      boxes += "<div class=\"alert alert-info\">" +
               EscapeHtml(Format(T("Failed to load certificate \"%s\". Message: %s."), {path, e.what()})) +
               "</div>";
      table.AddRow(name, {name, "", T("Failed to load")});
    }
  }
  html += boxes;
  table.GetHtml(html);
  AnswerContent(html);
}

// The file contents only reach the server with the multipart encoding. The field names "cert" and
// "key" are the ones Upload looks up.
void TCertificatesManagerHtmlObject::ShowUpload() {
  TAdminForm form;
  form.SetMethod("post");
  form.SetAction("admin/tools/ceritficates/upload");
  form.SetEnctype("multipart/form-data");
  form.SetTitle(T("Upload TLS Certificate"));
  form.SetSubmitCaption(T("Upload"));
  form.AddHidden("token", ConfirmToken());
  form.AddField(std::make_unique<TFileUploadHtmlFormField>(T("TLS Certificate File"), "cert", ""));
  form.AddField(std::make_unique<TFileUploadHtmlFormField>(T("TLS Certificate Key File"), "key", ""));
  std::string html;
  form.GetHtml(html);
  AnswerContent(html);
}

// All checks come before the first write, so a refused upload leaves the folder untouched. The key
// is optional, and both files are stored under the certificate's stem: "site.crt" sent with
// "private.pem" becomes "site.cert" and "site.key".
void TCertificatesManagerHtmlObject::Upload() {
  TDataFormParamItem* cert = Request().Params ? Request().Params->Item("cert") : nullptr;
  TDataFormParamItem* key = Request().Params ? Request().Params->Item("key") : nullptr;
  const auto refuse = [&](const std::string& message) {
    RedirectToList("?message=" + EncodeURLElement(message));
  };
  if (cert == nullptr || !cert->Data) {
    // A key alone would be stored under no name.
    refuse(T(key != nullptr ? "A key file needs its certificate file in the same upload."
                            : "No certificate file."));
    return;
  }
  const std::string name = Stem(cert->FileName);
  if (!IsValidName(name)) {
    refuse(Format(T("The name \"%s\" is not allowed."), {cert->FileName}));
    return;
  }
  if (cert->Data->GetSize() > kMaxUploadBytes ||
      (key != nullptr && key->Data && key->Data->GetSize() > kMaxUploadBytes)) {
    refuse(T("An uploaded file may have at most 1 MiB."));
    return;
  }
  const std::string folder = GetAppDataCertsDir();
  const std::string target = folder + name + ".cert";
  // This has to be asked before SaveUpload, since afterwards the file exists in any case. The
  // restart notice appears only when an existing file that is in use was replaced.
  const bool existed = ::access(target.c_str(), F_OK) == 0;
  SaveUpload(*cert, target);
  if (key != nullptr && key->Data) {
    const std::string keyFile = folder + name + ".key";
    SaveUpload(*key, keyFile);
    ::chmod(keyFile.c_str(), 0600);
  }
  RedirectToList(existed && IsCertificateInUse(name + ".cert") ? "?u=t&p=u" : "");
}

void TCertificatesManagerHtmlObject::ShowSelfSigned() { ShowSelfSignedForm(""); }

// The error is inserted as HTML, so callers escape foreign text before passing it. The fields are
// filled from the request's own parameters, which keeps the user's entries when CreateSelfSigned
// shows the form again after a failure.
void TCertificatesManagerHtmlObject::ShowSelfSignedForm(const std::string& error) {
  TAdminForm form;
  form.SetTitle(T("Create Self Signed Certificate"));
  form.SetSubmitCaption(T("Create Certificate"));
  form.SetAction("createselfsigned");
  form.AddHidden("token", ConfirmToken());
  const std::pair<const char*, const char*> fields[] = {{"Country", "countryName"},
                                                        {"State Name", "stateName"},
                                                        {"City", "localityName"},
                                                        {"Organization", "organizationName"},
                                                        {"Organization Unit", "organizationUnit"},
                                                        {"Common Name", "commonName"},
                                                        {"Certificate Name", "certName"}};
  for (const auto& [caption, name] : fields) {
    auto field = std::make_unique<TSingleHtmlFormField>(T(caption), name, "", Param(name));
    if (std::string(name) == "countryName") field->SetPlaceholder(T("Country shortcut like DE, US or GB"));
    form.AddField(std::move(field));
  }
  std::string html;
  if (!error.empty()) html += "<div class=\"alert alert-danger\">" + error + "</div>";
  if (const std::string message = Param("message"); !message.empty())
    html += "<div class=\"alert alert-info\">" + EscapeHtml(message) + "</div>";
  form.GetHtml(html);
  AnswerContent(html);
}

// Input errors are collected and shown together; openssl is started only when there are none. The
// country and the other subject fields may stay empty, while the common name and the certificate
// name are required.
void TCertificatesManagerHtmlObject::CreateSelfSigned() {
  const std::string commonName = Param("commonName");
  const std::string certName = Param("certName");
  std::string errors;
  if (commonName.empty()) errors += T("Common Name is missing!") + "<br />";
  if (certName.empty()) {
    errors += T("Certificate Name is missing!") + "<br />";
  } else if (!IsValidName(certName)) {
    errors += EscapeHtml(Format(T("The name \"%s\" is not allowed."), {certName})) + "<br />";
  }
  for (const std::string& path : ListCertificates()) {
    if (path.find(certName + ".cert") != std::string::npos) {
      errors +=
          EscapeHtml(Format(T("Certificate with the name \"%s\" already exists!"), {certName})) + "<br />";
      break;
    }
  }
  if (!errors.empty()) {
    ShowSelfSignedForm(errors);
    return;
  }
  const std::string subject =
      "/C=" + EscapeSubjectValue(Param("countryName")) + "/ST=" + EscapeSubjectValue(Param("stateName")) +
      "/L=" + EscapeSubjectValue(Param("localityName")) +
      "/O=" + EscapeSubjectValue(Param("organizationName")) +
      "/OU=" + EscapeSubjectValue(Param("organizationUnit")) + "/CN=" + EscapeSubjectValue(commonName);
  const std::string folder = GetAppDataCertsDir();
  TChildOptions options;
  // The -out and -keyout names below are relative, so the working folder decides where openssl
  // puts both files.
  options.workingFolder = folder;
  options.output = TChildStream::Capture();
  options.errors = TChildStream::Capture();
  // Generating a 4096-bit RSA key can take a while, so the limit is generous, but it keeps a
  // hanging child from blocking the request forever.
  options.timeout = std::chrono::minutes(5);
  const TChildResult result = TChildProcess::Run(
      {"openssl", "req", "-newkey", "rsa:4096", "-x509", "-sha256", "-days", "3650", "-nodes", "-out",
       certName + ".cert", "-keyout", certName + ".key", "-subj", subject},
      options);
  // The key is unencrypted: only the server's user may read it.
  ::chmod((folder + certName + ".key").c_str(), 0600);
  if (!result.Succeeded()) {
    std::string output = result.output;
    if (!output.empty() && !result.errors.empty()) output += "\n";
    output += result.errors;
    std::string shown;
    // Escaping comes first and the line breaks are added afterwards; the other way round, the
    // inserted tags would be escaped as well. "a\r\nb" is shown as "a<br />b".
    for (char c : EscapeHtml(output)) {
      if (c == '\n') {
        shown += "<br />";
      } else if (c != '\r') {
        shown += c;
      }
    }
    ShowSelfSignedForm(T("Failed") + " - " + shown);
    return;
  }
  const std::string message = Format(T("Success - Created self signed ceritificate \"%s\""), {certName});
  // Settings may already name a file that did not exist until now, so a newly created certificate
  // can call for a restart too.
  RedirectToList("?message=" + EncodeURLElement(message) + "&r=t" +
                 (IsCertificateInUse(certName + ".cert") ? "&u=t&p=c" : ""));
}

// Changes nothing itself. The link behind the confirmation carries the id and the token to
// RealDelete, while the other one returns to the list with a "Canceled" message.
void TCertificatesManagerHtmlObject::AskDelete() {
  const std::string id = Param("id");
  const std::string html = GetConfirmBoxHtml(
      EscapeHtml(Format(T("Should the certificate \"%s\" been deleted?"), {id})),
      Request().BaseURL + "admin/tools/ceritficates/realdelcert?id=" + EscapeHtml(EncodeURLElement(id)) +
          "&amp;token=" + ConfirmToken(),
      Request().BaseURL + "admin/tools/ceritficates?message=" + EncodeURLElement(T("Canceled")),
      T("Remove Certificate"), Session ? Session->Language : Language);
  AnswerContent(html);
}

// The id is only compared with names from the listing and never joined into a path, so "../x"
// simply matches nothing.
void TCertificatesManagerHtmlObject::RealDelete() {
  const std::string id = Param("id");
  bool deleted = false;
  std::string certFile;
  if (!id.empty()) {
    for (const std::string& path : ListCertificates()) {
      const std::string file = BaseName(path);
      // Every file with this stem is removed, so the id "site" takes both "site.cert" and
      // "site.key" away.
      if (Stem(file) != id) continue;
      deleted = ::unlink(path.c_str()) == 0;
      // The settings name the certificate file, not its key, so the certificate's full name is
      // remembered for the restart check after the loop.
      if (file.find("cer") != std::string::npos || file.find("crt") != std::string::npos) certFile = file;
    }
  }
  const std::string message = deleted ? Format(T("Successfully delete certificate \"%s\"."), {id})
                                      : Format(T("Failed to delete certificate \"%s\"!"), {id});
  RedirectToList("?message=" + EncodeURLElement(message) +
                 (!certFile.empty() && IsCertificateInUse(certFile) ? "&u=t&p=d" : ""));
}

void TCertificatesManagerHtmlObject::Restart() {
  RedirectToList("?message=" + EncodeURLElement(T("Performing restart...")));
  // Without a registered handler no reload is requested, and the user only sees the message.
  if (Request().OnReload) Request().OnReload(this, 0);
}

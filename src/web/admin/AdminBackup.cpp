// The update and backup page of the administration root: the backup
// document's download, its restore from an upload, the client update
// upload and the restart.
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string_view>

#include "db/DBInterface.h"
#include "db/DatabaseStructure.h"
#include "host/Config.h"
#include "host/HugeStream.h"
#include "host/Log.h"
#include "platform/Paths.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/detail/QuotedPrintable.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"
#include "web/framework/WebServer.h"

using webadmin::detail::AppendQuotedPrintable;
using webadmin::detail::DecodeQuotedPrintable;

namespace {

/// A restore that cannot go on; its text ends up in the redirect.
VR_DECLARE_EXCEPTION(ERestoreError, Exception);

bool EndsWithLower(const std::string& name, std::string_view suffix) {
  const std::string lower = platform::LowerAscii(name);
  return lower.size() >= suffix.size() &&
         lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The last part of a client's file name: browsers of either system send
// folders with "/" or "\".
std::string BareFileName(const std::string& name) {
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Table names come from the fixed list or the database's own catalogue;
// anything else never reaches a statement.
bool IsPlainTableName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$')) return false;
  }
  return true;
}

// The value's quoted-printable form as an XML attribute value, written in
// pieces so that a large blob never has a whole encoded copy in memory.
void WriteAttributeValue(TStream& out, std::string_view bytes) {
  constexpr std::size_t kChunk = 65536;
  std::string encoded;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    encoded.clear();
    AppendQuotedPrintable(encoded, bytes.substr(at, kChunk));
    // The encoded text keeps printable ASCII as it is: quotes, "&" and "<"
    // become entities.
    out.WriteBuffer(EscapeHtml(encoded));
  }
}

// A column's text in the backup: the database layer's text form, and for a
// time with a part of a second (row stamps) that part too, which the text
// form would drop and the restore reads back.
std::string BackupText(const TRepDataItem& item) {
  std::string text = item.GetAsString();
  if (item.Kind() != ftDateTime) return text;
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  platform::SplitDayCount(item.GetAsDateTime(), days, ticks);
  if (ticks % 10000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof(fraction), ".%04d", static_cast<int>(ticks % 10000));
    text += fraction;
  }
  return text;
}

class TStringWriter : public pugi::xml_writer {
 public:
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
  std::string text;
};

// The attribute paths and values of an element and its descendants:
// "Name" for the root's own, "Dicom/AETitle" below it.
void CollectValues(const pugi::xml_node& node, const std::string& prefix,
                   std::vector<std::pair<std::string, std::string>>& values) {
  for (const pugi::xml_attribute& attribute : node.attributes())
    values.emplace_back(prefix + attribute.name(), attribute.value());
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element) CollectValues(child, prefix + child.name() + "/", values);
  }
}

}  // namespace

const std::vector<std::string>& TAdminHtmlObject::StandardBackupTables() {
  static const std::vector<std::string> kTables = {"USERS",
                                                   "USERGROUPS",
                                                   "USERNOTIFY",
                                                   "USERDATA",
                                                   "USERSETTINGS",
                                                   "ROUTING",
                                                   "ROLES",
                                                   "RIGHTS",
                                                   "RELUSERSGROUPS",
                                                   "RELROLESRIGHTS",
                                                   "RELROLESPACSACCESSRULES",
                                                   "PACSQUERYSHORTCUTS",
                                                   "PACSACCESSRULES",
                                                   "FILESTORPATH",
                                                   "WORKLISTRULE"};
  return kTables;
}

// ---------------------------------------------------------------------------
// Update and backup page

void TAdminHtmlObject::AddFileInputScript() {
  AddHeadHtml(
      "<script type=\"text/javascript\">\r\n"
      "document.addEventListener('change', function(e) {\r\n"
      "  var input = e.target;\r\n"
      "  if (!input.matches || !input.matches('.btn-file :file, .btn-file input[type=file]')) return;\r\n"
      "  var count = input.files ? input.files.length : 1;\r\n"
      "  var label = count > 1 ? count + ' files selected' : input.value.replace(/\\\\/g, "
      "'/').replace(/.*\\//, '');\r\n"
      "  var group = input.closest('.input-group');\r\n"
      "  var text = group ? group.querySelector('input[type=text]') : null;\r\n"
      "  if (text) text.value = label; else if (label) alert(label);\r\n"
      "});\r\n"
      "</script>\r\n");
}

std::string TAdminHtmlObject::UploadFormHtml(const std::string& action) {
  TAdminForm form;
  form.SetMethod("post");
  form.SetAction(action);
  form.SetEnctype("multipart/form-data");
  form.SetColumnClass("mx-auto");
  form.SetSubmitCaption(T("Upload"));
  form.AddHidden("token", ConfirmToken());
  form.AddField(std::make_unique<TFileUploadHtmlFormField>(T("Browse"), "updatefile", ""));
  std::string html;
  form.GetHtml(html);
  return html;
}

std::string TAdminHtmlObject::GetClientUpdateBoxHtml() {
  std::string html = "<div class=\"containeritem\">\r\n<div class=\"header\"><h3>" +
                     T("Upload Reader Client Update File") + "</h3></div>\r\n";
  html +=
      "<div class=\"containeritemcontent\">\r\n" + UploadFormHtml("uploadupdate") + "</div>\r\n</div>\r\n";
  return html;
}

std::string TAdminHtmlObject::GetBackupBoxHtml() {
  const TFormatSettings format = Session ? Session->FormatSettings : TFormatSettings{};
  std::string html = "<div class=\"containeritem\">\r\n<div class=\"header\"><h3>" +
                     T("Backup / Upload Configuration") + "</h3>";
  html += "<a href=\"" + Request().BaseURL + "admin/downloadbackup\" download=\"" +
          EscapeHtml("viderivoza_" + DateToStrBySettings(Clock(), format) + ".bak") + "\">" +
          T("Download backup") + "</a></div>\r\n";
  html += "<div class=\"containeritemcontent\">\r\n";
  html +=
      GetAlertBoxHtml(T("This upload will replace the configuration and user setttings of this program. It "
                        "may also be changing the network configuration of this system. Be aware that after "
                        "the upload then program will restart."),
                      "", T("Warning"), "", 2);
  html += UploadFormHtml("uploadconfig") + "</div>\r\n</div>\r\n";
  return html;
}

void TAdminHtmlObject::ShowUpdatePage() {
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  AddFileInputScript();
  std::string html = "<h2>" + T("Update / Backup") + "</h2>\r\n";
  html += "<div class=\"row nubocontainer\">\r\n<div class=\"col-md-6\">\r\n" + GetClientUpdateBoxHtml() +
          "</div>\r\n<div class=\"col-md-6\">\r\n" + GetBackupBoxHtml() + "</div>\r\n</div>\r\n";
  AddContent(html);
  RenderPage(Answer().Text);
}

// ---------------------------------------------------------------------------
// Backup export

void TAdminHtmlObject::ExportTablesToXml(bool full, TStream& out) {
  pugi::xml_document doc;
  const std::string fileName = Config().GetFileName();
  if (!fileName.empty() && platform::FileExists(fileName)) {
    const pugi::xml_parse_result parsed = doc.load_file(fileName.c_str());
    if (!parsed)
      throw Exception("Unable to read the configuration file. Message: " + std::string(parsed.description()));
  }
  // Without a file the document holds the root alone.
  if (!doc.document_element()) doc.append_child("CONFIG");
  doc.document_element().append_child("DBTables");
  TStringWriter writer;
  doc.save(writer, "  ", pugi::format_indent, pugi::encoding_utf8);
  // The tables go where the empty element stands: the last child of the
  // root, so its last occurrence is ours.
  const std::string marker = "<DBTables />";
  const std::size_t at = writer.text.rfind(marker);
  if (at == std::string::npos) throw Exception("Unable to place the tables in the backup.");
  out.WriteBuffer(std::string_view(writer.text).substr(0, at));
  out.WriteBuffer(std::string_view("<DBTables>\n"));

  std::vector<std::string> tables;
  if (full) {
    const auto names = Request().DB->GetTableNames();
    for (int i = 0; i < names->GetCount(); ++i) {
      const std::string name =
          platform::UpperAscii(std::string(platform::Trim(names->GetItem(i).GetItem(0).GetAsString())));
      if (name.find("SYS_") == std::string::npos) tables.push_back(name);
    }
  } else {
    tables = StandardBackupTables();
  }
  std::string line;
  for (const std::string& table : tables) {
    if (!IsPlainTableName(table)) throw Exception("Unexpected table name in the backup list: " + table);
    out.WriteBuffer("    <" + table + ">\n");
    Request().DB->ForEachRow("select * from " + table, {}, INT_MAX, [&](const TBaseDataset& row) {
      out.WriteBuffer(std::string_view("      <Dataset"));
      for (int i = 0; i < row.GetCount(); ++i) {
        TRepDataItem& item = row.GetItem(i);
        out.WriteBuffer(" " + item.Name() + "=\"");
        if (item.IsSet()) WriteAttributeValue(out, BackupText(item));
        out.WriteBuffer(std::string_view("\""));
      }
      out.WriteBuffer(std::string_view(" />\n"));
    });
    out.WriteBuffer("    </" + table + ">\n");
  }
  out.WriteBuffer(std::string_view("  </DBTables>"));
  out.WriteBuffer(std::string_view(writer.text).substr(at + marker.size()));
}

void TAdminHtmlObject::DownloadBackup() {
  // Spooled to a temporary file beyond its memory limit: the answer's size
  // does not grow the process.
  auto stream = std::make_shared<THugeStream>();
  ExportTablesToXml(false, *stream);
  Answer().ContentType = "application/octet-stream";
  Answer().SetStream(stream);
}

void TAdminHtmlObject::DownloadFullBackup() {
  auto stream = std::make_shared<THugeStream>();
  ExportTablesToXml(true, *stream);
  Answer().ContentType = "application/octet-stream";
  Answer().SetStream(stream);
}

// ---------------------------------------------------------------------------
// Uploads and restart

void TAdminHtmlObject::UploadClientUpdate() {
  TDataFormParamItem* file = Request().Params ? Request().Params->Item("updatefile") : nullptr;
  if (!file || !file->Data || file->Data->GetSize() == 0) {
    RedirectWithMessage(T("Update file was empty."));
    return;
  }
  // Only the last part of the client's name counts: the file lands in the
  // update folder and nowhere else.
  const std::string name = BareFileName(file->FileName);
  if (!EndsWithLower(name, ".deb")) {
    RedirectWithMessage(T("Update file seams to be not a deb archiv."));
    return;
  }
  if (name.empty() || name[0] == '.') {
    RedirectWithMessage(T("Update file name is not usable."));
    return;
  }
  // The web server's data folder is the configured one, with its "/".
  const std::string folder = platform::IncludeTrailingDelimiter(
      Request().DataDir.empty() ? Config().GetDataDir() : Request().DataDir);
  TFileStream target(folder + "updates/deb/old/" + name, TFileMode::Create);
  target.CopyFrom(*file->Data, TStream::kWholeStream);
  GlobalLog().Info(std::string("[AdminHtmlObject] Client update stored as updates/deb/old/") +
                   platform::LogSafeText(name) + ".");
  RedirectWithMessage(T("Update is pending. Please wait up to 90 seconds."));
}

void TAdminHtmlObject::Restart() {
  if (Request().OnReload) Request().OnReload(this, 0);
  RedirectWithMessage(T("The program is restarting now."), "&r=t");
}

void TAdminHtmlObject::RestoreBackup() {
  std::string message;
  try {
    message = RestoreFromUpload();
  } catch (const std::exception& e) {
    message = T("Unable to read configuration file. Message: ") + e.what();
  }
  RedirectWithMessage(message);
}

std::string TAdminHtmlObject::RestoreFromUpload() {
  TDataFormParamItem* file = Request().Params ? Request().Params->Item("updatefile") : nullptr;
  if (!file || !file->Data || file->Data->GetSize() == 0) return T("Configuration file was empty.");
  if (!EndsWithLower(BareFileName(file->FileName), ".bak"))
    return T("Configuration file seams to be not a backup.");
  // Restored rows leave no deletion records: peers would send the deleted
  // rows back at their next comparison.
  if (Request().DB->HasReplicationPeers())
    return T("Restore is only possible while replication has no peers.");

  file->Data->SetPosition(0);
  std::string bytes = file->Data->ReadRest();
  pugi::xml_document doc;
  // pugixml reads no DTD and expands no entity but the predefined ones and
  // character references. Parsed in place: the upload is held once.
  const pugi::xml_parse_result parsed =
      doc.load_buffer_inplace(bytes.data(), bytes.size(), pugi::parse_default);
  if (!parsed) throw ERestoreError(parsed.description());
  pugi::xml_node root = doc.document_element();
  if (!root) throw ERestoreError("The document has no root element.");

  if (pugi::xml_node tablesNode = root.child("DBTables")) {
    // Every value is read and checked before any row changes: a bad value
    // in the last table leaves the first one as it was.
    std::vector<TDBInterface::TRestoredTable> tables;
    const auto names = Request().DB->GetTableNames();
    for (int i = 0; i < names->GetCount(); ++i) {
      const std::string name = std::string(platform::Trim(names->GetItem(i).GetItem(0).GetAsString()));
      if (name.find("SYS_") != std::string::npos) continue;
      const std::string upper = platform::UpperAscii(name);
      pugi::xml_node tableNode = tablesNode.child(upper.c_str());
      if (!tableNode ||
          !tableNode.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; }))
        continue;
      TDBInterface::TRestoredTable& table = tables.emplace_back();
      table.Table = upper;
      for (const pugi::xml_node& element : tableNode.children()) {
        if (element.type() != pugi::node_element) continue;
        std::unique_ptr<TRepDataset> row = Request().DB->NewDataset(upper);
        if (!row) throw ERestoreError("The database has no table " + upper + ".");
        for (int c = 0; c < row->GetCount(); ++c) {
          TRepDataItem& item = row->GetItem(c);
          const pugi::xml_attribute attribute = element.attribute(item.Name().c_str());
          if (!attribute || *attribute.value() == 0) continue;
          try {
            item.SetAsString(DecodeQuotedPrintable(attribute.value()));
          } catch (const std::exception& e) {
            throw ERestoreError("Invalid value of " + upper + "." + item.Name() + " in row " +
                                std::to_string(table.Rows.size() + 1) + ": " + e.what());
          }
        }
        table.Rows.push_back(std::move(row));
      }
    }
    GlobalLog().Info("[UserNotifier] Updating user tables.");
    std::string error;
    if (!Request().DB->RestoreTables(tables, error)) throw ERestoreError(error);
    // Rights and settings of every signed-in user may have changed.
    auto* main = dynamic_cast<TMainHtmlObject*>(Root());
    (main && main->Cache ? *main->Cache : GlobalSessionCache()).ReloadAllSessions();
    root.remove_child(tablesNode);
  }
  if (pugi::xml_node network = root.child("Network")) root.remove_child(network);

  // The rest of the document is this program's configuration, taken over
  // key by key. The tables were restored into this server's database, so
  // the database settings and the data folder stay this server's own.
  std::vector<std::pair<std::string, std::string>> values;
  CollectValues(root, "", values);
  TSettings& config = Config();
  for (const auto& [path, value] : values) {
    if (path == "DataDir" || path.rfind("DB/", 0) == 0) continue;
    config.SetValue(path, value);
  }
  // The reload writes the settings out and starts every component with them.
  if (Request().OnReload) Request().OnReload(this, 0);
  return T("The configuration has been updated.");
}

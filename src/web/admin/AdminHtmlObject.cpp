/*
 * Serves the administration root: the welcome screen, the server status, the log view and the menu
 * entries around them. HandleRequest attaches the child pages for administrators and then hands
 * over to TWebPage, while the command table ties each command name to the member that answers it.
 * The Show methods collect HTML, pass it to AddContent and have RenderPage write into
 * Answer().Text; actions answer with a redirect instead, whose message ShowWelcome displays. The
 * start time is shared by the whole process and has to be set before Uptime can give a meaningful
 * figure. RegisterAdminPage makes the page known to the framework and gives it its version text.
 */
#include "web/admin/AdminHtmlObject.h"

#include <sys/utsname.h>

#include <cmath>
#include <exception>
#include <initializer_list>
#include <string_view>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "host/Config.h"
#include "host/Log.h"
#include "imaging/DataCache.h"
#include "platform/DiskSpace.h"
#include "platform/Paths.h"
#include "platform/SqlDateTime.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ValueConversion.h"
#include "web/framework/WebServer.h"
#include "web/ris/DicomContentMappingResource.h"

namespace {

constexpr std::string_view kLogTag = "[AdminHtmlObject] ";
constexpr const char* kCrLf = "\r\n";

// Written once by the start-up before any server runs, then only read.
double serverStartTime = 0.0;

// The format with each "%…x" conversion (flags and width included) replaced
// by the next value in order and "%%" by "%". Formats come from the
// translator, so a missing value leaves the conversion out rather than
// reading past the list.
std::string Fill(const std::string& format, std::initializer_list<std::string> values) {
  // Example: "%d%% of %s" with the values 5 and "x" gives "5% of x". Values are inserted as they
  // are, so callers escape what may hold markup; values left over once the format ends are
  // dropped.
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Flags, width and precision are skipped up to the first ASCII letter, which ends the
    // conversion: for "%.0n" that is the "n". The letter itself is not interpreted, so numbers
    // must arrive already formatted as text.
    std::size_t end = i + 1;
    while (end < format.size() &&
           !((format[end] >= 'a' && format[end] <= 'z') || (format[end] >= 'A' && format[end] <= 'Z')))
      ++end;
    // A "%" with no letter after it is no conversion: the rest of the format is copied unchanged
    // and the loop ends.
    if (end == format.size()) {
      out.append(format, i, std::string::npos);
      break;
    }
    if (next != values.end()) out += *next++;
    i = end;
  }
  return out;
}

// A whole number with the session's thousands separator.
std::string Thousands(std::int64_t value, char separator) {
  // The sign is taken off first so that it does not count as a digit in the grouping, and is put
  // back at the end.
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  // Digits in the incomplete first group. For 1234567 it is 1, so separators go before positions 1
  // and 4: 1,234,567. For 123456 it is 0, and the test for i > 0 below keeps a separator from
  // leading the number. A separator of 0 means no grouping.
  const std::size_t lead = digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && i >= lead && (i - lead) % 3 == 0 && separator != 0) out += separator;
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

// Rounds to the nearest integer, halves to the even neighbour.
int RoundEven(double value) { return static_cast<int>(std::nearbyint(value)); }

// The width is a percentage and is not limited here; callers have to keep it within 0 to 100. The
// level is the CSS class that colours the bar.
std::string Bar(const std::string& level, int width) {
  return "<div class=\"progress\"><div class=\"progress-bar " + level +
         "\" style=\"width: " + std::to_string(width) + "%\"></div></div>";
}

// Leaves two div elements open, which kBoxEnd closes; each call needs its kBoxEnd. The title goes
// in as markup, unescaped.
std::string BoxStart(const std::string& title) {
  return "<div class=\"containeritem\">\r\n<div class=\"header\"><h3>" + title +
         "</h3></div>\r\n<div class=\"containeritemcontent\">\r\n";
}

const char* const kBoxEnd = "</div>\r\n</div>\r\n";

// Both outcomes contain ", ", and ShowWelcome splits the text at the first one. A changed
// separator here has to be changed there too.
std::string OsAndCpu() {
  struct utsname name {};
  if (uname(&name) != 0) return "Linux, unknown";
  return std::string(name.sysname) + ", " + name.machine;
}

}  // namespace

// A day count with the time of day as its fraction; it is 0 until SetServerStartTime has run.
double ServerStartTime() { return serverStartTime; }

// The value must be local time, since Uptime subtracts it from Clock, which by default returns the
// local day count. A UTC value would shift the uptime by the zone's offset.
void SetServerStartTime(double localDays) { serverStartTime = localDays; }

// ---------------------------------------------------------------------------
// The page

TAdminHtmlObject::TAdminHtmlObject(TDynamicHtmlObject* parent)
    : TWebPage(parent), DiskSpace(&GetDiskSpace), Clock(&platform::NowLocalDayCount) {
  Name = "admin";
}

TAdminHtmlObject::~TAdminHtmlObject() = default;

// Gives an empty text when the request carries no parameters at all, so callers need no null check
// of their own.
std::string TAdminHtmlObject::Param(const std::string& name) const {
  return Request().Params ? Request().Params->Value(name) : std::string();
}

// A ConfigStore set on the page takes precedence over the process-wide settings. Code of this
// class should read the configuration through here, or it could see a different store.
TSettings& TAdminHtmlObject::Config() const { return ConfigStore ? *ConfigStore : Settings(); }

// False without a session. This is the same right that the command table names, so the menu and
// the commands agree on who is an administrator.
bool TAdminHtmlObject::IsAdmin() const { return Session && Session->HasRight("admin_isadmin"); }

int TAdminHtmlObject::HandleRequest(THttpThrd* thread) {
  if (IsAdmin()) {
    // In their places, which are the order of their entries in the second
    // menu row.
    AddFamilyChildren(kAdminPages);
    // Recorded before the request is handled, so the entry is written whatever the command's
    // outcome; requests of others leave none here.
    RecordAccess(kLogTag, "", "", "admin", "main", atRead);
  }
  return TWebPage::HandleRequest(thread);
}

// The flag tells the menu code that the command belongs to this page and not to a child; without
// it no entry of this page is marked as active.
void TAdminHtmlObject::BeforeCommand(const std::string& /*command*/) { CommandHandled = true; }

// The empty command and "main" lead to the same screen. The two uploads are accepted by POST only,
// and the rows that alter the server carry kChanges; a new command that changes something needs
// that flag as well.
const TPageCommands* TAdminHtmlObject::CommandTable() const {
  using P = TAdminHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowWelcome>, ""},
      {kAnyMethod, "main", "", RunMember<&P::ShowWelcome>, ""},
      {kAnyMethod, "info", "", RunMember<&P::ShowStatus>, ""},
      {kAnyMethod, "infolog", "", RunMember<&P::ShowLog>, ""},
      {kAnyMethod, "infologdebug", "", RunMember<&P::ShowDebugLog>, ""},
      {kAnyMethod, "update", "", RunMember<&P::ShowUpdatePage>, ""},
      {kAnyMethod, "downloadbackup", "", RunMember<&P::DownloadBackup>, ""},
      {kAnyMethod, "downloadbackupfull", "", RunMember<&P::DownloadFullBackup>, ""},
      {kPost, "uploadupdate", "", RunMember<&P::UploadClientUpdate>, "", kChanges},
      {kPost, "uploadconfig", "", RunMember<&P::RestoreBackup>, "", kChanges},
      {kAnyMethod, "restart", "", RunMember<&P::Restart>, "", kChanges},
  };
  // Static because its address is returned and must stay valid after the call.
  static constexpr TPageCommands kTable{"TAdminHtmlObject", kRows, "admin_isadmin"};
  return &kTable;
}

// Administrators get the main menu entry on every page that renders this object, but the second
// row's "Home" only when the request's path runs through here. "Home" is active for the empty
// command alone.
void TAdminHtmlObject::RenderBeforeChildren() {
  if (!IsAdmin()) return;
  AddMainMenuItem("admin", T("Admin"), Request().BaseURL + "admin", T("Administration"), OnRequestPath);
  if (OnRequestPath)
    AddSubMenuItem(T("Home"), "", Request().BaseURL + "admin", CommandHandled && Command.empty(), {});
}

// Runs after the children, so these entries follow the ones the child pages add. The entries below
// "Info" name it as their parent by its translated caption, hence the one shared string.
void TAdminHtmlObject::RenderAfterChildren() {
  if (!OnRequestPath || !IsAdmin()) return;
  const bool own = CommandHandled;
  const std::string info = T("Info");
  AddSubMenuItem(info, "", "", own && Command == "infolog", {});
  AddSubMenuItem(T("System Info"), T("Server Status Information"), Request().BaseURL + "admin/info",
                 own && Command == "info", {info});
  AddSubMenuItem(T("Statistics"), T("Show System Statistics"), Request().BaseURL + "admin/statistics", false,
                 {info});
  AddSubMenuItem(T("Logging"), "", Request().BaseURL + "admin/infolog", own && Command == "infolog", {info});
}

void TAdminHtmlObject::RedirectWithMessage(const std::string& message, const std::string& suffix) {
  // Exception texts may hold CR LF, "&" or "#": encoded, they can neither
  // split the Location header nor cut the message short.
  Answer().Kind = 2;
  // Only the message is encoded. The suffix is appended raw and must already be valid query text,
  // such as "&r=t".
  Answer().RedirectURL = Request().BaseURL + "admin?message=" + EncodeURLElement(message) + suffix;
}

// Splits the uptime into whole days and a time of day: 3.25 days give "3" and the session's form
// of 06:00. Without a session the default format settings apply.
void TAdminHtmlObject::Uptime(std::string& start, std::string& days, std::string& time) const {
  const TFormatSettings format = Session ? Session->FormatSettings : TFormatSettings{};
  const double startTime = ServerStartTime();
  double uptime = Clock() - startTime;
  // A clock set back after the start would otherwise give a negative uptime.
  if (uptime < 0) uptime = 0;
  const double whole = std::trunc(uptime);
  start = FormatDateTimeBySettings("dddddd t", startTime, format);
  days = std::to_string(static_cast<long long>(whole));
  time = TimeToStrBySettings(uptime - whole, format);
}

// ---------------------------------------------------------------------------
// Welcome

void TAdminHtmlObject::ShowWelcome() {
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  std::string start, days, time;
  Uptime(start, days, time);
  std::string html;
  html += "<div class=\"adminwelcome\"><h1>" + T("Welcome") + "</h1></div>\r\n";
  html += "<div class=\"row nubocontainer\">\r\n<div class=\"col-md-6\">\r\n";
  html += BoxStart(T("Information"));
  html += "<p>" + Fill(T("This is the <b>%s</b>."), {Request().ServerName}) + "</p>\r\n";
  html += "<ul>\r\n";
  html += "<li>" + Fill(T("Version Number: <b>%s</b>."), {EscapeHtml(VersionText)}) + "</li>\r\n";
  const std::string os = OsAndCpu();
  // Splits the text of OsAndCpu into its two halves; the 2 added below is the length of ", ".
  const std::size_t comma = os.find(", ");
  html += "<li>" +
          Fill(T("OS / CPU: <b>%s, %s</b>."),
               {EscapeHtml(os.substr(0, comma)), EscapeHtml(os.substr(comma + 2))}) +
          "</li>\r\n";
  html += "</ul>\r\n";
  html += "<p>" +
          Fill(T("The server has been running since <b>%s</b>.<br />Uptime is <b>%s days, %s</b>."),
               {start, days, time}) +
          "</p>\r\n";
  html += kBoxEnd;
  html += "</div>\r\n</div>\r\n";
  const std::string message = Param("message");
  // Any link can carry a message: shown as text.
  if (!message.empty()) AddContent("<div class=\"alert alert-info\">" + EscapeHtml(message) + "</div>\r\n");
  AddContent(html);
  RenderPage(Answer().Text);
}

// ---------------------------------------------------------------------------
// Status

std::string TAdminHtmlObject::GetDiskBarHtml(int relativeFree) {
  // Free space of 11 percent or more is normal, 6 to 10 gives the early warning, and 5 or less the
  // warning.
  const char* level = relativeFree > 10  ? "progress-normal"
                      : relativeFree > 5 ? "progress-prewarning"
                                         : "progress-warning";
  // The bar shows the used share: 30 percent free draws a width of 70.
  return Bar(level, 100 - relativeFree);
}

void TAdminHtmlObject::ShowStatus() {
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  std::string html = "<h2>" + T("Server Status Information") + "</h2>\r\n";
  html += "<div class=\"row nubocontainer\">\r\n<div class=\"col-md-6\">\r\n";
  html += GetDiskUsageHtml();
  html += GetInternalStatusHtml();
  html += "</div>\r\n<div class=\"col-md-6\">\r\n</div>\r\n</div>\r\n";
  AddContent(html);
  RenderPage(Answer().Text);
}

std::string TAdminHtmlObject::GetDiskUsageHtml() {
  const TFormatSettings format = Session ? Session->FormatSettings : TFormatSettings{};
  const std::string freeLine =
      T("Free space: <b>%.0n GB</b>, Total space: <b>%.0n GB</b>, Relative free: <b>%d%%</b>");
  // One entry: its head lines, the figures and the bar; nothing for a
  // volume that cannot be read (total -1) or reports no size (total 0).
  const auto entry = [&](const std::string& head, const std::string& path) -> std::string {
    // Starting at -1 makes a lookup that writes nothing count as an unreadable volume.
    std::int64_t freeBytes = -1;
    std::int64_t totalBytes = -1;
    DiskSpace(path, freeBytes, totalBytes);
    if (totalBytes <= 0) return {};
    // Halves go to the even neighbour: 25 GB free of 200 GB is 12.5 percent and shows as 12. The
    // check above has already ruled out a division by zero.
    const int relativeFree =
        RoundEven(static_cast<double>(freeBytes) * 100.0 / static_cast<double>(totalBytes));
    // Decimal gigabytes of 1e9 bytes, unlike the image cache figures, which count 1048576 bytes to
    // the MB.
    const auto gb = [&](std::int64_t bytes) {
      return Thousands(static_cast<std::int64_t>(std::nearbyint(static_cast<double>(bytes) / 1e9)),
                       format.ThousandSeparator);
    };
    return "<div class=\"contentitem\">" + head +
           Fill(freeLine, {gb(freeBytes), gb(totalBytes), std::to_string(relativeFree)}) +
           GetDiskBarHtml(relativeFree) + "</div>\r\n";
  };

  std::string html = BoxStart(T("Disk usage"));
  const auto rows = Request().DB->OpenSQL(
      "SELECT a.ID, a.Name, a.PATH, a.storagetype FROM FILESTORPATH a order by a.storagetype, a.name", {},
      10000);
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    // A missing column and a NULL both read as empty text, so one incomplete row does not stop the
    // page.
    const auto text = [&](const char* column) {
      const TRepDataItem* item = row.FindItem(column);
      return item && item->IsSet() ? item->GetAsString() : std::string();
    };
    const std::string path = text("path");
    // The path is escaped for display only; the disk lookup gets the raw one, as an escaped "&"
    // would name another folder.
    html += entry(Fill(T("File storage: <b>%s</b> <br />"), {EscapeHtml(text("name"))}) +
                      Fill(T("Type: <b>%s</b>; "), {EscapeHtml(text("storagetype"))}) +
                      Fill(T("Path: <b>%s</b> <br />"), {EscapeHtml(path)}),
                  path);
  }
  // A relative name of the embedded engine's file lies in the data folder,
  // as the server opens it.
  std::string database = Config().GetDBDatabase();
  // An empty host stands for the embedded engine, whose database setting is a file name. With a
  // host the setting is used unchanged.
  if (Config().GetDBHost().empty() && !database.empty() && database.front() != '/')
    database = platform::IncludeTrailingDelimiter(Config().GetDataDir()) + database;
  std::string folder = platform::ExtractFilePath(database);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // A database name without a folder part leaves nothing to look up, so the current directory is
  // measured. The loop above strips trailing slashes but keeps a lone "/".
  if (folder.empty()) folder = ".";
  html += entry(Fill(T("DB storage: <b>%s</b> <br />"), {EscapeHtml(folder)}), folder);
  html += kBoxEnd;
  return html;
}

std::string TAdminHtmlObject::GetImageCacheHtml(std::int64_t maxBytes, std::int64_t usedBytes) const {
  // Both sizes are cut to whole MB before the share is computed, so a budget below 1 MB counts as
  // none.
  const std::int64_t maxMB = maxBytes / 1048576;
  const std::int64_t usedMB = usedBytes / 1048576;
  // Without a budget the share is undefined: no use and an empty bar.
  int use = maxMB > 0 ? RoundEven(static_cast<double>(usedMB) / static_cast<double>(maxMB) * 100.0) : 0;
  // The cache may exceed its budget; the share is capped at 130 percent, which the bar below
  // treats as its full width.
  if (use >= 130) use = 130;
  const char* level = use < 100 ? "progress-normal" : use < 110 ? "progress-prewarning" : "progress-warning";
  // Dividing by 1.3 maps 0 to 130 percent onto a width of 0 to 100: a cache at exactly its budget
  // fills 77 percent of the bar, which leaves room to show an overrun.
  return "<div class=\"contentitem\">" +
         Fill(T("<b>DICOM Image Cache Size:</b> Max size: <b>%d</b> MB, used: <b>%d</b> MB."),
              {std::to_string(maxMB), std::to_string(usedMB)}) +
         Bar(level, RoundEven(use / 1.3)) + "</div>\r\n";
}

std::string TAdminHtmlObject::GetInternalStatusHtml() {
  std::string start, days, time;
  Uptime(start, days, time);
  const auto line = [](const std::string& text) {
    return "<div class=\"contentitem\">" + text + "</div>\r\n";
  };
  std::string html = BoxStart(T("Internal Server Status"));
  html += line(Fill(T("<b>Server uptime:</b> The server has been running since: <b>%s</b>. Uptime is: "
                      "<b>%s</b> days, <b>%s</b>."),
                    {start, days, time}));
  html += line(Fill(T("<b>Database Connections: %d</b> of <b>%d</b> are in use."),
                    {std::to_string(Request().DB->GetConnectionsInUse()),
                     std::to_string(Request().DB->GetMaxConnections())}));
  // The root page's own session cache is counted if it has one, otherwise the global one.
  // RestoreFromUpload chooses the same way when it reloads the sessions.
  auto* main = dynamic_cast<TMainHtmlObject*>(Root());
  TNewSessionCache& sessions = main && main->Cache ? *main->Cache : GlobalSessionCache();
  html += line(Fill(T("<b>Session Cache:</b> Number of session in cache: <b>%d</b>."),
                    {std::to_string(sessions.GetSessionCount())}));
  html += line(Fill(T("<b>User Notification:</b> Number of user event pairs: <b>%d</b>."),
                    {std::to_string(Request().OnEventReceiverCount ? Request().OnEventReceiverCount() : 0)}));
  html += line(Fill(T("<b>DICOM Context Mapping:</b> Number of cached DICOM context groups: <b>%d</b>."),
                    {std::to_string(DicomContentMappingResource().GetCount())}));
  // Without a cache both sizes are 0, which GetImageCacheHtml shows as an empty bar.
  const TDataCache* cache = GlobalDataCache();
  html += GetImageCacheHtml(cache ? cache->GetMaxSize() : 0, cache ? cache->GetTotalSize() : 0);
  html += kBoxEnd;
  return html;
}

// ---------------------------------------------------------------------------
// Logs

void TAdminHtmlObject::ShowLog() { ShowLogLines(false); }

void TAdminHtmlObject::ShowDebugLog() { ShowLogLines(true); }

void TAdminHtmlObject::ShowLogLines(bool withDebug) {
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  std::vector<std::string> lines;
  // A copy taken under the log's lock; logging goes on while it is shown.
  if (withDebug)
    GlobalLog().GetAllLines(lines);
  else
    GlobalLog().GetNonDebugLines(lines);
  std::string html = "<h2>" + T("Log Messages") + "</h2>\r\n";
  html +=
      "<div class=\"row nubocontainer\"><div class=\"col-md-12\"><div class=\"containeritem\">"
      "<div class=\"containeritemcontent\"><div class=\"logmessages\">\r\n";
  for (const std::string& line : lines) {
    const std::string escaped = EscapeHtml(line);
    // The first match decides, so a line holding both "[Error" and "[Warning" is shown as an
    // error. The tags are found anywhere in the line, and searching the escaped text works because
    // escaping leaves "[" and letters alone.
    const char* start = escaped.find("[Error") != std::string::npos     ? "<p class=\"bg-danger\">"
                        : escaped.find("[Warning") != std::string::npos ? "<p class=\"bg-warning\">"
                        : escaped.find("[Info") != std::string::npos    ? "<p class=\"bg-info\">"
                                                                        : "<p >";
    html += start;
    html += escaped;
    html += "</p>";
    html += kCrLf;
  }
  html += "</div></div></div></div></div>\r\n";
  AddContent(html);
  RenderPage(Answer().Text);
}

// ---------------------------------------------------------------------------
// Registration

void RegisterAdminPage(const std::string& versionText) {
  // The version text is captured by value because the registered function outlives this call; each
  // page it creates gets its own copy.
  PageClassRegistry().Register("TAdminHtmlObject", [versionText](TDynamicHtmlObject* parent) {
    auto page = std::make_unique<TAdminHtmlObject>(parent);
    page->VersionText = versionText;
    return page;
  });
  // The name must match the one registered above, as it is what links the family entry to the
  // factory.
  PageClassRegistry().JoinFamily(kSessionPages, "TAdminHtmlObject", 10);
}

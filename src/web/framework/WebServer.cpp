#include "web/framework/WebServer.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>

#include "db/DBInterface.h"
#include "host/Log.h"
#include "host/Translator.h"
#include "net/TCPServer.h"
#include "platform/FileDescriptor.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "web/framework/HttpServer.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ProductTexts.h"
#include "web/framework/ValueConversion.h"
#include "web/framework/detail/StaticFileCache.h"

namespace {

constexpr std::string_view kLogTag = "[Web] ";
constexpr std::size_t kMaxLanguageEntries = 32;
constexpr std::size_t kMaxLoggedLoginName = 64;

struct TBranding {
  const char* ServerName;
  const char* FirmName;
};

// Product title and firm name of the branding rows.
constexpr std::array<TBranding, 2> kBranding = {{
    {"VideRivoza", "The VideRivoza developers"},
    {"VideRivoza PACS", "The VideRivoza developers"},
}};

constexpr const char* kDatabaseDownText =
    "<html><body><h2>Database Error</h2>Unable to handle request. Database connection is not "
    "active.</body></html>";

constexpr const char* kRestPage = "TRESTHtmlObject";

bool HasLanguage(const std::string& code) {
  try {
    return Translator().FindLanguage(code) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

// The text in `language`, or itself without a catalogue for it.
std::string Tr(const std::string& text, const std::string& language) {
  return HasLanguage(language) ? TranslateText(text, language) : text;
}

bool IsRegistered(const std::string& className) {
  try {
    return PageClassRegistry().Contains(className);
  } catch (const std::exception&) {
    return false;
  }
}

using platform::LowerAscii;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Percent-encoding of a query value: everything but unreserved characters.
std::string EncodeQueryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A layout folder as the pages name it ("layouts/white/"); anything else
// from a cookie is ignored, since it lands in the page's links.
bool IsLayoutName(const std::string& text) {
  if (text.empty() || text.find("..") != std::string::npos) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '_' || c == '-' || c == '.';
  });
}

// Control characters of a text that goes into a log line.
std::string ForLog(std::string_view text) { return platform::LogSafeText(text, kMaxLoggedLoginName); }

}  // namespace

// ---------------------------------------------------------------------------
// TWebServer

TWebServer::TWebServer() {
  SetPort("80");
  SetMaxThreads(128);
  serverName_ = kBranding[0].ServerName;
  firmName_ = kBranding[0].FirmName;
  escapedFirmName_ = EscapeHtml(firmName_);
}

TWebServer::~TWebServer() = default;

void TWebServer::SetDataDir(const std::string& value) {
  dataDir_ = value;
  if (!dataDir_.empty() && dataDir_.back() != '/') dataDir_ += '/';
}

void TWebServer::SetBrandingIndex(int index) {
  if (index < 0 || index >= static_cast<int>(kBranding.size())) {
    throw EServerException("No branding row " + std::to_string(index) + ".");
  }
  brandingIndex_ = index;
  serverName_ = kBranding[index].ServerName;
  firmName_ = kBranding[index].FirmName;
  escapedFirmName_ = EscapeHtml(firmName_);
}

bool TWebServer::Start() {
  THttpServer::Start();
  return GetActive();
}

THttpStatus TWebServer::ProcessRequest(THttpThrd& thread, const std::string& method,
                                       const std::string& /*uri*/) {
  THttpStatus status = htNotImplemented;
  const std::string path = thread.Path();
  try {
    // Built once for the whole page tree; it outlives the root, whose
    // destructor still gives the session back through the database.
    TWebRequest request;
    request.DB = db_;
    request.AnswerStream = &thread.AnswerStream();
    request.StorageControler = storageControler_;
    request.DataDir = dataDir_;
    request.Layout = loginLayout_;
    request.ServerName = serverName_;
    request.FirmName = escapedFirmName_;
    request.BaseURL = baseURL_;
    request.Protocol = protocol_;
    request.RemoteIP = thread.PeerIP();
    request.Method = method;
    request.Params = &thread.Params();
    request.AcceptLanguage = thread.Request().AcceptLanguage;
    request.Header = &thread.Request();
    request.Body = &thread.RequestBody();
    request.OnReload = onReload_;
    request.OnEventReceiverCount = onEventReceiverCount_;
    auto root = std::make_unique<TMainHtmlObject>();
    root->SetRequest(request);
    root->Answer().Header = &thread.Response();
    root->Cache = sessionCache_ ? sessionCache_ : &GlobalSessionCache();
    root->Path = path;
    const int code = root->HandleRequest(&thread);
    if (code == 1) {
      thread.Response().SetContentType(root->Answer().ContentType);
      // Pages, their data calls and the REST answers show patient data: the
      // browser keeps none of it, so that Back after signing out asks again
      // and meets the login. Static files and pictures say for themselves
      // how long they may be kept.
      if (root->Answer().Kind != 2 && thread.Response().CacheControl.empty())
        thread.Response().SetCacheControl(kPageCacheControl);
      switch (root->Answer().Kind) {
        case 0:
          if (!root->Answer().Text.empty()) {
            thread.ResponseBody().WriteBuffer(root->Answer().Text.data(), root->Answer().Text.size());
          }
          status = root->Answer().Status;
          break;
        case 1:
          if (root->Answer().Stream) {
            root->Answer().Stream->SetPosition(0);
            thread.SetResponseStream(root->Answer().Stream);
          }
          status = root->Answer().Status;
          break;
        case 2:
          thread.Redirect(root->Answer().RedirectURL);
          thread.Response().SetCacheControl("no-cache");
          status = htSeeOther;
          break;
        default:
          break;
      }
    } else {
      if (code == 0 || code == 2) status = root->Answer().Status == htOK ? htNotFound : root->Answer().Status;
      if (code == 3) status = htInternalServerError;
      thread.SetErrorMessage(EscapeHtml(root->Answer().ErrorMessage));
    }
    if (!root->Answer().ErrorMessage.empty()) {
      GlobalLog().Warning(
          std::string(kLogTag) +
          "An error occurred while processing html request. Requested URL: " + platform::LogSafeText(path) +
          ". Message: " + platform::LogSafeText(root->Answer().ErrorMessage, platform::kLogTextLimit));
    }
  } catch (const std::exception& e) {
    GlobalLog().Warning(std::string(kLogTag) +
                        "An exception occurred while processing html request. Requested URL: " +
                        platform::LogSafeText(path) + ". Message: " + e.what());
  }
  return status;
}

bool TWebServer::HasWebSession(THttpThrd& thread) {
  if (!db_) return false;
  const std::string cookieId = thread.Request().CookieValue(kSessionCookieName);
  const std::string id = cookieId.empty() ? thread.Params().Value(kSessionCookieName) : cookieId;
  if (id.empty()) return false;
  TNewSessionCache* cache = sessionCache_;
  TSessionInfo* session = nullptr;
  try {
    if (!cache) cache = &GlobalSessionCache();
    session = cache->GetSession(id);
  } catch (const std::exception&) {
    // No cache: the request is answered as one without a session.
    return false;
  }
  if (!session) return false;
  const bool webAccess = session->HasRight("web_access");
  try {
    cache->ReleaseSession(session, *db_);
  } catch (const std::exception& e) {
    GlobalLog().Error(std::string(kLogTag) + "Unable to release the session. Message: " + e.what());
  }
  return webAccess;
}

TBodyAdmission TWebServer::AdmitBody(THttpThrd& thread, const std::string& /*method*/) {
  // Decided before the body is read: a client without a session can neither
  // hold a thread while it sends a large body nor fill the temporary folder
  // with one.
  if (HasWebSession(thread)) return {};
  TBodyAdmission admission;
  admission.Limit = kBodyWithoutSession;
  // The sign-in pages take a body without a session: a longer one is too
  // large for them. Every other page answers a visitor without a session
  // alike whatever the body, so it is left unread.
  const std::string& path = thread.Path();
  admission.AnswerWithoutBody = !StartsWith(path, "/login") && !StartsWith(path, "login");
  return admission;
}

std::string TWebServer::SelectLanguage(const std::string& acceptLanguage) {
  if (acceptLanguage.empty()) return "en";
  std::vector<std::string> weighted;
  std::size_t start = 0;
  while (start <= acceptLanguage.size() && weighted.size() < kMaxLanguageEntries) {
    std::size_t comma = acceptLanguage.find(',', start);
    if (comma == std::string::npos) comma = acceptLanguage.size();
    const std::string entry = acceptLanguage.substr(start, comma - start);
    const std::size_t semicolon = entry.find(';');
    const std::string tag = entry.substr(0, semicolon);
    std::string weight = "1.0";
    if (semicolon != std::string::npos) {
      const std::string rest = entry.substr(semicolon + 1);
      const std::size_t equals = rest.find('=');
      weight = equals == std::string::npos ? std::string() : rest.substr(equals + 1);
    }
    weighted.push_back(weight + "=" + tag);
    start = comma + 1;
  }
  std::sort(weighted.begin(), weighted.end(),
            [](const std::string& a, const std::string& b) { return LowerAscii(a) < LowerAscii(b); });
  std::vector<std::string> tags;
  for (auto it = weighted.rbegin(); it != weighted.rend(); ++it)
    tags.push_back(it->substr(it->find('=') + 1));
  const std::size_t count = tags.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (tags[i].size() > 2) {
      const std::string prefix = tags[i].substr(0, 2);
      if (std::find(tags.begin(), tags.end(), prefix) == tags.end()) tags.push_back(prefix);
    }
  }
  for (const std::string& tag : tags) {
    if (!tag.empty() && HasLanguage(tag)) return tag;
  }
  return "en";
}

// ---------------------------------------------------------------------------
// TMainHtmlObject

TMainHtmlObject::TMainHtmlObject() : TDualMenuHtmlObject(nullptr) {}

TMainHtmlObject::~TMainHtmlObject() {
  if (!acquired_ || !Cache || !Request().DB) return;
  try {
    Cache->ReleaseSession(acquired_, *Request().DB);
  } catch (const std::exception& e) {
    GlobalLog().Error(std::string(kLogTag) + "Unable to release the session. Message: " + e.what());
  }
}

void TMainHtmlObject::AddSessionCookie(const std::string& value) {
  if (!Answer().Header) return;
  TCookie cookie;
  cookie.Name = kSessionCookieName;
  cookie.Value = value;
  cookie.Path = "/";
  cookie.HttpOnly = true;
  cookie.SameSite = "Lax";
  cookie.Secure = Request().Protocol == "https";
  Answer().Header->AddCookie(cookie);
}

int TMainHtmlObject::HandleRequest(THttpThrd* thread) {
  // The database object reports a lost connection; no page can work then.
  if (!Request().DB || !Request().DB->Connected()) {
    Answer().Kind = 0;
    Answer().Text = kDatabaseDownText;
    Answer().Status = htServiceUnavailable;
    return 1;
  }
  const std::string cookieId =
      Request().Header ? Request().Header->CookieValue(kSessionCookieName) : std::string();
  const std::string id =
      cookieId.empty() && Request().Params ? Request().Params->Value(kSessionCookieName) : cookieId;
  acquired_ = Cache ? Cache->GetSession(id) : nullptr;

  // A static file's path reaches no other page: the login page is made only
  // for the other paths.
  const bool staticFile = StartsWith(Path, StaticFilesPrefix);
  if (!staticFile) AddChild(std::make_unique<TLoginHtmlObject>(this));
  AddChild(std::make_unique<TStaticFilesHtmlObject>());

  bool dispatch = true;
  if (!staticFile) {
    if (acquired_ && acquired_->HasRight("web_access")) {
      if (acquired_->Language.empty())
        Cache->SetLanguage(*acquired_, TWebServer::SelectLanguage(Request().AcceptLanguage));
      SetSession(acquired_);
      AddFamilyChildren(kSessionPages);
      AddChild(std::make_unique<TLogoutMenuHtmlObject>(this));
      if (IsRegistered(kRestPage)) AddRegisteredChild(kRestPage);
    } else if (StartsWith(Path, "/rest") && IsRegistered(kRestPage)) {
      AddRegisteredChild(kRestPage);
    } else if (StartsWith(Path, "login") || StartsWith(Path, "/login")) {
      // The login pages need no session.
    } else {
      Answer().Kind = 2;
      Answer().RedirectURL = Request().BaseURL + "login";
      if (acquired_) {
        Cache->Invalidate(*acquired_);
        Answer().RedirectURL += "?noweb=t";
      }
      dispatch = false;
    }
  }
  int code = 1;
  if (dispatch) code = TDualMenuHtmlObject::HandleRequest(thread);
  if (Session && cookieId.empty() && !id.empty()) AddSessionCookie(id);
  return code;
}

std::string TMainHtmlObject::StartPage(const TSessionInfo& session) {
  const bool pacs = session.HasRight("pacs_fullread") || !session.PacsAccessRules.empty();
  const std::string wanted = session.Settings.GetValue("global.defaultpage");
  if (wanted == "admin" && session.HasRight("admin_isadmin")) return "admin";
  if (wanted == "pacs" && pacs) return "pacs";
  if (wanted == "ris" && session.HasRight("ris_readfrom")) return "ris";
  if (session.HasRight("admin_isadmin")) return "admin";
  if (pacs) return "pacs";
  if (session.HasRight("ris_readfrom")) return "ris";
  if (session.UserType == utPatient) return "patientaccess";
  return "login";
}

bool TMainHtmlObject::AnswerIfDatabaseLost() {
  if (Request().DB && Request().DB->Connected()) return false;
  std::string head;
  std::string top;
  std::string footer;
  GetPageHead(head, "Error");
  GetPageTop(top, "Error");
  GetPageFooter(footer);
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  Answer().Status = htServiceUnavailable;
  Answer().Text = head + top +
                  " <div class=\"content\">\r\n   <div class=\"main\">\r\n"
                  "    <div class=\"alert alert-danger\">\r\n"
                  "Unable to connect to database. The server cannot process the request. Please call the "
                  "administrator.\r\n    </div>\r\n   </div>\r\n  </div>\r\n" +
                  footer;
  return true;
}

int TMainHtmlObject::AnswerOtherCommand(const std::string& command) {
  if (AnswerIfDatabaseLost()) return 1;
  return AnswerUnknownCommand(command);
}

const TPageCommands* TMainHtmlObject::CommandTable() const {
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&TMainHtmlObject::RedirectToStartPage>, "CallFunctionAndSetResultType"},
      {kAnyMethod, "favicon.ico", "", RunMember<&TMainHtmlObject::RedirectToIcon>,
       "CallFunctionAndSetResultType"},
      {kAnyMethod, kAnySegment, "", RunMember<&TMainHtmlObject::AnswerOtherCommand>,
       "CallFunctionAndSetResultType"},
  };
  static constexpr TPageCommands kTable{"TMainHtmlObject", kRows, ""};
  return &kTable;
}

void TMainHtmlObject::RedirectToStartPage() {
  if (AnswerIfDatabaseLost()) return;
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + (Session ? StartPage(*Session) : std::string("login"));
}

void TMainHtmlObject::RedirectToIcon() {
  if (AnswerIfDatabaseLost()) return;
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "file?name=web/" + CurrentLayout() + "favicon.ico";
}

// ---------------------------------------------------------------------------
// TLoginHtmlObject

TLoginHtmlObject::TLoginHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "login";
  SetCallBeforeRender(true);
  Language.clear();
}

TMainHtmlObject* TLoginHtmlObject::Main() { return dynamic_cast<TMainHtmlObject*>(Root()); }

const TPageCommands* TLoginHtmlObject::CommandTable() const {
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&TLoginHtmlObject::GetLoginPage>, "GetLoginPage"},
      {kAnyMethod, "login", "", RunMember<&TLoginHtmlObject::GetLoginPage>, "GetLoginPage"},
      {kAnyMethod, "verify", "", RunMember<&TLoginHtmlObject::Verify>, "Verify"},
      {kAnyMethod, "logout", "", RunMember<&TLoginHtmlObject::Logout>, "Logout"},
  };
  static constexpr TPageCommands kTable{"TLoginHtmlObject", kRows, ""};
  return &kTable;
}

void TLoginHtmlObject::GetLoginPage() {
  Language = TWebServer::SelectLanguage(Request().AcceptLanguage);
  const std::string layout =
      Request().Header ? PercentDecode(Request().Header->CookieValue("layout")) : std::string();
  if (IsLayoutName(layout)) Layout = layout;
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  auto tr = [&](const std::string& text) { return Tr(text, Language); };
  std::string messages;
  auto alert = [&](const std::string& text) {
    messages += "      <div class=\"alert alert-danger\">\r\n" + tr(text) + "\r\n      </div>\r\n";
  };
  if (Request().Params && Request().Params->Value("l") == "f") alert("Login failed.");
  if (Request().Params && Request().Params->Value("timeout") == "t") alert("Session expired.");
  if (Request().Params && Request().Params->Value("noweb") == "t")
    alert("User has no access to the web interface.");
  std::string html;
  auto line = [&](const std::string& text) { html += text + "\r\n"; };
  line("<form class=\"form-floating form-signin\" action=\"login/verify\" method=\"post\">");
  line("<h2 class=\"form-signin-heading\">" + tr("Please sign in") + "</h2>");
  html += messages;
  line("<div class=\"form-floating mb-3\">");
  line(
      "  <input type=\"text\" id=\"loginname\" name=\"loginname\" class=\"form-control\" value=\"\" "
      "placeholder=\"" +
      tr("User Name") + "\" required autofocus>");
  line("  <label for=\"loginname\">" + tr("User Name") + "</label>");
  line("</div>");
  line("<div class=\"form-floating mb-3\">");
  line(
      "  <input type=\"password\" id=\"passwd\" name=\"passwd\"  class=\"form-control\" value=\"\" "
      "placeholder=\"" +
      tr("Password") + "\" required>");
  line("  <label for=\"passwd\">" + tr("Password") + "</label>");
  line("</div>");
  line("<div class=\"d-grid gap-2\">");
  line("  <button class=\"btn btn-lg btn-primary\" type=\"submit\">" + tr("Login") + "</button>");
  line("</div>");
  line("</form>");
  AddContent(html);
  RenderPage(Answer().Text);
}

std::string TLoginHtmlObject::SafeBackTarget(const std::string& baseURL, const std::string& backURL) {
  if (backURL.empty()) return baseURL;
  std::string rest = backURL;
  if (rest.front() == '/') rest.erase(0, 1);
  // Only a path on this server: "//host", "/\host" or a scheme would send
  // the freshly logged-in browser elsewhere.
  if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) return baseURL;
  if (rest.find("://") != std::string::npos || rest.find_first_of("\r\n") != std::string::npos)
    return baseURL;
  return baseURL + rest;
}

void TLoginHtmlObject::Verify() {
  TMainHtmlObject* main = Main();
  const std::string login = Request().Params ? Request().Params->Value("loginname") : std::string();
  const std::string password = Request().Params ? Request().Params->Value("passwd") : std::string();
  const std::string backURL = Request().Params ? Request().Params->Value("backurl") : std::string();
  std::string userId;
  Answer().Kind = 2;
  bool valid = false;
  try {
    valid = Request().DB && Request().DB->CheckLogin(login, password, userId, datNone);
  } catch (const std::exception& e) {
    // A name longer than the column, for one, is no account either.
    GlobalLog().Warning(std::string(kLogTag) + "The login could not be checked. Message: " + e.what());
  }
  if (valid) {
    TSessionInfo* session = main && main->Cache
                                ? main->Cache->GetSessionForUser(userId, Request().RemoteIP, *Request().DB)
                                : nullptr;
    std::string id;
    std::string layout;
    if (session) {
      if (session->Language.empty())
        main->Cache->SetLanguage(*session, TWebServer::SelectLanguage(Request().AcceptLanguage));
      id = session->SessionID;
      layout = session->Layout;
      main->Cache->ReleaseSession(session, *Request().DB);
    }
    if (main) main->AddSessionCookie(id);
    if (Answer().Header) {
      TCookie cookie;
      cookie.Name = "layout";
      cookie.Value = layout;
      cookie.Path = "/";
      Answer().Header->AddCookie(cookie);
    }
    Answer().RedirectURL = SafeBackTarget(Request().BaseURL, backURL);
    return;
  }
  GlobalLog().Info(std::string(kLogTag) + "Connect: No vaild account found for user: \"" + ForLog(login) +
                   "\"; ip address: \"" + Request().RemoteIP + "\".");
  Answer().RedirectURL = Request().BaseURL + "login?l=f";
  if (!backURL.empty()) Answer().RedirectURL += "&backurl=" + EncodeQueryValue(backURL);
}

void TLoginHtmlObject::Logout() {
  TMainHtmlObject* main = Main();
  if (Session && main && main->Cache) {
    main->Cache->Invalidate(*Session);
    Session = nullptr;
  }
  if (main) main->AddSessionCookie("");
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "login";
}

// ---------------------------------------------------------------------------
// TLogoutMenuHtmlObject

TLogoutMenuHtmlObject::TLogoutMenuHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "logout";
}

void TLogoutMenuHtmlObject::RenderBeforeChildren() {
  AddMainMenuItem("", Tr("Logout", Language), Request().BaseURL + "login/logout", "", false);
}

// ---------------------------------------------------------------------------
// TStaticFilesHtmlObject

TStaticFilesHtmlObject::TStaticFilesHtmlObject() { Name = "file"; }

std::string TStaticFilesHtmlObject::MimeType(const std::string& fileName) {
  const std::size_t dot = fileName.rfind('.');
  const std::size_t slash = fileName.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  const std::string_view ext = std::string_view(fileName).substr(dot);
  static const std::pair<std::string_view, const char*> kTypes[] = {
      {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},       {".png", "image/png"},
      {".ico", "image/x-icon"},   {".html", "text/html"},        {".css", "text/css"},
      {".js", "text/javascript"}, {".mjs", "text/javascript"},   {".svg", "image/svg+xml"},
      {".stache", "text/stache"}, {".json", "application/json"}, {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},   {".woff", "font/woff"},        {".ttf", "font/ttf"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (platform::SameTextAscii(ext, extension)) return type;
  }
  return {};
}

namespace {

// The data folder as a real path. It is resolved once per thread: resolving
// walks every component of the path with a readlink each, which cost more
// than serving a small file.
std::string RealDataDir(const std::string& dataDir) {
  thread_local std::string given;
  thread_local std::string real;
  if (real.empty() || given != dataDir) {
    std::error_code ec;
    const std::filesystem::path resolved =
        std::filesystem::weakly_canonical(std::filesystem::path(dataDir), ec);
    if (ec) return {};
    given = dataDir;
    real = resolved.string();
    while (real.size() > 1 && real.back() == '/') real.pop_back();
  }
  return real;
}

// The real path of a regular file, read from its open descriptor: one path
// walk in the kernel instead of a readlink per component. O_NONBLOCK keeps
// a FIFO planted in a served folder from blocking the connection's thread.
// The descriptor and the file's status stay with the caller, which serves
// the file from it.
std::string RealRegularFile(const std::string& path, TFileDescriptor& fd, struct stat& info) {
  fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.Get());
  std::array<char, PATH_MAX> buffer{};
  const ssize_t length = ::readlink(link, buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    // Without /proc, resolve the path the slow way.
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    return ec ? std::string() : resolved.string();
  }
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// An open handle of the data folder (`dataPath`, a real path), kept per
// thread beside the path it was opened for; -1 when it cannot be opened.
int DataDirHandle(const std::string& dataPath) {
  thread_local std::string opened;
  thread_local TFileDescriptor handle;
  if (!handle || opened != dataPath) {
    handle.Reset(::open(dataPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    opened = dataPath;
  }
  return handle.Get();
}

enum class TBeneath {
  Opened,     ///< a regular file, open, with its real path
  NotServed,  ///< missing, or no regular file
  Unresolved  ///< links on the way, or no way to open like this
};

// The common case of a served file, cheaper than RealRegularFile: `name`
// opened below the data folder's handle with neither links nor ".." on the
// way, so that its real path is the data folder's followed by `name`
// without empty and "." segments. Anything with a link on the way is left
// to RealRegularFile, which checks where the link leads.
TBeneath OpenBeneath(const std::string& dataPath, const std::string& name, TFileDescriptor& fd,
                     struct stat& info, std::string& real) {
  fd.Reset();
  const int dir = DataDirHandle(dataPath);
  if (dir < 0) return TBeneath::Unresolved;
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long opened = -1;
  do {
    opened = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    // Missing (no link on the way either): the slow way would not find it.
    return errno == ENOENT || errno == ENOTDIR ? TBeneath::NotServed : TBeneath::Unresolved;
  }
  fd.Reset(static_cast<int>(opened));
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return TBeneath::NotServed;
  real = dataPath == "/" ? std::string() : dataPath;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    const std::string_view segment = std::string_view(name).substr(start, slash - start);
    if (!segment.empty() && segment != ".") {
      real += '/';
      real += segment;
    }
    start = slash + 1;
  }
  return TBeneath::Opened;
}

// The real path of `name` below the data folder when it lies inside the
// served folders and is a regular file, with its open descriptor and
// status; "" otherwise.
std::string OpenServedFile(const std::string& dataDir, const std::string& name, TFileDescriptor& fd,
                           struct stat& info) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos ||
      name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) {
    return {};
  }
  const std::string dataPath = RealDataDir(dataDir);
  if (dataPath.empty()) return {};
  std::string real;
  const TBeneath beneath = OpenBeneath(dataPath, name, fd, info, real);
  if (beneath == TBeneath::NotServed) return {};
  if (beneath == TBeneath::Unresolved) real = RealRegularFile(dataPath + "/" + name, fd, info);
  if (real.empty()) return {};
  const std::filesystem::path data(dataPath);
  // The check is on the resolved path, so links cannot lead out of the
  // served folders.
  const std::string web = (data / "web").string() + "/";
  if (StartsWith(real, web)) return real;
  const std::string languages = (data / "languages").string() + "/";
  if (StartsWith(real, languages)) {
    const std::string rest = real.substr(languages.size());
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos && slash > 0 &&
        StartsWith(std::string_view(rest).substr(slash), "/help/data/")) {
      return real;
    }
  }
  return {};
}

// The whole of an open regular file of `size` bytes, read from its start
// (a file that shrank meanwhile gives what is left).
std::shared_ptr<TMemoryStream> ReadWholeFile(const TFileDescriptor& fd, std::int64_t size,
                                             const std::string& path) {
  auto stream = std::make_shared<TMemoryStream>();
  stream->SetSize(size);
  std::span<std::uint8_t> bytes = stream->Bytes();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd.Get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EReadError("Unable to read " + path + ".");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  stream->SetSize(static_cast<std::int64_t>(done));
  stream->SetPosition(0);
  return stream;
}

}  // namespace

std::string TStaticFilesHtmlObject::ResolveServedFile(const std::string& dataDir, const std::string& name) {
  TFileDescriptor fd;
  struct stat info {};
  return OpenServedFile(dataDir, name, fd, info);
}

bool TStaticFilesHtmlObject::IsPlainHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  std::string_view rest = host;
  if (rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : rest.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    rest.remove_prefix(close + 1);
  } else {
    const std::size_t colon = rest.find(':');
    const std::string_view name = rest.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    }
    rest.remove_prefix(name.size());
  }
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const TPageCommands* TStaticFilesHtmlObject::CommandTable() const {
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "parse", "", RunMember<&TStaticFilesHtmlObject::GetParsedFile>, "GetFile"},
      {kAnyMethod, "", "", RunMember<&TStaticFilesHtmlObject::GetFile>, "GetFile"},
      {kAnyMethod, kAnySegment, "", RunMember<&TStaticFilesHtmlObject::GetFile>, "GetFile"},
  };
  static constexpr TPageCommands kTable{"TStaticFilesHtmlObject", kRows, ""};
  return &kTable;
}

namespace {

// Larger files are sent from the file and never held whole (the cache's own
// limit for one file).
constexpr std::int64_t kMaxFileInMemory = std::int64_t{1} << 20;

// One served file, from the cache or open with its status.
struct TServedFile {
  std::shared_ptr<const web::detail::TCachedFile> Cached;
  TFileDescriptor Fd;
  struct stat Info {};
  std::string Path;
  web::detail::TFileVersion Version;
};

std::string ServedFileKey(const std::string& dataDir, const std::string& name) {
  std::string key = dataDir;
  key += '\0';
  key += name;
  return key;
}

// Finds `name` through the cache or through every path check; false when it
// is not served.
bool FindServedFile(const std::string& dataDir, const std::string& name,
                    std::chrono::steady_clock::time_point now, TServedFile& file) {
  web::detail::TStaticFileCache& cache = web::detail::ServedFileCache();
  const std::string key = ServedFileKey(dataDir, name);
  file.Cached = cache.Fresh(key, now);
  if (file.Cached) {
    file.Version = file.Cached->Version;
    return true;
  }
  // Served from the descriptor its real path was checked on: one open,
  // and no second path walk that a renamed link could redirect.
  file.Path = OpenServedFile(dataDir, name, file.Fd, file.Info);
  if (file.Path.empty()) {
    cache.Drop(key);
    return false;
  }
  file.Version = web::detail::TFileVersion::Of(file.Info);
  file.Cached = cache.Same(key, file.Version, now);
  return true;
}

bool OlderThan(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// A file name with a content digest of 16 or more hexadecimal digits as
// one of its dot-separated parts ("app.bundle.0f6159c501addfe9.js",
// "5130ccb17e3f3f5b.wasm"): its content never changes under that name.
bool HasDigestName(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t lastDot = name.rfind('.');
  if (lastDot == std::string_view::npos) return false;
  name = name.substr(0, lastDot);
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view part = name.substr(0, dot);
    if (part.size() >= 16 && part.size() <= 64 && std::all_of(part.begin(), part.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c));
        }))
      return true;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return false;
}

}  // namespace

bool TStaticFilesHtmlObject::IsDigestName(const std::string& name) { return HasDigestName(name); }

int TStaticFilesHtmlObject::GetFile(const std::string& command) { return ServeFile(command, true); }

int TStaticFilesHtmlObject::ServeFile(const std::string& command, bool mayServePacked) {
  std::string name = Request().Params ? Request().Params->Value("name") : std::string();
  if (name.empty() && !command.empty()) name = PercentDecode(Path.empty() ? command : command + "/" + Path);
  const auto now = std::chrono::steady_clock::now();
  TServedFile plain;
  if (!FindServedFile(Request().DataDir, name, now, plain)) {
    Answer().Status = htNotFound;
    Answer().ErrorMessage = "File not found: " + name;
    return 2;
  }
  Answer().ContentType = MimeType(name);
  const bool compressible = !Answer().ContentType.empty() && IsCompressibleType(Answer().ContentType);
  const bool takesGzip =
      Request().Header != nullptr && Request().Header->AcceptEncoding.find("gzip") != std::string::npos;
  // A gzip twin made beside the file (at install time) goes out as it is,
  // so that large scripts are neither packed per request nor sent unpacked.
  // A twin older than its file is out of date and ignored.
  TServedFile packed;
  const bool usePacked = mayServePacked && compressible && takesGzip &&
                         FindServedFile(Request().DataDir, name + ".gz", now, packed) &&
                         !OlderThan(packed.Version.Modified, plain.Version.Modified);
  TServedFile& file = usePacked ? packed : plain;
  if (file.Cached) {
    // The answer reads the cached bytes in place; the entry lives while it does.
    const std::string_view bytes = file.Cached->Content;
    Answer().SetStream(std::make_shared<TSharedBytesStream>(std::move(file.Cached), bytes));
  } else {
    const auto size = static_cast<std::int64_t>(file.Info.st_size);
    // Small files are kept in memory, and those the connection would pack
    // are read whole for it; any other file is sent from the file itself.
    const bool packedByConnection =
        !usePacked && compressible && takesGzip && size <= THttpLimits::kMaxGzipStream;
    if (size <= kMaxFileInMemory || packedByConnection) {
      std::shared_ptr<TMemoryStream> content = ReadWholeFile(file.Fd, size, file.Path);
      web::detail::ServedFileCache().Put(ServedFileKey(Request().DataDir, usePacked ? name + ".gz" : name),
                                         file.Version, content->View(), now,
                                         std::chrono::system_clock::now());
      Answer().SetStream(std::move(content));
    } else {
      Answer().SetStream(std::make_shared<TFileStream>(file.Fd.Release(), file.Path));
    }
  }
  if (Answer().Header) {
    Answer().Header->SetCacheControl(IsDigestName(name) ? "public, max-age=31536000, immutable"
                                                        : "public, max-age=300");
    if (compressible) Answer().Header->Vary = "Accept-Encoding";
    if (usePacked) Answer().Header->SetContentEncoding("gzip");
  }
  return 1;
}

int TStaticFilesHtmlObject::GetParsedFile() {
  const std::string command = FetchSegment();
  // The placeholder is filled into the file's own text, never a twin's.
  const int code = ServeFile(command, false);
  // Only a file named app-config.js is filled in; "app-config.js.bak" or a
  // folder of that name are served as they are.
  static constexpr std::string_view kConfig = "app-config.js";
  const bool config = Path.ends_with(kConfig) &&
                      (Path.size() == kConfig.size() || Path[Path.size() - kConfig.size() - 1] == '/');
  if (code != 1 || !config) return code;
  const std::string host = Request().Header ? Request().Header->Host : std::string();
  // The script is cached publicly, so only a plain host may go into it.
  if (!IsPlainHost(host)) {
    Answer().Stream.reset();
    Answer().Kind = 0;
    Answer().Status = htBadRequest;
    Answer().ErrorMessage = "Invalid Host header.";
    return 2;
  }
  // The file comes as read or from the served-file cache's bytes.
  Answer().Stream->SetPosition(0);
  std::string text = Answer().Stream->ReadRest();
  const std::string placeholder = "/*ServerAddress*/";
  const std::string address = Request().Protocol + "://" + host;
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + address.size())) {
    text.replace(at, placeholder.size(), address);
  }
  Answer().SetStream(std::make_shared<TMemoryStream>(text));
  return 1;
}

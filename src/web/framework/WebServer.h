#pragma once

#include <cstdint>
#include <string>

#include "web/framework/HtmlObject.h"
#include "web/framework/HttpServer.h"

class TDBInterface;
class TNewSessionCache;
class TSessionInfo;
class TStorageControler;

/// The name of the session cookie and request parameter.
inline constexpr const char* kSessionCookieName = "zevodaduvadu";
/// Cache-Control of pages, their data calls and REST answers: they show
/// patient data, which the browser keeps none of.
inline constexpr const char* kPageCacheControl = "no-store";

/// The web application's HTTP server: every request gets a fresh root page
/// (TMainHtmlObject) that finds the session, dispatches the path down the
/// page tree and leaves its result, which becomes the answer. Configured
/// while stopped; several instances (HTTP, HTTPS) may run side by side.
class TWebServer : public THttpServer {
 public:
  TWebServer();
  ~TWebServer() override;

  void SetDB(TDBInterface* db) { db_ = db; }
  void SetLoginLayout(const std::string& value) { loginLayout_ = value; }
  void SetOnReload(TReloadCallback callback) { onReload_ = std::move(callback); }
  /// Handed to every page of every request; called on connection threads.
  void SetOnEventReceiverCount(TEventReceiverCountCallback callback) {
    onEventReceiverCount_ = std::move(callback);
  }
  /// "http" or "https"; a TLS instance marks its session cookie Secure.
  void SetProtocol(const std::string& value) { protocol_ = value; }
  /// The data folder; a trailing "/" is added.
  void SetDataDir(const std::string& value);
  void SetStorageControler(TStorageControler* value) { storageControler_ = value; }
  /// Selects a row of the branding table; raises EServerException for an
  /// index outside it.
  void SetBrandingIndex(int index);
  /// The cache the pages use; nullptr (the default) is the process-wide one.
  void SetSessionCache(TNewSessionCache* cache) { sessionCache_ = cache; }

  const std::string& ServerName() const { return serverName_; }
  const std::string& FirmName() const { return firmName_; }
  const std::string& Protocol() const { return protocol_; }

  /// Body bytes a request may send without a session that has web access:
  /// enough for the sign-in forms.
  static constexpr std::int64_t kBodyWithoutSession = 65536;

  /// The framework's start; true when the listener became active.
  bool Start() override;
  THttpStatus ProcessRequest(THttpThrd& thread, const std::string& method, const std::string& uri) override;
  /// A request whose session (cookie or query parameter) has web access may
  /// send any body; any other at most kBodyWithoutSession bytes. A longer
  /// one is answered 413 on the login pages and, elsewhere, as any request
  /// without a session is (the login, a 401) without reading the body.
  TBodyAdmission AdmitBody(THttpThrd& thread, const std::string& method) override;

  /// The user-interface language for a browser's Accept-Language: the
  /// first tag by weight (then by the tag that sorts last) that has a
  /// catalogue, two-letter prefixes of longer tags tried after all tags;
  /// "en" when none. At most 32 entries count.
  static std::string SelectLanguage(const std::string& acceptLanguage);

 private:
  TDBInterface* db_ = nullptr;
  std::string loginLayout_;
  int brandingIndex_ = 0;
  TReloadCallback onReload_;
  TEventReceiverCountCallback onEventReceiverCount_;
  std::string protocol_ = "http";
  std::string dataDir_;
  TStorageControler* storageControler_ = nullptr;
  std::string serverName_;
  std::string firmName_;
  /// True when the request names a cached session with web access.
  bool HasWebSession(THttpThrd& thread);

  std::string escapedFirmName_;  ///< what the pages show, escaped once
  std::string baseURL_ = "/";
  TNewSessionCache* sessionCache_ = nullptr;
};

/// The root of the URL tree, one per request: answers a fixed page while
/// the database is down, takes the request's session from the cache (and
/// gives it back when it is freed), adds the top-level pages the session
/// may see (the kSessionPages family), keeps visitors without a session on the login page (static
/// files and REST excepted) and sends the bare address to the start page.
class TMainHtmlObject : public TDualMenuHtmlObject {
 public:
  TMainHtmlObject();
  /// Gives back the session taken for the request.
  ~TMainHtmlObject() override;

  int HandleRequest(THttpThrd* thread) override;
  /// "" sends to the session's start page, "favicon.ico" to the layout's;
  /// any other command is not found. Each answers the database error page
  /// instead when the connection was lost after HandleRequest looked.
  const TPageCommands* CommandTable() const override;

  /// The start page's segment for a session: "admin", "pacs", "ris",
  /// "patientaccess" or "login".
  static std::string StartPage(const TSessionInfo& session);
  /// Adds the session cookie (HttpOnly, SameSite=Lax, Secure over TLS).
  void AddSessionCookie(const std::string& value);

  TNewSessionCache* Cache = nullptr;  ///< not owned
  std::string StaticFilesPrefix = "/file";

 private:
  void RedirectToStartPage();
  void RedirectToIcon();
  /// Answers the database error page (status 503) when the database object
  /// reports no open connection; false, answering nothing, otherwise.
  bool AnswerIfDatabaseLost();
  int AnswerOtherCommand(const std::string& command);

  TSessionInfo* acquired_ = nullptr;
};

/// "/login": the sign-in form, the credential check and the logout.
class TLoginHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TLoginHtmlObject(TDynamicHtmlObject* parent);
  /// "" and "login" show the form, "verify" checks it, "logout" ends the
  /// session.
  const TPageCommands* CommandTable() const override;

  /// Where a good login goes: BaseURL + the back URL without its one
  /// leading "/", or BaseURL when the rest could leave this server (starts
  /// with "/" or "\", holds "://", CR or LF).
  static std::string SafeBackTarget(const std::string& baseURL, const std::string& backURL);

 private:
  void GetLoginPage();
  void Verify();
  void Logout();
  TMainHtmlObject* Main();
};

/// Puts the "Logout" entry into the module menu; has no commands.
class TLogoutMenuHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TLogoutMenuHtmlObject(TDynamicHtmlObject* parent);
  void RenderBeforeChildren() override;
};

/// "/file": files below the data folder's "web/" and
/// "languages/<code>/help/data/", to everybody, cached for 5 minutes (a
/// year for names with a content digest), sent gzipped from a gzip twin
/// where one lies beside the file; with "parse" the server address is
/// filled into "app-config.js".
class TStaticFilesHtmlObject : public THtmlObject {
 public:
  TStaticFilesHtmlObject();
  /// "parse" serves the file named by the rest of the path with the server
  /// address filled in; any other segment serves the file "name" names, or
  /// else the one the segment and the rest of the path name.
  const TPageCommands* CommandTable() const override;

  /// The content type of a file name by its extension; "" when unknown.
  static std::string MimeType(const std::string& fileName);
  /// The real path of `name` below the data folder when it lies inside the
  /// served folders and is a regular file; "" otherwise.
  static std::string ResolveServedFile(const std::string& dataDir, const std::string& name);
  /// True for a host name, IPv4 or bracketed IPv6 address with an optional
  /// port.
  static bool IsPlainHost(const std::string& host);
  /// True for a file name with a content digest (16 to 64 hexadecimal
  /// digits) as one of its dot-separated parts, such as
  /// "app.bundle.0f6159c501addfe9.js": such a file is cached for a year.
  static bool IsDigestName(const std::string& name);

 private:
  int GetFile(const std::string& command);
  /// GetFile; with `mayServePacked` a client that takes gzip gets the
  /// file's gzip twin ("<name>.gz") when one no older than the file lies
  /// beside it.
  int ServeFile(const std::string& command, bool mayServePacked);
  int GetParsedFile();
};

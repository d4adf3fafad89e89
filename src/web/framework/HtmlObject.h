#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"
#include "web/framework/Http.h"
#include "web/framework/PageCommands.h"

class TDBInterface;
class THttpAnswerStream;
class THttpThrd;
class THugeStream;
class TSessionInfo;
class TStorageControler;
class TStream;
class THtmlObject;

/// Errors of the page tree: a menu that cannot render, an unknown page
/// class.
VR_DECLARE_EXCEPTION(EHtmlObjectException, Exception);

/// The server's reload request, handed to administration pages: the page
/// that asks and the reload mode.
using TReloadCallback = std::function<void(THtmlObject* page, int mode)>;
/// How many receiver and event pairs the server's user notifier holds, for
/// the status page; the notifier lives in a higher folder than the pages.
using TEventReceiverCountCallback = std::function<int()>;

/// What the connection knows of one request, built once by the web server
/// before the page tree runs and read by every page of the tree through
/// THtmlObject::Request(). The pointers are the connection's and live as
/// long as the request.
struct TWebRequest {
  std::string RemoteIP;
  std::string Method;
  TRequestParams* Params = nullptr;  ///< not owned
  std::string AcceptLanguage;
  TRequestHeader* Header = nullptr;  ///< not owned
  THugeStream* Body = nullptr;       ///< not owned
  std::string Protocol;
  std::string DataDir;  ///< ends with "/"
  /// The login layout, for pages without a session.
  std::string Layout;
  std::string ServerName;
  std::string FirmName;  ///< already HTML-escaped
  std::string BaseURL = "/";
  TDBInterface* DB = nullptr;  ///< not owned
  /// The connection's body for answers sent as they are built; nullptr
  /// outside a server (the answer is then held whole). Not owned.
  THttpAnswerStream* AnswerStream = nullptr;
  TStorageControler* StorageControler = nullptr;  ///< not owned
  TReloadCallback OnReload;
  /// Empty without a notifier (a server without one, or a test).
  TEventReceiverCountCallback OnEventReceiverCount;
};

/// The answer of one request: owned by the root of the page tree, filled
/// by the command that handles the request (THtmlObject::Answer()) and
/// handed to the connection by the web server.
struct TWebAnswer {
  /// A stream answer (kind 1); the answer keeps it until it is sent.
  void SetStream(std::shared_ptr<TStream> stream) {
    Stream = std::move(stream);
    Kind = 1;
  }

  int Kind = 0;  ///< 0 text, 1 stream, 2 redirect
  std::string Text;
  std::shared_ptr<TStream> Stream;
  std::string RedirectURL;
  std::string ContentType;
  THttpStatus Status = htOK;
  std::string ErrorMessage;
  /// The connection's answer header (cookies, caching); nullptr outside a
  /// server. Not owned.
  TResponseHeader* Header = nullptr;
};

/// A node of the URL tree and the base of every page: dispatches the rest
/// of the request path to the child named by its next segment, or runs the
/// segment as a command of its own and fills the request's answer. A tree
/// lives for one request on one connection thread; every page of it reads
/// the one request value and writes the one answer value of its root,
/// both reached through the root link a page takes when it joins the tree.
///
/// Result codes of CallFunctionAndSetResultType and HandleRequest: 0 no such
/// command, 1 handled, 2 not found ("Function not found: " + command, or
/// status 405 for a command of another method), 3 the command raised
/// ("Exception in <class>.<operation>. Message: ..."). A page says what it
/// answers in a command table (CommandTable, see TPageCommands).
class THtmlObject {
 public:
  THtmlObject();
  virtual ~THtmlObject();
  THtmlObject(const THtmlObject&) = delete;
  THtmlObject& operator=(const THtmlObject&) = delete;

  virtual void SetSession(TSessionInfo* session);
  virtual void SetCallBeforeRender(bool flag);
  /// Head of a simple page (without the Bootstrap frame), up to the page
  /// header.
  virtual void GetPageHead(std::string& html, const std::string& title);
  virtual void GetPageFooter(std::string& html);
  /// Runs a command of this page: BeforeCommand, then the page's command
  /// table (DispatchPageCommand) when it has one, else none (0).
  virtual int CallFunctionAndSetResultType(const std::string& command);
  /// Runs before every command of the page, before its rights and its row
  /// are looked up: what a page prepares for all its commands (its search
  /// fields, its access row). The base does nothing.
  virtual void BeforeCommand(const std::string& command);
  /// The page's command table; nullptr (the base) for a page without
  /// commands of its own.
  virtual const TPageCommands* CommandTable() const;
  /// True when the session holds the right a command table names; false
  /// without a session.
  virtual bool HasCommandRight(std::string_view right) const;
  /// The answer to a command whose right the session lacks; the base
  /// answers as for an unknown command (2, "Function not found: " +
  /// command).
  virtual int AnswerMissingRight(const std::string& command, std::string_view right);
  /// The answer to a command no row names: 2 with "Function not found: " +
  /// command. Catch-all members answer it for a segment they refuse.
  int AnswerUnknownCommand(const std::string& command);
  /// The answer to an exception a command raised when the table names no
  /// page; the base raises it again. Called inside the handler.
  virtual int AnswerCommandException(const std::exception& e);
  /// The text between head and content; empty.
  virtual void GetPageTop(std::string& html, const std::string& title);
  /// Dispatches the rest of Path (see the class comment). `thread` is
  /// passed down unchanged and may be nullptr.
  virtual int HandleRequest(THttpThrd* thread);

  /// Makes this page the root of a tree that answers `request`; the
  /// caller keeps the request until the tree is gone. A page outside any
  /// request reads an empty request (BaseURL "/").
  void SetRequest(const TWebRequest& request) { request_ = &request; }
  /// The request of the tree this page belongs to.
  const TWebRequest& Request() const { return *root_->request_; }
  /// For a tree made without the web server (tests, benchmarks): the root
  /// of this page's tree takes its own copy of the request it reads and
  /// reads that from now on; the copy is returned for filling in.
  TWebRequest& OwnRequest();
  /// The answer of the tree this page belongs to, held by its root.
  TWebAnswer& Answer() { return root_->answer_; }
  const TWebAnswer& Answer() const { return root_->answer_; }

  /// The focus script: gives the focus to the first visible field of the
  /// page's forms.
  void GetFocusScript(std::string& html) const;
  /// "name=layouts/name/" for each folder under DataDir + "web/layouts"
  /// whose name does not begin with ".".
  std::vector<std::string> GetLayoutList() const;
  /// The session's layout folder (its "global.layout", else the server's
  /// default layout) when there is a session, else Layout, or without one
  /// the request's login layout.
  std::string CurrentLayout() const;

  /// Appends a child page; the tree owns it. The child and its subtree
  /// join this page's tree (its request and answer).
  THtmlObject* AddChild(std::unique_ptr<THtmlObject> child);

  bool CallBeforeRender = false;
  /// The layout this page shows without a session in place of the
  /// request's login layout (the login page's cookie); empty: none.
  std::string Layout;
  /// True when this object ran the command itself.
  bool Handled = false;
  /// Not owned; nullptr without login. A page takes its parent's when it
  /// joins the request's path, and a login or logout on the handling page
  /// goes back up the path with the answer.
  TSessionInfo* Session = nullptr;
  std::string Language;
  std::vector<std::unique_ptr<THtmlObject>> Children;
  std::string Name = "NoName";
  /// The rest of the request path below this page.
  std::string Path;
  std::string Command;

 protected:
  /// The child named `segment`, or nullptr.
  THtmlObject* FindChild(const std::string& segment) const;
  /// The next segment of Path, which keeps the rest.
  std::string FetchSegment();
  /// Makes `root` this page's root and its subtree's.
  void JoinTree(THtmlObject* root);
  /// Hands the rest of the path and the session to the child on the path,
  /// runs it, and takes back a session it changed.
  int DispatchToChild(THtmlObject& child, THttpThrd* thread);

  /// The root of the tree this page has joined; the page itself until it
  /// joins one.
  THtmlObject* root_ = this;

 private:
  inline static const TWebRequest kNoRequest{};

  const TWebRequest* request_ = &kNoRequest;
  std::unique_ptr<TWebRequest> ownRequest_;
  TWebAnswer answer_;
};

/// A page with a parent link, a render target (the page that runs the
/// command of the request) and ordered rendering of the whole tree.
class TDynamicHtmlObject : public THtmlObject {
 public:
  /// Joins the tree of `parent` (when given) and takes its session; the
  /// parent adds the page to its Children itself.
  explicit TDynamicHtmlObject(TDynamicHtmlObject* parent);

  void SetCallBeforeRender(bool flag) override;
  int HandleRequest(THttpThrd* thread) override;

  virtual void RenderBeforeChildren() {}
  virtual void RenderAfterChildren() {}
  virtual void BeforeRender() {}
  /// The complete page; empty in the base.
  virtual void RenderPage(std::string& html);

  /// Sets the target on this page and on each ancestor while it changes.
  void SetTargetObject(TDynamicHtmlObject* page);
  /// RenderBeforeChildren, every dynamic child's subtree in order, then
  /// RenderAfterChildren.
  void CallChildrenToRender();
  /// The root of the tree.
  TDynamicHtmlObject* Root();

  /// Makes a child of a class registered by name (a page class of a higher
  /// folder), appends it and answers it. Raises EHtmlObjectException for an
  /// unknown name.
  TDynamicHtmlObject* AddRegisteredChild(const std::string& className);
  /// Makes and appends the children of `family` (see
  /// TPageClassRegistry::JoinFamily) that join this page for its request,
  /// in their places; a class joined but never registered is left out,
  /// and there are none before CreatePageClassRegistry ran.
  void AddFamilyChildren(const std::string& family);

  TDynamicHtmlObject* Parent = nullptr;
  TDynamicHtmlObject* TargetObject = nullptr;
  bool OnRequestPath = false;
};

/// One entry of the second navigation row, with its dropdown entries.
class TMenuItem {
 public:
  TMenuItem(std::string caption, std::string title, std::string url, bool active);

  /// Active, or any descendant active.
  bool IsActive() const;
  std::size_t ChildCount() const { return Children.size(); }
  TMenuItem* Child(std::size_t index) const { return Children.at(index).get(); }
  /// The first child whose caption equals `caption` exactly, or nullptr.
  TMenuItem* FindChild(const std::string& caption) const;

  bool Active = false;
  std::vector<std::unique_ptr<TMenuItem>> Children;
  std::string Caption;
  std::string Title;
  std::string URL;  ///< empty for an entry with children
};

/// A list of menu entries placed by caption paths.
class TMenuList {
 public:
  virtual ~TMenuList() = default;

  void AddMenuItem(const std::string& caption, const std::string& title, const std::string& url, bool active,
                   const std::vector<std::string>& path);
  /// Appends the item under the entry the path finds, else at the top.
  void AddItemAtPath(std::unique_ptr<TMenuItem> item, const std::vector<std::string>& path);
  /// The entry at the caption path, or nullptr (also for an empty path).
  TMenuItem* FindByPath(const std::vector<std::string>& path) const;
  /// The list's HTML; empty in the base.
  virtual void GetHtml(std::string& html) const;

  std::vector<std::unique_ptr<TMenuItem>> Items;
};

/// The second navigation row of the page frame, with Bootstrap dropdowns.
/// GetHtml raises EHtmlObjectException for an entry with children and a URL.
class TDualMenuMenuList : public TMenuList {
 public:
  void GetHtml(std::string& html) const override;
};

/// The page with the Bootstrap frame: every page of a request writes into
/// the sections of the render target, which assembles the document.
class TDualMenuHtmlObject : public TDynamicHtmlObject {
 public:
  enum TSection {
    kHeadSection = 0,
    kMainMenuSection = 2,
    kContentSection = 4,
    kFooterSection = 5,
    kHelpSection = 6
  };

  explicit TDualMenuHtmlObject(TDynamicHtmlObject* parent);
  ~TDualMenuHtmlObject() override;

  /// Appends to a section of the render target (other numbers only mark
  /// the sections used).
  void AddToSection(int section, const std::string& html);
  void AddHeadHtml(const std::string& html) { AddToSection(kHeadSection, html); }
  void AddMainMenuItem(const std::string& id, const std::string& caption, const std::string& url,
                       const std::string& title, bool active);
  void AddContent(const std::string& html) { AddToSection(kContentSection, html); }
  void AddHelpHtml(const std::string& html) { AddToSection(kHelpSection, html); }
  /// The render target's sub-menu list, made on first use; nullptr when the
  /// request has no target page with the frame.
  TDualMenuMenuList* GetSubMenu();
  void AddSubMenuItem(const std::string& caption, const std::string& title, const std::string& url,
                      bool active, const std::vector<std::string>& path);

  virtual void GetHeadHtml(std::string& html);
  void BeforeRender() override {}
  void RenderPage(std::string& html) override;

  bool SectionsUsed = false;
  std::string HeadSection;
  std::string MainMenuSection;
  std::unique_ptr<TDualMenuMenuList> SubMenu;
  std::string ContentSection;
  std::string FooterSection;
  std::string HelpSection;

 private:
  /// The page whose sections receive text added here, or nullptr.
  TDualMenuHtmlObject* SectionTarget();
};

/// Makes a page of a registered class under `parent`.
using TPageFactory = std::function<std::unique_ptr<TDynamicHtmlObject>(TDynamicHtmlObject* parent)>;

/// Makes a module page: a plain node (without parent link) below a branch
/// that gathers the modules of its family, such as the REST format
/// branches.
using TModuleFactory = std::function<std::unique_ptr<THtmlObject>()>;

/// Under which branches of its family a module class joins.
struct TModuleJoin {
  /// Only for a request with a session.
  bool NeedsSession = false;
  /// Only under the branch of that name; empty: under every branch.
  std::string Branch;
};

/// Page classes by name, so that a page can create a child whose class
/// lives in a higher folder and never includes it; page families, so that
/// a parent makes its children without naming them; and module families
/// that a branch creates whole. A new page or module is one Register call
/// from the server's start-up. Filled at start-up, one Register call per
/// family, before any server runs; lookups afterwards take no lock.
class TPageClassRegistry {
 public:
  /// Adds or replaces a class. Start-up only.
  void Register(const std::string& className, TPageFactory factory);
  bool Contains(const std::string& className) const;
  /// The registered class names, sorted.
  std::vector<std::string> ClassNames() const;
  /// A new page of that class under `parent`; raises EHtmlObjectException
  /// ("Unknown page class: " + name) for a class never registered.
  std::unique_ptr<TDynamicHtmlObject> Create(const std::string& className, TDynamicHtmlObject* parent) const;

  /// Makes a page class (registered by Register, now or later) a child of
  /// the page that gathers `family`, or moves the one of that name to its
  /// new place and terms. `place` orders the family's children, which is
  /// the order they render and dispatch in: lower first; equal places keep
  /// the order of joining. The class joins only for a session that holds
  /// `right` (empty: whatever the session holds) and only while `when`
  /// answers true for the parent (empty: always). A class may join several
  /// families. Start-up only.
  void JoinFamily(const std::string& family, const std::string& className, int place,
                  const std::string& right = "", std::function<bool(const THtmlObject& parent)> when = {});
  /// The class names of a family in their places; empty for a family no
  /// class joined.
  std::vector<std::string> FamilyNames(const std::string& family) const;
  /// The registered classes of a family that join `parent` for its
  /// request (session right and condition), in their places.
  std::vector<std::string> FamilyChildren(const std::string& family, const THtmlObject& parent) const;

  /// Adds a module class to a family after those already in it, or
  /// replaces the one of that name in place. Start-up only.
  void RegisterModule(const std::string& family, const std::string& className, TModuleJoin join,
                      TModuleFactory factory);
  /// The class names of a family in registration order; empty for a
  /// family never registered.
  std::vector<std::string> ModuleNames(const std::string& family) const;
  /// New pages of the family's classes that join `branch` (its Name and
  /// Session), in registration order.
  std::vector<std::unique_ptr<THtmlObject>> CreateModules(const std::string& family,
                                                          const THtmlObject& branch) const;

 private:
  struct TModuleClass {
    std::string ClassName;
    TModuleJoin Join;
    TModuleFactory Factory;
  };

  struct TChildClass {
    std::string ClassName;
    int Place = 0;
    std::string Right;
    std::function<bool(const THtmlObject& parent)> When;
  };

  std::map<std::string, TPageFactory> factories_;
  /// Each family's classes, kept in place order.
  std::map<std::string, std::vector<TChildClass>> families_;
  std::map<std::string, std::vector<TModuleClass>> modules_;
};

/// The process-wide page class registry. Raises EHtmlObjectException before
/// CreatePageClassRegistry ran.
TPageClassRegistry& PageClassRegistry();
/// Made and freed by the server core at start-up and shut-down.
void CreatePageClassRegistry();
void DestroyPageClassRegistry();

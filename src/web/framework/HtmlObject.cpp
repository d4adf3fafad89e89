/*
 * Routes a request path through a tree of page objects and assembles the HTML of the page that
 * answers. Each object takes one path segment and hands the rest to the child of that name, or
 * runs it as a command. Dynamic pages mark the answering page as the target on their whole parent
 * chain, so that pages elsewhere in the tree can add menu entries, content and help to it before
 * it renders. A process-wide registry creates page classes by name and decides which children and
 * modules join a parent; it must be created before pages ask for it.
 */
#include "web/framework/HtmlObject.h"

#include <algorithm>
#include <filesystem>

#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "web/framework/ProductTexts.h"

namespace {

// The frame's images lie in the layout folder ("layouts/white/"), as its
// style sheet and icon do.
std::string PageHeader(const std::string& layout) {
  // The layout is joined without a separator and must end with a slash: "layouts/white/" gives
  // "/file?name=web/layouts/white/Header1.png".
  const std::string folder = "/file?name=web/" + layout;
  return "<div class=\"pageheader\"><div id=\"ph1\"></div><div id=\"ph2\"><img src=\"" + folder +
         "Header1.png\" /></div><div id=\"ph3\"><img src=\"" + folder + "Header2.png\" /></div></div>";
}

std::string PageFooterImages(const std::string& layout) {
  const std::string folder = "/file?name=web/" + layout;
  return "    <div id=\"pf1\"><img src=\"" + folder + "Footer1.png\" /></div><div id=\"pf2\"><img src=\"" +
         folder + "Footer2.png\" /></div><div id=\"pf3\"><img src=\"" + folder + "Footer3.png\" /></div>";
}

// Bootstrap closes an open dropdown on any click inside it, so a click on a
// nested dropend's toggle would close the list that holds it before its
// items could be reached. The menu's dropdowns therefore close only on
// clicks outside them; such a click is outside the nested ones too, so they
// close with their parent.
constexpr std::string_view kMenuScript =
    "<script type=\"text/javascript\">if (window.bootstrap) "
    "document.querySelectorAll('.navbar [data-bs-toggle=\"dropdown\"]').forEach(function (toggle) { "
    "bootstrap.Dropdown.getOrCreateInstance(toggle, { autoClose: 'outside' }); });</script>";

void Line(std::string& html, std::string_view text) {
  html.append(text);
  html.append("\r\n");
}

// Null until CreatePageClassRegistry runs and again after DestroyPageClassRegistry.
// PageClassRegistry() raises an exception in that state, while AddFamilyChildren tests the pointer
// itself.
std::unique_ptr<TPageClassRegistry> gRegistry;

}  // namespace

// ---------------------------------------------------------------------------
// THtmlObject

THtmlObject::THtmlObject() = default;

// Children and the shared result stream go with their owners.
THtmlObject::~THtmlObject() = default;

void THtmlObject::SetSession(TSessionInfo* session) {
  // Handing over the session already held does nothing, so a language set on this object meanwhile
  // is not overwritten by the session's setting.
  if (session == Session) return;
  Session = session;
  if (session) {
    std::string language = session->Settings.GetValue("global.language");
    // Without a session or a language setting, the object keeps the language it had.
    if (!language.empty()) Language = language;
  }
}

void THtmlObject::SetCallBeforeRender(bool flag) { CallBeforeRender = flag; }

// The session's layout is its "global.layout" setting or, without one, the
// server's default layout, both settled when the session was loaded. The
// login layout is only for pages without a session: a signed-in user's
// pages keep the look their login cookie announced.
std::string THtmlObject::CurrentLayout() const {
  if (Session && !Session->Layout.empty()) return Session->Layout;
  // A layout set on this object goes before the one of the request.
  return Layout.empty() ? Request().Layout : Layout;
}

void THtmlObject::GetPageHead(std::string& html, const std::string& title) {
  html.clear();
  Line(html, "<html>");
  Line(html, "<head>");
  Line(html, title.empty() ? "<title>" + Request().ServerName + "</title>"
                           : "<title>" + title + " - " + Request().ServerName + "</title>");
  // The flag controls two places that belong together: the script defining sf() here and the
  // onLoad call of it in the body tag below. Writing one without the other would either call an
  // undefined function or never set the focus.
  if (CallBeforeRender) {
    std::string script;
    GetFocusScript(script);
    html += script;
  }
  std::string layout = CurrentLayout();
  Line(html, "<meta name=\"description\" content=\"" + Request().ServerName +
                 std::string(kDescriptionSuffix) + "\" />");
  Line(html, "<meta name=\"author\" content=\"" + std::string(kAuthorText) + "\" />");
  Line(html, "<meta name=\"publisher\" content=\"" + Request().FirmName + "\" />");
  Line(html, "<meta name=\"copyright\" content=\"" + Request().FirmName + ", " +
                 std::string(kCopyrightYears) + "\" />");
  Line(html, "<meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\">");
  Line(html, "<link rel=\"shortcut icon\" href=\"/file?name=web/" + layout +
                 "favicon.ico\" type=\"image/x-icon\">");
  Line(html, "<link rel=\"stylesheet\" type=\"text/css\" media=\"screen\" href=\"" + Request().BaseURL +
                 "file?name=web/" + layout + "format.css\">");
  Line(html, "</head>");
  Line(html, CallBeforeRender ? "<body onLoad=sf()>" : "<body>");
  Line(html, "  " + PageHeader(layout));
}

void THtmlObject::GetPageFooter(std::string& html) {
  html.clear();
  Line(html, "  <div class=\"pagefooter\">");
  Line(html, PageFooterImages(CurrentLayout()));
  Line(html, "    <p class=\"copyright\">\xC2\xA9" + Request().FirmName + "</p>");
  Line(html, "  </div>");
  Line(html, "</body>");
  Line(html, "</html>");
}

// The hook runs before the table is fetched, so an override of BeforeCommand can still prepare
// what CommandTable returns. An object without a table answers 0 for every command.
int THtmlObject::CallFunctionAndSetResultType(const std::string& command) {
  BeforeCommand(command);
  const TPageCommands* table = CommandTable();
  return table ? DispatchPageCommand(*this, *table, command) : 0;
}

void THtmlObject::BeforeCommand(const std::string& /*command*/) {}

const TPageCommands* THtmlObject::CommandTable() const { return nullptr; }

bool THtmlObject::HasCommandRight(std::string_view right) const {
  return Session != nullptr && Session->HasRight(right);
}

// By default a missing right gives the same answer as an unknown command, so the caller cannot
// tell the two apart. A page that wants to say more overrides this.
int THtmlObject::AnswerMissingRight(const std::string& command, std::string_view /*right*/) {
  return AnswerUnknownCommand(command);
}

int THtmlObject::AnswerUnknownCommand(const std::string& command) {
  Answer().ErrorMessage = "Function not found: " + command;
  return 2;
}

// The bare throw passes on the exception being handled with its original type. It therefore needs
// an active catch block around the call; outside of one the program terminates.
int THtmlObject::AnswerCommandException(const std::exception& /*e*/) { throw; }

void THtmlObject::GetPageTop(std::string& html, const std::string& /*title*/) { html.clear(); }

void THtmlObject::GetFocusScript(std::string& html) const {
  html.clear();
  Line(html, "<script type=\"text/javascript\">");
  Line(html, "<!--");
  Line(html, "function sf() {");
  Line(html, "  for (var f = 0; f < document.forms.length; f++) {");
  Line(html, "    var form = document.forms[f];");
  Line(html, "    for (var e = 0; e < form.elements.length; e++) {");
  Line(html, "      var el = form.elements[e];");
  // Hidden inputs cannot take the focus, and fieldsets are listed among a form's elements although
  // they are no inputs. The first element that accepts the focus ends the search; one that throws
  // is passed over.
  Line(html, "      if (el.type != \"hidden\" && el.nodeName != \"FIELDSET\") {");
  Line(html, "        try { el.focus(); return; } catch (err) {}");
  Line(html, "      }");
  Line(html, "    }");
  Line(html, "  }");
  Line(html, "}");
  Line(html, "// -->");
  Line(html, "</script>");
}

std::vector<std::string> THtmlObject::GetLayoutList() const {
  std::vector<std::string> list;
  std::error_code ec;
  // The error code form of the constructor turns a missing or unreadable folder into an empty list
  // instead of an exception. DataDir is joined directly and must bring its own trailing separator.
  std::filesystem::directory_iterator it(Request().DataDir + "web/layouts", ec);
  if (ec) return list;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.' || !entry.is_directory(ec)) continue;
    // Builds a caption=value line whose value has the trailing slash the page templates rely on:
    // folder "white" becomes "white=layouts/white/".
    list.push_back(name + "=layouts/" + name + "/");
  }
  std::sort(list.begin(), list.end());
  return list;
}

THtmlObject* THtmlObject::AddChild(std::unique_ptr<THtmlObject> child) {
  // The child may already have children of its own; joining moves its whole subtree to this tree's
  // root. The returned pointer stays valid when more children are added, because only the owning
  // pointers move inside the vector.
  child->JoinTree(root_);
  Children.push_back(std::move(child));
  return Children.back().get();
}

// Gives the tree a private copy of the request on first use and points the root at it, so changes
// do not reach the request the root was given. Later calls from any object of the tree return the
// same copy, with earlier changes kept. The root must already have a request.
TWebRequest& THtmlObject::OwnRequest() {
  THtmlObject& root = *root_;
  if (!root.ownRequest_) {
    root.ownRequest_ = std::make_unique<TWebRequest>(*root.request_);
    root.request_ = root.ownRequest_.get();
  }
  return *root.ownRequest_;
}

void THtmlObject::JoinTree(THtmlObject* root) {
  root_ = root;
  for (const auto& child : Children) child->JoinTree(root);
}

int THtmlObject::DispatchToChild(THtmlObject& child, THttpThrd* thread) {
  // A child put into Children by hand joins here at the latest.
  if (child.root_ != root_) child.JoinTree(root_);
  // Session and remaining path go down to the child before it handles the request, since it
  // continues where this object stopped reading.
  child.SetSession(Session);
  child.Path = Path;
  int code = child.HandleRequest(thread);
  Handled = false;
  // The child may have replaced or dropped the session while it worked, so the parent takes over
  // the child's state. On the way back up, each dispatching level does the same, and Handled stays
  // true only on the object that ran the command.
  Session = child.Session;
  return code;
}

// Names are compared exactly, letter case included, and the first match wins. A child with an
// empty name would match the empty segment left at the end of a path.
THtmlObject* THtmlObject::FindChild(const std::string& segment) const {
  for (const auto& child : Children) {
    if (child->Name == segment) return child.get();
  }
  return nullptr;
}

// Cuts the next segment off Path. "/admin/users/5" yields "admin" and leaves "users/5"; two more
// calls yield "users" and "5" and leave Path empty. Only one leading slash is dropped, so "//x"
// yields an empty segment first and leaves "x".
std::string THtmlObject::FetchSegment() {
  std::string_view path = Path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t slash = path.find('/');
  // The view looks into Path itself, so the segment is copied out before Path is assigned; the
  // remainder below is likewise built as a new string first.
  std::string segment(platform::Trim(path.substr(0, slash)));
  Path =
      slash == std::string_view::npos ? std::string() : std::string(platform::Trim(path.substr(slash + 1)));
  return segment;
}

int THtmlObject::HandleRequest(THttpThrd* thread) {
  std::string segment = FetchSegment();
  // Children take precedence over commands: a child named like a command hides that command.
  if (THtmlObject* child = FindChild(segment)) return DispatchToChild(*child, thread);
  Handled = true;
  Command = segment;
  return CallFunctionAndSetResultType(segment);
}

// ---------------------------------------------------------------------------
// TDynamicHtmlObject

TDynamicHtmlObject::TDynamicHtmlObject(TDynamicHtmlObject* parent) : Parent(parent) {
  if (!parent) return;
  // Joining the tree and taking the session here lets constructors of derived pages already use
  // both. The page is not yet among the parent's children; AddChild does that and takes ownership.
  JoinTree(parent->root_);
  SetSession(parent->Session);
}

// The flag also goes to all parents, because a page without sections of its own leaves rendering
// to its parent, which must then know the flag too.
void TDynamicHtmlObject::SetCallBeforeRender(bool flag) {
  for (TDynamicHtmlObject* page = this; page; page = page->Parent) page->CallBeforeRender = flag;
}

int TDynamicHtmlObject::HandleRequest(THttpThrd* thread) {
  // Set before dispatching, so every dynamic page between the root and the answering page carries
  // the mark, not just the last one.
  OnRequestPath = true;
  std::string segment = FetchSegment();
  if (THtmlObject* child = FindChild(segment)) return DispatchToChild(*child, thread);
  Handled = true;
  // Unlike the base class, the command is the whole remaining path: with no child named "edit",
  // "edit/12/3" is run as "edit/12/3", where the base would run "edit". Path still holds "12/3".
  Command = Path.empty() ? segment : segment + "/" + Path;
  // Must precede the command, since text the command adds to sections finds its page through the
  // target.
  SetTargetObject(this);
  return CallFunctionAndSetResultType(Command);
}

void TDynamicHtmlObject::RenderPage(std::string& html) { html.clear(); }

void TDynamicHtmlObject::SetTargetObject(TDynamicHtmlObject* page) {
  // Climbs until it meets a page that already has this target; the pages above it are taken to
  // have it as well, so targets should be set only through this method.
  for (TDynamicHtmlObject* p = this; p && p->TargetObject != page; p = p->Parent) p->TargetObject = page;
}

// Walks the tree depth first, with a page's own steps around those of its children. A child that
// is not a dynamic page is skipped together with everything below it.
void TDynamicHtmlObject::CallChildrenToRender() {
  RenderBeforeChildren();
  for (const auto& child : Children) {
    if (auto* dynamic = dynamic_cast<TDynamicHtmlObject*>(child.get())) dynamic->CallChildrenToRender();
  }
  RenderAfterChildren();
}

// Follows Parent, not the tree root, so the result is the topmost page of the chain of dynamic
// pages.
TDynamicHtmlObject* TDynamicHtmlObject::Root() {
  TDynamicHtmlObject* page = this;
  while (page->Parent) page = page->Parent;
  return page;
}

TDynamicHtmlObject* TDynamicHtmlObject::AddRegisteredChild(const std::string& className) {
  std::unique_ptr<TDynamicHtmlObject> child = PageClassRegistry().Create(className, this);
  // The raw pointer is taken before ownership moves into Children. An unregistered class name
  // raises an exception in Create, before anything is added.
  TDynamicHtmlObject* page = child.get();
  AddChild(std::move(child));
  return page;
}

void TDynamicHtmlObject::AddFamilyChildren(const std::string& family) {
  // A server without the pages of higher folders (the framework's own
  // tests) has no registry: its parents have no families.
  if (!gRegistry) return;
  // The names come back already filtered for this page's session and in the family's order, which
  // becomes the order of the children.
  for (const std::string& className : PageClassRegistry().FamilyChildren(family, *this))
    AddRegisteredChild(className);
}

// ---------------------------------------------------------------------------
// Menus

TMenuItem::TMenuItem(std::string caption, std::string title, std::string url, bool active)
    : Active(active), Caption(std::move(caption)), Title(std::move(title)), URL(std::move(url)) {}

// An active entry also makes every menu above it active, so the path to the current page is
// highlighted at each level.
bool TMenuItem::IsActive() const {
  if (Active) return true;
  return std::any_of(Children.begin(), Children.end(), [](const auto& child) { return child->IsActive(); });
}

TMenuItem* TMenuItem::FindChild(const std::string& caption) const {
  for (const auto& child : Children) {
    if (child->Caption == caption) return child.get();
  }
  return nullptr;
}

void TMenuList::AddMenuItem(const std::string& caption, const std::string& title, const std::string& url,
                            bool active, const std::vector<std::string>& path) {
  AddItemAtPath(std::make_unique<TMenuItem>(caption, title, url, active), path);
}

// With the path {"Admin", "Users"} the item goes below "Users" inside "Admin". When any part of
// the path is not found, the item lands at the top level instead of being lost, so parent entries
// must be added before their children.
void TMenuList::AddItemAtPath(std::unique_ptr<TMenuItem> item, const std::vector<std::string>& path) {
  if (TMenuItem* parent = FindByPath(path)) {
    parent->Children.push_back(std::move(item));
  } else {
    Items.push_back(std::move(item));
  }
}

TMenuItem* TMenuList::FindByPath(const std::vector<std::string>& path) const {
  // An empty path means the top level, which AddItemAtPath recognises by the null result.
  if (path.empty()) return nullptr;
  TMenuItem* item = nullptr;
  for (const auto& top : Items) {
    if (top->Caption == path[0]) {
      item = top.get();
      break;
    }
  }
  // Goes one level down per caption and stops at the first that is missing, leaving null.
  for (std::size_t i = 1; item && i < path.size(); ++i) item = item->FindChild(path[i]);
  return item;
}

void TMenuList::GetHtml(std::string& html) const { html.clear(); }

namespace {

// Appends an item and, by calling itself, everything below it. Captions, titles and URLs are
// written as given, so they must already be fit for HTML.
void RenderItem(std::string& html, const TMenuItem& item, int level) {
  bool active = item.IsActive();
  if (item.Children.empty()) {
    std::string attribute = level == 0 ? "class=\"nav-item\"" : "";
    std::string linkClass = level == 0 ? "nav-link" : "dropdown-item";
    if (active) linkClass += " active";
    Line(html, "<li " + attribute + "><a class=\"" + linkClass + "\" href=\"" + item.URL + "\" title=\"" +
                   item.Title + "\">" + item.Caption + "</a></li>");
    return;
  }
  // An item with children is drawn as a toggle whose link is always "#". A URL on it would
  // silently have no effect, so it is refused.
  if (!item.URL.empty()) throw EHtmlObjectException("Unable to use toggle as link. Url: " + item.URL);
  std::string linkClass = "nav-link dropdown-toggle";
  if (level > 0) linkClass += " dropdown-item";
  if (active) linkClass += " active";
  std::string caret = level == 0 ? "<span class=\"caret\"></span>" : "";
  // Menus below the top level open to the side, so they do not cover the list that holds them.
  Line(html, level == 0 ? "<li class=\"nav-item dropdown\">" : "<li class=\"nav-item dropend\">");
  Line(html, "<a href=\"#\" title=\"" + item.Title + "\" class=\"" + linkClass +
                 "\" role=\"button\" data-bs-toggle=\"dropdown\" aria-expanded=\"false\">" + item.Caption +
                 " " + caret + "</a>");
  Line(html, "<ul class=\"dropdown-menu\">");
  for (const auto& child : item.Children) RenderItem(html, *child, level + 1);
  Line(html, "</ul>");
  Line(html, "</li>");
}

}  // namespace

void TDualMenuMenuList::GetHtml(std::string& html) const {
  html.clear();
  for (const auto& item : Items) RenderItem(html, *item, 0);
}

// ---------------------------------------------------------------------------
// TDualMenuHtmlObject

TDualMenuHtmlObject::TDualMenuHtmlObject(TDynamicHtmlObject* parent) : TDynamicHtmlObject(parent) {}

TDualMenuHtmlObject::~TDualMenuHtmlObject() = default;

// Finds the page that collects the sections. From the target itself, or from a page below it, the
// climb stops at the page that is its own target. From another branch it reaches the root, whose
// target leads across to the right page. The result is null when no target was set or when the
// target is not a dual-menu page; callers then do nothing.
TDualMenuHtmlObject* TDualMenuHtmlObject::SectionTarget() {
  TDynamicHtmlObject* page = this;
  while (page->Parent && page->TargetObject != page) page = page->Parent;
  if (!page->Parent) page = page->TargetObject;
  return dynamic_cast<TDualMenuHtmlObject*>(page);
}

void TDualMenuHtmlObject::AddToSection(int section, const std::string& html) {
  TDualMenuHtmlObject* target = SectionTarget();
  if (!target) return;
  switch (section) {
    case kHeadSection:
      target->HeadSection += html;
      break;
    case kMainMenuSection:
      target->MainMenuSection += html;
      break;
    case kContentSection:
      target->ContentSection += html;
      break;
    case kFooterSection:
      target->FooterSection += html;
      break;
    case kHelpSection:
      target->HelpSection += html;
      break;
    default:
      break;
  }
  // Set for every call that finds a target, even with empty text or an unknown section number.
  // From then on the target renders itself instead of leaving that to its parent.
  target->SectionsUsed = true;
}

void TDualMenuHtmlObject::AddMainMenuItem(const std::string& id, const std::string& caption,
                                          const std::string& url, const std::string& title, bool active) {
  // All parts go into the markup unescaped, so callers pass text that is ready for HTML.
  AddToSection(kMainMenuSection, "<li id=\"" + id + "\" class=\"" +
                                     (active ? "nav-item active" : "nav-item") +
                                     "\"><a class=\"nav-link\" href=\"" + url + "\" title=\"" + title +
                                     "\">" + caption + "</a></li>");
}

// The submenu belongs to the target page, so every page of the tree adds to the same list. It is
// made on first request; the caller gets a pointer it must not delete, or null when there is no
// target.
TDualMenuMenuList* TDualMenuHtmlObject::GetSubMenu() {
  TDualMenuHtmlObject* target = SectionTarget();
  if (!target) return nullptr;
  if (!target->SubMenu) target->SubMenu = std::make_unique<TDualMenuMenuList>();
  return target->SubMenu.get();
}

void TDualMenuHtmlObject::AddSubMenuItem(const std::string& caption, const std::string& title,
                                         const std::string& url, bool active,
                                         const std::vector<std::string>& path) {
  if (TDualMenuMenuList* list = GetSubMenu()) list->AddMenuItem(caption, title, url, active, path);
}

void TDualMenuHtmlObject::GetHeadHtml(std::string& html) {
  html.clear();
  std::string layout = CurrentLayout();
  Line(html, "<meta charset=\"utf-8\">");
  // The character set and viewport tags come first because browsers should meet them before other
  // head content; additions from the head section follow this whole block.
  Line(html, "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">");
  Line(html, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
  Line(html,
       "<!-- The above 3 meta tags *must* come first in the head; any other head content must come *after* "
       "these "
       "tags -->");
  Line(html, "<meta name=\"description\" content=\"" + Request().ServerName + "\" />");
  Line(html, "<meta name=\"author\" content=\"" + std::string(kAuthorText) + "\" />");
  Line(html, "<meta name=\"publisher\" content=\"" + Request().FirmName + "\" />");
  Line(html, "<meta name=\"copyright\" content=\"" + Request().FirmName + ", " +
                 std::string(kCopyrightYears) + "\" />");
  // BaseURL is joined directly with "file?", so it must end with a slash.
  Line(html, "<link rel=\"icon\" href=\"" + Request().BaseURL + "file?name=web/" + layout + "favicon.ico\">");
  Line(html, "<title>" + Request().ServerName + "</title>");
  Line(html, "<!-- Bootstrap core CSS -->");
  Line(html, "<link href=\"" + Request().BaseURL +
                 "file?name=web/bootstrap/bootstrap.min.css\" rel=\"stylesheet\">");
  Line(html, "<!-- Custom styles for this template -->");
  Line(html, "<link rel=\"stylesheet\" href=\"" + Request().BaseURL + "file?name=web/" + layout +
                 "format.css\" />");
}

void TDualMenuHtmlObject::RenderPage(std::string& html) {
  html.clear();
  // A page nobody gave sections to shows its parent instead, and so on upwards; at the top the
  // text stays empty. The test comes before the render callbacks, so sections added only by those
  // callbacks do not count here.
  if (!SectionsUsed) {
    if (Parent) Parent->RenderPage(html);
    return;
  }
  if (CallBeforeRender) BeforeRender();
  // Runs over the whole tree, not just this page's children, so pages of other branches can add
  // their menus. It has to finish before any section is read below. Whatever the callbacks append
  // would be appended again by a second rendering.
  Root()->CallChildrenToRender();

  std::string head;
  GetHeadHtml(head);
  // Reserves room for the frame and the large sections at once, to avoid repeated copying while
  // the text grows.
  html.reserve(4096 + ContentSection.size() + HelpSection.size() + MainMenuSection.size());
  Line(html, "<!DOCTYPE html>");
  Line(html, "<html lang=\"en\">");
  Line(html, "<head>");
  html += head;
  html += HeadSection;
  Line(html, "</head>");
  Line(html, "<body>");
  Line(html, "");
  Line(html, "    " + PageHeader(CurrentLayout()));
  Line(html, "");
  // The submenu is nested in the navigation bar, so it appears only on a page that has main menu
  // entries as well.
  if (!MainMenuSection.empty()) {
    Line(html, "<nav class=\"navbar sticky-top navbar-expand-xl navbar-light mb-3\">");
    Line(html, "<div class=\"container\">");
    Line(html,
         "<button class=\"navbar-toggler\" type=\"button\" data-bs-toggle=\"collapse\" "
         "data-bs-target=\"#navbarSupportedContent\" aria-controls=\"navbarSupportedContent\" "
         "aria-expanded=\"false\" aria-label=\"Toggle navigation\">");
    Line(html, "  <span class=\"navbar-toggler-icon\"></span>");
    Line(html, "</button>");
    Line(html, "");
    Line(html, "  <div class=\"collapse navbar-collapse flex-column\" id=\"navbarSupportedContent\">");
    Line(html, "    <ul class=\"navbar-nav mr-auto\">");
    html += MainMenuSection;
    Line(html, "    </ul>");
    if (SubMenu) {
      // A menu list clears the text it is given before writing, so it needs a string of its own;
      // passing the page text would wipe out everything written so far.
      std::string menu;
      SubMenu->GetHtml(menu);
      Line(html, "    <ul class=\"navbar-nav mr-auto\">");
      html += menu;
      Line(html, "    </ul>");
    }
    Line(html, "  </div>");
    Line(html, "</div>");
    Line(html, "</nav>");
  }
  // With help text, the content takes 9 of Bootstrap's 12 columns and the help the other 3;
  // without it, the content has the full width.
  if (!HelpSection.empty()) {
    Line(html, "<div class=\"container\">");
    Line(html, "<div class=\"row\">");
    Line(html, "<div class=\"content col-md-9\">");
    Line(html, ContentSection + "</div>");
    Line(html, "      <div class=\"helpcontainer col-md-3\">");
    Line(html, HelpSection + "    </div><!-- /.helpcontainer -->");
    Line(html, "</div></div> <!-- /container -->");
  } else {
    Line(html, "<div class=\"container\">");
    Line(html, "<div class=\"content\">");
    Line(html, ContentSection + "</div>");
    Line(html, "</div> <!-- /container -->");
  }
  Line(html, "  <div class=\"footer\">");
  Line(html, PageFooterImages(CurrentLayout()));
  html += FooterSection;
  std::string copyright = Request().FirmName.empty() ? std::string() : "\xC2\xA9 " + Request().FirmName;
  Line(html, "  <div><p class=\"copyright\">" + copyright + "</p></div>");
  Line(html, "  </div>");
  Line(html, "<!-- Bootstrap core JavaScript");
  Line(html, "================================================== -->");
  Line(html, "<!-- Placed at the end of the document so the pages load faster -->");
  Line(html, "    <script src=\"" + Request().BaseURL +
                 "file?name=web/bootstrap/bootstrap.bundle.min.js\"></script>");
  // Must follow the Bootstrap bundle, because it runs at once and does nothing when
  // window.bootstrap is not there yet.
  Line(html, kMenuScript);
  Line(html, "</body>");
  Line(html, "</html>");
}

// ---------------------------------------------------------------------------
// TPageClassRegistry

void TPageClassRegistry::Register(const std::string& className, TPageFactory factory) {
  // Registering a name again replaces its factory; pages already created are not affected.
  factories_[className] = std::move(factory);
}

bool TPageClassRegistry::Contains(const std::string& className) const {
  return factories_.count(className) > 0;
}

std::vector<std::string> TPageClassRegistry::ClassNames() const {
  std::vector<std::string> names;
  names.reserve(factories_.size());
  for (const auto& entry : factories_) names.push_back(entry.first);
  return names;
}

std::unique_ptr<TDynamicHtmlObject> TPageClassRegistry::Create(const std::string& className,
                                                               TDynamicHtmlObject* parent) const {
  auto it = factories_.find(className);
  if (it == factories_.end()) throw EHtmlObjectException("Unknown page class: " + className);
  // The new page gets its parent at construction but is not added to it; the caller owns the page
  // and has to do that.
  return it->second(parent);
}

void TPageClassRegistry::JoinFamily(const std::string& family, const std::string& className, int place,
                                    const std::string& right,
                                    std::function<bool(const THtmlObject& parent)> when) {
  std::vector<TChildClass>& classes = families_[family];
  // A class joining again drops its old entry first, so it appears once, with its new place, right
  // and condition. The erasure keeps the order of the others, which the binary search below
  // depends on.
  std::erase_if(classes, [&](const TChildClass& child) { return child.ClassName == className; });
  // After every class of the same or a lower place: equal places keep the
  // order of joining.
  auto at = std::upper_bound(classes.begin(), classes.end(), place,
                             [](int p, const TChildClass& child) { return p < child.Place; });
  // With places 10, 20 and 20, a class joining at 20 goes last and one joining at 15 goes second.
  classes.insert(at, {className, place, right, std::move(when)});
}

// Lists everyone who joined, in order of place, without looking at rights, conditions or whether
// the class is registered; FamilyChildren applies those.
std::vector<std::string> TPageClassRegistry::FamilyNames(const std::string& family) const {
  std::vector<std::string> names;
  if (auto it = families_.find(family); it != families_.end()) {
    for (const TChildClass& child : it->second) names.push_back(child.ClassName);
  }
  return names;
}

std::vector<std::string> TPageClassRegistry::FamilyChildren(const std::string& family,
                                                            const THtmlObject& parent) const {
  std::vector<std::string> names;
  auto it = families_.find(family);
  if (it == families_.end()) return names;
  for (const TChildClass& child : it->second) {
    // A class may join a family without being registered; leaving it out here keeps Create from
    // raising an exception for it.
    if (!Contains(child.ClassName)) continue;
    // An empty right admits the class even without a session, while a named right always needs a
    // session that holds it.
    if (!child.Right.empty() && (parent.Session == nullptr || !parent.Session->HasRight(child.Right)))
      continue;
    // The condition is optional, and calling an empty std::function would throw, so it is tested
    // first. It runs last and can rely on the right having been checked.
    if (child.When && !child.When(parent)) continue;
    names.push_back(child.ClassName);
  }
  return names;
}

void TPageClassRegistry::RegisterModule(const std::string& family, const std::string& className,
                                        TModuleJoin join, TModuleFactory factory) {
  std::vector<TModuleClass>& classes = modules_[family];
  for (TModuleClass& module : classes) {
    if (module.ClassName == className) {
      // A module registered again is replaced where it stands, so it keeps its position among the
      // family's modules, unlike a class that rejoins a family.
      module.Join = std::move(join);
      module.Factory = std::move(factory);
      return;
    }
  }
  classes.push_back({className, std::move(join), std::move(factory)});
}

std::vector<std::string> TPageClassRegistry::ModuleNames(const std::string& family) const {
  std::vector<std::string> names;
  if (auto it = modules_.find(family); it != modules_.end()) {
    for (const TModuleClass& module : it->second) names.push_back(module.ClassName);
  }
  return names;
}

// Creates the modules that fit the branch, in the order they were registered. They are made
// without a parent, and the caller owns them and must add them to the tree.
std::vector<std::unique_ptr<THtmlObject>> TPageClassRegistry::CreateModules(const std::string& family,
                                                                            const THtmlObject& branch) const {
  std::vector<std::unique_ptr<THtmlObject>> pages;
  auto it = modules_.find(family);
  if (it == modules_.end()) return pages;
  for (const TModuleClass& module : it->second) {
    if (module.Join.NeedsSession && branch.Session == nullptr) continue;
    // A module without a branch name joins every branch; otherwise the name must match exactly.
    if (!module.Join.Branch.empty() && module.Join.Branch != branch.Name) continue;
    pages.push_back(module.Factory());
  }
  return pages;
}

// The reference is valid only until DestroyPageClassRegistry is called, so it should be fetched
// anew rather than kept.
TPageClassRegistry& PageClassRegistry() {
  if (!gRegistry) throw EHtmlObjectException("The page class registry does not exist.");
  return *gRegistry;
}

void CreatePageClassRegistry() {
  // A second call leaves the existing registry and its registrations untouched.
  if (!gRegistry) gRegistry = std::make_unique<TPageClassRegistry>();
}

void DestroyPageClassRegistry() { gRegistry.reset(); }

/*
 * Provides two main-menu pages: one that leads a session to its own settings, and one that shows
 * help texts from the data folder. The help page turns an address, taken from the URL path or from
 * the "help" parameter, into a file below the language's help folder and shows it as its own page
 * or as a column beside another page. Both parsers write the same three members, HelpModule,
 * HelpSection and HelpFile, so whatever needs the address of the path must read it before
 * ParseHelpParam runs.
 */
#include "web/framework/AccountHelpHtmlObjects.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/Translator.h"
#include "session/SessionInfo.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ValueConversion.h"

namespace {

// Longest help address looked at; longer ones are cut first.
constexpr std::size_t kMaxHelpAddress = 256;

// `from` must not be empty, since an empty pattern matches at every position and the loop would
// not end. The search goes on behind the inserted text, so a replacement that contains the pattern
// is not replaced again.
void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TAccountHtmlObject

TAccountHtmlObject::TAccountHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "account";
}

TAccountHtmlObject::~TAccountHtmlObject() = default;

int TAccountHtmlObject::HandleRequest(THttpThrd* thread) {
  // The personal pages belong to the administration pages, a folder above
  // this one; each joins for the right its entry needs.
  if (Session) AddFamilyChildren(kAccountPages);
  return TDualMenuHtmlObject::HandleRequest(thread);
}

// The entry leads to the user data page when the session may change it, even if it holds both
// rights. With only "web_overridedefaults" it leads to the web settings, and with neither right
// there is no entry.
void TAccountHtmlObject::RenderBeforeChildren() {
  if (!Session) return;
  const bool userData = Session->HasRight("web_changeuserdata");
  if (!userData && !Session->HasRight("web_overridedefaults")) return;
  const std::string link = Request().BaseURL + (userData ? "account/user/" : "account/websettings/");
  AddMainMenuItem("websettings", TranslateIfLoaded("Settings", Language), link,
                  TranslateIfLoaded("Personal Settings", Language), OnRequestPath);
}

// ---------------------------------------------------------------------------
// THelpHtmlObject

THelpHtmlObject::THelpHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) { Name = "help"; }

THelpHtmlObject::~THelpHtmlObject() = default;

int THelpHtmlObject::HandleRequest(THttpThrd* thread) { return TDualMenuHtmlObject::HandleRequest(thread); }

// The help address comes from the request URI or the "help" parameter:
// every segment shows the page.
const TPageCommands* THelpHtmlObject::CommandTable() const {
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&THelpHtmlObject::RenderHelpPage>, ""},
      {kAnyMethod, kAnySegment, "", RunMember<&THelpHtmlObject::RenderHelpPage>, ""},
  };
  static constexpr TPageCommands kTable{"THelpHtmlObject", kRows, ""};
  return &kTable;
}

std::string THelpHtmlObject::RequestURI() const {
  return Request().Header ? Request().Header->URI : std::string();
}

std::string THelpHtmlObject::HelpParam() const {
  return Request().Params ? Request().Params->Value("help") : std::string();
}

// The cut comes before the ending is added, so a result can be up to 266 characters long. ".xml"
// counts anywhere in the address, and a deeper address such as "pacs/query/list" becomes
// "pacs/query/list.xml".
std::string THelpHtmlObject::ApplyFileRule(std::string file) {
  if (file.size() > kMaxHelpAddress) file.resize(kMaxHelpAddress);
  if (file.empty() || file.find(".xml") != std::string::npos) return file;
  if (file.find('/') == std::string::npos) return file + "/index.xml";
  return file + ".xml";
}

// Keeps the first two segments and drops the rest: "pacs/query/list" gives "pacs" and "query". The
// section is cleared first so that an address without "/" does not keep the one of an earlier
// parse.
void THelpHtmlObject::SplitHelpAddress(const std::string& address) {
  const std::size_t slash = address.find('/');
  HelpModule = address.substr(0, slash);
  HelpSection.clear();
  if (slash == std::string::npos) return;
  const std::size_t next = address.find('/', slash + 1);
  HelpSection = address.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
}

// Only what follows the second segment counts as the file: "/pacs/query?x=1" gives module "pacs",
// section "query" and an empty HelpFile.
void THelpHtmlObject::ParseHelpPathFromUrl() {
  std::string path = RequestURI();
  path = path.substr(0, path.find('?'));
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  SplitHelpAddress(path);
  std::string rest;
  if (const std::size_t slash = path.find('/'); slash != std::string::npos) {
    const std::size_t next = path.find('/', slash + 1);
    if (next != std::string::npos) rest = path.substr(next + 1);
  }
  HelpFile = ApplyFileRule(rest);
}

void THelpHtmlObject::ParseHelpParam() {
  std::string address = HelpParam();
  if (address.size() > kMaxHelpAddress) address.resize(kMaxHelpAddress);
  SplitHelpAddress(address);
  HelpFile = ApplyFileRule(address);
}

// Leaves the URL ending in "?" or "&", so that callers can append a parameter directly.
// "/pacs/query?help=pacs&x=1" becomes "/pacs/query?x=1&", and "/pacs" becomes "/pacs?".
std::string THelpHtmlObject::StripHelpParam(std::string url) {
  if (const std::size_t at = url.find("help="); at != std::string::npos) {
    const std::size_t amp = url.find('&', at);
    url.erase(at, amp == std::string::npos ? std::string::npos : amp + 1 - at);
  }
  if (url.find('?') == std::string::npos) {
    url += '?';
  } else if (!url.empty() && url.back() != '?' && url.back() != '&') {
    url += '&';
  }
  return url;
}

std::string THelpHtmlObject::HelpLanguage() const {
  // The code is the user's own setting: only a language the translator
  // loaded names a folder.
  std::string code = Language;
  if (code.empty() && Session) code = Session->Language;
  // A translator that raises, like a code it does not know, ends in English, so the help still has
  // a folder to read from. The folder name is the code the translator returns, not the text of the
  // setting.
  try {
    if (!code.empty()) {
      if (auto language = Translator().FindLanguage(code)) return language->Code();
    }
  } catch (const std::exception&) {
  }
  return "en";
}

std::string THelpHtmlObject::LoadHelpPage(std::string file, const std::string& helpURL) {
  namespace fs = std::filesystem;
  // The URL can hold raw request text and is put into the markup below.
  const std::string escapedURL = EscapeHtml(helpURL);
  // Searches from the start again after each removal, because a run such as "...." still holds
  // ".." after the first one.
  for (std::size_t at; (at = file.find("..")) != std::string::npos;) file.erase(at, 2);
  const std::string language = HelpLanguage();
  const std::string folder = Request().DataDir + "languages/" + language + "/help/";
  std::string path = folder + file;
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined counts as missing instead of
  // raising.
  if (file.empty() || !fs::is_regular_file(path, ec)) path = folder + "index.xml";
  if (!fs::is_regular_file(path, ec)) return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream content;
  content << in.rdbuf();
  std::string html = content.str();
  ReplaceAll(html, "{HELPURL}", escapedURL);
  ReplaceAll(html, "{HELPDATAURL}", "/file?name=languages/" + language + "/help/data");
  ReplaceAll(html, "{LAYOUTDATAURL}", "/file?name=web/" + CurrentLayout());
  return html;
}

void THelpHtmlObject::AddHelpColumn() {
  // Links inside the help text keep the current page and its other parameters and change only the
  // help address.
  AddHelpHtml(LoadHelpPage(HelpFile, StripHelpParam(RequestURI()) + "help="));
}

void THelpHtmlObject::RenderHelpPage() {
  ParseHelpParam();
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  AddContent(LoadHelpPage(HelpFile, Request().BaseURL + "help?help="));
  RenderPage(Answer().Text);
}

void THelpHtmlObject::RenderBeforeChildren() {
  ParseHelpPathFromUrl();
  // Without a session the mode is empty, which means the column.
  const std::string mode = Session ? Session->Settings.GetValue("global.help") : std::string();
  std::string address = HelpModule;
  if (!HelpSection.empty()) address += "/" + HelpSection;
  const std::string caption = TranslateIfLoaded("Help", Language);
  if (mode == "window") {
    // The segments are raw request text: escaped like the column link.
    AddMainMenuItem("help", caption, EscapeHtml(Request().BaseURL + "help?help=" + address), "", false);
    return;
  }
  const bool active = !HelpParam().empty();
  // The entry works as a switch. While help is shown its link lacks the parameter and so closes
  // the column; otherwise "/pacs/query?x=1" becomes "/pacs/query?x=1&help=pacs/query".
  std::string link = StripHelpParam(RequestURI());
  if (!active) link += "help=" + address;
  AddMainMenuItem("help", caption, EscapeHtml(link), "", active);
  // HelpModule still comes from the path here, so the help page itself gets no second copy in a
  // column. The test has to stay ahead of ParseHelpParam, which overwrites the module.
  if (active && HelpModule != "help") {
    ParseHelpParam();
    AddHelpColumn();
  }
}

void RegisterFrameworkPages() {
  TPageClassRegistry& registry = PageClassRegistry();
  registry.Register("TAccountHtmlObject",
                    [](TDynamicHtmlObject* parent) { return std::make_unique<TAccountHtmlObject>(parent); });
  registry.Register("THelpHtmlObject",
                    [](TDynamicHtmlObject* parent) { return std::make_unique<THelpHtmlObject>(parent); });
  registry.JoinFamily(kSessionPages, "TAccountHtmlObject", 60);
  registry.JoinFamily(kSessionPages, "THelpHtmlObject", 70);
}

#pragma once

#include <string>

#include "web/framework/HtmlObject.h"

/// "/account": the main-menu entry to the user's own settings, and the
/// parent of the own-account ("user") and own web-settings ("websettings")
/// pages, which join its kAccountPages family for a session that holds
/// "web_changeuserdata" or "web_overridedefaults".
class TAccountHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit TAccountHtmlObject(TDynamicHtmlObject* parent);
  ~TAccountHtmlObject() override;

  int HandleRequest(THttpThrd* thread) override;
  void RenderBeforeChildren() override;
};

/// "/help": the help texts of the data folder's
/// "languages/<code>/help/<file>.xml", shown as a page of their own
/// ("/help?help=pacs/query") or, unless the user setting "global.help" is
/// "window", in the help column beside any page that carries a "help"
/// parameter. The language is the session's when the translator has loaded
/// it, else English; ".." never reaches the file name.
class THelpHtmlObject : public TDualMenuHtmlObject {
 public:
  explicit THelpHtmlObject(TDynamicHtmlObject* parent);
  ~THelpHtmlObject() override;

  /// Renders the help page whatever the command: 1, or 3 with
  /// "Exception in THelpHtmlObject. Message: ..." when that raised.
  const TPageCommands* CommandTable() const override;
  int HandleRequest(THttpThrd* thread) override;
  /// The "help" main-menu entry and, in column mode, the help column.
  void RenderBeforeChildren() override;

  /// Module, section and file from the path of the request URI.
  void ParseHelpPathFromUrl();
  /// Module, section and file from the "help" parameter.
  void ParseHelpParam();
  /// The URL without its "help=" parameter, ready for one more parameter.
  static std::string StripHelpParam(std::string url);
  /// A help address completed to a file name: "pacs" gives
  /// "pacs/index.xml", "pacs/query" gives "pacs/query.xml".
  static std::string ApplyFileRule(std::string file);
  /// The help file's HTML with its placeholders filled; the folder's
  /// index.xml when the file is missing; empty when that is missing too.
  std::string LoadHelpPage(std::string file, const std::string& helpURL);
  void RenderHelpPage();
  void AddHelpColumn();
  /// The help language: the page's when the translator has it, else "en".
  std::string HelpLanguage() const;

  std::string HelpModule;
  std::string HelpSection;
  std::string HelpFile;

 private:
  std::string RequestURI() const;
  std::string HelpParam() const;
  void SplitHelpAddress(const std::string& address);
};

/// Registers the framework's own session pages ("TAccountHtmlObject",
/// "THelpHtmlObject") in the page class registry, which must exist.
void RegisterFrameworkPages();

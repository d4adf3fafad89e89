#pragma once

#include <string_view>

#include "web/tools/detail/ToolPage.h"

/// "admin/tools": the entry to the maintenance tools. For a session with
/// "admin_isadmin" it makes the tool pages as its children (the kToolPages
/// family, those registered) and records
/// the visit in the access log; without the right there are no children,
/// so every path below it reads as an unknown command of this page. It
/// answers the overview ("" or "main") with the warning and one block per
/// tool. One object per request.
class TToolsHtmlObject : public TToolPage {
 public:
  explicit TToolsHtmlObject(TDynamicHtmlObject* parent);

  int HandleRequest(THttpThrd* thread) override;
  /// "" and "main" for "admin_isadmin"; anything else, and every command
  /// without the right, is "Function not found: " + command.
  const TPageCommands* CommandTable() const override;
  /// The "Tools" entry of the second menu row.
  void RenderBeforeChildren() override;

 private:
  void ShowMain();
};

/// "admin/tools/showtransfersyntaxes": every transfer syntax of the
/// registry, in its order, with whether the server reads and writes it.
class TShowTransferSyntayesHtmlObject : public TToolPage {
 public:
  explicit TShowTransferSyntayesHtmlObject(TDynamicHtmlObject* parent);
  const TPageCommands* CommandTable() const override;

 private:
  void ShowMain();
};

/// Registers "TToolsHtmlObject" and the tool pages of this folder
/// ("TDBEditHtmlObject", "TTestFuzzySearchHtmlObject",
/// "TStorageManagerHtmlObject", "TCertificatesManagerHtmlObject",
/// "TRemoveOldDataHtmlObject", "TTestMaxFileHandlesHtmlObject",
/// "TShowTransferSyntayesHtmlObject") in the page class registry, which
/// must exist. Start-up only.
void RegisterToolsPages();

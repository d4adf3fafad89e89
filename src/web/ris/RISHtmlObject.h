#pragma once

#include <string>
#include <string_view>

#include "web/ris/CommonRisHtmlObject.h"

class TMWLStatusHtmlList;

/// "/ris": the entry of the RIS. It puts "RIS" into the main menu and the
/// RIS pages below itself for sessions with "ris_readfrom", and answers
/// "main" and the bare path with the overview: the patient search form and
/// the list of scheduled procedure steps. Without the right every path
/// below it reads as an unknown command.
///
/// The child pages are those of the kRisPages family.
class TRISHtmlObject : public TCommonRisHtmlObject {
 public:
  explicit TRISHtmlObject(TDynamicHtmlObject* parent);

  /// Adds the kRisPages children for a session with "ris_readfrom", then
  /// dispatches.
  int HandleRequest(THttpThrd* thread) override;
  /// Marks the start page as handling the request, then logs the access.
  void BeforeCommand(const std::string& command) override;
  /// "main" and "" show the overview ("ris_readfrom").
  const TPageCommands* CommandTable() const override;
  /// The "RIS" main menu entry and, on the RIS path, the "Home" entry.
  void RenderBeforeChildren() override;

  /// The overview page into the answer text.
  void ShowOverview();
  /// The "Procedure Steps" block of the overview.
  std::string GetStepListHtml();
  /// Gives the list the page's root, its back path "ris/main" and the
  /// session, and, when "risstart.spslisttimerange" is a number other than
  /// 0, the first day: that many days before today.
  void SetUpStepList(TMWLStatusHtmlList& list);

  /// True once this page handled a command of the request.
  bool StartPage = false;

 private:
  bool CanRead() const;
};

/// Registers the RIS page classes ("TRISHtmlObject", the root's "ris", its
/// children, and the patient pages of the root and of the PACS page) in the
/// page class registry, which must exist.
void RegisterRisPages();

#pragma once

#include <string>
#include <string_view>

#include "web/framework/HtmlObject.h"

/// The base of the framed pages of every area (administration, PACS, RIS,
/// tools): what their commands share beside the frame, written once.
class TWebPage : public TDualMenuHtmlObject {
 public:
  /// Which language T translates into.
  enum TTextLanguage {
    /// The page's Language (the session's "global.language" setting).
    kPageLanguage,
    /// The session's language, else the page's.
    kSessionLanguage,
  };

  explicit TWebPage(TDynamicHtmlObject* parent);

  /// `text` in the TextLanguage when a translation is loaded, else as it
  /// is.
  std::string T(const std::string& text) const;
  /// The confirmation token of the page's session (PageConfirmToken), which
  /// every link and form that changes something carries as "token".
  std::string ConfirmToken() const;
  /// Adds `html` to the content section and answers the whole page as
  /// HTML text.
  void AnswerContent(const std::string& html);
  /// Records an access of the session's user from the session's address in
  /// the access log; nothing without a session. A failing log does not fail
  /// the page: its message is logged as an error under `logTag` ("[Tag] ").
  void RecordAccess(std::string_view logTag, const std::string& serverPatId, const std::string& seriesUid,
                    const std::string& module, const std::string& function, int accessType) const;

  TTextLanguage TextLanguage = kPageLanguage;
};

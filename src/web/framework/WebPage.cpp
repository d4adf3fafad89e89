/*
 * Carries out the steps the framed pages share, working on the page's session and answer:
 * translation, token, HTML answer and access record.
 */
#include "web/framework/WebPage.h"

#include <exception>

#include "db/AccessLog.h"
#include "host/Log.h"
#include "session/SessionInfo.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/ValueConversion.h"

TWebPage::TWebPage(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {}

std::string TWebPage::T(const std::string& text) const {
  // An empty session language still wins over the page's; the text then stays untranslated.
  const bool session = TextLanguage == kSessionLanguage && Session != nullptr;
  return TranslateIfLoaded(text, session ? Session->Language : Language);
}

std::string TWebPage::ConfirmToken() const { return PageConfirmToken(*this); }

void TWebPage::AnswerContent(const std::string& html) {
  // Kind 0 makes the web server send Answer().Text as the body; Status keeps its earlier value.
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  AddContent(html);
  RenderPage(Answer().Text);
}

void TWebPage::RecordAccess(std::string_view logTag, const std::string& serverPatId,
                            const std::string& seriesUid, const std::string& module,
                            const std::string& function, int accessType) const {
  if (Session == nullptr) return;
  try {
    // Fetching the log sits inside the try too, so its std::exception cannot fail the page either.
    GlobalAccessLog().AddAccess(Session->UserID, Session->IPAddress, serverPatId, seriesUid, module, function,
                                accessType);
  } catch (const std::exception& e) {
    GlobalLog().Error(std::string(logTag) + "Unable to record the access. Message: " + e.what());
  }
}

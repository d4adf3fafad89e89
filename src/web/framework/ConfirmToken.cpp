/*
 * Ties a confirmation token to a session without storing it: the token is computed again from the
 * session identifier and the process key each time a page needs one or a request is checked.
 * CheckPageConfirmToken fills in the whole refusal answer itself, so its caller only has to stop
 * on false.
 */
#include "web/framework/ConfirmToken.h"

#include <array>
#include <cstdint>

#include "host/Log.h"
#include "host/Translator.h"
#include "platform/Digest.h"
#include "platform/IDGenerator.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "web/framework/HtmlObject.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"

namespace {

std::array<std::uint8_t, 32> DrawKey() {
  std::array<std::uint8_t, 32> key{};
  SecureRandomBytes(key.data(), key.size());
  return key;
}

// Drawn once while the process starts; never stored or shown.
const std::array<std::uint8_t, 32> kTokenKey = DrawKey();

}  // namespace

std::string SessionConfirmToken(const std::string& sessionId) {
  return StrToHexStr(HmacSha256(kTokenKey, sessionId).View());
}

bool CheckSessionConfirmToken(const std::string& sessionId, const std::string& token) {
  // Without this test the token that PageConfirmToken gives a page without a session would be
  // accepted.
  if (sessionId.empty()) return false;
  const std::string expected = SessionConfirmToken(sessionId);
  if (token.size() != expected.size()) return false;
  // Gathers the differences over the full length instead of stopping at the first, so the time
  // taken does not show how many characters matched.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(token[i] ^ expected[i]);
  return diff == 0;
}

std::string PageConfirmToken(const THtmlObject& page) {
  return SessionConfirmToken(page.Session ? page.Session->SessionID : std::string());
}

bool CheckPageConfirmToken(THtmlObject& page, std::string_view logTag, const std::string& command,
                           const std::string& refusal) {
  const std::string token =
      page.Request().Params != nullptr ? page.Request().Params->Value("token") : std::string();
  if (page.Session != nullptr && CheckSessionConfirmToken(page.Session->SessionID, token)) return true;
  GlobalLog().Warning(std::string(logTag) + "Refused \"" + platform::LogSafeText(command) +
                      "\" without a valid confirmation token. IP: " + page.Request().RemoteIP);
  page.Answer().Kind = 0;
  page.Answer().ContentType = "text/html";
  page.Answer().Status = htForbidden;
  page.Answer().Text = "<html><body><p>" + EscapeHtml(refusal) + "</p></body></html>";
  return false;
}

#include "web/pacs/PacsLinks.h"

#include <array>
#include <cstdint>

#include "host/Log.h"
#include "host/Translator.h"
#include "platform/Digest.h"
#include "platform/IDGenerator.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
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

std::string PacsResultRedirect(const std::string& baseURL, std::string_view backUrl,
                               const std::string& message) {
  std::string back;
  for (char c : PercentDecode(backUrl)) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) back += c;
  }
  return baseURL + "pacs?" + back + "&message=" + EncodeURLElement(message);
}

std::string PacsConfirmToken(const std::string& sessionId) {
  return StrToHexStr(HmacSha256(kTokenKey, sessionId).View());
}

bool CheckPacsConfirmToken(const std::string& sessionId, const std::string& token) {
  if (sessionId.empty()) return false;
  const std::string expected = PacsConfirmToken(sessionId);
  if (token.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(token[i] ^ expected[i]);
  return diff == 0;
}

bool CheckPageConfirmToken(THtmlObject& page, std::string_view logTag, const std::string& command,
                           const std::string& refusal) {
  const std::string token = page.Params != nullptr ? page.Params->Value("token") : std::string();
  if (page.Session != nullptr && CheckPacsConfirmToken(page.Session->SessionID, token)) return true;
  GlobalLog().Warning(std::string(logTag) + "Refused \"" + command +
                      "\" without a valid confirmation token. IP: " + page.RemoteIP);
  page.ResultKind = 0;
  page.ContentType = "text/html";
  page.Status = htForbidden;
  page.ResultText = "<html><body><p>" + EscapeHtml(refusal) + "</p></body></html>";
  return false;
}

#include "web/pacs/PacsLinks.h"

#include <array>
#include <cstdint>

#include "host/Translator.h"
#include "platform/Digest.h"
#include "platform/IDGenerator.h"
#include "store/ArchivePath.h"
#include "web/framework/Http.h"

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

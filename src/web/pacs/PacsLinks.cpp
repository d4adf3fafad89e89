/*
 * Builds the address a PACS command redirects to.
 */
#include "web/pacs/PacsLinks.h"

#include "store/ArchivePath.h"
#include "web/framework/Http.h"

std::string PacsResultRedirect(const std::string& baseURL, std::string_view backUrl,
                               const std::string& message) {
  std::string back;
  for (char c : PercentDecode(backUrl)) {
    // The cast keeps UTF-8 bytes, which a signed char would make negative and drop.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) back += c;
  }
  return baseURL + "pacs?" + back + "&message=" + EncodeURLElement(message);
}

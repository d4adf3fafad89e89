/*
 * Builds the relative folder of a series from patient and UID texts, without state or file access,
 * so equal inputs give equal paths. BuildRelDataPath drives the rest: it picks the name folders,
 * then appends the escaped patient ID and the two shortened UIDs. The two escape sets differ: a
 * family name keeps its bytes from 0x80 on, whereas the patient ID comes out as pure ASCII.
 */
#include "store/ArchivePath.h"

#include <algorithm>

namespace {

// The high half of the byte comes first: "/" is 0x2F and becomes "%2F".
void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += '%';
  out += kDigits[c >> 4];
  out += kDigits[c & 0x0F];
}

bool IsFamilyNameEscaped(unsigned char c) {
  switch (c) {
    case '"':
    case '*':
    case '.':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return c <= 0x20;
  }
}

bool IsURLElementEscaped(unsigned char c) {
  switch (c) {
    case '"':
    case '#':
    case '%':
    case '&':
    case '+':
    case '/':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return c <= 0x20 || c >= 0x7F;
  }
}

// Bytes of the UTF-8 character that begins with `lead`.
std::size_t Utf8Length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

}  // namespace

std::string ArchiveFamilyName(std::string_view patientName) {
  // The family name is the first "^"-separated component.
  std::string_view family = patientName.substr(0, patientName.find('^'));
  while (!family.empty() && static_cast<unsigned char>(family.front()) < 33) family.remove_prefix(1);
  while (!family.empty() && static_cast<unsigned char>(family.back()) < 33) family.remove_suffix(1);
  // Only the ends were trimmed, so inner blanks are escaped: " Van Dyk " becomes "Van%20Dyk".
  std::string escaped;
  escaped.reserve(family.size());
  for (char ch : family) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsFamilyNameEscaped(c)) {
      AppendHex(escaped, c);
    } else {
      escaped += ch;
    }
  }
  return escaped;
}

std::string EncodeURLElement(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsURLElementEscaped(c)) {
      AppendHex(escaped, c);
    } else {
      escaped += ch;
    }
  }
  return escaped;
}

std::string ArchiveUIDFolder(std::string_view uid) {
  if (uid.size() <= 20) return std::string(uid);
  // Three letters plus 17 characters make 20, the longest length kept whole; a 30-character UID
  // loses its first 13.
  return "CUT" + std::string(uid.substr(uid.size() - 17));
}

std::string BuildRelDataPath(std::string_view patientName, std::string_view serverPatientId,
                             std::string_view studyUid, std::string_view seriesUid) {
  std::string path;
  if (patientName.empty() || patientName == "^" || patientName == "^^" || patientName == "^^^" ||
      patientName == "^^^^") {
    path = "No Name\\";
  } else {
    const std::string family = ArchiveFamilyName(patientName);
    if (family.empty()) {
      // Reached when the first component is blank, as in "^John" or a run of five carets.
      path = "N\\No Name\\";
    } else {
      // The family name is already escaped, so ".Smith" gives the folder "%" above "%2ESmith". The
      // minimum limits the length to the bytes present when a multi-byte character is cut short.
      const std::size_t first =
          std::min(Utf8Length(static_cast<unsigned char>(family.front())), family.size());
      path = family.substr(0, first) + "\\" + family + "\\";
    }
  }
  path +=
      EncodeURLElement(serverPatientId.empty() ? std::string_view("NoPatientID") : serverPatientId) + "\\";
  path += ArchiveUIDFolder(studyUid) + "\\";
  path += ArchiveUIDFolder(seriesUid) + "\\";
  return path;
}

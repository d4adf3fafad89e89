#pragma once

#include <string>
#include <string_view>

/// The folder of a series below a storage path, as folder names each
/// followed by "\": the first character of the patient's family name (or
/// "N"), the family name (or "No Name"), the server patient ID, then the
/// Study and Series Instance UIDs, a UID longer than 20 characters written
/// as "CUT" and its last 17. Names are escaped as "%XX" so that none holds
/// a separator, a point or a character file systems refuse; the escapes are
/// part of the names on disk. The same inputs always give the same folder,
/// since series rows keep it and later objects are compared with it.
///
/// `patientName` is the PATIENTS row's DCM100010 (UTF-8, values joined by
/// "\"); a name that is empty or only carets ("^" to "^^^^") gives the
/// single folder "No Name" in place of the two name folders.
std::string BuildRelDataPath(std::string_view patientName, std::string_view serverPatientId,
                             std::string_view studyUid, std::string_view seriesUid);

/// The family-name folder of a patient name: its first component, trimmed
/// of blanks and control characters, with the bytes 0x00-0x20, '"', "*",
/// ".", "/", ":", "<", ">", "?", "\" and "|" escaped; bytes from 0x80 on
/// stay. Empty when nothing is left.
std::string ArchiveFamilyName(std::string_view patientName);

/// A text escaped for a URL element: the bytes 0x00-0x20, 0x7F-0xFF and
/// '"', "#", "%", "&", "+", "/", ":", ";", "<", "=", ">", "?", "@", "[",
/// "\", "]", "^", "`", "{", "|", "}" become "%XX".
std::string EncodeURLElement(std::string_view text);

/// A UID as an archive folder name: whole up to 20 characters, else "CUT"
/// followed by its last 17 characters.
std::string ArchiveUIDFolder(std::string_view uid);

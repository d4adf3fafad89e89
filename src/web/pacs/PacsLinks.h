#pragma once

#include <string>
#include <string_view>

// Links and answers shared by the PACS command pages (delete, move, edit,
// the job pages and the patient page).
//
// Parameter values in generated links are percent-encoded with
// EncodeURLElement (store/ArchivePath.h): the bytes 0x00-0x20, 0x7F-0xFF
// and " # % & + / : ; < = > ? @ [ \ ] ^ ` { | } become "%XX".

/// The redirect after a command: BaseURL + "pacs?" + the "backurl"
/// parameter decoded once more + "&message=" + the message
/// percent-encoded. Control bytes of the decoded back URL are dropped, so
/// the target always stays a query of the PACS page.
std::string PacsResultRedirect(const std::string& baseURL, std::string_view backUrl,
                               const std::string& message);

#pragma once

#include <string>
#include <string_view>

class THtmlObject;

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

/// The confirmation token of a session: the upper-case hex HMAC-SHA-256 of
/// the session identifier under a key drawn at process start. A Yes link
/// carries it as "token", so that a page elsewhere cannot make a logged-in
/// administrator's browser delete, move or edit; a restart voids pending
/// confirmations.
std::string PacsConfirmToken(const std::string& sessionId);
/// True when `token` is the token of a non-empty session identifier.
bool CheckPacsConfirmToken(const std::string& sessionId, const std::string& token);

/// True when the request's "token" parameter is the confirmation token of
/// the page's session. Otherwise answers the refusal: status 403 and a bare
/// page with `refusal` (translated; escaped here), and logs the refused
/// `command` with the peer's address under `logTag` ("[Tag] ").
bool CheckPageConfirmToken(THtmlObject& page, std::string_view logTag, const std::string& command,
                           const std::string& refusal);

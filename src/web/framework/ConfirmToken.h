#pragma once

#include <string>
#include <string_view>

class THtmlObject;

/// The confirmation token of a session: the upper-case hex HMAC-SHA-256 of
/// the session identifier under a key drawn at process start. Every link
/// and form that changes something carries it as "token", so that a page
/// elsewhere cannot make a signed-in user's browser change anything; a
/// restart voids pending confirmations.
std::string SessionConfirmToken(const std::string& sessionId);
/// True when `token` is the token of a non-empty session identifier
/// (compared in constant time).
bool CheckSessionConfirmToken(const std::string& sessionId, const std::string& token);

/// The token of the page's session; the token of no session (which no
/// check accepts) without one.
std::string PageConfirmToken(const THtmlObject& page);

/// True when the request's "token" parameter is the confirmation token of
/// the page's session. Otherwise answers the refusal: status 403 and a bare
/// page with `refusal` (escaped here), and logs the refused `command` with
/// the peer's address under `logTag` ("[Tag] ").
bool CheckPageConfirmToken(THtmlObject& page, std::string_view logTag, const std::string& command,
                           const std::string& refusal);

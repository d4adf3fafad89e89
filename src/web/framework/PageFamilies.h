#pragma once

/// The page families: the children a parent page makes for a request,
/// named here so that a page of any folder can join a parent of another
/// (TPageClassRegistry::JoinFamily) and the parent names none of them.

/// The root's pages for a session with web access.
inline constexpr const char* kSessionPages = "session";
/// The personal pages below "/account".
inline constexpr const char* kAccountPages = "account";
/// The administration pages below "/admin", for administrators.
inline constexpr const char* kAdminPages = "admin";
/// The pages below "/pacs", for a session with access to the archive.
inline constexpr const char* kPacsPages = "pacs";
/// The pages below "/ris", for a session that may read the RIS.
inline constexpr const char* kRisPages = "ris";
/// The tool pages below "/admin/tools", for administrators.
inline constexpr const char* kToolPages = "tools";

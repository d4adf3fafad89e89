#pragma once

/// The server's version text, logged at every start.
inline constexpr const char* kServerVersion = "5.1.1";

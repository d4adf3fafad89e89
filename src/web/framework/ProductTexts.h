#pragma once

#include <string_view>

/// The product's own texts that answers and page heads carry, kept in one
/// place: the Server header (also in the address line of status pages),
/// the author and copyright years of page heads and the suffix of their
/// description.
inline constexpr std::string_view kServerText = "VideRivoza";
inline constexpr std::string_view kAuthorText = "The VideRivoza developers";
inline constexpr std::string_view kCopyrightYears = "2024-2026";
inline constexpr std::string_view kDescriptionSuffix = " - medical imaging server";

#pragma once

#include <cstdint>
#include <string_view>

// Approximate text comparison for the fuzzy conditions of routing and
// worklist rules. Texts are byte strings: lengths, positions and equality
// count bytes, and case folding touches ASCII letters only. Pure functions,
// callable from any thread.

/// Edit distance with insertion, deletion, substitution and adjacent swap,
/// each costing 1 (a swap takes the diagonal cell unchanged). Symmetric.
std::int32_t FuzzyEditDistance(std::string_view a, std::string_view b);

/// 1 - distance / longer length; 1.0 for two empty texts. With
/// `ignoreCase` both texts are ASCII-folded first.
double FuzzySimilarity(std::string_view a, std::string_view b, bool ignoreCase);

/// The best case-insensitive similarity of the shorter text within the
/// longer one, in [0, 1]. Lengths differing by at most 2 compare whole;
/// otherwise the windows of n + 2 bytes (n the shorter length) starting at
/// every second byte, as long as a full window fits, so the last bytes may
/// lie in no window. Stored rule percentages rely on exactly these windows.
double FuzzyMatchScore(std::string_view a, std::string_view b);

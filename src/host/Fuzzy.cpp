/*
 * Scores how alike two byte strings are in three layers: an edit distance computed in one table
 * row, its scaling by the longer length, and a search for the best window of a longer text. Each
 * layer builds on the one before, and no state survives a call.
 */
#include "host/Fuzzy.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Text.h"

std::int32_t FuzzyEditDistance(std::string_view a, std::string_view b) {
  std::string_view s = a;
  std::string_view t = b;
  // With the shorter text in t, the row stays small and the trimming loops need to test only t for
  // emptiness.
  if (t.size() > s.size()) std::swap(s, t);
  while (!t.empty() && s.front() == t.front()) {
    s.remove_prefix(1);
    t.remove_prefix(1);
  }
  while (!t.empty() && s.back() == t.back()) {
    s.remove_suffix(1);
    t.remove_suffix(1);
  }
  const auto n = static_cast<std::int32_t>(s.size());
  const auto m = static_cast<std::int32_t>(t.size());
  if (m == 0) return n;
  std::vector<std::int32_t> row(static_cast<std::size_t>(m) + 1);
  for (std::int32_t j = 0; j <= m; ++j) row[static_cast<std::size_t>(j)] = j;
  for (std::int32_t i = 1; i <= n; ++i) {
    // diag and left stand in for column 0 of the previous and current row, so row[0] is never
    // updated.
    std::int32_t diag = i - 1;
    std::int32_t left = i;
    const char si = s[static_cast<std::size_t>(i - 1)];
    for (std::int32_t j = 1; j <= m; ++j) {
      const char tj = t[static_cast<std::size_t>(j - 1)];
      std::int32_t& up = row[static_cast<std::size_t>(j)];
      std::int32_t cur;
      // For "ab" and "ba" the first mismatch already put 1 in the diagonal cell; the swap keeps
      // it, giving 1 instead of 2.
      if (si == tj || (i > 1 && j > 1 && si == t[static_cast<std::size_t>(j - 2)] &&
                       s[static_cast<std::size_t>(i - 2)] == tj)) {
        cur = diag;
      } else {
        cur = 1 + std::min({left, diag, up});
      }
      diag = up;
      up = cur;
      left = cur;
    }
  }
  return row[static_cast<std::size_t>(m)];
}

namespace {

using platform::LowerAscii;

}  // namespace

double FuzzySimilarity(std::string_view a, std::string_view b, bool ignoreCase) {
  const std::size_t longer = std::max(a.size(), b.size());
  if (longer == 0) return 1.0;
  const std::int32_t distance =
      ignoreCase ? FuzzyEditDistance(LowerAscii(a), LowerAscii(b)) : FuzzyEditDistance(a, b);
  return 1.0 - static_cast<double>(distance) / static_cast<double>(longer);
}

double FuzzyMatchScore(std::string_view a, std::string_view b) {
  std::string_view s = a;
  std::string_view t = b;
  if (s.size() > t.size()) std::swap(s, t);
  const std::size_t n = s.size();
  const std::size_t total = t.size();
  if (total - n < 3) return std::max(0.0, FuzzySimilarity(s, t, true));
  double best = 0.0;
  // 0-based start p, every second byte, while the whole window fits.
  for (std::size_t p = 0; p + n + 2 <= total; p += 2) {
    const double v = FuzzySimilarity(s, t.substr(p, n + 2), true);
    if (v > best) best = v;
  }
  return best;
}

/*
 * Turns values that name archive rows into a sorted list of 64-bit hashes and tells whether two
 * such lists meet. Both Add paths keep the order that the pairwise walk in Shares depends on.
 */
#include "db/ReadKeys.h"

#include <algorithm>
#include <functional>
#include <string>

#include "platform/Text.h"

void TReadKeys::AddOne(TKind kind, std::string_view value) {
  value = platform::Trim(value);
  if (value.empty()) return;
  // The kind letter leads the hashed text, so one UID added as a study and as a series gives two
  // different keys.
  std::string text(1, static_cast<char>(kind));
  text += platform::UpperAscii(value);
  const std::uint64_t hash = std::hash<std::string>{}(text);
  const auto at = std::lower_bound(hashes_.begin(), hashes_.end(), hash);
  if (at == hashes_.end() || *at != hash) hashes_.insert(at, hash);
}

void TReadKeys::Add(TKind kind, std::string_view value) {
  AddOne(kind, value);
  // A multi-valued text may be compared whole or value by value.
  if (value.find('\\') == std::string_view::npos) return;
  std::size_t start = 0;
  for (;;) {
    // For "A\B" the whole text is already in; the loop then adds "A" and, with no further
    // backslash, "B" as the last part.
    const std::size_t end = value.find('\\', start);
    AddOne(kind, value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

void TReadKeys::Add(const TReadKeys& other) {
  std::vector<std::uint64_t> merged;
  merged.reserve(hashes_.size() + other.hashes_.size());
  std::set_union(hashes_.begin(), hashes_.end(), other.hashes_.begin(), other.hashes_.end(),
                 std::back_inserter(merged));
  hashes_ = std::move(merged);
}

bool TReadKeys::Shares(const TReadKeys& other) const {
  auto a = hashes_.begin();
  auto b = other.hashes_.begin();
  while (a != hashes_.end() && b != other.hashes_.end()) {
    if (*a == *b) return true;
    if (*a < *b) {
      ++a;
    } else {
      ++b;
    }
  }
  return false;
}

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::detail {

/// A statement text with its named parameters turned into "?" markers.
struct TParsedSql {
  /// The text as the database takes it.
  std::string Text;
  /// Parameter names in the order of first appearance (a "?" of the caller's
  /// own counts as a parameter with an empty name).
  std::vector<std::string> Names;
  /// For every "?" of Text, in order, the index into Names.
  std::vector<int> Slots;
  /// The watched tables the text names, noted by the connection layer the
  /// first time the text runs as a write: the number of the list of watched
  /// names it was checked against in the high bits, the mask of the names
  /// it holds below them. A copy starts unnoted.
  struct TWatchNote {
    mutable std::atomic<std::uint64_t> Value{0};
    TWatchNote() = default;
    TWatchNote(const TWatchNote&) {}
    TWatchNote& operator=(const TWatchNote&) { return *this; }
  } Watch;
};

/// Rewrites ":name" markers (letters, digits, "_" and "$") into "?" outside
/// string literals ('...', q'{...}'), quoted names ("...") and comments.
/// Names compare without regard to ASCII case.
TParsedSql ParseSqlParameters(std::string_view sql);

/// ParseSqlParameters through a process-wide cache, so each distinct text is
/// rewritten once. Safe from any thread.
std::shared_ptr<const TParsedSql> ParsedSql(std::string_view sql);

}  // namespace platform::detail

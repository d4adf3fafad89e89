#pragma once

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
};

/// Rewrites ":name" markers (letters, digits, "_" and "$") into "?" outside
/// string literals ('...', q'{...}'), quoted names ("...") and comments.
/// Names compare without regard to ASCII case.
TParsedSql ParseSqlParameters(std::string_view sql);

/// ParseSqlParameters through a process-wide cache, so each distinct text is
/// rewritten once. Safe from any thread.
std::shared_ptr<const TParsedSql> ParsedSql(std::string_view sql);

}  // namespace platform::detail

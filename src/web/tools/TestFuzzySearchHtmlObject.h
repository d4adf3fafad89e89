#pragma once

#include <cstddef>

#include "web/tools/detail/ToolPage.h"

/// "admin/tools/testfuzzy": tries the fuzzy score of the routing and
/// worklist rules on two texts ("tfs_string1", "tfs_string2") and shows it
/// as a percentage. The texts come back escaped wherever they appear.
class TTestFuzzySearchHtmlObject : public TToolPage {
 public:
  /// Longest text scored. The windowed score grows with the cube of the
  /// length (about 125 ms for two texts of this size, about 1 s at twice
  /// it), so longer texts get a message instead.
  static constexpr std::size_t kMaxTextLength = 1024;

  explicit TTestFuzzySearchHtmlObject(TDynamicHtmlObject* parent);
  const TPageCommands* CommandTable() const override;

 private:
  void ShowMain();
};

#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/FormatSettings.h"

/// The criteria of a saved query: a rule text of "tagtext=value" entries
/// separated by ",", where a value may hold one date expression
/// "%(expression)" that is evaluated when the value is read, with DATE
/// (today as a day count since 1899-12-30, no time part) and E (0). The
/// result is written as a date, a time or a date and time in the format
/// record set here.
class TQueryShortcutRule {
 public:
  /// Expressions longer than this are cut before they are evaluated.
  static constexpr std::size_t kMaxExpressionLength = 255;

  TQueryShortcutRule();
  ~TQueryShortcutRule();

  void SetFormatSettings(const TFormatSettings& format) { FormatSettings = format; }
  /// The local date-time the rules read; tests fix it. An empty clock
  /// restores the system's local time.
  void SetClock(TDayClock clock) { clock_ = std::move(clock); }
  /// Appends the rule's entries ("name=value", or "name=" for an entry
  /// without "="); blanks stay. Always true.
  bool SetRuleText(const std::string& text);
  int GetCount() const { return static_cast<int>(Entries.size()); }
  /// The tag text of an entry; raises Exception for a bad index.
  std::string GetName(int index) const;
  /// The value of an entry with its first "%(...)" replaced by the
  /// expression's date or time text. A "%" not followed by "(", or a "%("
  /// without its closing ")", leaves the value as it stands. Raises
  /// Exception with the evaluator's message for an expression it rejects,
  /// and for a bad index.
  std::string GetValue(int index) const;

  /// "name=value" lines in rule order.
  std::vector<std::string> Entries;
  TFormatSettings FormatSettings;

 private:
  double Today() const;

  TDayClock clock_;
};

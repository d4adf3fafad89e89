#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct TFormatSettings;

/// The pieces that the routing-rule and worklist-rule texts share: the
/// element splitter, the "$ActiveTime" reader, the field entries with their
/// fuzzy percentage and the activity range test. The texts have no
/// escaping, so nothing here raises and every reader is linear in its input.
namespace services::detail {

/// The key of the AE-title element. The misspelling is kept: stored rules
/// and the administration pages use it.
inline constexpr std::string_view kAETitleKey = "$AETiltle";
inline constexpr std::string_view kActiveTimeKey = "$ActiveTime";
inline constexpr std::string_view kWholeDayKey = "$WholeDay";
inline constexpr std::string_view kWeekdaysKey = "$Weekdays";
/// The default end of a day: a tenth of a millisecond before midnight.
inline constexpr double kEndOfDay = 0.999999999;

/// Calls `handle(key, value)` for every element of `text`: elements are cut
/// at each ",", a key from its value at the element's first "=". A "," at
/// the very end makes no element; an empty element elsewhere has an empty
/// key.
template <class Handle>
void ForEachRuleElement(std::string_view text, Handle&& handle) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view element = text.substr(pos, comma - pos);
    const std::size_t equals = element.find('=');
    if (equals == std::string_view::npos) {
      handle(element, std::string_view());
    } else {
      handle(element.substr(0, equals), element.substr(equals + 1));
    }
    pos = comma + 1;
  }
}

/// The activity time of a rule as both rule classes keep it.
struct TActivityTime {
  std::string Text;
  bool HasActiveTime = false;
  double StartTime = 0.0;
  double EndTime = kEndOfDay;

  /// Reads a time range ("08:00-17:00", "08:00/17:00" or "08:00 17:00").
  /// An empty text changes nothing and succeeds. On failure `error` holds
  /// the translated reason; a start time read before the failure stays.
  /// `format` null: the process's regional time format (LC_TIME).
  bool Set(std::string_view text, std::string& error, const TFormatSettings* format,
           const std::string& language);
  /// Whether the time of day (a fraction of a day) lies inside the range;
  /// both bounds exclusive; always true without an activity time.
  bool Contains(double timeOfDay) const;
};

/// Reads a time of day: hours and minutes, optionally seconds, joined by the
/// format's time separator (or ":"), optionally followed by the AM or PM
/// marker. False for anything else or values out of range.
bool ReadTimeOfDay(std::string_view text, const TFormatSettings* format, double& timeOfDay);

/// "tag=value", with "." and the percentage as "%2d" unless it is -1.
std::string MakeFieldEntry(std::string_view tag, std::string_view value, int percent);
/// The text before the entry's first "=".
std::string FieldEntryTag(std::string_view entry);
/// The text after the entry's first "=", without a percentage suffix.
std::string FieldEntryValue(std::string_view entry);
/// The percentage of the entry's value, or -1 for an exact condition.
int FieldEntryPercent(std::string_view entry);

/// `text` through the process translator; the text itself where none exists.
std::string TranslateRuleText(const std::string& text, const std::string& language);

/// The stored form of routing compare values, read by the routing job and
/// written by the rule form, so both agree: numbers with "." (C locale),
/// date-times as "yyyy-mm-dd", "yyyymmdd" or "mm/dd/yyyy", optionally with
/// " hh:nn" or " hh:nn:ss". The readers raise EConvertError for any other
/// text; leading and trailing blanks are ignored.
double ReadFloat(const std::string& text);
double ReadInteger(const std::string& text);
double ReadDateTime(const std::string& text);
/// The shortest text ReadFloat reads back to the same value.
std::string WriteFloat(double value);
std::string WriteInteger(std::int64_t value);
/// "yyyy-mm-dd hh:nn:ss", rounded to whole seconds: a stored value holds
/// neither "/" nor ",", which cut rule texts.
std::string WriteDateTime(double value);

}  // namespace services::detail

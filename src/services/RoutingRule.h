#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "services/detail/RoutingRuleCodec.h"

struct TFormatSettings;

/// The conditions of an auto-routing route and their one-line text form,
/// kept in the route's ROUTING.RULE column: the AE title a series came
/// from, the time of day and the weekdays the route is active, DICOM field
/// conditions (exact, or fuzzy with a percentage) and comparisons.
///
/// The text has no escaping: a value holding "," cannot be written. A text
/// that does not decode entirely answers false; callers must then not use
/// the rule at all, since the elements after a bad one would still apply.
/// Nothing here raises. Not shared between threads while it changes.
class TRoutingRule {
 public:
  TRoutingRule() = default;

  const std::string& AETitle() const { return aeTitle_; }
  void SetAETitle(std::string_view value) { aeTitle_ = std::string(value); }
  void SetRouteWholeDay(bool value) { routeWholeDay_ = value; }
  /// True only when the rule also has a readable activity time.
  bool GetRouteWholeDay() const { return activity_.HasActiveTime && routeWholeDay_; }

  /// The activity time as last given, also when it could not be read.
  const std::string& ActiveTime() const { return activity_.Text; }
  bool HasActiveTime() const { return activity_.HasActiveTime; }
  double StartTime() const { return activity_.StartTime; }
  double EndTime() const { return activity_.EndTime; }
  /// Reads a time range; `format` null reads the process's regional time
  /// format. False with the translated reason in `error`.
  bool SetActiveTime(std::string_view text, std::string& error, const TFormatSettings* format = nullptr,
                     const std::string& language = "en");
  /// Whether a time of day (fraction of a day) lies in the activity range;
  /// always true without an activity time.
  bool IsInActivityRange(double timeOfDay) const { return activity_.Contains(timeOfDay); }

  /// One-character texts "1" (Sunday) to "7" (Saturday); empty: every day.
  std::vector<std::string>& Weekdays() { return weekdays_; }
  const std::vector<std::string>& Weekdays() const { return weekdays_; }

  /// Appends "tag=value" with "." and the percentage as "%2d" (none for
  /// -1); answers the entry's index.
  int AddDicomField(std::string_view tag, std::string_view value, int percent);
  /// Appends "tag=value/operator"; answers the entry's index.
  int AddCompareField(std::string_view tag, std::string_view value, std::string_view op);
  int GetDicomFieldCount() const { return static_cast<int>(dicomFields_.size()); }
  int GetCompareFieldCount() const { return static_cast<int>(compareFields_.size()); }
  const std::vector<std::string>& DicomFields() const { return dicomFields_; }
  const std::vector<std::string>& CompareFields() const { return compareFields_; }
  std::string GetDicomFieldTag(int i) const;
  std::string GetDicomFieldValue(int i) const;
  /// The percentage of entry i, or -1 for an exact (substring) condition.
  int GetDicomFieldPercent(int i) const;
  std::string GetCompareFieldTag(int i) const;
  /// Both empty when the value is two characters or shorter or has no "/".
  std::string GetCompareFieldValue(int i) const;
  std::string GetCompareFieldOperator(int i) const;

  std::string EncodeRule() const;
  /// Adds the elements of `text` to the rule (decode into a new rule).
  /// False when any element was not understood; `error` holds the last
  /// reason, and the other elements are decoded all the same.
  bool DecodeRule(std::string_view text, std::string& error, const TFormatSettings* format,
                  const std::string& language);
  /// The same with the process's regional format and English texts.
  bool DecodeRule(std::string_view text);

 private:
  std::string aeTitle_;
  services::detail::TActivityTime activity_;
  bool routeWholeDay_ = false;
  std::vector<std::string> weekdays_;
  std::vector<std::string> dicomFields_;
  std::vector<std::string> compareFields_;
};

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "services/detail/RoutingRuleCodec.h"

struct TFormatSettings;

/// The conditions of a worklist broker rule and their one-line text form,
/// kept in WORKLISTRULE.RULE: the Scheduled Station AE Title, the time of
/// day and weekdays the rule is active, and DICOM field conditions (exact,
/// or fuzzy with a percentage). The text shares its keys, field entries and
/// activity time with the routing rule's.
///
/// A text that does not decode entirely answers false; callers must then
/// not use the rule at all. Nothing here raises. Not shared between threads
/// while it changes.
class TWorklistRule {
 public:
  TWorklistRule() = default;

  const std::string& AETitle() const { return aeTitle_; }
  void SetAETitle(std::string_view value) { aeTitle_ = std::string(value); }

  const std::string& ActiveTime() const { return activity_.Text; }
  bool HasActiveTime() const { return activity_.HasActiveTime; }
  double StartTime() const { return activity_.StartTime; }
  double EndTime() const { return activity_.EndTime; }
  /// Reads a time range; `format` null reads the process's regional time
  /// format. False with the translated reason in `error`.
  bool SetActiveTime(std::string_view text, std::string& error, const TFormatSettings* format = nullptr,
                     const std::string& language = "en");
  bool IsInActivityRange(double timeOfDay) const { return activity_.Contains(timeOfDay); }

  /// One-character texts "1" (Sunday) to "7" (Saturday); empty: every day.
  std::vector<std::string>& Weekdays() { return weekdays_; }
  const std::vector<std::string>& Weekdays() const { return weekdays_; }

  int AddDicomField(std::string_view tag, std::string_view value, int percent);
  int GetDicomFieldCount() const { return static_cast<int>(dicomFields_.size()); }
  const std::vector<std::string>& DicomFields() const { return dicomFields_; }
  std::string GetDicomFieldTag(int i) const;
  std::string GetDicomFieldValue(int i) const;
  int GetDicomFieldPercent(int i) const;

  std::string EncodeRule() const;
  /// Adds the elements of `text` to the rule. False when any element was
  /// not understood; `error` holds the last reason.
  bool DecodeRule(std::string_view text, std::string& error, const TFormatSettings* format,
                  const std::string& language);
  /// The same with the process's regional format and English texts.
  bool DecodeRuleText(std::string_view text);

 private:
  std::string aeTitle_;
  services::detail::TActivityTime activity_;
  std::vector<std::string> weekdays_;
  std::vector<std::string> dicomFields_;
};

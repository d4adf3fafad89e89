/*
 * Keeps the conditions of a worklist rule and converts them to and from one comma-separated text.
 * Field conditions stay stored in encoded form, so encoding copies them and the getters take them
 * apart on demand. Decoding adds to what the rule already holds, so a rule meant to equal the text
 * has to start empty.
 */
#include "services/WorklistRule.h"

using namespace services::detail;

namespace {

// An index out of range gives a shared empty entry, so the getters answer an empty tag, an empty
// value and -1 percent.
const std::string& EntryAt(const std::vector<std::string>& entries, int i) {
  static const std::string kNone;
  return i >= 0 && i < static_cast<int>(entries.size()) ? entries[static_cast<std::size_t>(i)] : kNone;
}

}  // namespace

bool TWorklistRule::SetActiveTime(std::string_view text, std::string& error, const TFormatSettings* format,
                                  const std::string& language) {
  return activity_.Set(text, error, format, language);
}

// Returns the index of the new entry, 0 for the first.
int TWorklistRule::AddDicomField(std::string_view tag, std::string_view value, int percent) {
  dicomFields_.push_back(MakeFieldEntry(tag, value, percent));
  return GetDicomFieldCount() - 1;
}

std::string TWorklistRule::GetDicomFieldTag(int i) const { return FieldEntryTag(EntryAt(dicomFields_, i)); }
std::string TWorklistRule::GetDicomFieldValue(int i) const {
  return FieldEntryValue(EntryAt(dicomFields_, i));
}
int TWorklistRule::GetDicomFieldPercent(int i) const { return FieldEntryPercent(EntryAt(dicomFields_, i)); }

std::string TWorklistRule::EncodeRule() const {
  std::string text;
  auto add = [&text](std::string_view element) {
    if (!text.empty()) text += ',';
    text.append(element);
  };
  if (!aeTitle_.empty()) add(std::string(kAETitleKey) + "=" + aeTitle_);
  if (!activity_.Text.empty()) add(std::string(kActiveTimeKey) + "=" + activity_.Text);
  if (!weekdays_.empty()) {
    std::string days;
    // Days are joined without a separator, "2" and "3" to "23"; DecodeRule splits them by
    // character.
    for (const std::string& day : weekdays_) days += day;
    add(std::string(kWeekdaysKey) + "=" + days);
  }
  for (const std::string& entry : dicomFields_) add(entry);
  return text;
}

bool TWorklistRule::DecodeRule(std::string_view text, std::string& error, const TFormatSettings* format,
                               const std::string& language) {
  error.clear();
  bool ok = true;
  ForEachRuleElement(text, [&](std::string_view key, std::string_view value) {
    // Set clears the error it is given, so a separate string keeps a later valid time from wiping
    // an earlier element's reason.
    std::string elementError;
    if (key == kAETitleKey) {
      aeTitle_ = std::string(value);
    } else if (key == kActiveTimeKey && !value.empty()) {
      if (!activity_.Set(value, elementError, format, language)) {
        ok = false;
        error = elementError;
      }
    } else if (key == kWeekdaysKey && !value.empty()) {
      for (const char day : value) weekdays_.emplace_back(1, day);
    } else if (key.size() == 8) {
      // The key's length alone marks a DICOM tag. The percentage stays in the entry:
      // 00080060=CT.80 reads back as value CT and percent 80.
      std::string entry(key);
      entry.append("=").append(value);
      dicomFields_.push_back(std::move(entry));
    } else {
      ok = false;
      error = TranslateRuleText("Failed to decode rule.", language);
    }
  });
  return ok;
}

bool TWorklistRule::DecodeRuleText(std::string_view text) {
  std::string error;
  return DecodeRule(text, error, nullptr, "en");
}

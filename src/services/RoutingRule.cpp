/*
 * Holds the conditions of a route and turns them into one line of comma-separated text and back.
 * Field and compare conditions are stored as entries already in their written form, so EncodeRule
 * copies them out unchanged and the getters take an entry apart on each call. DecodeRule adds what
 * it reads to the rule as it stands, and sorts tag elements into the two lists by the tag's VR.
 */
#include "services/RoutingRule.h"

#include <charconv>
#include <cstdint>

#include "dicom/dictionary/DicomDic.h"
#include "platform/Text.h"

using namespace services::detail;

namespace {

// An index out of range gives an empty entry, static because a reference to it is returned.
const std::string& EntryAt(const std::vector<std::string>& entries, int i) {
  static const std::string kNone;
  return i >= 0 && i < static_cast<int>(entries.size()) ? entries[static_cast<std::size_t>(i)] : kNone;
}

// Text conditions are matched as text (exact substring or fuzzy); every
// other VR is compared by value. A key that is no tag counts as UN.
bool IsTextCondition(std::string_view key) {
  std::uint32_t tag = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), tag, 16);
  // The whole key must be hexadecimal: "0008103G" stops at the "G" and so ends up among the
  // compare entries.
  if (ec != std::errc() || end != key.data() + key.size()) return false;
  return IsStringVR(DataDictionary().GetValueRep(tag));
}

// The compare entry's value split at its first "/".
std::pair<std::string, std::string> SplitCompare(const std::string& entry) {
  const std::size_t equals = entry.find('=');
  const std::string value = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
  const std::size_t slash = value.find('/');
  // The length counts the slash and the operator: "5/>" just passes and gives "5" and ">", while
  // "5/" gives two empty texts.
  if (value.size() <= 2 || slash == std::string::npos) return {};
  return {value.substr(0, slash), value.substr(slash + 1)};
}

}  // namespace

bool TRoutingRule::SetActiveTime(std::string_view text, std::string& error, const TFormatSettings* format,
                                 const std::string& language) {
  return activity_.Set(text, error, format, language);
}

int TRoutingRule::AddDicomField(std::string_view tag, std::string_view value, int percent) {
  dicomFields_.push_back(MakeFieldEntry(tag, value, percent));
  return GetDicomFieldCount() - 1;
}

int TRoutingRule::AddCompareField(std::string_view tag, std::string_view value, std::string_view op) {
  // Tag "00280010", value "512" and operator ">" become "00280010=512/>", the form SplitCompare
  // takes apart.
  std::string entry(tag);
  entry.append("=").append(value).append("/").append(op);
  compareFields_.push_back(std::move(entry));
  return GetCompareFieldCount() - 1;
}

std::string TRoutingRule::GetDicomFieldTag(int i) const { return FieldEntryTag(EntryAt(dicomFields_, i)); }
std::string TRoutingRule::GetDicomFieldValue(int i) const {
  return FieldEntryValue(EntryAt(dicomFields_, i));
}
int TRoutingRule::GetDicomFieldPercent(int i) const { return FieldEntryPercent(EntryAt(dicomFields_, i)); }
std::string TRoutingRule::GetCompareFieldTag(int i) const {
  return FieldEntryTag(EntryAt(compareFields_, i));
}
std::string TRoutingRule::GetCompareFieldValue(int i) const {
  return SplitCompare(EntryAt(compareFields_, i)).first;
}
std::string TRoutingRule::GetCompareFieldOperator(int i) const {
  return SplitCompare(EntryAt(compareFields_, i)).second;
}

std::string TRoutingRule::EncodeRule() const {
  std::string text;
  auto add = [&text](std::string_view element) {
    if (!text.empty()) text += ',';
    text.append(element);
  };
  if (!aeTitle_.empty()) add(std::string(kAETitleKey) + "=" + aeTitle_);
  if (!activity_.Text.empty()) add(std::string(kActiveTimeKey) + "=" + activity_.Text);
  // Written only when set, and from the member itself, so the flag is kept even without a readable
  // activity time.
  if (routeWholeDay_) add(std::string(kWholeDayKey) + "=TRUE");
  if (!weekdays_.empty()) {
    std::string days;
    for (const std::string& day : weekdays_) days += day;
    add(std::string(kWeekdaysKey) + "=" + days);
  }
  for (const std::string& entry : dicomFields_) add(entry);
  for (const std::string& entry : compareFields_) add(entry);
  return text;
}

bool TRoutingRule::DecodeRule(std::string_view text, std::string& error, const TFormatSettings* format,
                              const std::string& language) {
  error.clear();
  bool ok = true;
  ForEachRuleElement(text, [&](std::string_view key, std::string_view value) {
    std::string elementError;
    // Only the AE title takes an empty value; the other named keys then fall through to the last
    // two branches.
    if (key == kAETitleKey) {
      aeTitle_ = std::string(value);
    } else if (key == kActiveTimeKey && !value.empty()) {
      // Only a failure is copied to the caller's text, so a later element that reads well leaves
      // an earlier reason standing.
      if (!activity_.Set(value, elementError, format, language)) {
        ok = false;
        error = elementError;
      }
    } else if (key == kWholeDayKey && !value.empty()) {
      routeWholeDay_ = platform::SameTextAscii(value, "true");
    } else if (key == kWeekdaysKey && !value.empty()) {
      // "246" adds "2", "4" and "6" behind the days already there.
      for (const char day : value) weekdays_.emplace_back(1, day);
    } else if (key.size() == 8) {
      std::string entry(key);
      entry.append("=").append(value);
      (IsTextCondition(key) ? dicomFields_ : compareFields_).push_back(std::move(entry));
    } else {
      ok = false;
      error = TranslateRuleText("Failed to decode rule.", language);
    }
  });
  return ok;
}

bool TRoutingRule::DecodeRule(std::string_view text) {
  std::string error;
  return DecodeRule(text, error, nullptr, "en");
}

#include "services/detail/RoutingRuleCodec.h"

#include <langinfo.h>

#include <cctype>
#include <cstdio>

#include "host/Translator.h"
#include "platform/FormatSettings.h"
#include "platform/Text.h"

namespace services::detail {

namespace {

// The separator and day-half markers of the process's regional time format:
// the first character between two conversions of LC_TIME's time pattern.
struct TTimeMarkers {
  char Separator = ':';
  std::string AM = "AM";
  std::string PM = "PM";
};

TTimeMarkers ProcessTimeMarkers() {
  TTimeMarkers markers;
  const char* pattern = nl_langinfo(T_FMT);
  if (pattern) {
    for (const char* p = pattern; *p; ++p) {
      if (*p == '%') {
        if (p[1]) ++p;
        continue;
      }
      if (!std::isalnum(static_cast<unsigned char>(*p))) {
        markers.Separator = *p;
        break;
      }
    }
  }
  if (const char* am = nl_langinfo(AM_STR); am && *am) markers.AM = am;
  if (const char* pm = nl_langinfo(PM_STR); pm && *pm) markers.PM = pm;
  return markers;
}

using platform::SameTextAscii;

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

bool ReadTimeOfDay(std::string_view text, const TFormatSettings* format, double& timeOfDay) {
  TTimeMarkers markers;
  if (format) {
    markers.Separator = format->TimeSeparator;
    markers.AM = format->TimeAMString;
    markers.PM = format->TimePMString;
  } else {
    markers = ProcessTimeMarkers();
  }
  text = TrimBlanks(text);
  // An optional day-half marker at the end.
  int half = 0;  // 0 none, 1 AM, 2 PM
  for (const auto& [marker, value] : {std::pair<const std::string&, int>(markers.AM, 1),
                                      std::pair<const std::string&, int>(markers.PM, 2)}) {
    if (half == 0 && !marker.empty() && text.size() > marker.size() &&
        SameTextAscii(text.substr(text.size() - marker.size()), marker)) {
      half = value;
      text = TrimBlanks(text.substr(0, text.size() - marker.size()));
    }
  }
  int parts[3] = {0, 0, 0};
  int count = 0;
  std::size_t pos = 0;
  while (true) {
    int digits = 0;
    int value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && digits < 3) {
      value = value * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 2 || count == 3) return false;
    parts[count++] = value;
    if (pos == text.size()) break;
    if (text[pos] != markers.Separator && text[pos] != ':') return false;
    ++pos;
  }
  if (count < 2) return false;
  int hour = parts[0];
  if (half != 0) {
    if (hour < 1 || hour > 12) return false;
    if (half == 1 && hour == 12) hour = 0;
    if (half == 2 && hour != 12) hour += 12;
  }
  if (hour > 23 || parts[1] > 59 || parts[2] > 59) return false;
  timeOfDay = (hour * 3600.0 + parts[1] * 60.0 + parts[2]) / 86400.0;
  return true;
}

bool TActivityTime::Set(std::string_view text, std::string& error, const TFormatSettings* format,
                        const std::string& language) {
  error.clear();
  if (text.empty()) return true;
  Text = std::string(text);
  char separator = ' ';
  if (text.find('-') != std::string_view::npos) {
    separator = '-';
  } else if (text.find('/') != std::string_view::npos) {
    separator = '/';
  }
  const std::size_t at = text.find(separator);
  const std::string_view start = at == std::string_view::npos ? text : text.substr(0, at);
  const std::string_view end = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  if (at == std::string_view::npos || start.empty() || end.empty()) {
    error = TranslateRuleText("Activity time has to be a time range!", language);
    return false;
  }
  double startTime = 0.0;
  double endTime = 0.0;
  if (!ReadTimeOfDay(start, format, startTime)) {
    error = TranslateRuleText("Failed to convert time", language);
    return false;
  }
  StartTime = startTime;
  if (!ReadTimeOfDay(end, format, endTime)) {
    error = TranslateRuleText("Failed to convert time", language);
    return false;
  }
  EndTime = endTime;
  HasActiveTime = true;
  return true;
}

bool TActivityTime::Contains(double timeOfDay) const {
  if (!HasActiveTime) return true;
  if (StartTime < EndTime) return StartTime < timeOfDay && timeOfDay < EndTime;
  return timeOfDay > StartTime || timeOfDay < EndTime;
}

std::string MakeFieldEntry(std::string_view tag, std::string_view value, int percent) {
  std::string entry;
  entry.reserve(tag.size() + value.size() + 5);
  entry.append(tag).append("=").append(value);
  if (percent != -1) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%2d", percent);
    entry += suffix;
  }
  return entry;
}

std::string FieldEntryTag(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  return std::string(equals == std::string_view::npos ? entry : entry.substr(0, equals));
}

namespace {

std::string_view EntryValue(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  return equals == std::string_view::npos ? std::string_view() : entry.substr(equals + 1);
}

// A value carries a percentage when it is longer than three characters and
// its first "." is the third-last character.
bool HasPercent(std::string_view value) { return value.size() > 3 && value.find('.') == value.size() - 3; }

}  // namespace

std::string FieldEntryValue(std::string_view entry) {
  const std::string_view value = EntryValue(entry);
  return std::string(HasPercent(value) ? value.substr(0, value.size() - 3) : value);
}

int FieldEntryPercent(std::string_view entry) {
  const std::string_view value = EntryValue(entry);
  if (!HasPercent(value)) return -1;
  std::string_view digits = value.substr(value.size() - 2);
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  int percent = 0;
  for (const char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    percent = percent * 10 + (c - '0');
  }
  return percent;
}

std::string TranslateRuleText(const std::string& text, const std::string& language) {
  try {
    return TranslateText(text, language);
  } catch (const std::exception&) {
    return text;
  }
}

}  // namespace services::detail

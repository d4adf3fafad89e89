/*
 * Reads and writes the text pieces that rules are made of: activity times, DICOM field entries,
 * numbers and dates. Times of day are fractions of a day, so 06:00 is 0.25; TActivityTime::Set
 * reads both ends of a range with ReadTimeOfDay, and Contains tests against them. MakeFieldEntry
 * and the functions that split an entry must agree on the layout of the percentage suffix. Bad
 * numbers and dates raise EConvertError, while bad times answer false.
 */
#include "services/detail/RoutingRuleCodec.h"

#include <langinfo.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/RepDataset.h"
#include "host/Translator.h"
#include "platform/FormatSettings.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"

namespace services::detail {

namespace {

// The separator and day-half markers of the process's regional time format:
// the first character between two conversions of LC_TIME's time pattern.
struct TTimeMarkers {
  // These defaults stay wherever the locale gives no value of its own.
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
        // Steps over the character after the percent sign, so that the flag in %-H is not taken
        // for the separator. The pattern %H.%M.%S gives ".".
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

// Accepts two or three groups of one or two digits and an optional day-half marker. The result is
// written only on success: with the marker PM, "9:30 PM" becomes 21:30, which is 77400 seconds or
// about 0.8958.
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
    // Only one marker is taken, and only when text is left before it.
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
    // A third digit is read only so that the next check can refuse the group. A separator at the
    // end leaves an empty group, which fails there too.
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
  // With a marker the hour runs from 1 to 12: 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes 13.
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
  // Empty text is no error and leaves an earlier range in place.
  if (text.empty()) return true;
  Text = std::string(text);
  // A dash wins over a slash and a slash over a blank, so "08:00 - 17:00" splits at the dash and
  // ReadTimeOfDay trims the rest. A blank splits at its first occurrence, so times with a detached
  // AM or PM need a dash or slash.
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
  // Set last, so a first range that fails to parse never becomes active.
  HasActiveTime = true;
  return true;
}

// Both limits lie outside the range. A start that is not before the end means a range across
// midnight: 22:00-06:00 contains 23:00 and 05:00 but not 12:00.
bool TActivityTime::Contains(double timeOfDay) const {
  if (!HasActiveTime) return true;
  if (StartTime < EndTime) return StartTime < timeOfDay && timeOfDay < EndTime;
  return timeOfDay > StartTime || timeOfDay < EndTime;
}

std::string MakeFieldEntry(std::string_view tag, std::string_view value, int percent) {
  std::string entry;
  entry.reserve(tag.size() + value.size() + 5);
  entry.append(tag).append("=").append(value);
  // -1 means no percentage. The width of 2 pads 5 to ". 5", so 0 to 99 give a suffix of three
  // characters, the length HasPercent looks for.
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

// Answers -1 without a percentage, as MakeFieldEntry takes it, and 0 when the last two characters
// are no number. The padding blank is dropped first, so ". 5" gives 5.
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

// A failed translation gives the text as it came, so reporting a rule error does not itself raise.
std::string TranslateRuleText(const std::string& text, const std::string& language) {
  try {
    return TranslateText(text, language);
  } catch (const std::exception&) {
    return text;
  }
}

namespace {

[[noreturn]] void NotConvertible(const std::string& text, const char* kind) {
  throw EConvertError("'" + text + "' is not a valid " + kind);
}

}  // namespace

double ReadFloat(const std::string& text) {
  const std::string trimmed(platform::Trim(text));
  char* end = nullptr;
  const double value = trimmed.empty() ? 0.0 : std::strtod(trimmed.c_str(), &end);
  // Trailing characters, as in "12abc", leave end short of the text's end; infinity, NaN and
  // overflow fail isfinite. The empty test comes first because end is still null then.
  if (trimmed.empty() || end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) {
    NotConvertible(text, "floating point value");
  }
  return value;
}

double ReadInteger(const std::string& text) {
  const std::string trimmed(platform::Trim(text));
  char* end = nullptr;
  const long long value = trimmed.empty() ? 0 : std::strtoll(trimmed.c_str(), &end, 10);
  // A decimal point stops strtoll early, so "3.5" is refused.
  if (trimmed.empty() || end != trimmed.c_str() + trimmed.size()) NotConvertible(text, "integer value");
  return static_cast<double>(value);
}

// Reads digits [at, at + count) of `text` as a number; false when any is
// no digit.
bool CompareDigits(const std::string& text, std::size_t at, std::size_t count, int& value) {
  // Testing the length first lets callers pass positions beyond a short text. After false, value
  // may hold a partial number.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Takes 2024-01-31, 20240131 or 01/31/2024, each with an optional time. The result is the day
// count of CivilToDays plus the fraction of the day.
double ReadDateTime(const std::string& source) {
  const std::string text(platform::Trim(source));
  int year = 0, month = 0, day = 0;
  std::size_t at = 0;
  // A form that fails midway may leave numbers behind; the form that matches sets year, month and
  // day anew.
  if (CompareDigits(text, 0, 4, year) && text.size() >= 10 && text[4] == '-' && text[7] == '-' &&
      CompareDigits(text, 5, 2, month) && CompareDigits(text, 8, 2, day)) {
    at = 10;
  } else if (CompareDigits(text, 0, 4, year) && CompareDigits(text, 4, 2, month) &&
             CompareDigits(text, 6, 2, day) && (text.size() == 8 || text[8] == ' ')) {
    at = 8;
  } else if (text.size() >= 10 && text[2] == '/' && text[5] == '/' && CompareDigits(text, 0, 2, month) &&
             CompareDigits(text, 3, 2, day) && CompareDigits(text, 6, 4, year)) {
    at = 10;
  } else {
    NotConvertible(source, "date and time");
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) NotConvertible(source, "date and time");
  double value = static_cast<double>(platform::CivilToDays(year, month, day));
  if (at < text.size()) {
    int hour = 0, minute = 0, second = 0;
    // A time adds 6 characters, or 9 with seconds: "2024-01-31 06:00" has 16 and adds 0.25. The
    // length is checked before the characters are indexed.
    const bool withSeconds = text.size() == at + 9;
    if (text[at] != ' ' || (text.size() != at + 6 && !withSeconds) || !CompareDigits(text, at + 1, 2, hour) ||
        text[at + 3] != ':' || !CompareDigits(text, at + 4, 2, minute) ||
        (withSeconds && (text[at + 6] != ':' || !CompareDigits(text, at + 7, 2, second))) || hour > 23 ||
        minute > 59 || second > 59) {
      NotConvertible(source, "date and time");
    }
    value += (hour * 3600 + minute * 60 + second) / 86400.0;
  }
  return value;
}

std::string WriteFloat(double value) {
  char buffer[32];
  // The shortest text that reads back to the same value, with ".".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating null, so the string ends at result.ptr.
  return std::string(buffer, result.ptr);
}

std::string WriteInteger(std::int64_t value) { return std::to_string(value); }

std::string WriteDateTime(double value) {
  // Whole seconds: the reader takes no fraction.
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  platform::SplitDayCount(value, days, ticks);
  std::int64_t seconds =
      static_cast<std::int64_t>(std::llround(static_cast<double>(ticks) / (platform::kTicksPerDay / 86400)));
  // Rounding can reach a full day: 23:59:59.7 becomes 86400 seconds, which must turn into 00:00:00
  // of the next day.
  if (seconds >= 86400) {
    seconds -= 86400;
    ++days;
  }
  int year = 0, month = 0, day = 0;
  platform::DaysToCivil(days, year, month, day);
  char buffer[40];
  // This is the first form that ReadDateTime tries, with seconds.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day,
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  return buffer;
}

}  // namespace services::detail

/*
 * Converts between users' text and typed values under a TFormatSettings record, for database
 * fields and DICOM data elements. On the way in, SetFieldFromString and SetDataElementFromString
 * pick a reader by the target's kind. The low-level date and time readers raise
 * EValueConversionError, which the setters and range parsers turn into an error text or an Ok
 * flag. On the way out, a day count is split into calendar parts and printed by TFormatter, and
 * DataElementToDisplayText escapes the finished text for HTML. Dates are day counts whose fraction
 * is the time of day, so dates, times and spans share one double.
 */
#include "web/framework/ValueConversion.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "db/DatabaseStructure.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/PersonName.h"
#include "dicom/dictionary/DicomDic.h"
#include "host/Translator.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "platform/Utf8.h"
#include "platform/XmlEscape.h"

namespace {

// The longest output of TFormatter in bytes, not characters.
constexpr std::size_t kMaxFormatted = 255;
// Digits of one number that the readers keep.
constexpr int kMaxDigits = 4;
// The two-digit-year window.
constexpr int kTwoDigitYearCenturyWindow = 50;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
using platform::UpperAscii;

// Today in local time. StrToDateBySettings fills a missing month or year from it and places its
// two-digit-year window by it.
void CurrentDate(int& year, int& month, int& day) {
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  platform::SplitDayCount(platform::NowLocalDayCount(), days, ticks);
  platform::DaysToCivil(days, year, month, day);
}

// The time of day as a fraction, or raises for an impossible time.
double MakeTime(int hour, int minute, int second, int millisecond) {
  // Only upper bounds are tested, because the caller builds the numbers from digits alone and they
  // cannot be negative. An hour pushed past 23 by a PM marker, such as 13 PM (25), is caught here
  // too.
  if (hour > 23 || minute > 59 || second > 59 || millisecond > 999) {
    throw EValueConversionError("Invalid Time format");
  }
  // A tick is a tenth of a millisecond: 01:00:00.005 gives 3600 * 10000 + 50 = 36000050. The cast
  // to 64 bits comes first so that the whole product is computed in that width.
  const std::int64_t ticks = ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * 10000 +
                             static_cast<std::int64_t>(millisecond) * 10;
  return static_cast<double>(ticks) / platform::kTicksPerDay;
}

// The text with every blank removed.
std::string WithoutBlanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

// The result is a view into the argument, so the caller must copy it before the underlying text
// goes away, as SplitRange does.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The range sign must differ from the date separator, or "2024-01-31" would split into a range.
// The number parsers use the same sign: unless dates are written with '-', "-5" means "up to 5"
// and not minus five.
char RangeSeparator(const TFormatSettings& format) { return format.DateSeparator == '-' ? '/' : '-'; }

// The parts of a range text: kind, the lower (or only) text and the upper
// text. An empty text or none of the forms answers false.
struct TRangeParts {
  // 0 a single value, 1 from a value on ("a-"), 2 up to a value ("-b"), 3 between two values
  // ("a-b").
  int Kind = 0;
  // Holds the only bound of an open range, even for kind 2, where that bound is the upper one. The
  // parsers decide where its value goes.
  std::string LowerText;
  std::string UpperText;
  bool HasUpper = false;
};

// Classifies by the position of the first separator alone and does not check the parts. A lone "-"
// becomes kind 2 with an empty text, which the readers then refuse.
TRangeParts SplitRange(const std::string& text, char separator) {
  TRangeParts parts;
  const std::size_t p = text.find(separator);
  if (p == std::string::npos) {
    parts.LowerText = text;
  } else if (p == 0) {
    parts.Kind = 2;
    parts.LowerText = std::string(Trim(std::string_view(text).substr(1)));
  } else if (p == text.size() - 1) {
    parts.Kind = 1;
    parts.LowerText = std::string(Trim(std::string_view(text).substr(0, p)));
  } else {
    parts.Kind = 3;
    parts.LowerText = text.substr(0, p);
    // A second separator ends the upper text: "1-5-9" gives "1" and "5", and "1--5" gives an empty
    // upper text that no reader accepts.
    const std::size_t q = text.find(separator, p + 1);
    parts.UpperText = text.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1);
    parts.HasUpper = true;
  }
  return parts;
}

// The whole text must be one number. A leading '-' is accepted, but a '+', a blank, trailing
// characters or a value beyond 64 bits answers false.
bool ReadInteger(std::string_view text, std::int64_t& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// Reads a plain decimal in the record's notation: with ',' as separator "1,5" gives 1.5, while
// "1.5" is refused. The text is rewritten with '.' because std::from_chars knows only that sign,
// whatever the locale.
bool ReadDecimal(std::string_view text, char decimalSeparator, double& value) {
  if (text.empty()) return false;
  std::string plain(text);
  for (char& c : plain) {
    if (c == decimalSeparator) {
      c = '.';
    } else if (c == '.' || c == ',' || std::isalpha(static_cast<unsigned char>(c)) != 0) {
      // Only the record's separator; no exponents, names or grouping.
      return false;
    }
  }
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!plain.empty() && plain[0] == '+') plain.erase(0, 1);
  const char* end = plain.data() + plain.size();
  auto [ptr, ec] = std::from_chars(plain.data(), end, value, std::chars_format::fixed);
  return ec == std::errc() && ptr == end && std::isfinite(value);
}

// Replaces each "m" of a time format by "n", so that it prints minutes.
std::string MinutesFor(const std::string& timeFormat) {
  std::string out = timeFormat;
  for (char& c : out) {
    if (c == 'm') c = 'n';
    if (c == 'M') c = 'N';
  }
  return out;
}

// The width is a minimum: a longer number is printed whole, so 7 with width 2 gives "07" and 2024
// gives "2024".
std::string Padded(int value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*d", width, value);
  return text;
}

// A day count taken apart for printing. Month counts from 1, so the name tables are indexed with
// Month - 1, while WeekDay counts from 0 and indexes them directly.
struct TDateParts {
  int Year = 0;
  int Month = 0;
  int Day = 0;
  int WeekDay = 0;  // 0 Sunday
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;
};

TDateParts Decode(double value) {
  TDateParts p;
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  platform::SplitDayCount(value, days, ticks);
  platform::DaysToCivil(days, p.Year, p.Month, p.Day);
  // 1899-12-30 was a Saturday.
  p.WeekDay = static_cast<int>(((days + 6) % 7 + 7) % 7);
  // Ticks are tenths of a millisecond, and the remaining tenth is cut off, not rounded, so a time
  // just before midnight cannot print as 24:00.
  const std::int64_t ms = ticks / 10;
  p.Hour = static_cast<int>(ms / 3600000);
  p.Minute = static_cast<int>(ms / 60000 % 60);
  p.Second = static_cast<int>(ms / 1000 % 60);
  p.Millisecond = static_cast<int>(ms % 1000);
  return p;
}

// Needs at <= text.size(), since the unsigned subtraction would otherwise wrap. Letters are
// compared without regard to ASCII case.
bool StartsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (UpperAscii(text[at + i]) != UpperAscii(word[i])) return false;
  }
  return true;
}

// True when the format names an AM/PM marker outside quotes.
bool UsesTwelveHours(std::string_view fmt) {
  // Holds the quote character that is open, so that a marker inside quoted text does not switch
  // the hours, and a quote of the other kind does not end the literal.
  char quote = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (StartsWithNoCase(fmt, i, "AMPM") || StartsWithNoCase(fmt, i, "AM/PM") ||
               StartsWithNoCase(fmt, i, "A/P")) {
      return true;
    }
  }
  return false;
}

// Prints decoded date parts by a format text. Nested formats run on the same object and append to
// the same output, so the length limit covers all of them together. It keeps references to the
// parts and the settings, and both must outlive it.
class TFormatter {
 public:
  TFormatter(const TDateParts& parts, const TFormatSettings& format) : p_(parts), f_(format) {}

  void Run(std::string_view fmt, int depth = 0) {
    // Nested formats come from the record; a record naming itself would
    // never end.
    if (depth > 3) return;
    // The hour usually stands before its marker, as in "h:nn ampm", so the whole format is
    // searched before the first token prints. A nested format is judged by its own text alone.
    const bool twelve = UsesTwelveHours(fmt);
    char last = 0;  // the last token of the kinds that decide "m"
    std::size_t i = 0;
    while (i < fmt.size() && !full_) {
      const char c = fmt[i];
      if (c == '"' || c == '\'') {
        const std::size_t close = fmt.find(c, i + 1);
        // A quote that is never closed makes the rest of the format literal text.
        const std::size_t end = close == std::string_view::npos ? fmt.size() : close;
        Append(fmt.substr(i + 1, end - i - 1));
        i = close == std::string_view::npos ? fmt.size() : close + 1;
        continue;
      }
      if (c == '/') {
        Append(std::string(1, f_.DateSeparator));
        ++i;
        continue;
      }
      if (c == ':') {
        Append(std::string(1, f_.TimeSeparator));
        ++i;
        continue;
      }
      if (c == ' ') {
        std::size_t n = 0;
        while (i + n < fmt.size() && fmt[i + n] == ' ') ++n;
        Append(fmt.substr(i, n));
        i += n;
        // A blank breaks the link between an hour and a following "m": in "h:mm" the "mm" prints
        // minutes, but in "h mm" it prints the month. The ':' branch leaves the last token alone
        // for that reason.
        last = ' ';
        continue;
      }
      const char u = UpperAscii(c);
      if (u == 'A') {
        if (StartsWithNoCase(fmt, i, "AMPM")) {
          Append(p_.Hour < 12 ? f_.TimeAMString : f_.TimePMString);
          i += 4;
        } else if (StartsWithNoCase(fmt, i, "AM/PM")) {
          Append(p_.Hour < 12 ? "am" : "pm");
          i += 5;
        } else if (StartsWithNoCase(fmt, i, "A/P")) {
          Append(p_.Hour < 12 ? "a" : "p");
          i += 3;
        } else {
          // An 'a' outside quotes must begin one of the three markers, so literal words containing
          // one have to be quoted in the format.
          throw EValueConversionError("Illegal character in format string");
        }
        continue;
      }
      // The length of the run of equal letters, in either case, selects the form: for the 3rd, "d"
      // prints 3 and "dd" prints 03.
      std::size_t n = 1;
      while (i + n < fmt.size() && UpperAscii(fmt[i + n]) == u) ++n;
      switch (u) {
        case 'C':
          Run(f_.ShortDateFormat, depth + 1);
          // At midnight the date stands alone. Milliseconds are not looked at, so a time of only a
          // few milliseconds is left out as well.
          if (p_.Hour != 0 || p_.Minute != 0 || p_.Second != 0) {
            Append(" ");
            Run(MinutesFor(f_.LongTimeFormat), depth + 1);
          }
          break;
        case 'D':
          if (n == 1) Append(std::to_string(p_.Day));
          if (n == 2) Append(Padded(p_.Day, 2));
          if (n == 3) Append(f_.ShortDayNames[p_.WeekDay]);
          if (n == 4) Append(f_.LongDayNames[p_.WeekDay]);
          // Five and six letters are whole formats of the record; DateToStrBySettings relies on
          // "ddddd" being the short one. Longer runs print nothing.
          if (n == 5) Run(f_.ShortDateFormat, depth + 1);
          if (n == 6) Run(f_.LongDateFormat, depth + 1);
          break;
        case 'M':
          // One or two letters right after an hour mean minutes. Three or more always ask for a
          // month name.
          if (last == 'H' && n <= 2) {
            Append(n == 1 ? std::to_string(p_.Minute) : Padded(p_.Minute, 2));
          } else {
            if (n == 1) Append(std::to_string(p_.Month));
            if (n == 2) Append(Padded(p_.Month, 2));
            if (n == 3) Append(f_.ShortMonthNames[p_.Month - 1]);
            if (n == 4) Append(f_.LongMonthNames[p_.Month - 1]);
          }
          break;
        case 'Y':
          // The year has four digits however many letters the format has, so "yy" also prints
          // 2024.
          Append(Padded(p_.Year, 4));
          break;
        case 'H': {
          int hour = p_.Hour;
          // Maps 0 and 12 to 12, and 13 to 1, as a twelve-hour clock shows them.
          if (twelve) hour = hour % 12 == 0 ? 12 : hour % 12;
          Append(n == 1 ? std::to_string(hour) : Padded(hour, 2));
          break;
        }
        case 'N':
          Append(n == 1 ? std::to_string(p_.Minute) : Padded(p_.Minute, 2));
          break;
        case 'S':
          Append(n == 1 ? std::to_string(p_.Second) : Padded(p_.Second, 2));
          break;
        case 'Z':
          Append(n == 1 ? std::to_string(p_.Millisecond) : Padded(p_.Millisecond, 3));
          break;
        case 'T':
          Run(MinutesFor(n == 1 ? f_.ShortTimeFormat : f_.LongTimeFormat), depth + 1);
          break;
        default:
          // Other characters, such as '.' or '-', are copied as they stand.
          Append(fmt.substr(i, n));
          break;
      }
      // Copied characters do not count as a token, so the minutes in "h.mm" are still recognized
      // after the dot.
      if (std::string_view("CDHMNSTYZ").find(u) != std::string_view::npos) last = u;
      i += n;
    }
  }

  std::string Result() const { return out_; }

 private:
  // A piece that does not fit whole ends the output.
  void Append(std::string_view piece) {
    if (full_) return;
    if (out_.size() + piece.size() > kMaxFormatted) {
      // Once a piece has been refused, later and shorter ones are refused too; otherwise the text
      // would continue with a gap in it.
      full_ = true;
      return;
    }
    out_ += piece;
  }

  const TDateParts& p_;
  const TFormatSettings& f_;
  std::string out_;
  bool full_ = false;
};

// Only the first "%s" is replaced, and only the inserted text is escaped: the message may carry
// markup of its own. A message without "%s" comes back unchanged.
std::string Fill(const std::string& message, std::string_view text) {
  std::string out = message;
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, EscapeHtml(text));
  return out;
}

// A user's input as a message echoes it, escaped: at most its first
// kEchoedCharacters characters, then "…". A 5,000-character search
// would otherwise make the page as wide. Characters are counted as UTF-8
// reads them (a byte that starts none counts as one), so the cut never
// splits a sequence.
constexpr std::size_t kEchoedCharacters = 64;

std::string FillInput(const std::string& message, std::string_view text) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < kEchoedCharacters && end < text.size(); ++n) {
    char32_t codePoint = 0;
    const std::size_t length = platform::UTF8SequenceAt(text, end, codePoint);
    // A byte that starts no sequence advances by one, so the loop always moves forward on
    // malformed input.
    end += length == 0 ? 1 : length;
  }
  if (end >= text.size()) return Fill(message, text);
  std::string out = message;
  // The cut is made before escaping, so an entity such as "&amp;" is never split and does not use
  // up the character limit.
  if (auto at = out.find("%s"); at != std::string::npos)
    out.replace(at, 2, EscapeHtml(text.substr(0, end)) + "\xE2\x80\xA6");
  return out;
}

}  // namespace

// Falls back to the given text when the language is empty, unknown or its lookup raises, so that
// building an error message does not fail for want of a translation.
std::string TranslateIfLoaded(const std::string& text, const std::string& language) {
  if (language.empty()) return text;
  try {
    if (Translator().FindLanguage(language)) return TranslateText(text, language);
  } catch (const std::exception&) {
  }
  return text;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  platform::AppendXMLEscaped(out, text, platform::TXMLEscape::Html);
  return out;
}

// Reads one to three numbers in the order of the record's short date format. A day alone takes the
// current month and year, and day and month take the current year. Raises EValueConversionError
// for anything else.
double StrToDateBySettings(std::string_view text, const TFormatSettings& format) {
  // Positions (0-2) of day, month and year in the short date format.
  int dayPos = -1;
  int monthPos = -1;
  int yearPos = -1;
  {
    std::size_t at[3] = {std::string::npos, std::string::npos, std::string::npos};
    for (std::size_t i = 0; i < format.ShortDateFormat.size(); ++i) {
      const char u = UpperAscii(format.ShortDateFormat[i]);
      if (u == 'D' && at[0] == std::string::npos) at[0] = i;
      if (u == 'M' && at[1] == std::string::npos) at[1] = i;
      if (u == 'Y' && at[2] == std::string::npos) at[2] = i;
    }
    // Each of the three letters must occur, since the order of the numbers could not be told
    // without it.
    if (at[0] == std::string::npos || at[1] == std::string::npos || at[2] == std::string::npos) {
      throw EValueConversionError("Illegal format string");
    }
    // Counts how many of the three first letters stand before this one. For "yyyy-mm-dd" they
    // stand at 8 (d), 5 (m) and 0 (y), which gives day 2, month 1 and year 0.
    auto rank = [&](std::size_t p) { return static_cast<int>((p > at[0]) + (p > at[1]) + (p > at[2])); };
    dayPos = rank(at[0]);
    monthPos = rank(at[1]);
    yearPos = rank(at[2]);
  }
  int numbers[3] = {0, 0, 0};
  int digitsOf[3] = {0, 0, 0};
  int count = 0;
  std::string current;
  int currentDigits = 0;
  auto endNumber = [&] {
    // Refuses a fourth number, and an empty one as left by a leading or doubled separator.
    if (count == 3 || current.empty()) throw EValueConversionError("Invalid date format");
    numbers[count] = std::stoi(current);
    digitsOf[count] = currentDigits;
    ++count;
    current.clear();
    currentDigits = 0;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      // Digits past the fourth are dropped but still counted. This keeps std::stoi within the
      // range of an int however long the input is.
      if (currentDigits < kMaxDigits) current += c;
      ++currentDigits;
      if (i + 1 == text.size()) endNumber();
    } else if (c == format.DateSeparator) {
      endNumber();
    } else if (c == ' ') {
      continue;
    } else {
      throw EValueConversionError("Invalid date format");
    }
  }
  // Reached with digits left over when the text ends in a blank, because the loop closes a number
  // only at a separator or when a digit is the last character.
  if (!current.empty()) endNumber();
  int year = 0;
  int month = 0;
  int day = 0;
  int nowYear = 0;
  int nowMonth = 0;
  int nowDay = 0;
  CurrentDate(nowYear, nowMonth, nowDay);
  bool yearComplete = false;
  if (count == 3) {
    year = numbers[yearPos];
    month = numbers[monthPos];
    day = numbers[dayPos];
    // The digits written decide, not the value: "0024" is the year 24, while "24" goes through the
    // century window below.
    yearComplete = digitsOf[yearPos] > 2;
  } else if (count == 2) {
    year = nowYear;
    yearComplete = true;
    // Without a year only the relative order of day and month counts, wherever the year stands in
    // the format.
    if (dayPos < monthPos) {
      day = numbers[0];
      month = numbers[1];
    } else {
      month = numbers[0];
      day = numbers[1];
    }
  } else if (count == 1) {
    year = nowYear;
    yearComplete = true;
    month = nowMonth;
    day = numbers[0];
  } else {
    throw EValueConversionError("Invalid date format");
  }
  if (!yearComplete && year < 100) {
    // The window covers the hundred years from fifty years ago. If the current year is 2030 it
    // starts at 1980: 85 becomes 1985 and stays, while 24 becomes 1924, lies before the window and
    // moves to 2024.
    const int window = nowYear - kTwoDigitYearCenturyWindow;
    year += window / 100 * 100;
    if (year < window) year += 100;
  }
  // An impossible date is refused rather than stored as 1899-12-30.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > platform::DaysInMonth(year, month)) {
    throw EValueConversionError("Invalid date format");
  }
  return static_cast<double>(platform::CivilToDays(year, month, day));
}

// Reads hour, minute, second and millisecond, separated by the time separator or blanks. Parts
// left out are 0, so "14" is 14:00 and an empty text is midnight. An AM or PM marker ends the
// reading.
double StrToTimeBySettings(std::string_view text, const TFormatSettings& format) {
  int values[5] = {0, 0, 0, 0, 0};
  bool am = false;
  bool pm = false;
  std::size_t i = 0;
  const char amChar = format.TimeAMString.empty() ? 'A' : format.TimeAMString[0];
  const char pmChar = format.TimePMString.empty() ? 'P' : format.TimePMString[0];
  for (int element = 0; element < 5 && i < text.size() && !am && !pm; ++element) {
    while (i < text.size() && (text[i] == format.TimeSeparator || text[i] == ' ')) ++i;
    std::string digits;
    int digitCount = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (IsDigit(c)) {
        if (digitCount < kMaxDigits) digits += c;
        ++digitCount;
        ++i;
      } else if (c == format.TimeSeparator || c == ' ') {
        break;
      } else if (c == amChar || c == 'A' || c == 'a') {
        am = true;
        // The first letter of the marker decides, and jumping to the end skips the rest of it,
        // such as the "M" of "AM", which would otherwise be refused as a stray character.
        i = text.size();
      } else if (c == pmChar || c == 'P' || c == 'p') {
        pm = true;
        i = text.size();
      } else {
        throw EValueConversionError("Invalid Time format");
      }
    }
    // No digits were found: either the text ended in separators or the marker stood apart, as in
    // "1:30 PM".
    if (digits.empty()) break;
    values[element] = std::stoi(digits);
  }
  int hour = values[0];
  // 1 PM becomes 13 and 12 PM stays 12, while 12 AM becomes 0.
  if (pm && hour != 12) hour += 12;
  if (am && hour == 12) hour = 0;
  return MakeTime(hour, values[1], values[2], values[3]);
}

// The first blank splits date from time, and the time may contain more blanks, as in "1:30 PM".
// Without a blank the text is one or the other.
double StrToDateTimeBySettings(std::string_view text, const TFormatSettings& format) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) {
    const std::size_t sep = text.find(format.TimeSeparator);
    // A time separator after one or two characters marks a time, as in "8:30" or "14:30". A bare
    // "14" is therefore read as a date, the 14th of the current month.
    if (sep == 1 || sep == 2) return StrToTimeBySettings(text, format);
    return StrToDateBySettings(text, format);
  }
  const double time = StrToTimeBySettings(text.substr(blank + 1), format);
  const double date = StrToDateBySettings(text.substr(0, blank), format);
  // Before day zero the fraction still counts forward from midnight but is written away from zero:
  // 06:00 on day -1 is -1.25, not -0.75.
  return date < 0 ? date - time : date + time;
}

std::string FormatDateTimeBySettings(std::string_view formatText, double value,
                                     const TFormatSettings& format) {
  const TDateParts parts = Decode(value);
  TFormatter formatter(parts, format);
  formatter.Run(formatText);
  return formatter.Result();
}

std::string DateToStrBySettings(double value, const TFormatSettings& format) {
  return FormatDateTimeBySettings("ddddd", value, format);
}

std::string TimeToStrBySettings(double value, const TFormatSettings& format) {
  // Two letters select the record's long time format; a single "t" would give the short one.
  return FormatDateTimeBySettings("tt", value, format);
}

std::string DateTimeToStrBySettings(double value, const TFormatSettings& format) {
  return FormatDateTimeBySettings("c", value, format);
}

// Reads a date, a time or a span of days, alone or as a range. Ok is set last, so after a failure
// the bounds may be partly filled and callers must test Ok first. For kind 2 the single bound
// stays in Lower, unlike in the number parsers.
TParsedRange ParseDateRangeText(std::string_view text, const TFormatSettings& format) {
  TParsedRange result;
  if (text.empty()) return result;
  std::string plain = WithoutBlanks(text);
  // Days per unit when the text ends in a capital D, W, M or Y. The one letter applies to both
  // bounds: "1-2Y" gives 365 and 730, and "6M" gives 180.
  int unit = 0;
  if (!plain.empty()) {
    switch (plain.back()) {
      case 'D':
        unit = 1;
        break;
      case 'W':
        unit = 7;
        break;
      case 'M':
        unit = 30;
        break;
      case 'Y':
        unit = 365;
        break;
      default:
        break;
    }
    if (unit != 0) plain.pop_back();
  }
  if (plain.empty()) return result;
  const TRangeParts parts = SplitRange(plain, RangeSeparator(format));
  auto read = [&](const std::string& part, double& value) {
    if (unit != 0) {
      std::int64_t n = 0;
      // The limit keeps the product small: at most 1000000 * 365 = 365000000, which a double holds
      // exactly.
      if (!ReadInteger(part, n) || n < 0 || n > 1000000) return false;
      value = static_cast<double>(n * unit);
      return true;
    }
    try {
      value = StrToDateTimeBySettings(part, format);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  if (!read(parts.LowerText, result.Lower)) return result;
  if (parts.HasUpper && !read(parts.UpperText, result.Upper)) return result;
  result.Kind = parts.Kind;
  result.Ok = true;
  return result;
}

// An open side keeps one of the limits set below: "5-" gives 5 to 2147483647. Here the bound of
// kind 2 goes to Upper. For a single value only Lower is meaningful.
TParsedRange ParseFloatRangeText(std::string_view text, const TFormatSettings& format) {
  TParsedRange result;
  result.Lower = -2147483647.0;
  result.Upper = 2147483647.0;
  const std::string plain = WithoutBlanks(text);
  if (plain.empty()) return result;
  const TRangeParts parts = SplitRange(plain, RangeSeparator(format));
  double value = 0.0;
  if (!ReadDecimal(parts.LowerText, format.DecimalSeparator, value)) return result;
  (parts.Kind == 2 ? result.Upper : result.Lower) = value;
  if (parts.HasUpper) {
    if (!ReadDecimal(parts.UpperText, format.DecimalSeparator, value)) return result;
    result.Upper = value;
  }
  result.Kind = parts.Kind;
  result.Ok = true;
  return result;
}

// Works like ParseFloatRangeText for 32-bit values. Each bound is read in 64 bits first, so that a
// number outside the range is refused instead of wrapping.
TParsedIntegerRange ParseIntegerRangeText(std::string_view text, const TFormatSettings& format) {
  TParsedIntegerRange result;
  const std::string plain = WithoutBlanks(text);
  if (plain.empty()) return result;
  const TRangeParts parts = SplitRange(plain, RangeSeparator(format));
  auto read = [](const std::string& part, std::int32_t& value) {
    std::int64_t n = 0;
    if (!ReadInteger(part, n) || n < -2147483648LL || n > 2147483647LL) return false;
    value = static_cast<std::int32_t>(n);
    return true;
  };
  std::int32_t value = 0;
  if (!read(parts.LowerText, value)) return result;
  (parts.Kind == 2 ? result.Upper : result.Lower) = value;
  if (parts.HasUpper && !read(parts.UpperText, result.Upper)) return result;
  result.Kind = parts.Kind;
  result.Ok = true;
  return result;
}

// Stores the text in the item, or sets error and leaves the item as it was. On success error is
// not touched, so the caller must clear it beforehand. The conversion messages end in a line break
// tag, the length message does not.
void SetFieldFromString(TRepDataItem& item, std::string_view text, std::string& error,
                        const TFormatSettings& format, const std::string& language) {
  const std::string unable = FillInput(TranslateIfLoaded("Unable to convert %s.", language), text) + "<br/>";
  switch (item.Kind()) {
    case ftInteger: {
      std::int64_t n = 0;
      if (ReadInteger(text, n)) {
        item.SetAsInteger(n);
      } else {
        error = unable;
      }
      break;
    }
    case ftFloat: {
      double value = 0.0;
      if (ReadDecimal(text, format.DecimalSeparator, value)) {
        item.SetAsDouble(value);
      } else {
        error = unable;
      }
      break;
    }
    case ftDateTime:
      try {
        item.SetAsDateTime(StrToDateTimeBySettings(text, format));
      } catch (const std::exception&) {
        error = unable;
      }
      break;
    case ftString:
      // The length is compared in bytes, so a non-ASCII character in UTF-8 uses up more than one.
      if (item.Size() < static_cast<std::int64_t>(text.size())) {
        std::string message = FillInput(
            TranslateIfLoaded("Input (%s) is too long. Maximum length of this field is %d", language), text);
        if (auto at = message.find("%d"); at != std::string::npos)
          message.replace(at, 2, std::to_string(item.Size()));
        error = message;
      } else {
        item.SetAsString(text);
      }
      break;
    default:
      error = FillInput(TranslateIfLoaded("Unable to handle value: %s.", language), text) + "<br/>";
      break;
  }
}

// Gives 0 for a number outside the table, as for its zero entries. With 0 SetDataElementFromString
// accepts only an empty text.
std::int64_t MaxTextLength(int valueRep) {
  static constexpr std::int64_t kMax[] = {
      16, 4,  4, 16, 8, 16,   26, 4,          8,  12, 64, 10240,      0, 0,          0, 0, 0,
      64, 16, 4, 0,  2, 1024, 16, 2147483647, 64, 4,  0,  2147483647, 2, 2147483647, 2, 0};
  return valueRep >= 0 && valueRep < static_cast<int>(std::size(kMax)) ? kMax[valueRep] : 0;
}

// Adds the text's value or values to the element, chosen by the element's class, or sets error and
// adds nothing. On success error keeps its old content, so the caller must clear it beforehand.
void SetDataElementFromString(TDataElement& element, std::string_view text, std::string& error,
                              const TFormatSettings& format, const std::string& language) {
  const std::string unable = FillInput(TranslateIfLoaded("Unable to convert %s.", language), text);
  if (auto* strings = dynamic_cast<TStringDataElement*>(&element)) {
    const std::int64_t max = MaxTextLength(element.GetValueRep());
    if (static_cast<std::int64_t>(text.size()) > max) {
      std::string message = FillInput(
          TranslateIfLoaded("Input (%s) is too long. Maximum length of this field is %d", language), text);
      if (auto at = message.find("%d"); at != std::string::npos) message.replace(at, 2, std::to_string(max));
      error = message;
    } else {
      strings->AddString(text);
    }
    return;
  }
  if (auto* dates = dynamic_cast<TDateTimeDataElement*>(&element)) {
    const TParsedRange r = ParseDateRangeText(text, format);
    const bool time = element.GetValueRep() == VR_TM;
    // A time element takes only fractions of a day. A date or a span such as "2D" parses as a
    // range but gives whole days, so this test refuses it; 1.0 is already the next day.
    auto isTimeOfDay = [](double v) { return v >= 0.0 && v < 1.0; };
    if (!r.Ok || (time && (!isTimeOfDay(r.Lower) || (r.Kind == 3 && !isTimeOfDay(r.Upper))))) {
      error = unable;
      return;
    }
    // A date range is expressed by the range type plus one or two values: an open range adds only
    // its one bound, which the parser leaves in Lower for both directions.
    if (r.Kind == 1) dates->SetRangeType(TDateTimeDataElement::kFrom);
    if (r.Kind == 2) dates->SetRangeType(TDateTimeDataElement::kUntil);
    if (r.Kind == 3) dates->SetRangeType(TDateTimeDataElement::kBetween);
    dates->AddDateTime(r.Lower);
    if (r.Kind == 3) dates->AddDateTime(r.Upper);
    return;
  }
  if (auto* floats = dynamic_cast<TFloatDataElement*>(&element)) {
    const TParsedRange r = ParseFloatRangeText(text, format);
    if (!r.Ok) {
      error = unable;
      return;
    }
    floats->AddFloat(r.Lower);
    // Numbers get no range type here, so any range is stored as two values, with the parser's
    // limit standing for an open side. The integer branch below does the same.
    if (r.Kind != 0) floats->AddFloat(r.Upper);
    return;
  }
  if (auto* integers = dynamic_cast<TIntegerDataElement*>(&element)) {
    const TParsedIntegerRange r = ParseIntegerRangeText(text, format);
    if (!r.Ok) {
      error = unable;
      return;
    }
    integers->AddInteger(r.Lower);
    if (r.Kind != 0) integers->AddInteger(r.Upper);
    return;
  }
  // If the dictionary lookup raises, the name stays empty and the user still gets the message.
  std::string name;
  try {
    name = DataDictionary().GetName(element.GetTag());
  } catch (const std::exception&) {
  }
  error = Fill(TranslateIfLoaded("Unable to handle field: %s.", language), TranslateIfLoaded(name, language));
}

// Gives one value of the element as HTML text. A null element, an index out of range or an element
// of another class gives an empty text. The branches build plain text, and the escaping happens
// once at the end, so they must not escape themselves.
std::string DataElementToDisplayText(TDataElement* element, const std::string& language,
                                     const TFormatSettings& format, std::string_view pattern, int index) {
  if (!element || index < 0 || index >= element->GetValueCount()) return {};
  std::string text;
  if (auto* strings = dynamic_cast<TStringDataElement*>(element)) {
    text = element->GetValueRep() == VR_PN ? FormatPersonName(strings->GetString(index), pattern)
                                           : strings->GetString(index);
  } else if (auto* integers = dynamic_cast<TIntegerDataElement*>(element)) {
    text = std::to_string(integers->GetInteger(index));
  } else if (auto* floats = dynamic_cast<TFloatDataElement*>(element)) {
    text = TFloatDataElement::FormatGeneral(floats->GetFloat(index), 6);
    // The number is formatted with '.', which is then exchanged for the record's separator.
    if (format.DecimalSeparator != '.') std::replace(text.begin(), text.end(), '.', format.DecimalSeparator);
  } else if (auto* dates = dynamic_cast<TDateTimeDataElement*>(element)) {
    const double value = dates->GetDateTime(index);
    switch (element->GetValueRep()) {
      case VR_DA:
        text = DateToStrBySettings(value, format);
        break;
      case VR_TM:
        text = TimeToStrBySettings(value, format);
        break;
      case VR_DT:
        text = DateTimeToStrBySettings(value, format);
        break;
      case VR_AS: {
        // An age is a number of days, shown in the first unit that divides it evenly, from years
        // down: 730 gives 2 years, 180 gives 6 months, 14 gives 2 weeks and 10 stays days. The
        // factors match those of ParseDateRangeText, though 30 weeks (210 days) show as 7 months.
        const auto days = static_cast<std::int64_t>(std::llround(value));
        if (days % 365 == 0) {
          text = std::to_string(days / 365) + " " + TranslateIfLoaded("Years", language);
        } else if (days % 30 == 0) {
          text = std::to_string(days / 30) + " " + TranslateIfLoaded("Months", language);
        } else if (days % 7 == 0) {
          text = std::to_string(days / 7) + " " + TranslateIfLoaded("Weeks", language);
        } else {
          text = std::to_string(days) + " " + TranslateIfLoaded("Days", language);
        }
        break;
      }
      default:
        break;
    }
  }
  return EscapeHtml(text);
}

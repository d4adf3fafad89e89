/*
 * Converts DICOM age, date, time and date-time texts to day numbers and back, and holds them as
 * the values of one element. The whole part of a number counts days and the fraction is the time
 * of day; an age is a plain count of days. LoadValue reads the text into sourceText_ and ParseText
 * splits it into values_, offsets_ and a range type, or keeps the text in rawValue_ when it does
 * not decode. SaveValue writes that raw text if there are no values, otherwise the text ValueText
 * builds from the numbers. offsets_ is either empty or as long as values_, and methods that change
 * one must keep it so.
 */
#include <langinfo.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "dicom/data/DataElements.h"
#include "dicom/data/detail/DicomIO.h"
#include "dicom/data/detail/TextUtil.h"
#include "platform/SqlDateTime.h"

namespace {

using dicomio::TrimBoth;

constexpr double kMicrosPerDay = 86400000000.0;
// Day 0 of the date-time numbers, 1899-12-30, counted from 1970-01-01.
constexpr std::int64_t kEpochShift = 25569;

// Civil-date arithmetic (proleptic Gregorian), valid for any 64-bit day.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so a leap day falls at the end of its year and month
  // lengths follow one formula. January and February therefore belong to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, which keeps the year within
  // the era between 0 and 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468
  // = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // The reverse of DaysFromCivil, with the same shift and the same March-based year; the two must
  // change together.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The leap days are taken out before dividing by 365, otherwise the last days of an era would
  // count as a year too many.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February; the next line moves these
  // two back into the following calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// A decimal part of a date or time text; raises with the text quoted.
int ToInt(std::string_view part) {
  std::int64_t v = 0;
  // The range test comes before the cast to int, so a number too large for it raises instead of
  // turning into another one.
  if (!dicomio::ParseInteger(part, v) || v < INT32_MIN || v > INT32_MAX) {
    throw EDicomException("\"" + std::string(part) + "\" is an invalid integer");
  }
  return static_cast<int>(v);
}

// Characters `from` (1-based) to `from + count - 1`, as far as they exist.
std::string_view Part(std::string_view text, std::size_t from, std::size_t count) {
  // substr throws when it starts past the end, so a missing part is returned as empty and the
  // callers decide what that means. `from` must be at least 1.
  if (from - 1 >= text.size()) return {};
  return text.substr(from - 1, count);
}

double EncodeTimeOfDay(int h, int n, int s) {
  // The limits keep the result below 1, so adding it to a day number cannot move the day.
  if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d:%d:%d.%d is not a valid time specification", h, n, s, 0);
    throw EDicomException(buf);
  }
  return (h * 3600.0 + n * 60.0 + s) / 86400.0;
}

// A fraction text (after the point) as microseconds: padded on the right
// to six digits; more digits count as that many microseconds.
double Micros(std::string_view fraction) {
  std::string digits(fraction);
  // The padding gives the digits their place value: "25" becomes "250000", a quarter of a second,
  // and an empty fraction becomes 0.
  if (digits.size() < 6) digits.append(6 - digits.size(), '0');
  std::int64_t v = 0;
  if (!dicomio::ParseInteger(digits, v)) {
    throw EDicomException("\"" + digits + "\" is an invalid integer");
  }
  return static_cast<double>(v);
}

// Split of a date-time number into civil fields, rounded to microseconds.
struct TParts {
  std::int64_t year;
  unsigned month, day;
  int hour, minute, second;
  std::int64_t micro;
};

TParts Split(double value) {
  // Day and fraction apart: the fraction alone keeps microseconds exact far
  // from day 0, where the whole number has too few bits left for them.
  const std::int64_t perDay = 86400000000LL;
  // Values that are not finite or are out of range count as day 0 at midnight, since converting
  // them to an integer would be undefined. floor keeps the fraction positive for days before day
  // 0: -0.25 is day -1 at 18:00.
  double whole = std::isfinite(value) && std::fabs(value) < 1e12 ? std::floor(value) : 0;
  const double fraction = std::isfinite(value) && std::fabs(value) < 1e12 ? value - whole : 0;
  std::int64_t days = static_cast<std::int64_t>(whole);
  std::int64_t rem = std::llround(fraction * kMicrosPerDay);
  // Rounding can fill up the day: a fraction of 0.999999999999 gives 86400000000 microseconds,
  // which has to become midnight of the next day and not hour 24.
  if (rem >= perDay) {
    rem -= perDay;
    ++days;
  }
  TParts p{};
  CivilFromDays(days - kEpochShift, p.year, p.month, p.day);
  p.micro = rem % 1000000;
  std::int64_t secs = rem / 1000000;
  p.hour = static_cast<int>(secs / 3600);
  p.minute = static_cast<int>(secs / 60 % 60);
  p.second = static_cast<int>(secs % 60);
  return p;
}

std::string Strftime(const char* format, const TParts& p) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(p.year - 1900);
  tm.tm_mon = static_cast<int>(p.month) - 1;
  tm.tm_mday = static_cast<int>(p.day);
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  // Day 0, 1970-01-01, was a Thursday, which is weekday 4. The remainder can be as low as -6, so
  // 11, that is 4 + 7, is added to keep the sum positive before the second remainder.
  tm.tm_wday = static_cast<int>(((DaysFromCivil(p.year, p.month, p.day) % 7) + 11) % 7);
  char buf[128];
  // strftime returns 0 when the text does not fit and leaves the buffer undefined, so the string
  // is built from the returned length and is then empty.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The start of the message of a value that could not be decoded.
const char* DecodeErrorPrefix(TValueRep vr) {
  switch (vr) {
    case VR_AS:
      return "Error while decoding age. Message: ";
    case VR_DA:
      return "Error while decoding date. Message: ";
    case VR_DT:
      return "Error while decoding time and date. Message: ";
    default:
      return "Error while decoding time. Message: ";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Text forms

double TDateTimeDataElement::EncodeCivilDate(int year, int month, int day) {
  // The order of the tests matters: DaysInMonth is reached only with a year and month already in
  // range.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > platform::DaysInMonth(year, month)) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d-%d-%d is not a valid date specification", year, month, day);
    throw EDicomException(buf);
  }
  // The shift makes 1899-12-30 day 0, so 1970-01-01 gives 25569 and 2000-01-01 gives 36526.
  return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                             kEpochShift);
}

void TDateTimeDataElement::DecodeCivilDate(double value, int& year, int& month, int& day) {
  // The time of day is dropped, though a value within half a microsecond of midnight already
  // counts as the next day.
  TParts p = Split(value);
  year = static_cast<int>(p.year);
  month = static_cast<int>(p.month);
  day = static_cast<int>(p.day);
}

double TDateTimeDataElement::DecodeAge(std::string_view text) {
  // The unit is the last character, and back() on an empty text would be undefined.
  if (text.empty()) throw EDicomException("\"\" is an invalid integer");
  const char unit = text.back();
  const int number = ToInt(text.substr(0, text.size() - 1));
  switch (unit) {
    case 'Y':
      // Years and months have fixed lengths of 365 and 30 days, the same that EncodeAge divides
      // by: "018M" is 540 days and is written as "018M" again.
      return number * 365.0;
    case 'M':
      return number * 30.0;
    case 'W':
      return number * 7.0;
    case 'D':
      return number;
    default:
      return 0;
  }
}

double TDateTimeDataElement::DecodeDate(std::string_view text) {
  int year, month, day;
  const std::size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    // ACR-NEMA form "2024.01.31".
    const std::size_t dot2 = text.find('.', dot + 1);
    year = ToInt(text.substr(0, dot));
    month =
        ToInt(text.substr(dot + 1, dot2 == std::string_view::npos ? std::string_view::npos : dot2 - dot - 1));
    day = ToInt(dot2 == std::string_view::npos ? std::string_view() : text.substr(dot2 + 1));
  } else {
    year = ToInt(Part(text, 1, 4));
    month = ToInt(Part(text, 5, 2));
    // The day takes all the remaining text, so surplus characters make the date fail instead of
    // being dropped: "202401311" has day 311 and raises.
    day = ToInt(Part(text, 7, std::string_view::npos));
  }
  return EncodeCivilDate(year, month, day);
}

double TDateTimeDataElement::DecodeDateTime(std::string_view text) {
  const int year = ToInt(Part(text, 1, 4));
  const int month = ToInt(Part(text, 5, 2));
  const int day = ToInt(Part(text, 7, 2));
  // Hour, minute and second may be missing and then count as 0, so "2024013114" is 14:00:00. Year,
  // month and day have no such default.
  auto optional = [&](std::size_t from) {
    std::string_view p = Part(text, from, 2);
    return p.empty() ? 0 : ToInt(p);
  };
  const int hour = optional(9);
  const int minute = optional(11);
  const int second = optional(13);
  double micros = 0;
  std::string_view rest = text.size() > 14 ? text.substr(14) : std::string_view();
  if (!rest.empty() && rest[0] == '.') {
    rest.remove_prefix(1);
    // ParseText cuts the offset from single values, but a piece of a range can still carry one,
    // and it must not reach the fraction digits.
    rest = rest.substr(0, rest.find('+'));
    rest = rest.substr(0, rest.find('-'));
    micros = Micros(rest);
  }
  // The number is the local time as written; no offset is applied. "20240131120000" gives 45322 +
  // 0.5.
  return EncodeCivilDate(year, month, day) + EncodeTimeOfDay(hour, minute, second) + micros / kMicrosPerDay;
}

double TDateTimeDataElement::DecodeTime(std::string_view text) {
  text = text.substr(0, text.find('+'));
  text = text.substr(0, text.find('-'));
  std::string plain;
  for (char c : text) {
    // Without the colons "14:30:00" reads like "143000", so the fixed positions below serve both
    // forms.
    if (c != ':') plain.push_back(c);
  }
  std::string_view t(plain);
  const int hour = ToInt(Part(t, 1, 2));
  std::string_view mm = Part(t, 3, 2);
  std::string_view ss = Part(t, 5, 2);
  const int minute = mm.empty() ? 0 : ToInt(mm);
  const int second = ss.empty() ? 0 : ToInt(ss);
  double micros = 0;
  std::string_view rest = t.size() > 6 ? t.substr(6) : std::string_view();
  // A fraction is looked for only behind six digits, so it needs the minutes and seconds to be
  // present.
  if (!rest.empty() && rest[0] == '.') micros = Micros(rest.substr(1));
  return EncodeTimeOfDay(hour, minute, second) + micros / kMicrosPerDay;
}

std::string TDateTimeDataElement::EncodeAge(double days) {
  char buf[64];
  auto whole = [](double q) { return q == std::floor(q); };
  if (!std::isfinite(days)) days = 0;
  // The largest unit that divides the days evenly is used, so an age may come back in another unit
  // than it was read in: "030W" is 210 days and is written as "007M". Zero days become "000Y", and
  // 10 days "010D".
  if (whole(days / 365)) {
    std::snprintf(buf, sizeof buf, "%.3lld%c", static_cast<long long>(std::llround(days / 365)), 'Y');
  } else if (whole(days / 30)) {
    std::snprintf(buf, sizeof buf, "%.3lld%c", static_cast<long long>(std::llround(days / 30)), 'M');
  } else if (whole(days / 7)) {
    std::snprintf(buf, sizeof buf, "%.3lld%c", static_cast<long long>(std::llround(days / 7)), 'W');
  } else {
    std::snprintf(buf, sizeof buf, "%.3lld%c", static_cast<long long>(std::llround(days)), 'D');
  }
  std::string text(buf);
  // An age text has four characters. A longer one keeps its last four, so 365000 days give "1000Y"
  // and then "000Y"; the status marks that this is not the real value.
  if (text.size() > 4) {
    text.erase(0, text.size() - 4);
    status_ = kNotWritable;
    message_ = "Age string was too long.";
  }
  return text;
}

namespace {

// Appends `value` as `width` decimal digits; false, and nothing appended,
// when it does not fit them.
bool AppendDigits(std::string& text, std::int64_t value, int width) {
  // The buffer holds four digits, so `width` must not exceed 4. Digits are filled from the right,
  // and a remainder left after the loop shows that the number was too wide.
  if (value < 0) return false;
  char digits[4];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  if (value != 0) return false;
  text.append(digits, static_cast<std::size_t>(width));
  return true;
}

}  // namespace

std::string TDateTimeDataElement::EncodeDate(double value) {
  TParts p = Split(value);
  // Every answer of a query writes its dates here: the common form without
  // the formatting machinery.
  std::string text;
  text.reserve(8);
  // Only the year can fail to fit. The partly filled text is then given up and the whole date is
  // formatted again below, year 10000 giving "100000101".
  if (AppendDigits(text, p.year, 4) && AppendDigits(text, p.month, 2) && AppendDigits(text, p.day, 2))
    return text;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u", static_cast<long long>(p.year), p.month, p.day);
  return buf;
}

std::string TDateTimeDataElement::EncodeDateTime(double value) {
  TParts p = Split(value);
  char buf[64];
  // All fourteen digits are written even if fewer were read, so "2024013114" goes out as
  // "20240131140000". `n` is also the position at which the fraction is appended.
  int n = std::snprintf(buf, sizeof buf, "%04lld%02u%02u%02d%02d%02d", static_cast<long long>(p.year),
                        p.month, p.day, p.hour, p.minute, p.second);
  if (p.micro != 0)
    std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld",
                  static_cast<long long>(p.micro));
  return buf;
}

std::string TDateTimeDataElement::EncodeTime(double value) {
  TParts p = Split(value);
  // Whole seconds take the short path: 0.75 gives "180000". Other values go through snprintf,
  // which adds the six-digit fraction.
  if (p.micro == 0) {
    std::string text;
    text.reserve(6);
    if (AppendDigits(text, p.hour, 2) && AppendDigits(text, p.minute, 2) && AppendDigits(text, p.second, 2))
      return text;
  }
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%02d%02d%02d", p.hour, p.minute, p.second);
  if (p.micro != 0)
    std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld",
                  static_cast<long long>(p.micro));
  return buf;
}

// ---------------------------------------------------------------------------
// Element

TDateTimeDataElement::TDateTimeDataElement(TStream& stream, TTransferSyntax ts,
                                           const TDataElementHeader& header, bool queryMode)
    : TDataElement(header), queryMode_(queryMode) {
  // queryMode_ is set before loading because ParseText needs it to tell a range from an offset.
  LoadFromStream(stream, ts);
}

double TDateTimeDataElement::GetDateTime(int index) {
  CheckIndex(index, values_.size());
  return values_[static_cast<std::size_t>(index)];
}

std::string TDateTimeDataElement::GetString(int index) {
  CheckIndex(index, values_.size());
  const double value = values_[static_cast<std::size_t>(index)];
  // Display text follows the LC_TIME locale of the calling thread.
  switch (header_.ValueRep) {
    case VR_AS:
      return EncodeAge(value);
    case VR_DA:
      // This is text for display and not the DICOM form, which EncodeByVR produces.
      return Strftime(nl_langinfo(D_FMT), Split(value));
    case VR_DT: {
      TParts p = Split(value);
      std::string text = Strftime(nl_langinfo(D_FMT), p);
      // A date-time at midnight is shown as a date alone; microseconds do not count in this test.
      if (p.hour != 0 || p.minute != 0 || p.second != 0) {
        text += ' ';
        text += Strftime(nl_langinfo(T_FMT), p);
      }
      return text;
    }
    default:
      return Strftime(nl_langinfo(T_FMT), Split(value));
  }
}

void TDateTimeDataElement::SetDateTime(int index, double value) {
  CheckIndex(index, values_.size());
  values_[static_cast<std::size_t>(index)] = value;
  // The offset belonged to the replaced time and would be written behind the new one if it stayed.
  if (static_cast<std::size_t>(index) < offsets_.size()) offsets_[static_cast<std::size_t>(index)].clear();
  rawValue_.clear();
}

int TDateTimeDataElement::AddDateTime(double value) {
  rawValue_.clear();
  values_.push_back(value);
  // offsets_ is extended only when it is in use; while it is empty, no value has an offset.
  if (!offsets_.empty()) offsets_.resize(values_.size());
  return static_cast<int>(values_.size()) - 1;
}

std::string TDateTimeDataElement::GetOffset(int index) const {
  // An index without an offset gives an empty text and does not raise, since offsets_ stays empty
  // until some value has one.
  if (index < 0 || static_cast<std::size_t>(index) >= offsets_.size()) return {};
  return offsets_[static_cast<std::size_t>(index)];
}

void TDateTimeDataElement::Clear() {
  values_.clear();
  offsets_.clear();
}

double TDateTimeDataElement::DecodeByVR(std::string_view text) const {
  switch (header_.ValueRep) {
    case VR_AS:
      return DecodeAge(text);
    case VR_DA:
      return DecodeDate(text);
    case VR_DT:
      return DecodeDateTime(text);
    default:
      return DecodeTime(text);
  }
}

std::string TDateTimeDataElement::EncodeByVR(double value, std::size_t index) {
  switch (header_.ValueRep) {
    case VR_AS:
      return EncodeAge(value);
    case VR_DA:
      return EncodeDate(value);
    case VR_DT:
      return index < offsets_.size() ? EncodeDateTime(value) + offsets_[index] : EncodeDateTime(value);
    default:
      return EncodeTime(value);
  }
}

void TDateTimeDataElement::ParseText(std::string_view source) {
  rangeType_ = kNoRange;
  // `text` and the pieces are views into rawValue_, so it must stay unchanged until the last piece
  // is decoded; it is cleared only after that.
  rawValue_.assign(source);
  values_.clear();
  offsets_.clear();
  std::string_view text = TrimBoth(rawValue_);
  try {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t cut = text.find('\\', pos);
      if (cut == std::string_view::npos) cut = text.size();
      // Empty pieces between backslashes are skipped, so the remaining values move up in index.
      if (cut > pos) pieces.push_back(text.substr(pos, cut - pos));
      pos = cut + 1;
    }
    // A hyphen can also start a negative UTC offset, as in "20240131120000-0500". So a hyphen
    // inside the text makes a range only in query mode, while one at either end of a single value
    // does in both modes.
    const std::size_t hyphen = text.find('-');
    const bool range = pieces.size() == 1 && hyphen != std::string_view::npos &&
                       (hyphen == 0 || hyphen == text.size() - 1 || queryMode_);
    if (range) {
      std::string_view body = text;
      // An open range takes one value and a closed one two; pieces beyond the limit are ignored.
      // "-20240131" gives kUntil with one value, "20240101-20240131" in query mode kBetween with
      // two.
      int limit = 2;
      if (hyphen == 0) {
        rangeType_ = kUntil;
        body.remove_prefix(1);
        limit = 1;
      } else if (hyphen == text.size() - 1) {
        rangeType_ = kFrom;
        body.remove_suffix(1);
        limit = 1;
      } else {
        rangeType_ = kBetween;
      }
      pieces.clear();
      pos = 0;
      while (pos <= body.size() && static_cast<int>(pieces.size()) < limit) {
        std::size_t cut = body.find('-', pos);
        if (cut == std::string_view::npos) cut = body.size();
        if (cut > pos) pieces.push_back(body.substr(pos, cut - pos));
        pos = cut + 1;
      }
      for (auto piece : pieces) values_.push_back(DecodeByVR(TrimBoth(piece)));
    } else {
      for (auto piece : pieces) {
        piece = TrimBoth(piece);
        if (header_.ValueRep == VR_DT) {
          // The UTC offset is kept as read and written back with the value.
          std::size_t sign = piece.size() > 4 ? piece.find_first_of("+-", 4) : std::string_view::npos;
          std::string offset;
          if (sign != std::string_view::npos) {
            offset.assign(piece.substr(sign));
            piece = piece.substr(0, sign);
          }
          values_.push_back(DecodeDateTime(piece));
          // The first offset found brings the list to the length of values_, giving earlier values
          // empty entries: if only the second of two values has "+0100", the list is "" and
          // "+0100".
          if (!offset.empty() || !offsets_.empty()) {
            offsets_.resize(values_.size());
            offsets_.back() = std::move(offset);
          }
        } else {
          values_.push_back(DecodeByVR(piece));
        }
      }
    }
    // From here on the numbers are the content, and saving rebuilds the text from them.
    rawValue_.clear();
  } catch (const std::exception& e) {
    // One piece that does not decode discards all values. rawValue_ is kept, so SaveValue can
    // write the text back as it was read.
    values_.clear();
    offsets_.clear();
    status_ = kErrorKept;
    message_ = std::string(DecodeErrorPrefix(header_.ValueRep)) + e.what();
  }
}

void TDateTimeDataElement::SetQueryMode(bool mode) {
  if (mode == queryMode_) return;
  queryMode_ = mode;
  // The loaded text is parsed again because the mode changes what a hyphen means. This replaces
  // the current values, so the mode has to be set before any are added or changed.
  if (!sourceText_.empty()) ParseText(sourceText_);
}

std::string TDateTimeDataElement::ValueText() {
  std::string text;
  if (rangeType_ == kNoRange) {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (i > 0) text.push_back('\\');
      text += EncodeByVR(values_[i], i);
    }
  } else {
    // A wrong number of values is only flagged through the status; the text is still built from
    // those present.
    if (rangeType_ == kBetween && values_.size() != 2) {
      status_ = kNotWritable;
      message_ = "There have to be two values present when range type is 'between'";
    } else if ((rangeType_ == kUntil || rangeType_ == kFrom) && values_.size() != 1) {
      status_ = kNotWritable;
      message_ = "There have to be one value present when range type is 'until' or 'from'";
    }
    // The hyphen stands before the value for kUntil, between the two for kBetween and behind the
    // value for kFrom, which is how ParseText tells them apart.
    if (rangeType_ == kUntil) text.push_back('-');
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (i > 0) text.push_back('-');
      text += EncodeByVR(values_[i], i);
    }
    if (rangeType_ == kFrom) text.push_back('-');
  }
  return text;
}

// The text is built in full to measure it, because fractions, offsets and range hyphens all change
// its length.
std::int64_t TDateTimeDataElement::GetValueLength(bool, TTransferSyntax) {
  // ValueText of no values would flag a range as not writable.
  return PaddedValueLength(values_.empty() ? 0 : static_cast<std::int64_t>(ValueText().size()));
}

void TDateTimeDataElement::Assign(TDataElement& source, TMergeMode mode) {
  // Mode 1 replaces the present values; with another mode the source's values are added behind
  // them.
  if (mode == 1) {
    values_.clear();
    offsets_.clear();
  }
  // A source of another class gives a null pointer here; its values are still taken through
  // GetDateTime, but without offsets.
  auto* dated = dynamic_cast<TDateTimeDataElement*>(&source);
  const int count = source.GetValueCount();
  for (int i = 0; i < count; ++i) {
    AddDateTime(source.GetDateTime(i));
    if (dated && header_.ValueRep == VR_DT) {
      std::string offset = dated->GetOffset(i);
      if (!offset.empty()) {
        // AddDateTime leaves an empty offsets_ empty, so the first offset has to bring the list to
        // full length here.
        offsets_.resize(values_.size());
        offsets_.back() = std::move(offset);
      }
    }
  }
}

std::unique_ptr<TDataElement> TDateTimeDataElement::Clone() {
  auto copy = std::make_unique<TDateTimeDataElement>(GetTag(), GetValueRep());
  // The decoded numbers are copied along with their offsets and range type, so the copy needs no
  // parsing.
  copy->values_ = values_;
  copy->offsets_ = offsets_;
  copy->rangeType_ = rangeType_;
  return copy;
}

void TDateTimeDataElement::LoadValue(dicomio::TReader& reader, TTransferSyntax) {
  rangeType_ = kNoRange;
  const std::uint32_t length = header_.Length;
  if (length == 0) return;
  try {
    reader.ReadString(sourceText_, length);
  } catch (const std::exception& e) {
    status_ = kErrorKept;
    // A failed read does not leave this method: what sourceText_ holds is kept as the raw value
    // and the status records the error.
    rawValue_ = sourceText_;
    message_ = std::string(DecodeErrorPrefix(header_.ValueRep)) + e.what();
    return;
  }
  ParseText(sourceText_);
}

void TDateTimeDataElement::SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) {
  // Text that did not decode is written back unchanged. This must be tested before ValueText,
  // which has no values to build from in that case.
  if (values_.empty() && !rawValue_.empty()) {
    WriteHeaderAndBytes(writer, ts, rawValue_, ' ');
    return;
  }
  WriteHeaderAndBytes(writer, ts, ValueText(), ' ');
}

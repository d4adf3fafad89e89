#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Exception.h"
#include "platform/FormatSettings.h"

class TDataElement;
class TRepDataItem;

/// A text that the date and time readers or the formatter cannot take:
/// "Illegal format string", "Invalid date format", "Invalid Time format",
/// "Illegal character in format string".
VR_DECLARE_EXCEPTION(EValueConversionError, Exception);

/// `text` in the user-interface language `language` when the translator
/// has loaded it; otherwise (no translator, no such language, empty code)
/// the text unchanged.
std::string TranslateIfLoaded(const std::string& text, const std::string& language);

/// The one HTML escaping routine: "&" first, then "<", ">", "'" and the
/// double quote become entities, so that any text can stand in element
/// content and in quoted attribute values.
std::string EscapeHtml(std::string_view text);

// Date-times are days since 1899-12-30 with the time of day as the
// fraction. The readers and the formatter follow the session's format
// record, never the process locale; they raise EValueConversionError.

/// A date in the order of the record's short date format (the first D, M
/// and Y in it). Missing parts are today's; two-digit years fall into the
/// 50-year window. Impossible dates raise.
double StrToDateBySettings(std::string_view text, const TFormatSettings& format);
/// Hour, minute, second and millisecond, with an optional AM or PM marker.
double StrToTimeBySettings(std::string_view text, const TFormatSettings& format);
/// A date, a time (the time separator at its second or third character),
/// or a date, a blank and a time.
double StrToDateTimeBySettings(std::string_view text, const TFormatSettings& format);
/// The value formatted by tokens (d, m, y, h, n, s, z, t, c, quoted text,
/// "/" and ":" for the record's separators, AMPM markers); at most 255
/// characters.
std::string FormatDateTimeBySettings(std::string_view formatText, double value,
                                     const TFormatSettings& format);
std::string DateToStrBySettings(double value, const TFormatSettings& format);
std::string TimeToStrBySettings(double value, const TFormatSettings& format);
std::string DateTimeToStrBySettings(double value, const TFormatSettings& format);

/// Range kinds of the range readers: 0 one value, 1 "a-" from a, 2 "-a"
/// until a, 3 "a-b". The separator is "-", or "/" where the date separator
/// is "-".
struct TParsedRange {
  bool Ok = false;
  double Lower = 0.0;
  double Upper = 0.0;
  int Kind = 0;
};

/// A date, date-time or age range; an age ends in D, W, M or Y and is
/// counted in days (W 7, M 30, Y 365). A single value or an open range
/// keeps its value in Lower. Never raises.
TParsedRange ParseDateRangeText(std::string_view text, const TFormatSettings& format);
/// A decimal range with the record's decimal separator; open ends are
/// -2147483647 and 2147483647, and "-a" puts a into Upper.
TParsedRange ParseFloatRangeText(std::string_view text, const TFormatSettings& format);

struct TParsedIntegerRange {
  bool Ok = false;
  std::int32_t Lower = -2147483647;
  std::int32_t Upper = 2147483647;
  int Kind = 0;
};
TParsedIntegerRange ParseIntegerRangeText(std::string_view text, const TFormatSettings& format);

/// Writes a form text into a typed column (integer, decimal, date-time,
/// text). On failure `error` becomes the translated message with the
/// escaped text filled in; it is replaced, not appended to.
void SetFieldFromString(TRepDataItem& item, std::string_view text, std::string& error,
                        const TFormatSettings& format, const std::string& language);

/// Largest byte length of one text value of the VR (text elements only; 0
/// for VRs that take no text).
std::int64_t MaxTextLength(int valueRep);

/// Adds a form text to an element of a query or edit dataset: a text value
/// (refused beyond its VR's length), a date, time or age range, or a
/// number range (two values; open ends -2147483647 and 2147483647). On
/// failure `error` becomes the translated message with the escaped text.
void SetDataElementFromString(TDataElement& element, std::string_view text, std::string& error,
                              const TFormatSettings& format, const std::string& language);
/// Value `index` of an element as HTML-escaped display text: person names
/// by `pattern`, numbers, dates and times by the format record, ages in
/// years, months, weeks or days; empty for anything else.
std::string DataElementToDisplayText(TDataElement* element, const std::string& language,
                                     const TFormatSettings& format, std::string_view pattern, int index);

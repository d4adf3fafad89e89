/*
 * Splits a saved query's rule text into "name=value" entries and evaluates date expressions with
 * muParser. SetRuleText stores the entries unevaluated; GetValue computes the expression anew on
 * each read, so the same entry can give another date on another day. The clock and format settings
 * should therefore be set before values are read.
 */
#include "web/pacs/QueryShortcutRule.h"

#include <muParser.h>

#include <cmath>

#include "platform/Exception.h"
#include "platform/SqlDateTime.h"
#include "web/framework/ValueConversion.h"

namespace {

// Day counts of 0001-01-01 and 9999-12-31: the formatter writes nothing
// sensible outside them.
constexpr double kFirstDay = -693593.0;
// Exclusive bound: 9999-12-31 is day 2958465, so any time during that day still passes.
constexpr double kLastDay = 2958466.0;

std::string FormatExpressionResult(double value, const TFormatSettings& format) {
  if (!std::isfinite(value) || value < kFirstDay || value >= kLastDay)
    throw Exception("Date expression result out of range.");
  double whole = 0.0;
  // The whole part counts days and the fraction is the time of day: 45000 is written as a date,
  // 0.5 as a time, 45000.25 as both.
  const double fraction = std::modf(value, &whole);
  if (fraction == 0.0) return DateToStrBySettings(value, format);
  if (whole == 0.0) return TimeToStrBySettings(value, format);
  return DateTimeToStrBySettings(value, format);
}

}  // namespace

TQueryShortcutRule::TQueryShortcutRule() = default;
TQueryShortcutRule::~TQueryShortcutRule() = default;

bool TQueryShortcutRule::SetRuleText(const std::string& text) {
  std::size_t start = 0;
  // Entries are appended to those already held. An empty part between two commas becomes "=",
  // while a trailing comma adds nothing.
  while (start < text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string part = text.substr(start, comma - start);
    Entries.push_back(part.find('=') == std::string::npos ? part + "=" : part);
    start = comma + 1;
  }
  return true;
}

std::string TQueryShortcutRule::GetName(int index) const {
  if (index < 0 || index >= GetCount()) throw Exception("Index out of range.");
  const std::string& line = Entries[static_cast<std::size_t>(index)];
  return line.substr(0, line.find('='));
}

std::string TQueryShortcutRule::GetValue(int index) const {
  if (index < 0 || index >= GetCount()) throw Exception("Index out of range.");
  const std::string& line = Entries[static_cast<std::size_t>(index)];
  std::string value = line.substr(line.find('=') + 1);

  // Only the first "%" is examined, so "5%-%(DATE)" comes back unchanged.
  const std::size_t percent = value.find('%');
  if (percent == std::string::npos || percent + 1 >= value.size() || value[percent + 1] != '(') return value;
  // The matching ")" of "%(", with nested parentheses.
  std::size_t close = std::string::npos;
  int depth = 0;
  for (std::size_t i = percent + 1; i < value.size(); ++i) {
    if (value[i] == '(') {
      ++depth;
    } else if (value[i] == ')' && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string::npos) return value;

  // For "%(DATE-7)", percent is 0 and close is 8, which leaves the 6 characters "DATE-7".
  std::string expression = value.substr(percent + 2, close - percent - 2);
  if (expression.size() > kMaxExpressionLength) expression.resize(kMaxExpressionLength);

  // The parser keeps the addresses of these variables, so they must outlive it.
  double date = Today();
  double e = 0.0;
  double result = 0.0;
  try {
    mu::Parser parser;
    parser.DefineVar("DATE", &date);
    parser.DefineVar("E", &e);
    parser.SetExpr(expression);
    result = parser.Eval();
  } catch (const mu::Parser::exception_type& error) {
    throw Exception(error.GetMsg());
  }
  return value.substr(0, percent) + FormatExpressionResult(result, FormatSettings) + value.substr(close + 1);
}

double TQueryShortcutRule::Today() const {
  const double now = clock_ ? clock_() : platform::NowLocalDayCount();
  // Dropping the time of day keeps DATE plus or minus whole days free of a fraction, so it is
  // written as a plain date.
  return std::floor(now);
}

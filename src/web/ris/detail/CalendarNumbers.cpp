/*
 * Turns a length held as a fraction of a day into a caption in minutes.
 */
#include "web/ris/detail/CalendarNumbers.h"

#include <cmath>

#include "web/framework/ValueConversion.h"

namespace risdetail {

std::int64_t RoundHalfEven(double value) {
  const double down = std::floor(value);
  const double rest = value - down;
  auto whole = static_cast<std::int64_t>(down);
  if (rest > 0.5) return whole + 1;
  if (rest < 0.5) return whole;
  // Works below zero too: -2.5 floors to -3, whose remainder is -1 and not 0, so the result is -2.
  return whole % 2 == 0 ? whole : whole + 1;
}

std::string MinutesText(double durationDays, const std::string& language) {
  std::string text = TranslateIfLoaded("%d min", language);
  const std::string minutes = std::to_string(RoundHalfEven(durationDays * 24 * 60));
  std::size_t at = text.find("%d");
  // A translation without "%d" is returned unchanged, without the number.
  if (at != std::string::npos) text.replace(at, 2, minutes);
  return text;
}

}  // namespace risdetail

#pragma once

#include <cstdint>
#include <string>

namespace risdetail {

/// The nearest integer, halves to the even neighbour (22.5 gives 22, 67.5
/// gives 68), whatever floating-point rounding mode the process is in.
std::int64_t RoundHalfEven(double value);

/// The translated "%d min" of a length in days: the minutes rounded halves
/// to even.
std::string MinutesText(double durationDays, const std::string& language);

}  // namespace risdetail

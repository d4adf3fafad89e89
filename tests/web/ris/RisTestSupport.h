#pragma once

#include <cstdint>
#include <string>

namespace ristest {

/// The day count of a date, as the calendars take it.
double Day(int year, int month, int day);
/// The day count of a date and a time of day.
double At(int year, int month, int day, int hour, int minute, int second = 0);

/// Compares `text` with the file `name` in the golden folder beside these
/// tests; with VR_UPDATE_GOLDEN set it writes the file first. Review the
/// difference after a deliberate change.
void ExpectGolden(const std::string& name, const std::string& text);

}  // namespace ristest

#pragma once

#include <string>
#include <string_view>

#include "archive/RepDataset.h"
#include "platform/SqlDateTime.h"

namespace archive::detail {

/// The row's item of that column; raises ERepDataException when the table
/// lacks it (a database made without that column).
inline TRepDataItem& Column(const TBaseDataset& row, std::string_view name) {
  TRepDataItem* item = row.FindItem(name);
  if (item == nullptr) {
    throw ERepDataException("Table " + row.TableName() + " has no column " + std::string(name) + ".");
  }
  return *item;
}

/// "t" or "f", as flags are stored.
inline std::string_view FlagText(bool value) { return value ? "t" : "f"; }

/// The time as the database keeps it (1/10000 s), so a row's hash matches
/// the row read back.
inline double StoredTime(double time) {
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  platform::SplitDayCount(time, days, ticks);
  return platform::MakeDayCount(days, ticks);
}

}  // namespace archive::detail

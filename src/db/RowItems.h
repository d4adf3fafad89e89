#pragma once

#include <string>
#include <string_view>

#include "db/RepDataset.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/TransferSyntax.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"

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

/// The column's value as text; empty when the table lacks it or it is unset.
inline std::string RowText(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

/// The value of the row's column at `index` as text (a select's rows have
/// no names to go by); empty past the last column.
inline std::string RowText(const TBaseDataset& row, int index) {
  return index < row.GetCount() ? row.GetItem(index).GetAsString() : std::string();
}

/// Stores the dataset in the row's "dicomdataset" blob, in explicit VR
/// little endian as every stored dataset is.
inline void SetDatasetBlob(const TBaseDataset& row, TDicomDataset& dataset) {
  TMemoryStream blob;
  dataset.SaveToStream(blob, TExplicitVRLittleEndian);
  Column(row, "dicomdataset").SetAsBlob(blob);
}

/// Copies one column between rows of the same table: unset stays unset,
/// a timestamp keeps its exact value, anything else goes through its text.
inline void CopyItem(TBaseDataset& target, const TBaseDataset& source, std::string_view name) {
  TRepDataItem* to = target.FindItem(name);
  const TRepDataItem* from = source.FindItem(name);
  if (to == nullptr || from == nullptr) return;
  if (!from->IsSet()) {
    to->Clear();
  } else if (to->Kind() == ftDateTime && from->Kind() == ftDateTime) {
    to->SetAsDateTime(from->GetAsDateTime());
  } else {
    to->SetAsString(from->GetAsString());
  }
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

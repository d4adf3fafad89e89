/*
 * Answers questions about the storage folders kept in table FILESTORPATH and records a new primary
 * one. The reads and the insert go through the TDBInterface that the caller passes in; no state is
 * kept here between calls. Adding a primary path first works out the next pathid from the stored
 * rows, then fills a fresh row column by column and inserts it. The look-ups by type rely on the
 * zero padding which that numbering step produces.
 */
#include "db/ServerUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "db/DBConnectionQueue.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "platform/Exception.h"
#include "platform/Paths.h"

namespace {

constexpr std::string_view kStoragePathTable = "filestorpath";

// A missing column reads as empty text, so callers can't tell it from an empty value.
std::string ItemText(const TBaseDataset& row, std::string_view column) {
  const TRepDataItem* item = row.FindItem(column);
  return item ? item->GetAsString() : std::string();
}

// A pathid as a number: optional sign and decimal digits within 32 bits,
// nothing else (no blanks, no hexadecimal).
std::int64_t PathIDValue(const std::string& text) {
  size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  // Ten digits at most keep the sum below well inside 64 bits, so the 32-bit limits can be tested
  // afterwards: "2147483648" passes here and is refused by the range check. A lone sign fails
  // because no digit follows, and leading zeros count, so eleven digits are refused whatever their
  // value.
  bool valid = at < text.size() && text.size() - at <= 10;
  std::int64_t value = 0;
  for (size_t i = at; valid && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      valid = false;
    } else {
      value = value * 10 + (text[i] - '0');
    }
  }
  if (valid && text[0] == '-') value = -value;
  if (!valid || value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min()) {
    throw EConvertError("'" + text + "' is not a valid integer value");
  }
  return value;
}

}  // namespace

std::string GetStoragePathByType(TDBInterface& db, const std::string& storageType) {
  // A text order: the zero padding makes it the numeric one up to 9999.
  std::unique_ptr<TBaseDataList> rows =
      db.SelectWhere(kStoragePathTable, {"storagetype"}, {storageType}, kMaxStoragePathRows, "pathid desc");
  if (!rows || rows->GetCount() == 0) return {};
  return ItemText(rows->GetItem(0), "path");
}

std::string GetPrimaryStoragePath(TDBInterface& db) { return GetStoragePathByType(db, "prim"); }

std::string GetSecondaryStoragePath(TDBInterface& db) { return GetStoragePathByType(db, "second"); }

// A "second" row whose path is empty counts as no secondary path.
bool HasSecondaryStoragePath(TDBInterface& db) { return !GetSecondaryStoragePath(db).empty(); }

std::string GetNextStoragePathID(TDBInterface& db) {
  // Starting at 0 gives "0001" when no row comes back, and negative pathids have no influence.
  std::int64_t largest = 0;
  if (std::unique_ptr<TBaseDataList> rows =
          db.OpenSQL("select * from filestorpath", {}, kMaxStoragePathRows)) {
    for (int i = 0; i < rows->GetCount(); ++i) {
      largest = std::max(largest, PathIDValue(ItemText(rows->GetItem(i), "pathid")));
    }
  }
  char text[32];
  // Pads to four digits but never cuts: 12 gives "0013", 9999 gives "10000".
  std::snprintf(text, sizeof text, "%.4lld", static_cast<long long>(largest + 1));
  return text;
}

void AddPrimaryStoragePath(TDBInterface& db, const std::string& path) {
  const std::string pathId = GetNextStoragePathID(db);
  std::unique_ptr<TRepDataset> row = db.NewDataset(kStoragePathTable);
  if (!row) throw ELocalDBException("The database has no table FILESTORPATH.");
  const std::pair<const char*, std::string> values[] = {
      {"pathid", pathId}, {"path", path}, {"storagetype", "prim"}, {"name", "Default"}};
  for (const auto& [column, value] : values) {
    TRepDataItem* item = row->FindItem(column);
    if (!item) throw ELocalDBException(std::string("The table FILESTORPATH has no column ") + column + ".");
    item->SetAsString(value);
  }
  if (db.InsertDataset(kStoragePathTable, *row)) return;
  // False also when the row was stored but not handed on to the peers; the
  // front has logged that, and the row serves this server all the same.
  if (!db.GetDatasetByID(kStoragePathTable, row->GetItem(0).GetAsString())) {
    throw ELocalDBException("Unable to record the storage path " + path + ".");
  }
}

// The path must be spelt as it was stored: "/data/" does not find a row holding "/data".
std::string GetStoragePathID(TDBInterface& db, const std::string& path) {
  std::unique_ptr<TRepDataset> row = db.SelectFirstByField(kStoragePathTable, "path", path);
  return row ? ItemText(*row, "pathid") : std::string();
}

void LoadStoragePathList(TDBInterface& db, std::vector<std::string>& list) {
  std::unique_ptr<TBaseDataList> rows =
      db.OpenSQL("select pathid, path from filestorpath", {}, kMaxStoragePathRows);
  if (!rows) return;
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    // Items 0 and 1 follow the column order of the select above. A row "0001" with path "/data"
    // becomes "0001=/data/"; entries already in the list stay.
    list.push_back(row.GetItem(0).GetAsString() + "=" +
                   platform::IncludeTrailingDelimiter(row.GetItem(1).GetAsString()));
  }
}

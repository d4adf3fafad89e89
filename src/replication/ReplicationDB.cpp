#include "replication/ReplicationDB.h"

#include <cctype>
#include <thread>

#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"

namespace {

constexpr std::string_view kLogTag = "[ReplicationDB] ";

using platform::UpperAscii;

}  // namespace

TReplicationDB::TReplicationDB(std::unique_ptr<TCustomLocalDatabase> database)
    : localDatabase_(std::move(database)),
      sleep_([](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }) {
  // The database's own lines (schema creation and upgrade, failed queries)
  // go to the same log; they carry their own tag.
  localDatabase_->SetOnLog([this](int level, const std::string& text) {
    if (log_ != nullptr) log_->Log(static_cast<TEventType>(level), text);
  });
}

TReplicationDB::~TReplicationDB() {
  try {
    SetActive(false);
  } catch (...) {
    // Closing the database while the front goes away: nothing left to tell.
  }
}

void TReplicationDB::SetSleep(std::function<void(std::chrono::milliseconds)> sleep) {
  sleep_ = std::move(sleep);
}

void TReplicationDB::SetSecureCommitCount(std::int32_t count) {
  if (count < 1) return;
  secureCommitCount_ = count;
}

void TReplicationDB::Log(int eventType, const std::string& text) const {
  if (log_ != nullptr) log_->Log(static_cast<TEventType>(eventType), std::string(kLogTag) + text);
}

void TReplicationDB::SetActive(bool active) {
  if (active == active_) return;
  if (active) {
    localDatabase_->SetHostName(host_);
    localDatabase_->SetDatabaseName(database_);
    localDatabase_->SetUserName(user_);
    localDatabase_->SetPassword(password_);
    // With other servers to replicate with, the database keeps hash trees.
    localDatabase_->SetReplicationEnabled(secureCommitCount_ > 1);
    localDatabase_->SetActive(true);
    lastMaintenance_ = platform::NowLocalDayCount();
    // With no active peer the remote databases verify trivially.
    active_ = true;
  } else {
    localDatabase_->SetActive(false);
    active_ = false;
  }
}

bool TReplicationDB::PushToPeers() const { return RequiredAcks() == 0; }

double TReplicationDB::MeanTimeDiff() const { return 0.0; }

bool TReplicationDB::Push(std::string_view failureText) {
  if (failureCount_.load() > kMaxFailureCount) {
    Log(etInfo, "Skipping replication, Max failture count reached.");
    return true;
  }
  if (PushToPeers()) {
    std::int32_t count = failureCount_.load();
    while (count > 0 && !failureCount_.compare_exchange_weak(count, count - 1)) {
    }
    return true;
  }
  const std::int32_t count = failureCount_.fetch_add(1) + 1;
  Log(etWarning, std::string(failureText) + std::to_string(count));
  return false;
}

bool TReplicationDB::WriteLocally(TWriteKind kind, std::string_view table, TBaseDataset& row) {
  const bool insert = kind == TWriteKind::Insert;
  const std::string what = insert ? "insert" : "update";
  std::string errorText;
  for (int attempt = 0; attempt < kLocalTries; ++attempt) {
    const bool stored = insert ? localDatabase_->InsertDataset(table, row, errorText)
                               : localDatabase_->UpdateDataset(table, row, errorText);
    if (stored) return true;
    Log(etInfo, "Local " + what + " of dataset failed (" + std::to_string(attempt) +
                    "). Error message: " + errorText + ". Table: " + std::string(table) + ".");
    sleep_(std::chrono::milliseconds(100 * attempt));
  }
  Log(etError, "Local " + what + " of dataset failed. Error message: " + errorText +
                   ". Table: " + std::string(table) + ". Dataset: " + row.GetAsText());
  return false;
}

bool TReplicationDB::InsertDataset(std::string_view tableName, TBaseDataset& row) {
  const std::string table = UpperAscii(tableName);
  if (row.GetCount() < 3) {
    Log(etError,
        "Local insert of dataset failed. Error message: The row has no ID, HASH and LASTUPDATE. Table: " +
            table + ".");
    return false;
  }
  TRepDataItem& id = row.GetItem(0);
  if (id.GetAsString().size() != 40) id.SetAsString(localDatabase_->NewHash());
  row.GetItem(2).SetAsDateTime(RowTimestampNow() + MeanTimeDiff());
  row.CalcHash();
  if (!WriteLocally(TWriteKind::Insert, table, row)) return false;
  return Push("Replication failed to insert dataset. Failture Count: ");
}

bool TReplicationDB::UpdateDataset(std::string_view tableName, TBaseDataset& row) {
  const std::string table = UpperAscii(tableName);
  if (row.GetCount() < 3) {
    Log(etError,
        "Local update of dataset failed. Error message: The row has no ID, HASH and LASTUPDATE. Table: " +
            table + ".");
    return false;
  }
  row.GetItem(2).SetAsDateTime(RowTimestampNow() + MeanTimeDiff());
  row.CalcHash();
  if (!WriteLocally(TWriteKind::Update, table, row)) return false;
  return Push("Replication failed to update dataset. Failture Count: ");
}

bool TReplicationDB::WriteUnit(std::vector<TUnitWrite>& writes) {
  const double now = RowTimestampNow() + MeanTimeDiff();
  for (TUnitWrite& write : writes) {
    write.Table = UpperAscii(write.Table);
    // A delete carries no row: its tombstone is stamped where it is written.
    if (write.Kind == TUnitWrite::TKind::Delete) continue;
    if (write.Row == nullptr || write.Row->GetCount() < 3) {
      Log(etError,
          "Local write of a unit failed. Error message: A row has no ID, HASH and LASTUPDATE. Table: " +
              write.Table + ".");
      return false;
    }
    TBaseDataset& row = *write.Row;
    TRepDataItem& id = row.GetItem(0);
    if (write.Kind == TUnitWrite::TKind::Insert && id.GetAsString().size() != 40) {
      id.SetAsString(localDatabase_->NewHash());
    }
    row.GetItem(2).SetAsDateTime(now);
    row.CalcHash();
  }
  std::string errorText;
  bool stored = false;
  for (int attempt = 0; attempt < kLocalTries && !stored; ++attempt) {
    stored = localDatabase_->WriteUnit(writes, errorText);
    if (stored) break;
    Log(etInfo, "Local write of a unit of " + std::to_string(writes.size()) + " rows failed (" +
                    std::to_string(attempt) + "). Error message: " + errorText + ".");
    sleep_(std::chrono::milliseconds(100 * attempt));
  }
  if (!stored) {
    std::string tables;
    for (const TUnitWrite& write : writes) tables += (tables.empty() ? "" : ", ") + write.Table;
    Log(etError, "Local write of a unit failed. Error message: " + errorText + ". Tables: " + tables + ".");
    return false;
  }
  return Push("Replication failed to write a unit. Failture Count: ");
}

bool TReplicationDB::DeleteDataset(std::string_view tableName, const std::string& id) {
  const std::string table = UpperAscii(tableName);
  std::string errorText;
  if (!localDatabase_->DeleteDataset(table, id, errorText, false)) {
    Log(etError,
        "Local delete of dataset failed. Error message: " + errorText + ". Table: " + table + ". ID: " + id);
    return false;
  }
  return Push("Replication failed to delete dataset. Failture Count: ");
}

std::unique_ptr<TRepDataset> TReplicationDB::NewDataset(std::string_view table) {
  if (!active_) return nullptr;
  return localDatabase_->NewDataset(UpperAscii(table));
}

#include "support/db/DBInterfaceFixture.h"

#include "platform/IDGenerator.h"
#include "replication/ReplicationDB.h"

namespace dbitest {

void TMemoryLog::Log(TEventType type, std::string_view message) {
  std::scoped_lock lock(lock_);
  lines_.emplace_back(type, std::string(message));
}

std::vector<std::pair<TEventType, std::string>> TMemoryLog::Lines() const {
  std::scoped_lock lock(lock_);
  return lines_;
}

std::vector<std::string> TMemoryLog::Matching(std::string_view text) const {
  std::vector<std::string> found;
  for (const auto& [type, line] : Lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

void TMemoryLog::Clear() {
  std::scoped_lock lock(lock_);
  lines_.clear();
}

void TRecordingNotifier::DataChanged(TDataChangeKind kind, const TRepDataset& row) {
  TNotice notice{kind, row.TableName(), row.GetItem(0).GetAsString()};
  {
    std::scoped_lock lock(lock_);
    notices_.push_back(notice);
  }
  if (OnNotice) OnNotice(notice);
}

void TRecordingNotifier::DataDeleted(std::string_view table, const std::string& id) {
  TNotice notice{dckDelete, std::string(table), id};
  {
    std::scoped_lock lock(lock_);
    notices_.push_back(notice);
  }
  if (OnNotice) OnNotice(notice);
}

std::vector<TNotice> TRecordingNotifier::Notices() const {
  std::scoped_lock lock(lock_);
  return notices_;
}

TTestDatabase::TTestDatabase(std::int32_t secureCommitCount) {
  // Salts come from the process-wide generator, as in the server.
  CreateGlobalIDGenerator();
  db_ = std::make_unique<TDBInterface>([](std::unique_ptr<TCustomLocalDatabase> local) {
    auto front = std::make_unique<TReplicationDB>(std::move(local));
    front->SetSleep([](std::chrono::milliseconds) {});
    return front;
  });
  db_->SetDatabaseName(file_.Path());
  db_->SetUserName("SYSDBA");
  db_->SetSecureCommitCount(secureCommitCount);
  db_->SetLog(&log_);
  db_->SetConnected(true);
  db_->SetUserNotifier(&notifier_);
}

TTestDatabase::~TTestDatabase() {
  db_->SetUserNotifier(nullptr);
  db_->SetConnected(false);
}

std::vector<std::vector<std::string>> TTestDatabase::Query(const std::string& sql) const {
  return schematest::Query(file_.Path(), sql);
}

std::string TTestDatabase::QueryValue(const std::string& sql) const {
  return schematest::QueryValue(file_.Path(), sql);
}

}  // namespace dbitest

#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/db/SchemaFixture.h"
#include "db/DBInterface.h"
#include "db/UserNotifier.h"
#include "host/Log.h"

namespace dbitest {

/// Keeps every line instead of writing it anywhere.
class TMemoryLog : public TBufferedEventLog {
 public:
  void Log(TEventType type, std::string_view message) override;
  std::vector<std::pair<TEventType, std::string>> Lines() const;
  /// Lines containing `text`.
  std::vector<std::string> Matching(std::string_view text) const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<TEventType, std::string>> lines_;
};

/// What a notifier was told, in order; a callback may look at the database
/// while it is told.
struct TNotice {
  TDataChangeKind Kind;
  std::string Table;
  std::string ID;
};

class TRecordingNotifier : public TUserNotifier {
 public:
  void DataChanged(TDataChangeKind kind, const TRepDataset& row) override;
  void DataDeleted(std::string_view table, const std::string& id) override;
  std::vector<TNotice> Notices() const;
  /// Called inside each notice (after it is recorded).
  std::function<void(const TNotice&)> OnNotice;

 private:
  mutable std::mutex lock_;
  std::vector<TNotice> notices_;
};

/// A connected access object over a fresh database file, with the real
/// replication front (no pauses between its tries), a memory log and a
/// recording notifier. `secureCommitCount` above 1 makes every push to the
/// (absent) peers fail.
class TTestDatabase {
 public:
  explicit TTestDatabase(std::int32_t secureCommitCount = 1);
  ~TTestDatabase();

  TDBInterface& DB() { return *db_; }
  TMemoryLog& Log() { return log_; }
  TRecordingNotifier& Notifier() { return notifier_; }
  const std::string& Path() const { return file_.Path(); }

  /// Rows of a select on a connection of its own, every column as text,
  /// NULL as "<null>".
  std::vector<std::vector<std::string>> Query(const std::string& sql) const;
  std::string QueryValue(const std::string& sql) const;

 private:
  schematest::TDatabaseFile file_;
  TMemoryLog log_;
  TRecordingNotifier notifier_;
  std::unique_ptr<TDBInterface> db_;
};

}  // namespace dbitest

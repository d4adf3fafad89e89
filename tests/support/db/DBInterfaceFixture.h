#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/DBInterface.h"
#include "db/DataChangeReceiver.h"
#include "host/Log.h"
#include "support/TempDir.h"
#include "support/db/SchemaFixture.h"

class TReplicationDB;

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

class TRecordingNotifier : public TDataChangeReceiver {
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

/// Path of a database file that holds the current schema and its seed rows
/// and nothing else, made once per test process. Copy it; never open it.
/// Every test database with the server's schema is such a copy.
const std::string& SchemaTemplate();

/// A database object connected to the embedded database file `path`, with
/// the real replication front; `log` may be nullptr.
std::unique_ptr<TDBInterface> OpenDatabase(const std::string& path, TBufferedEventLog* log);

/// Replication settings of a test database's front.
struct TReplicaSettings {
  std::int32_t SecureCommitCount = 1;
  /// Listener address; empty: 127.0.0.1.
  std::string Bind;
  /// Listener port; empty: a free one (with SecureCommitCount above 1), so
  /// that test databases never clash with each other or with 6598.
  std::string Port;
  /// "host:port;..." as in the settings.
  std::string Peers;
  bool UseSSL = false;
  std::string CertificateFile;
  std::string PrivateKeyFile;
  std::string CAFile;
  /// In days.
  double MaintenanceInterval = 1.0 / 1440.0;
  /// Called on every new front before it is switched on (clocks, hooks).
  std::function<void(TReplicationDB&)> Configure;
};

/// A connected access object over a copy of the schema template in a
/// private folder, with the real replication front (no pauses between its
/// tries), a memory log and a recording notifier. `secureCommitCount` above
/// 1 makes every push to the (absent) peers fail.
class TTestDatabase {
 public:
  explicit TTestDatabase(std::int32_t secureCommitCount = 1);
  explicit TTestDatabase(TReplicaSettings settings);
  ~TTestDatabase();

  /// Stopping switches the front off and destroys it; starting makes a new
  /// front over the same file and connects it.
  void Stop();
  void Start();
  bool Running() const { return db_ != nullptr; }
  /// The running front.
  TReplicationDB& Front() { return *front_; }
  TReplicaSettings& Settings() { return settings_; }

  TDBInterface& DB() { return *db_; }
  /// The local database under the replication front, for the layers that
  /// work below the access object (the replication engine).
  TCustomLocalDatabase& LocalDatabase() { return *local_; }
  TMemoryLog& Log() { return log_; }
  TRecordingNotifier& Notifier() { return notifier_; }
  const std::string& Path() const { return path_; }

  /// Rows of a select on a connection of its own, every column as text,
  /// NULL as "<null>".
  std::vector<std::vector<std::string>> Query(const std::string& sql) const;
  std::string QueryValue(const std::string& sql) const;

 private:
  testsupport::TTempDir dir_;
  std::string path_;
  TMemoryLog log_;
  TRecordingNotifier notifier_;
  TReplicaSettings settings_;
  TCustomLocalDatabase* local_ = nullptr;
  TReplicationDB* front_ = nullptr;
  std::unique_ptr<TDBInterface> db_;
};

/// Inserts a FILESTORPATH row through `db`; an empty type or name stays
/// NULL.
void AddStoragePathRow(TDBInterface& db, const std::string& pathId, const std::string& path,
                       const std::string& type = "prim", const std::string& name = "");
/// Every FILESTORPATH row as "pathid|path|storagetype|name", by pathid.
std::vector<std::string> StoragePathRows(TDBInterface& db);

}  // namespace dbitest

/*
 * Gives database tests a private copy of a ready-made schema file and a connected access object
 * over it. The template is found or built once, copied into a temporary folder, and opened with a
 * log and a notifier that keep what they are told in memory. Settings go to the access object
 * before it is connected. The file, settings, log and notifier outlive a Stop and Start; the
 * access object and its replication front are made anew.
 */
#include "support/db/DBInterfaceFixture.h"

#include <filesystem>
#include <stdexcept>

#include "platform/IDGenerator.h"
#include "platform/SqlConnection.h"
#include "replication/ReplicationDB.h"
#include "support/Background.h"
#include "support/FirebirdDatabase.h"
#include "support/schema/SchemaDatabase.h"

namespace dbitest {

void TMemoryLog::Log(TEventType type, std::string_view message) {
  std::scoped_lock lock(lock_);
  lines_.emplace_back(type, std::string(message));
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<std::pair<TEventType, std::string>> TMemoryLog::Lines() const {
  std::scoped_lock lock(lock_);
  return lines_;
}

std::vector<std::string> TMemoryLog::Matching(std::string_view text) const {
  std::vector<std::string> found;
  // Lines() takes the lock, so this method must not hold it: std::mutex cannot be locked twice by
  // one thread.
  for (const auto& [type, line] : Lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

void TMemoryLog::Clear() {
  std::scoped_lock lock(lock_);
  lines_.clear();
}

// The first column of the row is recorded as its ID. The lock is released before OnNotice runs, so
// the callback may call Notices() without a deadlock.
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

const std::string& SchemaTemplate() {
  // The build makes the template once (tests/support/CMakeLists.txt): building
  // the schema takes seconds under load, copying the file next to nothing.
  // A binary run outside the build tree makes its own once per process.
  static const std::string path = [] {
    if (std::filesystem::exists(VR_SCHEMA_TEMPLATE)) return std::string(VR_SCHEMA_TEMPLATE);
    // Static, so the folder outlives this lambda and the returned path stays valid until the
    // process ends.
    static testsupport::TTempDir dir;
    // Seed salts come from the process-wide generator, as in the server.
    CreateGlobalIDGenerator();
    std::string file = dir.Path() + "template.vav";
    CreateSchemaDatabase(file);
    return file;
  }();
  return path;
}

std::unique_ptr<TDBInterface> OpenDatabase(const std::string& path, TBufferedEventLog* log) {
  auto db = std::make_unique<TDBInterface>([](std::unique_ptr<TCustomLocalDatabase> local) {
    return std::make_unique<TReplicationDB>(std::move(local));
  });
  db->SetDatabaseName(path);
  db->SetUserName("SYSDBA");
  db->SetLog(log);
  // Connecting comes last, after the name, user and log have been set.
  db->SetConnected(true);
  return db;
}

namespace {
TReplicaSettings WithCommitCount(std::int32_t count) {
  TReplicaSettings settings;
  settings.SecureCommitCount = count;
  return settings;
}
}  // namespace

TTestDatabase::TTestDatabase(std::int32_t secureCommitCount)
    : TTestDatabase(WithCommitCount(secureCommitCount)) {}

// path_ is built from dir_, which works because dir_ is declared first: members are initialised in
// the order of their declaration.
TTestDatabase::TTestDatabase(TReplicaSettings settings)
    : path_(dir_.Path() + "server.fdb"), settings_(std::move(settings)) {
  // Salts come from the process-wide generator, as in the server.
  CreateGlobalIDGenerator();
  // The copy must exist before Start() connects to it, and the write mode is changed while this
  // object has no connection open.
  std::filesystem::copy_file(SchemaTemplate(), path_);
  // The server's own databases force their writes; a test's need not wait
  // for the disk at every commit.
  testsupport::SetForcedWrites(path_, false);
  if (settings_.Bind.empty()) settings_.Bind = "127.0.0.1";
  // The free port is kept in settings_, so a Stop and Start listens on the same one again. With a
  // commit count of 1 an empty port stays empty, and Start() then leaves the port unset.
  if (settings_.Port.empty() && settings_.SecureCommitCount > 1)
    settings_.Port = std::to_string(testsupport::FreePort());
  Start();
}

void TTestDatabase::Start() {
  if (db_) return;
  db_ = std::make_unique<TDBInterface>([this](std::unique_ptr<TCustomLocalDatabase> local) {
    // local_ and front_ only borrow: ownership moves from the local database to the front and on
    // to the access object. The raw pointers are taken before each move, and Stop() clears them.
    local_ = local.get();
    auto front = std::make_unique<TReplicationDB>(std::move(local));
    front->SetSleep([](std::chrono::milliseconds) {});
    front_ = front.get();
    if (settings_.Configure) settings_.Configure(*front);
    return front;
  });
  db_->SetDatabaseName(path_);
  db_->SetUserName("SYSDBA");
  db_->SetSecureCommitCount(settings_.SecureCommitCount);
  db_->SetReplicationBind(settings_.Bind);
  if (!settings_.Port.empty()) db_->SetReplicationPort(settings_.Port);
  db_->SetReplicationPeers(settings_.Peers);
  db_->SetReplicationSSL(settings_.UseSSL);
  db_->SetReplicationCertificateFile(settings_.CertificateFile);
  db_->SetReplicationPrivateKeyFile(settings_.PrivateKeyFile);
  db_->SetReplicationCAFile(settings_.CAFile);
  db_->SetMaintenanceInterval(settings_.MaintenanceInterval);
  db_->SetLog(&log_);
  try {
    db_->SetConnected(true);
  } catch (...) {
    // Dropping the object makes Running() answer false and lets a later Start() try again instead
    // of returning early.
    db_.reset();
    throw;
  }
  // Attached only once connected; Stop() detaches it before it disconnects, so the notifier is
  // told of changes made while the database is in use.
  db_->SetUserNotifier(&notifier_);
}

void TTestDatabase::Stop() {
  if (!db_) return;
  db_->SetUserNotifier(nullptr);
  db_->SetConnected(false);
  db_.reset();
  local_ = nullptr;
  front_ = nullptr;
}

// Disconnects while the log and notifier still exist. dir_ is the first member and so destroyed
// last, which removes the folder after the database has been let go.
TTestDatabase::~TTestDatabase() { Stop(); }

std::vector<std::vector<std::string>> TTestDatabase::Query(const std::string& sql) const {
  return schematest::Query(path_, sql);
}

std::string TTestDatabase::QueryValue(const std::string& sql) const {
  return schematest::QueryValue(path_, sql);
}

void AddStoragePathRow(TDBInterface& db, const std::string& pathId, const std::string& path,
                       const std::string& type, const std::string& name) {
  // Failures throw, so a test cannot go on with a row that is not there.
  std::unique_ptr<TRepDataset> row = db.NewDataset("filestorpath");
  if (!row) throw std::runtime_error("no FILESTORPATH table");
  row->FindItem("pathid")->SetAsString(pathId);
  row->FindItem("path")->SetAsString(path);
  if (!type.empty()) row->FindItem("storagetype")->SetAsString(type);
  if (!name.empty()) row->FindItem("name")->SetAsString(name);
  if (!db.InsertDataset("filestorpath", *row)) throw std::runtime_error("FILESTORPATH row not inserted");
}

std::vector<std::string> StoragePathRows(TDBInterface& db) {
  std::vector<std::string> out;
  std::unique_ptr<TBaseDataList> rows =
      db.OpenSQL("select pathid, path, storagetype, name from filestorpath order by pathid", {}, 100);
  // A failed query and an empty table both give an empty list.
  if (!rows) return out;
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    // A row added with id "1", path "/data/" and the default type and name reads
    // "1|/data/|prim|<null>". The column numbers follow the order of the select above.
    std::string line;
    for (int c = 0; c < 4; ++c) {
      if (c > 0) line += "|";
      line += row.GetItem(c).IsSet() ? row.GetItem(c).GetAsString() : "<null>";
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace dbitest

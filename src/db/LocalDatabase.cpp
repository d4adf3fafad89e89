#include "db/LocalDatabase.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "db/HashTree.h"
#include "db/detail/DeferredCounts.h"
#include "db/detail/PairLease.h"
#include "db/detail/Schema.h"
#include "db/detail/SeedRows.h"
#include "db/detail/SqlScript.h"
#include "db/detail/TableStatements.h"
#include "host/Log.h"
#include "host/Translator.h"
#include "platform/Digest.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "platform/Text.h"

using archive::detail::TPairLease;

namespace {

constexpr const char* kDeleteTable = "SYS_REP_DELETE";

const std::string kDeferCountsStatement = std::string("SELECT RDB$SET_CONTEXT('USER_TRANSACTION', '") +
                                          archive::detail::kDeferredCountsVariable +
                                          "', '1') FROM RDB$DATABASE";

using platform::LowerAscii;

// Splits a list into runs of at most `size` entries.
std::vector<std::vector<std::string>> Chunks(const std::vector<std::string>& list, size_t size) {
  std::vector<std::vector<std::string>> chunks;
  for (size_t i = 0; i < list.size(); i += size) {
    chunks.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i),
                        list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), i + size)));
  }
  return chunks;
}

// Runs one read on a pair of its own: commits and marks the pair done, or
// rolls back and lets the error reach the caller.
template <class F>
void RunRead(TDBConnectionQueue& pool, F&& read) {
  TPairLease lease(pool);
  try {
    const TReadTransaction reading(lease.Transaction());
    read(lease.Query());
    lease.Query().Close();
    lease.Transaction().Commit();
    lease.Done();
  } catch (...) {
    lease.Query().Close();
    lease.Transaction().RollbackQuietly();
    throw;
  }
}

// Runs the open query, a change of one row that returns the row's stored
// HASH and ID, and takes the hash the change replaces; false when no row
// matched. The change locks the row as it goes, so two concurrent changes
// of one row cannot both take the same old hash out of the hash tree, and
// the row is changed once: a row locked first and then changed by the same
// transaction is rewritten in place, under readers that may be following
// its versions.
bool ChangeTakingOldHash(TSqlQuery& query, std::string& oldHash) {
  query.Open();
  const bool changed = !query.Eof() && !query.Field(1).IsNull();
  if (changed) oldHash = query.Field(0).AsString();
  query.Close();
  return changed;
}

// The number in the first column of a select's first row, read in a
// transaction of its own; -1 without a row.
std::int64_t ReadNumber(TDBConnectionPair& pair, std::string_view sql) {
  TSqlQuery& query = pair.Query();
  TSqlTransaction& transaction = pair.Transaction();
  query.SetSQL(sql);
  transaction.Start();
  query.Open();
  const std::int64_t number = query.Eof() ? -1 : query.Field(0).AsInt64();
  query.Close();
  transaction.Commit();
  return number;
}

thread_local int committedVersionDepth = 0;

}  // namespace

TCommittedVersionReads::TCommittedVersionReads() { ++committedVersionDepth; }

TCommittedVersionReads::~TCommittedVersionReads() { --committedVersionDepth; }

bool TCommittedVersionReads::Active() { return committedVersionDepth > 0; }

TReadTransaction::TReadTransaction(TSqlTransaction& transaction)
    : transaction_(transaction), params_(transaction.Params()) {
  std::vector<std::string> readOnly;
  for (const std::string& word : params_) {
    const bool latest = LowerAscii(word) == "isc_tpb_no_rec_version";
    readOnly.push_back(latest && TCommittedVersionReads::Active() ? "isc_tpb_rec_version" : word);
  }
  readOnly.emplace_back("isc_tpb_read");
  transaction_.SetParams(readOnly);
  try {
    transaction_.Start();
  } catch (...) {
    transaction_.SetParams(params_);
    throw;
  }
}

TReadTransaction::~TReadTransaction() {
  try {
    transaction_.SetParams(params_);
  } catch (...) {
    // The parameters came from the pair itself and were accepted before.
  }
}

double RowTimestampNow() {
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  platform::SplitDayCount(platform::NowUtcDayCount(), days, ticks);
  return platform::MakeDayCount(days, ticks);
}

TCustomLocalDatabase::TCustomLocalDatabase(TDayClock clock) : pool_(clock), holdPool_(std::move(clock)) {}

TCustomLocalDatabase::~TCustomLocalDatabase() = default;

void TCustomLocalDatabase::SetHostName(const std::string& value) {
  pool_.SetHostName(value);
  holdPool_.SetHostName(value);
}
void TCustomLocalDatabase::SetDatabaseName(const std::string& value) {
  pool_.SetDatabaseName(value);
  holdPool_.SetDatabaseName(value);
}
void TCustomLocalDatabase::SetUserName(const std::string& value) {
  pool_.SetUserName(value);
  holdPool_.SetUserName(value);
}
void TCustomLocalDatabase::SetPassword(const std::string& value) {
  pool_.SetPassword(value);
  holdPool_.SetPassword(value);
}
void TCustomLocalDatabase::SetReplicationEnabled(bool enabled) { replicationEnabled_ = enabled; }

bool TCustomLocalDatabase::Active() const {
  std::shared_lock lock(activeLock_);
  return active_;
}

int TCustomLocalDatabase::BusyCount() const { return pool_.BusyCount(); }

void TCustomLocalDatabase::Log(int level, const std::string& message) const {
  if (onLog_) onLog_(level, message);
}

std::string TCustomLocalDatabase::NewHash() {
  const std::string seed = idGenerator_.NewID();
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto tenths = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::deci>>(sinceEpoch);
  return TimeOrderedRowId(static_cast<std::uint64_t>(tenths.count()),
                          StrToHexStr(TDigest::Of(TDigestKind::Sha1, seed).View()));
}

// ------------------------------------------------------------- activation

void TCustomLocalDatabase::SetActive(bool active) {
  std::unique_lock lock(activeLock_);
  if (active_ == active) return;
  pool_.SetCount(kConnectionCount);
  holdPool_.SetCount(kConnectionCount);
  if (active) {
    Activate();
  } else {
    Deactivate();
  }
}

void TCustomLocalDatabase::Activate() {
  pool_.SetActive(true);
  try {
    {
      TPairLease lease(pool_);
      TDBConnectionPair& pair = *lease;

      TSqlTransaction& transaction = pair.Transaction();
      transaction.Start();
      const bool empty = pair.Connection().GetTableNames(transaction).empty();
      transaction.Commit();
      if (empty) {
        CreateSchema(pair);
      } else if (SeedRowsMissing(pair)) {
        // The tables were committed but the process ended before the seed
        // rows were: finish the creation instead of taking the complete
        // schema for a version-0 database to upgrade.
        Log(etWarning,
            "[LocalDatabase] Creation of the database schema was interrupted. Writing its seed rows.");
        WriteSeedRows(pair);
      }

      // The connection test: a database that is not ours (or not readable)
      // stops the activation here with the database's own error.
      TSqlQuery& query = pair.Query();
      query.SetSQL("Select * from USERS ");
      transaction.Start();
      query.Open();
      if (!query.Eof()) (void)query.Field(0).AsString();
      query.Close();
      transaction.Commit();

      const int version = ReadVersion(pair);
      if (version < archive::detail::kSchemaVersion) {
        Log(etInfo,
            "[LocalDatabase] Found DB Version " + std::to_string(version) + " is too old. Update needed.");
        try {
          TDatabaseUpdater updater(pair, version);
          updater.SetOnLog(onLog_);
          updater.Update();
        } catch (const std::exception&) {
          // An error outside the statement runners ends the upgrade; the
          // structure read below shows what the database now holds.
          transaction.RollbackQuietly();
        }
      }

      deferCounts_ = TriggersLeaveCountsToWriter(pair);
      KeepHoldPage(pair);
      holdsInDatabase_ = holdReach_ == THoldReach::Database || !EngineHoldsFileAlone(pair);
      structure_.Clear();
      structure_.LoadFromDatabase(pair.Connection());
      lease.Done();
    }
    BuildTemplates();
    hashTrees_.clear();
    if (replicationEnabled_) LoadOrBuildHashTrees();
  } catch (...) {
    structure_.Clear();
    templates_.clear();
    statements_.clear();
    hashTrees_.clear();
    pool_.SetActive(false);
    throw;
  }
  active_ = true;
}

TKeyHolds::THold TCustomLocalDatabase::HoldKeys(std::vector<std::string> keys,
                                                const std::function<void(bool)>& waiting,
                                                const std::function<bool()>& giveUp) {
  TKeyHolds::THold hold = keyHolds_.Hold(std::move(keys), waiting, giveUp);
  if (hold.Empty()) return hold;
  TDBConnectionPair* pair = nullptr;
  {
    std::shared_lock active(activeLock_);
    if (!active_) throw ELocalDBException("The database is not active.");
    // No other process can reach the database: the hold among this
    // process's threads is the whole hold, without a transaction, its
    // statements and its rollback for every new patient, study and series.
    if (!holdsInDatabase_.load()) return hold;
    // Opened on the first hold, not at activation: most objects need no
    // hold.
    {
      std::scoped_lock opening(holdPoolLock_);
      if (!holdPool_.Active()) holdPool_.SetActive(true);
    }
    pair = holdPool_.GetConnection();
  }
  const auto giveBack = [this](TDBConnectionPair* held, bool reusable) {
    try {
      if (reusable) held->SetState(1);
      holdPool_.ReturnConnection(held);
    } catch (...) {
      // The pool closes a pair it cannot take back; nothing is held then.
    }
  };
  TSqlTransaction& transaction = pair->Transaction();
  try {
    TSqlQuery& query = pair->Query();
    query.SetSQL(
        "update or insert into SYS_LOCAL_STORAGE (NAME, DATAVALID) values (:0, 'f') matching (NAME)");
    transaction.Start();
    // In key order, as every hold takes them: holds of several processes
    // never wait for each other in a circle.
    for (const std::string& key : hold.Keys()) {
      query.Param(0).SetString(HoldRowName(key));
      query.ExecSQL();
    }
  } catch (...) {
    transaction.RollbackQuietly();
    giveBack(pair, false);
    throw;
  }
  hold.OnRelease([pair, giveBack] {
    bool ended = true;
    try {
      pair->Transaction().Rollback();
    } catch (...) {
      pair->Transaction().RollbackQuietly();
      ended = false;
    }
    giveBack(pair, ended);
  });
  return hold;
}

bool TCustomLocalDatabase::EngineHoldsFileAlone(TDBConnectionPair& pair) {
  // A database of a server is open to every client of the server.
  if (!pair.HostName().empty()) return false;
  struct stat database {};
  if (::stat(pair.DatabaseName().c_str(), &database) != 0) return false;
  // The embedded engine locks the file it opens: exclusively when it does
  // not share it with other processes' engines, shared otherwise. The
  // kernel lists a descriptor's lock in its fdinfo, so the engine's own
  // descriptor tells which, while the pair is attached. The file is not
  // opened again for a probe: every open of it stays the engine's own,
  // with the synchronous flags its page writes rely on.
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool exclusive = false;
  bool shared = false;
  while (const dirent* entry = ::readdir(fds)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    const int fd = std::atoi(entry->d_name);
    struct stat held {};
    if (fd == ::dirfd(fds) || ::fstat(fd, &held) != 0) continue;
    if (held.st_dev != database.st_dev || held.st_ino != database.st_ino) continue;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("lock:", 0) != 0 || line.find(" FLOCK ") == std::string::npos) continue;
      if (line.find(" WRITE ") != std::string::npos) exclusive = true;
      if (line.find(" READ ") != std::string::npos) shared = true;
    }
  }
  ::closedir(fds);
  // No lock seen (a kernel that does not list them): the holds go into the
  // database, as they would for a shared file.
  return exclusive && !shared;
}

void TCustomLocalDatabase::KeepHoldPage(TDBConnectionPair& pair) {
  // A hold's rows are rolled back, never committed. In a table without a
  // committed row each hold took a new data page and gave it back at its
  // rollback, which cost two more synchronous page writes (the page
  // inventory and the table's pointer page) before the answer to every
  // object that opens a patient, study or series. One committed row keeps
  // a data page for them. Read first, so that a start with the row present
  // writes nothing.
  TSqlQuery& query = pair.Query();
  TSqlTransaction& transaction = pair.Transaction();
  try {
    bool present = false;
    {
      const TReadTransaction reading(transaction);
      query.SetSQL("select count(*) from SYS_LOCAL_STORAGE where NAME = :0");
      query.Param(0).SetString(kHoldPageRow);
      query.Open();
      present = query.Field(0).AsString() != "0";
      query.Close();
      transaction.Commit();
    }
    if (present) return;
    query.SetSQL("insert into SYS_LOCAL_STORAGE (NAME, DATAVALID) values (:0, 'f')");
    transaction.Start();
    query.Param(0).SetString(kHoldPageRow);
    query.ExecSQL();
    transaction.Commit();
  } catch (const std::exception& e) {
    // Holds work without the row, only at a higher price.
    query.Close();
    transaction.RollbackQuietly();
    Log(etWarning,
        std::string("[LocalDatabase] Unable to write the row that keeps a page for key holds. Message: ") +
            e.what());
  }
}

std::int64_t TCustomLocalDatabase::InsertedRows(const std::string& table) const {
  std::scoped_lock lock(insertedLock_);
  auto it = inserted_.find(table);
  return it == inserted_.end() ? 0 : it->second;
}

void TCustomLocalDatabase::RenewConnections() {
  pool_.Renew();
  std::scoped_lock opening(holdPoolLock_);
  holdPool_.Renew();
}

std::string TCustomLocalDatabase::HoldRowName(const std::string& key) {
  // Keys are longer than the column allows; their digest is not.
  return "hold " + StrToHexStr(TDigest::Of(TDigestKind::Sha1, key).View());
}

void TCustomLocalDatabase::Deactivate() {
  if (replicationEnabled_) SaveHashTrees();
  active_ = false;
  pool_.SetActive(false);
  {
    std::scoped_lock opening(holdPoolLock_);
    holdPool_.SetActive(false);
  }
  structure_.Clear();
  templates_.clear();
  statements_.clear();
  std::scoped_lock cache(cacheLock_);
  writeStatements_.clear();
}

bool TCustomLocalDatabase::TriggersLeaveCountsToWriter(TDBConnectionPair& pair) {
  TSqlTransaction& transaction = pair.Transaction();
  TSqlQuery& query = pair.Query();
  const auto deferring = [&] { return ReadNumber(pair, archive::detail::kDeferringTriggersQuery) == 3; };
  try {
    if (deferring()) return true;
    // Triggers of a database written before: they take the form that
    // leaves a writer's own counts alone, and count every other insert
    // as before.
    transaction.Start();
    for (const std::string& script : archive::detail::CountingTriggerScripts(true)) {
      for (const std::string& statement : archive::detail::SplitSqlScript(script)) {
        pair.Connection().ExecuteImmediate(transaction, statement);
      }
    }
    transaction.Commit();
    Log(etInfo, "[LocalDatabase] Redefined the counting triggers.");
    return deferring();
  } catch (const std::exception& e) {
    query.Close();
    transaction.RollbackQuietly();
    // The triggers then count every insert, the row writer's too.
    Log(etWarning, std::string("[LocalDatabase] Unable to redefine the counting triggers: ") + e.what());
    return false;
  }
}

void TCustomLocalDatabase::CreateSchema(TDBConnectionPair& pair) {
  TSqlTransaction& transaction = pair.Transaction();
  TSqlConnection& connection = pair.Connection();
  // Tables, indices, procedure and triggers in one transaction, so a failure
  // leaves the database empty for the next try; rows can only be written
  // once the tables are committed.
  transaction.Start();
  for (const std::string& statement : archive::detail::SplitSqlScript(archive::detail::CreationDdlScript())) {
    connection.ExecuteImmediate(transaction, statement);
  }
  for (const std::string& script : archive::detail::CountingTriggerScripts(false)) {
    for (const std::string& statement : archive::detail::SplitSqlScript(script)) {
      connection.ExecuteImmediate(transaction, statement);
    }
  }
  transaction.Commit();
  WriteSeedRows(pair);
  Log(etInfo, "[LocalDatabase] Created the database schema, version " +
                  std::to_string(archive::detail::kSchemaVersion) + ".");
}

void TCustomLocalDatabase::WriteSeedRows(TDBConnectionPair& pair) {
  // One transaction that ends with the version row, so the version row is
  // present exactly when every seed row is.
  TSqlTransaction& transaction = pair.Transaction();
  transaction.Start();
  try {
    for (const std::string& statement : archive::detail::CreationSeedStatements()) {
      pair.Connection().ExecuteImmediate(transaction, archive::detail::StripTerminator(statement));
    }
    transaction.Commit();
  } catch (...) {
    transaction.RollbackQuietly();
    throw;
  }
}

bool TCustomLocalDatabase::SeedRowsMissing(TDBConnectionPair& pair) {
  // Every database from the second version on has its version row, and the
  // first version had no version table at all; a version table without a
  // row is left only by a creation that ended between its two commits.
  TSqlQuery& query = pair.Query();
  TSqlTransaction& transaction = pair.Transaction();
  try {
    return ReadNumber(pair, "Select count(*) from SYS_DB_VERSION") == 0;
  } catch (const std::exception&) {
    query.Close();
    transaction.RollbackQuietly();
    return false;
  }
}

int TCustomLocalDatabase::ReadVersion(TDBConnectionPair& pair) {
  // A database without the version table reads as version 0.
  TSqlQuery& query = pair.Query();
  TSqlTransaction& transaction = pair.Transaction();
  try {
    query.SetSQL("Select DBVERSION from SYS_DB_VERSION");
    transaction.Start();
    query.Open();
    const int version = query.Eof() ? 0 : static_cast<int>(query.Field(0).AsInt64());
    query.Close();
    transaction.Commit();
    return version;
  } catch (const std::exception&) {
    query.Close();
    transaction.RollbackQuietly();
    return 0;
  }
}

void TCustomLocalDatabase::BuildTemplates() {
  templates_.clear();
  statements_.clear();
  for (int i = 0; i < structure_.GetCount(); ++i) {
    const TDBTableStructure& table = structure_.GetTable(i);
    // Raises "Table is unsuitable for replication." for a table that does
    // not begin with ID, HASH, LASTUPDATE.
    templates_[LowerAscii(table.Name())] = std::make_unique<TRepDataset>(table);
    auto statements = std::make_unique<TTableStatements>();
    const std::string& name = table.Name();
    statements->Delete = "delete from " + name + " where ID = :ID";
    statements->Exists = "Select ID from " + name + " where ID = :ID";
    statements->DeleteTakingOldHash = "delete from " + name + " where ID = :ID returning HASH, ID";
    statements->Count = "Select count(ID) from " + name;
    statements->Triples = "Select ID, Hash, LastUpdate from " + name + " where ID starting with :ID";
    statements_[name] = std::move(statements);
  }
}

// ----------------------------------------------------------------- helpers

const TDBTableStructure* TCustomLocalDatabase::FindTable(std::string_view name) const {
  return structure_.FindTable(name);
}

const TDBTableStructure& TCustomLocalDatabase::RequireTable(std::string_view name) const {
  const TDBTableStructure* table = FindTable(name);
  if (table == nullptr) throw ELocalDBException("Unknown table: " + std::string(name));
  return *table;
}

std::unique_ptr<TRepDataset> TCustomLocalDatabase::NewRow(const TDBTableStructure& table) const {
  auto it = templates_.find(LowerAscii(table.Name()));
  if (it == templates_.end()) throw ELocalDBException("Unknown table: " + table.Name());
  return it->second->Clone();
}

std::unique_ptr<TRepDataset> TCustomLocalDatabase::NewDataset(std::string_view table) const {
  TActiveScope scope(*this);
  if (!scope.Active()) return nullptr;
  auto it = templates_.find(LowerAscii(table));
  if (it == templates_.end()) return nullptr;
  return it->second->Clone();
}

const TCustomLocalDatabase::TTableStatements& TCustomLocalDatabase::StatementsOf(
    const TDBTableStructure& table) const {
  return *statements_.at(table.Name());
}

void TCustomLocalDatabase::ReadRow(const TSqlQuery& query, TBaseDataset& row) {
  const int count = std::min(query.FieldCount(), row.GetCount());
  for (int i = 0; i < count; ++i) SetItemFromField(row.GetItem(i), query.Field(i));
}

bool TCustomLocalDatabase::RowFitsTable(const TDBTableStructure& table, const TBaseDataset& row,
                                        std::string& errorText) const {
  bool fits = row.GetCount() == table.GetFieldCount();
  for (int i = 0; fits && i < row.GetCount(); ++i) {
    fits = row.GetItem(i).Name() == LowerAscii(table.GetField(i).Name);
  }
  if (!fits) errorText = "The row does not match the columns of table " + table.Name() + ".";
  return fits;
}

std::string TCustomLocalDatabase::InsertStatement(const TDBTableStructure& table, const TBaseDataset& row,
                                                  bool allColumns) {
  std::string key = table.Name() + (allColumns ? "|a|" : "|i|");
  if (!allColumns) {
    for (int i = 0; i < row.GetCount(); ++i) key += row.GetItem(i).IsSet() ? '1' : '0';
  }
  {
    std::scoped_lock lock(cacheLock_);
    auto it = writeStatements_.find(key);
    if (it != writeStatements_.end()) return it->second;
  }
  std::string names;
  std::string values;
  for (int i = 0; i < row.GetCount(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    if (!allColumns && !item.IsSet()) continue;
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += item.Name();
    values += ":" + item.Name();
  }
  std::string statement = "insert into " + table.Name() + "(" + names + ") values (" + values + ")";
  std::scoped_lock lock(cacheLock_);
  writeStatements_.emplace(key, statement);
  return statement;
}

std::string TCustomLocalDatabase::UpdateStatement(const TDBTableStructure& table, const TBaseDataset& row,
                                                  const std::vector<bool>* kept) {
  const auto isKept = [&](int i) { return kept != nullptr && (*kept)[static_cast<std::size_t>(i)]; };
  std::string key = table.Name() + "|u|";
  for (int i = 0; i < row.GetCount(); ++i) key += isKept(i) ? 'k' : row.GetItem(i).IsSet() ? '1' : '0';
  {
    std::scoped_lock lock(cacheLock_);
    auto it = writeStatements_.find(key);
    if (it != writeStatements_.end()) return it->second;
  }
  std::string statement = "update " + table.Name() + " set ";
  bool first = true;
  for (int i = 1; i < row.GetCount(); ++i) {
    if (isKept(i)) continue;
    const TRepDataItem& item = row.GetItem(i);
    if (!first) statement += ", ";
    first = false;
    statement += item.IsSet() ? item.Name() + " = :" + item.Name() : item.Name() + " = null";
  }
  const std::string& idName = row.GetItem(0).Name();
  statement +=
      " where " + idName + " = :" + idName + " returning old." + row.GetItem(1).Name() + ", old." + idName;
  std::scoped_lock lock(cacheLock_);
  writeStatements_.emplace(key, statement);
  return statement;
}

bool TCustomLocalDatabase::IsCountedTable(const TDBTableStructure& table) {
  const std::string& name = table.Name();
  return name == "DICOMINSTAN" || name == "DICOMSERIES" || name == "STUDY" || name == "PATIENTS";
}

// ------------------------------------------------------------- row writes

struct TCustomLocalDatabase::TUnitStep {
  const TDBTableStructure* Table = nullptr;
  const TBaseDataset* Row = nullptr;
  bool Update = false;
  bool Delete = false;
  bool Clear = false;
  // Recount only: the statements, run with Id as their one parameter.
  std::vector<const std::string*> Recount;
  // Insert only: every column bound, unset ones as NULL.
  bool AllColumns = false;
  // Clear only: the (ID, HASH) of every row the clear deleted, for the
  // hash trees (read only with replication on).
  std::vector<std::pair<std::string, std::string>> Cleared;
  // Delete only: the row was gone before the unit (nothing deleted), or
  // the tombstone written for it (ID and HASH).
  bool Missing = false;
  std::pair<std::string, std::string> Tombstone;
  // Update only: item indexes left out of the statement.
  std::vector<bool> Kept;
  std::string Statement;
  std::string Id;
  std::string Hash;
  // Update only: the stored hash, read with the row locked.
  std::string OldHash;
  // Written by the batch writer: the count of the tree leaf that received
  // the row, and whether the tree holds the change.
  int LeafCount = 0;
  bool InTree = false;
};

struct TCustomLocalDatabase::TQueuedUnit {
  std::vector<TUnitStep> Steps;
  // Written by the batch writer before Done is set under batchLock_.
  bool Ok = false;
  std::string Error;
  bool Done = false;
};

namespace {

// Binds the row's set columns, in order, to the insert's parameters; with
// `allColumns` every column, unset ones as NULL.
void BindInsertParams(const TBaseDataset& row, TSqlQuery& query, bool allColumns = false) {
  int param = 0;
  for (int i = 0; i < row.GetCount(); ++i) {
    if (allColumns || row.GetItem(i).IsSet()) SetParamFromItem(row.GetItem(i), query.Param(param++));
  }
}

}  // namespace

bool TCustomLocalDatabase::InsertDataset(std::string_view tableName, const TBaseDataset& row,
                                         std::string& errorText) {
  errorText.clear();
  TActiveScope scope(*this);
  if (!scope.Active()) return false;
  const TDBTableStructure* table = FindTable(tableName);
  if (table == nullptr) {
    errorText = "Unknown table: " + std::string(tableName);
    return false;
  }
  if (!RowFitsTable(*table, row, errorText)) return false;

  const std::string statement = InsertStatement(*table, row);
  const std::string id = row.GetItem(0).GetAsString();
  const std::string hash = row.GetItem(1).GetAsString();
  int leafCount = 0;
  if (IsCountedTable(*table)) {
    // Alone or together with the units of other threads.
    TQueuedUnit unit;
    TUnitStep& step = unit.Steps.emplace_back();
    step.Table = table;
    step.Row = &row;
    step.Statement = statement;
    step.Id = id;
    step.Hash = hash;
    RunUnit(unit);
    if (!unit.Ok) {
      errorText = unit.Error;
      return false;
    }
    return true;
  } else {
    TPairLease lease(pool_);
    std::shared_lock treeHold(splitLock_, std::defer_lock);
    bool addedToTree = false;
    try {
      TSqlQuery& query = lease.Query();
      query.SetSQL(statement);
      lease.Transaction().Start();
      BindInsertParams(row, query);
      query.ExecSQL();
      if (replicationEnabled_) {
        treeHold.lock();
        leafCount = HashTreeAdd(table->Name(), id, hash);
        addedToTree = true;
      }
      lease.Transaction().Commit();
      lease.Done();
    } catch (const std::exception& e) {
      // A failed commit must not leave the row counted in the tree.
      if (addedToTree) HashTreeRemove(table->Name(), id, hash);
      lease.Transaction().RollbackQuietly();
      errorText = e.what();
      return false;
    }
  }
  // Outside the write's transaction and tree hold: the split reads the
  // committed rows under the leaf.
  if (leafCount >= kLeafSplitCount) SplitLeaf(table->Name(), id);
  return true;
}

bool TCustomLocalDatabase::PrepareStep(const TUnitWrite& write, TUnitStep& step, std::string& errorText) {
  const TDBTableStructure* table = FindTable(write.Table);
  if (table == nullptr) {
    errorText = "Unknown table: " + write.Table;
    return false;
  }
  if (write.Kind == TUnitWrite::TKind::Clear) {
    if (table->Name() == kDeleteTable) {
      errorText = "A unit cannot clear " + table->Name() + ".";
      return false;
    }
    step.Table = table;
    step.Clear = true;
    step.Statement = "delete from " + table->Name();
    return true;
  }
  if (write.Kind == TUnitWrite::TKind::Recount) {
    step.Table = table;
    step.Id = write.Id;
    step.Recount = RecountStatements(table->Name());
    if (step.Recount.empty() || write.Id.empty()) {
      errorText = "A unit cannot recount " + table->Name() + " \"" + write.Id + "\".";
      return false;
    }
    return true;
  }
  if (write.Kind == TUnitWrite::TKind::Delete) {
    if (write.Id.empty() || table->Name() == kDeleteTable) {
      errorText = "A unit's delete has no row of " + table->Name() + ".";
      return false;
    }
    step.Table = table;
    step.Delete = true;
    step.Id = write.Id;
    step.Statement = StatementsOf(*table).Delete;
    return true;
  }
  if (write.Row == nullptr || !RowFitsTable(*table, *write.Row, errorText)) {
    if (errorText.empty()) errorText = "A unit's write has no row.";
    return false;
  }
  const TBaseDataset& row = *write.Row;
  step.Table = table;
  step.Row = &row;
  step.Id = row.GetItem(0).GetAsString();
  step.Hash = row.GetItem(1).GetAsString();
  if (write.Kind == TUnitWrite::TKind::Insert) {
    step.AllColumns = write.AllColumns;
    step.Statement = InsertStatement(*table, row, write.AllColumns);
    return true;
  }
  step.Update = true;
  step.Kept.assign(static_cast<std::size_t>(row.GetCount()), false);
  for (const std::string& name : write.KeptColumns) {
    const std::string lower = LowerAscii(name);
    // ID, HASH and LASTUPDATE are always written.
    for (int i = 3; i < row.GetCount(); ++i) {
      if (row.GetItem(i).Name() == lower) step.Kept[static_cast<std::size_t>(i)] = true;
    }
  }
  step.Statement = UpdateStatement(*table, row, &step.Kept);
  return true;
}

bool TCustomLocalDatabase::WriteUnit(std::vector<TUnitWrite>& writes, std::string& errorText) {
  errorText.clear();
  TActiveScope scope(*this);
  if (!scope.Active()) return false;
  if (writes.empty()) return true;
  TQueuedUnit unit;
  unit.Steps.resize(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (!PrepareStep(writes[i], unit.Steps[i], errorText)) return false;
  }
  RunUnit(unit);
  if (!unit.Ok) errorText = unit.Error;
  return unit.Ok;
}

void TCustomLocalDatabase::RunUnit(TQueuedUnit& unit) {
  {
    std::unique_lock lock(batchLock_);
    batchQueue_.push_back(&unit);
    while (!unit.Done) {
      if (batchWriting_) {
        batchDone_.wait(lock);
        continue;
      }
      // No writer is at work: this thread writes everything queued so far,
      // its own unit included.
      batchWriting_ = true;
      std::vector<TQueuedUnit*> batch;
      batch.swap(batchQueue_);
      lock.unlock();
      WriteBatch(batch);
      lock.lock();
      for (TQueuedUnit* written : batch) written->Done = true;
      batchWriting_ = false;
      batchDone_.notify_all();
    }
  }
  // Outside the write's transaction and tree hold: the split reads the
  // committed rows under the leaf.
  if (!unit.Ok) return;
  for (const TUnitStep& step : unit.Steps) {
    if (step.LeafCount < kLeafSplitCount) continue;
    if (step.Delete) {
      SplitLeaf(kDeleteTable, step.Tombstone.first);
    } else {
      SplitLeaf(step.Table->Name(), step.Id);
    }
  }
}

void TCustomLocalDatabase::WriteBatch(std::vector<TQueuedUnit*>& batch) {
  try {
    TPairLease lease(pool_);
    bool allWritten = WriteUnits(*lease, batch, true);
    if (!allWritten && batch.size() > 1) {
      // One failing unit must not fail the others: each gets its own
      // transaction and its own result.
      allWritten = true;
      for (TQueuedUnit* unit : batch) {
        std::vector<TQueuedUnit*> alone{unit};
        if (!WriteUnits(*lease, alone, false)) allWritten = false;
      }
    }
    // A pair whose write failed is not reused, as with a single write.
    if (allWritten) lease.Done();
  } catch (const std::exception& e) {
    for (TQueuedUnit* unit : batch) {
      if (!unit->Ok && unit->Error.empty()) unit->Error = e.what();
    }
  } catch (...) {
    for (TQueuedUnit* unit : batch) {
      if (!unit->Ok && unit->Error.empty()) unit->Error = "Unknown error while writing a row";
    }
  }
}

template <class LockCounts>
void TCustomLocalDatabase::WriteStep(TSqlQuery& query, TUnitStep& step, LockCounts&& lockCounts) {
  if (!step.Recount.empty()) {
    // Under the count lock like every counted write, so the rows counted
    // here include every committed one and none is counted twice.
    lockCounts();
    for (const std::string* statement : step.Recount) {
      query.SetSQL(*statement);
      query.ParamByName("KEY").SetString(step.Id);
      query.ExecSQL();
    }
    return;
  }
  if (step.Clear) {
    lockCounts();
    step.Cleared.clear();
    if (replicationEnabled_) {
      // Read in the clear's transaction, so the trees lose exactly the rows
      // the statement deletes.
      query.SetSQL("select ID, HASH from " + step.Table->Name() + " with lock");
      for (query.Open(); !query.Eof(); query.Next())
        step.Cleared.emplace_back(query.Field(0).AsString(), query.Field(1).AsString());
      query.Close();
    }
    query.SetSQL(step.Statement);
    query.ExecSQL();
    return;
  }
  if (step.Delete) {
    // As DeleteDataset: the row goes, answering its stored hash, and its
    // tombstone is written in the same transaction.
    query.SetSQL(StatementsOf(*step.Table).DeleteTakingOldHash);
    query.Param(0).SetString(step.Id);
    lockCounts();
    step.Missing = !ChangeTakingOldHash(query, step.OldHash);
    if (step.Missing) return;
    step.Tombstone = WriteTombstone(query, step.Table->Name(), step.Id);
    return;
  }
  const TBaseDataset& row = *step.Row;
  if (!step.Update) {
    // Bound before the count lock: a read-committed transaction's insert
    // sees the newest committed count whenever it runs, and the lock only
    // has to cover the counting writes up to the commit.
    query.SetSQL(step.Statement);
    BindInsertParams(row, query, step.AllColumns);
    lockCounts();
    query.ExecSQL();
    return;
  }
  // The update answers the hash it replaces, as UpdateDataset's does.
  query.SetSQL(step.Statement);
  int param = 0;
  for (int i = 1; i < row.GetCount(); ++i) {
    if (!step.Kept[static_cast<std::size_t>(i)] && row.GetItem(i).IsSet())
      SetParamFromItem(row.GetItem(i), query.Param(param++));
  }
  SetParamFromItem(row.GetItem(0), query.Param(param));
  lockCounts();
  if (!ChangeTakingOldHash(query, step.OldHash))
    throw ELocalDBException("No row with ID " + step.Id + " to update in table " + step.Table->Name() + ".");
}

bool TCustomLocalDatabase::WriteUnits(TDBConnectionPair& pair, std::vector<TQueuedUnit*>& units,
                                      bool takeQueued) {
  // Units of one transaction at most: each one queued behind it waits for
  // all of them.
  constexpr std::size_t kMostUnits = 32;
  std::unique_lock countLock(countLock_, std::defer_lock);
  std::shared_lock treeHold(splitLock_, std::defer_lock);
  const auto lockCounts = [&] {
    if (!countLock.owns_lock()) countLock.lock();
  };
  std::vector<TUnitStep*> inTree;
  TSqlQuery& query = pair.Query();
  archive::detail::TDeferredCounts counts;
  bool countsDeferred = false;
  try {
    pair.Transaction().Start();
    for (std::size_t next = 0;;) {
      for (; next < units.size(); ++next) {
        for (TUnitStep& step : units[next]->Steps) {
          const bool countedInsert = deferCounts_ && !step.Update && !step.Delete && !step.Clear &&
                                     step.Recount.empty() &&
                                     archive::detail::TDeferredCounts::Counts(step.Table->Name());
          if (countedInsert && !countsDeferred) {
            query.SetSQL(kDeferCountsStatement);
            query.Open();
            query.Close();
            countsDeferred = true;
          }
          // Any other step sees the counts of the inserts before it.
          if (!countedInsert) counts.Flush(query);
          WriteStep(query, step, lockCounts);
          if (countedInsert) counts.Note(step.Table->Name(), *step.Row);
        }
      }
      // Units queued meanwhile join before the commit: the counts of all
      // their inserts are added once per row, and the commit's flush is
      // paid once for all of them.
      if (!takeQueued || units.size() >= kMostUnits) break;
      std::scoped_lock queueLock(batchLock_);
      if (batchQueue_.empty()) break;
      const std::size_t taken = std::min(batchQueue_.size(), kMostUnits - units.size());
      units.insert(units.end(), batchQueue_.begin(),
                   batchQueue_.begin() + static_cast<std::ptrdiff_t>(taken));
      batchQueue_.erase(batchQueue_.begin(), batchQueue_.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    counts.Flush(query);
    // The trees change after the statements, right before the commit, so
    // a statement that waits for another transaction never holds up a
    // split.
    if (replicationEnabled_) {
      treeHold.lock();
      for (TQueuedUnit* unit : units) {
        for (TUnitStep& step : unit->Steps) {
          // Counts are not part of a row's hash.
          if (!step.Recount.empty()) continue;
          const std::string& table = step.Table->Name();
          if (step.Clear) {
            for (const auto& [id, hash] : step.Cleared) HashTreeRemove(table, id, hash);
          } else if (step.Delete) {
            if (step.Missing) continue;
            HashTreeRemove(table, step.Id, step.OldHash);
            step.LeafCount = HashTreeAdd(kDeleteTable, step.Tombstone.first, step.Tombstone.second);
          } else {
            if (step.Update) HashTreeRemove(table, step.Id, step.OldHash);
            step.LeafCount = HashTreeAdd(table, step.Id, step.Hash);
          }
          step.InTree = true;
          inTree.push_back(&step);
        }
      }
    }
    pair.Transaction().Commit();
    {
      std::scoped_lock lock(insertedLock_);
      for (TQueuedUnit* unit : units) {
        unit->Ok = true;
        for (const TUnitStep& step : unit->Steps) {
          if (!step.Update && !step.Delete && !step.Clear) ++inserted_[step.Table->Name()];
        }
      }
    }
    return true;
  } catch (const std::exception& e) {
    // A failed commit must not leave the rows counted in the tree.
    for (auto it = inTree.rbegin(); it != inTree.rend(); ++it) {
      TUnitStep& step = **it;
      if (step.Clear) {
        for (const auto& [id, hash] : step.Cleared) HashTreeAdd(step.Table->Name(), id, hash);
      } else if (step.Delete) {
        HashTreeRemove(kDeleteTable, step.Tombstone.first, step.Tombstone.second);
        HashTreeAdd(step.Table->Name(), step.Id, step.OldHash);
      } else {
        HashTreeRemove(step.Table->Name(), step.Id, step.Hash);
        if (step.Update) HashTreeAdd(step.Table->Name(), step.Id, step.OldHash);
      }
      step.InTree = false;
    }
    for (TQueuedUnit* unit : units) {
      for (TUnitStep& step : unit->Steps) step.LeafCount = 0;
    }
    query.Close();
    pair.Transaction().RollbackQuietly();
    if (units.size() == 1) units.front()->Error = e.what();
    return false;
  }
}

bool TCustomLocalDatabase::UpdateDataset(std::string_view tableName, const TBaseDataset& row,
                                         std::string& errorText) {
  errorText.clear();
  TActiveScope scope(*this);
  if (!scope.Active()) return false;
  const TDBTableStructure* table = FindTable(tableName);
  if (table == nullptr) {
    errorText = "Unknown table: " + std::string(tableName);
    return false;
  }
  if (!RowFitsTable(*table, row, errorText)) return false;

  const std::string id = row.GetItem(0).GetAsString();
  const std::string newHash = row.GetItem(1).GetAsString();
  const std::string statement = UpdateStatement(*table, row);
  TPairLease lease(pool_);
  std::unique_lock countLock(countLock_, std::defer_lock);
  if (IsCountedTable(*table)) countLock.lock();
  std::shared_lock treeHold(splitLock_, std::defer_lock);
  TSqlQuery& query = lease.Query();
  TSqlTransaction& transaction = lease.Transaction();
  std::string oldHash;
  bool treeChanged = false;
  try {
    query.SetSQL(statement);
    transaction.Start();
    int param = 0;
    for (int i = 1; i < row.GetCount(); ++i) {
      if (row.GetItem(i).IsSet()) SetParamFromItem(row.GetItem(i), query.Param(param++));
    }
    SetParamFromItem(row.GetItem(0), query.Param(param));
    if (!ChangeTakingOldHash(query, oldHash)) {
      // No such row: nothing changed.
      transaction.Commit();
      lease.Done();
      return false;
    }
    if (replicationEnabled_) {
      treeHold.lock();
      HashTreeRemove(table->Name(), id, oldHash);
      HashTreeAdd(table->Name(), id, newHash);
      treeChanged = true;
    }
    transaction.Commit();
    lease.Done();
    return true;
  } catch (const std::exception& e) {
    if (treeChanged) {
      HashTreeRemove(table->Name(), id, newHash);
      HashTreeAdd(table->Name(), id, oldHash);
    }
    query.Close();
    transaction.RollbackQuietly();
    errorText =
        "An error occured in UpdateDataset! SQL statement: " + statement + ". Error message: " + e.what();
    return false;
  }
}

std::pair<std::string, std::string> TCustomLocalDatabase::WriteTombstone(TSqlQuery& query,
                                                                         const std::string& table,
                                                                         const std::string& id) {
  std::unique_ptr<TRepDataset> tombstone = NewRow(RequireTable(kDeleteTable));
  tombstone->GetItem(0).SetAsString(NewHash());
  tombstone->GetItem(2).SetAsDateTime(RowTimestampNow());
  tombstone->GetItem(3).SetAsString(table);
  tombstone->GetItem(4).SetAsString(id);
  tombstone->CalcHash();
  query.SetSQL(InsertStatement(RequireTable(kDeleteTable), *tombstone));
  for (int i = 0; i < 5; ++i) SetParamFromItem(tombstone->GetItem(i), query.Param(i));
  query.ExecSQL();
  return {tombstone->GetItem(0).GetAsString(), tombstone->GetItem(1).GetAsString()};
}

bool TCustomLocalDatabase::DeleteDataset(std::string_view tableName, const std::string& id,
                                         std::string& errorText, bool noTombstone) {
  errorText.clear();
  TActiveScope scope(*this);
  if (!scope.Active()) return false;
  const TDBTableStructure* table = FindTable(tableName);
  if (table == nullptr) {
    errorText = "Unknown table: " + std::string(tableName);
    return false;
  }

  std::pair<std::string, std::string> tombstone;
  int tombstoneLeafCount = 0;
  {
    TPairLease lease(pool_);
    std::unique_lock countLock(countLock_, std::defer_lock);
    if (IsCountedTable(*table)) countLock.lock();
    std::shared_lock treeHold(splitLock_, std::defer_lock);
    TSqlQuery& query = lease.Query();
    TSqlTransaction& transaction = lease.Transaction();
    bool treeChanged = false;
    std::string oldHash;
    try {
      query.SetSQL(StatementsOf(*table).DeleteTakingOldHash);
      transaction.Start();
      query.Param(0).SetString(id);
      if (!ChangeTakingOldHash(query, oldHash)) {
        // No such row: nothing is deleted and no tombstone is written.
        transaction.Commit();
        lease.Done();
        return false;
      }
      if (table->Name() != kDeleteTable && !noTombstone) tombstone = WriteTombstone(query, table->Name(), id);
      // The trees change after the statements, right before the commit, so
      // a statement that waits for another transaction never holds up a
      // split.
      if (replicationEnabled_) {
        treeHold.lock();
        HashTreeRemove(table->Name(), id, oldHash);
        if (!tombstone.first.empty()) {
          tombstoneLeafCount = HashTreeAdd(kDeleteTable, tombstone.first, tombstone.second);
        }
        treeChanged = true;
      }
      transaction.Commit();
      lease.Done();
    } catch (const std::exception& e) {
      if (treeChanged) {
        HashTreeAdd(table->Name(), id, oldHash);
        if (!tombstone.first.empty()) HashTreeRemove(kDeleteTable, tombstone.first, tombstone.second);
      }
      query.Close();
      transaction.RollbackQuietly();
      errorText = e.what();
      return false;
    }
  }
  // The tombstone's leaf is split once the tombstone is committed (so the
  // split reads it back) and the write's pair and locks are given up.
  if (tombstoneLeafCount >= kLeafSplitCount) SplitLeaf(kDeleteTable, tombstone.first);
  return true;
}

// ------------------------------------------------------------------ reads

bool TCustomLocalDatabase::RowExists(std::string_view tableName, const std::string& id) {
  TActiveScope scope(*this);
  if (!scope.Active()) return false;
  const TDBTableStructure& table = RequireTable(tableName);
  bool exists = false;
  RunRead(pool_, [&](TSqlQuery& query) {
    query.SetSQL(StatementsOf(table).Exists);
    query.Param(0).SetString(id);
    query.Open();
    exists = !query.Eof();
  });
  return exists;
}

std::int32_t TCustomLocalDatabase::CountRows(std::string_view tableName) {
  TActiveScope scope(*this);
  if (!scope.Active()) return 0;
  const TDBTableStructure& table = RequireTable(tableName);
  std::int32_t count = 0;
  RunRead(pool_, [&](TSqlQuery& query) {
    query.SetSQL(StatementsOf(table).Count);
    query.Open();
    if (!query.Eof()) count = static_cast<std::int32_t>(query.Field(0).AsInt64());
  });
  return count;
}

void TCustomLocalDatabase::GetRowTriples(std::string_view tableName, const std::string& prefix,
                                         TDBTableRowTripleList& list) {
  TActiveScope scope(*this);
  if (!scope.Active()) return;
  const TDBTableStructure& table = RequireTable(tableName);
  RunRead(pool_, [&](TSqlQuery& query) {
    query.SetSQL(StatementsOf(table).Triples);
    // STARTING WITH uses the ID index; LIKE with a parameter scans the table.
    query.Param(0).SetString(prefix);
    for (query.Open(); !query.Eof(); query.Next()) {
      try {
        auto triple = std::make_unique<TDBTableRowTriple>();
        triple->ID = query.Field(0).AsString();
        triple->Hash = query.Field(1).AsString();
        triple->LastUpdate = query.Field(2).AsDateTime();
        list.Add(std::move(triple));
      } catch (const std::exception&) {
        // A row that cannot be read is left out.
      }
    }
  });
}

void TCustomLocalDatabase::GetDatasets(std::string_view tableName, const std::vector<std::string>& ids,
                                       TRepDataList& rows) {
  TActiveScope scope(*this);
  if (!scope.Active()) return;
  const TDBTableStructure& table = RequireTable(tableName);
  for (const std::vector<std::string>& chunk : Chunks(ids, kIdsPerStatement)) {
    std::string statement = "Select * from " + table.Name() + " where ";
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (i > 0) statement += " or ";
      statement += "(ID = :ID" + std::to_string(i) + ")";
    }
    RunRead(pool_, [&](TSqlQuery& query) {
      query.SetSQL(statement);
      for (size_t i = 0; i < chunk.size(); ++i) query.Param(static_cast<int>(i)).SetString(chunk[i]);
      for (query.Open(); !query.Eof(); query.Next()) {
        std::unique_ptr<TRepDataset> row = NewRow(table);
        try {
          ReadRow(query, *row);
        } catch (const std::exception&) {
          continue;  // a row that cannot be read is left out
        }
        rows.Add(std::move(row));
      }
    });
  }
}

std::vector<std::string> TCustomLocalDatabase::TombstonedIDs(const TDBTableStructure& table,
                                                             const std::vector<std::string>& ids) {
  std::vector<std::string> found;
  for (const std::vector<std::string>& chunk : Chunks(ids, kIdsPerStatement)) {
    std::string statement = "Select DELID from SYS_REP_DELETE where (DELTABLE = :DELTABLE) and (";
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (i > 0) statement += " or";
      statement += " (DELID = :ID" + std::to_string(i) + ")";
    }
    statement += ")";
    RunRead(pool_, [&](TSqlQuery& query) {
      query.SetSQL(statement);
      query.Param(0).SetString(table.Name());
      for (size_t i = 0; i < chunk.size(); ++i) query.Param(static_cast<int>(i) + 1).SetString(chunk[i]);
      for (query.Open(); !query.Eof(); query.Next()) found.push_back(query.Field(0).AsString());
    });
  }
  return found;
}

void TCustomLocalDatabase::RemoveRepDeleteIDs(std::string_view tableName, std::vector<std::string>& ids) {
  TActiveScope scope(*this);
  if (!scope.Active() || ids.empty()) return;
  const TDBTableStructure& table = RequireTable(tableName);
  const std::vector<std::string> deleted = TombstonedIDs(table, ids);
  std::erase_if(ids, [&](const std::string& id) {
    return std::find(deleted.begin(), deleted.end(), id) != deleted.end();
  });
}

void TCustomLocalDatabase::FilterDeletedIDs(std::string_view tableName, std::vector<std::string>& ids) {
  TActiveScope scope(*this);
  if (!scope.Active() || ids.empty()) return;
  const TDBTableStructure& table = RequireTable(tableName);
  ids = TombstonedIDs(table, ids);
}

void TCustomLocalDatabase::PurgeRepDeletes() {
  TActiveScope scope(*this);
  if (!scope.Active()) return;
  const TDBTableStructure* table = FindTable(kDeleteTable);
  if (table == nullptr) return;

  TPairLease lease(pool_);
  TSqlQuery& query = lease.Query();
  TSqlTransaction& transaction = lease.Transaction();
  std::vector<std::pair<std::string, std::string>> old;
  try {
    query.SetSQL("Select ID, HASH from SYS_REP_DELETE where LastUpdate < :DEL");
    transaction.Start();
    query.Param(0).SetDateTime(platform::NowUtcDayCount() - kDeleteKeepDays);
    for (query.Open(); !query.Eof(); query.Next()) {
      old.emplace_back(query.Field(0).AsString(), query.Field(1).AsString());
    }
    query.Close();
    transaction.Commit();
  } catch (const std::exception&) {
    query.Close();
    transaction.RollbackQuietly();
    return;
  }

  std::shared_lock treeHold(splitLock_, std::defer_lock);
  bool treeChanged = false;
  try {
    transaction.Start();
    query.SetSQL(StatementsOf(*table).Delete);
    for (const auto& [id, hash] : old) {
      query.Param(0).SetString(id);
      query.ExecSQL();
    }
    if (replicationEnabled_) {
      treeHold.lock();
      for (const auto& [id, hash] : old) HashTreeRemove(kDeleteTable, id, hash);
      treeChanged = true;
    }
    transaction.Commit();
    lease.Done();
  } catch (const std::exception&) {
    if (treeChanged) {
      for (const auto& [id, hash] : old) HashTreeAdd(kDeleteTable, id, hash);
    }
    transaction.RollbackQuietly();
  }
}

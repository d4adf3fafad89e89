/*
 * Runs a pooled SQL database: activation opens it, creates or upgrades its schema and loads the
 * table structure, from which one empty row and a set of fixed statements per table are built. Row
 * reads and writes then enter an activity scope, look up their table, borrow a connection pair for
 * their own transaction and mark the lease done on success. With replication enabled, writes also
 * report row hashes to the hash-tree hooks, which do nothing here. Deletes can leave a tombstone
 * row, which the ID filters consult and a separate purge removes once it is old.
 */
#include "archive/LocalDatabase.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "archive/detail/PairLease.h"
#include "archive/detail/Schema.h"
#include "archive/detail/SeedRows.h"
#include "archive/detail/SqlScript.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"

using archive::detail::TPairLease;

namespace {

// Holds the tombstones: the table name of a deleted row in DELTABLE and its ID in DELID. Deleting
// from this table itself writes no further tombstone.
constexpr const char* kDeleteTable = "SYS_REP_DELETE";

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 0x7F can be. Template keys and column names are compared in this form.
std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Writes the high half of a byte first, so 0x3A becomes "3A" and a 20-byte SHA-1 digest gives 40
// characters.
std::string HexUpper(const unsigned char* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

// Splits a list into runs of at most `size` entries.
std::vector<std::vector<std::string>> Chunks(const std::vector<std::string>& list, size_t size) {
  // With a size of 100, a list of 250 entries gives runs of 100, 100 and 50. An empty list gives
  // no runs, so the callers then send no statement. The size must not be zero, or the loop would
  // not advance.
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
    lease.Transaction().Start();
    read(lease.Query());
    // The callbacks leave their result set open, so it is closed here before the transaction ends,
    // and likewise in the handler.
    lease.Query().Close();
    lease.Transaction().Commit();
    lease.Done();
  } catch (...) {
    lease.Query().Close();
    lease.Transaction().RollbackQuietly();
    throw;
  }
}

}  // namespace

// Takes the UTC clock apart into whole days and ticks and joins them again, so the value is built
// from whole ticks and not from the raw clock reading.
double RowTimestampNow() {
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  platform::SplitDayCount(platform::NowUtcDayCount(), days, ticks);
  return platform::MakeDayCount(days, ticks);
}

// The SQL texts of one table that depend on nothing but its name. Insert and update texts also
// depend on which columns are set, so they are cached apart in writeStatements_.
struct TCustomLocalDatabase::TTableStatements {
  std::string Delete;
  std::string Exists;
  std::string OldHash;
  std::string Count;
  std::string Triples;
};

TCustomLocalDatabase::TCustomLocalDatabase(std::shared_ptr<TPoolClock> clock) : pool_(std::move(clock)) {}

TCustomLocalDatabase::~TCustomLocalDatabase() = default;

void TCustomLocalDatabase::SetHostName(const std::string& value) { pool_.SetHostName(value); }
void TCustomLocalDatabase::SetDatabaseName(const std::string& value) { pool_.SetDatabaseName(value); }
void TCustomLocalDatabase::SetUserName(const std::string& value) { pool_.SetUserName(value); }
void TCustomLocalDatabase::SetPassword(const std::string& value) { pool_.SetPassword(value); }
// Activation and deactivation both look at this flag to load or save the hash trees, so it has to
// keep one value while the database is active.
void TCustomLocalDatabase::SetReplicationEnabled(bool enabled) { replicationEnabled_ = enabled; }

bool TCustomLocalDatabase::Active() const {
  std::shared_lock lock(activeLock_);
  return active_;
}

int TCustomLocalDatabase::BusyCount() const { return pool_.BusyCount(); }

void TCustomLocalDatabase::Log(int level, const std::string& message) const {
  // Without a callback the message is dropped.
  if (onLog_) onLog_(level, message);
}

// Turns a fresh generated ID into 40 hex characters. WriteTombstone uses the result as a row's ID,
// not as the hash of its content, which CalcHash supplies.
std::string TCustomLocalDatabase::NewHash() {
  const std::string seed = idGenerator_.NewID();
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  return HexUpper(digest, sizeof(digest));
}

// ------------------------------------------------------------- activation

void TCustomLocalDatabase::SetActive(bool active) {
  // Held exclusively for the whole switch, so Active() waits until a creation or upgrade has ended
  // and does not see a half-loaded state.
  std::unique_lock lock(activeLock_);
  if (active_ == active) return;
  pool_.SetCount(kConnectionCount);
  if (active) {
    Activate();
  } else {
    Deactivate();
  }
}

// Opens the pool, brings the schema up to date and loads what the row methods need. active_ is set
// last, so an exception on the way leaves the database inactive.
void TCustomLocalDatabase::Activate() {
  pool_.SetActive(true);
  try {
    {
      // The lease lives inside the try block, so it has ended before the handler below switches
      // the pool off.
      TPairLease lease(pool_);
      TDBConnectionPair& pair = *lease;

      TSqlTransaction& transaction = pair.Transaction();
      transaction.Start();
      // One table of any name is enough to skip the creation; such a database has to pass the
      // USERS test below instead.
      const bool empty = pair.Connection().GetTableNames(transaction).empty();
      transaction.Commit();
      if (empty) {
        CreateSchema(pair);
      } else if (SeedRowsMissing(pair)) {
        // The tables were committed but the process ended before the seed
        // rows were: finish the creation instead of taking the complete
        // schema for a version-0 database to upgrade.
        Log(etWarning, "[LocalDatabase] Creation of the database schema was interrupted. Writing its seed rows.");
        WriteSeedRows(pair);
      }

      // The connection test: a database that is not ours (or not readable)
      // stops the activation here with the database's own error.
      TSqlQuery& query = pair.Query();
      query.SetSQL("Select * from USERS ");
      transaction.Start();
      query.Open();
      // Reading a field makes sure that a row can really be fetched and converted. An empty USERS
      // table passes the test too.
      if (!query.Eof()) (void)query.Field(0).AsString();
      query.Close();
      transaction.Commit();

      const int version = ReadVersion(pair);
      // Only a lower version starts an upgrade; an equal or higher one goes straight on to loading
      // the structure.
      if (version < archive::detail::kSchemaVersion) {
        Log(etInfo, "[LocalDatabase] Found DB Version " + std::to_string(version) + " is too old. Update needed.");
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

      // Read after any creation or upgrade, because the templates and statements have to follow
      // the columns as they stand from now on.
      structure_.Clear();
      structure_.LoadFromDatabase(pair.Connection());
      lease.Done();
    }
    BuildTemplates();
  } catch (...) {
    // Brings back the state before the call, so that a later activation starts afresh, and the
    // caller still gets the original error.
    structure_.Clear();
    templates_.clear();
    statements_.clear();
    pool_.SetActive(false);
    throw;
  }
  // Runs with activeLock_ held exclusively, so an implementation of this hook must not call
  // Active(), which locks it again.
  if (replicationEnabled_) LoadHashTrees();
  active_ = true;
}

void TCustomLocalDatabase::Deactivate() {
  // The trees are saved first, while the pool still has its connections and the table structure is
  // still loaded.
  if (replicationEnabled_) SaveHashTrees();
  active_ = false;
  pool_.SetActive(false);
  structure_.Clear();
  templates_.clear();
  statements_.clear();
  std::scoped_lock cache(cacheLock_);
  // A cache key records which column positions are set, not the column names. After another
  // activation the same positions may stand for other columns, so the old texts must not survive.
  writeStatements_.clear();
}

// Expects no open transaction on the pair, as Activate leaves it after the table look-up, and runs
// two of its own: one for the structure here and one in WriteSeedRows.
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
    // Passed on so that activation stops instead of going on with tables that lack their rows.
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
    query.SetSQL("Select count(*) from SYS_DB_VERSION");
    transaction.Start();
    query.Open();
    // count(*) returns a row even for an empty table, so the value zero, and not an empty result,
    // marks the missing version row.
    const bool missing = !query.Eof() && query.Field(0).AsInt64() == 0;
    query.Close();
    transaction.Commit();
    return missing;
  } catch (const std::exception&) {
    query.Close();
    transaction.RollbackQuietly();
    // A failed look-up counts as "not missing". A database without the version table comes this
    // way and goes on to ReadVersion.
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
    // A version table without a row gives 0 too, the same answer as the handler gives for a
    // missing table.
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
    statements->OldHash = "Select Hash from " + name + " where ID = :ID with lock";
    statements->Count = "Select count(ID) from " + name;
    statements->Triples = "Select ID, Hash, LastUpdate from " + name + " where ID like :ID";
    statements_[name] = std::move(statements);
  }
}

// ----------------------------------------------------------------- helpers

const TDBTableStructure* TCustomLocalDatabase::FindTable(std::string_view name) const {
  return structure_.FindTable(name);
}

// For callers that raise on an unknown name. The insert, update and delete methods use FindTable
// instead and report the name through errorText.
const TDBTableStructure& TCustomLocalDatabase::RequireTable(std::string_view name) const {
  const TDBTableStructure* table = FindTable(name);
  if (table == nullptr) throw LocalDBException("Unknown table: " + std::string(name));
  return *table;
}

// Takes no activity scope, unlike NewDataset, because its callers already run inside one. The
// template is cloned so that filling the row leaves the template empty.
std::unique_ptr<TRepDataset> TCustomLocalDatabase::NewRow(const TDBTableStructure& table) const {
  auto it = templates_.find(LowerAscii(table.Name()));
  if (it == templates_.end()) throw LocalDBException("Unknown table: " + table.Name());
  return it->second->Clone();
}

// Null comes back both for an inactive database and for an unknown table, so the result has to be
// tested before use.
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

// Copies by position and not by name, so it relies on "Select *" giving the columns in the order
// of the loaded structure. Where the counts differ, the surplus fields or items are left alone.
void TCustomLocalDatabase::ReadRow(const TSqlQuery& query, TBaseDataset& row) {
  const int count = std::min(query.FieldCount(), row.GetCount());
  for (int i = 0; i < count; ++i) SetItemFromField(row.GetItem(i), query.Field(i));
}

// Wants the same number of columns, in the same order, with lower-case item names: "id" fits a
// column ID, but an item named "ID" does not. The statement builders and parameter loops go by
// position and depend on this.
bool TCustomLocalDatabase::RowFitsTable(const TDBTableStructure& table, const TBaseDataset& row,
                                        std::string& errorText) const {
  bool fits = row.GetCount() == table.GetFieldCount();
  for (int i = 0; fits && i < row.GetCount(); ++i) {
    fits = row.GetItem(i).Name() == LowerAscii(table.GetField(i).Name);
  }
  if (!fits) errorText = "The row does not match the columns of table " + table.Name() + ".";
  return fits;
}

// The cache key has one digit per column, 1 for a set item: a row of five columns for STUDY
// without its third value gives "STUDY|i|11011". Unset columns are left out of the statement and
// so take their database default. Placeholders follow the item order, which is the order
// InsertDataset binds them in.
std::string TCustomLocalDatabase::InsertStatement(const TDBTableStructure& table, const TBaseDataset& row) {
  std::string key = table.Name() + "|i|";
  for (int i = 0; i < row.GetCount(); ++i) key += row.GetItem(i).IsSet() ? '1' : '0';
  {
    std::scoped_lock lock(cacheLock_);
    auto it = writeStatements_.find(key);
    if (it != writeStatements_.end()) return it->second;
  }
  std::string names;
  std::string values;
  for (int i = 0; i < row.GetCount(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    if (!item.IsSet()) continue;
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += item.Name();
    values += ":" + item.Name();
  }
  std::string statement = "insert into " + table.Name() + "(" + names + ") values (" + values + ")";
  // The lock was free while the text was built, so another thread may have stored the same key
  // meanwhile. emplace then keeps the earlier entry, which holds the same text.
  std::scoped_lock lock(cacheLock_);
  writeStatements_.emplace(key, statement);
  return statement;
}

// Unset columns are written as null and not skipped, so the update replaces the whole row. For the
// items id, hash and lastupdate with the last one unset, the text is "update STUDY set hash =
// :hash, lastupdate = null where id = :id". The ID's placeholder therefore comes last.
std::string TCustomLocalDatabase::UpdateStatement(const TDBTableStructure& table, const TBaseDataset& row) {
  std::string key = table.Name() + "|u|";
  for (int i = 0; i < row.GetCount(); ++i) key += row.GetItem(i).IsSet() ? '1' : '0';
  {
    std::scoped_lock lock(cacheLock_);
    auto it = writeStatements_.find(key);
    if (it != writeStatements_.end()) return it->second;
  }
  std::string statement = "update " + table.Name() + " set ";
  for (int i = 1; i < row.GetCount(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    if (i > 1) statement += ", ";
    statement += item.IsSet() ? item.Name() + " = :" + item.Name() : item.Name() + " = null";
  }
  const std::string& first = row.GetItem(0).Name();
  statement += " where " + first + " = :" + first;
  std::scoped_lock lock(cacheLock_);
  writeStatements_.emplace(key, statement);
  return statement;
}

// Picks the tables whose inserts, updates and deletes take countLock_ and so run one at a time.
// The comparison is case-sensitive and needs the structure's names in upper case.
bool TCustomLocalDatabase::IsCountedTable(const TDBTableStructure& table) {
  const std::string& name = table.Name();
  return name == "DICOMINSTAN" || name == "DICOMSERIES" || name == "STUDY" || name == "PATIENTS";
}

// ------------------------------------------------------------- row writes

bool TCustomLocalDatabase::InsertDataset(std::string_view tableName, const TBaseDataset& row,
                                         std::string& errorText) {
  errorText.clear();
  TActiveScope scope(*this);
  // An inactive database gives false with errorText left empty, while the failures below put a
  // text into it.
  if (!scope.Active()) return false;
  const TDBTableStructure* table = FindTable(tableName);
  if (table == nullptr) {
    errorText = "Unknown table: " + std::string(tableName);
    return false;
  }
  if (!RowFitsTable(*table, row, errorText)) return false;

  const std::string statement = InsertStatement(*table, row);
  int leafCount = 0;
  {
    // This block ends both the lease and the count lock before a leaf is split, so the split hook
    // runs while holding neither.
    TPairLease lease(pool_);
    std::unique_lock countLock(countLock_, std::defer_lock);
    // Insert, update and delete take the pair first and this lock second. Code that did it the
    // other way round could deadlock with them once the pool is used up.
    if (IsCountedTable(*table)) countLock.lock();
    try {
      TSqlQuery& query = lease.Query();
      query.SetSQL(statement);
      lease.Transaction().Start();
      int param = 0;
      for (int i = 0; i < row.GetCount(); ++i) {
        // param counts only the set items, to match the placeholders: with the pattern 11011, item
        // 3 goes to parameter 2.
        if (row.GetItem(i).IsSet()) SetParamFromItem(row.GetItem(i), query.Param(param++));
      }
      query.ExecSQL();
      if (replicationEnabled_) {
        leafCount = HashTreeAdd(table->Name(), row.GetItem(0).GetAsString(), row.GetItem(1).GetAsString());
      }
      lease.Transaction().Commit();
      lease.Done();
    } catch (const std::exception& e) {
      lease.Transaction().RollbackQuietly();
      errorText = e.what();
      return false;
    }
  }
  // The count stays 0 without replication, and the hook in this class returns 0 as well, so a
  // split is asked for only when another implementation reports 512 or more.
  if (leafCount >= 512) HashTreeSplitLeaf(table->Name(), row.GetItem(0).GetAsString(), leafCount);
  return true;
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
  TSqlQuery& query = lease.Query();
  TSqlTransaction& transaction = lease.Transaction();
  try {
    // The old hash is read with the row locked and the update follows in the
    // same transaction, so two concurrent updates of one row cannot both
    // take the same old hash out of the hash tree.
    query.SetSQL(StatementsOf(*table).OldHash);
    transaction.Start();
    query.Param(0).SetString(id);
    query.Open();
    // A missing row is not treated as an error: the transaction is ended normally and false comes
    // back with errorText empty.
    if (query.Eof()) {
      query.Close();
      transaction.Commit();
      lease.Done();
      return false;
    }
    const std::string oldHash = query.Field(0).AsString();
    // One query object serves both statements, so the first result set is closed before the new
    // text goes in.
    query.Close();

    query.SetSQL(statement);
    int param = 0;
    for (int i = 1; i < row.GetCount(); ++i) {
      if (row.GetItem(i).IsSet()) SetParamFromItem(row.GetItem(i), query.Param(param++));
    }
    // param now equals the number of set items after the first, which is the index of the ID
    // placeholder in the where clause.
    SetParamFromItem(row.GetItem(0), query.Param(param));
    query.ExecSQL();
    if (replicationEnabled_) {
      // The old hash has to leave the tree before the new one enters under the same ID. One entry
      // goes and one comes, so no leaf split is considered here.
      HashTreeRemove(table->Name(), id, oldHash);
      HashTreeAdd(table->Name(), id, newHash);
    }
    transaction.Commit();
    lease.Done();
    return true;
  } catch (const std::exception& e) {
    query.Close();
    transaction.RollbackQuietly();
    errorText = "An error occured in UpdateDataset! SQL statement: " + statement + ". Error message: " + e.what();
    return false;
  }
}

// Works on the caller's query and transaction, so the delete and its tombstone are committed
// together or not at all. The caller's result set must be closed already, because the query gets a
// new text.
void TCustomLocalDatabase::WriteTombstone(TSqlQuery& query, const std::string& table, const std::string& id) {
  std::unique_ptr<TRepDataset> tombstone = NewRow(RequireTable(kDeleteTable));
  tombstone->GetItem(0).SetAsString(NewHash());
  tombstone->GetItem(2).SetAsDateTime(RowTimestampNow());
  tombstone->GetItem(3).SetAsString(table);
  tombstone->GetItem(4).SetAsString(id);
  // Supplies item 1, the row's hash, and therefore comes after the other items have their values.
  tombstone->CalcHash();
  query.SetSQL(InsertStatement(RequireTable(kDeleteTable), *tombstone));
  // The items filled above are the first five columns, so item i is also parameter i.
  for (int i = 0; i < 5; ++i) SetParamFromItem(tombstone->GetItem(i), query.Param(i));
  query.ExecSQL();
  if (replicationEnabled_) {
    const std::string tombstoneId = tombstone->GetItem(0).GetAsString();
    const int leafCount = HashTreeAdd(kDeleteTable, tombstoneId, tombstone->GetItem(1).GetAsString());
    if (leafCount >= 512) HashTreeSplitLeaf(kDeleteTable, tombstoneId, leafCount);
  }
}

// Reads the row's hash under a lock, takes its entry out of the hash tree, deletes the row and
// adds the tombstone, with the database steps in one transaction. noTombstone leaves out just the
// last step, so the ID filters will not learn of the delete.
bool TCustomLocalDatabase::DeleteDataset(std::string_view tableName, const std::string& id, std::string& errorText,
                                         bool noTombstone) {
  errorText.clear();
  TActiveScope scope(*this);
  if (!scope.Active()) return false;
  const TDBTableStructure* table = FindTable(tableName);
  if (table == nullptr) {
    errorText = "Unknown table: " + std::string(tableName);
    return false;
  }

  TPairLease lease(pool_);
  std::unique_lock countLock(countLock_, std::defer_lock);
  if (IsCountedTable(*table)) countLock.lock();
  TSqlQuery& query = lease.Query();
  TSqlTransaction& transaction = lease.Transaction();
  // Tells the handler whether the tree entry is already gone, since a failure before that point
  // must not add it again. oldHash is declared out here so that the handler can reach it.
  bool removedFromTree = false;
  std::string oldHash;
  try {
    query.SetSQL(StatementsOf(*table).OldHash);
    transaction.Start();
    query.Param(0).SetString(id);
    query.Open();
    if (query.Eof()) {
      // No such row: nothing is deleted and no tombstone is written.
      query.Close();
      transaction.Commit();
      lease.Done();
      return false;
    }
    oldHash = query.Field(0).AsString();
    query.Close();
    if (replicationEnabled_) {
      HashTreeRemove(table->Name(), id, oldHash);
      removedFromTree = true;
    }
    query.SetSQL(StatementsOf(*table).Delete);
    query.Param(0).SetString(id);
    query.ExecSQL();
    if (table->Name() != kDeleteTable && !noTombstone) WriteTombstone(query, table->Name(), id);
    transaction.Commit();
    lease.Done();
    return true;
  } catch (const std::exception& e) {
    // The rollback restores the database but not the tree, so the removed entry is put back by
    // hand.
    if (removedFromTree) HashTreeAdd(table->Name(), id, oldHash);
    query.Close();
    transaction.RollbackQuietly();
    errorText = e.what();
    return false;
  }
}

// ------------------------------------------------------------------ reads

bool TCustomLocalDatabase::RowExists(std::string_view tableName, const std::string& id) {
  TActiveScope scope(*this);
  // An inactive database answers as if the row were absent, whereas an unknown table or a database
  // error raises.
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
  // Zero can mean an inactive database as well as an empty table.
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
    // The prefix becomes a LIKE pattern: "3A" turns into "3A%" and selects the IDs that begin with
    // 3A, and an empty prefix does not narrow the selection. A "%" or "_" inside the prefix would
    // act as a wildcard.
    query.Param(0).SetString(prefix + "%");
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
  // Each run of IDs is read by a statement and transaction of its own, so a long list is not one
  // snapshot. IDs without a row are passed over, and the rows need not come in the order of the
  // IDs.
  for (const std::vector<std::string>& chunk : Chunks(ids, kIdsPerStatement)) {
    std::string statement = "Select * from " + table.Name() + " where ";
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (i > 0) statement += " or ";
      // Numbering the placeholders keeps them apart: two IDs give "(ID = :ID0) or (ID = :ID1)".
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

// Returns those of the given IDs that have a tombstone for this table, in the order the database
// gives them. A row that was deleted, stored again and deleted again can have two tombstones, and
// its ID then appears twice. Both callers already hold an activity scope.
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
      // Parameter 0 is the table name, so the first ID goes to parameter 1.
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
  // Keeps the IDs without a tombstone in their given order. With an inactive database the list
  // stays as it was, so an unchanged list does not prove that nothing was deleted.
  std::erase_if(ids, [&](const std::string& id) {
    return std::find(deleted.begin(), deleted.end(), id) != deleted.end();
  });
}

void TCustomLocalDatabase::FilterDeletedIDs(std::string_view tableName, std::vector<std::string>& ids) {
  TActiveScope scope(*this);
  if (!scope.Active() || ids.empty()) return;
  const TDBTableStructure& table = RequireTable(tableName);
  // The opposite of RemoveRepDeleteIDs: the tombstoned IDs remain. The list is replaced by the
  // query result and so takes over its order and repeats.
  ids = TombstonedIDs(table, ids);
}

// Uses two transactions on one pair: the first collects the IDs and hashes of old tombstones, the
// second deletes them. Database errors end the run without reaching the caller, and tombstones
// still stored can be picked up by a later call.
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
    // The clock value counts days, so the subtraction goes back that many days: with a value of
    // 30, tombstones last updated more than 30 days ago are chosen.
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

  try {
    transaction.Start();
    if (replicationEnabled_) {
      // The tree needs the hash as well as the ID, which is why the first query collected both.
      for (const auto& [id, hash] : old) HashTreeRemove(kDeleteTable, id, hash);
    }
    query.SetSQL(StatementsOf(*table).Delete);
    // The statement text is set once and just its parameter changes from row to row.
    for (const auto& [id, hash] : old) {
      query.Param(0).SetString(id);
      query.ExecSQL();
    }
    transaction.Commit();
    lease.Done();
  } catch (const std::exception&) {
    if (replicationEnabled_) {
      // As in DeleteDataset, the rollback does not reach the tree, so the entries are added again
      // from the collected list.
      for (const auto& [id, hash] : old) HashTreeAdd(kDeleteTable, id, hash);
    }
    transaction.RollbackQuietly();
  }
}

// ------------------------------------------------------- hash-tree hooks

int TCustomLocalDatabase::HashTreeAdd(const std::string&, const std::string&, const std::string&) { return 0; }
// Gets the hash the row had in the database before the change, not the new one.
void TCustomLocalDatabase::HashTreeRemove(const std::string&, const std::string&, const std::string&) {}
void TCustomLocalDatabase::HashTreeSplitLeaf(const std::string&, const std::string&, int) {}
// Called at the end of activation when replication is enabled, with templates and statements
// already built.
void TCustomLocalDatabase::LoadHashTrees() {}
// Called at the start of deactivation when replication is enabled, before anything is cleared.
void TCustomLocalDatabase::SaveHashTrees() {}

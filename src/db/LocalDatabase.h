#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/DBConnectionQueue.h"
#include "db/DatabaseStructure.h"
#include "db/DatabaseUpdater.h"
#include "db/HashTree.h"
#include "db/KeyHolds.h"
#include "db/RepDataset.h"
#include "platform/IDGenerator.h"

/// UTC now as a day count, rounded to the 1/10000 s that the database keeps
/// of a timestamp. Rows are stamped with it before their hash is computed,
/// so the hash of a row read back equals the stored one.
double RowTimestampNow();

/// While one exists, the look-ups of its thread (TReadTransaction) read the
/// last committed version of a row that another transaction is changing,
/// instead of waiting for that transaction to end. For readers that read
/// the archive as committed and must not wait for the committer: its
/// transactions update the counters of the study and series rows that the
/// storing path looks up for every object, and each such wait carried a
/// commit, with its synchronous page writes, into an object's answer.
class TCommittedVersionReads {
 public:
  TCommittedVersionReads();
  ~TCommittedVersionReads();
  TCommittedVersionReads(const TCommittedVersionReads&) = delete;
  TCommittedVersionReads& operator=(const TCommittedVersionReads&) = delete;
  static bool Active();
};

/// Starts a pooled pair's transaction for reading only and gives the
/// pair its usual parameters back when it goes. A read-write transaction
/// writes the database header through to disk when it starts; a
/// read-only one does not, so look-ups cost the storing path no disk
/// write. Statements that change rows fail in it.
class TReadTransaction {
 public:
  explicit TReadTransaction(TSqlTransaction& transaction);
  ~TReadTransaction();
  TReadTransaction(const TReadTransaction&) = delete;
  TReadTransaction& operator=(const TReadTransaction&) = delete;

 private:
  TSqlTransaction& transaction_;
  std::vector<std::string> params_;
};

/// One row write of a unit of work (TCustomLocalDatabase::WriteUnit).
struct TUnitWrite {
  /// Clear: every row of the table goes, without tombstones (a restore
  /// replaces the table's rows in this database only).
  /// Recount: the relation counts that the counting triggers keep are set
  /// to what the rows hold when the step runs: for a DICOMSERIES step the
  /// series with the Series Instance UID in Id, its study and patient; for
  /// a STUDY step the study with the Study Instance UID in Id and its
  /// patient; for a PATIENTS step the patient with the ID in Id. No row is
  /// stamped, no hash tree changes and nothing is replicated (as with the
  /// triggers). For rows that arrive from peers in another order than the
  /// one they were written in, which the triggers cannot count.
  enum class TKind { Insert, Update, Delete, Clear, Recount };
  TKind Kind = TKind::Insert;
  std::string Table;
  /// Insert and update: not owned; stamped (ID, HASH, LASTUPDATE) by the
  /// caller. Delete: none.
  TBaseDataset* Row = nullptr;
  /// Delete only: the row's ID. A row that is gone already is no failure;
  /// a deleted one leaves its tombstone, as a single delete does. Recount:
  /// the key of the rows to recount.
  std::string Id;
  /// Update only: columns (lower-case names) the update leaves as they
  /// are stored, such as the relation counts the database's triggers keep.
  std::vector<std::string> KeptColumns;
  /// Insert only: every column is named in the statement, unset ones as
  /// NULL, so that the rows of one table share one prepared statement
  /// (a restore writes many rows with differing NULL columns).
  bool AllColumns = false;
};

/// The server's handle on its own Firebird database. Activation opens the
/// connection pool, creates the schema in an empty database, upgrades an
/// older one, and reads the table structure. Row writes insert, update or
/// delete one row each in a transaction of their own and record every
/// deletion as a tombstone in SYS_REP_DELETE; the read operations serve the
/// replication layer.
///
/// Table names are looked up in the table structure (letter case ignored)
/// and written into statements as the structure names them; a name the
/// structure does not know is refused. Values are always bound.
///
/// Any thread may call the row and read operations at once, each on its own
/// pooled connection. They run under a shared hold of the activation lock,
/// so switching the database off waits for operations in progress.
///
/// With replication on, the database keeps one hash tree per table over
/// the rows' ID and HASH: loaded from the copy saved at the last clean stop,
/// or built from the tables, kept current by every row write, and saved
/// again when the database is switched off.
class TCustomLocalDatabase {
 public:
  /// The pool's maximum number of connections.
  static constexpr std::int32_t kConnectionCount = 8;
  /// How long tombstones are kept, in days.
  static constexpr double kDeleteKeepDays = 365.0;
  /// IDs per statement of the look-ups by ID lists, which keeps every
  /// statement well below the database's statement size.
  static constexpr size_t kIdsPerStatement = 100;

  /// `clock` is the pool's time source (tests replace it).
  explicit TCustomLocalDatabase(TDayClock clock = {});
  virtual ~TCustomLocalDatabase();
  TCustomLocalDatabase(const TCustomLocalDatabase&) = delete;
  TCustomLocalDatabase& operator=(const TCustomLocalDatabase&) = delete;

  /// Connection parameters; they apply to connections made afterwards.
  void SetHostName(const std::string& value);
  void SetDatabaseName(const std::string& value);
  void SetUserName(const std::string& value);
  /// Kept by the pool for new connections only; never logged.
  void SetPassword(const std::string& value);
  /// Set before activation: with replication on, the table hash trees are
  /// kept.
  void SetReplicationEnabled(bool enabled);
  bool ReplicationEnabled() const { return replicationEnabled_; }
  /// Receives the database's log lines; set before activation.
  void SetOnLog(TLocalDBLogEvent onLog) { onLog_ = std::move(onLog); }

  /// Opens or closes the database. Opening creates the schema in a database
  /// without tables, runs the connection test, upgrades a database below
  /// the current version and reads the table structure; any failure raises
  /// (the database's own error where it has one) and leaves the database
  /// closed, for the caller to retry.
  void SetActive(bool active);
  bool Active() const;

  /// A new row key (TimeOrderedRowId): the time now, then the SHA-1 of a
  /// fresh random identifier.
  std::string NewHash();
  /// A new row of the table with every column unset, or nullptr when the
  /// database is closed or the structure does not know the table.
  std::unique_ptr<TRepDataset> NewDataset(std::string_view table) const;

  /// Inserts the row as it is (the caller stamps ID, HASH and LASTUPDATE),
  /// binding its set columns. False with the database's error in
  /// `errorText` when it fails; false with an empty text when closed.
  bool InsertDataset(std::string_view table, const TBaseDataset& row, std::string& errorText);
  /// Overwrites the row with the same ID (item 0): set columns get their
  /// values, unset ones NULL. The row is locked while its old hash is read,
  /// and both happen in the update's transaction. False with an empty text
  /// when no row has that ID.
  bool UpdateDataset(std::string_view table, const TBaseDataset& row, std::string& errorText);
  /// Writes the rows of one unit of work, in order, in one transaction:
  /// all of them or none. An update overwrites the row with the same ID as
  /// UpdateDataset does, except for its kept columns, and fails the unit
  /// when no row has that ID. A delete removes the row and writes its
  /// tombstone as DeleteDataset does, and skips a row that is gone already.
  /// A clear deletes every row of its table without tombstones; the hash
  /// trees lose the rows with the commit and keep them when it fails.
  /// Units of several threads that arrive
  /// together share one transaction and its commit; each caller returns
  /// once the transaction holding its unit has ended, and a unit that fails
  /// does not fail the others. False with the database's error in
  /// `errorText`; false with an empty text when closed.
  bool WriteUnit(std::vector<TUnitWrite>& writes, std::string& errorText);
  /// Deletes the row with that ID and, unless `noTombstone` is set or the
  /// table is SYS_REP_DELETE, writes its tombstone in the same transaction.
  /// False with an empty text when no row has that ID.
  bool DeleteDataset(std::string_view table, const std::string& id, std::string& errorText,
                     bool noTombstone = false);

  /// Read operations. Closed: false, 0, or the lists untouched. Database
  /// errors and unknown tables raise after the transaction is rolled back.
  bool RowExists(std::string_view table, const std::string& id);
  std::int32_t CountRows(std::string_view table);
  /// Appends (ID, HASH, LASTUPDATE) of every row whose ID starts with
  /// `prefix`.
  void GetRowTriples(std::string_view table, const std::string& prefix, TDBTableRowTripleList& list);
  /// Appends the full rows whose ID is in `ids`; IDs without a row are
  /// skipped, and so are rows that cannot be read.
  void GetDatasets(std::string_view table, const std::vector<std::string>& ids, TRepDataList& rows);
  /// Removes from `ids` every ID that has a tombstone for the table.
  void RemoveRepDeleteIDs(std::string_view table, std::vector<std::string>& ids);
  /// Replaces `ids` by those of them that have a tombstone for the table.
  void FilterDeletedIDs(std::string_view table, std::vector<std::string>& ids);
  /// Deletes the tombstones older than kDeleteKeepDays (UTC); a failure
  /// rolls back quietly.
  void PurgeRepDeletes();

  /// The hash tree of a table (name in any letter case), or nullptr when
  /// replication is off, the database is closed or the table has no tree.
  /// The tree lives until the next activation or the database's end; read
  /// its nodes through its LockRoot.
  TDBHashTree* FindHashTree(std::string_view table) const;
  /// Rows that a leaf holds before it is split.
  static constexpr std::int32_t kLeafSplitCount = 512;

  /// Connections in use.
  int BusyCount() const;
  /// Holds the keys that writers of patient, study and series rows hold
  /// while they find or create them; every writer of those rows (the
  /// storing path, rows arriving from replication peers) takes them. The
  /// keys are held among the threads of this process (TKeyHolds) and,
  /// where other processes can attach to the same database, then in the
  /// database, so that their writers wait too: the hold writes a
  /// SYS_LOCAL_STORAGE row named after each key, in key order, in a
  /// transaction of its own that it never commits. Another transaction
  /// writing the same name waits until this one ends; the hold rolls it
  /// back when it goes, so no row stays. Raises (the database's error)
  /// when the database cannot be reached; the process's hold is then given
  /// back.
  /// `giveUp` ends a wait for this process's threads as TKeyHolds::Hold
  /// says, with an empty hold.
  [[nodiscard]] TKeyHolds::THold HoldKeys(std::vector<std::string> keys,
                                          const std::function<void(bool)>& waiting = {},
                                          const std::function<bool()>& giveUp = {});
  /// Has every writer waiting in HoldKeys ask its `giveUp` again.
  void WakeKeyHolds() { keyHolds_.Wake(); }
  /// Where HoldKeys holds keys beyond this process's threads.
  enum class THoldReach {
    /// In the database too, unless the embedded engine of this process
    /// holds the database file alone (it locks the file exclusively when
    /// it does not share it): then no other process can attach, and the
    /// holds stay in memory. Decided at each activation.
    Automatic,
    /// Always in the database too.
    Database,
  };
  /// Set before activation; Automatic by default.
  void SetHoldReach(THoldReach reach) { holdReach_ = reach; }
  /// True when the active database's holds are written into it.
  bool HoldsInDatabase() const { return holdsInDatabase_.load(); }
  /// Sets the relation counts of the patient's row (studies, series and
  /// instances: the columns the counting triggers keep) to what the rows
  /// of the patient hold now. For writers that move rows from one patient
  /// to another, which no trigger counts, and for repairs. Runs in a
  /// transaction of its own under the count lock, so that no counted write
  /// of this process falls between the count and the update; no row is
  /// stamped or replicated, as with the triggers. False when closed;
  /// database errors raise ELocalDBException.
  bool RecountPatient(const std::string& serverPatId);
  /// Rows this object has inserted into the table (upper-case name) since
  /// it was made, counted at each commit: the growth of a table without a
  /// scan of it.
  std::int64_t InsertedRows(const std::string& table) const;
  /// Closes the pooled connections as they come free, so that statements
  /// and triggers are prepared again (TDBConnectionQueue::Renew); for
  /// plans that new index statistics should change.
  void RenewConnections();
  /// The name of a key's row in SYS_LOCAL_STORAGE while it is held.
  static std::string HoldRowName(const std::string& key);
  /// The name of the committed SYS_LOCAL_STORAGE row (no data) that
  /// activation writes when it is missing: it keeps a data page of the
  /// table in place for the rows of key holds.
  static constexpr const char* kHoldPageRow = "keyholds page";
  /// The table structure read at activation; valid while active.
  const TDatabaseStructure& Structure() const { return structure_; }

 protected:
  /// Holds the activation lock shared for one operation.
  class TActiveScope {
   public:
    explicit TActiveScope(const TCustomLocalDatabase& db) : db_(db), lock_(db.activeLock_) {}
    bool Active() const { return db_.active_; }

   private:
    const TCustomLocalDatabase& db_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  TDBConnectionQueue& Pool() { return pool_; }
  void Log(int level, const std::string& message) const;
  /// The structure's table of that name, letter case ignored, or nullptr.
  /// Call within a TActiveScope.
  const TDBTableStructure* FindTable(std::string_view name) const;
  /// A new empty row of a table of the structure. Call within a
  /// TActiveScope.
  std::unique_ptr<TRepDataset> NewRow(const TDBTableStructure& table) const;
  /// Reads the current result row into `row`, column i into item i; NULL
  /// columns leave their item unset.
  static void ReadRow(const TSqlQuery& query, TBaseDataset& row);

 private:
  struct TTableStatements;

  TDBConnectionQueue pool_;
  TKeyHolds keyHolds_;
  THoldReach holdReach_ = THoldReach::Automatic;
  // Decided at activation from holdReach_ and the engine's lock of the file.
  std::atomic<bool> holdsInDatabase_{true};
  // Pairs whose open transactions carry database key holds, apart from
  // pool_: a writer that holds keys still needs pooled pairs for its
  // look-ups and its unit, which holds must never use up.
  TDBConnectionQueue holdPool_;
  // Guards switching holdPool_ on and off. Taken after activeLock_.
  std::mutex holdPoolLock_;
  TIDGenerator idGenerator_;
  TLocalDBLogEvent onLog_;
  bool replicationEnabled_ = false;

  // Guards active_, structure_, templates_ and statements_: changed only by
  // SetActive under the exclusive hold; read by operations under a shared
  // hold. Taken before countLock_ and before any pool lock.
  mutable std::shared_mutex activeLock_;
  bool active_ = false;
  TDatabaseStructure structure_;
  // Empty rows by lower-case table name.
  std::unordered_map<std::string, std::unique_ptr<TRepDataset>> templates_;
  // Fixed statement texts by upper-case table name.
  std::unordered_map<std::string, std::unique_ptr<TTableStatements>> statements_;

  // Guards writeStatements_: insert and update texts by table and the set
  // of columns they write.
  mutable std::mutex cacheLock_;
  std::unordered_map<std::string, std::string> writeStatements_;

  // The counting insert triggers leave the inserts of the row writer's
  // transactions to it (TDeferredCounts); decided at activation.
  bool deferCounts_ = false;

  // Serialises the row writes of the tables whose counting triggers update
  // patient, study and series rows, so that concurrent stores of one study
  // never conflict on those rows. Taken after a pooled pair is in hand.
  std::mutex countLock_;

  // Guards inserted_: committed inserts by upper-case table name.
  mutable std::mutex insertedLock_;
  std::unordered_map<std::string, std::int64_t> inserted_;

  // Units of work, and single inserts into counted tables, are written in
  // batches: the first waiting thread becomes the writer, takes every unit
  // queued so far, and those queued while it writes, and commits them in
  // one transaction, while the others wait for their result. The counts
  // of its inserts are added once per counter row, the count lock is held
  // once, and the commit's page writes are shared. Guards
  // batchQueue_, batchWriting_ and the Done flags; held briefly and never
  // while waiting for another lock.
  struct TUnitStep;
  struct TQueuedUnit;
  std::mutex batchLock_;
  std::condition_variable batchDone_;
  std::vector<TQueuedUnit*> batchQueue_;
  bool batchWriting_ = false;

  void Activate();
  void Deactivate();
  void CreateSchema(TDBConnectionPair& pair);
  // Writes the committed row that keeps a data page of SYS_LOCAL_STORAGE
  // for the rows of key holds, when it is missing.
  void KeepHoldPage(TDBConnectionPair& pair);
  // True when the pair's database is a file that the embedded engine of
  // this process holds alone, so no other process can attach to it.
  static bool EngineHoldsFileAlone(TDBConnectionPair& pair);
  void WriteSeedRows(TDBConnectionPair& pair);
  bool SeedRowsMissing(TDBConnectionPair& pair);
  int ReadVersion(TDBConnectionPair& pair);
  // True when the counting insert triggers leave the inserts of a
  // transaction that defers its counts alone; redefines older ones first.
  bool TriggersLeaveCountsToWriter(TDBConnectionPair& pair);
  void BuildTemplates();

  const TTableStatements& StatementsOf(const TDBTableStructure& table) const;
  // Refuses rows whose items are not the table's columns in order.
  bool RowFitsTable(const TDBTableStructure& table, const TBaseDataset& row, std::string& errorText) const;
  /// `allColumns`: every column named, unset ones bound as NULL.
  std::string InsertStatement(const TDBTableStructure& table, const TBaseDataset& row,
                              bool allColumns = false);
  // Unset columns are written NULL; columns flagged in `kept` (by item
  // index) are left out.
  std::string UpdateStatement(const TDBTableStructure& table, const TBaseDataset& row,
                              const std::vector<bool>* kept = nullptr);
  static bool IsCountedTable(const TDBTableStructure& table);
  // The statements of a recount step of the table (one parameter, KEY);
  // none for a table without relation counts.
  static std::vector<const std::string*> RecountStatements(const std::string& table);
  // The unit's step for one write; false with `errorText` for a table the
  // structure does not know or a row that does not fit it. Call within a
  // TActiveScope.
  bool PrepareStep(const TUnitWrite& write, TUnitStep& step, std::string& errorText);
  // Queues the unit and returns when it is written or has failed; then
  // splits the leaves its rows filled.
  void RunUnit(TQueuedUnit& unit);
  // Writes a batch, with the units queued meanwhile added to it: together
  // in one transaction, or, when that fails, each in its own so every unit
  // gets its own result.
  void WriteBatch(std::vector<TQueuedUnit*>& batch);
  // One transaction for the units, its writes and commit under the count
  // lock; true when committed. With `takeQueued` the units queued while it
  // writes join `units` before the commit. On failure the transaction is
  // rolled back, the tree changes are undone and a single unit gets the
  // error.
  bool WriteUnits(TDBConnectionPair& pair, std::vector<TQueuedUnit*>& units, bool takeQueued);
  // Runs one step's statements in the open transaction; `lockCounts` is
  // called right before the first statement that changes or locks a row.
  template <class LockCounts>
  void WriteStep(TSqlQuery& query, TUnitStep& step, LockCounts&& lockCounts);
  // Writes the tombstone row; answers its (ID, HASH) for the tree upkeep.
  std::pair<std::string, std::string> WriteTombstone(TSqlQuery& query, const std::string& table,
                                                     const std::string& id);
  // IDs of `ids` that have a tombstone for the table, in the order found.
  std::vector<std::string> TombstonedIDs(const TDBTableStructure& table, const std::vector<std::string>& ids);
  const TDBTableStructure& RequireTable(std::string_view name) const;

  // The table hash trees, one per table of the structure in its order.
  // Replaced only by SetActive under the exclusive activation hold; the
  // trees themselves change under their own locks.
  std::vector<std::unique_ptr<TDBHashTree>> hashTrees_;

  // Keeps leaf splits apart from row writes between their tree change and
  // their commit: a write holds it shared from its first tree change until
  // its transaction has ended (and any tree change is undone), a split holds
  // it exclusively while it refills the leaf from the committed rows. So the
  // rows a split reads are exactly the rows the tree counts. Taken after a
  // pooled pair is in hand and after countLock_; a tree's own lock is taken
  // inside it.
  std::shared_mutex splitLock_;

  // Hash-tree upkeep while replication is on. A row whose ID or HASH is not
  // 40 hexadecimal digits stays out of the trees; the add answers the count
  // of the leaf that received the row, 0 when none did.
  TDBHashTree* FindTree(std::string_view table) const;
  int HashTreeAdd(const std::string& table, const std::string& id, const std::string& hash);
  void HashTreeRemove(const std::string& table, const std::string& id, const std::string& hash);
  void LoadOrBuildHashTrees();
  bool LoadHashTrees();
  void BuildHashTrees();
  void SaveHashTrees();
  // Splits the leaf that holds `id` when it holds more than 511 rows and
  // fills its children from the table; raises ELocalDBException when the
  // children do not add up to the leaf.
  void SplitLeaf(const std::string& table, const std::string& id);
};

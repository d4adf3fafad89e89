#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

/// Errors of the SQL layer: the database's own errors (with Firebird's
/// message text and error code) and misuse of the layer.
class ESqlError : public Exception {
 public:
  explicit ESqlError(std::string message, long code = 0) : Exception(std::move(message)), code_(code) {}
  std::string_view ClassName() const noexcept override { return "ESqlError"; }
  /// Firebird's error code (the first code of the status vector), 0 when the
  /// layer raised the error itself.
  long Code() const noexcept { return code_; }

 private:
  long code_;
};

/// Column types as the SQL layer reports them for a result column.
enum class TSqlColumnType {
  Unknown,    ///< a type the layer does not map
  String,     ///< VARCHAR
  FixedChar,  ///< CHAR
  Memo,       ///< BLOB SUB_TYPE TEXT
  SmallInt,   ///< SMALLINT (NUMERIC/DECIMAL of scale 0 stored so)
  Integer,    ///< INTEGER (NUMERIC/DECIMAL of scale 0 stored so)
  LargeInt,   ///< BIGINT (NUMERIC/DECIMAL of scale 0 stored so)
  Boolean,    ///< BOOLEAN
  Float,      ///< FLOAT, DOUBLE PRECISION
  Date,       ///< DATE
  Time,       ///< TIME
  Timestamp,  ///< TIMESTAMP
  Blob,       ///< BLOB of any sub-type but text
  Bcd,        ///< NUMERIC/DECIMAL with a scale
  Bytes,      ///< CHAR/VARCHAR in the OCTETS character set
};

/// Description of one result column.
struct TSqlColumn {
  std::string Name;          ///< the column's name in the result (its alias)
  std::string RelationName;  ///< the table it comes from, or empty
  TSqlColumnType Type = TSqlColumnType::Unknown;
  int ByteLength = 0;     ///< length in bytes as the client library reports it
  int CharLength = 0;     ///< declared length in characters of CHAR/VARCHAR, else 0
  int Scale = 0;          ///< decimal scale of exact numerics (negative)
  bool Required = false;  ///< declared NOT NULL
};

class TSqlTransaction;

/// What a prepared statement does, as the database reports it. An execute
/// block that returns rows reports Select, as a select does.
enum class TSqlStatementType {
  Unknown,
  Select,
  SelectForUpdate,
  Insert,
  Update,
  Delete,
  DDL,
  ExecProcedure,
  Other,
};

/// One connection to a Firebird database. An empty host opens the database
/// file in this process with the embedded engine; a host name selects a
/// server. The character set defaults to "UTF8". A connection is used by one
/// thread at a time, and outlives its transactions and queries.
///
/// The connection keeps the statements its queries prepared (the 64 used
/// last) and hands each to the next query of the same text, so a text is
/// prepared once per connection. They are dropped when it detaches and
/// whenever a statement that may change tables runs on it
/// (ExecuteImmediate, or a query's DDL); changes made through other
/// connections are not seen.
class TSqlConnection {
 public:
  TSqlConnection();
  ~TSqlConnection();
  TSqlConnection(const TSqlConnection&) = delete;
  TSqlConnection& operator=(const TSqlConnection&) = delete;

  void SetHostName(const std::string& value);
  void SetDatabaseName(const std::string& value);
  void SetUserName(const std::string& value);
  /// Kept in memory for Open only; never logged.
  void SetPassword(const std::string& value);
  void SetCharSet(const std::string& value);
  const std::string& HostName() const;
  const std::string& DatabaseName() const;

  /// Attaches to the database; raises ESqlError with the database's message.
  /// Without a host name the engine runs in this process and removes old
  /// record versions cooperatively (see SqlConnection.cpp).
  void Open();
  /// Detaches (rolling back transactions left open); never raises.
  void Close() noexcept;
  bool Connected() const;
  /// True when the attached database writes its pages through to the disk
  /// at every commit (forced writes); raises ESqlError when not connected or
  /// the engine does not answer.
  bool ForcedWrites();

  /// The transaction that Open and the catalogue reads use when none is
  /// given; not owned.
  void SetDefaultTransaction(TSqlTransaction* transaction);
  TSqlTransaction* DefaultTransaction() const;

  /// Runs one statement without parameters in the given (started)
  /// transaction. Named-parameter markers are not rewritten, so DDL and
  /// procedure bodies with ":variable" references pass unchanged.
  void ExecuteImmediate(TSqlTransaction& transaction, const std::string& sql);

  /// The names of the user tables (system tables and views left out), ordered
  /// by name, without the catalogue's blank padding.
  std::vector<std::string> GetTableNames(TSqlTransaction& transaction);
  /// The primary-key columns of a table, by their position in the key,
  /// trimmed. `table` is matched exactly as the catalogue stores it.
  std::vector<std::string> GetPrimaryKeyColumns(TSqlTransaction& transaction, const std::string& table);

  /// Creates a new database file (page size 16384, default character set
  /// UTF8, forced writes on) and detaches from it. Raises ESqlError when it exists or cannot
  /// be made.
  static void CreateDatabase(const std::string& host, const std::string& database, const std::string& user,
                             const std::string& password);

  struct Impl;
  Impl& GetImpl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// A transaction on one connection, started from parameter lines such as
/// "isc_tpb_read_committed", "isc_tpb_wait", "isc_tpb_no_rec_version".
class TSqlTransaction {
 public:
  explicit TSqlTransaction(TSqlConnection& connection);
  /// Rolls back a transaction still open.
  ~TSqlTransaction();
  TSqlTransaction(const TSqlTransaction&) = delete;
  TSqlTransaction& operator=(const TSqlTransaction&) = delete;

  /// Replaces the parameter lines; an unknown line raises ESqlError.
  void SetParams(const std::vector<std::string>& lines);
  const std::vector<std::string>& Params() const;

  /// A read-only read-committed transaction ends by Commit or Rollback
  /// only for the caller: it stays open in the database, and the next
  /// Start with the same parameters takes it up again instead of beginning
  /// a new one (each of its statements still sees every earlier commit).
  void Start();
  void Commit();
  void Rollback();
  /// Rolls back and swallows errors (for clean-up paths). A read-only
  /// transaction kept for the next Start stays.
  void RollbackQuietly() noexcept;
  /// Ends the transaction and the read-only one kept for the next Start.
  void EndAll() noexcept;
  bool InTransaction() const;

  TSqlConnection& Connection() const;

  struct Impl;
  Impl& GetImpl() const { return *impl_; }

 private:
  bool Park() noexcept;

  std::unique_ptr<Impl> impl_;
};

/// Commits that may have changed rows of watched tables, counted per table
/// from the start of the process. A transaction counts for a table once its
/// commit has returned (or failed, when it may have gone through), if one of
/// its statements other than a plain select named the table (or counted its
/// writes under it, TSqlQuery::CountWritesAs). A reader that finds the same
/// count for the tables of its statement before and after it read knows
/// that no such commit came in between, so what it derived from the rows may
/// be kept until the count moves. Names are matched as written in the
/// statements, whatever their case; watching is process-wide and only ever
/// widens.
void WatchTableWrites(const std::vector<std::string>& names);
/// The sum of the counts of the watched names that `sql` names.
std::uint64_t WatchedTableCommits(std::string_view sql);

class TSqlQuery;

/// A parameter of a query, set by position or name. A parameter that is not
/// set is NULL. Handles stay valid until the query's text changes.
class TSqlParam {
 public:
  void SetNull();
  void SetInt64(std::int64_t value);
  void SetDouble(double value);
  /// Days since 1899-12-30 (see platform/SqlDateTime.h).
  void SetDateTime(double value);
  void SetString(std::string_view value);
  void SetBoolean(bool value);
  /// Bytes for a blob parameter (sent as text to other column types).
  void SetBlob(std::string_view bytes);
  const std::string& Name() const;

 private:
  friend class TSqlQuery;
  TSqlParam(TSqlQuery* query, int index) : query_(query), index_(index) {}
  TSqlQuery* query_;
  int index_;
};

/// A column of the current row of an open query. Reading a NULL column gives
/// 0, 0.0, day 0, empty text or false; check IsNull first.
class TSqlField {
 public:
  bool IsNull() const;
  std::int64_t AsInt64() const;
  double AsDouble() const;
  /// Days since 1899-12-30.
  double AsDateTime() const;
  /// Text, and the bytes of a blob of any sub-type.
  std::string AsString() const;
  bool AsBoolean() const;
  std::string AsBlob() const { return AsString(); }
  const TSqlColumn& Column() const;

 private:
  friend class TSqlQuery;
  TSqlField(const TSqlQuery* query, int index) : query_(query), index_(index) {}
  const TSqlQuery* query_;
  int index_;
};

/// A forward-only statement on a connection and transaction. The text may
/// name its parameters (":0", ":id"); they are bound as "?" in the order of
/// their first appearance, and a name used twice is one parameter. Markers
/// inside string literals, quoted names and comments are left alone.
class TSqlQuery {
 public:
  TSqlQuery(TSqlConnection& connection, TSqlTransaction& transaction);
  ~TSqlQuery();
  TSqlQuery(const TSqlQuery&) = delete;
  TSqlQuery& operator=(const TSqlQuery&) = delete;

  /// Sets the statement text, closes an open cursor and sets every
  /// parameter to NULL. The same text keeps its prepared statement, and a
  /// text the connection prepared before is taken up again.
  void SetSQL(std::string_view sql);
  const std::string& SQL() const;
  /// The writes of this query's statements count under the watched `name`
  /// instead of the names their texts hold (see WatchTableWrites): for
  /// writes of columns that readers of the tables do not depend on.
  void CountWritesAs(std::string_view name);

  int ParamCount() const;
  TSqlParam Param(int index);
  /// The parameter of that name (case-insensitive); raises ESqlError when
  /// the text has none.
  TSqlParam ParamByName(std::string_view name);
  /// Sets every parameter back to NULL.
  void ClearParams();

  /// Runs a select and moves to its first row (Eof when there is none).
  void Open();
  bool Eof() const;
  /// Moves to the next row.
  void Next();
  /// Closes the cursor; the prepared statement is kept.
  void Close() noexcept;
  bool Active() const;
  /// Runs a statement that gives no rows (insert, update, delete, DDL).
  void ExecSQL();

  /// Result columns (available after Open, or after Prepare).
  void Prepare();
  /// What the statement does; prepares it first when needed, so a caller
  /// can refuse a statement before anything of it runs.
  TSqlStatementType StatementType();
  /// The engine's plan of the statement ("PLAN JOIN (...)"), prepared
  /// first when needed: which indexes a look-up uses, for tests and
  /// profiling. Empty when the engine gives none.
  std::string Plan();
  int FieldCount() const;
  TSqlField Field(int index) const;
  /// Raises ESqlError when the result has no such column.
  TSqlField FieldByName(std::string_view name) const;

  struct Impl;

 private:
  friend class TSqlParam;
  friend class TSqlField;
  std::unique_ptr<Impl> impl_;
};

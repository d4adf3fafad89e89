#include "platform/SqlConnection.h"

#include <ibase.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "platform/detail/FirebirdEngine.h"
#include "platform/detail/SqlParamParser.h"

// The Firebird client's classic C API. Handles are plain numbers; every call
// reports through a status vector, which Check turns into ESqlError.

namespace {

// The watched names, upper-cased, each with its bit in the masks below;
// replaced whole (never freed) when the list widens, which also moves its
// number, so that readers need no lock and notes of texts made against an
// older list are seen to be out of date.
struct TWatchList {
  std::uint64_t Number = 0;
  std::vector<std::string> Names;
};
// Bits 0..kMaxWatched-1 of a mask name the list's names (the names past
// the last bit share it); a text's note keeps the list's number above them.
constexpr std::size_t kMaxWatched = 48;
std::mutex watchMutex;
std::atomic<const TWatchList*> watchList{nullptr};
std::array<std::atomic<std::uint64_t>, kMaxWatched> watchedCommits{};

// The watched names a statement text names, as a mask.
std::uint64_t WatchedNamesIn(std::string_view sql, const TWatchList* list) {
  if (list == nullptr) return 0;
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < list->Names.size(); ++i) {
    const std::string& name = list->Names[i];
    const auto found = std::search(sql.begin(), sql.end(), name.begin(), name.end(),
                                   [](char a, char b) { return platform::UpperAscii(a) == b; });
    // Names beyond the bits share the last one.
    if (found != sql.end()) mask |= std::uint64_t{1} << std::min(i, kMaxWatched - 1);
  }
  return mask;
}

// ISC_DATE counts days from 1858-11-17, our day counts from 1899-12-30.
constexpr std::int64_t kIscDateOffset = 15018;
// Blob segments are written in pieces below the API's 16-bit length limit.
constexpr unsigned short kBlobSegment = 32768;
// SQL_TEXT and SQL_VARYING parameters carry at most this many bytes.
constexpr size_t kMaxTextParam = 32765;

std::string StatusText(const ISC_STATUS* status) {
  std::string text;
  char buf[1024];
  const ISC_STATUS* p = status;
  while (fb_interpret(buf, sizeof(buf), &p) > 0) {
    if (!text.empty()) text += ' ';
    text += buf;
  }
  return text.empty() ? "Unknown database error" : text;
}

bool Failed(const ISC_STATUS* status) { return status[0] == 1 && status[1] != 0; }

void Check(const ISC_STATUS* status) {
  if (Failed(status)) throw ESqlError(StatusText(status), static_cast<long>(status[1]));
}

using platform::UpperAscii;

std::string RightTrim(std::string s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
  return s;
}

using platform::detail::kEmbeddedEngineConfig;

void AppendClumplet(std::string& pb, char tag, std::string_view value) {
  if (value.size() > 255) throw ESqlError("Connection parameter too long.");
  pb += tag;
  pb += static_cast<char>(value.size());
  pb.append(value);
}

ISC_TIMESTAMP ToIscTimestamp(double value) {
  if (std::isnan(value)) throw ESqlError("Date-time value out of range.");
  std::int64_t days = 0, ticks = 0;
  platform::SplitDayCount(value, days, ticks);
  // Firebird keeps the years 1 to 9999.
  if (days < platform::CivilToDays(1, 1, 1) || days > platform::CivilToDays(9999, 12, 31)) {
    throw ESqlError("Date-time value out of range.");
  }
  ISC_TIMESTAMP ts;
  ts.timestamp_date = static_cast<ISC_DATE>(days + kIscDateOffset);
  ts.timestamp_time = static_cast<ISC_TIME>(ticks);
  return ts;
}

double FromIsc(ISC_DATE date, ISC_TIME time) {
  return platform::MakeDayCount(static_cast<std::int64_t>(date) - kIscDateOffset,
                                static_cast<std::int64_t>(time));
}

int BytesPerChar(int charset) {
  switch (charset) {
    case 4:
      return 4;  // UTF8
    case 3:
      return 3;  // UNICODE_FSS
    default:
      return 1;
  }
}

const std::map<std::string, char>& TpbWords() {
  static const std::map<std::string, char> words = {
      {"isc_tpb_consistency", isc_tpb_consistency},
      {"isc_tpb_concurrency", isc_tpb_concurrency},
      {"isc_tpb_read_committed", isc_tpb_read_committed},
      {"isc_tpb_rec_version", isc_tpb_rec_version},
      {"isc_tpb_no_rec_version", isc_tpb_no_rec_version},
      {"isc_tpb_wait", isc_tpb_wait},
      {"isc_tpb_nowait", isc_tpb_nowait},
      {"isc_tpb_read", isc_tpb_read},
      {"isc_tpb_write", isc_tpb_write},
      {"isc_tpb_no_auto_undo", isc_tpb_no_auto_undo},
      {"isc_tpb_autocommit", isc_tpb_autocommit},
  };
  return words;
}

// An XSQLDA of n variables, owned.
struct TSqlda {
  std::vector<char> storage;
  XSQLDA* Get() { return reinterpret_cast<XSQLDA*>(storage.data()); }
  void Resize(int n) {
    if (n < 1) n = 1;
    storage.assign(XSQLDA_LENGTH(n), 0);
    Get()->version = SQLDA_VERSION1;
    Get()->sqln = static_cast<ISC_SHORT>(n);
  }
};

struct TOutColumn {
  TSqlColumn column;
  short sqltype = 0;  // without the nullable bit
  short subtype = 0;
  short scale = 0;
  std::vector<char> buffer;
  short indicator = 0;
};

// A statement prepared on an attachment with everything its runs need: the
// result descriptors (pointing into the column buffers) and the parameter
// descriptions. Moving it keeps those pointers valid, since the vectors hand
// over their blocks.
struct TPreparedStatement {
  std::string text;
  isc_stmt_handle stmt = 0;
  int stmtType = 0;
  TSqlda out;
  TSqlda in;
  std::vector<XSQLVAR> inDescribed;
  std::vector<TOutColumn> columns;
};

// Prepared statements a connection keeps after their queries are gone, most
// recently used first. Preparing costs far more than running a short
// statement, and the storing path makes fresh queries for the same few texts
// for every object.
constexpr std::size_t kStatementCacheSize = 64;

}  // namespace

// ---------------------------------------------------------------- connection

struct TSqlConnection::Impl {
  std::string host;
  std::string database;
  std::string user;
  std::string password;
  std::string charset = "UTF8";
  isc_db_handle db = 0;
  // Counts attachments, so statements prepared on an earlier one are known
  // to be gone (the client frees them on detach).
  std::uint64_t generation = 0;
  // Counts the statements run here that may change tables: a statement
  // prepared before one of them may describe columns that are no more, so
  // it is prepared again, also when a query still holds it.
  std::uint64_t definitions = 0;
  TSqlTransaction* defaultTransaction = nullptr;
  // Every transaction made on this connection; Close rolls back those still
  // open, since Firebird refuses to detach while any is.
  std::vector<TSqlTransaction*> transactions;
  std::list<TPreparedStatement> statements;

  // The cached statement prepared from `text`, taken out of the cache, or
  // nothing.
  std::optional<TPreparedStatement> TakeStatement(const std::string& text) {
    for (auto it = statements.begin(); it != statements.end(); ++it) {
      if (it->text == text) {
        TPreparedStatement statement = std::move(*it);
        statements.erase(it);
        return statement;
      }
    }
    return std::nullopt;
  }

  void KeepStatement(TPreparedStatement&& statement) {
    statements.push_front(std::move(statement));
    while (statements.size() > kStatementCacheSize) {
      DropStatement(statements.back());
      statements.pop_back();
    }
  }

  void DropStatement(TPreparedStatement& statement) noexcept {
    if (statement.stmt && db) {
      ISC_STATUS_ARRAY status{};
      isc_dsql_free_statement(status, &statement.stmt, DSQL_drop);
    }
    statement.stmt = 0;
  }

  void DropStatements() noexcept {
    for (TPreparedStatement& statement : statements) DropStatement(statement);
    statements.clear();
  }

  void DefinitionsChanging() noexcept {
    DropStatements();
    ++definitions;
  }

  std::string ConnectString() const { return host.empty() ? database : host + ":" + database; }
};

TSqlConnection::TSqlConnection() : impl_(std::make_unique<Impl>()) {}
TSqlConnection::~TSqlConnection() { Close(); }

void TSqlConnection::SetHostName(const std::string& value) { impl_->host = value; }
void TSqlConnection::SetDatabaseName(const std::string& value) { impl_->database = value; }
void TSqlConnection::SetUserName(const std::string& value) { impl_->user = value; }
void TSqlConnection::SetPassword(const std::string& value) { impl_->password = value; }
void TSqlConnection::SetCharSet(const std::string& value) { impl_->charset = value; }
const std::string& TSqlConnection::HostName() const { return impl_->host; }
const std::string& TSqlConnection::DatabaseName() const { return impl_->database; }

void TSqlConnection::Open() {
  if (impl_->db) return;
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  if (!impl_->user.empty()) AppendClumplet(dpb, isc_dpb_user_name, impl_->user);
  if (!impl_->password.empty()) AppendClumplet(dpb, isc_dpb_password, impl_->password);
  if (!impl_->charset.empty()) AppendClumplet(dpb, isc_dpb_lc_ctype, impl_->charset);
  if (impl_->host.empty()) AppendClumplet(dpb, isc_dpb_config, kEmbeddedEngineConfig);
  std::string target = impl_->ConnectString();
  ISC_STATUS_ARRAY status{};
  isc_db_handle db = 0;
  isc_attach_database(status, 0, target.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
  Check(status);
  impl_->db = db;
  ++impl_->generation;
}

void TSqlConnection::Close() noexcept {
  if (!impl_->db) return;
  impl_->DropStatements();
  for (TSqlTransaction* transaction : impl_->transactions) transaction->EndAll();
  ISC_STATUS_ARRAY status{};
  isc_detach_database(status, &impl_->db);
  impl_->db = 0;
}

bool TSqlConnection::Connected() const { return impl_->db != 0; }

bool TSqlConnection::ForcedWrites() {
  if (!impl_->db) throw ESqlError("Not connected.");
  const char items[] = {isc_info_forced_writes, isc_info_end};
  char buffer[32] = {};
  ISC_STATUS_ARRAY status{};
  isc_database_info(status, &impl_->db, sizeof items, items, sizeof buffer, buffer);
  Check(status);
  // The answer is the item, a two-byte length and the value in that many
  // bytes, all little-endian.
  if (buffer[0] != isc_info_forced_writes)
    throw ESqlError("The database did not say whether it forces writes.");
  const short length = static_cast<short>(isc_vax_integer(buffer + 1, 2));
  if (length <= 0 || length > 4) throw ESqlError("The database did not say whether it forces writes.");
  return isc_vax_integer(buffer + 3, length) != 0;
}

void TSqlConnection::SetDefaultTransaction(TSqlTransaction* transaction) {
  impl_->defaultTransaction = transaction;
}
TSqlTransaction* TSqlConnection::DefaultTransaction() const { return impl_->defaultTransaction; }

void TSqlConnection::CreateDatabase(const std::string& host, const std::string& database,
                                    const std::string& user, const std::string& password) {
  // Made through the parameter block rather than a CREATE DATABASE text, so
  // no part of the path or the login becomes SQL.
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  if (!user.empty()) AppendClumplet(dpb, isc_dpb_user_name, user);
  if (!password.empty()) AppendClumplet(dpb, isc_dpb_password, password);
  AppendClumplet(dpb, isc_dpb_lc_ctype, "UTF8");
  AppendClumplet(dpb, isc_dpb_set_db_charset, "UTF8");
  dpb += static_cast<char>(isc_dpb_page_size);
  dpb += static_cast<char>(4);
  std::uint32_t pageSize = 16384;
  for (int i = 0; i < 4; ++i) dpb += static_cast<char>((pageSize >> (8 * i)) & 0xFF);
  dpb += static_cast<char>(isc_dpb_sql_dialect);
  dpb += static_cast<char>(4);
  for (int i = 0; i < 4; ++i) dpb += static_cast<char>(i == 0 ? SQL_DIALECT_V6 : 0);
  // Forced writes: a commit returns only once its pages are on the disk, in
  // the engine's careful order. Without them a commit survives a crash of
  // the process but not a power loss, and the page writes may reach the disk
  // in any order, which can leave the database itself damaged.
  dpb += static_cast<char>(isc_dpb_force_write);
  dpb += static_cast<char>(1);
  dpb += static_cast<char>(1);
  if (host.empty()) AppendClumplet(dpb, isc_dpb_config, kEmbeddedEngineConfig);
  std::string target = host.empty() ? database : host + ":" + database;
  ISC_STATUS_ARRAY status{};
  isc_db_handle db = 0;
  isc_create_database(status, 0, target.c_str(), &db, static_cast<short>(dpb.size()), dpb.data(), 0);
  Check(status);
  isc_detach_database(status, &db);
  Check(status);
}

void WatchTableWrites(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(watchMutex);
  const TWatchList* current = watchList.load(std::memory_order_acquire);
  auto widened = std::make_unique<TWatchList>(current != nullptr ? *current : TWatchList());
  bool changed = false;
  for (const std::string& given : names) {
    const std::string name = platform::UpperAscii(given);
    if (name.empty() || std::find(widened->Names.begin(), widened->Names.end(), name) != widened->Names.end())
      continue;
    widened->Names.push_back(name);
    changed = true;
  }
  if (!changed) return;
  ++widened->Number;
  // The list a statement may be reading stays: it is small and replaced
  // only when a new name comes, a few times per process.
  watchList.store(widened.release(), std::memory_order_release);
}

std::uint64_t WatchedTableCommits(std::string_view sql) {
  const std::uint64_t mask = WatchedNamesIn(sql, watchList.load(std::memory_order_acquire));
  std::uint64_t sum = 0;
  for (std::uint64_t left = mask; left != 0; left &= left - 1)
    sum += watchedCommits[static_cast<std::size_t>(std::countr_zero(left))].load(std::memory_order_acquire);
  return sum;
}

// --------------------------------------------------------------- transaction

struct TSqlTransaction::Impl {
  TSqlConnection* connection;
  std::vector<std::string> params;
  std::string tpb;
  isc_tr_handle tr = 0;
  // A read-only read-committed transaction sees every commit made before
  // each of its statements, so ending it changes nothing but costs the
  // engine a new transaction number and a header update at the next start.
  // Such a transaction is parked at its end and taken up again by the next
  // start with the same parameters: one for each set of parameters (a
  // reader that waits for the row changes of other transactions and one
  // that reads what they last committed take turns on one connection).
  static constexpr std::size_t kMaxParked = 2;
  bool reusable = false;
  bool startedReusable = false;
  // The watched names the statements of this transaction wrote under: its
  // commit is counted for each (WatchedTableCommits).
  std::uint64_t wroteWatched = 0;
  std::string startedTpb;
  std::vector<std::pair<std::string, isc_tr_handle>> parked;  // by parameters

  static void End(isc_tr_handle& handle) noexcept {
    if (!handle) return;
    ISC_STATUS_ARRAY status{};
    isc_rollback_transaction(status, &handle);
    handle = 0;
  }
};

TSqlTransaction::TSqlTransaction(TSqlConnection& connection) : impl_(std::make_unique<Impl>()) {
  impl_->connection = &connection;
  connection.GetImpl().transactions.push_back(this);
}

TSqlTransaction::~TSqlTransaction() {
  EndAll();
  auto& owner = impl_->connection->GetImpl();
  if (owner.defaultTransaction == this) owner.defaultTransaction = nullptr;
  owner.transactions.erase(std::remove(owner.transactions.begin(), owner.transactions.end(), this),
                           owner.transactions.end());
}

void TSqlTransaction::SetParams(const std::vector<std::string>& lines) {
  std::string tpb;
  if (!lines.empty()) {
    tpb += static_cast<char>(isc_tpb_version3);
    for (const auto& line : lines) {
      std::string word = line;
      while (!word.empty() && static_cast<unsigned char>(word.back()) <= ' ') word.pop_back();
      size_t start = 0;
      while (start < word.size() && static_cast<unsigned char>(word[start]) <= ' ') ++start;
      word = platform::LowerAscii(word.substr(start));
      if (word.empty()) continue;
      auto it = TpbWords().find(word);
      if (it == TpbWords().end()) throw ESqlError("Unknown transaction parameter: " + line);
      tpb += it->second;
    }
  }
  impl_->params = lines;
  impl_->tpb = tpb;
  impl_->reusable = tpb.find(static_cast<char>(isc_tpb_read)) != std::string::npos &&
                    tpb.find(static_cast<char>(isc_tpb_read_committed)) != std::string::npos &&
                    tpb.find(static_cast<char>(isc_tpb_write)) == std::string::npos;
}

const std::vector<std::string>& TSqlTransaction::Params() const { return impl_->params; }

void TSqlTransaction::Start() {
  if (impl_->tr) throw ESqlError("Transaction is already active.");
  auto& db = impl_->connection->GetImpl().db;
  if (!db) throw ESqlError("Database is not connected.");
  impl_->startedReusable = impl_->reusable;
  impl_->startedTpb = impl_->tpb;
  impl_->wroteWatched = 0;
  if (impl_->reusable) {
    for (auto it = impl_->parked.begin(); it != impl_->parked.end(); ++it) {
      if (it->first != impl_->tpb) continue;
      impl_->tr = it->second;
      impl_->parked.erase(it);
      return;
    }
  }
  ISC_STATUS_ARRAY status{};
  isc_start_transaction(status, &impl_->tr, 1, &db, static_cast<unsigned short>(impl_->tpb.size()),
                        impl_->tpb.empty() ? nullptr : impl_->tpb.data());
  if (Failed(status)) {
    impl_->tr = 0;
    Check(status);
  }
}

void TSqlTransaction::Commit() {
  if (!impl_->tr) throw ESqlError("Transaction is not active.");
  if (Park()) return;
  ISC_STATUS_ARRAY status{};
  isc_commit_transaction(status, &impl_->tr);
  // Counted after the commit, so that a reader that saw the count before
  // it cannot have read the rows before the commit and the count after it.
  // A failed commit may have gone through (the connection was lost in it).
  for (std::uint64_t left = impl_->wroteWatched; left != 0; left &= left - 1)
    watchedCommits[static_cast<std::size_t>(std::countr_zero(left))].fetch_add(1, std::memory_order_acq_rel);
  impl_->wroteWatched = 0;
  Check(status);
  impl_->tr = 0;
}

void TSqlTransaction::Rollback() {
  if (!impl_->tr) throw ESqlError("Transaction is not active.");
  if (Park()) return;
  impl_->wroteWatched = 0;
  ISC_STATUS_ARRAY status{};
  isc_rollback_transaction(status, &impl_->tr);
  // A rollback that fails (connection lost) still ends the transaction for
  // us; the handle is dead either way.
  impl_->tr = 0;
  Check(status);
}

void TSqlTransaction::RollbackQuietly() noexcept {
  impl_->wroteWatched = 0;
  Impl::End(impl_->tr);
}

void TSqlTransaction::EndAll() noexcept {
  impl_->wroteWatched = 0;
  for (auto& [tpb, handle] : impl_->parked) Impl::End(handle);
  impl_->parked.clear();
  Impl::End(impl_->tr);
}

bool TSqlTransaction::Park() noexcept {
  // The parameters may have changed since the start; those of the start
  // tell what the transaction is.
  if (!impl_->startedReusable || impl_->parked.size() >= Impl::kMaxParked) return false;
  for (const auto& [tpb, handle] : impl_->parked) {
    if (tpb == impl_->startedTpb) return false;
  }
  impl_->parked.emplace_back(impl_->startedTpb, impl_->tr);
  impl_->tr = 0;
  return true;
}

bool TSqlTransaction::InTransaction() const { return impl_->tr != 0; }
TSqlConnection& TSqlTransaction::Connection() const { return *impl_->connection; }

// --------------------------------------------------------------------- query

namespace {

struct TNull {};
struct TDateValue {
  double value;
};
struct TBlobValue {
  std::string bytes;
};
using TParamValue = std::variant<TNull, std::int64_t, double, TDateValue, std::string, bool, TBlobValue>;

TSqlColumnType MapType(short sqltype, short subtype, short scale, int charset) {
  switch (sqltype) {
    case SQL_VARYING:
      return charset == 1 ? TSqlColumnType::Bytes : TSqlColumnType::String;
    case SQL_TEXT:
      return charset == 1 ? TSqlColumnType::Bytes : TSqlColumnType::FixedChar;
    case SQL_SHORT:
      return scale == 0 ? TSqlColumnType::SmallInt : TSqlColumnType::Bcd;
    case SQL_LONG:
      return scale == 0 ? TSqlColumnType::Integer : TSqlColumnType::Bcd;
    case SQL_INT64:
      return scale == 0 ? TSqlColumnType::LargeInt : TSqlColumnType::Bcd;
    case SQL_BOOLEAN:
      return TSqlColumnType::Boolean;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return TSqlColumnType::Float;
    case SQL_TYPE_DATE:
      return TSqlColumnType::Date;
    case SQL_TYPE_TIME:
      return TSqlColumnType::Time;
    case SQL_TIMESTAMP:
      return TSqlColumnType::Timestamp;
    case SQL_BLOB:
      return subtype == 1 ? TSqlColumnType::Memo : TSqlColumnType::Blob;
    default:
      return TSqlColumnType::Unknown;
  }
}

std::int64_t Pow10(int n) {
  std::int64_t r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

}  // namespace

struct TSqlQuery::Impl {
  TSqlConnection* connection;
  TSqlTransaction* transaction;
  std::string sql;
  std::shared_ptr<const platform::detail::TParsedSql> parsed;
  std::vector<TParamValue> values;

  isc_stmt_handle stmt = 0;
  // The attachment and the table definitions the statement was prepared
  // on (the connection's counts then).
  std::uint64_t preparedOn = 0;
  std::uint64_t preparedFor = 0;
  bool prepared = false;
  int stmtType = 0;
  TSqlda out;
  TSqlda in;
  // The parameter descriptions as prepared; each run starts from them, since
  // binding overrides types with those of the values.
  std::vector<XSQLVAR> inDescribed;
  std::vector<TOutColumn> columns;
  bool cursorOpen = false;
  bool eof = true;
  bool hasRow = false;
  // The watched name the statements' writes count under, in place of the
  // names their texts hold (CountWritesAs).
  std::string countAs;

  isc_db_handle& Db() const { return connection->GetImpl().db; }
  std::uint64_t Generation() const { return connection->GetImpl().generation; }
  // The statement handle still belongs to the open attachment.
  bool Attached() const { return Db() && Generation() == preparedOn; }
  // The statement may run as it is: attached, and no change of the tables
  // since it was prepared.
  bool Current() const { return Attached() && connection->GetImpl().definitions == preparedFor; }
  isc_tr_handle& Tr() const { return transaction->GetImpl().tr; }

  void FreeStatement() noexcept {
    if (stmt) {
      // The statement dies with its attachment; a live one goes back to the
      // connection's cache for the next query of the same text unless the
      // tables changed since it was prepared.
      if (Attached()) {
        ISC_STATUS_ARRAY status{};
        if (cursorOpen) isc_dsql_free_statement(status, &stmt, DSQL_close);
        if (prepared && Current()) {
          TPreparedStatement statement;
          statement.text = parsed->Text;
          statement.stmt = stmt;
          statement.stmtType = stmtType;
          statement.out = std::move(out);
          statement.in = std::move(in);
          statement.inDescribed = std::move(inDescribed);
          statement.columns = std::move(columns);
          connection->GetImpl().KeepStatement(std::move(statement));
        } else {
          isc_dsql_free_statement(status, &stmt, DSQL_drop);
        }
      }
      stmt = 0;
    }
    prepared = false;
    cursorOpen = false;
    eof = true;
    hasRow = false;
    columns.clear();
  }

  void CloseCursor() noexcept {
    if (cursorOpen && stmt) {
      ISC_STATUS_ARRAY status{};
      isc_dsql_free_statement(status, &stmt, DSQL_close);
    }
    cursorOpen = false;
    eof = true;
    hasRow = false;
  }

  // Marks the transaction when the statement may have written a watched
  // table: anything but a select, or an EXECUTE BLOCK that returns rows.
  void NoteWrite() {
    if (stmtType == isc_info_sql_stmt_select_for_upd) return;
    if (stmtType == isc_info_sql_stmt_select && !StartsWithExecute(parsed->Text)) return;
    const TWatchList* list = watchList.load(std::memory_order_acquire);
    if (list == nullptr) return;
    if (!countAs.empty()) {
      transaction->GetImpl().wroteWatched |= WatchedNamesIn(countAs, list);
      return;
    }
    // A write runs with every stored object: its text is looked through
    // once per list of watched names, not at every run.
    constexpr std::uint64_t kMask = (std::uint64_t{1} << kMaxWatched) - 1;
    std::uint64_t note = parsed->Watch.Value.load(std::memory_order_relaxed);
    if (note >> kMaxWatched != list->Number) {
      note = list->Number << kMaxWatched | WatchedNamesIn(parsed->Text, list);
      parsed->Watch.Value.store(note, std::memory_order_relaxed);
    }
    transaction->GetImpl().wroteWatched |= note & kMask;
  }

  static bool StartsWithExecute(std::string_view sql) {
    const std::size_t start = sql.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos &&
           platform::UpperAscii(std::string(sql.substr(start, 7))) == "EXECUTE";
  }

  void RequireTransaction() const {
    if (!Db()) throw ESqlError("Database is not connected.");
    if (!Tr()) throw ESqlError("Transaction is not active.");
  }

  void DoPrepare() {
    if (prepared && Current()) return;
    FreeStatement();
    RequireTransaction();
    if (!parsed) throw ESqlError("Statement text is empty.");
    if (auto cached = connection->GetImpl().TakeStatement(parsed->Text)) {
      stmt = cached->stmt;
      stmtType = cached->stmtType;
      out = std::move(cached->out);
      in = std::move(cached->in);
      inDescribed = std::move(cached->inDescribed);
      columns = std::move(cached->columns);
      preparedOn = Generation();
      preparedFor = connection->GetImpl().definitions;
      prepared = true;
      return;
    }
    ISC_STATUS_ARRAY status{};
    isc_dsql_allocate_statement(status, &Db(), &stmt);
    Check(status);
    preparedOn = Generation();
    preparedFor = connection->GetImpl().definitions;
    out.Resize(16);
    isc_dsql_prepare(status, &Tr(), &stmt, 0, parsed->Text.c_str(), SQL_DIALECT_V6, out.Get());
    if (Failed(status)) {
      std::string msg = StatusText(status);
      long code = static_cast<long>(status[1]);
      FreeStatement();
      throw ESqlError(msg, code);
    }
    if (out.Get()->sqld > out.Get()->sqln) {
      int n = out.Get()->sqld;
      out.Resize(n);
      isc_dsql_describe(status, &stmt, SQL_DIALECT_V6, out.Get());
      Check(status);
    }
    in.Resize(static_cast<int>(parsed->Slots.size()));
    if (!parsed->Slots.empty()) {
      isc_dsql_describe_bind(status, &stmt, SQL_DIALECT_V6, in.Get());
      Check(status);
      if (in.Get()->sqld != static_cast<int>(parsed->Slots.size())) {
        throw ESqlError("Parameter count does not match the statement.");
      }
      inDescribed.assign(in.Get()->sqlvar, in.Get()->sqlvar + in.Get()->sqld);
    }
    char item = isc_info_sql_stmt_type;
    char info[16] = {};
    isc_dsql_sql_info(status, &stmt, 1, &item, sizeof(info), info);
    Check(status);
    stmtType = 0;
    if (info[0] == isc_info_sql_stmt_type) {
      short len = static_cast<short>(isc_vax_integer(info + 1, 2));
      stmtType = static_cast<int>(isc_vax_integer(info + 3, len));
    }
    SetUpColumns();
    prepared = true;
  }

  void SetUpColumns() {
    XSQLDA* da = out.Get();
    columns.assign(static_cast<size_t>(da->sqld), TOutColumn{});
    for (int i = 0; i < da->sqld; ++i) {
      XSQLVAR& v = da->sqlvar[i];
      TOutColumn& c = columns[static_cast<size_t>(i)];
      c.sqltype = static_cast<short>(v.sqltype & ~1);
      c.subtype = v.sqlsubtype;
      c.scale = v.sqlscale;
      int charset = (c.sqltype == SQL_TEXT || c.sqltype == SQL_VARYING) ? (v.sqlsubtype & 0xFF) : 0;
      c.column.Name.assign(v.aliasname, static_cast<size_t>(v.aliasname_length));
      c.column.RelationName.assign(v.relname, static_cast<size_t>(v.relname_length));
      c.column.Type = MapType(c.sqltype, c.subtype, c.scale, charset);
      c.column.ByteLength = v.sqllen;
      c.column.CharLength =
          (c.sqltype == SQL_TEXT || c.sqltype == SQL_VARYING) ? v.sqllen / BytesPerChar(charset) : 0;
      c.column.Scale = v.sqlscale;
      c.column.Required = (v.sqltype & 1) == 0;
      c.buffer.assign(static_cast<size_t>(v.sqllen) + (c.sqltype == SQL_VARYING ? 2 : 0) + 8, 0);
      v.sqldata = c.buffer.data();
      v.sqlind = &c.indicator;
      v.sqltype = static_cast<short>(c.sqltype | 1);
    }
  }

  // Builds the input descriptors from the parameter values; `scratch` keeps
  // the bytes alive until the statement has run.
  void BindParams(std::vector<std::string>& scratch, std::vector<short>& indicators) {
    if (parsed->Slots.empty()) return;
    XSQLDA* da = in.Get();
    std::copy(inDescribed.begin(), inDescribed.end(), da->sqlvar);
    scratch.assign(parsed->Slots.size(), std::string());
    indicators.assign(parsed->Slots.size(), 0);
    for (size_t s = 0; s < parsed->Slots.size(); ++s) {
      XSQLVAR& v = da->sqlvar[s];
      const TParamValue& value = values[static_cast<size_t>(parsed->Slots[s])];
      const bool blobTarget = (v.sqltype & ~1) == SQL_BLOB;
      std::string& buf = scratch[s];
      v.sqlind = &indicators[s];
      auto setText = [&](std::string_view text) {
        if (blobTarget) {
          ISC_QUAD id = WriteBlob(text, v.sqlsubtype);
          buf.assign(reinterpret_cast<const char*>(&id), sizeof(id));
          v.sqltype = SQL_BLOB | 1;
          v.sqllen = sizeof(ISC_QUAD);
        } else {
          if (text.size() > kMaxTextParam) throw ESqlError("Text parameter is too long.");
          buf.assign(text);
          // A text column keeps its described character set (the
          // connection's); other columns convert from plain digits.
          short described = static_cast<short>(v.sqltype & ~1);
          if (described != SQL_TEXT && described != SQL_VARYING) v.sqlsubtype = 0;
          v.sqltype = SQL_TEXT | 1;
          v.sqllen = static_cast<ISC_SHORT>(text.size());
          v.sqlscale = 0;
        }
      };
      auto setFixed = [&](short type, const void* data, size_t size) {
        buf.assign(static_cast<const char*>(data), size);
        v.sqltype = static_cast<ISC_SHORT>(type | 1);
        v.sqllen = static_cast<ISC_SHORT>(size);
        v.sqlscale = 0;
        v.sqlsubtype = 0;
      };
      if (std::holds_alternative<TNull>(value)) {
        indicators[s] = -1;
        v.sqltype = static_cast<ISC_SHORT>(v.sqltype | 1);
        buf.assign(static_cast<size_t>(std::max<int>(v.sqllen, 0)) + 8, '\0');
      } else if (auto* i = std::get_if<std::int64_t>(&value)) {
        if (blobTarget) {
          setText(std::to_string(*i));
        } else {
          ISC_INT64 x = *i;
          setFixed(SQL_INT64, &x, sizeof(x));
        }
      } else if (auto* d = std::get_if<double>(&value)) {
        if (blobTarget) {
          char text[64];
          auto r = std::to_chars(text, text + sizeof(text), *d);
          setText(std::string_view(text, static_cast<size_t>(r.ptr - text)));
        } else {
          double x = *d;
          setFixed(SQL_DOUBLE, &x, sizeof(x));
        }
      } else if (auto* t = std::get_if<TDateValue>(&value)) {
        ISC_TIMESTAMP ts = ToIscTimestamp(t->value);
        setFixed(SQL_TIMESTAMP, &ts, sizeof(ts));
      } else if (auto* str = std::get_if<std::string>(&value)) {
        setText(*str);
      } else if (auto* b = std::get_if<bool>(&value)) {
        if (blobTarget) {
          setText(*b ? "true" : "false");
        } else {
          FB_BOOLEAN x = *b ? FB_TRUE : FB_FALSE;
          setFixed(SQL_BOOLEAN, &x, sizeof(x));
        }
      } else if (auto* blob = std::get_if<TBlobValue>(&value)) {
        setText(blob->bytes);
      }
      v.sqldata = buf.data();
    }
  }

  ISC_QUAD WriteBlob(std::string_view bytes, short subtype) {
    ISC_STATUS_ARRAY status{};
    isc_blob_handle bh = 0;
    ISC_QUAD id{};
    // Created with the column's sub-type, so a text column takes the bytes
    // as they are instead of asking for a filter.
    char bpb[] = {isc_bpb_version1, isc_bpb_target_type, 1, static_cast<char>(subtype)};
    isc_create_blob2(status, &Db(), &Tr(), &bh, &id, sizeof(bpb), bpb);
    Check(status);
    size_t pos = 0;
    while (pos < bytes.size()) {
      unsigned short len = static_cast<unsigned short>(std::min<size_t>(kBlobSegment, bytes.size() - pos));
      isc_put_segment(status, &bh, len, bytes.data() + pos);
      if (Failed(status)) {
        ISC_STATUS_ARRAY ignored{};
        isc_cancel_blob(ignored, &bh);
        Check(status);
      }
      pos += len;
    }
    isc_close_blob(status, &bh);
    Check(status);
    return id;
  }

  // The blob's length in bytes, or -1 when the engine does not tell it.
  static std::int64_t BlobLength(isc_blob_handle& bh) {
    ISC_STATUS_ARRAY status{};
    const char items[] = {isc_info_blob_total_length};
    char info[16] = {};
    if (isc_blob_info(status, &bh, sizeof(items), items, sizeof(info), info) != 0 ||
        info[0] != isc_info_blob_total_length) {
      return -1;
    }
    const auto size = static_cast<short>(isc_vax_integer(info + 1, 2));
    if (size <= 0 || size > 8) return -1;
    return isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(info + 3), size);
  }

  std::string ReadBlob(const ISC_QUAD& idIn) const {
    ISC_STATUS_ARRAY status{};
    isc_blob_handle bh = 0;
    ISC_QUAD id = idIn;
    isc_open_blob2(status, &Db(), &Tr(), &bh, &id, 0, nullptr);
    Check(status);
    // Read up to the blob's length, not to the end mark: the client library
    // raises and catches an exception of its own for the end mark, which
    // costs more than the read of a small blob.
    const std::int64_t length = BlobLength(bh);
    std::string bytes(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::size_t pos = 0;
    while (length < 0 || pos < bytes.size()) {
      if (length < 0 && bytes.size() - pos < kBlobSegment) bytes.resize(pos + kBlobSegment);
      const auto want = static_cast<unsigned short>(std::min<std::size_t>(kBlobSegment, bytes.size() - pos));
      unsigned short got = 0;
      const ISC_STATUS rc = isc_get_segment(status, &bh, &got, want, bytes.data() + pos);
      pos += got;
      if (rc == 0 || status[1] == isc_segment) {
        if (got == 0) break;
        continue;
      }
      if (status[1] == isc_segstr_eof) break;
      std::string msg = StatusText(status);
      ISC_STATUS_ARRAY ignored{};
      isc_close_blob(ignored, &bh);
      throw ESqlError(msg, static_cast<long>(status[1]));
    }
    bytes.resize(pos);
    isc_close_blob(status, &bh);
    Check(status);
    return bytes;
  }

  void Fetch() {
    ISC_STATUS_ARRAY status{};
    ISC_STATUS rc = isc_dsql_fetch(status, &stmt, SQL_DIALECT_V6, out.Get());
    if (rc == 100) {
      eof = true;
      hasRow = false;
      return;
    }
    Check(status);
    eof = false;
    hasRow = true;
  }

  const TOutColumn& Col(int index) const {
    if (!hasRow) throw ESqlError("No current row.");
    if (index < 0 || index >= static_cast<int>(columns.size())) throw ESqlError("Field index out of range.");
    return columns[static_cast<size_t>(index)];
  }
};

namespace {

template <typename T>
T Load(const std::vector<char>& buffer) {
  T value;
  std::memcpy(&value, buffer.data(), sizeof(T));
  return value;
}

std::string RawText(const TOutColumn& c) {
  if (c.sqltype == SQL_VARYING) {
    unsigned short len = Load<unsigned short>(c.buffer);
    return std::string(c.buffer.data() + 2, len);
  }
  return std::string(c.buffer.data(), static_cast<size_t>(c.column.ByteLength));
}

// Exact numerics as a scaled integer and its scale.
bool ScaledInteger(const TOutColumn& c, std::int64_t& value) {
  switch (c.sqltype) {
    case SQL_SHORT:
      value = Load<ISC_SHORT>(c.buffer);
      return true;
    case SQL_LONG:
      value = Load<ISC_LONG>(c.buffer);
      return true;
    case SQL_INT64:
      value = Load<ISC_INT64>(c.buffer);
      return true;
    default:
      return false;
  }
}

std::string FormatScaled(std::int64_t value, int scale) {
  if (scale >= 0) return std::to_string(value);
  bool negative = value < 0;
  unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  std::string digits = std::to_string(magnitude);
  size_t places = static_cast<size_t>(-scale);
  if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
  digits.insert(digits.size() - places, ".");
  return negative ? "-" + digits : digits;
}

std::string FormatDayCount(double value, bool withDate, bool withTime) {
  std::int64_t days = 0, ticks = 0;
  platform::SplitDayCount(value, days, ticks);
  char buf[64];
  std::string out;
  if (withDate) {
    int y, m, d;
    platform::DaysToCivil(days, y, m, d);
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", y, m, d);
    out += buf;
  }
  if (withTime) {
    std::int64_t secs = ticks / 10000;
    std::snprintf(buf, sizeof(buf), "%s%02lld:%02lld:%02lld.%04lld", withDate ? " " : "",
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60), static_cast<long long>(ticks % 10000));
    out += buf;
  }
  return out;
}

}  // namespace

TSqlQuery::TSqlQuery(TSqlConnection& connection, TSqlTransaction& transaction)
    : impl_(std::make_unique<Impl>()) {
  impl_->connection = &connection;
  impl_->transaction = &transaction;
}

TSqlQuery::~TSqlQuery() {
  impl_->CloseCursor();
  impl_->FreeStatement();
}

void TSqlQuery::SetSQL(std::string_view sql) {
  if (impl_->parsed && sql == impl_->sql) {
    // A pooled connection's query runs the same text for one caller after
    // another: a value bound by the last one must not stay in place of a
    // NULL the next one leaves unset.
    impl_->CloseCursor();
    ClearParams();
    return;
  }
  impl_->CloseCursor();
  impl_->FreeStatement();
  impl_->sql.assign(sql);
  impl_->parsed = sql.empty() ? nullptr : platform::detail::ParsedSql(sql);
  impl_->values.assign(impl_->parsed ? impl_->parsed->Names.size() : 0, TNull{});
}

const std::string& TSqlQuery::SQL() const { return impl_->sql; }

void TSqlQuery::CountWritesAs(std::string_view name) { impl_->countAs = platform::UpperAscii(name); }

int TSqlQuery::ParamCount() const { return static_cast<int>(impl_->values.size()); }

TSqlParam TSqlQuery::Param(int index) {
  if (index < 0 || index >= ParamCount()) {
    throw ESqlError("Parameter index " + std::to_string(index) + " out of range.");
  }
  return TSqlParam(this, index);
}

TSqlParam TSqlQuery::ParamByName(std::string_view name) {
  if (impl_->parsed) {
    const auto& names = impl_->parsed->Names;
    std::string wanted = UpperAscii(name);
    for (size_t i = 0; i < names.size(); ++i) {
      if (!names[i].empty() && UpperAscii(names[i]) == wanted) return TSqlParam(this, static_cast<int>(i));
    }
  }
  throw ESqlError("Parameter \"" + std::string(name) + "\" not found.");
}

void TSqlQuery::ClearParams() { std::fill(impl_->values.begin(), impl_->values.end(), TParamValue(TNull{})); }

void TSqlQuery::Prepare() { impl_->DoPrepare(); }

TSqlStatementType TSqlQuery::StatementType() {
  impl_->DoPrepare();
  switch (impl_->stmtType) {
    case isc_info_sql_stmt_select:
      return TSqlStatementType::Select;
    case isc_info_sql_stmt_select_for_upd:
      return TSqlStatementType::SelectForUpdate;
    case isc_info_sql_stmt_insert:
      return TSqlStatementType::Insert;
    case isc_info_sql_stmt_update:
      return TSqlStatementType::Update;
    case isc_info_sql_stmt_delete:
      return TSqlStatementType::Delete;
    case isc_info_sql_stmt_ddl:
      return TSqlStatementType::DDL;
    case isc_info_sql_stmt_exec_procedure:
      return TSqlStatementType::ExecProcedure;
    case 0:
      return TSqlStatementType::Unknown;
    default:
      return TSqlStatementType::Other;
  }
}

std::string TSqlQuery::Plan() {
  impl_->DoPrepare();
  // A plan of many joins and sub-selects runs to kilobytes; a buffer too
  // small is answered with isc_info_truncated, and asked again at the
  // largest the call takes.
  for (const short size : {short{4096}, short{32767}}) {
    std::vector<char> info(static_cast<std::size_t>(size));
    const char item = isc_info_sql_get_plan;
    ISC_STATUS_ARRAY status{};
    isc_dsql_sql_info(status, &impl_->stmt, 1, &item, size, info.data());
    Check(status);
    if (info[0] == isc_info_truncated) continue;
    if (info[0] != isc_info_sql_get_plan) return {};
    const auto length = static_cast<std::size_t>(isc_vax_integer(info.data() + 1, 2));
    std::string plan(info.data() + 3, std::min(length, info.size() - 3));
    // The engine starts the text with a line break.
    const std::size_t start = plan.find_first_not_of("\r\n ");
    return start == std::string::npos ? std::string() : plan.substr(start);
  }
  throw ESqlError("The plan of the statement is too long to be read.");
}

void TSqlQuery::Open() {
  impl_->CloseCursor();
  impl_->DoPrepare();
  std::vector<std::string> scratch;
  std::vector<short> indicators;
  impl_->BindParams(scratch, indicators);
  ISC_STATUS_ARRAY status{};
  XSQLDA* inDa = impl_->parsed->Slots.empty() ? nullptr : impl_->in.Get();
  if (impl_->stmtType == isc_info_sql_stmt_exec_procedure) {
    // A procedure call answers its single row directly.
    isc_dsql_execute2(status, &impl_->Tr(), &impl_->stmt, SQL_DIALECT_V6, inDa, impl_->out.Get());
    Check(status);
    impl_->NoteWrite();
    impl_->eof = impl_->columns.empty();
    impl_->hasRow = !impl_->eof;
    return;
  }
  isc_dsql_execute(status, &impl_->Tr(), &impl_->stmt, SQL_DIALECT_V6, inDa);
  Check(status);
  impl_->NoteWrite();
  if (impl_->columns.empty()) {
    impl_->eof = true;
    return;
  }
  impl_->cursorOpen = true;
  impl_->Fetch();
}

bool TSqlQuery::Eof() const { return impl_->eof; }

void TSqlQuery::Next() {
  if (!impl_->cursorOpen || impl_->eof) {
    impl_->eof = true;
    impl_->hasRow = false;
    return;
  }
  impl_->Fetch();
}

void TSqlQuery::Close() noexcept { impl_->CloseCursor(); }

bool TSqlQuery::Active() const { return impl_->hasRow || impl_->cursorOpen; }

void TSqlQuery::ExecSQL() {
  impl_->CloseCursor();
  impl_->DoPrepare();
  std::vector<std::string> scratch;
  std::vector<short> indicators;
  impl_->BindParams(scratch, indicators);
  ISC_STATUS_ARRAY status{};
  XSQLDA* inDa = impl_->parsed->Slots.empty() ? nullptr : impl_->in.Get();
  XSQLDA* outDa = impl_->stmtType == isc_info_sql_stmt_exec_procedure ? impl_->out.Get() : nullptr;
  if (impl_->stmtType == isc_info_sql_stmt_ddl) impl_->connection->GetImpl().DefinitionsChanging();
  isc_dsql_execute2(status, &impl_->Tr(), &impl_->stmt, SQL_DIALECT_V6, inDa, outDa);
  Check(status);
  impl_->NoteWrite();
  if (impl_->stmtType == isc_info_sql_stmt_select && !impl_->columns.empty()) {
    isc_dsql_free_statement(status, &impl_->stmt, DSQL_close);
  }
}

int TSqlQuery::FieldCount() const { return static_cast<int>(impl_->columns.size()); }

TSqlField TSqlQuery::Field(int index) const {
  if (index < 0 || index >= FieldCount()) throw ESqlError("Field index out of range.");
  return TSqlField(this, index);
}

TSqlField TSqlQuery::FieldByName(std::string_view name) const {
  std::string wanted = UpperAscii(name);
  for (size_t i = 0; i < impl_->columns.size(); ++i) {
    if (UpperAscii(impl_->columns[i].column.Name) == wanted) return TSqlField(this, static_cast<int>(i));
  }
  throw ESqlError("Field \"" + std::string(name) + "\" not found.");
}

// --------------------------------------------------------------------- param

namespace {
TParamValue& ValueOf(TSqlQuery::Impl& impl, int index) { return impl.values.at(static_cast<size_t>(index)); }
}  // namespace

void TSqlParam::SetNull() { ValueOf(*query_->impl_, index_) = TNull{}; }
void TSqlParam::SetInt64(std::int64_t value) { ValueOf(*query_->impl_, index_) = value; }
void TSqlParam::SetDouble(double value) { ValueOf(*query_->impl_, index_) = value; }
void TSqlParam::SetDateTime(double value) { ValueOf(*query_->impl_, index_) = TDateValue{value}; }
void TSqlParam::SetString(std::string_view value) { ValueOf(*query_->impl_, index_) = std::string(value); }
void TSqlParam::SetBoolean(bool value) { ValueOf(*query_->impl_, index_) = value; }
void TSqlParam::SetBlob(std::string_view bytes) {
  ValueOf(*query_->impl_, index_) = TBlobValue{std::string(bytes)};
}
const std::string& TSqlParam::Name() const {
  return query_->impl_->parsed->Names.at(static_cast<size_t>(index_));
}

// --------------------------------------------------------------------- field

const TSqlColumn& TSqlField::Column() const {
  return query_->impl_->columns.at(static_cast<size_t>(index_)).column;
}

bool TSqlField::IsNull() const { return query_->impl_->Col(index_).indicator < 0; }

std::int64_t TSqlField::AsInt64() const {
  const TOutColumn& c = query_->impl_->Col(index_);
  if (c.indicator < 0) return 0;
  std::int64_t v = 0;
  if (ScaledInteger(c, v)) return c.scale < 0 ? v / Pow10(-c.scale) : v;
  switch (c.sqltype) {
    case SQL_FLOAT:
      return static_cast<std::int64_t>(std::llround(Load<float>(c.buffer)));
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return static_cast<std::int64_t>(std::llround(Load<double>(c.buffer)));
    case SQL_BOOLEAN:
      return Load<FB_BOOLEAN>(c.buffer) ? 1 : 0;
    case SQL_TEXT:
    case SQL_VARYING: {
      std::string text = RightTrim(RawText(c));
      std::int64_t out = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), out);
      if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) {
        throw ESqlError("'" + text + "' is not a valid integer value.");
      }
      return out;
    }
    default:
      throw ESqlError("Column " + c.column.Name + " cannot be read as an integer.");
  }
}

double TSqlField::AsDouble() const {
  const TOutColumn& c = query_->impl_->Col(index_);
  if (c.indicator < 0) return 0.0;
  std::int64_t v = 0;
  if (ScaledInteger(c, v))
    return c.scale < 0 ? static_cast<double>(v) / static_cast<double>(Pow10(-c.scale))
                       : static_cast<double>(v);
  switch (c.sqltype) {
    case SQL_FLOAT:
      return Load<float>(c.buffer);
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return Load<double>(c.buffer);
    case SQL_TEXT:
    case SQL_VARYING: {
      std::string text = RightTrim(RawText(c));
      double out = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), out);
      if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) {
        throw ESqlError("'" + text + "' is not a valid floating point value.");
      }
      return out;
    }
    default:
      throw ESqlError("Column " + c.column.Name + " cannot be read as a floating point value.");
  }
}

double TSqlField::AsDateTime() const {
  const TOutColumn& c = query_->impl_->Col(index_);
  if (c.indicator < 0) return 0.0;
  switch (c.sqltype) {
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts = Load<ISC_TIMESTAMP>(c.buffer);
      return FromIsc(ts.timestamp_date, ts.timestamp_time);
    }
    case SQL_TYPE_DATE:
      return FromIsc(Load<ISC_DATE>(c.buffer), 0);
    case SQL_TYPE_TIME:
      return platform::MakeDayCount(0, Load<ISC_TIME>(c.buffer));
    default:
      throw ESqlError("Column " + c.column.Name + " cannot be read as a date-time value.");
  }
}

std::string TSqlField::AsString() const {
  const TOutColumn& c = query_->impl_->Col(index_);
  if (c.indicator < 0) return {};
  std::int64_t v = 0;
  if (ScaledInteger(c, v)) return FormatScaled(v, c.scale);
  switch (c.sqltype) {
    case SQL_TEXT: {
      // CHAR values arrive padded to the byte length; keep the declared
      // number of characters' worth and drop the padding beyond the text.
      std::string text = RawText(c);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      return text;
    }
    case SQL_VARYING:
      return RawText(c);
    case SQL_BLOB:
      return query_->impl_->ReadBlob(Load<ISC_QUAD>(c.buffer));
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      char text[64];
      double d = c.sqltype == SQL_FLOAT ? Load<float>(c.buffer) : Load<double>(c.buffer);
      auto r = std::to_chars(text, text + sizeof(text), d);
      return std::string(text, static_cast<size_t>(r.ptr - text));
    }
    case SQL_BOOLEAN:
      return Load<FB_BOOLEAN>(c.buffer) ? "true" : "false";
    case SQL_TIMESTAMP:
      return FormatDayCount(AsDateTime(), true, true);
    case SQL_TYPE_DATE:
      return FormatDayCount(AsDateTime(), true, false);
    case SQL_TYPE_TIME:
      return FormatDayCount(AsDateTime(), false, true);
    default:
      throw ESqlError("Column " + c.column.Name + " cannot be read as text.");
  }
}

bool TSqlField::AsBoolean() const {
  const TOutColumn& c = query_->impl_->Col(index_);
  if (c.indicator < 0) return false;
  std::int64_t v = 0;
  if (ScaledInteger(c, v)) return v != 0;
  if (c.sqltype == SQL_BOOLEAN) return Load<FB_BOOLEAN>(c.buffer) != 0;
  throw ESqlError("Column " + c.column.Name + " cannot be read as a boolean.");
}

// ----------------------------------------------------------------- catalogue

void TSqlConnection::ExecuteImmediate(TSqlTransaction& transaction, const std::string& sql) {
  if (!impl_->db) throw ESqlError("Database is not connected.");
  auto& tr = transaction.GetImpl().tr;
  if (!tr) throw ESqlError("Transaction is not active.");
  ISC_STATUS_ARRAY status{};
  // Statements prepared before a change of the tables would run against
  // the old definitions.
  impl_->DefinitionsChanging();
  isc_dsql_execute_immediate(status, &impl_->db, &tr, 0, sql.c_str(), SQL_DIALECT_V6, nullptr);
  Check(status);
  transaction.GetImpl().wroteWatched |= WatchedNamesIn(sql, watchList.load(std::memory_order_acquire));
}

std::vector<std::string> TSqlConnection::GetTableNames(TSqlTransaction& transaction) {
  TSqlQuery query(*this, transaction);
  query.SetSQL(
      "select rdb$relation_name from rdb$relations "
      "where coalesce(rdb$system_flag, 0) = 0 and rdb$view_blr is null "
      "order by rdb$relation_name");
  std::vector<std::string> names;
  for (query.Open(); !query.Eof(); query.Next()) names.push_back(query.Field(0).AsString());
  query.Close();
  return names;
}

std::vector<std::string> TSqlConnection::GetPrimaryKeyColumns(TSqlTransaction& transaction,
                                                              const std::string& table) {
  TSqlQuery query(*this, transaction);
  query.SetSQL(
      "select s.rdb$field_name from rdb$relation_constraints c "
      "join rdb$index_segments s on s.rdb$index_name = c.rdb$index_name "
      "where c.rdb$constraint_type = 'PRIMARY KEY' and c.rdb$relation_name = :tbl "
      "order by s.rdb$field_position");
  query.ParamByName("tbl").SetString(table);
  std::vector<std::string> columns;
  for (query.Open(); !query.Eof(); query.Next()) columns.push_back(RightTrim(query.Field(0).AsString()));
  query.Close();
  return columns;
}

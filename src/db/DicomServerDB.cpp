/*
 * Answers generic queries on the local database, turning table, column and order names into SQL
 * and binding the values. Names go through Resolve, which puts the table structure's own spelling
 * into the statement in place of the caller's text. Table queries then run in RunTable, which
 * returns rows shaped by the structure, and statements written by the caller run in VisitFree,
 * which shapes rows by the result's columns. Both follow one order: lease a pair, set the
 * statement, open the read transaction, bind, read, close, commit, mark the lease done. Failures
 * on the way leave through Fail as ELocalDBException.
 */
#include "db/DicomServerDB.h"

#include <cctype>
#include <exception>

#include "db/detail/PairLease.h"
#include "host/Log.h"
#include "platform/Text.h"

using archive::detail::TPairLease;

namespace {

using platform::SameTextAscii;

using platform::Trim;

// Keeps empty parts, so "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
// ResolveOrderBy relies on this to notice a stray comma. The parts are views into `text`, which
// must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Splits at runs of white space and yields no empty words, so "  id  desc " gives "id" and "desc".
// The words are views into `text`. The casts to unsigned char are needed because std::isspace is
// undefined for negative char values.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    size_t start = pos;
    while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    // After trailing white space the position is at the end and no word is left; without this test
    // an empty one would be added.
    if (pos > start) words.push_back(text.substr(start, pos - start));
  }
  return words;
}

// The column of that name in the table, letter case ignored, or nullptr.
const TDBFieldDef* FindColumn(const TDBTableStructure& table, std::string_view name) {
  for (int i = 0; i < table.GetFieldCount(); ++i) {
    // The pointer refers into the table structure and is good for as long as that structure is.
    if (SameTextAscii(table.GetField(i).Name, name)) return &table.GetField(i);
  }
  return nullptr;
}

// Rebuilds an order clause from the table's own column names; false when a
// part is not "column", "column asc" or "column desc" (the column optionally
// qualified by the table's name).
bool ResolveOrderBy(const TDBTableStructure& table, std::string_view orderBy, std::string& out) {
  // On false `out` may hold the parts accepted so far, so a caller must not use it then.
  out.clear();
  // A blank clause means no order and is accepted; the loop below would refuse it as an empty
  // part.
  if (Trim(orderBy).empty()) return true;
  for (std::string_view part : Split(orderBy, ',')) {
    std::vector<std::string_view> words = Words(part);
    // No words means an empty part, as after the last comma of "id,"; more than two cannot be a
    // column with a direction.
    if (words.empty() || words.size() > 2) return false;
    std::string_view column = words[0];
    size_t dot = column.find('.');
    if (dot != std::string_view::npos) {
      // A qualifier must name this table and is then dropped: for a table T with a column Name,
      // "t.name DESC" becomes "Name desc".
      if (!SameTextAscii(column.substr(0, dot), table.Name())) return false;
      column = column.substr(dot + 1);
    }
    const TDBFieldDef* field = FindColumn(table, column);
    if (field == nullptr) return false;
    if (!out.empty()) out += ", ";
    // The structure's name is appended, not the caller's word. Together with the fixed " asc" and
    // " desc" this keeps caller text out of the statement, where an order clause cannot be bound
    // as a parameter.
    out += field->Name;
    if (words.size() == 2) {
      if (SameTextAscii(words[1], "asc")) {
        out += " asc";
      } else if (SameTextAscii(words[1], "desc")) {
        out += " desc";
      } else {
        return false;
      }
    }
  }
  return true;
}

// The values of "name=value" parameter lines: the text after the first "=",
// or the whole entry without one.
std::vector<std::string> ParamValues(const std::vector<std::string>* params) {
  std::vector<std::string> values;
  if (params != nullptr) {
    for (const std::string& entry : *params) {
      size_t eq = entry.find('=');
      // Cuts at the first "=", so "id=5=6" gives "5=6". "id=" gives an empty text, which VisitFree
      // leaves as NULL.
      values.push_back(eq == std::string::npos ? entry : entry.substr(eq + 1));
    }
  }
  return values;
}

}  // namespace

// Raises before a connection is leased, so a closed database is told apart from a query without
// matches.
void TDicomServerDB::RequireActive(const TActiveScope& scope) {
  if (!scope.Active()) throw ELocalDBException("The database is not open.");
}

// What Resolve makes of a caller's names. Columns keeps the order of the caller's list, so entry i
// belongs to value i; the query builders depend on that.
struct TDicomServerDB::TConditions {
  const TDBTableStructure* Table = nullptr;
  std::vector<std::string> Columns;  // the structure's names
  std::string OrderBy;
};

void TDicomServerDB::Fail(const std::string& sql, const std::exception& error) {
  // The lease has rolled the transaction back and closed the connection
  // (it was never marked done). Not logged here: whoever catches it logs
  // once, with what the failure meant for its request.
  throw ELocalDBException("Query failed: " + sql + " Message: " + error.what());
}

void TDicomServerDB::LogFailure(const std::string& sql, const std::string& error) const {
  // The statement may carry values in its text: it goes to a Debug line.
  Log(etWarning, "[LocalDatabase] Query failed. Message: " + error);
  Log(etDebug, "[LocalDatabase] The failed statement: " + sql);
}

void TDicomServerDB::LogRefused(const std::string& what) const {
  Log(etWarning, "[LocalDatabase] Query refused: " + what);
}

// Stops at the first unknown name, and `out` may then be partly filled. Columns and order clause
// may both be empty; the table must be known.
bool TDicomServerDB::Resolve(std::string_view table, const std::vector<std::string>& columns,
                             std::string_view orderBy, TConditions& out) const {
  out.Table = FindTable(table);
  if (out.Table == nullptr) {
    LogRefused("unknown table \"" + std::string(table) + "\".");
    return false;
  }
  out.Columns.clear();
  for (const std::string& column : columns) {
    const TDBFieldDef* field = FindColumn(*out.Table, column);
    if (field == nullptr) {
      LogRefused("unknown column \"" + column + "\" of table " + out.Table->Name() + ".");
      return false;
    }
    out.Columns.push_back(field->Name);
  }
  if (!ResolveOrderBy(*out.Table, orderBy, out.OrderBy)) {
    LogRefused("invalid order clause \"" + std::string(orderBy) + "\" for table " + out.Table->Name() + ".");
    return false;
  }
  return true;
}

// Unlike VisitFree it binds every value given, including an empty text. Callers that want NULL for
// an empty value must write "is null" into the statement and pass no parameter.
std::vector<std::unique_ptr<TRepDataset>> TDicomServerDB::RunTable(
    const TDBTableStructure& table, const std::string& sql,
    const std::vector<std::pair<std::string, std::string>>& namedParams, int maxRows) {
  std::vector<std::unique_ptr<TRepDataset>> rows;
  try {
    TPairLease lease(Pool());
    TSqlQuery& query = lease.Query();
    // Two handlers share the work: the inner one closes the cursor while the lease still exists,
    // the outer one turns the error into ELocalDBException after the lease has ended.
    try {
      query.SetSQL(sql);
      const TReadTransaction reading(lease.Transaction());
      for (const auto& [name, value] : namedParams) query.ParamByName(name).SetString(value);
      // The limit is tested before a row is read: with maxRows 2 and five matches two rows are
      // kept. Zero or a negative limit gives no rows, though the query is still opened.
      for (query.Open(); !query.Eof() && static_cast<int>(rows.size()) < maxRows; query.Next()) {
        std::unique_ptr<TRepDataset> row = NewRow(table);
        ReadRow(query, *row);
        rows.push_back(std::move(row));
      }
      query.Close();
      lease.Transaction().Commit();
      // Must come after the commit: a lease not marked done rolls back and closes its connection,
      // which is wanted when anything above has thrown.
      lease.Done();
    } catch (...) {
      query.Close();
      throw;
    }
  } catch (const std::exception& e) {
    Fail(sql, e);
  }
  return rows;
}

std::unique_ptr<TBaseDataList> TDicomServerDB::RunFree(const std::string& sql,
                                                       const std::vector<std::string>& params, int maxRows) {
  auto list = std::make_unique<TBaseDataList>();
  VisitFree(sql, params, maxRows, [&list](std::unique_ptr<TBaseDataset>& row) {
    // Moving the row out leaves the pointer empty, so VisitFree makes a new object for the next
    // row and does not overwrite this one.
    list->Add(std::move(row));
    return true;
  });
  return list;
}

// Common reader behind the calls that take a statement from the caller. The visitor gets the
// owning pointer by reference and so decides whether the row object is used again, by leaving it,
// or replaced, by moving it out or resetting it.
std::int64_t TDicomServerDB::VisitFree(const std::string& sql, const std::vector<std::string>& params,
                                       int maxRows,
                                       const std::function<bool(std::unique_ptr<TBaseDataset>& row)>& onRow,
                                       bool selectOnly) {
  std::int64_t rows = 0;
  // Tells a refused statement from a database failure, since both leave the inner block as
  // exceptions.
  bool refused = false;
  try {
    TPairLease lease(Pool());
    TSqlQuery& query = lease.Query();
    try {
      // Every parameter starts NULL, also when the pair ran this text
      // before: an empty text leaves its parameter so.
      query.SetSQL(sql);
      const TReadTransaction reading(lease.Transaction());
      // Preparing runs nothing: a refused statement leaves the pair as
      // healthy as a finished one.
      if (selectOnly && query.StatementType() != TSqlStatementType::Select) {
        refused = true;
        // The refusal ends the transaction and the lease in the normal way first, so the throw
        // below does not cost the pool a connection.
        lease.Transaction().Commit();
        lease.Done();
        throw ELocalDBException("Cannot open a non-select statement");
      }
      // Takes the shorter of both counts: three texts for a statement with two parameters bind the
      // first two, and one text leaves the second parameter NULL.
      const int count = std::min(static_cast<int>(params.size()), query.ParamCount());
      for (int i = 0; i < count; ++i) {
        if (!params[static_cast<size_t>(i)].empty()) query.Param(i).SetString(params[static_cast<size_t>(i)]);
      }
      std::unique_ptr<TBaseDataset> row;
      for (query.Open(); !query.Eof() && rows < maxRows; query.Next()) {
        // Runs for the first row and again whenever the visitor has taken or freed the object.
        if (!row) {
          row = std::make_unique<TBaseDataset>("");
          for (int i = 0; i < query.FieldCount(); ++i) {
            const TSqlColumn& column = query.Field(i).Column();
            const TDBFieldType kind = FieldTypeToDBFieldType(column.Type);
            // A text column gets a quarter of its byte length as item size, so 256 bytes give 64;
            // other kinds keep the byte length.
            const std::int32_t size = kind == ftString ? column.ByteLength / 4 : column.ByteLength;
            // A column kind rows cannot hold raises "Unexpected data type." here.
            row->AddItem(column.Name, kind, size);
          }
        }
        // Every item is set or cleared: nothing of the previous row stays.
        for (int i = 0; i < query.FieldCount(); ++i) SetItemFromField(row->GetItem(i), query.Field(i));
        // Counted before the visitor runs, so the row at which it stops is included: false at the
        // third row answers 3.
        ++rows;
        // Stopping early is a normal end: the cursor is closed, the transaction committed and the
        // connection kept.
        if (!onRow(row)) break;
      }
      query.Close();
      lease.Transaction().Commit();
      lease.Done();
    } catch (...) {
      query.Close();
      throw;
    }
  } catch (const std::exception& e) {
    // The refusal goes on with its own message; Fail would put "Query failed:" and the statement
    // around it.
    if (refused) throw;
    Fail(sql, e);
  }
  return rows;
}

std::unique_ptr<TRepDataset> TDicomServerDB::GetDatasetByID(std::string_view table, const std::string& id) {
  TActiveScope scope(*this);
  RequireActive(scope);
  TConditions conditions;
  if (!Resolve(table, {}, {}, conditions)) return nullptr;
  // The limit of 1 is applied while reading. An unknown table and an unmatched ID both answer
  // nullptr, but the former leaves a Warning in the log.
  auto rows = RunTable(*conditions.Table, "select * from " + conditions.Table->Name() + " where id = :lid",
                       {{"lid", id}}, 1);
  return rows.empty() ? nullptr : std::move(rows.front());
}

std::unique_ptr<TBaseDataList> TDicomServerDB::SelectTable(std::string_view table, int maxRows) {
  return SelectRows(table, {}, {}, maxRows, {}, false);
}

std::unique_ptr<TBaseDataList> TDicomServerDB::OpenSQL(const std::string& sql,
                                                       const std::vector<std::string>& params, int maxRows) {
  TActiveScope scope(*this);
  RequireActive(scope);
  return RunFree(sql, params, maxRows);
}

std::unique_ptr<TBaseDataList> TDicomServerDB::OpenSelectSQL(const std::string& sql,
                                                             const std::vector<std::string>& params,
                                                             int maxRows) {
  TActiveScope scope(*this);
  RequireActive(scope);
  // Collects rows as RunFree does, but calls VisitFree itself because RunFree does not pass on the
  // select-only switch.
  auto list = std::make_unique<TBaseDataList>();
  VisitFree(
      sql, params, maxRows,
      [&list](std::unique_ptr<TBaseDataset>& row) {
        list->Add(std::move(row));
        return true;
      },
      true);
  return list;
}

void TDicomServerDB::ForEachRow(const std::string& sql, const std::vector<std::string>& params, int maxRows,
                                const std::function<void(const TBaseDataset&)>& onRow) {
  TActiveScope scope(*this);
  RequireActive(scope);
  // Each row is handed over once and freed after it, as documented.
  VisitFree(sql, params, maxRows, [&onRow](std::unique_ptr<TBaseDataset>& row) {
    // A std::exception raised here passes through VisitFree's handlers and comes out as
    // ELocalDBException with the statement text. EachRow is the variant that keeps the visitor's
    // own exception.
    onRow(*row);
    row.reset();
    return true;
  });
}

std::int64_t TDicomServerDB::EachRow(const std::string& sql, const std::vector<std::string>* params,
                                     int maxRows, const std::function<bool(const TBaseDataset&)>& onRow) {
  TActiveScope scope(*this);
  RequireActive(scope);
  // What the visitor raises is its own failure, not the database's: the
  // cursor is closed as for a stop, and the exception goes on unchanged.
  std::exception_ptr visitorFailure;
  const std::int64_t rows = VisitFree(sql, ParamValues(params), maxRows,
                                      [&onRow, &visitorFailure](std::unique_ptr<TBaseDataset>& row) {
                                        try {
                                          return onRow(*row);
                                        } catch (...) {
                                          // Kept aside and answered as a stop, so VisitFree does
                                          // not wrap it with Fail or give up a healthy connection.
                                          visitorFailure = std::current_exception();
                                          return false;
                                        }
                                      });
  // Reached once VisitFree has returned and its lease has ended. If closing or committing fails
  // after the visitor did, that database failure is raised from VisitFree and the visitor's is
  // dropped.
  if (visitorFailure) std::rethrow_exception(visitorFailure);
  return rows;
}

std::unique_ptr<TBaseDataList> TDicomServerDB::OpenSQLParamList(const std::string& sql,
                                                                const std::vector<std::string>* params,
                                                                int maxRows) {
  // Names before the "=" are ignored and position decides: "b=2", "a=1" bind 2 to the first
  // parameter and 1 to the second.
  return OpenSQL(sql, ParamValues(params), maxRows);
}

std::unique_ptr<TRepDataset> TDicomServerDB::SelectFirstByField(std::string_view table,
                                                                std::string_view column,
                                                                const std::string& value) {
  TActiveScope scope(*this);
  RequireActive(scope);
  TConditions conditions;
  if (!Resolve(table, {std::string(column)}, {}, conditions)) return nullptr;
  // Entry 0 exists because Resolve succeeded with exactly one column. The name also serves as the
  // parameter's name, so the statement and the binding below must use the same text.
  const std::string& name = conditions.Columns[0];
  // An empty value is bound as an empty text: it matches empty texts only.
  auto rows = RunTable(*conditions.Table,
                       "select first 1 * from " + conditions.Table->Name() + " where " + name + " = :" + name,
                       {{name, value}}, 1);
  return rows.empty() ? nullptr : std::move(rows.front());
}

// Builds the statement for the table selects that return a list, and for SelectFirst. Refused
// input answers an empty list, never nullptr, so callers can use the result without a test.
std::unique_ptr<TBaseDataList> TDicomServerDB::SelectRows(std::string_view table,
                                                          const std::vector<std::string>& columns,
                                                          const std::vector<std::string>& values, int maxRows,
                                                          std::string_view orderBy, bool firstOnly) {
  auto list = std::make_unique<TBaseDataList>();
  TActiveScope scope(*this);
  RequireActive(scope);
  // Checked before the loop below, which reads values[i] for each column.
  if (columns.size() != values.size()) {
    LogRefused("column and value lists differ in length.");
    return list;
  }
  TConditions conditions;
  if (!Resolve(table, columns, orderBy, conditions)) return list;

  std::string sql = (firstOnly ? "select first 1 * from " : "select * from ") + conditions.Table->Name();
  std::vector<std::pair<std::string, std::string>> params;
  if (!conditions.Columns.empty()) sql += "\nwhere";
  for (size_t i = 0; i < conditions.Columns.size(); ++i) {
    const std::string& name = conditions.Columns[i];
    if (i > 0) sql += "\nand";
    // SQL's "= NULL" is never true, so an empty value needs "is null" and takes no parameter.
    // Columns a and b with values "x" and "" give "(a = :a) and (b is null)" with one bound value.
    if (values[i].empty()) {
      sql += "\n(" + name + " is null)";
    } else {
      sql += "\n(" + name + " = :" + name + ")";
      params.emplace_back(name, values[i]);
    }
  }
  // Can be joined as text because ResolveOrderBy rebuilt it from the structure's names.
  if (!conditions.OrderBy.empty()) sql += (firstOnly ? "\n order by " : "\norder by ") + conditions.OrderBy;
  // With firstOnly the statement itself asks for one row; otherwise maxRows takes effect in
  // RunTable's reading loop and is not part of the SQL.
  for (auto& row : RunTable(*conditions.Table, sql, params, firstOnly ? 1 : maxRows))
    list->Add(std::move(row));
  return list;
}

std::unique_ptr<TRepDataset> TDicomServerDB::SelectFirst(std::string_view table,
                                                         const std::vector<std::string>& columns,
                                                         const std::vector<std::string>& values,
                                                         std::string_view orderBy) {
  std::unique_ptr<TBaseDataList> rows = SelectRows(table, columns, values, 1, orderBy, true);
  // Refused names and conditions without a match both end here as nullptr; the log holds a Warning
  // for the refused ones.
  if (rows->GetCount() == 0) return nullptr;
  // The list holds its rows by their base type, so the table row is made from the first one while
  // the list still exists.
  return TRepDataset::CreateFromDataset(rows->GetItem(0));
}

std::unique_ptr<TBaseDataList> TDicomServerDB::SelectWhere(std::string_view table,
                                                           const std::vector<std::string>& columns,
                                                           const std::vector<std::string>& values,
                                                           int maxRows, std::string_view orderBy) {
  return SelectRows(table, columns, values, maxRows, orderBy, false);
}

std::unique_ptr<TBaseDataList> TDicomServerDB::SelectByField(std::string_view table, std::string_view column,
                                                             const std::string& value, int maxRows,
                                                             std::string_view orderBy) {
  // An empty value asks for NULL here, while SelectFirstByField compares with an empty text.
  return SelectRows(table, {std::string(column)}, {value}, maxRows, orderBy, false);
}

bool TDicomServerDB::RecordExists(std::string_view table, const std::vector<std::string>& columns,
                                  const std::vector<std::string>& values) {
  TActiveScope scope(*this);
  RequireActive(scope);
  // Empty lists would leave a bare "where" in the statement, and unequal ones would misalign the
  // values. Both answer false without a log line, unlike in SelectRows.
  if (columns.empty() || columns.size() != values.size()) return false;
  TConditions conditions;
  if (!Resolve(table, columns, {}, conditions)) return false;
  std::string sql = "select id from " + conditions.Table->Name() + " where";
  std::vector<std::pair<std::string, std::string>> params;
  for (size_t i = 0; i < conditions.Columns.size(); ++i) {
    const std::string& name = conditions.Columns[i];
    if (i > 0) sql += "\nand";
    if (values[i].empty()) {
      sql += "\n(" + name + " is null)";
    } else {
      sql += "\n(" + name + " = :" + name + ")";
      params.emplace_back(name, values[i]);
    }
  }
  // One row is enough for the answer, so reading stops there.
  return !RunTable(*conditions.Table, sql, params, 1).empty();
}

bool TDicomServerDB::ExecSQL(const std::string& sql) {
  TActiveScope scope(*this);
  // A closed database answers false here, without a log line, where the queries raise.
  if (!scope.Active()) return false;
  TPairLease lease(Pool());
  try {
    lease.Query().SetSQL(sql);
    lease.Transaction().Start();
    lease.Query().ExecSQL();
    lease.Transaction().Commit();
    // Follows the commit, so a commit that fails goes to the handler with the lease not done, and
    // its connection is closed rather than used again.
    lease.Done();
    return true;
  } catch (const std::exception& e) {
    lease.Transaction().RollbackQuietly();
    LogFailure(sql, e.what());
    return false;
  }
}

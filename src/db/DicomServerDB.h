#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/LocalDatabase.h"

/// The server's local database with the generic queries every component
/// uses. Each operation takes one pooled connection and transaction.
///
/// Table and column names must be those of the table structure (letter
/// case ignored); order clauses are lists of the table's columns, each
/// optionally followed by asc or desc. Anything else is refused with a
/// Warning and the empty result. Values are always bound.
///
/// A query that fails in the database, or cannot get a connection, raises
/// ELocalDBException with the statement text and the database's error
/// (never the values) after its transaction is rolled back and its
/// connection closed by the pool; it logs nothing itself. So an empty
/// result always means that nothing matched. While the database is closed
/// the queries raise too. ExecSQL instead answers false and logs the
/// failure as a Warning.
class TDicomServerDB : public TCustomLocalDatabase {
 public:
  using TCustomLocalDatabase::TCustomLocalDatabase;

  /// The row with that ID, or nullptr.
  std::unique_ptr<TRepDataset> GetDatasetByID(std::string_view table, const std::string& id);
  /// At most `maxRows` rows of the table, in database order.
  std::unique_ptr<TBaseDataList> SelectTable(std::string_view table, int maxRows);
  /// Rows of a fixed statement of the caller's; parameter i (":0", ":1"
  /// ...) gets text i unless that text is empty (then it stays NULL).
  std::unique_ptr<TBaseDataList> OpenSQL(const std::string& sql, const std::vector<std::string>& params,
                                         int maxRows);
  /// As OpenSQL for a statement typed by a person: one that is not a
  /// select raises ELocalDBException "Cannot open a non-select statement"
  /// before it runs. It still runs read-only, so an execute block that
  /// returns rows cannot write either.
  std::unique_ptr<TBaseDataList> OpenSelectSQL(const std::string& sql, const std::vector<std::string>& params,
                                               int maxRows);
  /// As OpenSQL, but each row goes to `onRow` as it is read and is freed
  /// after it: the rows are read forward only and none is kept, so a caller
  /// that writes them out holds one at a time. `onRow` runs on the query's
  /// connection; what it raises ends the query and passes on as its failure.
  void ForEachRow(const std::string& sql, const std::vector<std::string>& params, int maxRows,
                  const std::function<void(const TBaseDataset&)>& onRow);
  /// As ForEachRow with the parameters of OpenSQLParamList, but one row
  /// object is filled again for each row (a caller that keeps a row copies
  /// it), and reading stops when `onRow` answers false. Answers the number
  /// of rows handed over. What `onRow` raises ends the query and passes on
  /// unchanged.
  std::int64_t EachRow(const std::string& sql, const std::vector<std::string>* params, int maxRows,
                       const std::function<bool(const TBaseDataset&)>& onRow);
  /// As OpenSQL, with parameter i from entry i of "name=value" lines (the
  /// text after the first "=", or the whole entry without one); `params`
  /// may be nullptr.
  std::unique_ptr<TBaseDataList> OpenSQLParamList(const std::string& sql,
                                                  const std::vector<std::string>* params, int maxRows);
  /// The first row whose column equals the value; an empty value matches
  /// an empty text, not NULL.
  std::unique_ptr<TRepDataset> SelectFirstByField(std::string_view table, std::string_view column,
                                                  const std::string& value);
  /// The first row matching every condition (an empty value asks for NULL),
  /// in the given order.
  std::unique_ptr<TRepDataset> SelectFirst(std::string_view table, const std::vector<std::string>& columns,
                                           const std::vector<std::string>& values, std::string_view orderBy);
  /// At most `maxRows` rows matching every condition (an empty value asks
  /// for NULL; no columns: every row), in the given order.
  std::unique_ptr<TBaseDataList> SelectWhere(std::string_view table, const std::vector<std::string>& columns,
                                             const std::vector<std::string>& values, int maxRows,
                                             std::string_view orderBy);
  std::unique_ptr<TBaseDataList> SelectByField(std::string_view table, std::string_view column,
                                               const std::string& value, int maxRows,
                                               std::string_view orderBy);
  /// True when a row matches every condition; false for mismatched or empty
  /// column and value lists.
  bool RecordExists(std::string_view table, const std::vector<std::string>& columns,
                    const std::vector<std::string>& values);
  /// Runs a fixed statement of the caller's; true once it is committed.
  bool ExecSQL(const std::string& sql);

 private:
  struct TConditions;
  // Checks the table, the columns and the order clause against the
  // structure; false (logged) when any is unknown.
  bool Resolve(std::string_view table, const std::vector<std::string>& columns, std::string_view orderBy,
               TConditions& out) const;
  std::unique_ptr<TBaseDataList> RunFree(const std::string& sql, const std::vector<std::string>& params,
                                         int maxRows);
  // Reads the rows of a statement of the caller's one by one into `row`,
  // which is made from the result's columns when empty and refilled
  // otherwise (a visitor that keeps the row moves it out); stops when
  // `onRow` answers false. Answers the number of rows handed over.
  std::int64_t VisitFree(const std::string& sql, const std::vector<std::string>& params, int maxRows,
                         const std::function<bool(std::unique_ptr<TBaseDataset>& row)>& onRow,
                         bool selectOnly = false);
  // Runs a select over one table with parameters set by name; answers at
  // most maxRows rows.
  std::vector<std::unique_ptr<TRepDataset>> RunTable(
      const TDBTableStructure& table, const std::string& sql,
      const std::vector<std::pair<std::string, std::string>>& namedParams, int maxRows);
  std::unique_ptr<TBaseDataList> SelectRows(std::string_view table, const std::vector<std::string>& columns,
                                            const std::vector<std::string>& values, int maxRows,
                                            std::string_view orderBy, bool firstOnly);
  // Raises the failure of a query.
  [[noreturn]] static void Fail(const std::string& sql, const std::exception& error);
  static void RequireActive(const TActiveScope& scope);
  void LogFailure(const std::string& sql, const std::string& error) const;
  void LogRefused(const std::string& what) const;
};

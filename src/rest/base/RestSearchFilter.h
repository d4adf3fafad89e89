#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"
#include "rest/base/RESTComunication.h"

class TBaseDataset;
class TDBInterface;
class TRequestParams;

/// A search filter made for a table whose id field or extra columns are not
/// columns of the table: a fault of the caller's tables, not of a request.
VR_DECLARE_EXCEPTION(ERestSearchFilterException, Exception);

/// The database table a REST registry name stands for: "serviceprsod" is
/// the table "servicepisod"; every other name is its own table.
std::string_view RestDatabaseTable(std::string_view registryName);

/// Turns the parameters of a REST search into one SELECT over a table:
/// every parameter names a column (letter case ignored) and the value it
/// must match. Text values may carry the wildcards "*" and "?"; an empty
/// text value asks for NULL; person-name columns match by prefix; on the
/// tables that hold patients, "dcm100020" and "dcm100021" that are no
/// columns match the patient-ID map. The session parameter "zevodaduvadu"
/// is never a filter.
///
/// Every value is bound: the SQL text refers to the values as ":1", ":2"
/// ... in the order of the parameter list, and holds only names of the
/// table's own columns (as the table spells them), never request text.
/// Integer, float, timestamp and boolean values are read before they are
/// bound, and bound in a form the database reads back exactly.
///
/// Made once per table from an empty row of it (TDBInterface::NewDataset):
/// the select text and the column kinds are worked out there, so Build only
/// walks the parameters. Build is const and may run on any number of
/// threads at once.
class TRestSearchFilter {
 public:
  /// Selects `idField`, "hash", "lastupdate" and the `extraColumns` of the
  /// row's table. Raises ERestSearchFilterException when one of them is no
  /// column of the row.
  TRestSearchFilter(const TBaseDataset& emptyRow, std::string_view idField,
                    const std::vector<std::string>& extraColumns = {});
  ~TRestSearchFilter();
  TRestSearchFilter(const TRestSearchFilter&) = delete;
  TRestSearchFilter& operator=(const TRestSearchFilter&) = delete;

  /// The statement for the parameters, with its values in `sqlParams`
  /// (which is cleared first). Answers fcNoError; fcParameterError (to be
  /// answered 400) when a parameter names no column; fcDBQueryError (to be
  /// answered 500) when a value cannot be read as its column's integer,
  /// float or timestamp; fcParameterError for a boolean value other than
  /// true, false, 1 or 0. After a failure the statement is not to be run.
  [[nodiscard]] TFailureCode Build(const TRequestParams& params, std::string& sql,
                                   std::vector<std::string>& sqlParams) const;

  /// The statement without conditions ("select a.<id>, a.hash,
  /// a.lastupdate ... from <table> as a").
  const std::string& SelectText() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A one-off TRestSearchFilter over the registry table `table` (see
/// RestDatabaseTable): the statement of the parameters in `sql` and
/// `sqlParams`. Answers as TRestSearchFilter::Build does, and
/// fcTableNotFound when the database has no such table.
[[nodiscard]] TFailureCode BuildRestWhereClause(const TDBInterface& db, std::string_view table,
                                                std::string_view idField, const TRequestParams& params,
                                                std::string& sql, std::vector<std::string>& sqlParams,
                                                const std::vector<std::string>& extraColumns = {});

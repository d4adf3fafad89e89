#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/DatabaseUpdater.h"
#include "support/FirebirdDatabase.h"
#include "support/TempDir.h"

namespace schematest {

/// A new, empty database file in a private folder.
using TDatabaseFile = testsupport::TFirebirdDatabase;

/// A database file in a private folder that holds the current schema and
/// its seed rows, as the first activation leaves it: a copy of
/// dbitest::SchemaTemplate() with forced writes off. For tests of what
/// happens in a database rather than of how its schema is made.
class TSchemaFile {
 public:
  explicit TSchemaFile(const std::string& name = "test.fdb");

  const std::string& Path() const { return path_; }
  const std::string& Folder() const { return dir_.Path(); }

 private:
  testsupport::TTempDir dir_;
  std::string path_;
};

/// Runs the statements of a script ("SET TERM" honoured) in one transaction.
void RunScript(const std::string& path, const std::string& script);
/// Runs the statements in one transaction.
void RunStatements(const std::string& path, const std::vector<std::string>& statements);
/// The rows of a select, every column as text; NULL reads "<null>".
std::vector<std::vector<std::string>> Query(const std::string& path, const std::string& sql);
/// The single value of a select.
std::string QueryValue(const std::string& path, const std::string& sql);
/// The engine's plan of a statement, prepared on a connection of its own
/// and not run: planned from the index statistics of this moment.
std::string Plan(const std::string& path, const std::string& sql);

/// Makes a database as the first version of the server left it: the base
/// tables without what the upgrades add, old column widths, the old name
/// indices, no triggers, the base rights and roles, and a little data.
void CreateVersion1Database(const std::string& path);

/// Every column (order, type, length, character set, collation, NOT NULL,
/// default), trigger and plain index of the user tables, one line each,
/// for comparing two databases.
std::vector<std::string> DescribeSchema(const std::string& path);

/// Collects the lines of a local database's log.
class TLogLines {
 public:
  TLocalDBLogEvent Event();
  std::vector<std::pair<int, std::string>> Lines() const;
  /// Lines containing `text`.
  std::vector<std::string> Matching(std::string_view text) const;
  bool Contains(std::string_view text) const { return !Matching(text).empty(); }

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace schematest

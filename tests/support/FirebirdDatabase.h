#pragma once

#include <string>

#include "support/TempDir.h"

namespace testsupport {

/// A real, empty embedded Firebird 3 database file (page size 16384, as the
/// server makes them) in a private temporary folder, made through the
/// client library (user SYSDBA, no server) and removed with its folder.
/// Safe for parallel test processes. The one way tests make an empty
/// database; a database with the server's schema is a copy of
/// dbitest::SchemaTemplate().
class TFirebirdDatabase {
 public:
  /// Creates "<temp>/<name>" with the UTF8 default character set.
  explicit TFirebirdDatabase(const std::string& name = "test.fdb");
  ~TFirebirdDatabase();

  /// Full path of the database file.
  const std::string& Path() const { return path_; }
  const std::string& Folder() const { return dir_.Path(); }

  /// Runs one statement outside a transaction of the caller's (DDL or DML,
  /// committed at once). Throws std::runtime_error with Firebird's message.
  void Execute(const std::string& sql) const;

 private:
  TTempDir dir_;
  std::string path_;
};

/// Runs isql-fb (user SYSDBA, connection character set UTF8) over the
/// script on a database file that no connection of this process holds, and
/// answers its output, errors included: a client outside our own code shows
/// what the file really holds.
std::string RunIsql(const std::string& database, const std::string& script);

/// Turns the forced writes of the database file at `path` on or off (no
/// other attachment may be open). Test databases run without them.
void SetForcedWrites(const std::string& path, bool on);

}  // namespace testsupport

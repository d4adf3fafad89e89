#pragma once

#include <string>

#include "support/TempDir.h"

namespace testsupport {

/// A real, empty embedded Firebird 3 database file in a private temporary
/// folder, made through the client library (user SYSDBA, no server) and
/// removed with its folder. Safe for parallel test processes.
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

}  // namespace testsupport

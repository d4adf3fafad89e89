#pragma once

#include <memory>
#include <string>

#include "platform/ChildProcess.h"
#include "support/Shell.h"
#include "support/TempDir.h"

namespace testsupport {

/// A private Firebird server process (Debian's firebird3.0-server) for one
/// test: its own root folder (configuration, a copy of the installed
/// security database whose SYSDBA password is set in the copy), its own free
/// port on 127.0.0.1, its own lock and data folders. Run as the user
/// firebird when the test runs as root, as a site runs it. Nothing of the
/// system's server (its service, configuration or SYSDBA password) is used
/// or changed. Stopped, with its process group, when the object goes, also
/// when a test fails.
class TFirebirdServer {
 public:
  /// Starts the server and waits until it listens. Throws
  /// std::runtime_error naming what is missing or what failed (a missing
  /// package is an error, never a reason to skip).
  TFirebirdServer();
  ~TFirebirdServer();
  TFirebirdServer(const TFirebirdServer&) = delete;
  TFirebirdServer& operator=(const TFirebirdServer&) = delete;

  int Port() const { return port_; }
  /// The host part of a connection string, "127.0.0.1/<port>" (DB/Host).
  std::string Host() const;
  std::string User() const { return "SYSDBA"; }
  const std::string& Password() const { return password_; }
  /// The folder of the server's databases, writable by the server.
  std::string DataFolder() const { return dir_.Path() + "data/"; }

  /// Creates the empty database `name` in the data folder through the
  /// server with isql-fb (page size 16384, default character set UTF8) and
  /// answers its path on the server. Throws std::runtime_error with isql's
  /// output when it fails.
  std::string CreateDatabase(const std::string& name) const;
  /// Runs isql-fb through the server over `statements` on `database` (a
  /// path on the server), connected as SYSDBA; answers status and output.
  TRun Isql(const std::string& database, const std::string& statements) const;
  /// True while the server process runs.
  bool Running();
  /// The server's own log (firebird.log in its root), for failure messages.
  std::string ServerLog() const;

 private:
  void Prepare();
  /// firebird.conf with the port's current value.
  void WriteConfiguration();
  void Stop() noexcept;

  TTempDir dir_;
  int port_ = 0;
  std::string password_;
  std::unique_ptr<TChildProcess> process_;
};

}  // namespace testsupport

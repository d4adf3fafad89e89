#pragma once

#include <functional>
#include <string>

/// What a backup through the database server's service manager needs.
struct TSqlBackupRequest {
  /// Empty: the engine in this process (its service manager "service_mgr");
  /// else the server on that host ("host:service_mgr").
  std::string HostName;
  std::string UserName;
  /// Handed to the service manager only; never logged.
  std::string Password;
  /// The database file as the database server sees it.
  std::string DatabaseName;
  /// The backup file, written by the database server, as it sees it.
  std::string BackupFile;
};

/// Backs up a database with the service manager, verbosely: the engine
/// does gbak's work, so no program is started. Every output line goes to
/// `onLine` on the calling thread as it arrives. Answers true once the
/// backup has finished; false, with the service's error text in `error`,
/// when the service manager cannot be reached or refuses or fails the
/// backup. Blocks until the service has ended; raises only what `onLine`
/// raises.
bool BackupDatabase(const TSqlBackupRequest& request, const std::function<void(const std::string&)>& onLine,
                    std::string& error);

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/ReplicationFront.h"
#include "host/Log.h"

class TDicomServerDB;

/// Settings, owned objects and connection of the database access object.
/// It creates the local database and the replication front over it (made
/// by the factory the server hands in), and opens and closes the database
/// through the front.
///
/// The settings may change only while disconnected: every setter does
/// nothing while connected. They are meant to be set by the one thread that
/// starts and stops the server; Connected may be read from any thread.
class TCommonDBInterface {
 public:
  /// Initial maintenance interval of replication: one minute, in days.
  static constexpr double kDefaultMaintenanceInterval = 1.0 / 1440.0;

  /// Creates the local database and hands it to `makeFront`, whose front
  /// then owns it. Raises Exception when the factory is empty or makes no
  /// front.
  explicit TCommonDBInterface(const TReplicationFrontFactory& makeFront);
  /// Closes the database if still connected, then frees the front and with
  /// it the local database.
  virtual ~TCommonDBInterface();
  TCommonDBInterface(const TCommonDBInterface&) = delete;
  TCommonDBInterface& operator=(const TCommonDBInterface&) = delete;

  void SetHostName(const std::string& value);
  void SetDatabaseName(const std::string& value);
  void SetUserName(const std::string& value);
  /// Handed to the front at connection; never logged.
  void SetPassword(const std::string& value);
  void SetReplicationBind(const std::string& value);
  void SetReplicationPort(const std::string& value);
  void SetReplicationSSL(bool value);
  void SetReplicationPrivateKeyFile(const std::string& value);
  void SetReplicationCertificateFile(const std::string& value);
  /// "host:port" entries separated by ";".
  void SetReplicationPeers(const std::string& value);
  void SetReplicationCAFile(const std::string& value);
  void SetSecureCommitCount(std::int32_t value);
  /// In days (the configured minutes divided by 1440).
  void SetMaintenanceInterval(double days);

  const std::string& HostName() const;
  const std::string& DatabaseName() const;
  const std::string& UserName() const;
  const std::string& ReplicationBind() const;
  const std::string& ReplicationPort() const;
  bool ReplicationSSL() const;
  const std::string& ReplicationPrivateKeyFile() const;
  const std::string& ReplicationCertificateFile() const;
  const std::string& ReplicationPeers() const;
  const std::string& ReplicationCAFile() const;
  std::int32_t SecureCommitCount() const;
  double MaintenanceInterval() const;

  /// Backs up the database through the database server's service manager
  /// with this object's host, database, user and password, verbosely:
  /// each output line goes to `onLine` as it arrives, on the calling
  /// thread. `backupFile` is the path as the database server sees it.
  /// True once finished; false with the service's error text in `error`.
  /// The password never leaves this object otherwise.
  bool BackupDatabase(const std::string& backupFile, const std::function<void(const std::string&)>& onLine,
                      std::string& error) const;

  /// The process log (not owned; may be nullptr). It receives this object's
  /// lines and, from the next connection on, those of the front and the
  /// local database.
  void SetLog(TBufferedEventLog* log);
  TBufferedEventLog* GetLog() const;

  /// Connecting hands the settings to the front and switches it on; an
  /// exception from opening the database propagates and leaves the object
  /// disconnected. Disconnecting switches the front off. Setting the value
  /// the object already has does nothing.
  void SetConnected(bool value);
  bool Connected() const;

 protected:
  TReplicationFront& Front() const;
  TDicomServerDB& LocalDB() const;
  /// Writes one line with this object's tag to the log, when one is set.
  void Log(TEventType type, std::string_view message) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

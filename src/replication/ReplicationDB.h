#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/ReplicationFront.h"

class TBufferedEventLog;

/// The replication front of the database. Every row write of the server
/// passes through it: it stamps the row (a new ID for a new row, LASTUPDATE
/// in UTC corrected by the peers' clock offset, HASH), writes it to the
/// local database with up to five tries, hands the change on to the peers
/// and counts failed pushes.
///
/// Peers come with the replication engine. Until then no peer is active, so
/// the push succeeds exactly when no acknowledgement is required
/// (SecureCommitCount 1, a server that replicates with nobody) and the
/// clock offset is 0.
///
/// The row writes may run on any thread at once; FailureCount is atomic.
class TReplicationDB : public TReplicationFront {
 public:
  /// Attempts of a local insert or update before it is given up.
  static constexpr int kLocalTries = 5;
  /// Above this many failed pushes, changes are no longer pushed.
  static constexpr std::int32_t kMaxFailureCount = 10;

  /// Owns `database`.
  explicit TReplicationDB(std::unique_ptr<TCustomLocalDatabase> database);
  ~TReplicationDB() override;
  TReplicationDB(const TReplicationDB&) = delete;
  TReplicationDB& operator=(const TReplicationDB&) = delete;

  void SetHost(const std::string& value) override { host_ = value; }
  void SetDatabase(const std::string& value) override { database_ = value; }
  void SetUser(const std::string& value) override { user_ = value; }
  void SetPassword(const std::string& value) override { password_ = value; }
  void SetLogger(TBufferedEventLog* log) override { log_ = log; }
  void SetBind(const std::string& value) override { bind_ = value; }
  void SetPort(const std::string& value) override { port_ = value; }
  void SetUseSSL(bool value) override { useSSL_ = value; }
  void SetCertificateFile(const std::string& value) override { certificateFile_ = value; }
  void SetPrivateKeyFile(const std::string& value) override { privateKeyFile_ = value; }
  void SetMaintenanceInterval(double days) override { maintenanceInterval_ = days; }
  void SetSecureCommitCount(std::int32_t count) override;
  std::int32_t SecureCommitCount() const { return secureCommitCount_; }
  double MaintenanceInterval() const { return maintenanceInterval_; }

  void SetActive(bool active) override;
  bool Active() const override { return active_; }

  bool InsertDataset(std::string_view table, TBaseDataset& row) override;
  bool UpdateDataset(std::string_view table, TBaseDataset& row) override;
  bool WriteUnit(std::vector<TUnitWrite>& writes) override;
  bool DeleteDataset(std::string_view table, const std::string& id) override;
  std::unique_ptr<TRepDataset> NewDataset(std::string_view table) override;
  TCustomLocalDatabase& LocalDatabase() override { return *localDatabase_; }

  /// Failed pushes not yet balanced by successful ones.
  std::int32_t FailureCount() const { return failureCount_.load(); }
  /// Writes through the log, when one is set (1 information, 2 warning,
  /// 3 error).
  void Log(int eventType, const std::string& text) const;

  /// Replaces the pause between local tries (tests).
  void SetSleep(std::function<void(std::chrono::milliseconds)> sleep);

 private:
  enum class TWriteKind { Insert, Update };

  std::unique_ptr<TCustomLocalDatabase> localDatabase_;
  std::string host_;
  std::string database_;
  std::string user_;
  std::string password_;
  TBufferedEventLog* log_ = nullptr;
  std::atomic<std::int32_t> failureCount_{0};
  double maintenanceInterval_ = 1.0 / 24.0;
  std::string bind_ = "0.0.0.0";
  std::string port_ = "6598";
  std::string certificateFile_;
  std::string privateKeyFile_;
  bool useSSL_ = false;
  std::int32_t secureCommitCount_ = 1;
  // Local time of the last maintenance run, days since 1899-12-30.
  double lastMaintenance_ = 0.0;
  // Set by the thread that switches the front on or off, read by writers.
  std::atomic<bool> active_{false};
  std::function<void(std::chrono::milliseconds)> sleep_;

  std::int32_t RequiredAcks() const { return secureCommitCount_ - 1; }
  bool WriteLocally(TWriteKind kind, std::string_view table, TBaseDataset& row);
  // Hands a stored change to the peers unless too many pushes failed;
  // answers the front's result.
  bool Push(std::string_view failureText);
  bool PushToPeers() const;
  // The mean clock offset of the active peers, in days.
  double MeanTimeDiff() const;
};

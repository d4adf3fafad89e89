#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/ReplicationFront.h"
#include "platform/Clock.h"
#include "replication/RepCommunication.h"
#include "replication/ThreadTimer.h"

class TBufferedEventLog;

/// The replication front of the database. Every row write of the server
/// passes through it: it stamps the row (a new ID for a new row, LASTUPDATE
/// in UTC corrected by the peers' clock offset, HASH), writes it to the
/// local database with up to five tries, hands the change on to the peers
/// and counts failed pushes.
///
/// With SecureCommitCount above 1 the front runs the replication engine
/// (listener, peers, pushes) and a maintenance timer: every second it checks
/// whether a maintenance run (ping, clock exchange, comparison, purge of old
/// deletion records) is due, and pings while too many pushes failed. After a
/// failed push, and when a peer that is not active here pings this server,
/// it pings the peers on its next tick (at most once every three seconds),
/// so that a peer that started or came back is pushed to again.
/// A peer that becomes active (at switch-on or back from passive), and an
/// active peer that pings this server (it started, or a push of its own
/// failed), is compared with on the next tick, that peer alone, so that
/// what either side took in while they were apart reaches the other side.
/// With
/// SecureCommitCount 1 none of that runs and no port is opened.
///
/// A write answers true once it is stored locally; a failed push is counted
/// in FailureCount and logged, and the comparison repairs the peer later.
///
/// The row writes may run on any thread at once; FailureCount, Active and
/// Busy are atomic.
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
  void SetPeers(const std::string& value) override { peers_ = value; }
  void SetCAFile(const std::string& value) override { caFile_ = value; }
  std::int32_t SecureCommitCount() const { return secureCommitCount_; }
  double MaintenanceInterval() const { return maintenanceInterval_; }

  void SetActive(bool active) override;
  bool Active() const override { return active_; }

  bool InsertDataset(std::string_view table, TBaseDataset& row) override;
  bool InsertDatasetWithError(std::string_view table, TBaseDataset& row, std::string& errorText) override;
  bool UpdateDataset(std::string_view table, TBaseDataset& row) override;
  bool WriteUnit(std::vector<TUnitWrite>& writes) override;
  bool DeleteDataset(std::string_view table, const std::string& id) override;
  std::unique_ptr<TRepDataset> NewDataset(std::string_view table) override;
  double SettledStamp() const override;
  TCustomLocalDatabase& LocalDatabase() override { return *localDatabase_; }

  /// Failed pushes not yet balanced by successful ones.
  std::int32_t FailureCount() const { return failureCount_.load(); }
  /// Writes through the log, when one is set (1 information, 2 warning,
  /// 3 error).
  void Log(int eventType, const std::string& text) const;

  /// Replaces the pause between local tries (tests).
  void SetSleep(std::function<void(std::chrono::milliseconds)> sleep);
  /// Replaces the UTC clock (days since 1899-12-30) that stamps rows, times
  /// the maintenance and answers the peers' clock requests (tests). Set
  /// before switching on.
  void SetClock(TDayClock clock);
  /// How long a front whose peers failed the structure check waits before
  /// it checks again (one minute).
  void SetVerifyRetryInterval(std::chrono::milliseconds interval) { verifyRetry_ = interval; }
  /// The replication engine (tests, statistics).
  TRepCommunication& Engine() { return *engine_; }
  /// Runs one timer tick now (tests).
  void Timer();

 private:
  enum class TWriteKind { Insert, Update };
  class TOpenStamp;

  std::unique_ptr<TCustomLocalDatabase> localDatabase_;
  std::unique_ptr<TRepCommunication> engine_;
  std::string host_;
  std::string database_;
  std::string user_;
  std::string password_;
  TBufferedEventLog* log_ = nullptr;
  std::atomic<std::int32_t> failureCount_{0};
  std::atomic<double> maintenanceInterval_{1.0 / 24.0};
  std::string bind_ = "0.0.0.0";
  std::string port_ = "6598";
  std::string certificateFile_;
  std::string privateKeyFile_;
  bool useSSL_ = false;
  std::string peers_;
  std::string caFile_;
  std::atomic<std::int32_t> secureCommitCount_{1};
  // Clock time of the last maintenance run and of the last structure
  // check, days since 1899-12-30; the timer's thread only (and switch-on).
  double lastMaintenance_ = 0.0;
  double lastVerify_ = 0.0;
  std::chrono::milliseconds verifyRetry_{60000};
  // Clock time of the last ping of the timer, and whether one is owed: a
  // push failed, or a peer not active here pinged this server. Owed pings
  // come at most once per kPingRetry.
  static constexpr std::chrono::milliseconds kPingRetry{3000};
  double lastPing_ = 0.0;
  bool pingDue_ = false;
  std::atomic<bool> pushFailed_{false};
  // Set by the thread that switches the front on or off, read by writers.
  std::atomic<bool> active_{false};
  // What the switch-on opened: the local database, and with peers the
  // engine and the timer. A switch-off closes exactly that.
  bool opened_ = false;
  std::atomic<bool> busy_{false};
  std::function<void(std::chrono::milliseconds)> sleep_;
  TDayClock clock_;
  // The stamps of the row writes under way (TOpenStamp). Taken last: the
  // clock and the engine's time offset are read under it.
  mutable std::mutex openStampsLock_;
  std::multiset<double> openStamps_;
  // Declared last: stopped first, before the engine and the database.
  std::unique_ptr<TThreadTimer> timer_;

  bool Replicated() const { return secureCommitCount_.load() > 1; }
  void StartReplication();
  void SeedPeers();
  // Pings the peers when a ping is owed and the last one lies far enough
  // back.
  void PingWhenDue(double now);
  // Compares with each peer that became active or pinged since the last
  // tick.
  void CatchUp();
  bool WriteLocally(TWriteKind kind, std::string_view table, TBaseDataset& row, std::string& errorText);
  // Hands a stored change to the peers unless too many pushes failed;
  // answers the front's result.
  bool Push(std::string_view failureText, const std::function<bool()>& push);
  // The mean clock offset of the active peers, in days.
  double MeanTimeDiff() const;
  // The stamp a row written now gets.
  double StampNow() const;
};

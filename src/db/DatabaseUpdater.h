#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TDBConnectionPair;

/// Log event of the local database and its upgrade: an event type
/// (TEventType numbers: 1 information, 2 warning, 3 error) and the line.
using TLocalDBLogEvent = std::function<void(int level, const std::string& message)>;

/// Brings a database from an older schema version up to the current one,
/// step by step (one step per version from 2 to 22), on one pooled
/// connection pair. A failed statement is logged with the database's error
/// and skipped; the upgrade never stops the server. The version row moves
/// on after every step, also when statements of it failed, so a step is
/// never tried twice. After the last step, statements that repair known
/// differences between upgraded and freshly created databases run, so both
/// end with the same schema.
class TDatabaseUpdater {
 public:
  /// `pair` is held by the caller for the whole upgrade; `version` is the
  /// version found, 0 for a database without a version table.
  TDatabaseUpdater(TDBConnectionPair& pair, int version);
  void SetOnLog(TLocalDBLogEvent onLog) { onLog_ = std::move(onLog); }

  /// Runs every step above the version found, in order.
  void Update();
  /// Runs one statement in a transaction of its own; false (logged) when it
  /// fails.
  bool ExecSQL(const std::string& statement);
  /// Runs a script that may change its terminator with "SET TERM", in one
  /// transaction; false (logged) when a statement of it fails.
  bool ExecScript(const std::string& script);
  /// Writes the version row.
  bool SetVersion(int version);

 private:
  TDBConnectionPair& pair_;
  int version_;
  TLocalDBLogEvent onLog_;

  void LogFailure(const std::string& text, const std::string& error);
  // Runs the statements in order until one fails; true when all ran.
  bool ExecChain(const std::vector<std::string>& statements);
  void WidenColumns();
  void Step2();
  void Step4();
  void Step6();
  void Step7();
  void Step9();
  void Step12();
  void Step21();
  void RepairUpgradedSchema();
  // The first column of the first row of `sql` as a number; -1 (logged)
  // when the query fails.
  std::int64_t ReadCount(const std::string& sql);
};

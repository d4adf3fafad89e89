#pragma once

#include <string>
#include <vector>

namespace archive::detail {

/// The schema version this program writes and expects.
constexpr int kSchemaVersion = 22;

/// Tables, indices and the maintenance procedure of a fresh database, as
/// one script (with "SET TERM" for the procedure body). Its statements can
/// run in one transaction; the counting triggers and the seed rows follow.
const std::string& CreationDdlScript();

/// The names of the tables CreationDdlScript creates, upper-case.
std::vector<std::string> CreatedTableNames();

/// The six counting-trigger scripts, each a "SET TERM" script holding one
/// trigger: "CREATE TRIGGER" with its table, or "ALTER TRIGGER" for the
/// redefinition of an upgraded database. Both give the same trigger.
std::vector<std::string> CountingTriggerScripts(bool alter);

/// The context variable (namespace USER_TRANSACTION) that a transaction
/// sets when its writer adds the relation counts of its inserts itself: the
/// counting insert triggers then leave them alone.
inline constexpr const char* kDeferredCountsVariable = "DEFERRED_COUNTS";

/// Counts the counting insert triggers of a database that leave such
/// inserts alone; three when all of them do.
inline constexpr const char* kDeferringTriggersQuery =
    "SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME IN ('INCINSTANCECOUNT', 'INCSERIESCOUNT', "
    "'INCSTUDYCOUNT') AND RDB$TRIGGER_SOURCE CONTAINING 'DEFERRED_COUNTS'";

}  // namespace archive::detail

#pragma once

#include <string>
#include <vector>

namespace archive::detail {

/// The schema version this program writes and expects.
constexpr int kSchemaVersion = 20;

/// Tables, indices and the maintenance procedure of a fresh database, as
/// one script (with "SET TERM" for the procedure body). Its statements can
/// run in one transaction; the counting triggers and the seed rows follow.
const std::string& CreationDdlScript();

/// The six counting-trigger scripts, each a "SET TERM" script holding one
/// trigger: "CREATE TRIGGER" with its table, or "ALTER TRIGGER" for the
/// redefinition of an upgraded database. Both give the same trigger.
std::vector<std::string> CountingTriggerScripts(bool alter);

}  // namespace archive::detail

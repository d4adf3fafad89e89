#pragma once

#include <string>

class TSendingEventLog;
class TSettings;

/// Points the process log at its target, sets whether it keeps Debug lines
/// (`LogLevel`) and starts its error mail from the settings, in the fixed
/// order the log expects (target first, then mail).
/// The file target is `logFileName` (the executable's path with ".log").
/// Runs again at every start; a "system" target after a "file" one leaves
/// the file in force until the process restarts.
void ConfigureLogFromSettings(TSendingEventLog& log, TSettings& settings, const std::string& logFileName);

#pragma once

class TBufferedEventLog;
class TDBInterface;

namespace services::detail {

/// The log a background service writes to: its own when one was set, else
/// the database object's, else the process log; nullptr when there is none
/// yet (a service made before the process log, as tests do).
TBufferedEventLog* ResolveLog(TBufferedEventLog* own, TDBInterface* db);

}  // namespace services::detail

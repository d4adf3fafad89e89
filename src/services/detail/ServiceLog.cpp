/*
 * Falls through from the service's own log to the database's when that one is not null, then to
 * the process log, whose exception becomes nullptr.
 */
#include "services/detail/ServiceLog.h"

#include "db/DBInterface.h"
#include "host/Log.h"

namespace services::detail {

TBufferedEventLog* ResolveLog(TBufferedEventLog* own, TDBInterface* db) {
  if (own != nullptr) return own;
  if (db != nullptr) {
    if (TBufferedEventLog* log = db->GetLog()) return log;
  }
  try {
    return &GlobalLog();
  } catch (const Exception&) {
    return nullptr;
  }
}

}  // namespace services::detail

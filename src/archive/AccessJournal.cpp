#include "archive/AccessJournal.h"

#include <memory>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/SqlDateTime.h"

TAccessJournal::TTicket TRedoAccessJournal::Record(const TAccessEntry& entry) {
  TRedoRecord record;
  record.kind = TRedoRecord::TKind::kAccess;
  record.id = journal_.NewId();
  record.access = TRedoAccess{entry.userId, entry.ipAddress, entry.serverPatId, entry.seriesUid,
                              entry.module, entry.subModule, entry.accessType,  entry.time};
  return TTicket{record.id, journal_.Append(record)};
}

TLeftAccess FileLeftAccess(TDBInterface& db, const TRedoAccess& access) {
  // The row keeps the time to 1/10000 s; a second either side finds it
  // whatever the rounding.
  constexpr double kSecond = 1.0 / 86400.0;
  static const std::string kRowQuery =
      "select first 1 id from accesslist where coalesce(userid, '') = :0 and coalesce(useripadr, '') = :1 "
      "and coalesce(serverpatid, '') = :2 and coalesce(dcm20000e, '') = :3 and coalesce(module, '') = :4 "
      "and coalesce(submodule, '') = :5 and accesstype = :6 and accessdate between :7 and :8";
  const std::vector<std::string> params = {access.userId,
                                           access.ipAddress,
                                           access.serverPatId,
                                           access.seriesUid,
                                           access.module,
                                           access.subModule,
                                           std::to_string(access.accessType),
                                           platform::DayCountTimestampTextToTick(access.time - kSecond),
                                           platform::DayCountTimestampTextToTick(access.time + kSecond)};
  if (db.OpenSQL(kRowQuery, params, 1)->GetCount() > 0) return TLeftAccess::kPresent;
  return db.AddAccessEntry(access.userId, access.ipAddress, access.serverPatId, access.seriesUid,
                           access.module, access.subModule, access.accessType, access.time)
             ? TLeftAccess::kWritten
             : TLeftAccess::kRefused;
}

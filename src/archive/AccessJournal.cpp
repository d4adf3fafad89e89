/*
 * Turns accesses into redo records, and records left behind into access log rows. Record appends
 * one record and returns its id with the ticket of the append, which the caller passes to Retire
 * and WaitDurable. FileLeftAccess needs only such a record: it looks for a matching row first and
 * inserts one only when the query finds none.
 */
#include "archive/AccessJournal.h"

#include <memory>
#include <string>
#include <utility>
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
  // Times count days, so the window is two seconds wide. These three values are bound as :0 to :2.
  std::vector<std::string> params = {platform::DayCountTimestampTextToTick(access.time - kSecond),
                                     platform::DayCountTimestampTextToTick(access.time + kSecond),
                                     std::to_string(access.accessType)};
  std::string sql =
      "select first 1 id from accesslist where accessdate between :0 and :1 and accesstype = :2";
  // An empty text is never bound: the row holds it as null (or empty).
  const std::pair<const char*, const std::string*> columns[] = {
      {"userid", &access.userId},           {"useripadr", &access.ipAddress},
      {"serverpatid", &access.serverPatId}, {"dcm20000e", &access.seriesUid},
      {"module", &access.module},           {"submodule", &access.subModule}};
  for (const auto& [column, value] : columns) {
    if (value->empty()) {
      sql += std::string(" and (") + column + " is null or " + column + " = '')";
    } else {
      // The placeholder number is read before the push, so it equals the index the value is about
      // to get. With userId empty and ipAddress set, the address becomes :3.
      sql += std::string(" and ") + column + " = :" + std::to_string(params.size());
      params.push_back(*value);
    }
  }
  if (db.OpenSQL(sql, params, 1)->GetCount() > 0) return TLeftAccess::kPresent;
  return db.AddAccessEntry(access.userId, access.ipAddress, access.serverPatId, access.seriesUid,
                           access.module, access.subModule, access.accessType, access.time)
             ? TLeftAccess::kWritten
             : TLeftAccess::kRefused;
}

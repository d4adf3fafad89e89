#include "db/AccessLog.h"

#include <memory>

#include "db/DBInterface.h"
#include "platform/Exception.h"
#include "platform/SqlDateTime.h"

namespace {

// Cannot occur in IDs, addresses, UIDs or module words, so the keys of two
// different accesses never join to the same text.
constexpr char kKeySeparator = '\x1F';

std::string AccessKeyWord(std::int32_t accessType) {
  switch (accessType) {
    case atCreate:
      return "create";
    case atDelete:
      return "delete";
    case atRead:
      return "read";
    case atWrite:
      return "write";
    default:
      return std::to_string(accessType);
  }
}

std::unique_ptr<TAccessLog> globalAccessLog;

}  // namespace

TAccessLog::TAccessLog(TClock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return platform::NowLocalDayCount(); };
}

void TAccessLog::SetDBInterface(TDBInterface* database) { database_.store(database); }

size_t TAccessLog::Count() const {
  std::scoped_lock lock(lock_);
  return items_.size();
}

void TAccessLog::Expire(double now) {
  if (items_.empty() || now - items_.front().Time <= kPurgeDays) return;
  while (!items_.empty() && now - items_.front().Time > kKeepDays) {
    keys_.erase(items_.front().Key);
    items_.pop_front();
  }
}

void TAccessLog::AddAccess(const std::string& userId, const std::string& ipAddress,
                           const std::string& serverPatId, const std::string& seriesUid,
                           const std::string& module, const std::string& subModule, std::int32_t accessType) {
  TDBInterface* database = database_.load();
  if (database == nullptr) return;

  std::string key;
  key.reserve(serverPatId.size() + seriesUid.size() + userId.size() + ipAddress.size() + module.size() +
              subModule.size() + 16);
  for (const std::string* part : {&serverPatId, &seriesUid, &userId, &ipAddress, &module, &subModule}) {
    key += *part;
    key += kKeySeparator;
  }
  key += AccessKeyWord(accessType);

  bool write = false;
  double time = 0.0;
  {
    std::scoped_lock lock(lock_);
    const double now = clock_();
    if (!keys_.contains(key)) {
      items_.push_back(TAccessItem{std::move(key), now});
      keys_.insert(items_.back().Key);
      write = true;
      time = now;
    }
    Expire(now);
  }
  if (write) {
    (void)database->AddAccessEntry(userId, ipAddress, serverPatId, seriesUid, module, subModule, accessType,
                                   time);
  }
}

TAccessLog& GlobalAccessLog() {
  if (!globalAccessLog) throw Exception("The access log has not been created.");
  return *globalAccessLog;
}

void CreateGlobalAccessLog() {
  if (!globalAccessLog) globalAccessLog = std::make_unique<TAccessLog>();
}

void DestroyGlobalAccessLog() { globalAccessLog.reset(); }

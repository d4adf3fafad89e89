/*
 * Keeps sent series UIDs with the time each was added, oldest at the front. Every look-up purges
 * first, so an expired entry is never reported as held.
 */
#include "services/SeriesSendList.h"

#include <algorithm>

#include "platform/SqlDateTime.h"

namespace {
constexpr double kOneHour = 1.0 / 24.0;
constexpr std::size_t kKeptBeforePurge = 100;
}  // namespace

TSeriesSendList::TSeriesSendList(TDayClock clock) : clock_(std::move(clock)) {}

double TSeriesSendList::Now() const { return clock_ ? clock_() : platform::NowLocalDayCount(); }

void TSeriesSendList::DropOld() {
  const double now = Now();
  while (!items_.empty() && now - items_.front().Added > kOneHour) items_.pop_front();
}

void TSeriesSendList::Add(const std::string& seriesUid) {
  items_.push_back({Now(), seriesUid});
  // Bounds growth when nobody calls Contains; entries younger than an hour stay, even beyond 100.
  if (items_.size() > kKeptBeforePurge) DropOld();
}

bool TSeriesSendList::Contains(const std::string& seriesUid) {
  DropOld();
  return std::any_of(items_.begin(), items_.end(),
                     [&](const TSeriesSendDateItem& item) { return item.SeriesUid == seriesUid; });
}

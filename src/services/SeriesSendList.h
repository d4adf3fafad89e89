#pragma once

#include <deque>
#include <functional>
#include <string>

#include "platform/Clock.h"

/// The series a routing job sent in the last hour, so that its enhanced
/// sending does not send them again. Items are stamped with the local time
/// when added; items more than an hour old are dropped from the front.
/// Belongs to its job's thread.
class TSeriesSendList {
 public:
  /// `clock`: local time as a day count; empty: the system clock.
  explicit TSeriesSendList(TDayClock clock = {});

  /// Appends the UID; then, when more than 100 items are held, drops
  /// items older than an hour from the front.
  void Add(const std::string& seriesUid);
  /// Drops items older than an hour from the front, then answers whether
  /// the UID is held.
  bool Contains(const std::string& seriesUid);
  std::size_t Count() const { return items_.size(); }

 private:
  struct TSeriesSendDateItem {
    double Added = 0.0;
    std::string SeriesUid;
  };
  void DropOld();
  double Now() const;

  TDayClock clock_;
  std::deque<TSeriesSendDateItem> items_;
};

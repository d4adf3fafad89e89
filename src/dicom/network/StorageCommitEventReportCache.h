#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/Clock.h"

class TDicomDataset;

/// One storage-commitment result received from another archive.
class TSCEventReportItem {
 public:
  TSCEventReportItem();
  ~TSCEventReportItem();
  TSCEventReportItem(const TSCEventReportItem&) = delete;
  TSCEventReportItem& operator=(const TSCEventReportItem&) = delete;

  /// When the report arrived (days since 1899-12-30).
  double Received = 0.0;
  /// A copy of the report's data set.
  std::unique_ptr<TDicomDataset> Dataset;
  /// 1: every instance committed; 2: failures exist.
  std::int32_t EventType = 0;
};

/// The storage-commitment results other archives sent back, kept by
/// Transaction UID until the job that asked takes its own out. Bounded: at
/// most 1,024 reports after any add, and reports older than an hour go at
/// the latest after 101 further adds.
///
/// Any thread may call Add and Extract; one lock covers both.
class TStorageCommitEventReportCache {
 public:
  static constexpr std::size_t kMaxReports = 1024;
  static constexpr int kAddsBetweenPurges = 100;
  static constexpr double kMaxAgeDays = 1.0 / 24.0;

  /// `clock` empty: local time now.
  explicit TStorageCommitEventReportCache(TDayClock clock = {});
  ~TStorageCommitEventReportCache();
  TStorageCommitEventReportCache(const TStorageCommitEventReportCache&) = delete;
  TStorageCommitEventReportCache& operator=(const TStorageCommitEventReportCache&) = delete;

  /// Files a copy of the report under its Transaction UID (0008,1195); a
  /// report without one is dropped. A second report of the same
  /// transaction replaces the first.
  void Add(TDicomDataset& dataset, std::int32_t eventType);
  /// Takes the report of the transaction out of the cache, or nullptr.
  std::unique_ptr<TSCEventReportItem> Extract(const std::string& transactionUID);
  std::size_t Count() const;

 private:
  using TEntry = std::pair<std::string, std::unique_ptr<TSCEventReportItem>>;
  using TList = std::list<TEntry>;

  static std::string Key(const std::string& transactionUID);
  void Remove(TList::iterator at);

  TDayClock clock_;
  // Guards everything below; nothing else is locked while it is held.
  mutable std::mutex lock_;
  int addsSinceLastPurge_ = 0;
  TList reports_;  // insertion order, oldest first
  std::unordered_map<std::string, TList::iterator> index_;
};

/// The process-wide cache; raises Exception before
/// CreateGlobalStorageCommitEventReportCache ran.
TStorageCommitEventReportCache& GlobalStorageCommitEventReportCache();
/// Creates it (program start, once; a second call keeps the first) and
/// frees it (program end).
void CreateGlobalStorageCommitEventReportCache();
void DestroyGlobalStorageCommitEventReportCache();

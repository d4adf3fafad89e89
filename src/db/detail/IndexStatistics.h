#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/WorkerThread.h"

/// The keeper of the index statistics of TDBInterface: what each archive
/// table held at the last computation, and the thread that looks now and
/// then (see TDBInterface::RefreshIndexStatistics).
struct TDBInterface::TIndexStatistics {
  // A table's rows at the last computation of its statistics (0: never
  // computed), and its rows when this process had inserted insertedThen.
  struct TTable {
    std::int64_t rowsAtStatistics = 0;
    std::int64_t rowsThen = 0;
    std::int64_t insertedThen = 0;
  };

  class TThread : public TWorkerThread {
   public:
    TThread(TIndexStatistics& owner, const TIndexStatisticsSettings& settings)
        : TWorkerThread("IndexStatistic", 4 * 1024 * 1024), owner_(owner), settings_(settings) {}
    ~TThread() override {
      Terminate();
      WaitFor();
    }

   protected:
    void Execute() override;

   private:
    TIndexStatistics& owner_;
    const TIndexStatisticsSettings settings_;
  };

  explicit TIndexStatistics(TDBInterface& db) : db(db) {}

  // True until every archive table has had its statistics computed once.
  bool AnyWithoutStatistics() {
    std::scoped_lock lock(mutex);
    if (tables.empty()) return true;
    for (const auto& [name, table] : tables)
      if (table.rowsAtStatistics == 0) return true;
    return false;
  }

  TDBInterface& db;
  // Guards tables; held for a whole refresh, so two never overlap.
  std::mutex mutex;
  // Looked at once: by upper-case name.
  std::map<std::string, TTable> tables;
  // Guards thread (start and stop).
  std::mutex threadLock;
  std::unique_ptr<TThread> thread;
};

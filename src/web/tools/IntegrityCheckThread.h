#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/MaintenanceThread.h"

class TDBInterface;
class TStorageControler;

/// Compares the series rows with the file stores: for every series (or
/// those of one store, by path ID) it probes each instance file and records
/// the series with missing or empty files, wholly ("Complete - ") or in
/// part ("Partial - "), and the URL of every missing file. Reads blocks of
/// kBlockRows series, newest change first; "Stop" and Terminate end the
/// walk after the current series. Then it keeps its results for
/// kKeepResultDays, or until terminated, for the page to show and download.
/// A walk that fails (a database error) ends with the error as its message,
/// kept until a page has shown it or the registry's status retention ends.
class TIntegrityCheckThread : public TMaintenanceThread {
 public:
  static constexpr int kBlockRows = 100;
  static constexpr int kKeepResultDays = 8;

  /// What the page shows, copied under the job's lock.
  struct TSnapshot {
    bool Finished = false;
    double TestStart = 0;
    double EndTime = 0;
    double LastSeriesDate = 0;
    std::int32_t TestedCount = 0;
    std::int64_t TotalSeries = 0;
    std::int32_t FailedCount = 0;
    std::vector<std::string> SeriesResults;
    std::vector<std::string> MissingInstances;
  };

  explicit TIntegrityCheckThread(std::string name);
  /// Both not owned; set before the start.
  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorage(TStorageControler* storage) { storage_ = storage; }
  /// Only series whose pathid equals it, when not empty; before the start.
  void SetPathID(const std::string& pathId) { pathId_ = pathId; }
  /// Ends the walk after the current series; the results are kept.
  void Stop() { stop_ = true; }
  TSnapshot Snapshot() const;

  /// Rows of DICOMSERIES.
  std::int64_t CountSeries() const;
  /// True when every instance file of the series exists and is not empty;
  /// `allMissing` tells whether none of them was found.
  bool TestSeries(const std::string& seriesId, bool& allMissing);

 protected:
  void Execute() override;

 private:
  bool Halted() const { return stop_ || Terminated(); }
  // The walk over the series; raises on a database error.
  void Walk();

  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  std::string pathId_;
  std::atomic<bool> stop_{false};
  // Guards every field of the snapshot below.
  mutable std::mutex lock_;
  TSnapshot state_;
};

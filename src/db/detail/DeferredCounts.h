#pragma once

#include <cstdint>
#include <map>
#include <string>

class TBaseDataset;
class TSqlQuery;

namespace archive::detail {

/// The relation counts of one transaction's inserts, added to the counters
/// of their patient, study and series rows once per row, right before the
/// commit. The counting triggers would update those rows again for every
/// insert, and the engine rewrites a row that its own transaction changed
/// before in place, under the readers that follow its versions.
///
/// The transaction sets kDeferredCountsVariable before its first counted
/// insert, so that the triggers leave its inserts alone, and flushes before
/// any statement that reads or changes counts otherwise (an update, a
/// delete, a recount): each step then sees the counts it would see with the
/// triggers.
class TDeferredCounts {
 public:
  /// Notes an insert into `table` (upper case); nothing for a table whose
  /// inserts are not counted.
  void Note(const std::string& table, const TBaseDataset& row);
  bool Empty() const;
  /// Adds what was noted to the counters, as the triggers count (parents
  /// looked up by UID and SERVERPATID in the transaction), and forgets it.
  void Flush(TSqlQuery& query);

  /// True for a table whose inserts the counting triggers count.
  static bool Counts(const std::string& table);

 private:
  std::map<std::string, std::int64_t> instancesBySeriesUid_;
  std::map<std::string, std::int64_t> seriesByStudyUid_;
  std::map<std::string, std::int64_t> studiesByPatientId_;
};

}  // namespace archive::detail

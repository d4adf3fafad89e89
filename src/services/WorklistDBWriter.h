#pragma once

#include <string>

class TBufferedEventLog;
class TDBInterface;
class TDicomDataset;

/// The outcome of creating one worklist entry.
enum TCreateWorklistStatus {
  /// The scheduled procedure step was written.
  cwsSuccess,
  cwsFailed,
  /// An exception ended the work; nothing was written.
  cwsUnknown,
  /// The order existed already.
  cwsDuplicate
};

/// The worklist broker's side of the order store (TOrderStore): writes and
/// removes the RIS rows of one modality worklist entry, the patient (when
/// unknown), the imaging service request, the requested procedure, the
/// scheduled procedure step and the visit, in one unit of work, and logs
/// what went wrong under the broker's tag. An order of a known request
/// shares it and gets a further step, for the modality given.
///
/// An order without Placer Order Number is never looked up, checked for
/// duplicates or deleted by the empty number: it gets a request of its own,
/// and deleting it deletes nothing. Matching on the empty number would
/// merge unrelated orders of a patient and let one cancellation remove
/// every placer-less order of the rule.
///
/// Made for one call on one thread; any number of writers may work at once.
class TWorklistDBWriter {
 public:
  explicit TWorklistDBWriter(TDBInterface* db = nullptr) : db_(db) {}

  void SetDB(TDBInterface* db) { db_ = db; }
  /// The log; nullptr: the database object's, else the process log.
  void SetLog(TBufferedEventLog* log) { log_ = log; }

  /// Creates the entry of `order` for one target modality. Never raises:
  /// an exception is logged and answers the result reached so far.
  TCreateWorklistStatus CreateWorklist(const TDicomDataset& order, const std::string& aeTitle,
                                       const std::string& modality, const std::string& inputID,
                                       const std::string& ruleID);
  /// Removes the rows of the order's placer order number; with a rule ID
  /// only the requests created under that rule, all in one unit of work.
  /// Raises on database errors.
  void DeleteOrder(const TDicomDataset& order, const std::string& ruleID);
  /// Removes the rows created from one WORKLISTINPUTDATA row. Raises on
  /// database errors.
  void DeleteWorklistOfInputData(const std::string& inputID);

 private:
  TBufferedEventLog* Log() const;
  void Warning(const std::string& text) const;
  // The order's placer order number, or empty with the warning.
  std::string PlacerOrderNumber(const TDicomDataset& order) const;

  TDBInterface* db_;
  TBufferedEventLog* log_ = nullptr;
};

#pragma once

#include <mutex>
#include <string>

class TBufferedEventLog;
class TDBInterface;
class TDicomDataset;

/// The outcome of creating one worklist entry.
enum TCreateWorklistStatus {
  /// The scheduled procedure step was written.
  cwsSuccess,
  cwsFailed,
  /// Nothing decided yet: an exception ended the work before the step.
  cwsUnknown,
  /// The order existed already.
  cwsDuplicate
};

/// Makes the look-up and insert of an imaging service request atomic among
/// all writers of the process, so two rules creating one order at once
/// share one request. Held only around that look-up and insert.
std::mutex& WorklistOrderLock();

/// Writes and removes the RIS rows of one modality worklist entry: the
/// patient (when unknown), the imaging service request, the requested
/// procedure, the scheduled procedure step and the visit. Each row takes
/// the attributes its RIS template declares from the order, and keeps the
/// template dataset without its empty elements in `dicomdataset`.
///
/// The rows are linked by Accession Number (request to procedure),
/// Requested Procedure ID (procedure to steps) and Admission ID (procedure
/// to visit); missing identifiers are generated.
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
  /// only the requests created under that rule. Raises on database errors.
  void DeleteOrder(const TDicomDataset& order, const std::string& ruleID);
  /// Removes the rows created from one WORKLISTINPUTDATA row. Raises on
  /// database errors.
  void DeleteWorklistOfInputData(const std::string& inputID);

 private:
  TBufferedEventLog* Log() const;
  void Warning(const std::string& text) const;
  // The order's placer order number, or empty with the warning.
  std::string PlacerOrderNumber(const TDicomDataset& order) const;
  void RemoveRequests(const std::string& column, const std::string& value, const std::string& ruleID);

  TDBInterface* db_;
  TBufferedEventLog* log_ = nullptr;
};

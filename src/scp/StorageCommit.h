#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "dicom/data/DicomDataset.h"
#include "dicom/network/DimseStatus.h"
#include "platform/WorkerThread.h"

class TDBInterface;
class TStorageControler;
class TAccessLog;

/// One storage-commitment request of a node, queued for the worker.
class TSCRequest {
 public:
  TSCRequest();
  ~TSCRequest();
  TSCRequest(const TSCRequest&) = delete;
  TSCRequest& operator=(const TSCRequest&) = delete;

  /// Replaces the data set by a copy of `dataset`.
  void Assign(TDicomDataset& dataset);

  /// USERS ID of the requesting node.
  std::string PartyID;
  /// The node's AE title as registered.
  std::string AETitle;
  /// Holds Transaction UID (0008,1195) and Referenced SOP Sequence
  /// (0008,1199).
  std::unique_ptr<TDicomDataset> Dataset;
};

/// The result of one commitment request: the Transaction UID, one
/// Referenced SOP Sequence item per committed instance (the sequence is
/// present even when empty) and one Failed SOP Sequence item, with its
/// reason, per instance that is not.
class TDicomSCRDataset : public TDicomDataset {
 public:
  explicit TDicomSCRDataset(const std::string& transactionUID);

  void AddSuccess(const std::string& sopClassUID, const std::string& sopInstanceUID);
  /// Failure Reason is the status code of `reason`.
  void AddFailure(const std::string& sopClassUID, const std::string& sopInstanceUID, TDimseStatus reason);
  bool HasFailures() const { return hasFailures_; }

 private:
  bool hasFailures_ = false;
};

/// The storage-commitment worker of one DICOM listening instance: checks
/// each queued request against the instance rows and the stored files and
/// sends the result to the requesting node as an N-EVENT-REPORT on an
/// association of its own. Requests are processed one at a time, in
/// arrival order, none of them under the queue's lock; a result that cannot
/// be delivered is logged and dropped.
///
/// Configure (SetDB, SetStorageControler, SetAETitle) before Resume.
/// AddRequest may be called from any thread.
class TStorageCommitThread : public TWorkerThread {
 public:
  /// The worker runs the database client and OpenSSL.
  static constexpr std::size_t kStackSize = 1024 * 1024;

  TStorageCommitThread();
  ~TStorageCommitThread() override;

  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorageControler(TStorageControler* storage) { storage_ = storage; }
  /// The calling AE title of the report associations.
  void SetAETitle(const std::string& value) { aeTitle_ = value; }
  /// The access log that delivered reports are recorded in (nullptr: the
  /// process-wide one).
  void SetAccessLog(TAccessLog* accessLog) { accessLog_ = accessLog; }
  /// Time-out of the report associations, in milliseconds.
  void SetTimeOut(std::int32_t value) { timeOut_ = value; }

  /// Queues the request; the worker owns it from now on. Answers its place
  /// in the queue.
  std::int32_t AddRequest(std::unique_ptr<TSCRequest> request);
  std::size_t QueuedCount() const;

  /// 0 stored under that class, 1 stored under another class, 2 not stored
  /// (no row, or a missing or empty file). Raises ELocalDBException when the
  /// look-up fails.
  int CheckCommittedInstance(const std::string& sopClassUID, const std::string& sopInstanceUID);
  /// Processes one request as the worker does (for tests and the worker).
  /// An instance whose look-up failed in the database is reported failed
  /// with Processing failure (0110H).
  void ProcessRequest(TSCRequest& request);

 protected:
  void Execute() override;

 private:
  void SendEventReport(const std::string& partyID, const std::string& calledAETitle, std::int32_t eventType,
                       TDicomSCRDataset& result);
  TAccessLog& AccessLog() const;

  TDBInterface* db_ = nullptr;
  std::string aeTitle_;
  // Guards queue_ only.
  mutable std::mutex lock_;
  std::deque<std::unique_ptr<TSCRequest>> queue_;
  TStorageControler* storage_ = nullptr;
  TAccessLog* accessLog_ = nullptr;
  std::int32_t timeOut_ = 60000;
};

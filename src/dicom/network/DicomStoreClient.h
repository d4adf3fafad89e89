#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dicom/data/TransferSyntax.h"
#include "dicom/network/DicomClient.h"
#include "platform/WorkerThread.h"

class TStream;
class TDicomStorePool;

/// Sends stored Part 10 files to one node. For each file it reads only the
/// meta header, opens (or keeps) an association whose proposal suits the
/// file's SOP class and transfer syntax, and sends the data set straight
/// from the stream when the node accepted the file's own transfer syntax;
/// otherwise it loads the whole file and lets StoreDataset convert it.
///
/// Three sending options shape the proposal: a preferred transfer syntax,
/// compatibility mode (only the standard storage proposal) and thrifty
/// connect (one context per association, with the few syntaxes the file
/// can go out in). One thread uses a client at a time; it logs nothing.
class TDicomStoreClient : public TDicomClient {
 public:
  TDicomStoreClient() = default;
  ~TDicomStoreClient() override = default;

  /// The registry's syntax of the UID; an empty text, or a UID the registry
  /// does not know, leaves no preference.
  void SetPreferredTransferSyntax(const std::string& uid);
  void SetCompatibilityMode(bool value) { compatibilityMode_ = value; }
  void SetThriftyConnect(bool value) { thriftyConnect_ = value; }
  void SetReleaseOnSOPClassChange(bool value) { releaseOnSOPClassChange_ = value; }
  TTransferSyntax PreferredTransferSyntax() const { return preferredTransferSyntax_; }
  bool CompatibilityMode() const { return compatibilityMode_; }
  bool ThriftyConnect() const { return thriftyConnect_; }
  bool ReleaseOnSOPClassChange() const { return releaseOnSOPClassChange_; }

  /// Sends one Part 10 file read from the stream's start. The status is the
  /// node's answer, DSFailureUnableToProcess when no association could be
  /// had, DSFailureOutOfResources when the association broke (the client is
  /// then disconnected). Raises nothing for network failures.
  [[nodiscard]] TDimseStatus StoreStream(TStream& stream);

  /// The media-storage SOP instance UID of the file last handed to
  /// StoreStream (empty when its meta header did not read).
  const std::string& CurrentSOPInstanceUID() const { return currentSOPInstanceUID_; }

  /// The transfer syntaxes a thrifty connect proposes for a file of the SOP
  /// class in `fileSyntax`, in proposal order, before the preferred syntax
  /// is put in front.
  static std::vector<TTransferSyntax> ThriftySyntaxes(const std::string& sopClassUID,
                                                      TTransferSyntax fileSyntax);

 private:
  [[nodiscard]] TDimseStatus Store(TStream& stream);
  bool ConnectForSOPClass(const std::string& sopClassUID, TTransferSyntax fileSyntax,
                          const std::string& fileSyntaxUID);
  bool ThriftyConnectFor(const std::string& sopClassUID, TTransferSyntax fileSyntax,
                         const std::string& fileSyntaxUID);

  bool compatibilityMode_ = false;
  TTransferSyntax preferredTransferSyntax_ = TUnkownTS;
  bool releaseOnSOPClassChange_ = false;
  std::string currentSOPInstanceUID_;
  std::string lastSOPClassUID_;
  bool thriftyConnect_ = false;
};

/// One worker of a TDicomStorePool: a thread with its own store client and
/// association that sends one file per job. The pool's thread hands a job
/// over with Start; the worker sends it, frees the stream, reports the
/// outcome to its pool and becomes idle again.
class TDicomStoreThread : public TWorkerThread {
 public:
  /// Starts the thread at once; it waits for its first job.
  explicit TDicomStoreThread(TDicomStorePool& pool);
  /// Ends the thread (a job in progress finishes first), then frees the
  /// client, which releases a live association.
  ~TDicomStoreThread() override;

  /// The client, to be configured only while the worker is idle.
  TDicomStoreClient& Client() { return *client_; }
  /// True between the end of one job and the hand-over of the next.
  bool IsIdle() const { return idle_.load(std::memory_order_acquire); }
  /// Hands a file over; the worker owns the stream from here. Only for an
  /// idle worker, from the pool's thread.
  void Start(std::unique_ptr<TStream> job);

  /// Outcome of the last job, valid while idle.
  TDimseStatus LastStatus() const { return lastStatus_; }
  bool Disconnected() const { return disconnected_; }

 protected:
  void Execute() override;

 private:
  void RunJob();

  TDicomStorePool& pool_;
  bool disconnected_ = false;
  TDimseStatus lastStatus_ = DSSuccess;
  std::atomic<bool> idle_{true};
  // The work event (automatic reset): guards signalled_ and job_ across the
  // hand-over.
  std::mutex workMutex_;
  std::condition_variable_any workEvent_;
  bool signalled_ = false;
  std::unique_ptr<TDicomStoreClient> client_;
  std::unique_ptr<TStream> job_;
};

/// Sends many files to one node in parallel: up to eight workers, each with
/// its own association kept across files, take the files in turn; the pool
/// counts their outcomes. A lost association (a worker whose client is no
/// longer associated after a job) sets the stop flag, after which the pool
/// takes no more files.
///
/// The setters, Send, IsIdle, WaitIdle, CountFailedLoad and the destructor
/// belong to the one thread that runs the transfer; the counters and the
/// stop flag are updated by the workers and may be read at any time.
class TDicomStorePool {
 public:
  static constexpr int kMaxWorkers = 8;

  /// `workerCount` is cut to 1 ... kMaxWorkers: a node that limits its
  /// associations would reject the extra ones and stop the whole transfer.
  explicit TDicomStorePool(int workerCount = kMaxWorkers);
  /// Ends every worker (jobs in progress finish), then frees them and their
  /// clients, which release their associations.
  ~TDicomStorePool();
  TDicomStorePool(const TDicomStorePool&) = delete;
  TDicomStorePool& operator=(const TDicomStorePool&) = delete;

  void SetCalledAETitle(const std::string& value) { calledAETitle_ = value; }
  void SetCallingAETitle(const std::string& value) { callingAETitle_ = value; }
  void SetHost(const std::string& value) { host_ = value; }
  void SetPort(const std::string& value) { port_ = value; }
  void SetUseTLS(bool value) { useTLS_ = value; }
  void SetCompatibilityMode(bool value) { compatibilityMode_ = value; }
  void SetThriftyConnect(bool value) { thriftyConnect_ = value; }
  void SetReleaseOnSOPClassChange(bool value) { releaseOnSOPClassChange_ = value; }
  void SetPreferredTransferSyntaxUID(const std::string& value) { preferredTransferSyntaxUID_ = value; }
  /// A TUserIdentityType value.
  void SetUserIdentityType(std::uint8_t value) { userIdentityType_ = value; }
  void SetUserName(const std::string& value) { userName_ = value; }
  /// Sent as the passcode of identity type 2 (user name and passcode).
  void SetPassword(const std::string& value) { password_ = value; }

  /// Hands one file to the first idle worker, waiting for one when all are
  /// busy; `stream` is then empty. Once the stop flag is set nothing
  /// happens and the stream stays with the caller.
  void Send(std::unique_ptr<TStream>& stream);
  /// Counts a file the caller could not load as processed and failed.
  void CountFailedLoad();
  /// True when no worker runs a job (also before the first Send). The
  /// counters are complete once it answers true.
  bool IsIdle() const;
  /// Waits until the pool is idle or `limit` has passed; answers IsIdle.
  bool WaitIdle(std::chrono::milliseconds limit);

  std::int32_t Processed() const { return processed_.load(std::memory_order_acquire); }
  std::int32_t Completed() const { return completed_.load(std::memory_order_acquire); }
  std::int32_t Failed() const { return failed_.load(std::memory_order_acquire); }
  /// Always 0: a store's outcome is either completed or failed.
  std::int32_t Warning() const { return warning_.load(std::memory_order_acquire); }
  bool Stopped() const { return stop_.load(std::memory_order_acquire); }
  int WorkerCount() const { return workerCount_; }

 private:
  friend class TDicomStoreThread;
  /// Called by a worker once per finished job, before it becomes idle.
  void ReportJob(TDimseStatus status, bool disconnected);
  /// Called by a worker after it became idle.
  void NotifyIdle();
  TDicomStoreThread* FirstIdle() const;
  void Configure(TDicomStoreClient& client) const;

  std::string calledAETitle_;
  std::string callingAETitle_;
  bool compatibilityMode_ = false;
  std::atomic<std::int32_t> completed_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::int32_t> failed_{0};
  std::atomic<std::int32_t> processed_{0};
  std::string preferredTransferSyntaxUID_;
  bool releaseOnSOPClassChange_ = false;
  std::vector<std::unique_ptr<TDicomStoreThread>> workers_;
  int workerCount_;
  std::string password_;
  std::string host_;
  std::string port_;
  bool useTLS_ = false;
  bool thriftyConnect_ = false;
  std::uint8_t userIdentityType_ = 0;
  std::string userName_;
  std::atomic<std::int32_t> warning_{0};
  // Wakes the pool's thread when a worker becomes idle; guards nothing but
  // the wait itself (the idle flags are atomic).
  mutable std::mutex idleMutex_;
  std::condition_variable idleEvent_;
};

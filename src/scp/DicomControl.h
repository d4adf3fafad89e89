#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dicom/network/DULCommon.h"
#include "dicom/network/DimseStatus.h"
#include "scp/DicomQueryRetrieve.h"

class TAccessLog;
class TDataSetFollower;
class TDBInterface;
class TDULThrd;
class TDicomDataset;
class TDicomServer;
class TDicomThrd;
class THugeStream;
class TStorageCommitThread;
class TStorageControler;

/// The role new DICOM nodes are registered with while pending: the
/// "Modality" role the database is delivered with.
inline constexpr const char* kNewDicomNodeRoleID = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";

/// The application behind one DICOM listening instance: owns the service
/// provider and the storage-commitment worker, decides who may associate
/// (called AE title, the calling node's party row or user identity, the
/// node's session with its rights and settings, pending registration of
/// unknown nodes, the node's transfer-syntax narrowing) and handles the
/// services.
///
/// Configure with the setters, then Start. The handlers run on the
/// listener's connection threads, several at once; they share only the
/// database, the storage controller, the worker, the session cache and the
/// access log, each of which guards itself. The control's own fields are
/// written only before Start.
class TDicomControl {
 public:
  /// Pending party rows one instance adds in a minute at most: a burst of
  /// made-up AE titles must not fill the party table.
  static constexpr int kPendingNodesPerMinute = 10;

  /// Creates the provider and starts the storage-commitment worker.
  TDicomControl();
  /// Ends the worker and the listener.
  ~TDicomControl();
  TDicomControl(const TDicomControl&) = delete;
  TDicomControl& operator=(const TDicomControl&) = delete;

  // Network and title settings; refused with EServerException while the
  // listener runs.
  void SetBindAddress(const std::string& value);
  void SetPort(const std::string& value);
  /// Either file switches TLS on.
  /// Both switch the listener to TLS, an empty name included (its start
  /// then fails rather than listen in plain text).
  void SetPrivateKeyFile(const std::string& value);
  void SetCertificateFile(const std::string& value);
  const std::string& GetPrivateKeyFile() const;
  const std::string& GetCertificateFile() const;
  /// Also the calling AE title of the storage-commitment reports.
  void SetAETitle(const std::string& value);
  /// A further called AE title that is accepted.
  void SetAETitle2(const std::string& value);

  void SetCompress(bool value) { compress_ = value; }
  void SetFastStorage(bool value) { fastStorage_ = value; }
  void SetInsertDates(bool value) { insertDates_ = value; }
  void SetAcceptDuplicatedInstances(bool value) { acceptDuplicates_ = value; }
  void SetTestPatientsNameAndBirthdate(bool value) { testPatientNameAndBirthDate_ = value; }
  void SetUseNewestAsMPPSSetWorkaround(bool value) { mppsSetWorkaround_ = value; }
  /// Register unknown nodes as pending parties: one row per AE title, and
  /// at most kPendingNodesPerMinute new rows a minute per instance.
  void SetAutoAddUsers(bool value) { autoAddUsers_ = value; }
  /// Milliseconds a new connection has to deliver its association request;
  /// set before Start.
  void SetAssociationRequestTimeout(int milliseconds);
  /// The word with which a program on this machine associates without a
  /// party row; empty: no such association.
  void SetCompanionWord(const std::string& value) { companionWord_ = value; }
  /// Most matches of a C-FIND answer and the page size in which a C-MOVE
  /// or C-GET reads its files (kMaxQueryRetrieveRows unless changed).
  void SetQueryRetrieveRowLimit(int value) { rowLimit_.store(value); }
  /// See TDicomServiceContext::FirstFindResponseSent; may be set while the
  /// listener runs, for the requests that follow (tests).
  void SetFirstFindResponseSent(std::function<void(TDicomThrd&)> hook);
  /// Not owned.
  void SetStorageControler(TStorageControler* value);
  /// Not owned; also handed to the storage-commitment worker.
  void SetDB(TDBInterface* value);
  /// Where stores and delivered commitment reports are recorded (not
  /// owned); nullptr: the process-wide access log.
  void SetAccessLog(TAccessLog* value);

  /// Binds the handlers and starts the listener. False without doing
  /// anything while the database is not connected; a listener that cannot
  /// start raises EServerException.
  bool Start();
  void Stop();
  bool Running() const;
  /// The port the listener is bound to (0 while stopped).
  int GetListenPort() const;

  const std::string& GetAETitle() const { return aeTitle_; }
  const std::string& GetAETitle2() const { return aeTitle2_; }
  bool GetAcceptDuplicatedInstances() const { return acceptDuplicates_; }
  bool GetCompress() const { return compress_; }
  bool GetFastStorage() const { return fastStorage_; }
  bool GetInsertDates() const { return insertDates_; }
  bool GetTestPatientsNameAndBirthdate() const { return testPatientNameAndBirthDate_; }
  bool GetUseNewestAsMPPSSetWorkaround() const { return mppsSetWorkaround_; }
  bool GetAutoAddUsers() const { return autoAddUsers_; }
  TDBInterface* GetDB() const { return db_; }
  TStorageControler* GetStorageControler() const { return storage_; }
  TStorageCommitThread& StorageCommitThread() { return *storageCommitThread_; }
  TDicomServer& Server() { return *server_; }

  // Handlers bound by Start; each DIMSE handler catches every exception,
  // logs it and answers the status it had reached.

  /// Association check: csConnected or the reason of the rejection.
  TDULConnectionStatus HandleAssociate(TDULThrd& thread);
  /// Gives the node's session back and restores a narrowed transfer-syntax
  /// list.
  bool HandleRelease(TDULThrd& thread);
  /// Gives back a session still attached when the connection ends.
  void HandleDisconnect(TDULThrd& thread);
  /// C-STORE of every storage SOP class.
  TDimseStatus HandleStore(TDicomThrd& sender, THugeStream& data);
  /// A follower that begins the stored file, its digest and its bytes,
  /// while the data set arrives; nullptr when the object is not stored as
  /// received.
  std::unique_ptr<TDataSetFollower> StartStore(TDicomThrd& sender);
  TDimseStatus HandleQueryRetrieve(TDicomThrd& sender, TDicomDataset& query);
  TDimseStatus HandleHangingProtocolStore(TDicomThrd& sender, THugeStream& data);
  TDimseStatus HandleHangingProtocolQuery(TDicomThrd& sender, TDicomDataset& query);
  TDimseStatus HandleStorageCommitment(TDicomThrd& sender, TDicomDataset* request,
                                       std::unique_ptr<TDicomDataset>& reply, std::uint32_t commandIndex,
                                       const std::string& sopClassUID, std::string& sopInstanceUID,
                                       std::int32_t actionTypeID, std::int32_t eventTypeID);
  TDimseStatus HandleMWLFind(TDicomThrd& sender, TDicomDataset& query);
  TDimseStatus HandleGWLFind(TDicomThrd& sender, TDicomDataset& query);
  TDimseStatus HandleProcedureStep(TDicomThrd& sender, TDicomDataset* request,
                                   std::unique_ptr<TDicomDataset>& reply, std::uint32_t commandIndex,
                                   const std::string& sopClassUID, std::string& sopInstanceUID,
                                   std::int32_t actionTypeID, std::int32_t eventTypeID);

 private:
  void CheckStopped(const char* message) const;
  TDULConnectionStatus CheckAssociation(TDULThrd& thread);
  /// Registers the calling node as a pending party unless a row of its AE
  /// title exists or this minute's registrations are used up.
  void RegisterPendingNode(const std::string& callingAETitle, const std::string& ipAddress);
  void ReleaseSession(TDULThrd& thread);
  TAccessLog& AccessLog() const;
  /// The handlers' view of this instance; needs the database.
  TDicomServiceContext ServiceContext() const;

  bool acceptDuplicates_ = false;
  std::string aeTitle_;
  std::string aeTitle2_;
  bool autoAddUsers_ = false;
  // The current minute of pending registrations and how many it made;
  // guarded by the process-wide registration lock of the .cpp.
  std::chrono::steady_clock::time_point pendingWindowStart_{};
  int pendingInWindow_ = 0;
  bool pendingLimitWarned_ = false;
  bool compress_ = false;
  bool fastStorage_ = false;
  bool insertDates_ = false;
  std::unique_ptr<TDicomServer> server_;
  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  std::unique_ptr<TStorageCommitThread> storageCommitThread_;
  bool testPatientNameAndBirthDate_ = false;
  bool mppsSetWorkaround_ = false;
  std::string companionWord_;
  TAccessLog* accessLog_ = nullptr;
  // May change while the listener runs (tests); read at each request.
  std::atomic<int> rowLimit_{kMaxQueryRetrieveRows};
  // Guards firstFindResponseSent_, which tests set while the listener runs.
  mutable std::mutex findHookLock_;
  std::function<void(TDicomThrd&)> firstFindResponseSent_;
};

/*
 * Answers storage commitment requests in the background. Other threads queue a request, and the
 * worker's loop takes the oldest one, looks up each referenced instance in the database and in the
 * file store, and sorts it into the committed or the failed list of a result data set. That result
 * then goes to the requesting node over a new association, with an event type that tells whether
 * anything failed. Only the queue is shared under the lock; the database, storage and title
 * settings are read without it and so must be in place before the worker starts.
 */
#include "scp/StorageCommit.h"

#include "db/AccessLog.h"
#include "db/DBConnectionQueue.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "dicom/network/DicomClient.h"
#include "host/Log.h"
#include "store/StorageControler.h"

namespace {

constexpr const char* kStorageCommitmentSOPClass = "1.2.840.10008.1.20.1";
constexpr const char* kStorageCommitmentSOPInstance = "1.2.840.10008.1.20.1.1";

// The left join still returns the instance when its series row is missing, so the lookup can tell
// an unknown instance from one whose file cannot be located.
constexpr const char* kInstanceSql =
    "select dcm080016, se.urlpath||i.filename as url from DICOMINSTAN i left join DICOMSERIES se on "
    "(se.DCM20000E = i.DCM20000E) where i.DCM080018 = :1";

using archive::detail::RowText;

// Builds the part that committed and failed items have in common; AddFailure adds the reason to
// it. The UIDs may be empty, as ProcessRequest also reports incomplete references.
std::unique_ptr<TDicomDataset> ReferenceItem(const std::string& sopClassUID,
                                             const std::string& sopInstanceUID) {
  auto item = std::make_unique<TDicomDataset>();
  item->AddNewElement(tags::ReferencedSOPClassUID)->AddString(sopClassUID);
  item->AddNewElement(tags::ReferencedSOPInstanceUID)->AddString(sopInstanceUID);
  return item;
}

}  // namespace

TSCRequest::TSCRequest() : Dataset(std::make_unique<TDicomDataset>()) {}

TSCRequest::~TSCRequest() = default;

void TSCRequest::Assign(TDicomDataset& dataset) {
  // Without clearing first, elements of an earlier request that the new one lacks would survive
  // the merge.
  Dataset->Clear();
  Dataset->Merge(dataset, 1);
}

TDicomSCRDataset::TDicomSCRDataset(const std::string& transactionUID) {
  AddNewElement(tags::TransactionUID)->AddString(transactionUID);
  // Created up front because AddSuccess uses the sequence without checking that it exists.
  AddNewElement(tags::ReferencedSOPSequence);
}

void TDicomSCRDataset::AddSuccess(const std::string& sopClassUID, const std::string& sopInstanceUID) {
  FindElement(tags::ReferencedSOPSequence)->AddItem(ReferenceItem(sopClassUID, sopInstanceUID));
}

void TDicomSCRDataset::AddFailure(const std::string& sopClassUID, const std::string& sopInstanceUID,
                                  TDimseStatus reason) {
  hasFailures_ = true;
  TDataElement* failed = FindElement(tags::FailedSOPSequence);
  // Created with the first failure only, so a fully committed result carries no Failed SOP
  // Sequence at all.
  if (!failed) failed = AddNewElement(tags::FailedSOPSequence);
  std::unique_ptr<TDicomDataset> item = ReferenceItem(sopClassUID, sopInstanceUID);
  // The reason is stored as the number of the status: Processing failure, 0110H, is written as
  // 272.
  item->AddNewElement(tags::FailureReason)->AddInteger(DimseStatusCode(reason));
  failed->AddItem(std::move(item));
}

TStorageCommitThread::TStorageCommitThread() : TWorkerThread("StorageCommit", kStackSize) {}

TStorageCommitThread::~TStorageCommitThread() {
  // The thread must have ended before the members go, since Execute uses the queue and its lock
  // until its last round. Requests still queued then are destroyed unprocessed.
  Terminate();
  WaitFor();
}

TAccessLog& TStorageCommitThread::AccessLog() const { return accessLog_ ? *accessLog_ : GlobalAccessLog(); }

std::int32_t TStorageCommitThread::AddRequest(std::unique_ptr<TSCRequest> request) {
  std::scoped_lock guard(lock_);
  queue_.push_back(std::move(request));
  // The place is counted from 0 and taken under the lock: a request added behind two waiting ones
  // gets 2. The one being processed has already left the queue and is not counted.
  return static_cast<std::int32_t>(queue_.size() - 1);
}

std::size_t TStorageCommitThread::QueuedCount() const {
  std::scoped_lock guard(lock_);
  return queue_.size();
}

void TStorageCommitThread::Execute() {
  while (!Terminated()) {
    std::unique_ptr<TSCRequest> request;
    {
      // The lock covers only the removal, so AddRequest is not held up while a request is checked
      // and sent.
      std::scoped_lock guard(lock_);
      if (!queue_.empty()) {
        request = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (!request) {
      // The queue is polled, so a request arriving at an idle worker may wait about a second.
      Sleep(std::chrono::seconds(1));
      continue;
    }
    // An exception costs only the current request; the loop goes on with the next one.
    try {
      ProcessRequest(*request);
    } catch (const std::exception& e) {
      GlobalLog().Error(
          std::string("[StorageCommitThread] Exception while processing storage commit request. "
                      "Message: ") +
          e.what());
    }
  }
}

int TStorageCommitThread::CheckCommittedInstance(const std::string& sopClassUID,
                                                 const std::string& sopInstanceUID) {
  std::unique_ptr<TBaseDataList> rows = db_->OpenSQL(kInstanceSql, {sopInstanceUID}, 1);
  if (!rows || rows->GetCount() == 0) return 2;
  const TBaseDataset& row = rows->GetItem(0);
  const std::string url = RowText(row, "url");
  // A row alone is not enough: the file must exist with at least 1 byte. Without a storage
  // controller no instance counts as stored.
  if (!storage_ || url.empty() || storage_->GetFileSize(url) < 1) {
    GlobalLog().WarningFmt("[StorageCommitThread] Unable to find file: \"%s\".", url.c_str());
    return 2;
  }
  // The class is compared only after the file was found, so a missing file is reported as such
  // even if the class differs too.
  return RowText(row, "dcm080016") == sopClassUID ? 0 : 1;
}

void TStorageCommitThread::ProcessRequest(TSCRequest& request) {
  TDicomSCRDataset result(FirstValue(*request.Dataset, tags::TransactionUID));
  bool databaseFailed = false;
  if (TDataElement* sequence = request.Dataset->FindElement(tags::ReferencedSOPSequence)) {
    // Item by item, without the queue's lock: a request may name thousands.
    for (int i = 0; i < sequence->GetValueCount(); ++i) {
      TDicomDataset& item = sequence->GetItem(i);
      const std::string sopClassUID = FirstValue(item, tags::ReferencedSOPClassUID);
      const std::string sopInstanceUID = FirstValue(item, tags::ReferencedSOPInstanceUID);
      if (sopClassUID.empty() || sopInstanceUID.empty()) {
        result.AddFailure(sopClassUID, sopInstanceUID, DSProcessingFailure);
        continue;
      }
      // 3 is not an answer of CheckCommittedInstance; it remains when the lookup raises before the
      // assignment. Exceptions other than ELocalDBException leave the method, and no report is
      // sent.
      int outcome = 3;
      try {
        outcome = CheckCommittedInstance(sopClassUID, sopInstanceUID);
      } catch (const ELocalDBException& e) {
        // An instance that could not be looked up is not committed; the
        // node keeps its copy and may ask again. Logged once per request.
        if (!databaseFailed) {
          GlobalLog().Warning(
              std::string("[StorageCommitThread] Unable to look up the instances. Message: ") + e.what());
        }
        databaseFailed = true;
      }
      switch (outcome) {
        case 0:
          result.AddSuccess(sopClassUID, sopInstanceUID);
          break;
        case 1:
          result.AddFailure(sopClassUID, sopInstanceUID, DSClassInstanceConflict);
          break;
        case 3:
          result.AddFailure(sopClassUID, sopInstanceUID, DSProcessingFailure);
          break;
        default:
          result.AddFailure(sopClassUID, sopInstanceUID, DSNoSuchObjectInstance);
      }
    }
  }
  // Event type 1 says that all instances are committed, 2 that failures exist. With three
  // references and one missing file, the report has type 2, two Referenced SOP items and one
  // Failed SOP item.
  std::int32_t eventType = 1;
  if (result.HasFailures()) {
    eventType = 2;
    GlobalLog().Debug("[StorageCommitThread] Response has missing instances.");
  } else {
    GlobalLog().Debug("[StorageCommitThread] All instances found.");
  }
  SendEventReport(request.PartyID, request.AETitle, eventType, result);
}

void TStorageCommitThread::SendEventReport(const std::string& partyID, const std::string& calledAETitle,
                                           std::int32_t eventType, TDicomSCRDataset& result) {
  std::unique_ptr<TRepDataset> node = db_->GetDatasetByID("USERS", partyID);
  // The node is read again at sending time, so its current address and port are used. The
  // exception ends in the handler of Execute, which logs it.
  if (!node) throw Exception("The requesting node " + partyID + " is no longer registered.");
  TDicomClient client;
  client.Host = RowText(*node, "ipaddress");
  client.Port = RowText(*node, "ipport");
  client.TimeOut = timeOut_;
  client.SetUseTLS(RowText(*node, "usetls") == "t");
  client.SetCallingAETitle(aeTitle_);
  client.SetCalledAETitle(calledAETitle);
  const TRepDataItem* authType = node->FindItem("dicomauthtype");
  // Credentials are sent only for nodes set to user name and passcode; an unset item or another
  // type leaves the client's identity untouched.
  if (authType && authType->IsSet() && authType->GetAsInteger() == uitUserNameAndPasscode) {
    client.OwnUserInfo.IdentityType = uitUserNameAndPasscode;
    client.OwnUserInfo.SetIdentityPrimaryField(RowText(*node, "loginname"));
    client.OwnUserInfo.SetIdentitySecondaryField(RowText(*node, "passwd"));
  }
  bool connected = false;
  try {
    // A refusal and an exception are handled alike below: one warning, and the result is dropped.
    connected = client.Connect(crkNEventReport, cfStorageCommitment);
  } catch (const std::exception&) {
    connected = false;
  }
  if (!connected) {
    GlobalLog().WarningFmt("[StorageCommitThread] Failed to connect. Host: %s, port: %s.",
                           client.Host.c_str(), client.Port.c_str());
    return;
  }
  try {
    TDicomDataset reply;
    const TDimseStatus status =
        client.SendNEventReport(kStorageCommitmentSOPClass, kStorageCommitmentSOPInstance,
                                static_cast<std::uint16_t>(eventType), &result, reply);
    if (status != DSSuccess) {
      GlobalLog().WarningFmt("[StorageCommitThread] Failed to send. Status: %s.",
                             std::string(DimseStatusText(status)).c_str());
    } else {
      // Only a report the node answered with success is recorded as an access.
      AccessLog().AddAccess(partyID, client.Host, "", "", "dicom", "storecommitres", atRead);
    }
  } catch (const std::exception& e) {
    GlobalLog().Debug(std::string("[StorageCommitThread] Exception in NEventReport. Message: ") + e.what());
  }
  // Kept apart from the sending, so the association is released even after the report failed, and
  // an error here cannot reach the worker's loop.
  try {
    client.Release();
  } catch (const std::exception&) {
    // The connection is closed in any case.
  }
}

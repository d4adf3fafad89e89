// Sending of one routed series: its stored instances by C-STORE, the
// instances that arrive meanwhile, the storage commitment of the receiver
// and the further series of the enhanced modes.
#include <algorithm>
#include <climits>
#include <cmath>
#include <thread>
#include <unordered_set>

#include "archive/DicomDBQuery.h"
#include "archive/DicomQRDataset.h"
#include "archive/PatientHandOut.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "dicom/network/DULCommon.h"
#include "dicom/network/DicomStoreClient.h"
#include "dicom/network/StorageCommitEventReportCache.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "services/AutoRouting.h"
#include "store/StorageControler.h"

namespace {

// The DICOM standard fixes both UIDs for its Storage Commitment Push Model. A receiver matches
// them literally, so they are protocol values and not settings.
constexpr const char* kStorageCommitmentSOPClass = "1.2.840.10008.1.20.1";
constexpr const char* kStorageCommitmentSOPInstance = "1.2.840.10008.1.20.1.1";
// Row limit for the study and series lists of SendEnhanced. The instance list in SendPass is paged
// instead, because a cut there would lose images.
constexpr int kMaxRows = 10000;

// A missing column and a NULL both come back as an empty string, so callers test for empty and
// cannot tell the two apart.
std::string Text(const TBaseDataset& row, std::string_view column) {
  const TRepDataItem* item = row.FindItem(column);
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

// "hh:nn:ss" of a DICOM time ("hhmmss.frac"), or the text as it is.
std::string TimeText(const std::string& dicomTime) {
  // "101530.25" becomes "10:15:30". A text shorter than six characters, such as "1015", or one
  // that already has a colon comes back trimmed but otherwise unchanged.
  const std::string time(platform::Trim(dicomTime));
  if (time.size() < 6 || time.find(':') != std::string::npos) return time;
  return time.substr(0, 2) + ":" + time.substr(2, 2) + ":" + time.substr(4, 2);
}

// Leaves the referenced sequence empty; AddCommitReference adds one item per instance afterwards.
// The transaction UID is the only link between this request and the report that StorageCommit
// later looks up in the cache.
std::unique_ptr<TDicomDataset> BuildCommitRequest(const std::string& transactionUID) {
  auto request = std::make_unique<TDicomDataset>();
  request->AddNewElement(tags::SOPClassUID)->AddString(kStorageCommitmentSOPClass);
  request->AddNewElement(tags::SOPInstanceUID)->AddString(kStorageCommitmentSOPInstance);
  request->AddNewElement(tags::TransactionUID)->AddString(transactionUID);
  request->AddNewElement(tags::ReferencedSOPSequence);
  return request;
}

// Needs a request made by BuildCommitRequest, since it throws when the sequence element is absent.
// The SOP class comes first here, while the pairs in a TSentInstanceList hold the instance UID
// first.
void AddCommitReference(TDicomDataset& request, const std::string& sopClassUID,
                        const std::string& sopInstanceUID) {
  TDataElement* sequence = request.FindElement(tags::ReferencedSOPSequence);
  if (sequence == nullptr) throw Exception("Missing dataset element.");
  auto item = std::make_unique<TDicomDataset>();
  item->AddNewElement(tags::ReferencedSOPClassUID)->AddString(sopClassUID);
  item->AddNewElement(tags::ReferencedSOPInstanceUID)->AddString(sopInstanceUID);
  sequence->AddItem(std::move(item));
}

}  // namespace

// The environment can supply its own cache; otherwise the process-wide one is used. It must be the
// cache that the incoming reports are put into, or StorageCommit polls until its time runs out.
TStorageCommitEventReportCache& TAutoRoutingJob::CommitCache() const {
  return env_.CommitCache ? *env_.CommitCache : GlobalStorageCommitEventReportCache();
}

// Fills in address, titles, TLS and identity without connecting. SendPass and StorageCommit both
// use it, so the two associations present themselves to the receiver in the same way. On false the
// client is not set up and the caller has to give up.
bool TAutoRoutingJob::PrepareClient(TDicomClient& client) {
  switch (receiver_.DicomAuthType) {
    case 0:
    case 1:
    case 2:
      break;
    default:
      // An authentication type outside 0 to 2 is refused before anything is sent, rather than
      // connecting with an identity the receiver was not configured for.
      if (TBufferedEventLog* log = Log()) {
        log->Error("[AutoRouting] " + name_ +
                   " - Unknown user authentification type. Receiver: " + receiver_.GetDescription());
      }
      return false;
  }
  client.Host = receiver_.IPAddress;
  client.Port = receiver_.IPPort;
  client.SetUseTLS(receiver_.UseTLS);
  client.SetCallingAETitle(aeTitle_);
  client.SetCalledAETitle(receiver_.AETitle);
  // The identity follows the rule of every association to a node (the
  // password column never crosses the network in the clear).
  const TDICOMReceiverInfo::TIdentity identity = receiver_.AssociationIdentity();
  if (identity.PasscodeWithheld) {
    if (TBufferedEventLog* log = Log()) {
      log->Warning("[AutoRouting] " + name_ +
                   " - The receiver has no TLS: its user name is sent without passcode. Receiver: " +
                   receiver_.GetDescription());
    }
  }
  client.OwnUserInfo.IdentityType = identity.Type;
  // The identity type decides which fields are filled: none for uitNone, the primary field for
  // every other type, and the secondary one only together with uitUserNameAndPasscode.
  if (identity.Type != uitNone) client.OwnUserInfo.SetIdentityPrimaryField(identity.PrimaryField);
  if (identity.Type == uitUserNameAndPasscode)
    client.OwnUserInfo.SetIdentitySecondaryField(identity.SecondaryField);
  return true;
}

// Walks once over all stored instances of the series and sends those not yet in `sent`. hadRows
// tells that an unsent instance was found, even if sending it failed; connectLost tells the caller
// to make no further pass. Both are only ever set to true here, so the caller clears them before
// each pass. `status` keeps its earlier value when nothing was tried.
void TAutoRoutingJob::SendPass(const std::string& seriesUid, const std::string& serverPatId,
                               TSentInstanceList& sent, TSendStatus& status, bool& hadRows, double& newest,
                               std::string& seriesTime, bool& connectLost) {
  TBufferedEventLog* log = Log();
  // A lookup copy of `sent`, which survives from pass to pass. Without it every pass would send
  // the whole series again.
  std::unordered_set<std::string> sentUids;
  for (const auto& pair : sent) sentUids.insert(pair.first);
  std::unique_ptr<TDicomStoreClient> client;
  // The objects leave with their patient as the archive answers it.
  TPatientHandOut handOut(*db_);
  // At least 1, because with a page size of 0 `skip` would never advance and the short-page test
  // could never end the loop.
  const int pageSize = std::max(1, env_.InstancePageSize);
  // Read in pages until every row was read: a series of any size goes
  // out whole before it is recorded as sent.
  for (std::int64_t skip = 0;; skip += pageSize) {
    // The id breaks ties between rows with the same lastupdate, so that the order is the same for
    // every page. With 500 rows a page, 1200 instances are read at skip 0, 500 and 1000, and the
    // 200 rows of the third page end the loop; exactly 1000 instances take a third, empty page to
    // end it.
    std::unique_ptr<TBaseDataList> rows = db_->OpenSQL(
        "SELECT first " + std::to_string(pageSize) + " skip " + std::to_string(skip) +
            " se.urlpath||i.filename as url, i.dcm080016, i.dcm080018, i.lastupdate, se.DCM080031 from "
            "dicomseries se inner join DICOMINSTAN i on (i.dcm20000E = se.dcm20000E) where se.dcm20000E = :1 "
            "order by i.lastupdate asc, i.id asc",
        {seriesUid}, pageSize);
    const int count = rows->GetCount();
    if (count > 0) {
      // Rows ascend by lastupdate, so the last row of a page is its newest and the last page read
      // leaves the newest of the series. Rows already sent count too, which lets SendSeries judge
      // whether the series is still growing.
      const TRepDataItem* changed = rows->GetItem(count - 1).FindItem("lastupdate");
      if (changed != nullptr && changed->IsSet()) newest = changed->GetAsDateTime();
      if (skip == 0) seriesTime = Text(rows->GetItem(0), "dcm080031");
    }
    for (int i = 0; i < count; ++i) {
      // A stop cuts the send between two instances; the caller records
      // nothing, so the next start sends the series again.
      if (Terminated()) return;
      const TBaseDataset& row = rows->GetItem(i);
      const std::string sopInstance = Text(row, "dcm080018");
      if (sentUids.count(sopInstance) > 0) continue;
      hadRows = true;
      // The client is made at the first unsent instance and lives for this pass only. A pass that
      // finds nothing new therefore opens no association to the receiver.
      if (!client) {
        client = std::make_unique<TDicomStoreClient>();
        if (!PrepareClient(*client)) {
          connectLost = true;
          return;
        }
        client->SetReleaseOnSOPClassChange(true);
        if (!receiver_.PreferedTransferSyntax.empty()) {
          client->SetPreferredTransferSyntax(receiver_.PreferedTransferSyntax);
        }
      }
      const std::string url = Text(row, "url");
      std::unique_ptr<TStream> stream = storage_ != nullptr ? storage_->OpenFile(url) : nullptr;
      // A file that cannot be opened costs only its own instance; the pass goes on with the next
      // row. As it is not added to `sent`, a further pass tries it again.
      if (!stream) {
        status = ssFailedOther;
        if (log) log->Error("[AutoRouting] " + name_ + " - Failed to load data. URL: " + url);
        continue;
      }
      stream = handOut.Stream(serverPatId, std::move(stream));
      const TDimseStatus answer = client->StoreStream(*stream);
      if (answer == DSSuccess || answer == DSDuplicateSOPInstance || answer == DSCSTOREDuplicateSOPInstance) {
        // A duplicate answer means that the receiver already holds the object, so it counts as
        // delivered. It enters `sent` as well and is thus part of the storage commitment request.
        status = answer == DSSuccess ? ssSuccess : ssDuplicate;
        sent.emplace_back(sopInstance, Text(row, "dcm080016"));
        // Kept in step with `sent`, so that a row that turns up again on a later page of this pass
        // is skipped.
        sentUids.insert(sopInstance);
        AccessLog().AddAccess(receiver_.ID, receiver_.IPAddress, serverPatId, seriesUid, "dicom", "routing",
                              atRead);
      } else if (client->Status() == csConnected) {
        // The association still stands, so the receiver turned down this one object and the next
        // may well be accepted.
        status = ssFailedOther;
        if (log) {
          log->Warning("[AutoRouting] " + name_ + " - Unable to send data. Receiver: \"" +
                       receiver_.GetDescription() +
                       "\". Status message: " + std::string(DimseStatusText(answer)) + ".");
        }
      } else {
        // With the connection gone the remaining rows would fail as well, so the pass ends and
        // SendSeries makes no other.
        status = ssFailedConnect;
        if (log) {
          log->Warning("[AutoRouting] " + name_ + " - Unable to connect. Receiver: \"" +
                       receiver_.GetDescription() +
                       "\". Status message: " + std::string(DimseStatusText(answer)) + ".");
        }
        connectLost = true;
        return;
      }
    }
    if (count < pageSize) break;
  }
}

// Repeats SendPass until a pass finds nothing unsent and the series has been quiet, then asks for
// storage commitment if the route wants it. `count` is the number of instances delivered, also
// after a failure. ssUnknown comes back for a send cut by a stop, and also for a series without
// any instance rows.
TSendStatus TAutoRoutingJob::SendSeries(const std::string& seriesUid, const std::string& serverPatId,
                                        int& count) {
  TBufferedEventLog* log = Log();
  TSendStatus status = ssUnknown;
  count = 0;
  std::string seriesTime;
  // A negative value means that no timestamp was read yet; the uses below test for it before
  // calculating.
  double newest = -1.0;
  if (receiverId_.empty()) {
    if (log) log->Error("[AutoRouting] " + name_ + " - Receiver is not set. Route: " + name_);
    return ssFailedConnect;
  }
  // Declared outside the try block so that the exception handlers can still count what was
  // delivered.
  TSentInstanceList sent;
  try {
    // `status` reflects only the last instance tried, yet an earlier failure is not lost. If
    // instance 1 is sent, 2 fails and 3 is sent, the status is ssSuccess but 2 is missing from
    // `sent`; the next pass tries 2 alone, and a second failure ends the loop as ssFailedOther.
    // Success is thus final only after a pass without unsent rows.
    while (true) {
      bool hadRows = false;
      bool connectLost = false;
      SendPass(seriesUid, serverPatId, sent, status, hadRows, newest, seriesTime, connectLost);
      if (connectLost) break;
      // The pause is taken only after a pass that found nothing new; after a pass with rows the
      // next one follows at once. Sleep returns false when a stop was requested.
      const bool stopped = !hadRows && !Sleep(env_.InstanceWait);
      // A series still growing is followed until it was quiet for a while.
      const bool recent = newest >= 0 && newest >= UtcNow() - env_.QuietSeconds / 86400.0;
      if (!((status == ssSuccess || status == ssDuplicate) && (hadRows || recent))) break;
      // Reached only when another pass was due. A stop that arrives after the last needed pass
      // does not come here, and the finished series is reported normally.
      if (stopped || Terminated()) {
        // Asked to stop while the series was still being sent or followed.
        if (log) {
          log->Info("[AutoRouting] " + name_ + " - Sending of series " + seriesUid +
                    " cut by a stop; it is sent again after the next start.");
        }
        count = static_cast<int>(sent.size());
        return ssUnknown;
      }
    }
    count = static_cast<int>(sent.size());
    if (log) {
      const double now = UtcNow();
      // Day counts differ in days: 0.001 day times 86400 is 86.4, logged as 86 s.
      const long long diff = newest >= 0 ? std::llround((now - newest) * 86400.0) : 0;
      log->Info("[AutoRouting] " + name_ +
                " - TAutoRoutingJob.SendSeries - Sent series with UID: " + seriesUid +
                "; Time: " + TimeText(seriesTime) + ". Status: " + std::string(SendStatusName(status)) +
                "; Count: " + std::to_string(count) + "; Diff time: " + std::to_string(diff) +
                "s; Newest instance date: " + (newest >= 0 ? platform::DayCountTimestampText(newest) : ""));
    }
    // A send that reached nothing has nothing to commit; its status stays,
    // so that the route's retry option still applies to it.
    if (storeCommit_ && !sent.empty() && !StorageCommit(sent)) {
      // Overrides even a successful send: with commitment switched on, delivery alone is not
      // enough for the route.
      status = ssFailedStoreCommit;
      if (log) {
        log->Error("[AutoRouting] " + name_ +
                   " - Storage commitment failed! Patient: " + GetPatientName(seriesUid));
      }
    }
  } catch (const EDULException& e) {
    // Network exceptions are reported as ssFailedConnect and all others as ssFailedOther, so that
    // the caller can tell an unreachable receiver from a local problem.
    count = static_cast<int>(sent.size());
    status = ssFailedConnect;
    if (log) {
      log->Warning(
          "[AutoRouting] " + name_ +
          " - TAutoRoutingJob.SendSeries - Exception while connecting or sending data. Message: " + e.what());
    }
  } catch (const std::exception& e) {
    count = static_cast<int>(sent.size());
    status = ssFailedOther;
    if (log) {
      log->Error("[AutoRouting] " + name_ +
                 " - TAutoRoutingJob.SendSeries - Exception while sending data. Message: " + e.what());
    }
  }
  return status;
}

// Sends one request naming every delivered instance, then polls the cache for the receiver's
// report. True only if a report with event type 1 arrives in time; a refused connection, a failed
// request, another event type and a timeout all give false.
bool TAutoRoutingJob::StorageCommit(const TSentInstanceList& sent) {
  TBufferedEventLog* log = Log();
  const std::string transactionUID = NewDicomUID();
  std::unique_ptr<TDicomDataset> request = BuildCommitRequest(transactionUID);
  bool requested = false;
  {
    // The client has a block of its own so that it is destroyed before the polling starts and
    // holds no association during the wait.
    TDicomClient client;
    if (!PrepareClient(client)) return false;
    client.OwnUserInfo.SubItems.AddRoleSelection(kStorageCommitmentSOPClass, false, true);
    if (!client.Connect(crkNAction, cfStorageCommitment)) {
      if (log) log->Warning("[AutoRouting] " + name_ + " - Storage commitment unable to connect.");
      return false;
    }
    for (const auto& [instance, sopClass] : sent) AddCommitReference(*request, sopClass, instance);
    TDicomDataset reply;
    if (!client.SendNAction(kStorageCommitmentSOPClass, kStorageCommitmentSOPInstance, 1, request.get(),
                            &reply)) {
      if (log) log->Warning("[AutoRouting] " + name_ + " - Storage commitment NAction failed.");
      client.Disconnect();
      return false;
    }
    requested = true;
    try {
      client.Release();
    } catch (const std::exception&) {
      // The request went out; the report comes on an association of its own.
    }
  }
  if (!requested) return false;
  // The wait grows with the number of instances: 100 give max(20, 40) + 1 = 41 polls, 500 give
  // max(100, 40) + 1 = 101, each followed by a pause of CommitPoll.
  const int polls = std::max(static_cast<int>(sent.size()) / 5, 40) + 1;
  for (int i = 0; i < polls; ++i) {
    if (std::unique_ptr<TSCEventReportItem> report = CommitCache().Extract(transactionUID)) {
      // The first report for this transaction decides; there is no further waiting after one with
      // another event type.
      if (report->EventType == 1) return true;
      if (log) {
        log->WarningFmt("[AutoRouting] %s - Storage commitment failed. Wrong event type \"%d\".",
                        name_.c_str(), static_cast<int>(report->EventType));
      }
      return false;
    }
    std::this_thread::sleep_for(env_.CommitPoll);
  }
  return false;
}

// Collects the further series of the patient first and sends them afterwards. The mode is "prior",
// "all" or a tag of eight hex digits; any other text selects nothing. Series already in the send
// list are left out, which also keeps the routed series from matching itself once it is listed.
void TAutoRoutingJob::SendEnhanced(const std::string& seriesUid, const std::string& serverPatId) {
  std::vector<std::string> further;
  if (enhanced_ == "prior") {
    std::unique_ptr<TBaseDataList> studies =
        db_->SelectWhere("study", {"serverpatid"}, {serverPatId}, kMaxRows, "lastupdate desc");
    if (studies->GetCount() >= 2) {
      // Studies come most recently updated first, so row 1 is the second latest by lastupdate; the
      // study date plays no part. A patient with a single study has no prior.
      const std::string prior = Text(studies->GetItem(1), "dcm20000d");
      std::unique_ptr<TBaseDataList> series =
          db_->SelectWhere("dicomseries", {"dcm20000d"}, {prior}, kMaxRows);
      for (int i = 0; i < series->GetCount(); ++i) {
        const std::string uid = Text(series->GetItem(i), "dcm20000e");
        if (!sendList_.Contains(uid)) further.push_back(uid);
      }
    }
  } else {
    std::unique_ptr<TBaseDataList> series = db_->OpenSQL(
        "SELECT se.DCM20000E FROM DICOMSERIES se join STUDY st on (st.DCM20000D = se.DCM20000D) where "
        "st.SERVERPATID = :1",
        {serverPatId}, kMaxRows);
    const bool byTag = enhanced_.size() == 8;
    std::uint32_t tag = 0;
    if (byTag) {
      char* end = nullptr;
      tag = static_cast<std::uint32_t>(std::strtoul(enhanced_.c_str(), &end, 16));
      // The whole text must be hexadecimal: "00080060" gives 0x00080060, whereas "0008006X" stops
      // the conversion early and the resulting 0 disables the comparison below.
      if (end != enhanced_.c_str() + enhanced_.size()) tag = 0;
    }
    std::string own;
    for (int i = 0; i < series->GetCount(); ++i) {
      const std::string uid = Text(series->GetItem(i), "dcm20000e");
      if (sendList_.Contains(uid)) continue;
      if (enhanced_ == "all") {
        further.push_back(uid);
      } else if (byTag && tag != 0) {
        // Read from the file at the first candidate and then reused, which saves opening the
        // routed series' file for each comparison.
        if (own.empty()) own = GetSeriesFileValue(seriesUid, tag);
        // An absent value is shared with nothing: otherwise a route meant for
        // series with a common value sends every series of the patient.
        if (own.empty()) continue;
        // Both values arrive trimmed and are compared without regard to ASCII case, so "Chest "
        // matches "CHEST".
        if (platform::UpperAscii(own) == platform::UpperAscii(GetSeriesFileValue(uid, tag)))
          further.push_back(uid);
      }
    }
  }
  if (TBufferedEventLog* log = Log()) {
    log->DebugFmt("[AutoRouting] %s - Enhanced sending found %d series.", name_.c_str(),
                  static_cast<int>(further.size()));
  }
  for (const std::string& uid : further) {
    int count = 0;
    (void)Send(uid, serverPatId, count);
    // Listed whatever Send returned, so a later call does not pick the same series again.
    sendList_.Add(uid);
  }
}

// Takes the value from the first file that the query yields for the series, using the receiver's
// access rules and read right. No row, no storage, an unreadable file and an absent element all
// give an empty string, which SendEnhanced treats as no match. Of a multi-valued element only the
// first value counts.
std::string TAutoRoutingJob::GetSeriesFileValue(const std::string& seriesUid, std::uint32_t tag) {
  TDicomQRDataset keys(qrFindStudyRoot, qrlSeries, {tags::SeriesInstanceUID});
  keys.FindElement(tags::SeriesInstanceUID)->AddString(seriesUid);
  TDicomDBQuery query;
  std::unique_ptr<TBaseDataList> rows =
      query.FindDB(*db_, keys, TDicomDBQuery::kFileList, qrlSeries, receiver_.PacsAccessRules,
                   receiver_.PacsFullReadRight, 16384);
  if (rows->GetCount() == 0 || storage_ == nullptr) return {};
  std::unique_ptr<TStream> stream = storage_->OpenFile(Text(rows->GetItem(0), "url"));
  if (!stream) return {};
  TFileDicomDataset file;
  file.LoadFileFromStream(*stream, false);
  TDataElement* element = file.FindElement(tag);
  if (element == nullptr || element->GetValueCount() == 0) return {};
  return std::string(platform::Trim(element->GetString(0)));
}

// Serves the commitment error message. The left joins keep the series row even if its study or
// patient is missing; the name is then NULL and comes back empty.
std::string TAutoRoutingJob::GetPatientName(const std::string& seriesUid) {
  std::unique_ptr<TBaseDataList> rows = db_->OpenSQL(
      "SELECT p.dcm100010 FROM DICOMSERIES ser left join study st on (st.DCM20000D = ser.DCM20000D) left "
      "join "
      "PATIENTS p on (p.id = st.SERVERPATID) where ser.DCM20000E = :1",
      {seriesUid}, 1);
  if (rows->GetCount() == 0 || rows->GetItem(0).GetCount() == 0) return {};
  const TRepDataItem& item = rows->GetItem(0).GetItem(0);
  return item.IsSet() ? item.GetAsString() : std::string();
}

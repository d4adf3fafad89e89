// Query and retrieve for a DICOM listening instance: C-FIND, C-MOVE and
// C-GET on the patient-root and study-root models.

#include <array>
#include <memory>
#include <string>

#include "db/AccessLog.h"
#include "db/DBConnectionQueue.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/services/DicomControl.h"
#include "archive/DicomDBQuery.h"
#include "dicom/services/DicomQueryRetrieve.h"
#include "platform/Text.h"
#include "store/FilePreloader.h"
#include "archive/SessionInfo.h"
#include "store/StorageControler.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/network/DatasetDump.h"
#include "dicom/network/DicomServer.h"
#include "dicom/network/DicomStoreClient.h"
#include "host/Log.h"
#include "platform/Stream.h"

namespace {

constexpr std::uint32_t kQueryRetrieveLevelTag = 0x00080052;
constexpr std::uint32_t kSpecificCharacterSetTag = 0x00080005;
// HandleGet compares the association's abstract syntax with this UID to decide whether large
// values are left out.
constexpr const char* kWithoutBulkDataUID = "1.2.840.10008.5.1.4.1.2.5.3";

// Columns of the retrieve rows.
constexpr int kUrlColumn = 0;
// These positions must match the column order of the rows that the file-list query returns.
constexpr int kServerPatIDColumn = 3;
constexpr int kSeriesUIDColumn = 4;

using archive::detail::RowText;
using platform::Trim;
using platform::UpperAscii;

// The cast is unchecked, so the association data must be a TSessionInfo or null; MayRead refuses
// the null.
const TSessionInfo* SessionOf(TDicomThrd& sender) {
  return static_cast<const TSessionInfo*>(sender.AssociationData());
}

// The node may read the archive: every study, or those its access rules
// let through (the rules narrow the query itself).
bool MayRead(const TSessionInfo* session) {
  // Handlers dereference the session only after this test, which is also their null check.
  return session != nullptr && (session->HasRight("pacs_fullread") || !session->PacsAccessRules.empty());
}

bool IsFindModel(const std::string& sopClassUID) {
  return sopClassUID == QRInformationModelUIDs[qrFindPatientRoot] ||
         sopClassUID == QRInformationModelUIDs[qrFindStudyRoot];
}

// The counters belong to the association and outlast a single request. Move and get clear them
// before anything can fail, so that an early refusal does not leave the figures of an earlier
// request standing.
void ResetCounters(TDicomThrd& sender) {
  sender.SetCompleted(0);
  sender.SetFailed(0);
  sender.SetWarning(0);
  sender.SetRemaining(0);
}

// The outcome of the move's sub-operations so far.
struct TMoveState {
  // Set when the requesting node cancels; the final status is then DSCancel, whatever the failure
  // count.
  bool cancelled = false;
  // Set by FailRemaining when the outbound association is lost; it turns the final status from a
  // warning into a failure.
  bool stopped = false;
};

// Advances the association's counters by the files the pool finished
// since the last look; with `pending` a pending response follows each.
void CountPoolProgress(TDicomThrd& sender, TDicomStorePool& pool, std::int32_t& seen, bool pending) {
  // Read once: files that finish while the loop runs are left for the next call.
  const std::int32_t processed = pool.Processed();
  for (; seen < processed; ++seen) {
    sender.SetRemaining(sender.Remaining() - 1);
    // The pool gives totals, not one result per file, so each step raises the first counter that
    // differs from the pool's. With 1 failed and 2 completed in the pool and zeros here, three
    // steps count the failure, then the two completed files. The sender's counters must not be
    // raised elsewhere while a pool is in use, or they would stay unequal and later files would be
    // counted wrongly.
    if (sender.Failed() != pool.Failed()) {
      sender.SetFailed(sender.Failed() + 1);
    } else if (sender.Warning() != pool.Warning()) {
      sender.SetWarning(sender.Warning() + 1);
    } else if (sender.Completed() != pool.Completed()) {
      sender.SetCompleted(sender.Completed() + 1);
    }
    // Nothing is sent once no file remains, because the final answer follows and reports the end.
    if (pending && sender.Remaining() > 0) sender.SendMovePending();
  }
}

// Counts every file not yet done as failed after the outbound association
// was lost, and tells the node.
void FailRemaining(TDicomThrd& sender, TMoveState& state) {
  // With 6 completed, 1 failed and 3 remaining, this gives 4 failed and 0 remaining. In the single
  // form the file at hand is still part of Remaining, since the call comes before its own
  // decrement, so it is counted once.
  sender.SetFailed(sender.Failed() + sender.Remaining());
  sender.SetRemaining(0);
  sender.SendMovePending();
  state.stopped = true;
}

// The destination's sending options and identity, as the node's settings
// and its USERS row give them.
struct TDestination {
  std::string aeTitle;
  std::string host;
  std::string port;
  bool useTLS = false;
  std::uint8_t identityType = uitNone;
  std::string userName;
  std::string password;
  bool compatibilityMode = false;
  bool thriftyConnect = false;
  std::string preferredTransferSyntax;
};

// One setting carries either a mode word or a transfer syntax; text that is neither mode word,
// empty text included, is stored as the preferred syntax.
void ApplySendingOption(TDestination& destination, const std::string& option) {
  if (option == "CompatibilityMode") {
    destination.compatibilityMode = true;
  } else if (option == "ThriftyConnect") {
    destination.thriftyConnect = true;
  } else {
    destination.preferredTransferSyntax = option;
  }
}

// Sends the files one after the other through a single client and updates the counters after each.
// The preloader must be started already and hold the files in the order of the rows, because a row
// is matched to its file by index alone.
void SingleFormMove(const TDicomServiceContext& context, TDicomThrd& sender, const TSessionInfo& session,
                    const TDestination& destination, TBaseDataList& rows, TFilePreloader& preloader,
                    TMoveState& state) {
  TDicomStoreClient client;
  client.Host = destination.host;
  client.Port = destination.port;
  client.SetUseTLS(destination.useTLS);
  // The roles turn round here: the title under which the requesting node called this instance
  // becomes the calling title towards the destination.
  client.SetCallingAETitle(std::string(Trim(sender.CalledAETitle())));
  client.SetCalledAETitle(destination.aeTitle);
  client.OwnUserInfo.IdentityType = destination.identityType;
  // Each identity field is filled only for the identity types that carry it.
  if (destination.identityType == uitUserName || destination.identityType == uitUserNameAndPasscode) {
    client.OwnUserInfo.SetIdentityPrimaryField(destination.userName);
  }
  if (destination.identityType == uitUserNameAndPasscode) {
    client.OwnUserInfo.SetIdentitySecondaryField(destination.password);
  }
  client.SetCompatibilityMode(destination.compatibilityMode);
  client.SetThriftyConnect(destination.thriftyConnect);
  client.SetPreferredTransferSyntax(destination.preferredTransferSyntax);
  client.SetReleaseOnSOPClassChange(true);

  // This is -1 without rows. The loop itself ends by the preloader, so the index is checked
  // against it before a row is read.
  const int last = rows.GetCount() - 1;
  for (int i = 0; !preloader.Finished(); ++i) {
    std::string url;
    std::unique_ptr<TStream> stream = preloader.GetNext(url);
    bool completed = false;
    bool sent = false;
    if (stream) {
      stream->SetPosition(0);
      const TDimseStatus status = client.StoreStream(*stream);
      sent = true;
      if (i <= last) {
        const TBaseDataset& row = rows.GetItem(i);
        // Logged before the send's outcome is examined, so an instance that was read but not
        // accepted appears in the access log too.
        context.AccessLog.AddAccess(session.UserID, session.IPAddress, RowText(row, kServerPatIDColumn),
                                    RowText(row, kSeriesUIDColumn), "dicom", "move", atRead);
      }
      completed = status == DSSuccess;
      if (!completed) {
        // A last status other than success is logged as the remote side's answer; otherwise the
        // reason is taken to be local, and the connection status helps to tell why.
        GlobalLog().WarningFmt(
            "[DicomControl] TDicomControl.HandleMove - Failed to send instance. Reason: %s; Origin of reason: %s; "
            "Connection status: %s; Called AET: %s; Requested AET: %s.",
            std::string(DimseStatusText(status)).c_str(), client.LastStatus() != DSSuccess ? "remote" : "local",
            std::string(ConnectionStatusName(client.Status())).c_str(), std::string(Trim(client.GetCalledAETitle())).c_str(),
            sender.CallingAETitle().c_str());
      }
    } else {
      GlobalLog().Warning("[DicomControl] TDicomControl.HandleMove - Failed to load data. URL: " + url);
    }
    stream.reset();
    // Only a send can lose the association: a file that did not load
    // before the first connection must not end the move.
    if (sent && client.Status() != csConnected) {
      FailRemaining(sender, state);
      return;
    }
    sender.SetRemaining(sender.Remaining() - 1);
    if (completed) {
      sender.SetCompleted(sender.Completed() + 1);
    } else {
      sender.SetFailed(sender.Failed() + 1);
    }
    // With three rows, pending responses follow files 0 and 1; the figures after file 2 go into
    // the final answer.
    if (i != last) sender.SendMovePending();
    // Looked at after the counting, so the file just handled is included in the figures of a
    // cancelled move.
    if (sender.CheckCancel()) {
      state.cancelled = true;
      return;
    }
  }
}

// Hands the files to a pool with several senders, whose results come in later than the hand-over.
// The counters and pending responses are still handled on this thread alone, by CountPoolProgress
// between two hand-overs and during the final wait. The preloader comes as a reference to its
// owner so that it can be freed here before that wait.
void ParallelFormMove(const TDicomServiceContext& context, TDicomThrd& sender, const TSessionInfo& session,
                      const TDestination& destination, int sendThreads, TBaseDataList& rows,
                      std::unique_ptr<TFilePreloader>& preloader, TMoveState& state) {
  TDicomStorePool pool(sendThreads);
  pool.SetHost(destination.host);
  pool.SetPort(destination.port);
  pool.SetUseTLS(destination.useTLS);
  pool.SetCallingAETitle(std::string(Trim(sender.CalledAETitle())));
  pool.SetCalledAETitle(destination.aeTitle);
  pool.SetUserIdentityType(destination.identityType);
  pool.SetUserName(destination.userName);
  pool.SetPassword(destination.password);
  pool.SetCompatibilityMode(destination.compatibilityMode);
  pool.SetThriftyConnect(destination.thriftyConnect);
  pool.SetPreferredTransferSyntaxUID(destination.preferredTransferSyntax);
  pool.SetReleaseOnSOPClassChange(true);

  std::int32_t seen = 0;
  for (int i = 0; !preloader->Finished(); ++i) {
    std::string url;
    std::unique_ptr<TStream> stream = preloader->GetNext(url);
    if (stream) {
      stream->SetPosition(0);
      pool.Send(stream);
      // The access is logged at the hand-over, when the result of the send is not known yet.
      if (i < rows.GetCount()) {
        const TBaseDataset& row = rows.GetItem(i);
        context.AccessLog.AddAccess(session.UserID, session.IPAddress, RowText(row, kServerPatIDColumn),
                                    RowText(row, kSeriesUIDColumn), "dicom", "move", atRead);
      }
    } else {
      // The failure is recorded in the pool and not on the sender. Raised on the sender alone, its
      // failed count would differ from the pool's for good, and CountPoolProgress would take later
      // files for failures.
      pool.CountFailedLoad();
      GlobalLog().Warning("[DicomControl] TDicomControl.HandleMove - Failed to load data. URL: " + url);
    }
    stream.reset();  // one the pool did not take
    if (pool.Stopped()) {
      FailRemaining(sender, state);
      break;
    }
    // A cancel is looked for only after at least one more file has finished.
    if (pool.Processed() != seen) {
      CountPoolProgress(sender, pool, seen, true);
      if (sender.CheckCancel()) {
        state.cancelled = true;
        break;
      }
    }
  }
  // No further file is fetched from here on, so the preloader need not live through the wait for
  // the pool. The caller's pointer is null afterwards.
  preloader.reset();
  // FailRemaining has already turned all remaining files into failures; counting the pool's
  // results again would take Remaining below zero.
  if (state.stopped) return;
  // Files already handed over are still sent, also after a cancel, and
  // counted before the final answer.
  while (!pool.WaitIdle(std::chrono::milliseconds(100))) CountPoolProgress(sender, pool, seen, true);
  // Catches the files that finished between the last look and the moment the pool became idle; no
  // pending response is sent, as the final answer comes next.
  CountPoolProgress(sender, pool, seen, false);
}

}  // namespace

// Answers false when the level is absent, empty or unknown. On a find without a usable level the
// parameter may already have been set to qrlNone, so callers must go by the result and not by the
// level.
bool GetQRLevel(const TDicomDataset& query, const std::string& sopClassUID, TQRLevel& level) {
  if (TDataElement* element = query.FindElement(kQueryRetrieveLevelTag);
      element != nullptr && element->GetValueCount() > 0) {
    // Padding and letter case are evened out before the comparison: "study " is compared as
    // "STUDY".
    const std::string text = UpperAscii(Trim(element->GetString(0)));
    for (TQRLevel candidate : {qrlPatient, qrlStudy, qrlSeries, qrlObjectInstance, qrlNone}) {
      if (text == QRLevelWord(candidate)) {
        level = candidate;
        // A find must name the level it asks at: one it did not name would
        // be answered at a level the sender never meant.
        return candidate != qrlNone || !IsFindModel(sopClassUID);
      }
    }
  }
  return false;
}

// The position in the table is cast to the enumeration, so both must keep the same order. The
// model is left untouched when the UID is not found.
bool GetQRInformationModel(const std::string& sopClassUID, TQRInformationModel& model) {
  for (std::size_t i = 0; i < QRInformationModelUIDs.size(); ++i) {
    if (sopClassUID == QRInformationModelUIDs[i]) {
      model = static_cast<TQRInformationModel>(i);
      return true;
    }
  }
  return false;
}

void ForceCharacterSet(TDicomDataset& dataset, const TSessionInfo* session) {
  if (session == nullptr) return;
  const std::string charset = session->Settings.GetValue("extuser.forcecharacterset");
  // Without the setting the data set keeps the character set it came with.
  if (charset.empty()) return;
  TDataElement* element = dataset.FindElement(kSpecificCharacterSetTag);
  if (element == nullptr) element = dataset.AddNewElement(kSpecificCharacterSetTag);
  // Emptied first, so that an element with several values ends up with the forced one alone.
  element->Clear();
  element->AddString(charset);
}

// The cast works on a pointer and gives null for other exception types instead of throwing, as
// noexcept requires. A database error becomes the out-of-resources status that belongs to the
// request kind; anything else becomes DSFailureUnableToProcess.
TDimseStatus QueryFailureStatus(const std::exception& error, TQueryRequestKind kind) noexcept {
  if (dynamic_cast<const ELocalDBException*>(&error) == nullptr) return DSFailureUnableToProcess;
  return kind == TQueryRequestKind::Find ? DSFailureOutOfResources : DSFailureOutOfResourcesCalculate;
}

// The status is an index into the table, so the names must keep the order of the status constants:
// 1 gives "Connected", while -1 or 6 gives an empty view. Callers copy the view into a string
// before they need a terminated one.
std::string_view ConnectionStatusName(int status) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "NotConnected",       "Connected", "ConnectionFailedNoReason", "ConnectionFailedAppContextNotSup",
      "ConnectionFailedUnknownCallingAE", "ConnectionFailedUnknownCalledAE"};
  return status >= 0 && status < static_cast<int>(kNames.size()) ? kNames[static_cast<std::size_t>(status)]
                                                                  : std::string_view();
}

// Runs the search and sends its matches as pending responses; the returned status is left for the
// caller to use as the final one.
TDimseStatus HandleFind(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query,
                        TQRLevel level) {
  // Early returns answer with this value; success is set only once the matches have been sent.
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!MayRead(session)) {
      GlobalLog().Info("[DicomControl] HandleFind - Missing user right.");
      return status;
    }
    TDicomDBQuery finder;
    // This changes the caller's data set and must come before the search, which is given the
    // changed query.
    ForceCharacterSet(query, session);
    std::unique_ptr<TDatasetList> matches =
        finder.FindDicom(context.DB, query, level, std::string(Trim(sender.CalledAETitle())), session->PacsAccessRules,
                         session->HasRight("pacs_fullread"), kMaxQueryRetrieveRows);
    // No list at all counts as sent: the find then ends in success without a pending response.
    const bool sent = !matches || sender.SendFindPending(*matches);
    // Logged before the send result is acted on, so a search whose matches did not reach the node
    // is recorded as well.
    context.AccessLog.AddAccess(session->UserID, session->IPAddress, "", "", "dicom", "find", atRead);
    if (!sent) {
      GlobalLog().Warning("[DicomControl] HandleFind - Unable to send the matches. Connection status: " +
                          std::string(ConnectionStatusName(sender.Status())));
      return status;
    }
    status = DSSuccess;
  } catch (const std::exception& e) {
    status = QueryFailureStatus(e, TQueryRequestKind::Find);
    GlobalLog().Warning(std::string("[DicomControl] An exception occurred while handling an find request. Message: ") +
                        e.what());
  }
  return status;
}

// Works in stages that each depend on the one before: check the right, resolve the destination
// from its database row, collect the matching files, start loading them, and send them over one or
// several associations. The counters on the sender and the move state then decide the final
// status. An exception at any stage is logged and turned into a failure status.
TDimseStatus HandleMove(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query,
                        TQRLevel level) {
  ResetCounters(sender);
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!MayRead(session)) {
      GlobalLog().Info("[DicomControl] HandleMove - Missing user right.");
      return status;
    }
    const std::string destinationAE(Trim(sender.Message().MoveDestination()));
    // The title is only looked up: an unknown node, or one the
    // administrators have not activated, never receives data.
    std::unique_ptr<TRepDataset> row = destinationAE.empty() ? nullptr : context.DB.GetUserByAETitle(destinationAE);
    // A missing row, a missing column and an unset value all read as empty text, so the tests
    // below need not tell them apart.
    const auto field = [&row](const char* name) {
      const TRepDataItem* item = row ? row->FindItem(name) : nullptr;
      return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
    };
    // Without an address and a port there is nothing to connect to, so an incomplete row is
    // answered like an unknown node.
    if (!row || field("ipaddress").empty() || field("ipport").empty()) {
      return DSFailureMoveDestinationUnknown;
    }
    if (field("status") != "1") {
      GlobalLog().InfoFmt("[DicomControl] HandleMove - Move destination %s is not active.", destinationAE.c_str());
      return DSFailureMoveDestinationUnknown;
    }
    if (context.Storage == nullptr) throw Exception("The instance has no storage controller.");

    TDestination destination;
    destination.aeTitle = destinationAE;
    destination.host = field("ipaddress");
    destination.port = field("ipport");
    destination.useTLS = field("usetls") == "t";
    const std::string authType = field("dicomauthtype");
    // No entry means type 0. Text that does not start with a number makes stoi throw, and the move
    // ends in the catch below before anything is sent.
    destination.identityType = static_cast<std::uint8_t>(authType.empty() ? 0 : std::stoi(authType));
    if (destination.identityType == uitUserName || destination.identityType == uitUserNameAndPasscode) {
      destination.userName = field("loginname");
    }
    if (destination.identityType == uitUserNameAndPasscode) {
      if (destination.useTLS) {
        destination.password = field("passwd");
      } else {
        // A passcode never crosses the network in the clear.
        destination.identityType = uitUserName;
        GlobalLog().WarningFmt(
            "[DicomControl] HandleMove - Move destination %s has no TLS: its user name is sent without passcode.",
            destinationAE.c_str());
      }
    }
    // This option is taken from the settings of the requesting node's session, while address and
    // identity above come from the destination's row.
    ApplySendingOption(destination, session->Settings.GetValue("extuser.prefsendtransfersyntax"));

    TDicomDBQuery finder;
    // The session's access rules narrow the rows here, so files outside them never reach the
    // preloader.
    std::unique_ptr<TBaseDataList> rows =
        finder.FindDB(context.DB, query, TDicomDBQuery::kFileList, level, session->PacsAccessRules,
                      session->HasRight("pacs_fullread"), kMaxQueryRetrieveRows);
    // An empty list stands in for none, so that a search without matches runs through the rest as
    // a move of zero files.
    if (!rows) rows = std::make_unique<TBaseDataList>();

    int sendThreads = 1;
    const std::string threads = session->Settings.GetValue("extuser.maxsendthreads");
    if (!threads.empty()) {
      try {
        std::size_t used = 0;
        sendThreads = std::stoi(threads, &used);
        // stoi stops at the first character that is no digit: "4x" yields 4 with one character
        // used out of two, and falls back to one thread. "0" and "-2" do parse, but the test for
        // more than one thread below sends them to the single form.
        if (used != threads.size()) sendThreads = 1;
      } catch (const std::exception&) {
        sendThreads = 1;
      }
    }

    auto preloader = std::make_unique<TFilePreloader>(*context.Storage, kMovePreloadCount);
    // Files are added in row order; both forms of the move rely on it when they log which patient
    // and series a file belongs to.
    for (int i = 0; i < rows->GetCount(); ++i) preloader->AddFile(RowText(rows->GetItem(i), kUrlColumn));
    preloader->Start();
    // Set before the first send, because every later step counts down from it.
    sender.SetRemaining(rows->GetCount());

    TMoveState state;
    if (sendThreads > 1) {
      ParallelFormMove(context, sender, *session, destination, sendThreads, *rows, preloader, state);
    } else {
      SingleFormMove(context, sender, *session, destination, *rows, *preloader, state);
    }
    // A cancel outranks failures. Otherwise 2 failures among 10 files give the warning status, and
    // failures after a lost association give the out-of-resources one.
    if (state.cancelled) {
      status = DSCancel;
    } else if (sender.Failed() > 0) {
      status = state.stopped ? DSFailureOutOfResourcesSubOperations : DSWarningSubOperationsCompleteWithFailures;
    } else {
      status = DSSuccess;
    }
  } catch (const std::exception& e) {
    status = QueryFailureStatus(e, TQueryRequestKind::Retrieve);
    GlobalLog().Warning(std::string("[DicomControl] An exception occurred while handling an move request. Message: ") +
                        e.what());
  }
  return status;
}

// Sends the matching files back over the requesting node's own association, so there is no
// destination to resolve. Files are opened one at a time, and each is counted before the next is
// opened.
TDimseStatus HandleGet(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query,
                       TQRLevel level) {
  ResetCounters(sender);
  TDimseStatus status = DSFailureUnableToProcess;
  bool cancelled = false;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!MayRead(session)) {
      GlobalLog().Info("[DicomControl] HandleGet - Missing user right.");
      return status;
    }
    if (context.Storage == nullptr) throw Exception("The instance has no storage controller.");
    const bool withoutBulkData = sender.AbstractSyntax() == kWithoutBulkDataUID;
    TDicomDBQuery finder;
    std::unique_ptr<TBaseDataList> rows =
        finder.FindDB(context.DB, query, TDicomDBQuery::kFileList, level, session->PacsAccessRules,
                      session->HasRight("pacs_fullread"), kMaxQueryRetrieveRows);
    // A missing list counts as zero files, and the loop below then never touches it.
    const int count = rows ? rows->GetCount() : 0;
    sender.SetRemaining(count);
    for (int i = 0; i < count && !cancelled; ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      const std::string url = RowText(row, kUrlColumn);
      // Starts as failed, so a file that cannot be opened is counted without a branch of its own.
      int outcome = kSubOperationFailed;
      std::unique_ptr<TStream> stream = context.Storage->OpenFile(url);
      if (stream) {
        TFileDicomDataset dataset;
        // Without bulk data the large values stay in the file unread and
        // are left out of the sub-operation.
        dataset.LoadFileFromStream(*stream, withoutBulkData);
        // The call may set the cancel flag. The current file is still logged and counted before
        // the loop condition sees it.
        outcome = sender.StoreSubOperation(dataset, cancelled, withoutBulkData);
        context.AccessLog.AddAccess(session->UserID, session->IPAddress, RowText(row, kServerPatIDColumn),
                                    RowText(row, kSeriesUIDColumn), "dicom", "get", atRead);
      } else {
        GlobalLog().Warning("[DicomControl] TDicomControl.HandleGet - Failed to load data. URL: " + url);
      }
      // The data set, whose large values may still lie unread in the stream, has gone out of scope
      // by now, so the stream can be released before the response is sent.
      stream.reset();
      sender.SetRemaining(sender.Remaining() - 1);
      if (outcome == kSubOperationCompleted) {
        sender.SetCompleted(sender.Completed() + 1);
      } else if (outcome == kSubOperationFailed) {
        sender.SetFailed(sender.Failed() + 1);
      } else {
        // An outcome that is neither completed nor failed is counted as a warning.
        sender.SetWarning(sender.Warning() + 1);
      }
      if (i != count - 1) sender.SendGetPending();
    }
    if (cancelled) {
      status = DSCancel;
    } else if (sender.Failed() > 0) {
      status = DSWarningSubOperationsCompleteWithFailures;
    } else {
      status = DSSuccess;
    }
  } catch (const std::exception& e) {
    // The counters keep their values, so files handled before the exception stay counted.
    status = QueryFailureStatus(e, TQueryRequestKind::Retrieve);
    GlobalLog().Warning(std::string("[DicomControl] An exception occurred while handling an get request. Message: ") +
                        e.what());
  }
  return status;
}

// Checks the request in a fixed order, first that the identifier was read whole, then its level,
// then the model, and only then hands it to one of the three handlers. Whatever fails on the way
// leaves the status at DSFailureUnableToProcess, except a find without a usable level.
TDimseStatus TDicomControl::HandleQueryRetrieve(TDicomThrd& sender, TDicomDataset& query) {
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const std::string& sopClassUID = sender.AbstractSyntax();
    // An identifier that did not read whole is not answered: its keys are
    // not the ones the sender sent.
    if (query.Status() == TDicomDataset::kReadStopped || query.Status() == TDicomDataset::kElementError) {
      GlobalLog().Warning("[DicomControl] Refused an identifier that does not read whole. Message: " +
                          query.ErrorText());
      return status;
    }
    TQRLevel level = qrlNone;
    if (!GetQRLevel(query, sopClassUID, level)) {
      GlobalLog().Warning("[DicomControl] Unable to find query retrieve level. Dataset: " +
                          DatasetToText(query, false, false));
      // Only a find gets the status that blames the identifier; retrieves keep the general
      // failure.
      return IsFindModel(sopClassUID) ? DSFailureIdentifierNotMatchSOPClass : status;
    }
    TQRInformationModel model = qrFindPatientRoot;
    if (!GetQRInformationModel(sopClassUID, model)) {
      GlobalLog().Warning("[DicomControl] Unable to find QR information model. Dataset: " +
                          DatasetToText(query, false, false));
      return status;
    }
    if (db_ == nullptr) throw Exception("The instance has no database.");
    // The storage pointer is passed on even when null: a find does not need it, while move and get
    // test it themselves.
    const TDicomServiceContext context{*db_, storage_, AccessLog()};
    // The study-root models start below the patient. A study-root request at patient level, or a
    // retrieve there with no level named, matches its case but calls no handler, so the initial
    // failure status is returned.
    const bool belowPatient = level == qrlStudy || level == qrlSeries || level == qrlObjectInstance;
    // The presentation context's SOP class alone chooses the service.
    switch (model) {
      case qrFindPatientRoot:
        status = HandleFind(context, sender, query, level);
        break;
      case qrFindStudyRoot:
        if (belowPatient) status = HandleFind(context, sender, query, level);
        break;
      case qrMovePatientRoot:
        status = HandleMove(context, sender, query, level);
        break;
      case qrMoveStudyRoot:
        if (belowPatient) status = HandleMove(context, sender, query, level);
        break;
      case qrGetPatientRoot:
      // Shares the handler with the patient-root get and has no level restriction here; HandleGet
      // recognises it again by the abstract syntax.
      case qrGetWithoutBulkData:
        status = HandleGet(context, sender, query, level);
        break;
      case qrGetStudyRoot:
        if (belowPatient) status = HandleGet(context, sender, query, level);
        break;
      // A model without a case keeps the failure status set at the top.
      default:
        break;
    }
  } catch (const std::exception& e) {
    GlobalLog().Warning(
        std::string("[DicomControl] An exception occurred while handling an query/retrive request. Message: ") +
        e.what());
  }
  return status;
}

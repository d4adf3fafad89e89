// Query and retrieve for a DICOM listening instance: C-FIND, C-MOVE and
// C-GET on the patient-root and study-root models.

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "archive/DicomDBQuery.h"
#include "archive/PatientHandOut.h"
#include "archive/RetrieveFileList.h"
#include "db/AccessLog.h"
#include "db/DBConnectionQueue.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "dicom/network/DatasetDump.h"
#include "dicom/network/DicomServer.h"
#include "dicom/network/DicomStoreClient.h"
#include "dicom/network/RetrieveLoop.h"
#include "host/Log.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "scp/AssociationSession.h"
#include "scp/DicomControl.h"
#include "scp/DicomQueryRetrieve.h"
#include "session/DICOMReceiverInfo.h"
#include "session/SessionInfo.h"
#include "store/FilePreloader.h"
#include "store/StorageControler.h"

namespace {

// TGetSource compares the association's abstract syntax with this UID to decide whether the large
// values are left out.
constexpr const char* kWithoutBulkDataUID = "1.2.840.10008.5.1.4.1.2.5.3";

// Columns of the retrieve rows.
constexpr int kUrlColumn = 0;
// These are positions in the rows that TRetrieveFileList delivers, so they must change together
// with its column order. A wrong one would log some other column as the patient or the series.
constexpr int kServerPatIDColumn = 3;
constexpr int kSeriesUIDColumn = 4;

using archive::detail::RowText;
using platform::Trim;
using platform::UpperAscii;

// The node may read the archive: every study, or those its access rules
// let through (the rules narrow the query itself).
bool MayRead(const TSessionInfo* session) {
  // A missing session reads as no right, so the local companion, which associates without one, is
  // refused by HandleFind, HandleMove and HandleGet.
  return session != nullptr && (session->HasRight("pacs_fullread") || !session->PacsAccessRules.empty());
}

// Needed because a find with an unusable level is treated differently from a move or get, both in
// GetQRLevel and in the status HandleQueryRetrieve answers.
bool IsFindModel(const std::string& sopClassUID) {
  return sopClassUID == QRInformationModelUIDs[qrFindPatientRoot] ||
         sopClassUID == QRInformationModelUIDs[qrFindStudyRoot];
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

// The setting holds one value: either one of the two mode words or a transfer syntax UID. Whatever
// is not a mode word, an empty value included, is passed on as the preferred syntax.
void ApplySendingOption(TDestination& destination, const std::string& option) {
  if (option == "CompatibilityMode") {
    destination.compatibilityMode = true;
  } else if (option == "ThriftyConnect") {
    destination.thriftyConnect = true;
  } else {
    destination.preferredTransferSyntax = option;
  }
}

// The files of a move, read ahead of the sender one page of the file list
// at a time.
class TPreloadedFiles {
 public:
  // Only references are kept, so the storage controller and the file list must outlive this
  // object.
  TPreloadedFiles(TStorageControler& storage, TRetrieveFileList& files) : storage_(storage), files_(files) {}

  // The next file: its row (valid until the next call) and its stream, or
  // nullptr with its URL when it could not be loaded. False when none is
  // left.
  bool Next(const TBaseDataset*& row, std::unique_ptr<TStream>& stream, std::string& url) {
    // Entered when no page is loaded or the current one is used up, and repeated until a page has
    // a file to give. With pages of two files and one file, the first two calls serve the first
    // page, the third call loads the second page, and the fourth gets no page and returns false.
    while (!preloader_ || preloader_->Finished()) {
      // The old preloader goes before the next page is fetched, so the files of only one page are
      // read ahead at a time.
      preloader_.reset();
      page_ = files_.NextPage();
      if (!page_) return false;
      index_ = 0;
      preloader_ = std::make_unique<TFilePreloader>(storage_, kMovePreloadCount);
      for (int i = 0; i < page_->GetCount(); ++i) preloader_->AddFile(RowText(page_->GetItem(i), kUrlColumn));
      preloader_->Start();
    }
    stream = preloader_->GetNext(url);
    // File and row are paired by counting, which relies on GetNext handing the files out in the
    // order they were added. Past the last row the pointer is nullptr, and the callers check for
    // that.
    row = index_ < page_->GetCount() ? &page_->GetItem(index_) : nullptr;
    ++index_;
    return true;
  }
  // Frees the files read ahead and not taken.
  void Close() { preloader_.reset(); }

 private:
  TStorageControler& storage_;
  TRetrieveFileList& files_;
  std::unique_ptr<TBaseDataList> page_;
  int index_ = 0;
  std::unique_ptr<TFilePreloader> preloader_;
};

// What both forms of a move share: the files, read ahead page by page, and
// the access row of each file handed to the destination.
class TMoveSource : public TSubOperationSource {
 public:
  std::int32_t Count() override { return files_.Count(); }

 protected:
  // Context, sender, session and files are kept by reference and must outlive the source. The
  // storage pointer is dereferenced here, which is why HandleMove refuses a null controller before
  // it builds a source.
  TMoveSource(const TDicomServiceContext& context, TDicomThrd& sender, const TSessionInfo& session,
              TRetrieveFileList& files)
      : context_(context),
        sender_(sender),
        session_(session),
        files_(files),
        preloaded_(*context.Storage, files),
        handOut_(context.DB) {}

  // The next file as TPreloadedFiles::Next gives it, with its patient's
  // attributes of today; a file that could not be loaded is logged.
  bool TakeNext(const TBaseDataset*& row, std::unique_ptr<TStream>& stream) {
    std::string url;
    if (!preloaded_.Next(row, stream, url)) return false;
    if (stream) {
      // The patient's attributes are found through the row, so without a row the file goes on as
      // it was loaded. The rewind makes the sender start at the first byte, wherever the stream
      // was left.
      stream = row != nullptr ? handOut_.Stream(*row, std::move(stream)) : std::move(stream);
      stream->SetPosition(0);
    } else {
      GlobalLog().Warning("[DicomControl] TDicomControl.HandleMove - Failed to load data. URL: " + url);
    }
    // True even when the load failed. False means that the list has ended, while a null stream
    // means that this one file is missing and still has to be counted.
    return true;
  }

  void LogAccess(const TBaseDataset* row) {
    // Without a row there is no patient or series to record.
    if (row == nullptr) return;
    context_.AccessLog.AddAccess(session_.UserID, session_.IPAddress, RowText(*row, kServerPatIDColumn),
                                 RowText(*row, kSeriesUIDColumn), "dicom", "move", atRead);
  }

  const TDicomServiceContext& context_;
  TDicomThrd& sender_;
  const TSessionInfo& session_;
  TRetrieveFileList& files_;
  TPreloadedFiles preloaded_;
  TPatientHandOut handOut_;
};

// A move over one association to the destination, one file after another.
class TSingleMoveSource final : public TMoveSource {
 public:
  TSingleMoveSource(const TDicomServiceContext& context, TDicomThrd& sender, const TSessionInfo& session,
                    const TDestination& destination, TRetrieveFileList& files)
      : TMoveSource(context, sender, session, files) {
    client_.Host = destination.host;
    client_.Port = destination.port;
    client_.SetUseTLS(destination.useTLS);
    // The files are sent under the title the requester called, so a request to the server's second
    // title is also carried out under that one.
    client_.SetCallingAETitle(std::string(Trim(sender.CalledAETitle())));
    client_.SetCalledAETitle(destination.aeTitle);
    client_.OwnUserInfo.IdentityType = destination.identityType;
    // Only the fields that belong to the identity type are filled: uitUserName sets a name without
    // a passcode, and uitNone sets neither.
    if (destination.identityType == uitUserName || destination.identityType == uitUserNameAndPasscode) {
      client_.OwnUserInfo.SetIdentityPrimaryField(destination.userName);
    }
    if (destination.identityType == uitUserNameAndPasscode) {
      client_.OwnUserInfo.SetIdentitySecondaryField(destination.password);
    }
    client_.SetCompatibilityMode(destination.compatibilityMode);
    client_.SetThriftyConnect(destination.thriftyConnect);
    client_.SetPreferredTransferSyntax(destination.preferredTransferSyntax);
    client_.SetReleaseOnSOPClassChange(true);
  }

  bool Next(TRetrieveLoop& loop) override {
    const TBaseDataset* row = nullptr;
    std::unique_ptr<TStream> stream;
    if (!TakeNext(row, stream)) return false;
    bool completed = false;
    bool sent = false;
    if (stream) {
      const TDimseStatus status = client_.StoreStream(*stream);
      // Set whatever the status is, because a refused file and a lost association are told apart
      // by the client's connection status further down.
      sent = true;
      // Written before the status is judged, so a file the destination refused leaves an access
      // row too.
      LogAccess(row);
      completed = status == DSSuccess;
      if (!completed) {
        GlobalLog().WarningFmt(
            "[DicomControl] TDicomControl.HandleMove - Failed to send instance. Reason: %s; Origin of "
            "reason: %s; "
            "Connection status: %s; Called AET: %s; Requested AET: %s.",
            std::string(DimseStatusText(status)).c_str(),
            client_.LastStatus() != DSSuccess ? "remote" : "local",
            std::string(ConnectionStatusName(client_.Status())).c_str(),
            std::string(Trim(client_.GetCalledAETitle())).c_str(), sender_.CallingAETitle().c_str());
      }
    }
    stream.reset();
    // Only a send can lose the association: a file that did not load
    // before the first connection must not end the move.
    if (sent && client_.Status() != csConnected) {
      // Ends the move without reporting this file through Finished. A file refused on an
      // association that is still open does not come here: it is counted as failed and the move
      // goes on.
      loop.Stop();
      return true;
    }
    loop.Finished(completed ? TSubOperationResult::Completed : TSubOperationResult::Failed);
    return true;
  }

 private:
  TDicomStoreClient client_;
};

// A move over a pool of associations to the destination; the files finish
// in the pool's own time and are counted as they do.
class TParallelMoveSource final : public TMoveSource {
 public:
  TParallelMoveSource(const TDicomServiceContext& context, TDicomThrd& sender, const TSessionInfo& session,
                      const TDestination& destination, int sendThreads, TRetrieveFileList& files)
      : TMoveSource(context, sender, session, files), pool_(sendThreads) {
    pool_.SetHost(destination.host);
    pool_.SetPort(destination.port);
    pool_.SetUseTLS(destination.useTLS);
    pool_.SetCallingAETitle(std::string(Trim(sender.CalledAETitle())));
    pool_.SetCalledAETitle(destination.aeTitle);
    pool_.SetUserIdentityType(destination.identityType);
    pool_.SetUserName(destination.userName);
    pool_.SetPassword(destination.password);
    pool_.SetCompatibilityMode(destination.compatibilityMode);
    pool_.SetThriftyConnect(destination.thriftyConnect);
    pool_.SetPreferredTransferSyntaxUID(destination.preferredTransferSyntax);
    pool_.SetReleaseOnSOPClassChange(true);
  }

  // The files read ahead go before the pool ends.
  ~TParallelMoveSource() override { preloaded_.Close(); }

  bool Next(TRetrieveLoop& loop) override {
    const TBaseDataset* row = nullptr;
    std::unique_ptr<TStream> stream;
    if (!TakeNext(row, stream)) return false;
    if (stream) {
      // The outcome is known only later, through the pool's counters, so the access row records
      // the hand-over and not the success.
      pool_.Send(stream);
      LogAccess(row);
    } else {
      // The file never reaches the pool's senders, so it is entered in the pool's counts by hand.
      // CountProgress then stays the one place that reports files to the loop.
      pool_.CountFailedLoad();
    }
    stream.reset();  // one the pool did not take
    if (pool_.Stopped()) {
      loop.Stop();
      return true;
    }
    CountProgress(loop, true);
    return true;
  }

  void Drain(TRetrieveLoop& loop) override {
    // The files read ahead are dropped first, as no more will be sent. The wait is cut into steps
    // of 100 ms so that progress is still reported while the last sends finish.
    preloaded_.Close();
    while (!pool_.WaitIdle(std::chrono::milliseconds(100))) CountProgress(loop, true);
    // Picks up the files that finished between the last look and the moment the pool became idle,
    // this time with nothing pending.
    CountProgress(loop, false);
  }

 private:
  // Reports the files the pool finished since the last look; the pool
  // raises a file's outcome before its processed count.
  void CountProgress(TRetrieveLoop& loop, bool pending) {
    const std::int32_t processed = pool_.Processed();
    for (; seen_ < processed; ++seen_) {
      TSubOperationResult result = TSubOperationResult::Completed;
      // The sender's counters trail the pool's and are expected to rise with each Finished. With
      // three files processed, one of them failed and none with a warning, the first pass sees 0
      // against 1 and reports Failed; the next two see 1 against 1 and report Completed. The
      // totals agree, but a result need not belong to the file at that position.
      if (sender_.Failed() != pool_.Failed()) {
        result = TSubOperationResult::Failed;
      } else if (sender_.Warning() != pool_.Warning()) {
        result = TSubOperationResult::Warning;
      }
      loop.Finished(result, pending);
    }
  }

  // Members of a derived class are destroyed before those of its base, so the pool would end while
  // preloaded_ still held files. The destructor closes preloaded_ itself for that reason.
  TDicomStorePool pool_;
  std::int32_t seen_ = 0;
};

// A C-GET: each file goes back over the requesting association, read
// ahead as a move reads it and sent as it lies in the store, behind the
// patient's attributes of today.
class TGetSource final : public TSubOperationSource {
 public:
  TGetSource(const TDicomServiceContext& context, TDicomThrd& sender, const TSessionInfo& session,
             TRetrieveFileList& files)
      : context_(context),
        sender_(sender),
        session_(session),
        files_(files),
        preloaded_(*context.Storage, files),
        withoutBulkData_(sender.AbstractSyntax() == kWithoutBulkDataUID),
        handOut_(context.DB) {}

  std::int32_t Count() override { return files_.Count(); }

  bool Next(TRetrieveLoop& loop) override {
    const TBaseDataset* row = nullptr;
    std::unique_ptr<TStream> stream;
    std::string url;
    if (!preloaded_.Next(row, stream, url)) return false;
    // Starts as failed, so a file that could not be loaded is counted without a branch of its own.
    int outcome = kSubOperationFailed;
    bool cancelled = false;
    if (stream) {
      if (withoutBulkData_) {
        TFileDicomDataset dataset;
        // Without bulk data the large values stay in the file unread and
        // are left out of the sub-operation.
        dataset.LoadFileFromStream(*stream, true);
        // The patient's attributes go into the loaded data set here and into the stream in the
        // other branch, because each branch sends only that one form.
        if (row != nullptr) (void)handOut_.Dataset(*row, dataset);
        outcome = sender_.StoreSubOperation(dataset, cancelled, true);
      } else {
        if (row != nullptr) stream = handOut_.Stream(*row, std::move(stream));
        outcome = sender_.StoreSubOperation(*stream, cancelled);
      }
      if (row != nullptr) {
        context_.AccessLog.AddAccess(session_.UserID, session_.IPAddress, RowText(*row, kServerPatIDColumn),
                                     RowText(*row, kSeriesUIDColumn), "dicom", "get", atRead);
      }
    } else {
      GlobalLog().Warning("[DicomControl] TDicomControl.HandleGet - Failed to load data. URL: " + url);
    }
    stream.reset();
    // An outcome that is neither of the two named constants is counted as a warning.
    loop.Finished(outcome == kSubOperationCompleted ? TSubOperationResult::Completed
                  : outcome == kSubOperationFailed  ? TSubOperationResult::Failed
                                                    : TSubOperationResult::Warning);
    // The cancel comes after Finished, so that the file just handled is still counted.
    if (cancelled) loop.Cancel();
    return true;
  }

 private:
  const TDicomServiceContext& context_;
  TDicomThrd& sender_;
  const TSessionInfo& session_;
  TRetrieveFileList& files_;
  TPreloadedFiles preloaded_;
  bool withoutBulkData_;
  TPatientHandOut handOut_;
};

}  // namespace

bool GetQRLevel(const TDicomDataset& query, const std::string& sopClassUID, TQRLevel& level) {
  // False means that the element is absent or empty, that its word is unknown, or that a find
  // names the word of qrlNone. Case and padding do not matter: a value of study with blanks around
  // it is compared as STUDY.
  if (TDataElement* element = query.FindElement(tags::QueryRetrieveLevel);
      element != nullptr && element->GetValueCount() > 0) {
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

bool GetQRInformationModel(const std::string& sopClassUID, TQRInformationModel& model) {
  // The position in the table is taken as the enumerator's value, so the table and the enumeration
  // must keep the same order. When nothing matches, model is left unchanged.
  for (std::size_t i = 0; i < QRInformationModelUIDs.size(); ++i) {
    if (sopClassUID == QRInformationModelUIDs[i]) {
      model = static_cast<TQRInformationModel>(i);
      return true;
    }
  }
  return false;
}

// Replaces the character set the query declares with the one configured for the node, and adds the
// element when the query has none. HandleFind calls this before the search, so that the search
// sees the replaced value. Without a session or a configured value the query stays as it came.
void ForceCharacterSet(TDicomDataset& dataset, const TSessionInfo* session) {
  if (session == nullptr) return;
  const std::string charset = session->Settings.GetValue("extuser.forcecharacterset");
  if (charset.empty()) return;
  TDataElement* element = dataset.FindElement(tags::SpecificCharacterSet);
  if (element == nullptr) element = dataset.AddNewElement(tags::SpecificCharacterSet);
  // Without this the configured value would stand beside the declared one instead of replacing it.
  element->Clear();
  element->AddString(charset);
}

TDimseStatus QueryFailureStatus(const std::exception& error, TQueryRequestKind kind) noexcept {
  // Only a local database error is answered as a lack of resources, for which finds and retrieves
  // have separate codes. The cast is made on a pointer, so a mismatch gives nullptr; a cast to a
  // reference would throw, which this noexcept function must not do.
  if (dynamic_cast<const ELocalDBException*>(&error) == nullptr) return DSFailureUnableToProcess;
  return kind == TQueryRequestKind::Find ? DSFailureOutOfResources : DSFailureOutOfResourcesCalculate;
}

std::string_view ConnectionStatusName(int status) {
  // Indexed by the numeric status, so the names must follow the order of the enumeration. Status 1
  // gives Connected, while 6 or a negative number gives an empty view.
  static constexpr std::array<std::string_view, 6> kNames = {"NotConnected",
                                                             "Connected",
                                                             "ConnectionFailedNoReason",
                                                             "ConnectionFailedAppContextNotSup",
                                                             "ConnectionFailedUnknownCallingAE",
                                                             "ConnectionFailedUnknownCalledAE"};
  return status >= 0 && status < static_cast<int>(kNames.size()) ? kNames[static_cast<std::size_t>(status)]
                                                                 : std::string_view();
}

void LogHandlerException(std::string_view request, const std::exception& error) {
  GlobalLog().Warning("[DicomControl] An exception occurred while handling " + std::string(request) +
                      ". Message: " + error.what());
}

TDimseStatus QueryFailed(const std::exception& error, TQueryRequestKind kind, std::string_view request) {
  LogHandlerException(request, error);
  return QueryFailureStatus(error, kind);
}

TDimseStatus FinishFind(TAccessLog& accessLog, const TDicomThrd& sender, const TSessionInfo& session,
                        bool sent, std::string_view handler, const std::string& access) {
  // Written before the result of the sending is looked at, so a find whose answer could not be
  // delivered leaves an access row as well.
  accessLog.AddAccess(session.UserID, session.IPAddress, "", "", "dicom", access, atRead);
  if (!sent) {
    GlobalLog().Warning("[DicomControl] " + std::string(handler) +
                        " - Unable to send the matches. Connection status: " +
                        std::string(ConnectionStatusName(sender.Status())));
    return DSFailureUnableToProcess;
  }
  return DSSuccess;
}

TDimseStatus HandleFind(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query,
                        TQRLevel level) {
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!MayRead(session)) {
      GlobalLog().Info("[DicomControl] HandleFind - Missing user right.");
      return status;
    }
    TDicomDBQuery finder;
    ForceCharacterSet(query, session);
    // Each response goes out as its row is read: the first at once, the
    // rest in batches, after each of which a C-CANCEL-RQ is looked for.
    // One match more than the answer may hold tells whether it is cut.
    const int limit = context.RowLimit;
    bool sent = true;
    bool cancelled = false;
    std::int64_t queued = 0;
    // The callback returns false to end the reading. With a limit of 2, three rows are asked for:
    // the third call finds queued at 2, logs the cut and stops. Exactly two matches never make
    // that third call, so a complete answer is not reported as cut.
    finder.EachDicom(
        context.DB, query, level, std::string(Trim(sender.CalledAETitle())), session->PacsAccessRules,
        session->HasRight("pacs_fullread"), limit + 1, [&](TDicomDataset& response) {
          if (queued == limit) {
            // The node is not told that the answer is incomplete; the log is.
            GlobalLog().WarningFmt("[DicomControl] HandleFind - The answer was cut to the first %d matches.",
                                   limit);
            return false;
          }
          sent = sender.QueueFindPending(response, queued == 0, cancelled);
          ++queued;
          if (queued == 1 && sent && !cancelled && context.FirstFindResponseSent)
            context.FirstFindResponseSent(sender);
          return sent && !cancelled;
        });
    // A cut answer is flushed too, because the cut leaves sent true. After a cancel or a failed
    // send, responses still waiting in the batch are not sent.
    if (sent && !cancelled) sent = sender.FlushFindPending();
    if (cancelled) {
      GlobalLog().Info("[DicomControl] HandleFind - Cancelled by the node after " + std::to_string(queued) +
                       " matches.");
      // A cancelled find does not pass through FinishFind, so its access row is written here.
      context.AccessLog.AddAccess(session->UserID, session->IPAddress, "", "", "dicom", "find", atRead);
      return DSCancel;
    }
    status = FinishFind(context.AccessLog, sender, *session, sent, "HandleFind", "find");
  } catch (const std::exception& e) {
    status = QueryFailed(e, TQueryRequestKind::Find, "an find request");
  }
  return status;
}

TDimseStatus HandleMove(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query,
                        TQRLevel level) {
  // Done before any early return, so that a refused request does not leave the counts of an
  // earlier retrieve on the sender.
  TRetrieveLoop::ResetCounters(sender);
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
    std::unique_ptr<TRepDataset> row =
        destinationAE.empty() ? nullptr : context.DB.GetUserByAETitle(destinationAE);
    // A missing row, a missing column and an unset value all read as empty, so the checks below
    // need no null tests for the columns.
    const auto field = [&row](const char* name) {
      const TRepDataItem* item = row ? row->FindItem(name) : nullptr;
      return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
    };
    if (!row || field("ipaddress").empty() || field("ipport").empty()) {
      return DSFailureMoveDestinationUnknown;
    }
    // Nodes that RegisterPendingNode added have status 2 and stop here until it is set to 1. The
    // requester gets the same answer as for an unknown title; only the log tells the two apart.
    if (field("status") != "1") {
      GlobalLog().InfoFmt("[DicomControl] HandleMove - Move destination %s is not active.",
                          destinationAE.c_str());
      return DSFailureMoveDestinationUnknown;
    }
    if (context.Storage == nullptr) throw Exception("The instance has no storage controller.");

    TDICOMReceiverInfo receiver;
    receiver.ReadUserRow(*row);
    TDestination destination;
    destination.aeTitle = destinationAE;
    destination.host = receiver.IPAddress;
    destination.port = receiver.IPPort;
    destination.useTLS = receiver.UseTLS;
    // The receiver decides which identity may be sent. When it withholds the passcode, the move
    // still goes ahead and only a warning is logged.
    const TDICOMReceiverInfo::TIdentity identity = receiver.AssociationIdentity();
    destination.identityType = identity.Type;
    destination.userName = identity.PrimaryField;
    destination.password = identity.SecondaryField;
    if (identity.PasscodeWithheld) {
      GlobalLog().WarningFmt(
          "[DicomControl] HandleMove - Move destination %s has no TLS: its user name is sent without "
          "passcode.",
          destinationAE.c_str());
    }
    // This option and the thread count below come from the requesting node's session, while host,
    // port, TLS and identity come from the destination's own row.
    ApplySendingOption(destination, session->Settings.GetValue("extuser.prefsendtransfersyntax"));

    int sendThreads = 1;
    const std::string threads = session->Settings.GetValue("extuser.maxsendthreads");
    if (!threads.empty()) {
      try {
        // Only text that is a number to its end is used: 4 gives four threads, 4x stops after one
        // of two characters and falls back to 1, and abc makes stoi throw, which also gives 1.
        // Zero or a negative number gets through the parse and then takes the single association
        // below.
        std::size_t used = 0;
        sendThreads = std::stoi(threads, &used);
        if (used != threads.size()) sendThreads = 1;
      } catch (const std::exception&) {
        sendThreads = 1;
      }
    }

    TRetrieveFileList files(context.DB, query, level, session->PacsAccessRules,
                            session->HasRight("pacs_fullread"), context.RowLimit);
    TRetrieveLoop loop(sender, TRetrieveLoop::TKind::Move);
    // A move's files travel over another association, so the loop itself has to look for a cancel
    // on this one. HandleGet leaves this unset, because StoreSubOperation reports a cancel along
    // with each file.
    loop.SetCheckCancel(true);
    if (sendThreads > 1) {
      TParallelMoveSource source(context, sender, *session, destination, sendThreads, files);
      status = loop.Run(source);
    } else {
      TSingleMoveSource source(context, sender, *session, destination, files);
      status = loop.Run(source);
    }
  } catch (const std::exception& e) {
    status = QueryFailed(e, TQueryRequestKind::Retrieve, "an move request");
  }
  return status;
}

TDimseStatus HandleGet(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset& query,
                       TQRLevel level) {
  TRetrieveLoop::ResetCounters(sender);
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const TSessionInfo* session = SessionOf(sender);
    if (!MayRead(session)) {
      GlobalLog().Info("[DicomControl] HandleGet - Missing user right.");
      return status;
    }
    // Must come before TGetSource is built, since its constructor dereferences the pointer.
    if (context.Storage == nullptr) throw Exception("The instance has no storage controller.");
    TRetrieveFileList files(context.DB, query, level, session->PacsAccessRules,
                            session->HasRight("pacs_fullread"), context.RowLimit);
    TGetSource source(context, sender, *session, files);
    TRetrieveLoop loop(sender, TRetrieveLoop::TKind::Get);
    status = loop.Run(source);
  } catch (const std::exception& e) {
    status = QueryFailed(e, TQueryRequestKind::Retrieve, "an get request");
  }
  return status;
}

TDimseStatus TDicomControl::HandleQueryRetrieve(TDicomThrd& sender, TDicomDataset& query) {
  // This remains the answer whenever no handler runs and no more specific status is returned, and
  // also after an exception.
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    const std::string& sopClassUID = sender.AbstractSyntax();
    // An identifier that did not read whole is not answered: its keys are
    // not the ones the sender sent.
    if (query.Status() == TDicomDataset::kReadStopped || query.Status() == TDicomDataset::kElementError) {
      GlobalLog().Warning("[DicomControl] Refused an identifier that does not read whole. Message: " +
                          platform::LogSafeText(query.ErrorText(), platform::kLogTextLimit));
      return status;
    }
    TQRLevel level = qrlNone;
    if (!GetQRLevel(query, sopClassUID, level)) {
      GlobalLog().Warning("[DicomControl] Unable to find query retrieve level. Dataset: " +
                          platform::LogCutText(DatasetToText(query, false, false)));
      // A find is told that its identifier does not fit the SOP class; a move or get gets the
      // general failure.
      return IsFindModel(sopClassUID) ? DSFailureIdentifierNotMatchSOPClass : status;
    }
    TQRInformationModel model = qrFindPatientRoot;
    if (!GetQRInformationModel(sopClassUID, model)) {
      GlobalLog().Warning("[DicomControl] Unable to find QR information model. Dataset: " +
                          platform::LogCutText(DatasetToText(query, false, false)));
      return status;
    }
    // Built once for the request and kept in this frame, because the retrieve sources hold
    // references to it. Without a database ServiceContext throws, and the catch below turns that
    // into the general failure.
    const TDicomServiceContext context = ServiceContext();
    // The study-root models have no patient level: a request at that level, or at qrlNone, reaches
    // no handler and keeps the failure status. The patient-root cases pass on whatever level was
    // read.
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
      case qrGetWithoutBulkData:
        status = HandleGet(context, sender, query, level);
        break;
      case qrGetStudyRoot:
        if (belowPatient) status = HandleGet(context, sender, query, level);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    LogHandlerException("an query/retrive request", e);
  }
  return status;
}

/*
 * Sends stored instances to a DICOM node from a background job and resolves patients, studies and
 * series into the instances a user may read. Callers fill a send list while the job waits; Execute
 * then turns its entries into SOP Instance UIDs, loads the receiver, and looks up, opens and
 * stores one object after another through a single client. The send list, the item list and the
 * receiver ID each have their own lock, and the job works on copies taken under it. The order
 * matters: the list must be resolved and the receiver loaded before SendInstances takes its copy
 * of the items.
 */
#include "web/jobs/WebSendJobs.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "archive/DicomDBQuery.h"
#include "archive/PatientHandOut.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "dicom/dictionary/Tags.h"
#include "dicom/network/DicomStoreClient.h"
#include "dicom/network/DimseStatus.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/StorageControler.h"
#include "web/jobs/detail/JobLog.h"

using archive::detail::RowText;

namespace {

constexpr std::string_view kLogTag = "[RESTJSONSend] ";

// The column of the SOP Instance UID in the finder's file list.
constexpr int kFileListSOPInstanceColumn = 5;

// GetInstanceLocation reads the columns by position, so their order here must match it: URL,
// patient ID, series UID. The inner joins mean that an instance without its series, study or
// patient row gives no result.
constexpr const char* kLocationSQL =
    "SELECT se.urlpath||i.filename as url, p.id, se.dcm20000E FROM PATIENTS p inner join STUDY st on "
    "(p.id = st.SERVERPATID) inner join DICOMSERIES se on (st.dcm20000D = se.dcm20000D) inner join "
    "DICOMINSTAN i on (i.dcm20000E = se.dcm20000E) where i.dcm080018 = :1";

// An empty value still leaves the element in the keys, only without a value, so callers must
// refuse an empty UID themselves where it would widen the query.
void AddKey(TDicomDataset& keys, std::uint32_t tag, const std::string& value) {
  TDataElement* element = keys.AddNewElement(tag);
  if (element != nullptr && !value.empty()) element->AddString(value);
}

void LogWarning(const std::string& text) { webpacs::detail::LogJobLine(etWarning, kLogTag, text); }

void LogError(const std::string& text) { webpacs::detail::LogJobLine(etError, kLogTag, text); }

}  // namespace

// ---------------------------------------------------------------------------
// TCommonSendThread

TCommonSendThread::TCommonSendThread(std::string name) : TMaintenanceThread(std::move(name)) {}

TCommonSendThread::~TCommonSendThread() = default;

// The start time is taken again from the new clock, because the waiting limit subtracts it from
// Now() and both figures must come from the same clock.
void TCommonSendThread::SetClock(TDayClock clock) {
  clock_ = std::move(clock);
  SetStartTime(Now());
}

double TCommonSendThread::Now() const { return clock_ ? clock_() : platform::NowLocalDayCount(); }

// Returns the zero-based position of the new item; a UID that is already listed is added again.
// The restarted time makes the waiting limit count from the latest addition.
int TCommonSendThread::AddItem(const std::string& sopInstanceUID) {
  int index = 0;
  {
    std::scoped_lock lock(itemsLock_);
    items_.push_back(sopInstanceUID);
    index = static_cast<int>(items_.size()) - 1;
  }
  SetStartTime(Now());
  return index;
}

// Returns a copy, so the caller can walk it without the lock while other threads go on adding.
std::vector<std::string> TCommonSendThread::Items() const {
  std::scoped_lock lock(itemsLock_);
  return items_;
}

// ---------------------------------------------------------------------------
// TInstanceDataset and the levels

TInstanceDataset::TInstanceDataset(const std::string& seriesUID) {
  // Only the series UID carries a value; the elements added after it stay empty and so restrict
  // nothing.
  AddKey(*this, tags::SeriesInstanceUID, seriesUID);
  AddNewElement(tags::SOPClassUID);
  AddNewElement(tags::SOPInstanceUID);
  AddNewElement(tags::InstanceNumber);
}

// Copies address, TLS choice, titles and identity of the node into the client before it connects.
// The result is not a success flag: true means that the passcode was withheld, which the caller
// reports.
bool AddressClientToNode(TDicomClient& client, const TDICOMReceiverInfo& node,
                         const std::string& callingAETitle) {
  client.Host = node.IPAddress;
  client.Port = node.IPPort;
  client.SetUseTLS(node.UseTLS);
  client.SetCallingAETitle(callingAETitle);
  client.SetCalledAETitle(node.AETitle);
  const TDICOMReceiverInfo::TIdentity identity = node.AssociationIdentity();
  client.OwnUserInfo.IdentityType = identity.Type;
  // The fields depend on the identity type: none sets neither, a user name with passcode sets
  // both, and the other types set the primary field alone.
  if (identity.Type != uitNone) client.OwnUserInfo.SetIdentityPrimaryField(identity.PrimaryField);
  if (identity.Type == uitUserNameAndPasscode)
    client.OwnUserInfo.SetIdentitySecondaryField(identity.SecondaryField);
  return identity.PasscodeWithheld;
}

// These names are the prefixes of the send list entries, as in "StudyUID=1.2.3", and are read back
// by SendListItemTypeFromName. They must hold no equals sign, since an entry is split at its first
// one.
std::string_view SendListItemTypeName(TSendListItemType type) {
  switch (type) {
    case slitPatID:
      return "PatID";
    case slitStudyUID:
      return "StudyUID";
    case slitSeriesUID:
      return "SeriesUID";
    case slitInstnceUID:
      return "InstanceUID";
  }
  return {};
}

// Compares against SendListItemTypeName so that the spelling stands in one place; a new level must
// also join the candidates here. The match is case-sensitive, and `type` keeps its value when the
// result is false.
bool SendListItemTypeFromName(std::string_view name, TSendListItemType& type) {
  for (TSendListItemType candidate : {slitPatID, slitStudyUID, slitSeriesUID, slitInstnceUID}) {
    if (SendListItemTypeName(candidate) == name) {
      type = candidate;
      return true;
    }
  }
  return false;
}

// Filters the given UIDs down to those the archive query returns under the access rules. The
// result is a set, so the order of the input is lost and a caller tests its own list against it.
std::unordered_set<std::string> VisibleInstanceUIDs(TDBInterface& database,
                                                    const std::vector<std::string>& uids,
                                                    const std::vector<std::string>& accessRules,
                                                    bool fullRead) {
  std::unordered_set<std::string> visible;
  // The archive query applies no rule when there is none: a user with
  // neither the full read right nor a rule sees nothing.
  if (!fullRead && accessRules.empty()) return visible;
  std::vector<std::string> wanted;
  wanted.reserve(uids.size());
  {
    // Empty UIDs are dropped because an empty key does not restrict the query, and repeated ones
    // because they would only take up room in a batch. The first occurrence keeps its place.
    std::unordered_set<std::string> seen;
    for (const std::string& uid : uids)
      if (!uid.empty() && seen.insert(uid).second) wanted.push_back(uid);
  }
  // Works in half-open batches. If the batch size were 100, 250 UIDs would give 0 to 100, 100 to
  // 200 and 200 to 250, the last one cut by std::min; no UIDs give no query.
  for (std::size_t start = 0; start < wanted.size(); start += kVisibleUIDsPerQuery) {
    const std::size_t end = std::min(wanted.size(), start + kVisibleUIDsPerQuery);
    TDicomDataset keys;
    TDataElement* key = keys.AddNewElement(tags::SOPInstanceUID);
    // One key with several values asks for the whole batch in a single query.
    for (std::size_t i = start; i < end; ++i) key->AddString(wanted[i]);
    TDicomDBQuery finder;
    std::unique_ptr<TBaseDataList> rows =
        finder.FindDB(database, keys, TDicomDBQuery::kFileList, qrlObjectInstance, accessRules, fullRead,
                      static_cast<int>(end - start));
    // Only a UID that was asked for counts: a key the matching reads as a
    // pattern must not make other instances visible.
    const std::unordered_set<std::string> asked(wanted.begin() + static_cast<std::ptrdiff_t>(start),
                                                wanted.begin() + static_cast<std::ptrdiff_t>(end));
    for (int i = 0; i < rows->GetCount(); ++i) {
      std::string uid = RowText(rows->GetItem(i), kFileListSOPInstanceColumn);
      if (asked.count(uid) > 0) visible.insert(std::move(uid));
    }
  }
  return visible;
}

// Turns one patient, study, series or instance into the instance UIDs below it, at most
// kMaxLevelInstances of them. An empty result can mean an empty key, missing rights or no match;
// the caller cannot tell which.
std::vector<std::string> FindLevelInstanceUIDs(TDBInterface& database, TSendListItemType level,
                                               const std::string& uid,
                                               const std::vector<std::string>& accessRules, bool fullRead) {
  std::vector<std::string> uids;
  // An empty key would match every instance, and the query applies no rule
  // at all when there is none: a user with neither the full read right nor
  // an access rule reads nothing.
  if (uid.empty() || (!fullRead && accessRules.empty())) return uids;
  std::unique_ptr<TDicomDataset> keys;
  // The level decides which element carries the UID. The series keys come ready from
  // TInstanceDataset, so the switch below handles the patient and study levels and takes the rest
  // as a single instance.
  if (level == slitSeriesUID) {
    keys = std::make_unique<TInstanceDataset>(uid);
  } else {
    keys = std::make_unique<TDicomDataset>();
    keys->AddNewElement(tags::SOPClassUID);
    switch (level) {
      case slitPatID: {
        keys->AddNewElement(tags::SOPInstanceUID);
        // The patient level matches on the server's patient ID, and the element is created with
        // its VR given explicitly.
        TDataElement& element =
            keys->AddElement(std::make_unique<TStringDataElement>(tags::ServerPatientID, VR_LO));
        element.AddString(uid);
        break;
      }
      case slitStudyUID:
        keys->AddNewElement(tags::SOPInstanceUID);
        AddKey(*keys, tags::StudyInstanceUID, uid);
        break;
      default:
        AddKey(*keys, tags::SOPInstanceUID, uid);
        break;
    }
  }
  TDicomDBQuery finder;
  finder.SetOrderBy("i.dcm200013");
  std::unique_ptr<TBaseDataList> rows =
      finder.FindDB(database, *keys, TDicomDBQuery::kFileList, qrlObjectInstance, accessRules, fullRead,
                    kMaxLevelInstances);
  // The row limit was already passed to the query; taking the minimum again keeps the result
  // within it whatever number of rows comes back.
  const int count = std::min(rows->GetCount(), kMaxLevelInstances);
  uids.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) uids.push_back(RowText(rows->GetItem(i), kFileListSOPInstanceColumn));
  return uids;
}

// ---------------------------------------------------------------------------
// TCommonSendDicomThread

TCommonSendDicomThread::TCommonSendDicomThread(std::string name) : TCommonSendThread(std::move(name)) {}

TCommonSendDicomThread::~TCommonSendDicomThread() = default;

void TCommonSendDicomThread::SetReceiverID(const std::string& id) {
  std::scoped_lock lock(receiverLock_);
  receiverID_ = id;
}

std::string TCommonSendDicomThread::ReceiverID() const {
  std::scoped_lock lock(receiverLock_);
  return receiverID_;
}

// Fills receiverInfo_ from the user row of the receiver ID. False means no ID, no database or no
// such user; a missing session is no failure and only leaves the transfer syntax preference empty.
bool TCommonSendDicomThread::LoadReceiver() {
  const std::string id = ReceiverID();
  if (id.empty() || Database() == nullptr) return false;
  std::unique_ptr<TRepDataset> row = Database()->SelectFirst("users", {"id"}, {id});
  if (!row) return false;
  receiverInfo_.ReadUserRow(*row);
  // Cleared first so that, when no session supplies a value, SendInstances finds an empty
  // preference and leaves the client's transfer syntax choice alone.
  receiverInfo_.PreferedTransferSyntax.clear();
  // The node's settings come through its session, as for its own
  // associations; without a session cache there is no preference.
  TNewSessionCache* cache = nullptr;
  try {
    cache = &GlobalSessionCache();
  } catch (const std::exception&) {
    cache = nullptr;
  }
  if (cache != nullptr) {
    if (TSessionInfo* session =
            cache->GetSessionForUser(receiverInfo_.ID, receiverInfo_.IPAddress, *Database())) {
      // The setting is copied into a string of its own before the session is released, as the
      // session must not be used after that.
      receiverInfo_.PreferedTransferSyntax =
          std::string(platform::Trim(session->Settings.GetValue("extuser.prefsendtransfersyntax")));
      cache->ReleaseSession(session, *Database());
    }
  }
  return true;
}

// The outputs are cleared before anything can fail, so a false result never leaves the values of
// an earlier instance in them.
bool TCommonSendDicomThread::GetInstanceLocation(const std::string& sopInstanceUID, std::string& url,
                                                 std::string& seriesUID, std::string& serverPatID) const {
  url.clear();
  seriesUID.clear();
  serverPatID.clear();
  if (Database() == nullptr) return false;
  std::unique_ptr<TBaseDataList> rows = Database()->OpenSQL(kLocationSQL, {sopInstanceUID}, 1);
  if (rows->GetCount() == 0) return false;
  const TBaseDataset& row = rows->GetItem(0);
  url = RowText(row, 0);
  serverPatID = RowText(row, 1);
  seriesUID = RowText(row, 2);
  return true;
}

// ---------------------------------------------------------------------------
// TBasicSendDicomThread

TBasicSendDicomThread::TBasicSendDicomThread(std::string name) : TCommonSendDicomThread(std::move(name)) {}

TBasicSendDicomThread::~TBasicSendDicomThread() = default;

// Returns the zero-based index, or -1 for an entry already listed: adding study 1.2.3 to an empty
// list gives 0, adding it again gives -1 and does not restart the waiting time. The set finds
// duplicates and the list keeps the order, so both must change under the same lock.
int TBasicSendDicomThread::AddSendItem(TSendListItemType type, const std::string& uid) {
  const std::string entry = std::string(SendListItemTypeName(type)) + "=" + uid;
  int index = -1;
  {
    std::scoped_lock lock(sendListLock_);
    if (!sendSet_.insert(entry).second) return -1;
    sendList_.push_back(entry);
    index = static_cast<int>(sendList_.size()) - 1;
  }
  SetStartTime(Now());
  return index;
}

int TBasicSendDicomThread::IndexOfSendItem(TSendListItemType type, const std::string& uid) const {
  const std::string entry = std::string(SendListItemTypeName(type)) + "=" + uid;
  std::scoped_lock lock(sendListLock_);
  const auto it = std::find(sendList_.begin(), sendList_.end(), entry);
  return it == sendList_.end() ? -1 : static_cast<int>(it - sendList_.begin());
}

int TBasicSendDicomThread::SendItemCount() const {
  std::scoped_lock lock(sendListLock_);
  return static_cast<int>(sendList_.size());
}

// An index out of range gives an empty string, so a caller may ask with a count that is no longer
// current.
std::string TBasicSendDicomThread::GetSendItem(int index) const {
  std::scoped_lock lock(sendListLock_);
  if (index < 0 || index >= static_cast<int>(sendList_.size())) return {};
  return sendList_[static_cast<std::size_t>(index)];
}

void TBasicSendDicomThread::SetWaitForData(bool value) {
  waitForData_.store(value);
  std::scoped_lock lock(pauseLock_);
  pauseWake_.notify_all();
}

// The flag is stored before taking the lock that PauseOneSecond holds while it checks its
// condition, so the notification cannot fall between that check and the start of the wait.
void TBasicSendDicomThread::Cancel() {
  canceled_.store(true);
  std::scoped_lock lock(pauseLock_);
  pauseWake_.notify_all();
}

// Waits at most one second and ends early only on a stop request; any other wake-up finds the
// condition false and goes back to waiting for the rest of the time.
void TBasicSendDicomThread::PauseOneSecond() {
  std::unique_lock lock(pauseLock_);
  pauseWake_.wait_for(lock, std::chrono::seconds(1), [this] { return StopRequested(); });
}

std::vector<std::string> TBasicSendDicomThread::FindInstanceUIDs(TSendListItemType type,
                                                                 const std::string& uid) const {
  if (Database() == nullptr) return {};
  return FindLevelInstanceUIDs(*Database(), type, uid, rules_, fullRead_);
}

// Expands each entry into instance UIDs and appends them to the item list. The entries are copied
// first, so the queries run without the lock and do not hold up AddSendItem.
void TBasicSendDicomThread::ResolveSendList() {
  std::vector<std::string> entries;
  {
    std::scoped_lock lock(sendListLock_);
    entries = sendList_;
  }
  for (const std::string& entry : entries) {
    // "StudyUID=1.2.3" has its first equals sign at position 8, which gives the name "StudyUID"
    // and the UID "1.2.3". An entry without a sign or with an unknown name is passed over.
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    TSendListItemType type{};
    if (!SendListItemTypeFromName(std::string_view(entry).substr(0, equals), type)) continue;
    // Instances named directly resolve like the other levels, so that the
    // user's access rules hide them too.
    for (const std::string& uid : FindInstanceUIDs(type, entry.substr(equals + 1))) AddItem(uid);
  }
}

// ---------------------------------------------------------------------------
// TSendDicomThread

TSendDicomThread::TSendDicomThread(std::string name) : TBasicSendDicomThread(std::move(name)) {}

TSendDicomThread::~TSendDicomThread() = default;

// Runs the job: wait for the basket, resolve it, load the receiver, send, then hold the final
// status. Errors become the status message and do not leave the thread as exceptions of these
// steps.
void TSendDicomThread::Execute() {
  SetProgress(1);
  while (WaitForData()) {
    SetMessage("Waiting for data");
    // A basket nobody fills or starts goes away without a word.
    if (Now() - StartTime() > kWaitLimitDays) return;
    // A cancel leaves the loop but not the method: the steps below still run, SendInstances stops
    // before its first store, and the job ends with a held final status like any other.
    if (StopRequested()) {
      SetMessage("Send job was canceled");
      break;
    }
    PauseOneSecond();
  }
  if (SendItemCount() > 0) {
    SetMessage("Loading instance UIDs");
    // A failure here ends the job at once, because the item list may hold only part of the basket
    // and must not be sent as if it were whole.
    try {
      ResolveSendList();
    } catch (const std::exception& e) {
      LogWarning("Job " + Name() + " - Unable to resolve the send list. Message: " + e.what());
      SetStatus(100, std::string("Error - Message: ") + e.what());
      HoldOutcome([this] { return StopRequested(); });
      return;
    }
  }
  SetMessage("Loading Receiver");
  try {
    if (LoadReceiver()) {
      SendInstances();
    } else {
      SetMessage("Failed to load receiver. User id was: " + ReceiverID());
    }
    // Comes after the sending so that it replaces whatever message the steps before left;
    // SendInstances itself returns on a stop request without setting one.
    if (StopRequested()) SetMessage("Send job was canceled");
  } catch (const std::exception& e) {
    SetMessage(std::string("Error - Message: ") + e.what());
  }
  // Set after the message, so whoever sees 100 finds the closing text already in place.
  SetProgress(100);
  HoldFinalStatus([this] { return StopRequested(); });
}

// Stores the items one after another and leaves the outcome in the message. It expects
// LoadReceiver to have succeeded, and refuses authentication types outside 0 to 2 before a client
// is created.
void TSendDicomThread::SendInstances() {
  const TDICOMReceiverInfo& receiver = ReceiverInfo();
  if (receiver.DicomAuthType < 0 || receiver.DicomAuthType > 2) {
    SetMessage("Unknown user authentification type. Receiver: " + receiver.GetDescription());
    return;
  }
  SetMessage("Sending data");
  // The copy fixes what is sent: items added from now on are not part of this run, and n stays the
  // right divisor for the progress.
  const std::vector<std::string> items = Items();
  const int n = static_cast<int>(items.size());
  int sent = 0;
  try {
    TDicomStoreClient client;
    if (AddressClientToNode(client, receiver, callingAETitle_)) {
      LogWarning("Receiver " + receiver.GetDescription() +
                 " has no TLS: its user name is sent without passcode.");
    }
    // Two words select a way of connecting; any other text that is not empty is handed on as the
    // preferred transfer syntax itself.
    const std::string& option = receiver.PreferedTransferSyntax;
    if (option == "CompatibilityMode") {
      client.SetCompatibilityMode(true);
    } else if (option == "ThriftyConnect") {
      client.SetThriftyConnect(true);
    } else if (!option.empty()) {
      client.SetPreferredTransferSyntax(option);
    }

    // The objects leave with their patients as the archive answers them.
    std::unique_ptr<TPatientHandOut> handOut =
        Database() != nullptr ? std::make_unique<TPatientHandOut>(*Database()) : nullptr;
    for (int t = 0; t < n; ++t) {
      // A cancel that came before the first store sends nothing.
      if (StopRequested()) return;
      const std::string& uid = items[static_cast<std::size_t>(t)];
      std::string url;
      std::string seriesUID;
      std::string serverPatID;
      if (!GetInstanceLocation(uid, url, seriesUID, serverPatID)) {
        SetMessage("Failed to get get url. SOP Instance UID: " + uid + ".");
        LogWarning(Message());
        break;
      }
      std::unique_ptr<TStream> stream = Storage() != nullptr ? Storage()->OpenFile(url) : nullptr;
      // An object that cannot be opened is skipped and the next one tried, while an unknown
      // location or a failed store ends the loop. In each case `sent` stays below n, which rules
      // out the success message.
      if (!stream) {
        SetMessage("Failed to load data. URL: " + url);
        LogError(Message());
        continue;
      }
      // The hand-out takes over the stream and gives one back, so the position is set to the start
      // only afterwards, on the stream that is really sent.
      if (handOut) stream = handOut->Stream(serverPatID, std::move(stream));
      stream->SetPosition(0);
      const TDimseStatus status = client.StoreStream(*stream);
      // The access is recorded whatever the store status was. Its own handler keeps a failed
      // record from ending the transfer through the outer one.
      try {
        GlobalAccessLog().AddAccess(receiver.ID, receiver.IPAddress, serverPatID, seriesUID, "dicom",
                                    "websend", atRead);
      } catch (const std::exception& e) {
        LogWarning("Unable to record an access. Message: " + std::string(e.what()));
      }
      // A node that already has the instance counts as served, so sending the same basket twice
      // can still end in success.
      if (status == DSSuccess || status == DSDuplicateSOPInstance) {
        // Integer division keeps this below 99: for four items the figures are 0, 24, 49 and 74.
        // The product is formed in 64 bits so that a large index cannot overflow it.
        SetProgress(static_cast<std::int32_t>(static_cast<std::int64_t>(t) * 99 / n));
        ++sent;
        SetMessage("Sending instance " + std::to_string(t + 1) + " of " + std::to_string(n) + ".");
      } else {
        SetMessage("Unable to connect or send data. Receiver: \"" + receiver.GetDescription() +
                   "\". Status message: " + std::string(DimseStatusText(status)) + ".");
        LogWarning(Message());
        break;
      }
      stream.reset();
      if (StopRequested()) return;
    }
    // The empty case is tested first, because with no items `sent` equals n as well and would read
    // as success.
    if (n == 0) {
      SetMessage("No instances to send!.");
    } else if (sent == n) {
      SetMessage("Success: All instances sent.");
    }
  } catch (const std::exception& e) {
    SetMessage(std::string("Error - Message: ") + e.what());
  }
  // The last step to 100 is left to Execute, which sets it once the closing message is final.
  SetProgress(99);
}

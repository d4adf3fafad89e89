/*
 * Configures a DICOM listener, binds its callbacks and decides which calling nodes may associate.
 * Start wires the handlers; an association request then goes through HandleAssociate to
 * CheckAssociation, which checks the called title, looks up the node's account, attaches its
 * session to the thread and may narrow the transfer syntaxes. HandleRelease and HandleDisconnect
 * give that session back. A rejected node can be noted as a pending user, under a lock and a limit
 * per minute. Network and title settings change only while the listener is stopped, and the
 * database must be set and connected before Start.
 */
#include "scp/DicomControl.h"

#include <mutex>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/network/DicomServer.h"
#include "host/Log.h"
#include "net/TCPServer.h"
#include "scp/AssociationSession.h"
#include "scp/StorageCommit.h"
#include "session/SessionInfo.h"
#include "session/UserType.h"

namespace {

// Serialises the look-up and insert of pending node rows across every
// listening instance, so that simultaneous associations of one unknown node
// leave one row.
std::mutex gPendingRegistration;

// Maps the identity the peer sent to a login method. Without an identity the calling AE title
// serves as one, so a peer with neither gets datNone. A type without a case, such as uitUserName,
// gets datNone too, and CheckAssociation goes on only with datDicom and datUserPass.
TDicomAuthenticationType AuthenticationType(const TUserInfo& userInfo, const std::string& callingAETitle) {
  switch (userInfo.IdentityType) {
    case uitNone:
      return callingAETitle.empty() ? datNone : datDicom;
    case uitUserNameAndPasscode:
      return datUserPass;
    case uitKerberos:
      return datKerberos;
    case uitSAML:
      return datSaml;
    default:
      return datNone;
  }
}

bool IsLocalAddress(const std::string& ip) { return ip == "127.0.0.1" || ip == "::1"; }

}  // namespace

TDicomControl::TDicomControl()
    : server_(std::make_unique<TDicomServer>()),
      storageCommitThread_(std::make_unique<TStorageCommitThread>()) {
  storageCommitThread_->Resume();
}

TDicomControl::~TDicomControl() {
  storageCommitThread_->Terminate();
  storageCommitThread_->WaitFor();
  storageCommitThread_.reset();
  if (server_->GetActive()) server_->Stop();
}

void TDicomControl::CheckStopped(const char* message) const {
  // Most setters compare with the current value before they call this, so setting an unchanged
  // value on a running server passes and only a real change throws. SetAssociationRequestTimeout
  // has no such comparison and throws for every value while the server runs.
  if (server_->GetActive()) throw EServerException(message);
}

void TDicomControl::SetBindAddress(const std::string& value) {
  if (value == server_->GetBindAddress()) return;
  CheckStopped("Unable to bind to interface. Server is running!");
  server_->SetBindAddress(value);
}

void TDicomControl::SetPort(const std::string& value) {
  if (value == server_->GetPort()) return;
  CheckStopped("Unable to set port. Server is running!");
  server_->SetPort(value);
}

void TDicomControl::SetPrivateKeyFile(const std::string& value) {
  // An unchanged name is skipped only once TLS is on. On a listener still in plain text even the
  // same name, an empty one included, must reach the server, because setting it is what switches
  // TLS on.
  if (value == server_->GetKeyFile() && server_->GetUseSSL()) return;
  CheckStopped("Unable to set private key file. Server is running!");
  server_->SetKeyFile(value);
}

void TDicomControl::SetCertificateFile(const std::string& value) {
  if (value == server_->GetCertificateFile() && server_->GetUseSSL()) return;
  CheckStopped("Unable to set certificate file. Server is running!");
  server_->SetCertificateFile(value);
}

const std::string& TDicomControl::GetPrivateKeyFile() const { return server_->GetKeyFile(); }

const std::string& TDicomControl::GetCertificateFile() const { return server_->GetCertificateFile(); }

void TDicomControl::SetAETitle(const std::string& value) {
  if (value == aeTitle_) return;
  CheckStopped("Unable to set AETitle. Server is running!");
  aeTitle_ = value;
  server_->SetAETitle(value);
  storageCommitThread_->SetAETitle(value);
}

void TDicomControl::SetAETitle2(const std::string& value) {
  if (value == aeTitle2_) return;
  CheckStopped("Unable to set AETitle. Server is running!");
  aeTitle2_ = value;
  // The second title is not passed to the worker, whose reports carry the first one.
  server_->SetAETitle2(value);
}

void TDicomControl::SetAssociationRequestTimeout(int milliseconds) {
  CheckStopped("Unable to set the association request timeout. Server is running!");
  server_->SetAssociationRequestTimeout(milliseconds);
}

void TDicomControl::SetStorageControler(TStorageControler* value) { storage_ = value; }

void TDicomControl::SetDB(TDBInterface* value) {
  db_ = value;
  storageCommitThread_->SetDB(value);
  // SetStorageControler only stores its pointer and this line passes it on, so it must be called
  // before SetDB. Otherwise the worker is handed the earlier value, which is nullptr on a new
  // control.
  storageCommitThread_->SetStorageControler(storage_);
}

void TDicomControl::SetAccessLog(TAccessLog* value) {
  accessLog_ = value;
  storageCommitThread_->SetAccessLog(value);
}

TAccessLog& TDicomControl::AccessLog() const { return accessLog_ ? *accessLog_ : GlobalAccessLog(); }

void TDicomControl::SetFirstFindResponseSent(std::function<void(TDicomThrd&)> hook) {
  std::scoped_lock lock(findHookLock_);
  firstFindResponseSent_ = std::move(hook);
}

TDicomServiceContext TDicomControl::ServiceContext() const {
  if (db_ == nullptr) throw Exception("The instance has no database.");
  std::function<void(TDicomThrd&)> firstFindResponseSent;
  {
    // The hook is copied under the lock and later called from the copy, so a new hook cannot
    // replace it in the middle of a call, and the lock is not held while it runs.
    std::scoped_lock lock(findHookLock_);
    firstFindResponseSent = firstFindResponseSent_;
  }
  // The row limit is read once here, so a change made while a request runs takes effect with the
  // next request.
  return TDicomServiceContext{*db_, storage_, AccessLog(), rowLimit_.load(),
                              std::move(firstFindResponseSent)};
}

bool TDicomControl::Running() const { return server_->GetActive(); }

int TDicomControl::GetListenPort() const { return server_->GetListenPort(); }

bool TDicomControl::Start() {
  if (!db_ || !db_->Connected()) return false;
  server_->SetServices(1u << sfVerification);
  // The callbacks capture a plain this pointer, so the control must outlive the running listener.
  server_->SetOnAssociate([this](TDULThrd& thread) { return HandleAssociate(thread); });
  server_->SetOnRelease([this](TDULThrd& thread) { return HandleRelease(thread); });
  server_->SetOnQueryRetrieve(
      [this](TDicomThrd& sender, TDicomDataset& query) { return HandleQueryRetrieve(sender, query); });
  server_->SetOnStore([this](TDicomThrd& sender, THugeStream& data) { return HandleStore(sender, data); });
  server_->SetOnStoreStart([this](TDicomThrd& sender) { return StartStore(sender); });
  server_->SetOnHangingProtocolStore(
      [this](TDicomThrd& sender, THugeStream& data) { return HandleHangingProtocolStore(sender, data); });
  server_->SetOnHangingProtocolQuery(
      [this](TDicomThrd& sender, TDicomDataset& query) { return HandleHangingProtocolQuery(sender, query); });
  server_->SetOnStorageCommitment([this](TDicomThrd& sender, TDicomDataset* request,
                                         std::unique_ptr<TDicomDataset>& reply, std::uint32_t commandIndex,
                                         const std::string& sopClassUID, std::string& sopInstanceUID,
                                         std::int32_t actionTypeID, std::int32_t eventTypeID) {
    return HandleStorageCommitment(sender, request, reply, commandIndex, sopClassUID, sopInstanceUID,
                                   actionTypeID, eventTypeID);
  });
  server_->SetOnWorklist(
      [this](TDicomThrd& sender, TDicomDataset& query) { return HandleMWLFind(sender, query); });
  server_->SetOnGPWorklist(
      [this](TDicomThrd& sender, TDicomDataset& query) { return HandleGWLFind(sender, query); });
  server_->SetOnProcedureStep([this](TDicomThrd& sender, TDicomDataset* request,
                                     std::unique_ptr<TDicomDataset>& reply, std::uint32_t commandIndex,
                                     const std::string& sopClassUID, std::string& sopInstanceUID,
                                     std::int32_t actionTypeID, std::int32_t eventTypeID) {
    return HandleProcedureStep(sender, request, reply, commandIndex, sopClassUID, sopInstanceUID,
                               actionTypeID, eventTypeID);
  });
  server_->SetOnDisconnect([this](TDULThrd& thread) { HandleDisconnect(thread); });
  // The association check below compares the called AE title itself.
  server_->SetCheckCalledAETitle(false);
  // Starting comes last, so that no connection arrives before its handlers are bound and the title
  // check is set.
  return server_->Start();
}

void TDicomControl::Stop() {
  if (server_->GetActive()) server_->Stop();
}

TDULConnectionStatus TDicomControl::HandleAssociate(TDULThrd& thread) {
  try {
    // CheckAssociation can throw after it has attached a session, for example while reading the
    // session's settings. The catch therefore drops the context before it rejects.
    return CheckAssociation(thread);
  } catch (const std::exception& e) {
    // A node that cannot be checked is not let in.
    ReleaseSession(thread);
    LogHandlerException("an association request", e);
    return csConnectionFailedNoReason;
  }
}

TDULConnectionStatus TDicomControl::CheckAssociation(TDULThrd& thread) {
  // The node, its session and a pending node's row live in tables that the
  // committer never writes (it writes the rows of stored objects): the
  // decision does not wait for the objects other nodes are storing.
  const TDBInterface::TReadBarrierExempt exempt;
  TDULConnectionStatus result = csConnectionFailedNoReason;
  // Clears what an earlier request may have left, so that SessionOf further down can only find a
  // session attached in this call.
  thread.SetContext(nullptr);
  TBufferedEventLog& log = GlobalLog();
  const TUserInfo& userInfo = thread.RequestUserInfo();
  const std::string& called = thread.CalledAETitle();
  const std::string& calling = thread.CallingAETitle();
  const std::string& ip = thread.RemoteIPAddress();
  const TDicomAuthenticationType authType = AuthenticationType(userInfo, calling);
  log.DebugFmt(
      "[DicomControl]  Connection request - Server AETitles: %s, %s; CalledAE: %s, CallingAE: %s; "
      "Remote IP: %s",
      aeTitle_.c_str(), aeTitle2_.c_str(), called.c_str(), calling.c_str(), ip.c_str());

  bool checkParty = true;
  // An empty aeTitle_ turns this check off, even when aeTitle2_ is set. The comparison is exact:
  // with the titles MAIN and ALT, a call to ALT passes and a call to main is refused.
  if (!aeTitle_.empty() && called != aeTitle_ && called != aeTitle2_) {
    log.InfoFmt(
        "[DicomControl] Connect: Wrong AETtile. The AETitle of the Server is %s or %s, but %s was called.",
        aeTitle_.c_str(), aeTitle2_.c_str(), called.c_str());
    result = csConnectionFailedUnknownCalledAE;
    checkParty = false;
  }
  if (checkParty) {
    std::string partyID;
    bool found = false;
    // Each supported method turns its credentials into partyID, the key the session is fetched
    // with. For datDicom the credentials are title and address together, for datUserPass the name
    // and passcode.
    switch (authType) {
      case datDicom:
        found = db_->FindDicomUser(calling, ip, partyID);
        break;
      case datUserPass:
        found = db_->CheckLogin(userInfo.IdentityPrimaryField, userInfo.IdentitySecondaryField, partyID,
                                datUserPass);
        break;
      default:
        log.InfoFmt("[DicomControl] Connect: Wrong or not supported authetification type: %s",
                    std::string(kDicomAuthenticationTypeNames[authType]).c_str());
        checkParty = false;
    }
    if (checkParty) {
      if (found) {
        // A known party still needs a session to be let in: when the cache yields nullptr, result
        // stays csConnectionFailedNoReason. The context takes over the hold obtained here.
        if (TSessionInfo* session = GlobalSessionCache().GetSessionForUser(partyID, ip, *db_)) {
          thread.SetContext(std::make_unique<TAssociationSession>(*session, *db_));
          result = csConnected;
        }
      } else if (!companionWord_.empty() && IsLocalAddress(ip) && calling == companionWord_ &&
                 userInfo.IdentitySecondaryField == companionWord_) {
        // The local companion gets no context, so SessionOf yields nullptr for it and the query
        // and retrieve handlers, which ask for a right, refuse it.
        result = csConnected;
      } else if (authType == datDicom) {
        log.InfoFmt("[DicomControl] Connect: No vaild account found for aetitle %s and ip address %s",
                    calling.c_str(), ip.c_str());
        result = csConnectionFailedUnknownCallingAE;
      } else {
        // A failed user login keeps the general csConnectionFailedNoReason from the start of the
        // method.
        log.InfoFmt("[DicomControl] Connect: No vaild account found for user: %s",
                    userInfo.IdentityPrimaryField.c_str());
      }
    }
  }

  // Reached by each kind of rejection above, a wrong called title included, but not after an
  // exception, which leaves the method earlier.
  if (result != csConnected && autoAddUsers_) RegisterPendingNode(calling, ip);

  if (TSessionInfo* session = SessionOf(thread)) {
    // HandleMove reads the same setting, where it may also hold a word such as ThriftyConnect.
    // Only a value that begins with this UID prefix narrows the list: 1.2.840.10008.1.2.1 becomes
    // the single accepted entry, while ThriftyConnect leaves the list as it is.
    const std::string syntax = session->Settings.GetValue("extuser.prefsendtransfersyntax");
    if (syntax.rfind("1.2.840.10008.1.2", 0) == 0) {
      std::vector<std::string>& accepted = thread.AcceptedTransferSyntaxes();
      accepted.clear();
      accepted.push_back(syntax);
    }
  }
  return result;
}

void TDicomControl::RegisterPendingNode(const std::string& callingAETitle, const std::string& ipAddress) {
  std::scoped_lock guard(gPendingRegistration);
  // One row per AE title, whatever address it called from: an administrator
  // reviews the title, and a sender hopping addresses must not multiply it.
  std::unique_ptr<TBaseDataList> rows =
      db_->SelectWhere("USERS", {"aetitle"}, {callingAETitle}, TDBInterface::kMaxRows);
  if (rows && rows->GetCount() > 0) {
    GlobalLog().Debug("[DicomControl] Pending user already exists!");
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // This is a fixed window, not a sliding one. It starts with the first unknown title after the
  // previous window has expired, so ten rows at its second 59 and ten more at second 60 are both
  // allowed.
  if (now - pendingWindowStart_ >= std::chrono::minutes(1)) {
    pendingWindowStart_ = now;
    pendingInWindow_ = 0;
    pendingLimitWarned_ = false;
  }
  if (pendingInWindow_ >= kPendingNodesPerMinute) {
    // The warning is logged once per window; further refusals within it are silent.
    if (!pendingLimitWarned_) {
      GlobalLog().WarningFmt(
          "[DicomControl] %d unknown nodes were added as pending users within a minute; %s, %s and further "
          "ones are not added until it has passed.",
          kPendingNodesPerMinute, callingAETitle.c_str(), ipAddress.c_str());
      pendingLimitWarned_ = true;
    }
    return;
  }
  TUserDetails node;
  node.AETitle = callingAETitle;
  node.IPAddress = ipAddress;
  node.RoleID = kNewDicomNodeRoleID;
  node.UserType = std::string(UserTypeName(utDICOMModality));
  node.DicomAuthType = datDicom;
  node.UseInRIS = true;
  // Status 2 keeps the node from receiving data, since HandleMove sends only to rows whose status
  // is 1.
  node.Status = 2;
  // An insert that fails returns before the counter is raised, so only rows really added use up
  // the limit.
  if (!db_->AddUser(node, {}, {})) return;
  ++pendingInWindow_;
  GlobalLog().InfoFmt("[DicomControl] Added %s, %s as pending user", callingAETitle.c_str(),
                      ipAddress.c_str());
}

void TDicomControl::ReleaseSession(TDULThrd& thread) {
  // Dropping the context gives its session back to the cache.
  thread.SetContext(nullptr);
}

bool TDicomControl::HandleRelease(TDULThrd& thread) {
  ReleaseSession(thread);
  std::vector<std::string>& accepted = thread.AcceptedTransferSyntaxes();
  // A single entry is taken as the mark of the narrowing done in CheckAssociation. The list is
  // then rebuilt from the registered syntaxes that can be decoded.
  if (accepted.size() == 1) {
    accepted.clear();
    const TTransferSyntaxList& registry = TransferSyntaxes();
    for (std::size_t i = 0; i < registry.GetCount(); ++i) {
      const TTransferSyntaxObject& item = registry.GetItem(i);
      if (item.Capabilities & CapabilityBit(tcCanDecode)) accepted.push_back(item.UID);
    }
  }
  return true;
}

// Covers connections that end without a release. After a release the context is already gone and
// this changes nothing.
void TDicomControl::HandleDisconnect(TDULThrd& thread) { ReleaseSession(thread); }
